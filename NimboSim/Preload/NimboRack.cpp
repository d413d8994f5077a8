// NimboRack run [--rack FILE] [--trace FILE] -- PROGRAM ARGS
//
// Runs any program on the virtual rack: it preloads the rack library
// (libNimboRack.so, found beside this program or in its installed folder)
// and names the rack file and the trace as NimboBoardSim reads them. With
// no --rack the program gets the rack NimboBoardSim would use.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace
{
constexpr int kUsageStatus = 2;
constexpr int kCannotRunStatus = 127;  // as a shell reports a program it cannot run

const char* const kUsage = "usage: NimboRack run [--rack FILE] [--trace FILE] -- PROGRAM [ARGUMENT...]\n";

[[noreturn]] void fail(int status, const std::string& message)
{
    std::fprintf(stderr, "NimboRack: %s\n", message.c_str());
    std::exit(status);
}

std::filesystem::path rackLibrary()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
    {
        fail(kCannotRunStatus, "cannot find this program: " + error.message());
    }
    const std::filesystem::path folder = self.parent_path();
    for (const auto& candidate : {folder / "libNimboRack.so", folder / NIMBO_RACK_LIBRARY_FROM_BIN})
    {
        if (std::filesystem::exists(candidate, error))
        {
            return candidate.lexically_normal();
        }
    }
    fail(kCannotRunStatus, "cannot find libNimboRack.so beside " + self.string() + " or in " +
                               (folder / NIMBO_RACK_LIBRARY_FROM_BIN).lexically_normal().string());
}

// An absolute path: the program may change its working directory.
std::string absolute(const char* path)
{
    std::error_code error;
    const auto full = std::filesystem::absolute(path, error);
    if (error)
    {
        fail(kUsageStatus, std::string(path) + ": " + error.message());
    }
    return full.string();
}

void setVariable(const char* name, const std::string& value)
{
    if (::setenv(name, value.c_str(), 1) != 0)
    {
        fail(kCannotRunStatus, std::string("cannot set ") + name + ": " + std::strerror(errno));
    }
}
}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string_view> words(argv + 1, argv + argc);
    if (!words.empty() && (words[0] == "--help" || words[0] == "-h"))
    {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (words.empty() || words[0] != "run")
    {
        std::fputs(kUsage, stderr);
        return kUsageStatus;
    }
    std::size_t next = 1;
    const char* rack = nullptr;
    const char* trace = nullptr;
    while (next < words.size() && words[next] != "--")
    {
        const bool isRack = words[next] == "--rack";
        if ((!isRack && words[next] != "--trace") || next + 1 >= words.size())
        {
            std::fputs(kUsage, stderr);
            return kUsageStatus;
        }
        (isRack ? rack : trace) = argv[next + 2];
        next += 2;
    }
    if (next + 1 >= words.size())
    {
        std::fputs(kUsage, stderr);
        return kUsageStatus;
    }

    std::string preload = rackLibrary().string();
#ifdef NIMBO_RACK_SANITIZER_RUNTIME
    // A sanitizer build of the library needs its runtime loaded first.
    preload = std::string(NIMBO_RACK_SANITIZER_RUNTIME) + ":" + preload;
#endif
    if (const char* existing = std::getenv("LD_PRELOAD"); existing != nullptr && *existing != '\0')
    {
        preload += ":";
        preload += existing;
    }
    setVariable("LD_PRELOAD", preload);
    if (rack != nullptr)
    {
        setVariable("NIMBO_SIM_RACK", absolute(rack));
    }
    if (trace != nullptr)
    {
        setVariable("NIMBO_SIM_TRACE", absolute(trace));
    }
    char** program = argv + next + 2;
    ::execvp(program[0], program);
    fail(kCannotRunStatus, std::string(program[0]) + ": " + std::strerror(errno));
}
