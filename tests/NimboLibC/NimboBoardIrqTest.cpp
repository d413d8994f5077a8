// The OPAL and GARNET drivers with an interrupt thread against the rack, as
// their utilities' interrupt tests run them: a conversion started by a GPIO
// pulse ends with a falling edge on the board's IRQ0 pin that the handler
// sees, longer with oversampling; a handler that reads each conversion and
// starts the next hands whole sets of eight readings to the menu thread; a
// GARNET input that changes reaches the handler, whose read clears it. Also
// run under ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/SimOs.h"
#include "NimboGarnet.h"
#include "NimboGpio.h"
#include "NimboInfo.h"
#include "NimboIsr.h"
#include "NimboOpal.h"
#include "ProcessCounts.h"
#include "Rack.h"
#include "RackFile/RackFile.h"

namespace
{
using namespace std::chrono_literals;
using nimbotest::generous;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr NimboGpioPin_t convstPin = NIMBO_GPIO_PIN_4;

// How a loop of the test ended, for the thread that runs beside it.
enum class Ending
{
    running,
    done,
    failed,
};
constexpr int_t irqPin = 5;  // IRQ0 of either board: bit 0 of its mask

// Handler calls, counted and waited for.
class BoardIrqCalls
{
public:
    void add()
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    bool waitFor(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, generous, [&] { return m_count >= count; });
    }
    std::size_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_count = 0;
};

// A Pi 3 B with one board whose IRQ0 drives GPIO5 (push-pull, active low),
// on the rack's manual clock; the GPIO registers mapped, the interrupt table
// made and the board's CE0 (and CE1) channels open.
class IrqRack : public ::testing::Test
{
protected:
    void start(const std::string& board)
    {
        m_rack = std::make_unique<nimbosim::Rack>(
            nimbosim::parseRackConfig(R"({"host": {"revision": "a02082"}, "boards": [)" + board + "]}", "rack"),
            nimbosim::KernelOptions{.manualClock = true});
        m_binding = std::make_unique<nimbosim::SeamBinding>(m_rack->kernel());
        NimboInfo_t info{};
        ASSERT_EQ(NimboInfoRead(&info), 0);
        ASSERT_EQ(NimboGpioConstruct(&gpio, nullptr, &info), 0);
        ASSERT_EQ(NimboIsrGpioConstruct(&isr), 0);
        for (const uint_t channel : {NIMBO_SPI_CHAN_0, NIMBO_SPI_CHAN_1})
        {
            ASSERT_EQ(NimboSpiConstruct(&spi[channel], NIMBO_SPI_BUS_0, 1, nullptr), 0);
            ASSERT_EQ(NimboSpiOpen(&spi[channel], channel, 10000000, 0), 0);
        }
    }
    void TearDown() override
    {
        if (m_binding)
        {
            NimboIsrGpioDestroy(&isr);
            NimboGpioDestroy(&gpio);
            NimboSpiDestroy(&spi[0]);
            NimboSpiDestroy(&spi[1]);
            EXPECT_EQ(m_rack->openDescriptors(), 0U);
        }
        m_binding.reset();
    }

    nimbosim::Rack& rack() { return *m_rack; }
    template <typename Handler>
    int_t setHandler(Handler handler, void* pArg)
    {
        return NimboIsrGpioSetHandler(&isr, &gpio, irqPin, NIMBO_ISR_FALL, -1, NimboIsrFunction(handler), pArg);
    }
    // The pin's thread is in its wait, so that an edge finds it there.
    void awaitHandlerWaiting() { m_rack->kernel().awaitWaitingThreads(1); }

    NimboGpioCtrl_t gpio{};
    NimboIsrGpioCtrl_t isr{};
    NimboSpiCtrl_t spi[2]{};
    BoardIrqCalls calls;

private:
    std::unique_ptr<nimbosim::Rack> m_rack;
    std::unique_ptr<nimbosim::SeamBinding> m_binding;
};

// --- OPAL ---------------------------------------------------------------------

