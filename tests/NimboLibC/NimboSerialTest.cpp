// NimboSerial against a BERYL's UARTs on the rack: the rates it takes, the
// line it sets up (raw 8N1, the read time-out, DTR, RS-485 on request), its
// failures, and bytes through the loopback wire or lost without it.
#include "NimboSerial.h"

#include "Kernel/SimOs.h"
#include "NimboOs.h"
#include "Rack.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <numeric>
#include <string>
#include <vector>

namespace
{
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// UART A has its loopback wire, UART B has none.
constexpr const char* kRack = R"({"boards": [{"bus": 1, "id": 3, "type": "BERYL", "loopback": ["A"]}]})";

// Turns the name field of a case into the test's name, so the names have to be unique within a
// suite and made of letters, digits or underscores.
struct SerialCaseNamer
{
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};

// The record is constructed after the rack and the binding exist and is destroyed while both are
// still there, so closing a port left open reaches the rack's kernel and not the machine's.
class NimboSerialTest : public ::testing::Test
{
protected:
    explicit NimboSerialTest(const char* json = kRack) : rack(nimbosim::Rack::fromJson(json, {.manualClock = true}))
    {
        // A constructor cannot use ASSERT, which contains a return statement, so a failure here is
        // recorded and the test still runs.
        EXPECT_EQ(NimboSerialUartConstruct(&uart), 0);
    }
    // The result is ignored, because a test may have destroyed the record already and a second
    // call then gives EIO.
    ~NimboSerialTest() override { NimboSerialUartDestroy(&uart); }

    nimbosim::Rack rack;
    nimbosim::SeamBinding binding{rack.kernel()};
    // Zeroed, because constructing looks at what the record already holds: one that is constructed
    // and open gets its port closed first.
    NimboSerialUartCtrl_t uart{};
};

// --- Opening -------------------------------------------------------------------

class NimboSerialRateTest : public NimboSerialTest, public ::testing::WithParamInterface<uint_t>
{
};

TEST_P(NimboSerialRateTest, EachAcceptedRateSetsTheLineToIt)
{
    ASSERT_EQ(NimboSerialUartOpen(&uart, 0, GetParam(), 0, 0), 0);

    // Channel 0 is the device ttySC0, and a read time-out of 0 shows as min 0 time 0.
    EXPECT_THAT(rack.trace(), Contains("ttySC0 termios " + std::to_string(GetParam()) + " 8N1 min 0 time 0"));
    EXPECT_EQ(uart.channel, 0);
    EXPECT_GE(uart.handle, 0);
}

// These are the rates Linux termios has a B constant for, from B50 to B4000000. A rate without
// one, such as 14400, is among the refused cases.
INSTANTIATE_TEST_SUITE_P(Rates, NimboSerialRateTest,
                         ::testing::Values(50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200,
                                           38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000,
                                           1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000));

struct RejectCase
{
    const char* name;
    uint_t channel;
    uint_t rate;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class NimboSerialRejectTest : public NimboSerialTest, public ::testing::WithParamInterface<RejectCase>
{
};

TEST_P(NimboSerialRejectTest, IsRefusedBeforeAnythingIsOpened)
{
    const auto& c = GetParam();

    EXPECT_EQ(NimboSerialUartOpen(&uart, c.channel, c.rate, 0, 0), EINVAL);

    EXPECT_EQ(uart.handle, -1);
    // An empty trace shows that the arguments are checked before the device is touched.
    EXPECT_THAT(rack.trace(), IsEmpty());
}

// 9601 shows that a rate is not rounded to the nearest one in the table, and 4000001 lies just
// past the highest. A rate of 0 needs refusing as well, since B0 means hang up to termios.
INSTANTIATE_TEST_SUITE_P(Arguments, NimboSerialRejectTest,
                         ::testing::Values(RejectCase{"Channel16", 16, 9600}, RejectCase{"Rate14400", 0, 14400},
                                           RejectCase{"Rate0", 0, 0}, RejectCase{"RateBetween", 0, 9601},
                                           RejectCase{"PastTheFastest", 0, 4000001}),
                         SerialCaseNamer());

TEST_F(NimboSerialTest, OpensRaw8N1WithTheReadTimeOutAndRaisesDtr)
{
    // Another opening drops DTR first, so that the open has to raise it.
    const int other = NimboOsOpen("/dev/ttySC0", O_RDWR);
    int dtr = TIOCM_DTR;
    // TIOCMBIC clears the named lines and leaves the others, so RTS is still up and appears beside
    // DTR in the trace below.
    ASSERT_EQ(NimboOsIoctl(other, TIOCMBIC, &dtr), 0);
    rack.clearTrace();

    ASSERT_EQ(NimboSerialUartOpen(&uart, 0, 115200, 0x1234, 0), 0);

    // The time-out goes into VTIME, which is one byte and counts tenths of a second. Of 0x1234 the
    // low byte 0x34 is kept, which is 52, or 5.2 seconds.
    EXPECT_THAT(rack.trace(), ElementsAre("ttySC0 open", "ttySC0 termios 115200 8N1 min 0 time 52",
                                          "ttySC0 modem DTR RTS"));
    termios line{};
    ASSERT_EQ(NimboOsTcgetattr(uart.handle, &line), 0);
    // The mask also takes in the bits that must be clear: no parity, one stop bit and no hardware
    // flow control. CLOCAL makes the port ignore the modem control lines and CREAD enables the
    // receiver.
    EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL), CS8 | CREAD | CLOCAL);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0U);
    EXPECT_EQ(line.c_oflag & OPOST, 0U);
    EXPECT_EQ(cfgetispeed(&line), static_cast<speed_t>(B115200));
    // With O_NONBLOCK set, a read would return at once and VTIME would have no effect.
    EXPECT_EQ(NimboOsFcntl(uart.handle, F_GETFL, 0) & O_NONBLOCK, 0) << "reads follow the time-out";
    NimboOsClose(other);
}

