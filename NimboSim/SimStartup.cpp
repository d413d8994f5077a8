// Start-up of NimboBoardSim. The application's main is the one NimboBoard
// has, so the rack is opened and bound to the seam before main runs, by the
// static object at the end of this file.
#include "Kernel/SimOs.h"
#include "Rack.h"
#include "Json/RackError.h"
#include "RackFile/FileUtil.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

namespace
{
constexpr int kRackProblemStatus = 2;

// NIMBO_SIM_RACK, else the XDG state directory, else ~/.local/state.
std::filesystem::path rackFilePath()
{
    const char* explicitPath = std::getenv("NIMBO_SIM_RACK");
    if (explicitPath != nullptr && *explicitPath != '\0')
    {
        return explicitPath;
    }
    const std::filesystem::path relative = std::filesystem::path("nimboboard") / "rack.json";
    // The XDG rules ignore a relative XDG_STATE_HOME.
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    if (stateHome != nullptr && *stateHome == '/')
    {
        return stateHome / relative;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
    {
        return std::filesystem::path(home) / ".local" / "state" / relative;
    }
    throw nimbosim::RackError("cannot find the rack file: set NIMBO_SIM_RACK or HOME");
}

void report(const std::string& message) { std::fprintf(stderr, "NimboBoardSim: %s\n", message.c_str()); }

// The process's rack lives until the process is gone: the program may exit
// (end of input calls exit) while its interrupt and timer threads are still
// inside the rack, which must not be destroyed under them.
nimbosim::Rack& processRack()
{
    nimbosim::Rack::Options options;
    options.traceInMemory = false;  // the trace goes to NIMBO_SIM_TRACE only
    static nimbosim::Rack* const rack = new nimbosim::Rack(nimbosim::Rack::fromFile(rackFilePath(), options));
    return *rack;
}

// Trace lines appended to the rack file make it unreadable, and a trace in
// the lock is a mistake of the same kind. The files are compared, not their
// names: a link or another spelling of the path is the same file.
void refuseTraceOverRack(const std::filesystem::path& tracePath)
{
    const std::filesystem::path rackPath = rackFilePath();
    if (nimbosim::isSameFile(tracePath, rackPath))
    {
        throw nimbosim::RackError("trace file " + tracePath.string() + " is the rack file");
    }
    if (nimbosim::isSameFile(tracePath, nimbosim::FileLock::lockPathOf(rackPath)))
    {
        throw nimbosim::RackError("trace file " + tracePath.string() + " is the rack file's lock");
    }
}

class SimStartup
{
public:
    SimStartup()
    {
        try
        {
            nimbosim::Rack& rack = processRack();
            const char* tracePath = std::getenv("NIMBO_SIM_TRACE");
            if (tracePath != nullptr && *tracePath != '\0')
            {
                refuseTraceOverRack(tracePath);
                rack.setTracePath(tracePath);
            }
            static nimbosim::SeamBinding* const binding = new nimbosim::SeamBinding(rack.kernel());
            static_cast<void>(binding);
            m_rack = &rack;
        }
        catch (const std::exception& error)
        {
            refuse(error.what());
        }
    }

    SimStartup(const SimStartup&) = delete;
    SimStartup& operator=(const SimStartup&) = delete;

    // At exit: what is still unsaved is written back, and a run in which a
    // save failed ends with the rack's status, whatever the program's.
    ~SimStartup()
    {
        if (m_rack == nullptr)
        {
            return;
        }
        try
        {
            m_rack->save();
        }
        catch (const nimbosim::RackError&)
        {
        }
        if (m_rack->hasFailedSave())
        {
            report("the rack file could not be saved: " + m_rack->lastSaveError());
            std::fflush(nullptr);
            ::_exit(kRackProblemStatus);
        }
    }

private:
    [[noreturn]] static void refuse(const char* message)
    {
        report(message);
        std::exit(kRackProblemStatus);
    }

    nimbosim::Rack* m_rack = nullptr;
};

const SimStartup gSimStartup;
}  // namespace
