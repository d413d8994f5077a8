// The board types' sections of the rack file: what they default to, the
// errors they report with their positions, and the text written back, which
// reads back as the same boards to the bit.
#include "Boards/Types/Calibrations.h"
#include "Json/RackError.h"
#include "RackFile/RackFile.h"
#include "RackTestSupport.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace nimbosim
{
namespace
{
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Parses a one-board rack and returns a copy of the board's state, since the parsed config ends
// with the call. The keys follow the type's value directly, so a non-empty text must begin with a
// comma.
template <typename State>
State partsOf(const std::string& boardKeys, const char* type)
{
    const auto config = test::parseRack(R"({"boards": [{"bus": 1, "id": 0, "type": ")" + std::string(type) + '"' + boardKeys +
                              "}]}");
    return config.boards[0].parts.get<State>();
}

// Compares whole states with default-constructed ones, so a default that differs between the
// parser and the structs fails here.
TEST(PartsKeysTest, SectionsLeftOutAreAFactoryNewBoardJustPoweredOn)
{
    EXPECT_EQ(partsOf<JasperState>("", "JASPER"), JasperState{});
    EXPECT_EQ(partsOf<OpalState>("", "OPAL"), OpalState{});
    EXPECT_EQ(partsOf<BerylState>("", "BERYL"), BerylState{});
    // The slave bit, here in a raw type byte, does not change the type.
    EXPECT_EQ(partsOf<JasperState>("", "JASPER").stored.calibrations.values.size(), 6U);
    const auto raw = test::parseRack(R"({"boards": [{"bus": 1, "id": 0, "type": 134}]})");
    EXPECT_TRUE(raw.boards[0].parts.holds<JasperState>());
    EXPECT_EQ(partsOf<GarnetState>("", "GARNET"), GarnetState{});
    const auto protoboard = test::parseRack(R"({"boards": [{"bus": 1, "id": 0, "type": "PROTOBOARD"}]})");
    // A type without parts leaves the holder empty instead of giving it some default state.
    EXPECT_TRUE(protoboard.boards[0].parts.empty());
}

TEST(PartsKeysTest, RunningKeysLeftOutTakeTheStoredOnesAndCalibrationsTheirFactoryValues)
{
    // The calibrations array must have its full six entries, so {} stands for an entry left at its
    // factory values.
    const auto jasper = partsOf<JasperState>(R"(, "stored": {"fan": 1, "watchdog": {"signal": 3},
        "calibrationSetBits": 2, "calibrations": [{}, {"span": 0.5}, {}, {}, {"zero": -1}, {}]},
        "running": {"watchdog": {"timeout": 9}})",
                                             "JASPER");
    EXPECT_EQ(jasper.running.settings.fan, 1);
    // The fallback works key by key inside the nested object: the timeout 9 is the running
    // section's own, the signal 3 comes from the stored one.
    EXPECT_EQ(jasper.running.settings.watchdog, (WatchdogTimes{9, 3}));
    // The running timeout does not flow back; the stored one, not given, stays 0.
    EXPECT_EQ(jasper.stored.settings.watchdog, (WatchdogTimes{0, 3}));
    const auto& values = jasper.stored.calibrations.values;
    EXPECT_EQ(values[1], calibrationOf(0.0F, 0.5F));
    EXPECT_EQ(values[4], calibrationOf(-1.0F, 0.005F)) << "the zero changed, the span is the factory's";
    EXPECT_EQ(values[5], JasperState{}.stored.calibrations.values[5]);
    // Entries 1 and 4 were given, yet the mask is the 2 in the file: it is taken as written and
    // not worked out from the entries.
    EXPECT_EQ(jasper.stored.calibrations.setBits, 2U);
}

