// One-call bootloader operations by bus and 7-bit address: each opens the
// bus device, waits (NimboProgramWaitBusy with waitMS) until the bootloader
// is idle, makes one step and closes the device again, whatever happened.
#pragma once

#include "NimboProgram.h"

// Writes the unlock sequence to register 0, or with relockFlg 1 ten zero
// bytes, which lock the bootloader again. No wait before, no pause after.
int_t NimboBoardProgramUnlock(uint_t i2cChannel, uint16_t i2cAddress, bool_t relockFlg);
int_t NimboBoardProgramRunBoot(uint_t i2cChannel, uint16_t i2cAddress, int_t waitMS);
int_t NimboBoardProgramRunApp(uint_t i2cChannel, uint16_t i2cAddress, int_t waitMS);
int_t NimboBoardProgramSelectMaster(uint_t i2cChannel, uint16_t i2cAddress, int_t waitMS);
int_t NimboBoardProgramSelectSlave(uint_t i2cChannel, uint16_t i2cAddress, int_t waitMS);
// Pauses 100 ms after closing, also after a failure.
int_t NimboBoardProgramInvalidateApp(uint_t i2cChannel, uint16_t i2cAddress, int_t waitMS);
int_t NimboBoardProgramReadAppHeader(uint_t i2cChannel, uint16_t i2cAddress, NimboBcPgmAppHeader_t* pHeader,
                                     int_t waitMS);
int_t NimboBoardProgramReadConfigFuses(uint_t i2cChannel, uint16_t i2cAddress, NimboBcPgmConfigFuses_t* pConfig,
                                       int_t waitMS);
// Pause 50 ms (header) or 100 ms (fuses) before closing, also after a failure.
int_t NimboBoardProgramWriteAppHeader(uint_t i2cChannel, uint16_t i2cAddress, const NimboBcPgmAppHeader_t* pHeader,
                                      int_t waitMS);
int_t NimboBoardProgramWriteConfigFuses(uint_t i2cChannel, uint16_t i2cAddress, const NimboBcPgmConfigFuses_t* pConfig,
                                        int_t waitMS);
// 256 bytes at pData; slavePicFlg 1 (exactly) relays the block through the
// main microcontroller to its slave. The write pauses 20 ms before closing,
// also after a failure.
int_t NimboBoardProgramReadMemoryBlock(uint_t i2cChannel, uint16_t i2cAddress, uint8_t* pData, uint32_t address,
                                       int_t waitMS, bool_t slavePicFlg);
int_t NimboBoardProgramWriteMemoryBlock(uint_t i2cChannel, uint16_t i2cAddress, const uint8_t* pData, uint32_t address,
                                        int_t waitMS, bool_t slavePicFlg);
