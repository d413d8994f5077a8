// The rack file: what it accepts, what every key defaults to, the errors it
// reports with their positions, and the text the rack writes back.
#include "Boards/BoardTypes.h"
#include "Json/RackError.h"
#include "RackFile/RackFile.h"
#include "RackTestSupport.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace nimbosim
{
namespace
{
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// --- Accepted files and defaults ---------------------------------------------

TEST(RackFileTest, BoardWithOnlyTheRequiredKeysTakesTheDocumentedDefaults)
{
    const auto config = test::parseRack(R"({"boards": [{"bus": 1, "id": 2, "type": "JASPER"}]})");

    // An assertion that ends the test, because boards[0] must not be touched in an empty list.
    ASSERT_EQ(config.boards.size(), 1U);
    const BoardState& board = config.boards[0];
    EXPECT_EQ(board.bus, 1U);
    EXPECT_EQ(board.id, 2U);
    EXPECT_EQ(board.identity.type, kTypeJasper);
    EXPECT_EQ(board.identity.revision, 1);
    // The default serial joins the type's name and the id in two digits, so id 2 gives
    // "JASPER-02".
    EXPECT_EQ(board.identity.serial, "JASPER-02");
    EXPECT_EQ(board.identity.mode, kModeApplication);
    // The extra parentheses keep the macro from taking the comma inside the braces as the end of
    // its argument.
    EXPECT_EQ(board.identity.firmware, (Firmware{14, "05 Jan 2024"}));
    EXPECT_EQ(board.baseAddress, 0x10);
    // The bus address is the base address plus the id: 0x10 + 2 = 0x12.
    EXPECT_EQ(board.address(), 0x12);
    EXPECT_FALSE(board.slave);
    EXPECT_EQ(board.settings, BoardSettings{});  // a JASPER has nothing to configure
}

// Checks that a default fills a single missing field and not just a missing record. The OPAL gives
// no settings at all, the GARNET one field of ce0 and the whole of "specific".
TEST(RackFileTest, SettingsDefaultToTheTypesFactoryRecordsFieldByField)
{
    const auto config = test::parseRack(R"({"boards": [
        {"bus": 1, "id": 0, "type": "OPAL"},
        {"bus": 1, "id": 1, "type": "GARNET", "settings": {"ce0": {"used": 17}, "specific": [1, 2, 3, 4, 5, 6, 7, 8]}}
    ]})");

    const BoardSettings& opal = config.boards[0].settings;
    EXPECT_EQ(opal.ce0, (CeRecord{0x10, 0x80, {23, 24, 25, 28}}));
    EXPECT_EQ(opal.ce1, (CeRecord{0x20, 0x80, {23, 24, 25, 28}}));
    EXPECT_EQ(opal.irq, IrqRecord{});

    const BoardSettings& garnet = config.boards[1].settings;
    // Only "used" was in the file, as 17. The 0x80 and the four adrId values come from the factory
    // record, so a partly given record must not be reset to zeros.
    EXPECT_EQ(garnet.ce0, (CeRecord{17, 0x80, {23, 24, 25, 28}}));
    // The factory records depend on the type: a GARNET's ce1 has used and pol at zero where an
    // OPAL's has 0x20 and 0x80, while adrId is the same for both.
    EXPECT_EQ(garnet.ce1, (CeRecord{0x00, 0x00, {23, 24, 25, 28}}));
    EXPECT_THAT(garnet.specific.bytes, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
}

TEST(RackFileTest, SlaveDefaultsAndTypeBit)
{
    // The empty object is enough to give the board a slave. The presence of the key counts, and
    // its fields all take defaults.
    const auto config = test::parseRack(R"({"boards": [{"bus": 1, "id": 2, "type": "JASPER", "slave": {}}]})");

    const BoardState& board = config.boards[0];
    ASSERT_TRUE(board.slave);
    EXPECT_EQ(board.slave->identity.type, kTypeSlaveDevice);
    // The slave's serial takes the name of the board that carries it, not of its own type, with an
    // S before the two digits of the id.
    EXPECT_EQ(board.slave->identity.serial, "JASPER-S02");
    EXPECT_EQ(board.slave->identity.revision, 1);
    EXPECT_EQ(board.slave->identity.mode, kModeApplication);
    EXPECT_EQ(board.slave->replyAfterMs, 20U);
    // The type byte is the board's type with the top bit set when there is a slave: 0x06 with 0x80
    // gives 0x86.
    EXPECT_EQ(board.typeByte(), 0x86);
}

TEST(RackFileTest, TypesAndModesAsNamesOrNumbers)
{
    const auto config = test::parseRack(R"({"boards": [
        {"bus": 1, "id": 0, "type": 134, "mode": 7},
        {"bus": 1, "id": 1, "type": "ZIRCON", "mode": "bootloader"},
        {"bus": 1, "id": 2, "type": 3, "mode": "application", "slave": {"type": "OPAL", "replyAfterMs": "never"}}
    ]})");

    // 134 is 0x86, the same byte as a JASPER with a slave, though this board has no "slave" key.
    // The top bit of a given number therefore has to be kept, not cleared for want of a slave.
    EXPECT_EQ(config.boards[0].typeByte(), 0x86);  // a raw byte is reported as given
    EXPECT_EQ(config.boards[0].identity.mode, 7);
    EXPECT_EQ(config.boards[1].identity.type, 14);
    EXPECT_EQ(config.boards[1].identity.mode, kModeBootloader);
    // The given 3 lacks the top bit, and the slave adds it: 0x03 becomes 0x83.
    EXPECT_EQ(config.boards[2].typeByte(), 0x83);
    EXPECT_EQ(config.boards[2].slave->identity.type, kTypeOpal);
    // "never" is held as an empty optional, which keeps it apart from a delay of 0 and from the
    // default of 20 ms that a missing key gives.
    EXPECT_FALSE(config.boards[2].slave->replyAfterMs);
}

