// What the board drivers share, inside the library: one-call register
// transfers given as statuses, and the board-type check of a construction.
#pragma once

#include "NimboDataTypes.h"

// A one-call transfer's result as a status: 0, or the positive error (EIO
// for a transfer of another length than asked).
int_t nimboDriverIoStatus(int_t transferResult);

// One-call register transfers of exactly length bytes (ten-bit addressing
// off): 0 or the positive error.
int_t nimboDriverIoRead(uint_t i2cChannel, uint16_t i2cAddress, uint8_t reg, uint8_t* pData, uint_t length);
int_t nimboDriverIoWrite(uint_t i2cChannel, uint16_t i2cAddress, uint8_t reg, const uint8_t* pData, uint_t length);

// Reads the board's information block: its error as it is, ENODEV when the
// board's type (without the slave bit) is not boardType, else 0.
int_t nimboDriverIoCheckType(uint_t i2cChannel, uint16_t i2cAddress, uint8_t boardType);
