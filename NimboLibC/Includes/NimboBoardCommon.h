// Register numbers, board types and records of the boards' configuration
// microcontroller, shared by the library and the applications.
#pragma once

#include "NimboDataTypes.h"

// Register numbers; the boards' firmware answers to the same numbers.
typedef enum : uint8_t
{
    NMBC_ACT_PGM_UNLOCK = 0,
    NMBC_ACT_PGM_BLOCK = 1,
    NMBC_ACT_PGM_XFER_RX = 2,
    NMBC_ACT_PGM_XFER_TX = 3,
    NMBC_ACT_PGM_CONFIG = 4,
    NMBC_ACT_PGM_APP_HEADER = 5,
    NMBC_ACT_PGM_STATUS = 6,
    NMBC_ACT_CAN_CONFIG = 7,
    NMBC_ACT_I2C_ADDRESS = 7,
    NMBC_ACT_I2C_READ = 8,
    NMBC_ACT_I2C_WRITE = 9,
    NMBC_ACT_PKT_NULL = 10,
    NMBC_ACT_PKT_FRAG = 11,
    NMBC_ACT_INFO = 16,
    NMBC_ACT_SLAVE_INFO = 17,
    NMBC_ACT_CONFIG_CE0 = 18,
    NMBC_ACT_CONFIG_CE1 = 19,
    NMBC_ACT_CONFIG_IRQS = 20,
    NMBC_ACT_CONFIG_SPECIFIC = 21,
    NMBC_ACT_CONFIG_CALIB_NUMBER = 22,
    NMBC_ACT_CONFIG_CALIB_SETBITS = 23,
    NMBC_ACT_CONFIG_CALIB_VALUES = 24,
    NMBC_ACT_MAX = 25,
    NMBC_ACT_APP_START = 32,
    NMBC_ACT_INVALID = 255,
} NimboBcAction_t;

// Board types; a type byte holds one of these, with bit 7 set when the board
// carries a slave microcontroller.
typedef enum : uint8_t
{
    NMBC_TYP_NONE = 0,
    NMBC_TYP_SLAVE = 1,
    NMBC_TYP_PROTOBOARD = 2,
    NMBC_TYP_OPAL = 3,
    NMBC_TYP_BERYL = 4,
    NMBC_TYP_GARNET = 5,
    NMBC_TYP_JASPER = 6,
    NMBC_TYP_AGATE8 = 7,
    NMBC_TYP_AGATE16 = 8,
    NMBC_TYP_ONYX8 = 9,
    NMBC_TYP_ONYX16 = 10,
    NMBC_TYP_QUARTZ4 = 11,
    NMBC_TYP_QUARTZ8 = 12,
    NMBC_TYP_TOPAZ = 13,
    NMBC_TYP_ZIRCON = 14,
    NMBC_TYP_MAX = 15,
    NMBC_TYP_WITH_SLAVE = 128,
} nimboBcType_t;

constexpr uint8_t NMBC_TYP_MASK = 0x7F;

// The full scale of an analogue board's converters.
typedef enum : uint_t
{
    NMBC_RNG_5V = 0,
    NMBC_RNG_10V = 1,
    NMBC_RNG_MAX = 2,
} NimboBcRange_t;

// Pi GPIO pins as the settings records store them: Broadcom number + 1.
typedef enum : uint8_t
{
    NMBC_PI_NONE = 0,
    NMBC_PI_GPIO0 = 1,
    NMBC_PI_GPIO27 = 28,
    NMBC_PI_MAX = 29,
} NimboBcPinId_t;

// Running mode reported in an information block.
constexpr uint8_t NMBC_MODE_BOOTLOADER = 1;
constexpr uint8_t NMBC_MODE_APPLICATION = 2;

// Lengths of the records on the wire.
constexpr uint_t NMBC_LEN_INFO = 32;
constexpr uint_t NMBC_LEN_I2C_ADDRESS = 2;
constexpr uint_t NMBC_LEN_CE = 6;
constexpr uint_t NMBC_LEN_IRQS = 6;
constexpr uint_t NMBC_LEN_SPECIFIC = 8;

typedef struct
{
    bool_t boardFoundFlg;
    uint8_t boardMode;
    uint8_t boardRevision;
    uint8_t boardType;
    uint16_t i2cBaseAddress;
    uint16_t swVersion;
    uint8_t swDate[12];
    uint8_t serialNumber[17];
    uint16_t canSamplePoint;
    uint32_t canConfigMsg;
    uint32_t canSpeed;
} NimboBcInfoSettings_t;

typedef struct
{
    uint8_t ceDecodePol;
    uint8_t ceDecodeUsed;
    uint8_t ceDecodeAdrId[4];
} NimboBcCeSettings_t;

typedef struct
{
    uint16_t irq0Used;
    uint16_t irq1Used;
    uint8_t irqInControl;
    uint8_t irqOutControl;
} NimboBcIrqSettings_t;

typedef struct
{
    uint8_t boardSpecific[8];
} NimboBcSpecificSettings_t;
