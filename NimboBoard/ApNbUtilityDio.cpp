#include "ApNbUtilityDio.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "ApNbData.h"
#include "ApNbStr.h"
#include "ApNbUtility.h"
#include "ApNimboMenu.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"
#include "NimboGarnet.h"
#include "NimboGpio.h"
#include "NimboIsr.h"
#include "NimboTime.h"

namespace
{
constexpr uint_t apNbDioBits = 16;
constexpr uint_t apNbDioBitMax = apNbDioBits - 1;
// The highest Pi GPIO the interrupt test may watch.
constexpr uint_t apNbDioGpioMax = NIMBO_GPIO_PIN_27;
// How long the keyboard is watched between rounds, in tenths of a second.
constexpr uint_t apNbDioKeyWait100mS = 2;
constexpr int_t apNbDioPatternPeriodMs = 200;
// The even outputs on; the timer inverts the pattern after each write.
constexpr uint16_t apNbDioPatternFirst = 0x5555;
// The interrupt test waits for its edges for ever; a removal takes no time-out.
constexpr int_t apNbDioIrqNoTimeout = -1;
constexpr int_t apNbDioIrqRemoveTimeout = 0;

// What the pattern timer and the interrupt handler share with the menu
// thread. Its lock is held around every write of a pattern and every read of
// the outputs the pattern test shows, so that a row is one pattern, never
// one expander's byte of a pattern beside the other's of the next.
typedef struct
{
    uint16_t outputs;  // the next pattern
    NimboGarnetCtrl_t* pCtrl;
    std::mutex outputsLock;
} NimboDioUtility_t;

NimboDioUtility_t dioUtility{};
// Edges seen by the interrupt handler, on its thread, since the test started.
std::atomic<uint_t> irqCount{0};
NimboTimersCtrl_t timersControl{};

typedef int_t (*apNbDioGet_t)(const NimboGarnetCtrl_t* pCtrl, uint16_t* pValue);
typedef int_t (*apNbDioSet_t)(const NimboGarnetCtrl_t* pCtrl, uint16_t value);

// A single-bit edit: its prompts, the value the bit is changed in, how it
// is written and read back, and the messages of a failing read and write.
struct ApNbDioBitEdit
{
    const char_t* pBitPrompt;
    const char_t* pStatePrompt;
    apNbDioGet_t pGetBase;
    apNbDioSet_t pSet;
    apNbDioGet_t pGet;
    const char_t* pGetError;
    const char_t* pSetError;
};

// The outputs change from their latches, not from the pin levels read back:
// an output that its load holds at the other level keeps what it was told.
constexpr ApNbDioBitEdit apNbDioOutputsEdit = {
    ApNbStrPromptDioOutputBit, ApNbStrPromptDioOutputState, NimboGarnetGetOutputLatch, NimboGarnetSetOutputs,
    NimboGarnetGetOutputs,     ApNbStrErrGetDioOutputs,     ApNbStrErrSetDioOutputs};
constexpr ApNbDioBitEdit apNbDioPolarityEdit = {
    ApNbStrPromptDioPolarityBit, ApNbStrPromptDioPolarityState, NimboGarnetGetInputPolarity, NimboGarnetSetInputPolarity,
    NimboGarnetGetInputPolarity, ApNbStrErrGetDioPolarity,      ApNbStrErrSetDioPolarity};
constexpr ApNbDioBitEdit apNbDioEnablesEdit = {
    ApNbStrPromptDioEnableBit,     ApNbStrPromptDioEnableState, NimboGarnetGetInterruptEnable,
    NimboGarnetSetInterruptEnable, NimboGarnetGetInterruptEnable, ApNbStrErrGetDioEnables,
    ApNbStrErrSetDioEnables};

// What the prompts offer again, for the life of the program.
struct ApNbDioChoice
{
    uint_t bit;
    uint_t state;
};
ApNbDioChoice outputsChoice{};
ApNbDioChoice polarityChoice{};
ApNbDioChoice enablesChoice{};
uint_t onChangeBit = 0;
uint_t onChangeControl = 0;
uint_t onChangeDefault = 0;
uint_t irqTestBit = 0;
uint_t irqTestPin = 0;

NimboGarnetCtrl_t* apNbDioDriver(void* pArg) { return static_cast<NimboUtility_t*>(pArg)->pGarnet; }

uint16_t apNbDioWithBit(uint16_t value, uint_t bit, uint_t state)
{
    const auto mask = static_cast<uint16_t>(1U << bit);
    return static_cast<uint16_t>(state != 0 ? value | mask : value & ~mask);
}

// A heading row: the title and the bit numbers 0 to 15.
void apNbDioPrintHeading(const char_t* pTitle)
{
    ApNimboStdioPrint(pTitle);
    for (uint_t bit = 0; bit < apNbDioBits; ++bit)
    {
        ApNimboStdioPrintf(ApNbStrFmtDioBit, bit);
    }
}

// A value row: the title and each bit's value, bit 0 first.
void apNbDioPrintRow(const char_t* pTitle, uint16_t value)
{
    ApNimboStdioPrint(pTitle);
    for (uint_t bit = 0; bit < apNbDioBits; ++bit)
    {
        ApNimboStdioPrintf(ApNbStrFmtDioBit, (value >> bit) & 1U);
    }
}

void apNbDioPrintRowLine(const char_t* pTitle, uint16_t value)
{
    apNbDioPrintRow(pTitle, value);
    ApNimboStdioPrint(ApNimboStrNewLine);
}

// After an edit's writes: a blank line, then the message of a failed read
// back, or the heading of the rows of what it read. The read's result.
int_t apNbDioReadBack(int_t error, const char_t* pGetError)
{
    ApNbUtilityBlankLine();
    if (error != 0)
    {
        ApNimboStdioPrint(pGetError);
        return error;
    }
    apNbDioPrintHeading(ApNbStrFmtDioValuesTitle);
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}

// A new line, the heading row with the title, a new line.
void apNbDioStartRows(const char_t* pTitle)
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    apNbDioPrintHeading(pTitle);
    ApNimboStdioPrint(ApNimboStrNewLine);
}

