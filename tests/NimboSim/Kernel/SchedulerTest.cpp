// The scheduler's order: earliest first, then in the order of scheduling,
// with what a running action schedules for now run in the same pass.
#include "Kernel/Scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace nimbosim
{
namespace
{
using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(SchedulerTest, RunsWhatIsDueInTimeOrder)
{
    Scheduler scheduler;
    const Clock::TimePoint t0{};
    std::vector<std::string> ran;
    // Added as 20, 10, 20 ms, so the order a, b, c needs the sort by time and, for the tie at 20
    // ms, the order of scheduling.
    scheduler.at(t0 + 20ms, [&] { ran.push_back("b"); });
    scheduler.at(t0 + 10ms, [&] { ran.push_back("a"); });
    scheduler.at(t0 + 20ms, [&] { ran.push_back("c"); });
    const auto cancelled = scheduler.at(t0 + 5ms, [&] { ran.push_back("never"); });
    scheduler.cancel(cancelled);
    // A second cancel of the same handle must leave the other three alone, which the count of 3
    // below shows.
    scheduler.cancel(cancelled);

    EXPECT_EQ(scheduler.nextDue(), t0 + 10ms);
    EXPECT_EQ(scheduler.runDue(t0 + 9ms), 0U);
    EXPECT_EQ(scheduler.runDue(t0 + 20ms), 3U);
    EXPECT_THAT(ran, ElementsAre("a", "b", "c"));
    EXPECT_FALSE(scheduler.nextDue());
}

TEST(SchedulerTest, AnActionCanScheduleTheNext)
{
    Scheduler scheduler;
    const Clock::TimePoint t0{};
    int steps = 0;
    std::function<void()> step = [&] {
        if (++steps < 3)
        {
            scheduler.at(t0 + std::chrono::milliseconds(steps), step);
        }
    };
    scheduler.at(t0, step);

    // The run at t0 schedules t0 + 1 ms, due in the same pass; that run schedules t0 + 2 ms, which
    // is not, so 2.
    EXPECT_EQ(scheduler.runDue(t0 + 1ms), 2U) << "the third is not due yet";
    EXPECT_TRUE(scheduler.nextDue());
    EXPECT_EQ(scheduler.runDue(t0 + 2ms), 1U);
    EXPECT_EQ(steps, 3);
}

}  // namespace
}  // namespace nimbosim
