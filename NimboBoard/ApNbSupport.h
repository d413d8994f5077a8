// Identification of the selected board, and the scan of all board ids.
#pragma once

#include "NimboDataTypes.h"

int_t ApNbSupportGetBoardInfo(bool_t slaveAswellFlg, bool_t showErrorFlg);
// The selected board's slave information, after the pause its main
// microcontroller wants first; a slave that does not answer leaves it clear.
int_t ApNbSupportGetSlaveInfo();
int_t ApNbSupportDisplayBoardInfo(bool_t slaveAswellFlg, bool_t noLfFlg);
void ApNbSupportScanForBoards(bool_t showDetailsFlg, bool_t loadAllSettingsFlg);
// Default firmware file of a board type's slave microcontroller, or null.
const char_t* ApNbSupportGetSlaveFwFile(int_t boardType);
