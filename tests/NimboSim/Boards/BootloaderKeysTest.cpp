// A microcontroller's "bootloader" and "program" keys in the rack file: their
// defaults, and the text the rack writes back, which any JSON reader can check.
#include "Boards/BoardTypes.h"
#include "RackFile/RackFile.h"
#include "RackTestSupport.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbosim
{
namespace
{
using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;

// The ordered JSON type keeps the order in which keys were parsed, so comparing the result with
// ElementsAre checks the order the rack writes as well as the names.
std::vector<std::string> keysOf(const Json& object)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
    {
        keys.push_back(key);
    }
    return keys;
}

TEST(BootloaderKeysTest, LeftOutTheyAreAWholeApplicationAndTheDefaultBootloader)
{
    const auto config = test::parseRack(R"({"boards": [{"bus": 1, "id": 2, "type": "JASPER", "slave": {}}]})");

    // The slave is given as an empty object, yet it gets a complete bootloader state of its own.
    // The pointers stay good because config outlives the loop.
    for (const BootloaderState* state : {&config.boards[0].bootloader, &config.boards[0].slave->bootloader})
    {
        // The braces follow the order version, date, writeMs, startBusyMs, startNakMs;
        // writeBusyPolls and startNakPolls are left to their defaults.
        EXPECT_EQ(state->settings, (BootloaderSettings{10, "01 Jun 2023", 10, 0, 0}));
        EXPECT_TRUE(state->program.valid);
        EXPECT_EQ(state->program.header, AppHeader{});
        EXPECT_THAT(state->program.fuses, ElementsAre(0, 0, 0, 0, 0, 0));
        EXPECT_TRUE(state->program.flash.runs().empty());
    }
}

// The first two flash entries touch: four bytes from 16640 end at 16643 and the next entry starts
// at 16644. The third ends on 65535, the last address of the window. The slave gives nothing but
// flash, so its other keys take their defaults.
const char* const kProgrammedRack = R"({"boards": [
  {"bus": 1, "id": 2, "type": "JASPER", "mode": "bootloader",
   "bootloader": {"version": 21, "date": "3 Mar 2021", "writeMs": 15, "startBusyMs": 700, "startNakMs": 50,
                  "writeBusyPolls": 250, "startNakPolls": 40},
   "program": {"valid": false,
               "header": {"appSize": 12031, "appCrc": 4660, "appStart": 4026536687, "appSignature": 1329745230},
               "fuses": [1, 2, 3, 4, 5, 65535],
               "flash": [{"address": 16640, "data": "0123abCD"}, {"address": 16644, "data": "EF"},
                         {"address": 65534, "data": "A55A"}]},
   "slave": {"program": {"flash": [{"address": 20000, "data": "00FF"}]}}}
]})";

TEST(BootloaderKeysTest, AreReadAsGiven)
{
    // The board must be copied out, since the parsed rack is a temporary that is gone after this
    // statement; the reference below then points into the copy.
    const auto board = test::parseRack(kProgrammedRack).boards.at(0);
    const ProgramState& program = board.bootloader.program;

    EXPECT_EQ(board.bootloader.settings, (BootloaderSettings{21, "3 Mar 2021", 15, 700, 50, 250, 40}));
    EXPECT_FALSE(program.valid);
    EXPECT_EQ(program.header, (AppHeader{12031, 4660, 4026536687U, 1329745230U}));
    EXPECT_THAT(program.fuses, ElementsAre(1, 2, 3, 4, 5, 65535));
    EXPECT_THAT(program.flash.runs(), ElementsAre(FlashImage::Run{16640, 5}, FlashImage::Run{65534, 2}));
    // One byte more than the run of five holds, so that the last byte shows what a read finds
    // outside a run.
    std::vector<std::uint8_t> bytes(6);
    program.flash.read(16640, bytes);
    EXPECT_THAT(bytes, ElementsAre(0x01, 0x23, 0xAB, 0xCD, 0xEF, 0xFF)) << "either case; unwritten bytes erased";
    EXPECT_THAT(board.slave->bootloader.program.flash.runs(), ElementsAre(FlashImage::Run{20000, 2}));
}

TEST(BootloaderKeysTest, AreWrittenBackInFullWithTheFlashAsUpperCaseRuns)
{
    const auto config = test::parseRack(kProgrammedRack);

    const std::string text = formatRackConfig(config);

    const Json written = Json::parse(text);
    const Json& board = written["boards"][0];
    EXPECT_THAT(keysOf(board), ElementsAre("bus", "id", "type", "revision", "serial", "mode", "baseAddress", "firmware",
                                           "bootloader", "slave", "settings", "program", "stored", "running", "inputs"));
    EXPECT_THAT(keysOf(board["slave"]), ElementsAre("type", "revision", "serial", "mode", "firmware", "replyAfterMs",
                                                    "bootloader", "program"));
    // Objects of the ordered type compare equal only with their keys in the same order, so this
    // text also fixes the order inside the section.
    EXPECT_EQ(board["bootloader"], Json::parse(R"({"version": 21, "date": "3 Mar 2021", "writeMs": 15,
                                                  "startBusyMs": 700, "startNakMs": 50,
                                                  "writeBusyPolls": 250, "startNakPolls": 40})"));
    EXPECT_EQ(board["program"], Json::parse(R"({"valid": false,
        "header": {"appSize": 12031, "appCrc": 4660, "appStart": 4026536687, "appSignature": 1329745230},
        "fuses": [1, 2, 3, 4, 5, 65535],
        "flash": [{"address": 16640, "data": "0123ABCDEF"}, {"address": 65534, "data": "A55A"}]})"));
    // The rack text gives the slave flash but no "valid" key: flash read from a file leaves the
    // default of true, unlike a block written over the bus.
    EXPECT_EQ(board["slave"]["program"]["valid"], true);
    EXPECT_EQ(test::parseRack(text).boards, config.boards) << "read back, the same rack";
}

// The window runs from 0x4100 to 0xFFFF, which is 0xBF00 or 48896 bytes, and each byte takes two
// digits.
TEST(BootloaderKeysTest, AWholeWindowIsOneRunOf97792Digits)
{
    RackConfig config = test::parseRack(R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL"}]})");
    std::vector<std::uint8_t> image(FlashImage::kSize);
    for (std::size_t i = 0; i < image.size(); ++i)
    {
        // The cast keeps the low byte, so the image starts 0, 13, 26, 39, which is 00 0D 1A 27 in
        // the text.
        image[i] = static_cast<std::uint8_t>(i * 13);
    }
    config.boards[0].bootloader.program.flash.write(FlashImage::kStart, image);

    const Json flash = Json::parse(formatRackConfig(config))["boards"][0]["program"]["flash"];

    // Stops the test here if there is no run, because indexing a missing element of a const array
    // is undefined.
    ASSERT_EQ(flash.size(), 1U);
    EXPECT_EQ(flash[0]["address"], 0x4100);
    const auto& data = flash[0]["data"].get_ref<const std::string&>();
    ASSERT_EQ(data.size(), 2 * image.size());
    EXPECT_EQ(data.substr(0, 8), "000D1A27");
    EXPECT_EQ(data.substr(data.size() - 2), "F3");  // 0xBEFF * 13 mod 256
}

}  // namespace
}  // namespace nimbosim
