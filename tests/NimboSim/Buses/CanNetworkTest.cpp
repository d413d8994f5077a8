// SocketCAN on the rack: interface look-up and binding, who receives a frame
// sent on can0 (the other sockets of can0, and over the bus can1), frames
// as a controller takes them off the bus, interfaces down or missing, the
// sockets' time-outs on the rack's clock, and frames from other nodes.
#include "Buses/CanNetwork.h"
#include "Kernel/SimOs.h"
#include "Rack.h"
#include "RackTestSupport.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/time_types.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbosim
{
namespace
{
using test::outcome;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// Index 1 belongs to the loopback interface, so the CAN interfaces are numbered from 2: can0 is 2
// and can1 is 3.
constexpr int kCan0 = 2;
constexpr int kCan1 = 3;

// The argument is spliced in right after the board's type, so it must be empty or begin with a
// comma. As the closing brackets follow it, it can also end this board and open another, as
// CanLookUpTest does.
std::string rackWith(const std::string& berylKeys)
{
    return R"({"boards": [{"bus": 1, "id": 3, "type": "BERYL")" + berylKeys + "}]}";
}

// A length of 0xFF means "as many as there are data bytes". Any other value is stored as given, so
// a test can claim 9 bytes while giving 8, or a remote frame of length 2 with no data. The copy is
// not bounded, so give at most 8 bytes.
can_frame frame(std::uint32_t word, std::vector<std::uint8_t> data = {}, std::uint8_t length = 0xFF)
{
    // The zeroed start matters: padding and data bytes past the given ones stay 0, which the
    // bytewise comparison in sameFrame relies on.
    can_frame f{};
    f.can_id = word;
    f.len = length == 0xFF ? static_cast<std::uint8_t>(data.size()) : length;
    std::copy(data.begin(), data.end(), f.data);
    return f;
}

// Returns the index, or the negated errno, so that one expected number covers both success and
// failure.
int indexOf(int fd, const char* name)
{
    ifreq request{};
    // Copying one byte less than the field holds leaves the last zero of the cleared request in
    // place, so the name stays terminated.
    std::strncpy(request.ifr_name, name, sizeof(request.ifr_name) - 1);
    return NimboOsIoctl(fd, SIOCGIFINDEX, &request) < 0 ? -errno : request.ifr_ifindex;
}

// Gives 0 or a negative errno. The index goes in unchecked, so callers can pass 0 for every
// interface or one that is down.
int bindTo(int fd, int index)
{
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = index;
    return outcome(NimboOsBind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
}

// A raw socket bound to an interface index (0: every interface).
int openOn(int index, int type = SOCK_RAW)
{
    const int fd = NimboOsSocket(PF_CAN, type, CAN_RAW);
    // EXPECT is used here because the ASSERT macros return without a value and cannot stand in a
    // function that returns int. A failure is reported, but the test runs on.
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(bindTo(fd, index), 0);
    return fd;
}

// A whole frame gives 16, the size of can_frame; a refused write gives a negative errno.
int send(int fd, const can_frame& f) { return static_cast<int>(outcome(static_cast<int>(NimboOsWrite(fd, &f, sizeof(f))))); }

// A frame read, or -errno.
struct Received
{
    // Bytes read if positive, otherwise a negative errno; the frame has meaning only in the first
    // case.
    int result = 0;
    can_frame frame{};
};

Received receive(int fd)
{
    Received received;
    received.result = static_cast<int>(outcome(static_cast<int>(NimboOsRead(fd, &received.frame, sizeof(received.frame)))));
    return received;
}

// The frames waiting on a non-blocking socket.
std::vector<can_frame> drain(int fd)
{
    std::vector<can_frame> frames;
    // The loop ends at the first read that does not give a whole frame, normally EAGAIN on an
    // empty queue. On a blocking socket that last read would wait instead of returning, so open
    // the socket with SOCK_NONBLOCK. Any other error ends the loop as well and is not reported.
    for (Received r = receive(fd); r.result == static_cast<int>(sizeof(can_frame)); r = receive(fd))
    {
        frames.push_back(r.frame);
    }
    return frames;
}

// The two parts are passed on without carrying microseconds into seconds, so a test can hand the
// kernel a value out of range, such as 1,000,000 microseconds.
int setTimeout(int fd, int option, long seconds, long microseconds)
{
    timeval time{};
    time.tv_sec = seconds;
    time.tv_usec = microseconds;
    return outcome(NimboOsSetsockopt(fd, SOL_SOCKET, option, &time, sizeof(time)));
}

class CanNetworkTest : public ::testing::Test
{
protected:
    // With the manual clock, time-outs and timed frames depend on advanceClock and not on how fast
    // the test runs.
    explicit CanNetworkTest(const std::string& json = rackWith(""))
        : rack(Rack::fromJson(json, {.manualClock = true}))
    {
    }

    Rack rack;
    // Must stay declared after the rack: it is built from the rack's kernel, and as members are
    // destroyed in reverse order it is gone before the rack is.
    SeamBinding binding{rack.kernel()};
};

// --- Interfaces ----------------------------------------------------------------

struct LookUpCase
{
    const char* name;
    const char* interface;
    int result;
    std::vector<std::string> trace;
};

// GoogleTest finds this overload by the argument's type and prints a failing case by its name
// instead of as raw bytes. The other case types here have one for the same reason.
void PrintTo(const LookUpCase& c, std::ostream* os) { *os << c.name; }

class CanLookUpTest : public CanNetworkTest, public ::testing::WithParamInterface<LookUpCase>
{
protected:
    // The text closes board 3 after its "can" key and leaves board 4 open for the brackets that
    // rackWith adds. The result is two boards, the first with its second interface missing.
    CanLookUpTest() : CanNetworkTest(rackWith(R"(, "can": ["up", "missing"]}, {"bus": 1, "id": 4, "type": "BERYL")")) {}
};

TEST_P(CanLookUpTest, FindsTheInterfacesThatExist)
{
    const auto& c = GetParam();
    const int fd = NimboOsSocket(PF_CAN, SOCK_RAW, CAN_RAW);
    // Cleared after the socket is opened, so that the exact comparison below sees the look-up
    // alone.
    rack.clearTrace();

    EXPECT_EQ(indexOf(fd, c.interface), c.result);

    EXPECT_EQ(rack.trace(), c.trace);
    NimboOsClose(fd);
}

// A missing interface keeps its number. can1 is not found, yet the second board still starts at
// can2 with index 4, not at can1 with index 3.
INSTANTIATE_TEST_SUITE_P(Names, CanLookUpTest,
                         ::testing::Values(LookUpCase{"Can0", "can0", kCan0, {"can0 index 2"}},
                                           LookUpCase{"MissingCan1", "can1", -ENODEV, {"can1 index ! ENODEV"}},
                                           LookUpCase{"SecondBerylsFirst", "can2", 4, {"can2 index 4"}},
                                           LookUpCase{"SecondBerylsSecond", "can3", 5, {"can3 index 5"}},
                                           LookUpCase{"PastTheBeryls", "can4", -ENODEV, {"can4 index ! ENODEV"}},
                                           LookUpCase{"Loopback", "lo", 1, {"lo index 1"}}),
                         test::caseName);

// Without a BERYL board the expected error comes from the look-up, as ENODEV, and not from opening
// the socket.
TEST(CanWithoutBerylTest, ThereIsNoCanInterfaceButTheFamilyIsThere)
{
    Rack rack = Rack::fromJson(R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL"}]})");
    SeamBinding binding(rack.kernel());
    const int fd = NimboOsSocket(PF_CAN, SOCK_RAW, CAN_RAW);

    EXPECT_EQ(indexOf(fd, "can0"), -ENODEV);
    NimboOsClose(fd);
}

struct BindCase
{
    const char* name;
    int family;
    int index;
    // Handed to bind as the address length, so a case can claim less than the full structure.
    socklen_t length;
    int result;
    // Whether a refused bind is traced depends on the refusal: an unknown index leaves a line with
    // ENODEV, while a wrong family or a short address leaves none.
    std::vector<std::string> trace;
};

void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class CanBindTest : public CanNetworkTest, public ::testing::WithParamInterface<BindCase>
{
};

TEST_P(CanBindTest, TakesACanInterfaceOrAllOfThem)
{
    const auto& c = GetParam();
    const int fd = NimboOsSocket(PF_CAN, SOCK_RAW, CAN_RAW);
    rack.clearTrace();
    sockaddr_can address{};
    address.can_family = static_cast<sa_family_t>(c.family);
    address.can_ifindex = c.index;

    EXPECT_EQ(outcome(NimboOsBind(fd, reinterpret_cast<const sockaddr*>(&address), c.length)), c.result);

    EXPECT_EQ(rack.trace(), c.trace);
    NimboOsClose(fd);
}

// The shortest address is 8 bytes: 2 for the family, 2 of padding and 4 for the index. With 7 the
// index would be cut, hence EINVAL. Index 1 exists but is the loopback interface, so it gives the
// same ENODEV as the unused index 9.
INSTANTIATE_TEST_SUITE_P(
    Addresses, CanBindTest,
    ::testing::Values(BindCase{"OneInterface", AF_CAN, kCan1, sizeof(sockaddr_can), 0, {"can1 bind"}},
                      BindCase{"AllInterfaces", AF_CAN, 0, sizeof(sockaddr_can), 0, {"can bind"}},
                      BindCase{"TheShortestAddress", AF_CAN, kCan0, 8, 0, {"can0 bind"}},
                      BindCase{"LoopbackIsNoCanInterface", AF_CAN, 1, sizeof(sockaddr_can), -ENODEV,
                               {"can bind 1 ! ENODEV"}},
                      BindCase{"NoSuchIndex", AF_CAN, 9, sizeof(sockaddr_can), -ENODEV, {"can bind 9 ! ENODEV"}},
                      BindCase{"OtherFamily", AF_INET, kCan0, sizeof(sockaddr_can), -EINVAL, {}},
                      BindCase{"TooShort", AF_CAN, kCan0, 7, -EINVAL, {}}),
    test::caseName);

// --- Who receives a frame ----------------------------------------------------------

struct ReceiversCase
{
    const char* name;
    bool loopback;
    bool receiveOwn;
    // The number of frames each socket should hold after one write.
    std::size_t sender, peer, other, all;
};

void PrintTo(const ReceiversCase& c, std::ostream* os) { *os << c.name; }

class CanReceiversTest : public CanNetworkTest, public ::testing::WithParamInterface<ReceiversCase>
{
};

// The sender and a peer on can0, a socket on can1, and one on every
// interface, which gets can0's copy and, over the bus, can1's.
TEST_P(CanReceiversTest, TheOtherSocketsOfTheInterfaceAndTheBusGetIt)
{
    const auto& c = GetParam();
    const int sender = openOn(kCan0, SOCK_RAW | SOCK_NONBLOCK);
    const int peer = openOn(kCan0, SOCK_RAW | SOCK_NONBLOCK);
    const int other = openOn(kCan1, SOCK_RAW | SOCK_NONBLOCK);
    const int all = openOn(0, SOCK_RAW | SOCK_NONBLOCK);
    const int loopback = c.loopback ? 1 : 0;
    const int receiveOwn = c.receiveOwn ? 1 : 0;
    // Both options are set on the sender alone, as they decide what becomes of the frames it
    // writes. The other three sockets keep their defaults.
    ASSERT_EQ(NimboOsSetsockopt(sender, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &loopback, sizeof(loopback)), 0);
    ASSERT_EQ(NimboOsSetsockopt(sender, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &receiveOwn, sizeof(receiveOwn)), 0);
    rack.clearTrace();

    ASSERT_EQ(send(sender, frame(0x123, {1, 2, 3})), 16);

    EXPECT_EQ(drain(sender).size(), c.sender);
    EXPECT_EQ(drain(peer).size(), c.peer);
    EXPECT_EQ(drain(other).size(), c.other);
    EXPECT_EQ(drain(all).size(), c.all);
    EXPECT_THAT(rack.trace(), Contains("can0 write 0x00000123 [01 02 03]"));
    // Expected in every case, also with loopback off: that option stops the local copy on can0,
    // not the frame on the bus.
    EXPECT_THAT(rack.trace(), Contains("can1 recv 0x00000123 [01 02 03]"));
    for (const int fd : {sender, peer, other, all})
    {
        NimboOsClose(fd);
    }
}

// The socket on every interface counts two frames with loopback on, one from can0 and one from
// can1. With loopback off the can0 copy goes, so it drops to 1 and the peer to 0, while can1 still
// gets its frame. Asking for own frames adds one to the sender and changes nothing else.
INSTANTIATE_TEST_SUITE_P(Options, CanReceiversTest,
                         ::testing::Values(ReceiversCase{"NotBackToItsSender", true, false, 0, 1, 1, 2},
                                           ReceiversCase{"OwnFramesAsked", true, true, 1, 1, 1, 2},
                                           ReceiversCase{"LocalLoopbackOff", false, false, 0, 0, 1, 1}),
                         test::caseName);

struct CrossingCase
{
    const char* name;
    can_frame sent;
    // An empty optional means that no frame may arrive there.
    std::optional<can_frame> onCan1;
    std::optional<can_frame> onCan0;
};

void PrintTo(const CrossingCase& c, std::ostream* os) { *os << c.name; }

class CanCrossingTest : public CanNetworkTest, public ::testing::WithParamInterface<CrossingCase>
{
};

// Compares all 16 bytes, including padding and data past the length. A remote frame that crossed
// the bus with stale data bytes would therefore fail, even with the right id and length.
bool sameFrame(const can_frame& a, const can_frame& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// The other sockets of can0 get the frame as it was sent; can1 gets it as a
// controller takes it off the bus.
TEST_P(CanCrossingTest, ArrivesAsTheBusCarriesIt)
{
    const auto& c = GetParam();
    const int sender = openOn(kCan0);
    const int peer = openOn(kCan0, SOCK_RAW | SOCK_NONBLOCK);
    const int other = openOn(kCan1, SOCK_RAW | SOCK_NONBLOCK);

    ASSERT_EQ(send(sender, c.sent), 16);

    // Each socket must hold exactly one frame or none, so a duplicate fails the test as much as a
    // loss does.
    for (const auto& [fd, expected] : {std::pair{peer, c.onCan0}, std::pair{other, c.onCan1}})
    {
        const auto frames = drain(fd);
        ASSERT_EQ(frames.size(), expected ? 1U : 0U);
        if (expected)
        {
            EXPECT_TRUE(sameFrame(frames[0], *expected)) << canFrameText(frames[0]);
        }
    }
    for (const int fd : {sender, peer, other})
    {
        NimboOsClose(fd);
    }
}

// Without the extended flag the bus carries the low 11 bits of the id, so 0x1000 arrives on can1
// as 0x000. A remote frame keeps its length of 2 but loses its data. The error flag 0x20000000 is
// stripped on the way to can1, and the peer on can0 gets no such frame at all.
INSTANTIATE_TEST_SUITE_P(
    Frames, CanCrossingTest,
    ::testing::Values(
        CrossingCase{"Standard", frame(0x123, {1, 2, 3}), frame(0x123, {1, 2, 3}), frame(0x123, {1, 2, 3})},
        CrossingCase{"Extended", frame(0x80001000, {9}), frame(0x80001000, {9}), frame(0x80001000, {9})},
        CrossingCase{"StandardKeepsElevenBits", frame(0x1000, {7}), frame(0x000, {7}), frame(0x1000, {7})},
        CrossingCase{"RemoteCarriesNoData", frame(0x40000123, {0xAA, 0xBB}), frame(0x40000123, {}, 2),
                     frame(0x40000123, {0xAA, 0xBB})},
        CrossingCase{"ErrorFlagIsNotOnTheWire", frame(0x20000123, {5}), frame(0x123, {5}), std::nullopt}),
    test::caseName);

// --- Writes and reads the kernel refuses ------------------------------------------

TEST_F(CanNetworkTest, WritesTheKernelRefusesLeaveNoTrace)
{
    const int bound = openOn(kCan0);
    const int all = openOn(0);
    const int unbound = NimboOsSocket(PF_CAN, SOCK_RAW, CAN_RAW);
    // The length field says 9 while the structure holds 8 data bytes, so even a write of the full
    // 16 bytes is refused.
    const can_frame nine = frame(0x123, {1, 2, 3, 4, 5, 6, 7, 8}, 9);
    rack.clearTrace();

    EXPECT_EQ(outcome(static_cast<int>(NimboOsWrite(bound, &nine, 15))), -EINVAL) << "less than a frame";
    EXPECT_EQ(outcome(static_cast<int>(NimboOsWrite(bound, &nine, 12))), -EINVAL);
    EXPECT_EQ(send(bound, nine), -EINVAL) << "more than 8 data bytes";
    // A socket bound to index 0 receives from every interface but names none to send on, so it
    // fails with the same ENXIO as a socket that was not bound.
    EXPECT_EQ(send(all, frame(0x123)), -ENXIO) << "no interface to send on";
    EXPECT_EQ(send(unbound, frame(0x123)), -ENXIO);

    EXPECT_THAT(rack.trace(), IsEmpty());
    for (const int fd : {bound, all, unbound})
    {
        NimboOsClose(fd);
    }
}

TEST_F(CanNetworkTest, AShortBufferTakesTheFirstBytesOfTheFrame)
{
    const int sender = openOn(kCan0);
    const int reader = openOn(kCan1, SOCK_RAW | SOCK_NONBLOCK);
    send(sender, frame(0x123, {1, 2, 3}));
    rack.clearTrace();
    can_frame head{};

    // The first 8 bytes hold the id (4), the length (1) and 3 bytes of padding; data starts at
    // offset 8. So id and length arrive, and data[0] keeps the 0 it was set to.
    EXPECT_EQ(NimboOsRead(reader, &head, 8), 8);

    EXPECT_EQ(head.can_id, 0x123U);
    EXPECT_EQ(head.len, 3);
    EXPECT_EQ(head.data[0], 0) << "not read";
    EXPECT_EQ(receive(reader).result, -EAGAIN) << "the rest went with it";
    // The trace shows the whole frame taken from the queue, with "#8" for the bytes handed over.
    EXPECT_THAT(rack.trace(), ElementsAre("can1 read 0x00000123 [01 02 03] #8", "can1 read ! EAGAIN"));
    NimboOsClose(sender);
    NimboOsClose(reader);
}

struct SocketCase
{
    const char* name;
    int type;
    int protocol;
    // A positive errno; the test negates it.
    int error;
};

void PrintTo(const SocketCase& c, std::ostream* os) { *os << c.name; }

class CanSocketKindTest : public CanNetworkTest, public ::testing::WithParamInterface<SocketCase>
{
};

TEST_P(CanSocketKindTest, OnlyRawSocketsAreThere)
{
    const auto& c = GetParam();
    // Each case expects a refusal, so there is no descriptor to close.
    EXPECT_EQ(outcome(NimboOsSocket(PF_CAN, c.type, c.protocol)), -c.error);
}

// The error tells what was wrong: EPROTOTYPE for the raw protocol with a datagram type,
// EPROTONOSUPPORT for the broadcast manager, and EINVAL for a protocol number that is out of
// range.
INSTANTIATE_TEST_SUITE_P(Kinds, CanSocketKindTest,
                         ::testing::Values(SocketCase{"DatagramRaw", SOCK_DGRAM, CAN_RAW, EPROTOTYPE},
                                           SocketCase{"BroadcastManager", SOCK_DGRAM, CAN_BCM, EPROTONOSUPPORT},
                                           SocketCase{"NoSuchProtocol", SOCK_RAW, 99, EINVAL}),
                         test::caseName);

// --- Interfaces down or gone ---------------------------------------------------------

class CanDownTest : public CanNetworkTest
{
protected:
    CanDownTest() : CanNetworkTest(rackWith(R"(, "can": ["up", "down"])")) {}
};

TEST_F(CanDownTest, BindingSucceedsThenReadsAndWritesFailWithEnetdown)
{
    const int down = openOn(kCan1);
    const int all = openOn(0, SOCK_RAW | SOCK_NONBLOCK);
    const int up = openOn(kCan0);
    // The expected ENETDOWN, not EAGAIN, shows that the read reports the error without waiting for
    // its time-out. The clock is not advanced here, so a read that did wait would hang the test.
    ASSERT_EQ(setTimeout(down, SO_RCVTIMEO, 0, 100'000), 0);
    rack.clearTrace();

    EXPECT_EQ(receive(down).result, -ENETDOWN) << "at once: the kernel said so at the bind";
    EXPECT_EQ(send(down, frame(0x80010000)), -ENETDOWN);
    EXPECT_EQ(send(down, frame(0x80010001)), -ENETDOWN);
    EXPECT_EQ(send(up, frame(0x7)), 16);

    EXPECT_EQ(drain(all).size(), 1U) << "can0's own copy; can1 takes nothing off the bus";
    // A read that returns a frame is traced under the interface the frame came through, can0. The
    // last, empty read of the same socket has no frame to go by and is traced as plain "can".
    EXPECT_THAT(rack.trace(), ElementsAre("can1 read ! ENETDOWN", "can1 write 0x80010000 [] ! ENETDOWN",
                                          "can1 write 0x80010001 [] ! ENETDOWN", "can0 write 0x00000007 []",
                                          "can0 read 0x00000007 []", "can read ! EAGAIN"));
    for (const int fd : {down, all, up})
    {
        NimboOsClose(fd);
    }
}

TEST_F(CanNetworkTest, AnInterfaceGoingDownOrAwayIsToldToItsSockets)
{
    const int fd = openOn(kCan1);
    // The read blocks, so it runs on its own thread while the test changes the board.
    auto reader = std::async(std::launch::async, [fd] { return receive(fd).result; });
    // Without this wait the interface could go down before the read starts, and the test would no
    // longer show that a blocked read is woken.
    rack.kernel().awaitWaitingThreads(1);

    rack.updateBoard(1, 3, [](BoardState& board) { board.parts.get<BerylState>().ports.can[1] = CanLink::down; });
    EXPECT_EQ(reader.get(), -ENETDOWN);
    EXPECT_EQ(send(fd, frame(1)), -ENETDOWN);

    // Down and missing differ for the socket. While down it stays bound and writes give ENETDOWN;
    // once missing it loses its binding, so writes give ENXIO like those of an unbound socket.
    rack.updateBoard(1, 3, [](BoardState& board) { board.parts.get<BerylState>().ports.can[1] = CanLink::missing; });
    EXPECT_EQ(receive(fd).result, -ENODEV);
    EXPECT_EQ(send(fd, frame(1)), -ENXIO) << "no longer bound";
    EXPECT_EQ(indexOf(fd, "can1"), -ENODEV);
    NimboOsClose(fd);
}

// --- Time-outs ----------------------------------------------------------------------

struct TimeoutCase
{
    const char* name;
    int option;
    bool kernelNew;  // SO_RCVTIMEO_NEW with its 64-bit time
    long long seconds;
    long long microseconds;
    // What setting the option returns, not the read that follows.
    int result;
    std::optional<std::chrono::milliseconds> wait;  // a read's wait; none: for ever
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class CanTimeoutTest : public CanNetworkTest, public ::testing::WithParamInterface<TimeoutCase>
{
};

TEST_P(CanTimeoutTest, AReadOnASilentBusWaitsOnTheRacksClock)
{
    const auto& c = GetParam();
    const int fd = openOn(kCan0);
    int result = 0;
    if (c.kernelNew)
    {
        // This option takes seconds and microseconds as 64-bit fields, so it is set here directly
        // and not through setTimeout, which passes a timeval.
        const __kernel_sock_timeval time{c.seconds, c.microseconds};
        result = outcome(NimboOsSetsockopt(fd, SOL_SOCKET, c.option, &time, sizeof(time)));
    }
    else
    {
        result = setTimeout(fd, c.option, static_cast<long>(c.seconds), static_cast<long>(c.microseconds));
    }
    ASSERT_EQ(result, c.result);
    // A refused option ends the case here, so the wait given for such a case is not looked at.
    if (c.result != 0)
    {
        NimboOsClose(fd);
        return;
    }
    // An empty optional does not equal 0ms, so the cases without a limit pass on to the blocking
    // part below.
    if (c.wait == 0ms)
    {
        EXPECT_EQ(receive(fd).result, -EAGAIN) << "at once";
        NimboOsClose(fd);
        return;
    }
    auto reader = std::async(std::launch::async, [fd] { return receive(fd); });
    // The clock may move only once the reader is waiting. Advanced earlier, the time would pass
    // before the read began, and the read would then wait for its full time-out from the later
    // moment.
    rack.kernel().awaitWaitingThreads(1);
    // Stops 1 ms short of the limit, for example at 1249 of 1250 ms. Without a limit a whole hour
    // goes by, and the read must still be waiting.
    rack.advanceClock(c.wait ? *c.wait - 1ms : 1h);
    // These 100 ms are real time: they give a reader that was wrongly woken the chance to finish.
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "not before its time";
    if (c.wait)
    {
        rack.advanceClock(1ms);
        EXPECT_EQ(reader.get().result, -EAGAIN);
    }
    else
    {
        // With no limit, a frame has to end the read. It is sent through can1 but read on can0, as
        // both interfaces are on the same bus.
        rack.withCanNetwork([](CanNetwork& network) { network.sendFromNode("can1", {0x42, 1, {9}}); });
        EXPECT_EQ(reader.get().frame.can_id, 0x42U);
    }
    NimboOsClose(fd);
}

// Microseconds must lie between 0 and 999,999, otherwise EDOM. Negative seconds are accepted and
// mean no waiting, while zero for both means no limit. One second and 250,000 microseconds make
// the 1250 ms wait. The send time-out is accepted but does not limit a read.
INSTANTIATE_TEST_SUITE_P(
    Options, CanTimeoutTest,
    ::testing::Values(TimeoutCase{"HalfASecond", SO_RCVTIMEO_OLD, false, 0, 500'000, 0, 500ms},
                      TimeoutCase{"KernelNewTime", SO_RCVTIMEO_NEW, true, 1, 250'000, 0, 1250ms},
                      TimeoutCase{"ZeroIsNoLimit", SO_RCVTIMEO_OLD, false, 0, 0, 0, std::nullopt},
                      TimeoutCase{"NegativeSecondsDoNotWait", SO_RCVTIMEO_OLD, false, -1, 0, 0, 0ms},
                      TimeoutCase{"MicrosecondsPastASecond", SO_RCVTIMEO_OLD, false, 0, 1'000'000, -EDOM, 0ms},
                      TimeoutCase{"NegativeMicroseconds", SO_RCVTIMEO_NEW, true, 1, -1, -EDOM, 0ms},
                      TimeoutCase{"SendTimeOutIsTaken", SO_SNDTIMEO_OLD, false, 2, 0, 0, std::nullopt}),
    test::caseName);

TEST_F(CanNetworkTest, OptionsTheSocketDoesNotHave)
{
    const int fd = openOn(kCan0);
    const int on = 1;
    // Four bytes are too few for a time value, so the length is refused whatever the bytes hold.
    const char shortTime[4] = {};

    EXPECT_EQ(outcome(NimboOsSetsockopt(fd, SOL_SOCKET, SO_RCVTIMEO_OLD, shortTime, sizeof(shortTime))), -EINVAL);
    // The value is an int, but a length of 1 is claimed.
    EXPECT_EQ(outcome(NimboOsSetsockopt(fd, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &on, 1)), -EINVAL);
    EXPECT_EQ(outcome(NimboOsSetsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on))), -ENOPROTOOPT);
    EXPECT_EQ(outcome(NimboOsSetsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof(on))), -ENOPROTOOPT);
    EXPECT_EQ(outcome(NimboOsIoctl(fd, SIOCGIFINDEX, nullptr)), -EFAULT);
    // The null pointer is the same as in the call before, but an unknown request gives ENOTTY: the
    // request is judged before its argument.
    EXPECT_EQ(outcome(NimboOsIoctl(fd, FIONREAD, nullptr)), -ENOTTY);
    NimboOsClose(fd);
}

TEST_F(CanNetworkTest, PollTellsFramesAndErrors)
{
    const int fd = openOn(kCan1);
    pollfd entry{fd, POLLIN, 0};
    // A time-out of 0 makes poll return at once, so an idle socket gives 0 entries.
    EXPECT_EQ(NimboOsPoll(&entry, 1, 0), 0);

    rack.withCanNetwork([](CanNetwork& network) { network.sendFromNode("can0", {0x1, 0, {}}); });
    EXPECT_EQ(NimboOsPoll(&entry, 1, 0), 1);
    EXPECT_EQ(entry.revents, POLLIN);

    // Takes the waiting frame out, so that the next poll reports the error alone and not POLLIN
    // with it.
    receive(fd);
    rack.updateBoard(1, 3, [](BoardState& board) { board.parts.get<BerylState>().ports.can[1] = CanLink::down; });
    EXPECT_EQ(NimboOsPoll(&entry, 1, 0), 1);
    // Only POLLIN was asked for; poll reports POLLERR without being asked.
    EXPECT_EQ(entry.revents, POLLERR);
    NimboOsClose(fd);
}

// --- Frames from other nodes ----------------------------------------------------------

class CanFramesFromTheRackFileTest : public CanNetworkTest
{
protected:
    // 291 is 0x123 and comes once, at 100 ms. 1000000 is 0xF4240; with the extended bit 0x80000000
    // and the remote bit 0x40000000 its word is 0xC00F4240. It comes at 50 ms and every 100 ms
    // after that.
    CanFramesFromTheRackFileTest()
        : CanNetworkTest(rackWith(R"(, "canFrames": [
              {"id": 291, "data": [1, 2], "atMs": 100},
              {"id": 1000000, "extended": true, "remote": true, "length": 4, "atMs": 50, "everyMs": 100}
          ])"))
    {
    }
};

TEST_F(CanFramesFromTheRackFileTest, ComeAtTheirTimesToEveryInterfaceThatIsUp)
{
    const int can0 = openOn(kCan0, SOCK_RAW | SOCK_NONBLOCK);
    const int all = openOn(0, SOCK_RAW | SOCK_NONBLOCK);
    rack.clearTrace();
    const auto ids = [](const std::vector<can_frame>& frames) {
        std::vector<std::uint32_t> words;
        for (const auto& f : frames)
        {
            words.push_back(f.can_id);
        }
        return words;
    };

    rack.advanceClock(49ms);
    EXPECT_THAT(drain(can0), IsEmpty());
    rack.advanceClock(1ms);
    EXPECT_THAT(ids(drain(can0)), ElementsAre(0xC00F4240U));
    // This takes the clock from 50 to 150 ms, past the single frame at 100 and the second periodic
    // one at 150, which must arrive in that order.
    rack.advanceClock(100ms);

    EXPECT_THAT(ids(drain(can0)), ElementsAre(0x123U, 0xC00F4240U));
    // This socket was not drained before, so it holds everything since the start: three frames,
    // each through two interfaces.
    EXPECT_EQ(drain(all).size(), 6U) << "each frame through can0 and can1";
    // A remote frame has no data to show, so the trace gives its length, 4.
    EXPECT_THAT(rack.trace(), Contains("can0 recv 0xc00f4240 #4"));
    EXPECT_THAT(rack.trace(), Contains("can1 recv 0x00000123 [01 02]"));
    NimboOsClose(can0);
    NimboOsClose(all);
}

class CanPeriodicFrameTest : public CanNetworkTest
{
protected:
    CanPeriodicFrameTest() : CanNetworkTest(rackWith(R"(, "canFrames": [{"id": 7, "atMs": 100, "everyMs": 100}])")) {}
};

TEST_F(CanPeriodicFrameTest, PeriodsPassedAtOnceAreMadeUpAsManyAsASocketHolds)
{
    const int fd = openOn(kCan0, SOCK_RAW | SOCK_NONBLOCK);

    rack.advanceClock(1s);
    // The frames of 100, 200 and so on up to 1000 ms; the one due exactly at the end of the step
    // is included.
    EXPECT_EQ(drain(fd).size(), 10U);
    rack.clearTrace();
    rack.advanceClock(24h);

    const auto trace = rack.trace();
    // Counts arrivals on can0 alone, as can1 has its own line for each frame.
    const auto sent = std::count(trace.begin(), trace.end(), "can0 recv 0x00000007 []");
    // More frames than a socket can hold would be dropped anyway, so a long jump makes up only
    // about that many. The range leaves room for a period or two at the edges of the jump.
    EXPECT_GE(sent, 256);
    EXPECT_LE(sent, 258) << "not one for each of the 864000 periods";
    EXPECT_EQ(drain(fd).size(), 256U);
    NimboOsClose(fd);
}

TEST_F(CanNetworkTest, ATestSendsFramesAsAnotherNodeNowOrLater)
{
    const int fd = openOn(kCan0, SOCK_RAW | SOCK_NONBLOCK);

    rack.withCanNetwork([&](CanNetwork& network) {
        // On can0 the id is still 0x1000. A frame written by a socket would have been cut to 11
        // bits on its way to the other interface and arrived as 0.
        network.sendFromNode("can1", {0x1000, 1, {0xEE}});  // as given, even a word no controller makes
        network.sendFromNodeAt(rack.kernel().now() + 10ms, "can0", {0x2, 0, {}});
        EXPECT_THROW(network.sendFromNode("can7", {}), std::out_of_range);
    });
    // Drained before the clock moves, to tell the frame sent at once from the one due in 10 ms.
    const auto now = drain(fd);
    rack.advanceClock(10ms);
    const auto later = drain(fd);

    ASSERT_EQ(now.size(), 1U);
    EXPECT_EQ(now[0].can_id, 0x1000U);
    ASSERT_EQ(later.size(), 1U);
    EXPECT_EQ(later[0].can_id, 0x2U);
    NimboOsClose(fd);
}

TEST_F(CanNetworkTest, ASocketHoldsAtMost256Frames)
{
    const int fd = openOn(kCan0, SOCK_RAW | SOCK_NONBLOCK);

    rack.withCanNetwork([](CanNetwork& network) {
        for (std::uint32_t i = 0; i < 300; ++i)
        {
            // The counter serves as the id, so the frames left in the queue show which were kept:
            // 0 to 255, with the last 44 of the 300 lost.
            network.sendFromNode("can0", {i, 0, {}});
        }
    });
    const auto frames = drain(fd);

    ASSERT_EQ(frames.size(), 256U);
    EXPECT_EQ(frames.back().can_id, 255U) << "the later ones were dropped";
    NimboOsClose(fd);
}

// --- Faults ----------------------------------------------------------------------------

TEST_F(CanNetworkTest, FaultsByInterface)
{
    const int sender = openOn(kCan0);
    const int reader = openOn(kCan1, SOCK_RAW | SOCK_NONBLOCK);
    // An error of 0 makes the write come up short instead of failing: it returns 15 of 16 bytes.
    rack.addFault({.device = "can0", .op = "write", .error = 0, .times = 1});
    // The skip lets the first write pass, which the fault above takes, so this one hits the second
    // write and the third goes through.
    rack.addFault({.device = "can0", .op = "write", .error = EIO, .skip = 1, .times = 1});
    rack.addFault({.device = "can1", .op = "read", .error = EBADMSG, .times = 1});
    // There is no can5 on this rack. The fault is applied before the look-up, so the result is
    // EPERM and not ENODEV.
    rack.addFault({.device = "can5", .op = "ioctl", .error = EPERM});
    rack.clearTrace();

    EXPECT_EQ(send(sender, frame(0x10)), 15) << "less than a frame taken";
    EXPECT_EQ(send(sender, frame(0x11)), -EIO);
    EXPECT_EQ(send(sender, frame(0x12)), 16);
    EXPECT_EQ(receive(reader).result, -EBADMSG);
    // The failed read left the frame in the queue, so the next read still gets it.
    EXPECT_EQ(receive(reader).result, 16);
    EXPECT_EQ(indexOf(sender, "can5"), -EPERM);

    // can1 receives 0x12 alone: neither the short write nor the failed one puts a frame on the
    // bus.
    EXPECT_THAT(rack.trace(),
                ElementsAre("can0 write 0x00000010 [] #15", "can0 write 0x00000011 [] ! EIO", "can0 write 0x00000012 []",
                            "can1 recv 0x00000012 []", "can1 read ! EBADMSG", "can1 read 0x00000012 []",
                            "can5 index ! EPERM"));
    NimboOsClose(sender);
    NimboOsClose(reader);
}

// A garbled byte is a read that succeeds with the wrong data, as on the wire.
TEST_F(CanNetworkTest, ACorruptReadDeliversTheFrameWithOneByteInverted)
{
    const int sender = openOn(kCan0);
    const int reader = openOn(kCan1, SOCK_RAW | SOCK_NONBLOCK);
    // The byte is counted from 0 within the data, so the second one, 0x02, is inverted to 0xFD. Id
    // and length stay as they were.
    rack.addFault({.device = "can1", .op = "read", .corrupt = true, .byte = 1, .times = 1});
    rack.clearTrace();

    ASSERT_EQ(send(sender, frame(0x12, {1, 2, 3})), 16);
    const Received received = receive(reader);

    EXPECT_EQ(received.result, 16);
    EXPECT_THAT(std::vector(received.frame.data, received.frame.data + received.frame.len), ElementsAre(1, 0xFD, 3));
    // The arrival on can1 is traced with the right data and the read with the garbled byte, so the
    // trace shows that the damage came with the read.
    EXPECT_THAT(rack.trace(), ElementsAre("can0 write 0x00000012 [01 02 03]", "can1 recv 0x00000012 [01 02 03]",
                                          "can1 read 0x00000012 [01 FD 03]"));
    NimboOsClose(sender);
    NimboOsClose(reader);
}

}  // namespace
}  // namespace nimbosim
