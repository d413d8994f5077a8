// The i2c-dev transfers other programs use (i2c-tools, smbus2): I2C_RDWR
// with several messages and the SMBus sizes the core emulates on the Pi's
// plain I2C adapter, each as the bytes on the bus and the board's answer.
#include "Buses/I2cDevice.h"
#include "Rack.h"
#include "RackTestSupport.h"
#include "Kernel/SimOs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace nimbosim
{
namespace
{
using test::I2cClient;
using test::outcome;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A BERYL at id 3 answers at 0x13; nothing at 0x30.
constexpr const char* kOneBusRack = R"({
    "host": {"revision": "a02082", "i2cBuses": [1]},
    "boards": [{"bus": 1, "id": 3, "type": "BERYL", "serial": "BRL-1", "revision": 4}]
})";
constexpr std::uint16_t kBerylAddress = 0x13;
constexpr std::uint16_t kVacantAddress = 0x30;

// Gives 0 or the negative errno. data may be null for a size that carries its value in command, as
// a byte write does.
int smbusCall(int fd, std::uint8_t readWrite, std::uint8_t command, std::uint32_t size, i2c_smbus_data* data)
{
    i2c_smbus_ioctl_data request{readWrite, command, size, data};
    return outcome(NimboOsIoctl(fd, I2C_SMBUS, &request));
}

// Gives the number of messages carried out, or the negative errno. The vector is taken by value
// because the request needs a pointer to messages it may modify, and the copy lives until the
// ioctl has returned.
int readWrite(int fd, std::vector<i2c_msg> messages)
{
    i2c_rdwr_ioctl_data request{messages.data(), static_cast<std::uint32_t>(messages.size())};
    return outcome(NimboOsIoctl(fd, I2C_RDWR, &request));
}

class I2cTransferTest : public ::testing::Test
{
protected:
    // A client of bus 1 at address, with the trace cleared.
    std::unique_ptr<I2cClient> client(std::uint16_t address)
    {
        // Making the client opens the bus and selects the address, so the trace is cleared only
        // afterwards.
        auto made = std::make_unique<I2cClient>(1, address);
        rack.clearTrace();
        return made;
    }

    // Has to come before the binding, which is constructed from its kernel.
    Rack rack = Rack::fromJson(kOneBusRack);
    SeamBinding binding{rack.kernel()};
};

// One SMBus request: what it gives back and the line it leaves.
struct SmbusCase
{
    const char* name;
    std::uint16_t address;
    std::uint8_t readWrite;
    std::uint8_t command;
    std::uint32_t size;
    // Zero on success, otherwise the negative errno, just as smbusCall returns it.
    int result;
    std::uint16_t answer;  // the byte or word read
    std::string line;
};

void PrintTo(const SmbusCase& c, std::ostream* os) { *os << c.name; }

// Adds only the parameter interface, since the fixture already brings the Test base.
class I2cSmbusSizeTest : public I2cTransferTest, public ::testing::WithParamInterface<SmbusCase>
{
};

TEST_P(I2cSmbusSizeTest, AreTheBusTransactionsOfTheCoresEmulation)
{
    const auto& c = GetParam();
    const auto bus = client(c.address);
    i2c_smbus_data data{};

    EXPECT_EQ(smbusCall(bus->fd(), c.readWrite, c.command, c.size, &data), c.result);
    // The answer is checked only for reads that succeed; a write or a failed read gives nothing to
    // compare.
    if (c.result == 0 && c.readWrite == I2C_SMBUS_READ)
    {
        // byte and word share storage in the union, so the size decides which member to read: the
        // bus bytes 02 04 make the word 0x0402.
        EXPECT_EQ(c.size == I2C_SMBUS_WORD_DATA ? data.word : data.byte, c.answer);
    }
    EXPECT_THAT(rack.trace(), ElementsAre(c.line));
}

