// Start-up of NimboBoardSim. The application's main is the one NimboBoard
// has, so the rack is opened and bound to the seam before main runs, by the
// static object at the end of this file.
#include "Kernel/SimOs.h"
#include "ProcessRack.h"
#include "Rack.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
void report(const std::string& message) { std::fprintf(stderr, "NimboBoardSim: %s\n", message.c_str()); }

class SimStartup
{
public:
    SimStartup()
    {
        try
        {
            nimbosim::Rack& rack = nimbosim::openProcessRack();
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
        if (const auto failure = nimbosim::finishProcessRack(*m_rack))
        {
            report("the rack file could not be saved: " + *failure);
            std::fflush(nullptr);
            ::_exit(nimbosim::kRackProblemStatus);
        }
    }

private:
    [[noreturn]] static void refuse(const char* message)
    {
        report(message);
        std::exit(nimbosim::kRackProblemStatus);
    }

    nimbosim::Rack* m_rack = nullptr;
};

const SimStartup gSimStartup;
}  // namespace