TEST(RackFileTest, HostAndFaults)
{
    const auto config = test::parseRack(R"({
        "host": {"revision": "a02082", "i2cBuses": [1, 3], "i2cClaimed": [{"bus": 1, "address": 27}]},
        "faults": [
            {"bus": 1, "address": 18, "op": "read", "register": 7, "error": "EIO", "skip": 2, "times": 1},
            {"error": "short"}
        ]
    })");

    EXPECT_EQ(config.host.revision, "a02082");
    EXPECT_THAT(config.host.i2cBuses, ElementsAre(1U, 3U));
    EXPECT_THAT(config.host.i2cClaimed, ElementsAre(ClaimedAddress{1, 27}));
    ASSERT_EQ(config.faults.size(), 2U);
    // The name "EIO" is turned into the platform's errno number on reading, and the key "register"
    // lands in the field reg. All seven fields are compared at once, so a value stored in the
    // wrong one shows up.
    EXPECT_EQ(config.faults[0], (FaultRule{.bus = 1, .address = 18, .op = "read", .reg = 7, .error = EIO, .skip = 2, .times = 1}));
    // "short" is no errno name, so the rule marks it in its own way and isShort() tells it apart.
    EXPECT_TRUE(config.faults[1].isShort());
    // Keys that were not given stay empty and are not filled with a value, so a rule without "op"
    // or "times" can be told from one that names them.
    EXPECT_FALSE(config.faults[1].op);
    EXPECT_FALSE(config.faults[1].times);
}

TEST(RackFileTest, AnEmptyObjectIsAPiWithBusOneAndNoRevision)
{
    const auto config = test::parseRack("{}");

    EXPECT_FALSE(config.host.revision);
    // The bus list has a default even though the file has no "host", while the revision above
    // stays empty. A reader of the config must therefore expect a host without a revision.
    EXPECT_THAT(config.host.i2cBuses, ElementsAre(1U));
    EXPECT_TRUE(config.boards.empty());
    EXPECT_TRUE(config.faults.empty());
}

