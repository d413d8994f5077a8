// The utility menu: the selected board type's test and calibration actions,
// the choice of the SPI channels its board is reached on, and the dispatcher
// that opens those channels and builds the board's driver before the first
// action.
#pragma once

#include "ApNimboMenu.h"
#include "NimboBeryl.h"
#include "NimboGarnet.h"
#include "NimboJasper.h"
#include "NimboOpal.h"
#include "NimboSpi.h"

// What every action receives as its pArg. Only the driver of the selected
// board's type is set; the others are null.
typedef struct
{
    NimboSpiCtrl_t* pSpi0;  // the board's CE0
    NimboSpiCtrl_t* pSpi1;  // the board's CE1
    NimboOpalCtrl_t* pOpal;
    NimboBerylCtrl_t* pBeryl;
    NimboGarnetCtrl_t* pGarnet;
    NimboJasperCtrl_t* pJasper;
} NimboUtility_t;

// The action numbers of the menu entries: 0 to 9 OPAL, 10 to 13 BERYL,
// 14 to 23 GARNET, 24 to 33 JASPER.
typedef enum : int_t
{
    AP_NB_UTIL_OPAL_ADC_RD = 0,
    AP_NB_UTIL_OPAL_CALIB_DEF = 1,
    AP_NB_UTIL_OPAL_CALIB_RD = 2,
    AP_NB_UTIL_OPAL_CALIB_WR = 3,
    AP_NB_UTIL_OPAL_DAC_OUT = 4,
    AP_NB_UTIL_OPAL_DAC_ZERO = 5,
    AP_NB_UTIL_OPAL_INT_TEST = 6,
    AP_NB_UTIL_OPAL_SETTS = 7,
    AP_NB_UTIL_OPAL_RUN_STOP = 8,
    AP_NB_UTIL_OPAL_TIMED = 9,
    AP_NB_UTIL_BERYL_CAN_RX = 10,
    AP_NB_UTIL_BERYL_CAN_TX = 11,
    AP_NB_UTIL_BERYL_SETTS = 12,
    AP_NB_UTIL_BERYL_UART_LOOP = 13,
    AP_NB_UTIL_DIO_CLEAR_OUTPUTS = 14,
    AP_NB_UTIL_DIO_GET_INPUTS = 15,
    AP_NB_UTIL_DIO_GET_INTS = 16,
    AP_NB_UTIL_DIO_GET_OUTPUTS = 17,
    AP_NB_UTIL_DIO_SET_OUTPUTS = 18,
    AP_NB_UTIL_DIO_PATTERN = 19,
    AP_NB_UTIL_DIO_INPUT_POL = 20,
    AP_NB_UTIL_DIO_INT_ENABLE = 21,
    AP_NB_UTIL_DIO_INT_CHANGE = 22,
    AP_NB_UTIL_DIO_INT_TEST = 23,
    AP_NB_UTIL_JASPER_READINGS = 24,
    AP_NB_UTIL_JASPER_FAN = 25,
    AP_NB_UTIL_JASPER_DELAYS = 26,
    AP_NB_UTIL_JASPER_SETTINGS = 27,
    AP_NB_UTIL_JASPER_V2 = 28,
    AP_NB_UTIL_JASPER_WATCHDOG = 29,
    AP_NB_UTIL_JASPER_WATCHDOG_RESET = 30,
    AP_NB_UTIL_JASPER_CALIB_DEF = 31,
    AP_NB_UTIL_JASPER_CALIB_RD = 32,
    AP_NB_UTIL_JASPER_CALIB_WR = 33,
    AP_NB_UTIL_MAX = 34,
} NimboUtilityActions_t;

// The shape of every action: pArg is the NimboUtility_t; the result is the
// failing step's error number, or 0.
typedef int_t (*NimboUtilityFunction_t)(void* pArg, int_t arg, bool_t upperFlg);

// What the actions print before an error message: a blank line.
void ApNbUtilityBlankLine();
// An action's error exit: a blank line, the message; gives the error.
int_t ApNbUtilityFail(const char_t* pMessage, int_t error);
// The same with a message whose %s is the system's text of the error.
int_t ApNbUtilityFailErrno(const char_t* pFormat, int_t error);
// The failure of an interrupt handler's install: its message, which names
// what is missing when the kernel has no sysfs GPIO interface; returns error.
int_t ApNbUtilityFailIsrInstall(int_t error);
// A number prompt whose answer is kept only when it is at most max; true
// when it was.
bool ApNbUtilityAskDiscardingAbove(const char_t* pPrompt, uint_t max, uint_t* pValue);
// A number prompt whose answer above max is taken as max; true when one
// was entered.
bool ApNbUtilityAskClampingTo(const char_t* pPrompt, uint_t max, uint_t* pValue);
// A number prompt for a flag: any number but 0 counts as 1; true when one
// was entered.
bool ApNbUtilityAskFlag(const char_t* pPrompt, uint_t* pFlag);
// A character prompt offering 'n'; true for y or Y.
bool ApNbUtilityAnsweredYes(const char_t* pPrompt);
// Waits up to delay100mS tenths of a second for a key; true when one came.
bool ApNbUtilityKeyPressed(uint_t delay100mS);

// The main menu's "(U)-Board Utilities": runs the utility menu.
int_t ApNbUtilityActionMenu(void* pArg, int_t arg, bool_t upperFlg, bool_t isEnabledFlg);
// The utility record with the SPI channels and the driver of the selected
// board, built first unless they are built for this board as it is now;
// null, with the reason printed, when the board does not answer, its type is
// unknown or something cannot be built (then nothing is left open).
NimboUtility_t* ApNbUtilityGetControl();
// Closes the channels and forgets the driver, as leaving the menu does.
void ApNbUtilityRelease();
// Visibility and dispatch of the per-board entries; arg is the action number.
int_t ApNbUtilityAction(void* pArg, int_t arg, bool_t upperFlg, bool_t isEnabledFlg);

extern const NimboMenuEntry_t ApNbUtilityMenu[];