class OpalIrq : public IrqRack
{
protected:
    void startOpal(unsigned oversampling)
    {
        start(R"({"bus": 1, "id": 0, "type": "OPAL", "settings": {"irq": {"irq0Used": 1}},
                  "running": {"oversampling": )" +
              std::to_string(oversampling) + R"(},
                  "inputs": {"adc": [1.25, -1.25, 2.5, -2.5, 0, 0, 0, 4.5], "convstGpio": 4}})");
        ASSERT_EQ(NimboOpalConstruct(&opal, 1, 0x10), 0);
        ASSERT_EQ(NimboOpalInitialise(&opal, &spi[0], &spi[1]), 0);
        ASSERT_EQ(NimboOpalShareConstruct(&share), 0);
        ASSERT_EQ(NimboGpioSetPinMode(&gpio, convstPin, NIMBO_GPIO_MODE_OUTPUT), 0);
    }
    void TearDown() override
    {
        IrqRack::TearDown();
        NimboOpalShareDestroy(&share);
    }

    // Reads the conversion on the interrupt thread and publishes it.
    static void readHandler(NimboIsrGpio_t* pEntry, uint_t)
    {
        auto* self = static_cast<OpalIrq*>(pEntry->pArg);
        EXPECT_EQ(NimboOpalAdcReadShared(&self->opal, &self->share), 0);
        self->calls.add();
    }
    // As the utility's interrupt test: each conversion read, the next one
    // started.
    static void chainHandler(NimboIsrGpio_t* pEntry, uint_t)
    {
        auto* self = static_cast<OpalIrq*>(pEntry->pArg);
        NimboOpalAdcReadShared(&self->opal, &self->share);
        NimboOpalSetSamplingMode(&self->opal, NMAD_ADC_START_GPIO, &self->gpio, convstPin);
        self->calls.add();
    }

    NimboOpalCtrl_t opal{};
    NimboOpalShare_t share{};
};