TEST(PartsKeysTest, CalibrationValuesMayBeGivenAsTheirBitPatterns)
{
    // Ten entries, the whole store of an OPAL. The hexadecimal digits may be in either case, and
    // patterns and decimals may be mixed, even with one of the pair left out.
    const auto opal = partsOf<OpalState>(
        R"(, "stored": {"calibrations": [{"zero": "0x7FC12345", "span": "0x00000001"}, {}, {}, {}, {}, {}, {}, {},
        {"zero": "0xff800000"}, {"span": 3.4028234663852886e38}]})",
        "OPAL");
    EXPECT_EQ(opal.stored.calibrations.values[0], (Calibration{0x7FC12345, 0x00000001}));
    EXPECT_EQ(opal.stored.calibrations.values[8].zero, 0xFF800000U);
    // The decimal is the largest finite float written with a double's digits, so it has to convert
    // to exactly that pattern and not be refused as too large.
    EXPECT_EQ(opal.stored.calibrations.values[9].span, 0x7F7FFFFFU);
}

// What is not a number, and what no decimal reads back as, goes out as bits;
// every other value as the shortest decimal of its float.
TEST(PartsKeysTest, WrittenCalibrationsReadBackToTheBit)
{
    RackConfig config = test::parseRack(R"({"boards": [{"bus": 1, "id": 0, "type": "JASPER"}]})");
    // A reference into the config, so the assignments below change what formatRackConfig writes.
    // The values are raw 32-bit patterns, which lets them hold a NaN's payload.
    auto& values = config.boards[0].parts.get<JasperState>().stored.calibrations.values;
    values[0] = {0x7FC12345, 0x00000001};                                   // NaN with a payload, the least subnormal
    values[1] = {0x80000000, 0x7F800000};                                   // -0, infinity
    values[2] = {std::bit_cast<std::uint32_t>(0.1F), 0x3F7FFFFF};            // 0.1, the float below 1
    values[3] = {std::bit_cast<std::uint32_t>(std::numeric_limits<float>::max()), 0x00800000};  // the least normal

    const std::string text = formatRackConfig(config);
    const auto again = test::parseRack(text);

    // Equality here compares bit patterns, so a NaN equals itself and -0 differs from 0, which a
    // comparison of floats would get wrong both ways.
    EXPECT_EQ(again.boards, config.boards);
    const Json written = Json::parse(text)["boards"][0]["stored"]["calibrations"];
    // Both forms in one entry: the NaN goes out as bits, while the least subnormal has a decimal,
    // 1e-45, that reads back as the same float.
    EXPECT_EQ(written[0], Json::parse(R"({"zero": "0x7FC12345", "span": 1e-45})"));
    EXPECT_EQ(written[1]["span"], "0x7F800000");
    // Compares the text, not the number: 0.1F widened to a double would be written as
    // 0.10000000149011612.
    EXPECT_EQ(written[2]["zero"].dump(), "0.1");
    // An entry the test left alone, so these are the factory values in their written form.
    EXPECT_EQ(written[4], Json::parse(R"({"zero": -112.5, "span": 0.005})"));
}

