// The OPAL's own parts: its calibrations and the converter settings its
// microcontroller keeps (registers 33 to 40). The ADC and the DAC, which
// read these settings, come with the SPI bus.
#pragma once

#include "Boards/Types/BoardParts.h"

#include <cstdint>
#include <memory>

namespace nimbosim
{

namespace reg::opal
{
inline constexpr std::uint8_t kConvst = 33;
inline constexpr std::uint8_t kOversampling = 35;
inline constexpr std::uint8_t kAdcRange = 36;
inline constexpr std::uint8_t kDacRange = 37;
inline constexpr std::uint8_t kTimed = 38;
inline constexpr std::uint8_t kRun = 39;
inline constexpr std::uint8_t kSave = 40;
}  // namespace reg::opal

// Calibrations 0 to 7 are the ADC inputs', 8 and 9 the DAC outputs'.
inline constexpr std::size_t kOpalCalibrations = 10;
inline constexpr std::uint8_t kOpalMaxOversampling = 6;

// A prescaler the timed sampling can take.
bool isTimedPrescaler(std::uint8_t prescaler);

std::unique_ptr<BoardParts> makeOpalParts(Board& board);

}  // namespace nimbosim
