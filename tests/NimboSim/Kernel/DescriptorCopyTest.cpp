// Copies of rack descriptors (dup, dup2, dup3, F_DUPFD): one open file under
// several numbers, as the kernel keeps it, and real descriptors put onto
// rack numbers.
#include "Kernel/SimOs.h"
#include "Rack.h"
#include "RackTestSupport.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>

namespace nimbosim
{
namespace
{
using test::outcome;
using test::smbusRead;

// Copies rack descriptors in several ways, on a rack with one board, and checks which effects
// belong to the shared open file and which to each number. The tests mix seam calls, which report
// a failure through errno, with direct Kernel calls, which return a negative errno. The trace is
// their common evidence: "i2c-1 close" may appear in it only when the last number of a file goes.
// Plain system calls with a leading :: show that the same numbers are also taken, replaced and
// given back in the process.
constexpr const char* kRack = R"({"host": {"revision": "a02082"}, "boards": [{"bus": 1, "id": 3, "type": "BERYL"}]})";

class DescriptorCopyTest : public ::testing::Test
{
protected:
    // /dev/i2c-1 with the BERYL at 0x13 chosen, close-on-exec.
    int openBoard()
    {
        const int fd = NimboOsOpen("/dev/i2c-1", O_RDWR | O_CLOEXEC);
        EXPECT_EQ(NimboOsIoctlValue(fd, I2C_SLAVE, 0x13), 0);
        return fd;
    }
    // Counts only since the last clearTrace(), so a test that clears the trace also restarts this
    // count.
    long closes() const { return std::ranges::count(rack.trace(), std::string("i2c-1 close")); }