TEST(RackFileTest, DefaultRackIsAPi3BWithFourBoardsOnBusOne)
{
    const auto config = defaultRackConfig();

    EXPECT_EQ(config.host.revision, "a02082");
    EXPECT_THAT(config.host.i2cBuses, ElementsAre(1U));
    ASSERT_EQ(config.boards.size(), 4U);
    // The position in this array is the board's id, so the order matters: id 2 is the JASPER,
    // which is also the one board expected to have a slave.
    const std::array<std::uint8_t, 4> types = {kTypeOpal, kTypeGarnet, kTypeJasper, kTypeBeryl};
    for (unsigned id = 0; id < 4; ++id)
    {
        const BoardState& board = config.boards[id];
        EXPECT_EQ(board.bus, 1U);
        EXPECT_EQ(board.id, id);
        // identity.type holds the plain type even for id 2, whose slave shows only in typeByte().
        EXPECT_EQ(board.identity.type, types[id]);
        EXPECT_EQ(board.identity.mode, kModeApplication);
        EXPECT_EQ(board.slave.has_value(), id == 2) << "id " << id;
    }
}

// The default rack is configured; boards given only their types are not.
TEST(RackFileTest, BoardsGivenOnlyTheirTypesTakeTheirFactorySettings)
{
    const auto config = test::parseRack(R"({"boards": [
        {"bus": 1, "id": 0, "type": "OPAL"}, {"bus": 1, "id": 1, "type": "GARNET"},
        {"bus": 1, "id": 2, "type": "JASPER", "slave": {}}, {"bus": 1, "id": 3, "type": "BERYL"}
    ]})");

    ASSERT_EQ(config.boards.size(), 4U);
    for (const BoardState& board : config.boards)
    {
        // The type looked up is identity.type, without the slave's bit, so the JASPER gets its own
        // factory settings although it has a slave. The conversion to unsigned makes the id print
        // as a number and not as a character.
        EXPECT_EQ(board.settings, factorySettings(board.identity.type)) << "id " << unsigned{board.id};
    }
}

// --- Errors, each with its position ---------------------------------------

struct RackFileErrorCase
{
    const char* name;
    std::string text;
    // Lines and columns both count from 1. The opening of the raw string is not part of the text,
    // so its first character is at 1:1.
    std::size_t line;
    // The column is that of the token at fault. A wrong value is reported at the value, an unknown
    // or repeated key at the key, a missing key at the opening brace of its object, and a clash
    // between two boards at the brace of the later one. Input that ends too early is reported one
    // past its last character: the 12 characters of {"boards": [ give column 13.
    std::size_t column;
    std::string message;  // the whole message, or a part of nlohmann's
};

// GoogleTest finds this through the namespace of the struct, so it has to stay beside it. Without
// it a failing case would be printed as raw bytes.
void PrintTo(const RackFileErrorCase& c, std::ostream* os) { *os << c.name; }

// Empty, as it only ties the parameter type to the name that TEST_P and the instantiation below
// must share.
class RackFileErrorTest : public ::testing::TestWithParam<RackFileErrorCase>
{
};

// Some cases rest on arithmetic. Base 17 with id 1 and the default base 16 with id 2 both give
// address 0x12. Base 120 with id 15 gives 135, beyond 127. Two bytes at 16640 also fill 16641, so
// a run that starts there overlaps, and two bytes at 65535 would need address 65536.
TEST_P(RackFileErrorTest, NamesFileLineAndColumn)
{
    const RackFileErrorCase& c = GetParam();
    try
    {
        // Reaching the next line means that the text was accepted, which is the failure. An
        // exception of another type is not caught below and fails the test through GoogleTest
        // itself.
        test::parseRack(c.text);
        FAIL() << "accepted: " << c.text;
    }
    catch (const RackFileError& error)
    {
        EXPECT_EQ(error.source(), "rack.json");
        EXPECT_EQ(error.line(), c.line);
        EXPECT_EQ(error.column(), c.column);
        // A substring is enough here, so a case can leave out the parts of a message that it does
        // not want to pin down, such as the JSON library's wording after "syntax error".
        EXPECT_THAT(error.message(), HasSubstr(c.message));
        // This uses the error's own message and not the expected part, so what() must carry the
        // message in full behind the position, as in "rack.json:4:3: " and the text.
        EXPECT_THAT(error.what(), HasSubstr("rack.json:" + std::to_string(c.line) + ":" + std::to_string(c.column) +
                                            ": " + error.message()));
    }
}

