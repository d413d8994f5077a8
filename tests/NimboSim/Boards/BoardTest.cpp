// A board's configuration microcontroller, register by register, as the bus
// sees it.
#include "Boards/Board.h"
#include "Boards/BoardTypes.h"
#include "Kernel/Kernel.h"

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

// The settings are the factory records of kTypeOpal, and the tests below count on their values:
// both chip-enable records carry 0x80 and the pins 23, 24, 25, 28, with 0x10 first in ce0 and 0x20
// first in ce1.
BoardState jasperWithSlave()
{
    BoardState state;
    state.bus = 1;
    state.id = 2;
    state.identity = {kTypeJasper, 3, "JSP-000042", kModeApplication, {0x0102, "05 Jan 2024"}};
    // The trailing 20 is replyAfterMs, so the slave's block is still zeros 19 ms after a request
    // and complete at 20 ms.
    state.slave = SlaveState{{kTypeSlaveDevice, 1, "JSP-S-000042", kModeBootloader, {3, "01 Jan 2020"}}, 20};
    // The slave runs its bootloader, which shows its own version and date.
    state.slave->bootloader.settings.version = 12;
    state.slave->bootloader.settings.date = "01 Mar 2023";
    state.settings = factorySettings(kTypeOpal);
    return state;
}

// One board on a kernel with a manual clock; each write's change is saved at
// once, so that `changes` counts the writes that changed what the rack file
// keeps.
class BoardTest : public ::testing::Test
{
protected:
    BoardTest() { kernel.setSaver([this] { return ++changes > 0; }); }

    // The buffer starts as 0xAA, so a byte the register leaves alone shows up as neither the zeros
    // nor the 0xFF padding that the tests look for. Only for transfers that succeed: a register
    // that returns an error fails the expectation here.
    Bytes read(std::uint8_t reg, std::size_t length)
    {
        Bytes out(length, 0xAA);
        EXPECT_EQ(mcu.readRegister(reg, out), 0);
        return out;
    }
    // Saving right after each write keeps two changes from being counted as one.
    void write(std::uint8_t reg, const Bytes& data)
    {
        EXPECT_EQ(mcu.writeRegister(reg, data), 0);
        kernel.saveNow();
    }
    void advance(Clock::Duration step) { kernel.advanceClock(step); }

    // Time moves only through advance(), so the delay tests need no sleeping. The order of these
    // members matters: the board is built on the kernel, and mcu refers into the board.
    Kernel kernel{{.manualClock = true}};
    int changes = 0;
    Board board{jasperWithSlave(), kernel};
    Mcu& mcu = board.mainMcu();
};

// The 32 bytes are mode, type, one version byte, 16 of serial, 2 of firmware version and 11 of
// date (3 + 16 + 2 + 11). The type byte carries 0x80 when the board has a slave, hence 0x86.
TEST_F(BoardTest, InformationBlockLayout)
{
    const Bytes block = read(reg::kInfo, 32);

    EXPECT_THAT(Bytes(block.begin(), block.begin() + 3), ElementsAre(kModeApplication, 0x86, 3));
    EXPECT_EQ(Bytes(block.begin() + 3, block.begin() + 19),
              (Bytes{'J', 'S', 'P', '-', '0', '0', '0', '0', '4', '2', 0, 0, 0, 0, 0, 0}));  // zero padded
    EXPECT_THAT(Bytes(block.begin() + 19, block.begin() + 21), ElementsAre(0x02, 0x01));  // little-endian
    EXPECT_EQ(std::string(block.begin() + 21, block.end()), "05 Jan 2024");
}

