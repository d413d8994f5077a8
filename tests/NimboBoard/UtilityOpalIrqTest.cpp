// The OPAL's interrupt test on a pseudo-terminal: each end of conversion
// (BUSY falling on the board's IRQ0) is counted and starts the next
// conversion, the status line shows the readings at the ADC's range, a key
// ends it within one round, and it leaves no thread, descriptor or exported
// pin behind. Also run under ThreadSanitizer, which sees the program's
// interrupt thread and menu thread share the count and the readings.
#include <sstream>
#include <string>
#include <vector>

#include "OpalSession.h"

using nimbotest::opalMenu;

namespace
{
const std::string zeros = "Values[  0.00][  0.00][  0.00][  0.00][  0.00][  0.00][  0.00][  0.00]\r";

// One status line: its marker and count.
struct Status
{
    std::string marker;
    unsigned count;
};

// The status lines in text, each ended by a carriage return.
std::vector<Status> statusLines(const std::string& text)
{
    std::vector<Status> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line, '\r');)
    {
        const auto at = line.find(" Count=");
        if (at != std::string::npos && at >= 3)
        {
            lines.push_back({line.substr(at - 3, 3), static_cast<unsigned>(std::stoul(line.substr(at + 7)))});
        }
    }
    return lines;
}

class OpalInterrupts : public nimbotest::OpalMenus
{
protected:
    // "(I)-Test interrupt" up to its first status line: the trigger and
    // interrupt pins offered and those typed.
    void startTest(const std::string& triggerShown, const std::string& trigger, const std::string& irqShown,
                   const std::string& irq)
    {
        answer("i", "\n\nTrigger GPIO pin  : (" + triggerShown + ") > ");
        answer(trigger + "\r", trigger + "\nInterrupt GPIO pin: (" + irqShown + ") > ");
        answer(irq + "\r", irq + "\n\n  Waiting for IRQ...\n");
    }

    // A key ends the test within one round: typed just after a status line,
    // while the round waits for a key, it is followed by one more at most.
    void endTest()
    {
        pty_->mark();
        ASSERT_TRUE(pty_->waitFor("\r"));
        const size_t typedAt = pty_->screen().size();
        answer(" ", "\n\n" + opalMenu);
        EXPECT_LE(statusLines(pty_->screen().substr(typedAt)).size(), 1u);
    }

    // Every pin the test exported is unexported, and its trigger pin, GPIO4,
    // is an input again (GPFSEL0 bits 12 to 14).
    void expectPinsReleased() const
    {
        EXPECT_EQ(traced("gpio export").size(), traced("gpio unexport").size());
        const auto selects = traced("gpio GPFSEL0 ");
        ASSERT_FALSE(selects.empty());
        EXPECT_EQ(std::stoul(selects.back().substr(std::string("gpio GPFSEL0 ").size()), nullptr, 16) & 0x7000u, 0u)
            << selects.back();
    }
};

TEST_F(OpalInterrupts, EachConversionIsCountedAndStartsTheNext)
{
    // V7 is beyond the 5 V range.
    open("", "", R"("adc": [1.25, -1.25, 2.5, -2.5, 0, 0, 7.5, 4.5], "convstGpio": 4)");
    const auto before = held();
    startTest("0", "4", "0", "5");
    const std::string fiveVolts = "Values[  1.25][ -1.25][  2.50][ -2.50][  0.00][  0.00][  5.00][  4.50]\r";
    ASSERT_TRUE(pty_->waitFor(fiveVolts));
    ASSERT_TRUE(pty_->waitFor(fiveVolts));
    const size_t started = pty_->screen().rfind("  Waiting for IRQ...\n");
    endTest();
    // The markers alternate from XXX; the count only rises, and it does.
    const auto lines = statusLines(pty_->screen().substr(started));
    ASSERT_GE(lines.size(), 2u);
    for (size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_EQ(lines[i].marker, i % 2 == 0 ? "XXX" : "+++") << i;
        EXPECT_GE(lines[i].count, i > 0 ? lines[i - 1].count : 0u) << i;
    }
    EXPECT_GT(lines.back().count, 0u);
    EXPECT_EQ(held().descriptors, afterActions(before).descriptors);
    expectPinsReleased();
    // A sanitizer's helper thread may have started with the program's first
    // thread: the threads are counted from here on.
    const auto rest = held();
    // No handler outlives the test: no conversion starts after it.
    const size_t conversions = traced("board 1/2 ADC start").size();
    EXPECT_GT(conversions, 1u);
    answer("e", "\n\nCalibrations.\n");
    ASSERT_TRUE(pty_->waitFor(opalMenu));
    EXPECT_EQ(traced("board 1/2 ADC start").size(), conversions);

    // In the 10 V range the counts are twice the volts' worth.
    answer("s", "Select ADC CONVST source: (0) > ");
    answer("\r", "Select ADC OS Bits      : (0) > ");
    answer("\r", "Select ADC 5V(0)/10V(1) : (0) > ");
    answer("1\r", "Select DAC 5V(0)/10V(1) : (0) > ");
    answer("\r", "Save to EEPROM Y/N      : (n) > ");
    answer("\r", "Current ADC range        : 10V\n");
    ASSERT_TRUE(pty_->waitFor(opalMenu));
    startTest("4", "", "5", "");
    ASSERT_TRUE(pty_->waitFor("Values[  1.25][ -1.25][  2.50][ -2.50][  0.00][  0.00][  7.50][  4.50]\r"));
    endTest();
    EXPECT_EQ(heldOnce(rest), rest);
    expectPinsReleased();
    leaveUtilities();
}

