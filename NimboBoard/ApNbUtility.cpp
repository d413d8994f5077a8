/*
 * Runs the utility menu: each entry carries an action number, which selects a function that works
 * on one shared control block holding the SPI channels and the driver of the selected board. The
 * block is filled when an action first needs it and kept for later ones while the board id and
 * type stay the same. A different board, a new SPI configuration, a failed build or leaving the
 * menu releases it. A table with a row per board type says which actions, channels and driver
 * belong to it. The rest is small helpers for prompts and error messages that the actions share.
 */
#include "ApNbUtility.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "ApNbConfig.h"
#include "ApNbData.h"
#include "ApNbStr.h"
#include "ApNbSupport.h"
#include "ApNbUtilityBeryl.h"
#include "ApNbUtilityDio.h"
#include "ApNbUtilityJasper.h"
#include "ApNbUtilityOpal.h"
#include "ApNimboBoard.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"

namespace
{
// The channels: a delay of 1 microsecond after each transfer, 10 MHz, mode 0.
constexpr uint16_t apNbUtilitySpiDelayUs = 1;
constexpr uint_t apNbUtilitySpiSpeedHz = 10000000;
constexpr uint_t apNbUtilitySpiMode = 0;

// The action of each number.
constexpr auto apNbUtilityFunctions = [] {
    // Value-initialised, so a number with no assignment below stays null and ApNbUtilityAction
    // hides its entry. Assigning by name keeps each function with its number even if the
    // enumeration is reordered.
    std::array<NimboUtilityFunction_t, AP_NB_UTIL_MAX> functions{};
    functions[AP_NB_UTIL_OPAL_ADC_RD] = ApNbUtilityOpalAdcRead;
    functions[AP_NB_UTIL_OPAL_CALIB_DEF] = ApNbUtilityOpalDefaultCalibs;
    functions[AP_NB_UTIL_OPAL_CALIB_RD] = ApNbUtilityOpalReadCalibs;
    functions[AP_NB_UTIL_OPAL_CALIB_WR] = ApNbUtilityOpalSetCalib;
    functions[AP_NB_UTIL_OPAL_DAC_OUT] = ApNbUtilityOpalDacOutput;
    functions[AP_NB_UTIL_OPAL_DAC_ZERO] = ApNbUtilityOpalDacZero;
    functions[AP_NB_UTIL_OPAL_INT_TEST] = ApNbUtilityOpalInterruptTest;
    functions[AP_NB_UTIL_OPAL_SETTS] = ApNbUtilityOpalSettings;
    functions[AP_NB_UTIL_OPAL_RUN_STOP] = ApNbUtilityOpalRunStop;
    functions[AP_NB_UTIL_OPAL_TIMED] = ApNbUtilityOpalTimed;
    functions[AP_NB_UTIL_BERYL_CAN_RX] = ApNbUtilityBerylCanRx;
    functions[AP_NB_UTIL_BERYL_CAN_TX] = ApNbUtilityBerylCanTx;
    functions[AP_NB_UTIL_BERYL_SETTS] = ApNbUtilityBerylSettings;
    functions[AP_NB_UTIL_BERYL_UART_LOOP] = ApNbUtilityBerylUartLoop;
    functions[AP_NB_UTIL_DIO_CLEAR_OUTPUTS] = ApNbUtilityDioClearOutputs;
    functions[AP_NB_UTIL_DIO_GET_INPUTS] = ApNbUtilityDioDisplayInputs;
    functions[AP_NB_UTIL_DIO_GET_INTS] = ApNbUtilityDioDisplayInterrupts;
    functions[AP_NB_UTIL_DIO_GET_OUTPUTS] = ApNbUtilityDioDisplayOutputs;
    functions[AP_NB_UTIL_DIO_SET_OUTPUTS] = ApNbUtilityDioOnOff;
    functions[AP_NB_UTIL_DIO_PATTERN] = ApNbUtilityDioPatternOutputs;
    functions[AP_NB_UTIL_DIO_INPUT_POL] = ApNbUtilityDioSetInputPolarity;
    functions[AP_NB_UTIL_DIO_INT_ENABLE] = ApNbUtilityDioSetInterruptEnable;
    functions[AP_NB_UTIL_DIO_INT_CHANGE] = ApNbUtilityDioSetInterruptOnChange;
    functions[AP_NB_UTIL_DIO_INT_TEST] = ApNbUtilityDioInterruptTest;
    functions[AP_NB_UTIL_JASPER_READINGS] = ApNbUtilityJasperReadings;
    functions[AP_NB_UTIL_JASPER_FAN] = ApNbUtilityJasperFanOnOff;
    functions[AP_NB_UTIL_JASPER_DELAYS] = ApNbUtilityJasperSetPowerOnOff;
    functions[AP_NB_UTIL_JASPER_SETTINGS] = ApNbUtilityJasperSettings;
    functions[AP_NB_UTIL_JASPER_V2] = ApNbUtilityJasperSetV2;
    functions[AP_NB_UTIL_JASPER_WATCHDOG] = ApNbUtilityJasperSetWatchdog;
    functions[AP_NB_UTIL_JASPER_WATCHDOG_RESET] = ApNbUtilityJasperWatchdogReset;
    functions[AP_NB_UTIL_JASPER_CALIB_DEF] = ApNbUtilityJasperDefaultCalibs;
    functions[AP_NB_UTIL_JASPER_CALIB_RD] = ApNbUtilityJasperReadCalibs;
    functions[AP_NB_UTIL_JASPER_CALIB_WR] = ApNbUtilityJasperSetCalib;
    return functions;
}();

// The one block that actions receive. Its SPI pointers are set here for good and survive a
// release; the driver pointers are null except while a driver is built.
NimboUtility_t utilityControl = {&GaApNbDataSpiControl[0], &GaApNbDataSpiControl[1], nullptr, nullptr, nullptr,
                                 nullptr};
// Static storage for the drivers, so building and releasing only sets and clears pointers to it
// and allocates nothing here.
NimboOpalCtrl_t opalControl{};
NimboBerylCtrl_t berylControl{};
NimboGarnetCtrl_t garnetControl{};
NimboJasperCtrl_t jasperControl{};

// Set once the channels and the driver are built, for the board id and type
// they were built for.
bool_t initialiseSpiFlg = 0;
// Meaningful only while initialiseSpiFlg is 1; a release leaves both values as they were.
uint_t builtBoardId = 0;
uint_t builtBoardType = NMBC_TYP_NONE;

// Per board id: "(C)-Configure SPI" chose its bus and channels. Until then
// they follow its chip-select records.
std::array<bool, AP_NIMBO_BOARDS> spiChosenFlg{};

// A board type with utilities of its own.
struct ApNbUtilityBoard_t
{
    // Held without the slave bit, as apNbUtilityBoard compares the whole value.
    uint_t boardType;
    // Its actions: firstAction to lastAction.
    int_t firstAction;
    // Inclusive. A range works only if the actions of one type are numbered without a gap for
    // another type's, so a new action must go between its type's first and last, or move one of
    // these ends.
    int_t lastAction;
    // The SPI channels its driver talks through: those of CE0 and CE1.
    std::array<bool, 2> spiChannels;
    // Builds its driver on the open channels and hangs it in utilityControl;
    // 0 or the driver's error.
    int_t (*build)(uint_t i2cChannel, uint16_t address);
    // Takes the driver out of utilityControl again.
    void (*release)();

