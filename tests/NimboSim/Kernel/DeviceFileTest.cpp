// The rack's file layer and the seam: descriptors, the answers of files to
// operations they do not support, and poll() on rack and real descriptors.
#include "Kernel/DeviceFile.h"
#include "Kernel/KernelNumber.h"
#include "Rack.h"
#include "RackTestSupport.h"
#include "Kernel/SimOs.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string_view>
#include <thread>

namespace nimbosim
{
namespace
{
using test::I2cClient;
using test::outcome;
using namespace std::chrono_literals;

// Drives the rack's descriptors through the NimboOs calls and compares results and errno with what
// Linux answers, first with a rack bound and then without one. A small test device at
// /sys/test/edge becomes ready only when a test triggers it, so that a wait in poll can be
// watched, ended or cancelled from another thread. The rack owns the device node; the fixture
// keeps a plain pointer to it and reaches the most recently opened file through that. Separate
// tests cover the rule of one bound rack at a time and the strict reading of device numbers.
constexpr const char* kBerylRack = R"({"host": {"revision": "a02082"}, "boards": [{"bus": 1, "id": 3, "type": "BERYL"}]})";

// A file whose only event comes later and from outside (as a GPIO edge
// will): POLLPRI once triggered, until it is read. Triggered under the
// kernel's lock, as a model would be.
class EdgeFile final : public OpenFile
{
public:
    using OpenFile::OpenFile;

    // POLLERR comes along with POLLPRI, and poll reports it even to a caller that asked for
    // POLLPRI alone.
    short pollEvents() override { return m_pending ? POLLPRI | POLLERR : 0; }
    // Takes the event back and delivers no bytes; the buffer is not touched, so any length will
    // do.
    ssize_t read(std::span<std::byte>, IoCall&) override
    {
        m_pending = false;
        return 0;
    }

    // Sets a plain bool that a polling thread may be reading, hence the need for the lock. It
    // wakes nobody by itself.
    void trigger() { m_pending = true; }

private:
    bool m_pending = false;
};

// Makes a new file for each open and remembers the latest, so a test can trigger the file behind
// its descriptor.
class EdgeNode final : public DeviceNode
{
public:
    OpenResult open(std::string_view, int flags) override
    {
        auto file = std::make_unique<EdgeFile>(flags);
        // Taken before the move below, which leaves the unique_ptr empty.
        last = file.get();
        return {std::move(file)};
    }

    // Null until the first open and replaced by each later one. The node does not own the file, so
    // use the pointer only while its descriptor is open.
    EdgeFile* last = nullptr;
};

class DeviceFileTest : public ::testing::Test
{
protected:
    DeviceFileTest()
    {
        auto node = std::make_unique<EdgeNode>();
        // The raw pointer has to be taken before the rack becomes the owner.
        edges = node.get();
        rack.addDevice("/sys/test/edge", std::move(node));
    }

