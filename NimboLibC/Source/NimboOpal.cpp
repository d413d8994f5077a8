#include "NimboOpal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <thread>

#include "NimboDriverIo.h"

namespace
{
constexpr uint_t opalAdcFrameLength = 2 * NM_OPAL_ADC_CHANNELS;
constexpr uint_t opalDacFrameLength = 3;
constexpr uint_t opalTimedLength = 4;
constexpr uint32_t opalTimedMaxCount = 0xFFFF;
constexpr int opalConvstLowUs = 1;  // before the rising edge that starts a conversion

// 5/32768 V per count for the inputs, 65535/5 counts per volt for the outputs.
constexpr uint32_t opalAdcSpanBits = 0x39200000;
constexpr float_t opalDacSpan = 13107.0F;

// The DAC's control bytes: load A, load B, buffer B selected.
constexpr uint8_t opalDacWriteA = 0x00;
constexpr uint8_t opalDacLoadA = 0x10;
constexpr uint8_t opalDacLoadB = 0x24;
constexpr uint8_t opalDacLoadBoth = 0x34;

// The pins on which the board can drive conversion starts for other boards
// (0: none).
constexpr std::array<NimboGpioPin_t, 9> opalTimedPins = {
    NIMBO_GPIO_PIN_NONE, NIMBO_GPIO_PIN_5,  NIMBO_GPIO_PIN_6,  NIMBO_GPIO_PIN_12, NIMBO_GPIO_PIN_13,
    NIMBO_GPIO_PIN_19,   NIMBO_GPIO_PIN_20, NIMBO_GPIO_PIN_21, NIMBO_GPIO_PIN_25,
};
constexpr std::array<uint8_t, 4> opalPrescalers = {1, 2, 4, 8};

bool nimboOpalIsConstructed(const NimboOpalCtrl_t* pCtrl) { return pCtrl != nullptr && pCtrl->constructedFlg == 1; }

bool nimboOpalHasBoard(const NimboOpalCtrl_t* pCtrl) { return nimboOpalIsConstructed(pCtrl) && pCtrl->i2cAddress != 0; }

int_t nimboOpalRead(const NimboOpalCtrl_t* pCtrl, uint8_t reg, uint8_t* pData, uint_t length)
{
    if (!nimboOpalHasBoard(pCtrl) || pData == nullptr)
    {
        return EIO;
    }
    return nimboDriverIoRead(pCtrl->i2cChannel, pCtrl->i2cAddress, reg, pData, length);
}

int_t nimboOpalWrite(const NimboOpalCtrl_t* pCtrl, uint8_t reg, const uint8_t* pData, uint_t length)
{
    if (!nimboOpalHasBoard(pCtrl))
    {
        return EIO;
    }
    return nimboDriverIoWrite(pCtrl->i2cChannel, pCtrl->i2cAddress, reg, pData, length);
}

// A settings byte: 0 in the output until it is read.
int_t nimboOpalGetByte(const NimboOpalCtrl_t* pCtrl, uint8_t reg, uint8_t* pValue)
{
    if (pValue != nullptr)
    {
        *pValue = 0;
    }
    uint8_t value = 0;
    const int_t error = nimboOpalRead(pCtrl, reg, pValue != nullptr ? &value : nullptr, 1);
    if (error == 0)
    {
        *pValue = value;
    }
    return error;
}

int_t nimboOpalGetRange(const NimboOpalCtrl_t* pCtrl, uint8_t reg, NimboBcRange_t* pRange)
{
    if (pRange == nullptr)
    {
        return EIO;
    }
    *pRange = NMBC_RNG_5V;
    uint8_t value = 0;
    const int_t error = nimboOpalGetByte(pCtrl, reg, &value);
    if (error == 0 && value == 1)
    {
        *pRange = NMBC_RNG_10V;
    }
    return error;
}

int_t nimboOpalSetRange(const NimboOpalCtrl_t* pCtrl, uint8_t reg, NimboBcRange_t range)
{
    const uint8_t value = range == NMBC_RNG_10V ? 1 : 0;
    return nimboOpalWrite(pCtrl, reg, &value, 1);
}

// One frame of the ADC's results: eight big-endian two's-complement samples.
int_t nimboOpalAdcFrame(const NimboOpalCtrl_t* pCtrl, int32_t* pRawReading)
{
    if (!nimboOpalIsConstructed(pCtrl) || pCtrl->pSpiAdc == nullptr)
    {
        return EIO;
    }
    std::array<uint8_t, opalAdcFrameLength> out{};
    std::array<uint8_t, opalAdcFrameLength> in{};
    const int_t error =
        nimboDriverIoFrameStatus(NimboSpiWriteRead(pCtrl->pSpiAdc, in.data(), out.data(), opalAdcFrameLength),
                                 opalAdcFrameLength);
    if (error != 0)
    {
        return error;
    }
    for (uint_t channel = 0; channel < NM_OPAL_ADC_CHANNELS; ++channel)
    {
        pRawReading[channel] = static_cast<int16_t>((in[2 * channel] << 8) | in[2 * channel + 1]);
    }
    return 0;
}

int_t nimboOpalDacFrame(const NimboOpalCtrl_t* pCtrl, uint8_t control, uint32_t value)
{
    std::array<uint8_t, opalDacFrameLength> out = {control, static_cast<uint8_t>(value >> 8),
                                                   static_cast<uint8_t>(value & 0xFF)};
    std::array<uint8_t, opalDacFrameLength> in{};
    return nimboDriverIoFrameStatus(NimboSpiWriteRead(pCtrl->pSpiDac, in.data(), out.data(), opalDacFrameLength),
                                    opalDacFrameLength);
}

// Both outputs: buffer A written without a load, then buffer B with the
// load of both, so that they change together.
int_t nimboOpalSetDacLoad(const NimboOpalCtrl_t* pCtrl, NimboDacLoadAction_t action, uint32_t valueA,
                          uint32_t valueB)
{
    if (!nimboOpalIsConstructed(pCtrl) || pCtrl->pSpiDac == nullptr)
    {
        return EIO;
    }
    switch (action)
    {
    case NMAD_DAC_LD_A:
        return nimboOpalDacFrame(pCtrl, opalDacLoadA, valueA);
    case NMAD_DAC_LD_B:
        return nimboOpalDacFrame(pCtrl, opalDacLoadB, valueB);
    case NMAD_DAC_LD_BOTH:
    {
        const int_t error = nimboOpalDacFrame(pCtrl, opalDacWriteA, valueA);
        return error != 0 ? error : nimboOpalDacFrame(pCtrl, opalDacLoadBoth, valueB);
    }
    default:
        return EINVAL;
    }
}

// Holds the share's lock with cancellation off, so that a thread cancelled
// while it publishes or takes a set never leaves the lock held.
template <typename Action>
int_t nimboOpalShareLocked(NimboOpalShare_t* pShare, Action action)
{
    if (pShare == nullptr || pShare->constructedFlg != 1)
    {
        return EIO;
    }
    int cancelState = PTHREAD_CANCEL_DISABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    int_t error = pthread_mutex_lock(&pShare->lock);
    if (error == 0)
    {
        action(*pShare);
        error = pthread_mutex_unlock(&pShare->lock);
    }
    pthread_setcancelstate(cancelState, nullptr);
    return error;
}
}  // namespace