// Register 16 of a BERYL starts 02 04 04 'B': the identity block.
INSTANTIATE_TEST_SUITE_P(
    Sizes, I2cSmbusSizeTest,
    ::testing::Values(
        SmbusCase{"QuickWrite", kBerylAddress, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, 0, 0, "i2c-1 0x13 quick write"},
        SmbusCase{"QuickReadOfNobody", kVacantAddress, I2C_SMBUS_READ, 0, I2C_SMBUS_QUICK, -EREMOTEIO, 0,
                  "i2c-1 0x30 quick read ! EREMOTEIO"},
        SmbusCase{"ReadByteData", kBerylAddress, I2C_SMBUS_READ, 16, I2C_SMBUS_BYTE_DATA, 0, 0x02,
                  "i2c-1 0x13 read 16 #1 [02]"},
        SmbusCase{"ReadWordDataLeastSignificantFirst", kBerylAddress, I2C_SMBUS_READ, 16, I2C_SMBUS_WORD_DATA, 0, 0x0402,
                  "i2c-1 0x13 read 16 #2 [02 04]"},
        SmbusCase{"ReadByteDataOfNobody", kVacantAddress, I2C_SMBUS_READ, 16, I2C_SMBUS_BYTE_DATA, -EREMOTEIO, 0,
                  "i2c-1 0x30 read 16 #1 ! EREMOTEIO"},
        SmbusCase{"WriteByteIsTheRegisterByteAlone", kBerylAddress, I2C_SMBUS_WRITE, 17, I2C_SMBUS_BYTE, 0, 0,
                  "i2c-1 0x13 write 17 []"},
        SmbusCase{"ReadByteReadsWithoutARegister", kBerylAddress, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, 0, 0xFF,
                  "i2c-1 0x13 read #1 [FF]"}),
    test::caseName);

// The first call sends 16 alone, which moves the board's register pointer; the second names no
// register and so gets 0x02, the first byte there. The table's plain byte read has no such write
// before it and gets 0xFF.
TEST_F(I2cTransferTest, AReadWithoutRegisterReadsWhereTheLastTransferLeftThePointer)
{
    const auto bus = client(kBerylAddress);
    i2c_smbus_data data{};

    // No data is needed, because a byte write sends its command value as the byte.
    ASSERT_EQ(smbusCall(bus->fd(), I2C_SMBUS_WRITE, 16, I2C_SMBUS_BYTE, nullptr), 0);
    ASSERT_EQ(smbusCall(bus->fd(), I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data), 0);

    EXPECT_EQ(data.byte, 0x02);
    EXPECT_THAT(rack.trace(), ElementsAre("i2c-1 0x13 write 16 []", "i2c-1 0x13 read #1 [02]"));
}

TEST_F(I2cTransferTest, WriteByteAndWordDataReachTheRegister)
{
    const auto bus = client(kBerylAddress);
    i2c_smbus_data byte{};
    byte.byte = 0x1F;
    i2c_smbus_data word{};
    // The low byte goes out first, so 0x8F1F appears on the bus as 1F 8F.
    word.word = 0x8F1F;

    ASSERT_EQ(smbusCall(bus->fd(), I2C_SMBUS_WRITE, 18, I2C_SMBUS_WORD_DATA, &word), 0);
    ASSERT_EQ(smbusCall(bus->fd(), I2C_SMBUS_WRITE, 18, I2C_SMBUS_BYTE_DATA, &byte), 0);

    EXPECT_THAT(rack.trace(), ElementsAre("i2c-1 0x13 write 18 [1F 8F]", "i2c-1 0x13 write 18 [1F]"));
}

// Register 100 is none of the BERYL's: the board takes the bytes and does nothing.
TEST_F(I2cTransferTest, SmbusBlockWriteSendsTheCountFirstAndBlockReadIsNotTheAdapters)
{
    const auto bus = client(kBerylAddress);
    i2c_smbus_data data{};
    // The first element is the count, and an SMBus block write sends it as well: three bytes
    // follow the register, 02 AA BB.
    data.block[0] = 2;
    data.block[1] = 0xAA;
    data.block[2] = 0xBB;

    EXPECT_EQ(smbusCall(bus->fd(), I2C_SMBUS_WRITE, 100, I2C_SMBUS_BLOCK_DATA, &data), 0);
    // The adapter does not offer this or the next size, so both fail without a line, and the trace
    // holds only the write.
    EXPECT_EQ(smbusCall(bus->fd(), I2C_SMBUS_READ, 16, I2C_SMBUS_BLOCK_DATA, &data), -EOPNOTSUPP);
    EXPECT_EQ(smbusCall(bus->fd(), I2C_SMBUS_WRITE, 16, I2C_SMBUS_BLOCK_PROC_CALL, &data), -EOPNOTSUPP);
    EXPECT_THAT(rack.trace(), ElementsAre("i2c-1 0x13 write 100 [02 AA BB]"));
}

