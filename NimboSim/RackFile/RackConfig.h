// A rack as its file describes it: the Pi, the boards on its buses and the
// faults to inject.
#pragma once

#include "Boards/BoardState.h"
#include "Kernel/Faults.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbosim
{

// An address that a kernel driver owns: I2C_SLAVE on it fails with EBUSY.
struct ClaimedAddress
{
    unsigned bus = 1;
    std::uint16_t address = 0;

    bool operator==(const ClaimedAddress&) const = default;
};

struct HostConfig
{
    // The Revision line of /proc/cpuinfo (hexadecimal text); none: no line.
    std::optional<std::string> revision{};
    // The buses whose /dev/i2c-N exist.
    std::vector<unsigned> i2cBuses{1};
    std::vector<ClaimedAddress> i2cClaimed{};

    bool operator==(const HostConfig&) const = default;
};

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
