// Reading, writing and defaulting the selected board's settings, and the
// configuration menu with its edits, which compose settings words.
#include "ApNbConfig.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ApNbAutoAssign.h"
#include "ApNbConfigInternal.h"
#include "ApNbStr.h"
#include "ApNbSupport.h"
#include "ApNbVerify.h"
#include "ApNimboBoard.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"
#include "NimboBoardConfig.h"

namespace
{
// Editor snapshot of the selected board: [0] for CE0 or IRQ0, [1] for CE1 or IRQ1.
uint_t cePol[2];
// The Pi's chip-select number 0 to 2, AP_NB_CFG_SINGLE_GPIO, or AP_NB_CFG_NOT_USED when the chip
// select is off.
uint_t srcCe[2];
// The level each address line must have, 0 or 1, or AP_NB_CFG_NOT_USED when the chip select
// ignores that line.
uint_t a0UsedValue[2], a1UsedValue[2], a2UsedValue[2], a3UsedValue[2];
// The GPIO number wired to each address line, one less than the stored pin id, or
// AP_NB_CFG_NOT_USED. For a single-GPIO chip select, a0MapValue holds that chip select's own pin.
uint_t a0MapValue[2], a1MapValue[2], a2MapValue[2], a3MapValue[2];
uint_t srcSpi;
// A GPIO number, or AP_NB_CFG_NOT_USED for a disabled interrupt.
uint_t srcIrq[2];
uint_t irqPol[2];
uint_t irqOc[2];
// Lets loops address the snapshot as [line][chip select] instead of naming the four arrays.
uint_t* const aUsedValue[4] = {a0UsedValue, a1UsedValue, a2UsedValue, a3UsedValue};
uint_t* const aMapValue[4] = {a0MapValue, a1MapValue, a2MapValue, a3MapValue};

// The signal chosen last is kept between edits and offered as the default the next time the
// question is asked.
uint_t currentCe = 0;
uint_t currentIrq = 0;

// The words an edit composes. The longest ("irqpol=1") takes eight characters.
constexpr size_t editWordSize = 9;
// Six words are the most one edit makes: a chip select with its source, its polarity and four
// address lines. The SPI edit makes at most five and the interrupt edit three.
char_t editArgs[6][editWordSize];
// ApNbConfigSettingsSetValues takes an array of pointers, as for command-line words, which a
// two-dimensional array does not convert to.
char_t* pEditArgs[6] = {editArgs[0], editArgs[1], editArgs[2], editArgs[3], editArgs[4], editArgs[5]};
int_t editCount = 0;

uint_t apNbConfigEditFlags(uint_t boardType)
{
    // A type past the defaults table has no edit flags, so the menu can ask about an unknown board
    // without reading outside the table.
    return boardType < NMBC_TYP_MAX ? GaApNbDataBoardDefaults[boardType].editFlags : 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The format reaches snprintf as a parameter, which the compiler cannot check against the
// arguments; callers must match the two themselves.
template <typename... Args>
void apNbConfigAddWord(const char_t* pFormat, Args... args)
{
    // There is no check on editCount, so an edit must call apNbConfigEditStart first and stay
    // within six words. A word longer than eight characters would be cut to fit.
    std::snprintf(editArgs[editCount++], editWordSize, pFormat, args...);
}
#pragma GCC diagnostic pop

void apNbConfigEditStart()
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    // The buffers are static and still hold the previous edit; the count must go back to zero with
    // them, or old words would be submitted again.
    std::memset(editArgs, 0, sizeof(editArgs));
    editCount = 0;
}

void apNbConfigEditFinish()
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    // The words pass through the same scan and check as those of any other caller, so the prompts
    // can stay lenient: a pin missing from the tables is refused there before anything is written.
    if (ApNbConfigSettingsSetValues(editCount, pEditArgs) != 0)
    {
        ApNimboStdioPrint(ApNimboStrNewLine);
        ApNimboStdioPrint(ApNbStrErrBadValues);
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
}

void apNbConfigEditOutOfRange()
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrint(ApNbStrErrBadValues);
    ApNimboStdioPrint(ApNimboStrNewLine);
}