int_t NimboOpalConstruct(NimboOpalCtrl_t* pCtrl, uint_t i2cChannel, uint16_t i2cAddress)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    *pCtrl = NimboOpalCtrl_t{};
    pCtrl->i2cChannel = i2cChannel;
    pCtrl->i2cAddress = i2cAddress;
    return nimboDriverIoConstruct(i2cChannel, i2cAddress, NMBC_TYP_OPAL, &pCtrl->constructedFlg);
}

int_t NimboOpalInitialise(NimboOpalCtrl_t* pCtrl, NimboSpiCtrl_t* pSpiAdc, NimboSpiCtrl_t* pSpiDac)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    pCtrl->pSpiAdc = pSpiAdc;
    pCtrl->pSpiDac = pSpiDac;
    return nimboOpalIsConstructed(pCtrl) ? 0 : EIO;
}

int_t NimboOpalAdcRead(NimboOpalCtrl_t* pCtrl)
{
    std::array<int32_t, NM_OPAL_ADC_CHANNELS> raw{};
    const int_t error = nimboOpalAdcFrame(pCtrl, raw.data());
    if (error == 0)
    {
        std::ranges::copy(raw, pCtrl->readings.rawReading);
    }
    return error;
}

int_t NimboOpalAdcToEng(NimboOpalCtrl_t* pCtrl)
{
    if (!nimboOpalIsConstructed(pCtrl))
    {
        return EIO;
    }
    if (pCtrl->calibrationsLoadedFlg != 1)
    {
        return EINVAL;
    }
    NimboOpalReadings_t& readings = pCtrl->readings;
    for (uint_t channel = 0; channel < NM_OPAL_ADC_CHANNELS; ++channel)
    {
        readings.engReading[channel] = NimboAnlIoRaw32ToEng(static_cast<uint32_t>(readings.rawReading[channel]), 1,
                                                            &pCtrl->calibrations.calibration[channel]);
    }
    return 0;
}

