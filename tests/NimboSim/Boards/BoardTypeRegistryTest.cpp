// A board type added as docs/rack.md says ("Adding a board type"): its state,
// its parts, its keys and its row in the registry, and nothing else. The
// test registers the TOPAZ of the example itself, so the rack's own code
// knows nothing of it.
#include "Boards/Types/BoardParts.h"
#include "Boards/Types/PartsKeys.h"
#include "Json/RackError.h"
#include "Rack.h"
#include "RackFile/RackFile.h"
#include "RackTestSupport.h"
#include "Kernel/SimOs.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace nimbosim
{
namespace
{
using test::I2cClient;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// --- The example of docs/rack.md -------------------------------------------------

struct TopazSettings
{
    std::uint8_t level = 0;

    bool operator==(const TopazSettings&) const = default;
};

// Stored is what a power-on starts with, Running is what the registers work on. A write to
// register 32 changes only Running, until register 33 copies it to Stored.
struct TopazState
{
    struct Stored
    {
        TopazSettings settings{};

        bool operator==(const Stored&) const = default;
    };
    struct Running
    {
        TopazSettings settings{};

        bool operator==(const Running&) const = default;
    };

    Stored stored{};
    Running running{};

    // The defaulted comparisons go down through both halves, which lets a test compare a parsed
    // board's parts with a whole TopazState.
    bool operator==(const TopazState&) const = default;
};

class TopazParts final : public TypeParts<TopazState>
{
public:
    explicit TopazParts(Board& board) : TypeParts(board)
    {
        defineSettingsByte(32, &TopazSettings::level);
        // The write alone triggers the save; it needs no data, as the empty write to register 33
        // in the test below shows.
        defineCommand(33, saveSettings<TopazState>);
    }
};

// The current settings come in by value and serve as defaults, so a section without "level" keeps
// the value it had. An unknown key, or a number outside 0 to 255, is refused with a RackFileError.
TopazSettings readSettings(const Node& section, TopazSettings settings)
{
    section.expectObject({"level"});
    settings.level = memberOr(section, "level", settings.level, readByte);
    return settings;
}

JsonSource::Json settingsJson(const TopazSettings& settings)
{
    JsonSource::Json section = JsonSource::Json::object();
    section["level"] = settings.level;
    return section;
}

void readStored(const Node& stored, TopazState::Stored& state) { state.settings = readSettings(stored, state.settings); }
// Unlike readStored, this gets the whole state, though it changes only the running half.
void readRunning(const Node& running, TopazState& state)
{
    state.running.settings = readSettings(running, state.running.settings);
}
JsonSource::Json storedJson(const TopazState::Stored& state) { return settingsJson(state.settings); }
JsonSource::Json runningJson(const TopazState::Running& state) { return settingsJson(state.settings); }

constexpr std::uint8_t kTypeTopaz = 13;

// --------------------------------------------------------------------------------

class BoardTypeRegistryTest : public ::testing::Test
{
protected:
    // The registry outlives a single test and refuses a second row for a type, so each test's row
    // has to be removed again in the destructor.
    BoardTypeRegistryTest() { registerPartsType(partsTypeOf<TopazState, TopazParts>(kTypeTopaz)); }
    ~BoardTypeRegistryTest() override { unregisterPartsType(kTypeTopaz); }

    // boardKeys is pasted in right after the type's value, so it must be empty or begin with a
    // comma.
    static RackConfig parse(const std::string& boardKeys)
    {
        return parseRackConfig(R"({"boards": [{"bus": 1, "id": 0, "type": "TOPAZ")" + boardKeys + "}]}", "rack.json");
    }
};

TEST_F(BoardTypeRegistryTest, TheRowGivesTheTypeItsKeysFactoryStateAndRegisters)
{
    EXPECT_EQ(parse("").boards[0].parts, PartsState(TopazState{})) << "factory-new and powered on";
    // With a slave its type byte is 0x8D: still a TOPAZ.
    EXPECT_TRUE(parseRackConfig(R"({"boards": [{"bus": 1, "id": 0, "type": 141}]})", "rack.json")
                    .boards[0]
                    .parts.holds<TopazState>());

    // Only "stored" is given, so the 5 read from register 32 must have reached the running
    // settings by way of the power-on.
    Rack rack(parse(R"(, "stored": {"level": 5})"), {.manualClock = true});
    // The client is given only a bus and an address, so the rack's kernel has to be bound before
    // the first transfer and stay bound while the client is in use.
    const SeamBinding binding(rack.kernel());
    // Board id 0 answers at 0x10.
    const I2cClient board(1, 0x10);
    EXPECT_THAT(board.read(32, 1), ElementsAre(5)) << "a power-on runs with what is stored";
    board.write(32, {7});
    EXPECT_EQ(rack.board(1, 0).parts.get<TopazState>().running.settings.level, 7);
    EXPECT_EQ(rack.board(1, 0).parts.get<TopazState>().stored.settings.level, 5);
    board.write(33, {});
    EXPECT_EQ(rack.board(1, 0).parts.get<TopazState>().stored.settings.level, 7) << "register 33 saves";

    // Written after the save, so both sections hold 7. The type has no inputs, and so no such key
    // appears.
    const auto written = nlohmann::ordered_json::parse(rack.toJson())["boards"][0];
    EXPECT_EQ(written["stored"].dump(), R"({"level":7})");
    EXPECT_EQ(written["running"].dump(), R"({"level":7})");
    EXPECT_FALSE(written.contains("inputs"));
}

// Each case fails at a different check: a key the section does not know, a value one above the
// byte range, a section the type lacks, and a key that belongs to another type.
TEST_F(BoardTypeRegistryTest, ItsReaderRefusesWhatTheTypeDoesNotHave)
{
    const struct
    {
        const char* keys;
        const char* message;
    } cases[] = {
        {R"(, "stored": {"lvl": 1})", R"(unknown key "lvl")"},
        {R"(, "running": {"level": 256})", "must be an integer from 0 to 255"},
        {R"(, "inputs": {})", R"(unknown key "inputs" for a board of type TOPAZ)"},
        {R"(, "loopback": [])", R"("loopback" is for a BERYL only)"},
    };
    for (const auto& c : cases)
    {
        try
        {
            parse(c.keys);
            // Reached only when the parser accepts the keys. A plain EXPECT_THROW would not let
            // the message be checked.
            ADD_FAILURE() << c.keys << " was taken";
        }
        catch (const RackFileError& error)
        {
            EXPECT_THAT(error.message(), HasSubstr(c.message)) << c.keys;
        }
    }
}

TEST_F(BoardTypeRegistryTest, ATypeHasOneRowAndLosesItWhenRemoved)
{
    EXPECT_THROW(registerPartsType(partsTypeOf<TopazState, TopazParts>(kTypeTopaz)), std::invalid_argument);
    // 13 | 0x80 is 141, the type byte of a TOPAZ with a slave. A board may carry it, as the first
    // test shows, but a row may not.
    EXPECT_THROW(registerPartsType(partsTypeOf<TopazState, TopazParts>(kTypeTopaz | 0x80)), std::invalid_argument)
        << "the slave bit is no type";

    unregisterPartsType(kTypeTopaz);
    // The type name still parses without its row; the board merely has no parts, and then even an
    // empty "stored" section is refused.
    EXPECT_TRUE(parse("").boards[0].parts.empty());
    EXPECT_THROW(parse(R"(, "stored": {})"), RackFileError) << "a type without parts has no sections";
    // Puts the row back for the fixture's destructor to remove.
    registerPartsType(partsTypeOf<TopazState, TopazParts>(kTypeTopaz));
}

}  // namespace
}  // namespace nimbosim
