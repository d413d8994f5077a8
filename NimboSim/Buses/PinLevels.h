// The levels of the Pi's GPIO pins as the boards' inputs see them. The SPI
// buses ask for the pins a transfer does not drive itself (a board chip
// select that follows a single GPIO); the rack wires its GPIO model in.
#pragma once

#include <optional>

namespace nimbosim
{

class PinLevels
{
public:
    PinLevels() = default;
    PinLevels(const PinLevels&) = delete;
    PinLevels& operator=(const PinLevels&) = delete;
    virtual ~PinLevels() = default;

    // Under the kernel's lock. True for high; nothing for a pin that nothing
    // drives, which no board input reads as either level.
    virtual std::optional<bool> level(unsigned gpio) const = 0;
};

}  // namespace nimbosim
