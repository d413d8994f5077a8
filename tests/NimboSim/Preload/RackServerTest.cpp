// One rack served to many processes: who may connect and as what, calls
// that reach the rack's files, a process kept to its own descriptors and
// mappings and everything of it closed when it goes, waits that a kCancel
// ends, a frame from one process waking another's poll, a rack that cannot
// be had, and the run's end with its last write-back.
#include "IoctlWire.h"
#include "Json/RackError.h"
#include "Kernel/Fd.h"
#include "ProcessRack.h"
#include "Rack.h"
#include "RackServer.h"
#include "Wire.h"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
using nimborack::RackServer;
using nimborack::wire::Answer;
using nimborack::wire::Bytes;
using nimborack::wire::Op;
using nimborack::wire::Reader;
using nimborack::wire::Role;
using nimborack::wire::Status;
using nimborack::wire::Writer;
using nimbosim::UniqueFd;
using ::testing::Contains;
using ::testing::Not;

// Long enough for any wait of these tests on a loaded machine, under
// qemu and the sanitizers.
constexpr auto kGenerous = std::chrono::seconds(10);

constexpr const char* kRackJson = R"({"boards": [{"bus": 1, "id": 3, "type": "BERYL"}]})";
constexpr int kCan0 = 2;  // the interfaces' indexes: can<N> has N + 2
constexpr int kCan1 = 3;
constexpr std::uint64_t kFirstToken = 1;

sockaddr_un abstractAddress(const std::string& name, socklen_t& length)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

Bytes hello(Role role, std::uint64_t token, std::uint32_t version = nimborack::wire::kVersion)
{
    return Writer().u32(version).u32(static_cast<std::uint32_t>(role)).u64(token).take();
}

// One connection of a program to the server, as the program's side makes it.
class Client
{
public:
    explicit Client(const std::string& name) : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        socklen_t length = 0;
        const sockaddr_un address = abstractAddress(name, length);
        EXPECT_EQ(::connect(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), length), 0)
            << std::strerror(errno);
        // A server that does not answer fails the test, not hangs it.
        const timeval limit{std::chrono::seconds(kGenerous).count(), 0};
        ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    void send(Op op, const Bytes& payload = {})
    {
        EXPECT_TRUE(nimborack::wire::sendRequest(m_fd.get(), op, payload));
    }

    Answer answer()
    {
        auto answer = nimborack::wire::receiveAnswer(m_fd.get());
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(Answer{-ETIMEDOUT, Status::kDone, {}});
    }

    Answer call(Op op, const Bytes& payload = {})
    {
        send(op, payload);
        return answer();
    }

    std::int64_t result(Op op, const Bytes& payload = {}) { return call(op, payload).result; }

    // The server has closed the connection (and sent nothing more).
    bool closedByServer() const
    {
        std::byte next{};
        return ::recv(m_fd.get(), &next, 1, 0) == 0;
    }

    void close() { m_fd.reset(); }

private:
    UniqueFd m_fd;
};

// Requests' payloads, as the program's side writes them.
Bytes openOf(const char* path, int flags = O_RDWR) { return Writer().i32(flags).text(path).take(); }
Bytes canSocket() { return Writer().i32(PF_CAN).i32(SOCK_RAW).i32(CAN_RAW).take(); }
Bytes mapOf(int fd) { return Writer().i32(fd).u64(4096).i32(PROT_READ | PROT_WRITE).i32(MAP_SHARED).i64(0).take(); }
Bytes pollOf(int fd) { return Writer().i32(-1).u32(1).i32(fd).i16(POLLIN).take(); }
Bytes readOf(int fd, std::uint64_t count, bool mayWait) { return Writer().i32(fd).u64(count).u32(mayWait).take(); }
Bytes servesI2c() { return Writer().text("/dev/i2c-1").take(); }

std::string text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

Bytes canAddress(int index)
{
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = index;
    return Bytes(reinterpret_cast<const std::byte*>(&address), reinterpret_cast<const std::byte*>(&address + 1));
}

