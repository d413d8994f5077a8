// Timers on their thread: how often callbacks come, stopping from either
// thread, the refusals, and that a set gives back every descriptor and thread
// it took. Also run under ThreadSanitizer. Time bounds are one-sided where a
// timer makes them exact (no call before its expiry) and generous elsewhere.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "NimboTime.h"
#include "ProcessCounts.h"

namespace
{
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Timer descriptors count on the real-time clock, the test on the steady one.
constexpr auto clockSlack = 5ms;
using nimbotest::generous;
using nimbotest::openDescriptors;
using nimbotest::settled;
using nimbotest::ThreadsSince;

// The calls a timer's callback received: when, and with which record.
class CallLog
{
public:
    static void callback(NimboTimerCtrl_t* pTimer) { static_cast<CallLog*>(pTimer->pArgs)->called(pTimer); }

    void called(NimboTimerCtrl_t* pTimer)
    {
        std::lock_guard lock(m_mutex);
        m_times.push_back(Clock::now());
        m_timers.push_back(pTimer);
        m_changed.notify_all();
    }
    // Waits, generously, until there have been that many calls.
    bool waitFor(std::size_t calls)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, generous, [&] { return m_times.size() >= calls; });
    }
    // Waits for that many more calls: the thread has run that many periods.
    bool waitForMore(std::size_t calls) { return waitFor(count() + calls); }
    std::size_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_times.size();
    }
    std::vector<Clock::time_point> times() const
    {
        std::lock_guard lock(m_mutex);
        return m_times;
    }
    std::vector<NimboTimerCtrl_t*> timers() const
    {
        std::lock_guard lock(m_mutex);
        return m_timers;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Clock::time_point> m_times;
    std::vector<NimboTimerCtrl_t*> m_timers;
};

// Callbacks that work on their own set.
struct OwnSetCallback
{
    NimboTimersCtrl_t* pSet;
    CallLog log;
    std::atomic<int_t> result{-1};  // of the callback's own call

    static void stopOwnTimer(NimboTimerCtrl_t* pTimer)
    {
        auto* pSelf = static_cast<OwnSetCallback*>(pTimer->pArgs);
        pSelf->log.called(pTimer);
        pSelf->result = NimboTimerStop(pSelf->pSet, pTimer);
    }
    static void destroyOwnSet(NimboTimerCtrl_t* pTimer)
    {
        auto* pSelf = static_cast<OwnSetCallback*>(pTimer->pArgs);
        pSelf->result = NimboTimersDestroy(pSelf->pSet);
        pSelf->log.called(pTimer);
    }
    // Says it is running, then starts a timer after a while: by then the
    // test has begun to destroy the set.
    static void startLate(NimboTimerCtrl_t* pTimer)
    {
        auto* pSelf = static_cast<OwnSetCallback*>(pTimer->pArgs);
        pSelf->log.called(pTimer);
        std::this_thread::sleep_for(200ms);
        NimboTimerCtrl_t* pStarted = nullptr;
        pSelf->result = NimboTimerStart(pSelf->pSet, &pStarted, nullptr, nullptr, NM_TIMER_PERIODIC, 10);
    }
};

class NimboTime : public testing::Test
{
protected:
    void SetUp() override
    {
        descriptorsBefore = openDescriptors();
        ASSERT_EQ(NimboTimersConstruct(&timers), 0);
    }
    // Every test ends with the set destroyed and its descriptors closed.
    void TearDown() override
    {
        EXPECT_EQ(NimboTimersDestroy(&timers), 0);
        EXPECT_EQ(settled(openDescriptors, descriptorsBefore), descriptorsBefore);
    }

    NimboTimerCtrl_t* start(NimboTimerFunc_t pFunction, void* pArgs, NimboTimerType_t type, int_t periodMs)
    {
        NimboTimerCtrl_t* pTimer = nullptr;
        EXPECT_EQ(NimboTimerStart(&timers, &pTimer, NimboTimerFunction(pFunction), pArgs, type, periodMs), 0);
        EXPECT_NE(pTimer, nullptr);
        return pTimer;
    }
    NimboTimerCtrl_t* start(CallLog& log, NimboTimerType_t type, int_t periodMs)
    {
        return start(CallLog::callback, &log, type, periodMs);
    }

    // Before the set, so that no callback outlives its log.
    CallLog calls;
    CallLog metronome;
    OwnSetCallback ownSet{&timers, {}, {-1}};
    NimboTimersCtrl_t timers{};
    std::size_t descriptorsBefore = 0;
};