TEST(PartsKeysTest, EverySectionKeyIsWrittenAndReadsBack)
{
    // Many values sit at the ends of their ranges, and several keys are given in one section
    // alone, so the text exercises the limits, the fallback from running to stored, and the
    // writing of defaults together.
    const std::string text = R"({"boards": [
        {"bus": 1, "id": 0, "type": "OPAL",
         "stored": {"calibrationSetBits": 4294967295, "convst": 7, "oversampling": 6, "adcRange": 1, "dacRange": 2,
                    "timed": {"count": 65535, "prescaler": 8, "pin": 21}},
         "running": {"calibrationSelected": 9, "convst": 1, "timed": {"prescaler": 2}, "run": 1,
                     "adcResults": [-32768, 32767, 1, 0, 0, 0, 0, -1],
                     "dac": {"a": {"buffer": 1, "bufferPowerDown": 2, "output": 65535, "powerDown": 3, "volts": 7}}},
         "inputs": {"adc": [1, -1, 0.5, 0, 0, 0, 0, 9.75], "convstGpio": null}},
        {"bus": 1, "id": 1, "type": "GARNET",
         "running": {"expanders": [{"IODIRA": 0, "OLATB": 165}, {"IOCON": 8, "INTFA": 1, "INTCAPB": 2}]},
         "inputs": {"levels": "10-------------1", "loads": "--------0-------"}},
        {"bus": 1, "id": 2, "type": "JASPER",
         "stored": {"onDelay": 4294967295, "offDelay": 1, "v2Control": 3, "gpio": [1, 2, 3, 4, 5, 255],
                    "powerCycles": 65535, "powerCyclesWdog": 255, "powerCyclesOverTemp": 7},
         "running": {"calibrationSelected": 5, "fan": 1},
         "inputs": {"v1": 24.5, "v2": -1, "vp": 0.001, "v5": 5.1, "i5": 2, "temperature": -40, "supplyStatus": 3}},
        {"bus": 1, "id": 3, "type": "BERYL", "stored": {"halfDuplex": 1}, "running": {"halfDuplex": 0}}
    ]})";
    const auto config = test::parseRack(text);
    const auto& opal = config.boards[0].parts.get<OpalState>();
    // The prescaler 2 is the running section's; the count 65535 and the pin 21 come from the
    // stored one, whose prescaler was 8.
    EXPECT_EQ(opal.running.settings.timed, (TimedSampling{65535, 2, 21}));
    EXPECT_EQ(opal.running.settings.oversampling, 6);
    EXPECT_EQ(opal.running.adcResults[0], -32768);
    // In the file the power-down modes are numbers: 2 is 100 kOhm to ground and 3 is high
    // impedance. Buffer and output keep separate modes.
    EXPECT_EQ(opal.running.dac[0], (DacChannel{1, DacPowerDown::k100kToGround, 65535, DacPowerDown::kHighImpedance}));
    EXPECT_EQ(opal.running.dac[1], DacChannel{});
    EXPECT_EQ(opal.inputs.convstGpio, std::nullopt);
    const auto& garnet = config.boards[1].parts.get<GarnetState>();
    // IODIRA was given as 0; IODIRB was left out and takes its default, 0xFF.
    EXPECT_EQ(garnet.running.expanders[0].iodir, (ExpanderRegisters::Pair{0, 0xFF}));
    EXPECT_EQ(garnet.running.expanders[1].intcap[1], 2);
    // The text's first character is index 0, so the last of the 16 is index 15, and the lone 0 in
    // "loads" is index 8.
    EXPECT_EQ(garnet.inputs.levels[15], true);
    EXPECT_EQ(garnet.inputs.loads[8], false);
    const auto& jasper = config.boards[2].parts.get<JasperState>();
    EXPECT_EQ(jasper.inputs.temperature, -40.0);
    EXPECT_EQ(jasper.running.settings.onDelay, 4294967295U);

    const std::string written = formatRackConfig(config);
    // Equality of the parsed boards covers the state; the checks after it look at the written JSON
    // itself, for what a round trip alone would not show.
    EXPECT_EQ(test::parseRack(written).boards, config.boards);
    const Json boards = Json::parse(written)["boards"];
    EXPECT_EQ(boards[0]["running"]["dac"]["a"]["volts"], 0.0) << "powered down, whatever the file said";
    // The unset GPIO is written as an explicit null, the same form the file may use for it.
    EXPECT_EQ(boards[0]["inputs"]["convstGpio"], nullptr);
    EXPECT_FALSE(boards[1].contains("stored")) << "a GARNET stores nothing";
    EXPECT_EQ(boards[1]["inputs"]["loads"], "--------0-------");
    // Two registers were given for this expander, but the section is written in full, defaults
    // included.
    EXPECT_EQ(boards[1]["running"]["expanders"][0].size(), 19U);
    const Json board = boards[2];
    std::vector<std::string> keys;
    // Json is the ordered variant of the library, so the keys come in the order of the text and
    // the comparison below also fixes that order. With the default type they would come sorted.
    for (const auto& [key, value] : board["stored"].items())
    {
        keys.push_back(key);
    }
    // "calibrations", "fan" and "watchdog" were not in the stored section above; they appear
    // because defaults are written too.
    EXPECT_THAT(keys, ElementsAre("calibrationSetBits", "calibrations", "fan", "onDelay", "offDelay", "v2Control",
                                  "watchdog", "gpio", "powerCycles", "powerCyclesWdog", "powerCyclesOverTemp"));
    EXPECT_EQ(board["inputs"], Json::parse(R"({"v1": 24.5, "v2": -1.0, "vp": 0.001, "v5": 5.1, "i5": 2.0,
                                               "temperature": -40.0, "supplyStatus": 3})"));
    // Matches the text to the space, so it also fixes the layout of a short section on one line.
    EXPECT_THAT(written, HasSubstr(R"("running": { "halfDuplex": 0 })"));
}