    // False for the Beryl and Jasper rows: their chip-select records are not read before a build,
    // and "(C)-Configure SPI" is hidden for them.
    bool usesSpi() const { return spiChannels[0] || spiChannels[1]; }
    bool hasAction(int_t action) const { return action >= firstAction && action <= lastAction; }
};

const std::array<ApNbUtilityBoard_t, 4> apNbUtilityBoards = {{
    {NMBC_TYP_OPAL, AP_NB_UTIL_OPAL_ADC_RD, AP_NB_UTIL_OPAL_TIMED, {true, true},
     [](uint_t i2cChannel, uint16_t address) {
         // Hung in before it is constructed; if a step below fails, apNbUtilityBuild releases
         // everything and the pointer is null again.
         utilityControl.pOpal = &opalControl;
         const int_t error = NimboOpalConstruct(&opalControl, i2cChannel, address);
         // Initialising comes only after a successful construct, and apNbUtilityBuild has opened
         // both channels by then because the row marks both.
         return error != 0 ? error : NimboOpalInitialise(&opalControl, utilityControl.pSpi0, utilityControl.pSpi1);
     },
     [] { utilityControl.pOpal = nullptr; }},
    {NMBC_TYP_BERYL, AP_NB_UTIL_BERYL_CAN_RX, AP_NB_UTIL_BERYL_UART_LOOP, {false, false},
     [](uint_t i2cChannel, uint16_t address) {
         utilityControl.pBeryl = &berylControl;
         return NimboBerylConstruct(&berylControl, i2cChannel, address);
     },
     [] { utilityControl.pBeryl = nullptr; }},
    {NMBC_TYP_GARNET, AP_NB_UTIL_DIO_CLEAR_OUTPUTS, AP_NB_UTIL_DIO_INT_TEST, {true, false},
     [](uint_t i2cChannel, uint16_t address) {
         utilityControl.pGarnet = &garnetControl;
         const int_t error = NimboGarnetConstruct(&garnetControl, i2cChannel, address);
         // Takes the CE0 channel alone, matching the row's {true, false}: the CE1 control is
         // constructed but not opened.
         return error != 0 ? error : NimboGarnetInitialise(&garnetControl, utilityControl.pSpi0);
     },
     [] { utilityControl.pGarnet = nullptr; }},
    {NMBC_TYP_JASPER, AP_NB_UTIL_JASPER_READINGS, AP_NB_UTIL_JASPER_CALIB_WR, {false, false},
     [](uint_t i2cChannel, uint16_t address) {
         utilityControl.pJasper = &jasperControl;
         return NimboJasperConstruct(&jasperControl, i2cChannel, address);
     },
     [] { utilityControl.pJasper = nullptr; }},
}};

// The row of a type without its slave bit; null for a type without
// utilities of its own.
const ApNbUtilityBoard_t* apNbUtilityBoard(uint_t boardType)
{
    const auto it = std::ranges::find(apNbUtilityBoards, boardType, &ApNbUtilityBoard_t::boardType);
    return it != apNbUtilityBoards.end() ? &*it : nullptr;
}

// The action is one of the selected board's type, as last read.
bool apNbUtilityActionOfSelected(int_t action)
{
    // Looks at the stored type and does not ask the board, so callers must have read the board
    // first.
    const ApNbUtilityBoard_t* pBoard = apNbUtilityBoard(ApNbDataSelectedType());
    return pBoard != nullptr && pBoard->hasAction(action);
}

NimboUtilityFunction_t apNbUtilityFunction(int_t action)
{
    // The range is checked before the cast, since a negative number would turn into a huge index.
    return action >= 0 && action < AP_NB_UTIL_MAX ? apNbUtilityFunctions[static_cast<size_t>(action)] : nullptr;
}

// The selected board's bus and channels, unless "(C)-Configure SPI" chose
// them: those its chip-select records decode (bus and channel of CE0, else
// of CE1), bus 0 with channels 0 and 1 where they decode none. False when
// the records cannot be read (the reading says why).
bool apNbUtilityDecodedChannels()
{
    const uint_t id = GvApNimboDataBoardId;
    // Decoding again would overwrite the bus and channels the user typed in.
    if (spiChosenFlg[id])
    {
        return true;
    }
    if (ApNbConfigSettingsGet() != 0)
    {
        return false;
    }
    const ApNimboBoardSettings_t& entry = ApNbDataSelectedBoard();
    const NimboBcCeSettings_t* const records[2] = {&entry.ce0Settings, &entry.ce1Settings};
    std::array<uint_t, 2> buses{};
    std::array<uint_t, 2> channels{};
    std::array<bool, 2> decoded{};
    for (size_t c = 0; c < 2; ++c)
    {
        // Where this fails, the bus and channel of that chip select are not used below.
        decoded[c] = ApNbConfigSpiDevice(records[c], &buses[c], &channels[c]) == 1;
    }
    // One bus serves both chip selects, and CE0 has the first say. If only CE1 decodes, and to bus
    // 1, the result is bus 1.
    const uint_t bus = decoded[0] ? buses[0] : decoded[1] ? buses[1] : NIMBO_SPI_BUS_0;
    GaApNbDataSpiBoard[id] = bus;
    for (size_t c = 0; c < 2; ++c)
    {
        // A channel counts only if it lies on the bus just chosen; otherwise the chip select falls
        // back to its own index. With CE0 on bus 0 channel 2 and CE1 on bus 1 channel 5, the bus
        // is 0 and the channels are 2 and 1.
        GaApNbDataSpiChannel[id][c] = decoded[c] && buses[c] == bus ? channels[c] : static_cast<uint_t>(c);
    }
    return true;
}

// Opens the channel of the board's chip select c; false, with the message
// and everything closed, when it cannot.
bool apNbUtilityOpen(size_t c)
{
    // The order must match the index c used for the channel table and for spiChannels: 0 for CE0,
    // 1 for CE1.
    NimboSpiCtrl_t* const pSpi[2] = {utilityControl.pSpi0, utilityControl.pSpi1};
    if (NimboSpiOpen(pSpi[c], GaApNbDataSpiChannel[GvApNimboDataBoardId][c], apNbUtilitySpiSpeedHz,
                     apNbUtilitySpiMode) != 0)
    {
        // Destroys both controls, so if CE1 fails to open, the CE0 channel opened just before does
        // not stay open.
        ApNbUtilityRelease();
        ApNimboStdioPrint(ApNimboStrNewLine);
        ApNimboStdioPrint(ApNbStrErrSetupSpi);
        return false;
    }
    return true;
}

// The channel controls and the driver of the selected board; false, with
// its message and nothing left open, when one of them cannot be built.
bool apNbUtilityBuild(uint_t boardType)
{
    const uint_t id = GvApNimboDataBoardId;
    const ApNbUtilityBoard_t* pBoard = apNbUtilityBoard(boardType);
    // Has to come before the bus is read below, because decoding may store a new one. Boards that
    // do not use SPI skip it and keep whatever bus is in the table.
    if (pBoard != nullptr && pBoard->usesSpi() && !apNbUtilityDecodedChannels())
    {
        return false;
    }
    const auto bus = static_cast<NimboSpiBus_t>(GaApNbDataSpiBoard[id]);
    // Both controls are constructed for every type, even one without a row. A failure of either
    // releases both.
    if (NimboSpiConstruct(utilityControl.pSpi0, bus, apNbUtilitySpiDelayUs, nullptr) != 0 ||
        NimboSpiConstruct(utilityControl.pSpi1, bus, apNbUtilitySpiDelayUs, nullptr) != 0)
    {
        ApNbUtilityRelease();
        ApNimboStdioPrint(ApNimboStrNewLine);
        ApNimboStdioPrint(ApNbStrErrConfigureSpi);
        return false;
    }
    // Stays 0 for a type without a row, which therefore counts as built with no driver hung in.
    int_t error = 0;
    if (pBoard != nullptr)
    {
        // Channels are opened before the driver is built, as its initialisation is handed them.
        for (size_t c = 0; c < 2; ++c)
        {
            if (pBoard->spiChannels[c] && !apNbUtilityOpen(c))
            {
                // apNbUtilityOpen has already released everything and printed the message.
                return false;
            }
        }
        error = pBoard->build(GvApNimboDataI2cChannel, ApNimboDataBoardAddress());
    }
    if (error != 0)
    {
        ApNbUtilityRelease();
        ApNimboStdioPrint(ApNimboStrNewLine);
        ApNimboStdioPrint(ApNbStrErrInitialiseBoard);
        return false;
    }
    // Set only when every step has succeeded, so after a failure the next ApNbUtilityGetControl
    // tries the whole build again.
    initialiseSpiFlg = 1;
    builtBoardId = id;
    builtBoardType = boardType;
    return true;
}

// The selected board answers and its type is known (else the reading or
// this says why): its type without the slave bit, or NMBC_TYP_NONE.
uint_t apNbUtilityReadKnownType()
{
    if (ApNbSupportGetBoardInfo(0, 1) != 0)
    {
        return NMBC_TYP_NONE;
    }
    const uint_t boardType = ApNbDataSelectedType();
    // A known type need not have a row in apNbUtilityBoards; callers handle that case themselves.
    if (!ApNbDataTypeKnown(boardType))
    {
        ApNimboStdioPrint(ApNbStrErrUnknownType);
        return NMBC_TYP_NONE;
    }
    return boardType;
}

// "(C)-Configure SPI": the bus and the channels of the board's chip selects.
int_t apNbUtilitySelect(void* /*pArg*/, int_t /*arg*/, bool_t /*upperFlg*/, bool_t isEnabledFlg)
{
    // With this flag the menu only asks whether to show the entry: 0 shows it, AP_NIMBO_MENU_HIDE
    // hides it. The board is read with errors off, so that drawing the menu prints no message
    // about a missing board.
    if (isEnabledFlg == 1)
    {
        if (ApNbSupportGetBoardInfo(0, 0) != 0)
        {
            return AP_NIMBO_MENU_HIDE;
        }
        const ApNbUtilityBoard_t* pBoard = apNbUtilityBoard(ApNbDataSelectedType());
        return pBoard != nullptr && pBoard->usesSpi() ? 0 : AP_NIMBO_MENU_HIDE;
    }
    const uint_t boardType = apNbUtilityReadKnownType();
    // Decoding first means the prompts below start from the board's own bus and channels, or from
    // an earlier choice.
    if (boardType == NMBC_TYP_NONE || !apNbUtilityDecodedChannels())
    {
        return 0;
    }
    const uint_t id = GvApNimboDataBoardId;
    // Decides which chip selects get a channel prompt; the bus is asked for in any case.
    const uint_t flags = GaApNbDataBoardDefaults[boardType].editFlags;
    bool chosen = false;
    ApNimboStdioPrint(ApNimboStrNewLine);
    // The |= always evaluates its right side, so each question is asked even after an earlier one
    // was answered. A || here would skip the remaining prompts.
    chosen |= ApNbUtilityAskDiscardingAbove(ApNbStrPromptSelectSpi, NIMBO_SPI_BUS_1, &GaApNbDataSpiBoard[id]);
    constexpr uint_t ceFlags[2] = {AP_NIMBO_EDIT_CE0, AP_NIMBO_EDIT_CE1};
    for (size_t c = 0; c < 2; ++c)
    {
        if ((flags & ceFlags[c]) != 0)
        {
            ApNimboStdioPrint(ApNimboStrNewLine);
            chosen |= ApNbUtilityAskDiscardingAbove(ApNbStrPromptSpiChannel[c], NIMBO_SPI_CHAN_47, &GaApNbDataSpiChannel[id][c]);
        }
    }
    // Once set it is not cleared again, so the choice holds for this board id from then on. If no
    // prompt gave an accepted value, the chip-select records keep deciding.
    spiChosenFlg[id] = spiChosenFlg[id] || chosen;
    ApNimboStdioPrint(ApNimboStrNewLine);
    // Anything already built still uses the old bus and channels; releasing it makes the next
    // action build with the new values.
    ApNbUtilityRelease();
    return 0;
}

int_t apNbUtilityExit(void* /*pArg*/, int_t /*arg*/, bool_t /*upperFlg*/, bool_t /*isEnabledFlg*/)
{
    // Closes the channels on the way out, so the first action after coming back builds them again.
    ApNbUtilityRelease();
    return AP_NIMBO_MENU_LEAVE;
}
}  // namespace

