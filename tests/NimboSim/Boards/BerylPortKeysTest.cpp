// A BERYL's keys in the rack file: its loopback wires, its CAN interfaces'
// states and the frames of other nodes; their defaults, their errors with
// positions, and how the rack writes them back.
#include "Json/RackError.h"
#include "RackFile/RackFile.h"
#include "RackTestSupport.h"

#include <linux/can.h>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace nimbosim
{
namespace
{
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Follows a BERYL's port keys from JSON text to BerylPorts and back again. The first three tests
// parse a rack through test::parseRack; two look at the ports this gives, and two send the config
// through formatRackConfig and compare the JSON that comes out. The error suite puts each case's
// keys into one fixed line of JSON and expects a RackFileError with an exact column and message.
// Those columns depend on the wrapper text, so a change to it shifts them all.
TEST(BerylPortKeysTest, ABerylWithoutThemHasNoWiresAndBothInterfacesUp)
{
    const auto config = test::parseRack(R"({"boards": [{"bus": 1, "id": 3, "type": "BERYL"}, {"bus": 1, "id": 0, "type": "OPAL"}]})");

    ASSERT_TRUE(config.boards[0].parts.holds<BerylState>());
    EXPECT_EQ(config.boards[0].parts.get<BerylState>().ports, BerylPorts{});
    EXPECT_THAT(config.boards[0].parts.get<BerylState>().ports.can, ElementsAre(CanLink::up, CanLink::up));
    EXPECT_FALSE(config.boards[1].parts.holds<BerylState>()) << "only a BERYL has them";
}

TEST(BerylPortKeysTest, ReadAndWrittenBackAsTheyWereMeant)
{
    // The board is given by its type number, 132, instead of the name, and the loopback list is
    // deliberately out of order, so that the text written back differs from the text read.
    const std::string text = R"({"boards": [{"bus": 1, "id": 3, "type": 132, "slave": {},
        "loopback": ["B", "A"], "can": ["down", "missing"],
        "canFrames": [{"id": 2047, "data": [1, 2, 3, 4, 5, 6, 7, 8]},
                      {"id": 536870911, "extended": true, "remote": true, "length": 8, "atMs": 5, "everyMs": 1}]}]})";

    const auto config = test::parseRack(text);
    const BerylPorts& ports = config.boards[0].parts.get<BerylState>().ports;
    const auto written = nlohmann::ordered_json::parse(formatRackConfig(config))["boards"][0];

    EXPECT_THAT(ports.loopback, ElementsAre(true, true));
    EXPECT_THAT(ports.can, ElementsAre(CanLink::down, CanLink::missing));
    ASSERT_EQ(ports.canFrames.size(), 2U);
    // The plain frame takes its length, 8, from its data, starts at 0 ms when "atMs" is absent,
    // and has no period when "everyMs" is absent.
    EXPECT_EQ(ports.canFrames[0], (ScheduledCanFrame{{0x7FF, 8, {1, 2, 3, 4, 5, 6, 7, 8}}, 0, std::nullopt}));
    // 536870911 is 0x1FFFFFFF, the whole of CAN_EFF_MASK. The two flags share one word with the
    // id, as in SocketCAN, and a remote frame keeps its length of 8 while its data stays empty.
    EXPECT_EQ(ports.canFrames[1], (ScheduledCanFrame{{CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_EFF_MASK, 8, {}}, 5, 1}));
    // The loopback names become one flag for each UART, so the order of the text is lost and the
    // writer gives A before B.
    EXPECT_EQ(written["loopback"], nlohmann::ordered_json::parse(R"(["A", "B"])"));
    EXPECT_EQ(written["can"], nlohmann::ordered_json::parse(R"(["down", "missing"])"));
    EXPECT_EQ(written["canFrames"], nlohmann::ordered_json::parse(R"([
        {"id": 2047, "extended": false, "remote": false, "data": [1, 2, 3, 4, 5, 6, 7, 8], "atMs": 0},
        {"id": 536870911, "extended": true, "remote": true, "length": 8, "atMs": 5, "everyMs": 1}])"));
    // Comparing texts would fail here, because defaults are spelled out on writing; the boards
    // parsed from the written text must equal the first ones.
    EXPECT_EQ(test::parseRack(formatRackConfig(config)).boards, config.boards);
}

TEST(BerylPortKeysTest, ADefaultBerylIsWrittenWithEveryKey)
{
    const auto written =
        nlohmann::ordered_json::parse(formatRackConfig(test::parseRack(R"({"boards": [{"bus": 1, "id": 3, "type": "BERYL"}]})")));

    EXPECT_EQ(written["boards"][0]["loopback"], nlohmann::ordered_json::array());
    EXPECT_EQ(written["boards"][0]["can"], nlohmann::ordered_json::parse(R"(["up", "up"])"));
    EXPECT_EQ(written["boards"][0]["canFrames"], nlohmann::ordered_json::array());
}

