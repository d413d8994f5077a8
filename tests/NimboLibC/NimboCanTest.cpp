// NimboCan against the BERYL's CAN controllers on the rack: frames between
// can0 and can1 with their bit layout, reads that time out on a silent bus,
// interfaces down or missing, and the refusals before anything is sent.
#include "NimboCan.h"

#include "Buses/CanNetwork.h"
#include "Kernel/SimOs.h"
#include "NimboOs.h"
#include "Rack.h"

#include <linux/can.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace
{
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The tests send and read CAN frames through two control records on a simulated rack with one
// BERYL, and check the return codes, the trace and the message read back. While the fixture's
// binding lives, the driver's system calls go to that rack. Its clock is manual, so a read that
// has to wait runs on a second thread, and the test advances the clock only once that thread is
// waiting. Other nodes' frames are put straight on the simulated bus. The keys passed here follow
// the board's type in the JSON and so must begin with a comma.
std::string berylWith(const std::string& keys)
{
    return R"({"boards": [{"bus": 1, "id": 3, "type": "BERYL")" + keys + "}]}";
}

// Works for any case type with a name member. GoogleTest builds the test's name from it, so names
// must be unique and made of letters and digits.
struct CanCaseNamer
{
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};

// The copy into data8 is not bounded here, so pass at most eight bytes; a test that needs a longer
// length sets the field afterwards.
NimboCanMsg_t message(bool extended, uint32_t identifier, std::vector<uint8_t> data, bool remote = false,
                      bool error = false)
{
    NimboCanMsg_t msg{};
    msg.xtdFlg = extended ? 1 : 0;
    msg.rtrFlg = remote ? 1 : 0;
    msg.errorFlg = error ? 1 : 0;
    msg.identifier = identifier;
    msg.length = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), msg.data8);
    return msg;
}

class NimboCanTest : public ::testing::Test
{
protected:
    // The JSON is a parameter so that a derived fixture can describe interfaces that are down or
    // missing.
    explicit NimboCanTest(const std::string& json = berylWith(""))
        : rack(nimbosim::Rack::fromJson(json, {.manualClock = true}))
    {
        EXPECT_EQ(NimboCanConstruct(&can0), 0);
        EXPECT_EQ(NimboCanConstruct(&can1), 0);
    }
    // The members still exist while this body runs, so the sockets are closed through the binding.
    // The results are not checked because a test may have destroyed a record already.
    ~NimboCanTest() override
    {
        NimboCanDestroy(&can0);
        NimboCanDestroy(&can1);
    }

    void openBoth()
    {
        ASSERT_EQ(NimboCanOpen(&can0, 0), 0);
        ASSERT_EQ(NimboCanOpen(&can1, 1), 0);
        // Drops the lines of the two opens, so that tests can compare the whole trace with their
        // own traffic.
        rack.clearTrace();
    }

    // A frame another node sends on the bus.
    void fromAnotherNode(uint32_t word, uint8_t length)
    {
        // The word holds the identifier with its flag bits, as on the bus. The frame reaches can1
        // as well as can0, since both are on the same bus.
        rack.withCanNetwork(
            [&](nimbosim::CanNetwork& network) { network.sendFromNode("can0", {word, length, {1, 2, 3, 4, 5, 6, 7, 8}}); });
    }

    nimbosim::Rack rack;
    // Declared after the rack because it uses the rack's kernel, and therefore destroyed before
    // it.
    nimbosim::SeamBinding binding{rack.kernel()};
    NimboCanCtrl_t can0{};
    NimboCanCtrl_t can1{};
};

TEST(NimboCanMsgTest, TheFlagsAreTheFirstBitsOfTheFirstByte)
{
    NimboCanMsg_t msg{};
    msg.errorFlg = 1;
    msg.xtdFlg = 1;
    msg.length = 0xAB;

    const auto* bytes = reinterpret_cast<const uint8_t*>(&msg);
    // errorFlg is bit 0 and xtdFlg bit 2, which gives 1 + 4 = 5. C++ leaves the order of
    // bit-fields to the implementation, so it is pinned here.
    EXPECT_EQ(bytes[0], 0b101);
    EXPECT_EQ(bytes[1], 0xAB);
}

TEST_F(NimboCanTest, OpeningLooksTheInterfaceUpAndBindsToIt)
{
    ASSERT_EQ(NimboCanOpen(&can1, 1), 0);

    // The index 3 is the one the rack's kernel gives can1; the record keeps the interface number 1
    // instead.
    EXPECT_THAT(rack.trace(), ElementsAre("can socket", "can1 index 3", "can1 bind"));
    EXPECT_EQ(can1.interface, 1);
    EXPECT_GE(can1.handle, 0);
}