// Texts that span lines start their lines at the left margin, so that the
// expected columns can be read off.
const RackFileErrorCase kRackFileErrorCases[] = {
    {"TrailingComma", R"({
  "host": {
    "revision": "a02082",
  }
})", 4, 3, "syntax error"},
    {"EndOfInput", R"({"boards": [)", 1, 13, "unexpected end of input"},
    {"NotAnObject", "[]", 1, 1, "a rack file holds a JSON object"},
    {"UnknownTopKey", R"({
  "hosts": {}
})", 2, 3, R"(unknown key "hosts")"},
    {"UnknownBoardKey", R"({"boards": [{
  "bus": 1, "id": 0, "type": "OPAL",
  "tpye": 3
}]})", 3, 3, R"(unknown key "tpye")"},
    {"DuplicateKey", R"({"boards": [
  {"bus": 1, "id": 0, "bus": 2, "type": "OPAL"}
]})", 2, 23, R"(duplicate key "bus")"},
    {"WrongType", R"({"boards": [{"bus": "1", "id": 0, "type": "OPAL"}]})", 1, 21,
     R"("bus" must be an integer from 0 to 255)"},
    {"FloatForInteger", R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL", "revision": 1.5}]})", 1, 61,
     R"("revision" must be an integer from 0 to 255)"},
    {"IdOutOfRange", R"({"boards": [
  {"bus": 1, "id": 16, "type": "OPAL"}
]})", 2, 20, R"("id" must be an integer from 0 to 15)"},
    {"MissingType", R"({"boards": [
  {"bus": 1, "id": 0}
]})", 2, 3, R"(missing key "type")"},
    {"UnknownTypeName", R"({"boards": [
  {"bus": 1, "id": 0, "type": "OPALX"}
]})", 2, 31, R"(unknown board type "OPALX")"},
    {"DuplicateBoard", R"({"boards": [
  {"bus": 1, "id": 0, "type": "OPAL"},
  {"bus": 1, "id": 0, "type": "BERYL"}
]})", 3, 3, "duplicate board: bus 1, id 0 is already at 2:3"},
    {"AddressTakenByAnotherBase", R"({"boards": [
  {"bus": 1, "id": 2, "type": "OPAL"},
  {"bus": 1, "id": 1, "type": "OPAL", "baseAddress": 17}
]})", 3, 3, "bus 1 address 0x12 is already used by the board at 2:3"},
    {"BaseAddressBeyondSevenBits", R"({"boards": [{"bus": 1, "id": 15, "type": "OPAL", "baseAddress": 120}]})", 1, 65,
     "gives an address beyond 0x7f"},
    {"SerialTooLong", R"({"boards": [
  {"bus": 1, "id": 0, "type": "OPAL", "serial": "12345678901234567"}
]})", 2, 49, R"("serial" is longer than 16 characters)"},
    {"DateTooLong", R"({"boards": [
  {"bus": 1, "id": 0, "type": "OPAL",
   "firmware": {"version": 14, "date": "05 Jan 20245"}}
]})", 3, 40, R"("date" is longer than 11 characters)"},
    {"AdrIdLength", R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL",
  "settings": {"ce0": {"adrId": [23, 24, 25]}}}]})", 2, 33,
     R"("adrId" must be an array of 4 integers from 0 to 255)"},
    {"AdrIdElement", R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL",
  "settings": {"ce1": {"adrId": [23, 24, 256, 28]}}}]})", 2, 42,
     R"(element 2 of "adrId" must be an integer from 0 to 255)"},
    {"ReplyAfterMs", R"({"boards": [{"bus": 1, "id": 2, "type": "JASPER",
  "slave": {"replyAfterMs": "later"}}]})", 2, 29,
     R"("replyAfterMs" must be "never" or an integer from 0 to 4294967295)"},
    {"RevisionNotHex", R"({"host": {"revision": "a0208z"}})", 1, 23,
     R"("revision" must be a hexadecimal text of 1 to 8 digits)"},
    {"BusListedTwice", R"({"host": {"i2cBuses": [1, 0, 1]}})", 1, 30, "bus 1 is listed twice"},
    {"ClaimedAddress", R"({"host": {"i2cClaimed": [{"bus": 1, "address": 128}]}})", 1, 48,
     R"("address" must be an integer from 0 to 127)"},
    {"RootNotBoolean", R"({"host": {"root": 1}})", 1, 19, R"("root" must be true or false)"},
    {"GpiochipBaseOther", R"({"host": {"gpiochipBase": 256}})", 1, 27, R"("gpiochipBase" must be 0 or 512)"},
    {"GpiochipBaseBeyond", R"({"host": {"gpiochipBase": 1024}})", 1, 27, R"("gpiochipBase" must be an integer)"},
    {"PullUpListedTwice", R"({"host": {"gpioPullUps": [5, 6, 5]}})", 1, 33, "GPIO 5 is listed twice"},
    {"PullUpBeyondTheGpios", R"({"host": {"gpioPullUps": [58]}})", 1, 27,
     R"(element 0 of "gpioPullUps" must be an integer from 0 to 57)"},
    {"UdevDelayNegative", R"({"host": {"gpioUdevDelayMs": -5}})", 1, 30,
     R"("gpioUdevDelayMs" must be an integer from 0 to 4294967295)"},
    {"FaultOp", R"({"faults": [
  {"op": "erase", "error": "EIO"}
]})", 2, 10, R"("op" must be one of "open", "slave", "read", "write", "ioctl" or "transfer")"},
    {"FaultErrnoName", R"({"faults": [
  {"op": "read", "error": "EFOO"}
]})", 2, 27, R"(unknown errno name "EFOO")"},
    {"FaultShortOnSlave", R"({"faults": [
  {"op": "slave", "error": "short"}
]})", 2, 28, R"("short" applies to "read", "write" and "transfer" only)"},
    {"FaultDeviceEmpty", R"({"faults": [{"device": "", "error": "EIO"}]})", 1, 24,
     R"("device" must be a device name such as "i2c-1")"},
    {"FaultRegisterOnOpen", R"({"faults": [
  {"op": "open", "register": 16, "error": "EIO"}
]})", 2, 18, R"("register" does not apply to "op": "open")"},
    {"FaultNegativeTimes", R"({"faults": [{"error": "EIO", "times": -1}]})", 1, 39,
     R"("times" must be an integer from 0 to 4294967295)"},
    {"FaultCorruptOnWrite", R"({"faults": [
  {"op": "write", "error": "corrupt"}
]})", 2, 28, R"("corrupt" applies to "read" only)"},
    {"FaultByteWithoutCorrupt", R"({"faults": [
  {"op": "read", "error": "EIO", "byte": 3}
]})", 2, 34, R"("byte" applies to "error": "corrupt" only)"},
    {"BootloaderUnknownKey", R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL",
  "bootloader": {"version": 3, "writems": 5}}]})", 2, 32, R"(unknown key "writems")"},
    {"ProgramValidNotBoolean", R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL", "mode": "bootloader",
  "program": {"valid": 1}}]})", 2, 24, R"("valid" must be true or false)"},
    {"InvalidApplicationRunning", R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL",
  "program": {"valid": false}}]})", 2, 24, R"("mode" must be "bootloader")"},
    {"InvalidSlaveApplicationRunning", R"({"boards": [{"bus": 1, "id": 2, "type": "JASPER", "mode": "bootloader",
  "slave": {"program": {"valid": false}}}]})", 2, 34, "an application that is not valid never runs"},
    {"HeaderSizeBeyond16Bits", R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL",
  "program": {"header": {"appSize": 65536}}}]})", 2, 37, R"("appSize" must be an integer from 0 to 65535)"},
    {"FusesAreSixWords", R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL",
  "program": {"fuses": [0, 0, 0, 0, 0]}}]})", 2, 24, R"("fuses" must be an array of 6 integers from 0 to 65535)"},
    {"FlashRunBelowTheWindow", R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL",
  "program": {"flash": [{"address": 16639, "data": "00"}]}}]})", 2, 37,
     R"("address" must be an integer from 16640 to 65535)"},
    {"FlashRunPastTheWindow", R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL",
  "program": {"flash": [{"address": 65535, "data": "0000"}]}}]})", 2, 52, "past the application window's end"},
    {"FlashDataOddDigits", R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL",
  "program": {"flash": [{"address": 16640, "data": "ABC"}]}}]})", 2, 52,
     R"("data" must be a text of hexadecimal digits, two per byte)"},
    {"FlashDataNotHex", R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL",
  "program": {"flash": [{"address": 16640, "data": "0G"}]}}]})", 2, 52, "hexadecimal digits"},
    {"FlashRunsOutOfOrder", R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL",
  "program": {"flash": [{"address": 16640, "data": "0011"},
                        {"address": 16641, "data": "22"}]}}]})", 3, 37, "in address order and must not overlap"},
    // adrId's own bracket is the sixth level: five more reach the limit of
    // ten, six pass it.
    {"NestedToTheLimit", R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL",
  "settings": {"ce0": {"adrId": [[[[[23]]]], 24, 25, 28]}}}]})", 2, 34,
     R"(element 0 of "adrId" must be an integer from 0 to 255)"},
    {"NestedTooDeep", R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL",
  "settings": {"ce0": {"adrId": [[[[[[23]]]]], 24, 25, 28]}}}]})", 2, 38,
     "nesting deeper than 10 levels of arrays and objects"},
    // The Ö before the error is one column.
    {"ColumnsCountCharacters", R"({"boards": [{"bus": 1, "id": 0, "type": "ÖPAL"}], "host": {"revision": "x"}})", 1,
     72, R"("revision" must be a hexadecimal text)"},
};

