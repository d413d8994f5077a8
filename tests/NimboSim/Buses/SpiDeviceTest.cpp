// The spidev ABI of /dev/spidevB.C, driven through the seam with the
// kernel's own requests and structures: which devices exist, the settings
// requests and the kernel's answers, the checks of a message, the frames a
// chip sees, the trace lines and the faults.
#include "Boards/Board.h"
#include "Kernel/SimOs.h"
#include "Rack.h"
#include "RackTestSupport.h"
#include "SpiTestChips.h"
#include "SpidevClient.h"

#include <linux/i2c-dev.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace nimbosim
{
namespace
{
using nimbotest::RecordingChip;
using test::SpidevClient;
using test::transferOf;
using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

// A board without SPI parts of its own at factory settings: CE0 follows SPI0
// chip select 0, CE1 chip select 1, neither decodes an address line.
constexpr const char* kProtoboardRack = R"({"boards": [{"bus": 1, "id": 0, "type": "PROTOBOARD"}]})";
// Rate in hertz that a channel reports until a client sets its own. The tests expect it on a fresh
// channel, again after the last close, and at the chip when neither device nor transfer names a
// speed.
constexpr std::uint32_t kDeviceTreeSpeed = 125'000'000;

// The order of the members matters. The chip is declared before the rack, so it is built first and
// destroyed last, and the binding comes after the rack because it takes the rack's kernel. A test
// then calls the free NimboOs functions and checks both ends: the rack's trace and the frames
// recorded in the chip.
class SpidevTest : public ::testing::Test
{
protected:
    SpidevTest()
    {
        // The constructor body runs once all members exist and before any test opens a device. The
        // 1 and 0 pick the board by the bus and id given in the JSON; the 1 in attach is chip
        // select CE1. The chip must be this very member, because the tests read its frames later.
        rack.withBoardModel(1, 0, [this](Board& board) { board.spi().attach(1, chip); });
    }

    // The two reply bytes repeat for as long as the clock runs, so a three-byte transfer answers
    // A5 5A A5.
    RecordingChip chip{{0xA5, 0x5A}};  // on CE1: reached by spidev0.1
    Rack rack = Rack::fromJson(kProtoboardRack, {.manualClock = true});
    SeamBinding binding{rack.kernel()};
};

// --- Which devices exist ----------------------------------------------------

struct SpiOpenCase
{
    const char* path;
    // The errno expected from the open, or 0 when a descriptor is expected.
    int error;
    // Whole trace lines, compared exactly; empty when the path must leave no trace. A row that
    // opens gives one line, whose first word the close check reuses.
    std::vector<std::string> trace;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. It makes a failing case show its path.
void PrintTo(const SpiOpenCase& c, std::ostream* os) { *os << c.path; }

class SpidevOpenTest : public SpidevTest, public ::testing::WithParamInterface<SpiOpenCase>
{
};

TEST_P(SpidevOpenTest, EveryDecodedChannelHasItsDevice)
{
    const auto& c = GetParam();
    const int fd = NimboOsOpen(c.path, O_RDWR);

    // A successful call leaves errno as it was, so errno counts only when the descriptor is
    // negative, and it is read before another call can change it.
    EXPECT_EQ(fd < 0 ? errno : 0, c.error);
    EXPECT_EQ(rack.trace(), c.trace);
    if (fd >= 0)
    {
        rack.clearTrace();
        EXPECT_EQ(NimboOsClose(fd), 0);
        // The close line carries the same device name as the open line. Everything before the
        // first space is kept, so "spidev0.31 open" becomes "spidev0.31 close".
        EXPECT_THAT(rack.trace(), ElementsAre(c.trace.front().substr(0, c.trace.front().find(' ')) + " close"));
    }
}

// The rows sit on both sides of each limit: SPI0 has channels 0 to 31 and SPI1 has 0 to 47, so 32
// and 48 are the first to fail. Those failures are traced, because the names are well formed and
// only the device is missing.
INSTANTIATE_TEST_SUITE_P(
    Paths, SpidevOpenTest,
    ::testing::Values(SpiOpenCase{"/dev/spidev0.0", 0, {"spidev0.0 open"}},
                      SpiOpenCase{"/dev/spidev0.31", 0, {"spidev0.31 open"}},
                      SpiOpenCase{"/dev/spidev1.0", 0, {"spidev1.0 open"}},
                      SpiOpenCase{"/dev/spidev1.47", 0, {"spidev1.47 open"}},
                      SpiOpenCase{"/dev/spidev0.32", ENOENT, {"spidev0.32 open ! ENOENT"}},
                      SpiOpenCase{"/dev/spidev1.48", ENOENT, {"spidev1.48 open ! ENOENT"}},
                      SpiOpenCase{"/dev/spidev2.0", ENOENT, {"spidev2.0 open ! ENOENT"}},
                      // Not names the kernel gives: no device, no trace.
                      SpiOpenCase{"/dev/spidev0.01", ENOENT, {}}, SpiOpenCase{"/dev/spidev0", ENOENT, {}},
                      SpiOpenCase{"/dev/spidev0.1x", ENOENT, {}}, SpiOpenCase{"/dev/spidev.1", ENOENT, {}},
                      SpiOpenCase{"/dev/spidev+0.1", ENOENT, {}}));

// --- Settings ---------------------------------------------------------------

// The value of a request, in the width its code gives.
struct Setting
{
    // Both widths start at zero, so a request that wrote nothing would read back as 0; the test
    // therefore checks the request's result before the value.
    std::uint8_t narrow = 0;
    std::uint32_t wide = 0;

    // Fills both widths at once, leaving argFor to pick later. Narrowing 0x101 leaves 0x01 in the
    // byte, which does no harm as long as such values go with 32-bit requests.
    static Setting of(std::uint32_t value) { return {static_cast<std::uint8_t>(value), value}; }
    // An ioctl code carries the size of its argument, and _IOC_SIZE extracts it: one byte for
    // SPI_IOC_WR_MODE, four for SPI_IOC_WR_MODE32. The cast gives the two branches a common type,
    // since pointers to different integer types have none. The pointer leads into this object,
    // which must outlive the request.
    void* argFor(unsigned long request) { return _IOC_SIZE(request) == 1 ? static_cast<void*>(&narrow) : &wide; }
    // Chooses by the same size test as argFor, so it reads the field that the request filled. The
    // two conditions must stay alike.
    std::uint32_t valueFor(unsigned long request) const { return _IOC_SIZE(request) == 1 ? narrow : wide; }
};

struct SpiSettingCase
{
    const char* name;
    unsigned bus;
    unsigned long request;
    std::uint32_t value;
    // A positive errno, or 0 for success; the test negates it to match what the client returns.
    int error;
    // The one trace line the request must leave. It shows the value as asked, not as stored:
    // asking for 0 bits is traced as "bits 0" though the device then reports 8.
    std::string line;
    // May be wider than the writing request. A mode written through the 8-bit request can be read
    // through the 32-bit one, which shows that no higher bit was set either.
    unsigned long readBack;
    // What the device holds afterwards. In a refused row this is the untouched default (mode 0, 8
    // bits or the device-tree speed), which proves that a refusal changes nothing.
    std::uint32_t readValue;
};

void PrintTo(const SpiSettingCase& c, std::ostream* os) { *os << c.name; }

class SpidevSettingTest : public SpidevTest, public ::testing::WithParamInterface<SpiSettingCase>
{
};

TEST_P(SpidevSettingTest, AnswersAsThePisKernelDoes)
{
    const auto& c = GetParam();
    SpidevClient device("/dev/spidev" + std::to_string(c.bus) + ".0");
    // Drops the line left by opening the device, so that the request's own line is the only one
    // compared below.
    rack.clearTrace();
    Setting written = Setting::of(c.value);

    EXPECT_EQ(device.request(c.request, written.argFor(c.request)), -c.error);

    EXPECT_THAT(rack.trace(), ElementsAre(c.line));
    Setting read;
    // Stops the test on failure, because the zero already in read would satisfy every row that
    // expects 0.
    ASSERT_EQ(device.request(c.readBack, read.argFor(c.readBack)), 0);
    EXPECT_EQ(read.valueFor(c.readBack), c.readValue);
}

// Each row starts from a newly built rack, so no setting carries over from one to the next. As an
// example, DualTransmitDropped asks for SPI_TX_DUAL and SPI_MODE_1, traced together as 0x101; the
// request succeeds, but the 32-bit read returns 1, since the dual bit was dropped.
INSTANTIATE_TEST_SUITE_P(
    Requests, SpidevSettingTest,
    ::testing::Values(
        SpiSettingCase{"Mode3OnSpi0", 0, SPI_IOC_WR_MODE, SPI_MODE_3, 0, "spidev0.0 mode 0x03", SPI_IOC_RD_MODE, 3},
        SpiSettingCase{"Mode2OnSpi1", 1, SPI_IOC_WR_MODE, SPI_MODE_2, 0, "spidev1.0 mode 0x02", SPI_IOC_RD_MODE, 2},
        // The auxiliary SPI cannot shift on the second clock edge.
        SpiSettingCase{"Mode1RefusedOnSpi1", 1, SPI_IOC_WR_MODE, SPI_MODE_1, EINVAL, "spidev1.0 mode 0x01 ! EINVAL",
                    SPI_IOC_RD_MODE, 0},
        SpiSettingCase{"Mode3RefusedOnSpi1", 1, SPI_IOC_WR_MODE, SPI_MODE_3, EINVAL, "spidev1.0 mode 0x03 ! EINVAL",
                    SPI_IOC_RD_MODE, 0},
        // The device tree sets the chip selects' polarity; the mode never shows it.
        SpiSettingCase{"ChipSelectHighIsNotShown", 0, SPI_IOC_WR_MODE, SPI_CS_HIGH, 0, "spidev0.0 mode 0x04",
                    SPI_IOC_RD_MODE32, 0},
        SpiSettingCase{"ThreeWireOnSpi0", 0, SPI_IOC_WR_MODE, SPI_3WIRE, 0, "spidev0.0 mode 0x10", SPI_IOC_RD_MODE,
                    SPI_3WIRE},
        SpiSettingCase{"ThreeWireRefusedOnSpi1", 1, SPI_IOC_WR_MODE, SPI_3WIRE, EINVAL, "spidev1.0 mode 0x10 ! EINVAL",
                    SPI_IOC_RD_MODE, 0},
        SpiSettingCase{"NoChipSelect", 1, SPI_IOC_WR_MODE, SPI_NO_CS | SPI_MODE_2, 0, "spidev1.0 mode 0x42",
                    SPI_IOC_RD_MODE, SPI_NO_CS | SPI_MODE_2},
        SpiSettingCase{"LsbFirstRefused", 0, SPI_IOC_WR_MODE, SPI_LSB_FIRST, EINVAL, "spidev0.0 mode 0x08 ! EINVAL",
                    SPI_IOC_RD_MODE, 0},
        SpiSettingCase{"LoopRefused", 0, SPI_IOC_WR_MODE, SPI_LOOP, EINVAL, "spidev0.0 mode 0x20 ! EINVAL",
                    SPI_IOC_RD_MODE, 0},
        SpiSettingCase{"ReadyRefused", 0, SPI_IOC_WR_MODE, SPI_READY, EINVAL, "spidev0.0 mode 0x80 ! EINVAL",
                    SPI_IOC_RD_MODE, 0},
        SpiSettingCase{"BeyondTheUserBits", 0, SPI_IOC_WR_MODE32, 1U << 17, EINVAL, "spidev0.0 mode 0x20000 ! EINVAL",
                    SPI_IOC_RD_MODE32, 0},
        // The core drops multi-wire bits the controller lacks, with a warning.
        SpiSettingCase{"DualTransmitDropped", 0, SPI_IOC_WR_MODE32, SPI_TX_DUAL | SPI_MODE_1, 0, "spidev0.0 mode 0x101",
                    SPI_IOC_RD_MODE32, SPI_MODE_1},
        SpiSettingCase{"DualAndQuadTogether", 0, SPI_IOC_WR_MODE32, SPI_TX_DUAL | SPI_TX_QUAD, EINVAL,
                    "spidev0.0 mode 0x300 ! EINVAL", SPI_IOC_RD_MODE32, 0},
        SpiSettingCase{"ThreeWireWithDualReceive", 0, SPI_IOC_WR_MODE32, SPI_3WIRE | SPI_RX_DUAL, EINVAL,
                    "spidev0.0 mode 0x410 ! EINVAL", SPI_IOC_RD_MODE32, 0},
        SpiSettingCase{"ChipSelectPerWord", 0, SPI_IOC_WR_MODE32, SPI_CS_WORD, 0, "spidev0.0 mode 0x1000",
                    SPI_IOC_RD_MODE32, SPI_CS_WORD},
        SpiSettingCase{"LsbFirstRequestRefused", 0, SPI_IOC_WR_LSB_FIRST, 1, EINVAL, "spidev0.0 lsbfirst 1 ! EINVAL",
                    SPI_IOC_RD_LSB_FIRST, 0},
        SpiSettingCase{"MsbFirst", 0, SPI_IOC_WR_LSB_FIRST, 0, 0, "spidev0.0 lsbfirst 0", SPI_IOC_RD_LSB_FIRST, 0},
        SpiSettingCase{"EightBits", 1, SPI_IOC_WR_BITS_PER_WORD, 8, 0, "spidev1.0 bits 8", SPI_IOC_RD_BITS_PER_WORD, 8},
        SpiSettingCase{"NoBitsMeansEight", 0, SPI_IOC_WR_BITS_PER_WORD, 0, 0, "spidev0.0 bits 0",
                    SPI_IOC_RD_BITS_PER_WORD, 8},
        SpiSettingCase{"SixteenBitsRefused", 0, SPI_IOC_WR_BITS_PER_WORD, 16, EINVAL, "spidev0.0 bits 16 ! EINVAL",
                    SPI_IOC_RD_BITS_PER_WORD, 8},
        SpiSettingCase{"Speed", 0, SPI_IOC_WR_MAX_SPEED_HZ, 1'000'000, 0, "spidev0.0 speed 1000000",
                    SPI_IOC_RD_MAX_SPEED_HZ, 1'000'000},
        SpiSettingCase{"SpeedZeroRefused", 1, SPI_IOC_WR_MAX_SPEED_HZ, 0, EINVAL, "spidev1.0 speed 0 ! EINVAL",
                    SPI_IOC_RD_MAX_SPEED_HZ, kDeviceTreeSpeed}),
    test::caseName);

TEST_F(SpidevTest, RequestsWithoutTheirArgumentFaultUntraced)
{
    SpidevClient device("/dev/spidev0.0");
    rack.clearTrace();

    // All ten settings requests, reading and writing, and a message of one transfer. Each has an
    // argument of nonzero size, so a null pointer must fail; a message of no transfers, tested
    // below, accepts null.
    const std::array<unsigned long, 11> requests = {
        SPI_IOC_RD_MODE,  SPI_IOC_RD_MODE32,  SPI_IOC_RD_LSB_FIRST, SPI_IOC_RD_BITS_PER_WORD, SPI_IOC_RD_MAX_SPEED_HZ,
        SPI_IOC_WR_MODE,  SPI_IOC_WR_MODE32,  SPI_IOC_WR_LSB_FIRST, SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_WR_MAX_SPEED_HZ,
        SPI_IOC_MESSAGE(1)};
    for (const unsigned long request : requests)
    {
        EXPECT_EQ(device.request(request, nullptr), -EFAULT) << std::hex << request;
    }
    // The argument is fetched before anything is recorded, so a fault here leaves no line, unlike
    // a refused value, which is traced with its error.
    EXPECT_TRUE(rack.trace().empty());
}

TEST_F(SpidevTest, OtherRequestsAreRefusedAsSpidevRefusesThem)
{
    SpidevClient device("/dev/spidev0.0");
    rack.clearTrace();
    // Two transfers of 32 bytes give 64 valid bytes, enough for the 33-byte request below. The
    // requests that must be refused all get a usable address, so the answer depends on the request
    // code and not on the pointer.
    std::array<spi_ioc_transfer, 2> transfers{};
    unsigned long functions = 0;

    EXPECT_EQ(device.request(I2C_FUNCS, &functions), -ENOTTY);                       // another driver's request
    EXPECT_EQ(device.request(_IOW(SPI_IOC_MAGIC, 9, std::uint8_t), &functions), -ENOTTY);  // no such number
    EXPECT_EQ(device.request(_IOR(SPI_IOC_MAGIC, 0, char[32]), transfers.data()), -ENOTTY);  // a message is written
    EXPECT_EQ(device.request(_IOW(SPI_IOC_MAGIC, 0, char[33]), transfers.data()), -EINVAL);  // not whole transfers
    EXPECT_EQ(device.request(SPI_IOC_MESSAGE(0), nullptr), 0);                       // nothing to do
    EXPECT_TRUE(rack.trace().empty());
}

TEST_F(SpidevTest, SettingsBelongToTheDeviceAndItsSpeedToItsOpenDescriptors)
{
    {
        // The inner block bounds the life of these clients: at its end every descriptor on the
        // device is closed, which is what resets the speed.
        SpidevClient first("/dev/spidev0.1");
        ASSERT_EQ(first.setMode(SPI_MODE_3), 0);
        ASSERT_EQ(first.setSpeed(2'000'000), 0);
        // Opened while the first is still open, so it sees the speed the first one set. A speed
        // kept per descriptor would show the default here.
        SpidevClient second("/dev/spidev0.1");
        EXPECT_EQ(second.mode(), SPI_MODE_3);
        EXPECT_EQ(second.speed(), 2'000'000U);
        // Another chip select of the same bus stays at its defaults, so settings belong to the
        // channel, not to the controller.
        SpidevClient other("/dev/spidev0.3");
        EXPECT_EQ(other.mode(), 0U);
        EXPECT_EQ(other.speed(), kDeviceTreeSpeed);
    }
    // The last close gives the device its device-tree speed again; the
    // mode stays.
    SpidevClient again("/dev/spidev0.1");
    EXPECT_EQ(again.mode(), SPI_MODE_3);
    EXPECT_EQ(again.speed(), kDeviceTreeSpeed);
}

// --- Messages ---------------------------------------------------------------

struct MessageCase
{
    const char* name;
    // One transfer per entry, in order. Unsigned 32-bit, as in the kernel structure, so that a
    // length beyond the int range can be given.
    std::vector<std::uint32_t> lengths;
    // Whether the transfers get a send buffer; the next flag does the same for receiving. With
    // neither, the transfers only clock.
    bool tx;
    bool rx;
    std::uint8_t bitsPerWord;
    std::uint8_t txNbits;
    std::uint8_t rxNbits;
    // The bytes of all transfers together, or a negative errno.
    int result;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class SpidevMessageTest : public SpidevTest, public ::testing::WithParamInterface<MessageCase>
{
};

// The checks of spidev (sizes against its 4096-byte bounce buffers, where a
// message's transfers are laid out 64-byte aligned) and of the SPI core
// (word size, wires); a refused message reaches no chip and no trace.
TEST_P(SpidevMessageTest, IsCheckedAsTheKernelChecksIt)
{
    const auto& c = GetParam();
    SpidevClient device("/dev/spidev0.1");
    rack.clearTrace();
    // Larger than the longest buffered row, 4097 bytes. All transfers of a message share the start
    // of these buffers, since only lengths and results are checked; the longer rows pass no
    // buffers at all.
    Bytes tx(8192, 0x11);
    Bytes rx(8192, 0xEE);
    std::vector<spi_ioc_transfer> transfers;
    for (const auto length : c.lengths)
    {
        spi_ioc_transfer transfer{};
        // The ABI carries addresses as integers, and 0 stands for an absent buffer.
        transfer.tx_buf = c.tx ? reinterpret_cast<std::uintptr_t>(tx.data()) : 0;
        transfer.rx_buf = c.rx ? reinterpret_cast<std::uintptr_t>(rx.data()) : 0;
        transfer.len = length;
        transfer.bits_per_word = c.bitsPerWord;
        transfer.tx_nbits = c.txNbits;
        transfer.rx_nbits = c.rxNbits;
        transfers.push_back(transfer);
    }

    EXPECT_EQ(device.message(transfers), c.result);

    // One line per transfer but one frame per message: TwoHalves leaves two lines and a single
    // frame, because the chip select stays active between its transfers.
    EXPECT_EQ(rack.trace().size(), c.result < 0 ? 0U : c.lengths.size());
    EXPECT_EQ(chip.frames.size(), c.result < 0 ? 0U : 1U);
}

// AlignedPastTheBuffer fails although its lengths add up to exactly 4096: 4000 is rounded up to
// 4032, so the second transfer would end at 4128. TotalBeyondAnInt has two lengths that each fit
// an int, but their sum, 0x80000000, does not. WiresOfAnAbsentBuffer passes because the wire count
// of a missing buffer is not checked.
INSTANTIATE_TEST_SUITE_P(
    Checks, SpidevMessageTest,
    ::testing::Values(MessageCase{"FullBounceBuffer", {4096}, true, true, 0, 0, 0, 4096},
                      MessageCase{"BeyondTheBounceBuffer", {4097}, true, false, 0, 0, 0, -EMSGSIZE},
                      MessageCase{"BeyondTheReceiveBuffer", {4097}, false, true, 0, 0, 0, -EMSGSIZE},
                      MessageCase{"TwoHalves", {2048, 2048}, true, true, 0, 0, 0, 4096},
                      MessageCase{"AlignedPastTheBuffer", {4000, 96}, true, false, 0, 0, 0, -EMSGSIZE},
                      MessageCase{"OnlyClocksUnbounded", {5000}, false, false, 0, 0, 0, 5000},
                      MessageCase{"BeyondAnInt", {0x80000000U}, false, false, 0, 0, 0, -EMSGSIZE},
                      MessageCase{"TotalBeyondAnInt", {0x40000000U, 0x40000000U}, false, false, 0, 0, 0, -EMSGSIZE},
                      MessageCase{"EightBitWords", {3}, true, true, 8, 1, 1, 3},
                      MessageCase{"SixteenBitWords", {4}, true, true, 16, 0, 0, -EINVAL},
                      MessageCase{"DualTransmit", {4}, true, true, 0, 2, 0, -EINVAL},
                      MessageCase{"QuadReceive", {4}, true, true, 0, 0, 4, -EINVAL},
                      MessageCase{"WiresOfAnAbsentBuffer", {4}, false, true, 0, 2, 0, 4}),
    test::caseName);

TEST_F(SpidevTest, ThreeWireTransfersAreHalfDuplex)
{
    SpidevClient device("/dev/spidev0.1");
    ASSERT_EQ(device.setMode(SPI_3WIRE), 0);
    Bytes tx{1, 2};
    Bytes rx(2);
    std::vector<spi_ioc_transfer> both{transferOf(tx, rx)};
    std::vector<spi_ioc_transfer> sendOnly{transferOf(tx, rx)};
    // With three wires one data line serves both directions, so a transfer may carry a send or a
    // receive buffer, not both. Clearing this address is the sole difference between the two
    // messages.
    sendOnly[0].rx_buf = 0;

    EXPECT_EQ(device.message(both), -EINVAL);
    EXPECT_EQ(device.message(sendOnly), 2);
}

TEST_F(SpidevTest, ATransferIsTracedAndReachesTheChipAsItWasAsked)
{
    SpidevClient device("/dev/spidev0.1");
    rack.clearTrace();

    const auto outcome = device.transfer({1, 2, 3});

    EXPECT_EQ(outcome.result, 3);
    EXPECT_EQ(outcome.received, (Bytes{0xA5, 0x5A, 0xA5}));
    // The fields run: device, chip select, sub-address, bytes sent, bytes received, and the board
    // and select line that were reached.
    EXPECT_THAT(rack.trace(), ElementsAre("spidev0.1 cs1 sub0 [01 02 03] [A5 5A A5] i2c-1 id 0 CE1"));
    ASSERT_EQ(chip.frames.size(), 1U);
    ASSERT_EQ(chip.frames[0].size(), 1U);
    const auto& seen = chip.frames[0][0];
    EXPECT_EQ(seen.mosi, (Bytes{1, 2, 3}));
    // Three bytes of eight bits.
    EXPECT_EQ(seen.clocks, 24U);
    EXPECT_EQ(seen.mode, 0U);
    EXPECT_EQ(seen.speedHz, kDeviceTreeSpeed);  // the transfer gives none: the device's
    // The chip select was released at the end of the message, so no frame is left open.
    EXPECT_EQ(chip.openFrames(), 0);

    // The transfer's own speed wins; the mode is the device's.
    ASSERT_EQ(device.setMode(SPI_MODE_3), 0);
    Bytes tx{7};
    Bytes rx(1);
    std::vector<spi_ioc_transfer> fast{transferOf(tx, rx)};
    // Overrides the device's speed for this transfer; the zero left there in the first message
    // meant the device's own.
    fast[0].speed_hz = 8'000'000;
    EXPECT_EQ(device.message(fast), 1);
    EXPECT_EQ(chip.frames.back()[0].speedHz, 8'000'000U);
    EXPECT_EQ(chip.frames.back()[0].mode, SPI_MODE_3);
}

TEST_F(SpidevTest, AMessageHoldsTheChipSelectUnlessATransferChangesIt)
{
    SpidevClient device("/dev/spidev0.1");
    Bytes first{1};
    Bytes second{2, 3};
    Bytes rx(2);
    // Returns the sent bytes, grouped by frame and then by transfer, so the expected values show
    // where the chip select was released. It also empties the recording, so each check sees just
    // the message before it.
    const auto frameSizes = [&] {
        std::vector<std::vector<Bytes>> frames;
        for (const auto& frame : chip.frames)
        {
            auto& seen = frames.emplace_back();
            for (const auto& transfer : frame)
            {
                seen.push_back(transfer.mosi);
            }
        }
        chip.frames.clear();
        return frames;
    };
    std::vector<spi_ioc_transfer> message{transferOf(first, rx), transferOf(second, rx)};

    // One byte and two bytes: the result is the sum over the transfers.
    EXPECT_EQ(device.message(message), 3);
    EXPECT_EQ(frameSizes(), (std::vector<std::vector<Bytes>>{{{1}, {2, 3}}}));

    // Releases the chip select after the first transfer, which splits the message into two frames.
    message[0].cs_change = 1;
    EXPECT_EQ(device.message(message), 3);
    EXPECT_EQ(frameSizes(), (std::vector<std::vector<Bytes>>{{{1}}, {{2, 3}}}));

    // On the last transfer it would keep the chip select for the next
    // message; the rack ends every message's frame.
    message[0].cs_change = 0;
    message[1].cs_change = 1;
    EXPECT_EQ(device.message(message), 3);
    EXPECT_EQ(frameSizes(), (std::vector<std::vector<Bytes>>{{{1}, {2, 3}}}));
    EXPECT_EQ(chip.openFrames(), 0);
}

TEST_F(SpidevTest, ReadAndWriteAreHalfDuplexTransfers)
{
    const int fd = NimboOsOpen("/dev/spidev0.1", O_RDWR);
    rack.clearTrace();
    const Bytes out{0x12, 0x34};
    Bytes in(3, 0xEE);
    // One byte more than the 4096-byte bounce buffer, for both directions.
    Bytes big(4097);

    EXPECT_EQ(NimboOsWrite(fd, out.data(), out.size()), 2);
    EXPECT_EQ(NimboOsRead(fd, in.data(), in.size()), 3);
    EXPECT_EQ(in, (Bytes{0xA5, 0x5A, 0xA5}));
    EXPECT_EQ(test::outcome(static_cast<int>(NimboOsWrite(fd, big.data(), big.size()))), -EMSGSIZE);
    EXPECT_EQ(test::outcome(static_cast<int>(NimboOsRead(fd, big.data(), big.size()))), -EMSGSIZE);

    // A write still clocks the chip's answer in, which the trace shows though the caller never
    // gets it; a read sends zeros. The two oversized calls leave no line.
    EXPECT_THAT(rack.trace(), ElementsAre("spidev0.1 cs1 sub0 [12 34] [A5 5A] i2c-1 id 0 CE1",
                                          "spidev0.1 cs1 sub0 [00 00 00] [A5 5A A5] i2c-1 id 0 CE1"));
    NimboOsClose(fd);
}

TEST_F(SpidevTest, ATransferWithoutBuffersOnlyClocks)
{
    SpidevClient device("/dev/spidev0.1");
    rack.clearTrace();
    std::vector<spi_ioc_transfer> clocks(1);
    // Far beyond 4096, yet accepted, since no data passes through the bounce buffers.
    clocks[0].len = 10'000;

    EXPECT_EQ(device.message(clocks), 10'000);

    // The trace gives the number of bytes after a # in place of their contents, while the chip
    // sees that many zero bytes.
    EXPECT_THAT(rack.trace(), ElementsAre("spidev0.1 cs1 sub0 #10000 i2c-1 id 0 CE1"));
    ASSERT_EQ(chip.frames.size(), 1U);
    const Bytes seen = RecordingChip::bytes(chip.frames[0]);
    EXPECT_EQ(seen, Bytes(10'000, 0));
}

TEST_F(SpidevTest, WithoutAChipSelectNoBoardIsReached)
{
    SpidevClient device("/dev/spidev0.1");
    ASSERT_EQ(device.setMode(SPI_NO_CS), 0);
    rack.clearTrace();

    const auto outcome = device.transfer({1});

    // With no chip selected nothing drives the line, and it reads as ones.
    EXPECT_EQ(outcome.received, Bytes{0xFF});
    EXPECT_THAT(rack.trace(), ElementsAre("spidev0.1 nocs sub0 [01] [FF] none"));
    EXPECT_TRUE(chip.frames.empty());
}

TEST_F(SpidevTest, ChipSelectPerWordMakesEveryByteAFrame)
{
    SpidevClient device("/dev/spidev0.1");
    ASSERT_EQ(device.setMode(SPI_CS_WORD), 0);

    EXPECT_EQ(device.transfer({1, 2, 3}).result, 3);

    // A word is eight bits here, so three bytes make three frames, the last of which holds the 3.
    ASSERT_EQ(chip.frames.size(), 3U);
    EXPECT_EQ(RecordingChip::bytes(chip.frames[2]), Bytes{3});
}

// --- Faults -----------------------------------------------------------------

FaultRule spiFault(std::string_view operation, int error, unsigned skip = 0)
{
    // Describes a fault on spidev0.1, the channel of the recording chip. The rule lets skip
    // matching operations pass, then applies once and is spent, so a later call of the same kind
    // works again. An error of 0 makes a transfer short instead of failing it.
    FaultRule rule;
    rule.device = "spidev0.1";
    rule.op = std::string(operation);
    rule.error = error;
    rule.skip = skip;
    rule.times = 1;
    return rule;
}

TEST_F(SpidevTest, AFailedTransferComesBeforeTheBusAndGivesNoData)
{
    SpidevClient device("/dev/spidev0.1");
    rack.clearTrace();
    rack.addFault(spiFault(op::kTransfer, EIO));

    const auto outcome = device.transfer({1, 2});

    EXPECT_EQ(outcome.result, -EIO);
    // The receive buffer keeps its 0xEE filling, which shows that nothing was copied into it.
    EXPECT_EQ(outcome.received, (Bytes{0xEE, 0xEE}));
    EXPECT_THAT(rack.trace(), ElementsAre("spidev0.1 cs1 sub0 [01 02] ! EIO"));
    EXPECT_TRUE(chip.frames.empty());
}

TEST_F(SpidevTest, AFailureInsideAMessageEndsItWithoutItsData)
{
    SpidevClient device("/dev/spidev0.1");
    rack.clearTrace();
    // Skipping one lets the first transfer through and fails the second.
    rack.addFault(spiFault(op::kTransfer, ETIMEDOUT, 1));
    Bytes first{1};
    Bytes second{2};
    Bytes rx{0xEE};
    std::vector<spi_ioc_transfer> message{transferOf(first, rx), transferOf(second, rx)};

    EXPECT_EQ(device.message(message), -ETIMEDOUT);

    // The first transfer did receive A5, as the trace shows, but data goes back to the caller only
    // when the whole message succeeds.
    EXPECT_EQ(rx, Bytes{0xEE});
    EXPECT_THAT(rack.trace(), ElementsAre("spidev0.1 cs1 sub0 [01] [A5] i2c-1 id 0 CE1",
                                          "spidev0.1 cs1 sub0 [02] ! ETIMEDOUT"));
    // The first transfer's frame was recorded and must also be closed, although the message ended
    // early.
    ASSERT_EQ(chip.frames.size(), 1U);
    EXPECT_EQ(chip.openFrames(), 0);
}

TEST_F(SpidevTest, AShortTransferClocksOneByteFewer)
{
    SpidevClient device("/dev/spidev0.1");
    rack.clearTrace();
    FaultRule shortOne = spiFault(op::kTransfer, 0);

    rack.addFault(shortOne);
    const auto outcome = device.transfer({1, 2});

    // Two bytes were asked for and one was clocked; the result counts the clocked one, and the
    // second received byte keeps its filling.
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.received, (Bytes{0xA5, 0xEE}));
    EXPECT_THAT(rack.trace(), ElementsAre("spidev0.1 cs1 sub0 [01] [A5] i2c-1 id 0 CE1"));
    ASSERT_EQ(chip.frames.size(), 1U);
    EXPECT_EQ(RecordingChip::bytes(chip.frames[0]), Bytes{1});
}

TEST_F(SpidevTest, ACorruptReadDeliversOneByteInverted)
{
    SpidevClient device("/dev/spidev0.1");
    rack.clearTrace();
    // Here byte is an index: the second byte is inverted, 5A to A5, and the first stays as it was.
    // The trace shows the data as delivered, after the corruption.
    rack.addFault({.device = "spidev0.1", .op = "read", .corrupt = true, .byte = 1});

    Bytes data(2);
    EXPECT_EQ(NimboOsRead(device.fd(), data.data(), data.size()), 2);

    EXPECT_EQ(data, (Bytes{0xA5, 0xA5})) << "the chip answers A5 5A";
    EXPECT_THAT(rack.trace(), ElementsAre("spidev0.1 cs1 sub0 [00 00] [A5 A5] i2c-1 id 0 CE1"));
}

TEST_F(SpidevTest, OpensSettingsReadsAndWritesFailAsTheirRulesSay)
{
    rack.addFault(spiFault(op::kOpen, EACCES));
    EXPECT_EQ(test::outcome(NimboOsOpen("/dev/spidev0.1", O_RDWR)), -EACCES);

    // This open succeeds because the rule above was used up by the first one.
    SpidevClient device("/dev/spidev0.1");
    rack.addFault(spiFault(op::kIoctl, EBUSY));
    EXPECT_EQ(device.setMode(SPI_MODE_3), -EBUSY);
    // The refused request left the mode alone. Reading it back works, since the rule is spent, and
    // adds no line to the trace checked below.
    EXPECT_EQ(device.mode(), 0U);
    rack.addFault(spiFault(op::kWrite, EIO));
    // Both rules wait at the same time; the operation name decides which call each one hits.
    rack.addFault(spiFault(op::kRead, EPIPE));
    Bytes data{9};
    EXPECT_EQ(test::outcome(static_cast<int>(NimboOsWrite(device.fd(), data.data(), 1))), -EIO);
    EXPECT_EQ(test::outcome(static_cast<int>(NimboOsRead(device.fd(), data.data(), 1))), -EPIPE);

    // The trace is not cleared in this test, so it lists both opens as well. The failed write and
    // read show the bytes that would have been sent, and no answer.
    EXPECT_THAT(rack.trace(), ElementsAre("spidev0.1 open ! EACCES", "spidev0.1 open", "spidev0.1 mode 0x03 ! EBUSY",
                                          "spidev0.1 cs1 sub0 [09] ! EIO", "spidev0.1 cs1 sub0 [00] ! EPIPE"));
}

}  // namespace
}  // namespace nimbosim
