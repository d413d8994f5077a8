#include "ApNbUtilityBeryl.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <numeric>
#include <thread>

#include "ApNbStr.h"
#include "ApNbUtility.h"
#include "ApNimboMenu.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"
#include "NimboBeryl.h"
#include "NimboCan.h"
#include "NimboSerial.h"

namespace
{
// A CAN read waits this long for a frame, between looks at the keyboard.
constexpr int32_t apNbBerylCanReadMs = 500;
// No limit on the wait for room to send.
constexpr int32_t apNbBerylCanNoSendTimeout = 0;
// Each sent frame's identifier counts up from the interface number x 65536.
constexpr uint32_t apNbBerylCanIdPerInterface = 65536;
constexpr auto apNbBerylPassPause = std::chrono::milliseconds(100);
// How long the keyboard is watched between rounds, in tenths of a second.
constexpr uint_t apNbBerylKeyWait100mS = 2;

constexpr uint_t apNbBerylUartRate = 9600;
// The test reads only bytes already waiting: a read need not wait, and
// neither port is put into RS-485 mode.
constexpr uint32_t apNbBerylUartReadTimeout100mS = 0;
constexpr bool_t apNbBerylUartRs485ModeFlg = 0;
constexpr size_t apNbBerylUartBytes = 256;
// The bytes waiting are asked for every millisecond, up to this many times
// in a row without any.
constexpr auto apNbBerylUartPollPause = std::chrono::milliseconds(1);
constexpr uint_t apNbBerylUartEmptyPollsMax = 1000;

const NimboMenuOption_t uartOptions[] = {{0, ApNbStrUartA}, {1, ApNbStrUartB}, {0, nullptr}};

// The choices offered again, for the life of the program.
uint_t canRxInterface = 0;
uint_t canTxInterface = 0;
uint_t uartOption = 0;
std::array<uint8_t, apNbBerylUartBytes> testBufferOut{};
std::array<uint8_t, apNbBerylUartBytes> testBufferIn{};


// The CAN interface asked for, and a socket open on it; its message when
// there is none.
int_t apNbBerylOpenCan(uint_t* pInterface, NimboCanCtrl_t* pCan)
{
    ApNbUtilityBlankLine();
    ApNimboMenuGetUint(ApNbStrPromptSelectCan, pInterface);
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (const int_t error = NimboCanConstruct(pCan))
    {
        return ApNbUtilityFail(ApNbStrErrConstructCan, error);
    }
    if (const int_t error = NimboCanOpen(pCan, static_cast<int_t>(*pInterface)))
    {
        NimboCanDestroy(pCan);
        return ApNbUtilityFail(ApNbStrErrOpenCan, error);
    }
    return 0;
}

// The end of a test with a device: the device closed, a new line.
template <typename Ctrl>
void apNbBerylEnd(Ctrl* pCtrl, int_t (*pDestroy)(Ctrl*))
{
    pDestroy(pCtrl);
    ApNimboStdioPrint(ApNimboStrNewLine);
}

// One pass of the loopback: 256 bytes sent and as many back. False, with
// its message, when the port fails or the bytes do not come back.
bool apNbBerylUartPass(const NimboSerialUartCtrl_t* pUart)
{
    std::iota(testBufferOut.begin(), testBufferOut.end(), uint8_t{0});
    const int_t written = NimboSerialUartWrite(pUart, testBufferOut.data(), apNbBerylUartBytes);
    if (written < 0)
    {
        ApNimboStdioPrint(ApNimboStrNewLine);
        ApNimboStdioPrintf(ApNbStrFmtErrUartWrite, written);
        return false;
    }
    size_t received = 0;
    uint_t emptyPolls = 0;
    while (received < apNbBerylUartBytes)
    {
        std::this_thread::sleep_for(apNbBerylUartPollPause);
        int_t result = NimboSerialUartRxAvailable(pUart);
        if (result > 0)
        {
            const auto wanted = std::min(static_cast<size_t>(result), apNbBerylUartBytes - received);
            result = NimboSerialUartRead(pUart, testBufferIn.data() + received, static_cast<uint_t>(wanted));
            if (result < 0)
            {
                ApNimboStdioPrint(ApNimboStrNewLine);
                ApNimboStdioPrintf(ApNbStrFmtErrUartRead, result);
                return false;
            }
            if (result > 0)
            {
                received += static_cast<size_t>(result);
                emptyPolls = 0;
                continue;
            }
            // Nothing read is a poll that found nothing.
        }
        if (++emptyPolls >= apNbBerylUartEmptyPollsMax)
        {
            ApNimboStdioPrint(ApNimboStrNewLine);
            ApNimboStdioPrintf(ApNbStrFmtErrUartRead, result);
            return false;
        }
    }
    return true;
}
}  // namespace

