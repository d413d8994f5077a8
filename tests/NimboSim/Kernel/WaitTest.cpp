// Calls that wait: poll() and blocking reads wait outside the kernel's lock,
// on the rack's one clock, until a change, a scheduled change or their
// time-out; pthread_cancel ends them as it ends a kernel wait.
#include "Kernel/Kernel.h"
#include "Kernel/SimOs.h"
#include "Rack.h"
#include "RackTestSupport.h"

#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <thread>

namespace nimbosim
{
namespace
{
using test::I2cClient;
using test::outcome;
using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock;

// A serial-port-like file: always writable, readable while bytes wait. An
// empty read waits up to its time-out (none: for ever), then reads nothing.
class QueueFile final : public OpenFile
{
public:
    QueueFile(int flags, std::deque<std::byte>& bytes, std::optional<Clock::Duration> timeout)
        : OpenFile(flags), m_bytes(bytes), m_timeout(timeout)
    {
    }

    short pollEvents() override { return static_cast<short>(POLLOUT | (m_bytes.empty() ? 0 : POLLIN)); }
    ssize_t read(std::span<std::byte> buffer, IoCall& call) override
    {
        if (m_bytes.empty())
        {
            if (call.expired)
            {
                return 0;
            }
            if (m_timeout)
            {
                call.deadline = call.started + *m_timeout;
            }
            return -kWouldBlock;
        }
        std::size_t count = 0;
        for (; count < buffer.size() && !m_bytes.empty(); ++count)
        {
            buffer[count] = m_bytes.front();
            m_bytes.pop_front();
        }
        return static_cast<ssize_t>(count);
    }

private:
    std::deque<std::byte>& m_bytes;
    std::optional<Clock::Duration> m_timeout;
};

class QueueNode final : public DeviceNode
{
public:
    explicit QueueNode(std::optional<Clock::Duration> timeout) : m_timeout(timeout) {}

    OpenResult open(std::string_view, int flags) override
    {
        return {std::make_unique<QueueFile>(flags, bytes, m_timeout)};
    }

    std::deque<std::byte> bytes;  // under the kernel's lock

private:
    std::optional<Clock::Duration> m_timeout;
};

class WaitTest : public ::testing::Test
{
protected:
    explicit WaitTest(bool manualClock = false) : rack(Rack::fromJson(kRack, {.manualClock = manualClock}))
    {
        auto forever = std::make_unique<QueueNode>(std::nullopt);
        auto timed = std::make_unique<QueueNode>(100ms);
        queue = forever.get();
        timedQueue = timed.get();
        rack.addDevice("/dev/test/queue", std::move(forever));
        rack.addDevice("/dev/test/timed", std::move(timed));
    }

    void push(QueueNode* node, std::string_view text)
    {
        rack.kernel().locked([&] {
            for (const char c : text)
            {
                node->bytes.push_back(static_cast<std::byte>(c));
            }
        });
    }

    static constexpr const char* kRack = R"({"boards": [{"bus": 1, "id": 3, "type": "BERYL"}]})";
    Rack rack;
    SeamBinding binding{rack.kernel()};
    QueueNode* queue = nullptr;
    QueueNode* timedQueue = nullptr;
};

std::string readSome(int fd, std::size_t length = 16)
{
    std::string text(length, '\0');
    const auto count = NimboOsRead(fd, text.data(), text.size());
    return count < 0 ? '!' + std::to_string(errno) : text.substr(0, static_cast<std::size_t>(count));
}

// A file that is writable now and readable later, polled for input only:
// the events it has must not end the wait, and the time-out must.
TEST_F(WaitTest, PollForInputOnAWritableFileEndsOnItsTimeOut)
{
    const int fd = NimboOsOpen("/dev/test/queue", O_RDWR);
    pollfd entry{fd, POLLIN, 0};

    const auto start = SteadyTime::now();
    EXPECT_EQ(NimboOsPoll(&entry, 1, 100), 0);
    const auto waited = SteadyTime::now() - start;

    EXPECT_EQ(entry.revents, 0);
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 10s) << "the time-out ended it, not a hang";
    entry.events = POLLIN | POLLOUT;
    EXPECT_EQ(NimboOsPoll(&entry, 1, 100), 1);
    EXPECT_EQ(entry.revents, POLLOUT);
    NimboOsClose(fd);
}

TEST_F(WaitTest, ABlockingReadWaitsOutsideTheLockUntilBytesCome)
{
    const int fd = NimboOsOpen("/dev/test/queue", O_RDWR);
    auto reader = std::async(std::launch::async, [fd] { return readSome(fd); });
    rack.kernel().awaitWaitingThreads(1);

    // Other calls go on meanwhile.
    EXPECT_EQ(I2cClient(1, 0x13).read(16, 2).size(), 2U);
    EXPECT_EQ(reader.wait_for(0ms), std::future_status::timeout);
    push(queue, "abc");

    EXPECT_EQ(reader.get(), "abc");
    EXPECT_EQ(rack.kernel().waitingThreads(), 0U);
    NimboOsClose(fd);
}

TEST_F(WaitTest, ABlockingReadEndsOnItsTimeOutANonBlockingOneAtOnce)
{
    const int timed = NimboOsOpen("/dev/test/timed", O_RDWR);
    const auto start = SteadyTime::now();
    EXPECT_EQ(readSome(timed), "");
    EXPECT_GE(SteadyTime::now() - start, 100ms);

    const int nonBlocking = NimboOsOpen("/dev/test/queue", O_RDWR | O_NONBLOCK);
    EXPECT_EQ(readSome(nonBlocking), '!' + std::to_string(EAGAIN));
    push(queue, "x");
    EXPECT_EQ(readSome(nonBlocking), "x");
    NimboOsClose(timed);
    NimboOsClose(nonBlocking);
}

TEST_F(WaitTest, ABlockingReadCanBeCancelledInItsWait)
{
    const int fd = NimboOsOpen("/dev/test/queue", O_RDWR);
    pthread_t thread{};
    int readFd = fd;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* arg) -> void* {
                      char byte = 0;
                      NimboOsRead(*static_cast<int*>(arg), &byte, 1);
                      return nullptr;
                  },
                  &readFd),
              0);
    rack.kernel().awaitWaitingThreads(1);

    ASSERT_EQ(pthread_cancel(thread), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);

    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(rack.kernel().waitingThreads(), 0U);
    push(queue, "y");
    EXPECT_EQ(readSome(fd), "y") << "the rack works on";
    NimboOsClose(fd);
}