class RackServerTest : public ::testing::Test
{
protected:
    RackServerTest()
    {
        static std::atomic<int> servers{0};
        m_name = "nimborack-test/" + std::to_string(::getpid()) + "/" + std::to_string(servers++);
        const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        const sockaddr_un address = abstractAddress(m_name, length);
        EXPECT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), length), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(listening, 16), 0);
        RackServer::Hooks hooks;
        hooks.bind = [this]() -> nimbosim::Rack& {
            ++m_binds;
            if (const auto why = bindError())
            {
                throw nimbosim::RackError(*why);
            }
            return rack;
        };
        hooks.finish = [this](nimbosim::Rack& bound) {
            EXPECT_EQ(&bound, &rack);
            ++m_finishes;
            return finishError();
        };
        m_server.emplace(listening, std::move(hooks));
        m_run = std::async(std::launch::async, [this] { return m_server->run(); });
        anchor.emplace(m_name);
        EXPECT_EQ(anchor->result(Op::kHello, hello(Role::kAnchor, kFirstToken)), 0);
    }

    ~RackServerTest() override
    {
        anchor.reset();
        if (!m_ended)
        {
            runStatus();
        }
    }

    Client connect() { return Client(m_name); }
    const std::string& name() const { return m_name; }

    // A connection of the first anchor's process.
    Client calls(std::uint64_t token = kFirstToken)
    {
        Client client(m_name);
        EXPECT_EQ(client.result(Op::kHello, hello(Role::kCalls, token)), 0);
        return client;
    }

    // What run() returned once the last anchor has gone (the test's own
    // connections have to be closed by then).
    int runStatus()
    {
        anchor.reset();
        m_ended = true;
        if (m_run.wait_for(kGenerous) != std::future_status::ready)
        {
            ADD_FAILURE() << "the server still runs";
            std::abort();  // its thread would outlive the fixture
        }
        return m_run.get();
    }

    void setBindError(std::string why)
    {
        std::lock_guard lock(m_mutex);
        m_bindError = std::move(why);
    }
    void setFinishError(std::string why)
    {
        std::lock_guard lock(m_mutex);
        m_finishError = std::move(why);
    }

    int binds() const { return m_binds; }
    int finishes() const { return m_finishes; }

    std::vector<std::string> traceOf(const std::string& device) const
    {
        std::vector<std::string> lines;
        for (const auto& line : rack.trace())
        {
            if (line.starts_with(device + " "))
            {
                lines.push_back(line);
            }
        }
        return lines;
    }

    nimbosim::Rack rack = nimbosim::Rack::fromJson(kRackJson);
    std::optional<Client> anchor;

private:
    std::optional<std::string> bindError()
    {
        std::lock_guard lock(m_mutex);
        return m_bindError;
    }
    std::optional<std::string> finishError()
    {
        std::lock_guard lock(m_mutex);
        return m_finishError;
    }

    std::string m_name;
    std::mutex m_mutex;
    std::optional<std::string> m_bindError;
    std::optional<std::string> m_finishError;
    std::atomic<int> m_binds{0};
    std::atomic<int> m_finishes{0};
    std::optional<RackServer> m_server;
    std::future<int> m_run;
    bool m_ended = false;
};

// --- Who connects, and as what ---------------------------------------------------

struct HelloCase
{
    const char* name;
    Op op;
    Bytes payload;
    std::int64_t result;
};

void PrintTo(const HelloCase& c, std::ostream* os) { *os << c.name; }

class RackServerHelloTest : public RackServerTest, public ::testing::WithParamInterface<HelloCase>
{
};

