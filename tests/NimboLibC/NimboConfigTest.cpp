// The configuration registers: byte layouts both ways, proven through the bus
// trace, and what a failed exchange leaves in the record.
#include <gtest/gtest.h>

#include <cstring>

#include "NimboBoardConfig.h"
#include "RackBinding.h"

using nimbotest::BoundRack;

namespace
{
// A completed exchange ends with its close, so the transfer is the second line from the end. A
// trace of fewer than two lines gives an empty string, which fails the comparison instead of
// indexing out of range.
std::string lastTransfer(const std::vector<std::string>& trace)
{
    // open, slave, the transfer, close
    return trace.size() >= 2 ? trace[trace.size() - 2] : "";
}

TEST(NimboBoardConfig, InformationBlockWithFullLengthTexts)
{
    // Both texts fill their fields: 1 mode, 1 type, 1 revision, 16 serial, 2 version and 11 date
    // bytes make the 32 read from register 16. Id 5 answers at 0x10 + 5 = 0x15.
    BoundRack bound(R"({ "host": { "i2cBuses": [1] }, "boards": [
      { "bus": 1, "id": 5, "type": 131, "revision": 7, "serial": "0123456789ABCDEF", "mode": "bootloader",
        "bootloader": { "version": 523, "date": "31 Dec 2099" }, "slave": { } } ] })");
    NimboBcInfoSettings_t info;
    // The pattern makes a field the call leaves alone show up as 0x5A rather than pass as a lucky
    // zero.
    std::memset(&info, 0x5A, sizeof(info));
    ASSERT_EQ(NimboBoardConfigGetInfo(1, 0x15, &info), 0);
    EXPECT_EQ(info.boardFoundFlg, 1u);
    EXPECT_EQ(info.boardMode, 1);
    EXPECT_EQ(info.boardType, 0x83);  // OPAL with a slave
    EXPECT_EQ(info.boardRevision, 7);
    // On the wire the sixteenth character is followed directly by the version, so the terminator
    // this comparison needs has to come from the record.
    EXPECT_STREQ(reinterpret_cast<const char*>(info.serialNumber), "0123456789ABCDEF");
    EXPECT_STREQ(reinterpret_cast<const char*>(info.swDate), "31 Dec 2099");
    EXPECT_EQ(info.swVersion, 523);
    EXPECT_EQ(info.i2cBaseAddress, 0x0010);  // little-endian on the wire
    // Fields no register fills are cleared.
    EXPECT_EQ(info.canSamplePoint, 0);
    EXPECT_EQ(info.canConfigMsg, 0u);
    EXPECT_EQ(info.canSpeed, 0u);
    // Both registers are read within one open and one slave selection. Version 523 is 0x020B and
    // travels as 0B 02.
    EXPECT_EQ(bound.trace(),
              (std::vector<std::string>{
                  "i2c-1 open", "i2c-1 slave 0x15",
                  "i2c-1 0x15 read 16 #32 [01 83 07 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 0B 02 33 31 20 44 "
                  "65 63 20 32 30 39 39]",
                  "i2c-1 0x15 read 7 #2 [10 00]", "i2c-1 close"}));
}

TEST(NimboBoardConfig, BoardWithoutBaseAddressKeepsWhatItRead)
{
    // The fault matches register 7 alone, so the block in register 16 still arrives before the
    // exchange fails.
    BoundRack bound(R"({ "host": { "i2cBuses": [1] }, "boards": [ { "bus": 1, "id": 0, "type": "OPAL", "serial": "S" } ],
      "faults": [ { "op": "read", "register": 7, "error": "EIO" } ] })");
    NimboBcInfoSettings_t info{};
    // An error does not mean the board is absent: the record keeps its found flag and the block,
    // and only the base address stays 0.
    EXPECT_EQ(NimboBoardConfigGetInfo(1, 0x10, &info), EIO);
    EXPECT_EQ(info.boardFoundFlg, 1u);
    EXPECT_EQ(info.boardType, 3);
    EXPECT_EQ(info.i2cBaseAddress, 0);
}

TEST(NimboBoardConfig, AbsentBoardLeavesZeroedRecords)
{
    BoundRack bound(R"({ "host": { "i2cBuses": [1] }, "boards": [] })");
    NimboBcInfoSettings_t info;
    std::memset(&info, 0x5A, sizeof(info));
    EXPECT_EQ(NimboBoardConfigGetInfo(1, 0x10, &info), EREMOTEIO);
    const NimboBcInfoSettings_t zero{};
    // Comparing the whole record also covers fields that no single check here names.
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof(info)), 0);

    NimboBcCeSettings_t ce;
    std::memset(&ce, 0x5A, sizeof(ce));
    EXPECT_EQ(NimboBoardConfigGetCe1(1, 0x10, &ce), EREMOTEIO);
    EXPECT_EQ(ce.ceDecodeUsed, 0);
    EXPECT_EQ(ce.ceDecodeAdrId[3], 0);
    NimboBcIrqSettings_t irq;
    std::memset(&irq, 0x5A, sizeof(irq));
    EXPECT_EQ(NimboBoardConfigGetIrqs(1, 0x10, &irq), EREMOTEIO);
    EXPECT_EQ(irq.irq1Used, 0);
    // The board-specific record is not cleared: it changes only on success.
    NimboBcSpecificSettings_t specific;
    std::memset(&specific, 0x5A, sizeof(specific));
    EXPECT_EQ(NimboBoardConfigGetBoardSpecific(1, 0x10, &specific), EREMOTEIO);
    EXPECT_EQ(specific.boardSpecific[0], 0x5A);
    // The failed calls must have closed the bus device as well.
    EXPECT_EQ(bound.rack().openDescriptors(), 0u);
}