TEST_F(I2cTransferTest, RepeatedStartReadGivesTheBytesOfTheProductsBlockRead)
{
    const auto bus = client(kBerylAddress);
    std::uint8_t reg = 16;
    std::array<std::uint8_t, 32> bytes{};

    // A one-byte write followed by a read makes up one register read. The result is 2, the number
    // of messages, yet the trace joins them into a single line.
    EXPECT_EQ(readWrite(bus->fd(), {{kBerylAddress, 0, 1, &reg}, {kBerylAddress, I2C_M_RD, 32, bytes.data()}}), 2);
    const auto block = test::smbusRead(bus->fd(), 16, 32);

    EXPECT_THAT(bytes, ElementsAreArray(block.bytes));
    const auto trace = rack.trace();
    // Stops the test here when the count is wrong, because the next lines index both entries.
    ASSERT_EQ(trace.size(), 2U);
    EXPECT_EQ(trace[0], trace[1]);
    EXPECT_THAT(trace[0], ::testing::StartsWith("i2c-1 0x13 read 16 #32 [02 04 04 42"));
}

TEST_F(I2cTransferTest, MessagesOfOneTransferRunInOrderAndStopAtTheFirstFailure)
{
    const auto bus = client(kBerylAddress);
    // The first byte is the register, 18, and the six after it are the data, which is why the
    // message is 7 long and the trace shows six bytes.
    std::array<std::uint8_t, 7> settings{18, 0x1F, 0x8F, 0x17, 0x18, 0x19, 0x1C};
    std::uint8_t reg = 18;
    std::array<std::uint8_t, 6> back{};
    std::uint8_t probe = 0;

    // Five messages, of which the fourth meets no device. The fifth is not run, and the result is
    // the error and not the three already done. Since the second and third share a line, three
    // lines remain.
    EXPECT_EQ(readWrite(bus->fd(), {{kBerylAddress, 0, 7, settings.data()},
                                    {kBerylAddress, 0, 1, &reg},
                                    {kBerylAddress, I2C_M_RD, 6, back.data()},
                                    {kVacantAddress, I2C_M_RD, 1, &probe},
                                    {kBerylAddress, 0, 1, &reg}}),
              -EREMOTEIO);

    // The read finished before the failure, so its bytes are in the buffer even though the call as
    // a whole failed.
    EXPECT_THAT(back, ElementsAre(0x1F, 0x8F, 0x17, 0x18, 0x19, 0x1C));
    EXPECT_THAT(rack.trace(), ElementsAre("i2c-1 0x13 write 18 [1F 8F 17 18 19 1C]",
                                          "i2c-1 0x13 read 18 #6 [1F 8F 17 18 19 1C]",
                                          "i2c-1 0x30 read #1 ! EREMOTEIO"));
}

TEST_F(I2cTransferTest, ReadWriteIgnoresTheClientsAddressAndItsClaim)
{
    // I2C_RDWR names the address in each message; I2C_SLAVE's address and
    // a kernel driver's claim do not apply.
    const auto bus = client(kVacantAddress);
    // A message of length 0 carries no data, so this byte is only something to point at; on the
    // bus it is a quick write.
    std::uint8_t none = 0;

    EXPECT_EQ(readWrite(bus->fd(), {{kBerylAddress, 0, 0, &none}}), 1);
    EXPECT_THAT(rack.trace(), ElementsAre("i2c-1 0x13 quick write"));
}

// One transfer that must be refused, made of the given number of identical messages.
struct RefusedTransfer
{
    const char* name;
    std::size_t messages;
    std::uint16_t flags;
    std::uint16_t length;
    std::uint16_t address;
    int error;
};

void PrintTo(const RefusedTransfer& c, std::ostream* os) { *os << c.name; }

