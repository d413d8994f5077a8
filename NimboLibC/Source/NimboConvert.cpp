/*
 * Converts a thermistor's resistance in ohms to degrees Celsius, by the beta equation when the A
 * and C coefficients are both zero and by the Steinhart-Hart equation otherwise.
 */
#include "NimboConvert.h"

#include <cmath>
#include <limits>

namespace
{
constexpr double_t nimboConvertZeroDegCInK = 273.15;
constexpr double_t nimboConvertInv25DegCInK = 1.0 / 298.15;  // 25 degrees in kelvin
}  // namespace

double_t NimboConvertNtcOhmsToDegC(double_t ohmsValue, double_t resAt25C, double_t aCoefficient, double_t bCoefficient,
                                   double_t cCoefficient)
{
    const bool betaForm = aCoefficient == 0.0 && cCoefficient == 0.0;
    if ((betaForm && bCoefficient == 0.0) || resAt25C == 0.0)
    {
        return std::numeric_limits<double_t>::quiet_NaN();
    }
    if (betaForm)
    {
        // At ohmsValue equal to resAt25C the logarithm is 0, leaving 298.15 - 273.15 = 25 degrees.
        return 1.0 / (std::log(ohmsValue / resAt25C) / bCoefficient + nimboConvertInv25DegCInK) -
               nimboConvertZeroDegCInK;
    }
    const double_t lnOhms = std::log(ohmsValue);
    return 1.0 / (aCoefficient + bCoefficient * lnOhms + cCoefficient * lnOhms * lnOhms * lnOhms) -
           nimboConvertZeroDegCInK;
}
