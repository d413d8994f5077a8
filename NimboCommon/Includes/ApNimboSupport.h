#pragma once

#include "NimboDataTypes.h"

// 0 when the selected board id is valid, else EINVAL.
int_t ApNimboSupportCheckParameters();
