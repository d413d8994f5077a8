// The settings words: the one place where a board's settings change.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ApNbConfig.h"
#include "ApNbConfigInternal.h"
#include "ApNbStr.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"

namespace
{
// What one call changes. The first word that names a mode decides it, and later words are read in
// its light.
enum class apNbConfigMode
{
    none,
    spi,
    chipSelect,
    interrupt,
};

// Values are kept as character codes, which are not negative, so -1 cannot be mistaken for
// something typed.
constexpr int_t notGiven = -1;

// What the words of one call said, before any of it is checked.
struct apNbConfigWords
{
    apNbConfigMode mode = apNbConfigMode::none;
    int_t ceId = notGiven;
    int_t irqId = notGiven;
    int_t spiValue = notGiven;
    int_t ceValue = notGiven;
    // Points into the caller's word, like pValue, so the words must stay in place until the change
    // is applied.
    const char_t* pCeValue = nullptr;
    int_t polValue = notGiven;
    int_t ocValue = notGiven;
    // A null pointer means that the line was not mentioned and stays as it is.
    const char_t* pValue[4] = {};  // SPI-mode address words; [0] also the interrupt value
    int_t aValue[4] = {notGiven, notGiven, notGiven, notGiven};
};

// The cast matters: tolower is undefined for a negative char other than EOF.
int_t apNbConfigFold(char_t c) { return std::tolower(static_cast<unsigned char>(c)); }

bool apNbConfigStarts(const char_t* pWord, const char_t* pKeyword)
{
    return std::strncmp(pWord, pKeyword, std::strlen(pKeyword)) == 0;
}

// "a0=" to "a3=": the line number, or -1.
int_t apNbConfigAddressWord(const char_t* pWord)
{
    // The comparisons run left to right and stop at the first mismatch, so a short or empty word
    // is not read past its terminator.
    return pWord[0] == 'a' && pWord[1] >= '0' && pWord[1] <= '3' && pWord[2] == '=' ? pWord[1] - '0' : -1;
}

// Sorts the words by mode, length and keyword without judging their values. An address or polarity
// word before the mode word is ignored, and if a word is repeated within its mode the last one
// counts.
apNbConfigWords apNbConfigScan(int_t numArgs, char_t** pArgs, uint_t editFlags)
{
    apNbConfigWords words;
    for (int_t i = 0; i < numArgs; ++i)
    {
        const char_t* pWord = pArgs[i];
        const size_t length = std::strlen(pWord);
        const int_t line = apNbConfigAddressWord(pWord);
        const bool noMode = words.mode == apNbConfigMode::none;
        // Five characters hold a one-digit source such as ce0=1, six a two-digit one such as
        // ce0=18.
        const bool ceLength = length == 5 || length == 6;
        // Requiring that no mode is set yet makes a second mode word harmless: after ce0=1, a
        // spi=1 is ignored.
        if (noMode && length == 5 && apNbConfigStarts(pWord, "spi="))
        {
            words.mode = apNbConfigMode::spi;
            words.spiValue = apNbConfigFold(pWord[4]);
        }
        else if (noMode && ceLength &&
                 (((editFlags & AP_NIMBO_EDIT_CE0) != 0 && apNbConfigStarts(pWord, "ce0=")) ||
                  ((editFlags & AP_NIMBO_EDIT_CE1) != 0 && apNbConfigStarts(pWord, "ce1="))))
        {
            words.mode = apNbConfigMode::chipSelect;
            words.ceId = pWord[2] - '0';
            words.pCeValue = pWord + 4;
            words.ceValue = apNbConfigFold(pWord[4]);
        }
        else if (words.mode == apNbConfigMode::spi && (length == 4 || length == 5) && line >= 0)
        {
            // Here the value is the GPIO that drives the line, one or two digits, so the text is
            // kept for parsing later.
            words.pValue[line] = pWord + 3;
        }
        else if (words.mode == apNbConfigMode::chipSelect && length == 4 && line >= 0)
        {
            // Here the value is a level or x, a single character; a GPIO number such as a0=16 does
            // not fit the length and is ignored.
            words.aValue[line] = apNbConfigFold(pWord[3]);
        }
        else if (words.mode == apNbConfigMode::chipSelect && length == 5 && apNbConfigStarts(pWord, "pol="))
        {
            words.polValue = apNbConfigFold(pWord[4]);
        }
        else if (noMode && (length == 6 || length == 7) &&
                 (apNbConfigStarts(pWord, "irq0=") || apNbConfigStarts(pWord, "irq1=")))
        {
            words.mode = apNbConfigMode::interrupt;
            words.irqId = pWord[3] - '0';
            // The interrupt value borrows slot 0. The modes exclude each other, so it cannot clash
            // with an a0= word.
            words.pValue[0] = pWord + 5;
        }
        else if (words.mode == apNbConfigMode::interrupt && length == 8 && apNbConfigStarts(pWord, "irqpol="))
        {
            words.polValue = apNbConfigFold(pWord[7]);
        }
        else if (words.mode == apNbConfigMode::interrupt && length == 7 && apNbConfigStarts(pWord, "irqoc="))
        {
            words.ocValue = apNbConfigFold(pWord[6]);
        }
        // Any other word is ignored.
    }
    return words;
}

// Reports whether the text begins with a number. Whether that number is acceptable is left to the
// callers, who look it up in a list of sources or pins.
bool apNbConfigNumber(const char_t* pText, uint_t* pValue)
{
    unsigned int value = 0;
    if (std::sscanf(pText, "%u", &value) != 1)
    {
        return false;
    }
    *pValue = value;
    return true;
}

// Compares characters, not numbers: the words store '0' and '1'.
bool apNbConfigBit(int_t value) { return value == '0' || value == '1'; }

// The checked result, ready to apply.
struct apNbConfigChange
{
    // The zero start value matters: x in SPI mode leaves it in place, and that is what gets
    // written for a line with no GPIO.
    uint8_t aPinId[4] = {};  // SPI mode: pin ids of the given address words
    uint8_t ceSource = 0;    // chip-select mode: the source field
    uint8_t cePin = 0;       // single-GPIO mode: the chip select's pin id
    uint16_t irqMask = 0;
};

// Judges all values before anything is applied and writes to *pChange alone. A refused call
// therefore leaves both the entry and the board as they were.
bool apNbConfigCheck(const apNbConfigWords& words, bool addressLinesFlg, apNbConfigChange* pChange)
{
    switch (words.mode)
    {
    case apNbConfigMode::none:
        return false;
    case apNbConfigMode::spi:
        if (!apNbConfigBit(words.spiValue))
        {
            return false;
        }
        for (uint_t k = 0; k < 4; ++k)
        {
            const char_t* pText = words.pValue[k];
            if (pText == nullptr)
            {
                continue;
            }
            // With both chip selects in single-GPIO mode there is no line to set.
            if (!addressLinesFlg)
            {
                return false;
            }
            // An unwired line: the pin id stays zero, and as the word was given,
            // apNbConfigApplySpi still stores that zero.
            if (std::strcmp(pText, "x") == 0)
            {
                continue;
            }
            uint_t gpio = 0;
            // The x test catches words such as x1, and the table lookup limits the lines to GPIOs
            // that may drive them.
            if (pText[0] == 'x' || !apNbConfigNumber(pText, &gpio) || apNbConfigIndexOf(GaApNbDataSpiAxPins, gpio) < 0)
            {
                return false;
            }
            // Records hold pin ids, one above the GPIO number: a1=20 becomes 21 if GPIO 20 is in
            // the table.
            pChange->aPinId[k] = static_cast<uint8_t>(gpio + 1);
        }
        break;
    case apNbConfigMode::chipSelect:
        if (words.ceValue == 'x')
        {
            // The scan looked at the first character alone, so a longer word such as ce0=x1 is
            // caught here.
            if (std::strlen(words.pCeValue) > 1)
            {
                return false;
            }
            pChange->ceSource = AP_NB_CE_SOURCE_OFF;
        }
        else
        {
            // Indexed by the Pi's chip-select number, the inverse of apNbConfigCeNumber: 0 gives
            // 0x10, 1 gives 0x20 and 2 gives 0x40.
            static constexpr uint8_t piSources[] = {AP_NB_CE_SOURCE_PI_CE0, AP_NB_CE_SOURCE_PI_CE1,
                                                    AP_NB_CE_SOURCE_PI_CE2};
            uint_t source = 0;
            if (!apNbConfigNumber(words.pCeValue, &source))
            {
                return false;
            }
            // Small numbers name the Pi's own lines, so GPIO 0, 1 or 2 cannot be chosen as a
            // single-pin chip select.
            if (source <= 2)
            {
                pChange->ceSource = piSources[source];
            }
            else if (apNbConfigIndexOf(GaApNbDataSingleCePins, source) >= 0)
            {
                pChange->ceSource = AP_NB_CE_SOURCE_GPIO;
                pChange->cePin = static_cast<uint8_t>(source + 1);
            }
            else
            {
                return false;
            }
        }
        break;
    case apNbConfigMode::interrupt:
        // The interrupt's own value is checked at the end, after the polarity and open-drain
        // words.
        break;
    }

    // Applies to all modes; a word that was not given passes.
    if ((words.polValue != notGiven && !apNbConfigBit(words.polValue)) ||
        (words.ocValue != notGiven && !apNbConfigBit(words.ocValue)))
    {
        return false;
    }
    if (words.mode == apNbConfigMode::chipSelect)
    {
        for (const int_t a : words.aValue)
        {
            if (a != notGiven && !apNbConfigBit(a) && a != 'x')
            {
                return false;
            }
        }
    }
    if (words.mode == apNbConfigMode::interrupt)
    {
        const char_t* pText = words.pValue[0];
        // Both irq0=0 and irq0=x switch the interrupt off, so GPIO 0 cannot be selected. A longer
        // text such as 05 is refused.
        if (pText[0] == '0' || pText[0] == 'x')
        {
            if (pText[1] != 0)
            {
                return false;
            }
            pChange->irqMask = 0;
        }
        else
        {
            uint_t gpio = 0;
            const int_t index = apNbConfigNumber(pText, &gpio) ? apNbConfigIndexOf(GaApNbDataIrqPins, gpio) : -1;
            if (index < 0)
            {
                return false;
            }
            // The mask names the pin by its place in GaApNbDataIrqPins, so index 3 gives 0x0008.
            // apNbConfigSettingsMaskToIndex turns it back, which ties stored masks to the order of
            // that table.
            pChange->irqMask = static_cast<uint16_t>(1u << index);
        }
    }
    return true;
}

void apNbConfigApplySpi(const apNbConfigWords& words, const apNbConfigChange& change, ApNimboBoardSettings_t& entry)
{
    // The bus and the address wiring belong to the board, so both chip-select records get the same
    // values.
    for (NimboBcCeSettings_t* pCe : {&entry.ce0Settings, &entry.ce1Settings})
    {
        // Replaces bit 7 alone: 0x13 on bus 0 becomes 0x93 on bus 1, with its source and decoded
        // lines unchanged.
        pCe->ceDecodeUsed = static_cast<uint8_t>((pCe->ceDecodeUsed & ~AP_NB_CE_SPI_BUS) |
                                                 (words.spiValue == '1' ? AP_NB_CE_SPI_BUS : 0));
        for (uint_t k = 0; k < 4; ++k)
        {
            // A single-GPIO chip select keeps its pin in slot 0: the map must not move it.
            if (words.pValue[k] != nullptr && !(k == 0 && apNbConfigSingleGpio(*pCe)))
            {
                pCe->ceDecodeAdrId[k] = change.aPinId[k];
            }
        }
    }
}

// Builds the new bytes in local copies and stores them at the end. The record thus still shows its
// old mode while slot 0 is being decided.
void apNbConfigApplyChipSelect(const apNbConfigWords& words, const apNbConfigChange& change, uint_t boardType,
                               ApNimboBoardSettings_t& entry)
{
    const ApNimboBoardDefaults_t& defaults = GaApNbDataBoardDefaults[boardType];
    const bool ce1 = words.ceId == 1;
    NimboBcCeSettings_t& ce = ce1 ? entry.ce1Settings : entry.ce0Settings;

    // Swaps the source bits and keeps the bus and the decoded lines: 0x13 switched to a single
    // GPIO becomes 0x73.
    uint8_t used = static_cast<uint8_t>((ce.ceDecodeUsed & ~AP_NB_CE_SOURCE) | change.ceSource);
    uint8_t control = ce.ceDecodePol;
    // A single-GPIO source takes over slot 0 for its own pin, which replaces the A0 wiring stored
    // there.
    if (change.ceSource == AP_NB_CE_SOURCE_GPIO)
    {
        ce.ceDecodeAdrId[0] = change.cePin;
    }
    else if (apNbConfigSingleGpio(ce))
    {
        // Leaving single-GPIO mode: slot 0 is the board's A0 line again (the other
        // chip select's, this one being still in that mode), not the old chip-select pin.
        const NimboBcCeSettings_t* pLines = apNbConfigAddressLines(entry);
        ce.ceDecodeAdrId[0] = pLines != nullptr ? pLines->ceDecodeAdrId[0]
                              : ce1             ? defaults.ce1DecodeAdrId[0]
                                                : defaults.ce0DecodeAdrId[0];
    }
    for (uint_t k = 0; k < 4; ++k)
    {
        const uint8_t bit = static_cast<uint8_t>(1u << k);
        switch (words.aValue[k])
        {
        case '1':
            // Decoding needs both bits: a1=1 turns used 0x10 into 0x12 and sets 0x02 in the level
            // byte.
            used |= bit;
            control |= bit;
            break;
        case '0':
            used |= bit;
            control = static_cast<uint8_t>(control & ~bit);
            break;
        case 'x':
            // Clearing the level along with the use leaves no stale level on a line that is not
            // decoded.
            used = static_cast<uint8_t>(used & ~bit);
            control = static_cast<uint8_t>(control & ~bit);
            break;
        default:
            break;
        }
    }

    // The active level: free types take pol= (1 = active low) or keep theirs;
    // fixed types always have the type default's.
    const uint_t fixedFlag = ce1 ? AP_NIMBO_EDIT_CE1_POL_FIXED : AP_NIMBO_EDIT_CE0_POL_FIXED;
    // Only the level bit is taken from the defaults; the address levels in the same byte come from
    // the words or stay as they were.
    const uint8_t defaultLevel = (ce1 ? defaults.ce1DecodePol : defaults.ce0DecodePol) & AP_NB_CE_ACTIVE_LOW;
    uint8_t level = control & AP_NB_CE_ACTIVE_LOW;
    if ((defaults.editFlags & fixedFlag) != 0)
    {
        level = defaultLevel;
    }
    else if (words.polValue != notGiven)
    {
        level = words.polValue == '1' ? AP_NB_CE_ACTIVE_LOW : 0;
    }
    ce.ceDecodeUsed = used;
    ce.ceDecodePol = static_cast<uint8_t>((control & ~AP_NB_CE_ACTIVE_LOW) | level);
}

void apNbConfigApplyInterrupt(const apNbConfigWords& words, const apNbConfigChange& change,
                              ApNimboBoardSettings_t& entry)
{
    NimboBcIrqSettings_t& irq = entry.irqSettings;
    uint8_t control = irq.irqOutControl;
    // A value that was not given matches neither branch, so its bit keeps the present setting.
    const auto setBit = [&control](int_t value, uint_t bit) {
        if (value == '1')
        {
            control = static_cast<uint8_t>(control | (1u << bit));
        }
        else if (value == '0')
        {
            control = static_cast<uint8_t>(control & ~(1u << bit));
        }
    };
    const uint_t irqId = static_cast<uint_t>(words.irqId);
    // Polarity sits at bit irqId and open drain two bits higher, so irqpol=1 and irqoc=0 for IRQ1
    // set bit 1 and clear bit 3.
    setBit(words.polValue, irqId);
    setBit(words.ocValue, irqId + 2);
    (irqId == 0 ? irq.irq0Used : irq.irq1Used) = change.irqMask;
    irq.irqOutControl = control;
}
}  // namespace

