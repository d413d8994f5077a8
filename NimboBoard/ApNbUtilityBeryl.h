// The BERYL serial and CAN board's utility actions. Each takes the
// NimboUtility_t of the utility menu, whose BERYL driver is built for the
// selected board, and gives 0 or the failing step's error number.
#pragma once

#include "NimboDataTypes.h"

// Shows every frame received on a CAN interface until a key.
int_t ApNbUtilityBerylCanRx(void* pArg, int_t arg, bool_t upperFlg);
// Sends a counting stream of frames on a CAN interface until a key.
int_t ApNbUtilityBerylCanTx(void* pArg, int_t arg, bool_t upperFlg);
// Shows the RS-485 interface's full/half duplex setting, changes it and
// saves it on request.
int_t ApNbUtilityBerylSettings(void* pArg, int_t arg, bool_t upperFlg);
// Sends 256 bytes on a UART and waits for them to come back over a loopback
// wire, pass after pass until a key.
int_t ApNbUtilityBerylUartLoop(void* pArg, int_t arg, bool_t upperFlg);