int_t NimboOpalGetDefaultCalibration(uint8_t calibNumber, NimboAnlCalib_t* pCalibration)
{
    if (pCalibration == nullptr)
    {
        return EIO;
    }
    if (calibNumber >= NM_OPAL_CALIB_MAX)
    {
        return EINVAL;
    }
    pCalibration->setFlg = 0;
    pCalibration->zero = 0.0F;
    pCalibration->span = calibNumber < NM_OPAL_CALIB_DAC_A ? std::bit_cast<float_t>(opalAdcSpanBits) : opalDacSpan;
    return 0;
}

int_t NimboOpalGetCalibrations(NimboOpalCtrl_t* pCtrl)
{
    if (!nimboOpalHasBoard(pCtrl))
    {
        return EIO;
    }
    const int_t error = nimboDriverIoLoadCalibrations(pCtrl->i2cChannel, pCtrl->i2cAddress, &pCtrl->calibrations,
                                                      NM_OPAL_CALIB_MAX, NimboOpalGetDefaultCalibration);
    if (error == 0)
    {
        pCtrl->calibrationsLoadedFlg = 1;
    }
    return error;
}

int_t NimboOpalDefaultCalibration(NimboOpalCtrl_t* pCtrl, uint8_t calibNumber)
{
    if (!nimboOpalHasBoard(pCtrl))
    {
        return EIO;
    }
    return nimboDriverIoDefaultCalibration(pCtrl, calibNumber, NimboOpalGetDefaultCalibration);
}

int_t NimboOpalSetCalibration(NimboOpalCtrl_t* pCtrl, uint8_t calibNumber, float_t zeroValue, float_t spanValue)
{
    if (!nimboOpalHasBoard(pCtrl))
    {
        return EIO;
    }
    return nimboDriverIoSetCalibration(pCtrl, NM_OPAL_CALIB_MAX, calibNumber, zeroValue, spanValue);
}

int_t NimboOpalGetAdcConvstSource(const NimboOpalCtrl_t* pCtrl, uint8_t* pSrcValue)
{
    return nimboOpalGetByte(pCtrl, NMBC_ACT_OPAL_CONV, pSrcValue);
}

int_t NimboOpalSetAdcConvstSource(const NimboOpalCtrl_t* pCtrl, uint8_t srcValue)
{
    return nimboOpalWrite(pCtrl, NMBC_ACT_OPAL_CONV, &srcValue, 1);
}

