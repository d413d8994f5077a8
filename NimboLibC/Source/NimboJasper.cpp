/*
 * Operates a power supply board over I2C, with one register for each kind of request:
 * measurements, pin numbers, fan, power, watchdog and saving. Constructing fills the control
 * record with the channel and address that later calls use, and those calls return EIO while the
 * record is not usable. Measurements take two steps: NimboJasperGetReadings stores raw counts in
 * the record, then NimboJasperRawToEng converts them with the calibrations held there, so these
 * have to be loaded beforehand. The settings are packed into bytes and leave through
 * nimboJasperWrite.
 */
#include "NimboJasper.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>

#include "NimboConvert.h"
#include "NimboDriverIo.h"
#include "NimboLittleEndian.h"

namespace
{
// One status byte, four 16-bit measurements, a 16-bit power cycle count, two single-byte counts
// and two more 16-bit measurements: 1 + 8 + 2 + 2 + 4 = 17.
constexpr uint_t jasperLenReadings = 17;
constexpr uint_t jasperLenOnOff = 8;
constexpr uint_t jasperLenWatchdog = 2;
constexpr uint_t jasperLenGpio = 6;

// The board's factory calibrations, as the bit patterns it stores.
struct nimboJasperDefault_t
{
    uint32_t zeroBits;
    uint32_t spanBits;
};
// Indexed by the NM_JASPER_MEASURE_ numbers, so the rows must stay in that order.
constexpr std::array<nimboJasperDefault_t, NM_JASPER_MEASURE_MAX> nimboJasperDefaults = {{
    {0x00000000, 0x3D6D9168},  // V1: 0.058
    {0x00000000, 0x3D6D9168},  // V2
    {0x00000000, 0x3D6D9168},  // V+
    {0x00000000, 0x3BB64812},  // 5 V: 0.0055627907
    {0xC2E10000, 0x3BA3D70A},  // 5 V current: -112.5, 0.005
    {0x00000000, 0x3F800000},  // temperature: 1.0, not used by the conversion
}};

// The thermistor: 10 kOhm at 25 degrees with beta 3950, below 30 kOhm from
// 3.3 V, counted in 2 mV steps.
constexpr double_t jasperNtcVoltsPerCount = 0.002;
constexpr double_t jasperNtcSupplyVolts = 3.3;
constexpr double_t jasperNtcDividerOhms = 30000.0;
constexpr double_t jasperNtcOhmsAt25C = 10000.0;
constexpr double_t jasperNtcBeta = 3950.0;

bool nimboJasperIsUsable(const NimboJasperCtrl_t* pCtrl)
{
    return pCtrl != nullptr && pCtrl->constructedFlg == 1 && pCtrl->i2cAddress != 0;
}

// The record is checked here, null included, so the setters can pass theirs on without a test of
// their own.
int_t nimboJasperWrite(const NimboJasperCtrl_t* pCtrl, uint8_t reg, const uint8_t* pData, uint_t length)
{
    if (!nimboJasperIsUsable(pCtrl))
    {
        return EIO;
    }
    return nimboDriverIoWrite(pCtrl->i2cChannel, pCtrl->i2cAddress, reg, pData, length);
}

// Counts at or beyond the divider's 3.3 V give a negative resistance, and so
// a NaN from the thermistor conversion.
double_t nimboJasperNtcToEng(uint32_t rawValue)
{
    const double_t volts = rawValue * jasperNtcVoltsPerCount;
    // The current through the divider is the voltage left for the 30 kOhm resistor divided by its
    // resistance, and the thermistor's resistance is its own voltage divided by that current. A
    // raw value of 550 is 1.1 V, which leaves 2.2 V and about 73.3 microamperes, so the result is
    // 15000 ohms.
    const double_t ohms = volts / ((jasperNtcSupplyVolts - volts) / jasperNtcDividerOhms);
    return NimboConvertNtcOhmsToDegC(ohms, jasperNtcOhmsAt25C, 0.0, jasperNtcBeta, 0.0);
}
}  // namespace

// Resets the whole record, so readings and calibrations from an earlier use are gone and must be
// fetched again.
int_t NimboJasperConstruct(NimboJasperCtrl_t* pCtrl, uint_t i2cChannel, uint16_t i2cAddress)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    *pCtrl = NimboJasperCtrl_t{};
    pCtrl->i2cChannel = i2cChannel;
    pCtrl->i2cAddress = i2cAddress;
    // The flag that nimboJasperIsUsable tests is left to this call, which gets its address.
    return nimboDriverIoConstruct(i2cChannel, i2cAddress, NMBC_TYP_JASPER, &pCtrl->constructedFlg);
}