// One mistake in a board's keys, with the place and the message the parser must report for it.
struct PartsErrorCase
{
    const char* name;
    std::string board;  // the keys after "bus", "id" and "type"
    const char* type;
    std::size_t column;  // on the board's line, the second
    std::string message;
};

void PrintTo(const PartsErrorCase& c, std::ostream* os) { *os << c.name; }

class PartsKeysErrorTest : public ::testing::TestWithParam<PartsErrorCase>
{
};

// Passes when the parser throws a RackFileError at the expected place. An exception of another
// type is not caught here, and googletest reports it as a failure.
TEST_P(PartsKeysErrorTest, NamesTheLineAndColumn)
{
    const PartsErrorCase& c = GetParam();
    const std::string text =
        "{\"boards\": [{\"bus\": 1, \"id\": 0, \"type\": \"" + std::string(c.type) + "\",\n" + c.board + "}]}";
    try
    {
        test::parseRack(text);
        // Reached when the parser accepts the text; FAIL records the failure and returns, so the
        // handler below does not run.
        FAIL() << "accepted: " << text;
    }
    catch (const RackFileError& error)
    {
        EXPECT_EQ(error.line(), 2U) << error.what();
        EXPECT_EQ(error.column(), c.column) << error.what();
        // A substring match, so a case may give just the part of the message that matters, as
        // AdcResultBeyondSixteenBits does.
        EXPECT_THAT(error.message(), HasSubstr(c.message));
    }
}