// Destroys both channel controls, unhooks the drivers and clears the built flag, so the next
// ApNbUtilityGetControl starts afresh. It is also called when a build stopped halfway or nothing
// had been built. A control pointer obtained earlier must not be used for board access after this.
void ApNbUtilityRelease()
{
    NimboSpiDestroy(utilityControl.pSpi0);
    NimboSpiDestroy(utilityControl.pSpi1);
    for (const ApNbUtilityBoard_t& board : apNbUtilityBoards)
    {
        // Runs for every row rather than just the built type: clearing a pointer that is already
        // null does no harm, and a half-finished build has not recorded its type yet.
        board.release();
    }
    initialiseSpiFlg = 0;
}

// Gives the shared control, ready for the selected board, or null once the reason has been
// printed. The board is read again on each call, so a board that has gone or changed type is
// noticed before an old driver is used. What was built is reused only if both id and type match;
// otherwise it is released and built anew.
NimboUtility_t* ApNbUtilityGetControl()
{
    const uint_t boardType = apNbUtilityReadKnownType();
    if (boardType == NMBC_TYP_NONE)
    {
        return nullptr;
    }
    // What was built for another board, or for this one as another type, is no use here.
    if (initialiseSpiFlg == 1 && (builtBoardId != GvApNimboDataBoardId || builtBoardType != boardType))
    {
        ApNbUtilityRelease();
    }
    return initialiseSpiFlg == 1 || apNbUtilityBuild(boardType) ? &utilityControl : nullptr;
}