// The value row rewritten in place, read afresh each round, until a key or
// a failing read (then its message and a new line). The last read's result.
template <typename Read>
int_t apNbDioWatch(Read read, const char_t* pError)
{
    for (;;)
    {
        uint16_t value = 0;
        if (const int_t error = read(&value))
        {
            ApNimboStdioPrint(pError);
            ApNimboStdioPrint(ApNimboStrNewLine);
            return error;
        }
        apNbDioPrintRow(ApNbStrFmtDioValues, value);
        ApNimboStdioPrint("\r");
        ApNimboStdioFlush();
        if (ApNbUtilityKeyPressed(apNbDioKeyWait100mS))
        {
            return 0;
        }
    }
}

int_t apNbDioDisplay(void* pArg, const char_t* pTitle, apNbDioGet_t pGet, const char_t* pError)
{
    const NimboGarnetCtrl_t* pGarnet = apNbDioDriver(pArg);
    apNbDioStartRows(pTitle);
    const int_t result = apNbDioWatch([&](uint16_t* pValue) { return pGet(pGarnet, pValue); }, pError);
    ApNimboStdioPrint(ApNimboStrNewLine);
    return result;
}

int_t apNbDioEditBit(void* pArg, const ApNbDioBitEdit& edit, ApNbDioChoice* pChoice)
{
    const NimboGarnetCtrl_t* pGarnet = apNbDioDriver(pArg);
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNbUtilityAskDiscardingAbove(edit.pBitPrompt, apNbDioBitMax, &pChoice->bit);
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNbUtilityAskFlag(edit.pStatePrompt, &pChoice->state);
    uint16_t value = 0;
    if (const int_t error = edit.pGetBase(pGarnet, &value))
    {
        return ApNbUtilityFail(edit.pGetError, error);
    }
    if (const int_t error = edit.pSet(pGarnet, apNbDioWithBit(value, pChoice->bit, pChoice->state)))
    {
        return ApNbUtilityFail(edit.pSetError, error);
    }
    if (const int_t error = apNbDioReadBack(edit.pGet(pGarnet, &value), edit.pGetError))
    {
        return error;
    }
    apNbDioPrintRowLine(ApNbStrFmtDioValues, value);
    return 0;
}

// On the timer's thread every period: the pattern out, and its inverse next.
void apNbUtilityDioPatternTimer(NimboTimerCtrl_t* pTimer)
{
    auto* const pShared = static_cast<NimboDioUtility_t*>(pTimer->pArgs);
    std::lock_guard lock(pShared->outputsLock);
    NimboGarnetSetOutputs(pShared->pCtrl, pShared->outputs);
    pShared->outputs = static_cast<uint16_t>(~pShared->outputs);
}

