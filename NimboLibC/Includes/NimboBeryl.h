// The BERYL serial and CAN board's own setting: full or half duplex for its
// RS-485 interface, kept in its EEPROM on request. Each operation is one
// call: open, one register transfer, close.
#pragma once

#include "NimboBoardCommon.h"

typedef enum : uint8_t
{
    NMBC_ACT_BERYL_FH = NMBC_ACT_APP_START,  // 0 full duplex, 1 half duplex
    NMBC_ACT_BERYL_SAVE = 33,
    NMBC_ACT_BERYL_MAX = 34,
} nimboBcBerylAction_t;

typedef struct
{
    bool_t constructedFlg;
    uint16_t i2cAddress;  // 0: not set
    uint_t i2cChannel;
} NimboBerylCtrl_t;

// All give 0 or a positive errno: EIO for a missing or unconstructed record
// or address 0, ENODEV when the board is of another type, else the I2C
// layer's error.
int_t NimboBerylConstruct(NimboBerylCtrl_t* pCtrl, uint_t i2cChannel, uint16_t i2cAddress);
// The byte as the board sends it; 0 when the read fails.
int_t NimboBerylGetFullHalfDuplex(const NimboBerylCtrl_t* pCtrl, uint8_t* pFhFlg);
int_t NimboBerylSetFullHalfDuplex(const NimboBerylCtrl_t* pCtrl, uint8_t fhFlg);
int_t NimboBerylSaveSettings(const NimboBerylCtrl_t* pCtrl);
