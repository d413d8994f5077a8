// I2C channel access: the control record's life, the transfers and their
// results, and that no failure leaves a descriptor open.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>

#include "NimboI2c.h"
#include "Boards/Board.h"
#include "RackBinding.h"

using nimbotest::BoundRack;

namespace
{
// Runs the I2C calls against a simulated rack and checks both what they return and the system
// calls they leave in the trace. Each test binds a rack made from JSON before its first call.
// NimboI2cRead and NimboI2cWrite open and close the device within one call, while a control record
// goes through construct, open, register transfers and close. Transfers return a byte count or a
// negated errno; construct, open and close return zero or a positive errno.
const char* const opalAt0x12 = R"({ "host": { "i2cBuses": [1] },
  "boards": [ { "bus": 1, "id": 2, "type": "OPAL", "serial": "OPL" } ] })";

TEST(NimboI2c, ChannelAboveFiveIsRefusedBeforeAnySystemCall)
{
    BoundRack bound(opalAt0x12);
    std::array<uint8_t, 4> data{};
    // The one-shot calls refuse with a negated errno, the open below with a positive one, so a
    // caller cannot test both in the same way.
    EXPECT_EQ(NimboI2cRead(NIMBO_I2C_CHAN_MAX, 0x12, 16, data.data(), 4, 0), -EINVAL);
    EXPECT_EQ(NimboI2cWrite(NIMBO_I2C_CHAN_MAX, 0x12, 16, data.data(), 4, 0), -EINVAL);
    NimboI2cCtrl_t ctrl{};
    NimboI2cConstruct(&ctrl);
    EXPECT_EQ(NimboI2cOpen(&ctrl, 6, 0x12, 0), EINVAL);
    EXPECT_TRUE(bound.trace().empty());
}

TEST(NimboI2c, ReadOfMoreThan32BytesMovesAndCopies32AndFails)
{
    BoundRack bound(opalAt0x12);
    std::array<uint8_t, 40> data{};
    data.fill(0xEE);
    // 32 bytes reach the buffer although the call fails: 32 is not the 40 asked for, and a
    // one-shot transfer reports anything short as -EIO.
    EXPECT_EQ(NimboI2cRead(NIMBO_I2C_CHAN_1, 0x12, 16, data.data(), 40, 0), -EIO);
    EXPECT_EQ(data[1], 3);           // the type byte arrived
    EXPECT_EQ(data[32], 0xEE);       // nothing past the 32 moved
    const auto trace = bound.trace();
    // The entries are open, slave address, read and close, so the device is closed in spite of the
    // failure.
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[2].substr(0, 27), "i2c-1 0x12 read 16 #32 [02 ");
    EXPECT_EQ(trace[3], "i2c-1 close");
}

TEST(NimboI2c, WriteOfNoBytesSendsTheRegisterAlone)
{
    BoundRack bound(opalAt0x12);
    // A null pointer is accepted with a length of zero. The result counts data bytes without the
    // register, so 0 is success here.
    EXPECT_EQ(NimboI2cWrite(NIMBO_I2C_CHAN_1, 0x12, 5, nullptr, 0, 0), 0);
    EXPECT_EQ(bound.trace(), (std::vector<std::string>{"i2c-1 open", "i2c-1 slave 0x12", "i2c-1 0x12 write 5 []",
                                                        "i2c-1 close"}));
}

TEST(NimboI2c, OneShotResults)
{
    BoundRack bound(opalAt0x12);
    std::array<uint8_t, 2> data{};
    EXPECT_EQ(NimboI2cRead(NIMBO_I2C_CHAN_1, 0x12, 7, data.data(), 2, 0), 2);
    EXPECT_EQ(data, (std::array<uint8_t, 2>{0x10, 0x00}));
    EXPECT_EQ(NimboI2cRead(NIMBO_I2C_CHAN_1, 0x13, 7, data.data(), 2, 0), -EREMOTEIO);  // nobody there
    EXPECT_EQ(NimboI2cRead(NIMBO_I2C_CHAN_2, 0x12, 7, data.data(), 2, 0), -ENOENT);     // no such bus
    const std::array<uint8_t, 6> ce{0x10, 0x80, 1, 2, 3, 4};
    EXPECT_EQ(NimboI2cWrite(NIMBO_I2C_CHAN_1, 0x12, 18, ce.data(), 6, 0), 6);

    nimbosim::FaultRule shortRead;  // error 0: a short transfer
    shortRead.op = "read";
    bound.rack().addFault(shortRead);
    // The one-shot call compares the count with the length itself, unlike NimboI2cReadReg, which
    // would return the short count.
    EXPECT_EQ(NimboI2cRead(NIMBO_I2C_CHAN_1, 0x12, 7, data.data(), 2, 0), -EIO);
    bound.rack().clearFaults();
    nimbosim::FaultRule shortWrite;
    shortWrite.op = "write";
    bound.rack().addFault(shortWrite);
    EXPECT_EQ(NimboI2cWrite(NIMBO_I2C_CHAN_1, 0x12, 18, ce.data(), 6, 0), -EIO);
    EXPECT_EQ(bound.rack().openDescriptors(), 0u);
}

