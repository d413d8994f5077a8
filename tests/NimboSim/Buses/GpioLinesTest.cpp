// The GPIO lines as wires: how drivers combine, what an undriven line reads,
// and that watchers see every change of level, and only changes.
#include "Buses/GpioLines.h"
#include "RackTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace nimbosim
{
namespace
{
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives numbered lines through several registered drivers and checks the level that results, the
// callbacks that run and the text left in a Trace. One test is a table of driver combinations on a
// single line; the others build their own GpioLines and call drive in a fixed sequence. A driver
// has to be registered with addDriver before it can drive, and watchers and the trace see only
// what happens after they are attached.
struct ResolutionCase
{
    const char* name;
    std::vector<Drive> drives;  // one per driver
    bool idleHigh;
    bool level;
};

void PrintTo(const ResolutionCase& c, std::ostream* os) { *os << c.name; }

class GpioLinesResolution : public ::testing::TestWithParam<ResolutionCase>
{
};

TEST_P(GpioLinesResolution, DriversCombineAsAWiredAnd)
{
    const ResolutionCase& param = GetParam();
    GpioLines lines(2, param.idleHigh ? 1 : 0);
    for (const Drive drive : param.drives)
    {
        // Each entry gets a driver of its own, so {kHigh, kLow} is two sources in conflict and not
        // one source changing its mind.
        lines.drive(lines.addDriver(), 0, drive);
    }
    EXPECT_EQ(lines.level(0), param.level);
}

const ResolutionCase kResolutionCases[] = {
    {"UndrivenPulledUpReadsHigh", {}, true, true},
    {"UndrivenPulledDownReadsLow", {}, false, false},
    {"ReleasedOpenDrainReadsThePull", {Drive::kNone, Drive::kNone}, true, true},
    {"OnePullLowWinsOverThePullUp", {Drive::kNone, Drive::kLow}, true, false},
    {"OnePullLowWinsOverADriverHigh", {Drive::kHigh, Drive::kLow}, false, false},
    {"PushPullHighBeatsThePullDown", {Drive::kHigh, Drive::kNone}, false, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, GpioLinesResolution, ::testing::ValuesIn(kResolutionCases), test::caseName);

TEST(GpioLines, WatchersSeeEveryChangeAndOnlyChanges)
{
    Trace trace;
    GpioLines lines(28, 0);
    lines.traceTo(trace);
    const auto pi = lines.addDriver();
    const auto board = lines.addDriver();
    std::vector<bool> seen;
    lines.watch(5, [&](bool high) { seen.push_back(high); });
    std::vector<bool> otherLine;
    lines.watch(6, [&](bool high) { otherLine.push_back(high); });

    lines.drive(pi, 5, Drive::kHigh);
    lines.drive(pi, 5, Drive::kHigh);   // no change
    lines.drive(board, 5, Drive::kLow);  // pulled low
    lines.drive(pi, 5, Drive::kNone);    // still low
    // The level was already low from the board's pull, so letting go leaves it low and reports
    // nothing: five calls give one rise and one fall.
    lines.drive(board, 5, Drive::kNone);  // back to the pull-down: no change

    EXPECT_THAT(seen, ElementsAre(true, false));
    EXPECT_THAT(otherLine, IsEmpty());
    EXPECT_THAT(trace.lines(), ElementsAre("gpio 5 rise", "gpio 5 fall"));
}

TEST(GpioLines, AWatcherMayUnwatchItselfAndOthersWhileCalled)
{
    GpioLines lines(28, 0);
    const auto driver = lines.addDriver();
    int firstCalls = 0;
    int secondCalls = 0;
    // Both ids exist before the callbacks because the lambdas capture them by reference. Their
    // real values are filled in when watch returns, ahead of the first drive that reads them.
    GpioLines::WatchId first = 0;
    GpioLines::WatchId second = 0;
    first = lines.watch(22, [&](bool) {
        ++firstCalls;
        lines.unwatch(first);
        lines.unwatch(second);
    });
    second = lines.watch(22, [&](bool) { ++secondCalls; });

    lines.drive(driver, 22, Drive::kHigh);
    // The second change shows that the removals last: firstCalls stays at 1 although the line has
    // moved twice.
    lines.drive(driver, 22, Drive::kLow);

    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 0) << "unwatched before its turn";
}

TEST(GpioLines, QuietUntilTraced)
{
    Trace trace;
    GpioLines lines(28, 0);
    const auto driver = lines.addDriver();
    // This rise happens before a trace is attached and is not replayed later, so the fall is the
    // only line recorded.
    lines.drive(driver, 3, Drive::kHigh);
    lines.traceTo(trace);
    lines.drive(driver, 3, Drive::kLow);
    EXPECT_THAT(trace.lines(), ElementsAre("gpio 3 fall"));
}

TEST(GpioLines, UnknownLinesAndDriversAreRefused)
{
    GpioLines lines(54, 0);
    const auto driver = lines.addDriver();
    // With 54 lines the valid numbers are 0 to 53, so 54 is the first one refused.
    EXPECT_THROW(lines.drive(driver, 54, Drive::kHigh), std::out_of_range);
    // One past the only registered driver, on a line that does exist, so it is the driver that is
    // refused.
    EXPECT_THROW(lines.drive(driver + 1, 0, Drive::kHigh), std::out_of_range);
    EXPECT_THROW(lines.watch(54, [](bool) {}), std::out_of_range);
    EXPECT_THROW(static_cast<void>(lines.level(54)), std::out_of_range);
}

}  // namespace
}  // namespace nimbosim
