// The rack's one sense of time. Every model, wait and time-out of the rack
// reads it; tests drive a manual clock to make time deterministic.
#pragma once

#include <atomic>
#include <chrono>

namespace nimbosim
{

class Clock
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = TimePoint::duration;

    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;
    // A manual clock moves only when told to, so waits on it cannot be real
    // time-outs: they end when the kernel advances it.
    virtual bool isManual() const = 0;
};

class SteadyClock final : public Clock
{
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    bool isManual() const override { return false; }
};

// Stands still until advanced (through Kernel::advanceClock, which also runs
// what falls due and wakes the waiters). Read from any thread.
class ManualClock final : public Clock
{
public:
    TimePoint now() const override { return TimePoint(Duration(m_ticks.load())); }
    bool isManual() const override { return true; }
    void advance(Duration step) { m_ticks += step.count(); }

private:
    std::atomic<Duration::rep> m_ticks{0};
};

}  // namespace nimbosim