int_t NimboOpalGetAdcOsBits(const NimboOpalCtrl_t* pCtrl, uint8_t* pOsValue)
{
    return nimboOpalGetByte(pCtrl, NMBC_ACT_OPAL_OS, pOsValue);
}

int_t NimboOpalSetAdcOsBits(const NimboOpalCtrl_t* pCtrl, uint8_t osValue)
{
    if (!nimboOpalHasBoard(pCtrl))
    {
        return EIO;
    }
    if (osValue > NM_OPAL_OS_MAX)
    {
        return EINVAL;
    }
    return nimboOpalWrite(pCtrl, NMBC_ACT_OPAL_OS, &osValue, 1);
}

int_t NimboOpalGetAdcRange(const NimboOpalCtrl_t* pCtrl, NimboBcRange_t* pRange)
{
    return nimboOpalGetRange(pCtrl, NMBC_ACT_OPAL_ADC10V, pRange);
}

int_t NimboOpalSetAdcRange(const NimboOpalCtrl_t* pCtrl, NimboBcRange_t range)
{
    return nimboOpalSetRange(pCtrl, NMBC_ACT_OPAL_ADC10V, range);
}

int_t NimboOpalGetDacRange(const NimboOpalCtrl_t* pCtrl, NimboBcRange_t* pRange)
{
    return nimboOpalGetRange(pCtrl, NMBC_ACT_OPAL_DAC10V, pRange);
}

int_t NimboOpalSetDacRange(const NimboOpalCtrl_t* pCtrl, NimboBcRange_t range)
{
    return nimboOpalSetRange(pCtrl, NMBC_ACT_OPAL_DAC10V, range);
}

int_t NimboOpalGetTimedAdc(const NimboOpalCtrl_t* pCtrl, uint32_t* pTimeBetweenUs, NimboGpioPin_t* pGpioPin)
{
    if (pTimeBetweenUs != nullptr)
    {
        *pTimeBetweenUs = 0;
    }
    if (pGpioPin != nullptr)
    {
        *pGpioPin = NIMBO_GPIO_PIN_NONE;
    }
    std::array<uint8_t, opalTimedLength> record{};
    const int_t error = nimboOpalRead(pCtrl, NMBC_ACT_OPAL_TIMED, record.data(), opalTimedLength);
    if (error != 0)
    {
        return error;
    }
    if (pTimeBetweenUs != nullptr)
    {
        *pTimeBetweenUs = static_cast<uint32_t>(record[0] | (record[1] << 8)) * 2 * record[2];
    }
    if (pGpioPin != nullptr)
    {
        *pGpioPin = static_cast<NimboGpioPin_t>(record[3]);
    }
    return 0;
}

int_t NimboOpalSetTimedAdc(const NimboOpalCtrl_t* pCtrl, uint32_t timeBetweenUs, NimboGpioPin_t gpioPin)
{
    if (!nimboOpalHasBoard(pCtrl))
    {
        return EIO;
    }
    if (std::ranges::find(opalTimedPins, gpioPin) == opalTimedPins.end() || timeBetweenUs < NM_OPAL_TIMED_MIN_US ||
        timeBetweenUs > NM_OPAL_TIMED_MAX_US)
    {
        return EINVAL;
    }
    // The longest interval is 65535 counts of the largest prescaler, so one
    // of them always fits.
    const uint8_t prescaler = *std::ranges::find_if(
        opalPrescalers, [&](uint8_t p) { return timeBetweenUs / (2U * p) <= opalTimedMaxCount; });
    const uint32_t count = timeBetweenUs / (2U * prescaler);
    const std::array<uint8_t, opalTimedLength> record = {static_cast<uint8_t>(count & 0xFF),
                                                         static_cast<uint8_t>(count >> 8), prescaler,
                                                         static_cast<uint8_t>(gpioPin)};
    return nimboOpalWrite(pCtrl, NMBC_ACT_OPAL_TIMED, record.data(), opalTimedLength);
}

