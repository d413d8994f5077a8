// What the board drivers share, inside the library: one-call register
// transfers given as statuses, and the board-type check of a construction.
#pragma once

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
