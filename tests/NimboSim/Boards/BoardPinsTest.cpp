// A board's interrupt outputs on the Pi's GPIO lines: the interrupt record
// says which GPIO, which level and which drive; open-drain outputs on one
// line combine as a wired AND; a new record moves the outputs at once.
#include "Boards/Board.h"
#include "Kernel/SimOs.h"
#include "Rack.h"
#include "RackTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbosim
{
namespace
{
using test::I2cClient;
using ::testing::ElementsAre;

std::string rackWithIrq(const std::string& irq, const std::string& pullUps = "[0, 1, 2, 3, 4, 5, 6, 7, 8]")
{
    return R"({"host": {"gpioPullUps": )" + pullUps + R"(}, "boards": [
        {"bus": 1, "id": 1, "type": "PROTOBOARD", "settings": {"irq": )" + irq + "}}]}";
}

bool level(Rack& rack, unsigned gpio)
{
    bool high = false;
    rack.withBoardModel(1, 1, [&](Board& board) { high = board.pins().gpioLevel(gpio); });
    return high;
}

void setInterrupt(Rack& rack, unsigned id, unsigned line, bool asserted)
{
    rack.withBoardModel(1, id, [&](Board& board) { board.pins().setInterrupt(line, asserted); });
}

struct OutputCase
{
    const char* name;
    const char* irq;      // the interrupt record
    const char* pullUps;  // the host's gpioPullUps
    unsigned line;        // interrupt output 0 or 1
    unsigned gpio;        // where it is wired
    bool idleLevel;       // the GPIO while the output is not asserted
    bool assertedLevel;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class BoardPinsOutput : public ::testing::TestWithParam<OutputCase>
{
};

TEST_P(BoardPinsOutput, TheRecordGivesPinLevelAndDrive)
{
    const OutputCase& param = GetParam();
    Rack rack = Rack::fromJson(rackWithIrq(param.irq, param.pullUps));
    EXPECT_EQ(level(rack, param.gpio), param.idleLevel);
    setInterrupt(rack, 1, param.line, true);
    EXPECT_EQ(level(rack, param.gpio), param.assertedLevel);
    setInterrupt(rack, 1, param.line, false);
    EXPECT_EQ(level(rack, param.gpio), param.idleLevel);
}

const OutputCase kOutputCases[] = {
    // Bit 0 of irq0Used is GPIO5 (pulled up), bit 2 GPIO12 (pulled down).
    {"PushPullActiveLow", R"({"irq0Used": 1, "outControl": 0})", "[5]", 0, 5, true, false},
    {"PushPullActiveHighAgainstAPullUp", R"({"irq0Used": 1, "outControl": 1})", "[5]", 0, 5, false, true},
    {"PushPullActiveLowAgainstAPullDown", R"({"irq0Used": 4, "outControl": 0})", "[]", 0, 12, true, false},
    {"OpenDrainActiveLowReleasesToThePullUp", R"({"irq0Used": 4, "outControl": 4})", "[12]", 0, 12, true, false},
    {"OpenDrainWithoutPullUpStaysLow", R"({"irq0Used": 4, "outControl": 4})", "[]", 0, 12, false, false},
    {"OpenDrainActiveHighPullsLowUntilAsserted", R"({"irq0Used": 4, "outControl": 5})", "[12]", 0, 12, false, true},
    // IRQ1: bit 8 of its mask is GPIO18; control bits 1 and 3.
    {"SecondLineActiveHigh", R"({"irq1Used": 256, "outControl": 2})", "[]", 1, 18, false, true},
    {"SecondLineOpenDrain", R"({"irq1Used": 256, "outControl": 8})", "[18]", 1, 18, true, false},
    {"OutputWithoutPinDrivesNothing", R"({"irq0Used": 0, "outControl": 1})", "[]", 0, 5, false, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, BoardPinsOutput, ::testing::ValuesIn(kOutputCases), test::caseName);

TEST(BoardPins, OpenDrainOutputsOfTwoBoardsOnOneLineMakeAWiredAnd)
{
    Rack rack = Rack::fromJson(R"({"host": {"gpioPullUps": [13]}, "boards": [
        {"bus": 1, "id": 1, "type": "PROTOBOARD", "settings": {"irq": {"irq0Used": 8, "outControl": 4}}},
        {"bus": 1, "id": 2, "type": "PROTOBOARD", "settings": {"irq": {"irq0Used": 8, "outControl": 4}}}]})");
    std::vector<bool> seen;
    rack.withBoardModel(1, 2, [&](Board& board) { board.pins().watchGpio(13, [&](bool high) { seen.push_back(high); }); });

    setInterrupt(rack, 1, 0, true);
    setInterrupt(rack, 2, 0, true);
    setInterrupt(rack, 1, 0, false);
    EXPECT_FALSE(level(rack, 13)) << "the second board still pulls it low";
    setInterrupt(rack, 2, 0, false);

    EXPECT_THAT(seen, ElementsAre(false, true));
    EXPECT_THAT(rack.trace(), ElementsAre("board 1/1 irq0 assert", "gpio 13 fall", "board 1/2 irq0 assert",
                                          "board 1/1 irq0 deassert", "board 1/2 irq0 deassert", "gpio 13 rise"));
}

TEST(BoardPins, ANewRecordMovesTheOutputAtOnce)
{
    Rack rack = Rack::fromJson(rackWithIrq(R"({"irq0Used": 1, "outControl": 0})"));
    SeamBinding binding(rack.kernel());
    setInterrupt(rack, 1, 0, true);
    EXPECT_FALSE(level(rack, 5));
    rack.clearTrace();

    // The program wires IRQ0 to GPIO6 (bit 1) over I2C.
    I2cClient(1, 0x11).write(20, {2, 0, 0, 0, 0, 0});
    EXPECT_TRUE(level(rack, 5)) << "released to its pull-up";
    EXPECT_FALSE(level(rack, 6));
    EXPECT_THAT(rack.trace(), ElementsAre("i2c-1 open", "i2c-1 slave 0x11", "gpio 5 rise", "gpio 6 fall",
                                          "i2c-1 0x11 write 20 [02 00 00 00 00 00]", "i2c-1 close"));

    // And as a test changes it: active high now.
    rack.updateBoard(1, 1, [](BoardState& board) { board.settings.irq.outControl = 1; });
    EXPECT_TRUE(level(rack, 6));
}

TEST(BoardPins, SetUpLeavesNoTraceAndOtherLinesAreRefused)
{
    Rack rack = Rack::fromJson(rackWithIrq(R"({"irq0Used": 4, "outControl": 0})"));
    EXPECT_TRUE(level(rack, 12)) << "driven high from the start";
    EXPECT_TRUE(rack.trace().empty());
    EXPECT_THROW(setInterrupt(rack, 1, 2, true), std::out_of_range);
    rack.withBoardModel(1, 1, [](Board& board) {
        EXPECT_THROW(board.pins().watchGpio(54, [](bool) {}), std::out_of_range);
    });
}

}  // namespace
}  // namespace nimbosim
