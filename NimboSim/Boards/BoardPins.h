// A board's pins on the Pi's GPIO lines: its two interrupt outputs, wired to
// the GPIOs its interrupt record names, and its inputs from Pi GPIOs.
//
// The board's parts use it, under the kernel's lock:
//
//     board.pins().setInterrupt(0, true);     // IRQ0 asserted
//     auto watch = board.pins().watchGpio(22, [this](bool high) { if (high) startConversion(); });
//     board.pins().unwatchGpio(watch);
//
// Bit i of an interrupt mask wires the output to the i-th GPIO of the boards'
// table (5, 6, 12, 13, 19, 20, 21, 25, 18, 17, 16, 26, 22, 23, 24, 27); every
// set bit is wired. The record's control bits give each output its active
// level (bit n: high) and whether it is open drain (bit n + 2): a push-pull
// output drives both levels, an open-drain one only pulls low and releases
// the line to its pull otherwise.
#pragma once

#include "Buses/GpioLines.h"

#include <array>
#include <map>
#include <string>

namespace nimbosim
{

class Kernel;
struct BoardState;

class BoardPins
{
public:
    static constexpr unsigned kInterruptLines = 2;

    BoardPins(const BoardState& state, Kernel& kernel) : m_state(state), m_kernel(kernel) {}
    BoardPins(const BoardPins&) = delete;
    BoardPins& operator=(const BoardPins&) = delete;

    // Puts the outputs on the rack's lines (the rack does this once).
    void attach(GpioLines& lines);

    // Interrupt output line (0 or 1) asserted or not; it reaches the GPIOs at
    // once. Throws std::out_of_range for another line.
    void setInterrupt(unsigned line, bool asserted);
    bool interrupt(unsigned line) const;

    // A push-pull output of the board on Pi GPIO gpio besides the interrupt
    // outputs (a JASPER's watchdog signal): it holds the level until driven
    // again.
    void driveGpio(unsigned gpio, bool high);

    // The board's interrupt record may have changed: wires the outputs again.
    void refresh();

    // A board input wired to Pi GPIO gpio: its level, and a watcher called
    // with every change of it. Throw std::logic_error on a board that is not
    // on a rack's lines, std::out_of_range for a GPIO the Pi does not have.
    bool gpioLevel(unsigned gpio) const;
    GpioLines::WatchId watchGpio(unsigned gpio, GpioLines::Watcher watcher);
    void unwatchGpio(GpioLines::WatchId id);

private:
    GpioLines& lines() const;
    std::string traceName() const;

    const BoardState& m_state;
    Kernel& m_kernel;
    GpioLines* m_lines = nullptr;
    GpioLines::DriverId m_driver = 0;
    std::array<bool, kInterruptLines> m_asserted{};
    std::map<unsigned, Drive> m_outputs;  // by GPIO: what driveGpio set
    std::map<unsigned, Drive> m_driven;   // by GPIO: everything the board drives
};

}  // namespace nimbosim
