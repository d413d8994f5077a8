// A rack as its file describes it: the Pi, the boards on its buses and the
// faults to inject.
#pragma once

#include "Boards/BoardState.h"
#include "Host/HostConfig.h"
#include "Kernel/Faults.h"

#include <memory>
#include <string>
#include <vector>

namespace nimbosim
{

struct RackConfig
{
    HostConfig host{};
    std::vector<BoardState> boards{};
    std::vector<FaultRule> faults{};
    // The "host" and "faults" sections of the file, as the rack writes them
    // back (none when the file had none): printed once, when read, and
    // shared by every copy, so that a save costs nothing for them.
    std::shared_ptr<const std::string> hostAsRead{};
    std::shared_ptr<const std::string> faultsAsRead{};
};

}  // namespace nimbosim
