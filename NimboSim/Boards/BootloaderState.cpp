/*
 * Keeps a sparse image of the application flash and converts headers and fuses to and from their
 * little-endian wire form, with the checksum used over bytes. The image is a map from start
 * address to a run of written bytes, each run carrying its hexadecimal text alongside. Copies of
 * an image share the map until one of them writes. Runs never overlap or touch, because a write
 * joins whatever it meets; reading, searching and comparing all depend on this.
 */
#include "Boards/BootloaderState.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace nimbosim
{
namespace
{
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The stamps of all images, so that no two writes give the same.
std::atomic<std::uint64_t> gLastStamp{0};

// Goes from the last byte to the first, so the last ends up highest: 0x34, 0x12 gives 0x1234. Only
// up to four bytes fit the result.
std::uint32_t le(std::span<const std::uint8_t> bytes)
{
    std::uint32_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;)
    {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The span's length decides how many low bytes are stored: 0x1234 into two bytes gives 0x34, 0x12.
// It must not exceed four, or the shift would reach the width of the value.
void putLe(std::span<std::uint8_t> bytes, std::uint32_t value)
{
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}
}  // namespace

// kEnd is the address after the last byte, so an empty range there still counts as inside.
// Comparing the length with the remaining room avoids address + length, which could wrap round for
// a huge length.
bool FlashImage::contains(std::uint32_t address, std::size_t length)
{
    return address >= kStart && address <= kEnd && length <= kEnd - address;
}

// Must be called before taking iterators for a change, since it may replace the whole map.
FlashImage::Runs& FlashImage::ownRuns()
{
    if (!m_runs)
    {
        m_runs = std::make_shared<Runs>();
    }
    else if (m_runs.use_count() > 1)
    {
        // Shared with a copy (a save's, a test's): the copy keeps what it saw.
        m_runs = std::make_shared<Runs>(*m_runs);
    }
    return *m_runs;
}

namespace
{
// Each byte owns two characters: 0xA5 at offset 3 sets characters 6 and 7 to 'A' and '5'. The text
// must already be long enough, as nothing here lengthens it.
void putHex(std::string& hex, std::size_t offset, std::span<const std::uint8_t> bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        hex[2 * (offset + i)] = kUpperHexDigits[bytes[i] >> 4];
        hex[2 * (offset + i) + 1] = kUpperHexDigits[bytes[i] & 0x0F];
    }
}
}  // namespace

// A write inside a run changes it in place, one at a run's end lengthens it;
// any other joins the runs it overlaps or touches into one.
bool FlashImage::write(std::uint32_t address, std::span<const std::uint8_t> data)
{
    if (!contains(address, data.size()))
    {
        throw std::out_of_range("flash write outside the application window");
    }
    // Tested before ownRuns and the stamp, so a write that changes nothing neither copies a shared
    // map nor gives a new stamp. The result tells the caller whether the image changed.
    if (data.empty() || holds(address, data))
    {
        return false;
    }
    Runs& runs = ownRuns();
    m_stamp = ++gLastStamp;
    const std::uint32_t end = address + static_cast<std::uint32_t>(data.size());
    auto first = runs.upper_bound(address);
    // Steps back to the run starting at or before the address if it reaches that far. A run of 4
    // bytes at 0x100 ends at 0x104: a write at 0x104 joins it, one at 0x105 does not.
    if (first != runs.begin() && std::prev(first)->first + std::prev(first)->second.bytes.size() >= address)
    {
        --first;
    }
    auto last = first;
    std::uint32_t start = address;
    std::uint32_t stop = end;
    // Collects the runs up to last, widening start and stop to cover them. The comparison includes
    // end itself, so that a run beginning right after the new data is joined too.
    while (last != runs.end() && last->first <= end)
    {
        start = std::min(start, last->first);
        stop = std::max(stop, last->first + static_cast<std::uint32_t>(last->second.bytes.size()));
        ++last;
    }
    // Exactly one run is met and it begins no later than the data, so its key in the map stays
    // right. Data reaching in front of a run needs a new key and takes the merge below.
    if (first != last && std::next(first) == last && first->first == start)
    {
        Written& run = first->second;
        const std::size_t offset = address - start;
        if (stop > start + run.bytes.size())  // at its end: it grows
        {
            run.bytes.resize(stop - start);
            run.hex.resize(2 * run.bytes.size());
        }
        std::ranges::copy(data, run.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        putHex(run.hex, offset, data);
        return true;
    }
    // The blanks are all overwritten: every byte from start to stop belongs to an old run or to
    // the new data.
    Written merged{std::vector<std::uint8_t>(stop - start), std::string(2 * std::size_t{stop - start}, ' ')};
    for (auto it = first; it != last; ++it)
    {
        const std::size_t offset = it->first - start;
        std::ranges::copy(it->second.bytes, merged.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        merged.hex.replace(2 * offset, it->second.hex.size(), it->second.hex);
    }
    // Comes after the old runs are copied, so that the new bytes win where they overlap.
    std::ranges::copy(data, merged.bytes.begin() + static_cast<std::ptrdiff_t>(address - start));
    putHex(merged.hex, address - start, data);
    // Erasing comes first because an old run may have the same start, and emplace would then
    // insert nothing.
    runs.erase(first, last);
    runs.emplace(start, std::move(merged));
    return true;
}

// One run is enough to look at: since touching runs are joined, data that crosses a run's end
// includes a byte never written. Bytes never written do not count as held, even if the data equals
// kErased.
bool FlashImage::holds(std::uint32_t address, std::span<const std::uint8_t> data) const
{
    if (!m_runs)
    {
        return false;
    }
    auto run = m_runs->upper_bound(address);
    if (run == m_runs->begin())
    {
        return false;
    }
    --run;
    const std::size_t offset = address - run->first;
    const auto& bytes = run->second.bytes;
    return offset + data.size() <= bytes.size() &&
           std::equal(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

void FlashImage::read(std::uint32_t address, std::span<std::uint8_t> out) const
{
    if (!contains(address, out.size()))
    {
        throw std::out_of_range("flash read outside the application window");
    }
    // Gaps between runs read as erased, so the loop only has to lay the written bytes over this.
    std::ranges::fill(out, kErased);
    if (!m_runs)
    {
        return;
    }
    const std::uint32_t end = address + static_cast<std::uint32_t>(out.size());
    // The run before the address may reach into the range, so the search starts there. If it ends
    // too early, from is not below to and it is skipped.
    auto it = m_runs->upper_bound(address);
    if (it != m_runs->begin())
    {
        --it;
    }
    for (; it != m_runs->end() && it->first < end; ++it)
    {
        const std::uint32_t runEnd = it->first + static_cast<std::uint32_t>(it->second.bytes.size());
        const std::uint32_t from = std::max(address, it->first);
        const std::uint32_t to = std::min(end, runEnd);
        if (from < to)
        {
            const auto source = it->second.bytes.begin() + static_cast<std::ptrdiff_t>(from - it->first);
            std::copy(source, source + (to - from), out.begin() + static_cast<std::ptrdiff_t>(from - address));
        }
    }
}

std::vector<FlashImage::Run> FlashImage::runs() const
{
    std::vector<Run> runs;
    if (m_runs)
    {
        for (const auto& [address, written] : *m_runs)
        {
            runs.push_back({address, static_cast<std::uint32_t>(written.bytes.size())});
        }
    }
    return runs;
}

// Accepts only a run exactly as runs() lists it, both address and length. The view points into the
// image, so use it before the next write.
std::string_view FlashImage::hexText(Run run) const
{
    const auto it = m_runs ? m_runs->find(run.address) : Runs::const_iterator{};
    if (!m_runs || it == m_runs->end() || it->second.bytes.size() != run.length)
    {
        throw std::out_of_range("not a run of the flash");
    }
    return it->second.hex;
}

// Compares what was written, not the stamps or what read would return: written kErased bytes
// differ from none. Because runs are joined, the order of writes does not matter.
bool FlashImage::operator==(const FlashImage& other) const
{
    if (m_runs == other.m_runs)
    {
        return true;
    }
    if (!m_runs || !other.m_runs)
    {
        // Never written on one side: the other must hold no written byte.
        return (m_runs ? m_runs : other.m_runs)->empty();
    }
    return *m_runs == *other.m_runs;
}

// The calculated checksum is not part of the header, so the caller supplies it for bytes 4 and 5.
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

// Skips bytes 4 and 5, the calculated checksum, which has no field to go to.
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

// Handles a byte per step, highest bit first, with a table built at compile time. Empty input
// returns the starting value 0xFFFF.
std::uint16_t crc16Ccitt(std::span<const std::uint8_t> bytes)
{
    static constexpr auto kTable = [] {
        std::array<std::uint16_t, 256> table{};
        for (unsigned byte = 0; byte < 256; ++byte)
        {
            auto crc = static_cast<std::uint16_t>(byte << 8);
            for (int bit = 0; bit < 8; ++bit)
            {
                // A set top bit is shifted out and the polynomial applied: for byte 1, seven
                // shifts take 0x0100 to 0x8000, and the eighth gives 0x1021.
                crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
            }
            table[byte] = crc;
        }
        return table;
    }();
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : bytes)
    {
        // The top byte of the checksum and the new byte select the entry: starting from 0xFFFF, a
        // first byte of 0x00 selects entry 0xFF.
        crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ byte) & 0xFF]);
    }
    return crc;
}

}  // namespace nimbosim