// Watching a pin the board does not drive: no interrupt, the count stays 0
// and the readings shown are none, not those of the last ADC read.
TEST_F(OpalInterrupts, WithoutInterruptsTheCountStaysZero)
{
    open();
    const auto before = held();
    answer("a", "Trigger GPIO pin  : (0) > ");
    answer("4\r", "Eng Values[1.25][-1.25][2.50][-2.50][0.00][0.00][0.00][4.50]\n");
    ASSERT_TRUE(pty_->waitFor(opalMenu));
    // The test's pins are its own, apart from the ADC read's.
    const std::string noCount = "  XXX Count=0, " + zeros + "  +++ Count=0, " + zeros + "  XXX Count=0, " + zeros;
    startTest("0", "4", "0", "6");
    ASSERT_TRUE(pty_->waitFor(noCount));
    endTest();
    EXPECT_EQ(held().descriptors, afterActions(before).descriptors);
    expectPinsReleased();
    // Both pins are offered again; the threads are counted from the first
    // test's end (a sanitizer may have started one with it).
    const auto rest = held();
    startTest("4", "", "6", "");
    ASSERT_TRUE(pty_->waitFor(noCount));
    endTest();
    EXPECT_EQ(pty_->screen().find("Count=1"), std::string::npos);
    EXPECT_EQ(heldOnce(rest), rest);
    expectPinsReleased();
    leaveUtilities();
}

// The ADC read's trigger pulse and the interrupt test through every Pi's GPIO
// registers: the Broadcom block's, and the Pi 5's RP1 (its registered I/O's
// set and clear aliases, the pin's function and pad), whose stores the trace
// shows.
class OpalOnEveryPi : public OpalInterrupts, public testing::WithParamInterface<const char*>
{
};

TEST_P(OpalOnEveryPi, TheTriggerPulseReachesTheBoardAndTheInterruptsCount)
{
    revision_ = GetParam();
    open();
    answer("a", "Trigger GPIO pin  : (0) > ");
    answer("4\r", "Eng Values[1.25][-1.25][2.50][-2.50][0.00][0.00][0.00][4.50]\n");
    ASSERT_TRUE(pty_->waitFor(opalMenu));
    startTest("0", "4", "0", "5");
    const std::string readings = "Values[  1.25][ -1.25][  2.50][ -2.50][  0.00][  0.00][  0.00][  4.50]\r";
    ASSERT_TRUE(pty_->waitFor(readings));
    ASSERT_TRUE(pty_->waitFor(readings));
    const size_t started = pty_->screen().rfind("  Waiting for IRQ...\n");
    endTest();
    const auto lines = statusLines(pty_->screen().substr(started));
    ASSERT_FALSE(lines.empty());
    EXPECT_GT(lines.back().count, 0u);
    EXPECT_EQ(traced("gpio export").size(), traced("gpio unexport").size());
    const bool rp1 = GetParam()[2] == '4';  // the processor field: BCM2712
    EXPECT_EQ(traced("gpio RIO_OUT_SET 0x00000010").empty(), !rp1) << "GPIO4 set through the RP1's alias";
    EXPECT_EQ(traced("gpio RIO_OUT_CLR 0x00000010").empty(), !rp1);
    EXPECT_EQ(traced("gpio GPIO4_CTRL 0x00000005").empty(), !rp1) << "registered I/O";
    EXPECT_EQ(traced("gpio GPSET0 0x00000010").empty(), rp1);
    EXPECT_GT(traced("board 1/2 ADC start").size(), 1u);
    leaveUtilities();
}

INSTANTIATE_TEST_SUITE_P(Pis, OpalOnEveryPi, testing::Values("a02082", "c03111", "d04170", "d04190"),
                         [](const auto& testCase) { return std::string("Code") + testCase.param; });

}  // namespace
