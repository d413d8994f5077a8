// The write-back's own parts: the formatter that reuses the text of boards
// that have not changed, and the replacer that swaps a spare copy in for the
// file, and what a killed writer leaves.
#include "RackFile/FileUtil.h"
#include "RackFile/RackError.h"
#include "RackFile/RackFile.h"
#include "RackTestSupport.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace nimbosim
{
namespace
{
using ::testing::AnyOf;
using ::testing::ElementsAre;

// Reads the file in one go. A file that is missing or empty gives an empty string, so a comparison
// fails on the text and not on an exception.
std::string readText(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// One formatter lives through all the steps while the config changes under it. Each step compares
// its text with that of formatRackConfig, which is handed no formatter and so serves as the
// reference.
TEST(RackFileFormatterTest, ReusedTextIsTheTextOfTheRackAsItIsNow)
{
    RackConfig config = defaultRackConfig();
    RackFileFormatter formatter;
    // The text is dropped: the call gives the formatter something to reuse. Without it the first
    // comparison would start from nothing.
    formatter.format(config);

    config.boards[2].bootloader.program.flash.write(0x4100, std::vector<std::uint8_t>(256, 0xA5));
    EXPECT_EQ(formatter.format(config), formatRackConfig(config)) << "a flash written";
    config.boards[2].slave->identity.mode = kModeBootloader;
    EXPECT_EQ(formatter.format(config), formatRackConfig(config)) << "a slave switched";
    const std::uint8_t ce0Used = config.boards[0].settings.ce0.used;
    // Flipping the lowest bit changes the value whatever it was before.
    config.boards[0].settings.ce0.used = ce0Used ^ 0x01U;
    config.boards[3].bootloader.program.valid = false;
    EXPECT_EQ(formatter.format(config), formatRackConfig(config)) << "two boards changed";
    // Board 0 goes back to an earlier state while board 3 stays changed, so text kept from the
    // step before would be wrong for board 0.
    config.boards[0].settings.ce0.used = ce0Used;
    EXPECT_EQ(formatter.format(config), formatRackConfig(config)) << "a change undone";
}

// dir comes first because path and spare are built from it, and members are initialised in the
// order of their declaration.
class FileReplacerTest : public ::testing::Test
{
protected:
    test::TempDir dir;
    std::filesystem::path path = dir / "rack.json";
    std::filesystem::path spare = dir / ".rack.json.new";
};

TEST_F(FileReplacerTest, ReplacesAgainAndAgainThroughOneSpare)
{
    writeFileAtomically(path, "0");
    ::chmod(path.c_str(), 0640);
    {
        // The inner block ends the replacer's life before the last checks, which look for what its
        // destructor leaves.
        FileReplacer replacer(path);
        replacer.replace("first, longer");
        EXPECT_EQ(readText(path), "first, longer");
        EXPECT_EQ(readText(spare), "0") << "the version before is the spare";
        replacer.replace("2nd");
        EXPECT_EQ(readText(path), "2nd");
        EXPECT_EQ(readText(spare), "first, longer");
        struct stat info
        {
        };
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640U) << "the file's permissions";
        // The replacer stays usable after this: the next replace has to do without an existing
        // spare.
        replacer.removeSpare();
        EXPECT_THAT(dir.names(), ElementsAre("rack.json"));
        replacer.replace("third");
    }
    EXPECT_EQ(readText(path), "third");
    EXPECT_THAT(dir.names(), ElementsAre("rack.json")) << "the spare goes with the replacer";
}

// A spare that another name links to is not written through.
TEST_F(FileReplacerTest, ASpareWithAnotherNameIsLeftAlone)
{
    writeFileAtomically(path, "0");
    FileReplacer replacer(path);
    replacer.replace("1");
    std::filesystem::create_hard_link(spare, dir / "kept");

    // Both spare and "kept" name the file holding "0", so writing "2" into it in place would
    // change "kept" as well.
    replacer.replace("2");

    EXPECT_EQ(readText(dir / "kept"), "0");
    EXPECT_EQ(readText(path), "2");
}

TEST_F(FileReplacerTest, ADirectoryInTheFilesPlaceIsAFailureThatLeavesNoSpare)
{
    writeFileAtomically(path, "0");
    FileReplacer replacer(path);
    replacer.replace("1");
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);

    // The replacer is still alive at the next check, so the failing call itself has to clear the
    // spare that replace("1") left.
    EXPECT_THROW(replacer.replace("2"), RackError);
    EXPECT_THAT(dir.names(), ElementsAre("rack.json"));
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

// A writer killed at any moment leaves the file with one whole version.
TEST_F(FileReplacerTest, AKilledWriterLeavesAWholeVersion)
{
    // The versions differ in letter and in length, so a mixture or a cut copy equals neither.
    const std::string a(300'000, 'a');
    const std::string b(200'000, 'b');
    writeFileAtomically(path, a);
    unsigned seed = 4711;
    for (int run = 0; run < 20; ++run)
    {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            // The loop has no end and the child goes by SIGKILL, so no destructor runs and a spare
            // may stay behind.
            FileReplacer replacer(path);
            for (int i = 0;; ++i)
            {
                replacer.replace(i % 2 == 0 ? b : a);
            }
        }
        seed = seed * 1103515245U + 12345U;
        // The fixed seed gives the same delays in every execution, from 0 to 19999 microseconds;
        // the first is 15560.
        std::this_thread::sleep_for(std::chrono::microseconds((seed >> 8) % 20'000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);

        const std::string text = readText(path);
        ASSERT_TRUE(text == a || text == b) << "a file of " << text.size() << " bytes after run " << run;
        removeStaleTemporaries(path);
    }
}

}  // namespace
}  // namespace nimbosim