    // Must stay ahead of the binding and the reference, which both use its kernel; members are
    // destroyed in reverse order, so the binding ends first.
    Rack rack = Rack::fromJson(kRack);
    SeamBinding binding{rack.kernel()};
    Kernel& kernel = rack.kernel();
};

struct CopyCase
{
    const char* name;
    // A copy of fd; spare is a real descriptor of the test's the copy may
    // take the number of.
    std::function<int(Kernel&, int fd, int spare)> copy;
    // True when the copy must land on spare's number.
    bool onSpare;
    // Expected F_GETFD answer of the copy. The original is opened close-on-exec, so a wrongly
    // inherited flag shows in the cases that expect 0.
    int descriptorFlags;
    // Smallest number the copy may get; 0 allows any.
    int lowest = 0;
};

class DescriptorCopies : public DescriptorCopyTest, public ::testing::WithParamInterface<CopyCase>
{
};

// The copy reaches the board the original chose, keeps the file open after
// the original's close, shares its status flags and has its own FD_CLOEXEC;
// the file closes once, with its last number.
TEST_P(DescriptorCopies, NameTheOneOpenFile)
{
    const CopyCase& c = GetParam();
    const int fd = openBoard();
    const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const int copy = c.copy(kernel, fd, spare);

    ASSERT_GE(copy, 0) << std::strerror(-copy);
    EXPECT_NE(copy, fd);
    EXPECT_EQ(copy == spare, c.onSpare);
    EXPECT_GE(copy, c.lowest);
    EXPECT_NE(::fcntl(copy, F_GETFD), -1) << "the number is taken in the process";
    EXPECT_EQ(kernel.fcntl(copy, F_GETFD, 0), c.descriptorFlags);
    EXPECT_EQ(kernel.fcntl(fd, F_GETFD, 0), FD_CLOEXEC) << "the original's own flag stays";
    // Only O_NONBLOCK is passed, yet the original must answer O_RDWR too: F_SETFL cannot change
    // the access mode.
    EXPECT_EQ(kernel.fcntl(copy, F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(kernel.fcntl(fd, F_GETFL, 0), O_RDWR | O_NONBLOCK) << "status flags are the file's";
    EXPECT_EQ(rack.openDescriptors(), 2U);

    EXPECT_EQ(NimboOsClose(fd), 0);
    EXPECT_EQ(closes(), 0) << "the copy keeps the file open";
    rack.clearTrace();
    // The copy never selects a slave itself, so 0x13 in the trace entry can only come from the
    // selection made through fd.
    EXPECT_EQ(smbusRead(copy, 16, 4).result, 0);
    EXPECT_THAT(rack.trace(), ::testing::Contains(::testing::StartsWith("i2c-1 0x13 read 16 #4 ")));
    EXPECT_EQ(NimboOsClose(copy), 0);
    EXPECT_EQ(closes(), 1);
    EXPECT_EQ(rack.openDescriptors(), 0U);
    EXPECT_EQ(::fcntl(copy, F_GETFD), -1) << "the last number is given back";
    // A copy on spare's number was closed along with that number; closing it again would hit a
    // number the test no longer owns.
    if (!c.onSpare)
    {
        ::close(spare);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DescriptorCopies,
    ::testing::Values(CopyCase{"Dup", [](Kernel& k, int fd, int) { return k.dup(fd); }, false, 0},
                      CopyCase{"FcntlDupfdFrom100", [](Kernel& k, int fd, int) { return k.fcntl(fd, F_DUPFD, 100); }, false,
                               0, 100},
                      CopyCase{"FcntlDupfdCloexec",
                               [](Kernel& k, int fd, int) { return k.fcntl(fd, F_DUPFD_CLOEXEC, 0); }, false,
                               FD_CLOEXEC},
                      CopyCase{"Dup2OntoARealFile", [](Kernel& k, int fd, int spare) { return k.dup2(fd, spare); },
                               true, 0},
                      CopyCase{"Dup3Cloexec",
                               [](Kernel& k, int fd, int spare) { return k.dup3(fd, spare, O_CLOEXEC); }, true,
                               FD_CLOEXEC}),
    test::caseName);

TEST_F(DescriptorCopyTest, CopiesShareTheFilesOffset)
{
    // A separate open with its own offset gives the reference bytes, so the test does not depend
    // on the text of the file.
    const int whole = NimboOsOpen("/proc/cpuinfo", O_RDONLY);
    std::array<char, 8> expected{};
    ASSERT_EQ(NimboOsRead(whole, expected.data(), expected.size()), 8);
    const int fd = NimboOsOpen("/proc/cpuinfo", O_RDONLY);
    const int copy = kernel.dup(fd);
    std::array<char, 8> got{};

    // This read moves the offset from 0 to 4 and the next one from 4 to 8; with separate offsets
    // the first four bytes would come twice.
    ASSERT_EQ(NimboOsRead(fd, got.data(), 4), 4);
    ASSERT_EQ(NimboOsRead(copy, got.data() + 4, 4), 4);

    EXPECT_EQ(got, expected);
    EXPECT_EQ(NimboOsLseek(copy, 0, SEEK_CUR), 8);
    for (const int open : {whole, fd, copy})
    {
        NimboOsClose(open);
    }
}

TEST_F(DescriptorCopyTest, Dup2OntoARackDescriptorClosesItsFile)
{
    const int board = openBoard();
    // A second open is a file of its own with no slave selected, which is why a read at 0x13
    // through this number later proves the replacement.
    const int other = NimboOsOpen("/dev/i2c-1", O_RDWR);
    rack.clearTrace();

    EXPECT_EQ(kernel.dup2(board, other), other);

    EXPECT_EQ(rack.trace(), std::vector<std::string>{"i2c-1 close"}) << "the one that stood at the number";
    EXPECT_EQ(smbusRead(other, 16, 4).result, 0) << "the number now names the board's file";
    EXPECT_THAT(rack.trace(), ::testing::Contains(::testing::StartsWith("i2c-1 0x13 read 16 #4 ")));
    EXPECT_EQ(rack.openDescriptors(), 2U);
    EXPECT_EQ(kernel.dup2(board, board), board) << "onto itself: nothing happens";
    // Unlike dup2, dup3 refuses equal numbers, and it takes no flag but O_CLOEXEC.
    EXPECT_EQ(kernel.dup3(board, board, 0), -EINVAL);
    EXPECT_EQ(kernel.dup3(board, other, O_NONBLOCK), -EINVAL);
    EXPECT_EQ(rack.openDescriptors(), 2U);
    NimboOsClose(board);
    NimboOsClose(other);
    // One close is from the dup2 above, the other from the last number of the board's file.
    EXPECT_EQ(closes(), 2);
}

// A real descriptor put onto a rack number ends that descriptor; a rack file
// put onto a real number closes the process's file there.
TEST_F(DescriptorCopyTest, RealAndRackDescriptorsReplaceEachOther)
{
    std::array<int, 2> pipe{};
    ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
    const int board = openBoard();
    const int copy = kernel.dup(board);

    EXPECT_EQ(kernel.dup2(pipe[0], board), board);
    EXPECT_EQ(closes(), 0) << "the copy still names the board's file";
    EXPECT_EQ(::write(pipe[1], "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(board, &byte, 1), 1) << "the number is the pipe's now";
    EXPECT_EQ(kernel.dup3(copy, pipe[1], O_CLOEXEC), pipe[1]);
    pollfd reader{pipe[0], POLLIN, 0};
    EXPECT_EQ(::poll(&reader, 1, 0), 1);
    // The single byte was read above, so no POLLIN stands beside POLLHUP.
    EXPECT_EQ(reader.revents, POLLHUP) << "the pipe's only writer was closed";
    // A bad source must leave the target alone: copy and pipe[1] are still the two rack numbers.
    EXPECT_EQ(kernel.dup2(-1, copy), -EBADF);
    EXPECT_EQ(rack.openDescriptors(), 2U);

    // Both numbers name the board's file, so only the second close ends it. board and pipe[0] are
    // real descriptors by now and go back through ::close.
    NimboOsClose(copy);
    NimboOsClose(pipe[1]);
    EXPECT_EQ(closes(), 1);
    ::close(board);
    ::close(pipe[0]);
}

}  // namespace
}  // namespace nimbosim
