// The i2c-dev ABI of /dev/i2c-N, driven through the seam with the kernel's
// own structures, and the trace lines it leaves.
#include "Buses/I2cDevice.h"
#include "Rack.h"
#include "RackTestSupport.h"
#include "Kernel/SimOs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace nimbosim
{
namespace
{
using test::I2cClient;
using test::outcome;
using test::smbus;
using test::smbusRead;
using test::smbusWrite;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Opens the simulated bus devices through the NimboOs calls, issues ioctls on them and compares
// results, errno values and trace text. The rack built from this JSON feeds the fixture:
// SeamBinding routes the calls to its kernel, and the tests then read the rack's trace and board
// state. The usual order is open, select an address, transfer, close, and each step that reaches
// the bus code leaves one line. Tests that care only about later steps clear the trace after the
// set-up. Parameter tables cover opening, address selection and refused requests.
constexpr const char* kTwoBusRack = R"({
    "host": {"revision": "a02082", "i2cBuses": [1, 3], "i2cClaimed": [{"bus": 1, "address": 27}]},
    "boards": [{"bus": 1, "id": 3, "type": "BERYL", "serial": "BRL-1", "revision": 4}]
})";

// The BERYL at id 3 answers at 0x13.
constexpr std::uint16_t kBoard = 0x13;
// Neither a board nor a claimed address of the rack above, so selecting it works and only a
// transfer to it fails.
constexpr std::uint16_t kNobody = 0x30;

// The full trace line of a 32-byte read of register 16: the number after # is the length asked for
// and the brackets hold what came back. Two tests compare against it, so a change to the board in
// the JSON has to be carried over here.
const std::string kInfoLine = "i2c-1 0x13 read 16 #32 [02 04 04 42 52 4C 2D 31 00 00 00 00 00 00 00 00 00 00 00 "
                              "0E 00 30 35 20 4A 61 6E 20 32 30 32 34]";

class I2cDeviceTest : public ::testing::Test
{
protected:
    // An open descriptor of bus 1 with the trace cleared.
    int openBus1()
    {
        const int fd = NimboOsOpen("/dev/i2c-1", O_RDWR);
        EXPECT_GE(fd, 0);
        // Drops the line of the open itself, so a test sees only what its own requests leave.
        rack.clearTrace();
        return fd;
    }

    // Declared before the binding, which takes this rack's kernel when it is constructed; members
    // are destroyed in reverse, so the binding also goes first.
    Rack rack = Rack::fromJson(kTwoBusRack);
    SeamBinding binding{rack.kernel()};
};

struct I2cOpenCase
{
    const char* path;
    int error;
    std::vector<std::string> trace;
};

void PrintTo(const I2cOpenCase& c, std::ostream* os) { *os << c.path; }

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class I2cOpenTest : public I2cDeviceTest, public ::testing::WithParamInterface<I2cOpenCase>
{
};

TEST_P(I2cOpenTest, OnlyTheHostsBusesExist)
{
    const auto& c = GetParam();
    const int fd = NimboOsOpen(c.path, O_RDWR);

    // errno means something only after a failed call, so a good descriptor counts as error 0.
    EXPECT_EQ(fd < 0 ? errno : 0, c.error);
    EXPECT_EQ(rack.trace(), c.trace);
    if (fd >= 0)
    {
        EXPECT_EQ(NimboOsClose(fd), 0);
    }
}

// Buses 1 and 3 are those of the JSON. Bus 2 has a well-formed name but is not listed, so it fails
// and still leaves a line, unlike the malformed names.
INSTANTIATE_TEST_SUITE_P(Paths, I2cOpenTest,
                         ::testing::Values(I2cOpenCase{"/dev/i2c-1", 0, {"i2c-1 open"}},
                                           I2cOpenCase{"/dev/i2c-3", 0, {"i2c-3 open"}},
                                           I2cOpenCase{"/dev/i2c-2", ENOENT, {"i2c-2 open ! ENOENT"}},
                                           // Not names the kernel gives: no bus, no trace.
                                           I2cOpenCase{"/dev/i2c-01", ENOENT, {}}, I2cOpenCase{"/dev/i2c-", ENOENT, {}},
                                           I2cOpenCase{"/dev/i2c-1x", ENOENT, {}},
                                           I2cOpenCase{"/dev/i2c", ENOENT, {}}));

