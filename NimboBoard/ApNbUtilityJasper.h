// The JASPER power-supply board's utility actions: readings, fan, power
// delays, GPIO pins, V2 control, watchdog and calibrations. Each takes the
// NimboUtility_t whose JASPER driver is built for the selected board, and
// gives 0 or the failing step's error number.
#pragma once

#include "NimboDataTypes.h"

int_t ApNbUtilityJasperReadings(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityJasperFanOnOff(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityJasperSetPowerOnOff(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityJasperSettings(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityJasperSetV2(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityJasperSetWatchdog(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityJasperWatchdogReset(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityJasperDefaultCalibs(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityJasperReadCalibs(void* pArg, int_t arg, bool_t upperFlg);
int_t ApNbUtilityJasperSetCalib(void* pArg, int_t arg, bool_t upperFlg);