int_t NimboOpalSetSamplingMode(const NimboOpalCtrl_t* pCtrl, NimboAdcStartAction_t action,
                               const NimboGpioCtrl_t* pGpioCtrl, NimboGpioPin_t gpioPin)
{
    if (!nimboOpalIsConstructed(pCtrl))
    {
        return EIO;
    }
    switch (action)
    {
    case NMAD_ADC_START:
        return NimboOpalSetAdcRunStop(pCtrl, 1);
    case NMAD_ADC_STOP:
        return NimboOpalSetAdcRunStop(pCtrl, 0);
    case NMAD_ADC_START_GPIO:
    {
        if (pGpioCtrl == nullptr || gpioPin >= NIMBO_GPIO_PIN_MAX)
        {
            return EINVAL;
        }
        const int_t error = NimboGpioSetPinValue(pGpioCtrl, gpioPin, 0);
        if (error != 0)
        {
            return error;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(opalConvstLowUs));
        return NimboGpioSetPinValue(pGpioCtrl, gpioPin, 1);
    }
    default:
        return EINVAL;
    }
}

int_t NimboOpalSetAdcRunStop(const NimboOpalCtrl_t* pCtrl, uint8_t runFlg)
{
    return nimboOpalWrite(pCtrl, NMBC_ACT_OPAL_RUN, &runFlg, 1);
}

int_t NimboOpalSaveSettings(const NimboOpalCtrl_t* pCtrl) { return nimboOpalWrite(pCtrl, NMBC_ACT_OPAL_SAVE, nullptr, 0); }

int_t NimboOpalSetDacLoadA(const NimboOpalCtrl_t* pCtrl, uint32_t value)
{
    return nimboOpalSetDacLoad(pCtrl, NMAD_DAC_LD_A, value, 0);
}

int_t NimboOpalSetDacLoadB(const NimboOpalCtrl_t* pCtrl, uint32_t value)
{
    return nimboOpalSetDacLoad(pCtrl, NMAD_DAC_LD_B, 0, value);
}

int_t NimboOpalSetDacLoadAB(const NimboOpalCtrl_t* pCtrl, uint32_t valueA, uint32_t valueB)
{
    return nimboOpalSetDacLoad(pCtrl, NMAD_DAC_LD_BOTH, valueA, valueB);
}

int_t NimboOpalShareConstruct(NimboOpalShare_t* pShare)
{
    if (pShare == nullptr)
    {
        return EIO;
    }
    pShare->constructedFlg = 0;
    pShare->count = 0;
    std::ranges::fill(pShare->rawReading, 0);
    const int_t error = pthread_mutex_init(&pShare->lock, nullptr);
    if (error == 0)
    {
        pShare->constructedFlg = 1;
    }
    return error;
}

int_t NimboOpalShareDestroy(NimboOpalShare_t* pShare)
{
    if (pShare == nullptr || pShare->constructedFlg != 1)
    {
        return EIO;
    }
    pShare->constructedFlg = 0;
    return pthread_mutex_destroy(&pShare->lock);
}

int_t NimboOpalAdcReadShared(const NimboOpalCtrl_t* pCtrl, NimboOpalShare_t* pShare)
{
    std::array<int32_t, NM_OPAL_ADC_CHANNELS> raw{};
    const int_t error = nimboOpalAdcFrame(pCtrl, raw.data());
    if (error != 0)
    {
        return error;
    }
    return nimboOpalShareLocked(pShare, [&](NimboOpalShare_t& share) {
        std::ranges::copy(raw, share.rawReading);
        ++share.count;
    });
}

int_t NimboOpalShareGet(NimboOpalShare_t* pShare, NimboOpalReadings_t* pReadings, uint_t* pCount)
{
    if (pReadings == nullptr)
    {
        return EIO;
    }
    return nimboOpalShareLocked(pShare, [&](const NimboOpalShare_t& share) {
        std::ranges::copy(share.rawReading, pReadings->rawReading);
        if (pCount != nullptr)
        {
            *pCount = share.count;
        }
    });
}