TEST_F(I2cDeviceTest, FunctionsAreThoseOfThePisAdapter)
{
    const int fd = openBus1();
    unsigned long functions = 0;

    ASSERT_EQ(NimboOsIoctl(fd, I2C_FUNCS, &functions), 0);

    // The whole mask is compared, so an extra function bit fails as well; the two checks after it
    // name the bits that programs look at when they pick an address size or a block read.
    EXPECT_EQ(functions, I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL);
    EXPECT_EQ(functions & I2C_FUNC_10BIT_ADDR, 0U);
    EXPECT_EQ(functions & I2C_FUNC_SMBUS_I2C_BLOCK, static_cast<unsigned long>(I2C_FUNC_SMBUS_I2C_BLOCK));
    EXPECT_EQ(outcome(NimboOsIoctl(fd, I2C_FUNCS, nullptr)), -EFAULT);
    EXPECT_EQ(outcome(NimboOsIoctlValue(fd, I2C_TENBIT, 0)), 0);
    EXPECT_TRUE(rack.trace().empty()) << "I2C_FUNCS and I2C_TENBIT are not traced";
    NimboOsClose(fd);
}

// One address selection: the addressing mode set first, the request, and the error and trace line
// expected, where error 0 means that it succeeds.
struct SlaveCase
{
    const char* name;
    bool tenBit;
    unsigned long request;
    unsigned long address;
    int error;
    std::string line;
};

void PrintTo(const SlaveCase& c, std::ostream* os) { *os << c.name; }

class I2cSlaveTest : public I2cDeviceTest, public ::testing::WithParamInterface<SlaveCase>
{
};

TEST_P(I2cSlaveTest, SelectsAddressesAsTheKernelDoes)
{
    const auto& c = GetParam();
    const int fd = NimboOsOpen("/dev/i2c-1", O_RDWR);
    // The mode has to be set before the address, because it decides the allowed range: 0x80 is too
    // large for seven bits, while 0x150 passes with ten.
    ASSERT_EQ(NimboOsIoctlValue(fd, I2C_TENBIT, c.tenBit ? 1 : 0), 0);
    rack.clearTrace();

    EXPECT_EQ(outcome(NimboOsIoctlValue(fd, c.request, c.address)), -c.error);

    EXPECT_THAT(rack.trace(), ElementsAre(c.line));
    NimboOsClose(fd);
}

// Address 27 is 0x1b, the one the JSON lists as claimed: I2C_SLAVE gets EBUSY for it and
// I2C_SLAVE_FORCE goes through.
INSTANTIATE_TEST_SUITE_P(
    Addresses, I2cSlaveTest,
    ::testing::Values(SlaveCase{"Board", false, I2C_SLAVE, 0x13, 0, "i2c-1 slave 0x13"},
                      // Presence is the transfer's business, not I2C_SLAVE's.
                      SlaveCase{"Nobody", false, I2C_SLAVE, 0x30, 0, "i2c-1 slave 0x30"},
                      SlaveCase{"BeyondSevenBits", false, I2C_SLAVE, 0x80, EINVAL, "i2c-1 slave 0x80 ! EINVAL"},
                      SlaveCase{"Claimed", false, I2C_SLAVE, 27, EBUSY, "i2c-1 slave 0x1b ! EBUSY"},
                      SlaveCase{"ClaimedForced", false, I2C_SLAVE_FORCE, 27, 0, "i2c-1 slave 0x1b"},
                      SlaveCase{"TenBit", true, I2C_SLAVE, 0x150, 0, "i2c-1 slave 0x150"},
                      SlaveCase{"BeyondTenBits", true, I2C_SLAVE, 0x400, EINVAL, "i2c-1 slave 0x400 ! EINVAL"}),
    test::caseName);

TEST_F(I2cDeviceTest, OneCallTransactionAsTheProductMakesIt)
{
    const int fd = NimboOsOpen("/dev/i2c-1", O_RDWR);
    unsigned long functions = 0;
    ASSERT_EQ(NimboOsIoctl(fd, I2C_FUNCS, &functions), 0);
    ASSERT_EQ(NimboOsIoctlValue(fd, I2C_TENBIT, 0), 0);
    ASSERT_EQ(NimboOsIoctlValue(fd, I2C_SLAVE, kBoard), 0);

    const auto info = smbusRead(fd, 16, 32);
    // Closed before the checks so that the close line is part of the trace compared below.
    ASSERT_EQ(NimboOsClose(fd), 0);

    EXPECT_EQ(info.result, 0);
    EXPECT_EQ(info.count, 32);
    EXPECT_THAT(std::vector(info.bytes.begin(), info.bytes.begin() + 8),
                ElementsAre(2, 0x04, 4, 'B', 'R', 'L', '-', '1'));
    EXPECT_THAT(rack.trace(), ElementsAre("i2c-1 open", "i2c-1 slave 0x13", kInfoLine, "i2c-1 close"));
}

