#include "Boards/BootloaderState.h"

#include <algorithm>
#include <stdexcept>

namespace nimbosim
{
namespace
{
constexpr char kUpperHex[] = "0123456789ABCDEF";

std::uint32_t le(std::span<const std::uint8_t> bytes)
{
    std::uint32_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;)
    {
        value = (value << 8) | bytes[i];
    }
    return value;
}

void putLe(std::span<std::uint8_t> bytes, std::uint32_t value)
{
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}
}  // namespace

bool FlashImage::contains(std::uint32_t address, std::size_t length)
{
    return address >= kStart && address <= kEnd && length <= kEnd - address;
}

FlashImage::Data& FlashImage::ownData()
{
    if (!m_data)
    {
        m_data = std::make_shared<Data>();
        m_data->bytes.fill(kErased);
        m_data->hex.assign(2 * kSize, 'F');
    }
    else if (m_data.use_count() > 1)
    {
        // Shared with a copy (a save's, a test's): the copy keeps what it saw.
        m_data = std::make_shared<Data>(*m_data);
    }
    return *m_data;
}

void FlashImage::write(std::uint32_t address, std::span<const std::uint8_t> data)
{
    if (!contains(address, data.size()))
    {
        throw std::out_of_range("flash write outside the application window");
    }
    if (data.empty())
    {
        return;
    }
    Data& own = ownData();
    const std::uint32_t first = address - kStart;
    const std::uint32_t end = first + static_cast<std::uint32_t>(data.size());
    std::ranges::copy(data, own.bytes.begin() + first);
    for (std::uint32_t offset = first; offset < end; ++offset)
    {
        own.hex[2 * offset] = kUpperHex[own.bytes[offset] >> 4];
        own.hex[2 * offset + 1] = kUpperHex[own.bytes[offset] & 0x0F];
    }
    // Merge [first, end) with the runs it overlaps or touches.
    std::uint32_t runStart = first;
    std::uint32_t runEnd = end;
    auto it = own.runs.upper_bound(first);
    if (it != own.runs.begin() && std::prev(it)->second >= first)
    {
        --it;
    }
    while (it != own.runs.end() && it->first <= end)
    {
        runStart = std::min(runStart, it->first);
        runEnd = std::max(runEnd, it->second);
        it = own.runs.erase(it);
    }
    own.runs.emplace(runStart, runEnd);
}

void FlashImage::read(std::uint32_t address, std::span<std::uint8_t> out) const
{
    if (!contains(address, out.size()))
    {
        throw std::out_of_range("flash read outside the application window");
    }
    if (!m_data)
    {
        std::ranges::fill(out, kErased);
        return;
    }
    const auto first = m_data->bytes.begin() + (address - kStart);
    std::copy(first, first + static_cast<std::ptrdiff_t>(out.size()), out.begin());
}

std::vector<FlashImage::Run> FlashImage::runs() const
{
    std::vector<Run> runs;
    if (m_data)
    {
        for (const auto& [first, end] : m_data->runs)
        {
            runs.push_back({kStart + first, end - first});
        }
    }
    return runs;
}

std::string_view FlashImage::hexText(Run run) const
{
    if (!contains(run.address, run.length))
    {
        throw std::out_of_range("flash text outside the application window");
    }
    if (!m_data)
    {
        static const std::string erased(2 * kSize, 'F');
        return std::string_view(erased).substr(0, 2 * std::size_t{run.length});
    }
    return std::string_view(m_data->hex).substr(2 * std::size_t{run.address - kStart}, 2 * std::size_t{run.length});
}

bool FlashImage::operator==(const FlashImage& other) const
{
    if (m_data == other.m_data)
    {
        return true;
    }
    if (!m_data || !other.m_data)
    {
        // Never written on one side: the other must hold no written byte.
        return (m_data ? m_data : other.m_data)->runs.empty();
    }
    return m_data->runs == other.m_data->runs && m_data->bytes == other.m_data->bytes;
}

std::array<std::uint8_t, AppHeader::kWireSize> AppHeader::toWire(std::uint16_t appCrcCalc) const
{
    std::array<std::uint8_t, kWireSize> wire{};
    putLe(std::span(wire).subspan(0, 2), appSize);
    putLe(std::span(wire).subspan(2, 2), appCrc);
    putLe(std::span(wire).subspan(4, 2), appCrcCalc);
    putLe(std::span(wire).subspan(6, 4), appStart);
    putLe(std::span(wire).subspan(10, 4), appSignature);
    return wire;
}

AppHeader AppHeader::fromWire(std::span<const std::uint8_t, kWireSize> wire)
{
    return AppHeader{static_cast<std::uint16_t>(le(wire.subspan(0, 2))),
                     static_cast<std::uint16_t>(le(wire.subspan(2, 2))), le(wire.subspan(6, 4)),
                     le(wire.subspan(10, 4))};
}

std::array<std::uint8_t, kFuseWireSize> fusesToWire(const std::array<std::uint16_t, kFuseWords>& fuses)
{
    std::array<std::uint8_t, kFuseWireSize> wire{};
    for (std::size_t i = 0; i < kFuseWords; ++i)
    {
        putLe(std::span(wire).subspan(2 * i, 2), fuses[i]);
    }
    return wire;
}

std::array<std::uint16_t, kFuseWords> fusesFromWire(std::span<const std::uint8_t, kFuseWireSize> wire)
{
    std::array<std::uint16_t, kFuseWords> fuses{};
    for (std::size_t i = 0; i < kFuseWords; ++i)
    {
        fuses[i] = static_cast<std::uint16_t>(le(wire.subspan(2 * i, 2)));
    }
    return fuses;
}

std::uint16_t crc16Ccitt(std::span<const std::uint8_t> bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes)
    {
        crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit)
        {
            crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

}  // namespace nimbosim