// A device that does not acknowledge its transfer (a bootloader busy
// flashing, say) reaches the caller as EREMOTEIO.
TEST(NimboI2c, ATargetThatDoesNotAcknowledgeGivesEremoteio)
{
    BoundRack bound(opalAt0x12);
    bound.rack().withBoardModel(1, 2, [](nimbosim::Board& board) {
        board.mainMcu().commonRegisters().define(
            31, {.read = [](auto) { return -EREMOTEIO; }, .write = [](auto) { return -EREMOTEIO; }});
    });
    // Stays zero through the failed read, which is why the write's trace entry below shows four 00
    // bytes.
    std::array<uint8_t, 4> data{};

    EXPECT_EQ(NimboI2cRead(NIMBO_I2C_CHAN_1, 0x12, 31, data.data(), 4, 0), -EREMOTEIO);
    EXPECT_EQ(NimboI2cWrite(NIMBO_I2C_CHAN_1, 0x12, 31, data.data(), 4, 0), -EREMOTEIO);

    // Each one-shot call leaves four entries, open, slave, transfer and close, so the read is
    // entry 2 and the write entry 4 + 2 = 6.
    const auto trace = bound.trace();
    EXPECT_EQ(trace.at(2), "i2c-1 0x12 read 31 #4 ! EREMOTEIO");
    EXPECT_EQ(trace.at(6), "i2c-1 0x12 write 31 [00 00 00 00] ! EREMOTEIO");
    EXPECT_EQ(bound.rack().openDescriptors(), 0u);
}

TEST(NimboI2c, RecordLifeCycle)
{
    BoundRack bound(opalAt0x12);
    NimboI2cCtrl_t ctrl{};
    // Not constructed: refused and left alone.
    EXPECT_EQ(NimboI2cOpen(&ctrl, 1, 0x12, 0), EIO);
    // 0 is a valid descriptor number, so configuredFlg and not the handle has to tell that this
    // record holds no device.
    EXPECT_EQ(ctrl.handle, 0);
    EXPECT_EQ(NimboI2cClose(&ctrl), EIO);
    EXPECT_EQ(NimboI2cConstruct(nullptr), EIO);

    ASSERT_EQ(NimboI2cConstruct(&ctrl), 0);
    EXPECT_EQ(ctrl.configuredFlg, 1u);
    EXPECT_EQ(ctrl.handle, -1);
    EXPECT_EQ(NimboI2cClose(&ctrl), 0);  // constructed, never opened
    std::array<uint8_t, 2> data{};
    EXPECT_EQ(NimboI2cReadReg(&ctrl, 7, data.data(), 2), -EINVAL);  // not open
    EXPECT_EQ(NimboI2cWriteReg(nullptr, 7, data.data(), 2), -EINVAL);

    ASSERT_EQ(NimboI2cOpen(&ctrl, 1, 0x12, 0), 0);
    EXPECT_GE(ctrl.handle, 0);
    EXPECT_EQ(ctrl.address, 0x12u);
    EXPECT_EQ(ctrl.channel, 1u);
    EXPECT_EQ(NimboI2cReadReg(&ctrl, 7, data.data(), 2), 2);
    // Opening an open record does not leak its first descriptor.
    ASSERT_EQ(NimboI2cOpen(&ctrl, 1, 0x12, 0), 0);
    // One descriptor, not two, after two opens without a close between them.
    EXPECT_EQ(bound.rack().openDescriptors(), 1u);
    // Constructing an open record closes its device.
    EXPECT_EQ(NimboI2cConstruct(&ctrl), 0);
    EXPECT_EQ(ctrl.handle, -1);
    EXPECT_EQ(bound.rack().openDescriptors(), 0u);
}

