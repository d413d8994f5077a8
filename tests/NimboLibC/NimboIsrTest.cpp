// GPIO interrupts on their threads against the rack: edges a board drives
// reach the handler with the pin's state, on either sysfs numbering; time-outs
// come on the rack's clock; removing and destroying stop the threads and
// unexport the pins, also from inside a handler; and every test ends with
// the threads and descriptors it began with. Also run under ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Boards/Board.h"
#include "Kernel/SimOs.h"
#include "Kernel/TextFile.h"
#include "NimboGpio.h"
#include "NimboInfo.h"
#include "NimboIsr.h"
#include "NimboOs.h"
#include "ProcessCounts.h"
#include "Rack.h"
#include "RackFile/RackFile.h"

namespace
{
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;
using namespace std::chrono_literals;

using nimbotest::generous;
using nimbotest::openDescriptors;
using nimbotest::settled;
using nimbotest::ThreadsSince;

// The calls a handler received: the states, and the rack's time of each.
class HandlerCalls
{
public:
    // Keeps a reference to the clock, so the rack that owns it has to outlive the calls recorded
    // here.
    explicit HandlerCalls(const nimbosim::Clock& clock) : m_clock(clock) {}

    // The library hands a handler its table entry and no object, so the recorder travels as the
    // entry's pArg. A test that installs this function must pass a HandlerCalls as the argument.
    static void handler(NimboIsrGpio_t* pEntry, uint_t state) { static_cast<HandlerCalls*>(pEntry->pArg)->called(state); }

    // Runs on the pin's thread while the test's thread reads. State and time are added under one
    // lock, so the two vectors have the same length and index i means the same call in both.
    void called(uint_t state)
    {
        std::lock_guard lock(m_mutex);
        m_states.push_back(state);
        m_times.push_back(m_clock.now().time_since_epoch());
        m_changed.notify_all();
    }
    // Waits for a total since construction, not for new calls: after waitFor(1), the next call is
    // awaited with waitFor(2). Calls made before the wait began count, and false means that the
    // time ran out.
    bool waitFor(std::size_t calls)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, generous, [&] { return m_states.size() >= calls; });
    }
    // Returns a copy, as the pin's thread may add to the vector as soon as the lock is released.
    std::vector<uint_t> states() const
    {
        std::lock_guard lock(m_mutex);
        return m_states;
    }
    std::vector<nimbosim::Clock::Duration> times() const
    {
        std::lock_guard lock(m_mutex);
        return m_times;
    }

private:
    const nimbosim::Clock& m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<uint_t> m_states;
    std::vector<nimbosim::Clock::Duration> m_times;
};

// A Pi 3 B (or the Pi of the revision given) with a GARNET whose IRQ0 drives
// GPIO5 and IRQ1 GPIO6, both push-pull and active low; the GPIO registers
// mapped.
std::string garnetRack(unsigned base, const std::string& hostExtra = "", const std::string& revision = "a02082")
{
    // hostExtra is pasted straight after the gpiochipBase number, so a text that is not empty must
    // begin with a comma, as in R"(, "root": false)".
    return R"({"host": {"revision": ")" + revision + R"(", "gpiochipBase": )" + std::to_string(base) + hostExtra +
           R"(}, "boards": [{"bus": 1, "id": 1, "type": "GARNET",
               "settings": {"irq": {"irq0Used": 1, "irq1Used": 2, "outControl": 0}}}]})";
}

// A rack with its kernel bound to the library, and the GPIO and interrupt tables constructed on
// it. The handlers are given the addresses of these tables, so an object of this class cannot be
// copied. Destroying it stops the pin threads while the rack and its binding still exist.
class IsrRack
{
public:
    explicit IsrRack(const std::string& json, bool manualClock = true)
        : m_rack(nimbosim::Rack::fromJson(json, {.manualClock = manualClock})), m_binding(m_rack.kernel())
    {
        // The binding is in place by now, so this reads the rack's revision. The order matters:
        // the GPIO table is constructed from the info.
        NimboInfo_t info{};
        EXPECT_EQ(NimboInfoRead(&info), 0);
        EXPECT_EQ(NimboGpioConstruct(&gpio, nullptr, &info), 0);
        EXPECT_EQ(NimboIsrGpioConstruct(&isr), 0);
    }
    IsrRack(const IsrRack&) = delete;
    IsrRack& operator=(const IsrRack&) = delete;
    ~IsrRack()
    {
        // Interrupts go first, so that no pin thread is left when the GPIO table and, after this
        // body, the binding and the rack go away.
        NimboIsrGpioDestroy(&isr);
        NimboGpioDestroy(&gpio);
    }