class I2cRefusedTransferTest : public I2cTransferTest, public ::testing::WithParamInterface<RefusedTransfer>
{
};

// Checks of i2c-dev before the adapter: no line on the bus.
TEST_P(I2cRefusedTransferTest, FailBeforeTheBus)
{
    const auto& c = GetParam();
    const auto bus = client(kBerylAddress);
    // Holds one byte more than the length, so there is a buffer even for length 0. The fill value
    // 1 matters to the row with I2C_M_RECV_LEN: the kernel reads the first byte as a count of
    // extra bytes and wants room for it plus 32, which is 33.
    std::vector<std::uint8_t> buffer(c.length + 1u, 1);
    // Every message points to the same buffer, which does no harm as none of them reaches the bus.
    std::vector<i2c_msg> messages(c.messages, i2c_msg{c.address, c.flags, c.length, buffer.data()});

    EXPECT_EQ(readWrite(bus->fd(), messages), -c.error);
    EXPECT_TRUE(rack.trace().empty());
}

// The limits are passed by one: 43 messages where 42 are allowed, 8193 bytes where 8192 are. The
// last row has valid lengths and fails with EOPNOTSUPP, because the adapter cannot take a length
// from the device.
INSTANTIATE_TEST_SUITE_P(
    Requests, I2cRefusedTransferTest,
    ::testing::Values(RefusedTransfer{"NoMessages", 0, 0, 1, kBerylAddress, EINVAL},
                      RefusedTransfer{"MoreThan42Messages", I2C_RDWR_IOCTL_MAX_MSGS + 1, 0, 1, kBerylAddress, EINVAL},
                      RefusedTransfer{"LongerThan8192", 1, I2C_M_RD, 8193, kBerylAddress, EINVAL},
                      RefusedTransfer{"AddressAbove7Bits", 1, 0, 1, 0x80, EINVAL},
                      RefusedTransfer{"LengthFromTheDevice", 1, I2C_M_RD | I2C_M_RECV_LEN, 33, kBerylAddress, EOPNOTSUPP}),
    test::caseName);

TEST_F(I2cTransferTest, TenBitMessagesFindNoDevice)
{
    const auto bus = client(kBerylAddress);
    std::uint8_t reg = 16;

    // The flag makes 0x13 a ten-bit address, at which the board does not answer. Unlike a refused
    // request, this one gets as far as the bus and leaves a line.
    EXPECT_EQ(readWrite(bus->fd(), {{kBerylAddress, I2C_M_TEN, 1, &reg}}), -EREMOTEIO);
    EXPECT_THAT(rack.trace(), ElementsAre("i2c-1 0x13 write 16 [] ! EREMOTEIO"));
}

// Python's ioctl passes its argument in a byte buffer of its own: the
// kernel copies it in and out whatever its alignment.
TEST_F(I2cTransferTest, ArgumentsNeedNoAlignment)
{
    const auto bus = client(kBerylAddress);
    i2c_smbus_data data{};
    i2c_smbus_ioctl_data request{I2C_SMBUS_READ, 16, I2C_SMBUS_BYTE_DATA, &data};
    // The array starts on a multiple of 8, so adding one to its address is certain to give a
    // misaligned argument.
    alignas(8) std::array<std::uint8_t, 1 + sizeof request> buffer{};
    // Copied by bytes, since writing through a misaligned pointer to the structure would be
    // undefined behaviour.
    std::memcpy(buffer.data() + 1, &request, sizeof request);
    alignas(8) std::array<std::uint8_t, 1 + sizeof(unsigned long)> functions{};

    EXPECT_EQ(outcome(NimboOsIoctl(bus->fd(), I2C_SMBUS, buffer.data() + 1)), 0);
    EXPECT_EQ(outcome(NimboOsIoctl(bus->fd(), I2C_FUNCS, functions.data() + 1)), 0);

    EXPECT_EQ(data.byte, 0x02);
    unsigned long reported = 0;
    // The result lies at an odd address too, so it is copied out before it is compared.
    std::memcpy(&reported, functions.data() + 1, sizeof reported);
    EXPECT_EQ(reported, kI2cAdapterFunctions);
}

}  // namespace
}  // namespace nimbosim