struct BerylPortErrorCase
{
    const char* name;
    // It starts inside the open quote of the type's value, so each case has to close that quote
    // itself, as in BERYL", followed by the keys under test.
    std::string keys;  // after the board's bus, id and type
    std::size_t column;
    std::string message;
};

// GoogleTest finds this by argument lookup and shows the case's name; without it a failure would
// print the struct as raw bytes.
void PrintTo(const BerylPortErrorCase& c, std::ostream* os) { *os << c.name; }

class BerylPortKeysErrorTest : public ::testing::TestWithParam<BerylPortErrorCase>
{
};

TEST_P(BerylPortKeysErrorTest, NamesTheValue)
{
    const auto& c = GetParam();
    // The wrapper takes 41 columns, so the type's name starts at column 42. For "UartName", BERYL
    // and its quote end at 47, "loopback" fills 50 to 59, the bracket is at 62 and "C" at 63, the
    // column expected.
    const std::string text = R"({"boards": [{"bus": 1, "id": 3, "type": ")" + c.keys + "}]}";
    try
    {
        test::parseRack(text);
        // FAIL records the failure and returns, so text that is accepted by mistake doesn't reach
        // the handler below.
        FAIL() << "accepted: " << text;
    }
    catch (const RackFileError& error)
    {
        EXPECT_EQ(error.line(), 1U);
        EXPECT_EQ(error.column(), c.column) << error.what();
        EXPECT_EQ(error.message(), c.message);
    }
}

// A bad value is reported at the value, an unknown or unfitting key at the key, and a missing key
// at the brace of its object. In "ExtendedIdPast29Bits" the id stands before "extended", yet its
// limit is already the 29-bit one, so the id can't be checked by reading the keys strictly in
// order.
INSTANTIATE_TEST_SUITE_P(
    Keys, BerylPortKeysErrorTest,
    ::testing::Values(
        BerylPortErrorCase{"NotABeryl", R"(OPAL", "loopback": [])", 49, R"("loopback" is for a BERYL only)"},
        BerylPortErrorCase{"UartName", R"(BERYL", "loopback": ["C"])", 63, R"(element 0 of "loopback" must be "A" or "B")"},
        BerylPortErrorCase{"UartTwice", R"(BERYL", "loopback": ["A", "A"])", 68, "UART A is listed twice"},
        BerylPortErrorCase{"LinkCount", R"(BERYL", "can": ["up"])", 57,
                  R"("can" must be an array of 2 interface states, "up", "down" or "missing")"},
        BerylPortErrorCase{"LinkName", R"(BERYL", "can": ["up", "off"])", 64,
                  R"(element 1 of "can" must be "up", "down" or "missing")"},
        BerylPortErrorCase{"FrameKey", R"(BERYL", "canFrames": [{"id": 1, "dlc": 2}])", 74, R"(unknown key "dlc")"},
        BerylPortErrorCase{"FrameWithoutId", R"(BERYL", "canFrames": [{}])", 64, R"(missing key "id")"},
        BerylPortErrorCase{"StandardIdPastElevenBits", R"(BERYL", "canFrames": [{"id": 2048}])", 71,
                  R"("id" must be an integer from 0 to 2047)"},
        BerylPortErrorCase{"ExtendedIdPast29Bits", R"(BERYL", "canFrames": [{"id": 536870912, "extended": true}])", 71,
                  R"("id" must be an integer from 0 to 536870911)"},
        BerylPortErrorCase{"NineDataBytes", R"(BERYL", "canFrames": [{"id": 1, "data": [1, 2, 3, 4, 5, 6, 7, 8, 9]}])", 82,
                  R"("data" must be an array of at most 8 integers from 0 to 255)"},
        BerylPortErrorCase{"RemoteWithData", R"(BERYL", "canFrames": [{"id": 1, "remote": true, "data": []}])", 90,
                  R"(a remote frame has no "data"; give its "length")"},
        BerylPortErrorCase{"LengthOfADataFrame", R"(BERYL", "canFrames": [{"id": 1, "length": 2}])", 74,
                  R"("length" is for remote frames; a data frame's is that of its "data")"},
        BerylPortErrorCase{"ExtendedNotAFlag", R"(BERYL", "canFrames": [{"id": 1, "extended": 1}])", 86,
                  R"("extended" must be true or false)"},
        BerylPortErrorCase{"NoPeriod", R"(BERYL", "canFrames": [{"id": 1, "everyMs": 0}])", 85,
                  R"("everyMs" must be an integer from 1 to 4294967295)"}),
    test::caseName);

}  // namespace
}  // namespace nimbosim
