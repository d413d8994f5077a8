// Which board chip selects a transfer reaches: the channel's Pi chip-select
// line and sub-address against each board's chip-select decode records, two
// boards at once, several chips behind one chip select, and chip selects that
// follow a single GPIO.
#include "Boards/Board.h"
#include "Buses/SpiDevice.h"
#include "Kernel/SimOs.h"
#include "Rack.h"
#include "RackTestSupport.h"
#include "SpiTestChips.h"
#include "SpidevClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nimbosim
{
namespace
{
using nimbotest::ExpanderChip;
using nimbotest::RecordingChip;
using test::I2cClient;
using test::SpidevClient;
using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 4> kDefaultLines = {23, 24, 25, 28};  // GPIO22, 23, 24, 27

// "B.C" of every channel of a bus whose sub-address passes the filter and
// whose Pi chip-select line is `line` (any line when none is given).
template <typename Filter>
std::vector<std::string> channelsWhere(unsigned bus, std::optional<unsigned> line, Filter filter)
{
    std::vector<std::string> channels;
    for (unsigned channel = 0; channel < spiChannelCount(bus); ++channel)
    {
        const SpiChannel c{bus, channel};
        if ((!line || c.line() == *line) && filter(c.subAddress()))
        {
            channels.push_back(std::to_string(bus) + '.' + std::to_string(channel));
        }
    }
    return channels;
}

std::vector<std::string> everySubAddress(unsigned bus, unsigned line)
{
    return channelsWhere(bus, line, [](unsigned) { return true; });
}

struct RecordCase
{
    const char* name;
    CeRecord ce0;
    std::vector<std::string> channels;  // where the board's CE0 is reached
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class SpiRecordTest : public ::testing::TestWithParam<RecordCase>
{
};

// One byte on every channel of both buses: the board's CE0 answers on
// exactly the channels its record decodes.
TEST_P(SpiRecordTest, ABoardIsReachedOnExactlyTheChannelsItsRecordDecodes)
{
    const auto& c = GetParam();
    RecordingChip chip;
    Rack rack = Rack::fromJson(R"({"boards": [{"bus": 1, "id": 0, "type": "PROTOBOARD"}]})", {.manualClock = true});
    SeamBinding binding(rack.kernel());
    rack.updateBoard(1, 0, [&](BoardState& board) {
        board.settings.ce0 = c.ce0;
        board.settings.ce1 = {};
    });
    rack.withBoardModel(1, 0, [&](Board& board) { board.spi().attach(0, chip); });

    std::vector<std::string> reached;
    for (unsigned bus = 0; bus < kSpiBusCount; ++bus)
    {
        for (unsigned channel = 0; channel < spiChannelCount(bus); ++channel)
        {
            const auto before = chip.frames.size();
            SpidevClient device(spiDevicePath({bus, channel}));
            ASSERT_EQ(device.transfer({0x5A}).result, 1);
            if (chip.frames.size() != before)
            {
                reached.push_back(std::to_string(bus) + '.' + std::to_string(channel));
            }
        }
    }

    EXPECT_EQ(reached, c.channels);
}

INSTANTIATE_TEST_SUITE_P(
    Records, SpiRecordTest,
    ::testing::Values(
        RecordCase{"Line0SubAddress0", {0x1F, 0x80, kDefaultLines}, {"0.0"}},
        RecordCase{"Line1SubAddress2", {0x2F, 0x82, kDefaultLines}, {"0.5"}},
        RecordCase{"LastOfSpi0", {0x2F, 0x8F, kDefaultLines}, {"0.31"}},
        RecordCase{"LastOfSpi1", {0xCF, 0x8F, kDefaultLines}, {"1.47"}},
        RecordCase{"Spi1Line1SubAddress1", {0xAF, 0x81, kDefaultLines}, {"1.4"}},
        // No address line decoded: every sub-address of the line.
        RecordCase{"NoAddressLine", {0x90, 0x80, kDefaultLines}, everySubAddress(1, 0)},
        // A0 high and A1 low decoded, A2 and A3 free.
        RecordCase{"TwoAddressLines", {0x13, 0x81, kDefaultLines}, {"0.2", "0.10", "0.18", "0.26"}},
        // The board's A0 input is wired to GPIO23, which carries bit 1.
        RecordCase{"TheBoardsOwnLineMap",
                   {0x11, 0x81, {24, 23, 25, 28}},
                   channelsWhere(0, 0, [](unsigned s) { return (s & 2) != 0; })},
        RecordCase{"NoThirdLineOnSpi0", {0x40, 0x80, kDefaultLines}, {}},
        RecordCase{"ThirdLineOfSpi1", {0xC0, 0x80, kDefaultLines}, everySubAddress(1, 2)},
        RecordCase{"Disabled", {0x00, 0x80, kDefaultLines}, {}},
        RecordCase{"SourceOutsideTheTable", {0x30, 0x80, kDefaultLines}, {}},
        RecordCase{"AnAddressInputWiredToNoPin", {0x11, 0x81, {0, 24, 25, 28}}, {}},
        // A pin nothing drives reads its pull: GPIO5 up, GPIO9 down at reset.
        RecordCase{"AnAddressInputOnAPulledUpPin", {0x11, 0x81, {6, 24, 25, 28}}, everySubAddress(0, 0)},
        RecordCase{"AnAddressInputOnAPulledDownPin", {0x11, 0x81, {10, 24, 25, 28}}, {}},
        // Single-GPIO mode on pins a transfer drives itself: SPI0's CE0
        // line, an address line (active low and active high).
        RecordCase{"SingleGpioOnAChipSelectLine", {0x70, 0x80, {9, 24, 25, 28}}, everySubAddress(0, 0)},
        RecordCase{"SingleGpioOnSpi1sChipSelectLine", {0xF0, 0x80, {19, 24, 25, 28}}, everySubAddress(1, 0)},
        RecordCase{"SingleGpioOnAnAddressLine",
                   {0x70, 0x80, kDefaultLines},
                   channelsWhere(0, std::nullopt, [](unsigned s) { return (s & 1) == 0; })},
        RecordCase{"SingleGpioActiveHigh",
                   {0x70, 0x00, kDefaultLines},
                   channelsWhere(0, std::nullopt, [](unsigned s) { return (s & 1) != 0; })},
        // A single GPIO that nothing drives: pulled up, so an active-low
        // chip select stays off and an active-high one is on.
        RecordCase{"SingleGpioPulledUpActiveLow", {0x70, 0x80, {6, 24, 25, 28}}, {}},
        RecordCase{"SingleGpioPulledUpActiveHigh", {0x70, 0x00, {6, 24, 25, 28}},
                   channelsWhere(0, std::nullopt, [](unsigned) { return true; })}),
    test::caseName);

// Two boards after automatic assignment (sub-addresses 0 and 1 on SPI0's
// chip select 0).
constexpr const char* kTwoBoards = R"({"boards": [
    {"bus": 1, "id": 0, "type": "PROTOBOARD", "settings": {"ce0": {"used": 31, "pol": 128}, "ce1": {"used": 0}}},
    {"bus": 1, "id": 1, "type": "PROTOBOARD", "settings": {"ce0": {"used": 31, "pol": 129}, "ce1": {"used": 0}}}]})";

