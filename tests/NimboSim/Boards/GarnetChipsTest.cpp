// The GARNET's two I/O expanders as the SPI bus, the rack's inputs and the
// board's interrupt outputs see them: hardware addresses before and after
// HAEN, the register map and the address pointer, pin levels from latches,
// drivers, loads and pull-ups, interrupt-on-change with its latched flags,
// and what a power cycle does.
#include "Boards/Board.h"
#include "Boards/Types/Garnet.h"
#include "Buses/SpidevClient.h"
#include "Kernel/SimOs.h"
#include "Rack.h"
#include "RackFile/RackFile.h"
#include "RackTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbosim
{
namespace
{
using test::SpidevClient;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;
namespace r = reg::expander;

// A GARNET whose IRQ0 drives GPIO5 and IRQ1 GPIO6 (push-pull, active low),
// with the keys given; its CE0 is /dev/spidev0.0.
std::string garnetRack(const std::string& keys = "")
{
    return R"({"boards": [{"bus": 1, "id": 1, "type": "GARNET",
                "settings": {"irq": {"irq0Used": 1, "irq1Used": 2, "outControl": 0}})" +
           keys + "}]}";
}

// Running registers for both expanders: the keys given to each, and HAEN on
// unless they give IOCON.
std::string running(const std::string& expander0, const std::string& expander1 = "")
{
    const auto with = [](const std::string& keys) {
        if (keys.find("IOCON") != std::string::npos)
        {
            return '{' + keys + '}';
        }
        return R"({"IOCON": 8)" + (keys.empty() ? "" : ", " + keys) + '}';
    };
    return R"(, "running": {"expanders": [)" + with(expander0) + ", " + with(expander1) + "]}";
}

class GarnetChips : public ::testing::Test
{
protected:
    explicit GarnetChips(const std::string& keys = "") { start(garnetRack(keys)); }

    void start(const std::string& json)
    {
        m_spi.reset();
        m_binding.reset();
        m_rack = std::make_unique<Rack>(parseRackConfig(json, "rack.json"), Rack::Options{.manualClock = true});
        m_binding = std::make_unique<SeamBinding>(m_rack->kernel());
        m_spi = std::make_unique<SpidevClient>("/dev/spidev0.0");
        m_rack->clearTrace();
    }

    Rack& rack() { return *m_rack; }
    GarnetState garnet() { return rack().board(1, 1).parts.get<GarnetState>(); }
    const ExpanderRegisters registers(unsigned expander) { return garnet().running.expanders.at(expander); }

    // A frame with the control byte for the address: what came back.
    Bytes frame(std::uint8_t control, std::uint8_t reg, Bytes data)
    {
        data.insert(data.begin(), {control, reg});
        const auto outcome = m_spi->transfer(data);
        EXPECT_EQ(outcome.result, static_cast<int>(data.size()));
        return {outcome.received.begin() + 2, outcome.received.end()};
    }
    void write(unsigned address, std::uint8_t reg, const Bytes& values)
    {
        frame(static_cast<std::uint8_t>(0x40 | (address << 1)), reg, values);
    }
    Bytes read(unsigned address, std::uint8_t reg, std::size_t count = 1)
    {
        return frame(static_cast<std::uint8_t>(0x41 | (address << 1)), reg, Bytes(count, 0));
    }
    void setLevel(std::size_t input, std::optional<bool> level)
    {
        rack().updateBoard(1, 1, [&](BoardState& b) { b.parts.get<GarnetState>().inputs.levels.at(input) = level; });
    }
    bool irq(unsigned line)
    {
        bool asserted = false;
        rack().withBoardModel(1, 1, [&](Board& b) { asserted = b.pins().interrupt(line); });
        return asserted;
    }
    bool gpio(unsigned number)
    {
        bool high = false;
        rack().withBoardModel(1, 1, [&](Board& b) { high = b.pins().gpioLevel(number); });
        return high;
    }
    // The trace lines of the board's parts (the bus's own lines left out).
    std::vector<std::string> boardLines()
    {
        std::vector<std::string> lines;
        for (const std::string& line : rack().trace())
        {
            if (line.starts_with("board 1/1 "))
            {
                lines.push_back(line.substr(10));
            }
        }
        rack().clearTrace();
        return lines;
    }

private:
    std::unique_ptr<Rack> m_rack;
    std::unique_ptr<SeamBinding> m_binding;
    std::unique_ptr<SpidevClient> m_spi;
};

// --- Addresses ----------------------------------------------------------------

// HAEN is off at power-on: both expanders take themselves for address 0, so
// a frame for address 1 finds nobody and one for address 0 reaches both;
// the write that sets HAEN reaches both, and after it each has its own.
TEST_F(GarnetChips, BeforeHaenBothAnswerAddressZeroAndNoneAddressOne)
{
    EXPECT_THAT(read(1, r::kIodir), ElementsAre(0xFF)) << "nobody drives MISO";
    write(1, r::kIodir, {0x0F});
    EXPECT_EQ(registers(0).iodir[0], 0xFF);
    EXPECT_EQ(registers(1).iodir[0], 0xFF);
    EXPECT_THAT(boardLines(), IsEmpty());

    write(0, r::kIodir, {0x0F});
    EXPECT_EQ(registers(0).iodir[0], 0x0F);
    EXPECT_EQ(registers(1).iodir[0], 0x0F);
    EXPECT_THAT(boardLines(), ElementsAre("expander 0 write IODIRA 0F", "expander 1 write IODIRA 0F"));

    write(0, r::kIocon, {0x08});
    EXPECT_THAT(boardLines(), ElementsAre("expander 0 write IOCON 08", "expander 1 write IOCON 08"));
    write(1, r::kIodir, {0xF0});
    EXPECT_THAT(read(0, r::kIodir), ElementsAre(0x0F));
    EXPECT_THAT(read(1, r::kIodir), ElementsAre(0xF0));
    EXPECT_THAT(boardLines(), ElementsAre("expander 1 write IODIRA F0", "expander 0 read IODIRA 0F",
                                          "expander 1 read IODIRA F0"));
}

// One sequential read of the whole map (both expanders answering address 0
// alike): every pin an input, nothing else set, and nothing driving the
// pins, which read low without their pull-ups.
TEST_F(GarnetChips, AtPowerOnEveryPinIsAnInputAndNothingElseIsSet)
{
    Bytes expected(22, 0x00);
    expected[0] = expected[1] = 0xFF;
    EXPECT_THAT(read(0, r::kIodir, 22), ElementsAreArray(expected));
    EXPECT_EQ(boardLines()[0],
              "expander 0 read IODIRA FF, IODIRB FF, IPOLA 00, IPOLB 00, GPINTENA 00, GPINTENB 00, DEFVALA 00, "
                "DEFVALB 00, INTCONA 00, INTCONB 00, IOCON 00, IOCON 00, GPPUA 00, GPPUB 00, INTFA 00, INTFB 00, "
                "INTCAPA 00, INTCAPB 00, GPIOA 00, GPIOB 00, OLATA 00, OLATB 00");
    EXPECT_EQ(registers(0), ExpanderRegisters{});
}

// --- Pins ---------------------------------------------------------------------

struct PinCase
{
    const char* name;
    std::string keys;  // of the board
    std::array<std::uint8_t, 2> expander0;  // GPIOA, GPIOB read
    std::array<std::uint8_t, 2> expander1;
};

void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

class GarnetPins : public GarnetChips, public ::testing::WithParamInterface<PinCase>
{
protected:
    GarnetPins() : GarnetChips(GetParam().keys) {}
};

TEST_P(GarnetPins, ReadAsTheWorldAndTheExpanderDriveThem)
{
    const auto& c = GetParam();
    EXPECT_THAT(read(0, r::kGpio, 2), ElementsAreArray(c.expander0));
    EXPECT_THAT(read(1, r::kGpio, 2), ElementsAreArray(c.expander1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GarnetPins,
    ::testing::Values(
        // Input 0 driven high, 1 low, 2 pulled up, 3 left open (low); input 8
        // is expander 1's first.
        PinCase{"DrivenPulledUpOrOpen",
                running(R"("GPPUA": 4)") + R"(, "inputs": {"levels": "10------1-------"})",
                {0x05, 0x00},
                {0x01, 0x00}},
        PinCase{"PullUpsOnBothPorts", running(R"("GPPUA": 255, "GPPUB": 15)", R"("GPPUA": 128)"), {0xFF, 0x0F}, {0x80, 0x00}},
        PinCase{"PolarityInvertsWhatIsRead", running(R"("IPOLA": 255, "GPPUA": 15, "IPOLB": 1)"), {0xF0, 0x01}, {0x00, 0x00}},
        // Port B as outputs reads its latch; a load holds output 0 low and
        // output 9 (expander 1's second) high against the latch.
        PinCase{"OutputsReadTheirLatchUnlessALoadHoldsThem",
                running(R"("IODIRB": 0, "OLATB": 165)", R"("IODIRB": 0, "OLATB": 0)") +
                    R"(, "inputs": {"loads": "0--------1------"})",
                {0x00, 0xA4},
                {0x00, 0x02}},
        // A latch does nothing while its pin is an input.
        PinCase{"ALatchOfAnInputDrivesNothing", running(R"("OLATA": 255, "OLATB": 255, "IODIRB": 240)"), {0x00, 0x0F}, {0x00, 0x00}}),
    test::caseName);

TEST_F(GarnetChips, AGpioWriteGoesToTheLatch)
{
    write(0, r::kIocon, {0x08});
    write(1, r::kIodir + 1, {0x00});
    write(1, r::kGpio + 1, {0x3C});
    EXPECT_EQ(registers(1).olat[1], 0x3C);
    EXPECT_THAT(read(1, r::kGpio, 3), ElementsAre(0x00, 0x3C, 0x00)) << "GPIOA, GPIOB, OLATA";
    write(1, r::kGpio, {0x55});
    EXPECT_EQ(registers(1).olat[0], 0x55);
    EXPECT_THAT(read(1, r::kGpio), ElementsAre(0x00)) << "port A's pins are still inputs";
}

// --- Interrupts ---------------------------------------------------------------

class GarnetInterrupts : public GarnetChips
{
protected:
    // Inputs 0 and 1 of expander 0 enabled, all with pull-ups.
    explicit GarnetInterrupts(const std::string& extra = "")
        : GarnetChips(running(R"("GPPUA": 255, "GPINTENA": 3)" + extra, R"("GPPUA": 255, "GPINTENA": 1)"))
    {
    }
};

// Against the previous level: the first change latches the flags and the
// port; later changes wait until a read of INTCAP or GPIO clears it, and the
// levels then are the new previous ones.
TEST_F(GarnetInterrupts, OnChangeTheFirstEventIsLatchedUntilIntcapOrGpioIsRead)
{
    EXPECT_FALSE(irq(0));
    EXPECT_TRUE(gpio(5)) << "IRQ0 not asserted: active low, high";

    setLevel(0, false);
    EXPECT_EQ(registers(0).intf[0], 0x01);
    EXPECT_EQ(registers(0).intcap[0], 0xFE);
    EXPECT_TRUE(irq(0));
    EXPECT_FALSE(gpio(5));
    setLevel(1, false);
    EXPECT_EQ(registers(0).intf[0], 0x01) << "the first event stays";
    EXPECT_EQ(registers(0).intcap[0], 0xFE);
    EXPECT_THAT(boardLines(), ElementsAre("expander 0 interrupt A: INTF 01, INTCAP FE", "irq0 assert"));

    EXPECT_THAT(read(0, r::kIntf), ElementsAre(0x01)) << "reading INTF clears nothing";
    EXPECT_TRUE(irq(0));
    EXPECT_THAT(read(0, r::kIntcap), ElementsAre(0xFE));
    EXPECT_FALSE(irq(0));
    EXPECT_EQ(registers(0).intf[0], 0x00);
    EXPECT_EQ(registers(0).intcap[0], 0xFE) << "INTCAP keeps what it caught";
    // The output moves as the value is clocked out, before the frame ends.
    EXPECT_THAT(boardLines(), ElementsAre("expander 0 read INTFA 01", "irq0 deassert", "expander 0 read INTCAPA FE",
                                          "expander 0 interrupt A cleared"));

    setLevel(2, false);
    EXPECT_FALSE(irq(0)) << "input 2 is not enabled";
    setLevel(0, std::nullopt);
    EXPECT_EQ(registers(0).intcap[0], 0xF9);
    EXPECT_THAT(read(0, r::kGpio), ElementsAre(0xF9));
    EXPECT_FALSE(irq(0));
}

// Against DEFVAL the condition stays while the input differs: clearing it
// raises it again at once.
TEST_F(GarnetChips, AgainstDefvalTheInterruptStaysWhileTheInputDiffers)
{
    start(garnetRack(running(R"("GPPUA": 255, "GPINTENA": 1, "INTCONA": 1, "DEFVALA": 1)")));
    setLevel(0, false);
    EXPECT_TRUE(irq(0));
    boardLines();
    EXPECT_THAT(read(0, r::kGpio), ElementsAre(0xFE));
    EXPECT_TRUE(irq(0));
    EXPECT_THAT(boardLines(), ElementsAre("irq0 deassert", "irq0 assert", "expander 0 read GPIOA FE",
                                          "expander 0 interrupt A cleared",
                                          "expander 0 interrupt A: INTF 01, INTCAP FE"));
    setLevel(0, std::nullopt);
    EXPECT_TRUE(irq(0)) << "latched until read";
    read(0, r::kGpio);
    EXPECT_FALSE(irq(0));
}

// A rack read again takes the pins as the ones seen last: what differs from
// DEFVAL is found when the next frame begins, a change against the previous
// level never.
TEST_F(GarnetChips, ARackReadAgainLooksAtItsPinsAtTheNextFrame)
{
    start(garnetRack(running(R"("GPPUA": 255, "GPINTENA": 3, "INTCONA": 1, "DEFVALA": 3)") +
                     R"(, "inputs": {"levels": "00--------------"})"));
    EXPECT_FALSE(irq(0));
    read(1, r::kIodir);
    EXPECT_EQ(registers(0).intf[0], 0x01) << "input 0 against DEFVAL; input 1 against its level";
    EXPECT_TRUE(irq(0));
}

// Only enabled inputs raise an interrupt: outputs that change do not.
TEST_F(GarnetChips, OutputsRaiseNoInterrupt)
{
    start(garnetRack(running(R"("IODIRB": 0, "GPINTENB": 255, "DEFVALB": 255, "INTCONB": 255, "IOCON": 72)")));
    write(0, r::kOlat + 1, {0x00});
    EXPECT_EQ(registers(0).intf[1], 0x00);
    EXPECT_FALSE(irq(0));
}

// Expander 1's INTA is IRQ1; with MIRROR, port B's interrupt drives INTA too.
TEST_F(GarnetChips, EachExpanderDrivesItsInterruptOutputAndMirrorJoinsThePorts)
{
    start(garnetRack(running(R"("GPPUB": 255, "GPINTENB": 1, "IOCON": 72)", R"("GPPUA": 255, "GPINTENA": 1)") +
                     R"(, "inputs": {"loads": "1---------------"})"));
    setLevel(8, false);
    EXPECT_TRUE(irq(1));
    EXPECT_FALSE(gpio(6));
    EXPECT_FALSE(irq(0));

    rack().updateBoard(1, 1, [](BoardState& b) { b.parts.get<GarnetState>().inputs.loads[0] = false; });
    EXPECT_EQ(registers(0).intf[1], 0x01);
    EXPECT_TRUE(irq(0)) << "port B's interrupt, mirrored";
    EXPECT_THAT(read(0, r::kIntcap + 1), ElementsAre(0xFE));
    EXPECT_FALSE(irq(0));
}

// --- The address pointer ------------------------------------------------------

// Sequential mode walks the map and starts again after its last register;
// byte mode stays (BANK = 1) or toggles between the ports (BANK = 0); BANK
// = 1 has port A at 0x00 to 0x0A and port B at 0x10 to 0x1A.
TEST_F(GarnetChips, TheAddressPointerFollowsSeqopAndBank)
{
    write(0, r::kOlat + 1, {0x11, 0x22});  // OLATB, then IODIRA
    EXPECT_EQ(registers(0).olat[1], 0x11);
    EXPECT_EQ(registers(0).iodir[0], 0x22);

    write(0, r::kIocon, {0x28});  // SEQOP, HAEN
    write(0, r::kOlat, {0x01, 0x02, 0x03});
    EXPECT_EQ(registers(0).olat[0], 0x03);
    EXPECT_EQ(registers(0).olat[1], 0x02);
    boardLines();

    write(0, r::kIocon, {0xA8});  // BANK, SEQOP, HAEN: IOCON is now at 0x05 and 0x15
    write(0, 0x10, {0x00, 0x44});  // IODIRB twice: the pointer stays
    EXPECT_EQ(registers(0).iodir[1], 0x44);
    write(0, 0x15, {0x88});  // BANK, HAEN: sequential again
    write(0, 0x19, {0x5A, 0x77, 0x66});  // GPIOB, OLATB, then 0x00: IODIRA
    EXPECT_EQ(registers(0).olat[1], 0x77);
    EXPECT_EQ(registers(0).iodir[0], 0x66);
    EXPECT_THAT(read(0, 0x0B, 2), ElementsAre(0x00, 0x00)) << "nothing at 0x0B";
    EXPECT_THAT(boardLines(), ElementsAre("expander 0 write IOCON A8", "expander 0 write IODIRB 00, IODIRB 44",
                                          "expander 0 write IOCON 88",
                                          "expander 0 write GPIOB 5A, OLATB 77, IODIRA 66",
                                          "expander 0 read 0x0B 00, 0x0C 00"));
}

// --- Power --------------------------------------------------------------------

TEST_F(GarnetInterrupts, APowerCycleStartsBothExpandersAgain)
{
    setLevel(0, false);
    EXPECT_TRUE(irq(0));
    rack().powerCycle();
    EXPECT_FALSE(irq(0));
    EXPECT_EQ(registers(0), ExpanderRegisters{});
    EXPECT_EQ(registers(1), ExpanderRegisters{});
    EXPECT_THAT(read(1, r::kIodir), ElementsAre(0xFF)) << "HAEN is off again";
    EXPECT_FALSE(garnet().inputs.levels[0].value_or(true)) << "the world stays as it was";
}

}  // namespace
}  // namespace nimbosim