    nimbosim::Rack& rack() { return m_rack; }
    // The board's interrupt output; waits for the pin threads to be in
    // their waits first, so that the edge finds them there.
    void setInterrupt(unsigned line, bool asserted, std::size_t waitingThreads = 1)
    {
        // The count has to fit the handlers installed at that moment: 1 by default, 2 with two
        // pins set, and 0 when no handler is installed and there is no thread to wait for.
        m_rack.kernel().awaitWaitingThreads(waitingThreads);
        m_rack.withBoardModel(1, 1, [&](nimbosim::Board& board) { board.pins().setInterrupt(line, asserted); });
    }
    // Returns the library's error as it is. The handler goes through NimboIsrFunction because the
    // library takes it as a const void*; a null one is passed on as null.
    int_t setHandler(int_t pin, NimboIsrEdge_t edge, int_t timeout, NimboIsrFunc_t pFunction, void* pArg)
    {
        return NimboIsrGpioSetHandler(&isr, &gpio, pin, edge, timeout,
                                      pFunction != nullptr ? NimboIsrFunction(pFunction) : nullptr, pArg);
    }
    // Removal has no call of its own: it is a set with NIMBO_ISR_NONE and a null handler.
    int_t remove(int_t pin) { return NimboIsrGpioSetHandler(&isr, &gpio, pin, NIMBO_ISR_NONE, 0, nullptr, nullptr); }
    bool exported(unsigned number)
    {
        // Appended, not concatenated: GCC 12 at -O3 warns falsely of bounds
        // on a temporary of operator+.
        std::string path = "/sys/class/gpio/gpio";
        path += std::to_string(number);
        path += "/value";
        // Opening the value file succeeds only while the pin is exported. The number is the sysfs
        // one, so GPIO5 on base 512 is 517.
        const int fd = NimboOsOpen(path.c_str(), O_RDONLY);
        if (fd >= 0)
        {
            // Closed at once, as the tests count the open descriptors afterwards.
            NimboOsClose(fd);
        }
        return fd >= 0;
    }

    NimboGpioCtrl_t gpio{};
    NimboIsrGpioCtrl_t isr{};

private:
    // Declared before the binding, which is made from this rack's kernel and has to be destroyed
    // before it.
    nimbosim::Rack m_rack;
    nimbosim::SeamBinding m_binding;
};

// Every test ends with the threads and descriptors it began with.
class NimboIsrTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both baselines are taken before a test makes its rack, so that whatever the rack and the
        // library start or open is counted against them.
        threadsBefore.emplace();
        descriptorsBefore = openDescriptors();
    }
    void TearDown() override
    {
        // Destroying the rack stops the remaining pin threads and closes its files; the counts
        // below would include them otherwise.
        m_rack.reset();
        EXPECT_EQ(threadsBefore->settledAt(0), 0U) << "threads left running";
        EXPECT_EQ(settled(openDescriptors, descriptorsBefore), descriptorsBefore);
    }

    // The rack belongs to the fixture and not to the test's body, so that TearDown can destroy it
    // before it compares the counts. Tests that need the clock to run by itself pass false for
    // manualClock.
    IsrRack& rack(const std::string& json = garnetRack(512), bool manualClock = true)
    {
        m_rack = std::make_unique<IsrRack>(json, manualClock);
        return *m_rack;
    }
    // Dereferences m_rack, so rack() has to be called first.
    const nimbosim::Clock& clock() { return m_rack->rack().kernel().clock(); }

    // Optional because counting starts when a ThreadsSince is made, and that has to happen in
    // SetUp.
    std::optional<ThreadsSince> threadsBefore;
    std::size_t descriptorsBefore = 0;
    std::unique_ptr<IsrRack> m_rack;
};

// One combination of GPIO chip base, Pi and edge, with the states the handler must receive while
// the board asserts and releases its interrupt twice.
struct EdgeCase
{
    const char* name;
    unsigned base;
    NimboIsrEdge_t edge;
    std::vector<uint_t> states;  // of the handler's calls for assert, release, assert, release
    const char* revision = "a02082";
};

// GoogleTest finds this by its name and prints the case's name in its messages instead of the
// bytes of the struct.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter through WithParamInterface, because NimboIsrTest already is a
// ::testing::Test and TestWithParam would bring in a second one.
class NimboIsrEdges : public NimboIsrTest, public ::testing::WithParamInterface<EdgeCase>
{
};

TEST_P(NimboIsrEdges, EdgesTheBoardDrivesReachTheHandlerWithTheState)
{
    const EdgeCase& param = GetParam();
    IsrRack& bound = rack(garnetRack(param.base, "", param.revision));
    HandlerCalls calls(clock());
    ASSERT_EQ(bound.setHandler(5, param.edge, -1, HandlerCalls::handler, &calls), 0);

    // The running total of calls, since waitFor counts from the recorder's construction.
    std::size_t expected = 0;
    for (const bool asserted : {true, false, true, false})
    {
        bound.setInterrupt(0, asserted);
        // Active low: asserting makes a falling edge.
        const bool counted = param.edge == NIMBO_ISR_BOTH || (param.edge == NIMBO_ISR_FALL) == asserted;
        if (counted)
        {
            // Waiting after each counted edge keeps two edges from merging into one wake-up. An
            // edge that should not count is not waited for; a call it caused would show in the
            // states compared below.
            ASSERT_TRUE(calls.waitFor(++expected));
        }
    }
    EXPECT_EQ(calls.states(), param.states);

    // The handler is set by GPIO number, but sysfs counts from the chip's base: GPIO5 is 5 on base
    // 0, 517 on base 512 and 576 on base 571.
    const std::string number = std::to_string(param.base + 5);
    const char* const edgeText = param.edge == NIMBO_ISR_RISE ? "rising" : param.edge == NIMBO_ISR_FALL ? "falling" : "both";
    const auto trace = bound.rack().trace();
    EXPECT_THAT(trace, Contains("gpio export " + number));
    EXPECT_THAT(trace, Contains("gpio" + number + " direction in"));
    EXPECT_THAT(trace, Contains("gpio" + number + " edge " + edgeText));
}