    Rack rack = Rack::fromJson(kBerylRack);
    SeamBinding binding{rack.kernel()};
    EdgeNode* edges = nullptr;
};

TEST_F(DeviceFileTest, RackDescriptorsAreRealDescriptorsOfTheProcess)
{
    const int rackFd = NimboOsOpen("/dev/i2c-1", O_RDWR);
    ASSERT_GE(rackFd, 0);
    // Opened while rackFd is held: if the rack's number were not reserved in the process, the
    // system could hand out the same one here.
    const int realFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    EXPECT_NE(realFd, rackFd);
    EXPECT_NE(::fcntl(rackFd, F_GETFD), -1) << "the number is taken in the process";
    EXPECT_EQ(rack.openDescriptors(), 1U);

    ::close(realFd);
    EXPECT_EQ(NimboOsClose(rackFd), 0);
    EXPECT_EQ(rack.openDescriptors(), 0U);
    EXPECT_EQ(outcome(NimboOsClose(rackFd)), -EBADF);
}

TEST_F(DeviceFileTest, UnknownPathsAndDescriptors)
{
    EXPECT_EQ(outcome(NimboOsOpen("/dev/null", O_RDWR)), -ENOENT) << "the rack serves only its own files";
    EXPECT_EQ(outcome(NimboOsOpen("/dev/kmem", O_RDWR)), -ENOENT);

    // A valid descriptor for the system but not one of the rack's. Since the rack refuses to close
    // it, the test does so itself.
    const int unknown = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    char byte = 0;
    EXPECT_EQ(outcome(static_cast<int>(NimboOsRead(unknown, &byte, 1))), -EBADF);
    EXPECT_EQ(outcome(static_cast<int>(NimboOsWrite(unknown, &byte, 1))), -EBADF);
    EXPECT_EQ(outcome(NimboOsIoctl(unknown, 0, nullptr)), -EBADF);
    EXPECT_EQ(outcome(NimboOsFcntl(unknown, F_GETFL, 0)), -EBADF);
    EXPECT_EQ(outcome(NimboOsClose(unknown)), -EBADF);
    ::close(unknown);
}

// What Linux answers for operations a file does not have.
TEST_F(DeviceFileTest, UnsupportedOperationsAnswerAsTheKernelDoes)
{
    const int i2c = NimboOsOpen("/dev/i2c-1", O_RDWR);
    const int cpuinfo = NimboOsOpen("/proc/cpuinfo", O_RDONLY);
    std::byte buffer[4];
    termios attributes{};
    const sockaddr address{};
    int value = 1;

    EXPECT_EQ(outcome(static_cast<int>(NimboOsRead(i2c, buffer, sizeof buffer))), -EINVAL);
    EXPECT_EQ(outcome(static_cast<int>(NimboOsWrite(i2c, buffer, sizeof buffer))), -EINVAL);
    EXPECT_EQ(outcome(static_cast<int>(NimboOsLseek(i2c, 0, SEEK_SET))), -ESPIPE);
    EXPECT_EQ(outcome(NimboOsTcgetattr(i2c, &attributes)), -ENOTTY);
    EXPECT_EQ(outcome(NimboOsTcsetattr(i2c, TCSANOW, &attributes)), -ENOTTY);
    EXPECT_EQ(outcome(NimboOsBind(i2c, &address, sizeof address)), -ENOTSOCK);
    EXPECT_EQ(outcome(NimboOsSetsockopt(i2c, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value)), -ENOTSOCK);
    EXPECT_EQ(NimboOsMmap(nullptr, 4096, PROT_READ, MAP_SHARED, i2c, 0), MAP_FAILED);
    // mmap signals failure by its pointer, so errno is checked directly, before another call can
    // change it.
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(outcome(NimboOsIoctl(cpuinfo, 0x5401, nullptr)), -ENOTTY);
    EXPECT_EQ(outcome(static_cast<int>(NimboOsWrite(cpuinfo, buffer, 1))), -EBADF) << "opened read-only";
    EXPECT_EQ(outcome(NimboOsSocket(AF_BLUETOOTH, SOCK_RAW, 0)), -EAFNOSUPPORT);

    NimboOsClose(i2c);
    NimboOsClose(cpuinfo);
}

TEST_F(DeviceFileTest, FileStatusAndDescriptorFlags)
{
    const int fd = NimboOsOpen("/dev/i2c-1", O_RDWR | O_CLOEXEC);

    // O_CLOEXEC is missing from this answer because it belongs to the descriptor, and F_GETFD
    // reports it below.
    EXPECT_EQ(NimboOsFcntl(fd, F_GETFL, 0), O_RDWR);
    // O_WRONLY is ignored here, not refused: the call succeeds and the file stays O_RDWR.
    EXPECT_EQ(NimboOsFcntl(fd, F_SETFL, O_NONBLOCK | O_WRONLY), 0);
    EXPECT_EQ(NimboOsFcntl(fd, F_GETFL, 0), O_RDWR | O_NONBLOCK) << "the access mode stays";
    EXPECT_EQ(NimboOsFcntl(fd, F_GETFD, 0), FD_CLOEXEC);
    EXPECT_EQ(NimboOsFcntl(fd, F_SETFD, 0), 0);
    EXPECT_EQ(NimboOsFcntl(fd, F_GETFD, 0), 0);
    EXPECT_EQ(outcome(NimboOsFcntl(fd, -1, 0)), -EINVAL) << "no such command";
    NimboOsClose(fd);
}

TEST_F(DeviceFileTest, NullBuffersAreFaults)
{
    const int fd = NimboOsOpen("/proc/cpuinfo", O_RDONLY);

    EXPECT_EQ(outcome(NimboOsOpen(nullptr, O_RDONLY)), -EFAULT);
    EXPECT_EQ(outcome(static_cast<int>(NimboOsRead(fd, nullptr, 1))), -EFAULT);
    EXPECT_EQ(outcome(NimboOsPoll(nullptr, 1, 0)), -EFAULT);
    NimboOsClose(fd);
}

TEST_F(DeviceFileTest, PollReportsFilesWithoutPollAsReadyAtOnce)
{
    const int fd = NimboOsOpen("/dev/i2c-1", O_RDWR);
    pollfd entry{fd, POLLIN | POLLOUT, 0};

    // A timeout of -1 waits without limit, so the test ends only if the first look already finds
    // the file ready.
    EXPECT_EQ(NimboOsPoll(&entry, 1, -1), 1);
    EXPECT_EQ(entry.revents, POLLIN | POLLOUT);
    NimboOsClose(fd);
}

TEST_F(DeviceFileTest, PollWaitsForAFileThatBecomesReady)
{
    const int fd = NimboOsOpen("/sys/test/edge", O_RDONLY);
    // The pointer is read under the lock because open() writes it on the kernel's side.
    EdgeFile* edge = rack.kernel().locked([&] { return edges->last; });
    pollfd entry{fd, POLLPRI, 0};

    EXPECT_EQ(NimboOsPoll(&entry, 1, 10), 0) << "nothing yet: times out";

    // The waiter has its own pollfd, as entry is used again below. The limit of ten seconds turns
    // a missed event into a failed check instead of a hang.
    auto waiter = std::async(std::launch::async, [&] {
        pollfd waiting{fd, POLLPRI, 0};
        const int ready = NimboOsPoll(&waiting, 1, 10'000);
        return std::pair(ready, waiting.revents);
    });
    // The rack is usable while the other thread waits: it holds no lock.
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "the waiter waits";
    // A whole board read in the middle of the wait; it would be held up if the waiter kept the
    // lock.
    I2cClient(1, 0x13).read(16, 32);
    rack.kernel().locked([&] { edge->trigger(); });

    const auto [ready, revents] = waiter.get();
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(revents, POLLPRI | POLLERR);
    char byte = 0;
    NimboOsRead(fd, &byte, 1);
    EXPECT_EQ(NimboOsPoll(&entry, 1, 0), 0) << "reading clears it";
    NimboOsClose(fd);
}

TEST_F(DeviceFileTest, PollMixesRackAndRealDescriptors)
{
    const int edge = NimboOsOpen("/sys/test/edge", O_RDONLY);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
    // The entry with -1 is skipped and gets revents 0, so one entry of three counts as ready.
    pollfd entries[] = {{edge, POLLPRI, 0}, {pipeFds[0], POLLIN, 0}, {-1, POLLIN, 0}};

    // The edge is never triggered, so the call can return 1 only because of the byte already in
    // the pipe.
    EXPECT_EQ(NimboOsPoll(entries, 3, 1000), 1);
    EXPECT_EQ(entries[0].revents, 0);
    EXPECT_EQ(entries[1].revents, POLLIN);
    EXPECT_EQ(entries[2].revents, 0);

    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    NimboOsClose(edge);
}

// A thread blocked in poll() on a rack descriptor can be cancelled, and the
// rack works on afterwards: the wait holds no lock.
TEST_F(DeviceFileTest, ABlockedPollCanBeCancelled)
{
    const int fd = NimboOsOpen("/sys/test/edge", O_RDONLY);
    pthread_t thread{};
    // Captures nothing, so it converts to the function pointer pthread_create wants. It returns
    // null only if the poll comes back, which tells a normal end from PTHREAD_CANCELED.
    const auto body = [](void* arg) -> void* {
        pollfd entry{*static_cast<int*>(arg), POLLPRI, 0};
        NimboOsPoll(&entry, 1, -1);
        return nullptr;
    };
    // The thread reads this through a pointer, so it has to live until the join.
    int waitedFd = fd;
    ASSERT_EQ(pthread_create(&thread, nullptr, body, &waitedFd), 0);
    rack.kernel().awaitWaitingThreads(1);  // it is inside the wait, not before it

    ASSERT_EQ(pthread_cancel(thread), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);

    EXPECT_EQ(result, PTHREAD_CANCELED);
    // The count has to drop although the wait never returned normally.
    EXPECT_EQ(rack.kernel().waitingThreads(), 0U);
    EXPECT_EQ(NimboOsClose(fd), 0);
    const int i2c = NimboOsOpen("/dev/i2c-1", O_RDWR);
    EXPECT_GE(i2c, 0);
    NimboOsClose(i2c);
}

TEST(SeamBindingTest, OneRackAtATimeAndNothingAfterwards)
{
    Rack first = Rack::fromJson("{}");
    Rack second = Rack::fromJson("{}");
    {
        SeamBinding binding(first.kernel());
        // The refused binding must leave the first in place: the open below still gets ENOENT, a
        // bound rack's answer, and not ENODEV.
        EXPECT_THROW(SeamBinding{second.kernel()}, std::logic_error);
        EXPECT_EQ(outcome(NimboOsOpen("/dev/null", O_RDONLY)), -ENOENT);
    }
    // Not the real system: during a simulator's exit that could be a real
    // /dev/i2c-1.
    EXPECT_EQ(outcome(NimboOsOpen("/dev/null", O_RDONLY)), -ENODEV);
    // Number 0 is normally the process's own standard input, which must not be closed from here.
    EXPECT_EQ(outcome(NimboOsClose(0)), -ENODEV);
    EXPECT_EQ(NimboOsMmap(nullptr, 4096, PROT_READ, MAP_SHARED, 0, 0), MAP_FAILED);
    std::uint32_t word = 7;
    // With no rack bound the store is dropped, so word keeps its 7, and a load gives all ones
    // instead of the memory's content.
    NimboOsRegWrite(&word, 9);
    EXPECT_EQ(word, 7U);
    EXPECT_EQ(NimboOsRegRead(&word), 0xFFFFFFFFU);

    SeamBinding again(second.kernel());
    // The rack was built from an empty description, yet its bus device opens: it needs no board.
    const int fd = NimboOsOpen("/dev/i2c-1", O_RDWR);
    EXPECT_GE(fd, 0);
    NimboOsClose(fd);
}

TEST(SeamBindingTest, TheSeamTableWithoutARackFailsWithEnodev)
{
    const NimboOsOps_t& ops = simOsOps();
    EXPECT_EQ(ops.pOpen("/dev/i2c-1", O_RDWR, 0), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(ops.pClose(3), -1);
    EXPECT_EQ(errno, ENODEV);
}

// The numbers in device names: only the kernel's own spelling names a file,
// so "/dev/i2c-01" or "gpio+5" is no device.
TEST(KernelNumberTest, TakesOnlyTheKernelsSpelling)
{
    // The largest 32-bit unsigned value. One more, 4294967296, must be refused and not wrap round
    // to 0.
    constexpr unsigned kMax = 4294967295U;
    const struct
    {
        std::string_view digits;
        // Inclusive: with 999 here, "999" is taken and "1000" is not.
        unsigned max;
        std::optional<unsigned> number;
    } cases[] = {
        {"0", kMax, 0U},          {"7", kMax, 7U},         {"4294967295", kMax, kMax},
        {"999", 999, 999U},       {"1000", 999, {}},        {"4294967296", kMax, {}},
        {"", kMax, {}},           {"00", kMax, {}},         {"01", kMax, {}},
        {"-1", kMax, {}},         {"+1", kMax, {}},         {" 1", kMax, {}},
        {"1 ", kMax, {}},         {"1x", kMax, {}},         {"0x1", kMax, {}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(kernelNumber(c.digits, c.max), c.number) << '"' << c.digits << "\" at most " << c.max;
    }
}

}  // namespace
}  // namespace nimbosim