void ApNbUtilityBlankLine()
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrint(ApNimboStrNewLine);
}

// Hands the error back unchanged, so an action can print its message and return in one statement.
int_t ApNbUtilityFail(const char_t* pMessage, int_t error)
{
    ApNbUtilityBlankLine();
    ApNimboStdioPrint(pMessage);
    return error;
}

// ENOSYS is told apart because it has a message of its own about sysfs GPIO; other errors share
// the general one.
int_t ApNbUtilityFailIsrInstall(int_t error)
{
    return ApNbUtilityFail(error == ENOSYS ? ApNbStrErrNoSysfsGpio : ApNbStrErrInstallIsr, error);
}

// The format must hold exactly one string conversion, for the strerror text. The compiler's check
// is switched off around the call, so a wrong format would go unnoticed. The error must be an
// errno value.
int_t ApNbUtilityFailErrno(const char_t* pFormat, int_t error)
{
    ApNbUtilityBlankLine();
// The formats come from the tables of texts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    ApNimboStdioPrintf(pFormat, std::strerror(error));
#pragma GCC diagnostic pop
    return error;
}

// Leaves the stored value untouched unless a number up to max is entered. With max 1 and a stored
// 0, an answer of 5 returns false and the 0 remains.
bool ApNbUtilityAskDiscardingAbove(const char_t* pPrompt, uint_t max, uint_t* pValue)
{
    // The prompt works on a copy, so a number that is too large never reaches the caller's
    // variable.
    uint_t value = *pValue;
    if (ApNimboMenuGetUint(pPrompt, &value) != 1 || value > max)
    {
        return false;
    }
    *pValue = value;
    return true;
}