// A TEST_P body runs only for the cases listed here, so a new case has to go into the array. The
// last argument makes the test names, which GoogleTest requires to be unique.
INSTANTIATE_TEST_SUITE_P(Kinds, RackFileErrorTest, ::testing::ValuesIn(kRackFileErrorCases), test::caseName);

// --- Writing back ---------------------------------------------------------

const char* const kRichRack = R"({
    "host": {"i2cBuses": [1, 3], "revision": "a22082", "i2cClaimed": [{"bus": 3, "address": 80}]},
    "boards": [
        {"bus": 1, "id": 0, "type": "OPAL", "revision": 3, "serial": "OPL-7", "mode": "bootloader",
         "firmware": {"version": 21, "date": "01 Feb 2022"},
         "settings": {"ce0": {"used": 17, "pol": 129, "adrId": [1, 2, 3, 4]}, "irq": {"irq0Used": 256}}},
        {"bus": 3, "id": 2, "type": 134, "mode": 9, "baseAddress": 32},
        {"bus": 1, "id": 2, "type": "JASPER",
         "slave": {"type": 1, "revision": 2, "serial": "S-1", "mode": "bootloader",
                   "firmware": {"version": 12, "date": "01 Mar 2023"}, "replyAfterMs": "never"}}
    ],
    "faults": [{"op": "write", "error": "short", "times": 1}, {"bus": 3, "error": "ENXIO"}]
})";

