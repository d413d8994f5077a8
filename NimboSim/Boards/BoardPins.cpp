#include "Boards/BoardPins.h"

#include "Boards/BoardState.h"
#include "Kernel/Kernel.h"

#include <stdexcept>

namespace nimbosim
{
namespace
{
// The boards' own copy of the interrupt pin table: bit i of a mask is this
// GPIO.
constexpr std::array<unsigned, 16> kInterruptGpios = {5, 6, 12, 13, 19, 20, 21, 25, 18, 17, 16, 26, 22, 23, 24, 27};

// Two outputs of one board on one GPIO: a pull low wins, as on the wire.
Drive combined(Drive first, Drive second)
{
    if (first == Drive::kLow || second == Drive::kLow)
    {
        return Drive::kLow;
    }
    return first == Drive::kHigh || second == Drive::kHigh ? Drive::kHigh : Drive::kNone;
}
}  // namespace

void BoardPins::attach(GpioLines& lines)
{
    m_lines = &lines;
    m_driver = lines.addDriver();
    refresh();
}

void BoardPins::setInterrupt(unsigned line, bool asserted)
{
    if (line >= kInterruptLines)
    {
        throw std::out_of_range("a board has no interrupt line " + std::to_string(line));
    }
    if (m_asserted[line] == asserted)
    {
        return;
    }
    m_asserted[line] = asserted;
    // A board's parts set their outputs up quietly before the board is on
    // the lines, as the rack's set-up leaves no lines.
    if (m_lines != nullptr)
    {
        m_kernel.trace().add(traceName() + " irq" + std::to_string(line) + (asserted ? " assert" : " deassert"));
    }
    refresh();
}

void BoardPins::driveGpio(unsigned gpio, bool high)
{
    m_outputs[gpio] = high ? Drive::kHigh : Drive::kLow;
    refresh();
}

bool BoardPins::interrupt(unsigned line) const
{
    if (line >= kInterruptLines)
    {
        throw std::out_of_range("a board has no interrupt line " + std::to_string(line));
    }
    return m_asserted[line];
}

void BoardPins::refresh()
{
    if (m_lines == nullptr)
    {
        return;
    }
    const IrqRecord& record = m_state.settings.irq;
    const std::array<std::uint16_t, kInterruptLines> masks = {record.irq0Used, record.irq1Used};
    // An output record may name a GPIO past the Pi's: it reaches no line.
    std::map<unsigned, Drive> wanted;
    for (const auto& [gpio, drive] : m_outputs)
    {
        if (gpio < m_lines->count())
        {
            wanted.emplace(gpio, drive);
        }
    }
    for (unsigned line = 0; line < kInterruptLines; ++line)
    {
        const bool activeHigh = (record.outControl >> line & 1U) != 0;
        const bool openDrain = (record.outControl >> (line + 2) & 1U) != 0;
        const bool high = m_asserted[line] == activeHigh;
        const Drive drive = high ? (openDrain ? Drive::kNone : Drive::kHigh) : Drive::kLow;
        for (unsigned bit = 0; bit < kInterruptGpios.size(); ++bit)
        {
            if ((masks[line] >> bit & 1U) != 0)
            {
                auto [it, added] = wanted.try_emplace(kInterruptGpios[bit], drive);
                it->second = added ? drive : combined(it->second, drive);
            }
        }
    }
    // Lines no longer wired are released first, then the others take their
    // new levels.
    for (const auto& [gpio, drive] : m_driven)
    {
        if (!wanted.contains(gpio))
        {
            m_lines->drive(m_driver, gpio, Drive::kNone);
        }
    }
    m_driven = std::move(wanted);
    for (const auto& [gpio, drive] : m_driven)
    {
        m_lines->drive(m_driver, gpio, drive);
    }
}

GpioLines& BoardPins::lines() const
{
    if (m_lines == nullptr)
    {
        throw std::logic_error("the board " + traceName() + " is not on a rack's GPIO lines");
    }
    return *m_lines;
}

bool BoardPins::gpioLevel(unsigned gpio) const { return lines().level(gpio); }

GpioLines::WatchId BoardPins::watchGpio(unsigned gpio, GpioLines::Watcher watcher)
{
    return lines().watch(gpio, std::move(watcher));
}

void BoardPins::unwatchGpio(GpioLines::WatchId id) { lines().unwatch(id); }

std::string BoardPins::traceName() const { return boardTraceName(m_state); }

}  // namespace nimbosim