// One way for NimboI2cOpen to fail: the rack that brings it about, the positive errno and the
// complete trace expected. The test opens channel 1 at address 0x12 in each case, so a new rack
// has to be built around these.
struct I2cOpenFailure
{
    const char* name;
    const char* rack;
    uint_t tenBit;
    int_t error;
    std::vector<std::string> trace;
};

void PrintTo(const I2cOpenFailure& c, std::ostream* os) { *os << c.name; }

class NimboI2cOpenFailure : public testing::TestWithParam<I2cOpenFailure>
{
};

// Every failure after the device was opened closes it again.
TEST_P(NimboI2cOpenFailure, ClosesTheDeviceAndReportsTheError)
{
    const auto& c = GetParam();
    BoundRack bound(c.rack);
    NimboI2cCtrl_t ctrl{};
    NimboI2cConstruct(&ctrl);
    EXPECT_EQ(NimboI2cOpen(&ctrl, 1, 0x12, c.tenBit), c.error);
    // A failed open leaves the record as constructed, without a stale descriptor number.
    EXPECT_EQ(ctrl.handle, -1);
    EXPECT_EQ(bound.rack().openDescriptors(), 0u);
    // Comparing the whole trace also catches a close after an open that itself failed.
    EXPECT_EQ(bound.trace(), c.trace);
}

// The first two cases fail in the open and expect no close; the other two fail later and do.
// Address 18 in the JSON is 0x12, and the ten-bit case ends before a slave address is set.
INSTANTIATE_TEST_SUITE_P(
    Cases, NimboI2cOpenFailure,
    testing::Values(
        I2cOpenFailure{"MissingBus", R"({ "host": { "i2cBuses": [0] }, "boards": [] })", 0, ENOENT,
                    {"i2c-1 open ! ENOENT"}},
        I2cOpenFailure{"NoPermission",
                    R"({ "host": { "i2cBuses": [1] }, "boards": [], "faults": [ { "op": "open", "error": "EACCES" } ] })",
                    0, EACCES, {"i2c-1 open ! EACCES"}},
        I2cOpenFailure{"ClaimedAddress",
                    R"({ "host": { "i2cBuses": [1], "i2cClaimed": [ { "bus": 1, "address": 18 } ] }, "boards": [] })", 0,
                    EBUSY, {"i2c-1 open", "i2c-1 slave 0x12 ! EBUSY", "i2c-1 close"}},
        // The Pi's adapter has no ten-bit addressing.
        I2cOpenFailure{"TenBitUnsupported", R"({ "host": { "i2cBuses": [1] }, "boards": [] })", 1, EOPNOTSUPP,
                    {"i2c-1 open", "i2c-1 close"}}),
    [](const testing::TestParamInfo<I2cOpenFailure>& param) { return param.param.name; });

TEST(NimboI2c, TransferErrorsComeBackNegated)
{
    // Both rules match reads of register 16, and the first read counts for both: it fails by the
    // first rule and uses up the skip of the second. The second read is then short, and the third
    // finds both rules spent.
    BoundRack bound(R"({ "host": { "i2cBuses": [1] },
      "boards": [ { "bus": 1, "id": 2, "type": "OPAL" } ],
      "faults": [ { "op": "read", "register": 16, "error": "ETIMEDOUT", "times": 1 },
                  { "op": "read", "register": 16, "error": "short", "skip": 1, "times": 1 } ] })");
    NimboI2cCtrl_t ctrl{};
    NimboI2cConstruct(&ctrl);
    ASSERT_EQ(NimboI2cOpen(&ctrl, 1, 0x12, 0), 0);
    std::array<uint8_t, 32> data{};
    EXPECT_EQ(NimboI2cReadReg(&ctrl, 16, data.data(), 32), -ETIMEDOUT);
    // The register transfer reports the count and leaves the comparison to the caller.
    EXPECT_EQ(NimboI2cReadReg(&ctrl, 16, data.data(), 32), 31);
    EXPECT_EQ(NimboI2cReadReg(&ctrl, 16, data.data(), 32), 32);
    EXPECT_EQ(NimboI2cClose(&ctrl), 0);
}
}  // namespace
