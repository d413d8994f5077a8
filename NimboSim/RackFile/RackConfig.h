// A rack as its file describes it: the Pi, the boards on its buses and the
// faults to inject.
#pragma once

#include "Boards/BoardState.h"
#include "Host/HostConfig.h"
#include "Kernel/Faults.h"

#include <string>
#include <vector>

namespace nimbosim
{

struct RackConfig
{
    HostConfig host{};
    std::vector<BoardState> boards{};
    std::vector<FaultRule> faults{};
    // The "host" and "faults" sections as read from the file (compact JSON
    // text, empty when the file had none): the rack writes them back
    // unchanged.
    std::string hostAsRead{};
    std::string faultsAsRead{};
};

}  // namespace nimbosim
