#include "Boards/BoardSpi.h"

#include "Buses/I2cDevice.h"

#include <cstdint>
#include <optional>

namespace nimbosim
{
namespace
{
// The fields of a chip-select decode record.
constexpr std::uint8_t kBusBit = 0x80;
constexpr std::uint8_t kSourceMask = 0x70;
constexpr std::uint8_t kSourcePiLine0 = 0x10;
constexpr std::uint8_t kSourcePiLine1 = 0x20;
constexpr std::uint8_t kSourcePiLine2 = 0x40;
constexpr std::uint8_t kSourceSingleGpio = 0x70;
constexpr std::uint8_t kActiveLow = 0x80;
constexpr std::uint8_t kPinIdMax = 28;  // GPIO27 + 1

// The level at a board input wired to the pin of a pin id (GPIO + 1); an
// input wired to no pin has none.
std::optional<bool> inputLevel(const PinLevels& pins, std::uint8_t pinId)
{
    if (pinId == 0 || pinId > kPinIdMax)
    {
        return std::nullopt;
    }
    return pins.level(pinId - 1U);
}

// The Pi chip-select line a source field follows; nothing for a disabled
// source and for values outside the board's table.
std::optional<unsigned> piLineOfSource(std::uint8_t source)
{
    switch (source)
    {
    case kSourcePiLine0:
        return 0;
    case kSourcePiLine1:
        return 1;
    case kSourcePiLine2:
        return 2;
    default:
        return std::nullopt;
    }
}
}  // namespace

std::string BoardChipSelect::name() const
{
    return i2cTraceName(m_board.bus) + " id " + std::to_string(m_board.id) + " CE" + std::to_string(m_index);
}

bool BoardChipSelect::asserted(unsigned bus, const PinLevels& pins) const
{
    const CeRecord& ce = record();
    if (((ce.used & kBusBit) != 0 ? 1U : 0U) != bus)
    {
        return false;
    }
    const std::uint8_t source = ce.used & kSourceMask;
    if (source == kSourceSingleGpio)
    {
        return inputLevel(pins, ce.adrId[0]) == ((ce.pol & kActiveLow) == 0);
    }
    const auto line = piLineOfSource(source);
    const auto gpio = line ? spiChipSelectGpio(bus, *line) : std::nullopt;
    if (!gpio || pins.level(*gpio) != false)
    {
        return false;
    }
    for (unsigned k = 0; k < ce.adrId.size(); ++k)
    {
        if (((ce.used >> k) & 1U) != 0 && inputLevel(pins, ce.adrId[k]) != (((ce.pol >> k) & 1U) != 0))
        {
            return false;
        }
    }
    return true;
}

}  // namespace nimbosim
