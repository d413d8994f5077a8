/*
 * Turns I2C transfers, the board-type check and calibration access into statuses for the board
 * drivers: 0 or an error code. Nothing is kept here between calls; the channel, address,
 * constructed flag and calibration table all belong to the caller.
 */
#include "NimboDriverIo.h"

#include <cerrno>

#include "NimboBoardConfig.h"
#include "NimboI2c.h"
#include "NimboI2cRecord.h"

namespace
{
// A one-call transfer's result as a status: 0, or the positive error (the
// one-call transfers give EIO themselves for another length than asked).
int_t nimboDriverIoStatus(int_t transferResult) { return transferResult < 0 ? -transferResult : 0; }
}  // namespace

int_t nimboDriverIoFrameStatus(int_t transferResult, uint_t length)
{
    // The length must count the whole frame, control and register bytes included, not just the
    // value.
    return nimboI2cRecordResult(transferResult, length);
}

int_t nimboDriverIoRead(uint_t i2cChannel, uint16_t i2cAddress, uint8_t reg, uint8_t* pData, uint_t length)
{
    return nimboDriverIoStatus(
        NimboI2cRead(static_cast<NimboI2cChannel_t>(i2cChannel), i2cAddress, reg, pData, length, 0));
}

int_t nimboDriverIoWrite(uint_t i2cChannel, uint16_t i2cAddress, uint8_t reg, const uint8_t* pData, uint_t length)
{
    return nimboDriverIoStatus(
        NimboI2cWrite(static_cast<NimboI2cChannel_t>(i2cChannel), i2cAddress, reg, pData, length, 0));
}

int_t nimboDriverIoCheckType(uint_t i2cChannel, uint16_t i2cAddress, uint8_t boardType)
{
    NimboBcInfoSettings_t info{};
    const int_t error = NimboBoardConfigGetInfo(i2cChannel, i2cAddress, &info);
    if (error != 0)
    {
        return error;
    }
    // The mask is applied only to the board's side, so a boardType passed with bits outside
    // NMBC_TYP_MASK would never match.
    return (info.boardType & NMBC_TYP_MASK) == boardType ? 0 : ENODEV;
}

int_t nimboDriverIoConstruct(uint_t i2cChannel, uint16_t i2cAddress, uint8_t boardType, bool_t* pConstructedFlg)
{
    // The flag is written on both outcomes, so a failed repeat construction also clears one set
    // earlier.
    const int_t error = nimboDriverIoCheckType(i2cChannel, i2cAddress, boardType);
    *pConstructedFlg = error == 0 ? 1 : 0;
    return error;
}

int_t nimboDriverIoLoadCalibrations(uint_t i2cChannel, uint16_t i2cAddress, NimboAnlCalibs_t* pTable, uint8_t count,
                                    int_t (*pGetDefault)(uint8_t, NimboAnlCalib_t*))
{
    *pTable = NimboAnlCalibs_t{};
    // All defaults go in before the first board read, so entries never reached after a failure
    // hold defaults and not zeros. The count is not checked against the table's size.
    for (uint8_t number = 0; number < count; ++number)
    {
        pGetDefault(number, &pTable->calibration[number]);
    }
    for (uint8_t number = 0; number < count; ++number)
    {
        const int_t error = NimboAnlIoGetCalibration(i2cChannel, i2cAddress, number, &pTable->calibration[number]);
        if (error != 0)
        {
            // With a count of 4 and a failure at number 2, entries 0 and 1 come from the board and
            // entry 3 keeps its default.
            return error;
        }
    }
    return 0;
}

int_t nimboDriverIoStoreCalibration(uint_t i2cChannel, uint16_t i2cAddress, NimboAnlCalibs_t* pTable,
                                    uint8_t calibNumber, const NimboAnlCalib_t& calibration)
{
    // The table changes first, so it holds the new calibration even when the board write fails.
    // The number is not checked here and must be within the table.
    pTable->calibration[calibNumber] = calibration;
    return NimboAnlIoSetCalibration(i2cChannel, i2cAddress, calibNumber, &calibration);
}
