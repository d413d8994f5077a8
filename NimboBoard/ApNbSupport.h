// Identification of the selected board, and the scan of all board ids.
#pragma once

#include "NimboDataTypes.h"

int_t ApNbSupportGetBoardInfo(bool_t slaveAswellFlg, bool_t showErrorFlg);
int_t ApNbSupportDisplayBoardInfo(bool_t slaveAswellFlg, bool_t noLfFlg);
void ApNbSupportScanForBoards(bool_t showDetailsFlg, bool_t loadAllSettingsFlg);
// Default firmware file of a board type's slave microcontroller, or null.
const char_t* ApNbSupportGetSlaveFwFile(int_t boardType);
