// The rack's sense of time. Boards compare timestamps (a slave's reply delay)
// instead of sleeping; tests drive a manual clock to make that deterministic.
#pragma once

#include <atomic>
#include <chrono>

namespace nimbosim
{

class Clock
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;
};

class SteadyClock final : public Clock
{
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// Stands still until advanced. Safe to advance from one thread while the rack
// reads it on another.
class ManualClock final : public Clock
{
public:
    TimePoint now() const override { return TimePoint(Duration(m_ticks.load())); }
    void advance(std::chrono::nanoseconds step) { m_ticks += Duration(step).count(); }

private:
    using Duration = TimePoint::duration;
    std::atomic<Duration::rep> m_ticks{0};
};

}  // namespace nimbosim
