#include "ProcessRack.h"

#include "Rack.h"
#include "Json/RackError.h"
#include "RackFile/FileUtil.h"

#include <cstdlib>
#include <memory>

namespace nimbosim
{

std::filesystem::path processRackPath()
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
    throw RackError("cannot find the rack file: set NIMBO_SIM_RACK or HOME");
}

namespace
{
// Trace lines appended to the rack file make it unreadable, and a trace in
// the lock is a mistake of the same kind. The files are compared, not their
// names: a link or another spelling of the path is the same file.
void refuseTraceOverRack(const std::filesystem::path& tracePath, const std::filesystem::path& rackPath)
{
    if (isSameFile(tracePath, rackPath))
    {
        throw RackError("trace file " + tracePath.string() + " is the rack file");
    }
    if (isSameFile(tracePath, FileLock::lockPathOf(rackPath)))
    {
        throw RackError("trace file " + tracePath.string() + " is the rack file's lock");
    }
}
}  // namespace

std::unique_ptr<Rack> makeProcessRack()
{
    const std::filesystem::path rackPath = processRackPath();
    const char* tracePath = std::getenv("NIMBO_SIM_TRACE");
    const bool traced = tracePath != nullptr && *tracePath != '\0';
    if (traced)
    {
        refuseTraceOverRack(tracePath, rackPath);
    }
    Rack::Options options;
    options.traceInMemory = false;  // the trace goes to NIMBO_SIM_TRACE only
    std::unique_ptr<Rack> opened(new Rack(Rack::fromFile(rackPath, options)));
    if (traced)
    {
        opened->setTracePath(tracePath);
    }
    return opened;
}

Rack& openProcessRack()
{
    static Rack* const rack = makeProcessRack().release();
    return *rack;
}

std::optional<std::string> finishProcessRack(Rack& rack)
{
    try
    {
        rack.save();
    }
    catch (const RackError&)
    {
        // hasFailedSave() tells of it below.
    }
    if (rack.hasFailedSave())
    {
        return rack.lastSaveError();
    }
    return std::nullopt;
}

}  // namespace nimbosim