// Asks which of two signals to edit when the board has both; false when
// the answer is out of range.
bool apNbConfigChooseSignal(uint_t flags, uint_t firstFlag, uint_t secondFlag, const char_t* pPrompt,
                            uint_t* pCurrent)
{
    // A board with one of the two signals gets no question: the index becomes 1 when it has just
    // the second and 0 otherwise.
    if ((flags & firstFlag) != 0 && (flags & secondFlag) != 0)
    {
        ApNimboStdioPrint(ApNimboStrNewLine);
        uint_t value = *pCurrent;
        if (ApNimboMenuGetUint(pPrompt, &value) == 1)
        {
            // An answer such as 2 fails before *pCurrent is changed, so the remembered choice
            // survives.
            if (value > 1)
            {
                return false;
            }
            *pCurrent = value;
        }
        return true;
    }
    *pCurrent = (flags & secondFlag) != 0 && (flags & firstFlag) == 0 ? 1 : 0;
    return true;
}

// A question answered with X, or a value; false when left alone.
bool apNbConfigAskX(const char_t* pPrompt, uint_t* pValue)
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    return ApNimboMenuGetUintX(pPrompt, pValue) == 1;
}

// Turns the answers into words and submits them together, so one edit makes one pass over the
// board's records. The ce0= or ce1= word must come first: it sets the mode, and the scan ignores
// pol= and the address words until the mode is set.
void apNbConfigSettingsEditCs(uint_t boardType)
{
    const uint_t flags = apNbConfigEditFlags(boardType);
    apNbConfigEditStart();
    if (!apNbConfigChooseSignal(flags, AP_NIMBO_EDIT_CE0, AP_NIMBO_EDIT_CE1, ApNbStrPromptSelectCe, &currentCe))
    {
        apNbConfigEditOutOfRange();
        return;
    }
    const uint_t c = currentCe;
    // Refreshes the snapshot from the entry that ApNbConfigAction has just read, so the defaults
    // offered are the board's present settings.
    ApNbConfigGetCurrentValues();

    // In single-GPIO mode srcCe holds a marker and the pin sits in slot 0. Pin id 6 there, for
    // example, is offered as GPIO 5.
    const uint_t currentSource = srcCe[c] == AP_NB_CFG_SINGLE_GPIO ? a0MapValue[c] : srcCe[c];
    uint_t source = currentSource;
    // Numbers 0 to 2 are the Pi's chip-select lines; a larger one must be a GPIO of the single-pin
    // table. Anything else falls back to the current source instead of spoiling the whole edit.
    if (apNbConfigAskX(ApNbStrPromptCeSource[c], &source) && source != AP_NB_CFG_NOT_USED && source > 2 &&
        apNbConfigIndexOf(GaApNbDataSingleCePins, source) < 0)
    {
        source = currentSource;
    }
    // The word is added even when the source does not change, because the other words mean nothing
    // without it.
    if (source == AP_NB_CFG_NOT_USED)
    {
        apNbConfigAddWord("ce%u=x", c);
    }
    else
    {
        apNbConfigAddWord("ce%u=%u", c, source);
    }

    // Types with a fixed level are not asked, since apNbConfigApplyChipSelect takes their level
    // from the type's defaults whatever pol= says.
    const uint_t fixedFlag = c == 0 ? AP_NIMBO_EDIT_CE0_POL_FIXED : AP_NIMBO_EDIT_CE1_POL_FIXED;
    if ((flags & fixedFlag) == 0)
    {
        uint_t polarity = cePol[c];
        // Without a valid 0 or 1 no pol= word is made, and the chip select keeps its level.
        if (apNbConfigAskX(ApNbStrPromptCePolarity, &polarity) && polarity <= 1)
        {
            apNbConfigAddWord("pol=%c", static_cast<char_t>('0' + polarity));
        }
    }

    // Address decoding applies to the Pi's own lines. A single GPIO is above 2 and the unused
    // marker is the code of X, 88, so both skip these questions.
    if (source <= 2)
    {
        for (uint_t k = 0; k < 4; ++k)
        {
            uint_t decode = aUsedValue[k][c];
            // A line left alone produces no word, which leaves both its use and its level as they
            // are; X produces a word that stops it being decoded.
            if (!apNbConfigAskX(ApNbStrPromptDecode[k], &decode))
            {
                continue;
            }
            if (decode <= 1)
            {
                apNbConfigAddWord("a%u=%c", k, static_cast<char_t>('0' + decode));
            }
            else if (decode == AP_NB_CFG_NOT_USED)
            {
                apNbConfigAddWord("a%u=x", k);
            }
        }
    }
    apNbConfigEditFinish();
}