// On the pin's thread for each falling edge: counted, then the inputs read,
// which lets the expander release its interrupt output for the next edge.
void apNbUtilityDioInterruptHandler(NimboIsrGpio_t* pCtrl, uint_t /*state*/)
{
    irqCount.fetch_add(1, std::memory_order_relaxed);
    const auto* const pShared = static_cast<const NimboDioUtility_t*>(pCtrl->pArg);
    uint16_t inputs = 0;
    NimboGarnetGetInputs(pShared->pCtrl, &inputs);
}

// The interrupt test's set-up once its controls are built: the test input's
// interrupt alone, on any change, and the handler on the GPIO. 0, or the
// failing step's error with its message.
int_t apNbDioIrqSetUp(const NimboGarnetCtrl_t* pGarnet)
{
    if (const int_t error = NimboGarnetSetIntOnChange(pGarnet, 0, 0))
    {
        return ApNbUtilityFail(ApNbStrErrSetDioOnChange, error);
    }
    if (const int_t error = NimboGarnetSetInterruptEnable(pGarnet, static_cast<uint16_t>(1U << irqTestBit)))
    {
        return ApNbUtilityFail(ApNbStrErrSetDioEnables, error);
    }
    if (const int_t error = NimboIsrGpioSetHandler(&GsApNbDataIsrControl, &GsApNbDataGpioControl,
                                                   static_cast<int_t>(irqTestPin), NIMBO_ISR_FALL, apNbDioIrqNoTimeout,
                                                   NimboIsrFunction(apNbUtilityDioInterruptHandler), &dioUtility))
    {
        return ApNbUtilityFailIsrInstall(error);
    }
    // The expander holds its interrupt output asserted, and makes no new
    // edge, until its inputs are read: a change since the enable, or one
    // latched before it, would otherwise stop the count for good. An edge
    // after the install reaches the handler, so none is lost here.
    uint16_t inputs = 0;
    NimboGarnetGetInputs(pGarnet, &inputs);
    return 0;
}

void apNbDioIrqRelease()
{
    NimboIsrGpioDestroy(&GsApNbDataIsrControl);
    NimboGpioDestroy(&GsApNbDataGpioControl);
}
}  // namespace

int_t ApNbUtilityDioDisplayInputs(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    return apNbDioDisplay(pArg, ApNbStrFmtDioInputsTitle, NimboGarnetGetInputs, ApNbStrErrGetDioInputs);
}

int_t ApNbUtilityDioDisplayInterrupts(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    return apNbDioDisplay(pArg, ApNbStrFmtDioIrqTitle, NimboGarnetGetInterruptFlags, ApNbStrErrGetDioIrqs);
}

int_t ApNbUtilityDioDisplayOutputs(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    return apNbDioDisplay(pArg, ApNbStrFmtDioOutputsTitle, NimboGarnetGetOutputs, ApNbStrErrGetDioOutputs);
}

int_t ApNbUtilityDioOnOff(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    return apNbDioEditBit(pArg, apNbDioOutputsEdit, &outputsChoice);
}

int_t ApNbUtilityDioSetInputPolarity(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    return apNbDioEditBit(pArg, apNbDioPolarityEdit, &polarityChoice);
}

int_t ApNbUtilityDioSetInterruptEnable(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    return apNbDioEditBit(pArg, apNbDioEnablesEdit, &enablesChoice);
}

int_t ApNbUtilityDioSetInterruptOnChange(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    const NimboGarnetCtrl_t* pGarnet = apNbDioDriver(pArg);
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNbUtilityAskDiscardingAbove(ApNbStrPromptDioOnChangeBit, apNbDioBitMax, &onChangeBit);
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNbUtilityAskFlag(ApNbStrPromptDioControlState, &onChangeControl);
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNbUtilityAskFlag(ApNbStrPromptDioDefaultState, &onChangeDefault);
    uint16_t control = 0;
    uint16_t defValue = 0;
    if (const int_t error = NimboGarnetGetIntOnChange(pGarnet, &control, &defValue))
    {
        return ApNbUtilityFail(ApNbStrErrGetDioOnChange, error);
    }
    if (const int_t error =
            NimboGarnetSetIntOnChange(pGarnet, apNbDioWithBit(control, onChangeBit, onChangeControl),
                                      apNbDioWithBit(defValue, onChangeBit, onChangeDefault)))
    {
        return ApNbUtilityFail(ApNbStrErrSetDioOnChange, error);
    }
    if (const int_t error =
            apNbDioReadBack(NimboGarnetGetIntOnChange(pGarnet, &control, &defValue), ApNbStrErrGetDioOnChange))
    {
        return error;
    }
    apNbDioPrintRowLine(ApNbStrFmtDioControlTitle, control);
    apNbDioPrintRowLine(ApNbStrFmtDioDefaultTitle, defValue);
    return 0;
}