TEST(NimboBoardConfig, RecordsGoOutInWireOrder)
{
    BoundRack bound(R"({ "host": { "i2cBuses": [1] }, "boards": [ { "bus": 1, "id": 3, "type": "BERYL" } ] })");
    // The record holds the polarity (0x8F) before the used mask (0x1F), while the wire carries the
    // used mask first. Distinct values in each position make a swap visible.
    const NimboBcCeSettings_t ce{0x8F, 0x1F, {0x17, 0x18, 0x19, 0x1C}};
    ASSERT_EQ(NimboBoardConfigSetCe0(1, 0x13, &ce), 0);
    EXPECT_EQ(lastTransfer(bound.trace()), "i2c-1 0x13 write 18 [1F 8F 17 18 19 1C]");
    ASSERT_EQ(NimboBoardConfigSetCe1(1, 0x13, &ce), 0);
    EXPECT_EQ(lastTransfer(bound.trace()), "i2c-1 0x13 write 19 [1F 8F 17 18 19 1C]");

    // 256 is 0x0100 and goes out as 00 01, which shows the byte order; the value 1 becomes 01 00.
    const NimboBcIrqSettings_t irq{1, 256, 0x33, 0x0A};
    ASSERT_EQ(NimboBoardConfigSetIrqs(1, 0x13, &irq), 0);
    EXPECT_EQ(lastTransfer(bound.trace()), "i2c-1 0x13 write 20 [01 00 00 01 33 0A]");

    const NimboBcSpecificSettings_t specific{{1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_EQ(NimboBoardConfigSetBoardSpecific(1, 0x13, &specific), 0);
    EXPECT_EQ(lastTransfer(bound.trace()), "i2c-1 0x13 write 21 [01 02 03 04 05 06 07 08]");

    // Read back through the other direction of the same layouts.
    NimboBcCeSettings_t ceBack{};
    ASSERT_EQ(NimboBoardConfigGetCe1(1, 0x13, &ceBack), 0);
    EXPECT_EQ(ceBack.ceDecodePol, 0x8F);
    EXPECT_EQ(ceBack.ceDecodeUsed, 0x1F);
    EXPECT_EQ(ceBack.ceDecodeAdrId[3], 0x1C);
    NimboBcIrqSettings_t irqBack{};
    ASSERT_EQ(NimboBoardConfigGetIrqs(1, 0x13, &irqBack), 0);
    EXPECT_EQ(irqBack.irq0Used, 1);
    EXPECT_EQ(irqBack.irq1Used, 256);
    EXPECT_EQ(irqBack.irqInControl, 0x33);
    EXPECT_EQ(irqBack.irqOutControl, 0x0A);
    NimboBcSpecificSettings_t specificBack{};
    ASSERT_EQ(NimboBoardConfigGetBoardSpecific(1, 0x13, &specificBack), 0);
    EXPECT_EQ(specificBack.boardSpecific[7], 8);
    // Nothing above reads register 18 back, so the rack's own settings confirm that the first
    // write arrived there.
    EXPECT_EQ(bound.rack().board(1, 3).settings.ce0.used, 0x1F);
}

TEST(NimboBoardConfig, ShortTransfersAreIoErrors)
{
    // The rule names no operation, so it shortens both the read and the write of register 19.
    // Register 18 is outside it and still succeeds.
    BoundRack bound(R"({ "host": { "i2cBuses": [1] }, "boards": [ { "bus": 1, "id": 3, "type": "BERYL" } ],
      "faults": [ { "register": 19, "error": "short" } ] })");
    NimboBcCeSettings_t ce{};
    EXPECT_EQ(NimboBoardConfigGetCe1(1, 0x13, &ce), EIO);
    EXPECT_EQ(NimboBoardConfigSetCe1(1, 0x13, &ce), EIO);
    EXPECT_EQ(NimboBoardConfigGetCe0(1, 0x13, &ce), 0);
}

TEST(NimboBoardConfig, SlaveInformationIsRequestedThenRead)
{
    // A reply delay of 0 has the slave's answer ready at once, so the test can read without
    // waiting.
    BoundRack bound(R"({ "host": { "i2cBuses": [1] }, "boards": [
      { "bus": 1, "id": 2, "type": "JASPER", "slave": { "serial": "SLV-1", "replyAfterMs": 0 } } ] })");
    // The request is a write of 32 zero bytes to register 17, the same register the answer is then
    // read from.
    ASSERT_EQ(NimboBoardConfigRequestInfoSlave(1, 0x12), 0);
    EXPECT_EQ(lastTransfer(bound.trace()), "i2c-1 0x12 write 17 [00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                           "00 00 00 00 00 00 00 00 00 00 00 00 00 00]");
    NimboBcInfoSettings_t slave{};
    ASSERT_EQ(NimboBoardConfigGetInfoSlave(1, 0x12, &slave), 0);
    EXPECT_EQ(slave.boardFoundFlg, 1u);
    EXPECT_NE(slave.boardMode, 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(slave.serialNumber), "SLV-1");
    EXPECT_EQ(slave.i2cBaseAddress, 0);  // the base address is not read for a slave
    // The first 23 characters end just before the data. That this is the last transfer also shows
    // that no read of register 7 followed it.
    EXPECT_EQ(lastTransfer(bound.trace()).substr(0, 23), "i2c-1 0x12 read 17 #32 ");
}
}  // namespace
