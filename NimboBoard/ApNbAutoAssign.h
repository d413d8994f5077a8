// Gives every fitted board its defaults and a distinct SPI sub-address.
#pragma once

#include "NimboDataTypes.h"

int_t ApNbAutoAssign(void* pArg, int_t arg, bool_t upperFlg, bool_t isEnabledFlg);
