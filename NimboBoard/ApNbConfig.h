// The selected board's settings: reading, writing, defaults, display, the
// settings words and the configuration menu.
#pragma once

#include "ApNimboMenu.h"
#include "NimboBoardCommon.h"
#include "NimboDataTypes.h"

typedef enum : int_t
{
    AP_NB_CFG_DISPLAY = 0,
    AP_NB_CFG_DEFAULTS = 1,
    AP_NB_CFG_CHIP_SELECT = 2,
    AP_NB_CFG_INTERRUPTS = 3,
    AP_NB_CFG_SPI_MAPPING = 4,
    AP_NB_CFG_MAX = 5,
} NimboConfigActions_t;

// Reads every setting of the selected board into its board-table entry.
int_t ApNbConfigSettingsGet();
// Applies the factory defaults of the board's type: 0, EINVAL for an unknown
// type, or the write status.
int_t ApNbConfigSettingsDefault(bool_t noPrintFlg);
// Fills the editor's snapshot from the selected board's entry.
void ApNbConfigGetCurrentValues();
// One change of settings from settings words: 0, EINVAL, or the write status.
int_t ApNbConfigSettingsSetValues(int_t numArgs, char_t** pArgs);

// The SPI device through which the Pi reaches a chip select as its record
// decodes it, /dev/spidev<bus>.<channel>, the settings display's SPIDEV path:
// 1, or 0 when the record decodes no channel (unused, or a single GPIO).
bool_t ApNbConfigSpiDevice(const NimboBcCeSettings_t* pCe, uint_t* pBus, uint_t* pChannel);

int_t ApNbConfigActionMenu(void* pArg, int_t arg, bool_t upperFlg, bool_t isEnabledFlg);
int_t ApNbConfigAction(void* pArg, int_t arg, bool_t upperFlg, bool_t isEnabledFlg);

extern const NimboMenuEntry_t ApNbConfigMenu[];
