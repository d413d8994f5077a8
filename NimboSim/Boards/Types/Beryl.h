// The BERYL's own parts: the RS-485 duplex setting its microcontroller
// keeps (registers 32 and 33), and its two serial ports and two CAN
// controllers on the rack.
#pragma once

#include "Boards/Types/BoardParts.h"

#include <cstdint>

namespace nimbosim
{

namespace reg::beryl
{
inline constexpr std::uint8_t kFullHalf = 32;
inline constexpr std::uint8_t kSave = 33;
}  // namespace reg::beryl

// Its entry in the registry of types: its state with its ports, whose keys
// ("loopback", "can", "canFrames") are its own.
PartsType berylPartsType();

}  // namespace nimbosim