// An unknown key is reported where the key begins, a bad value where the value begins. In
// "stored": {"run": 1} the key's opening quote is column 12; in "stored": {"oversampling": 7} the
// 7 is column 28. Many values lie just past a limit, such as 4294967296 for 32 bits, GPIO 28 and
// result 32768. "0x-1234567" has eight characters after the prefix, so a check of the length alone
// would let it through.
const PartsErrorCase kPartsErrorCases[] = {
    {"SectionOfATypeWithoutParts", R"("running": {})", "PROTOBOARD", 1,
     R"(unknown key "running" for a board of type PROTOBOARD)"},
    {"InputsOfABeryl", R"("inputs": {})", "BERYL", 1, R"(unknown key "inputs" for a board of type BERYL)"},
    {"UnknownStoredKey", R"("stored": {"run": 1})", "OPAL", 12, R"(unknown key "run")"},
    {"JasperKeyOnABeryl", R"("running": {"fan": 1})", "BERYL", 13, R"(unknown key "fan")"},
    {"CalibrationCount", R"("stored": {"calibrations": [{}, {}]})", "JASPER", 28,
     R"("calibrations" must be an array of 6 calibrations)"},
    {"CalibrationKey", R"("stored": {"calibrations": [{}, {}, {"offset": 1}, {}, {}, {}]})", "JASPER", 38,
     R"(unknown key "offset")"},
    {"CalibrationBits", R"("stored": {"calibrations": [{}, {}, {}, {}, {}, {"zero": "0x1234"}]})", "JASPER", 58,
     R"("zero" must be a number or "0x" and 8 hexadecimal digits)"},
    {"CalibrationSign", R"("stored": {"calibrations": [{"span": "0x-1234567"}, {}, {}, {}, {}, {}]})", "JASPER", 38,
     R"("span" must be a number or "0x" and 8 hexadecimal digits)"},
    {"CalibrationBeyondFloat", R"("stored": {"calibrations": [{"span": 1e39}, {}, {}, {}, {}, {}]})", "JASPER", 38,
     "a calibration value must fit a single-precision float"},
    {"SetBitsBeyond32Bits", R"("stored": {"calibrationSetBits": 4294967296})", "OPAL", 34,
     R"("calibrationSetBits" must be an integer from 0 to 4294967295)"},
    {"SelectedBeyondTheStore", R"("running": {"calibrationSelected": 6})", "JASPER", 36,
     R"("calibrationSelected" must be an integer from 0 to 5)"},
    {"Oversampling", R"("stored": {"oversampling": 7})", "OPAL", 28, R"("oversampling" must be an integer from 0 to 6)"},
    {"Prescaler", R"("running": {"timed": {"prescaler": 3}})", "OPAL", 36, R"("prescaler" must be 1, 2, 4 or 8)"},
    {"GpioLength", R"("running": {"gpio": [1, 2, 3]})", "JASPER", 21,
     R"("gpio" must be an array of 6 integers from 0 to 255)"},
    {"TemperatureRange", R"("inputs": {"temperature": -300})", "JASPER", 27,
     R"("temperature" must be a number from -100 to 200)"},
    {"VoltsAsText", R"("inputs": {"v1": "12"})", "JASPER", 18, R"("v1" must be a number from -1000 to 1000)"},
    {"WatchdogKey", R"("stored": {"watchdog": {"timout": 3}})", "JASPER", 25, R"(unknown key "timout")"},
    {"AdcInputsCount", R"("inputs": {"adc": [1, 2]})", "OPAL", 19, R"("adc" must be an array of 8 voltages)"},
    {"AdcResultBeyondSixteenBits", R"("running": {"adcResults": [0, 0, 0, 0, 0, 0, 0, 32768]})", "OPAL", 49,
     "must be an integer from -32768 to 32767"},
    {"ConvstGpio", R"("inputs": {"convstGpio": 28})", "OPAL", 26,
     R"("convstGpio" must be an integer from 0 to 27, or null)"},
    {"DacPowerDown", R"("running": {"dac": {"a": {"powerDown": 4}}})", "OPAL", 40,
     R"("powerDown" must be an integer from 0 to 3)"},
    {"DacChannel", R"("running": {"dac": {"c": {}}})", "OPAL", 21, R"(unknown key "c")"},
    {"DacVolts", R"("running": {"dac": {"b": {"volts": "5 V"}}})", "OPAL", 36,
     R"("volts" must be a number from -1000 to 1000)"},
    {"ExpanderCount", R"("running": {"expanders": [{}]})", "GARNET", 26,
     R"("expanders" must be an array of 2 expanders)"},
    {"ExpanderGpioIsNoRegister", R"("running": {"expanders": [{"GPIOA": 1}, {}]})", "GARNET", 28,
     R"(unknown key "GPIOA")"},
    {"GarnetLevel", R"("inputs": {"levels": "01-2000000000000"})", "GARNET", 22,
     R"("levels" must be a text of 16 characters, each 0, 1 or -)"},
    {"GarnetLoadsCount", R"("inputs": {"loads": "0"})", "GARNET", 21,
     R"("loads" must be a text of 16 characters, each 0, 1 or -)"},
    {"GarnetStoresNothing", R"("stored": {"settings": {}})", "GARNET", 12, R"(unknown key "settings")"},
};

// Runs the test once for each row of the table, so a new mistake needs just a new row there.
INSTANTIATE_TEST_SUITE_P(Keys, PartsKeysErrorTest, ::testing::ValuesIn(kPartsErrorCases), test::caseName);

}  // namespace
}  // namespace nimbosim
