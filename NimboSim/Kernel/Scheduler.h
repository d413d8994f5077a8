// Changes that device models schedule for a later time on the rack's clock:
// a slave's reply, a bootloader's busy bit ending, a conversion ending. The
// kernel runs them, under its lock, once their time has come, and wakes the
// callers that wait.
#pragma once

#include "Kernel/Clock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace nimbosim
{

class Scheduler
{
public:
    using Action = std::function<void()>;
    using Id = std::uint64_t;

    Id at(Clock::TimePoint when, Action action);
    // Nothing happens for an action that ran or was cancelled already.
    void cancel(Id id);
    bool isPending(Id id) const { return m_times.contains(id); }

    std::optional<Clock::TimePoint> nextDue() const;
    // Runs every action due at `now`, earliest first (in the order they were
    // scheduled for one time), also those that running actions schedule for
    // no later than now. Returns how many ran.
    std::size_t runDue(Clock::TimePoint now);

private:
    using Key = std::pair<Clock::TimePoint, Id>;

    std::map<Key, Action> m_actions;
    std::map<Id, Clock::TimePoint> m_times;
    Id m_nextId = 1;
};

}  // namespace nimbosim
