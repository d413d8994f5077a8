// The OPAL's chips as the SPI bus and the board's pins see them: the ADC's
// conversions on the rack's clock (busy for the datasheet's time at each
// oversampling, results when busy ends, BUSY on IRQ0), its codes and frames;
// the DAC's frames, buffers, loads and power-down; and what a power cycle
// and a restart of the program do to both.
#include "Boards/Board.h"
#include "Boards/Types/Opal.h"
#include "Buses/SpidevClient.h"
#include "Kernel/SimOs.h"
#include "Rack.h"
#include "RackFile/RackFile.h"
#include "RackTestSupport.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace nimbosim
{
namespace
{
using namespace std::chrono_literals;
using test::SpidevClient;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

// An OPAL at factory settings, its IRQ0 wired to GPIO5 (push-pull, active
// low): CE0 (the ADC) is /dev/spidev0.0, CE1 (the DAC) /dev/spidev0.1.
std::string opalRack(const std::string& keys = "")
{
    // The keys land after the closing brace of "settings", still inside the board object, so a
    // non-empty argument must begin with a comma; the final "}]}" closes the board, the array and
    // the file's object.
    return R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL",
                "settings": {"irq": {"irq0Used": 1, "outControl": 0}})" +
           keys + "}]}";
}

// Holds one rack with an OPAL at bus 1, id 0, and drives the chips from two sides: convst, busy
// and irq0Level reach into the board model, while readAdc and writeDac go through the spidev paths
// as a program would. The rack's clock is manual, so a conversion under way ends when a test
// advances the clock far enough.
class OpalChips : public ::testing::Test
{
protected:
    // Derived fixtures pass keys built from GetParam(), which works this early because googletest
    // sets the parameter before it constructs the fixture.
    explicit OpalChips(const std::string& keys = "") { start(opalRack(keys)); }

    // The constructor and restart() both come through here. References taken from the old rack
    // dangle afterwards, and irq0Edges is not cleared, so edges seen before a restart stay in it.
    void start(const std::string& json)
    {
        // The binding was made from the old rack's kernel, so it goes before the assignment below
        // destroys that rack.
        m_binding.reset();
        m_rack = std::make_unique<Rack>(parseRackConfig(json, "rack.json"), Rack::Options{.manualClock = true});
        m_binding = std::make_unique<SeamBinding>(m_rack->kernel());
        // The watch is set on the new rack's board, so it has to be registered again at each
        // start.
        rack().withBoardModel(1, 0, [&](Board& board) {
            board.pins().watchGpio(5, [this](bool high) { irq0Edges.push_back(high); });
        });
        // Drops what the start itself traced, so that boardLines() begins with the test's own
        // actions.
        rack().clearTrace();
    }
    // The program stops; the rack file, as written back, starts the next one.
    void restart() { start(rack().toJson()); }

    Rack& rack() { return *m_rack; }
    // Returns a copy of the state at the time of the call; call it again after a step that changes
    // the chips.
    OpalState opal() { return rack().board(1, 0).parts.get<OpalState>(); }
    void setInputs(const std::array<double, kOpalAdcChannels>& volts)
    {
        rack().updateBoard(1, 0, [&](BoardState& board) { board.parts.get<OpalState>().inputs.adc = volts; });
    }
    // The conversion-start input driven as the part's own input.
    void convst(bool high)
    {
        // The cast to a reference throws std::bad_cast if the board's parts are not an OPAL's,
        // which fails the test instead of driving the wrong model.
        rack().withBoardModel(1, 0, [&](Board& board) { dynamic_cast<OpalParts&>(*board.parts()).conversionStart(high); });
    }
    // Goes low first so that the second call is a rising edge whatever the level was before, and
    // leaves the input high.
    void pulse()
    {
        convst(false);
        convst(true);
    }
    bool busy()
    {
        bool busy = false;
        rack().withBoardModel(1, 0, [&](Board& board) { busy = dynamic_cast<OpalParts&>(*board.parts()).adcBusy(); });
        return busy;
    }
    // The pin's level, not the interrupt's state: IRQ0 is active low, so true means deasserted.
    bool irq0Level()
    {
        bool high = false;
        rack().withBoardModel(1, 0, [&](Board& board) { high = board.pins().gpioLevel(5); });
        return high;
    }
    // The default of 16 bytes is one whole frame, 8 channels of 2 bytes. Each call is a transfer
    // of its own, so it begins again at the first channel and adds one "ADC read" line to the
    // trace.
    Bytes readAdc(std::size_t length = 16)
    {
        const SpidevClient adc("/dev/spidev0.0");
        const auto outcome = adc.transfer(Bytes(length, 0));
        EXPECT_EQ(outcome.result, static_cast<int>(length));
        return outcome.received;
    }
    // Sends the frame as one transfer. The byte count is expected back even for a frame the DAC
    // ignores, since the bus has clocked it all the same.
    void writeDac(const Bytes& frame)
    {
        const SpidevClient dac("/dev/spidev0.1");
        EXPECT_EQ(dac.transfer(frame).result, static_cast<int>(frame.size()));
    }
    // The trace lines of the board's parts (the bus's own lines left out).
    std::vector<std::string> boardLines()
    {
        std::vector<std::string> lines;
        for (const std::string& line : rack().trace())
        {
            // The prefix is 10 characters long, the count cut off below; change both together.
            if (line.starts_with("board 1/0 "))
            {
                lines.push_back(line.substr(10));
            }
        }
        return lines;
    }

    std::vector<bool> irq0Edges;  // GPIO5's levels, one per change

private:
    // Members are destroyed in reverse order, so the binding, declared last, goes before the rack
    // whose kernel it was made from.
    std::unique_ptr<Rack> m_rack;
    std::unique_ptr<SeamBinding> m_binding;
};

// Lays the codes out as the ADC shifts them, high byte first. The cast to 16 unsigned bits keeps
// the two's complement pattern: -16384 becomes 0xC000 and goes out as C0 00.
Bytes bigEndian(const std::array<int, kOpalAdcChannels>& codes)
{
    Bytes frame;
    for (const int code : codes)
    {
        const auto bits = static_cast<std::uint16_t>(code);
        frame.push_back(static_cast<std::uint8_t>(bits >> 8));
        frame.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    }
    return frame;
}

// --- The ADC --------------------------------------------------------------------

TEST_F(OpalChips, AdcReadsBeforeTheFirstConversionGiveZero)
{
    // Non-zero inputs, so that a read which sampled them without a conversion could not pass as
    // zeros.
    setInputs({1, 2, 3, 4, -1, -2, -3, -4});
    EXPECT_THAT(readAdc(), ElementsAreArray(Bytes(16, 0)));
    EXPECT_THAT(boardLines(), ElementsAre("ADC read [0 0 0 0 0 0 0 0]"));
    EXPECT_FALSE(busy());
    EXPECT_FALSE(irq0Level()) << "no conversion under way: IRQ0 asserted, the active-low pin low";
}

// One oversampling setting with the time BUSY must last and the exact trace line the start must
// give.
struct ConversionCase
{
    const char* name;
    std::uint8_t oversampling;
    std::chrono::nanoseconds busyFor;
    const char* startLine;
};

// googletest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the struct's raw bytes.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class AdcConversion : public OpalChips, public ::testing::WithParamInterface<ConversionCase>
{
protected:
    // Oversampling and inputs come from the rack file, so the conversion runs on settings present
    // from the start. std::to_string takes the byte as an integer, so 6 becomes "6" and not a
    // character.
    AdcConversion()
        : OpalChips(R"(, "running": {"oversampling": )" + std::to_string(GetParam().oversampling) +
                    R"(}, "inputs": {"adc": [1.25, -2.5, 0, 0, 0, 0, 0, 4.5]})")
    {
    }
};

// The inputs are held at the edge; BUSY lasts the conversion time, and the
// results change, and IRQ0 falls, only when it ends.
TEST_P(AdcConversion, BusyForTheDatasheetTimeThenTheResultsAndAFallingEdge)
{
    const auto& c = GetParam();
    pulse();
    EXPECT_TRUE(busy());
    EXPECT_TRUE(irq0Level());
    setInputs({-1, -1, -1, -1, -1, -1, -1, -1});  // after the edge: not seen

    // Stops one nanosecond short of the end, so this step and the next pin the duration exactly: a
    // conversion that is 1 ns too short or too long fails.
    rack().advanceClock(c.busyFor - 1ns);
    EXPECT_TRUE(busy());
    EXPECT_THAT(readAdc(), ElementsAreArray(Bytes(16, 0))) << "the last results until busy ends";
    rack().advanceClock(1ns);
    EXPECT_FALSE(busy());
    EXPECT_THAT(irq0Edges, ElementsAre(true, false)) << "the end of the conversion is a falling edge";

    // At 5 V full scale, 1.25 x 32768 / 5 is 8192, -2.5 gives -16384, and 4.5 gives 29491.2,
    // rounded to 29491. The -1 V set after the edge would have given -6554.
    const Bytes expected = bigEndian({8192, -16384, 0, 0, 0, 0, 0, 29491});
    EXPECT_THAT(readAdc(), ElementsAreArray(expected));
    EXPECT_THAT(opal().running.adcResults, ElementsAre(8192, -16384, 0, 0, 0, 0, 0, 29491));
    // The order matters: the read of zeros stands between the start and "ADC done", and each IRQ0
    // change follows the ADC event that caused it.
    EXPECT_THAT(boardLines(), ElementsAre(c.startLine, "irq0 deassert", "ADC read [0 0 0 0 0 0 0 0]",
                                          "ADC done: [8192 -16384 0 0 0 0 0 29491]", "irq0 assert",
                                          "ADC read [8192 -16384 0 0 0 0 0 29491]"));
}

INSTANTIATE_TEST_SUITE_P(
    Oversampling, AdcConversion,
    ::testing::Values(
        ConversionCase{"None", 0, 4150ns,
                       "ADC start: [1.25 -2.5 0 0 0 0 0 4.5] V, range 5 V, oversampling x1, busy for 4.15 us"},
        ConversionCase{"Times2", 1, 9100ns,
                       "ADC start: [1.25 -2.5 0 0 0 0 0 4.5] V, range 5 V, oversampling x2, busy for 9.1 us"},
        ConversionCase{"Times4", 2, 18800ns,
                       "ADC start: [1.25 -2.5 0 0 0 0 0 4.5] V, range 5 V, oversampling x4, busy for 18.8 us"},
        ConversionCase{"Times8", 3, 39us,
                       "ADC start: [1.25 -2.5 0 0 0 0 0 4.5] V, range 5 V, oversampling x8, busy for 39 us"},
        ConversionCase{"Times16", 4, 78us,
                       "ADC start: [1.25 -2.5 0 0 0 0 0 4.5] V, range 5 V, oversampling x16, busy for 78 us"},
        ConversionCase{"Times32", 5, 158us,
                       "ADC start: [1.25 -2.5 0 0 0 0 0 4.5] V, range 5 V, oversampling x32, busy for 158 us"},
        ConversionCase{"Times64", 6, 315us,
                       "ADC start: [1.25 -2.5 0 0 0 0 0 4.5] V, range 5 V, oversampling x64, busy for 315 us"}),
    test::caseName);

// Voltages put on the eight inputs and the codes they must convert to in the given range.
struct CodeCase
{
    const char* name;
    std::uint8_t range;  // register 36
    std::array<double, kOpalAdcChannels> volts;
    std::array<int, kOpalAdcChannels> codes;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class AdcCodes : public OpalChips, public ::testing::WithParamInterface<CodeCase>
{
protected:
    AdcCodes() : OpalChips(R"(, "running": {"adcRange": )" + std::to_string(GetParam().range) + "}") {}
};

// round(V x 32768 / full scale), half away from zero, within -32768 to 32767.
TEST_P(AdcCodes, AreTheRoundedShareOfTheFullScaleWithinSixteenBits)
{
    const auto& c = GetParam();
    setInputs(c.volts);
    pulse();
    // Longer than the 4.15 us a conversion takes without oversampling, so the results are in.
    rack().advanceClock(5us);
    EXPECT_THAT(readAdc(), ElementsAreArray(bigEndian(c.codes)));
}

// One 5 V step is 5/32768 V, about 0.000153 V, and the values of half that step check the rounding
// away from zero to 1 and -1. Full scale itself would be 32768 and is held at 32767; -6 V would be
// -39322 and is held at -32768. At 10 V, 2.5 V gives 8192, half its code in the 5 V range, and
// 0.0001 V is 0.33 of a step, so 0.
INSTANTIATE_TEST_SUITE_P(
    Ranges, AdcCodes,
    ::testing::Values(
        CodeCase{"FiveVolts", 0, {-5.0, 5.0, 4.99984741, -0.000152587890625, 0.0000762939453125, -0.0000762939453125,
                                  -6.0, 1000.0},
                 {-32768, 32767, 32767, -1, 1, -1, -32768, 32767}},
        CodeCase{"TenVolts", 1, {-10.0, 10.0, 2.5, 5.0, -0.00030517578125, 0.0001, -7.5, 9.9996948},
                 {-32768, 32767, 8192, 16384, -1, 0, -24576, 32767}},
        // Anything but 1 is the 5 V range.
        CodeCase{"OtherRangeBytes", 2, {2.5, -2.5, 0, 0, 0, 0, 0, 0}, {16384, -16384, 0, 0, 0, 0, 0, 0}}),
    test::caseName);

TEST_F(OpalChips, AnEdgeWhileBusyIsIgnoredAndALevelIsNoEdge)
{
    setInputs({1, 0, 0, 0, 0, 0, 0, 0});
    pulse();
    rack().advanceClock(2us);
    setInputs({2, 0, 0, 0, 0, 0, 0, 0});
    pulse();
    convst(true);  // already high: no edge
    // 2 us and 2150 ns make the 4150 ns of the first conversion. Had the second pulse restarted
    // it, the ADC would still be busy here.
    rack().advanceClock(2150ns);
    EXPECT_FALSE(busy()) << "the first conversion's time, not a new one's";
    // 1 V is 6553.6 steps, rounded to 6554; the 2 V set before the ignored edge would have given
    // 13107.
    EXPECT_EQ(opal().running.adcResults[0], 6554);
    convst(false);
    EXPECT_FALSE(busy()) << "a falling edge starts nothing";
    EXPECT_THAT(boardLines(), ElementsAre(::testing::StartsWith("ADC start: [1 0"), "irq0 deassert",
                                          "ADC start ignored: busy", "ADC done: [6554 0 0 0 0 0 0 0]", "irq0 assert"));
}

// A frame begins at V1 whatever came before; the chip select may stay
// asserted across transfers; past V8 the chip drives nothing.
TEST_F(OpalChips, AdcFramesShiftTheChannelsInOrderFromTheirFirstByte)
{
    // Multiples of one 5 V step, so channel n converts to the code n and a channel out of place
    // shows at once.
    setInputs({0.000152587890625, 0.00030517578125, 0.000457763671875, 0.0006103515625, 0.000762939453125,
               0.00091552734375, 0.001068115234375, 0.001220703125});
    pulse();
    rack().advanceClock(5us);
    rack().clearTrace();

    const SpidevClient adc("/dev/spidev0.0");
    Bytes head(4, 0);
    Bytes tail(14, 0);
    Bytes headIn(4);
    Bytes tailIn(14);
    // Two transfers in one message, 4 and 14 bytes. The second goes on at the third channel
    // because the frame is not ended between them, and its last 2 bytes lie past the 16 of a frame
    // and read 0xFF.
    std::vector<spi_ioc_transfer> transfers{test::transferOf(head, headIn), test::transferOf(tail, tailIn)};
    ASSERT_EQ(adc.message(transfers), 18);
    EXPECT_THAT(headIn, ElementsAre(0, 1, 0, 2));
    EXPECT_THAT(tailIn, ElementsAre(0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0xFF, 0xFF));
    // A new frame starts over at the first channel. It stops halfway through the eighth, whose
    // high byte still arrives, while the trace lists the seven channels read whole.
    EXPECT_THAT(readAdc(15), ElementsAre(0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0));
    EXPECT_THAT(boardLines(), ElementsAre("ADC read 18 bytes: [1 2 3 4 5 6 7 8]", "ADC read 15 bytes: [1 2 3 4 5 6 7]"));
}

TEST_F(OpalChips, AdcResultsStayForTheNextProgramAndGoWithThePower)
{
    setInputs({-2.5, 0, 0, 0, 0, 0, 0, 0});
    pulse();
    rack().advanceClock(5us);
    // The codes pass through the rack file's text here, so this also checks that they are written
    // and read back.
    restart();
    EXPECT_EQ(readAdc()[0], 0xC0) << "-16384 kept in the running state";

    pulse();
    rack().powerCycle();
    EXPECT_FALSE(busy()) << "the conversion under way is lost";
    // Far longer than the conversion would have taken, so a completion left over from before the
    // power cycle would show in the results.
    rack().advanceClock(1ms);
    EXPECT_THAT(opal().running.adcResults, ::testing::Each(0));
    EXPECT_THAT(readAdc(), ElementsAreArray(Bytes(16, 0)));
}

// --- The DAC --------------------------------------------------------------------

struct DacCase
{
    const char* name;
    std::string keys;  // of the board
    // Each entry is sent as a transfer of its own, in order.
    std::vector<Bytes> frames;
    // The state expected after the last frame, as buffer, buffer power-down, output, output
    // power-down; an empty initializer is a channel at its defaults.
    DacChannel a;
    DacChannel b;
    std::vector<std::string> lines;
};

void PrintTo(const DacCase& c, std::ostream* os) { *os << c.name; }

class DacFrames : public OpalChips, public ::testing::WithParamInterface<DacCase>
{
protected:
    DacFrames() : OpalChips(GetParam().keys) {}
};

// The frames run on one rack without a reset between them, so a buffer written by one frame can be
// loaded by a later one.
TEST_P(DacFrames, ReachTheBuffersAndLoadTheOutputsAsTheControlByteSays)
{
    const auto& c = GetParam();
    for (const Bytes& frame : c.frames)
    {
        writeDac(frame);
    }
    EXPECT_EQ(opal().running.dac[0], c.a);
    EXPECT_EQ(opal().running.dac[1], c.b);
    EXPECT_THAT(boardLines(), ElementsAreArray(c.lines));
}

constexpr auto kOn = DacPowerDown::kPowered;

// In these frames 0x10 in the control byte loads A, 0x20 loads B, 0x04 selects buffer B, and the
// low two bits give the power-down mode. So 0x34 writes buffer B and loads both, while 0x14 writes
// buffer B and loads A from its own buffer. Volts are code / 65536 x range: 0x8000 gives 2.5 V at
// 5 V, and 0x4000 gives 2.5 V at 10 V.
INSTANTIATE_TEST_SUITE_P(
    Frames, DacFrames,
    ::testing::Values(
        DacCase{"LoadA", "", {{0x10, 0xFF, 0xFF}}, {0xFFFF, kOn, 0xFFFF, kOn}, {}, {"DAC [10 FF FF] buffer A 65535, load A: A 4.9999 V, B 0.0000 V"}},
        DacCase{"LoadB", "", {{0x24, 0x12, 0x34}}, {}, {0x1234, kOn, 0x1234, kOn}, {"DAC [24 12 34] buffer B 4660, load B: A 0.0000 V, B 0.3555 V"}},
        // Buffer A first without a load, then buffer B with the load of both:
        // the outputs change together at the second frame.
        DacCase{"BothAtTheSecondFrame",
                "",
                {{0x00, 0xFF, 0xFF}, {0x34, 0x80, 0x00}},
                {0xFFFF, kOn, 0xFFFF, kOn},
                {0x8000, kOn, 0x8000, kOn},
                {"DAC [00 FF FF] buffer A 65535", "DAC [34 80 00] buffer B 32768, load A and B: A 4.9999 V, B 2.5000 V"}},
        // Load A with buffer B selected: A takes what buffer A holds.
        DacCase{"LoadAWhileWritingB",
                "",
                {{0x00, 0x40, 0x00}, {0x14, 0x20, 0x00}},
                {0x4000, kOn, 0x4000, kOn},
                {0x2000, kOn, 0, kOn},
                {"DAC [00 40 00] buffer A 16384", "DAC [14 20 00] buffer B 8192, load A: A 1.2500 V, B 0.0000 V"}},
        DacCase{"PowerDownAndUp",
                "",
                {{0x10, 0x80, 0x00}, {0x13, 0x00, 0x00}, {0x25, 0x00, 0x00}},
                {0x8000, DacPowerDown::kHighImpedance, 0x8000, DacPowerDown::kHighImpedance},
                {0, DacPowerDown::k1kToGround, 0, DacPowerDown::k1kToGround},
                {"DAC [10 80 00] buffer A 32768, load A: A 2.5000 V, B 0.0000 V",
                 "DAC [13 00 00] buffer A power-down high impedance, load A: A off (high impedance), B 0.0000 V",
                 "DAC [25 00 00] buffer B power-down 1 kOhm to ground, load B: A off (high impedance), B off (1 kOhm "
                 "to ground)"}},
        DacCase{"TenVoltRange",
                R"(, "running": {"dacRange": 1})",
                {{0x34, 0x40, 0x00}},
                {},
                {0x4000, kOn, 0x4000, kOn},
                {"DAC [34 40 00] buffer B 16384, load A and B: A 0.0000 V, B 2.5000 V"}},
        DacCase{"FramesOfOtherLengthsAreNotTaken",
                "",
                {{0x10, 0xFF}, {0x10, 0xFF, 0xFF, 0x00}},
                {},
                {},
                {"DAC [10 FF] ignored: 16 clocks, not 24", "DAC [10 FF FF 00] ignored: 32 clocks, not 24"}}),
    test::caseName);

TEST_F(OpalChips, DacOutputsAreShownInTheRackFileAndZeroAfterAPowerCycle)
{
    // Writes buffer B and loads both outputs; A loads its untouched buffer and stays at 0 V. B
    // shows 49152 / 65536 x 5 = 3.75 V.
    writeDac({0x34, 0xC0, 0x00});
    const auto dac = nlohmann::json::parse(rack().toJson())["boards"][0]["running"]["dac"];
    EXPECT_EQ(dac["b"], nlohmann::json::parse(
                            R"({"buffer": 49152, "bufferPowerDown": 0, "output": 49152, "powerDown": 0, "volts": 3.75})"));
    EXPECT_EQ(dac["a"]["volts"], 0.0);
    // A restart carries the output over through the rack file, whereas the power cycle below
    // returns the channel to its defaults.
    restart();
    EXPECT_EQ(opal().running.dac[1].output, 0xC000);

    rack().powerCycle();
    EXPECT_EQ(opal().running.dac[1], DacChannel{});
}

}  // namespace
}  // namespace nimbosim
