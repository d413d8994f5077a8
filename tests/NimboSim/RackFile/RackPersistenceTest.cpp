// The rack file on disk: created when missing, locked while in use, written
// back atomically by the call that changes a board, never touched when
// malformed.
#include "Rack.h"
#include "Json/RackError.h"
#include "RackFile/RackFile.h"
#include "RackTestSupport.h"
#include "Kernel/SimOs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

namespace nimbosim
{
namespace
{
using test::I2cClient;
using test::outcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Binary mode keeps the bytes exact for comparison with kRackText. A path that cannot be opened
// gives an empty string, not an error.
std::string readBytes(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Truncates what was there. The stream closes on return, so the whole text is in the file before a
// test opens the rack.
void writeText(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary);
    file << text;
}

// Hand-written, compact: a rewrite would look different.
const std::string kRackText =
    R"({"host": {"i2cBuses": [1], "revision": "a02082"}, "boards": [{"bus": 1, "id": 3, "type": "BERYL"}], )"
    R"("faults": [{"op": "write", "register": 99, "error": "EIO"}]})";

class RackPersistenceTest : public ::testing::Test
{
protected:
    RackPersistenceTest() { writeText(path, kRackText); }

    // The order of these two members matters: path is built from dir, and both exist before the
    // constructor's body writes the file.
    test::TempDir dir;
    const std::filesystem::path path = dir / "rack.json";
};

TEST_F(RackPersistenceTest, AMissingFileIsCreatedFromTheDefaultRack)
{
    // Neither folder is made here, so fromFile has to create the missing parents as well as the
    // file.
    const auto nested = dir / "state" / "nimboboard" / "rack.json";
    {
        Rack rack = Rack::fromFile(nested);
        EXPECT_EQ(rack.board(1, 2).typeByte(), 0x86);
    }

    // The rack is gone by now. Comparing parsed values instead of text leaves the layout of a
    // created file open.
    const auto written = parseRackConfig(readBytes(nested), "written");
    EXPECT_EQ(written.boards, defaultRackConfig().boards);
    EXPECT_EQ(written.host, defaultRackConfig().host);
    EXPECT_THAT(test::TempDir::names(nested.parent_path()), ElementsAre("rack.json", "rack.json.lock"));
}

TEST_F(RackPersistenceTest, ASecondHolderFailsAtOnceUntilTheFirstIsGone)
{
    {
        Rack first = Rack::fromFile(path);
        try
        {
            // Both holders live in this one process, so the lock has to conflict between two opens
            // of the same process. A classic fcntl record lock belongs to the process and would
            // not by itself stop the second one.
            Rack second = Rack::fromFile(path);
            FAIL() << "second holder got the rack";
        }
        catch (const RackInUseError& error)
        {
            EXPECT_EQ(std::string(error.what()), path.string() + " is in use by another process");
        }
    }
    EXPECT_NO_THROW(Rack again = Rack::fromFile(path));
}

TEST_F(RackPersistenceTest, AMalformedFileIsRefusedAndLeftAsItWas)
{
    const std::string malformed = "{\"boards\": [\n  {\"bus\": 1, \"id\": 0, \"tpye\": \"OPAL\"}\n]}";
    writeText(path, malformed);

    for (int attempt = 0; attempt < 2; ++attempt)  // the lock is let go each time
    {
        try
        {
            Rack rack = Rack::fromFile(path);
            FAIL() << "accepted";
        }
        catch (const RackFileError& error)
        {
            // Line and column count from 1 and point at the opening quote of the key: on the
            // second line, two spaces and `{"bus": 1, "id": 0, ` take columns 1 to 22, so "tpye"
            // starts at 23.
            EXPECT_EQ(std::string(error.what()), path.string() + ":2:23: unknown key \"tpye\"");
        }
    }
    EXPECT_EQ(readBytes(path), malformed);
    EXPECT_THAT(dir.names(), ElementsAre("rack.json", "rack.json.lock"));
}

TEST_F(RackPersistenceTest, BoardChangesAreWrittenBackByTheTransferThatMakesThem)
{
    {
        Rack rack = Rack::fromFile(path);
        // The binding comes before the client, whose constructor already opens /dev/i2c-1 through
        // the seam, and outlives it, so the client's close still goes through the binding.
        SeamBinding binding(rack.kernel());
        I2cClient client(1, 0x13);
        // The board on bus 1 with id 3 is reached at address 0x13. Of the six bytes, the first two
        // fill the first two fields of the CeRecord expected below and the other four fill its
        // array.
        client.write(18, {0x1F, 0x8F, 0x17, 0x18, 0x19, 0x1C});
        EXPECT_FALSE(rack.isDirty()) << "saved before the transfer returned";
        // Read while the rack is still alive, so a save made only by its destructor would come too
        // late for these checks.
        const auto written = parseRackConfig(readBytes(path), "written");
        EXPECT_EQ(written.boards.at(0).settings.ce0, (CeRecord{0x1F, 0x8F, {0x17, 0x18, 0x19, 0x1C}}));
        // An assertion, not an expectation, because the next lines dereference both values.
        ASSERT_TRUE(written.hostAsRead && written.faultsAsRead);
        // The sections no transfer touched keep their members and order from kRackText; just the
        // spacing differs, with a two-space indent and spaces inside the braces.
        EXPECT_EQ(*written.hostAsRead, R"(  "host": { "i2cBuses": [1], "revision": "a02082" })");
        EXPECT_EQ(*written.faultsAsRead, R"(  "faults": [{ "op": "write", "register": 99, "error": "EIO" }])");
    }
    // The spare copy the write-back keeps beside the file goes with the rack.
    EXPECT_THAT(dir.names(), ElementsAre("rack.json", "rack.json.lock")) << "no temporary file left";
}

TEST_F(RackPersistenceTest, TransfersThatChangeNothingLeaveTheFileUntouched)
{
    Rack rack = Rack::fromFile(path);
    SeamBinding binding(rack.kernel());
    {
        // The inner scope closes the descriptor before the checks, so the close is covered as well
        // as the transfers.
        I2cClient client(1, 0x13);
        client.read(16, 32);
        client.write(18, client.read(18, 6));  // what it holds already
        client.write(17, std::vector<std::uint8_t>(32, 0));
    }

    EXPECT_FALSE(rack.isDirty());
    EXPECT_EQ(readBytes(path), kRackText);
}

TEST_F(RackPersistenceTest, ChangesAreWrittenBackWhenTheRackGoesAndReadNextTime)
{
    {
        // Neither a transfer nor save() follows the update, so the file has to be brought up to
        // date by the time the rack is destroyed at the end of this scope.
        Rack rack = Rack::fromFile(path);
        rack.updateBoard(1, 3, [](BoardState& board) { board.identity.mode = kModeBootloader; });
    }
    EXPECT_THAT(readBytes(path), HasSubstr(R"("mode": "bootloader")"));

    // A second rack starts from the file alone, which shows that the written mode is also
    // understood when read.
    Rack next = Rack::fromFile(path);
    EXPECT_EQ(next.board(1, 3).identity.mode, kModeBootloader);
}

// The program ignores what close() says, so the transfer itself fails: the
// program reports its own error instead of a success.
TEST_F(RackPersistenceTest, AChangeThatCannotBeSavedFailsItsTransferAndIsTriedAgain)
{
    Rack rack = Rack::fromFile(path);
    SeamBinding binding(rack.kernel());
    // A directory where the file was: the rename cannot replace it (this
    // holds for root too, unlike a read-only directory).
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    // The entry makes the directory non-empty, so a plain remove cannot clear it either;
    // remove_all below does.
    std::filesystem::create_directory(path / "keep");

    // A bare descriptor is used because I2cClient::write expects every transfer to succeed, and
    // this one must fail.
    int fd = NimboOsOpen("/dev/i2c-1", O_RDWR);
    NimboOsIoctlValue(fd, I2C_SLAVE, 0x13);
    const auto failed = test::smbusWrite(fd, 21, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(failed.result, -1);
    EXPECT_EQ(failed.error, EIO);
    EXPECT_EQ(test::smbusRead(fd, 16, 32).result, 0) << "a call that changes nothing still answers";
    EXPECT_EQ(NimboOsClose(fd), 0);
    // The change outlives the failed transfer in memory, and the close above returned 0 although
    // it is still unsaved.
    EXPECT_TRUE(rack.isDirty());
    EXPECT_TRUE(rack.hasFailedSave());
    EXPECT_THAT(rack.lastSaveError(), HasSubstr(path.string()));
    EXPECT_THAT(dir.names(), ElementsAre("rack.json", "rack.json.lock")) << "no temporary file left";

    std::filesystem::remove_all(path);
    // With the obstacle gone, opening and closing the device is enough to bring the pending save
    // about; no new transfer is needed.
    fd = NimboOsOpen("/dev/i2c-1", O_RDWR);
    EXPECT_EQ(NimboOsClose(fd), 0);
    EXPECT_FALSE(rack.isDirty());
    // The last of the eight bytes sent by the transfer that returned -1 has reached the file.
    EXPECT_EQ(parseRackConfig(readBytes(path), "written").boards.at(0).settings.specific.bytes[7], 8);
}

TEST_F(RackPersistenceTest, OnlyARegularFileIsARackFile)
{
    const auto fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    try
    {
        // Opening a FIFO for reading normally blocks until someone opens it for writing. Nobody
        // does here, so a blocking open would hang the test.
        Rack rack = Rack::fromFile(fifo);  // must not wait for a writer
        FAIL() << "a FIFO was read";
    }
    catch (const RackError& error)
    {
        EXPECT_EQ(std::string(error.what()), fifo.string() + ": not a regular file");
    }
    EXPECT_THROW(Rack::fromFile(dir.path()), RackError);
}

TEST_F(RackPersistenceTest, WritingBackThroughALinkReplacesTheFileItNames)
{
    std::filesystem::create_directory(dir / "real");
    std::filesystem::rename(path, dir / "real" / "rack.json");
    // The relative target is resolved from the folder holding the link, not from the working
    // directory.
    std::filesystem::create_symlink("real/rack.json", path);
    {
        Rack rack = Rack::fromFile(path);
        rack.updateBoard(1, 3, [](BoardState& board) { board.identity.revision = 9; });
        rack.save();
        // The first rack came in through the link and this one uses the real name, so the lock
        // must follow the resolved file.
        EXPECT_THROW(Rack::fromFile(dir / "real" / "rack.json"), RackInUseError) << "one lock for both names";
    }
    // A rename onto the link's own name would have put a regular file in its place and left the
    // real one stale.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(parseRackConfig(readBytes(dir / "real" / "rack.json"), "written").boards.at(0).identity.revision, 9);
    EXPECT_THAT(test::TempDir::names(dir / "real"), ElementsAre("rack.json", "rack.json.lock"));
}

TEST_F(RackPersistenceTest, WhatAKilledWriterLeftIsRemovedAtTheStart)
{
    writeText(dir / ".rack.json.new", "{\"boards\": [");
    // The rack is still alive at the check, so the leftover must go when the file is opened, not
    // when the rack is destroyed.
    Rack rack = Rack::fromFile(path);
    EXPECT_THAT(dir.names(), ElementsAre("rack.json", "rack.json.lock"));
}

// Saving puts a new file in place of the old one, so the mode has to be carried over; 0640 differs
// from the 0644 that the common umask of 022 would give.
TEST_F(RackPersistenceTest, WriteBackKeepsTheFilesPermissions)
{
    ::chmod(path.c_str(), 0640);
    Rack rack = Rack::fromFile(path);
    rack.updateBoard(1, 3, [](BoardState& board) { board.identity.revision = 9; });

    rack.save();

    struct stat info
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0640U);
}

// A rack file its runner may not replace is refused before the rack is
// made, for root and for a user; the cases of a user are run by root as
// nobody (65534), or skipped for a runner who cannot become another.
struct ReplaceableCase
{
    const char* name;
    bool asNobody;
    // Runs in the test process under its own user, before the child starts, and sets the owner and
    // mode of the rack file.
    std::function<void(const std::filesystem::path&)> prepare;
    const char* refusal;  // after the path; empty: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReplaceableCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ReplaceableCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from ::testing::Test, so just the parameter interface is added;
// TestWithParam would bring in Test a second time.
class RackFileOwnership : public RackPersistenceTest, public ::testing::WithParamInterface<ReplaceableCase>
{
};

// The folder is opened to all users so that the file's own mode and owner decide the outcome. The
// child reports its result on stderr, where EXPECT_EXIT matches it.
TEST_P(RackFileOwnership, DecidesWhetherTheRackMayReplaceTheFile)
{
    const auto& c = GetParam();
    if (c.asNobody && ::geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to run as another user";
    }
    ::chmod(dir.path().c_str(), 0777);
    c.prepare(path);
    const std::string before = readBytes(path);
    const std::string expected = *c.refusal == '\0' ? "accepted" : path.string() + c.refusal;

    // The identity is given up in a child process, since a full change to nobody cannot be undone;
    // the test process keeps its own for the later cases.
    EXPECT_EXIT(
        {
            if (c.asNobody && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
            {
                // The group changes first, because without root's user id it no longer could. Code
                // 3 keeps a failed change from passing as a result.
                std::_Exit(3);
            }
            try
            {
                Rack rack = Rack::fromFile(path);
                // stderr is unbuffered, so the text gets out although _Exit flushes nothing.
                std::fputs("accepted", stderr);
            }
            catch (const RackError& error)
            {
                std::fputs(error.what(), stderr);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^" + expected + "$");
    EXPECT_EQ(readBytes(path), before);
}

const auto kReadOnly = " is read-only, and the rack saves to it";
// Root passes the kernel's permission checks whatever the mode, so the first two cases show that
// the mode itself is looked at: 0444 is refused, while 0400 | 0020 = 0420, with the group's write
// bit alone, is accepted.
const ReplaceableCase kReplaceableCases[] = {
    {"NoWriteBitForRoot", false, [](const auto& file) { ::chmod(file.c_str(), 0444); }, kReadOnly},
    {"AWriteBitForRoot", false, [](const auto& file) { ::chmod(file.c_str(), 0400 | 0020); }, ""},
    {"AUsersOwnFile", true, [](const auto& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }, ""},
    {"AUsersOwnFileWithoutWriteBit", true,
     [](const auto& file) {
         // Owning the file is not enough: nobody could restore the write bit, yet the rack is
         // refused while it is missing.
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         ::chmod(file.c_str(), 0444);
     },
     kReadOnly},
    {"AnotherUsersFile", true, [](const auto& file) { ::chmod(file.c_str(), 0644); }, kReadOnly},
    {"AnotherUsersFileAllMayWrite", true, [](const auto& file) { ::chmod(file.c_str(), 0666); },
     " belongs to another user, and saving would make it yours"},
};

// caseName makes the name field part of the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, RackFileOwnership, ::testing::ValuesIn(kReplaceableCases), test::caseName);

// A file made read-only while the rack runs is not replaced either: the
// save fails, and saves again once it may be written.
TEST_F(RackPersistenceTest, AFileMadeReadOnlyWhileInUseIsNotReplaced)
{
    Rack rack = Rack::fromFile(path);
    ::chmod(path.c_str(), 0444);
    // The update itself does not throw; the mode is reported by the save that follows.
    rack.updateBoard(1, 3, [](BoardState& board) { board.identity.revision = 9; });

    EXPECT_THAT([&] { rack.save(); },
                ::testing::ThrowsMessage<RackError>(path.string() + " is read-only, and the rack saves to it"));
    EXPECT_EQ(readBytes(path), kRackText);
    // The refused change stays pending, which lets the second save() write it without another
    // update.
    EXPECT_TRUE(rack.isDirty());

    ::chmod(path.c_str(), 0644);
    rack.save();
    EXPECT_EQ(parseRackConfig(readBytes(path), "written").boards.at(0).identity.revision, 9);
}

TEST_F(RackPersistenceTest, ABoardCannotBeMovedByAnUpdate)
{
    Rack rack = Rack::fromFile(path);

    // The callback's edit must not survive the exception: the board is still found under id 3
    // below, and nothing is left to save.
    EXPECT_THROW(rack.updateBoard(1, 3, [](BoardState& board) { board.id = 4; }), std::invalid_argument);
    EXPECT_THROW(rack.updateBoard(1, 9, [](BoardState&) {}), std::out_of_range);
    EXPECT_EQ(rack.board(1, 3).id, 3U);
    EXPECT_FALSE(rack.isDirty());
}

}  // namespace
}  // namespace nimbosim
