// The boards' bootloader over an open I2C access: one function per register
// transfer or block command. Every multi-byte value on the wire is
// little-endian.
#pragma once

#include "NimboBoardCommon.h"
#include "NimboI2c.h"
#include "NimboProgramKeys.h"

// Block control commands, byte 0 of register 1.
typedef enum : uint8_t
{
    NMBC_PGM_CMD_READ_BLOCK = 1,
    NMBC_PGM_CMD_WRITE_BLOCK = 2,
    NMBC_PGM_CMD_XFER_BLOCK = 3,
    NMBC_PGM_CMD_INVALIDATE = 4,
    NMBC_PGM_CMD_RUN_APP = 5,
    NMBC_PGM_CMD_RUN_BOOT = 6,
    NMBC_PGM_CMD_READ_CONFIG = 7,
    NMBC_PGM_CMD_READ_HEADER = 9,
    NMBC_PGM_CMD_SET_TARGET = 11,
    NMBC_PGM_CMD_READ_TRANSFER = 12,
    NMBC_PGM_CMD_WRITE_TRANSFER = 13,
} NimboBcPgmCommand_t;

// The address of NMBC_PGM_CMD_SET_TARGET.
constexpr uint32_t NMBC_PGM_TARGET_MASTER = 0;
constexpr uint32_t NMBC_PGM_TARGET_SLAVE = 1;

// A memory block, moved through the transfer buffer in chunks.
constexpr uint_t NMBC_PGM_BLOCK_SIZE = 256;
constexpr uint_t NMBC_PGM_CHUNK_SIZE = 32;
constexpr uint_t NMBC_PGM_CHUNKS = NMBC_PGM_BLOCK_SIZE / NMBC_PGM_CHUNK_SIZE;
// Lengths on the wire.
constexpr uint_t NMBC_LEN_PGM_COMMAND = 4;
constexpr uint_t NMBC_LEN_PGM_CONFIG = 12;
constexpr uint_t NMBC_LEN_PGM_APP_HEADER = 14;
constexpr uint_t NMBC_LEN_PGM_STATUS = 1;
constexpr uint_t NMBC_PGM_CONFIG_WORDS = 6;
// Bit 0 of the status byte: the bootloader is busy.
constexpr uint8_t NMBC_PGM_STATUS_BUSY = 0x01;
// The period of NimboProgramWaitBusy's status reads.
constexpr int_t NMBC_PGM_POLL_MS = 10;

// The application header the bootloader keeps with the application.
typedef struct
{
    uint16_t appCrc;      // sent as the record holds it
    uint16_t appCrcCalc;  // the board's own check value: read back, never sent
    uint32_t appSize;     // only its low 16 bits travel
    uint32_t appStart;
    uint32_t appSignature;
} NimboBcPgmAppHeader_t;

// The configuration fuse bytes in address order, the lower address in each
// word's low byte.
typedef struct
{
    uint16_t configFuses[NMBC_PGM_CONFIG_WORDS];
} NimboBcPgmConfigFuses_t;

typedef struct
{
    NimboI2cCtrl_t i2cCtrl;
} NimboProgramCtrl_t;

// All return 0 or a positive errno: the I2C layer's, EIO for a transfer of
// the wrong length, EBUSY or EREMOTEIO for a bootloader that stayed busy or
// silent for the whole wait.
int_t NimboProgramInitialise(NimboProgramCtrl_t* pCtrl, uint_t i2cChannel, uint16_t i2cAddress);
int_t NimboProgramClose(NimboProgramCtrl_t* pCtrl);

// Reads the status every 10 ms until the busy bit is clear, for about waitMS
// (a negative waitMS: no read at all).
int_t NimboProgramWaitBusy(NimboProgramCtrl_t* pCtrl, int_t waitMS);
int_t NimboProgramGetStatus(NimboProgramCtrl_t* pCtrl, uint8_t* pStatus);
// 1 while the busy bit is set, and when the status cannot be read.
bool_t NimboProgramIsBusy(NimboProgramCtrl_t* pCtrl);

// The 4-byte command: the code, then bits 0-7, 8-15 and 16-23 of address.
int_t NimboProgramSetBlockControl(NimboProgramCtrl_t* pCtrl, uint8_t command, uint32_t address);
int_t NimboProgramReadMemoryBlock(NimboProgramCtrl_t* pCtrl, uint32_t address);
int_t NimboProgramWriteMemoryBlock(NimboProgramCtrl_t* pCtrl, uint32_t address);
int_t NimboProgramReadMemoryTransfer(NimboProgramCtrl_t* pCtrl, uint32_t address);
int_t NimboProgramWriteMemoryTransfer(NimboProgramCtrl_t* pCtrl, uint32_t address);
int_t NimboProgramInvalidateApp(NimboProgramCtrl_t* pCtrl);
int_t NimboProgramRunApp(NimboProgramCtrl_t* pCtrl);
int_t NimboProgramRunBoot(NimboProgramCtrl_t* pCtrl);
int_t NimboProgramReadConfigFuses(NimboProgramCtrl_t* pCtrl);
int_t NimboProgramReadAppHeader(NimboProgramCtrl_t* pCtrl);
int_t NimboProgramSetMaster(NimboProgramCtrl_t* pCtrl);
int_t NimboProgramSetSlave(NimboProgramCtrl_t* pCtrl);

// A pass over the 256-byte transfer buffer from its start: code 3, then eight
// 32-byte chunks in order. A failed chunk ends the pass.
int_t NimboProgramSetXferBlock(NimboProgramCtrl_t* pCtrl, const uint8_t* pData);
int_t NimboProgramGetXferBlock(NimboProgramCtrl_t* pCtrl, uint8_t* pData);

// The Get functions clear the record first and leave it clear when the read fails.
int_t NimboProgramGetAppHeader(NimboProgramCtrl_t* pCtrl, NimboBcPgmAppHeader_t* pHeader);
int_t NimboProgramWriteAppHeader(NimboProgramCtrl_t* pCtrl, const NimboBcPgmAppHeader_t* pHeader);
int_t NimboProgramGetConfigFuses(NimboProgramCtrl_t* pCtrl, NimboBcPgmConfigFuses_t* pConfig);
int_t NimboProgramWriteConfigFuses(NimboProgramCtrl_t* pCtrl, const NimboBcPgmConfigFuses_t* pConfig);
