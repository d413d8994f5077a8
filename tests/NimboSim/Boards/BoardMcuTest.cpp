// A board's configuration microcontroller, register by register, as the bus
// sees it.
#include "Boards/BoardMcu.h"
#include "Boards/BoardTypes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace nimbosim
{
namespace
{
using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;

// Drives one BoardMcu directly through its register reads and writes, with no bus or rack around
// it. The fixture gives it the state built here, a manual clock and a callback that counts
// reported changes, so a test can check the bytes on the wire, the stored state and the count
// against each other. A write must reach the state and raise the count only where it alters a
// record. Slave information takes two steps, a write that requests it and a read that gives zeros
// until the clock has moved by the 20 ms set here.
BoardState jasperWithSlave()
{
    BoardState state;
    state.bus = 1;
    state.id = 2;
    state.identity = {kTypeJasper, 3, "JSP-000042", kModeApplication, {0x0102, "05 Jan 2024"}};
    state.slave = SlaveState{{kTypeSlaveDevice, 1, "JSP-S-000042", kModeBootloader, {12, "01 Mar 2023"}}, 20};
    state.settings = factorySettings(kTypeOpal);
    return state;
}

class BoardMcuTest : public ::testing::Test
{
protected:
    Bytes read(std::uint8_t reg, std::size_t length)
    {
        // Filled with 0xAA, so a byte the read leaves alone shows up as neither the 0 nor the 0xFF
        // that the tests look for.
        Bytes out(length, 0xAA);
        mcu.readRegister(reg, out);
        return out;
    }
    void write(std::uint8_t reg, const Bytes& data) { mcu.writeRegister(reg, data); }

    ManualClock clock;
    int changes = 0;
    // Declared after the clock and the counter because members are built in that order, and the
    // microcontroller is given both on construction.
    BoardMcu mcu{jasperWithSlave(), clock, [this] { ++changes; }};
};

TEST_F(BoardMcuTest, InformationBlockLayout)
{
    const Bytes block = read(reg::kInfo, 32);

    // The block is 32 bytes: mode, type and hardware number, 16 of serial, 2 of firmware version
    // and 11 of date. 0x86 is the JASPER's type with the bit that says a slave is fitted.
    EXPECT_THAT(Bytes(block.begin(), block.begin() + 3), ElementsAre(kModeApplication, 0x86, 3));
    EXPECT_EQ(Bytes(block.begin() + 3, block.begin() + 19),
              (Bytes{'J', 'S', 'P', '-', '0', '0', '0', '0', '4', '2', 0, 0, 0, 0, 0, 0}));  // zero padded
    EXPECT_THAT(Bytes(block.begin() + 19, block.begin() + 21), ElementsAre(0x02, 0x01));  // little-endian
    EXPECT_EQ(std::string(block.begin() + 21, block.end()), "05 Jan 2024");
}

TEST_F(BoardMcuTest, FullLengthTextsAreNotTerminatedOnTheWire)
{
    // Sixteen characters fill the serial's field, and eleven the date's, so neither has room for a
    // closing zero; a reader has to go by the field's length.
    mcu.state().identity.serial = "ABCDEFGHIJKLMNOP";
    mcu.state().identity.firmware.date = "31 Dec 1999";

    const Bytes block = read(reg::kInfo, 32);

    EXPECT_EQ(std::string(block.begin() + 3, block.begin() + 19), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(std::string(block.begin() + 21, block.end()), "31 Dec 1999");
}

TEST_F(BoardMcuTest, BaseAddressIsLittleEndian)
{
    mcu.state().baseAddress = 0x0123;
    EXPECT_THAT(read(reg::kBaseAddress, 2), ElementsAre(0x23, 0x01));
}

TEST_F(BoardMcuTest, RecordsOnTheWire)
{
    // The first two numbers are 16-bit words sent low byte first, so 256 goes out as 0, 1; the
    // last two are single bytes.
    mcu.state().settings.irq = {1, 256, 0x11, 0x05};

    EXPECT_THAT(read(reg::kCe0, 6), ElementsAre(0x10, 0x80, 23, 24, 25, 28));  // used before pol
    EXPECT_THAT(read(reg::kCe1, 6), ElementsAre(0x20, 0x80, 23, 24, 25, 28));
    EXPECT_THAT(read(reg::kIrqs, 6), ElementsAre(1, 0, 0, 1, 0x11, 0x05));
    EXPECT_THAT(read(reg::kSpecific, 8), Each(0));
}

struct ReadLengthCase
{
    std::uint8_t reg;
    std::size_t recordSize;
};

// BoardMcuTest is already a ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BoardMcuReadLengthTest : public BoardMcuTest, public ::testing::WithParamInterface<ReadLengthCase>
{
};

// A read gives the record's first bytes, and 0xFF past the record's end.
TEST_P(BoardMcuReadLengthTest, ShortReadsGiveTheFirstBytesLongReadsPadWithFF)
{
    const auto [reg, size] = GetParam();
    const Bytes whole = read(reg, size);

    EXPECT_EQ(read(reg, 1), Bytes(whole.begin(), whole.begin() + 1));
    EXPECT_EQ(read(reg, size - 1), Bytes(whole.begin(), whole.end() - 1));
    // For the 2-byte base address this leaves 30 bytes of padding, for the 8-byte record 24.
    const Bytes longer = read(reg, 32);
    EXPECT_EQ(Bytes(longer.begin(), longer.begin() + static_cast<std::ptrdiff_t>(size)), whole);
    EXPECT_THAT(Bytes(longer.begin() + static_cast<std::ptrdiff_t>(size), longer.end()), Each(0xFF));
}

INSTANTIATE_TEST_SUITE_P(Registers, BoardMcuReadLengthTest,
                         ::testing::Values(ReadLengthCase{reg::kBaseAddress, 2}, ReadLengthCase{reg::kCe0, 6},
                                           ReadLengthCase{reg::kCe1, 6}, ReadLengthCase{reg::kIrqs, 6},
                                           ReadLengthCase{reg::kSpecific, 8}),
                         [](const auto& p) { return "Register" + std::to_string(p.param.reg); });

TEST_F(BoardMcuTest, WritesStoreRecordsInWireOrder)
{
    write(reg::kCe0, {0x1F, 0x8F, 0x17, 0x18, 0x19, 0x1C});
    write(reg::kIrqs, {0x04, 0x01, 0x00, 0x80, 0x02, 0x0F});
    write(reg::kSpecific, {1, 2, 3, 4, 5, 6, 7, 8});

    const BoardSettings& settings = mcu.state().settings;
    EXPECT_EQ(settings.ce0, (CeRecord{0x1F, 0x8F, {0x17, 0x18, 0x19, 0x1C}}));
    EXPECT_EQ(settings.irq, (IrqRecord{0x0104, 0x8000, 0x02, 0x0F}));
    EXPECT_THAT(settings.specific.bytes, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
    EXPECT_EQ(changes, 3);
}

TEST_F(BoardMcuTest, AShortWriteReplacesTheFirstBytesALongOneStopsAtTheRecord)
{
    // Two bytes replace only the first two fields; the four pins keep their factory values.
    write(reg::kCe1, {0x11, 0x01});
    EXPECT_EQ(mcu.state().settings.ce1, (CeRecord{0x11, 0x01, {23, 24, 25, 28}}));

    // The record holds six bytes, so 7, 8 and 9 are dropped instead of running on into the
    // interrupt record.
    write(reg::kCe1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(mcu.state().settings.ce1, (CeRecord{1, 2, {3, 4, 5, 6}}));
    EXPECT_EQ(mcu.state().settings.irq, IrqRecord{});  // the next record is untouched
}

TEST_F(BoardMcuTest, OnlyWritesThatChangeARecordReportAChange)
{
    write(reg::kCe0, {0x10, 0x80, 23, 24, 25, 28});  // what it holds already
    write(reg::kCe0, {});                           // a bare command
    EXPECT_EQ(changes, 0);

    write(reg::kCe0, {0x20});
    EXPECT_EQ(changes, 1);
}

TEST_F(BoardMcuTest, ReadOnlyAndUnhandledRegistersIgnoreWrites)
{
    const BoardState before = mcu.state();
    // The variable may share its name with the namespace, since a name before :: is looked up
    // without regard to variables. Register 22 is here because the microcontroller alone gives it
    // no meaning; the OPAL and JASPER parts add one.
    for (const std::uint8_t reg : {std::uint8_t{0}, std::uint8_t{6}, reg::kBaseAddress, reg::kInfo, std::uint8_t{22},
                                   std::uint8_t{32}, std::uint8_t{255}})
    {
        write(reg, {1, 2, 3, 4});
    }
    EXPECT_EQ(mcu.state(), before);
    EXPECT_EQ(changes, 0);
}

TEST_F(BoardMcuTest, UnhandledRegistersReadAsFF)
{
    for (const std::uint8_t reg : {std::uint8_t{0}, std::uint8_t{8}, std::uint8_t{22}, std::uint8_t{24},
                                   std::uint8_t{32}, std::uint8_t{255}})
    {
        EXPECT_THAT(read(reg, 5), Each(0xFF)) << "register " << int{reg};
    }
}

TEST_F(BoardMcuTest, RegistersCanBeAddedByLaterModels)
{
    Bytes written;
    // readRecord pads as the built-in registers do, hence the 0xFF in the third byte below. The
    // write handler refers to the local vector, while the microcontroller lives as long as the
    // fixture, so nothing may write register 32 once this test's body has ended.
    mcu.registers().define(32, {.read = [](auto out) { readRecord(Bytes{7, 8}, out); },
                                .write = [&](auto data) { written.assign(data.begin(), data.end()); }});

    write(32, {5});
    EXPECT_THAT(read(32, 3), ElementsAre(7, 8, 0xFF));
    EXPECT_THAT(written, ElementsAre(5));
}

// --- Slave information ----------------------------------------------------

Bytes slaveBlock()
{
    // The same layout as the board's own information block: a 12-character serial with four zeros
    // after it, then firmware 12 as 12, 0. It has to match the slave set in jasperWithSlave().
    return {kModeBootloader, kTypeSlaveDevice, 1, 'J', 'S', 'P', '-', 'S', '-', '0', '0', '0', '0', '4', '2', 0, 0, 0,
            0, 12, 0, '0', '1', ' ', 'M', 'a', 'r', ' ', '2', '0', '2', '3'};
}

TEST_F(BoardMcuTest, SlaveBlockArrivesOnceTheDelayHasPassedSinceTheRequest)
{
    EXPECT_THAT(read(reg::kSlaveInfo, 32), Each(0)) << "before any request";

    write(reg::kSlaveInfo, Bytes(32, 0));
    // One millisecond short of the slave's 20 ms, to pin the exact moment at which the block
    // appears.
    clock.advance(19ms);
    EXPECT_THAT(read(reg::kSlaveInfo, 32), Each(0)) << "mode 0: not yet";
    clock.advance(1ms);
    EXPECT_EQ(read(reg::kSlaveInfo, 32), slaveBlock());
    EXPECT_EQ(read(reg::kSlaveInfo, 32), slaveBlock()) << "stays until the next request";
}

TEST_F(BoardMcuTest, ANewSlaveRequestStartsTheDelayAgain)
{
    write(reg::kSlaveInfo, Bytes(32, 0));
    // Past the 20 ms, so the first reply is already there; the second request has to take it away
    // again and not merely delay it.
    clock.advance(30ms);
    write(reg::kSlaveInfo, Bytes(32, 0));

    EXPECT_THAT(read(reg::kSlaveInfo, 32), Each(0));
    clock.advance(20ms);
    EXPECT_EQ(read(reg::kSlaveInfo, 32), slaveBlock());
    EXPECT_EQ(changes, 0) << "a request is not kept in the rack file";
}

TEST_F(BoardMcuTest, ASlaveThatNeverRepliesKeepsAnsweringZeros)
{
    // An empty delay stands for a slave that never answers, which is different from having no
    // slave at all.
    mcu.state().slave->replyAfterMs.reset();
    write(reg::kSlaveInfo, Bytes(32, 0));
    clock.advance(std::chrono::hours(1));

    EXPECT_THAT(read(reg::kSlaveInfo, 32), Each(0));
}

TEST(BoardMcuWithoutSlaveTest, AnswersSlaveInformationWithZeros)
{
    ManualClock clock;
    BoardState state = jasperWithSlave();
    state.slave.reset();
    BoardMcu mcu(state, clock, [] {});

    mcu.writeRegister(reg::kSlaveInfo, Bytes(32, 0));
    clock.advance(1s);
    Bytes out(32, 0xAA);
    mcu.readRegister(reg::kSlaveInfo, out);

    EXPECT_THAT(out, Each(0));
    // The type is the second byte, so two bytes are enough. With a slave fitted it would read
    // 0x86.
    Bytes info(2);
    mcu.readRegister(reg::kInfo, info);
    EXPECT_EQ(info[1], kTypeJasper) << "no slave bit";
}

}  // namespace
}  // namespace nimbosim