// Each frame from can0 to can1: the identifier word on the bus, and the
// message read back.
struct RoundTripCase
{
    const char* name;
    NimboCanMsg_t sent;
    std::string onTheBus;
    // Kept apart from the sent message because the two can differ: an identifier of 0xFFFFFFFF
    // arrives as 0x1FFFFFFF, and the error flag does not arrive at all.
    NimboCanMsg_t received;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class NimboCanRoundTripTest : public NimboCanTest, public ::testing::WithParamInterface<RoundTripCase>
{
};

TEST_P(NimboCanRoundTripTest, GoesFromCan0ToCan1WithItsBitLayout)
{
    const auto& c = GetParam();
    openBoth();
    NimboCanMsg_t in{};

    ASSERT_EQ(NimboCanWrite(&can0, &c.sent, 0), 0);
    // The frame is already queued, so this returns although nothing advances the manual clock.
    ASSERT_EQ(NimboCanRead(&can1, &in, 500), 0);

    EXPECT_THAT(rack.trace(), Contains("can0 write " + c.onTheBus));
    EXPECT_EQ(in.errorFlg, c.received.errorFlg);
    EXPECT_EQ(in.rtrFlg, c.received.rtrFlg);
    EXPECT_EQ(in.xtdFlg, c.received.xtdFlg);
    EXPECT_EQ(in.identifier, c.received.identifier);
    // Asserted, not just expected, because the length bounds the comparison of the data below.
    ASSERT_EQ(in.length, c.received.length);
    EXPECT_TRUE(std::equal(in.data8, in.data8 + in.length, c.received.data8));
    // A poll with a time-out of 0 only looks: a result of 0 means that can0 has nothing to read.
    pollfd sender{can0.handle, POLLIN, 0};
    EXPECT_EQ(NimboOsPoll(&sender, 1, 0), 0) << "not back to its sender";
}

// The word is the identifier with its flags on top: 0x1000 with the extended bit 0x80000000 is
// 0x80001000, and 0x7FF with the remote bit 0x40000000 is 0x400007ff. A remote frame carries no
// data, so the trace shows its length as #0.
INSTANTIATE_TEST_SUITE_P(
    Frames, NimboCanRoundTripTest,
    ::testing::Values(
        RoundTripCase{"Standard", message(false, 0x123, {1, 2, 3}), "0x00000123 [01 02 03]",
                      message(false, 0x123, {1, 2, 3})},
        RoundTripCase{"Extended", message(true, 0x1000, {}), "0x80001000 []", message(true, 0x1000, {})},
        RoundTripCase{"EightBytes", message(true, 0x1FFFFFFF, {1, 2, 4, 8, 16, 32, 64, 128}),
                      "0x9fffffff [01 02 04 08 10 20 40 80]", message(true, 0x1FFFFFFF, {1, 2, 4, 8, 16, 32, 64, 128})},
        RoundTripCase{"IdentifierCutTo29Bits", message(true, 0xFFFFFFFF, {}), "0x9fffffff []",
                      message(true, 0x1FFFFFFF, {})},
        RoundTripCase{"Remote", message(false, 0x7FF, {}, true), "0x400007ff #0", message(false, 0x7FF, {}, true)},
        // The error flag is bit 29 of the word; the bus has no such frame,
        // so can1 takes a plain one.
        RoundTripCase{"ErrorFlag", message(false, 0x123, {9}, false, true), "0x20000123 [09]",
                      message(false, 0x123, {9})}),
    CanCaseNamer());

TEST_F(NimboCanTest, AStandardFramesIdentifierIsItsElevenBits)
{
    openBoth();
    NimboCanMsg_t in{};

    // The word has no extended flag, so only the low eleven bits count: 0x1000 & 0x7FF is 0.
    fromAnotherNode(0x1000, 2);
    ASSERT_EQ(NimboCanRead(&can1, &in, 500), 0);
    EXPECT_EQ(in.xtdFlg, 0U);
    EXPECT_EQ(in.identifier, 0U);

    fromAnotherNode(CAN_RTR_FLAG | 0x7FF, 3);
    ASSERT_EQ(NimboCanRead(&can1, &in, 500), 0);
    EXPECT_EQ(in.rtrFlg, 1U);
    EXPECT_EQ(in.identifier, 0x7FFU);
    // A remote frame keeps its length although it brings no data bytes.
    EXPECT_EQ(in.length, 3);
}

TEST_F(NimboCanTest, AReadOnASilentBusReturnsEagainAfterItsTimeOut)
{
    openBoth();
    NimboCanMsg_t in{};

    auto reader = std::async(std::launch::async, [&] { return NimboCanRead(&can1, &in, 500); });
    // The reader must be in its wait before the clock moves; otherwise its 500 ms could start
    // after the advance and the last millisecond would not end them.
    rack.kernel().awaitWaitingThreads(1);
    rack.advanceClock(499ms);
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "499 ms are not 500";
    rack.advanceClock(1ms);

    EXPECT_EQ(reader.get(), EAGAIN);
    EXPECT_THAT(rack.trace(), ElementsAre("can1 read ! EAGAIN"));
}

TEST(NimboCanSteadyClockTest, AReadOnASilentBusTakesAboutHalfASecond)
{
    // Without the manual clock option real time passes, so the read can time out on this thread
    // with nobody advancing anything.
    nimbosim::Rack rack = nimbosim::Rack::fromJson(berylWith(""));
    nimbosim::SeamBinding binding(rack.kernel());
    NimboCanCtrl_t can{};
    NimboCanConstruct(&can);
    ASSERT_EQ(NimboCanOpen(&can, 0), 0);
    NimboCanMsg_t in{};

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NimboCanRead(&can, &in, 500), EAGAIN);
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_GE(waited, 500ms);
    EXPECT_LT(waited, 20s) << "its time-out ended it";
    NimboCanDestroy(&can);
}