// Of the four changes, falling sees the two that end low and rising the two that end high, while
// both sees all four as 0, 1, 0, 1.
const EdgeCase edgeCases[] = {
    {"FallingOnBase0", 0, NIMBO_ISR_FALL, {0, 0}},
    {"FallingOnBase512", 512, NIMBO_ISR_FALL, {0, 0}},
    {"RisingOnBase0", 0, NIMBO_ISR_RISE, {1, 1}},
    {"RisingOnBase512", 512, NIMBO_ISR_RISE, {1, 1}},
    {"BothOnBase512", 512, NIMBO_ISR_BOTH, {0, 1, 0, 1}},
    {"FallingOnPi4", 512, NIMBO_ISR_FALL, {0, 0}, "c03111"},
    // The Pi 5's RP1 chip: today's kernels' base, and an older kernel's.
    {"FallingOnPi5", 571, NIMBO_ISR_FALL, {0, 0}, "d04170"},
    {"RisingOnPi500", 571, NIMBO_ISR_RISE, {1, 1}, "d04190"},
    {"BothOnPi5OfAnOlderKernel", 399, NIMBO_ISR_BOTH, {0, 1, 0, 1}, "d04170"},
};
// The case's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, NimboIsrEdges, ::testing::ValuesIn(edgeCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A sysfs GPIO chip of base and lines beside the Pi's own, as another
// driver makes it.
void addGpioChip(nimbosim::Rack& rack, unsigned base, const std::string& label, unsigned lines)
{
    const std::string path = "/sys/class/gpio/gpiochip" + std::to_string(base);
    // The node's function runs when the file is read, after this call has returned, so it owns its
    // text rather than referring to label. The newline ends the text as in a real sysfs file.
    rack.addDevice(path + "/label", std::make_unique<nimbosim::TextNode>([text = label + '\n'] { return text; }));
    rack.addDevice(path + "/ngpio",
                   std::make_unique<nimbosim::TextNode>([text = std::to_string(lines) + '\n'] { return text; }));
}

// GPIO5's handler set and the table destroyed on made: the pin is exported
// and unexported as sysfsPin.
void expectGpio5ExportedAs(nimbosim::Rack& made, unsigned sysfsPin)
{
    // Has to come before the first library call, so that the calls below reach this rack. IsrRack
    // cannot be used here, as it makes its own rack from JSON.
    nimbosim::SeamBinding binding(made.kernel());
    NimboInfo_t info{};
    NimboGpioCtrl_t gpio{};
    NimboIsrGpioCtrl_t isr{};
    ASSERT_EQ(NimboInfoRead(&info), 0);
    ASSERT_EQ(NimboGpioConstruct(&gpio, nullptr, &info), 0);
    ASSERT_EQ(NimboIsrGpioConstruct(&isr), 0);
    HandlerCalls calls(made.kernel().clock());

    ASSERT_EQ(NimboIsrGpioSetHandler(&isr, &gpio, 5, NIMBO_ISR_FALL, -1, NimboIsrFunction(HandlerCalls::handler), &calls), 0);
    // The entry is found by GPIO number, index 5, and holds the number sysfs uses for it.
    EXPECT_EQ(isr.gpioIsr[5].sysfsPin, sysfsPin);
    const std::string number = std::to_string(sysfsPin);
    EXPECT_THAT(made.trace(), Contains("gpio export " + number));
    // The unexport is looked for only after the table is destroyed, as nothing else here removes
    // the pin.
    EXPECT_EQ(NimboIsrGpioDestroy(&isr), 0);
    EXPECT_THAT(made.trace(), Contains("gpio unexport " + number));
    NimboGpioDestroy(&gpio);
}

TEST_F(NimboIsrTest, TheGpioChipIsFoundByItsLabel)
{
    // Another chip holds 512 to 527; the Pi's follows it (a base that only a
    // rack made in code can have).
    nimbosim::RackConfig config = nimbosim::parseRackConfig(garnetRack(512), "rack");
    // 512 + 16 lines = 528 is the first number after the expander.
    config.host.gpiochipBase = 528;
    nimbosim::Rack made(config, nimbosim::KernelOptions{.manualClock = true});
    addGpioChip(made, 512, "gpio-expander", 16);
    // 528 + 5 = 533. Taking the first chip found would give 517, a line of the expander.
    expectGpio5ExportedAs(made, 533);
}

TEST_F(NimboIsrTest, ThePi5sChipIsFoundByItsLabelAmongTheSocsChips)
{
    // The BCM2712's own chips come first, as on a Pi 5 with kernel 6.6.
    nimbosim::RackConfig config = nimbosim::parseRackConfig(garnetRack(571, "", "d04170"), "rack");
    nimbosim::Rack made(config, nimbosim::KernelOptions{.manualClock = true});
    // The four chips hold 512 to 543, 544 to 547, 548 to 564 and 565 to 570, which leaves 571 as
    // the base of the header's chip.
    addGpioChip(made, 512, "gpio-brcmstb@107d508500", 32);
    addGpioChip(made, 544, "gpio-brcmstb@107d508520", 4);
    addGpioChip(made, 548, "gpio-brcmstb@107d517c00", 17);
    addGpioChip(made, 565, "gpio-brcmstb@107d517c20", 6);
    // 571 + 5 = 576.
    expectGpio5ExportedAs(made, 576);
}

