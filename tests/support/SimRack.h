// A rack file in a temporary folder and NimboBoardSim run on it, with the bus
// trace collected: the black-box view of the program.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "NimboProcess.h"
#include "PtySession.h"

namespace nimbotest
{
class SimRack
{
public:
    explicit SimRack(const std::string& rackJson);

    // directory: where the program runs (empty: the test's own).
    ProcessResult run(const std::vector<std::string>& args, const std::string& input = "",
                      const std::string& directory = "") const;
    // Started, its standard streams on /dev/null, for a test that watches
    // the trace and ends it itself (waitProcess).
    pid_t start(const std::vector<std::string>& args) const;
    // NimboBoardSim on a pseudo-terminal, for the menus.
    std::unique_ptr<PtySession> startOnTerminal(const std::vector<std::string>& args = {},
                                                const std::string& directory = "") const;

    // I2C lines of the bus trace so far.
    std::vector<std::string> i2cTrace() const;
    std::vector<std::string> trace() const;
    void clearTrace() const;

    std::string rackText() const { return readFile(rackPath()); }
    std::string rackPath() const { return dir_.file("rack.json"); }
    std::string tracePath() const { return dir_.file("trace.txt"); }
    // A folder of the rack's own for the files a run needs.
    std::string folder() const { return dir_.path(); }

private:
    ProcessLaunch launch(const std::vector<std::string>& args) const;

    TempDir dir_;
};

// Program paths of this build.
std::string simProgram();
std::string realProgram();

// Runs a program of the build with a clean rack environment.
ProcessResult runReal(const std::vector<std::string>& args);
}  // namespace nimbotest
