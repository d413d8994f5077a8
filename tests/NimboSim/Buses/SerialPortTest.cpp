// A BERYL's UARTs, /dev/ttySC<n>, on pseudo-terminals: the kernel's termios,
// reads that wait by VMIN and VTIME on the rack's clock, the loopback wire,
// and the modem-control and RS-485 requests a serial driver answers.
#include "Buses/SerialPort.h"
#include "Kernel/SimOs.h"
#include "Rack.h"
#include "RackTestSupport.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <vector>

namespace nimbosim
{
namespace
{
using test::outcome;
using ::testing::Contains;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// UART A (ttySC0) has its loopback wire, UART B (ttySC1) has none.
constexpr const char* kLoopbackRack = R"({"boards": [{"bus": 1, "id": 3, "type": "BERYL", "loopback": ["A"]}]})";
constexpr int kModemLoop = 0x8000;  // TIOCM_LOOP
constexpr int kModemOut1 = 0x2000;  // TIOCM_OUT1
constexpr int kModemOut2 = 0x4000;  // TIOCM_OUT2

// Reads once and returns the bytes as text: fewer than length if fewer came, empty if none did. A
// failure gives an exclamation mark and the errno, so EIO reads as "!5".
std::string readText(int fd, std::size_t length = 64)
{
    std::string text(length, '\0');
    const auto count = NimboOsRead(fd, text.data(), text.size());
    return count < 0 ? '!' + std::to_string(errno) : text.substr(0, static_cast<std::size_t>(count));
}

// Expects the whole text to be taken, so a test that wants a short write calls NimboOsWrite
// itself.
void writeText(int fd, std::string_view text)
{
    EXPECT_EQ(NimboOsWrite(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A request that reads an int: the value, or -errno.
int intRequest(int fd, unsigned long request)
{
    int value = 0;
    return NimboOsIoctl(fd, request, &value) < 0 ? -errno : value;
}

// TIOCMSET, TIOCMBIS, TIOCMBIC: 0 or -errno.
int setLines(int fd, unsigned long request, int lines)
{
    return NimboOsIoctl(fd, request, &lines) < 0 ? -errno : 0;
}

class SerialPortTest : public ::testing::Test
{
protected:
    // With the manual clock, rack time moves only through advanceClock, which lets the tests hit a
    // timeout to the millisecond.
    explicit SerialPortTest(const char* json = kLoopbackRack) : rack(Rack::fromJson(json, {.manualClock = true})) {}

    // A port as a program sets it up: raw 8N1 at 9600 with VMIN and VTIME.
    int openRaw(unsigned channel, cc_t vmin = 0, cc_t vtime = 0, tcflag_t cflagOn = 0, tcflag_t cflagOff = 0)
    {
        const int fd = NimboOsOpen(serialDevicePath(channel).c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        termios attributes{};
        EXPECT_EQ(NimboOsTcgetattr(fd, &attributes), 0);
        // Raw mode comes first because cfmakeraw resets the character size and parity; done later,
        // it would undo the flags the caller asked for.
        cfmakeraw(&attributes);
        cfsetspeed(&attributes, B9600);
        // The flags to clear are applied last and win over those to set. For seven bits, CS7 is
        // set and the one bit that CS8 has beyond it is cleared, which leaves exactly CS7.
        attributes.c_cflag = (attributes.c_cflag | CLOCAL | cflagOn) & ~cflagOff;
        // Set after cfmakeraw, which leaves its own values of 1 and 0 here.
        attributes.c_cc[VMIN] = vmin;
        attributes.c_cc[VTIME] = vtime;
        EXPECT_EQ(NimboOsTcsetattr(fd, TCSANOW, &attributes), 0);
        return fd;
    }

    // The rack knows that a thread waits, then lets some rack time pass.
    void advanceWhileWaiting(std::chrono::milliseconds time)
    {
        // Without this, the clock could move before the read starts to wait, and the timeout would
        // then be counted from a later moment.
        rack.kernel().awaitWaitingThreads(1);
        rack.advanceClock(time);
    }

    // The binding takes its kernel from this rack and so has to be declared after it.
    Rack rack;
    SeamBinding binding{rack.kernel()};
};

// --- Which ports there are ---------------------------------------------------

struct PortsCase
{
    const char* name;
    // JSON objects that the test puts between the brackets of the boards array.
    const char* boards;
    std::vector<unsigned> present;
    // The first port number past those that the boards bring.
    unsigned missing;
};

void PrintTo(const PortsCase& c, std::ostream* os) { *os << c.name; }

class SerialPortsTest : public ::testing::TestWithParam<PortsCase>
{
};

TEST_P(SerialPortsTest, EachBerylInTheFileCarriesTheNextTwoPorts)
{
    const auto& c = GetParam();
    Rack rack = Rack::fromJson(std::string(R"({"boards": [)") + c.boards + "]}");
    SeamBinding binding(rack.kernel());

    for (const unsigned channel : c.present)
    {
        const int fd = NimboOsOpen(serialDevicePath(channel).c_str(), O_RDWR);
        EXPECT_GE(fd, 0) << "ttySC" << channel;
        NimboOsClose(fd);
    }
    // The openings above left lines as well; after this only the failed one can show.
    rack.clearTrace();
    EXPECT_EQ(outcome(NimboOsOpen(serialDevicePath(c.missing).c_str(), O_RDWR)), -ENOENT);
    EXPECT_THAT(rack.trace(), ElementsAre(serialTraceName(c.missing) + " open ! ENOENT"));
    // Counts the descriptors left over: the loop closed its own, and a failed open must not keep
    // one.
    EXPECT_EQ(rack.openDescriptors(), 0U);
}

// Each BERYL adds two ports and the OPAL none, so two of them give 0 to 3 and 4 is missing. The
// second board of the last row is given as type 132 and counts like a BERYL.
INSTANTIATE_TEST_SUITE_P(
    Racks, SerialPortsTest,
    ::testing::Values(PortsCase{"NoBeryl", R"({"bus": 1, "id": 0, "type": "OPAL"})", {}, 0},
                      PortsCase{"OneBeryl", R"({"bus": 1, "id": 0, "type": "OPAL"}, {"bus": 1, "id": 3, "type": "BERYL"})",
                                {0, 1}, 2},
                      PortsCase{"TwoBerylsInFileOrder",
                                R"({"bus": 1, "id": 7, "type": "BERYL"}, {"bus": 1, "id": 2, "type": 132, "slave": {}})",
                                {0, 1, 2, 3}, 4}),
    test::caseName);

// --- Termios and the line ------------------------------------------------------

TEST_F(SerialPortTest, TheLineStartsAsASerialDriversAndKeepsItsSettingsBetweenOpenings)
{
    // Opened directly and not through openRaw, which would already have changed the settings
    // looked at here.
    const int fd = NimboOsOpen("/dev/ttySC1", O_RDWR);
    termios attributes{};
    ASSERT_EQ(NimboOsTcgetattr(fd, &attributes), 0);
    EXPECT_EQ(cfgetospeed(&attributes), static_cast<speed_t>(B9600));
    // The mask also includes PARENB, which is absent on the right, so the comparison shows that
    // parity is off.
    EXPECT_EQ(attributes.c_cflag & (CSIZE | CREAD | HUPCL | CLOCAL | PARENB), CS8 | CREAD | HUPCL | CLOCAL);
    EXPECT_NE(attributes.c_lflag & ICANON, 0U) << "canonical, as a tty starts";

    cfmakeraw(&attributes);
    cfsetspeed(&attributes, B115200);
    ASSERT_EQ(NimboOsTcsetattr(fd, TCSANOW, &attributes), 0);
    NimboOsClose(fd);
    // No descriptor was open in between, so the new settings must have been kept by the port and
    // not by the opening.
    const int again = NimboOsOpen("/dev/ttySC1", O_RDWR);
    ASSERT_EQ(NimboOsTcgetattr(again, &attributes), 0);

    EXPECT_EQ(cfgetospeed(&attributes), static_cast<speed_t>(B115200));
    EXPECT_EQ(attributes.c_lflag & ICANON, 0U);
    EXPECT_THAT(rack.trace(), Contains("ttySC1 termios 115200 8N1 min 1 time 0"));
    NimboOsClose(again);
}

TEST_F(SerialPortTest, WithTheWireBytesWrittenComeBackAtOnce)
{
    const int fd = openRaw(0);
    rack.clearTrace();

    writeText(fd, "\x01\x02\xff");
    EXPECT_EQ(intRequest(fd, FIONREAD), 3);
    // Asks for less than is waiting; the third byte must stay for the next read.
    EXPECT_EQ(readText(fd, 2), "\x01\x02");
    EXPECT_EQ(readText(fd), "\xff");
    EXPECT_EQ(readText(fd), "") << "VMIN 0, VTIME 0: a read returns at once";

    // The number after # is the length asked for, not the bytes delivered: the last two reads both
    // ask for 64 and get one byte and none.
    EXPECT_THAT(rack.trace(), ElementsAre("ttySC0 write [01 02 FF]", "ttySC0 read #2 [01 02]", "ttySC0 read #64 [FF]",
                                          "ttySC0 read #64 []"));
    NimboOsClose(fd);
}

TEST_F(SerialPortTest, WithoutTheWireNothingComesBackAndAReadEndsEmptyAfterVtime)
{
    // VTIME counts tenths of a second, so 5 is 500 ms of rack time.
    const int fd = openRaw(1, 0, 5);
    writeText(fd, "lost");
    EXPECT_EQ(intRequest(fd, FIONREAD), 0);

    // The read blocks, so it runs on a thread of its own while this one moves the clock.
    auto reader = std::async(std::launch::async, [fd] { return readText(fd); });
    advanceWhileWaiting(499ms);
    // These 100 ms are real time, in which a read that ended too early would show itself; the
    // rack's clock stands at 499 meanwhile.
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "499 ms are not five tenths";
    rack.advanceClock(1ms);

    EXPECT_EQ(reader.get(), "");
    NimboOsClose(fd);
}

// How a read waits, by the line's termios, while bytes come in over the wire
// from another descriptor of the port.
struct WaitCase
{
    const char* name;
    cc_t vmin;
    cc_t vtime;
    bool canonical;
    std::string before;  // on the line when the read starts
    std::string during;  // sent while it waits
    // Zero means that the bytes alone must end the read, without the clock moving.
    std::chrono::milliseconds advance;  // rack time it then needs to end
    std::string result;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class SerialReadWaitTest : public SerialPortTest, public ::testing::WithParamInterface<WaitCase>
{
};

TEST_P(SerialReadWaitTest, FollowsVminAndVtime)
{
    const auto& c = GetParam();
    const int fd = openRaw(0, c.vmin, c.vtime);
    // openRaw leaves the line raw, so canonical mode is switched back on in a second step.
    if (c.canonical)
    {
        termios attributes{};
        NimboOsTcgetattr(fd, &attributes);
        attributes.c_lflag |= ICANON;
        NimboOsTcsetattr(fd, TCSANOW, &attributes);
    }
    // A second descriptor of the same port: what it writes comes back over the wire as input for
    // the waiting reader.
    const int sender = NimboOsOpen("/dev/ttySC0", O_RDWR);
    writeText(sender, c.before);

    auto reader = std::async(std::launch::async, [fd] { return readText(fd); });
    // The reader must be waiting before more bytes are sent; otherwise it might find them all at
    // once and the wait would go untested.
    rack.kernel().awaitWaitingThreads(1);
    if (!c.during.empty())
    {
        writeText(sender, c.during);
    }
    if (c.advance > 0ms)
    {
        // Stops one millisecond short to show that the read still waits, then adds the last one to
        // end it: 199 and 1 for a wait of 200.
        rack.advanceClock(c.advance - 1ms);
        EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "not before its time";
        rack.advanceClock(1ms);
    }

    EXPECT_EQ(reader.get(), c.result);
    NimboOsClose(sender);
    NimboOsClose(fd);
}

// With VMIN above 0, VTIME is a gap between bytes. In the third row the two bytes already there
// start it, and 200 ms later the read ends with 2 of the 4. In the fourth it starts only when the
// x arrives. The second row reaches 2 + 2 = 4 bytes and needs no time, and the last ends at the
// newline.
INSTANTIATE_TEST_SUITE_P(
    Termios, SerialReadWaitTest,
    ::testing::Values(WaitCase{"VtimeEndsOnTheFirstByte", 0, 5, false, "", "ab", 0ms, "ab"},
                      WaitCase{"VminWaitsForItsBytes", 4, 0, false, "ab", "cd", 0ms, "abcd"},
                      WaitCase{"VminWithVtimeEndsAfterTheLastByte", 4, 2, false, "ab", "", 200ms, "ab"},
                      WaitCase{"VminWithVtimeWaitsForTheFirstByte", 4, 2, false, "", "x", 200ms, "x"},
                      WaitCase{"CanonicalWaitsForTheLine", 0, 0, true, "ab", "\n", 0ms, "ab\n"}),
    test::caseName);

// What the line does to bytes between the UART and the wire.
struct LineCase
{
    const char* name;
    // Flags added to and taken from the raw 8N1 set-up, handed on to openRaw.
    tcflag_t cflagOn;
    tcflag_t cflagOff;
    std::string sent;
    std::string received;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class SerialLineTest : public SerialPortTest, public ::testing::WithParamInterface<LineCase>
{
};

TEST_P(SerialLineTest, ShapesWhatComesBack)
{
    const auto& c = GetParam();
    const int fd = openRaw(0, 0, 0, c.cflagOn, c.cflagOff);

    writeText(fd, c.sent);

    // VMIN and VTIME are 0 here, so a line that holds everything back gives an empty text at once
    // and does not block the test.
    EXPECT_EQ(readText(fd), c.received);
    NimboOsClose(fd);
}

// Seven bits mask each byte with 0x7f: 0xff becomes 0x7f and 0x80 becomes 0. The expected text is
// built with its length because a zero byte would otherwise end it. The last row asks for CTS flow
// control while nothing raises CTS, so no byte leaves.
INSTANTIATE_TEST_SUITE_P(Line, SerialLineTest,
                         ::testing::Values(LineCase{"EightBits", 0, 0, "\xff\x80", "\xff\x80"},
                                           LineCase{"SevenBitsDropTheEighth", CS7, CS8 & ~CS7, "\xff\x80",
                                                    std::string("\x7f\x00", 2)},
                                           LineCase{"ReceiverOff", 0, CREAD, "abc", ""},
                                           LineCase{"FlowControlWithoutCts", CRTSCTS, 0, "abc", ""}),
                         test::caseName);

TEST_F(SerialPortTest, FlowControlHoldsTheBytesUntilCtsComes)
{
    const int fd = openRaw(0, 0, 0, CRTSCTS);
    writeText(fd, "held");
    // The four bytes were accepted by the write but still wait on the output side, and none has
    // come back as input.
    EXPECT_EQ(intRequest(fd, TIOCOUTQ), 4);
    EXPECT_EQ(intRequest(fd, FIONREAD), 0);

    // The UART's own loopback drives CTS from RTS, which is on.
    EXPECT_EQ(setLines(fd, TIOCMBIS, kModemLoop), 0);

    // CTS releases the queue at once: no second write and no clock step is needed.
    EXPECT_EQ(intRequest(fd, TIOCOUTQ), 0);
    EXPECT_EQ(readText(fd), "held");
    NimboOsClose(fd);
}

TEST_F(SerialPortTest, TheUartsOwnLoopbackWorksWithoutAWire)
{
    const int fd = openRaw(1);
    // This port has no wire, so the answer below can come only from the UART's internal path.
    ASSERT_EQ(setLines(fd, TIOCMBIS, kModemLoop), 0);

    writeText(fd, "self");

    EXPECT_EQ(readText(fd), "self");
    NimboOsClose(fd);
}

TEST_F(SerialPortTest, AWireFittedWhileTheRackRunsTakesEffect)
{
    const int fd = openRaw(1);
    writeText(fd, "before");
    EXPECT_EQ(readText(fd), "");

    // Index 1 is UART B, the port opened here. The change is made on the running rack while the
    // descriptor stays open.
    rack.updateBoard(1, 3, [](BoardState& board) { board.parts.get<BerylState>().ports.loopback[1] = true; });
    writeText(fd, "after");

    // Only the second text comes back, so bytes sent without the wire are gone and not kept for
    // later.
    EXPECT_EQ(readText(fd), "after");
    // The change also has to show in the configuration the rack reports, not only in how the line
    // behaves.
    EXPECT_TRUE(rack.config().boards[0].parts.get<BerylState>().ports.loopback[1]);
    NimboOsClose(fd);
}

TEST_F(SerialPortTest, TheLastCloseDiscardsWhatWasNotRead)
{
    const int fd = openRaw(0);
    const int other = NimboOsOpen("/dev/ttySC0", O_RDWR);
    writeText(fd, "one");
    // The first descriptor closes while another is still open, so this is not the last close and
    // the input stays.
    NimboOsClose(fd);
    EXPECT_EQ(intRequest(other, FIONREAD), 3) << "another opening keeps the line";
    writeText(other, "two");
    NimboOsClose(other);

    const int again = openRaw(0);

    // Six bytes had been sent and none read; the last close dropped them all, so a new opening
    // starts with an empty line.
    EXPECT_EQ(intRequest(again, FIONREAD), 0);
    NimboOsClose(again);
}

TEST_F(SerialPortTest, PollReportsInputAsItComes)
{
    const int fd = openRaw(0);
    pollfd entry{fd, POLLIN, 0};
    // A timeout of 0 only asks, and with no input it reports no ready entry.
    EXPECT_EQ(NimboOsPoll(&entry, 1, 0), 0);

    auto poller = std::async(std::launch::async, [fd] {
        pollfd waiting{fd, POLLIN, 0};
        return NimboOsPoll(&waiting, 1, -1) == 1 ? waiting.revents : -1;
    });
    // The poll has to be blocked before the byte is sent; otherwise it would find the input
    // already there.
    rack.kernel().awaitWaitingThreads(1);
    const int sender = NimboOsOpen("/dev/ttySC0", O_RDWR);
    writeText(sender, "x");

    EXPECT_EQ(poller.get() & POLLIN, POLLIN);
    NimboOsClose(sender);
    NimboOsClose(fd);
}

// --- Modem lines and RS-485 ------------------------------------------------------

TEST_F(SerialPortTest, ModemLinesAsASerialDriverKeepsThem)
{
    const int fd = NimboOsOpen("/dev/ttySC0", O_RDWR);
    EXPECT_EQ(intRequest(fd, TIOCMGET), TIOCM_DTR | TIOCM_RTS) << "raised by the first opening";
    rack.clearTrace();

    EXPECT_EQ(setLines(fd, TIOCMBIC, TIOCM_RTS), 0);
    // CTS is driven from outside, so the request succeeds but only OUT1 is added.
    EXPECT_EQ(setLines(fd, TIOCMBIS, kModemOut1 | TIOCM_CTS), 0);
    EXPECT_EQ(intRequest(fd, TIOCMGET), TIOCM_DTR | kModemOut1) << "inputs cannot be set";
    // All bits set turns on every output, the loopback among them, so the inputs read below are on
    // although they were not set directly.
    EXPECT_EQ(setLines(fd, TIOCMSET, -1), 0);
    EXPECT_EQ(intRequest(fd, TIOCMGET),
              TIOCM_DTR | TIOCM_RTS | kModemOut1 | kModemOut2 | kModemLoop | TIOCM_CTS | TIOCM_DSR | TIOCM_RI | TIOCM_CAR)
        << "in loopback the outputs drive the inputs";
    EXPECT_EQ(setLines(fd, TIOCMSET, 0), 0);
    // Only changes leave a line, and each line names the outputs alone; the TIOCMGET requests in
    // between add nothing.
    EXPECT_THAT(rack.trace(), ElementsAre("ttySC0 modem DTR", "ttySC0 modem DTR OUT1",
                                          "ttySC0 modem DTR RTS OUT1 OUT2 LOOP", "ttySC0 modem -"));

    // The rate 0 hangs up; a rate again raises DTR and RTS.
    termios attributes{};
    NimboOsTcgetattr(fd, &attributes);
    cfsetspeed(&attributes, B0);
    NimboOsTcsetattr(fd, TCSANOW, &attributes);
    // Raises DTR alone while the rate is still 0. Reading back exactly DTR shows that RTS had been
    // dropped, and the next step shows it being raised again.
    setLines(fd, TIOCMSET, TIOCM_DTR);
    EXPECT_EQ(intRequest(fd, TIOCMGET), TIOCM_DTR);
    cfsetspeed(&attributes, B9600);
    NimboOsTcsetattr(fd, TCSANOW, &attributes);
    EXPECT_EQ(intRequest(fd, TIOCMGET), TIOCM_DTR | TIOCM_RTS);

    // HUPCL drops them at the last close; the next opening raises them.
    NimboOsTcgetattr(fd, &attributes);
    cfsetspeed(&attributes, B0);
    NimboOsTcsetattr(fd, TCSANOW, &attributes);
    // The line keeps its termios over the close, so the next opening finds the rate at 0 and does
    // not raise the outputs.
    NimboOsClose(fd);
    const int again = NimboOsOpen("/dev/ttySC0", O_RDWR);
    EXPECT_EQ(intRequest(again, TIOCMGET), 0) << "at the rate 0 the opening leaves them off";
    NimboOsClose(again);
}

// asked is what a program passes in; the fields after it are what it should find afterwards.
struct Rs485Case
{
    const char* name;
    serial_rs485 asked;
    std::uint32_t flags;
    std::uint32_t before;
    std::uint32_t after;
    const char* trace;
};

void PrintTo(const Rs485Case& c, std::ostream* os) { *os << c.name; }

serial_rs485 rs485(std::uint32_t flags, std::uint32_t before = 0, std::uint32_t after = 0)
{
    // Starts from zero, so the padding and fields not named here hold nothing by chance.
    serial_rs485 config{};
    config.flags = flags;
    config.delay_rts_before_send = before;
    config.delay_rts_after_send = after;
    return config;
}

class SerialRs485Test : public SerialPortTest, public ::testing::WithParamInterface<Rs485Case>
{
};

TEST_P(SerialRs485Test, IsKeptAsTheSerialCoreKeepsIt)
{
    const auto& c = GetParam();
    const int fd = NimboOsOpen("/dev/ttySC1", O_RDWR);
    rack.clearTrace();
    // A copy, because the request writes the adjusted settings back into its argument and the
    // parameter is const.
    serial_rs485 asked = c.asked;

    ASSERT_EQ(NimboOsIoctl(fd, TIOCSRS485, &asked), 0);
    serial_rs485 kept{};
    ASSERT_EQ(NimboOsIoctl(fd, TIOCGRS485, &kept), 0);

    // Both views must agree: the structure the setting request handed back and the one read
    // afterwards.
    for (const serial_rs485& config : {asked, kept})
    {
        EXPECT_EQ(config.flags, c.flags);
        EXPECT_EQ(config.delay_rts_before_send, c.before);
        EXPECT_EQ(config.delay_rts_after_send, c.after);
        EXPECT_THAT(config.padding, ::testing::Each(0U));
    }
    EXPECT_THAT(rack.trace(), ElementsAre(c.trace));
    NimboOsClose(fd);
}

// Exactly one RTS level remains while RS-485 is on, and with none or both asked for it is on-send.
// The third row loses the bus termination flag and has its delay of 500 cut to 100, while 20
// stays. Without the enabled flag everything becomes 0, delays included.
INSTANTIATE_TEST_SUITE_P(
    Requests, SerialRs485Test,
    ::testing::Values(
        Rs485Case{"EnabledAloneSendsWithRtsOn", rs485(SER_RS485_ENABLED), SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0,
                  0, "ttySC1 rs485 on"},
        Rs485Case{"BothRtsLevelsBecomeOnSend",
                  rs485(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND),
                  SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0, 0, "ttySC1 rs485 on"},
        Rs485Case{"RtsAfterSendAndDelaysUpTo100Ms",
                  rs485(SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX | SER_RS485_TERMINATE_BUS,
                        20, 500),
                  SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX, 20, 100, "ttySC1 rs485 on"},
        Rs485Case{"OffClearsEverything", rs485(SER_RS485_RTS_ON_SEND, 10, 10), 0, 0, 0, "ttySC1 rs485 off"}),
    test::caseName);

// --- Requests and faults -----------------------------------------------------------

TEST_F(SerialPortTest, RequestsThePortDoesNotKnowOrWithoutTheirArgument)
{
    const int fd = openRaw(0);
    // Gives the flush at the end something to discard.
    writeText(fd, "in");

    EXPECT_EQ(outcome(NimboOsIoctl(fd, TIOCMGET, nullptr)), -EFAULT);
    EXPECT_EQ(outcome(NimboOsIoctl(fd, TIOCSRS485, nullptr)), -EFAULT);
    EXPECT_EQ(outcome(NimboOsIoctl(fd, TIOCSTI, nullptr)), -ENOTTY);
    EXPECT_EQ(outcome(NimboOsIoctl(fd, TIOCGPTN, nullptr)), -ENOTTY) << "a serial port is no pty";
    EXPECT_EQ(outcome(NimboOsTcgetattr(fd, nullptr)), -EFAULT);
    termios attributes{};
    NimboOsTcgetattr(fd, &attributes);
    // 7 is none of the three actions that tcsetattr knows, so the settings are not applied.
    EXPECT_EQ(outcome(NimboOsTcsetattr(fd, 7, &attributes)), -EINVAL);
    EXPECT_EQ(outcome(NimboOsIoctlValue(fd, TCFLSH, 7)), -EINVAL);
    EXPECT_EQ(NimboOsIoctlValue(fd, TCFLSH, TCIFLUSH), 0);
    EXPECT_EQ(intRequest(fd, FIONREAD), 0) << "flushed";
    NimboOsClose(fd);
}

struct FaultCase
{
    const char* name;
    FaultRule rule;
    // The next four fields are the expected results in order; an error of 0 means the step
    // succeeds, and nothing after a failed open is looked at.
    int openError;
    int tcsetattrError;
    int writeResult;
    std::string readResult;
    std::vector<std::string> trace;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SerialFaultTest : public SerialPortTest, public ::testing::WithParamInterface<FaultCase>
{
};

// Faults by device name: the open, the termios and other requests, and the
// transfers (a read's fault applies when its wait is over).
TEST_P(SerialFaultTest, AreInjectedByDevice)
{
    const auto& c = GetParam();
    rack.addFault(c.rule);
    rack.addFault({.device = "ttySC1", .error = EIO});  // another port's rule never matches

    const int fd = NimboOsOpen("/dev/ttySC0", O_RDWR);
    ASSERT_EQ(fd < 0 ? errno : 0, c.openError);
    if (fd >= 0)
    {
        termios attributes{};
        // This read of the settings is itself a request and is the one that the Termios rule
        // skips, so the fault lands on the set below.
        NimboOsTcgetattr(fd, &attributes);
        cfmakeraw(&attributes);
        EXPECT_EQ(outcome(NimboOsTcsetattr(fd, TCSANOW, &attributes)), -c.tcsetattrError);
        if (c.tcsetattrError != 0)
        {
            // The rule has times = 1 and is used up, so the same call now succeeds and the rest of
            // the case runs as usual.
            EXPECT_EQ(NimboOsTcsetattr(fd, TCSANOW, &attributes), 0) << "the rule fails one request";
        }
        const ssize_t written = NimboOsWrite(fd, "abc", 3);
        // Turns a failed write into its negative errno, so a single number covers both outcomes.
        EXPECT_EQ(written < 0 ? -errno : written, c.writeResult);
        EXPECT_EQ(readText(fd), c.readResult);
        NimboOsClose(fd);
    }
    EXPECT_EQ(rack.trace(), c.trace);
}

// Error 0 on a write makes it short: 2 of the 3 bytes go out, and only those come back. An EIO on
// a read gives "!5". The corrupt rule inverts the byte at index 1, so b, 0x62, becomes 0x9D; the
// literal is split after it because the c would otherwise be taken as a further hex digit.
INSTANTIATE_TEST_SUITE_P(
    Rules, SerialFaultTest,
    ::testing::Values(
        FaultCase{"Open", {.device = "ttySC0", .op = "open", .error = EACCES}, EACCES, 0, 0, "", {"ttySC0 open ! EACCES"}},
        FaultCase{"Termios",
                  {.device = "ttySC0", .op = "ioctl", .error = EIO, .skip = 1, .times = 1},
                  0,
                  EIO,
                  3,
                  "abc",
                  {"ttySC0 open", "ttySC0 ioctl 0x5402 ! EIO", "ttySC0 termios 9600 8N1 min 1 time 0",
                   "ttySC0 write [61 62 63]", "ttySC0 read #64 [61 62 63]", "ttySC0 close"}},
        FaultCase{"ShortWrite",
                  {.device = "ttySC0", .op = "write", .error = 0, .times = 1},
                  0,
                  0,
                  2,
                  "ab",
                  {"ttySC0 open", "ttySC0 termios 9600 8N1 min 1 time 0", "ttySC0 write [61 62]",
                   "ttySC0 read #64 [61 62]", "ttySC0 close"}},
        FaultCase{"Read",
                  {.device = "ttySC0", .op = "read", .error = EIO},
                  0,
                  0,
                  3,
                  "!5",
                  {"ttySC0 open", "ttySC0 termios 9600 8N1 min 1 time 0", "ttySC0 write [61 62 63]",
                   "ttySC0 read #64 ! EIO", "ttySC0 close"}},
        FaultCase{"CorruptRead",
                  {.device = "ttySC0", .op = "read", .corrupt = true, .byte = 1},
                  0,
                  0,
                  3,
                  "a\x9D" "c",
                  {"ttySC0 open", "ttySC0 termios 9600 8N1 min 1 time 0", "ttySC0 write [61 62 63]",
                   "ttySC0 read #64 [61 9D 63]", "ttySC0 close"}}),
    test::caseName);

}  // namespace
}  // namespace nimbosim
