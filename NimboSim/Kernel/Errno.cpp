/*
 * Turns errno numbers into names and names back into numbers through one constant table. Both
 * lookups walk it from the start and stop at the first match, so a number or a name must stand in
 * it once for the two directions to agree. They differ on a miss: the number side makes up a text,
 * the name side returns nothing.
 */
#include "Kernel/Errno.h"

#include <array>
#include <cerrno>

namespace nimbosim
{
namespace
{
struct ErrnoEntry
{
    int value;
    std::string_view name;
};

// The errors a device, a bus or a fault entry may plausibly produce. Aliases
// that share a number (EWOULDBLOCK, EDEADLOCK, ENOTSUP) are left out so that
// every number has exactly one name.
constexpr std::array kErrnos = {
    ErrnoEntry{EPERM, "EPERM"},
    ErrnoEntry{ENOENT, "ENOENT"},
    ErrnoEntry{ESRCH, "ESRCH"},
    ErrnoEntry{EINTR, "EINTR"},
    ErrnoEntry{EIO, "EIO"},
    ErrnoEntry{ENXIO, "ENXIO"},
    ErrnoEntry{E2BIG, "E2BIG"},
    ErrnoEntry{EBADF, "EBADF"},
    ErrnoEntry{EAGAIN, "EAGAIN"},
    ErrnoEntry{ENOMEM, "ENOMEM"},
    ErrnoEntry{EACCES, "EACCES"},
    ErrnoEntry{EFAULT, "EFAULT"},
    ErrnoEntry{EBUSY, "EBUSY"},
    ErrnoEntry{EEXIST, "EEXIST"},
    ErrnoEntry{ENODEV, "ENODEV"},
    ErrnoEntry{ENOTDIR, "ENOTDIR"},
    ErrnoEntry{EISDIR, "EISDIR"},
    ErrnoEntry{EINVAL, "EINVAL"},
    ErrnoEntry{ENFILE, "ENFILE"},
    ErrnoEntry{EMFILE, "EMFILE"},
    ErrnoEntry{ENOTTY, "ENOTTY"},
    ErrnoEntry{ENOSPC, "ENOSPC"},
    ErrnoEntry{ESPIPE, "ESPIPE"},
    ErrnoEntry{EROFS, "EROFS"},
    ErrnoEntry{EPIPE, "EPIPE"},
    ErrnoEntry{ERANGE, "ERANGE"},
    ErrnoEntry{EDEADLK, "EDEADLK"},
    ErrnoEntry{ENOSYS, "ENOSYS"},
    ErrnoEntry{EPROTO, "EPROTO"},
    ErrnoEntry{EBADMSG, "EBADMSG"},
    ErrnoEntry{EOVERFLOW, "EOVERFLOW"},
    ErrnoEntry{EILSEQ, "EILSEQ"},
    ErrnoEntry{ENOTSOCK, "ENOTSOCK"},
    ErrnoEntry{EMSGSIZE, "EMSGSIZE"},
    ErrnoEntry{EPROTONOSUPPORT, "EPROTONOSUPPORT"},
    ErrnoEntry{EOPNOTSUPP, "EOPNOTSUPP"},
    ErrnoEntry{EAFNOSUPPORT, "EAFNOSUPPORT"},
    ErrnoEntry{EADDRINUSE, "EADDRINUSE"},
    ErrnoEntry{EADDRNOTAVAIL, "EADDRNOTAVAIL"},
    ErrnoEntry{ENETDOWN, "ENETDOWN"},
    ErrnoEntry{ENOBUFS, "ENOBUFS"},
    ErrnoEntry{ETIMEDOUT, "ETIMEDOUT"},
    ErrnoEntry{ECONNREFUSED, "ECONNREFUSED"},
    ErrnoEntry{EHOSTDOWN, "EHOSTDOWN"},
    ErrnoEntry{EALREADY, "EALREADY"},
    ErrnoEntry{EINPROGRESS, "EINPROGRESS"},
    ErrnoEntry{EREMOTEIO, "EREMOTEIO"},
    ErrnoEntry{ECANCELED, "ECANCELED"},
};
}  // namespace

// An unlisted number still gives a text: 9999 comes back as E9999, and 0 as E0.
std::string errnoName(int error)
{
    for (const auto& entry : kErrnos)
    {
        if (entry.value == error)
        {
            return std::string(entry.name);
        }
    }
    // std::to_string gives a std::string, so this joins texts; a char plus a bare int would add
    // numbers.
    return 'E' + std::to_string(error);
}

// The match is exact, case included: eio finds nothing, nor does an alias left out of the table,
// such as EWOULDBLOCK. The made-up texts of errnoName are not parsed either, so E9999 gives
// nothing.
std::optional<int> errnoFromName(std::string_view name)
{
    for (const auto& entry : kErrnos)
    {
        if (entry.name == name)
        {
            return entry.value;
        }
    }
    return std::nullopt;
}

}  // namespace nimbosim
