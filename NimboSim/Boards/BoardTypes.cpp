/*
 * Looks up display names and factory settings in one constant table whose index is the type
 * number. The name lookup takes a type byte as it stands, while factorySettings strips the slave
 * bit first, so callers with a raw type byte must strip it themselves to get a name.
 */
#include "Boards/BoardTypes.h"

#include <array>

namespace nimbosim
{
namespace
{
struct BoardType
{
    std::string_view name;
    BoardSettings defaults;
};

// Chip select 0 and 1 of SPI0, active low, no address line decoded; the
// address-line map A0..A3 = GPIO22, GPIO23, GPIO24, GPIO27 as pin ids.
constexpr std::array<std::uint8_t, 4> kDefaultAddressLines = {23, 24, 25, 28};
constexpr CeRecord kCe0Spi0{0x10, 0x80, kDefaultAddressLines};
constexpr CeRecord kCe1Spi0{0x20, 0x80, kDefaultAddressLines};
// Source bits 4 to 6 of the first byte are zero, so this chip select is never asserted; the
// address pins stay mapped.
constexpr CeRecord kCeDisabledMapped{0x00, 0x00, kDefaultAddressLines};
constexpr BoardSettings kNothingToConfigure{};
constexpr BoardSettings kTwoChipSelects{kCe0Spi0, kCe1Spi0, {}, {}};
constexpr BoardSettings kOneChipSelect{kCe0Spi0, kCeDisabledMapped, {}, {}};

// The order is the type number: JASPER must stay at index 6 to match kTypeJasper.
constexpr std::array<BoardType, kTypeCount> kBoardTypes = {{
    {"UNKNOWN", kNothingToConfigure},
    {"SLAVE-DEVICE", kNothingToConfigure},
    {"PROTOBOARD", kTwoChipSelects},
    {"OPAL", kTwoChipSelects},
    {"BERYL", kTwoChipSelects},
    {"GARNET", kOneChipSelect},
    {"JASPER", kNothingToConfigure},
    {"AGATE8", kNothingToConfigure},
    {"AGATE16", kNothingToConfigure},
    {"ONYX8", kNothingToConfigure},
    {"ONYX16", kNothingToConfigure},
    {"QUARTZ4", kNothingToConfigure},
    {"QUARTZ8", kNothingToConfigure},
    {"TOPAZ", kNothingToConfigure},
    {"ZIRCON", kNothingToConfigure},
}};

}  // namespace

std::optional<std::string_view> boardTypeName(std::uint8_t type)
{
    // A set slave bit falls outside the table: 0x86 is 134, which boardTypeLabel shows as TYPE134.
    if (type >= kTypeCount)
    {
        return std::nullopt;
    }
    return kBoardTypes[type].name;
}

std::optional<std::uint8_t> boardTypeFromName(std::string_view name)
{
    for (std::size_t i = 0; i < kBoardTypes.size(); ++i)
    {
        if (kBoardTypes[i].name == name)
        {
            return static_cast<std::uint8_t>(i);
        }
    }
    return std::nullopt;
}

BoardSettings factorySettings(std::uint8_t type)
{
    // Here 0x86 becomes 6 and gets JASPER's defaults.
    const std::uint8_t index = withoutSlaveBit(type);
    return index < kTypeCount ? kBoardTypes[index].defaults : BoardSettings{};
}

std::string boardTypeLabel(std::uint8_t type)
{
    if (auto name = boardTypeName(type))
    {
        return std::string(*name);
    }
    return "TYPE" + std::to_string(type);
}

}  // namespace nimbosim