// Works like the chip-select edit: the irq0= or irq1= word goes first to set the mode, then the
// optional polarity and open-drain words.
void apNbConfigSettingsEditIrq(uint_t boardType)
{
    const uint_t flags = apNbConfigEditFlags(boardType);
    apNbConfigEditStart();
    if (!apNbConfigChooseSignal(flags, AP_NIMBO_EDIT_IRQ0, AP_NIMBO_EDIT_IRQ1, ApNbStrPromptSelectIrq, &currentIrq))
    {
        apNbConfigEditOutOfRange();
        return;
    }
    const uint_t i = currentIrq;
    ApNbConfigGetCurrentValues();

    uint_t pin = srcIrq[i];
    // This is a coarse range test; whether the GPIO can carry an interrupt is decided later
    // against GaApNbDataIrqPins. The unused marker, 88, lies outside the range and so needs its
    // own test.
    if (apNbConfigAskX(ApNbStrPromptIrqSignal[i], &pin) && pin != AP_NB_CFG_NOT_USED && pin > 28)
    {
        pin = srcIrq[i];
    }
    if (pin == AP_NB_CFG_NOT_USED)
    {
        apNbConfigAddWord("irq%u=x", i);
    }
    else
    {
        apNbConfigAddWord("irq%u=%u", i, pin);
    }

    // Here 1 means active high, the reverse of the chip select's pol=, where 1 means active low.
    uint_t polarity = irqPol[i];
    if (apNbConfigAskX(ApNbStrPromptIrqPolarity, &polarity) && polarity <= 1)
    {
        apNbConfigAddWord("irqpol=%c", static_cast<char_t>('0' + polarity));
    }
    uint_t openDrain = irqOc[i];
    if (apNbConfigAskX(ApNbStrPromptIrqOpenDrain, &openDrain) && openDrain <= 1)
    {
        apNbConfigAddWord("irqoc=%c", static_cast<char_t>('0' + openDrain));
    }
    apNbConfigEditFinish();
}

// Changes the bus and the address-line wiring, which belong to the whole board, so no chip select
// is asked for. The spi= word leads because it sets the mode.
void apNbConfigSettingsEditSpi(uint_t /*boardType*/)
{
    apNbConfigEditStart();
    ApNbConfigGetCurrentValues();
    // The defaults are the board's address lines; a single-GPIO chip select's
    // slot 0 is its own pin. With both in that mode there is none to offer.
    const ApNimboBoardSettings_t& entry = ApNbDataSelectedBoard();
    const NimboBcCeSettings_t* pLines = apNbConfigAddressLines(entry);
    // The snapshot column that matches pLines. Without address lines it stays 0 and is not used
    // below.
    const uint_t linesCe = pLines == &entry.ce1Settings ? 1 : 0;

    ApNimboStdioPrint(ApNimboStrNewLine);
    uint_t bus = srcSpi;
    // A bus above 1 falls back to the current one, so the word keeps its single digit.
    if (ApNimboMenuGetUint(ApNbStrPromptSpiBus, &bus) == 1 && bus > 1)
    {
        bus = srcSpi;
    }
    apNbConfigAddWord("spi=%c", static_cast<char_t>('0' + bus));

    for (uint_t k = 0; k < 4; ++k)
    {
        uint_t gpio = pLines != nullptr ? aMapValue[k][linesCe] : AP_NB_CFG_NOT_USED;
        // A line left alone gets no word and keeps its wiring in both chip-select records.
        if (!apNbConfigAskX(ApNbStrPromptAxSource[k], &gpio))
        {
            continue;
        }
        if (gpio == AP_NB_CFG_NOT_USED)
        {
            // Here x means that no GPIO drives the line; in a chip-select edit the same word means
            // that the line is not decoded.
            apNbConfigAddWord("a%u=x", k);
        }
        else if (gpio <= 28)
        {
            apNbConfigAddWord("a%u=%u", k, gpio);
        }
    }
    apNbConfigEditFinish();
}

// The four records of a board, in the order they are read and written.
struct apNbConfigRecord
{
    const char_t* pName;  // as the messages name it
    // Both functions return 0 or an errno value, which the callers pass to strerror.
    int_t (*pGet)(uint_t channel, uint16_t address, ApNimboBoardSettings_t& entry);
    int_t (*pSet)(uint_t channel, uint16_t address, const ApNimboBoardSettings_t& entry);
};