TEST_F(NimboIsrTest, WithoutTheSysfsInterfaceOrTheHeadersChipNothingIsExported)
{
    IsrRack& bound = rack();
    HandlerCalls calls(clock());
    const void* const pHandler = NimboIsrFunction(HandlerCalls::handler);
    // A kernel without the sysfs GPIO interface: nothing under /sys/class/gpio.
    bound.rack().addFault({.device = "gpio", .op = "open", .error = ENOENT});
    // The opens fail with ENOENT, but the caller gets ENOSYS: the whole interface is absent, not
    // one pin.
    EXPECT_EQ(NimboIsrGpioSetHandler(&bound.isr, &bound.gpio, 5, NIMBO_ISR_FALL, -1, pHandler, &calls), ENOSYS);
    // Without this the next call would fail at its opens and never come to compare the labels.
    bound.rack().clearFaults();
    // The Pi 3's chip is no RP1's.
    bound.gpio.block = NIMBO_GPIO_BLOCK_RP1;
    EXPECT_EQ(NimboIsrGpioSetHandler(&bound.isr, &bound.gpio, 5, NIMBO_ISR_FALL, -1, pHandler, &calls), ENODEV);
    // Put back so that the table again describes the rack it was constructed on.
    bound.gpio.block = NIMBO_GPIO_BLOCK_BCM;
    EXPECT_EQ(bound.isr.gpioIsr[5].configuredFlg, 0U);
    // The chip is looked up before anything is written, so neither failure leaves a pin to
    // unexport.
    EXPECT_THAT(bound.rack().trace(), Not(Contains(::testing::HasSubstr("export"))));
}

TEST_F(NimboIsrTest, ATimeOutHandlerFiresOnTheRacksTime)
{
    IsrRack& bound = rack();
    HandlerCalls calls(clock());
    const auto start = clock().now().time_since_epoch();
    ASSERT_EQ(bound.setHandler(5, NIMBO_ISR_FALL, 500, HandlerCalls::handler, &calls), 0);

    // The thread has to be in its wait before the clock moves, or its 500 ms would begin at a
    // later time than start.
    bound.rack().kernel().awaitWaitingThreads(1);
    // Stopping at 499 ms catches a time-out that comes early: its call would be recorded with
    // start + 499 ms.
    bound.rack().advanceClock(499ms);
    bound.rack().advanceClock(1ms);
    ASSERT_TRUE(calls.waitFor(1));
    // The second wait begins at start + 500 ms, and only once the thread is back in it may the
    // clock move on.
    bound.rack().kernel().awaitWaitingThreads(1);
    bound.rack().advanceClock(500ms);
    ASSERT_TRUE(calls.waitFor(2));

    EXPECT_THAT(calls.states(), ElementsAre(NIMBO_ISR_STATE_TIMEOUT, NIMBO_ISR_STATE_TIMEOUT));
    // Exact times can be expected because the clock moves only by advanceClock.
    EXPECT_THAT(calls.times(), ElementsAre(start + 500ms, start + 1000ms));
}

TEST_F(NimboIsrTest, ATimeOutOfZeroWaitsForEver)
{
    IsrRack& bound = rack();
    HandlerCalls calls(clock());
    ASSERT_EQ(bound.setHandler(5, NIMBO_ISR_FALL, 0, HandlerCalls::handler, &calls), 0);
    // Zero is stored as -1, the value for no time-out.
    EXPECT_EQ(bound.isr.gpioIsr[5].timeout.load(), -1);
    bound.rack().kernel().awaitWaitingThreads(1);
    // An hour on the rack's clock, which takes no real time; a time-out would be the first state
    // recorded below.
    bound.rack().advanceClock(1h);
    bound.setInterrupt(0, true);
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_THAT(calls.states(), ElementsAre(NIMBO_ISR_STATE_LOW)) << "the edge, no time-out";
}

// The install itself sets aside what the pin's file holds from before it:
// an edge made earlier never reaches the handler, and one made the moment
// the install returns, before the pin's thread can have looked, always does.
TEST_F(NimboIsrTest, OnlyEdgesAfterTheInstallReachTheHandler)
{
    IsrRack& bound = rack();
    // GPIO5 exported and watching for falling edges already, as an earlier
    // user left it, and an edge on it.
    for (const auto& [path, text] : {std::pair{"/sys/class/gpio/export", "517\n"},
                                     std::pair{"/sys/class/gpio/gpio517/direction", "in\n"},
                                     std::pair{"/sys/class/gpio/gpio517/edge", "falling\n"}})
    {
        const int fd = NimboOsOpen(path, O_WRONLY);
        ASSERT_GE(fd, 0) << path;
        // The length leaves out the terminating null, which is no part of what a shell would write
        // to these files.
        EXPECT_EQ(NimboOsWrite(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text))) << path;
        NimboOsClose(fd);
    }
    // No handler is installed yet, so there is no thread to wait for.
    bound.setInterrupt(0, true, 0);
    // Makes sure that the edge really took place; without it the check for no calls would prove
    // nothing.
    EXPECT_THAT(bound.rack().trace(), Contains("gpio 5 fall"));
    HandlerCalls calls(clock());
    ASSERT_EQ(bound.setHandler(5, NIMBO_ISR_FALL, -1, HandlerCalls::handler, &calls), 0);
    // Once the thread is in its wait it has dealt with whatever the file held, so a call for the
    // old edge would have been recorded by now.
    bound.rack().kernel().awaitWaitingThreads(1);
    EXPECT_TRUE(calls.states().empty()) << "the edge from before the install";

    // Brings the line back to high, so that the next assertion makes a falling edge again. The
    // release itself is a rising edge, which is not watched.
    bound.setInterrupt(0, false);
    ASSERT_EQ(bound.remove(5), 0);
    ASSERT_EQ(bound.setHandler(5, NIMBO_ISR_FALL, -1, HandlerCalls::handler, &calls), 0);
    // Goes to the board directly, since setInterrupt would first wait for the pin's thread and so
    // miss the moment right after the install.
    bound.rack().withBoardModel(1, 1, [](nimbosim::Board& board) { board.pins().setInterrupt(0, true); });
    ASSERT_TRUE(calls.waitFor(1)) << "the edge right after the install";
    // Gives the thread time to finish and wait again, so that a second call for the same edge
    // would show in the states.
    bound.rack().kernel().awaitWaitingThreads(1);
    EXPECT_THAT(calls.states(), ElementsAre(NIMBO_ISR_STATE_LOW));
}

