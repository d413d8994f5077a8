// Conversions of sensor readings into engineering units.
#pragma once

#include "NimboDataTypes.h"

// Degrees Celsius of an NTC thermistor of ohmsValue. With aCoefficient and
// cCoefficient both 0, bCoefficient is the thermistor's beta (kelvin) and
// resAt25C its resistance at 25 degrees; otherwise the three are the
// Steinhart-Hart coefficients. A quiet NaN when all three coefficients, or
// resAt25C, are 0.
double_t NimboConvertNtcOhmsToDegC(double_t ohmsValue, double_t resAt25C, double_t aCoefficient, double_t bCoefficient,
                                   double_t cCoefficient);
