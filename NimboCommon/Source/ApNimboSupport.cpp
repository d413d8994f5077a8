/*
 * Accepts board ids up to and including the maximum, else EINVAL.
 */
#include "ApNimboSupport.h"

#include <cerrno>

#include "ApNimboData.h"

int_t ApNimboSupportCheckParameters() { return GvApNimboDataBoardId <= AP_NIMBO_BOARD_ID_MAX ? 0 : EINVAL; }
