/*
 * Carries out the utility menu's actions for the OPAL analog board: single ADC readings, DAC
 * output, sampling, settings, calibrations and an interrupt test. An action takes the driver from
 * the NimboUtility_t behind pArg, prompts with values kept from earlier runs or read from the
 * board, and gives 0 or an error number. The actions that drive a Pi pin construct the shared GPIO
 * control and undo it through scope guards. In the interrupt test a handler on another thread
 * reads each conversion and starts the next, while the menu thread shows the readings through
 * irqShare and the count through irqCount.
 */
#include "ApNbUtilityOpal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "ApNbData.h"
#include "ApNbStr.h"
#include "ApNbUtility.h"
#include "ApNbUtilityCalib.h"
#include "ApNimboMenu.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"
#include "NimboGpio.h"
#include "NimboIsr.h"
#include "NimboOpal.h"

namespace
{
using namespace std::chrono_literals;

// The highest Pi GPIO a trigger or interrupt pin may be.
constexpr uint_t apNbOpalPinMax = NIMBO_GPIO_PIN_27;
// Caps on what the settings prompts take.
constexpr uint_t apNbOpalConvstMax = 130;
// Range numbers also index apNbOpalVoltsPerCount and ApNbStrRanges, so a further range would need
// entries there as well.
constexpr uint_t apNbOpalRangeMax = NMBC_RNG_10V;
// Timed sampling takes pins up to GPIO 25, while the trigger and interrupt prompts go up to 27.
constexpr uint_t apNbOpalTimedPinMax = NIMBO_GPIO_PIN_25;
// The output calibrations follow the eight inputs'.
constexpr uint_t apNbOpalInputCalibMax = NM_OPAL_ADC_CHANNELS - 1;
// The highest output number, counted from 0: with output calibrations at 8 and 9 of ten, 10 - 8 -
// 1 gives 1. It must stay below the size of apNbOpalDacCalibs, which is indexed with the number
// entered.
constexpr uint_t apNbOpalOutputCalibMax = NM_OPAL_CALIB_MAX - NM_OPAL_CALIB_DAC_A - 1;
// The rising edge of the trigger pulse starts a conversion; the longest
// (with the most oversampling) is over well within the wait that follows.
constexpr auto apNbOpalPulseWidth = 1us;
// Counted from the end of the pulse. Reading sooner could fetch the values before the conversion
// is over.
constexpr auto apNbOpalConversionWait = 1ms;
// The interrupt pin's thread reaches its wait before the first conversion.
constexpr auto apNbOpalIrqSettle = 10ms;
// How long the keyboard is watched between rounds, in tenths of a second.
constexpr uint_t apNbOpalKeyWait100mS = 2;
// The interrupt test's volts per count, by ADC range; it shows no calibration.
constexpr std::array<double_t, NMBC_RNG_MAX> apNbOpalVoltsPerCount = {5.0 / 32768, 10.0 / 32768};

// Option numbers of the calibration menu, compared with calOption after a pick.
constexpr uint_t apNbOpalCalInput = 0;
constexpr uint_t apNbOpalCalOutput = 1;
// A and B are option numbers and also indexes into dacValues, the prompts, apNbOpalDacCalibs and
// apNbOpalDacLoads, so they must stay 0 and 1.
constexpr uint_t apNbOpalDacA = 0;
constexpr uint_t apNbOpalDacB = 1;
// Stands for both outputs and is no valid index: code has to branch on it before using dacOption
// in a table.
constexpr uint_t apNbOpalDacAB = 2;

// Each option list closes with a null text. The 0 beside it cannot mark the end, because 0 is
// itself an option in the two lists below.
const NimboMenuOption_t adcOptions[] = {
    {NMAD_ADC_START, ApNbStrOpalStart}, {NMAD_ADC_STOP, ApNbStrOpalStop}, {0, nullptr}};
const NimboMenuOption_t calOptions[] = {
    {apNbOpalCalInput, ApNbStrOpalInputCalib}, {apNbOpalCalOutput, ApNbStrOpalOutputCalib}, {0, nullptr}};
const NimboMenuOption_t dacOptions[] = {
    {apNbOpalDacA, ApNbStrOpalDacA}, {apNbOpalDacB, ApNbStrOpalDacB}, {apNbOpalDacAB, ApNbStrOpalDacAB}, {0, nullptr}};

// By DAC output: its calibration and its load.
constexpr std::array<uint8_t, 2> apNbOpalDacCalibs = {NM_OPAL_CALIB_DAC_A, NM_OPAL_CALIB_DAC_B};
// In the same order as apNbOpalDacCalibs, so that one option number picks the calibration and the
// load of the same output.
constexpr std::array<int_t (*)(const NimboOpalCtrl_t*, uint32_t), 2> apNbOpalDacLoads = {NimboOpalSetDacLoadA,
                                                                                         NimboOpalSetDacLoadB};

// What the interrupt handler works with.
typedef struct
{
    uint_t gpioTrigPin;  // the conversion-start pin
    // The control that the menu thread constructs; the handler needs it to start the next
    // conversion.
    NimboGpioCtrl_t* pGpio;
    // Used by the handler for reading and restarting while the test runs.
    NimboOpalCtrl_t* pCtrl;
    NimboOpalShare_t* pShare;  // the readings handed to the menu thread
} NimboAnlUtility_t;

// Has static storage because the interrupt control keeps working with its address after it is
// installed. The test fills it in beforehand.
NimboAnlUtility_t irqArg{};
// Constructed when the interrupt test begins and destroyed when it ends, so it is usable just in
// between.
NimboOpalShare_t irqShare{};
// Counted on the interrupt thread, shown on the menu thread.
std::atomic<uint_t> irqCount{0};

// What the prompts offer again, for the life of the program.
uint_t adcTrigPin = 0;
// Kept apart from adcTrigPin, so the single reading and the interrupt test each offer their own
// last pin.
uint_t irqTrigPin = 0;
uint_t irqPin = 0;
uint_t dacOption = apNbOpalDacA;
// The raw codes by DAC output. Zeroing the outputs leaves them alone, so the next prompt still
// offers the last codes entered.
std::array<uint16_t, 2> dacValues{};
uint_t runStopOption = NMAD_ADC_START;
uint_t calOption = apNbOpalCalInput;
// Inputs and outputs have separate numbers, as their limits differ and an input number such as 7
// would be out of range for an output.
uint_t calInputNumber = 0;
uint_t calOutputNumber = 0;

// The cast is unchecked: pArg must point to a NimboUtility_t.
NimboOpalCtrl_t* apNbOpalDriver(void* pArg) { return static_cast<NimboUtility_t*>(pArg)->pOpal; }

// Calls its release when it goes out of scope, so that every later exit
// undoes the step that made it.
template <typename Release>
class apNbOpalOnExit
{
public:
    // Create it right after the step has succeeded: there is no way to call the release off.
    explicit apNbOpalOnExit(Release release) : m_release(release) {}
    // Guards of one scope run in reverse order of their creation, so a later step is undone while
    // what it was built on still exists.
    ~apNbOpalOnExit() { m_release(); }
    // A copy would run the same release a second time.
    apNbOpalOnExit(const apNbOpalOnExit&) = delete;
    apNbOpalOnExit& operator=(const apNbOpalOnExit&) = delete;

private:
    // Held by value. A lambda that captures by reference needs its variables declared before the
    // guard, so that they outlive it.
    Release m_release;
};

// Converts without a range check, so the number has to be limited beforehand.
NimboGpioPin_t apNbOpalPin(uint_t pin) { return static_cast<NimboGpioPin_t>(pin); }

// Constructs the program's shared GPIO control, not one of its own. A success must be paired with
// one apNbOpalGpioRelease, which the callers leave to a guard.
int_t apNbOpalGpioConstruct()
{
    return NimboGpioConstruct(&GsApNbDataGpioControl, &GaApNbDataGpioDesc, &GsApNbDataPiInfo);
}

// A plain function without arguments, so that it can be handed to apNbOpalOnExit as it is.
void apNbOpalGpioRelease() { NimboGpioDestroy(&GsApNbDataGpioControl); }

// Prints one row for an input or an output, as the format decides. S marks a setFlg of exactly 1,
// a dash another value.
void apNbOpalPrintCalibration(const char_t* pFormat, uint_t n, const NimboAnlCalib_t& calibration)
{
// Formats from the table below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    ApNimboStdioPrintf(pFormat, n, static_cast<double_t>(calibration.zero), static_cast<double_t>(calibration.span),
                       calibration.setFlg == 1 ? 'S' : '-');
#pragma GCC diagnostic pop
}

