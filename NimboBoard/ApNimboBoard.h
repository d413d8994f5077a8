// The main menu, the board-id title of every menu, and board selection.
#pragma once

#include "ApNimboMenu.h"

int_t ApNimboBoardFormatBoardId(int_t arg, char_t* pBuffer);
int_t ApNimboBoardSelect(void* pArg, int_t arg, bool_t upperFlg, bool_t isEnabledFlg);
int_t apNimboBoardScan(void* pArg, int_t arg, bool_t upperFlg, bool_t isEnabledFlg);

extern const NimboMenuEntry_t rootMenu[];
