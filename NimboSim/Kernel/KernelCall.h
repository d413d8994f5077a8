// A kernel call turned into the C library's convention, for every way into
// the rack (the seam and the preloaded library).
#pragma once

#include <cerrno>
#include <exception>

namespace nimbosim
{

class Kernel;

// Runs call on kernel (the rack's Kernel, or what stands for it): its result, or -1 with errno for a negated errno. No
// exception crosses into the program: the kernel turns its models'
// exceptions into EIO already, and what escapes even that (memory running
// out) fails the call the same way. Only the unwinding of a cancelled thread
// goes through, as it must.
template <typename T, typename Target, typename Call>
T kernelResult(Target& kernel, Call call)
{
    try
    {
        const T result = call(kernel);
        if (result < 0)
        {
            errno = static_cast<int>(-result);
            return -1;
        }
        return result;
    }
    catch (const std::exception&)
    {
        errno = EIO;
        return static_cast<T>(-1);
    }
}

}  // namespace nimbosim