TEST_F(NimboTime, PeriodicTimerCallsBackEveryPeriodUntilDestroyed)
{
    const auto started = Clock::now();
    NimboTimerCtrl_t* pTimer = start(calls, NM_TIMER_PERIODIC, 200);
    EXPECT_EQ(pTimer->periodMs, 200u);
    EXPECT_EQ(pTimer->type, NM_TIMER_PERIODIC);
    ASSERT_TRUE(calls.waitFor(5));
    const auto times = calls.times();
    // The n-th call needs n expiries; five calls come within a second or a
    // little more, and the wait for them gives a loaded machine under qemu a
    // generous bound.
    for (std::size_t n = 1; n <= times.size(); ++n)
    {
        EXPECT_GE(times[n - 1] - started, static_cast<int>(n) * 200ms - clockSlack) << "call " << n;
    }
    for (NimboTimerCtrl_t* pCalled : calls.timers())
    {
        EXPECT_EQ(pCalled, pTimer);
    }

    ASSERT_EQ(NimboTimersDestroy(&timers), 0);
    const std::size_t atDestroy = calls.count();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(calls.count(), atDestroy);
}

TEST_F(NimboTime, SingleShotCallsBackOnceAndStaysSilent)
{
    const auto started = Clock::now();
    NimboTimerCtrl_t* pTimer = start(calls, NM_TIMER_SINGLE_SHOT, 300);
    start(metronome, NM_TIMER_PERIODIC, 100);
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_GE(calls.times()[0] - started, 300ms - clockSlack);
    EXPECT_EQ(calls.timers()[0], pTimer);
    // Nine more rounds of the metronome are three more delays of the shot.
    ASSERT_TRUE(metronome.waitForMore(9));
    EXPECT_EQ(calls.count(), 1u);
    // It stays in the set until stopped.
    EXPECT_EQ(NimboTimerStop(&timers, pTimer), 0);
}

TEST_F(NimboTime, TimersOfOneSetCallBackWithTheirOwnRecords)
{
    NimboTimerCtrl_t* pFirst = start(calls, NM_TIMER_PERIODIC, 30);
    NimboTimerCtrl_t* pSecond = start(metronome, NM_TIMER_PERIODIC, 50);
    EXPECT_EQ(timers.pTimers.load(), pSecond);  // the newest heads the list
    ASSERT_TRUE(calls.waitFor(3));
    ASSERT_TRUE(metronome.waitFor(3));
    for (NimboTimerCtrl_t* pCalled : calls.timers())
    {
        EXPECT_EQ(pCalled, pFirst);
    }
    for (NimboTimerCtrl_t* pCalled : metronome.timers())
    {
        EXPECT_EQ(pCalled, pSecond);
    }
}

TEST_F(NimboTime, StoppedTimerFallsSilentAndGivesBackItsDescriptor)
{
    const std::size_t withoutTimers = openDescriptors();
    NimboTimerCtrl_t* pStopped = start(calls, NM_TIMER_PERIODIC, 20);
    start(metronome, NM_TIMER_PERIODIC, 20);
    EXPECT_EQ(openDescriptors(), withoutTimers + 2);
    ASSERT_TRUE(calls.waitFor(1));

    ASSERT_EQ(NimboTimerStop(&timers, pStopped), 0);
    const std::size_t atStop = calls.count();
    ASSERT_TRUE(metronome.waitForMore(10));
    // At most the call the thread had already picked up.
    EXPECT_LE(calls.count(), atStop + 1);
    EXPECT_EQ(settled(openDescriptors, withoutTimers + 1), withoutTimers + 1);

    // The record is gone; its pointer is only compared.
    EXPECT_EQ(NimboTimerStop(&timers, pStopped), EINVAL);
    EXPECT_EQ(NimboTimerStop(&timers, nullptr), EINVAL);
    NimboTimersCtrl_t unconstructed{};
    EXPECT_EQ(NimboTimerStop(&unconstructed, pStopped), EIO);
}

TEST_F(NimboTime, CallbackStopsItsOwnTimer)
{
    const std::size_t withoutTimers = openDescriptors();
    start(OwnSetCallback::stopOwnTimer, &ownSet, NM_TIMER_PERIODIC, 10);
    start(metronome, NM_TIMER_PERIODIC, 20);
    ASSERT_TRUE(ownSet.log.waitFor(1));
    ASSERT_TRUE(metronome.waitForMore(10));
    EXPECT_EQ(ownSet.log.count(), 1u);
    EXPECT_EQ(ownSet.result.load(), 0);
    EXPECT_EQ(settled(openDescriptors, withoutTimers + 1), withoutTimers + 1);
}