int_t NimboJasperGetReadings(NimboJasperCtrl_t* pCtrl)
{
    if (!nimboJasperIsUsable(pCtrl))
    {
        return EIO;
    }
    NimboJasperReadings_t& readings = pCtrl->readings;
    // Cleared before the transfer, so a failed read cannot leave old values that pass for new
    // ones. The converted values are reset too, which is why NimboJasperRawToEng has to follow
    // each successful read.
    readings = NimboJasperReadings_t{};
    std::array<uint8_t, jasperLenReadings> block{};
    const int_t error = nimboDriverIoRead(pCtrl->i2cChannel, pCtrl->i2cAddress, NMBC_ACT_JASPER_READINGS,
                                          block.data(), jasperLenReadings);
    if (error != 0)
    {
        return error;
    }
    readings.supplyStatus = block[0];
    // The 16-bit values arrive low byte first: 0x2C at offset 1 and 0x01 at offset 2 make 0x012C,
    // or 300. The block does not follow the order of the measurement numbers; the temperature sits
    // at 7, ahead of the 5 V pair at 13 and 15.
    readings.rawReading[NM_JASPER_MEASURE_V1] = NimboLeGet16(&block[1]);
    readings.rawReading[NM_JASPER_MEASURE_V2] = NimboLeGet16(&block[3]);
    readings.rawReading[NM_JASPER_MEASURE_VP] = NimboLeGet16(&block[5]);
    readings.rawReading[NM_JASPER_MEASURE_BRD_TEMP] = NimboLeGet16(&block[7]);
    readings.powerCycles = NimboLeGet16(&block[9]);
    readings.powerCyclesWdog = block[11];
    readings.powerCyclesOverTemp = block[12];
    readings.rawReading[NM_JASPER_MEASURE_5V] = NimboLeGet16(&block[13]);
    readings.rawReading[NM_JASPER_MEASURE_5I] = NimboLeGet16(&block[15]);
    return 0;
}

int_t NimboJasperRawToEng(NimboJasperCtrl_t* pCtrl)
{
    if (!nimboJasperIsUsable(pCtrl))
    {
        return EIO;
    }
    NimboJasperReadings_t& readings = pCtrl->readings;
    // The loop relies on the board temperature being numbered after the calibrated measurements.
    // The temperature goes through the thermistor formula below instead, and its calibration is
    // not used.
    for (uint_t measure = NM_JASPER_MEASURE_V1; measure < NM_JASPER_MEASURE_BRD_TEMP; ++measure)
    {
        readings.engReading[measure] = NimboAnlIoRaw32ToEng(static_cast<uint32_t>(readings.rawReading[measure]), 0,
                                                            &pCtrl->calibrations.calibration[measure]);
    }
    readings.engReading[NM_JASPER_MEASURE_BRD_TEMP] =
        nimboJasperNtcToEng(static_cast<uint32_t>(readings.rawReading[NM_JASPER_MEASURE_BRD_TEMP]));
    return 0;
}

// Needs no control record, because it is also handed as a callback to the shared calibration
// routines. The range check protects the table lookup.
int_t NimboJasperGetDefaultCalibration(uint8_t calibNumber, NimboAnlCalib_t* pCalibration)
{
    if (pCalibration == nullptr)
    {
        return EIO;
    }
    if (calibNumber >= NM_JASPER_MEASURE_MAX)
    {
        return EINVAL;
    }
    pCalibration->setFlg = 0;
    // bit_cast keeps the 32 bits and does not convert the number. 0xC2E10000 has the sign set,
    // exponent 133 - 127 = 6 and significand 1.7578125, so it is -1.7578125 * 64 = -112.5.
    pCalibration->zero = std::bit_cast<float_t>(nimboJasperDefaults[calibNumber].zeroBits);
    pCalibration->span = std::bit_cast<float_t>(nimboJasperDefaults[calibNumber].spanBits);
    return 0;
}

int_t NimboJasperGetCalibrations(NimboJasperCtrl_t* pCtrl)
{
    if (!nimboJasperIsUsable(pCtrl))
    {
        return EIO;
    }
    return nimboDriverIoLoadCalibrations(pCtrl->i2cChannel, pCtrl->i2cAddress, &pCtrl->calibrations,
                                         NM_JASPER_MEASURE_MAX, NimboJasperGetDefaultCalibration);
}

int_t NimboJasperDefaultCalibration(NimboJasperCtrl_t* pCtrl, uint8_t calibNumber)
{
    if (!nimboJasperIsUsable(pCtrl))
    {
        return EIO;
    }
    return nimboDriverIoDefaultCalibration(pCtrl, calibNumber, NimboJasperGetDefaultCalibration);
}

int_t NimboJasperSetCalibration(NimboJasperCtrl_t* pCtrl, uint8_t calibNumber, float_t zeroValue, float_t spanValue)
{
    if (!nimboJasperIsUsable(pCtrl))
    {
        return EIO;
    }
    return nimboDriverIoSetCalibration(pCtrl, NM_JASPER_MEASURE_MAX, calibNumber, zeroValue, spanValue);
}

