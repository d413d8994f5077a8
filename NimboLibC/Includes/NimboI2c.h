// Register access to devices on the Pi's I2C buses through i2c-dev.
#pragma once

#include "NimboDataTypes.h"

typedef enum : uint_t
{
    NIMBO_I2C_CHAN_0 = 0,
    NIMBO_I2C_CHAN_1 = 1,
    NIMBO_I2C_CHAN_2 = 2,
    NIMBO_I2C_CHAN_3 = 3,
    NIMBO_I2C_CHAN_4 = 4,
    NIMBO_I2C_CHAN_5 = 5,
    NIMBO_I2C_CHAN_MAX = 6,
} NimboI2cChannel_t;

// Largest data block of one transfer.
constexpr uint_t NIMBO_I2C_BLOCK_MAX = 32;

typedef struct
{
    bool_t configuredFlg;
    int_t handle;
    uint_t address;
    uint_t channel;
    uint_t tenBitAddr;
    ulong_t functions;
} NimboI2cCtrl_t;

// Control-record operations: 0 or a positive errno.
int_t NimboI2cConstruct(NimboI2cCtrl_t* pCtrl);
int_t NimboI2cOpen(NimboI2cCtrl_t* pCtrl, uint_t channel, uint16_t address, uint_t tenBitAddr);
int_t NimboI2cClose(NimboI2cCtrl_t* pCtrl);

// Register transfers on an open record: bytes transferred or a negative errno.
int_t NimboI2cReadReg(const NimboI2cCtrl_t* pCtrl, uint8_t devReg, uint8_t* pData, uint_t length);
int_t NimboI2cWriteReg(const NimboI2cCtrl_t* pCtrl, uint8_t devReg, const uint8_t* pData, uint_t length);

// One-shot transfers (open, address, transfer, close): length or a negative errno.
int_t NimboI2cRead(NimboI2cChannel_t channel, uint16_t i2cAddress, uint8_t devReg, uint8_t* pData, uint_t length,
                   uint_t tenBitAddr);
int_t NimboI2cWrite(NimboI2cChannel_t channel, uint16_t i2cAddress, uint8_t devReg, const uint8_t* pData,
                    uint_t length, uint_t tenBitAddr);
