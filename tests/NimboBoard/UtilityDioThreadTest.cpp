// The GARNET's interrupt and pattern tests in-process, with this process's
// terminal on a pseudo-terminal and the rack changing the board's inputs
// while they run: each change of the test input is counted, nothing else
// is, an interrupt the expander latched before the test no longer stops the
// count, the pattern is shown whole while the timer writes it, and each
// action ends its threads and gives back its descriptors and pins. Also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ApNbData.h"
#include "ApNbUtility.h"
#include "ApNbUtilityDio.h"
#include "Boards/BoardState.h"
#include "GarnetRows.h"
#include "NimboInfo.h"
#include "NimboOs.h"
#include "ProcessCounts.h"
#include "PtySession.h"
#include "RackBinding.h"

namespace
{
using nimbotest::BoundRack;
using nimbotest::openDescriptors;
using nimbotest::settled;
using nimbotest::ThreadsSince;

constexpr auto waitLimit = std::chrono::duration_cast<std::chrono::milliseconds>(nimbotest::generous);

class DioActions : public testing::Test
{
protected:
    // The rack's Pi: a 3 B unless a test says otherwise.
    virtual std::string revision() const { return "a02082"; }

    // A GARNET at board id 1 with its IRQ0 on GPIO5 and IRQ1 on GPIO6
    // (push-pull, active low), its driver built, this process's terminal
    // taken over.
    void SetUp() override
    {
        m_rack = std::make_unique<BoundRack>(
            R"({ "host": { "revision": ")" + revision() + R"(" }, "boards": [ { "bus": 1, "id": 1, "type": "GARNET",
                 "settings": { "irq": { "irq0Used": 1, "irq1Used": 2 } } } ] })",
            nimbosim::Rack::Options{.manualClock = true});
        ApNbDataInitialise();
        ASSERT_EQ(NimboInfoRead(&GsApNbDataPiInfo), 0);
        GvApNimboDataBoardId = 1;
        m_terminal = std::make_unique<nimbotest::PtySession>();
        m_utility = ApNbUtilityGetControl();
        ASSERT_NE(m_utility, nullptr);
        m_threads.emplace();
        m_descriptors = openDescriptors();
        m_rackDescriptors = rack().openDescriptors();
    }

    void TearDown() override
    {
        if (m_action.joinable())
        {
            // An action a failed test left at either prompt, or at its keys:
            // Enter answers a prompt and a key ends the display.
            m_terminal->type("\r\r ");
            m_action.join();
        }
        ApNbUtilityRelease();
        const std::string screen = m_terminal->screen();
        m_terminal.reset();
        if (HasFailure())
        {
            std::cout << "The terminal showed:\n" << screen << "\n";
        }
    }

    nimbosim::Rack& rack() { return m_rack->rack(); }
    NimboGarnetCtrl_t* garnet() { return m_utility->pGarnet; }

    // The action on a thread of its own, as the menu would run it.
    void begin(NimboUtilityFunction_t pAction)
    {
        m_action = std::thread([this, pAction] { m_result = pAction(m_utility, 0, 0); });
    }
    // A key ends the action.
    void finish()
    {
        m_terminal->type(" ");
        m_action.join();
        EXPECT_EQ(m_result, 0);
    }
    void answer(const std::string& prompt, const std::string& typed)
    {
        ASSERT_TRUE(m_terminal->waitFor(prompt, waitLimit)) << prompt;
        m_terminal->type(typed + "\r");
    }
    // The interrupt test's two prompts, whatever an earlier run left as
    // their defaults: the program keeps the last bit and pin.
    void chooseIrq(size_t bit, const std::string& gpio)
    {
        answer("Select test bit: (", std::to_string(bit));
        answer("Select GPIO pin: (", gpio);
    }
    bool shows(const std::string& text) { return m_terminal->waitFor(text, waitLimit); }

    // The expanders' registers as the rack holds them now.
    std::array<nimbosim::ExpanderRegisters, nimbosim::kGarnetExpanders> expanders()
    {
        return rack().board(1, 1).parts.get<nimbosim::GarnetState>().running.expanders;
    }

    // Input n driven to a level, as the world would.
    void drive(size_t input, bool high)
    {
        rack().updateBoard(1, 1, [&](nimbosim::BoardState& b) {
            b.parts.get<nimbosim::GarnetState>().inputs.levels[input] = high;
        });
    }

    // The threads, the descriptors of the process and of the rack, and the
    // exported pins are what they were before the action.
    void expectNothingLeft()
    {
        EXPECT_EQ(m_threads->settledAt(0), 0U) << "threads left running";
        EXPECT_EQ(settled(openDescriptors, m_descriptors), m_descriptors);
        EXPECT_EQ(rack().openDescriptors(), m_rackDescriptors);
        for (const char* pPin : {"/sys/class/gpio/gpio517/value", "/sys/class/gpio/gpio518/value"})
        {
            const int fd = NimboOsOpen(pPin, O_RDONLY);
            EXPECT_LT(fd, 0) << pPin << " is still exported";
            if (fd >= 0)
            {
                NimboOsClose(fd);
            }
        }
    }

    std::unique_ptr<nimbotest::PtySession> m_terminal;

private:
    std::unique_ptr<BoundRack> m_rack;
    NimboUtility_t* m_utility = nullptr;
    std::thread m_action;
    int_t m_result = -1;
    std::optional<ThreadsSince> m_threads;
    std::size_t m_descriptors = 0;
    std::size_t m_rackDescriptors = 0;
};

struct IrqCase
{
    const char* name;
    size_t input;      // the test bit
    const char* gpio;  // its expander's interrupt output's pin
    size_t other;      // an input of the same expander whose interrupt stays off
    const char* revision = "a02082";
};

