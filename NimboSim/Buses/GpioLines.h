// The Pi's GPIO lines as wires: who drives each line, the level that
// results, and who watches it. The Pi's own outputs and the boards'
// interrupt outputs drive the lines; board inputs and the kernel's edge
// detection watch them.
//
// Drivers combine as a wired AND: a line is low while any driver pulls it
// low, high while some driver drives it high and none pulls it low, and at
// its idle level (its pull-up or pull-down) while nothing drives it. An
// open-drain output that is released drives nothing; two push-pull outputs
// that disagree (a wiring clash) read low.
//
// Not synchronised: everything runs under the kernel's lock.
#pragma once

#include "Kernel/Trace.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace nimbosim
{

enum class Drive : std::uint8_t
{
    kNone,  // not driven: input, released open drain, not wired
    kLow,
    kHigh,
};

class GpioLines
{
public:
    using DriverId = std::size_t;
    using WatchId = std::uint64_t;
    // Called with the new level each time the line's level changes, at the
    // moment of the change; it may drive lines and watch or unwatch, but must
    // not block.
    using Watcher = std::function<void(bool high)>;

    // Lines 0 to count - 1; line n idles high when bit n of pulledUp is set,
    // low otherwise.
    GpioLines(unsigned count, std::uint64_t pulledUp);

    unsigned count() const { return static_cast<unsigned>(m_lines.size()); }

    // A new source of levels, driving nothing yet.
    DriverId addDriver();
    // What a driver does to a line; the level follows at once. Throws
    // std::out_of_range for a line or driver that does not exist.
    void drive(DriverId driver, unsigned line, Drive drive);
    bool level(unsigned line) const;

    WatchId watch(unsigned line, Watcher watcher);
    // Nothing happens for a watch that has gone already.
    void unwatch(WatchId id);

    // Level changes are traced from now on ("gpio 5 fall"); the rack sets its
    // lines up quietly.
    void traceTo(Trace& trace) { m_trace = &trace; }

private:
    struct Line
    {
        std::vector<Drive> drives;  // by driver
        bool idleHigh = false;
        bool level = false;
    };
    struct Watch
    {
        unsigned line = 0;
        Watcher watcher;
    };

    Line& line(unsigned number);
    const Line& line(unsigned number) const;
    static bool resolve(const Line& line);

    std::vector<Line> m_lines;
    std::size_t m_drivers = 0;
    std::map<WatchId, Watch> m_watches;
    WatchId m_nextWatch = 1;
    Trace* m_trace = nullptr;
};

}  // namespace nimbosim