// Unlike ApNbUtilityAskDiscardingAbove, accepts a number that is too large and lowers it: with max
// 1, an answer of 5 stores 1 and returns true.
bool ApNbUtilityAskClampingTo(const char_t* pPrompt, uint_t max, uint_t* pValue)
{
    if (ApNimboMenuGetUint(pPrompt, pValue) != 1)
    {
        return false;
    }
    *pValue = std::min(*pValue, max);
    return true;
}

// Stores any answer other than 0 as 1, so 7 becomes 1 and later comparisons with 1 hold. Without
// an answer the flag keeps its value.
bool ApNbUtilityAskFlag(const char_t* pPrompt, uint_t* pFlag)
{
    if (uint_t value = *pFlag; ApNimboMenuGetUint(pPrompt, &value) == 1)
    {
        *pFlag = value != 0 ? 1 : 0;
        return true;
    }
    return false;
}

bool ApNbUtilityAnsweredYes(const char_t* pPrompt)
{
    // The prompt's result is not checked; starting from 'n' makes an answer left unchanged count
    // as no.
    char_t answer = 'n';
    ApNimboMenuGetChar(pPrompt, &answer);
    return answer == 'y' || answer == 'Y';
}

// Tells only whether a key came, as any result but -1 counts; which key it was is not passed on.
bool ApNbUtilityKeyPressed(uint_t delay100mS) { return ApNimboStdioGetKey(1, delay100mS) != -1; }

