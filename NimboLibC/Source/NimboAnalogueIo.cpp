/*
 * Reads and writes a board's analogue calibration records over I2C and turns raw readings into
 * engineering values with them. Reading is a pair of transfers: the calibration number is written
 * to select the record, then the values register is read and its echoed number checked. Writing
 * first fetches the word of set bits, so that storing one record keeps the bits of the others. The
 * conversion works on a record in memory and touches no bus.
 */
#include "NimboAnalogueIo.h"

#include <array>
#include <bit>
#include <cerrno>
#include <limits>

#include "NimboBoardCommon.h"
#include "NimboDriverIo.h"
#include "NimboLittleEndian.h"

namespace
{
// The record on the wire, register 24 in both directions; register 23 holds
// the set-bits word alone.
constexpr uint_t calibOffsetNumber = 0;
constexpr uint_t calibOffsetSetBits = 1;
constexpr uint_t calibOffsetZero = 5;
constexpr uint_t calibOffsetSpan = 9;
// Number, set bits, zero and span: 1 + 4 + 4 + 4 = 13 bytes.
constexpr uint_t calibLenRecord = 13;
constexpr uint_t calibLenSetBits = 4;

typedef std::array<uint8_t, calibLenRecord> nimboAnlIoWire_t;
}  // namespace

int_t NimboAnlIoGetCalibration(uint_t i2cChannel, uint16_t i2cAddress, uint8_t calibNumber,
                               NimboAnlCalib_t* pCalibValue)
{
    if (calibNumber >= NMANL_CALIB_MAX)
    {
        return EINVAL;
    }
    if (pCalibValue == nullptr)
    {
        return EIO;
    }
    int_t error = nimboDriverIoWrite(i2cChannel, i2cAddress, NMBC_ACT_CONFIG_CALIB_NUMBER, &calibNumber, 1);
    if (error != 0)
    {
        return error;
    }
    // From here on a failure leaves a neutral record, zero 0 and span 1, which converts a raw
    // value to itself. The earlier returns leave the caller's record as it was.
    pCalibValue->setFlg = 0;
    pCalibValue->zero = 0.0F;
    pCalibValue->span = 1.0F;

    nimboAnlIoWire_t wire{};
    error = nimboDriverIoRead(i2cChannel, i2cAddress, NMBC_ACT_CONFIG_CALIB_VALUES, wire.data(), calibLenRecord);
    if (error != 0)
    {
        return error;
    }
    // The echo tells a record of another selection (another program's, say)
    // from the one asked for.
    if (wire[calibOffsetNumber] != calibNumber)
    {
        return EINVAL;
    }
    pCalibValue->zero = std::bit_cast<float_t>(NimboLeGet32(&wire[calibOffsetZero]));
    pCalibValue->span = std::bit_cast<float_t>(NimboLeGet32(&wire[calibOffsetSpan]));
    // One bit per calibration number: with number 3 and the word 0x0A, 0x0A >> 3 is 1, so the flag
    // becomes 1.
    pCalibValue->setFlg = (NimboLeGet32(&wire[calibOffsetSetBits]) >> calibNumber) & 1U;
    return 0;
}

int_t NimboAnlIoSetCalibration(uint_t i2cChannel, uint16_t i2cAddress, uint8_t calibNumber,
                               const NimboAnlCalib_t* pCalibValue)
{
    if (calibNumber >= NMANL_CALIB_MAX)
    {
        return EINVAL;
    }
    if (pCalibValue == nullptr)
    {
        return EIO;
    }
    std::array<uint8_t, calibLenSetBits> setBitsWire{};
    const int_t error =
        nimboDriverIoRead(i2cChannel, i2cAddress, NMBC_ACT_CONFIG_CALIB_SETBITS, setBitsWire.data(), calibLenSetBits);
    if (error != 0)
    {
        return error;
    }
    const uint32_t ownBit = 1U << calibNumber;
    uint32_t setBits = NimboLeGet32(setBitsWire.data());
    // A flag of exactly 1 sets the bit, any other value clears it. Number 2 added to 0b1001 gives
    // 0b1101.
    setBits = pCalibValue->setFlg == 1 ? (setBits | ownBit) : (setBits & ~ownBit);

    nimboAnlIoWire_t wire{};
    wire[calibOffsetNumber] = calibNumber;
    NimboLePut32(&wire[calibOffsetSetBits], setBits);
    NimboLePut32(&wire[calibOffsetZero], std::bit_cast<uint32_t>(pCalibValue->zero));
    NimboLePut32(&wire[calibOffsetSpan], std::bit_cast<uint32_t>(pCalibValue->span));
    return nimboDriverIoWrite(i2cChannel, i2cAddress, NMBC_ACT_CONFIG_CALIB_VALUES, wire.data(), calibLenRecord);
}

double_t NimboAnlIoRaw32ToEng(uint32_t rawValue, uint8_t signedFlg, const NimboAnlCalib_t* pCalibValue)
{
    if (pCalibValue == nullptr)
    {
        return std::numeric_limits<double_t>::quiet_NaN();
    }
    // The signed reading takes 0xFFFFFFFF as -1, the unsigned one as 4294967295.
    const double_t raw =
        signedFlg == 1 ? static_cast<double_t>(static_cast<int32_t>(rawValue)) : static_cast<double_t>(rawValue);
    // The zero is added before scaling, so it is in raw units: zero -100, span 0.5 and raw 300
    // give 100. The record's setFlg is not consulted.
    return static_cast<double_t>(pCalibValue->span) * (static_cast<double_t>(pCalibValue->zero) + raw);
}