int_t ApNbUtilityDioClearOutputs(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrint(ApNbStrDioClearOutputs);
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (const int_t error = NimboGarnetSetOutputs(apNbDioDriver(pArg), 0))
    {
        return ApNbUtilityFail(ApNbStrErrSetDioOutputs, error);
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}

int_t ApNbUtilityDioPatternOutputs(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    NimboGarnetCtrl_t* const pGarnet = apNbDioDriver(pArg);
    {
        std::lock_guard lock(dioUtility.outputsLock);
        dioUtility.pCtrl = pGarnet;
        dioUtility.outputs = apNbDioPatternFirst;
    }
    if (const int_t error = NimboTimersConstruct(&timersControl))
    {
        ApNimboStdioPrintf(ApNbStrFmtErrDioTimers, std::strerror(error));
        ApNimboStdioPrint(ApNimboStrNewLine);
        return error;
    }
    apNbDioStartRows(ApNbStrFmtDioOutputsTitle);
    NimboTimerCtrl_t* pTimer = nullptr;
    if (const int_t error = NimboTimerStart(&timersControl, &pTimer, NimboTimerFunction(apNbUtilityDioPatternTimer),
                                            &dioUtility, NM_TIMER_PERIODIC, apNbDioPatternPeriodMs))
    {
        ApNimboStdioPrint(ApNbStrErrDioTimer);
        NimboTimersDestroy(&timersControl);
        ApNimboStdioPrint(ApNimboStrNewLine);
        return error;
    }
    const int_t result = apNbDioWatch(
        [&](uint16_t* pValue) {
            std::lock_guard lock(dioUtility.outputsLock);
            return NimboGarnetGetOutputs(pGarnet, pValue);
        },
        ApNbStrErrGetDioOutputs);
    ApNimboStdioPrint(ApNimboStrNewLine);
    // No callback runs after this: the outputs keep the last pattern written.
    NimboTimersDestroy(&timersControl);
    return result;
}

int_t ApNbUtilityDioInterruptTest(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    NimboGarnetCtrl_t* const pGarnet = apNbDioDriver(pArg);
    dioUtility.pCtrl = pGarnet;
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNbUtilityAskDiscardingAbove(ApNbStrPromptDioTestBit, apNbDioBitMax, &irqTestBit);
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNbUtilityAskDiscardingAbove(ApNbStrPromptDioGpioPin, apNbDioGpioMax, &irqTestPin);
    if (const int_t error = NimboGpioConstruct(&GsApNbDataGpioControl, &GaApNbDataGpioDesc, &GsApNbDataPiInfo))
    {
        return ApNbUtilityFail(ApNbStrErrConstructGpio, error);
    }
    irqCount.store(0, std::memory_order_relaxed);
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (const int_t error = NimboIsrGpioConstruct(&GsApNbDataIsrControl))
    {
        NimboGpioDestroy(&GsApNbDataGpioControl);
        return ApNbUtilityFail(ApNbStrErrConstructIsr, error);
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (const int_t error = apNbDioIrqSetUp(pGarnet))
    {
        apNbDioIrqRelease();
        return error;
    }
    ApNimboStdioPrint(ApNbStrWaitingForIrq);
    for (size_t pass = 0;; ++pass)
    {
        ApNimboStdioPrintf(ApNbStrFmtDioIrqCount, ApNbStrMarkers[pass % 2], irqCount.load(std::memory_order_relaxed));
        ApNimboStdioFlush();
        if (ApNbUtilityKeyPressed(apNbDioKeyWait100mS))
        {
            break;
        }
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    NimboGarnetSetInterruptEnable(pGarnet, 0);
    NimboIsrGpioSetHandler(&GsApNbDataIsrControl, &GsApNbDataGpioControl, static_cast<int_t>(irqTestPin),
                           NIMBO_ISR_FALL, apNbDioIrqRemoveTimeout, nullptr, nullptr);
    NimboGarnetSetInterruptEnable(pGarnet, 0);
    apNbDioIrqRelease();
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}