struct Rs485Case
{
    const char* name;
    // Holds the number passed in, not just true or false, so 2 and 10 can be tried.
    bool_t flag;
    bool enabled;
};

void PrintTo(const Rs485Case& c, std::ostream* os) { *os << c.name; }

class NimboSerialRs485Test : public NimboSerialTest, public ::testing::WithParamInterface<Rs485Case>
{
};

TEST_P(NimboSerialRs485Test, IsSwitchedOnOnlyForTheFlagOne)
{
    const auto& c = GetParam();

    ASSERT_EQ(NimboSerialUartOpen(&uart, 1, 9600, 0, c.flag), 0);

    serial_rs485 config{};
    // Asks the port itself, so the setting is checked as well as the trace of the request.
    ASSERT_EQ(NimboOsIoctl(uart.handle, TIOCGRS485, &config), 0);
    EXPECT_EQ((config.flags & SER_RS485_ENABLED) != 0, c.enabled);
    EXPECT_EQ(config.delay_rts_before_send, 0U);
    EXPECT_EQ(config.delay_rts_after_send, 0U);
    if (c.enabled)
    {
        EXPECT_THAT(rack.trace(), Contains("ttySC1 rs485 on"));
    }
    else
    {
        // With any other flag no RS-485 request is made at all, rather than one that switches the
        // mode off.
        EXPECT_THAT(rack.trace(), Not(Contains(::testing::HasSubstr("rs485"))));
    }
}

// The values 2 and 10 tell a comparison with 1 apart from a test for non-zero.
INSTANTIATE_TEST_SUITE_P(Flags, NimboSerialRs485Test,
                         ::testing::Values(Rs485Case{"One", 1, true}, Rs485Case{"Zero", 0, false},
                                           Rs485Case{"Two", 2, false}, Rs485Case{"Ten", 10, false}),
                         SerialCaseNamer());