TEST_F(NimboIsrTest, RemovingAndDestroyingStopTheThreadsAndUnexportThePins)
{
    IsrRack& bound = rack();
    HandlerCalls five(clock());
    HandlerCalls six(clock());
    // Made after the rack, so it counts the pin threads alone.
    const ThreadsSince threads;
    ASSERT_EQ(bound.setHandler(5, NIMBO_ISR_FALL, -1, HandlerCalls::handler, &five), 0);
    ASSERT_EQ(bound.setHandler(6, NIMBO_ISR_FALL, -1, HandlerCalls::handler, &six), 0);
    // Each pin with a handler has a thread of its own.
    EXPECT_EQ(threads.started(), 2U);

    ASSERT_EQ(bound.remove(5), 0);
    EXPECT_EQ(threads.settledAt(1), 1U);
    EXPECT_FALSE(bound.exported(517));
    EXPECT_TRUE(bound.exported(518));
    // Handle -1 and a null thread mark an entry without an open value file or a running thread.
    EXPECT_EQ(bound.isr.gpioIsr[5].handle, -1);
    EXPECT_EQ(bound.isr.gpioIsr[5].pThread, nullptr);
    // The board's second interrupt drives GPIO6, whose handler must still work after the removal
    // of GPIO5.
    bound.setInterrupt(1, true);
    ASSERT_TRUE(six.waitFor(1));
    bound.setInterrupt(0, true);  // no handler for GPIO5 now

    ASSERT_EQ(NimboIsrGpioDestroy(&bound.isr), 0);
    EXPECT_EQ(threads.settledAt(0), 0U);
    EXPECT_FALSE(bound.exported(518));
    EXPECT_EQ(bound.rack().openDescriptors(), 0U);
    // GPIO5's line was asserted after its removal, so a call here would mean that its handler was
    // still in use.
    EXPECT_TRUE(five.states().empty());
    EXPECT_THAT(bound.rack().trace(), Contains("gpio unexport 517"));
    EXPECT_THAT(bound.rack().trace(), Contains("gpio unexport 518"));
}

TEST_F(NimboIsrTest, RemovingAPinNeverSetTouchesNothing)
{
    IsrRack& bound = rack();
    // Constructing the rack may leave entries, and the test needs those of the removal alone.
    bound.rack().clearTrace();
    EXPECT_EQ(bound.remove(7), 0);
    EXPECT_TRUE(bound.rack().trace().empty());
}

// A handler that waits, in a cancellation point, for the test to let it go.
struct SlowHandler
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool finished = false;

    // The wait is on a condition variable, where a pthread cancellation would take effect. If the
    // removal could cancel the thread there, finished would stay false.
    static void handler(NimboIsrGpio_t* pEntry, uint_t)
    {
        auto* pSelf = static_cast<SlowHandler*>(pEntry->pArg);
        std::unique_lock lock(pSelf->mutex);
        pSelf->entered = true;
        pSelf->changed.notify_all();
        pSelf->changed.wait(lock, [&] { return pSelf->released; });
        pSelf->finished = true;
    }
};

TEST_F(NimboIsrTest, ARemovalNeverCancelsAHandlerHalfWay)
{
    IsrRack& bound = rack();
    SlowHandler slow;
    ASSERT_EQ(bound.setHandler(5, NIMBO_ISR_FALL, -1, SlowHandler::handler, &slow), 0);
    bound.setInterrupt(0, true);
    {
        std::unique_lock lock(slow.mutex);
        // The removal must not begin before the handler is inside its wait, or there would be
        // nothing half done to cancel.
        ASSERT_TRUE(slow.changed.wait_for(lock, generous, [&] { return slow.entered; }));
    }
    // Let the handler go a while after the removal has cancelled its thread.
    std::thread releaser([&] {
        // remove() blocks the test's thread until the handler ends, so the release has to come
        // from another thread.
        std::this_thread::sleep_for(100ms);
        std::lock_guard lock(slow.mutex);
        slow.released = true;
        slow.changed.notify_all();
    });
    EXPECT_EQ(bound.remove(5), 0);
    releaser.join();
    std::lock_guard lock(slow.mutex);
    EXPECT_TRUE(slow.finished) << "the removal waited for the handler to end";
}

// Handlers that work on their own table from the pin's thread.
struct OwnTable
{
    // The structure is passed as pArg, as a handler has no other way to reach the tables its calls
    // need.
    NimboIsrGpioCtrl_t* pIsr;
    NimboGpioCtrl_t* pGpio;
    HandlerCalls* pCalls;

    // Records the state before the removal, because nothing after the removal runs. Should the
    // call return after all, 99 appears as a second state and fails the test.
    static void removeSelf(NimboIsrGpio_t* pEntry, uint_t state)
    {
        auto* pSelf = static_cast<OwnTable*>(pEntry->pArg);
        pSelf->pCalls->called(state);
        NimboIsrGpioSetHandler(pSelf->pIsr, pSelf->pGpio, pEntry->gpioPin, NIMBO_ISR_NONE, 0, nullptr, nullptr);
        pSelf->pCalls->called(99);  // never: the removal ends the thread
    }
    // Works as removeSelf does, but takes down the whole table, with the threads of the other pins
    // too.
    static void destroyTable(NimboIsrGpio_t* pEntry, uint_t state)
    {
        auto* pSelf = static_cast<OwnTable*>(pEntry->pArg);
        pSelf->pCalls->called(state);
        NimboIsrGpioDestroy(pSelf->pIsr);
        pSelf->pCalls->called(99);
    }
};

