// Firmware update, verify and invalidate of the selected board's main
// microcontroller and of its slave, from the firmware menu or the command line.
#pragma once

#include "ApNimboMenu.h"
#include "NimboDataTypes.h"

typedef enum : int_t
{
    AP_NB_FW_INVALID = 0,
    AP_NB_FW_INVALID_ALL = 1,
    AP_NB_FW_INVALID_MAIN = 3,
    AP_NB_FW_INVALID_SLAVE = 4,
    AP_NB_FW_UPDATE = 5,
    AP_NB_FW_UPDATE_ALL = 6,
    AP_NB_FW_UPDATE_MAIN = 8,
    AP_NB_FW_UPDATE_SLAVE = 9,
    AP_NB_FW_VERIFY = 10,
    AP_NB_FW_VERIFY_ALL = 11,
    AP_NB_FW_VERIFY_MAIN = 13,
    AP_NB_FW_VERIFY_SLAVE = 14,
    AP_NB_FW_MAX = 15,
} NimboFirmwareActions_t;

// pArg: a firmware file name, or null for the board's own. As a visibility
// query (isEnabledFlg 1) the entries of boards without a slave show only on
// such boards, the others only on boards with one. Performing: 0 when every
// operation did what it was asked; EINVAL for an unknown board type (nothing
// sent); EIO when an operation failed (its messages say how), so that the
// command line can end with a status of its own. The menus pass over both.
int_t ApNbFirmwareAction(void* pArg, int_t arg, bool_t upperFlg, bool_t isEnabledFlg);

extern const NimboMenuEntry_t ApNbFirmwareMenu[];