// Reads, writes and reads again. The second reading sees a text in which the defaults of the
// boards are spelled out, so it also shows that each written default is accepted and means the
// same as the missing key did.
TEST(RackFileTest, WrittenTextReadsBackAsTheSameRack)
{
    const auto config = test::parseRack(kRichRack);

    const auto again = test::parseRack(formatRackConfig(config));

    // The three parts are compared one by one, so that a failure names the section that was not
    // kept.
    EXPECT_EQ(again.host, config.host);
    EXPECT_EQ(again.boards, config.boards);
    EXPECT_EQ(again.faults, config.faults);
}

TEST(RackFileTest, WrittenTextKeepsHostAndFaultsAsGivenAndSpellsEveryBoardKey)
{
    const Json given = Json::parse(kRichRack);

    const Json written = Json::parse(formatRackConfig(test::parseRack(kRichRack)));

    // The given "host" has its bus list before the revision and leaves several keys out. Equality
    // means that no defaults were added, and in an ordered_json the order of the keys counts too.
    EXPECT_EQ(written["host"], given["host"]);
    EXPECT_EQ(written["faults"], given["faults"]);
    const Json& opal = written["boards"][0];
    std::vector<std::string> keys;
    // An ordered_json yields its keys in the order of the text. The plain json type would sort
    // them by name, and the check of the order below would fail.
    for (const auto& [key, value] : opal.items())
    {
        keys.push_back(key);
    }
    // The file gave neither "baseAddress" nor "bootloader" for this board, yet both are written,
    // as are the four keys after "settings". There is no "slave" in the list because the board has
    // none.
    EXPECT_THAT(keys,
                ElementsAre("bus", "id", "type", "revision", "serial", "mode", "baseAddress", "firmware", "bootloader",
                            "settings", "program", "stored", "running", "inputs"));
    EXPECT_EQ(opal["mode"], "bootloader");
    // The file gave only ce0 and irq, so this record is the OPAL's factory one, 0x20 and 0x80,
    // written in decimal because JSON has no hexadecimal numbers.
    EXPECT_EQ(opal["settings"]["ce1"], Json::parse(R"({"used": 32, "pol": 128, "adrId": [23, 24, 25, 28]})"));
    EXPECT_EQ(written["boards"][1]["type"], 134);  // no name for a raw byte
    EXPECT_EQ(written["boards"][1]["mode"], 9);
    EXPECT_EQ(written["boards"][2]["type"], "JASPER");
    // The file gave the number 1. A number that has a name is written back as the name, unlike the
    // 134 above, so the written text can differ from the given one while meaning the same.
    EXPECT_EQ(written["boards"][2]["slave"]["type"], "SLAVE-DEVICE");
    EXPECT_EQ(written["boards"][2]["slave"]["replyAfterMs"], "never");
}

TEST(RackFileTest, WrittenTextLeavesOutSectionsTheFileDidNotHave)
{
    // The reader fills in a default host with bus 1 for this file, so the config alone looks like
    // one with a "host". The writer has to know that the section was not there.
    const auto written = nlohmann::ordered_json::parse(formatRackConfig(test::parseRack(R"({"boards": []})")));

    EXPECT_FALSE(written.contains("host"));
    EXPECT_FALSE(written.contains("faults"));
}

TEST(RackFileTest, WrittenTextKeepsShortRecordsOnOneLine)
{
    // The checks below work on the text itself, because parsing it would lose the spacing and line
    // breaks they are about.
    const std::string text = formatRackConfig(defaultRackConfig());

    EXPECT_THAT(text, HasSubstr(R"("host": { "revision": "a02082", "i2cBuses": [1] })"));
    // The whole record has to appear with exactly these spaces: inside the braces, but not inside
    // the brackets of the array.
    EXPECT_THAT(text, HasSubstr(R"("ce0": { "used": 19, "pol": 128, "adrId": [23, 24, 25, 28] })"));
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace nimbosim
