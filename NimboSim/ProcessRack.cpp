#include "ProcessRack.h"

#include "Rack.h"
#include "RackFile/RackError.h"

#include <cstdlib>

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

Rack& openProcessRack()
{
    static Rack* const rack = [] {
        Rack::Options options;
        options.traceInMemory = false;  // the trace goes to NIMBO_SIM_TRACE only
        auto* opened = new Rack(Rack::fromFile(processRackPath(), options));
        const char* tracePath = std::getenv("NIMBO_SIM_TRACE");
        if (tracePath != nullptr && *tracePath != '\0')
        {
            opened->setTracePath(tracePath);
        }
        return opened;
    }();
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
