/*
 * Defines the board selection shared across the program, with its start values.
 */
#include "ApNimboData.h"

uint16_t GvApNimboDataBaseI2cAddress = 0x10;
uint_t GvApNimboDataI2cChannel = 1;
uint_t GvApNimboDataBoardId = 0;