int_t ApNbUtilityActionMenu(void* /*pArg*/, int_t /*arg*/, bool_t /*upperFlg*/, bool_t isEnabledFlg)
{
    // Shown without reading a board, so the menu can be entered to pick a board id even when the
    // current one does not answer.
    if (isEnabledFlg == 1)
    {
        return 0;
    }
    ApNimboMenuGetMenu(ApNbUtilityMenu);
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}

// Serves all the actions of the board types, with arg as the action number. The menu calls it
// first to learn whether to show the entry, then to run it.
int_t ApNbUtilityAction(void* /*pArg*/, int_t arg, bool_t upperFlg, bool_t isEnabledFlg)
{
    const NimboUtilityFunction_t pFunction = apNbUtilityFunction(arg);
    if (isEnabledFlg == 1)
    {
        // The order matters: a number without a function costs no board access, and the board is
        // read before apNbUtilityActionOfSelected looks at the stored type. Errors stay silent
        // here.
        return pFunction != nullptr && ApNbSupportGetBoardInfo(0, 0) == 0 && apNbUtilityActionOfSelected(arg)
                   ? 0
                   : AP_NIMBO_MENU_HIDE;
    }
    // Reads the board once more and builds what is needed; when it returns null it has already
    // printed why.
    NimboUtility_t* pUtility = ApNbUtilityGetControl();
    // The menu offers only the selected board's own actions.
    if (pUtility == nullptr || pFunction == nullptr || !apNbUtilityActionOfSelected(arg))
    {
        return 0;
    }
    // The action's own result is dropped, and the menu gets 0 whether it worked or not.
    pFunction(pUtility, 0, upperFlg);
    return 0;
}

