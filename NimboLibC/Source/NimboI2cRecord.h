// Whole-record transfers on an open I2C access, shared by the board
// library's register protocols (configuration and programming). Internal to
// the library.
#pragma once

#include <cerrno>

#include "NimboI2c.h"

// Constructs the record and opens the channel at the 7-bit address: 0 or
// the errno of the open.
inline int_t nimboI2cRecordOpen(NimboI2cCtrl_t* pCtrl, uint_t i2cChannel, uint16_t i2cAddress)
{
    NimboI2cConstruct(pCtrl);
    return NimboI2cOpen(pCtrl, i2cChannel, i2cAddress, 0);
}

// A transfer of exactly length bytes: 0, the negated transfer error, or EIO
// for another count.
inline int_t nimboI2cRecordResult(int_t count, uint_t length)
{
    if (count < 0)
    {
        return -count;
    }
    return static_cast<uint_t>(count) == length ? 0 : EIO;
}

inline int_t nimboI2cRecordRead(const NimboI2cCtrl_t* pCtrl, uint8_t reg, uint8_t* pData, uint_t length)
{
    return nimboI2cRecordResult(NimboI2cReadReg(pCtrl, reg, pData, length), length);
}

inline int_t nimboI2cRecordWrite(const NimboI2cCtrl_t* pCtrl, uint8_t reg, const uint8_t* pData, uint_t length)
{
    return nimboI2cRecordResult(NimboI2cWriteReg(pCtrl, reg, pData, length), length);
}
