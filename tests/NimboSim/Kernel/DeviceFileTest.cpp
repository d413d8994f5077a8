// The rack's file layer and the seam: descriptors, the answers of files to
// operations they do not support, and poll() on rack and real descriptors.
#include "Kernel/DeviceFile.h"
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
#include <thread>

namespace nimbosim
{
namespace
{
using test::I2cClient;
using test::outcome;
using namespace std::chrono_literals;

constexpr const char* kRack = R"({"host": {"revision": "a02082"}, "boards": [{"bus": 1, "id": 3, "type": "BERYL"}]})";

// A file whose only event comes later and from outside (as a GPIO edge
// will): POLLPRI once triggered, until it is read.
class EdgeFile final : public OpenFile
{
public:
    using OpenFile::OpenFile;

    short pollEvents() override { return m_pending ? POLLPRI | POLLERR : 0; }
    short wakeEvents() const override { return POLLPRI; }
    ssize_t read(std::span<std::byte>) override
    {
        m_pending = false;
        wake().clear();
        return 0;
    }

    // Called from a test thread without the rack's lock: only atomics and
    // the eventfd are touched.
    void trigger()
    {
        m_pending = true;
        wake().set();
    }

private:
    std::atomic<bool> m_pending{false};
};

class EdgeNode final : public DeviceNode
{
public:
    OpenResult open(int flags) override
    {
        auto file = std::make_unique<EdgeFile>(flags);
        last = file.get();
        return {std::move(file)};
    }

    std::atomic<EdgeFile*> last{nullptr};
};

class DeviceFileTest : public ::testing::Test
{
protected:
    DeviceFileTest()
    {
        auto node = std::make_unique<EdgeNode>();
        edges = node.get();
        rack.addDevice("/sys/test/edge", std::move(node));
    }

    Rack rack = Rack::fromJson(kRack);
    SeamBinding binding{rack};
    EdgeNode* edges = nullptr;
};

TEST_F(DeviceFileTest, RackDescriptorsAreRealDescriptorsOfTheProcess)
{
    const int rackFd = NimboOsOpen("/dev/i2c-1", O_RDWR);
    ASSERT_GE(rackFd, 0);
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
    EXPECT_EQ(outcome(NimboOsOpen("/dev/mem", O_RDWR)), -ENOENT);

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
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(outcome(NimboOsIoctl(cpuinfo, 0x5401, nullptr)), -ENOTTY);
    EXPECT_EQ(outcome(static_cast<int>(NimboOsWrite(cpuinfo, buffer, 1))), -EBADF) << "opened read-only";
    EXPECT_EQ(outcome(NimboOsSocket(PF_CAN, SOCK_RAW, 1)), -EAFNOSUPPORT);

    NimboOsClose(i2c);
    NimboOsClose(cpuinfo);
}

TEST_F(DeviceFileTest, FileStatusAndDescriptorFlags)
{
    const int fd = NimboOsOpen("/dev/i2c-1", O_RDWR | O_CLOEXEC);

    EXPECT_EQ(NimboOsFcntl(fd, F_GETFL, 0), O_RDWR);
    EXPECT_EQ(NimboOsFcntl(fd, F_SETFL, O_NONBLOCK | O_WRONLY), 0);
    EXPECT_EQ(NimboOsFcntl(fd, F_GETFL, 0), O_RDWR | O_NONBLOCK) << "the access mode stays";
    EXPECT_EQ(NimboOsFcntl(fd, F_GETFD, 0), FD_CLOEXEC);
    EXPECT_EQ(NimboOsFcntl(fd, F_SETFD, 0), 0);
    EXPECT_EQ(NimboOsFcntl(fd, F_GETFD, 0), 0);
    EXPECT_EQ(outcome(NimboOsFcntl(fd, F_DUPFD, 0)), -EINVAL);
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

    EXPECT_EQ(NimboOsPoll(&entry, 1, -1), 1);
    EXPECT_EQ(entry.revents, POLLIN | POLLOUT);
    NimboOsClose(fd);
}

TEST_F(DeviceFileTest, PollWaitsForAFileThatBecomesReady)
{
    const int fd = NimboOsOpen("/sys/test/edge", O_RDONLY);
    EdgeFile* edge = edges->last;
    pollfd entry{fd, POLLPRI, 0};

    EXPECT_EQ(NimboOsPoll(&entry, 1, 10), 0) << "nothing yet: times out";

    auto waiter = std::async(std::launch::async, [&] {
        pollfd waiting{fd, POLLPRI, 0};
        const int ready = NimboOsPoll(&waiting, 1, 10'000);
        return std::pair(ready, waiting.revents);
    });
    // The rack is usable while the other thread waits: it holds no lock.
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "the waiter waits";
    I2cClient(1, 0x13).read(16, 32);
    edge->trigger();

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
    pollfd entries[] = {{edge, POLLPRI, 0}, {pipeFds[0], POLLIN, 0}, {-1, POLLIN, 0}};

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
    struct Wait
    {
        int fd;
        std::atomic<bool> started{false};
    } wait{fd};
    pthread_t thread{};
    const auto body = [](void* arg) -> void* {
        auto* w = static_cast<Wait*>(arg);
        pollfd entry{w->fd, POLLPRI, 0};
        w->started = true;
        NimboOsPoll(&entry, 1, -1);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, nullptr, body, &wait), 0);
    while (!wait.started)
    {
        std::this_thread::yield();
    }

    ASSERT_EQ(pthread_cancel(thread), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);

    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(NimboOsClose(fd), 0);
    EXPECT_GE(NimboOsOpen("/dev/i2c-1", O_RDWR), 0);
}

TEST(SeamBindingTest, OneRackAtATimeAndLinuxAfterwards)
{
    Rack first = Rack::fromJson("{}");
    Rack second = Rack::fromJson("{}");
    {
        SeamBinding binding(first);
        EXPECT_THROW(SeamBinding{second}, std::logic_error);
        EXPECT_EQ(outcome(NimboOsOpen("/dev/null", O_RDONLY)), -ENOENT);
    }
    const int fd = NimboOsOpen("/dev/null", O_RDONLY);
    EXPECT_GE(fd, 0) << "back on Linux";
    EXPECT_EQ(NimboOsClose(fd), 0);

    SeamBinding again(second);
    EXPECT_GE(NimboOsOpen("/dev/i2c-1", O_RDWR), 0);
}

TEST(SeamBindingTest, TheSeamTableWithoutARackFailsWithEnodev)
{
    const NimboOsOps_t& ops = simOsOps();
    EXPECT_EQ(ops.pOpen("/dev/i2c-1", O_RDWR, 0), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(ops.pClose(3), -1);
    EXPECT_EQ(errno, ENODEV);
}

}  // namespace
}  // namespace nimbosim