// The inputs' calibrations by input number, then the outputs' by output number.
void apNbOpalPrintCalibrations(const NimboOpalCtrl_t* pOpal)
{
    // Printed from the driver structure without reading the board, so the calibrations must be
    // loaded first.
    const NimboAnlCalib_t* pCalibs = pOpal->calibrations.calibration;
    for (uint_t n = 0; n < NM_OPAL_ADC_CHANNELS; ++n)
    {
        apNbOpalPrintCalibration(ApNbStrFmtOpalInputCalib, n, pCalibs[n]);
    }
    for (uint_t n = 0; n < apNbOpalDacCalibs.size(); ++n)
    {
        // The row shows the output number 0 or 1, while the calibration comes from that output's
        // place behind the inputs.
        apNbOpalPrintCalibration(ApNbStrFmtOpalOutputCalib, n, pCalibs[apNbOpalDacCalibs[n]]);
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
}

// Binds the shared calibration actions to this board. Inputs and outputs form one list here, so
// the numbers passed along with it are places in that list, not output numbers.
const ApNbUtilityCalibs_t<NimboOpalCtrl_t> apNbOpalCalibs = {.count = NM_OPAL_CALIB_MAX,
                                                               .pDefaulting = ApNbStrDefaultingOpalCalibs,
                                                               .pLoad = NimboOpalGetCalibrations,
                                                               .pDefault = NimboOpalDefaultCalibration,
                                                               .pSet = NimboOpalSetCalibration,
                                                               .pList = apNbOpalPrintCalibrations};

// The board settings of the settings action, in the order it asks for them.
// Each is read and written as a number, capped on entry; the ranges as 1 for
// 10 V, else 0.
struct apNbOpalSetting_t
{
    // One signature for getters of different value types, so that the settings action can treat
    // them alike in a loop.
    int_t (*pGet)(const NimboOpalCtrl_t* pOpal, uint_t* pValue);
    int_t (*pSet)(const NimboOpalCtrl_t* pOpal, uint_t value);
    // The highest value accepted. It must fit the setter's own type, because the conversion there
    // does not check.
    uint_t max;
    const char_t* pPrompt;
    // The message when reading fails; the one after it is for a failing write.
    const char_t* pErrGet;
    const char_t* pErrSet;
    // Takes one argument whose type follows rangeFlg: a text when it is set, a uint_t otherwise.
    // Format and flag must be changed together.
    const char_t* pFmtCurrent;
    bool rangeFlg;  // shown as the range's text
};

// The driver's getter is a template argument, so each instance is an ordinary function that fits
// pGet, with the value type hidden inside.
template <typename Value, int_t (*pGetter)(const NimboOpalCtrl_t*, Value*)>
int_t apNbOpalGetAsUint(const NimboOpalCtrl_t* pOpal, uint_t* pValue)
{
    // Starts at zero, so the caller gets a defined value even if the getter fails without storing
    // one.
    Value value{};
    const int_t error = pGetter(pOpal, &value);
    *pValue = static_cast<uint_t>(value);
    return error;
}

// The counterpart for pSet. The cast narrows silently: 130 fits a uint8_t, but 300 would arrive as
// 44, which is why the entry's max matters.
template <typename Value, int_t (*pSetter)(const NimboOpalCtrl_t*, Value)>
int_t apNbOpalSetFromUint(const NimboOpalCtrl_t* pOpal, uint_t value)
{
    return pSetter(pOpal, static_cast<Value>(value));
}

// The order here is the order of prompts and listing, and the values array of the settings action
// runs parallel to it. A new setting needs just another row and a larger array size.
const std::array<apNbOpalSetting_t, 4> apNbOpalSettings = {{
    {apNbOpalGetAsUint<uint8_t, NimboOpalGetAdcConvstSource>, apNbOpalSetFromUint<uint8_t, NimboOpalSetAdcConvstSource>,
     apNbOpalConvstMax, ApNbStrPromptConvst, ApNbStrErrGetConvst, ApNbStrErrSetConvst, ApNbStrFmtCurrentConvst, false},
    {apNbOpalGetAsUint<uint8_t, NimboOpalGetAdcOsBits>, apNbOpalSetFromUint<uint8_t, NimboOpalSetAdcOsBits>,
     NM_OPAL_OS_MAX, ApNbStrPromptOsBits, ApNbStrErrGetOsBits, ApNbStrErrSetOsBits, ApNbStrFmtCurrentOsBits, false},
    {apNbOpalGetAsUint<NimboBcRange_t, NimboOpalGetAdcRange>, apNbOpalSetFromUint<NimboBcRange_t, NimboOpalSetAdcRange>,
     apNbOpalRangeMax, ApNbStrPromptAdcRange, ApNbStrErrGetAdcRange, ApNbStrErrSetAdcRange, ApNbStrFmtCurrentAdcRange,
     true},
    {apNbOpalGetAsUint<NimboBcRange_t, NimboOpalGetDacRange>, apNbOpalSetFromUint<NimboBcRange_t, NimboOpalSetDacRange>,
     apNbOpalRangeMax, ApNbStrPromptDacRange, ApNbStrErrGetDacRange, ApNbStrErrSetDacRange, ApNbStrFmtCurrentDacRange,
     true},
}};

// All four settings read, up to the first failure (its message printed).
int_t apNbOpalGetSettings(const NimboOpalCtrl_t* pOpal, std::array<uint_t, apNbOpalSettings.size()>& values)
{
    for (size_t i = 0; i < apNbOpalSettings.size(); ++i)
    {
        // Entries before the failing one are already filled, so the caller must not use the array
        // after an error.
        if (const int_t error = apNbOpalSettings[i].pGet(pOpal, &values[i]))
        {
            return ApNbUtilityFail(apNbOpalSettings[i].pErrGet, error);
        }
    }
    return 0;
}

// The timed sampling's settings read, or the failure with the system's text.
int_t apNbOpalGetTimed(const NimboOpalCtrl_t* pOpal, uint32_t* pTimeBetweenUs, NimboGpioPin_t* pPin)
{
    const int_t error = NimboOpalGetTimedAdc(pOpal, pTimeBetweenUs, pPin);
    // The error is passed on through ApNbUtilityFailErrno, so callers return the result without
    // printing again.
    return error != 0 ? ApNbUtilityFailErrno(ApNbStrFmtErrGetTimed, error) : 0;
}

// On the pin's interrupt thread at the end of each conversion: the readings
// handed over whole, and the next conversion started.
void apNbUtilityOpalInterruptHandler(NimboIsrGpio_t* pCtrl, uint_t /*state*/)
{
    // The pointer given when the handler was installed, here the address of irqArg.
    const auto* pArg = static_cast<const NimboAnlUtility_t*>(pCtrl->pArg);
    // Relaxed order is enough, since the number is just displayed and no other data relies on it.
    irqCount.fetch_add(1, std::memory_order_relaxed);
    // Has to come before the restart below, so that the values are fetched before a new conversion
    // can replace them.
    NimboOpalAdcReadShared(pArg->pCtrl, pArg->pShare);
    // Keeps the test going: this conversion's end raises the next interrupt, which lands here
    // again. The menu thread starts just the first one.
    NimboOpalSetSamplingMode(pArg->pCtrl, NMAD_ADC_START_GPIO, pArg->pGpio, apNbOpalPin(pArg->gpioTrigPin));
}

// The interrupt test's status line, once per round until a key is pressed.
void apNbOpalShowInterrupts(double_t voltsPerCount)
{
    NimboOpalReadings_t readings{};
    // The pass number picks one of two markers in turn, so the line visibly changes even while the
    // count stands still.
    for (uint_t pass = 0;; ++pass)
    {
        // Takes a copy from the share, so the conversion to volts and the printing work on values
        // that the handler cannot change meanwhile.
        NimboOpalShareGet(&irqShare, &readings, nullptr);
        std::array<double_t, NM_OPAL_ADC_CHANNELS> volts{};
        // Scales raw counts straight to volts: -16384 in the 10 V range is -16384 * 10 / 32768 =
        // -5 V.
        std::ranges::transform(readings.rawReading, volts.begin(),
                               [&](int32_t raw) { return raw * voltsPerCount; });
        // The count is fetched after the readings and apart from them, so it can already be ahead
        // of the volts beside it.
        ApNimboStdioPrintf(ApNbStrFmtOpalIrqPass, ApNbStrMarkers[pass % 2], irqCount.load(std::memory_order_relaxed),
                           volts[0], volts[1], volts[2], volts[3], volts[4], volts[5], volts[6], volts[7]);
        ApNimboStdioFlush();
        // Waits up to 2 tenths of a second, which also sets how often the line is refreshed.
        if (ApNbUtilityKeyPressed(apNbOpalKeyWait100mS))
        {
            return;
        }
    }
}
}  // namespace

