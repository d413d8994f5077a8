// What the board drivers share, inside the library: one-call register
// transfers given as statuses, and the board-type check of a construction.
#pragma once

#include <cerrno>

#include "NimboAnalogueIo.h"
#include "NimboDataTypes.h"

// An SPI frame's result as a status: 0 when it moved all its length bytes,
// the positive error of a failed transfer, EIO for any other count.
int_t nimboDriverIoFrameStatus(int_t transferResult, uint_t length);

// One-call register transfers of exactly length bytes (ten-bit addressing
// off): 0 or the positive error.
int_t nimboDriverIoRead(uint_t i2cChannel, uint16_t i2cAddress, uint8_t reg, uint8_t* pData, uint_t length);
int_t nimboDriverIoWrite(uint_t i2cChannel, uint16_t i2cAddress, uint8_t reg, const uint8_t* pData, uint_t length);

// Reads the board's information block: its error as it is, ENODEV when the
// board's type (without the slave bit) is not boardType, else 0.
int_t nimboDriverIoCheckType(uint_t i2cChannel, uint16_t i2cAddress, uint8_t boardType);
// A driver's construction: the type check, and the record's flag set when
// it passes (cleared otherwise).
int_t nimboDriverIoConstruct(uint_t i2cChannel, uint16_t i2cAddress, uint8_t boardType, bool_t* pConstructedFlg);

// A board's calibration table: cleared, its first count entries given their
// defaults, then read from the board up to the first failure. 0 or that
// failure.
int_t nimboDriverIoLoadCalibrations(uint_t i2cChannel, uint16_t i2cAddress, NimboAnlCalibs_t* pTable, uint8_t count,
                                    int_t (*pGetDefault)(uint8_t, NimboAnlCalib_t*));
// One calibration into the table and onto the board.
int_t nimboDriverIoStoreCalibration(uint_t i2cChannel, uint16_t i2cAddress, NimboAnlCalibs_t* pTable,
                                    uint8_t calibNumber, const NimboAnlCalib_t& calibration);

// A board driver's calibration operations, for a control record with the
// board's `i2cChannel` and `i2cAddress`, its `calibrations` table and its
// `calibrationsLoadedFlg`, the record already checked.

// The calibration given its default (EINVAL for a number pGetDefault has
// none for); the table counts as loaded from then on.
template <typename Ctrl>
int_t nimboDriverIoDefaultCalibration(Ctrl* pCtrl, uint8_t calibNumber,
                                      int_t (*pGetDefault)(uint8_t, NimboAnlCalib_t*))
{
    NimboAnlCalib_t calibration{};
    if (pGetDefault(calibNumber, &calibration) != 0)
    {
        return EINVAL;
    }
    pCtrl->calibrationsLoadedFlg = 1;
    return nimboDriverIoStoreCalibration(pCtrl->i2cChannel, pCtrl->i2cAddress, &pCtrl->calibrations, calibNumber,
                                         calibration);
}

// The calibration set to the values given, marked set (EINVAL for a number
// of count or more).
template <typename Ctrl>
int_t nimboDriverIoSetCalibration(Ctrl* pCtrl, uint8_t count, uint8_t calibNumber, float_t zeroValue,
                                  float_t spanValue)
{
    if (calibNumber >= count)
    {
        return EINVAL;
    }
    return nimboDriverIoStoreCalibration(pCtrl->i2cChannel, pCtrl->i2cAddress, &pCtrl->calibrations, calibNumber,
                                         NimboAnlCalib_t{1, zeroValue, spanValue});
}