class SpiRoutingTest : public ::testing::Test
{
protected:
    void attach(unsigned id, unsigned chipSelect, SpiChip& chip)
    {
        rack.withBoardModel(1, id, [&](Board& board) { board.spi().attach(chipSelect, chip); });
    }

    Rack rack = Rack::fromJson(kTwoBoards, {.manualClock = true});
    SeamBinding binding{rack.kernel()};
};

TEST_F(SpiRoutingTest, ABoardThatIsNotSelectedSeesNothing)
{
    RecordingChip first({0x11});
    RecordingChip second({0x22});
    attach(0, 0, first);
    attach(1, 0, second);
    SpidevClient subAddress1("/dev/spidev0.2");
    SpidevClient subAddress2("/dev/spidev0.4");
    rack.clearTrace();

    EXPECT_EQ(subAddress1.transfer({1, 2}).received, (Bytes{0x22, 0x22}));
    EXPECT_EQ(subAddress2.transfer({3}).received, Bytes{0xFF});

    EXPECT_THAT(rack.trace(), ElementsAre("spidev0.2 cs0 sub1 [01 02] [22 22] i2c-1 id 1 CE0",
                                          "spidev0.4 cs0 sub2 [03] [FF] none"));
    EXPECT_TRUE(first.frames.empty());
    ASSERT_EQ(second.frames.size(), 1U);
}

