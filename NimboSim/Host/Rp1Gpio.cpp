/*
 * Models the RP1's GPIO registers as a program sees them through a memory map, and offers the same
 * pins to the kernel side. An access is split by placeOf() into block, alias and register;
 * write32() traces it, applies the alias to the present value and stores the result. Bank 0's pin
 * state lives in m_pins, from which the RIO and status words are put together on reading, while
 * registers without a model are kept in m_plain. Changes to a pin's state end in driveLine(),
 * which tells the shared lines what the pin drives.
 */
#include "Host/Rp1Gpio.h"

#include <cstdio>
#include <stdexcept>

namespace nimbosim
{
namespace
{
constexpr std::size_t kBlockSize = 0x10000;  // IO_BANK0, SYS_RIO0, PADS_BANK0
constexpr std::size_t kBankSize = 0x4000;    // bank 0 of each, then banks 1 and 2
constexpr std::size_t kAliasSize = 0x1000;   // normal, XOR, SET, CLR
// In address order, since placeOf() casts the number of the 64 KiB block to this type.
enum Block : std::size_t
{
    kIoBank,
    kRio,
    kPads,
};
// In address order as well; kSuffixes is indexed with it.
enum Alias : std::size_t
{
    kNormal,
    kXor,
    kSet,
    kClear,
};
// Each pin has its status word at 0 and its control word at 4 of these eight bytes, so GPIO22_CTRL
// lies at 22 * 8 + 4 = 0xB4.
constexpr std::size_t kPinStride = 8;
constexpr std::size_t kControl = 4;
constexpr std::size_t kRioOut = 0x0;
constexpr std::size_t kRioOe = 0x4;
constexpr std::size_t kRioIn = 0x8;
constexpr std::size_t kPadFirst = 0x4;
// GPIOn_STATUS: what the pin sends to and takes from its pad.
constexpr std::uint32_t kStatusOutToPad = 1U << 9;
constexpr std::uint32_t kStatusOeToPad = 1U << 13;
constexpr std::uint32_t kStatusInFromPad = 1U << 17;
constexpr std::uint32_t kFunctionMask = 0x1F;

struct Place
{
    Block block;
    Alias alias;
    std::size_t reg;  // byte offset in the bank
    bool bank0;
};

Place placeOf(std::size_t offset)
{
    // Only whole, aligned words exist; anything else throws instead of being rounded to a
    // register.
    if (offset >= Rp1Gpio::kMapSize || offset % 4 != 0)
    {
        throw std::out_of_range("no RP1 register at offset " + std::to_string(offset));
    }
    // For 0x2305C the block is 2 (pads) and the rest 0x305C, which gives alias 3 (clear) and
    // register 0x5C in bank 0. pinOf() makes that (0x5C - 4) / 4 = GPIO22.
    const std::size_t inBlock = offset % kBlockSize;
    return {static_cast<Block>(offset / kBlockSize), static_cast<Alias>(inBlock % kBankSize / kAliasSize),
            inBlock % kAliasSize, inBlock < kBankSize};
}

// The pin of a per-pin register of bank 0, or kBank0Pins for none.
unsigned pinOf(const Place& place)
{
    if (!place.bank0)
    {
        return Rp1Gpio::kBank0Pins;
    }
    if (place.block == kIoBank && place.reg < kPinStride * Rp1Gpio::kBank0Pins)
    {
        return static_cast<unsigned>(place.reg / kPinStride);
    }
    if (place.block == kPads && place.reg >= kPadFirst && place.reg < kPadFirst + 4 * Rp1Gpio::kBank0Pins)
    {
        return static_cast<unsigned>((place.reg - kPadFirst) / 4);
    }
    return Rp1Gpio::kBank0Pins;
}

// The trace's name of a store: "GPIO22_CTRL", "RIO_OUT_SET", "PADS_GPIO22_CLR",
// or "+0x10100".
std::string rp1RegisterName(std::size_t offset)
{
    const Place place = placeOf(offset);
    const unsigned pin = pinOf(place);
    std::string name;
    if (pin < Rp1Gpio::kBank0Pins)
    {
        const bool control = place.reg % kPinStride == kControl;
        name = place.block == kIoBank ? "GPIO" + std::to_string(pin) + (control ? "_CTRL" : "_STATUS")
                                      : "PADS_GPIO" + std::to_string(pin);
    }
    else if (place.bank0 && place.block == kRio && place.reg <= kRioIn)
    {
        name = place.reg == kRioOut ? "RIO_OUT" : place.reg == kRioOe ? "RIO_OE" : "RIO_SYNC_IN";
    }
    else if (place.bank0 && place.block == kPads && place.reg == 0)
    {
        name = "PADS_VOLTAGE_SELECT";
    }
    else
    {
        // The full offset is printed, alias included, so this name needs no suffix.
        char text[32];
        std::snprintf(text, sizeof(text), "+0x%05zx", offset);
        return text;
    }
    constexpr const char* kSuffixes[] = {"", "_XOR", "_SET", "_CLR"};
    return name + kSuffixes[place.alias];
}

std::uint32_t applyAlias(Alias alias, std::uint32_t old, std::uint32_t value)
{
    // For a register holding 0x5, writing 0x4 gives 0x1 through XOR, 0x5 through SET and 0x1
    // through CLR; the plain address stores 0x4.
    switch (alias)
    {
    case kXor:
        return old ^ value;
    case kSet:
        return old | value;
    case kClear:
        return old & ~value;
    default:
        return value;
    }
}
}  // namespace

// The register code indexes m_pins up to kBank0Pins without a check, so there must be at least
// that many lines.
Rp1Gpio::Rp1Gpio(GpioLines& lines, Trace& trace)
    : m_lines(lines), m_driver(lines.addDriver()), m_trace(trace), m_pins(lines.count())
{
}

std::uint32_t Rp1Gpio::read32(std::size_t offset) const
{
    const Place place = placeOf(offset);
    // All four aliases read as the plain register.
    return registerValue(offset - place.alias * kAliasSize);
}

void Rp1Gpio::write32(std::size_t offset, std::uint32_t value)
{
    const Place place = placeOf(offset);
    // Traced before the store and with the value as written, so the line shows the program's
    // access and not the resulting register, and it precedes the effects on the lines.
    m_trace.add("gpio " + rp1RegisterName(offset) + ' ' + formatWord(value));
    const std::size_t normal = offset - place.alias * kAliasSize;
    storeRegister(normal, applyAlias(place.alias, registerValue(normal), value));
}

std::uint32_t Rp1Gpio::registerValue(std::size_t offset) const
{
    const Place place = placeOf(offset);
    const unsigned pin = pinOf(place);
    if (pin < kBank0Pins)
    {
        const Pin& state = m_pins[pin];
        if (place.block == kPads)
        {
            return state.pad;
        }
        if (place.reg % kPinStride == kControl)
        {
            return state.control;
        }
        // The status follows from the present state and is not stored. The input bit also needs
        // the pad's input enable: without it a high line reads 0, here and in RIO_SYNC_IN below.
        const bool driving = drives(state);
        return (driving && state.output ? kStatusOutToPad : 0) | (driving ? kStatusOeToPad : 0) |
               ((state.pad & kPadInputEnable) != 0 && level(pin) ? kStatusInFromPad : 0);
    }
    if (place.bank0 && place.block == kRio && place.reg <= kRioIn)
    {
        if (place.reg == kRioOut)
        {
            return pinBits(&Pin::output);
        }
        if (place.reg == kRioOe)
        {
            return pinBits(&Pin::outputEnable);
        }
        std::uint32_t levels = 0;
        for (unsigned i = 0; i < kBank0Pins; ++i)
        {
            levels |= ((m_pins[i].pad & kPadInputEnable) != 0 && level(i) ? 1U : 0U) << i;
        }
        return levels;
    }
    // The key is the plain offset, so a store through any alias is found again; a register never
    // written reads 0.
    const auto it = m_plain.find(offset);
    return it == m_plain.end() ? 0 : it->second;
}

void Rp1Gpio::storeRegister(std::size_t offset, std::uint32_t value)
{
    const Place place = placeOf(offset);
    const unsigned pin = pinOf(place);
    if (pin < kBank0Pins)
    {
        if (place.block == kPads)
        {
            // Only the low eight bits of a pad register are kept, so the others read back as 0.
            m_pins[pin].pad = value & 0xFF;
        }
        else if (place.reg % kPinStride == kControl)
        {
            m_pins[pin].control = value;
        }
        // GPIOn_STATUS is read-only.
        driveLine(pin);
        return;
    }
    if (place.bank0 && place.block == kRio && place.reg <= kRioIn)
    {
        if (place.reg == kRioOut)
        {
            setPinBits(&Pin::output, value);
        }
        else if (place.reg == kRioOe)
        {
            setPinBits(&Pin::outputEnable, value);
        }
        // RIO_SYNC_IN is read-only.
        return;
    }
    // These registers remember their value but have no effect on a line.
    m_plain[offset] = value;
}

std::uint32_t Rp1Gpio::pinBits(bool Pin::*member) const
{
    std::uint32_t bits = 0;
    for (unsigned i = 0; i < kBank0Pins; ++i)
    {
        bits |= (m_pins[i].*member ? 1U : 0U) << i;
    }
    return bits;
}

void Rp1Gpio::setPinBits(bool Pin::*member, std::uint32_t bits)
{
    for (unsigned i = 0; i < kBank0Pins; ++i)
    {
        const bool bit = (bits >> i & 1U) != 0;
        // Only pins whose bit changes are driven again, one after another from GPIO0 up. Bits
        // beyond the last pin of bank 0 are dropped.
        if (m_pins[i].*member != bit)
        {
            m_pins[i].*member = bit;
            driveLine(i);
        }
    }
}

bool Rp1Gpio::drives(const Pin& pin) const
{
    // All three must agree: the RIO function selected, its output enable set and the pad's output
    // not disabled. isOutput() uses this too, so a pin given to another function counts as no
    // output.
    return (pin.control & kFunctionMask) == kFunctionRio && pin.outputEnable && (pin.pad & kPadOutputDisable) == 0;
}

void Rp1Gpio::driveLine(unsigned pin)
{
    const Pin& state = m_pins.at(pin);
    // A pin that does not drive releases the line, so another driver or the pull decides its
    // level.
    m_lines.drive(m_driver, pin, !drives(state) ? Drive::kNone : state.output ? Drive::kHigh : Drive::kLow);
}

bool Rp1Gpio::isOutput(unsigned pin) const { return drives(m_pins.at(pin)); }

void Rp1Gpio::makeInput(unsigned pin)
{
    Pin& state = m_pins.at(pin);
    // Pad and function are set up as well, so this works whatever a program left in the registers.
    // The output level is kept for a later output enable.
    state.pad = (state.pad | kPadInputEnable) & ~kPadOutputDisable;
    state.control = (state.control & ~kFunctionMask) | kFunctionRio;
    state.outputEnable = false;
    driveLine(pin);
}

void Rp1Gpio::makeOutput(unsigned pin, bool high)
{
    Pin& state = m_pins.at(pin);
    // Stored before the output is enabled. makeInput() then prepares pad and function with the
    // output off, so the enabling below drives the line directly to the new level.
    state.output = high;
    makeInput(pin);
    state.outputEnable = true;
    driveLine(pin);
}

void Rp1Gpio::setOutput(unsigned pin, bool high)
{
    // The level is remembered even if the pin is an input; the line changes only while the pin
    // drives. A pin number outside the lines throws from at().
    m_pins.at(pin).output = high;
    driveLine(pin);
}

}  // namespace nimbosim