// Scans, checks, applies, writes and reads back, in that order. The entry must hold the board's
// present settings when this is called, because all four records are written and whatever the
// words leave out is taken from it.
int_t ApNbConfigSettingsSetValues(int_t numArgs, char_t** pArgs)
{
    ApNimboBoardSettings_t& entry = ApNbDataSelectedBoard();
    const uint_t boardType = ApNbDataSelectedType();
    if (!ApNbDataTypeKnown(boardType))
    {
        ApNimboStdioPrint(ApNbStrErrUnknownType);
        return EINVAL;
    }
    if (numArgs <= 0)
    {
        return EINVAL;
    }
    const ApNimboBoardDefaults_t& defaults = GaApNbDataBoardDefaults[boardType];
    const apNbConfigWords words = apNbConfigScan(numArgs, pArgs, defaults.editFlags);
    apNbConfigChange change;
    // Whether address lines exist is judged on the entry before the change, so an SPI call cannot
    // set lines on a board with two single-GPIO chip selects.
    if (!apNbConfigCheck(words, apNbConfigAddressLines(entry) != nullptr, &change))
    {
        return EINVAL;
    }

    switch (words.mode)
    {
    case apNbConfigMode::spi:
        apNbConfigApplySpi(words, change, entry);
        break;
    case apNbConfigMode::chipSelect:
        apNbConfigApplyChipSelect(words, change, boardType, entry);
        break;
    case apNbConfigMode::interrupt:
        apNbConfigApplyInterrupt(words, change, entry);
        break;
    case apNbConfigMode::none:
        break;
    }
    // This byte has no word of its own; every accepted change puts it back to the type's default,
    // whatever the mode.
    entry.irqSettings.irqInControl = defaults.irqInControl;

    const int_t error = apNbConfigSettingsSet();
    if (error != 0)
    {
        ApNimboStdioPrint(ApNbStrErrSetValues);
        return error;
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrintf(ApNimboStrFmtNimboBrd, GvApNimboDataBoardId, ApNbStrSetValues);
    // Replaces the edited entry with what the board reports, so the display below shows stored
    // settings and not merely requested ones.
    ApNbConfigSettingsGet();
    if (words.mode == apNbConfigMode::spi)
    {
        apNbConfigSettingsSpiPrint();
    }
    else
    {
        apNbConfigSettingsPrint(boardType, 0);
    }
    return 0;
}
