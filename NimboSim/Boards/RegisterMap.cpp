/*
 * Keeps a microcontroller's register handlers by number and answers for the missing ones, so
 * callers need not ask first whether a register exists.
 */
#include "Boards/RegisterMap.h"

#include <algorithm>
#include <utility>

namespace nimbosim
{

void RegisterMap::define(std::uint8_t number, Register handlers) { m_registers[number] = std::move(handlers); }

int RegisterMap::read(std::uint8_t number, std::span<std::uint8_t> out) const
{
    auto it = m_registers.find(number);
    // An entry may lack a handler; calling an empty std::function would throw
    // std::bad_function_call.
    if (it == m_registers.end() || !it->second.read)
    {
        std::ranges::fill(out, std::uint8_t{0xFF});
        return 0;
    }
    return it->second.read(out);
}

int RegisterMap::write(std::uint8_t number, std::span<const std::uint8_t> data) const
{
    auto it = m_registers.find(number);
    if (it == m_registers.end() || !it->second.write)
    {
        return 0;
    }
    return it->second.write(data);
}

int readRecord(std::span<const std::uint8_t> record, std::span<std::uint8_t> out)
{
    // A 14-byte record read for 16 bytes ends in two 0xFF; read for 4, it gives its first 4.
    const std::size_t count = std::min(record.size(), out.size());
    std::copy_n(record.begin(), count, out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(count), out.end(), std::uint8_t{0xFF});
    return 0;
}

}  // namespace nimbosim
