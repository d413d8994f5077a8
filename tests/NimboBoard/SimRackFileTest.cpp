// NimboBoardSim and its rack file, as a user meets them: the default rack,
// the file as the boards' memory, refusals and the lock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "SimRack.h"

using nimbotest::ProcessSpec;
using nimbotest::SimRack;
using nimbotest::TempDir;

namespace
{
const char* const defaultScan =
    "\n [** NIMBO BOARD 0 **] - Found.\n [** NIMBO BOARD 1 **] - Found.\n [** NIMBO BOARD 2 **] - Found.\n"
    " [** NIMBO BOARD 3 **] - Found.\n\n";

nimbotest::ProcessResult runSim(const std::map<std::string, std::string>& env, const std::vector<std::string>& args)
{
    ProcessSpec launch;
    launch.program = nimbotest::simProgram();
    launch.args = args;
    launch.env = env;
    launch.env.emplace("NIMBO_SIM_TRACE", "");
    return nimbotest::runProcess(launch);
}

TEST(RackFile, MissingFileIsCreatedFromTheDefaultRack)
{
    const TempDir dir;
    const std::string path = dir.file("new/sub/rack.json");
    const auto result = runSim({{"NIMBO_SIM_RACK", path}}, {"-s"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, defaultScan);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(RackFile, DefaultLocationFollowsXdgStateHome)
{
    const TempDir dir;
    const auto result = runSim({{"NIMBO_SIM_RACK", ""}, {"XDG_STATE_HOME", dir.path()}}, {"-s"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, defaultScan);
    EXPECT_TRUE(std::filesystem::exists(dir.file("nimboboard/rack.json")));

    const TempDir home;
    const auto fromHome = runSim({{"NIMBO_SIM_RACK", ""}, {"XDG_STATE_HOME", ""}, {"HOME", home.path()}}, {"-s"});
    EXPECT_EQ(fromHome.status, 0);
    EXPECT_TRUE(std::filesystem::exists(home.file(".local/state/nimboboard/rack.json")));
}

TEST(RackFile, DefaultRackIdentifiesTheHost)
{
    const TempDir dir;
    const auto result = runSim({{"NIMBO_SIM_RACK", dir.file("rack.json")}}, {"2", "-i"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find(" Board Type        : \"JASPER\"\n"), std::string::npos);
    EXPECT_NE(result.out.find(" Board Type        : \"SLAVE-DEVICE\"\n"), std::string::npos);
}

struct MalformedCase
{
    const char* name;
    const char* text;
    const char* position;  // ":line:column:" as the message names it
};

class MalformedRack : public testing::TestWithParam<MalformedCase>
{
};

TEST_P(MalformedRack, IsRefusedWithItsPositionAndLeftAsItWas)
{
    const auto& c = GetParam();
    const SimRack rack(c.text);
    const auto result = rack.run({"-s"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("NimboBoardSim: " + rack.rackPath() + c.position, 0), 0u) << result.err;
    EXPECT_EQ(rack.rackText(), c.text);
    EXPECT_TRUE(rack.i2cTrace().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedRack,
    testing::Values(MalformedCase{"Syntax", "{\n  \"boards\": [\n    { \"bus\": 1, }\n  ]\n}\n", ":3:"},
                    MalformedCase{"UnknownKey", "{\n  \"boards\": [\n    { \"bus\": 1, \"id\": 0, \"tpye\": \"OPAL\" }\n  ]\n}\n",
                                  ":3:"},
                    MalformedCase{"UnknownType", "{ \"boards\": [ { \"bus\": 1, \"id\": 0, \"type\": \"RUBY\" } ] }", ":1:"},
                    MalformedCase{"IdOutOfRange", "{\n\"boards\": [ { \"bus\": 1, \"id\": 16, \"type\": \"OPAL\" } ] }", ":2:"}),
    [](const testing::TestParamInfo<MalformedCase>& param) { return param.param.name; });

TEST(RackFile, NestingWithoutEndIsRefusedPastTheLimit)
{
    const SimRack rack(std::string(100'000, '['));
    const auto result = rack.run({"-s"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "NimboBoardSim: " + rack.rackPath() + ":1:11: nesting deeper than 10 levels of arrays and objects\n");
}

TEST(RackFile, SecondProcessOnALockedRackFailsAtOnce)
{
    const SimRack rack(R"({ "host": { "i2cBuses": [1] }, "boards": [ { "bus": 1, "id": 0, "type": "OPAL" } ] })");
    auto first = rack.startOnTerminal();
    ASSERT_TRUE(first->waitFor("MAIN MENU :\n"));  // holds the rack while its menu runs
    const auto second = rack.run({"-s"});
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "NimboBoardSim: " + rack.rackPath() + " is in use by another process\n");
    // The first process holds the rack until it is told to leave: a second
    // one that waited for the lock would only end with the bound.
    EXPECT_LT(second.elapsed, std::chrono::seconds(60)) << "the second process waited for the rack's lock";
    first->type("x");
    EXPECT_EQ(first->waitExit(), 0);
    EXPECT_EQ(rack.run({"-s"}).status, 0);
}

TEST(RackFile, OnlyARegularFileIsUsed)
{
    const TempDir dir;
    const std::string fifo = dir.file("rack.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto result = runSim({{"NIMBO_SIM_RACK", fifo}}, {"-s"});  // must not wait for a writer
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "NimboBoardSim: " + fifo + ": not a regular file\n");
}

// A change the rack cannot save fails its transfer: the program reports its
// own error, not a success, and the run ends with the rack's status. The
// temporary file's place is taken, which stops every save, for root too.
TEST(RackFile, AChangeThatCannotBeSavedIsAFailure)
{
    const SimRack rack(R"({ "boards": [ { "bus": 1, "id": 0, "type": "OPAL" } ] })");
    const std::string before = rack.rackText();
    std::filesystem::create_directories(std::filesystem::path(rack.rackPath()).parent_path() / ".rack.json.new" / "x");

    const auto result = rack.run({"0", "spi=1", "a0=22", "a1=x"});

    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out.find("Set values"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(" *ERROR* Failed to set board CE0 configuration: Input/output error\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("NimboBoardSim: the rack file could not be saved: "), std::string::npos) << result.err;
    EXPECT_EQ(rack.rackText(), before);
}

TEST(RackFile, ALostTraceLineIsToldOnce)
{
    const SimRack rack(R"({ "boards": [ { "bus": 1, "id": 0, "type": "OPAL" } ] })");
    ProcessSpec launch;
    launch.program = nimbotest::simProgram();
    launch.args = {"-s"};
    launch.env = {{"NIMBO_SIM_RACK", rack.rackPath()}, {"NIMBO_SIM_TRACE", "/dev/full"}};

    const auto result = nimbotest::runProcess(launch);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "NimboBoardSim: cannot write the trace file /dev/full: No space left on device; trace lines "
                          "are lost\n");
}

// However a run is killed, the rack file stays a valid one and what a killed
// save had begun does not stay behind.
TEST(RackFile, KilledRunsLeaveAValidFileAndNoTemporaryOne)
{
    const SimRack rack(R"({ "boards": [ { "bus": 1, "id": 0, "type": "OPAL" } ] })");
    const auto folder = std::filesystem::path(rack.rackPath()).parent_path();
    unsigned seed = 12345;
    for (int run = 0; run < 40; ++run)
    {
        ProcessSpec launch;
        launch.program = nimbotest::simProgram();
        launch.args = {"0", run % 2 == 0 ? "ce1=22" : "ce1=23"};
        launch.env = {{"NIMBO_SIM_RACK", rack.rackPath()}, {"NIMBO_SIM_TRACE", ""}};
        seed = seed * 1103515245U + 12345U;
        launch.killAfter = std::chrono::microseconds((seed >> 8) % 40'000);
        nimbotest::runProcess(launch);

        const auto scan = rack.run({"-s"});
        ASSERT_EQ(scan.status, 0) << "after a kill at " << launch.killAfter->count() << " us: " << scan.err;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
        {
            const auto name = entry.path().filename().string();
            if (name.starts_with(".rack.json"))
            {
                names.push_back(name);
            }
        }
        EXPECT_TRUE(names.empty()) << names.front();
    }
}
}  // namespace
