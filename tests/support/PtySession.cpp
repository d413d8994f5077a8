/*
 * Drives a program through the master side of a pseudo-terminal, or puts this process's own
 * standard input and output on one. Everything read goes through readSome() into output_, which
 * only grows; waitFor(), waitForKeyMode() and waitExit() loop over it until their condition holds
 * or a deadline passes. mark_ is an offset into the normalised text, not into output_, so it must
 * be used only on what normalise() returns. status_ stays negative until waitExit() has reaped the
 * child, and the destructor relies on that.
 */
#include "PtySession.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "NimboProcess.h"

extern char** environ;

namespace nimbotest
{
namespace
{
// Drops a carriage return only when a newline follows, so a lone one, as used to redraw a line,
// stays: "a\r\nb\rc" becomes "a\nb\rc".
std::string normalise(const std::string& raw)
{
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
    {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
        {
            continue;
        }
        text += raw[i];
    }
    return text;
}
}  // namespace

PtySession::PtySession(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& directory)
{
    // A copy, because launchLine() may add variables that the child must get too.
    auto environment = env;
    std::vector<std::string> argv = launchLine(program, args, environment);
    std::vector<char*> argvPtrs;
    for (auto& arg : argv)
    {
        argvPtrs.push_back(arg.data());
    }
    // execvp() needs the null terminator; the pointers before it borrow from argv, which must not
    // change from here on.
    argvPtrs.push_back(nullptr);

    winsize size{};
    size.ws_row = 50;
    size.ws_col = 132;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0)
    {
        throw std::runtime_error("forkpty failed");
    }
    if (pid_ == 0)
    {
        // Set after the fork, in the child alone, so the test's own environment stays as it was.
        for (const auto& [key, value] : environment)
        {
            ::setenv(key.c_str(), value.c_str(), 1);
        }
        if (!directory.empty() && ::chdir(directory.c_str()) != 0)
        {
            ::_exit(127);
        }
        ::execvp(argvPtrs[0], argvPtrs.data());
        ::_exit(127);
    }
}

PtySession::PtySession()
{
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
    {
        throw std::runtime_error("openpty failed");
    }
    // Text already buffered belongs to the original output and has to leave before descriptor 1 is
    // replaced.
    std::fflush(stdout);
    savedInput_ = ::dup(STDIN_FILENO);
    savedOutput_ = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDIN_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::close(slave);
}

PtySession::~PtySession()
{
    if (savedOutput_ >= 0)
    {
        // Flushed while descriptor 1 is still the pseudo-terminal, so that buffered console text
        // does not land in the test's real output.
        std::fflush(stdout);
        ::dup2(savedInput_, STDIN_FILENO);
        ::dup2(savedOutput_, STDOUT_FILENO);
        ::close(savedInput_);
        ::close(savedOutput_);
    }
    // Only a child not yet reaped is killed; after waitExit() has its status, the process number
    // may belong to another process.
    if (status_ < 0 && pid_ > 0)
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0)
    {
        ::close(master_);
    }
}

PtySession::Read PtySession::readSome(std::chrono::milliseconds timeout)
{
    pollfd fd{master_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
    // An interrupted poll counts as a time-out; the waiting loops check their own deadline and try
    // again.
    if (ready == 0 || (ready < 0 && errno == EINTR))
    {
        return Read::timeout;
    }
    std::array<char, 4096> buffer{};
    // A hang-up also makes poll() return a positive count, so output still buffered is read before
    // the end is reported.
    const ssize_t n = ready > 0 ? ::read(master_, buffer.data(), buffer.size()) : -1;
    if (n <= 0)
    {
        return Read::closed;  // the program's side of the terminal is gone (EIO)
    }
    output_.append(buffer.data(), static_cast<size_t>(n));
    return Read::data;
}

bool PtySession::waitFor(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Normalised afresh each round, since a "\r\n" may arrive split over two reads.
        const std::string screenText = normalise(output_);
        const auto found = screenText.find(text, mark_);
        if (found != std::string::npos)
        {
            // With raw output "ab\r\ncd", waiting for "ab\n" sets the mark to 3 and sinceMark()
            // gives "cd".
            mark_ = found + text.size();
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || readSome(left) == Read::closed)
        {
            return false;
        }
    }
}

// The program switches the terminal to its key mode (no echo, no line
// editing) only while it waits for a key; keys typed before that would be
// echoed by the terminal. The mode is read back from the terminal itself.
bool PtySession::waitForKeyMode(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        termios mode{};
        // Both flags must be off; one alone is not yet the key mode.
        if (::tcgetattr(master_, &mode) == 0 && (mode.c_lflag & (ICANON | ECHO)) == 0)
        {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        // Keep reading meanwhile so that the program never blocks on a full terminal.
        if (readSome(std::chrono::milliseconds(2)) == Read::closed)
        {
            return false;
        }
    }
}

void PtySession::type(const std::string& keys)
{
    if (!waitForKeyMode(std::chrono::seconds(20)))
    {
        throw std::runtime_error("the program did not wait for a key; screen:\n" + screen());
    }
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
    {
        throw std::runtime_error("typing failed");
    }
}

std::string PtySession::screen() const { return normalise(output_); }

std::string PtySession::sinceMark() const { return normalise(output_).substr(mark_); }

void PtySession::mark() { mark_ = normalise(output_).size(); }

int PtySession::waitExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool closed = false;
    while (status_ < 0)
    {
        int status = 0;
        if (::waitpid(pid_, &status, closed ? 0 : WNOHANG) == pid_)
        {
            // Exit status 3 gives 3, and death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            return -1;
        }
        // Draining the terminal lets the program finish writing; once its
        // side is closed it has ended or is about to.
        closed = readSome(left) == Read::closed;
    }
    // Output written just before the exit can still sit in the terminal, so it is drained without
    // waiting for screen() to be complete.
    while (readSome(std::chrono::milliseconds(0)) == Read::data)
    {
    }
    return status_;
}
}  // namespace nimbotest