TEST_F(I2cDeviceTest, WritesReachTheBoardAndReadBack)
{
    {
        // The inner scope ends the client, and with it the descriptor, before the trace is read;
        // the last expected line is that close.
        I2cClient client(1, kBoard);
        client.write(18, {0x1F, 0x8F, 0x17, 0x18, 0x19, 0x1C});
        EXPECT_THAT(client.read(18, 6), ElementsAre(0x1F, 0x8F, 0x17, 0x18, 0x19, 0x1C));
    }

    // Looks at the board's own state, so the test does not rest on the read returning what the bus
    // was given.
    EXPECT_EQ(rack.board(1, 3).settings.ce0, (CeRecord{0x1F, 0x8F, {0x17, 0x18, 0x19, 0x1C}}));
    EXPECT_THAT(rack.trace(), ElementsAre("i2c-1 open", "i2c-1 slave 0x13", "i2c-1 0x13 write 18 [1F 8F 17 18 19 1C]",
                                          "i2c-1 0x13 read 18 #6 [1F 8F 17 18 19 1C]", "i2c-1 close"));
}

TEST_F(I2cDeviceTest, EmptyTransfers)
{
    I2cClient client(1, kBoard);
    rack.clearTrace();

    // With no data, only the register number goes out, which the trace shows as an empty pair of
    // brackets.
    const auto command = smbusWrite(client.fd(), 17, {});
    const auto nothing = smbusRead(client.fd(), 16, 0);

    EXPECT_EQ(command.result, 0);
    EXPECT_EQ(nothing.result, 0);
    EXPECT_EQ(nothing.count, 0);
    EXPECT_THAT(rack.trace(), ElementsAre("i2c-1 0x13 write 17 []", "i2c-1 0x13 read 16 #0 []"));
}

TEST_F(I2cDeviceTest, NoDeviceAtTheAddressIsAMissingAcknowledge)
{
    // Building the client selects 0x30 without an error; the missing device shows only when a
    // transfer is tried.
    I2cClient client(1, kNobody);
    rack.clearTrace();

    const auto read = smbusRead(client.fd(), 16, 32);
    const auto write = smbusWrite(client.fd(), 18, {1, 2});

    EXPECT_EQ(read.error, EREMOTEIO);
    EXPECT_EQ(write.error, EREMOTEIO);
    EXPECT_THAT(rack.trace(),
                ElementsAre("i2c-1 0x30 read 16 #32 ! EREMOTEIO", "i2c-1 0x30 write 18 [01 02] ! EREMOTEIO"));
}

TEST_F(I2cDeviceTest, TenBitClientsFindNoDevice)
{
    const int fd = openBus1();
    ASSERT_EQ(NimboOsIoctlValue(fd, I2C_TENBIT, 1), 0);
    // The number is that of the board, but in ten-bit mode it names a different address, one at
    // which nothing answers.
    ASSERT_EQ(NimboOsIoctlValue(fd, I2C_SLAVE, kBoard), 0);

    EXPECT_EQ(smbusRead(fd, 16, 32).error, EREMOTEIO);
    NimboOsClose(fd);
}

TEST_F(I2cDeviceTest, ABoardOnABusWithoutDeviceFileIsUnreachable)
{
    // The board sits on bus 1 while the host offers only bus 3, so the board has no device file
    // through which to reach it.
    auto hidden = Rack::fromJson(R"({"host": {"i2cBuses": [3]}, "boards": [{"bus": 1, "id": 0, "type": "OPAL"}]})");
    EXPECT_EQ(hidden.kernel().open("/dev/i2c-1", O_RDWR), -ENOENT);  // the kernel convention, without the seam
}