// One table serves reading and writing, so a new record needs one row here and both loops follow.
// The lambdas capture nothing and therefore convert to plain function pointers.
constexpr apNbConfigRecord apNbConfigRecords[] = {
    {"CE0", [](uint_t ch, uint16_t ad, ApNimboBoardSettings_t& e) { return NimboBoardConfigGetCe0(ch, ad, &e.ce0Settings); },
     [](uint_t ch, uint16_t ad, const ApNimboBoardSettings_t& e) { return NimboBoardConfigSetCe0(ch, ad, &e.ce0Settings); }},
    {"CE1", [](uint_t ch, uint16_t ad, ApNimboBoardSettings_t& e) { return NimboBoardConfigGetCe1(ch, ad, &e.ce1Settings); },
     [](uint_t ch, uint16_t ad, const ApNimboBoardSettings_t& e) { return NimboBoardConfigSetCe1(ch, ad, &e.ce1Settings); }},
    {"IRQ's",
     [](uint_t ch, uint16_t ad, ApNimboBoardSettings_t& e) { return NimboBoardConfigGetIrqs(ch, ad, &e.irqSettings); },
     [](uint_t ch, uint16_t ad, const ApNimboBoardSettings_t& e) { return NimboBoardConfigSetIrqs(ch, ad, &e.irqSettings); }},
    {"External port",
     [](uint_t ch, uint16_t ad, ApNimboBoardSettings_t& e) {
         return NimboBoardConfigGetBoardSpecific(ch, ad, &e.specificSettings);
     },
     [](uint_t ch, uint16_t ad, const ApNimboBoardSettings_t& e) {
         return NimboBoardConfigSetBoardSpecific(ch, ad, &e.specificSettings);
     }},
};
}  // namespace

int_t ApNbConfigSettingsGet()
{
    ApNimboBoardSettings_t& entry = ApNbDataSelectedBoard();
    // Wipes the board info as well as the settings, so it has to come before the info is fetched.
    // Changes made to the entry but not yet written are lost.
    std::memset(&entry, 0, sizeof(entry));
    const int_t error = ApNbSupportGetBoardInfo(0, 1);
    if (error != 0)
    {
        return error;
    }
    // The records after a failing one are not read and stay zero.
    for (const apNbConfigRecord& record : apNbConfigRecords)
    {
        if (const int_t recordError = record.pGet(GvApNimboDataI2cChannel, ApNimboDataBoardAddress(), entry))
        {
            std::fprintf(stderr, ApNbStrFmtErrGetRecord, record.pName, std::strerror(recordError));
            return recordError;
        }
    }
    return 0;
}

int_t apNbConfigSettingsSet()
{
    const ApNimboBoardSettings_t& entry = ApNbDataSelectedBoard();
    for (const apNbConfigRecord& record : apNbConfigRecords)
    {
        // A failure ends the loop at once; the records before it are already on the board and are
        // not taken back.
        if (const int_t error = record.pSet(GvApNimboDataI2cChannel, ApNimboDataBoardAddress(), entry))
        {
            std::fprintf(stderr, ApNbStrFmtErrSetRecord, record.pName, std::strerror(error));
            return error;
        }
    }
    return 0;
}

