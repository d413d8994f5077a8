// NimboRack run [--rack FILE] [--trace FILE] -- PROGRAM ARGS
//
// Runs any program on the virtual rack: it preloads the rack library
// (libNimboRack.so, found beside this program or in its installed folder)
// and names the rack file and the trace as NimboBoardSim reads them. With
// no --rack the program gets the rack NimboBoardSim would use.
//
// The rack is served by a process of its own, which this program starts
// for the first run on a rack file (and trace) and which every later run on
// it joins, so programs run side by side share the boards, the buses and
// the CAN network. The server ends with the last program on it.
#include "ProcessRack.h"
#include "Rack.h"
#include "RackServer.h"
#include "Wire.h"
#include "Json/RackError.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <cinttypes>
#include <filesystem>
#include <memory>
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

// The server's life: it listens on the rack's name and serves until the
// last program on it has gone. Its standard streams are /dev/null: what
// goes wrong reaches the programs as the rack's answers.
[[noreturn]] void serve(const std::string& name, int ready)
{
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd)
    {
        ::dup2(null, fd);
    }
    if (::dup2(ready, 3) != 3)
    {
        ::_exit(kCannotRunStatus);
    }
    ::close_range(4, ~0U, 0);  // the launcher's other files are not the server's
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (listening < 0 || ::bind(listening, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(listening, SOMAXCONN) != 0)
    {
        ::_exit(0);  // another launcher's server has the name: that one serves
    }
    const char up = 1;
    if (::write(3, &up, 1) != 1)
    {
        ::_exit(kCannotRunStatus);
    }
    ::close(3);
    std::unique_ptr<nimbosim::Rack> rack;
    nimborack::RackServer server(listening, {[&]() -> nimbosim::Rack& {
                                                 rack = nimbosim::makeProcessRack();
                                                 return *rack;
                                             },
                                             [](nimbosim::Rack& bound) { return nimbosim::finishProcessRack(bound); },
                                             [&] { rack.reset(); }});
    ::_exit(server.run());
}

// Starts the rack's server, detached from this program (its own session, a
// child of no program on the rack), and returns once it listens or has
// found another listening.
void startServer(const std::string& name)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
    {
        fail(kCannotRunStatus, std::string("cannot start the rack's server: ") + std::strerror(errno));
    }
    const pid_t child = ::fork();
    if (child < 0)
    {
        fail(kCannotRunStatus, std::string("cannot start the rack's server: ") + std::strerror(errno));
    }
    if (child == 0)
    {
        ::close(ready[0]);
        ::setsid();
        const pid_t server = ::fork();
        if (server == 0)
        {
            serve(name, ready[1]);
        }
        ::_exit(server < 0 ? kCannotRunStatus : 0);
    }
    ::close(ready[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    char up = 0;
    while (::read(ready[0], &up, 1) < 0 && errno == EINTR)
    {
    }
    ::close(ready[0]);
}

// The anchor that tells the server of this process, which the program takes
// over: a server of the rack joined, or one started for it.
std::string anchorOnServer(const std::string& name)
{
    std::uint64_t token = 0;
    if (::getrandom(&token, sizeof token, 0) != static_cast<ssize_t>(sizeof token))
    {
        fail(kCannotRunStatus, std::string("cannot make a token for the rack's server: ") + std::strerror(errno));
    }
    // A server whose last program has just ended lets no one in: the next
    // try starts another, which may find the old one's name still taken
    // until it has given the rack back, and the try after that joins it.
    int anchor = nimborack::wire::connectTo(name, nimborack::wire::Role::kAnchor, token);
    int error = errno;
    for (int attempt = 0; attempt < 4 && anchor < 0 && (error == ECONNREFUSED || error == ENOENT || error == ECONNRESET);
         ++attempt)
    {
        startServer(name);
        anchor = nimborack::wire::connectTo(name, nimborack::wire::Role::kAnchor, token);
        error = errno;
    }
    if (anchor < 0)
    {
        fail(nimbosim::kRackProblemStatus, "cannot reach the rack's server: " + std::string(std::strerror(error)));
    }
    // Out of the numbers a program picks, and kept through exec: the
    // program is this process, and so is what it execs in turn.
    const int high = ::fcntl(anchor, F_DUPFD, 512);
    if (high >= 0)
    {
        ::close(anchor);
        anchor = high;
    }
    ::fcntl(anchor, F_SETFD, 0);
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%d:%016" PRIx64 ":%ld", anchor, token, static_cast<long>(::getpid()));
    return text.data();
}

// The rack file and trace a program of this run would use, each as one
// spelling, which names their server.
std::string serverName()
{
    try
    {
        const std::filesystem::path rack = std::filesystem::weakly_canonical(nimbosim::processRackPath());
        const char* trace = std::getenv("NIMBO_SIM_TRACE");
        const std::string traced = trace != nullptr && *trace != '\0' ? std::filesystem::weakly_canonical(trace).string() : "";
        return nimborack::wire::socketName(rack.string(), traced, ::geteuid());
    }
    catch (const nimbosim::RackError& error)
    {
        fail(nimbosim::kRackProblemStatus, error.what());
    }
    catch (const std::filesystem::filesystem_error& error)
    {
        fail(nimbosim::kRackProblemStatus, error.what());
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
    const std::string name = serverName();
    setVariable(nimborack::wire::kAnchorVariable, anchorOnServer(name));
    setVariable(nimborack::wire::kServerVariable, name);
    char** program = argv + next + 2;
    ::execvp(program[0], program);
    fail(kCannotRunStatus, std::string(program[0]) + ": " + std::strerror(errno));
}
