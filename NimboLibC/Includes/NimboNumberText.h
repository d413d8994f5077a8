// Numbers in text as the Pi's C library reads them, on any host.
#pragma once

#include <cctype>
#include <charconv>
#include <cstring>

#include "NimboDataTypes.h"

// The number at the start of pText in base (10 or 16) as strtoul or "%u"
// read it with the Pi's 32-bit unsigned long: blanks skipped, a sign (a
// minus wraps), in base 16 a "0x", trailing text ignored, and a number past
// 0xFFFFFFFF gives 0xFFFFFFFF (a 64-bit one would keep only its low 32
// bits, 0 for 0x100000000). False, and *pValue untouched, when there is no
// number.
inline bool NimboTextToUint32(const char_t* pText, int base, uint32_t* pValue)
{
    const char_t* p = pText;
    while (std::isspace(static_cast<unsigned char>(*p)) != 0)
    {
        ++p;
    }
    const bool negativeFlg = *p == '-';
    if (*p == '-' || *p == '+')
    {
        ++p;
    }
    const bool hexPrefixFlg = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    if (base == 16 && hexPrefixFlg && std::isxdigit(static_cast<unsigned char>(p[2])) != 0)
    {
        p += 2;
    }
    uint32_t magnitude = 0;
    const auto [pEnd, error] = std::from_chars(p, p + std::strlen(p), magnitude, base);
    if (pEnd == p)
    {
        return false;
    }
    if (error == std::errc::result_out_of_range)
    {
        *pValue = UINT32_MAX;
    }
    else
    {
        *pValue = negativeFlg ? 0U - magnitude : magnitude;
    }
    return true;
}