struct BusyCase
{
    const char* name;
    unsigned oversampling;
    std::chrono::nanoseconds busyFor;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class OpalIrqBusy : public OpalIrq, public ::testing::WithParamInterface<BusyCase>
{
};

// Until busy ends there is no edge and nothing to read; then the handler
// reads the rack's input voltages.
TEST_P(OpalIrqBusy, TheEndOfAConversionReachesTheHandlerWithTheInputs)
{
    startOpal(GetParam().oversampling);
    ASSERT_EQ(setHandler(readHandler, this), 0);
    awaitHandlerWaiting();
    ASSERT_EQ(NimboOpalSetSamplingMode(&opal, NMAD_ADC_START_GPIO, &gpio, convstPin), 0);

    rack().advanceClock(GetParam().busyFor - 1ns);
    awaitHandlerWaiting();
    EXPECT_THAT(rack().trace(), Not(Contains("gpio 5 fall"))) << "still busy";
    EXPECT_EQ(calls.count(), 0U);

    rack().advanceClock(1ns);
    ASSERT_TRUE(calls.waitFor(1));
    uint_t count = 0;
    ASSERT_EQ(NimboOpalShareGet(&share, &opal.readings, &count), 0);
    EXPECT_EQ(count, 1U);
    EXPECT_THAT(opal.readings.rawReading, ElementsAre(8192, -8192, 16384, -16384, 0, 0, 0, 29491));
    EXPECT_THAT(rack().trace(), Contains("gpio 5 fall"));
    // On the menu thread, the volts of the rack's inputs.
    ASSERT_EQ(NimboOpalGetCalibrations(&opal), 0);
    ASSERT_EQ(NimboOpalAdcToEng(&opal), 0);
    EXPECT_THAT(opal.readings.engReading, ElementsAre(1.25, -1.25, 2.5, -2.5, 0.0, 0.0, 0.0, 29491 * 5.0 / 32768));
}

INSTANTIATE_TEST_SUITE_P(Oversampling, OpalIrqBusy,
                         ::testing::Values(BusyCase{"None", 0, 4150ns}, BusyCase{"Times4", 2, 18800ns},
                                           BusyCase{"Times8", 3, 39us}, BusyCase{"Times64", 6, 315us}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The handler chains the conversions while the inputs change between them
// (all eight at once) and the menu thread takes the readings: every set it
// takes is one conversion's, never a mixture of two.
TEST_F(OpalIrq, TheMenuThreadTakesWholeSetsWhileTheHandlerPublishes)
{
    constexpr std::size_t rounds = 40;
    startOpal(0);
    ASSERT_EQ(setHandler(chainHandler, this), 0);
    std::atomic<Ending> ending{Ending::running};
    std::atomic<std::size_t> torn{0};
    std::atomic<std::size_t> taken{0};
    std::thread menu([&] {
        // At least one set is taken, however the threads are scheduled.
        while (ending == Ending::running || (ending == Ending::done && taken == 0))
        {
            NimboOpalReadings_t readings{};
            uint_t count = 0;
            if (NimboOpalShareGet(&share, &readings, &count) == 0 && count > 0)
            {
                const auto first = readings.rawReading[0];
                torn += std::all_of(std::begin(readings.rawReading), std::end(readings.rawReading),
                                    [&](int32_t raw) { return raw == first; })
                            ? 0
                            : 1;
                ++taken;
            }
            std::this_thread::sleep_for(100us);  // as a display refreshes, not a spin
        }
    });

    const auto setInputs = [&](double volts) {
        rack().updateBoard(1, 0, [&](nimbosim::BoardState& b) { b.parts.get<nimbosim::OpalState>().inputs.adc.fill(volts); });
    };
    setInputs(0.0);
    awaitHandlerWaiting();
    ASSERT_EQ(NimboOpalSetSamplingMode(&opal, NMAD_ADC_START_GPIO, &gpio, convstPin), 0);
    bool completed = true;
    for (std::size_t round = 1; round <= rounds && completed; ++round)
    {
        rack().advanceClock(4150ns);
        completed = calls.waitFor(round);
        EXPECT_TRUE(completed) << "no call in round " << round;
        // The next conversion has started; the one after it sees these.
        setInputs(static_cast<double>(round % 8) * 0.5);
        awaitHandlerWaiting();
    }
    ending = completed ? Ending::done : Ending::failed;
    menu.join();

    EXPECT_EQ(torn, 0U);
    EXPECT_GT(taken, 0U);
    NimboOpalReadings_t last{};
    uint_t count = 0;
    ASSERT_EQ(NimboOpalShareGet(&share, &last, &count), 0);
    EXPECT_EQ(count, rounds);
    // The last conversion started before the inputs of round 39 were set.
    const double lastVolts = static_cast<double>((rounds - 2) % 8) * 0.5;
    EXPECT_THAT(last.rawReading, Each(static_cast<int32_t>(std::lround(lastVolts * 32768 / 5))));
}

// --- GARNET -------------------------------------------------------------------

class GarnetIrq : public IrqRack
{
protected:
    void SetUp() override
    {
        start(R"({"bus": 1, "id": 1, "type": "GARNET", "settings": {"irq": {"irq0Used": 1}}})");
        ASSERT_EQ(NimboGarnetConstruct(&garnet, 1, 0x11), 0);
        ASSERT_EQ(NimboGarnetInitialise(&garnet, &spi[0]), 0);
        ASSERT_EQ(NimboGarnetSetIntOnChange(&garnet, 0, 0), 0);
        ASSERT_EQ(NimboGarnetSetInterruptEnable(&garnet, 1U << 4), 0);
    }

    // As the utility's interrupt test: count, then read the inputs, which
    // clears the expander's interrupt.
    static void handler(NimboIsrGpio_t* pEntry, uint_t)
    {
        auto* self = static_cast<GarnetIrq*>(pEntry->pArg);
        uint16_t inputs = 0;
        self->readResults.push_back(NimboGarnetGetInputs(&self->garnet, &inputs));
        self->inputsSeen.push_back(inputs);
        self->calls.add();
    }

    NimboGarnetCtrl_t garnet{};
    std::vector<int_t> readResults;  // written by the handler only, read after it is removed
    std::vector<uint16_t> inputsSeen;
};

// Each change of input 4 raises INTA, a falling edge on GPIO5; the handler's
// read lets it go again, ready for the next change. The menu thread writes
// the enables meanwhile, as the utility may.
TEST_F(GarnetIrq, EachChangeOfTheEnabledInputReachesTheHandler)
{
    constexpr std::size_t rounds = 20;
    ASSERT_EQ(setHandler(handler, this), 0);
    std::atomic<Ending> ending{Ending::running};
    std::atomic<std::size_t> failures{0};
    std::thread menu([&] {
        while (ending == Ending::running)
        {
            failures += NimboGarnetSetInterruptEnable(&garnet, 1U << 4) == 0 ? 0 : 1;
            std::this_thread::sleep_for(100us);  // as a display refreshes, not a spin
        }
    });
    bool completed = true;
    for (std::size_t round = 1; round <= rounds && completed; ++round)
    {
        awaitHandlerWaiting();
        rack().updateBoard(1, 1, [&](nimbosim::BoardState& b) {
            b.parts.get<nimbosim::GarnetState>().inputs.levels[4] = round % 2 == 0;
        });
        completed = calls.waitFor(round);
        EXPECT_TRUE(completed) << "no call in round " << round;
    }
    ending = Ending::done;
    menu.join();
    ASSERT_EQ(NimboIsrGpioSetHandler(&isr, &gpio, irqPin, NIMBO_ISR_FALL, 0, nullptr, nullptr), 0);

    EXPECT_EQ(failures, 0U);
    EXPECT_EQ(calls.count(), rounds);
    EXPECT_THAT(readResults, Each(0));
    ASSERT_EQ(inputsSeen.size(), rounds);
    EXPECT_EQ(inputsSeen.front(), 0xFFEF) << "input 4 low, the others pulled up";
    EXPECT_EQ(inputsSeen.back(), 0xFFFF);
    uint16_t flags = 7;
    ASSERT_EQ(NimboGarnetGetInterruptFlags(&garnet, &flags), 0);
    EXPECT_EQ(flags, 0) << "every interrupt was cleared by its read";
    EXPECT_THAT(rack().trace(), Contains(HasSubstr("expander 0 interrupt A cleared")));
}

}  // namespace