// A 16-character serial fills bytes 3 to 18 and an 11-character date bytes 21 to 31, which leaves
// no room for a zero. A reader has to go by the field widths, not look for a terminator.
TEST_F(BoardTest, FullLengthTextsAreNotTerminatedOnTheWire)
{
    board.state().identity.serial = "ABCDEFGHIJKLMNOP";
    board.state().identity.firmware.date = "31 Dec 1999";

    const Bytes block = read(reg::kInfo, 32);

    EXPECT_EQ(std::string(block.begin() + 3, block.begin() + 19), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(std::string(block.begin() + 21, block.end()), "31 Dec 1999");
}

// The address is set in the state directly, because the register ignores writes from the bus.
TEST_F(BoardTest, BaseAddressIsLittleEndian)
{
    board.state().baseAddress = 0x0123;
    EXPECT_THAT(read(reg::kBaseAddress, 2), ElementsAre(0x23, 0x01));
}

TEST_F(BoardTest, RecordsOnTheWire)
{
    // The two masks go out low byte first: 1 becomes 1, 0 and 256 (0x0100) becomes 0, 1, followed
    // by the two single bytes.
    board.state().settings.irq = {1, 256, 0x11, 0x05};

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

// The cast matters: streamed as it is, a std::uint8_t would print as a character.
void PrintTo(const ReadLengthCase& c, std::ostream* os) { *os << "register " << static_cast<int>(c.reg); }

// BoardTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BoardMcuReadLengthTest : public BoardTest, public ::testing::WithParamInterface<ReadLengthCase>
{
};

// A read gives the record's first bytes, and 0xFF past the record's end.
TEST_P(BoardMcuReadLengthTest, ShortReadsGiveTheFirstBytesLongReadsPadWithFF)
{
    const auto [reg, size] = GetParam();
    // A read of exactly the record's size is the yardstick for the shorter and longer reads below.
    const Bytes whole = read(reg, size);

    EXPECT_EQ(read(reg, 1), Bytes(whole.begin(), whole.begin() + 1));
    EXPECT_EQ(read(reg, size - 1), Bytes(whole.begin(), whole.end() - 1));
    // 32 is longer than any record listed: a 6-byte record comes back followed by 26 bytes of
    // 0xFF.
    const Bytes longer = read(reg, 32);
    EXPECT_EQ(Bytes(longer.begin(), longer.begin() + static_cast<std::ptrdiff_t>(size)), whole);
    EXPECT_THAT(Bytes(longer.begin() + static_cast<std::ptrdiff_t>(size), longer.end()), Each(0xFF));
}

// Test names must be unique within the suite, so a register may be listed only once here.
INSTANTIATE_TEST_SUITE_P(Registers, BoardMcuReadLengthTest,
                         ::testing::Values(ReadLengthCase{reg::kBaseAddress, 2}, ReadLengthCase{reg::kCe0, 6},
                                           ReadLengthCase{reg::kCe1, 6}, ReadLengthCase{reg::kIrqs, 6},
                                           ReadLengthCase{reg::kSpecific, 8}),
                         [](const auto& p) { return "Register" + std::to_string(p.param.reg); });

TEST_F(BoardTest, WritesStoreRecordsInWireOrder)
{
    write(reg::kCe0, {0x1F, 0x8F, 0x17, 0x18, 0x19, 0x1C});
    // The masks are read low byte first: 0x04, 0x01 gives 0x0104 and 0x00, 0x80 gives 0x8000.
    write(reg::kIrqs, {0x04, 0x01, 0x00, 0x80, 0x02, 0x0F});
    write(reg::kSpecific, {1, 2, 3, 4, 5, 6, 7, 8});

    const BoardSettings& settings = board.state().settings;
    EXPECT_EQ(settings.ce0, (CeRecord{0x1F, 0x8F, {0x17, 0x18, 0x19, 0x1C}}));
    EXPECT_EQ(settings.irq, (IrqRecord{0x0104, 0x8000, 0x02, 0x0F}));
    EXPECT_THAT(settings.specific.bytes, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
    EXPECT_EQ(changes, 3);
}

// Two bytes replace only the first two fields of ce1, and the factory pins stay. Of nine bytes the
// first six fill the record and 7, 8, 9 are dropped rather than spilling into the interrupt
// record.
TEST_F(BoardTest, AShortWriteReplacesTheFirstBytesALongOneStopsAtTheRecord)
{
    write(reg::kCe1, {0x11, 0x01});
    EXPECT_EQ(board.state().settings.ce1, (CeRecord{0x11, 0x01, {23, 24, 25, 28}}));

    write(reg::kCe1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(board.state().settings.ce1, (CeRecord{1, 2, {3, 4, 5, 6}}));
    EXPECT_EQ(board.state().settings.irq, IrqRecord{});  // the next record is untouched
}

// A write counts by its effect, not by its arrival: equal bytes or no bytes save nothing, while
// the single byte 0x20 over 0x10 does.
TEST_F(BoardTest, OnlyWritesThatChangeARecordReportAChange)
{
    write(reg::kCe0, {0x10, 0x80, 23, 24, 25, 28});  // what it holds already
    write(reg::kCe0, {});                           // a bare command
    EXPECT_EQ(changes, 0);

    write(reg::kCe0, {0x20});
    EXPECT_EQ(changes, 1);
}

// Ignoring is not refusing: write() expects 0 from each of these registers. Comparing the whole
// state also catches a write that lands in some other record.
TEST_F(BoardTest, ReadOnlyAndUnhandledRegistersIgnoreWrites)
{
    const BoardState before = board.state();
    for (const std::uint8_t reg : {std::uint8_t{0}, std::uint8_t{6}, reg::kBaseAddress, reg::kInfo, std::uint8_t{25},
                                   std::uint8_t{32}, std::uint8_t{255}})
    {
        write(reg, {1, 2, 3, 4});
    }
    EXPECT_EQ(board.state(), before);
    EXPECT_EQ(changes, 0);
}

TEST_F(BoardTest, UnhandledRegistersReadAsFF)
{
    for (const std::uint8_t reg : {std::uint8_t{0}, std::uint8_t{8}, std::uint8_t{22}, std::uint8_t{25},
                                   std::uint8_t{40}, std::uint8_t{255}})
    {
        EXPECT_THAT(read(reg, 5), Each(0xFF)) << "register " << int{reg};
    }
}

TEST_F(BoardTest, RegistersCanBeAddedByLaterModels)
{
    Bytes written;
    // readRecord pads the two bytes with 0xFF up to the length asked for, so a read of three gives
    // 7, 8, 0xFF. The write handler refers to the local above and must not be called after this
    // test body.
    mcu.commonRegisters().define(31, {.read = [](auto out) { return readRecord(Bytes{7, 8}, out); },
                                      .write = [&](auto data) {
                                          written.assign(data.begin(), data.end());
                                          return 0;
                                      }});

    write(31, {5});
    EXPECT_THAT(read(31, 3), ElementsAre(7, 8, 0xFF));
    EXPECT_THAT(written, ElementsAre(5));
}

// Each mode has registers of its own, found before those of every mode; a
// register can refuse its transfer.
TEST_F(BoardTest, RegistersOfTheRunningModeComeFirst)
{
    // This definition stays hidden while the board runs its application; setMode() below is what
    // brings it in front of the common kInfo.
    mcu.registers(kModeBootloader)
        .define(reg::kInfo, {.read = [](auto out) { return readRecord(Bytes{kModeBootloader}, out); }, .write = {}});
    mcu.registers(kModeBootloader).define(40, {.read = [](auto) { return -EREMOTEIO; }, .write = {}});

    EXPECT_EQ(read(reg::kInfo, 1), Bytes{kModeApplication});
    mcu.setMode(kModeBootloader);
    EXPECT_EQ(read(reg::kInfo, 2), (Bytes{kModeBootloader, 0xFF}));
    EXPECT_EQ(read(reg::kCe0, 1), Bytes{0x10}) << "from the registers of every mode";
    // Called directly, since read() would take the error code as a failure.
    Bytes out(1);
    EXPECT_EQ(mcu.readRegister(40, out), -EREMOTEIO);
}

// --- Slave information ----------------------------------------------------

Bytes slaveBlock()
{
    // Laid out like the main board's block, but without a slave bit in the type. Version 12 and
    // its date come from the slave's bootloader settings, not the 3 and "01 Jan 2020" of its
    // identity.
    return {kModeBootloader, kTypeSlaveDevice, 1, 'J', 'S', 'P', '-', 'S', '-', '0', '0', '0', '0', '4', '2', 0, 0, 0,
            0, 12, 0, '0', '1', ' ', 'M', 'a', 'r', ' ', '2', '0', '2', '3'};
}

TEST_F(BoardTest, SlaveBlockArrivesOnceTheDelayHasPassedSinceTheRequest)
{
    EXPECT_THAT(read(reg::kSlaveInfo, 32), Each(0)) << "before any request";

    // The write itself is the request; the delay counts from here.
    write(reg::kSlaveInfo, Bytes(32, 0));
    advance(19ms);
    EXPECT_THAT(read(reg::kSlaveInfo, 32), Each(0)) << "mode 0: not yet";
    advance(1ms);
    EXPECT_EQ(read(reg::kSlaveInfo, 32), slaveBlock());
    EXPECT_EQ(read(reg::kSlaveInfo, 32), slaveBlock()) << "stays until the next request";
}

// The first reply was due at 20 ms and could be read at 30 ms, but the second request withdraws it
// at once. The block returns 20 ms after the second request, 50 ms after the first.
TEST_F(BoardTest, ANewSlaveRequestStartsTheDelayAgain)
{
    write(reg::kSlaveInfo, Bytes(32, 0));
    advance(30ms);
    write(reg::kSlaveInfo, Bytes(32, 0));

    EXPECT_THAT(read(reg::kSlaveInfo, 32), Each(0));
    advance(20ms);
    EXPECT_EQ(read(reg::kSlaveInfo, 32), slaveBlock());
    EXPECT_EQ(changes, 0) << "a request is not kept in the rack file";
}

TEST_F(BoardTest, ASlaveThatNeverRepliesKeepsAnsweringZeros)
{
    // Without a delay value no reply is ever due, so even an hour after the request the block is
    // zeros.
    board.state().slave->replyAfterMs.reset();
    write(reg::kSlaveInfo, Bytes(32, 0));
    advance(std::chrono::hours(1));

    EXPECT_THAT(read(reg::kSlaveInfo, 32), Each(0));
}

// Built without the fixture, whose board has a slave. The request is accepted and changes nothing:
// zeros come back a second later, long past the 20 ms a slave would take.
TEST(BoardWithoutSlaveTest, AnswersSlaveInformationWithZeros)
{
    Kernel kernel{{.manualClock = true}};
    BoardState state = jasperWithSlave();
    state.slave.reset();
    Board board(state, kernel);
    Mcu& mcu = board.mainMcu();

    mcu.writeRegister(reg::kSlaveInfo, Bytes(32, 0));
    kernel.advanceClock(1s);
    // The 0xAA fill shows that the zeros are written by the register and are not left over from
    // the buffer.
    Bytes out(32, 0xAA);
    mcu.readRegister(reg::kSlaveInfo, out);

    EXPECT_THAT(out, Each(0));
    Bytes info(2);
    mcu.readRegister(reg::kInfo, info);
    EXPECT_EQ(info[1], kTypeJasper) << "no slave bit";
}

}  // namespace
}  // namespace nimbosim
