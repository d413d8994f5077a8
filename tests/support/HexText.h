// Intel HEX texts built record by record, for the tests of the reader and of
// the firmware operations.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace nimbotest
{
using Bytes = std::vector<std::uint8_t>;

// One record with a correct checksum, upper-case digits, CR LF.
inline std::string hexRecord(unsigned address, unsigned type, const Bytes& data, int checksumError = 0)
{
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    char text[16];
    std::snprintf(text, sizeof(text), ":%02X%04X%02X", static_cast<unsigned>(data.size()), address & 0xFFFF, type);
    std::string line = text;
    for (const std::uint8_t byte : data)
    {
        std::snprintf(text, sizeof(text), "%02X", byte);
        line += text;
        sum += byte;
    }
    std::snprintf(text, sizeof(text), "%02X\r\n", (0x100 - sum + static_cast<unsigned>(checksumError)) & 0xFF);
    return line + text;
}

inline std::string hexData(unsigned address, const Bytes& data)
{
    return hexRecord(address, 0, data);
}

inline std::string hexEnd()
{
    return hexRecord(0, 1, {});
}

// Extended linear address: the upper 16 bits of the addresses that follow.
inline std::string hexLinear(unsigned upper)
{
    return hexRecord(0, 4, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}

inline std::string hexSegment(unsigned segment)
{
    return hexRecord(0, 2, {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)});
}

// first, first + 1, ... (wrapping at 256).
inline Bytes byteRun(unsigned count, unsigned first = 1)
{
    Bytes bytes(count);
    for (unsigned i = 0; i < count; ++i)
    {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

}  // namespace nimbotest