int_t NimboJasperSetFanState(const NimboJasperCtrl_t* pCtrl, uint8_t stateFlg)
{
    // The state byte goes out as given, without being reduced to 0 or 1.
    return nimboJasperWrite(pCtrl, NMBC_ACT_JASPER_FAN_CTRL, &stateFlg, 1);
}

int_t NimboJasperSetPowerOnOff(const NimboJasperCtrl_t* pCtrl, uint32_t onDelaySecs, uint32_t offDelaySecs)
{
    std::array<uint8_t, jasperLenOnOff> delays{};
    // The on delay fills bytes 0 to 3 and the off delay bytes 4 to 7, both low byte first: 300
    // seconds become 2C 01 00 00.
    NimboLePut32(&delays[0], onDelaySecs);
    NimboLePut32(&delays[4], offDelaySecs);
    return nimboJasperWrite(pCtrl, NMBC_ACT_JASPER_ON_OFF_PARAMS, delays.data(), jasperLenOnOff);
}

int_t NimboJasperSetV2(const NimboJasperCtrl_t* pCtrl, uint8_t v2OnFlg, uint8_t v1GtV2OnFlg)
{
    // Only the exact value 1 sets a bit; any other value, such as 2, counts as off. Both flags at
    // 1 give 0x03.
    const uint8_t control = static_cast<uint8_t>((v2OnFlg == 1 ? 0x01 : 0x00) | (v1GtV2OnFlg == 1 ? 0x02 : 0x00));
    return nimboJasperWrite(pCtrl, NMBC_ACT_JASPER_V2_CTRL, &control, 1);
}

int_t NimboJasperSetWatchdog(const NimboJasperCtrl_t* pCtrl, uint8_t time, uint8_t signalTime)
{
    const std::array<uint8_t, jasperLenWatchdog> times = {time, signalTime};
    return nimboJasperWrite(pCtrl, NMBC_ACT_JASPER_WATCHDOG, times.data(), jasperLenWatchdog);
}

int_t NimboJasperWatchdogReset(const NimboJasperCtrl_t* pCtrl)
{
    // The register number alone is the command, so no data bytes follow it.
    return nimboJasperWrite(pCtrl, NMBC_ACT_JASPER_WATCHDOG_RESET, nullptr, 0);
}

int_t NimboJasperGetGpioPins(const NimboJasperCtrl_t* pCtrl, uint8_t* pV1Gpio, uint8_t* pPwrOnOffGpio,
                             uint8_t* pWdogGpio, uint8_t* pSigWdogGpio, uint8_t* pCpuFanGpio, uint8_t* pPwrOffGpio)
{
    // The array order is the byte order of the register and must match the one in
    // NimboJasperSetGpioPins. Collecting the pointers also lets one search reject a null among
    // them before anything is written.
    const std::array<uint8_t*, jasperLenGpio> outputs = {pV1Gpio,      pPwrOnOffGpio, pWdogGpio,
                                                         pSigWdogGpio, pCpuFanGpio,   pPwrOffGpio};
    if (!nimboJasperIsUsable(pCtrl) || std::find(outputs.begin(), outputs.end(), nullptr) != outputs.end())
    {
        return EIO;
    }
    *pV1Gpio = 0;
    *pPwrOnOffGpio = 0;
    *pWdogGpio = 0;
    // The bytes land in a local array first, so pin numbers reach the caller only after a read
    // without error.
    std::array<uint8_t, jasperLenGpio> pins{};
    const int_t error =
        nimboDriverIoRead(pCtrl->i2cChannel, pCtrl->i2cAddress, NMBC_ACT_JASPER_GPIO, pins.data(), jasperLenGpio);
    if (error != 0)
    {
        return error;
    }
    for (uint_t index = 0; index < jasperLenGpio; ++index)
    {
        *outputs[index] = pins[index];
    }
    return 0;
}

int_t NimboJasperSetGpioPins(const NimboJasperCtrl_t* pCtrl, uint8_t v1Gpio, uint8_t pwrOnOffGpio, uint8_t wdogGpio,
                             uint8_t sigWdogGpio, uint8_t cpuFanGpio, uint8_t pwrOffGpio)
{
    const std::array<uint8_t, jasperLenGpio> pins = {v1Gpio, pwrOnOffGpio, wdogGpio, sigWdogGpio, cpuFanGpio, pwrOffGpio};
    return nimboJasperWrite(pCtrl, NMBC_ACT_JASPER_GPIO, pins.data(), jasperLenGpio);
}

int_t NimboJasperSaveSettings(const NimboJasperCtrl_t* pCtrl)
{
    return nimboJasperWrite(pCtrl, NMBC_ACT_JASPER_SAVE, nullptr, 0);
}
