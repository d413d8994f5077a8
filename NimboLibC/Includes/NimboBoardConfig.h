// One-call configuration exchanges by bus and 7-bit address: each opens the
// bus device, does one register exchange and closes it again.
#pragma once

#include "NimboConfig.h"

int_t NimboBoardConfigGetInfo(uint_t i2cChannel, uint16_t i2cAddress, NimboBcInfoSettings_t* pSettings);
int_t NimboBoardConfigGetInfoSlave(uint_t i2cChannel, uint16_t i2cAddress, NimboBcInfoSettings_t* pSettings);
// Takes no record and returns only a status; the slave's information is fetched by a separate
// call.
int_t NimboBoardConfigRequestInfoSlave(uint_t i2cChannel, uint16_t i2cAddress);

int_t NimboBoardConfigGetCe0(uint_t i2cChannel, uint16_t i2cAddress, NimboBcCeSettings_t* pSettings);
int_t NimboBoardConfigGetCe1(uint_t i2cChannel, uint16_t i2cAddress, NimboBcCeSettings_t* pSettings);
// Sends a whole record, so changing one field starts from the getter's copy; the device is closed
// between the two calls, so another writer can slip in.
int_t NimboBoardConfigSetCe0(uint_t i2cChannel, uint16_t i2cAddress, const NimboBcCeSettings_t* pSettings);
int_t NimboBoardConfigSetCe1(uint_t i2cChannel, uint16_t i2cAddress, const NimboBcCeSettings_t* pSettings);

int_t NimboBoardConfigGetIrqs(uint_t i2cChannel, uint16_t i2cAddress, NimboBcIrqSettings_t* pSettings);
// One record holds both interrupt lines, so setting one also rewrites the other.
int_t NimboBoardConfigSetIrqs(uint_t i2cChannel, uint16_t i2cAddress, const NimboBcIrqSettings_t* pSettings);

// Eight plain bytes: the type gives them no layout.
int_t NimboBoardConfigGetBoardSpecific(uint_t i2cChannel, uint16_t i2cAddress, NimboBcSpecificSettings_t* pSettings);
int_t NimboBoardConfigSetBoardSpecific(uint_t i2cChannel, uint16_t i2cAddress,
                                       const NimboBcSpecificSettings_t* pSettings);