TEST_F(NimboTime, CallbackCannotDestroyItsOwnSet)
{
    start(OwnSetCallback::destroyOwnSet, &ownSet, NM_TIMER_PERIODIC, 20);
    // Refused, and the set runs on.
    ASSERT_TRUE(ownSet.log.waitFor(2));
    EXPECT_EQ(ownSet.result.load(), EDEADLK);
}

TEST_F(NimboTime, DestroyAlsoStopsATimerStartedByARunningCallback)
{
    start(OwnSetCallback::startLate, &ownSet, NM_TIMER_SINGLE_SHOT, 10);
    ASSERT_TRUE(ownSet.log.waitFor(1));
    ASSERT_EQ(NimboTimersDestroy(&timers), 0);
    EXPECT_EQ(ownSet.result.load(), 0);
    // The fixture finds every descriptor closed.
}

TEST_F(NimboTime, DestroyReturnsAfterAtMostAPollOfTheThread)
{
    start(calls, NM_TIMER_PERIODIC, 60000);
    start(calls, NM_TIMER_SINGLE_SHOT, 0);  // disarmed: never fires
    // Once the thread has called back it goes on to wait in its poll.
    start(metronome, NM_TIMER_SINGLE_SHOT, 10);
    ASSERT_TRUE(metronome.waitFor(1));
    const auto destroying = Clock::now();
    ASSERT_EQ(NimboTimersDestroy(&timers), 0);
    // About 100 ms. Waiting for the armed timer would take a minute; the
    // bound leaves a loaded machine under qemu all the rest.
    EXPECT_LT(Clock::now() - destroying, generous) << "the destroy waited for a timer's expiry";
    EXPECT_EQ(timers.configuredFlg, 0u);
    EXPECT_EQ(timers.pTimers.load(), nullptr);
    EXPECT_EQ(calls.count(), 0u);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);  // released by the destroy itself
}

TEST_F(NimboTime, EmptySetDestroysPromptly)
{
    std::this_thread::sleep_for(150ms);  // the thread waits in its poll by now
    const auto destroying = Clock::now();
    ASSERT_EQ(NimboTimersDestroy(&timers), 0);
    EXPECT_LT(Clock::now() - destroying, generous) << "the destroy did not end the thread's wait";
    EXPECT_EQ(NimboTimersDestroy(&timers), 0);  // once destroyed, nothing to do
}

TEST_F(NimboTime, ConstructingTwiceKeepsOneThread)
{
    ASSERT_EQ(NimboTimersDestroy(&timers), 0);
    const ThreadsSince threads;
    ASSERT_EQ(NimboTimersConstruct(&timers), 0);
    EXPECT_EQ(threads.started(), 1U);
    const pthread_t thread = timers.threadId;
    EXPECT_EQ(NimboTimersConstruct(&timers), 0);
    EXPECT_EQ(threads.started(), 1U);
    EXPECT_TRUE(pthread_equal(timers.threadId, thread));

    ASSERT_EQ(NimboTimersDestroy(&timers), 0);
    EXPECT_EQ(threads.settledAt(0), 0U);
    // A destroyed set can be constructed again and works.
    ASSERT_EQ(NimboTimersConstruct(&timers), 0);
    start(calls, NM_TIMER_SINGLE_SHOT, 10);
    EXPECT_TRUE(calls.waitFor(1));
}

struct RefusedStart
{
    const char* name;
    NimboTimerType_t type;
    int_t periodMs;
};

void PrintTo(const RefusedStart& c, std::ostream* os) { *os << c.name; }

class NimboTimeRefusedStart : public NimboTime, public testing::WithParamInterface<RefusedStart>
{
};

