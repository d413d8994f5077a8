// Thermistor resistance to degrees Celsius, both forms and the unusable
// coefficients. Expected values are computed independently of the code.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "NimboConvert.h"

namespace
{
constexpr double_t nan = std::numeric_limits<double_t>::quiet_NaN();

struct NtcCase
{
    const char* name;
    double_t ohms;
    double_t resAt25C;
    double_t a;
    double_t b;
    double_t c;
    double_t degC;  // NaN: not a number expected
};

void PrintTo(const NtcCase& c, std::ostream* os) { *os << c.name; }

class NimboConvertNtc : public testing::TestWithParam<NtcCase>
{
};

TEST_P(NimboConvertNtc, GivesDegreesCelsius)
{
    const auto& c = GetParam();
    const double_t degC = NimboConvertNtcOhmsToDegC(c.ohms, c.resAt25C, c.a, c.b, c.c);
    if (std::isnan(c.degC))
    {
        EXPECT_TRUE(std::isnan(degC)) << degC;
    }
    else
    {
        EXPECT_NEAR(degC, c.degC, 1e-9);
    }
}

// A 10 kOhm thermistor's Steinhart-Hart coefficients.
constexpr double_t shA = 1.009249522e-03;
constexpr double_t shB = 2.378405444e-04;
constexpr double_t shC = 2.019202697e-07;

INSTANTIATE_TEST_SUITE_P(
    Cases, NimboConvertNtc,
    testing::Values(
        // Beta form: aCoefficient and cCoefficient 0.
        NtcCase{"BetaAtItsReference", 10000, 10000, 0, 3950, 0, 25.0},
        NtcCase{"BetaOtherReference", 100000, 100000, 0, 4250, 0, 25.0},
        NtcCase{"BetaColderAboveReference", 20000, 10000, 0, 3950, 0, 10.17651238703911},
        NtcCase{"BetaWarmerBelowReference", 5000, 10000, 0, 3950, 0, 41.4602347981853},
        // ln(0) is minus infinity: absolute zero; below zero: NaN.
        NtcCase{"BetaZeroOhms", 0, 10000, 0, 3950, 0, -273.15},
        NtcCase{"BetaNegativeOhms", -5, 10000, 0, 3950, 0, nan},
        // Steinhart-Hart: resAt25C plays no part once it is not 0.
        NtcCase{"SteinhartHart", 10000, 10000, shA, shB, shC, 24.681292779992702},
        NtcCase{"SteinhartHartOtherReference", 10000, 1, shA, shB, shC, 24.681292779992702},
        NtcCase{"SteinhartHartHot", 1000, 10000, shA, shB, shC, 94.66604597580681},
        NtcCase{"SteinhartHartOnlyA", 1234, 10000, 1.0 / 300, 0, 0, 26.850000000000023},
        // Unusable coefficients.
        NtcCase{"AllCoefficientsZero", 10000, 10000, 0, 0, 0, nan},
        NtcCase{"ReferenceZeroBeta", 10000, 0, 0, 3950, 0, nan},
        NtcCase{"ReferenceZeroSteinhartHart", 10000, 0, shA, shB, shC, nan}),
    [](const testing::TestParamInfo<NtcCase>& param) { return param.param.name; });

}  // namespace
