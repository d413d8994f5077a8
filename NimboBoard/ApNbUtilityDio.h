// The GARNET digital I/O board's utility actions. Each takes the
// NimboUtility_t of the utility menu, whose GARNET driver is built for the
// selected board, and gives 0 or the failing step's error number.
#pragma once

#include "NimboDataTypes.h"

// Live rows of the inputs, the interrupt flags and the outputs, rewritten in
// place until a key.
int_t ApNbUtilityDioDisplayInputs(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityDioDisplayInterrupts(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityDioDisplayOutputs(void* pArg, int_t arg, bool_t upperFlg);
// One bit of the outputs, the input polarity or the interrupt enables set
// or cleared, the others left as they are.
int_t ApNbUtilityDioOnOff(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityDioSetInputPolarity(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityDioSetInterruptEnable(void* pArg, int_t arg, bool_t upperFlg);
// One input's interrupt-on-change control and default bits.
int_t ApNbUtilityDioSetInterruptOnChange(void* pArg, int_t arg, bool_t upperFlg);
// All outputs off.
int_t ApNbUtilityDioClearOutputs(void* pArg, int_t arg, bool_t upperFlg);
// The outputs toggled between the even and the odd ones every 200 ms by a
// timer, shown until a key.
int_t ApNbUtilityDioPatternOutputs(void* pArg, int_t arg, bool_t upperFlg);
// Counts the falling edges that one input's interrupt makes on a Pi GPIO,
// until a key.
int_t ApNbUtilityDioInterruptTest(void* pArg, int_t arg, bool_t upperFlg);