TEST_F(NimboCanTest, AReadWithoutLimitWaitsForTheFrameOfAnotherThread)
{
    openBoth();
    NimboCanMsg_t in{};
    const NimboCanMsg_t out = message(true, 0x10005, {5});

    auto reader = std::async(std::launch::async, [&] { return NimboCanRead(&can1, &in, 0); });
    rack.kernel().awaitWaitingThreads(1);
    // An hour on the rack's clock does not end the read; only the frame written below does.
    rack.advanceClock(1h);
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "0 is no limit";
    ASSERT_EQ(NimboCanWrite(&can0, &out, 0), 0);

    EXPECT_EQ(reader.get(), 0);
    EXPECT_EQ(in.identifier, 0x10005U);
}

class NimboCanDownTest : public NimboCanTest
{
protected:
    // The list goes by interface number: can0 is down and can1 does not exist.
    NimboCanDownTest() : NimboCanTest(berylWith(R"(, "can": ["down", "missing"])")) {}
};

TEST_F(NimboCanDownTest, ADownInterfaceOpensAndThenFailsWithEnetdown)
{
    ASSERT_EQ(NimboCanOpen(&can0, 0), 0);
    const NimboCanMsg_t out = message(true, 0, {});
    NimboCanMsg_t in{};

    EXPECT_EQ(NimboCanWrite(&can0, &out, 0), ENETDOWN);
    // The second write fails like the first, so the error is not reported just once.
    EXPECT_EQ(NimboCanWrite(&can0, &out, 0), ENETDOWN);
    // Reopening gives the read a fresh socket, so its ENETDOWN cannot be left over from the
    // writes. No clock is advanced, so the read has to fail without waiting out its 500 ms.
    ASSERT_EQ(NimboCanOpen(&can0, 0), 0);
    EXPECT_EQ(NimboCanRead(&can0, &in, 500), ENETDOWN) << "a receiving test ends at once";
}

TEST_F(NimboCanDownTest, AMissingInterfaceFailsTheOpenWithEnodev)
{
    EXPECT_EQ(NimboCanOpen(&can1, 1), ENODEV);
    // The board has no third interface either, and the result is the same as for a missing one.
    EXPECT_EQ(NimboCanOpen(&can1, 2), ENODEV);

    EXPECT_EQ(can1.handle, -1);
    // The socket is made before the interface is looked up, so a failed lookup has to close it
    // again.
    EXPECT_EQ(rack.openDescriptors(), 0U);
}

TEST_F(NimboCanTest, ANegativeInterfaceBindsToAllOfThem)
{
    ASSERT_EQ(NimboCanOpen(&can0, -1), 0);
    NimboCanMsg_t in{};
    const NimboCanMsg_t out = message(false, 1, {});

    fromAnotherNode(0x321, 0);
    // One frame on the bus is received once through each interface, so two reads succeed without a
    // second frame being sent.
    EXPECT_EQ(NimboCanRead(&can0, &in, 500), 0);
    EXPECT_EQ(NimboCanRead(&can0, &in, 500), 0) << "through can0 and through can1";
    EXPECT_EQ(in.identifier, 0x321U);
    EXPECT_EQ(NimboCanWrite(&can0, &out, 0), ENXIO) << "a frame needs one interface to leave by";
    EXPECT_EQ(can0.interface, -1);
    EXPECT_THAT(rack.trace(), Contains("can bind"));
}