// A scheduled change wakes a waiting caller at its time on the real clock.
TEST_F(WaitTest, AScheduledChangeWakesAWaitingPoll)
{
    const int fd = NimboOsOpen("/dev/test/queue", O_RDWR);
    const auto start = SteadyTime::now();
    rack.kernel().locked([&] {
        rack.kernel().scheduler().at(rack.kernel().now() + 100ms,
                                     [&] { queue->bytes.push_back(std::byte{'z'}); });
    });
    pollfd entry{fd, POLLIN, 0};

    EXPECT_EQ(NimboOsPoll(&entry, 1, 10'000), 1);

    const auto waited = SteadyTime::now() - start;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 9s);
    EXPECT_EQ(entry.revents, POLLIN);
    NimboOsClose(fd);
}

// The rack's clock in tests: time moves only when the test says so, for the
// waits' time-outs and the scheduled changes alike.
class ManualClockWaitTest : public WaitTest
{
protected:
    ManualClockWaitTest() : WaitTest(true) {}
};

TEST_F(ManualClockWaitTest, TimeOutsAndScheduledChangesFollowTheRacksClock)
{
    const int fd = NimboOsOpen("/dev/test/queue", O_RDWR);
    auto timeout = std::async(std::launch::async, [fd] {
        pollfd entry{fd, POLLIN, 0};
        return NimboOsPoll(&entry, 1, 50);
    });
    rack.kernel().awaitWaitingThreads(1);
    rack.advanceClock(49ms);
    EXPECT_EQ(timeout.wait_for(100ms), std::future_status::timeout) << "49 ms of rack time are not 50";
    rack.advanceClock(1ms);
    EXPECT_EQ(timeout.get(), 0);

    rack.kernel().locked([&] {
        rack.kernel().scheduler().at(rack.kernel().now() + 20ms, [&] { queue->bytes.push_back(std::byte{'w'}); });
    });
    auto change = std::async(std::launch::async, [fd] {
        pollfd entry{fd, POLLIN, 0};
        return NimboOsPoll(&entry, 1, -1);
    });
    rack.kernel().awaitWaitingThreads(1);
    rack.advanceClock(20ms);
    EXPECT_EQ(change.get(), 1);
    NimboOsClose(fd);
}

// A slave's reply is one such change: ready once its delay has passed on the
// rack's clock.
TEST(SlaveReplyTest, IsReadyAfterItsDelayOnTheRacksClock)
{
    Rack jasper = Rack::fromJson(
        R"({"boards": [{"bus": 1, "id": 2, "type": "JASPER", "slave": {"replyAfterMs": 20}}]})", {.manualClock = true});
    SeamBinding binding(jasper.kernel());
    I2cClient client(1, 0x12);

    client.write(17, std::vector<std::uint8_t>(32, 0));
    jasper.advanceClock(19ms);
    EXPECT_EQ(client.read(17, 1).at(0), 0) << "not yet";
    jasper.advanceClock(1ms);
    EXPECT_EQ(client.read(17, 1).at(0), kModeApplication);
}

// A model's exception does not cross the seam: the call fails with EIO and
// the trace says why.
class ThrowingFile final : public OpenFile
{
public:
    using OpenFile::OpenFile;
    int ioctl(unsigned long, void*) override { throw std::runtime_error("model fault"); }
};

class ThrowingNode final : public DeviceNode
{
public:
    OpenResult open(std::string_view, int flags) override { return {std::make_unique<ThrowingFile>(flags)}; }
};

TEST_F(WaitTest, AModelsExceptionBecomesEio)
{
    rack.addDevice("/dev/test/throwing", std::make_unique<ThrowingNode>());
    const int fd = NimboOsOpen("/dev/test/throwing", O_RDWR);

    EXPECT_EQ(outcome(NimboOsIoctl(fd, 1, nullptr)), -EIO);

    EXPECT_EQ(rack.trace().back(), "rack ioctl ! EIO: model fault");
    EXPECT_EQ(NimboOsClose(fd), 0);
}

}  // namespace
}  // namespace nimbosim