void PrintTo(const IrqCase& c, std::ostream* os) { *os << c.name; }

class DioInterruptTest : public DioActions, public testing::WithParamInterface<IrqCase>
{
protected:
    std::string revision() const override { return GetParam().revision; }
};

// Each change of the test input raises the expander's interrupt, a falling
// edge that the handler counts and whose request its read clears; changes
// of another input count nothing.
TEST_P(DioInterruptTest, CountsEachChangeOfTheTestInputOnly)
{
    constexpr size_t rounds = 6;
    const IrqCase& c = GetParam();
    begin(ApNbUtilityDioInterruptTest);
    chooseIrq(c.input, c.gpio);
    ASSERT_TRUE(shows("  Waiting for IRQ...\n  XXX Count=0\r"));
    for (size_t round = 1; round <= rounds; ++round)
    {
        // The handler is back in its wait, done with the last change.
        rack().kernel().awaitWaitingThreads(1);
        drive(c.other, round % 2 == 0);
        drive(c.input, round % 2 == 0);
        ASSERT_TRUE(shows(" Count=" + std::to_string(round) + "\r")) << "round " << round;
    }
    rack().kernel().awaitWaitingThreads(1);
    drive(c.other, true);
    // Two more rounds of the display, after every change.
    ASSERT_TRUE(shows("+++ Count=" + std::to_string(rounds) + "\r"));
    ASSERT_TRUE(shows("XXX Count=" + std::to_string(rounds) + "\r"));
    finish();
    EXPECT_EQ(m_terminal->screen().find("Count=" + std::to_string(rounds + 1)), std::string::npos);
    EXPECT_EQ(expanders()[0].gpinten[0], 0) << "the enables are left off";
    EXPECT_EQ(expanders()[1].gpinten[0], 0);
    expectNothingLeft();
}

const IrqCase irqCases[] = {
    {"Input4OnIrq0", 4, "5", 6},
    {"Input12OnIrq1", 12, "6", 9},
    {"Input4OnIrq0OnPi4", 4, "5", 6, "c03111"},
    {"Input4OnIrq0OnPi5", 4, "5", 6, "d04170"},
    {"Input12OnIrq1OnPi500", 12, "6", 9, "d04190"},
};
INSTANTIATE_TEST_SUITE_P(Inputs, DioInterruptTest, testing::ValuesIn(irqCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Input 4 changed while its interrupt was on: the expander holds its request
// (and its interrupt output) until the inputs are read. The test reads them
// once its handler is installed, so the next change is counted.
TEST_F(DioActions, AnInterruptLatchedBeforeTheTestDoesNotStopTheCount)
{
    ASSERT_EQ(NimboGarnetSetInterruptEnable(garnet(), 1U << 4), 0);
    drive(4, false);
    ASSERT_EQ(expanders()[0].intf[0], 0x10);
    begin(ApNbUtilityDioInterruptTest);
    chooseIrq(4, "5");
    ASSERT_TRUE(shows("  XXX Count=0\r"));
    rack().kernel().awaitWaitingThreads(1);
    drive(4, true);
    ASSERT_TRUE(shows(" Count=1\r"));
    finish();
    expectNothingLeft();
}

// Run again in the same program, the test offers the last bit and pin,
// builds its controls afresh and counts from zero.
TEST_F(DioActions, ASecondRunKeepsTheBitAndPinAndCountsAfresh)
{
    begin(ApNbUtilityDioInterruptTest);
    chooseIrq(12, "6");
    ASSERT_TRUE(shows("  XXX Count=0\r"));
    rack().kernel().awaitWaitingThreads(1);
    drive(12, false);
    ASSERT_TRUE(shows(" Count=1\r"));
    finish();

    begin(ApNbUtilityDioInterruptTest);
    answer("Select test bit: (12) > ", "");
    answer("Select GPIO pin: (6) > ", "");
    ASSERT_TRUE(shows("  Waiting for IRQ...\n  XXX Count=0\r"));
    rack().kernel().awaitWaitingThreads(1);
    drive(12, true);
    ASSERT_TRUE(shows(" Count=1\r"));
    finish();
    expectNothingLeft();
}

// The timer writes the pattern while the row is read: every row shown after
// the first write is one pattern whole. Output 3 on beforehand shows what
// the outputs held until then.
TEST_F(DioActions, ThePatternIsShownWholeWhileTheTimerWritesIt)
{
    ASSERT_EQ(NimboGarnetSetOutputs(garnet(), 1U << 3), 0);
    const std::string first = nimbotest::garnetRow("0001000000000000");
    const std::string even = nimbotest::garnetRow("1010101010101010") + "\r";
    const std::string odd = nimbotest::garnetRow("0101010101010101") + "\r";
    const std::string heading = nimbotest::garnetHeading("  Board Outputs : ");
    begin(ApNbUtilityDioPatternOutputs);
    ASSERT_TRUE(shows("\n" + heading + "\n"));
    for (const auto& pattern : {even, odd, even, odd})
    {
        ASSERT_TRUE(shows(pattern));
    }
    finish();
    const auto rows = nimbotest::garnetRowsAfter(m_terminal->screen(), heading, first);
    EXPECT_GE(rows.size(), 4u);
    for (const auto& shown : rows)
    {
        EXPECT_TRUE(shown + "\r" == even || shown + "\r" == odd) << testing::PrintToString(shown);
    }
    // The outputs keep the last pattern, the same on both expanders.
    const auto latches = expanders();
    EXPECT_TRUE(latches[0].olat[1] == 0x55 || latches[0].olat[1] == 0xAA) << int{latches[0].olat[1]};
    EXPECT_EQ(latches[1].olat[1], latches[0].olat[1]);
    expectNothingLeft();
}
}  // namespace