// An accepted connection goes on to serve requests; a refused one is closed.
TEST_P(RackServerHelloTest, NamesItsProcessOrIsRefused)
{
    const auto& c = GetParam();
    Client client = connect();

    EXPECT_EQ(client.result(c.op, c.payload), c.result);

    if (c.result == 0)
    {
        EXPECT_EQ(client.result(Op::kServes, servesI2c()), 1);
    }
    else
    {
        EXPECT_TRUE(client.closedByServer());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hellos, RackServerHelloTest,
    ::testing::Values(HelloCase{"AnchorOfANewToken", Op::kHello, hello(Role::kAnchor, 2), 0},
                      HelloCase{"AnchorOfATakenToken", Op::kHello, hello(Role::kAnchor, kFirstToken), -EPROTO},
                      HelloCase{"CallsOfAnAnchorsToken", Op::kHello, hello(Role::kCalls, kFirstToken), 0},
                      HelloCase{"CallsOfAnUnknownToken", Op::kHello, hello(Role::kCalls, 7), -EPROTO},
                      HelloCase{"AnotherVersion", Op::kHello, hello(Role::kAnchor, 2, 2), -EPROTO},
                      HelloCase{"NoRole", Op::kHello, hello(Role{}, 2), -EPROTO},
                      HelloCase{"AnotherRequestFirst", Op::kServes, servesI2c(), -EPROTO}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct PeerCase
{
    const char* name;
    bool anotherUser;
    Role role;
    std::uint64_t token;
    std::int64_t result;
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class RackServerPeerTest : public RackServerTest, public ::testing::WithParamInterface<PeerCase>
{
};

// A child process says hello; its exit status is the answer's errno (0 for
// none, 255 for no answer). It makes only system calls: the test's process
// has threads.
TEST_P(RackServerPeerTest, TheServerKnowsWhoIsCalling)
{
    const auto& c = GetParam();
    if (c.anotherUser && ::geteuid() != 0)
    {
        GTEST_SKIP() << "only root can become another user";
    }
    socklen_t length = 0;
    const sockaddr_un address = abstractAddress(name(), length);
    Bytes request(sizeof(nimborack::wire::RequestHeader));
    const Bytes payload = hello(c.role, c.token);
    const nimborack::wire::RequestHeader header{static_cast<std::uint32_t>(Op::kHello),
                                                static_cast<std::uint32_t>(payload.size())};
    std::memcpy(request.data(), &header, sizeof header);
    request.insert(request.end(), payload.begin(), payload.end());
    const timeval limit{std::chrono::seconds(kGenerous).count(), 0};

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (c.anotherUser && ::setuid(65534) != 0)
        {
            ::_exit(254);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        nimborack::wire::AnswerHeader answer{};
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            ::recv(fd, &answer, sizeof answer, MSG_WAITALL) != static_cast<ssize_t>(sizeof answer))
        {
            ::_exit(255);
        }
        ::_exit(static_cast<int>(-answer.result));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(-WEXITSTATUS(status), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, RackServerPeerTest,
    ::testing::Values(PeerCase{"AnotherUsersAnchor", true, Role::kAnchor, 2, -EPERM},
                      PeerCase{"AnotherUsersCalls", true, Role::kCalls, kFirstToken, -EPERM},
                      PeerCase{"AnotherProcessesAnchor", false, Role::kAnchor, 2, 0},
                      PeerCase{"CallsOfAnotherProcessesToken", false, Role::kCalls, kFirstToken, -EPROTO}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// --- Calls on the rack's files ----------------------------------------------------

std::string readWhole(nimbosim::Kernel& kernel, const char* path)
{
    const int fd = kernel.open(path, O_RDONLY);
    std::array<std::byte, 8192> buffer{};
    const ssize_t got = kernel.read(fd, buffer);
    kernel.close(fd);
    return {reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(std::max<ssize_t>(got, 0))};
}

// An ioctl as the program's side packs it.
Answer ioctl(Client& client, int fd, unsigned long request, const void* arg)
{
    Bytes packed;
    EXPECT_EQ(nimborack::ioctlwire::packCall(request, arg, packed), 0);
    return client.call(Op::kIoctl, Writer().i32(fd).u64(request).bytes(packed).take());
}

TEST_F(RackServerTest, ACallsConnectionReachesTheRacksFiles)
{
    Client client = calls();

    const int i2c = static_cast<int>(client.result(Op::kOpen, openOf("/dev/i2c-1")));
    const Answer slave = ioctl(client, i2c, I2C_SLAVE, reinterpret_cast<const void*>(std::uintptr_t{0x10}));
    unsigned long functions = 0;
    const Answer asked = ioctl(client, i2c, I2C_FUNCS, &functions);
    const int cpuinfo = static_cast<int>(client.result(Op::kOpen, openOf("/proc/cpuinfo", O_RDONLY)));
    const Answer read = client.call(Op::kRead, readOf(cpuinfo, 8192, false));

    EXPECT_GE(i2c, 0);
    EXPECT_EQ(slave.result, 0);
    ASSERT_EQ(asked.result, 0);
    EXPECT_EQ(nimborack::ioctlwire::unpackAnswer(I2C_FUNCS, &functions, asked.payload), 0);
    EXPECT_NE(functions & I2C_FUNC_SMBUS_I2C_BLOCK, 0U);
    EXPECT_EQ(traceOf("i2c-1"), (std::vector<std::string>{"i2c-1 open", "i2c-1 slave 0x10"}));
    EXPECT_GT(read.result, 0);
    EXPECT_EQ(text(read.payload), readWhole(rack.kernel(), "/proc/cpuinfo"));
    EXPECT_EQ(client.result(Op::kClose, Writer().i32(i2c).take()), 0);
    EXPECT_EQ(traceOf("i2c-1").back(), "i2c-1 close");
}

// Another process names the first one's descriptor and mapping: nothing of
// them is its own, and the first one's stay as they were.
TEST_F(RackServerTest, AProcessReachesOnlyItsOwnDescriptorsAndMappings)
{
    Client first = calls();
    const int fd = static_cast<int>(first.result(Op::kOpen, openOf("/dev/i2c-1")));
    const int memory = static_cast<int>(first.result(Op::kOpen, openOf("/dev/gpiomem", O_RDWR | O_SYNC)));
    const Answer mapped = first.call(Op::kMmap, mapOf(memory));
    ASSERT_EQ(mapped.result, 0);
    const std::uint64_t address = Reader(mapped.payload).u64();
    Client otherAnchor = connect();
    ASSERT_EQ(otherAnchor.result(Op::kHello, hello(Role::kAnchor, 2)), 0);
    Client other = calls(2);
    struct Attempt
    {
        const char* name;
        Op op;
        Bytes payload;
        std::int64_t result;
    };
    const std::vector<Attempt> attempts = {
        {"read", Op::kRead, readOf(fd, 1, true), -EBADF},
        {"write", Op::kWrite, Writer().i32(fd).u32(1).take(), -EBADF},
        {"fcntl", Op::kFcntl, Writer().i32(fd).i32(F_DUPFD).i32(0).take(), -EBADF},
        {"mmap", Op::kMmap, mapOf(memory), -EBADF},
        {"munmap", Op::kMunmap, Writer().u64(address).u64(4096).take(), -EINVAL},
        {"close", Op::kClose, Writer().i32(fd).take(), -EBADF},
    };

    for (const auto& attempt : attempts)
    {
        EXPECT_EQ(other.result(attempt.op, attempt.payload), attempt.result) << attempt.name;
    }
    const Answer polled = other.call(Op::kPoll, Writer().i32(-1).u32(2).i32(fd).i16(POLLIN).i32(-1).i16(POLLIN).take());

    EXPECT_EQ(polled.result, 1) << "the other's descriptor is not waited on";
    Reader revents(polled.payload);
    EXPECT_EQ(revents.i16(), POLLNVAL);
    EXPECT_EQ(revents.i16(), 0) << "a negative descriptor is left out, as poll does";
    EXPECT_EQ(traceOf("i2c-1"), std::vector<std::string>{"i2c-1 open"});
    EXPECT_GE(first.result(Op::kFcntl, Writer().i32(fd).i32(F_GETFL).i32(0).take()), 0);
    EXPECT_EQ(first.result(Op::kMunmap, Writer().u64(address).u64(8192).take()), -EINVAL) << "only whole";
    EXPECT_EQ(first.result(Op::kMunmap, Writer().u64(address).u64(4096).take()), 0);
}

// The process's anchor is its life: when it goes, what it had is closed on
// the rack, its threads' connections too.
TEST_F(RackServerTest, AnAnchorsEndClosesWhatItsProcessHad)
{
    Client client = calls();
    const int fd = static_cast<int>(client.result(Op::kOpen, openOf("/dev/i2c-1")));
    const int copy = static_cast<int>(client.result(Op::kFcntl, Writer().i32(fd).i32(F_DUPFD_CLOEXEC).i32(0).take()));
    const int can = static_cast<int>(client.result(Op::kSocket, canSocket()));
    const int memory = static_cast<int>(client.result(Op::kOpen, openOf("/dev/gpiomem", O_RDWR | O_SYNC)));
    ASSERT_EQ(client.result(Op::kMmap, mapOf(memory)), 0);
    ASSERT_GE(copy, 0);
    ASSERT_GE(can, 0);
    EXPECT_EQ(rack.openDescriptors(), 4U);

    EXPECT_EQ(runStatus(), 0);

    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(traceOf("i2c-1"), (std::vector<std::string>{"i2c-1 open", "i2c-1 close"}));
    EXPECT_THAT(rack.trace(), Contains("can close"));
    EXPECT_EQ(rack.openDescriptors(), 0U);
}

// --- Waits ---------------------------------------------------------------------

struct CancelCase
{
    const char* name;
    Op op;
    std::int64_t result;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class RackServerCancelTest : public RackServerTest, public ::testing::WithParamInterface<CancelCase>
{
};

// A CAN socket with no frame: the wait ends at the kCancel, the connection
// serves on, and a kCancel that comes late is not answered.
TEST_P(RackServerCancelTest, AKCancelEndsTheWait)
{
    const auto& c = GetParam();
    Client client = calls();
    const int fd = static_cast<int>(client.result(Op::kSocket, canSocket()));
    ASSERT_EQ(client.result(Op::kBind, Writer().i32(fd).bytes(canAddress(kCan0)).take()), 0);
    client.send(c.op, c.op == Op::kPoll ? pollOf(fd)
                                        : readOf(fd, sizeof(can_frame), true));
    rack.kernel().awaitWaitingThreads(1);

    client.send(Op::kCancel);
    const Answer answer = client.answer();

    EXPECT_EQ(answer.result, c.result);
    if (c.op == Op::kPoll)
    {
        EXPECT_EQ(Reader(answer.payload).i16(), 0);
    }
    client.send(Op::kCancel);
    EXPECT_EQ(client.result(Op::kServes, servesI2c()), 1);
    EXPECT_THAT(rack.trace(), Not(Contains(::testing::StartsWith("can read"))));
}

INSTANTIATE_TEST_SUITE_P(Waits, RackServerCancelTest,
                         ::testing::Values(CancelCase{"Poll", Op::kPoll, 0},
                                           CancelCase{"BlockingRead", Op::kRead, -EINTR}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Another thread of the process closes the descriptor a read waits in: the
// file ends on the rack at once and the read with it (EBADF, as the rack's
// kernel ends it in a program's own process), and the number the server
// kept for it meanwhile goes with the call.
TEST_F(RackServerTest, ADescriptorClosedUnderAWaitEndsItsFileAtOnce)
{
    Client waiting = calls();
    Client closing = calls();
    const int can = static_cast<int>(closing.result(Op::kSocket, canSocket()));
    ASSERT_EQ(closing.result(Op::kBind, Writer().i32(can).bytes(canAddress(kCan0)).take()), 0);
    waiting.send(Op::kRead, readOf(can, sizeof(can_frame), true));
    rack.kernel().awaitWaitingThreads(1);

    EXPECT_EQ(closing.result(Op::kClose, Writer().i32(can).take()), 0);

    EXPECT_THAT(rack.trace(), Contains("can0 close"));
    EXPECT_EQ(rack.openDescriptors(), 0U);
    EXPECT_EQ(closing.result(Op::kFcntl, Writer().i32(can).i32(F_GETFL).i32(0).take()), -EBADF);
    EXPECT_EQ(waiting.answer().result, -EBADF);
    EXPECT_EQ(closing.result(Op::kServes, servesI2c()), 1) << "the connection serves on";
    EXPECT_EQ(::fcntl(can, F_GETFD), -1) << "the server's number has gone with the call";
}

// cansend in one process, candump in another: a frame sent on can0 crosses
// the bus to can1, whose socket's poll it wakes.
TEST_F(RackServerTest, AFrameOnCan0WakesAnotherProcessesPollOnCan1)
{
    Client dump = calls();
    const int can1 = static_cast<int>(dump.result(Op::kSocket, canSocket()));
    ASSERT_EQ(dump.result(Op::kBind, Writer().i32(can1).bytes(canAddress(kCan1)).take()), 0);
    Client sendAnchor = connect();
    ASSERT_EQ(sendAnchor.result(Op::kHello, hello(Role::kAnchor, 2)), 0);
    Client send = calls(2);
    const int can0 = static_cast<int>(send.result(Op::kSocket, canSocket()));
    ASSERT_EQ(send.result(Op::kBind, Writer().i32(can0).bytes(canAddress(kCan0)).take()), 0);
    dump.send(Op::kPoll, pollOf(can1));
    rack.kernel().awaitWaitingThreads(1);
    can_frame frame{};
    frame.can_id = 0x123;
    frame.len = 2;
    frame.data[0] = 0xAB;
    frame.data[1] = 0xCD;
    const auto frameBytes = std::as_bytes(std::span(&frame, 1));

    ASSERT_EQ(send.result(Op::kWrite, Writer().i32(can0).bytes(frameBytes).take()), std::int64_t{sizeof frame});
    const Answer polled = dump.answer();

    EXPECT_EQ(polled.result, 1);
    EXPECT_EQ(Reader(polled.payload).i16() & POLLIN, POLLIN);
    const Answer read = dump.call(Op::kRead, readOf(can1, sizeof frame, true));
    ASSERT_EQ(read.result, static_cast<std::int64_t>(sizeof frame));
    EXPECT_EQ(read.payload, Bytes(frameBytes.begin(), frameBytes.end()));
    EXPECT_THAT(rack.trace(), Contains("can1 read 0x00000123 [AB CD]"));
}

// --- The rack, and the run's end ------------------------------------------------

// The rack is bound once, at the first request that needs it; a request that
// needs none is served without it.
TEST_F(RackServerTest, ARackThatCannotBeHadIsFatalToEveryRequestThatNeedsIt)
{
    setBindError("rack.json is in use by another program");
    Client client = calls();

    EXPECT_EQ(client.result(Op::kClose, Writer().i32(3).take()), -EBADF);
    EXPECT_EQ(binds(), 0);
    const Answer open = client.call(Op::kOpen, openOf("/dev/i2c-1"));
    const Answer serves = client.call(Op::kServes, servesI2c());

    for (const Answer& answer : {open, serves})
    {
        EXPECT_EQ(answer.status, Status::kFatal);
        EXPECT_EQ(text(answer.payload), "rack.json is in use by another program");
    }
    EXPECT_EQ(binds(), 1);
    EXPECT_EQ(client.result(Op::kFinish), 0) << "nothing to write back";
    client.close();
    EXPECT_EQ(runStatus(), 0);
    EXPECT_EQ(finishes(), 0);
}

struct EndCase
{
    const char* name;
    bool usesTheRack;
    const char* finishError;  // nullptr: the write-back works
    int finishes;
    int status;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RackServerEndTest : public RackServerTest, public ::testing::WithParamInterface<EndCase>
{
};

// The last anchor's end ends the run, with the last write-back of a rack
// that was bound; a kFinish makes one too, and tells of its failure.
TEST_P(RackServerEndTest, TheLastAnchorsEndEndsTheRun)
{
    const auto& c = GetParam();
    if (c.finishError != nullptr)
    {
        setFinishError(c.finishError);
    }
    Client client = calls();
    if (c.usesTheRack)
    {
        EXPECT_EQ(client.result(Op::kServes, servesI2c()), 1);
    }
    const Answer finished = client.call(Op::kFinish);
    client.close();

    EXPECT_EQ(runStatus(), c.status);

    EXPECT_EQ(finished.status, c.finishError != nullptr ? Status::kFatal : Status::kDone);
    if (c.finishError != nullptr)
    {
        EXPECT_EQ(text(finished.payload), std::string("the rack file could not be saved: ") + c.finishError);
    }
    else
    {
        // The only process on the rack is told it is the last, and the server's pid to wait for.
        Reader told(finished.payload);
        EXPECT_EQ(told.u32(), 1U);
        EXPECT_EQ(told.u32(), static_cast<std::uint32_t>(::getpid()));
        EXPECT_TRUE(told.ok() && told.left() == 0);
    }
    EXPECT_EQ(finishes(), c.finishes);
    EXPECT_EQ(binds(), c.usesTheRack ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, RackServerEndTest,
                         ::testing::Values(EndCase{"RackNeverNeeded", false, nullptr, 0, 0},
                                           EndCase{"RackUsed", true, nullptr, 2, 0},
                                           EndCase{"WriteBackFails", true, "No space left on device", 2,
                                                   nimbosim::kRackProblemStatus}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