int_t ApNbUtilityBerylSettings(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    const NimboBerylCtrl_t* pBeryl = static_cast<NimboUtility_t*>(pArg)->pBeryl;
    uint8_t halfDuplex = 0;
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (const int_t error = NimboBerylGetFullHalfDuplex(pBeryl, &halfDuplex))
    {
        return ApNbUtilityFail(ApNbStrErrGetFhState, error);
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (uint_t value = halfDuplex; ApNbUtilityAskFlag(ApNbStrPromptFhState, &value))
    {
        if (const int_t error = NimboBerylSetFullHalfDuplex(pBeryl, static_cast<uint8_t>(value)))
        {
            return ApNbUtilityFail(ApNbStrErrSetFhState, error);
        }
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (ApNbUtilityAnsweredYes(ApNbStrPromptSaveEepromBeryl))
    {
        if (const int_t error = NimboBerylSaveSettings(pBeryl))
        {
            return ApNbUtilityFail(ApNbStrErrSaveEeprom, error);
        }
    }
    if (const int_t error = NimboBerylGetFullHalfDuplex(pBeryl, &halfDuplex))
    {
        return ApNbUtilityFail(ApNbStrErrGetFhState, error);
    }
    ApNbUtilityBlankLine();
    ApNimboStdioPrintf(ApNbStrFmtCurrentFh, static_cast<uint_t>(halfDuplex));
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}

int_t ApNbUtilityBerylCanRx(void* /*pArg*/, int_t /*arg*/, bool_t /*upperFlg*/)
{
    NimboCanCtrl_t can{};
    if (const int_t error = apNbBerylOpenCan(&canRxInterface, &can))
    {
        return error;
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrint(ApNbStrWaiting);
    uint_t count = 0;
    int_t result = 0;
    for (;;)
    {
        NimboCanMsg_t message{};
        result = NimboCanRead(&can, &message, apNbBerylCanReadMs);
        if (result == 0)
        {
            ApNimboStdioPrintf(ApNbStrFmtCanRx, canRxInterface, ApNbStrMarkers[count % 2], count,
                               static_cast<uint_t>(message.length), message.identifier);
            ApNimboStdioFlush();
            ++count;
        }
        else if (result != EAGAIN)
        {
            ApNimboStdioPrint(ApNimboStrNewLine);
            ApNimboStdioPrintf(ApNbStrFmtErrCanRead, result);
            break;
        }
        if (ApNbUtilityKeyPressed(apNbBerylKeyWait100mS))
        {
            break;
        }
    }
    apNbBerylEnd(&can, NimboCanDestroy);
    return result;
}

int_t ApNbUtilityBerylCanTx(void* /*pArg*/, int_t /*arg*/, bool_t /*upperFlg*/)
{
    NimboCanCtrl_t can{};
    if (const int_t error = apNbBerylOpenCan(&canTxInterface, &can))
    {
        return error;
    }
    const uint32_t firstId = canTxInterface * apNbBerylCanIdPerInterface;
    NimboCanMsg_t message{};
    message.xtdFlg = 1;
    int_t result = 0;
    for (uint_t count = 0;; ++count)
    {
        // Frame n: n data bytes modulo 9, byte k 2 to the power k.
        message.identifier = firstId + count;
        message.length = static_cast<uint8_t>(count % (NIMBO_CAN_DATA_MAX + 1));
        for (uint_t k = 0; k < message.length; ++k)
        {
            message.data8[k] = static_cast<uint8_t>(1u << k);
        }
        result = NimboCanWrite(&can, &message, apNbBerylCanNoSendTimeout);
        if (result != 0)
        {
            ApNimboStdioPrint(ApNimboStrNewLine);
            ApNimboStdioPrintf(ApNbStrFmtErrCanWrite, result);
            break;
        }
        ApNimboStdioPrintf(ApNbStrFmtCanTx, canTxInterface, ApNbStrMarkers[count % 2], count);
        ApNimboStdioFlush();
        std::this_thread::sleep_for(apNbBerylPassPause);
        if (ApNbUtilityKeyPressed(apNbBerylKeyWait100mS))
        {
            break;
        }
    }
    apNbBerylEnd(&can, NimboCanDestroy);
    return result;
}

int_t ApNbUtilityBerylUartLoop(void* /*pArg*/, int_t /*arg*/, bool_t /*upperFlg*/)
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    const bool_t pickedFlg = ApNimboMenuPickOption(ApNbStrPromptChooseUart, uartOptions, &uartOption);
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (pickedFlg == 0)
    {
        return 0;
    }
    NimboSerialUartCtrl_t uart{};
    if (const int_t error = NimboSerialUartConstruct(&uart))
    {
        return ApNbUtilityFail(ApNbStrErrConstructUart, error);
    }
    if (const int_t error = NimboSerialUartOpen(&uart, uartOption, apNbBerylUartRate, apNbBerylUartReadTimeout100mS,
                                                apNbBerylUartRs485ModeFlg))
    {
        NimboSerialUartDestroy(&uart);
        return ApNbUtilityFail(ApNbStrErrOpenUart, error);
    }
    for (uint_t pass = 0; apNbBerylUartPass(&uart); ++pass)
    {
        ApNimboStdioPrintf(ApNbStrFmtUartPass, ApNbStrMarkers[pass % 2], pass);
        ApNimboStdioFlush();
        std::this_thread::sleep_for(apNbBerylPassPause);
        if (ApNbUtilityKeyPressed(apNbBerylKeyWait100mS))
        {
            break;
        }
    }
    apNbBerylEnd(&uart, NimboSerialUartDestroy);
    return 0;
}
