/*
 * Runs child programs for tests and collects their exit status and, on request, their output. A
 * request for NIMBO_SIM_PROGRAM is first redirected to the variant that rackProgram() picks once
 * for the whole test process; launchLine turns that choice into a launcher command, a preloaded
 * library or a plain command line. spawn then merges the environment, forks and executes.
 * runProcess feeds and drains the pipes and reaps the child itself, while the caller of
 * startProcess has to pass the pid to waitProcess.
 */
#include "NimboProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace nimbotest
{
namespace
{
// Setting the descriptor to -1 makes a second call harmless and takes it out of runProcess's poll,
// which ignores negative descriptors.
void closeQuietly(int& fd)
{
    if (fd >= 0)
    {
        ::close(fd);
        fd = -1;
    }
}

// Lays extra over the inherited environment, so its values win and each key appears once. An entry
// is split at its first '=', so "A=b=c" is key A with value "b=c"; an entry without '=' is
// dropped.
std::vector<std::string> buildEnvironment(const std::map<std::string, std::string>& extra)
{
    std::map<std::string, std::string> merged;
    for (char** p = environ; *p != nullptr; ++p)
    {
        const std::string entry = *p;
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
        {
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [key, value] : extra)
    {
        merged[key] = value;
    }
    std::vector<std::string> result;
    for (const auto& [key, value] : merged)
    {
        result.push_back(key + "=" + value);
    }
    return result;
}

// The pointers lead into the given strings, which must stay alive and unchanged until the exec.
// The closing null is the end mark that exec needs.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (auto& s : strings)
    {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}
}  // namespace

// Words are separated by '|', so a word may contain spaces; empty ones are skipped and "a||b"
// gives a and b. Without the macro the prefix is empty.
std::vector<std::string> emulatorPrefix()
{
    std::vector<std::string> prefix;
#ifdef NIMBO_TEST_EMULATOR
    std::stringstream words(NIMBO_TEST_EMULATOR);
    std::string word;
    while (std::getline(words, word, '|'))
    {
        if (!word.empty())
        {
            prefix.push_back(word);
        }
    }
#endif
    return prefix;
}

const RackProgram& rackProgram()
{
    static const RackProgram chosen = [] {
        // The first entry is the default when the variable is unset or empty. The others exist
        // only in builds that define their macros.
        std::vector<RackProgram> table = {{"NimboBoardSim", NIMBO_SIM_PROGRAM, "", {}}};
#ifdef NIMBO_RACK_LIBRARY
        table.push_back({"NimboBoard", NIMBO_REAL_PROGRAM, NIMBO_RACK_LIBRARY, {}});
#endif
#ifdef NIMBO_RACK_LAUNCHER
        table.push_back({"NimboRackRun", NIMBO_REAL_PROGRAM, "", {NIMBO_RACK_LAUNCHER, "run", "--"}});
#endif
        const char* wanted = std::getenv("NIMBO_TEST_RACK_PROGRAM");
        for (const auto& entry : table)
        {
            if (wanted == nullptr || *wanted == '\0' || entry.name == wanted)
            {
                return entry;
            }
        }
        // wanted cannot be null here, as a null would have returned the first entry. A throw
        // leaves the static uninitialised, so the next call makes the choice again.
        throw std::runtime_error(std::string("NIMBO_TEST_RACK_PROGRAM: no program ") + wanted);
    }();
    return chosen;
}

std::vector<std::string> commandLine(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = emulatorPrefix();
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// env is both input and output: the preload case may add LD_PRELOAD to it, so the environment must
// be built after this call.
std::vector<std::string> launchLine(const std::string& program, const std::vector<std::string>& args,
                                    std::map<std::string, std::string>& env)
{
    // A run of NimboBoardSim is a run of the chosen rack program.
    const RackProgram& chosen = rackProgram();
    // The launcher's own words take the front of the line, and no emulator prefix is added on this
    // path.
    if (program == NIMBO_SIM_PROGRAM && !chosen.launcher.empty())
    {
        std::vector<std::string> argv = chosen.launcher;
        argv.push_back(chosen.program);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    if (program != NIMBO_SIM_PROGRAM || chosen.preload.empty())
    {
        return commandLine(program, args);
    }
    std::vector<std::string> argv = commandLine(chosen.program, args);
    // The emulator of a cross build hands the variable to the program only;
    // the host's own loader would refuse an ARM library.
    const std::size_t emulatorWords = emulatorPrefix().size();
    if (emulatorWords > 0)
    {
        // The option belongs between the emulator's words and the program: with a two-word prefix
        // the line becomes word, word, -E, LD_PRELOAD=..., program, arguments.
        argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(emulatorWords), {"-E", "LD_PRELOAD=" + chosen.preload});
    }
    else
    {
        env["LD_PRELOAD"] = chosen.preload;
    }
    return argv;
}

namespace
{
// Forks the launch's program with the given standard streams; the caller
// closes its own copies of them.
pid_t spawn(const ProcessLaunch& launch, const std::array<int, 3>& stdio)
{
    auto env = launch.env;
    std::vector<std::string> argv = launchLine(launch.program, launch.args, env);
    // Environment and argument arrays are finished before the fork. Building them in the child
    // could hang on a heap lock that another thread held at that moment.
    std::vector<std::string> envStrings = buildEnvironment(env);
    std::vector<char*> argvPtrs = pointers(argv);
    std::vector<char*> envPtrs = pointers(envStrings);
    const pid_t pid = ::fork();
    if (pid < 0)
    {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0)
    {
        // dup2 leaves the copies on 0, 1 and 2 open across the exec, while the close-on-exec
        // originals disappear there.
        for (int fd = 0; fd < 3; ++fd)
        {
            ::dup2(stdio[static_cast<std::size_t>(fd)], fd);
        }
        // The change of directory comes before the exec, so a relative program path is looked up
        // from the new directory. Failure here or in the exec ends as status 127.
        if (!launch.directory.empty() && ::chdir(launch.directory.c_str()) != 0)
        {
            ::_exit(127);
        }
        // The emulator of a cross build is found on PATH.
        ::execvpe(argvPtrs[0], argvPtrs.data(), envPtrs.data());
        ::_exit(127);
    }
    return pid;
}
}  // namespace

ProcessResult runProcess(const ProcessLaunch& launch)
{
    // A child that exits without reading all its input must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    // Close-on-exec keeps the parent's pipe ends out of the program. If it inherited the write end
    // of its own stdin, it would never see the end of its input.
    int inPipe[2], outPipe[2], errPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
    {
        throw std::runtime_error("pipe failed");
    }
    const auto start = std::chrono::steady_clock::now();
    // The child's ends are closed in the parent right after this, since an open write end here
    // would keep the reads below from ever reaching end of file.
    const pid_t pid = spawn(launch, {inPipe[0], outPipe[1], errPipe[1]});
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    int inFd = inPipe[1];
    int outFd = outPipe[0];
    int errFd = errPipe[0];
    size_t written = 0;
    if (launch.input.empty())
    {
        // An empty input gives the child end of file at once. The fcntl below then just fails on
        // -1; for real input it stops a full pipe from blocking the loop while the child waits for
        // its output to be read.
        closeQuietly(inFd);
    }
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);

    ProcessResult result;
    bool killed = false;
    std::array<char, 4096> buffer{};
    // The loop runs until both outputs reach end of file, not until the child exits; input still
    // unsent by then is dropped.
    while (outFd >= 0 || errFd >= 0)
    {
        std::array<pollfd, 3> fds{{{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}}};
        int timeoutMs = -1;
        if (launch.killAfter && !killed)
        {
            const auto left = start + *launch.killAfter - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
            {
                ::kill(pid, SIGKILL);
                killed = true;
            }
            else
            {
                // Rounding up avoids a busy loop: with 0.4 ms left, truncation would give poll a
                // timeout of 0 again and again, while this waits 1 ms. Once the child is killed,
                // the timeout stays at -1.
                timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0)
        {
            if (errno == EINTR)
            {
                // The next round works out the remaining time from start again, so interruptions
                // do not extend the limit.
                continue;
            }
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i)
        {
            int& fd = i == 0 ? outFd : errFd;
            if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            {
                // A hang-up can be reported while data is still in the pipe, so the descriptor is
                // closed only when a read brings nothing more.
                const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n > 0)
                {
                    (i == 0 ? result.out : result.err).append(buffer.data(), static_cast<size_t>(n));
                }
                else
                {
                    closeQuietly(fd);
                }
            }
        }
        if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0)
        {
            // A write may take just part of the input: if 65536 of 100000 bytes go in, the next
            // round offers the remaining 34464.
            const ssize_t n = ::write(inFd, launch.input.data() + written, launch.input.size() - written);
            if (n > 0)
            {
                written += static_cast<size_t>(n);
            }
            // An error, such as EPIPE once the child has closed its stdin, gives up the rest of
            // the input without failing the run.
            if (n < 0 || written == launch.input.size())
            {
                closeQuietly(inFd);
            }
        }
    }
    closeQuietly(inFd);
    result.status = waitProcess(pid);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return result;
}

pid_t startProcess(const ProcessLaunch& launch)
{
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0)
    {
        throw std::runtime_error("/dev/null failed");
    }
    const pid_t pid = spawn(launch, {in, out, out});
    ::close(in);
    ::close(out);
    return pid;
}

// A death by signal is reported the way shells do it, as 128 plus the signal number, so a child
// stopped by killAfter with SIGKILL (9) gives 137.
int waitProcess(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b". A CR before the newline stays in the line.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        lines.push_back(line);
    }
    return lines;
}
}  // namespace nimbotest
