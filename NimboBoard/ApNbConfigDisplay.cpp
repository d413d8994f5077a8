// The settings display and the address-mapping display of the selected board.
#include <string>

#include "ApNbConfig.h"
#include "ApNbConfigInternal.h"
#include "ApNbStr.h"
#include "ApNbSupport.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"

namespace
{
// One chip-select line of the Pi. Pin ids are GPIO numbers plus one, so id 9 stands for GPIO 8,
// the first chip select of SPI0.
struct apNbConfigPiCePin
{
    uint_t bus;
    uint_t chipSelect;
    NimboBcPinId_t pinId;
};

// The GPIOs of the Pi's own chip-select lines.
constexpr apNbConfigPiCePin piCePins[] = {
    {0, 0, static_cast<NimboBcPinId_t>(9)},  {0, 1, static_cast<NimboBcPinId_t>(8)},
    {1, 0, static_cast<NimboBcPinId_t>(19)}, {1, 1, static_cast<NimboBcPinId_t>(18)},
    {1, 2, static_cast<NimboBcPinId_t>(17)},
};

NimboBcPinId_t apNbConfigSettingsCeSpiToPinId(uint_t srcCe, uint_t srcSpi)
{
    for (const auto& pin : piCePins)
    {
        if (pin.bus == srcSpi && pin.chipSelect == srcCe)
        {
            return pin.pinId;
        }
    }
    // Reached for a pair the table lacks, such as chip select 2 on bus 0.
    return NMBC_PI_NONE;
}

const char_t* apNbConfigLevel(bool high) { return high ? ApNimboStrHigh : ApNimboStrLow; }

// The GPIO number of an address input, or X where none is wired.
std::string apNbConfigGpioText(uint8_t pinId) { return pinId == NMBC_PI_NONE ? "X" : std::to_string(pinId - 1u); }

// The temporary strings live until the end of the whole printf call, so their c_str pointers stay
// valid while it runs.
void apNbConfigPrintDecodeGpios(const NimboBcCeSettings_t& ce)
{
    ApNimboStdioPrintf(ApNbStrFmtDecodeGpios, apNbConfigGpioText(ce.ceDecodeAdrId[0]).c_str(),
                       apNbConfigGpioText(ce.ceDecodeAdrId[1]).c_str(), apNbConfigGpioText(ce.ceDecodeAdrId[2]).c_str(),
                       apNbConfigGpioText(ce.ceDecodeAdrId[3]).c_str());
}

// The signal line considers first whether the board type has this chip select; the level and
// device lines go by the record's source alone.
void apNbConfigPrintCe(uint_t c, const NimboBcCeSettings_t& ce, bool present)
{
    const uint_t bus = (ce.ceDecodeUsed & AP_NB_CE_SPI_BUS) != 0 ? 1 : 0;
    const uint8_t source = ce.ceDecodeUsed & AP_NB_CE_SOURCE;
    const uint_t number = apNbConfigCeNumber(ce.ceDecodeUsed);

    ApNimboStdioPrintf(ApNbStrFmtCeHeading, c, bus);
    if (!present)
    {
        ApNimboStdioPrintf(ApNbStrFmtCeSignalUnused, c);
    }
    else if (source == AP_NB_CE_SOURCE_GPIO)
    {
        // In this mode slot 0 holds the chip select's own pin, not address line A0.
        ApNimboStdioPrintf(ApNbStrFmtCeSignalGpio, c, bus, apNbConfigPinName(ce.ceDecodeAdrId[0]));
    }
    else if (source == AP_NB_CE_SOURCE_OFF)
    {
        ApNimboStdioPrintf(ApNbStrFmtCeSignalDisabled, c);
    }
    else
    {
        ApNimboStdioPrintf(ApNbStrFmtCeSignalPi, c, bus, bus, number,
                           apNbConfigPinName(apNbConfigSettingsCeSpiToPinId(number, bus)));
    }

    if (source == AP_NB_CE_SOURCE_OFF)
    {
        ApNimboStdioPrintf(ApNbStrFmtCeLevelUnused, c);
        ApNimboStdioPrint(ApNbStrSpidevUnused);
    }
    else
    {
        // The record's bit means active low, so a clear bit prints as high.
        ApNimboStdioPrintf(ApNbStrFmtCeLevel, c, apNbConfigLevel((ce.ceDecodePol & AP_NB_CE_ACTIVE_LOW) == 0));
        if (source == AP_NB_CE_SOURCE_GPIO)
        {
            ApNimboStdioPrintf(ApNbStrFmtSpidevGpio, bus);
        }
        else
        {
            for (uint_t k = 0; k < 4; ++k)
            {
                if ((ce.ceDecodeUsed & (1u << k)) != 0)
                {
                    // The level is the one the line must have for this chip select to answer,
                    // followed by the pin wired to it.
                    ApNimboStdioPrintf(ApNbStrFmtDecodeLine, bus, k, apNbConfigLevel((ce.ceDecodePol & (1u << k)) != 0),
                                       apNbConfigPinName(ce.ceDecodeAdrId[k]));
                }
                else
                {
                    ApNimboStdioPrintf(ApNbStrFmtDecodeLineUnused, bus, k);
                }
            }
            apNbConfigPrintDecodeGpios(ce);
            uint_t channel = 0;
            // The bus is already known here, so null is passed for it. The source was tested
            // above, so the call does fill in the channel.
            ApNbConfigSpiDevice(&ce, nullptr, &channel);
            ApNimboStdioPrintf(ApNbStrFmtSpidev, bus, channel);
        }
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
}

// In outControl, 1 shifted by n is the polarity and 4 shifted by n the open-drain flag; for IRQ1
// these are 0x02 and 0x08.
void apNbConfigPrintIrq(uint_t n, uint16_t mask, uint8_t outControl, bool present)
{
    if (!present)
    {
        ApNimboStdioPrintf(ApNbStrFmtIrqUnused, n);
    }
    else if (mask == 0)
    {
        ApNimboStdioPrintf(ApNbStrFmtIrqDisabled, n);
    }
    else
    {
        ApNimboStdioPrintf(ApNbStrFmtIrqActive, n, apNbConfigLevel((outControl & (1u << n)) != 0),
                           (outControl & (4u << n)) != 0 ? ApNimboStrOc : ApNimboStrBiPolar,
                           apNbConfigPinName(apNbConfigSettingsIrqMaskToPinId(mask)));
    }
}
}  // namespace

bool_t ApNbConfigSpiDevice(const NimboBcCeSettings_t* pCe, uint_t* pBus, uint_t* pChannel)
{
    const uint8_t source = pCe->ceDecodeUsed & AP_NB_CE_SOURCE;
    // Neither output is written in this case, so callers must look at the result before using
    // them.
    if (source == AP_NB_CE_SOURCE_OFF || source == AP_NB_CE_SOURCE_GPIO)
    {
        return 0;
    }
    // The Pi's chip-select line, and the sub-address its decoded address lines give.
    const uint_t bus = (pCe->ceDecodeUsed & AP_NB_CE_SPI_BUS) != 0 ? 1 : 0;
    // A level bit counts only where its line is decoded. Bus 0 has two chip selects for each
    // sub-address and bus 1 has three, hence the factor bus + 2. Used 0x13 with polarity 0x02
    // gives sub-address 2 and channel 0 + 2 * 2 = 4; used 0xC1 with polarity 0x01 gives channel 2
    // + 1 * 3 = 5.
    const uint_t subAddress = pCe->ceDecodeUsed & pCe->ceDecodePol & AP_NB_CE_ADDRESS_LINES;
    // The bus is optional, the channel is not: pChannel must point to a variable.
    if (pBus != nullptr)
    {
        *pBus = bus;
    }
    *pChannel = apNbConfigCeNumber(pCe->ceDecodeUsed) + subAddress * (bus + 2);
    return 1;
}

const char_t* apNbConfigPinName(uint_t pinId)
{
    return pinId < ApNimboStrGpioPins.size() ? ApNimboStrGpioPins[pinId] : ApNimboStrGpioPins[NMBC_PI_NONE];
}

// Gives the position of the lowest set bit, so 0x0008 yields 3. Higher bits are ignored.
uint_t apNbConfigSettingsMaskToIndex(uint_t mask)
{
    for (uint_t i = 0; i < 32; ++i)
    {
        if ((mask & (1u << i)) != 0)
        {
            return i;
        }
    }
    // No bit was set. The result is the largest uint_t and must not be used as an index, so
    // callers test for zero first.
    return static_cast<uint_t>(-1);
}

NimboBcPinId_t apNbConfigSettingsIrqMaskToPinId(uint_t irqMask)
{
    if (irqMask == 0)
    {
        return NMBC_PI_NONE;
    }
    // The table holds GPIO numbers; adding one makes the pin id that the name table expects.
    return static_cast<NimboBcPinId_t>(GaApNbDataIrqPins[apNbConfigSettingsMaskToIndex(irqMask & 0xFFFF)] + 1);
}

// Prints from the table entry, so the settings must have been read before. boardType indexes the
// defaults unchecked, and callers have to pass a known type.
void apNbConfigSettingsPrint(uint_t boardType, bool_t /*printBoardFlg: every caller passes false*/)
{
    const uint_t flags = GaApNbDataBoardDefaults[boardType].editFlags;
    ApNbSupportDisplayBoardInfo(0, 1);
    const ApNimboBoardSettings_t& entry = ApNbDataSelectedBoard();
    // For a board in its bootloader the output ends with the board info, and the settings are not
    // shown.
    if (entry.boardInfo.boardMode == NMBC_MODE_BOOTLOADER)
    {
        return;
    }
    apNbConfigPrintCe(0, entry.ce0Settings, (flags & AP_NIMBO_EDIT_CE0) != 0);
    apNbConfigPrintCe(1, entry.ce1Settings, (flags & AP_NIMBO_EDIT_CE1) != 0);

    if ((flags & (AP_NIMBO_EDIT_IRQ0 | AP_NIMBO_EDIT_IRQ1)) != 0)
    {
        ApNimboStdioPrint(ApNbStrIrqHeading);
    }
    const NimboBcIrqSettings_t& irq = entry.irqSettings;
    // Both interrupts get a line even if the type lacks them; a missing one is reported as unused.
    apNbConfigPrintIrq(0, irq.irq0Used, irq.irqOutControl, (flags & AP_NIMBO_EDIT_IRQ0) != 0);
    apNbConfigPrintIrq(1, irq.irq1Used, irq.irqOutControl, (flags & AP_NIMBO_EDIT_IRQ1) != 0);
}

// The short display after an SPI edit: the address wiring alone, taken from the record that really
// holds address lines.
void apNbConfigSettingsSpiPrint()
{
    const ApNimboBoardSettings_t& entry = ApNbDataSelectedBoard();
    if (entry.boardInfo.boardMode == NMBC_MODE_BOOTLOADER)
    {
        return;
    }
    ApNimboStdioPrint(ApNbStrSpiMappingHeading);
    // No record holds address lines when both chip selects are single GPIOs: all X.
    static constexpr NimboBcCeSettings_t noAddressLines{};
    const NimboBcCeSettings_t* pLines = apNbConfigAddressLines(entry);
    apNbConfigPrintDecodeGpios(pLines != nullptr ? *pLines : noAddressLines);
}
