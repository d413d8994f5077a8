// SPI channel access and digital-I/O frames against the rack: the channel
// bounds, the control record's life, the requests an open makes, the
// results of a transfer, and the frames the rack sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "Boards/Board.h"
#include "NimboDigitalIo.h"
#include "NimboSpi.h"
#include "RackBinding.h"
#include "SpiTestChips.h"

using nimbotest::BoundRack;
using nimbotest::ExpanderChip;
using nimbotest::RecordingChip;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace
{
// A board without SPI parts of its own whose CE0 follows SPI0 chip select 0
// on every sub-address, so the even channels of SPI0 reach it, and whose CE1
// is off.
const char* const garnet =
    R"({"boards": [{"bus": 1, "id": 0, "type": "PROTOBOARD", "settings": {"ce1": {"used": 0, "pol": 0}}}]})";

constexpr uint_t speed = 1000000;

// Builds the four trace lines a successful open leaves, in the order the requests are made: open,
// mode, bits per word, speed. The mode is appended as decimal digits after "0x0", so it must be a
// single digit; mode 3 gives "mode 0x03".
std::vector<std::string> openLines(const std::string& device, uint_t mode = 0)
{
    return {device + " open", device + " mode 0x0" + std::to_string(mode), device + " bits 8",
            device + " speed " + std::to_string(speed)};
}

// The rule matches by device name and operation; the cases below use "open", "ioctl" and
// "transfer". Fields not set here keep their defaults.
nimbosim::FaultRule faultOn(std::string device, std::string_view operation, int error)
{
    nimbosim::FaultRule rule;
    rule.device = std::move(device);
    rule.op = std::string(operation);
    rule.error = error;
    return rule;
}

// An open channel of the GARNET's CE0 with the trace cleared.
class NimboSpiChannel : public testing::Test
{
protected:
    // These checks are EXPECT because the ASSERT macros return from the function, which a
    // constructor does not allow. Clearing the trace last drops the open's own lines, so a test
    // can compare the trace with its transfers alone.
    NimboSpiChannel()
    {
        EXPECT_EQ(NimboSpiConstruct(&ctrl, NIMBO_SPI_BUS_0, 10, nullptr), 0);
        EXPECT_EQ(NimboSpiOpen(&ctrl, NIMBO_SPI_CHAN_0, speed, 0), 0);
        bound.rack().clearTrace();
    }
    // The result is not checked, since a test may have destroyed or rebuilt the record itself. The
    // body runs before the members are destroyed, so the rack is still bound while the device is
    // closed.
    ~NimboSpiChannel() override { NimboSpiDestroy(&ctrl); }

    // Puts the chip on chip select 0 of the board at bus 1, id 0. The rack works on the caller's
    // object, as the tests read frames and registers back from it, so the chip must outlive the
    // transfers.
    void attach(nimbosim::SpiChip& chip)
    {
        bound.rack().withBoardModel(1, 0, [&](nimbosim::Board& board) { board.spi().attach(0, chip); });
    }

    // Declared before the record so that the rack is bound by the time the constructor body opens
    // the channel.
    BoundRack bound{garnet};
    NimboSpiCtrl_t ctrl{};
};

// One open with its expected return value and complete trace. An empty trace means the open must
// be refused before it touches a device.
struct OpenCase
{
    const char* name;
    NimboSpiBus_t bus;
    uint_t channel;
    int_t result;
    std::vector<std::string> trace;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of a dump of its bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class NimboSpiOpenBounds : public testing::TestWithParam<OpenCase>
{
};

TEST_P(NimboSpiOpenBounds, OpenOnlyTheBusesChannels)
{
    const auto& c = GetParam();
    BoundRack bound(garnet);
    NimboSpiCtrl_t ctrl{};
    ASSERT_EQ(NimboSpiConstruct(&ctrl, c.bus, 0, nullptr), 0);

    EXPECT_EQ(NimboSpiOpen(&ctrl, c.channel, speed, 0), c.result);

    EXPECT_EQ(bound.trace(), c.trace);
    // Handle and channel must agree with the result: a refused open leaves a negative handle and
    // NIMBO_SPI_CHAN_NONE, even though a channel number was passed in.
    EXPECT_EQ(ctrl.handle >= 0, c.result == 0);
    EXPECT_EQ(ctrl.channel, c.result == 0 ? c.channel : NIMBO_SPI_CHAN_NONE);
    // A constructed record is destroyed with result 0 whether or not its open succeeded.
    EXPECT_EQ(NimboSpiDestroy(&ctrl), 0);
    EXPECT_EQ(bound.rack().openDescriptors(), 0u);
}

// The values sit on both sides of each bus's limit: SPI0 takes channels 0 to 31 and refuses 32,
// SPI1 takes 47 and refuses 48. The "no channel" marker is refused on both.
INSTANTIATE_TEST_SUITE_P(Channels, NimboSpiOpenBounds,
                         testing::Values(OpenCase{"Spi0Channel0", NIMBO_SPI_BUS_0, 0, 0, openLines("spidev0.0")},
                                         OpenCase{"Spi0Channel31", NIMBO_SPI_BUS_0, 31, 0, openLines("spidev0.31")},
                                         OpenCase{"Spi1Channel47", NIMBO_SPI_BUS_1, 47, 0, openLines("spidev1.47")},
                                         OpenCase{"Spi0Channel32", NIMBO_SPI_BUS_0, 32, EINVAL, {}},
                                         OpenCase{"Spi1Channel48", NIMBO_SPI_BUS_1, 48, EINVAL, {}},
                                         OpenCase{"Spi0NoChannel", NIMBO_SPI_BUS_0, NIMBO_SPI_CHAN_NONE, EINVAL, {}},
                                         OpenCase{"Spi1NoChannel", NIMBO_SPI_BUS_1, NIMBO_SPI_CHAN_NONE, EINVAL, {}}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The steps share one record and build on each other, so their order matters: refusals on a zeroed
// record first, then construct, open, reopen, construct again and destroy.
TEST(NimboSpi, RecordLifeCycle)
{
    BoundRack bound(garnet);
    NimboSpiCtrl_t ctrl{};
    EXPECT_EQ(NimboSpiConstruct(nullptr, NIMBO_SPI_BUS_0, 0, nullptr), EIO);
    // Not constructed: refused and left alone.
    EXPECT_EQ(NimboSpiOpen(&ctrl, 0, speed, 0), EIO);
    EXPECT_EQ(NimboSpiDestroy(&ctrl), EIO);
    EXPECT_EQ(NimboSpiDestroy(nullptr), EIO);
    // A bus above 1 leaves the record unconstructed.
    EXPECT_EQ(NimboSpiConstruct(&ctrl, NIMBO_SPI_BUS_MAX, 0, nullptr), EINVAL);
    EXPECT_EQ(ctrl.constructedFlg, 0u);

    ASSERT_EQ(NimboSpiConstruct(&ctrl, NIMBO_SPI_BUS_1, 25, nullptr), 0);
    EXPECT_EQ(ctrl.constructedFlg, 1u);
    EXPECT_EQ(ctrl.bitsPerWord, 8);
    // This is the default until an open sets its own speed: the open below replaces 100000 with
    // 500000, and the second construct brings 100000 back.
    EXPECT_EQ(ctrl.speedHz, 100000u);
    EXPECT_EQ(ctrl.usecsDelay, 25);
    EXPECT_EQ(ctrl.busId, NIMBO_SPI_BUS_1);
    EXPECT_EQ(ctrl.handle, -1);
    EXPECT_EQ(ctrl.pSaGpio, nullptr);
    // Constructing fills in the record without a request to any device.
    EXPECT_TRUE(bound.trace().empty());

    ASSERT_EQ(NimboSpiOpen(&ctrl, 5, 500000, 2), 0);
    EXPECT_GE(ctrl.handle, 0);
    EXPECT_EQ(ctrl.channel, 5);
    EXPECT_EQ(ctrl.subAddress, 0);
    EXPECT_EQ(ctrl.speedHz, 500000u);
    // Opening an open record does not leak its first descriptor.
    ASSERT_EQ(NimboSpiOpen(&ctrl, 6, 500000, 2), 0);
    EXPECT_EQ(bound.rack().openDescriptors(), 1u);
    // Constructing an open record closes its device and starts again.
    EXPECT_EQ(NimboSpiConstruct(&ctrl, NIMBO_SPI_BUS_0, 0, nullptr), 0);
    EXPECT_EQ(bound.rack().openDescriptors(), 0u);
    EXPECT_EQ(ctrl.speedHz, 100000u);
    ASSERT_EQ(NimboSpiOpen(&ctrl, 0, speed, 0), 0);
    EXPECT_EQ(NimboSpiDestroy(&ctrl), 0);
    EXPECT_EQ(ctrl.handle, -1);
    EXPECT_EQ(ctrl.constructedFlg, 0u);
    EXPECT_EQ(bound.rack().openDescriptors(), 0u);
    EXPECT_EQ(bound.trace().back(), "spidev0.0 close");
}

TEST(NimboSpi, OpenSetsTheModesClockBitsOnly)
{
    BoundRack bound(garnet);
    NimboSpiCtrl_t ctrl{};
    NimboSpiConstruct(&ctrl, NIMBO_SPI_BUS_0, 0, nullptr);

    // Just the two low bits, clock phase and polarity, get through: 0xFF & 3 is 3, hence "mode
    // 0x03" in the trace. The other mode bits are dropped without an error.
    EXPECT_EQ(NimboSpiOpen(&ctrl, 2, speed, 0xFF), 0);

    EXPECT_EQ(bound.trace(), openLines("spidev0.2", 3));
    NimboSpiDestroy(&ctrl);
}

// One open that must fail. Without a fault rule the rack itself has to refuse the given speed or
// mode; failedLine is the trace line that carries the error.
struct SpiOpenFailure
{
    const char* name;
    NimboSpiBus_t bus;
    uint_t speedHz;
    uint_t mode;
    std::optional<nimbosim::FaultRule> fault;
    int_t error;
    std::string failedLine;
};

void PrintTo(const SpiOpenFailure& c, std::ostream* os) { *os << c.name; }

class NimboSpiOpenFailure : public testing::TestWithParam<SpiOpenFailure>
{
};

// Every failure after the device was opened closes it again.
TEST_P(NimboSpiOpenFailure, ClosesTheDeviceAndGivesTheError)
{
    const auto& c = GetParam();
    BoundRack bound(garnet);
    if (c.fault)
    {
        bound.rack().addFault(*c.fault);
    }
    NimboSpiCtrl_t ctrl{};
    NimboSpiConstruct(&ctrl, c.bus, 0, nullptr);

    EXPECT_EQ(NimboSpiOpen(&ctrl, 0, c.speedHz, c.mode), c.error);

    EXPECT_EQ(ctrl.handle, -1);
    EXPECT_EQ(bound.rack().openDescriptors(), 0u);
    const auto trace = bound.trace();
    // The failing line is searched for rather than expected at a fixed place, because the refused
    // request may be the mode or the later speed, with the close after it.
    EXPECT_THAT(trace, testing::Contains(c.failedLine));
    // A failed open has no descriptor to close, so its own line is the last one. The choice hangs
    // on EACCES, which is the open's error in these cases; a new case with EACCES from a later
    // request would need another test here.
    EXPECT_THAT(trace.back(), testing::EndsWith(c.error == EACCES ? "open ! EACCES" : " close"));
}

// SPI1 refuses mode 1, while the life cycle test opens it with mode 2. The "ioctl" fault strikes
// the first request after the open, which is the mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, NimboSpiOpenFailure,
    testing::Values(SpiOpenFailure{"NoSuchDevice", NIMBO_SPI_BUS_0, speed, 0, faultOn("spidev0.0", "open", EACCES),
                                EACCES, "spidev0.0 open ! EACCES"},
                    SpiOpenFailure{"SecondEdgeOnSpi1", NIMBO_SPI_BUS_1, speed, 1, std::nullopt, EINVAL,
                                "spidev1.0 mode 0x01 ! EINVAL"},
                    SpiOpenFailure{"NoSpeed", NIMBO_SPI_BUS_0, 0, 0, std::nullopt, EINVAL, "spidev0.0 speed 0 ! EINVAL"},
                    SpiOpenFailure{"RequestFails", NIMBO_SPI_BUS_0, speed, 0, faultOn("spidev0.0", "ioctl", EIO), EIO,
                                "spidev0.0 mode 0x00 ! EIO"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(NimboSpiChannel, WriteReadResults)
{
    // The chip repeats its two answer bytes for as long as the clock runs, so a three-byte
    // transfer reads 81 42 81.
    RecordingChip chip({0x81, 0x42});
    attach(chip);
    std::array<uint8_t, 3> out{1, 2, 3};
    std::array<uint8_t, 3> in{};
    NimboSpiCtrl_t unconstructed{};
    unconstructed.handle = ctrl.handle;  // an open descriptor is not enough

    // The mended result: a missing or unconstructed control is a failure.
    EXPECT_EQ(NimboSpiWriteRead(nullptr, in.data(), out.data(), 3), -EIO);
    EXPECT_EQ(NimboSpiWriteRead(&unconstructed, in.data(), out.data(), 3), -EIO);
    EXPECT_EQ(NimboSpiWriteRead(&ctrl, in.data(), out.data(), 0), 0);
    EXPECT_EQ(NimboSpiWriteRead(&ctrl, nullptr, out.data(), 3), -EINVAL);
    EXPECT_EQ(NimboSpiWriteRead(&ctrl, in.data(), nullptr, 3), -EINVAL);
    // The refused calls and the zero-length one must not have reached the device.
    EXPECT_TRUE(bound.trace().empty());

    EXPECT_EQ(NimboSpiWriteRead(&ctrl, in.data(), out.data(), 3), 3);
    EXPECT_EQ(in, (std::array<uint8_t, 3>{0x81, 0x42, 0x81}));
    EXPECT_THAT(bound.trace(), ElementsAre("spidev0.0 cs0 sub0 [01 02 03] [81 42 81] i2c-1 id 0 CE0"));
    ASSERT_EQ(chip.frames.size(), 1u);
    EXPECT_EQ(chip.frames[0].at(0).speedHz, speed);
    // Three bytes of eight bits each make 24 clocks.
    EXPECT_EQ(chip.frames[0].at(0).clocks, 24u);

    // Linux spidev refuses a message larger than its buffer, 4096 bytes by default, with EMSGSIZE;
    // 5000 bytes is above that.
    std::vector<uint8_t> big(5000);
    EXPECT_EQ(NimboSpiWriteRead(&ctrl, big.data(), big.data(), 5000), -EMSGSIZE);
    bound.rack().addFault(faultOn("spidev0.0", "transfer", EIO));
    EXPECT_EQ(NimboSpiWriteRead(&ctrl, in.data(), out.data(), 3), -EIO);

    NimboSpiDestroy(&ctrl);
    EXPECT_EQ(NimboSpiWriteRead(&ctrl, in.data(), out.data(), 3), -EIO);
    // Constructed but not open is a different failure from not constructed: -EINVAL here against
    // -EIO just above.
    NimboSpiConstruct(&ctrl, NIMBO_SPI_BUS_0, 0, nullptr);
    EXPECT_EQ(NimboSpiWriteRead(&ctrl, in.data(), out.data(), 3), -EINVAL);  // not open
}

// --- Digital-I/O frames -----------------------------------------------------

struct FrameCase
{
    const char* name;
    bool read;
    uint_t devAddress;
    uint_t regAddress;
    uint32_t value;  // written, or read back
    int_t length;
    std::string frame;  // the bytes sent, as the trace shows them
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class NimboDigitalIoFrames : public NimboSpiChannel, public testing::WithParamInterface<FrameCase>
{
};

// Two expanders at hardware addresses 0 and 1 behind the board's CE0, as a
// GARNET's two I/O devices; each register holds its own number plus 0xA0 until
// written.
TEST_P(NimboDigitalIoFrames, SendExactlyTheStatedLength)
{
    const auto& c = GetParam();
    std::array<ExpanderChip, 2> expanders{ExpanderChip(0), ExpanderChip(1)};
    for (auto& expander : expanders)
    {
        for (unsigned i = 0; i < expander.registers.size(); ++i)
        {
            expander.registers[i] = static_cast<uint8_t>(0xA0 + i);
        }
        attach(expander);
    }
    // Both expanders start with the same contents, so this one copy serves to check the written
    // device as well as the untouched one.
    const auto before = expanders[0].registers;
    // The preset has all four bytes non-zero, so a short read that left the upper bytes alone
    // would show: reading one byte must give 0xA5, not 0xDEADBEA5.
    uint32_t value = 0xDEADBEEF;

    const int_t result = c.read ? NimboDigitalIoSpiRead(&ctrl, c.devAddress, c.regAddress, &value, c.length)
                                : NimboDigitalIoSpiWrite(&ctrl, c.devAddress, c.regAddress, c.value, c.length);

    // The count includes the device address byte and the register byte sent ahead of the data.
    EXPECT_EQ(result, c.length + 2);
    const auto trace = bound.trace();
    ASSERT_EQ(trace.size(), 1u);
    // The closing bracket in the frame and the opening one after it pin the end of the sent bytes,
    // so an extra byte fails the match. The received bytes are not compared here.
    EXPECT_THAT(trace[0], testing::StartsWith("spidev0.0 cs0 sub0 " + c.frame + " ["));
    // Bit 0 of the address selects the expander: address 2 reaches the first, address 3 the
    // second.
    auto& device = expanders[c.devAddress & 1];
    if (c.read)
    {
        EXPECT_EQ(value, c.value);
        return;
    }
    // Six registers cover the longest write of four and at least two beyond it. Writing 0xBEEF to
    // 0x14 puts EF in 0x14 and BE in 0x15, lowest byte first, while 0x16 to 0x19 keep B6 to B9.
    for (int_t i = 0; i < 6; ++i)
    {
        const auto reg = c.regAddress + static_cast<uint_t>(i);
        const uint8_t expected = i < c.length ? static_cast<uint8_t>(c.value >> (8 * i)) : before[reg];
        EXPECT_EQ(device.registers[reg], expected) << "register " << reg;
    }
    EXPECT_EQ(expanders[~c.devAddress & 1].registers, before);
}

// The first byte is 0x40, plus 2 for an odd device address, plus 1 for a read: a read of device 1
// starts with 43, a write to device 3 with 42. Reads send zeros to clock the data in, and writes
// drop value bytes beyond the length.
INSTANTIATE_TEST_SUITE_P(
    Frames, NimboDigitalIoFrames,
    testing::Values(
        // Register 0x12 of device 1, two bytes: byte 2 + 256 x byte 3.
        FrameCase{"ReadTwoBytes", true, 1, 0x12, 0xB3B2, 2, "[43 12 00 00]"},
        FrameCase{"ReadOneByte", true, 0, 0x05, 0xA5, 1, "[41 05 00]"},
        FrameCase{"ReadFourBytes", true, 1, 0x00, 0xA3A2A1A0, 4, "[43 00 00 00 00 00]"},
        FrameCase{"ReadThreeBytesOnlyA0Counts", true, 2, 0x10, 0xB2B1B0, 3, "[41 10 00 00 00]"},
        FrameCase{"WriteOneByte", false, 0, 0x0A, 0x12345678, 1, "[40 0A 78]"},
        FrameCase{"WriteTwoBytes", false, 1, 0x14, 0x0000BEEF, 2, "[42 14 EF BE]"},
        FrameCase{"WriteThreeBytes", false, 3, 0x20, 0x00ABCDEF, 3, "[42 20 EF CD AB]"},
        FrameCase{"WriteFourBytes", false, 0, 0x00, 0x12345678, 4, "[40 00 78 56 34 12]"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(NimboSpiChannel, DigitalIoLengthsOutsideOneToFourSendNothing)
{
    uint32_t value = 0x1234;
    // The lengths lie just outside the limits. With the two leading bytes, -1 and -2 would come to
    // frames of one and zero bytes, so the length itself has to be checked.
    for (const int_t length : {0, 5, 6, -1, -2})
    {
        EXPECT_EQ(NimboDigitalIoSpiRead(&ctrl, 0, 0x12, &value, length), -EINVAL) << length;
        EXPECT_EQ(NimboDigitalIoSpiWrite(&ctrl, 0, 0x12, value, length), -EINVAL) << length;
    }
    EXPECT_EQ(NimboDigitalIoSpiRead(&ctrl, 0, 0x12, nullptr, 2), -EINVAL);
    // A refused read leaves the caller's value as it was, unlike the failed transfer in the next
    // test, which overwrites it.
    EXPECT_EQ(value, 0x1234u);
    EXPECT_TRUE(bound.trace().empty());
}

TEST_F(NimboSpiChannel, DigitalIoResultsAreThoseOfTheTransfer)
{
    uint32_t value = 0x1234;
    // The null record is refused with the transfer's own -EIO, for reads and writes alike.
    EXPECT_EQ(NimboDigitalIoSpiRead(nullptr, 0, 0x12, &value, 2), -EIO);
    EXPECT_EQ(NimboDigitalIoSpiWrite(nullptr, 0, 0x12, value, 2), -EIO);
    // Nothing drives MISO: the read gives what the empty bus reads.
    EXPECT_EQ(NimboDigitalIoSpiRead(&ctrl, 0, 0x12, &value, 2), 4);
    EXPECT_EQ(value, 0xFFFFu);
    // A failed read still stores a value, from the bytes that never came.
    bound.rack().addFault(faultOn("spidev0.0", "transfer", EIO));
    EXPECT_EQ(NimboDigitalIoSpiRead(&ctrl, 0, 0x12, &value, 2), -EIO);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(NimboDigitalIoSpiWrite(&ctrl, 0, 0x12, value, 2), -EIO);
}

}  // namespace