TEST_F(SpiRoutingTest, TwoBoardsSelectedAtOnceContendAndTheirBitsAnd)
{
    RecordingChip first({0xF0, 0x3C});
    RecordingChip second({0x0F, 0xFF});
    attach(0, 0, first);
    attach(1, 0, second);
    // Board 1 leaves its address line: both now decode sub-address 0.
    rack.updateBoard(1, 1, [](BoardState& board) { board.settings.ce0.used = 0x10; });
    SpidevClient device("/dev/spidev0.0");
    rack.clearTrace();

    EXPECT_EQ(device.transfer({1, 2}).received, (Bytes{0x00, 0x3C}));

    EXPECT_THAT(rack.trace(),
                ElementsAre("spidev0.0 cs0 sub0 [01 02] [00 3C] i2c-1 id 0 CE0 + i2c-1 id 1 CE0 contention"));
    EXPECT_EQ(first.frames.size(), 1U);
    EXPECT_EQ(second.frames.size(), 1U);
}

TEST_F(SpiRoutingTest, ASelectedBoardWithoutChipsAnswersAsAnEmptyBus)
{
    SpidevClient device("/dev/spidev0.0");
    rack.clearTrace();

    EXPECT_EQ(device.transfer({0x41, 0x00, 0x00}).received, (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_THAT(rack.trace(), ElementsAre("spidev0.0 cs0 sub0 [41 00 00] [FF FF FF] i2c-1 id 0 CE0"));
}

// Two I/O expanders share a chip select and tell their frames apart by
// their hardware address; that is no contention.
TEST_F(SpiRoutingTest, ChipsBehindOneChipSelectShareItsFrames)
{
    ExpanderChip low(0);
    ExpanderChip high(1);
    low.registers[0x12] = 0x5A;
    attach(0, 0, low);
    attach(0, 0, high);
    SpidevClient device("/dev/spidev0.0");
    rack.clearTrace();

    EXPECT_EQ(device.transfer({0x42, 0x12, 0xC3}).result, 3);
    EXPECT_EQ(device.transfer({0x41, 0x12, 0x00}).received, (Bytes{0xFF, 0xFF, 0x5A}));

    EXPECT_EQ(high.registers[0x12], 0xC3);
    EXPECT_EQ(low.registers[0x12], 0x5A);
    EXPECT_THAT(rack.trace(), ElementsAre("spidev0.0 cs0 sub0 [42 12 C3] [FF FF FF] i2c-1 id 0 CE0",
                                          "spidev0.0 cs0 sub0 [41 12 00] [FF FF 5A] i2c-1 id 0 CE0"));
}

// The boards decode from the records they hold now: a record the program
// writes over I2C moves the board on the next transfer.
TEST_F(SpiRoutingTest, ARecordWrittenOverI2cTakesEffectAtOnce)
{
    SpidevClient subAddress3("/dev/spidev0.7");
    EXPECT_EQ(subAddress3.transfer({1}).result, 1);
    EXPECT_THAT(rack.trace().back(), ::testing::EndsWith(" none"));

    {
        I2cClient board(1, 0x10);
        board.write(reg::kCe1, {0x2F, 0x83, 23, 24, 25, 28});  // CE1: chip select 1, sub-address 3
    }
    EXPECT_EQ(subAddress3.transfer({1}).result, 1);
    EXPECT_EQ(rack.trace().back(), "spidev0.7 cs1 sub3 [01] [FF] i2c-1 id 0 CE1");
}

TEST(SpiBoardsOnOtherI2cBuses, HearTheSameSpiBuses)
{
    Rack rack = Rack::fromJson(R"({"host": {"i2cBuses": [0, 1]}, "boards": [{"bus": 0, "id": 3, "type": "PROTOBOARD"}]})",
                               {.manualClock = true});
    SeamBinding binding(rack.kernel());
    SpidevClient device("/dev/spidev0.1");
    rack.clearTrace();

    EXPECT_EQ(device.transfer({1}).result, 1);
    EXPECT_THAT(rack.trace(), ElementsAre("spidev0.1 cs1 sub0 [01] [FF] i2c-0 id 3 CE1"));
}

// --- Chip selects on a GPIO the rack's GPIO model drives ---------------------

class FixedPins final : public PinLevels
{
public:
    std::optional<bool> level(unsigned gpio) const override
    {
        const auto it = levels.find(gpio);
        return it == levels.end() ? std::nullopt : std::optional(it->second);
    }

    std::map<unsigned, bool> levels;
};

// The rack's parts wired by hand, with pin levels of the test's own.
class SingleGpioTest : public ::testing::Test
{
protected:
    SingleGpioTest()
    {
        buses.setPinLevels(&pins);
        buses.attach(board.spi().chipSelect(0));
        board.spi().attach(0, chip);
        addSpiDevices(kernel, buses);
    }

    static BoardState boardOnGpio5(std::uint8_t used, std::uint8_t pol)
    {
        BoardState state;
        state.id = 4;
        state.settings.ce0 = {used, pol, {6, 24, 25, 28}};
        return state;
    }

    // Whether a byte on each of the channels reaches the chip.
    std::vector<bool> reaches(const std::vector<std::string>& paths)
    {
        std::vector<bool> reached;
        for (const auto& path : paths)
        {
            const auto before = chip.frames.size();
            SpidevClient device(path);
            EXPECT_EQ(device.transfer({1}).result, 1);
            reached.push_back(chip.frames.size() != before);
        }
        return reached;
    }

    FixedPins pins;
    SpiBuses buses;
    RecordingChip chip;
    Kernel kernel{{.manualClock = true}};
    Board board{boardOnGpio5(0x70, 0x80), kernel};
    SeamBinding binding{kernel};
};

TEST_F(SingleGpioTest, AChipSelectOnAGpioFollowsThePinsLevelOnItsBus)
{
    const std::vector<std::string> paths = {"/dev/spidev0.0", "/dev/spidev0.31", "/dev/spidev1.0"};

    EXPECT_THAT(reaches(paths), ElementsAre(false, false, false));  // nothing drives GPIO5
    pins.levels[5] = true;
    EXPECT_THAT(reaches(paths), ElementsAre(false, false, false));
    pins.levels[5] = false;  // active low: selected on any channel of SPI0
    EXPECT_THAT(reaches(paths), ElementsAre(true, true, false));
    const auto trace = kernel.traceLines();
    EXPECT_EQ(trace.at(trace.size() - 5), "spidev0.31 cs1 sub15 [01] [FF] i2c-1 id 4 CE0");
    EXPECT_EQ(trace.at(trace.size() - 2), "spidev1.0 cs0 sub0 [01] [FF] none");

    board.state().settings.ce0.pol = 0x00;  // active high
    EXPECT_THAT(reaches(paths), ElementsAre(false, false, false));
    board.state().settings.ce0.used = 0xF0;  // on SPI1
    pins.levels[5] = true;
    EXPECT_THAT(reaches(paths), ElementsAre(false, false, true));
}

}  // namespace
}  // namespace nimbosim
