/*
 * Runs the simulator on a rack file in a temporary folder and reads back the trace from the same
 * folder. launch() puts both paths into the program's environment, and run(), start() and
 * startOnTerminal() build on it, differing in how the process gets its input and output. The runs
 * of one object share these two paths.
 */
#include "SimRack.h"

#include <filesystem>

namespace nimbotest
{
std::string simProgram() { return NIMBO_SIM_PROGRAM; }
std::string realProgram() { return NIMBO_REAL_PROGRAM; }

// dir_ is constructed before this body runs, so rackPath() already names an existing folder.
SimRack::SimRack(const std::string& rackJson) { writeFile(rackPath(), rackJson); }

ProcessLaunch SimRack::launch(const std::vector<std::string>& args) const
{
    ProcessLaunch launch;
    launch.program = simProgram();
    launch.args = args;
    launch.env = {{"NIMBO_SIM_RACK", rackPath()}, {"NIMBO_SIM_TRACE", tracePath()}};
    return launch;
}

ProcessResult SimRack::run(const std::vector<std::string>& args, const std::string& input,
                           const std::string& directory) const
{
    ProcessLaunch launch = this->launch(args);
    launch.input = input;
    launch.directory = directory;
    return runProcess(launch);
}

pid_t SimRack::start(const std::vector<std::string>& args) const { return startProcess(launch(args)); }

std::unique_ptr<PtySession> SimRack::startOnTerminal(const std::vector<std::string>& args,
                                                     const std::string& directory) const
{
    const ProcessLaunch launch = this->launch(args);
    return std::make_unique<PtySession>(launch.program, launch.args, launch.env, directory);
}

std::vector<std::string> SimRack::trace() const { return splitLines(readFile(tracePath())); }

std::vector<std::string> SimRack::i2cTrace() const
{
    std::vector<std::string> lines;
    for (const auto& line : trace())
    {
        // rfind() with position 0 tests the start of the line only.
        if (line.rfind("i2c-", 0) == 0)
        {
            lines.push_back(line);
        }
    }
    return lines;
}

void SimRack::clearTrace() const
{
    // Removing a trace that does not exist is no error here.
    std::error_code ignored;
    std::filesystem::remove(tracePath(), ignored);
}

ProcessResult runReal(const std::vector<std::string>& args)
{
    ProcessLaunch launch;
    launch.program = realProgram();
    launch.args = args;
    return runProcess(launch);
}
}  // namespace nimbotest
