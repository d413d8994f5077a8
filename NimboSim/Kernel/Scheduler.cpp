/*
 * Keeps pending actions in two maps that must change together: one sorted by time and then id,
 * from whose front due work is taken, and one from id to time, which lets a cancel rebuild the
 * sorted key.
 */
#include "Kernel/Scheduler.h"

namespace nimbosim
{

Scheduler::Id Scheduler::at(Clock::TimePoint when, Action action)
{
    const Id id = m_nextId++;
    m_actions.emplace(Key{when, id}, std::move(action));
    m_times.emplace(id, when);
    return id;
}

void Scheduler::cancel(Id id)
{
    if (auto it = m_times.find(id); it != m_times.end())
    {
        m_actions.erase(Key{it->second, id});
        m_times.erase(it);
    }
}

std::optional<Clock::TimePoint> Scheduler::nextDue() const
{
    if (m_actions.empty())
    {
        return std::nullopt;
    }
    return m_actions.begin()->first.first;
}

std::size_t Scheduler::runDue(Clock::TimePoint now)
{
    std::size_t count = 0;
    while (!m_actions.empty() && m_actions.begin()->first.first <= now)
    {
        auto first = m_actions.begin();
        // The entry leaves both maps before it runs, so the action may itself schedule or cancel.
        Action action = std::move(first->second);
        m_times.erase(first->first.second);
        m_actions.erase(first);
        action();
        ++count;
    }
    return count;
}

}  // namespace nimbosim