TEST_F(NimboIsrTest, AHandlerThatRemovesItself)
{
    IsrRack& bound = rack();
    HandlerCalls calls(clock());
    OwnTable own{&bound.isr, &bound.gpio, &calls};
    const ThreadsSince threads;
    ASSERT_EQ(bound.setHandler(5, NIMBO_ISR_FALL, -1, OwnTable::removeSelf, &own), 0);

    bound.setInterrupt(0, true);
    ASSERT_TRUE(calls.waitFor(1));
    // The thread ends by itself here: the test has made no call that would stop it.
    EXPECT_EQ(threads.settledAt(0), 0U);
    EXPECT_THAT(calls.states(), ElementsAre(NIMBO_ISR_STATE_LOW));
    EXPECT_FALSE(bound.exported(517));
    EXPECT_EQ(bound.rack().openDescriptors(), 0U) << "its value file closed";

    // The pin can be set again.
    HandlerCalls again(clock());
    // Rising this time, because the line is still low from the assertion, and releasing it gives
    // that edge.
    ASSERT_EQ(bound.setHandler(5, NIMBO_ISR_RISE, -1, HandlerCalls::handler, &again), 0);
    bound.setInterrupt(0, false);
    ASSERT_TRUE(again.waitFor(1));
}

// A handler that raises the pin's next edge itself, as the OPAL's interrupt
// test does when each conversion starts the next: the thread's poll finds
// an edge every time and never has to wait.
struct Chain
{
    nimbosim::Rack* pRack;
    HandlerCalls* pCalls;

    static void handler(NimboIsrGpio_t* pEntry, uint_t state)
    {
        auto* self = static_cast<Chain*>(pEntry->pArg);
        // The line is already asserted when the handler runs, and asserting it again would change
        // nothing. Releasing it first gives a new falling edge.
        self->pRack->withBoardModel(1, 1, [](nimbosim::Board& board) {
            board.pins().setInterrupt(0, false);
            board.pins().setInterrupt(0, true);
        });
        // Counted after the new edge is made, so for each call the test sees, the next edge is
        // already there.
        self->pCalls->called(state);
    }
};

TEST_F(NimboIsrTest, ARemovalStopsAThreadWhoseEdgesNeverLetItWait)
{
    IsrRack& bound = rack();
    HandlerCalls calls(clock());
    Chain chain{&bound.rack(), &calls};
    const ThreadsSince threads;
    ASSERT_EQ(bound.setHandler(5, NIMBO_ISR_FALL, -1, Chain::handler, &chain), 0);
    bound.setInterrupt(0, true);
    // After 100 calls the chain is known to keep itself going, since the test made just the first
    // edge.
    ASSERT_TRUE(calls.waitFor(100));
    ASSERT_EQ(bound.remove(5), 0);
    EXPECT_EQ(threads.settledAt(0), 0U);
    EXPECT_FALSE(bound.exported(517));
}

TEST_F(NimboIsrTest, AHandlerThatDestroysItsTable)
{
    IsrRack& bound = rack();
    HandlerCalls calls(clock());
    HandlerCalls other(clock());
    OwnTable own{&bound.isr, &bound.gpio, &calls};
    const ThreadsSince threads;
    // A second pin, so that destroying from GPIO5's thread also has to stop a thread other than
    // the caller's.
    ASSERT_EQ(bound.setHandler(6, NIMBO_ISR_FALL, -1, HandlerCalls::handler, &other), 0);
    ASSERT_EQ(bound.setHandler(5, NIMBO_ISR_FALL, -1, OwnTable::destroyTable, &own), 0);

    // Both pins' threads must be waiting, hence 2.
    bound.setInterrupt(0, true, 2);
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_EQ(threads.settledAt(0), 0U);
    EXPECT_EQ(bound.setHandler(5, NIMBO_ISR_FALL, -1, HandlerCalls::handler, &calls), EIO) << "no table any more";
    EXPECT_FALSE(bound.exported(517));
    EXPECT_FALSE(bound.exported(518));
    EXPECT_EQ(bound.rack().openDescriptors(), 0U);
    // One call and no 99: the destroy never returned to its handler.
    EXPECT_EQ(calls.states().size(), 1U);
}

TEST_F(NimboIsrTest, TheSameEdgeAndTimeOutOnlyReplaceTheHandler)
{
    IsrRack& bound = rack();
    HandlerCalls first(clock());
    HandlerCalls second(clock());
    ASSERT_EQ(bound.setHandler(5, NIMBO_ISR_FALL, -1, HandlerCalls::handler, &first), 0);
    // The id is copied, not the pointer, so that the comparison below does not depend on the entry
    // keeping the same storage.
    const pthread_t thread = *bound.isr.gpioIsr[5].pThread;
    bound.rack().clearTrace();

    // Time-out 0 instead of -1 still counts as the same, as both mean no time-out.
    ASSERT_EQ(bound.setHandler(5, NIMBO_ISR_FALL, 0, HandlerCalls::handler, &second), 0);
    EXPECT_TRUE(pthread_equal(*bound.isr.gpioIsr[5].pThread, thread));
    EXPECT_TRUE(bound.rack().trace().empty()) << "no sysfs write";
    bound.setInterrupt(0, true);
    ASSERT_TRUE(second.waitFor(1));
    EXPECT_TRUE(first.states().empty());

    // A new edge restarts the thread.
    ASSERT_EQ(bound.setHandler(5, NIMBO_ISR_RISE, -1, HandlerCalls::handler, &second), 0);
    EXPECT_THAT(bound.rack().trace(), Contains("gpio517 edge rising"));
    bound.setInterrupt(0, false);
    // The total over both installs, since second has kept its count: one low and one high.
    ASSERT_TRUE(second.waitFor(2));
    EXPECT_THAT(second.states(), ElementsAre(NIMBO_ISR_STATE_LOW, NIMBO_ISR_STATE_HIGH));
}