struct FailureCase
{
    const char* name;
    nimbosim::FaultRule rule;
    bool_t rs485;
    int_t result;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class NimboSerialOpenFailureTest : public NimboSerialTest, public ::testing::WithParamInterface<FailureCase>
{
};

// The requests of the open in order: tcgetattr, tcsetattr, TIOCMGET,
// TIOCMSET, TIOCSRS485. A failing step closes the port again; the modem
// lines' read is not tested.
TEST_P(NimboSerialOpenFailureTest, ClosesThePortAndGivesTheStepsError)
{
    const auto& c = GetParam();
    rack.addFault(c.rule);

    EXPECT_EQ(NimboSerialUartOpen(&uart, 1, 9600, 0, c.rs485), c.result);

    // The record holds a handle exactly when the open succeeded. After a failure it must not keep
    // the number of a closed descriptor, which could later belong to another file.
    EXPECT_EQ(uart.handle >= 0, c.result == 0);
    EXPECT_EQ(rack.openDescriptors(), c.result == 0 ? 1U : 0U);
}

// Fails one request on ttySC1 after letting the given number through. Reading and setting the
// attributes count as ioctls too, so a skip of 0 hits tcgetattr and a skip of 3 hits TIOCMSET.
nimbosim::FaultRule ioctlFault(unsigned skip)
{
    return {.device = "ttySC1", .op = "ioctl", .error = EIO, .skip = skip, .times = 1};
}

// The last case needs the flag 1, as the fifth request is made only when RS-485 is asked for. The
// skips depend on the order of the requests in the open, so a request added there shifts them.
INSTANTIATE_TEST_SUITE_P(
    Steps, NimboSerialOpenFailureTest,
    ::testing::Values(FailureCase{"Open", {.device = "ttySC1", .op = "open", .error = EACCES}, 0, EACCES},
                      FailureCase{"ReadingTheAttributes", ioctlFault(0), 0, EIO},
                      FailureCase{"SettingTheAttributes", ioctlFault(1), 0, EIO},
                      FailureCase{"ReadingTheModemLinesIsNotTested", ioctlFault(2), 0, 0},
                      FailureCase{"SettingTheModemLines", ioctlFault(3), 0, EIO},
                      FailureCase{"Rs485", ioctlFault(4), 1, EIO}),
    SerialCaseNamer());

TEST(NimboSerialWithoutBerylTest, TheOpenFailsWithEnoent)
{
    // Builds its own rack instead of using the fixture, because without a BERYL there must be no
    // ttySC device to open.
    nimbosim::Rack rack = nimbosim::Rack::fromJson(R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL"}]})");
    nimbosim::SeamBinding binding(rack.kernel());
    NimboSerialUartCtrl_t uart{};
    NimboSerialUartConstruct(&uart);

    EXPECT_EQ(NimboSerialUartOpen(&uart, 0, 9600, 0, 0), ENOENT);

    EXPECT_EQ(uart.handle, -1);
    // Unlike a refused argument, this failure comes from the device open, so it leaves a line in
    // the trace.
    EXPECT_THAT(rack.trace(), ElementsAre("ttySC0 open ! ENOENT"));
}

// --- Bytes ------------------------------------------------------------------------

std::array<uint8_t, 256> countingBytes()
{
    std::array<uint8_t, 256> bytes{};
    // Holds each value from 0 to 255 once, so a line that is not raw would show: carriage return,
    // newline and the flow control characters are among them.
    std::iota(bytes.begin(), bytes.end(), uint8_t{0});
    return bytes;
}

TEST_F(NimboSerialTest, WithTheLoopbackWireTheBytesWrittenComeBack)
{
    ASSERT_EQ(NimboSerialUartOpen(&uart, 0, 9600, 0, 0), 0);
    auto out = countingBytes();
    std::array<uint8_t, 256> in{};

    EXPECT_EQ(NimboSerialUartWrite(&uart, out.data(), 256), 256);
    // The wire brings the bytes back without the clock being moved, and the read below then
    // empties the buffer.
    EXPECT_EQ(NimboSerialUartRxAvailable(&uart), 256);
    EXPECT_EQ(NimboSerialUartRead(&uart, in.data(), 256), 256);

    EXPECT_EQ(in, out);
    EXPECT_EQ(NimboSerialUartRxAvailable(&uart), 0);
}

TEST_F(NimboSerialTest, WithoutTheWireAReadWithoutTimeOutReturnsNothingAtOnce)
{
    ASSERT_EQ(NimboSerialUartOpen(&uart, 1, 9600, 0, 0), 0);
    auto out = countingBytes();
    std::array<uint8_t, 256> in{};

    // Writing succeeds in full without the wire; the bytes are lost only on the receiving side.
    EXPECT_EQ(NimboSerialUartWrite(&uart, out.data(), 256), 256);
    EXPECT_EQ(NimboSerialUartRxAvailable(&uart), 0);
    EXPECT_EQ(NimboSerialUartRead(&uart, in.data(), 256), 0);
}

TEST_F(NimboSerialTest, WithoutTheWireAReadEndsEmptyAfterItsTimeOut)
{
    ASSERT_EQ(NimboSerialUartOpen(&uart, 1, 9600, 10, 0), 0);
    std::array<uint8_t, 16> in{};

    // The read blocks until the rack's clock moves, so it needs a thread of its own. Its buffer
    // and record outlive it, because get() below waits for it to end.
    auto reader = std::async(std::launch::async, [&] { return NimboSerialUartRead(&uart, in.data(), 16); });
    // The clock may move only once the reader is waiting. Otherwise the 999 ms could pass before
    // the read has begun, and the last 1 ms would not be enough to end it.
    rack.kernel().awaitWaitingThreads(1);
    rack.advanceClock(999ms);
    // The 100 ms here are real time, given to a reader that woke too early to finish. The rack's
    // clock stands at 999 of 1000 ms meanwhile.
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "ten tenths of a second are not over";
    rack.advanceClock(1ms);

    EXPECT_EQ(reader.get(), 0);
}

// --- The record -------------------------------------------------------------------

TEST_F(NimboSerialTest, ARecordThatIsNotOpenRefusesTheDataCalls)
{
    uint8_t byte = 0;

    // The data calls return a count, so their errors are negative. The calls that manage the
    // record give positive codes, and closing one that is constructed but not open succeeds with
    // 0.
    EXPECT_EQ(NimboSerialUartRxAvailable(&uart), -EINVAL);
    EXPECT_EQ(NimboSerialUartRead(&uart, &byte, 1), -EINVAL);
    EXPECT_EQ(NimboSerialUartWrite(&uart, &byte, 1), -EINVAL);
    EXPECT_EQ(NimboSerialUartClose(&uart), 0);
    EXPECT_EQ(NimboSerialUartRxAvailable(nullptr), -EINVAL);
    EXPECT_EQ(NimboSerialUartRead(nullptr, &byte, 1), -EINVAL);
    EXPECT_EQ(NimboSerialUartWrite(nullptr, &byte, 1), -EINVAL);
    EXPECT_EQ(NimboSerialUartConstruct(nullptr), EIO);
    EXPECT_EQ(NimboSerialUartOpen(nullptr, 0, 9600, 0, 0), EIO);
    EXPECT_EQ(NimboSerialUartClose(nullptr), EIO);
    EXPECT_EQ(NimboSerialUartDestroy(nullptr), EIO);
    // None of these calls reaches a device.
    EXPECT_THAT(rack.trace(), IsEmpty());
}

TEST_F(NimboSerialTest, NoDescriptorIsLeftBehindOrClosedThatIsNotTheRecords)
{
    ASSERT_EQ(NimboSerialUartOpen(&uart, 0, 9600, 0, 0), 0);
    // Opening an open record closes its earlier port first, so the record never holds more than
    // one descriptor.
    ASSERT_EQ(NimboSerialUartOpen(&uart, 1, 9600, 0, 0), 0);
    EXPECT_EQ(rack.openDescriptors(), 1U) << "reopening closed the first port";
    ASSERT_EQ(NimboSerialUartConstruct(&uart), 0);
    EXPECT_EQ(rack.openDescriptors(), 0U) << "constructing closed it";

    // A record never constructed holds nothing, whatever its handle says.
    const int someoneElses = NimboOsOpen("/dev/ttySC0", O_RDWR);
    NimboSerialUartCtrl_t stray{};
    // A plausible handle without the constructed flag: the record does not own the descriptor, so
    // close does nothing and reports 0, destroy gives EIO, and the descriptor stays open.
    stray.handle = someoneElses;
    EXPECT_EQ(NimboSerialUartClose(&stray), 0);
    EXPECT_EQ(NimboSerialUartDestroy(&stray), EIO);
    EXPECT_EQ(rack.openDescriptors(), 1U);
    NimboOsClose(someoneElses);

    ASSERT_EQ(NimboSerialUartOpen(&uart, 0, 9600, 0, 0), 0);
    EXPECT_EQ(NimboSerialUartDestroy(&uart), 0);
    EXPECT_EQ(uart.handle, -1);
    EXPECT_EQ(uart.constructedFlg, 0U);
    EXPECT_EQ(rack.openDescriptors(), 0U);
    // Destroying clears the flag, so the record has to be constructed again before it can be
    // opened.
    EXPECT_EQ(NimboSerialUartOpen(&uart, 0, 9600, 0, 0), EIO) << "destroyed";
}

}  // namespace
