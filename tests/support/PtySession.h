// A program run on a pseudo-terminal, as a person at a terminal runs it:
// the test types keys and reads the screen back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace nimbotest
{
class PtySession
{
public:
    // directory: where the program runs (empty: the test's own).
    PtySession(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& directory = "");
    // This process's own standard input and output on a new pseudo-terminal,
    // for in-process tests of the console; they are given back at the end.
    PtySession();
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    // Waits until the program is waiting for a key (the terminal in its raw
    // mode), then types keys in one write, as a fast typist would.
    void type(const std::string& keys);

    // Reads the screen until text appears after the last mark, then moves the
    // mark past it. False on time-out or when the program ended first.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // All output so far, with the terminal's "\r\n" turned back into "\n".
    std::string screen() const;
    // Output after the mark set by the last successful waitFor or by mark().
    std::string sinceMark() const;
    void mark();

    // The program's process (under an emulator, the emulator's), to look at
    // what it holds in /proc.
    pid_t pid() const { return pid_; }

    // Waits for the program to end; its exit status, or -1 on time-out.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    enum class Read
    {
        data,
        timeout,
        closed,
    };
    Read readSome(std::chrono::milliseconds timeout);
    bool waitForKeyMode(std::chrono::milliseconds timeout);

    int master_ = -1;
    pid_t pid_ = -1;
    int savedInput_ = -1;   // in-process: the standard input and output taken over
    int savedOutput_ = -1;
    int status_ = -1;
    std::string output_;
    size_t mark_ = 0;
};
}  // namespace nimbotest