// Takes one reading of the ADC: loads the calibrations, pulses the trigger pin, waits for the
// conversion, then prints the raw and the engineering values. The pin chosen must be the one that
// starts the board's conversions.
int_t ApNbUtilityOpalAdcRead(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    NimboOpalCtrl_t* pOpal = apNbOpalDriver(pArg);
    // Needed before the conversion to engineering values further down; done first so that a
    // failure ends the action before a pin is touched.
    if (const int_t error = ApNbUtilityCalibLoad(apNbOpalCalibs, pOpal))
    {
        return error;
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNbUtilityAskUpTo(ApNbStrPromptTriggerPin, apNbOpalPinMax, &adcTrigPin);
    const NimboGpioPin_t pin = apNbOpalPin(adcTrigPin);
    if (const int_t error = apNbOpalGpioConstruct())
    {
        return ApNbUtilityFail(ApNbStrErrConstructGpio, error);
    }
    // From here on each return releases the GPIO control.
    const apNbOpalOnExit gpio(apNbOpalGpioRelease);
    const NimboGpioCtrl_t* pGpio = &GsApNbDataGpioControl;
    if (const int_t error = NimboGpioSetPinMode(pGpio, pin, NIMBO_GPIO_MODE_OUTPUT))
    {
        return ApNbUtilityFail(ApNbStrErrSetPinMode, error);
    }
    // Low first, so that the write of 1 that follows makes a real rising edge even if the pin was
    // high.
    if (const int_t error = NimboGpioSetPinValue(pGpio, pin, 0))
    {
        return ApNbUtilityFail(ApNbStrErrSetPinState, error);
    }
    NimboGpioSetPinValue(pGpio, pin, 1);
    // A lower limit: the sleep may last longer, which does no harm as the rising edge has already
    // started the conversion.
    std::this_thread::sleep_for(apNbOpalPulseWidth);
    NimboGpioSetPinValue(pGpio, pin, 0);

    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrint(ApNbStrReadingAdc);
    std::this_thread::sleep_for(apNbOpalConversionWait);
    if (const int_t error = NimboOpalAdcRead(pOpal))
    {
        ApNbUtilityBlankLine();
        ApNimboStdioPrintf(ApNbStrFmtOpalReadError, error);
        return error;
    }
    // Fills engReading from the raw values just read, so it must come between the reading and the
    // second listing.
    NimboOpalAdcToEng(pOpal);
    ApNimboStdioPrint(ApNbStrOpalRawValues);
    for (const int32_t raw : pOpal->readings.rawReading)
    {
        ApNimboStdioPrintf(ApNbStrFmtOpalRawValue, static_cast<int_t>(raw));
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrint(ApNbStrOpalEngValues);
    for (const double_t eng : pOpal->readings.engReading)
    {
        ApNimboStdioPrintf(ApNbStrFmtOpalEngValue, eng);
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}

// Asks for the output and its raw code and loads it. A single output also gets its calibrated
// value displayed; with both chosen, the two codes go out in one call.
int_t ApNbUtilityOpalDacOutput(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    NimboOpalCtrl_t* pOpal = apNbOpalDriver(pArg);
    if (const int_t error = ApNbUtilityCalibLoad(apNbOpalCalibs, pOpal))
    {
        return error;
    }
    const bool_t pickedFlg = ApNimboMenuPickOption(ApNbStrPromptChooseDac, dacOptions, &dacOption);
    ApNimboStdioPrint(ApNimboStrNewLine);
    // Leaving the menu without a choice is no error, and the outputs stay as they are.
    if (pickedFlg == 0)
    {
        return 0;
    }
    const bool bothFlg = dacOption == apNbOpalDacAB;
    // Asks for the outputs chosen: option A takes the first prompt, B the second, and both
    // options' prompts appear for A and B together.
    if (bothFlg || dacOption == apNbOpalDacA)
    {
        ApNimboMenuGetUint16(ApNbStrPromptDacValue[apNbOpalDacA], &dacValues[apNbOpalDacA]);
        if (bothFlg)
        {
            ApNimboStdioPrint(ApNimboStrNewLine);
        }
    }
    if (bothFlg || dacOption == apNbOpalDacB)
    {
        ApNimboMenuGetUint16(ApNbStrPromptDacValue[apNbOpalDacB], &dacValues[apNbOpalDacB]);
    }
    int_t error = 0;
    if (bothFlg)
    {
        error = NimboOpalSetDacLoadAB(pOpal, dacValues[apNbOpalDacA], dacValues[apNbOpalDacB]);
    }
    else
    {
        // The calibration only feeds what is shown: the code goes out as entered.
        const NimboAnlCalib_t& calibration = pOpal->calibrations.calibration[apNbOpalDacCalibs[dacOption]];
        const float_t engineered = static_cast<float_t>(dacValues[dacOption]) / calibration.span + calibration.zero;
        ApNbUtilityBlankLine();
        ApNimboStdioPrintf(ApNbStrFmtDacEngineered, static_cast<double_t>(engineered));
        // Here dacOption is 0 or 1, as the choice of both went the other way, so it is a valid
        // index.
        error = apNbOpalDacLoads[dacOption](pOpal, dacValues[dacOption]);
    }
    if (error != 0)
    {
        return ApNbUtilityFail(ApNbStrErrSetDac, error);
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}

// Loads code 0 into both outputs in one call. It is the raw code, without a calibration applied.
int_t ApNbUtilityOpalDacZero(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (const int_t error = NimboOpalSetDacLoadAB(apNbOpalDriver(pArg), 0, 0))
    {
        return ApNbUtilityFail(ApNbStrErrSetDac, error);
    }
    ApNimboStdioPrint(ApNbStrDacsZeroed);
    return 0;
}

int_t ApNbUtilityOpalDefaultCalibs(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    return ApNbUtilityCalibDefault(apNbOpalCalibs, apNbOpalDriver(pArg));
}

int_t ApNbUtilityOpalReadCalibs(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    return ApNbUtilityCalibShow(apNbOpalCalibs, apNbOpalDriver(pArg));
}

// Loads the calibrations, asks for input or output and then for the number, and leaves the editing
// to the shared action.
int_t ApNbUtilityOpalSetCalib(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    NimboOpalCtrl_t* pOpal = apNbOpalDriver(pArg);
    if (const int_t error = ApNbUtilityCalibLoad(apNbOpalCalibs, pOpal))
    {
        return error;
    }
    const bool_t pickedFlg = ApNimboMenuPickOption(ApNbStrPromptChooseInOut, calOptions, &calOption);
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (pickedFlg == 0)
    {
        return 0;
    }
    const bool outputFlg = calOption == apNbOpalCalOutput;
    // A reference, so the prompt offers and updates the number remembered for the kind chosen.
    uint_t& number = outputFlg ? calOutputNumber : calInputNumber;
    ApNbUtilityAskUpTo(ApNbStrPromptCalToEdit, outputFlg ? apNbOpalOutputCalibMax : apNbOpalInputCalibMax, &number);
    // An input's number is its place in the list, while an output's is looked up: output 1 becomes
    // NM_OPAL_CALIB_DAC_B.
    return ApNbUtilityCalibEdit(apNbOpalCalibs, pOpal,
                                static_cast<uint8_t>(outputFlg ? apNbOpalDacCalibs[number] : number));
}

// Runs conversions back to back, each started by the interrupt of the one before, and shows their
// count and volts until a key. Setup goes from GPIO through the trigger pin and the interrupt
// control to the handler, and the guards undo it backwards on whichever return is taken.
int_t ApNbUtilityOpalInterruptTest(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    NimboOpalCtrl_t* pOpal = apNbOpalDriver(pArg);
    NimboGpioCtrl_t* pGpio = &GsApNbDataGpioControl;
    // The handler's data must be complete before the handler is installed, since an edge may call
    // it at once.
    irqArg.pGpio = pGpio;
    irqArg.pCtrl = pOpal;
    irqArg.pShare = &irqShare;
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNbUtilityAskUpTo(ApNbStrPromptTriggerPin, apNbOpalPinMax, &irqTrigPin);
    irqArg.gpioTrigPin = irqTrigPin;
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNbUtilityAskUpTo(ApNbStrPromptInterruptPin, apNbOpalPinMax, &irqPin);
    const NimboGpioPin_t trigPin = apNbOpalPin(irqTrigPin);

    NimboBcRange_t range = NMBC_RNG_5V;
    if (const int_t error = NimboOpalGetAdcRange(pOpal, &range))
    {
        return ApNbUtilityFail(ApNbStrErrGetAdcRange, error);
    }
    // A range other than 10 V counts as 5 V, which keeps the index inside the table. A raw 16384
    // then shows as 2.5 V, or as 5 V in the 10 V range.
    const double_t voltsPerCount = apNbOpalVoltsPerCount[range == NMBC_RNG_10V ? NMBC_RNG_10V : NMBC_RNG_5V];

    if (const int_t error = apNbOpalGpioConstruct())
    {
        return ApNbUtilityFail(ApNbStrErrConstructGpio, error);
    }
    const apNbOpalOnExit gpio(apNbOpalGpioRelease);
    if (const int_t error = NimboGpioSetPinMode(pGpio, trigPin, NIMBO_GPIO_MODE_OUTPUT))
    {
        return ApNbUtilityFail(ApNbStrErrSetPinMode, error);
    }
    // Turns the trigger pin back into an input. Declared after the GPIO guard, it runs before that
    // control is destroyed.
    const apNbOpalOnExit trigger([&] { NimboGpioSetPinMode(pGpio, trigPin, NIMBO_GPIO_MODE_INPUT); });
    if (const int_t error = NimboGpioSetPinValue(pGpio, trigPin, 0))
    {
        return ApNbUtilityFail(ApNbStrErrSetPinState, error);
    }

    // Reset before the handler exists, so no interrupt of this run is lost from the count.
    irqCount.store(0, std::memory_order_relaxed);
    ApNimboStdioPrint(ApNimboStrNewLine);
    // The readings' hand-over is part of the interrupt control.
    int_t error = NimboIsrGpioConstruct(&GsApNbDataIsrControl);
    // The share is constructed just if the interrupt control was. If it fails, that control is
    // destroyed by hand, because the guard for the two is created further down.
    if (error == 0 && (error = NimboOpalShareConstruct(&irqShare)) != 0)
    {
        NimboIsrGpioDestroy(&GsApNbDataIsrControl);
    }
    if (error != 0)
    {
        return ApNbUtilityFail(ApNbStrErrConstructIsr, error);
    }
    // Takes the interrupt control down before the share that its handler writes to.
    const apNbOpalOnExit isr([] {
        NimboIsrGpioDestroy(&GsApNbDataIsrControl);
        NimboOpalShareDestroy(&irqShare);
    });
    ApNimboStdioPrint(ApNimboStrNewLine);
    const auto watchedPin = static_cast<int_t>(irqPin);
    // Watches for the falling edge that marks the end of a conversion. On failure the guards undo
    // the steps before it.
    if ((error = NimboIsrGpioSetHandler(&GsApNbDataIsrControl, pGpio, watchedPin, NIMBO_ISR_FALL, -1,
                                        NimboIsrFunction(apNbUtilityOpalInterruptHandler), &irqArg)) != 0)
    {
        return ApNbUtilityFail(ApNbStrErrInstallIsr, error);
    }

    std::this_thread::sleep_for(apNbOpalIrqSettle);
    // The first conversion has to be started from here: the handler starts one in answer to an
    // interrupt, and none would come otherwise.
    NimboOpalSetSamplingMode(pOpal, NMAD_ADC_START_GPIO, pGpio, trigPin);
    ApNimboStdioPrint(ApNbStrWaitingForIrq);
    apNbOpalShowInterrupts(voltsPerCount);

    ApNimboStdioPrint(ApNimboStrNewLine);
    // The null function takes the handler off the pin while the controls and the share still
    // exist; the guards clear those away afterwards.
    NimboIsrGpioSetHandler(&GsApNbDataIsrControl, pGpio, watchedPin, NIMBO_ISR_FALL, -1, nullptr, nullptr);
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}

// Starts or stops the sampling by command, without a Pi pin taking part.
int_t ApNbUtilityOpalRunStop(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    const bool_t pickedFlg = ApNimboMenuPickOption(ApNbStrPromptChooseAction, adcOptions, &runStopOption);
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (pickedFlg == 0)
    {
        return 0;
    }
    // The option numbers in adcOptions are the driver's own action values, so the pick converts
    // directly.
    const auto action = static_cast<NimboAdcStartAction_t>(runStopOption);
    // These two actions go without a GPIO control, hence the null pointer and the empty pin.
    if (const int_t error = NimboOpalSetSamplingMode(apNbOpalDriver(pArg), action, nullptr, NIMBO_GPIO_PIN_NONE))
    {
        return ApNbUtilityFail(ApNbStrErrTriggerAdc, error);
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}

// Walks through apNbOpalSettings: reads the current values, offers each for change, saves on
// request and lists what the board then reports.
int_t ApNbUtilityOpalSettings(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    const NimboOpalCtrl_t* pOpal = apNbOpalDriver(pArg);
    // Holds the current values, which the prompts offer and update in place.
    std::array<uint_t, apNbOpalSettings.size()> values{};
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (const int_t error = apNbOpalGetSettings(pOpal, values))
    {
        return error;
    }
    for (size_t i = 0; i < apNbOpalSettings.size(); ++i)
    {
        const apNbOpalSetting_t& setting = apNbOpalSettings[i];
        if (i > 0)
        {
            ApNimboStdioPrint(ApNimboStrNewLine);
        }
        // Only a value entered is written.
        if (ApNbUtilityAskCapped(setting.pPrompt, setting.max, &values[i]))
        {
            // Each value is written as soon as it is entered. If the third write fails, the first
            // two stay changed on the board.
            if (const int_t error = setting.pSet(pOpal, values[i]))
            {
                return ApNbUtilityFail(setting.pErrSet, error);
            }
        }
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    // The board already works with the new values; the answer settles whether they are also kept
    // in its EEPROM.
    if (ApNbUtilityAnsweredYes(ApNbStrPromptSaveEepromOpal))
    {
        if (const int_t error = NimboOpalSaveSettings(pOpal))
        {
            return ApNbUtilityFail(ApNbStrErrSaveEeprom, error);
        }
    }
    // Read again, so the listing shows the board's own values and not the entries.
    if (const int_t error = apNbOpalGetSettings(pOpal, values))
    {
        return error;
    }
    ApNbUtilityBlankLine();
    for (size_t i = 0; i < apNbOpalSettings.size(); ++i)
    {
        const apNbOpalSetting_t& setting = apNbOpalSettings[i];
// Formats from the table above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        if (setting.rangeFlg)
        {
            // A range other than 10 V is shown with the 5 V text, which keeps the index to the
            // texts valid.
            ApNimboStdioPrintf(setting.pFmtCurrent,
                               ApNbStrRanges[values[i] == NMBC_RNG_10V ? NMBC_RNG_10V : NMBC_RNG_5V]);
        }
        else
        {
            ApNimboStdioPrintf(setting.pFmtCurrent, values[i]);
        }
#pragma GCC diagnostic pop
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}

// Edits the pin and the interval of the timed sampling, which the board takes as a pair, then
// saves on request and shows the values read back.
int_t ApNbUtilityOpalTimed(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    const NimboOpalCtrl_t* pOpal = apNbOpalDriver(pArg);
    uint32_t timeBetweenUs = 0;
    NimboGpioPin_t pin = NIMBO_GPIO_PIN_NONE;
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (const int_t error = apNbOpalGetTimed(pOpal, &timeBetweenUs, &pin))
    {
        return error;
    }
    // Copied to a plain number for the prompt, and converted back to a pin when sent.
    uint_t pinNumber = pin;
    ApNbUtilityAskCapped(ApNbStrPromptTimedPin, apNbOpalTimedPinMax, &pinNumber);
    ApNimboStdioPrint(ApNimboStrNewLine);
    uint_t interval = timeBetweenUs;
    ApNbUtilityAskCapped(ApNbStrPromptTimedScan, NM_OPAL_TIMED_MAX_US, &interval);
    // Sent even if neither prompt was answered, in which case the board gets back the values just
    // read from it.
    if (const int_t error = NimboOpalSetTimedAdc(pOpal, interval, apNbOpalPin(pinNumber)))
    {
        return ApNbUtilityFailErrno(ApNbStrFmtErrSetTimed, error);
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (ApNbUtilityAnsweredYes(ApNbStrPromptSaveEepromTimed))
    {
        if (const int_t error = NimboOpalSaveSettings(pOpal))
        {
            return ApNbUtilityFail(ApNbStrErrSaveEeprom, error);
        }
    }
    // Overwrites the first reading, so that the lines below show the pair now in force.
    if (const int_t error = apNbOpalGetTimed(pOpal, &timeBetweenUs, &pin))
    {
        return error;
    }
    ApNbUtilityBlankLine();
    ApNimboStdioPrintf(ApNbStrFmtCurrentTimedPin, static_cast<uint_t>(pin));
    ApNimboStdioPrintf(ApNbStrFmtCurrentTimedScan, static_cast<uint_t>(timeBetweenUs));
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}
