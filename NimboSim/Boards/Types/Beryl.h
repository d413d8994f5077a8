// The BERYL's own parts: the RS-485 duplex setting its microcontroller
// keeps (registers 32 and 33).
#pragma once

#include "Boards/Types/BoardParts.h"

#include <cstdint>
#include <memory>

namespace nimbosim
{

namespace reg::beryl
{
inline constexpr std::uint8_t kFullHalf = 32;
inline constexpr std::uint8_t kSave = 33;
}  // namespace reg::beryl

std::unique_ptr<BoardParts> makeBerylParts(Board& board);

}  // namespace nimbosim
