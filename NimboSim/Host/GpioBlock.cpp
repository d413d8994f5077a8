/*
 * Models the GPIO registers as a view over the shared lines. Stores to the function-select, set
 * and clear words are split into per-pin changes of m_function and m_latch, and driveLine combines
 * the two into what this block's driver puts on the line. Level reads come back from the lines
 * themselves, so they also show what other drivers and pulls do. The kernel-side methods change
 * the same two vectors, so both routes see one state.
 */
#include "Host/GpioBlock.h"

#include <cstdio>
#include <stdexcept>

namespace nimbosim
{
namespace
{
// Byte offsets of the registers modelled.
constexpr std::size_t kFunctionSelect0 = 0x00;  // GPFSEL0 to GPFSEL5, ten pins each
constexpr std::size_t kFunctionSelectWords = 6;
constexpr std::size_t kSet0 = 0x1C;
constexpr std::size_t kClear0 = 0x28;
constexpr std::size_t kLevel0 = 0x34;
constexpr unsigned kPinsPerSelect = 10;
constexpr unsigned kPinsPerBank = 32;

// The trace's name of the word at offset: "GPSET0", or "+0x408".
std::string registerName(std::size_t offset)
{
    // Counts words from the group's first register: offset 0x2C is 4 bytes past kClear0, which
    // gives "GPCLR1".
    const auto bank = [&](std::size_t first) { return std::to_string((offset - first) / 4); };
    if (offset < kFunctionSelect0 + 4 * kFunctionSelectWords)
    {
        return "GPFSEL" + bank(kFunctionSelect0);
    }
    if (offset == kSet0 || offset == kSet0 + 4)
    {
        return "GPSET" + bank(kSet0);
    }
    if (offset == kClear0 || offset == kClear0 + 4)
    {
        return "GPCLR" + bank(kClear0);
    }
    if (offset == kLevel0 || offset == kLevel0 + 4)
    {
        return "GPLEV" + bank(kLevel0);
    }
    char text[32];
    std::snprintf(text, sizeof(text), "+0x%03zx", offset);
    return text;
}

// Keeps offset / 4 inside m_plain: the last accepted offset, 4095, gives word 1023 of 1024.
void checkOffset(std::size_t offset)
{
    if (offset >= GpioBlock::kPageSize)
    {
        throw std::out_of_range("no GPIO register at offset " + std::to_string(offset));
    }
}
}  // namespace

// Pins start as inputs with a low latch, and nothing is driven until a function or latch is set.
GpioBlock::GpioBlock(GpioLines& lines, Trace& trace)
    : m_lines(lines), m_driver(lines.addDriver()), m_trace(trace), m_function(lines.count(), kInput),
      m_latch(lines.count(), false)
{
}

std::uint32_t GpioBlock::read32(std::size_t offset) const
{
    checkOffset(offset);
    std::uint32_t value = 0;
    if (offset < kFunctionSelect0 + 4 * kFunctionSelectWords)
    {
        const unsigned first = static_cast<unsigned>(offset / 4) * kPinsPerSelect;
        // The last select word reaches past the real pins: with 54 pins, GPFSEL5 holds pins 50 to
        // 53 and its remaining bits read as 0.
        for (unsigned i = 0; i < kPinsPerSelect && first + i < pins(); ++i)
        {
            // With pin 17 an output, i is 7 in GPFSEL1, so its code 1 lands at bit 21: 0x200000.
            value |= static_cast<std::uint32_t>(m_function[first + i]) << (3 * i);
        }
        return value;
    }
    if (offset == kLevel0 || offset == kLevel0 + 4)
    {
        const unsigned first = static_cast<unsigned>((offset - kLevel0) / 4) * kPinsPerBank;
        for (unsigned i = 0; i < kPinsPerBank && first + i < pins(); ++i)
        {
            value |= (level(first + i) ? 1U : 0U) << i;
        }
        return value;
    }
    if (offset == kSet0 || offset == kSet0 + 4 || offset == kClear0 || offset == kClear0 + 4)
    {
        return 0;  // write-only
    }
    return m_plain[offset / 4];
}

void GpioBlock::write32(std::size_t offset, std::uint32_t value)
{
    checkOffset(offset);
    // Traced before the store takes effect, and also for the read-only level words; an offset past
    // the page throws first and leaves no trace.
    m_trace.add("gpio " + registerName(offset) + ' ' + formatWord(value));
    if (offset < kFunctionSelect0 + 4 * kFunctionSelectWords)
    {
        const unsigned first = static_cast<unsigned>(offset / 4) * kPinsPerSelect;
        for (unsigned i = 0; i < kPinsPerSelect && first + i < pins(); ++i)
        {
            // A store replaces the function of each pin in the word. Writing 0x200000 to GPFSEL1
            // makes pin 17 an output and turns the other nine into inputs, so callers must merge
            // in the old value to keep them.
            setFunction(first + i, (value >> (3 * i)) & 7U);
        }
        return;
    }
    const bool set = offset == kSet0 || offset == kSet0 + 4;
    if (set || offset == kClear0 || offset == kClear0 + 4)
    {
        const unsigned first = static_cast<unsigned>((offset - (set ? kSet0 : kClear0)) / 4) * kPinsPerBank;
        for (unsigned i = 0; i < kPinsPerBank && first + i < pins(); ++i)
        {
            // Zero bits leave their pins alone, so no prior read is needed: 0x20000 to GPSET0
            // raises only pin 17's latch.
            if ((value >> i & 1U) != 0)
            {
                setOutput(first + i, set);
            }
        }
        return;
    }
    if (offset != kLevel0 && offset != kLevel0 + 4)  // the levels are read-only
    {
        m_plain[offset / 4] = value;
    }
}

void GpioBlock::setFunction(unsigned pin, unsigned function)
{
    // The checked at() throws for a pin out of range before driveLine indexes both vectors
    // unchecked.
    m_function.at(pin) = static_cast<std::uint8_t>(function & 7U);
    driveLine(pin);
}

// The latch is stored even while the pin is not an output and reaches the line once it becomes
// one. makeOutput relies on this, setting the latch first so that the line does not briefly show
// the old value.
void GpioBlock::setOutput(unsigned pin, bool high)
{
    m_latch.at(pin) = high;
    driveLine(pin);
}

void GpioBlock::driveLine(unsigned pin)
{
    const Drive drive = m_function[pin] != kOutput ? Drive::kNone : m_latch[pin] ? Drive::kHigh : Drive::kLow;
    m_lines.drive(m_driver, pin, drive);
}

}  // namespace nimbosim