TEST_F(NimboCanTest, ALengthAboveEightIsRefusedBeforeAnythingIsSent)
{
    openBoth();
    NimboCanMsg_t out = message(false, 0x123, {1, 2, 3, 4, 5, 6, 7, 8});
    // Set after the message is built, so that only the length is wrong and no ninth byte is
    // copied.
    out.length = 9;

    EXPECT_EQ(NimboCanWrite(&can0, &out, 0), EINVAL);

    EXPECT_THAT(rack.trace(), IsEmpty());
}

TEST_F(NimboCanTest, LessThanAFrameTakenIsEio)
{
    openBoth();
    // An error of 0 makes the call take too few bytes instead of failing. Each fault acts once, so
    // the second write passes and gives can1 a frame to read.
    rack.addFault({.device = "can0", .op = "write", .error = 0, .times = 1});
    rack.addFault({.device = "can1", .op = "read", .error = 0, .times = 1});
    const NimboCanMsg_t out = message(false, 0x5, {});
    NimboCanMsg_t in{};

    EXPECT_EQ(NimboCanWrite(&can0, &out, 0), EIO);
    EXPECT_EQ(NimboCanWrite(&can0, &out, 0), 0);
    EXPECT_EQ(NimboCanRead(&can1, &in, 500), EIO);
}

TEST_F(NimboCanTest, ARecordThatIsNotOpenRefusesTheFrameCalls)
{
    NimboCanMsg_t msg{};

    // The frame calls answer an unusable record or a null message with a negative EINVAL, while
    // the other calls return a positive EIO for a null record. Callers cannot test both in the
    // same way.
    EXPECT_EQ(NimboCanRead(&can0, &msg, 500), -EINVAL);
    EXPECT_EQ(NimboCanWrite(&can0, &msg, 0), -EINVAL);
    // Closing a constructed record that was never opened counts as success.
    EXPECT_EQ(NimboCanClose(&can0), 0);
    EXPECT_EQ(NimboCanRead(nullptr, &msg, 500), -EINVAL);
    EXPECT_EQ(NimboCanWrite(nullptr, &msg, 0), -EINVAL);
    EXPECT_EQ(NimboCanConstruct(nullptr), EIO);
    EXPECT_EQ(NimboCanOpen(nullptr, 0), EIO);
    EXPECT_EQ(NimboCanClose(nullptr), EIO);
    EXPECT_EQ(NimboCanDestroy(nullptr), EIO);
    // Opened first, so that the null message is the only reason left for a refusal.
    ASSERT_EQ(NimboCanOpen(&can0, 0), 0);
    EXPECT_EQ(NimboCanRead(&can0, nullptr, 500), -EINVAL);
    EXPECT_EQ(NimboCanWrite(&can0, nullptr, 0), -EINVAL);
}

TEST_F(NimboCanTest, NoSocketIsLeftBehindOrClosedThatIsNotTheRecords)
{
    ASSERT_EQ(NimboCanOpen(&can0, 0), 0);
    ASSERT_EQ(NimboCanOpen(&can0, 1), 0);
    EXPECT_EQ(rack.openDescriptors(), 1U) << "reopening closed the first socket";
    // Constructing a record that is already open closes its socket first, so the handle is not
    // lost when the record is reset.
    ASSERT_EQ(NimboCanConstruct(&can0), 0);
    EXPECT_EQ(rack.openDescriptors(), 0U) << "constructing closed it";

    const int someoneElses = NimboOsSocket(PF_CAN, SOCK_RAW, CAN_RAW);
    NimboCanCtrl_t stray{};
    // A record that was never constructed but holds a valid descriptor: close reports success and
    // destroy refuses, and neither touches the socket, so one stays open until the test closes it
    // directly.
    stray.handle = someoneElses;
    EXPECT_EQ(NimboCanClose(&stray), 0);
    EXPECT_EQ(NimboCanDestroy(&stray), EIO);
    EXPECT_EQ(rack.openDescriptors(), 1U);
    NimboOsClose(someoneElses);

    ASSERT_EQ(NimboCanOpen(&can0, 0), 0);
    EXPECT_EQ(NimboCanDestroy(&can0), 0);
    EXPECT_EQ(can0.handle, -1);
    EXPECT_EQ(can0.constructedFlg, 0U);
    EXPECT_EQ(rack.openDescriptors(), 0U);
    // A destroyed record has to be constructed again before it can be opened.
    EXPECT_EQ(NimboCanOpen(&can0, 0), EIO) << "destroyed";
}

}  // namespace
