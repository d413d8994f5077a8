// The boards' multi-byte fields travel least significant byte first,
// whatever the Pi's own byte order.
#pragma once

#include <cstddef>
#include <span>

#include "NimboDataTypes.h"

// The value of up to four bytes, the first the least significant.
constexpr uint32_t NimboLeGet(std::span<const uint8_t> bytes)
{
    uint32_t value = 0;
    for (std::size_t index = bytes.size(); index > 0; --index)
    {
        value = (value << 8) | bytes[index - 1];
    }
    return value;
}

// The low bytes.size() bytes (up to four) of value, the least significant
// first.
constexpr void NimboLePut(std::span<uint8_t> bytes, uint32_t value)
{
    for (std::size_t index = 0; index < bytes.size(); ++index)
    {
        bytes[index] = static_cast<uint8_t>(value >> (8 * index));
    }
}

constexpr uint16_t NimboLeGet16(const uint8_t* pBytes) { return static_cast<uint16_t>(NimboLeGet({pBytes, 2})); }
constexpr uint32_t NimboLeGet32(const uint8_t* pBytes) { return NimboLeGet({pBytes, 4}); }
constexpr void NimboLePut16(uint8_t* pBytes, uint16_t value) { NimboLePut({pBytes, 2}, value); }
constexpr void NimboLePut32(uint8_t* pBytes, uint32_t value) { NimboLePut({pBytes, 4}, value); }
