/*
 * Keeps one level per GPIO line, worked out from what the drivers do to it. The id from addDriver
 * indexes every line's drive list; drive records the new state there and resolves the line. Only a
 * changed level is stored, traced if a trace is set, and passed to that line's watchers, in that
 * order. Watchers run inside drive, so one that drives a line re-enters it.
 */
#include "Buses/GpioLines.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace nimbosim
{

GpioLines::GpioLines(unsigned count, std::uint64_t pulledUp) : m_lines(count)
{
    for (unsigned number = 0; number < count && number < 64; ++number)
    {
        m_lines[number].idleHigh = (pulledUp >> number & 1U) != 0;
        m_lines[number].level = m_lines[number].idleHigh;
    }
}

GpioLines::Line& GpioLines::line(unsigned number)
{
    if (number >= m_lines.size())
    {
        throw std::out_of_range("no GPIO " + std::to_string(number));
    }
    return m_lines[number];
}

const GpioLines::Line& GpioLines::line(unsigned number) const
{
    return const_cast<GpioLines*>(this)->line(number);
}

GpioLines::DriverId GpioLines::addDriver()
{
    // Every line gains a slot at the index returned below, which keeps drives as long as
    // m_drivers.
    for (auto& entry : m_lines)
    {
        entry.drives.push_back(Drive::kNone);
    }
    return m_drivers++;
}

bool GpioLines::resolve(const Line& line)
{
    const auto drives = [&](Drive wanted) { return std::ranges::find(line.drives, wanted) != line.drives.end(); };
    if (drives(Drive::kLow))
    {
        return false;
    }
    return drives(Drive::kHigh) || line.idleHigh;
}

void GpioLines::drive(DriverId driver, unsigned number, Drive drive)
{
    Line& entry = line(number);
    if (driver >= m_drivers)
    {
        throw std::out_of_range("no GPIO driver " + std::to_string(driver));
    }
    entry.drives[driver] = drive;
    const bool level = resolve(entry);
    if (level == entry.level)
    {
        return;
    }
    // Stored before the watchers run, so a nested drive compares with the new level.
    entry.level = level;
    if (m_trace != nullptr)
    {
        m_trace->add("gpio " + std::to_string(number) + (level ? " rise" : " fall"));
    }
    // The watchers of this moment, each called only while it is still
    // watching; a copy of its function runs, as it may unwatch itself.
    std::vector<WatchId> watching;
    for (const auto& [id, watch] : m_watches)
    {
        if (watch.line == number)
        {
            watching.push_back(id);
        }
    }
    for (const WatchId id : watching)
    {
        if (auto it = m_watches.find(id); it != m_watches.end())
        {
            const Watcher watcher = it->second.watcher;
            watcher(level);
        }
    }
}

bool GpioLines::level(unsigned number) const { return line(number).level; }

GpioLines::WatchId GpioLines::watch(unsigned number, Watcher watcher)
{
    line(number);  // the line must exist
    // Ids are not reused, so a stale one cannot remove a later watch.
    const WatchId id = m_nextWatch++;
    m_watches.emplace(id, Watch{number, std::move(watcher)});
    return id;
}

void GpioLines::unwatch(WatchId id) { m_watches.erase(id); }

}  // namespace nimbosim