// Two handlers, each with an argument of its own, swapped back and forth
// while edges keep coming: a handler never sees the other's argument.
struct Tag
{
    // Atomic, as the pin's thread counts while the test's thread reads them in its loop.
    std::atomic<int> calls{0};
    std::atomic<int> strangers{0};
};
// Global, so that a taggedHandler can tell its own argument by address without being given it.
Tag tags[2];

// Each N is a function of its own that expects &tags[N]. A handler called with the other's
// argument counts a stranger and still counts as a call, so a mix-up does not stop the loop.
template <int N>
void taggedHandler(NimboIsrGpio_t* pEntry, uint_t)
{
    std::this_thread::yield();  // room for a change to slip in
    if (pEntry->pArg != &tags[N])
    {
        ++tags[N].strangers;
    }
    ++tags[N].calls;
}

TEST_F(NimboIsrTest, AHandlerAlwaysSeesItsOwnArgument)
{
    IsrRack& bound = rack();
    // An ASSERT returns from the test, so this one stands before the toggler starts: destroying a
    // thread not yet joined would end the program.
    ASSERT_EQ(bound.setHandler(5, NIMBO_ISR_BOTH, -1, taggedHandler<0>, &tags[0]), 0);
    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        for (bool asserted = true; !stop; asserted = !asserted)
        {
            // Does not wait for the pin's thread as setInterrupt would, so edges also arrive in
            // the middle of a change of handler.
            bound.rack().withBoardModel(1, 1, [&](nimbosim::Board& board) { board.pins().setInterrupt(0, asserted); });
        }
    });
    // A limit in real time: if a handler is never called, the loop ends and the counts below fail,
    // instead of the test hanging.
    const auto end = std::chrono::steady_clock::now() + generous;
    constexpr int enough = 20;
    for (int round = 1; (tags[0].calls < enough || tags[1].calls < enough) && std::chrono::steady_clock::now() < end;
         ++round)
    {
        // Round 1 installs handler 1, as handler 0 is already set, then they alternate. Edge and
        // time-out stay the same, so just the handler and its argument are replaced while the
        // thread runs on.
        const int next = round % 2;
        bound.setHandler(5, NIMBO_ISR_BOTH, -1, next == 0 ? taggedHandler<0> : taggedHandler<1>, &tags[next]);
    }
    // The toggler is stopped and joined before the next ASSERT, which could otherwise leave the
    // test with the thread running.
    stop = true;
    toggler.join();
    ASSERT_EQ(bound.remove(5), 0);
    EXPECT_GE(tags[0].calls, enough);
    EXPECT_GE(tags[1].calls, enough);
    EXPECT_EQ(tags[0].strangers, 0);
    EXPECT_EQ(tags[1].strangers, 0);
}

TEST_F(NimboIsrTest, RefusalsAndTheirErrors)
{
    IsrRack& bound = rack();
    HandlerCalls calls(clock());
    const void* const pHandler = NimboIsrFunction(HandlerCalls::handler);
    bound.rack().clearTrace();
    // 28 is the first number past the valid pins 0 to 27.
    EXPECT_EQ(NimboIsrGpioSetHandler(&bound.isr, &bound.gpio, 28, NIMBO_ISR_FALL, -1, pHandler, &calls), EINVAL);
    EXPECT_EQ(NimboIsrGpioSetHandler(&bound.isr, &bound.gpio, -1, NIMBO_ISR_FALL, -1, pHandler, &calls), EINVAL);
    // The pin's range is checked for a removal too, before the question whether a handler is set.
    EXPECT_EQ(NimboIsrGpioSetHandler(&bound.isr, &bound.gpio, 28, NIMBO_ISR_NONE, -1, nullptr, nullptr), EINVAL);
    EXPECT_EQ(NimboIsrGpioSetHandler(&bound.isr, &bound.gpio, 5, NIMBO_ISR_EDGE_MAX, -1, pHandler, &calls), EINVAL);
    // NIMBO_ISR_NONE goes with a null handler only; with a handler it is neither an install nor a
    // removal.
    EXPECT_EQ(NimboIsrGpioSetHandler(&bound.isr, &bound.gpio, 5, NIMBO_ISR_NONE, -1, pHandler, &calls), EINVAL);
    // Zeroed and never constructed, so it has no mapped registers. The call gives ENOENT, the same
    // as for no GPIO table at all.
    NimboGpioCtrl_t unmappedGpio{};
    EXPECT_EQ(NimboIsrGpioSetHandler(&bound.isr, &unmappedGpio, 5, NIMBO_ISR_FALL, -1, pHandler, &calls), ENOENT);
    EXPECT_EQ(NimboIsrGpioSetHandler(&bound.isr, nullptr, 5, NIMBO_ISR_FALL, -1, pHandler, &calls), ENOENT);
    NimboIsrGpioCtrl_t unconstructed{};
    EXPECT_EQ(NimboIsrGpioSetHandler(&unconstructed, &bound.gpio, 5, NIMBO_ISR_FALL, -1, pHandler, &calls), EIO);
    EXPECT_EQ(NimboIsrGpioConstruct(nullptr), EIO);
    // Destroying a table that was never constructed does nothing and succeeds, unlike setting a
    // handler on it.
    EXPECT_EQ(NimboIsrGpioDestroy(&unconstructed), 0);
    EXPECT_TRUE(bound.rack().trace().empty());

    // A sysfs open that fails is the error; the pin keeps what it reached.
    // Its opens: two chip labels, export, direction, then edge.
    bound.rack().addFault({.device = "gpio", .op = "open", .error = EMFILE, .skip = 4, .times = 1});
    // Skipping four opens lets the labels, the export and the direction through, so the fifth, for
    // the edge, fails.
    EXPECT_EQ(NimboIsrGpioSetHandler(&bound.isr, &bound.gpio, 5, NIMBO_ISR_FALL, -1, pHandler, &calls), EMFILE);
    EXPECT_EQ(bound.isr.gpioIsr[5].configuredFlg, 1U) << "exported and an input, without edge";
    EXPECT_EQ(bound.isr.gpioIsr[5].edge, NIMBO_ISR_NONE);
    EXPECT_EQ(bound.isr.gpioIsr[5].pThread, nullptr);
}