namespace
{
// An entry of the selected board type's: shown while the board is of its type.
NimboMenuEntry_t apNbUtilityEntry(const char_t* pText, uint_t key, NimboUtilityActions_t action,
                                            const char_t* pHelp)
{
    // The action number travels in the entry and comes back as arg of ApNbUtilityAction.
    return {pText, key, 1, nullptr, static_cast<uint_t>(action), ApNimboMenuAction(ApNbUtilityAction), pHelp};
}
}  // namespace

// Keys repeat between board types: 'S' occurs in all four groups, and works because only the
// selected type's entries are shown. 'C' is shared by the SPI configuration and the Jasper fan,
// which do not appear together since the Jasper row uses no SPI. A new entry therefore needs a key
// that is free within its own type and among the common entries shown with it. The row of nulls
// must stay last, as it marks the end of the table.
const NimboMenuEntry_t ApNbUtilityMenu[] = {
    {ApNbStrUtilityMenuTitle, 0, 0, nullptr, 0, ApNimboMenuTitle(ApNimboBoardFormatBoardId), nullptr},
    {ApNbStrMenuHelpEntry, '?', 0, nullptr, 0, nullptr, nullptr},
    {ApNbStrBoardIdEntry, 'B', 1, nullptr, 0, ApNimboMenuAction(ApNimboBoardSelect), ApNbStrHelpBoardId},
    {ApNbStrUtilityConfigureSpi, 'C', 1, nullptr, 0, ApNimboMenuAction(apNbUtilitySelect), ApNbStrHelpConfigureSpi},
    // JASPER
    apNbUtilityEntry(ApNbStrJasperSetV2, '2', AP_NB_UTIL_JASPER_V2, ApNbStrHelpJasperSetV2),
    apNbUtilityEntry(ApNbStrJasperFanOnOff, 'C', AP_NB_UTIL_JASPER_FAN, ApNbStrHelpJasperFanOnOff),
    apNbUtilityEntry(ApNbStrJasperSetDelays, 'D', AP_NB_UTIL_JASPER_DELAYS, ApNbStrHelpJasperSetDelays),
    apNbUtilityEntry(ApNbStrJasperReadCalibs, 'E', AP_NB_UTIL_JASPER_CALIB_RD, ApNbStrHelpCalibsRd),
    apNbUtilityEntry(ApNbStrJasperSetCalib, 'F', AP_NB_UTIL_JASPER_CALIB_WR, ApNbStrHelpCalibsWr),
    apNbUtilityEntry(ApNbStrJasperDefaultCalibs, 'G', AP_NB_UTIL_JASPER_CALIB_DEF, ApNbStrHelpCalibsDef),
    apNbUtilityEntry(ApNbStrJasperResetWdog, 'P', AP_NB_UTIL_JASPER_WATCHDOG_RESET, ApNbStrHelpJasperResetWdog),
    apNbUtilityEntry(ApNbStrJasperReadings, 'R', AP_NB_UTIL_JASPER_READINGS, ApNbStrHelpJasperReadings),
    apNbUtilityEntry(ApNbStrJasperSettings, 'S', AP_NB_UTIL_JASPER_SETTINGS, ApNbStrHelpJasperSettings),
    apNbUtilityEntry(ApNbStrJasperSetWdog, 'W', AP_NB_UTIL_JASPER_WATCHDOG, ApNbStrHelpJasperSetWdog),
    // OPAL
    apNbUtilityEntry(ApNbStrOpalAdcRead, 'A', AP_NB_UTIL_OPAL_ADC_RD, ApNbStrHelpOpalReads),
    apNbUtilityEntry(ApNbStrOpalDacOutput, 'D', AP_NB_UTIL_OPAL_DAC_OUT, ApNbStrHelpOpalDacSet),
    apNbUtilityEntry(ApNbStrOpalReadCalibs, 'E', AP_NB_UTIL_OPAL_CALIB_RD, ApNbStrHelpCalibsRd),
    apNbUtilityEntry(ApNbStrOpalSetCalib, 'F', AP_NB_UTIL_OPAL_CALIB_WR, ApNbStrHelpCalibsWr),
    apNbUtilityEntry(ApNbStrOpalDefaultCalibs, 'G', AP_NB_UTIL_OPAL_CALIB_DEF, ApNbStrHelpCalibsDef),
    apNbUtilityEntry(ApNbStrOpalTestIrq, 'I', AP_NB_UTIL_OPAL_INT_TEST, ApNbStrHelpOpalTestIrq),
    apNbUtilityEntry(ApNbStrOpalAdcRunStop, 'R', AP_NB_UTIL_OPAL_RUN_STOP, ApNbStrHelpOpalAdcRunStop),
    apNbUtilityEntry(ApNbStrOpalSettings, 'S', AP_NB_UTIL_OPAL_SETTS, ApNbStrHelpOpalSettings),
    apNbUtilityEntry(ApNbStrOpalTimedMode, 'T', AP_NB_UTIL_OPAL_TIMED, ApNbStrHelpOpalTimedMode),
    apNbUtilityEntry(ApNbStrOpalZeroDacs, 'Z', AP_NB_UTIL_OPAL_DAC_ZERO, ApNbStrHelpOpalZeroDacs),
    // BERYL
    apNbUtilityEntry(ApNbStrBerylUartLoop, 'L', AP_NB_UTIL_BERYL_UART_LOOP, ApNbStrHelpBerylUartLoop),
    apNbUtilityEntry(ApNbStrBerylCanRx, 'R', AP_NB_UTIL_BERYL_CAN_RX, ApNbStrHelpBerylCanRx),
    apNbUtilityEntry(ApNbStrBerylSettings, 'S', AP_NB_UTIL_BERYL_SETTS, ApNbStrHelpBerylSettings),
    apNbUtilityEntry(ApNbStrBerylCanTx, 'T', AP_NB_UTIL_BERYL_CAN_TX, ApNbStrHelpBerylCanTx),
    // GARNET
    apNbUtilityEntry(ApNbStrDioEnableIrqs, 'E', AP_NB_UTIL_DIO_INT_ENABLE, ApNbStrHelpDioEnableIrqs),
    apNbUtilityEntry(ApNbStrDioOnChangeIrqs, 'F', AP_NB_UTIL_DIO_INT_CHANGE, ApNbStrHelpDioOnChangeIrqs),
    apNbUtilityEntry(ApNbStrDioDispInputs, 'G', AP_NB_UTIL_DIO_GET_INPUTS, ApNbStrHelpDioDispInputs),
    apNbUtilityEntry(ApNbStrDioInvInputs, 'I', AP_NB_UTIL_DIO_INPUT_POL, ApNbStrHelpDioInvInputs),
    apNbUtilityEntry(ApNbStrDioDispOutputs, 'O', AP_NB_UTIL_DIO_GET_OUTPUTS, ApNbStrHelpDioDispOutputs),
    apNbUtilityEntry(ApNbStrDioPatternTest, 'P', AP_NB_UTIL_DIO_PATTERN, ApNbStrHelpDioPatternTest),
    apNbUtilityEntry(ApNbStrDioDispIrqs, 'R', AP_NB_UTIL_DIO_GET_INTS, ApNbStrHelpDioDispIrqs),
    apNbUtilityEntry(ApNbStrDioSetOutputs, 'S', AP_NB_UTIL_DIO_SET_OUTPUTS, ApNbStrHelpDioSetOutputs),
    apNbUtilityEntry(ApNbStrDioIrqTest, 'T', AP_NB_UTIL_DIO_INT_TEST, ApNbStrHelpDioIrqTest),
    apNbUtilityEntry(ApNbStrDioZeroOutputs, 'Z', AP_NB_UTIL_DIO_CLEAR_OUTPUTS, ApNbStrHelpDioZeroOutputs),
    {ApNbStrExitEntry, 'X', 0, nullptr, 0, ApNimboMenuAction(apNbUtilityExit), ApNbStrHelpExitMenu},
    {nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
