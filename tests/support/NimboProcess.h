// Runs a program of the build as a user would: arguments, environment,
// standard input; collects standard output, standard error and the status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"

namespace nimbotest
{
struct ProcessResult
{
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

struct ProcessLaunch
{
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's own
    std::string input;                       // standard input; closed after it
    std::string directory;                   // where it runs; empty: the test's own
    // Killed with SIGKILL this long after the start, if still running.
    std::optional<std::chrono::microseconds> killAfter;
};

// The emulator prefix of a cross build (empty on the host).
std::vector<std::string> emulatorPrefix();

// The programs the command-line tests run on a rack file. NimboBoardSim is
// the default; NIMBO_TEST_RACK_PROGRAM=NimboBoard runs the real NimboBoard
// with the rack library preloaded in its place, and =NimboRackRun the real
// NimboBoard through the launcher, on the rack its server serves, for the
// same outputs, statuses, rack file and trace.
struct RackProgram
{
    std::string name;
    std::string program;
    std::string preload;                // LD_PRELOAD of the program itself; empty: none
    std::vector<std::string> launcher;  // the words before the program; empty: none
};
const RackProgram& rackProgram();

// The command line of a program run as a test runs it: under the emulator of
// a cross build, and NimboBoardSim as the chosen rack program (which may add
// to env).
std::vector<std::string> launchLine(const std::string& program, const std::vector<std::string>& args,
                                    std::map<std::string, std::string>& env);

ProcessResult runProcess(const ProcessLaunch& launch);
// Starts a launch's program as runProcess does, its standard streams on
// /dev/null (input is not given), for a test that watches the program and
// ends it itself; waitProcess gives its status as ProcessResult's.
pid_t startProcess(const ProcessLaunch& launch);
int waitProcess(pid_t pid);

// The command line that runs program under the emulator, if any.
std::vector<std::string> commandLine(const std::string& program, const std::vector<std::string>& args);


std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
std::vector<std::string> splitLines(const std::string& text);
}  // namespace nimbotest