TEST_F(NimboIsrTest, AUserWaitsForUdevAfterTheExport)
{
    // The clock runs by itself here, as the install waits for udev on the calling thread and
    // nobody else could advance it.
    IsrRack& bound = rack(garnetRack(512, R"(, "root": false, "gpioUdevDelayMs": 100)"), false);
    HandlerCalls calls(clock());
    const auto start = clock().now();
    ASSERT_EQ(bound.setHandler(5, NIMBO_ISR_FALL, -1, HandlerCalls::handler, &calls), 0);
    // The install cannot have finished before udev gave access, which the rack grants 100 ms after
    // the export.
    EXPECT_GE(clock().now() - start, 100ms);
    bound.setInterrupt(0, true);
    ASSERT_TRUE(calls.waitFor(1));
}

TEST_F(NimboIsrTest, ARefusedExportIsNotTriedAgain)
{
    IsrRack& bound = rack(garnetRack(512, R"(, "root": false)"), false);
    HandlerCalls calls(clock());
    // Its opens: two chip labels, then export, refused once.
    bound.rack().addFault({.device = "gpio", .op = "open", .error = EACCES, .skip = 2, .times = 1});
    // The fault hits once, so a second try at the export would have succeeded. EACCES here and no
    // exported pin below show that there was none.
    EXPECT_EQ(bound.setHandler(5, NIMBO_ISR_FALL, -1, HandlerCalls::handler, &calls), EACCES);
    EXPECT_FALSE(bound.exported(517));
}

TEST_F(NimboIsrTest, AUserWhomUdevNeverLetsInGetsEacces)
{
    IsrRack& bound = rack(garnetRack(512, R"(, "root": false, "gpioUdevDelayMs": 60000)"), false);
    HandlerCalls calls(clock());
    // The rack holds back access for a minute. The install gives up before that and returns the
    // error of the refused open.
    EXPECT_EQ(bound.setHandler(5, NIMBO_ISR_FALL, -1, HandlerCalls::handler, &calls), EACCES);
    // Compare the failed edge in RefusalsAndTheirErrors, where the pin stays configured: here it
    // never became an input, so the export is undone.
    EXPECT_EQ(bound.isr.gpioIsr[5].configuredFlg, 0U);
    EXPECT_FALSE(bound.exported(517)) << "a pin that cannot be made an input is not left exported";
}

TEST_F(NimboIsrTest, StoresFromTwoThreadsBothTakeEffect)
{
    IsrRack& bound = rack(garnetRack(512, R"(, "root": false)"));
    std::vector<bool> levels[2];
    bound.rack().withBoardModel(1, 1, [&](nimbosim::Board& board) {
        // The watchers note each level the board sees, so a store that got lost or changed the
        // other pin shows as a wrong sequence.
        board.pins().watchGpio(22, [&](bool high) { levels[0].push_back(high); });
        board.pins().watchGpio(23, [&](bool high) { levels[1].push_back(high); });
    });
    ASSERT_EQ(NimboGpioSetPinMode(&bound.gpio, NIMBO_GPIO_PIN_22, NIMBO_GPIO_MODE_OUTPUT), 0);
    ASSERT_EQ(NimboGpioSetPinMode(&bound.gpio, NIMBO_GPIO_PIN_23, NIMBO_GPIO_MODE_OUTPUT), 0);
    constexpr int pulses = 300;
    const auto pulse = [&](NimboGpioPin_t pin) {
        for (int i = 0; i < pulses; ++i)
        {
            // One store sets the pin and another clears it, while the other thread does the same
            // for its own pin through the same table.
            NimboGpioSetPinValue(&bound.gpio, pin, 1);
            NimboGpioSetPinValue(&bound.gpio, pin, 0);
        }
    };
    std::thread one(pulse, NIMBO_GPIO_PIN_22);
    std::thread other(pulse, NIMBO_GPIO_PIN_23);
    one.join();
    other.join();

    std::vector<bool> expected;
    for (int i = 0; i < pulses; ++i)
    {
        // Each pulse gives high then low, so 300 pulses make 600 entries, and a single lost store
        // breaks the pattern.
        expected.insert(expected.end(), {true, false});
    }
    // The vectors are compared under the kernel's lock, so that no board event can add to them
    // meanwhile.
    bound.rack().kernel().locked([&] {
        EXPECT_THAT(levels[0], ElementsAreArray(expected));
        EXPECT_THAT(levels[1], ElementsAreArray(expected));
    });
}

}  // namespace