int_t ApNbConfigSettingsDefault(bool_t noPrintFlg)
{
    ApNimboBoardSettings_t& entry = ApNbDataSelectedBoard();
    const uint_t boardType = ApNbDataSelectedType();
    // The type is checked before the entry is touched, because it indexes the defaults table
    // below.
    if (!ApNbDataTypeKnown(boardType))
    {
        if (noPrintFlg != 1)
        {
            ApNimboStdioPrint(ApNbStrErrUnknownType);
        }
        return EINVAL;
    }
    const ApNimboBoardDefaults_t& defaults = GaApNbDataBoardDefaults[boardType];
    entry.ce0Settings.ceDecodeUsed = defaults.ce0DecodeUsed;
    entry.ce0Settings.ceDecodePol = defaults.ce0DecodePol;
    // The sizes come from the defaults' arrays, so the arrays of the entry must be at least as
    // long.
    std::memcpy(entry.ce0Settings.ceDecodeAdrId, defaults.ce0DecodeAdrId, sizeof(defaults.ce0DecodeAdrId));
    entry.ce1Settings.ceDecodeUsed = defaults.ce1DecodeUsed;
    entry.ce1Settings.ceDecodePol = defaults.ce1DecodePol;
    std::memcpy(entry.ce1Settings.ceDecodeAdrId, defaults.ce1DecodeAdrId, sizeof(defaults.ce1DecodeAdrId));
    entry.irqSettings.irq0Used = defaults.irq0Used;
    entry.irqSettings.irq1Used = defaults.irq1Used;
    entry.irqSettings.irqInControl = defaults.irqInControl;
    entry.irqSettings.irqOutControl = defaults.irqOutControl;
    std::memcpy(entry.specificSettings.boardSpecific, defaults.boardSpecific, sizeof(defaults.boardSpecific));

    // All four records are written, so nothing of the old configuration is left when every write
    // succeeds.
    const int_t error = apNbConfigSettingsSet();
    if (error != 0)
    {
        ApNimboStdioPrint(ApNbStrErrDefaultSettings);
        return error;
    }
    // The quiet path for automatic assignment. Reading back leaves in the entry what the board now
    // reports, and the sub-address is then added to that.
    if (noPrintFlg == 1)
    {
        ApNbConfigSettingsGet();
        return 0;
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrintf(ApNimboStrFmtNimboBrd, GvApNimboDataBoardId, ApNimboStrSettingsDefault);
    ApNbConfigSettingsGet();
    apNbConfigSettingsPrint(boardType, 0);
    return 0;
}

// Translates record bits into the numbers the prompts show. It reads the table entry and not the
// board, so ApNbConfigSettingsGet must have run first.
void ApNbConfigGetCurrentValues()
{
    const ApNimboBoardSettings_t& entry = ApNbDataSelectedBoard();
    const NimboBcCeSettings_t* const ces[2] = {&entry.ce0Settings, &entry.ce1Settings};
    for (uint_t c = 0; c < 2; ++c)
    {
        const NimboBcCeSettings_t& ce = *ces[c];
        const uint8_t source = ce.ceDecodeUsed & AP_NB_CE_SOURCE;
        cePol[c] = (ce.ceDecodePol & AP_NB_CE_ACTIVE_LOW) != 0 ? 1 : 0;
        srcCe[c] = source == AP_NB_CE_SOURCE_OFF    ? AP_NB_CFG_NOT_USED
                   : source == AP_NB_CE_SOURCE_GPIO ? AP_NB_CFG_SINGLE_GPIO
                                                    : apNbConfigCeNumber(ce.ceDecodeUsed);
        for (uint_t k = 0; k < 4; ++k)
        {
            const uint_t bit = 1u << k;
            // One bit in ceDecodeUsed says whether the line counts, the same bit in ceDecodePol
            // gives its level. Used 0x13 with polarity 0x02 yields A0 as 0, A1 as 1, and A2 and A3
            // as not used.
            aUsedValue[k][c] = (ce.ceDecodeUsed & bit) != 0 ? ((ce.ceDecodePol & bit) != 0 ? 1 : 0) : AP_NB_CFG_NOT_USED;
            aMapValue[k][c] = ce.ceDecodeAdrId[k] != NMBC_PI_NONE ? ce.ceDecodeAdrId[k] - 1u : AP_NB_CFG_NOT_USED;
        }
    }
    // CE1's record is enough, as an SPI edit sets the bus bit of both chip selects alike.
    srcSpi = (entry.ce1Settings.ceDecodeUsed & AP_NB_CE_SPI_BUS) != 0 ? 1 : 0;

    const uint16_t masks[2] = {entry.irqSettings.irq0Used, entry.irqSettings.irq1Used};
    for (uint_t n = 0; n < 2; ++n)
    {
        // Zero must be caught first: apNbConfigSettingsMaskToIndex finds no bit in it and returns
        // a value far past the pin table.
        srcIrq[n] = masks[n] == 0 ? AP_NB_CFG_NOT_USED : GaApNbDataIrqPins[apNbConfigSettingsMaskToIndex(masks[n])];
        irqPol[n] = (entry.irqSettings.irqOutControl >> n) & 1;
        // Bits 0 and 1 hold the polarities, bits 2 and 3 the open-drain flags. 0x06 thus means
        // polarity 1 for IRQ1 and open drain for IRQ0.
        irqOc[n] = (entry.irqSettings.irqOutControl >> (n + 2)) & 1;
    }
}

int_t ApNbConfigActionMenu(void* /*pArg*/, int_t /*arg*/, bool_t /*upperFlg*/, bool_t isEnabledFlg)
{
    if (isEnabledFlg == 1)
    {
        return 0;
    }
    ApNimboMenuGetMenu(ApNbConfigMenu);
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}

// Plays two parts: with isEnabledFlg set it answers whether the entry is shown, otherwise it
// performs the action that arg names.
int_t ApNbConfigAction(void* /*pArg*/, int_t arg, bool_t /*upperFlg*/, bool_t isEnabledFlg)
{
    if (isEnabledFlg == 1)
    {
        if (ApNbSupportGetBoardInfo(0, 0) != 0)
        {
            return AP_NIMBO_MENU_HIDE;
        }
        const uint_t flags = apNbConfigEditFlags(ApNbDataSelectedType());
        // One of the two signals is enough to show an edit entry. Display and defaults need no
        // flag and are shown whenever the board info can be read.
        const uint_t needed = arg == AP_NB_CFG_CHIP_SELECT  ? AP_NIMBO_EDIT_CE0 | AP_NIMBO_EDIT_CE1
                              : arg == AP_NB_CFG_INTERRUPTS ? AP_NIMBO_EDIT_IRQ0 | AP_NIMBO_EDIT_IRQ1
                              : arg == AP_NB_CFG_SPI_MAPPING ? AP_NIMBO_EDIT_SPI_MAP
                                                             : 0;
        return needed == 0 || (flags & needed) != 0 ? 0 : AP_NIMBO_MENU_HIDE;
    }

    if (ApNbSupportGetBoardInfo(0, 1) != 0)
    {
        return 0;
    }
    const uint_t boardType = ApNbDataSelectedType();
    if (!ApNbDataTypeKnown(boardType))
    {
        ApNimboStdioPrint(ApNbStrErrUnknownType);
        return 0;
    }
    // The edits change just what their words name and then write all records, so the entry must
    // first hold what is on the board, or the other settings would be overwritten with stale ones.
    if (ApNbConfigSettingsGet() != 0)
    {
        return 0;
    }
    switch (arg)
    {
    case AP_NB_CFG_DISPLAY:
        ApNimboStdioPrint(ApNimboStrNewLine);
        apNbConfigSettingsPrint(boardType, 0);
        ApNimboStdioPrint(ApNimboStrNewLine);
        break;
    case AP_NB_CFG_DEFAULTS:
        ApNbConfigSettingsDefault(0);
        ApNimboStdioPrint(ApNimboStrNewLine);
        break;
    case AP_NB_CFG_CHIP_SELECT:
        apNbConfigSettingsEditCs(boardType);
        break;
    case AP_NB_CFG_INTERRUPTS:
        apNbConfigSettingsEditIrq(boardType);
        break;
    case AP_NB_CFG_SPI_MAPPING:
        apNbConfigSettingsEditSpi(boardType);
        break;
    default:
        break;
    }
    return 0;
}

// Five entries share ApNbConfigAction and differ in the action number they pass as its arg. The
// table is handed over without a size, so the last, empty entry has to stay at the end.
const NimboMenuEntry_t ApNbConfigMenu[] = {
    {ApNbStrConfigMenuTitle, 0, 0, nullptr, 0, ApNimboMenuTitle(ApNimboBoardFormatBoardId), nullptr},
    {ApNbStrMenuHelpEntry, '?', 0, nullptr, 0, nullptr, nullptr},
    {ApNbStrConfigAutoAssign, 'A', 0, nullptr, 0, ApNimboMenuAction(ApNbAutoAssign), ApNbStrHelpAutoAssign},
    {ApNbStrBoardIdEntry, 'B', 1, nullptr, 0, ApNimboMenuAction(ApNimboBoardSelect), ApNbStrHelpBoardId},
    {ApNbStrConfigChipSelects, 'C', 1, nullptr, AP_NB_CFG_CHIP_SELECT, ApNimboMenuAction(ApNbConfigAction),
     ApNbStrHelpChipSelects},
    {ApNbStrConfigDefaults, 'D', 1, nullptr, AP_NB_CFG_DEFAULTS, ApNimboMenuAction(ApNbConfigAction),
     ApNbStrHelpDefaults},
    {ApNbStrConfigInterrupts, 'I', 1, nullptr, AP_NB_CFG_INTERRUPTS, ApNimboMenuAction(ApNbConfigAction),
     ApNbStrHelpInterrupts},
    {ApNbStrConfigSpiMapping, 'M', 1, nullptr, AP_NB_CFG_SPI_MAPPING, ApNimboMenuAction(ApNbConfigAction),
     ApNbStrHelpSpiMapping},
    {ApNbStrConfigShow, 'S', 1, nullptr, AP_NB_CFG_DISPLAY, ApNimboMenuAction(ApNbConfigAction),
     ApNbStrHelpShowSettings},
    {ApNbStrConfigVerify, 'V', 0, nullptr, 0, ApNimboMenuAction(ApNbVerify), ApNbStrHelpVerifyBoards},
    {ApNbStrExitEntry, 'X', 0, nullptr, 0, nullptr, ApNbStrHelpExitMenu},
    {nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
