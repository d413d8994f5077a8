// The boards' configuration registers over an open I2C access, one register
// exchange per call.
#pragma once

#include "NimboBoardCommon.h"
#include "NimboI2c.h"

typedef struct
{
    NimboI2cCtrl_t i2cCtrl;
} NimboConfigCtrl_t;

// All return 0 or a positive errno; a transfer of the wrong length is EIO.
int_t NimboConfigInitialise(NimboConfigCtrl_t* pCtrl, uint_t i2cChannel, uint16_t i2cAddress);
int_t NimboConfigClose(NimboConfigCtrl_t* pCtrl);

int_t NimboConfigGetInfo(const NimboConfigCtrl_t* pCtrl, NimboBcInfoSettings_t* pSettings);
int_t NimboConfigGetInfoSlave(const NimboConfigCtrl_t* pCtrl, NimboBcInfoSettings_t* pSettings);
int_t NimboConfigSetInfoSlave(const NimboConfigCtrl_t* pCtrl);

int_t NimboConfigGetCe0(const NimboConfigCtrl_t* pCtrl, NimboBcCeSettings_t* pSettings);
int_t NimboConfigGetCe1(const NimboConfigCtrl_t* pCtrl, NimboBcCeSettings_t* pSettings);
int_t NimboConfigSetCe0(const NimboConfigCtrl_t* pCtrl, const NimboBcCeSettings_t* pSettings);
int_t NimboConfigSetCe1(const NimboConfigCtrl_t* pCtrl, const NimboBcCeSettings_t* pSettings);

int_t NimboConfigGetIrqs(const NimboConfigCtrl_t* pCtrl, NimboBcIrqSettings_t* pSettings);
int_t NimboConfigSetIrqs(const NimboConfigCtrl_t* pCtrl, const NimboBcIrqSettings_t* pSettings);

int_t NimboConfigGetBoardSpecific(const NimboConfigCtrl_t* pCtrl, NimboBcSpecificSettings_t* pSettings);
int_t NimboConfigSetBoardSpecific(const NimboConfigCtrl_t* pCtrl, const NimboBcSpecificSettings_t* pSettings);
