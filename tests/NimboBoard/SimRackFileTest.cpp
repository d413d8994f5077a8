// NimboBoardSim and its rack file, as a user meets them: the default rack,
// the file as the boards' memory, refusals and the lock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "SimRack.h"

using nimbotest::ProcessLaunch;
using nimbotest::SimRack;
using nimbotest::TempDir;

namespace
{
const char* const defaultScan =
    "\n [** NIMBO BOARD 0 **] - Found.\n [** NIMBO BOARD 1 **] - Found.\n [** NIMBO BOARD 2 **] - Found.\n"
    " [** NIMBO BOARD 3 **] - Found.\n\n";

// Long enough for a loaded machine and qemu; only a run that hangs meets it.
constexpr std::chrono::seconds kHangs{60};

nimbotest::ProcessResult runSim(const std::map<std::string, std::string>& env, const std::vector<std::string>& args)
{
    ProcessLaunch launch;
    launch.program = nimbotest::simProgram();
    launch.args = args;
    launch.env = env;
    launch.env.emplace("NIMBO_SIM_TRACE", "");
    launch.killAfter = kHangs;
    return nimbotest::runProcess(launch);
}

const char* const kOneOpal = R"({ "boards": [ { "bus": 1, "id": 0, "type": "OPAL" } ] })";

struct stat statOf(const std::string& path)
{
    struct stat info
    {
    };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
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

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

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
    ProcessLaunch launch;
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
        ProcessLaunch launch;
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

// A trace that would write into the rack's own files, or block the run
// while it holds the rack's lock, is refused before anything runs.
struct TraceCase
{
    const char* name;
    // Makes the trace's place in the rack's folder; gives its path.
    std::function<std::string(const SimRack&)> trace;
    const char* refusal;  // after "NimboBoardSim: trace file <path>"
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

// A name "trace" beside the rack file, made by link (a symbolic or a hard one).
std::function<std::string(const SimRack&)> linkToTheRack(void (*link)(const std::filesystem::path&,
                                                                       const std::filesystem::path&))
{
    return [link](const SimRack& rack) {
        const std::string name = rack.folder() + "/trace";
        link(rack.rackPath(), name);
        return name;
    };
}

class TracePath : public testing::TestWithParam<TraceCase>
{
};

TEST_P(TracePath, ThatIsNoPlaceForTheTraceIsRefusedAndTheRackKept)
{
    const auto& c = GetParam();
    const SimRack rack(kOneOpal);
    ASSERT_EQ(rack.run({"-s"}).status, 0);  // the lock file is there from now on
    const std::string before = rack.rackText();
    const std::string trace = c.trace(rack);

    const auto result = runSim({{"NIMBO_SIM_RACK", rack.rackPath()}, {"NIMBO_SIM_TRACE", trace}}, {"0", "ce1=22"});

    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "NimboBoardSim: trace file " + trace + c.refusal + "\n");
    EXPECT_EQ(rack.rackText(), before);
    EXPECT_EQ(rack.run({"-s"}).status, 0) << "the rack file still reads";
}

INSTANTIATE_TEST_SUITE_P(
    Places, TracePath,
    testing::Values(
        TraceCase{"TheRackFile", [](const SimRack& rack) { return rack.rackPath(); }, " is the rack file"},
        TraceCase{"AnotherSpellingOfIt", [](const SimRack& rack) { return rack.folder() + "/./rack.json"; },
                  " is the rack file"},
        TraceCase{"ALinkToIt", linkToTheRack(std::filesystem::create_symlink), " is the rack file"},
        TraceCase{"AHardLinkToIt", linkToTheRack(std::filesystem::create_hard_link), " is the rack file"},
        TraceCase{"ItsLock", [](const SimRack& rack) { return rack.rackPath() + ".lock"; },
                  " is the rack file's lock"},
        TraceCase{"AFifo",  // no reader: an open for writing would wait for ever
                  [](const SimRack& rack) {
                      const std::string fifo = rack.folder() + "/trace";
                      EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
                      return fifo;
                  },
                  ": not a regular file or character device"},
        TraceCase{"ADirectory", [](const SimRack& rack) { return rack.folder(); },
                  ": not a regular file or character device"}),
    [](const testing::TestParamInfo<TraceCase>& param) { return param.param.name; });

TEST(RackFile, ACharacterDeviceTakesTheTrace)
{
    const SimRack rack(kOneOpal);
    const auto result = runSim({{"NIMBO_SIM_RACK", rack.rackPath()}, {"NIMBO_SIM_TRACE", "/dev/null"}}, {"-s"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

// The rack saves every change, so a rack file the runner may not write is
// refused at the start, before the program has changed anything, and left
// as it was. For root, whom no permission stops, a file without any write
// bit is read-only.
TEST(RackFile, AReadOnlyRackFileIsRefusedAndNotReplaced)
{
    const SimRack rack(kOneOpal);
    ASSERT_EQ(::chmod(rack.rackPath().c_str(), 0444), 0);
    const std::string before = rack.rackText();
    const ino_t inode = statOf(rack.rackPath()).st_ino;

    const auto result = rack.run({"0", "ce1=22"});

    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "NimboBoardSim: " + rack.rackPath() + " is read-only, and the rack saves to it\n");
    EXPECT_EQ(rack.rackText(), before);
    EXPECT_EQ(statOf(rack.rackPath()).st_ino, inode) << "replaced";
    EXPECT_TRUE(rack.i2cTrace().empty());
}

// Root may replace another user's rack file, but the file stays theirs.
TEST(RackFile, RootsSavesKeepTheFilesOwner)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    const SimRack rack(kOneOpal);
    ASSERT_EQ(::chown(rack.rackPath().c_str(), 4242, 4243), 0);
    const std::string before = rack.rackText();

    const auto result = rack.run({"0", "ce1=22"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(rack.rackText(), before) << "saved";
    EXPECT_EQ(statOf(rack.rackPath()).st_uid, 4242U);
    EXPECT_EQ(statOf(rack.rackPath()).st_gid, 4243U);
}

// As the rack's page says: a link to a missing rack file gets the default
// rack where it points, and stays a link.
TEST(RackFile, ALinkToAMissingFileGetsTheDefaultRackWhereItPoints)
{
    const TempDir dir;
    const std::string link = dir.file("r.json");
    std::filesystem::create_symlink("state/rack.json", link);

    const auto result = runSim({{"NIMBO_SIM_RACK", link}}, {"-s"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, defaultScan);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("state/rack.json")));
    EXPECT_EQ(runSim({{"NIMBO_SIM_RACK", link}}, {"-s"}).out, defaultScan) << "the made file reads";
}
}  // namespace