// One SMBus request that must fail; length goes into the first byte of the block, and nullData
// leaves out the data pointer altogether.
struct RefusedCase
{
    const char* name;
    std::uint8_t readWrite;
    std::uint32_t size;
    std::uint8_t length;
    bool nullData;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class I2cRefusedTest : public I2cDeviceTest, public ::testing::WithParamInterface<RefusedCase>
{
};

// Checks of the kernel's i2c-dev that come before the bus: EINVAL and no line.
TEST_P(I2cRefusedTest, RefusedWithEinvalBeforeTheBus)
{
    const auto& c = GetParam();
    I2cClient client(1, kBoard);
    rack.clearTrace();

    i2c_smbus_data block{};
    // In a block transfer the first byte holds the count and the data follow it, so 33 here asks
    // for one byte more than the limit of 32.
    block.block[0] = c.length;
    i2c_smbus_ioctl_data request{c.readWrite, 16, c.size, c.nullData ? nullptr : &block};

    EXPECT_EQ(outcome(NimboOsIoctl(client.fd(), I2C_SMBUS, &request)), -EINVAL);
    EXPECT_TRUE(rack.trace().empty());
}

// Each row breaks one rule: a count above 32, a size one past the last defined value, a direction
// that is neither read nor write, or no data where the size needs some.
INSTANTIATE_TEST_SUITE_P(
    Requests, I2cRefusedTest,
    ::testing::Values(RefusedCase{"ReadLongerThan32", I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_DATA, 33, false},
                      RefusedCase{"WriteLongerThan32", I2C_SMBUS_WRITE, I2C_SMBUS_I2C_BLOCK_DATA, 40, false},
                      RefusedCase{"UnknownSize", I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_DATA + 1, 1, false},
                      RefusedCase{"SmbusBlockWriteLongerThan32", I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_DATA, 33, false},
                      RefusedCase{"ByteDataWithoutData", I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, 1, true},
                      RefusedCase{"BadDirection", 2, I2C_SMBUS_I2C_BLOCK_DATA, 1, false},
                      RefusedCase{"NoData", I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_DATA, 1, true}),
    test::caseName);

TEST_F(I2cDeviceTest, OtherRequests)
{
    I2cClient client(1, kBoard);
    const int fd = client.fd();

    // A missing argument gives EFAULT, unlike the EINVAL for a request that is present but lacks
    // its data pointer.
    EXPECT_EQ(outcome(NimboOsIoctl(fd, I2C_SMBUS, nullptr)), -EFAULT);
    EXPECT_EQ(outcome(NimboOsIoctlValue(fd, I2C_RETRIES, 3)), 0);
    EXPECT_EQ(outcome(NimboOsIoctlValue(fd, I2C_TIMEOUT, 10)), 0);
    EXPECT_EQ(outcome(NimboOsIoctl(fd, I2C_RDWR, nullptr)), -EFAULT);
    EXPECT_EQ(outcome(NimboOsIoctlValue(fd, 0x5401, 0)), -ENOTTY);  // TCGETS
    EXPECT_EQ(outcome(static_cast<int>(NimboOsLseek(fd, 0, SEEK_SET))), -ESPIPE);
}

TEST_F(I2cDeviceTest, EachDescriptorKeepsItsOwnAddress)
{
    // Both clients are open on the same bus at once. Were the address kept per bus, the second
    // would replace the first and the board's read would fail.
    I2cClient board(1, kBoard);
    I2cClient nobody(1, kNobody);

    EXPECT_EQ(smbusRead(board.fd(), 16, 1).result, 0);
    EXPECT_EQ(smbusRead(nobody.fd(), 16, 1).error, EREMOTEIO);
}

TEST_F(I2cDeviceTest, TraceFileGetsEveryLineAppended)
{
    test::TempDir dir;
    const auto path = dir / "trace.txt";
    {
        // The scope closes the stream, so its text is on disk before the rack appends to the same
        // path.
        std::ofstream earlier(path);
        earlier << "earlier run\n";
    }
    rack.setTracePath(path);

    {
        // Leaving this scope closes the descriptor, which writes the last line before the file is
        // read.
        I2cClient client(1, kBoard);
        client.read(16, 32);
    }

    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), "earlier run\ni2c-1 open\ni2c-1 slave 0x13\n" + kInfoLine + "\ni2c-1 close\n");
}

TEST(I2cPathTest, BusNumbersOfDevicePaths)
{
    EXPECT_EQ(i2cBusOfPath("/dev/i2c-0"), 0U);
    EXPECT_EQ(i2cBusOfPath("/dev/i2c-12"), 12U);
    // Signs are refused although a common number parser would accept them, since only plain digits
    // may follow the prefix.
    EXPECT_FALSE(i2cBusOfPath("/dev/i2c--1"));
    EXPECT_FALSE(i2cBusOfPath("/dev/i2c-+1"));
    EXPECT_FALSE(i2cBusOfPath("/dev/i2c-1/"));
    EXPECT_FALSE(i2cBusOfPath("/dev/i2c"));
}

}  // namespace
}  // namespace nimbosim
