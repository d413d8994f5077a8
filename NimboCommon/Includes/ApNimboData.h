// The selection common to the family's applications, and the board-table entry.
#pragma once

#include "NimboBoardCommon.h"

// What the program last read from (or is to write to) one board id.
typedef struct
{
    NimboBcInfoSettings_t boardInfo;
    NimboBcInfoSettings_t slaveInfo;
    NimboBcCeSettings_t ce0Settings;
    NimboBcCeSettings_t ce1Settings;
    NimboBcIrqSettings_t irqSettings;
    NimboBcSpecificSettings_t specificSettings;
} ApNimboBoardSettings_t;

constexpr uint_t AP_NIMBO_BOARD_ID_MAX = 15;
constexpr uint_t AP_NIMBO_BOARDS = AP_NIMBO_BOARD_ID_MAX + 1;
constexpr uint_t AP_NIMBO_I2C_CHANNEL_MAX = 5;

// I2C address of board id 0; board n answers at this value + n.
extern uint16_t GvApNimboDataBaseI2cAddress;
extern uint_t GvApNimboDataI2cChannel;
extern uint_t GvApNimboDataBoardId;

// The I2C address of the selected board.
inline uint16_t ApNimboDataBoardAddress()
{
    return static_cast<uint16_t>(GvApNimboDataBaseI2cAddress + GvApNimboDataBoardId);
}

// Factory defaults and edit capabilities of one board type. "used" comes
// before "pol" here, the reverse of NimboBcCeSettings_t.
typedef struct
{
    uint8_t ce0DecodeUsed;
    uint8_t ce0DecodePol;
    uint8_t ce0DecodeAdrId[4];
    uint8_t ce1DecodeUsed;
    uint8_t ce1DecodePol;
    uint8_t ce1DecodeAdrId[4];
    uint16_t irq0Used;
    uint16_t irq1Used;
    uint8_t irqInControl;
    uint8_t irqOutControl;
    uint8_t boardSpecific[8];
    uint_t editFlags;
} ApNimboBoardDefaults_t;

// editFlags bits.
constexpr uint_t AP_NIMBO_EDIT_CE0 = 0x01;
constexpr uint_t AP_NIMBO_EDIT_CE0_POL_FIXED = 0x02;
constexpr uint_t AP_NIMBO_EDIT_CE1 = 0x04;
constexpr uint_t AP_NIMBO_EDIT_CE1_POL_FIXED = 0x08;
constexpr uint_t AP_NIMBO_EDIT_IRQ0 = 0x10;
constexpr uint_t AP_NIMBO_EDIT_IRQ1 = 0x20;
constexpr uint_t AP_NIMBO_EDIT_SPI_MAP = 0x40;
