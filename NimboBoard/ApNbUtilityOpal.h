// The OPAL analogue board's utility actions: ADC readings, DAC outputs,
// calibrations, the conversion-complete interrupt test, the converter
// settings, run/stop and timed sampling. Each takes the NimboUtility_t whose
// OPAL driver is built for the selected board (the ADC on its CE0 channel,
// the DAC on its CE1), and gives 0 or the failing step's error number.
#pragma once

#include "NimboDataTypes.h"

int_t ApNbUtilityOpalAdcRead(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityOpalDacOutput(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityOpalDacZero(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityOpalDefaultCalibs(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityOpalReadCalibs(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityOpalSetCalib(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityOpalInterruptTest(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityOpalRunStop(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityOpalSettings(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityOpalTimed(void* pArg, int_t arg, bool_t upperFlg);