TEST_P(NimboTimeRefusedStart, GivesEinvalAndNoTimer)
{
    const std::size_t withoutTimers = openDescriptors();
    NimboTimerCtrl_t stale{};
    NimboTimerCtrl_t* pTimer = &stale;
    EXPECT_EQ(NimboTimerStart(&timers, &pTimer, NimboTimerFunction(CallLog::callback), &calls, GetParam().type,
                              GetParam().periodMs),
              EINVAL);
    EXPECT_EQ(pTimer, nullptr);
    EXPECT_EQ(openDescriptors(), withoutTimers);
    EXPECT_EQ(timers.pTimers.load(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, NimboTimeRefusedStart,
                         testing::Values(RefusedStart{"TypeTwo", NM_TIMER_TY_MAX, 200},
                                         RefusedStart{"TypeFarAbove", static_cast<NimboTimerType_t>(0x80000000U), 200},
                                         RefusedStart{"NegativePeriod", NM_TIMER_PERIODIC, -1},
                                         RefusedStart{"NegativeDelay", NM_TIMER_SINGLE_SHOT, -1500}),
                         [](const testing::TestParamInfo<RefusedStart>& param) { return param.param.name; });

TEST_F(NimboTime, StartNeedsAConstructedSetAndAPlaceForTheRecord)
{
    NimboTimersCtrl_t unconstructed{};
    NimboTimerCtrl_t stale{};
    NimboTimerCtrl_t* pTimer = &stale;
    EXPECT_EQ(NimboTimerStart(&unconstructed, &pTimer, nullptr, nullptr, NM_TIMER_PERIODIC, 200), EIO);
    EXPECT_EQ(pTimer, nullptr);
    EXPECT_EQ(NimboTimerStart(nullptr, &pTimer, nullptr, nullptr, NM_TIMER_PERIODIC, 200), EIO);
    EXPECT_EQ(NimboTimerStart(&timers, nullptr, nullptr, nullptr, NM_TIMER_PERIODIC, 200), EINVAL);
    EXPECT_EQ(NimboTimersConstruct(nullptr), EIO);
    EXPECT_EQ(NimboTimersDestroy(&unconstructed), 0);
    EXPECT_EQ(NimboTimersDestroy(nullptr), 0);
}

TEST_F(NimboTime, TimerWithoutCallbackRunsSilently)
{
    start(nullptr, nullptr, NM_TIMER_PERIODIC, 10);
    start(metronome, NM_TIMER_PERIODIC, 20);
    EXPECT_TRUE(metronome.waitFor(5));
}

// The thread polls at most NIMBO_TIMERS_MAX descriptors; a timer past them
// would never fire.
TEST_F(NimboTime, FullSetRefusesTheNextTimer)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t needed = descriptorsBefore + NIMBO_TIMERS_MAX + 16;
    if (limit.rlim_cur < needed && limit.rlim_max >= needed)
    {
        limit.rlim_cur = needed;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ASSERT_GE(limit.rlim_cur, needed) << "the test needs more descriptors than the process may have";

    for (uint_t n = 0; n < NIMBO_TIMERS_MAX; ++n)
    {
        NimboTimerCtrl_t* pTimer = nullptr;
        ASSERT_EQ(NimboTimerStart(&timers, &pTimer, nullptr, nullptr, NM_TIMER_PERIODIC, 0), 0) << "timer " << n;
    }
    const std::size_t full = openDescriptors();
    NimboTimerCtrl_t stale{};
    NimboTimerCtrl_t* pTimer = &stale;
    EXPECT_EQ(NimboTimerStart(&timers, &pTimer, nullptr, nullptr, NM_TIMER_PERIODIC, 200), EMFILE);
    EXPECT_EQ(pTimer, nullptr);
    EXPECT_EQ(openDescriptors(), full);
    // A stop makes room again.
    ASSERT_EQ(NimboTimerStop(&timers, timers.pTimers.load()), 0);
    start(calls, NM_TIMER_SINGLE_SHOT, 10);
    EXPECT_TRUE(calls.waitFor(1));
}

// Start and stop from this thread while the timer thread walks the list and
// calls back: the sanitizer builds see any race or use after release.
TEST_F(NimboTime, StartsAndStopsRaceTheThreadSafely)
{
    const std::size_t withoutTimers = openDescriptors();
    std::vector<NimboTimerCtrl_t*> running;
    for (int round = 0; round < 300; ++round)
    {
        running.push_back(start(calls, round % 2 == 0 ? NM_TIMER_PERIODIC : NM_TIMER_SINGLE_SHOT, 1 + round % 3));
        if (running.size() > 4)
        {
            // Not the newest: unlinking from the middle and the end of the list.
            const auto victim = running.begin() + round % 4;
            ASSERT_EQ(NimboTimerStop(&timers, *victim), 0);
            running.erase(victim);
        }
        if (round % 50 == 0)
        {
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_TRUE(calls.waitFor(1));
    for (NimboTimerCtrl_t* pTimer : running)
    {
        ASSERT_EQ(NimboTimerStop(&timers, pTimer), 0);
    }
    EXPECT_EQ(settled(openDescriptors, withoutTimers), withoutTimers);
}
}  // namespace
