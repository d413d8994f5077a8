// Reports the chip-select and interrupt clashes between the fitted boards.
#pragma once

#include "NimboDataTypes.h"

int_t ApNbVerify(void* pArg, int_t arg, bool_t upperFlg, bool_t isEnabledFlg);
