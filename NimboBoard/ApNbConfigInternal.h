// Shared inside the ApNbConfig module (its display, settings words and menu).
#pragma once

#include <algorithm>

#include "ApNbData.h"
#include "NimboBoardCommon.h"

// Fields of a chip-select record.
constexpr uint8_t AP_NB_CE_SPI_BUS = 0x80;     // ceDecodeUsed: SPI1 when set
constexpr uint8_t AP_NB_CE_ACTIVE_LOW = 0x80;  // ceDecodePol
constexpr uint8_t AP_NB_CE_SOURCE = 0x70;      // ceDecodeUsed: chip-select source
constexpr uint8_t AP_NB_CE_SOURCE_OFF = 0x00;
constexpr uint8_t AP_NB_CE_SOURCE_PI_CE0 = 0x10;
constexpr uint8_t AP_NB_CE_SOURCE_PI_CE1 = 0x20;
constexpr uint8_t AP_NB_CE_SOURCE_PI_CE2 = 0x40;
constexpr uint8_t AP_NB_CE_SOURCE_GPIO = 0x70;  // single-GPIO chip select in ceDecodeAdrId[0]
constexpr uint8_t AP_NB_CE_ADDRESS_LINES = 0x0F;

// Stand-ins of the editor snapshot for values that are not numbers.
constexpr uint_t AP_NB_CFG_NOT_USED = 'X';
constexpr uint_t AP_NB_CFG_SINGLE_GPIO = 'I';

// The Pi chip-select number of a source field: 1 if bit 5 is set, else bit 6 as 2.
inline uint_t apNbConfigCeNumber(uint8_t used) { return (used & 0x20) != 0 ? 1 : (used >> 5) & 2; }

inline bool apNbConfigSingleGpio(const NimboBcCeSettings_t& ce)
{
    return (ce.ceDecodeUsed & AP_NB_CE_SOURCE) == AP_NB_CE_SOURCE_GPIO;
}

// The record that holds the board's address lines: a chip select not in
// single-GPIO mode (there slot 0 is the chip select's own pin), CE0 first.
// With both in that mode the board has no address line: nullptr.
inline const NimboBcCeSettings_t* apNbConfigAddressLines(const ApNimboBoardSettings_t& entry)
{
    return !apNbConfigSingleGpio(entry.ce0Settings)   ? &entry.ce0Settings
           : !apNbConfigSingleGpio(entry.ce1Settings) ? &entry.ce1Settings
                                                      : nullptr;
}

// Where a GPIO stands in one of the pin tables, or -1.
template <size_t N>
int_t apNbConfigIndexOf(const std::array<uint_t, N>& table, uint_t gpio)
{
    const auto it = std::find(table.begin(), table.end(), gpio);
    return it == table.end() ? -1 : static_cast<int_t>(it - table.begin());
}

// A pin name by pin id; an id past the name table reads as no pin.
const char_t* apNbConfigPinName(uint_t pinId);

uint_t apNbConfigSettingsMaskToIndex(uint_t mask);
NimboBcPinId_t apNbConfigSettingsIrqMaskToPinId(uint_t irqMask);

// Writes the four records of the selected board's entry to the board.
int_t apNbConfigSettingsSet();
void apNbConfigSettingsPrint(uint_t boardType, bool_t printBoardFlg);
void apNbConfigSettingsSpiPrint();
