// Fault injection: which transactions a rule matches, its skip/times window,
// and what an injected fault looks like through the seam.
#include "Kernel/Errno.h"
#include "Kernel/Faults.h"
#include "Rack.h"
#include "RackTestSupport.h"
#include "Kernel/SimOs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace nimbosim
{
namespace
{
using test::I2cClient;
using test::outcome;
using test::smbusRead;
using test::smbusWrite;
using ::testing::ElementsAre;

// --- The plan --------------------------------------------------------------

DeviceEvent openOf(unsigned bus) { return {bus == 1 ? "i2c-1" : "i2c-3", op::kOpen, bus}; }
// Carries an address but no register, so a rule that names a register passes it by.
DeviceEvent slaveOf(std::uint16_t address) { return {"i2c-1", op::kSlave, 1, address}; }
DeviceEvent readOf(std::uint8_t reg, std::uint16_t address = 0x13) { return {"i2c-1", op::kRead, 1, address, reg}; }
DeviceEvent writeOf(std::uint8_t reg) { return {"i2c-1", op::kWrite, 1, 0x13, reg}; }
// Has neither bus, address nor register; a rule reaches it by device, by operation or by naming
// none of these fields.
DeviceEvent spiTransfer() { return {"spidev0.1", op::kTransfer}; }

// Marks a transaction without injection. It is neither 0 nor a positive errno, so it cannot be
// mistaken for an injected outcome.
constexpr int kPass = -1;
// Serves both as the error of a rule that shortens a transfer and as the outcome expected from it.
constexpr int kShort = 0;

// Without times the rule has no upper limit, while 0 means it never injects. The matching fields
// stay unset, so the rule fits any device.
FaultRule rule(int error, unsigned skip = 0, std::optional<unsigned> times = std::nullopt)
{
    FaultRule r;
    r.error = error;
    r.skip = skip;
    r.times = times;
    return r;
}

// Overwrites bus, address and register even with nullopt, which unsets them; the operation is only
// set when given. The rule is a copy, so the argument of the caller stays as it was.
FaultRule withFields(FaultRule r, std::optional<unsigned> bus, std::optional<std::uint16_t> address,
                     std::optional<std::string_view> operation, std::optional<std::uint8_t> reg)
{
    r.bus = bus;
    r.address = address;
    if (operation)
    {
        r.op = std::string(*operation);
    }
    r.reg = reg;
    return r;
}

FaultRule onDevice(FaultRule r, std::string device)
{
    r.device = std::move(device);
    return r;
}

struct PlanCase
{
    const char* name;
    std::vector<FaultRule> rules;
    std::vector<DeviceEvent> transactions;
    // One entry for each transaction, in the same order.
    std::vector<int> outcomes;  // kPass, kShort or the errno injected
};

// Lets GoogleTest print the case by name, since it has no other readable form for this struct.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class FaultPlanTest : public ::testing::TestWithParam<PlanCase>
{
};

TEST_P(FaultPlanTest, InjectsWhereTheRulesSay)
{
    const auto& c = GetParam();
    // A fresh plan for each case, because the rules' counts go on from one check to the next.
    FaultPlan plan(c.rules);

    std::vector<int> outcomes;
    for (const auto& transaction : c.transactions)
    {
        const auto injection = plan.check(transaction);
        outcomes.push_back(injection ? injection->error : kPass);
    }

    EXPECT_EQ(outcomes, c.outcomes);
}

const std::vector<DeviceEvent> kFiveReads(5, readOf(16));

// SkipThenTimes skips 2 and fails 1, so of five reads only the third fails. In
// FirstActiveRuleInjects the first read counts for both rules; the second gets ETIMEDOUT from the
// second rule, whose two times are then used up, and the third passes. In ShadowedRulesCountToo
// the second rule skips read 1 and would fail read 2, but the first rule comes before it there; by
// read 3 both are spent.
INSTANTIATE_TEST_SUITE_P(
    Rules, FaultPlanTest,
    ::testing::Values(
        PlanCase{"SkipThenTimes", {rule(EIO, 2, 1)}, kFiveReads, {kPass, kPass, EIO, kPass, kPass}},
        PlanCase{"NoTimesFailsAllThatFollow", {rule(EIO, 1)}, kFiveReads, {kPass, EIO, EIO, EIO, EIO}},
        PlanCase{"ZeroTimesNeverFails", {rule(EIO, 0, 0)}, {readOf(16), readOf(16)}, {kPass, kPass}},
        PlanCase{"EveryGivenFieldMustAgree",
                 {withFields(rule(EIO), 1, 0x13, op::kRead, 16)},
                 {readOf(16), readOf(17), writeOf(16), readOf(16, 0x14), slaveOf(0x13), openOf(1)},
                 {EIO, kPass, kPass, kPass, kPass, kPass}},
        PlanCase{"BusAloneMatchesEveryOperation",
                 {withFields(rule(EACCES), 1, std::nullopt, std::nullopt, std::nullopt)},
                 {openOf(1), slaveOf(0x13), readOf(16), writeOf(18), openOf(3)},
                 {EACCES, EACCES, EACCES, EACCES, kPass}},
        // An open has no address, a slave selection no register.
        PlanCase{"AddressDoesNotMatchOpen",
                 {withFields(rule(EBUSY), std::nullopt, 0x13, std::nullopt, std::nullopt)},
                 {openOf(1), slaveOf(0x13), readOf(16)},
                 {kPass, EBUSY, EBUSY}},
        PlanCase{"RegisterMatchesTransfersOnly",
                 {withFields(rule(EIO), std::nullopt, std::nullopt, std::nullopt, 16)},
                 {openOf(1), slaveOf(0x13), readOf(16)},
                 {kPass, kPass, EIO}},
        PlanCase{"ShortTouchesTransfersOnly",
                 {rule(kShort)},
                 {openOf(1), slaveOf(0x13), readOf(16), writeOf(18), spiTransfer()},
                 {kPass, kPass, kShort, kShort, kShort}},
        PlanCase{"DeviceNamesAnyDevice",
                 {onDevice(rule(EIO), "spidev0.1")},
                 {readOf(16), spiTransfer(), openOf(1)},
                 {kPass, EIO, kPass}},
        PlanCase{"BusMatchesOnlyI2cEvents",
                 {withFields(rule(EIO), 1, std::nullopt, std::nullopt, std::nullopt)},
                 {spiTransfer(), readOf(16)},
                 {kPass, EIO}},
        PlanCase{"FirstActiveRuleInjects",
                 {rule(EIO, 0, 1), rule(ETIMEDOUT, 0, 2)},
                 {readOf(16), readOf(16), readOf(16)},
                 {EIO, ETIMEDOUT, kPass}},
        // Each rule counts every matching transaction, also those another
        // rule failed: the second rule's window passes while it is shadowed.
        PlanCase{"ShadowedRulesCountToo",
                 {rule(EIO, 0, 2), rule(ETIMEDOUT, 1, 1)},
                 {readOf(16), readOf(16), readOf(16)},
                 {EIO, EIO, kPass}}),
    test::caseName);

TEST(ErrnoNameTest, NamesAndNumbers)
{
    for (const int value : {EIO, ENXIO, EREMOTEIO, EBUSY, EACCES, ENOENT, EINVAL, ETIMEDOUT, EAGAIN, ENODEV, EPERM})
    {
        // Goes from number to name and back, so an entry known in one direction only is caught.
        EXPECT_EQ(errnoFromName(errnoName(value)), value) << errnoName(value);
    }
    EXPECT_EQ(errnoName(EREMOTEIO), "EREMOTEIO");
    // A number without a known name becomes E and its digits; the lookup by name is strict, also
    // about upper case.
    EXPECT_EQ(errnoName(9999), "E9999");
    EXPECT_FALSE(errnoFromName("EFOO"));
    EXPECT_FALSE(errnoFromName("eio"));
}

// --- Through the seam ------------------------------------------------------

Rack rackWithFault(const std::string& fault)
{
    // The text lands inside a JSON array: it may be empty or hold several rules parted by commas.
    return Rack::fromJson(R"({"boards": [{"bus": 1, "id": 3, "type": "BERYL"}], "faults": [)" + fault + "]}");
}

class FaultErrorNameTest : public ::testing::TestWithParam<const char*>
{
};

TEST_P(FaultErrorNameTest, AReadFailsWithTheNamedErrno)
{
    const std::string name = GetParam();
    // The rule names only reads, so the client can still open the bus and select its address.
    Rack rack = rackWithFault(R"({"op": "read", "error": ")" + name + R"("})");
    SeamBinding binding(rack.kernel());
    I2cClient client(1, 0x13);

    const auto read = smbusRead(client.fd(), 16, 32);

    EXPECT_EQ(read.result, -1);
    EXPECT_EQ(read.error, errnoFromName(name));
    // A failed read shows the length asked for and the error, but no data bytes.
    EXPECT_EQ(rack.trace().back(), "i2c-1 0x13 read 16 #32 ! " + name);
}

INSTANTIATE_TEST_SUITE_P(Names, FaultErrorNameTest,
                         ::testing::Values("EIO", "ENXIO", "EREMOTEIO", "EBUSY", "EACCES", "ENOENT", "EINVAL",
                                           "ETIMEDOUT", "EAGAIN", "ENODEV", "EPERM"),
                         [](const auto& p) { return std::string(p.param); });

TEST(FaultSeamTest, OpenAndSlaveFaults)
{
    // Address 19 is 0x13, as JSON has no hexadecimal numbers. Each rule fires once, so the second
    // try succeeds.
    Rack rack = rackWithFault(R"({"op": "open", "error": "EACCES", "times": 1},
                                 {"op": "slave", "address": 19, "error": "ENXIO", "times": 1})");
    SeamBinding binding(rack.kernel());

    EXPECT_EQ(outcome(NimboOsOpen("/dev/i2c-1", O_RDWR)), -EACCES);
    const int fd = NimboOsOpen("/dev/i2c-1", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(outcome(NimboOsIoctlValue(fd, I2C_SLAVE, 0x13)), -ENXIO);
    EXPECT_EQ(outcome(NimboOsIoctlValue(fd, I2C_SLAVE, 0x13)), 0);
    NimboOsClose(fd);

    // The failed open has no matching close: one file was opened, and one is closed.
    EXPECT_THAT(rack.trace(), ElementsAre("i2c-1 open ! EACCES", "i2c-1 open", "i2c-1 slave 0x13 ! ENXIO",
                                          "i2c-1 slave 0x13", "i2c-1 close"));
}

TEST(FaultSeamTest, AShortReadReportsOneByteLessAndShowsWhatMoved)
{
    Rack rack = rackWithFault(R"({"op": "read", "register": 18, "error": "short", "times": 1})");
    SeamBinding binding(rack.kernel());
    I2cClient client(1, 0x13);
    // Drops the entries of the client's own open and slave selection, so the exact list below
    // holds the two reads alone.
    rack.clearTrace();

    const auto shortRead = smbusRead(client.fd(), 18, 6);
    const auto fullRead = smbusRead(client.fd(), 18, 6);

    // A short read is no error to the caller, who can see it only in the count: 5 instead of 6.
    EXPECT_EQ(shortRead.result, 0);
    EXPECT_EQ(shortRead.count, 5);
    // The sixth byte, 28 or 1C in the trace, is the one held back; the second read delivers it.
    EXPECT_THAT(shortRead.bytes, ElementsAre(0x10, 0x80, 23, 24, 25));
    EXPECT_EQ(fullRead.count, 6);
    EXPECT_THAT(rack.trace(),
                ElementsAre("i2c-1 0x13 read 18 #6 [10 80 17 18 19]", "i2c-1 0x13 read 18 #6 [10 80 17 18 19 1C]"));
}

TEST(FaultSeamTest, AShortWriteDeliversOneByteLess)
{
    Rack rack = rackWithFault(R"({"op": "write", "error": "short"})");
    SeamBinding binding(rack.kernel());
    I2cClient client(1, 0x13);
    rack.clearTrace();

    const auto write = smbusWrite(client.fd(), 18, {0x1F, 0x8F, 1, 2, 3, 4});

    EXPECT_EQ(write.result, 0);
    EXPECT_EQ(write.count, 5);
    // Of the six bytes sent, the final 4 never arrives, so the last channel keeps the 28 it had.
    EXPECT_EQ(rack.board(1, 3).settings.ce0, (CeRecord{0x1F, 0x8F, {1, 2, 3, 28}}));
    EXPECT_THAT(rack.trace(), ElementsAre("i2c-1 0x13 write 18 [1F 8F 01 02 03]"));
}

TEST(FaultSeamTest, AFailedWriteShowsTheBytesAndLeavesTheBoardAlone)
{
    Rack rack = rackWithFault(R"({"op": "write", "register": 18, "error": "EIO"})");
    SeamBinding binding(rack.kernel());
    I2cClient client(1, 0x13);
    rack.clearTrace();

    EXPECT_EQ(smbusWrite(client.fd(), 18, {0x1F, 0x8F}).error, EIO);

    // The write offered 0x1F, but the board still holds its 0x10 and does not count as changed.
    EXPECT_EQ(rack.board(1, 3).settings.ce0.used, 0x10);
    EXPECT_FALSE(rack.isDirty());
    EXPECT_THAT(rack.trace(), ElementsAre("i2c-1 0x13 write 18 [1F 8F] ! EIO"));
}

// A corrupt read delivers the byte at its offset inverted, as the trace
// shows; it matches reads only, and the board keeps what it holds.
TEST(FaultSeamTest, ACorruptReadDeliversOneByteInverted)
{
    // The first rule names no operation, so the write below also fits its register; its single use
    // must still be left for the read. The second rule's offset 6 lies past a read of six bytes, 0
    // to 5, and changes nothing.
    Rack rack = rackWithFault(R"({"register": 18, "error": "corrupt", "byte": 1, "times": 1},
                                 {"op": "read", "register": 19, "error": "corrupt", "byte": 6})");
    SeamBinding binding(rack.kernel());
    I2cClient client(1, 0x13);
    client.write(18, {0x10, 0x80, 23, 24, 25, 28});
    rack.clearTrace();

    const auto corrupt = smbusRead(client.fd(), 18, 6);
    const auto next = smbusRead(client.fd(), 18, 6);
    const auto pastTheEnd = smbusRead(client.fd(), 19, 6);

    // Byte 1 is 0x80, and with every bit inverted 0x7F.
    EXPECT_THAT(corrupt.bytes, ElementsAre(0x10, 0x7F, 23, 24, 25, 28)) << "the write did not count";
    EXPECT_THAT(next.bytes, ElementsAre(0x10, 0x80, 23, 24, 25, 28));
    EXPECT_THAT(pastTheEnd.bytes, ElementsAre(0x20, 0x80, 23, 24, 25, 28));
    EXPECT_EQ(rack.trace().front(), "i2c-1 0x13 read 18 #6 [10 7F 17 18 19 1C]");
    // The inversion touched only the delivered copy, which is why the second read was right again.
    EXPECT_EQ(rack.board(1, 3).settings.ce0.pol, 0x80);
}

TEST(FaultSeamTest, FaultsAddedAtRunTime)
{
    Rack rack = rackWithFault("");
    SeamBinding binding(rack.kernel());
    I2cClient client(1, 0x13);

    // Added after the client has opened its descriptor, so the rule has to act on files already
    // open. One time only, so the second read succeeds.
    rack.addFault({.op = std::string(op::kRead), .error = ETIMEDOUT, .times = 1});

    EXPECT_EQ(smbusRead(client.fd(), 16, 32).error, ETIMEDOUT);
    EXPECT_EQ(smbusRead(client.fd(), 16, 32).result, 0);
}

}  // namespace
}  // namespace nimbosim
