// The bootloader protocol against the rack's bootloader: the bytes each call
// puts on the wire, the waits for an idle bootloader, and what failures give.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Boards/Board.h"
#include "Kernel/SimOs.h"
#include "NimboBoardProgram.h"
#include "Rack.h"

namespace
{
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;
using Bytes = std::vector<uint8_t>;

// Board 0 runs in a mode of its own, where the bootloader's registers take
// any bytes: only the wire counts. Boards 1 and 2 are in their bootloaders
// (board 2's slave too) and finish their flash writes at once.
constexpr uint16_t anyBytes = 0x10;
// The low digit of an address is the board's id: 0x10 + 1 here, 0x10 + 2 for jasper. A board moved
// to another id in rackJson needs its constant changed too.
constexpr uint16_t opal = 0x11;
constexpr uint16_t jasper = 0x12;
// The write time of 0 lets the next status read find the bootloader idle without moving the rack's
// clock. The busy test sets its own write time.
const char* const rackJson = R"({ "boards": [
  { "bus": 1, "id": 0, "type": "OPAL", "mode": 9 },
  { "bus": 1, "id": 1, "type": "OPAL", "mode": "bootloader", "bootloader": { "writeMs": 0 } },
  { "bus": 1, "id": 2, "type": "JASPER", "mode": "bootloader", "bootloader": { "writeMs": 0 },
    "slave": { "mode": "bootloader", "bootloader": { "writeMs": 0 } } } ] })";

// Names parameterised cases by their name field.
struct CaseName
{
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& testCase) const
    {
        return testCase.param.name;
    }
};
constexpr CaseName caseName;

// Gives the bytes in the form the rack's trace uses, two upper-case digits each with single spaces
// between, so 0x0B, 0x01 becomes "0B 01". A count of 0 gives an empty string.
std::string hexBytes(const uint8_t* pBytes, size_t count)
{
    std::string text;
    // Room for the longest piece: a space, two digits and the terminating zero.
    char digits[4];
    for (size_t i = 0; i < count; ++i)
    {
        std::snprintf(digits, sizeof(digits), i == 0 ? "%02X" : " %02X", pBytes[i]);
        text += digits;
    }
    return text;
}

// The step of 7 shares no factor with 256, so a 256-byte block holds every byte value once.
// Neighbouring chunks of 32 start 0xE0 apart: pattern(0x30) begins its first chunk with 30 and its
// second with 10. Swapped, repeated or lost chunks therefore change the comparison.
Bytes pattern(uint8_t first)
{
    Bytes bytes(NMBC_PGM_BLOCK_SIZE);
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        bytes[i] = static_cast<uint8_t>(first + i * 7);
    }
    return bytes;
}

// The eight trace lines of a transfer-buffer pass over block at address.
std::vector<std::string> chunkLines(const char* head, const Bytes& block)
{
    std::vector<std::string> lines;
    // Reads a full chunk at each offset, so the size of the block must be a multiple of
    // NMBC_PGM_CHUNK_SIZE. The head has to bring the opening bracket, as the closing one is added
    // here.
    for (size_t offset = 0; offset < block.size(); offset += NMBC_PGM_CHUNK_SIZE)
    {
        lines.push_back(head + hexBytes(&block[offset], NMBC_PGM_CHUNK_SIZE) + "]");
    }
    return lines;
}

// Each test gets a fresh rack, so faults, flash contents and traces do not carry over from one
// test to the next.
class Program : public testing::Test
{
protected:
    // The transfers traced since the last call: no opens, selections,
    // closes or bootloader events.
    std::vector<std::string> transfers()
    {
        std::vector<std::string> lines;
        for (const auto& line : rack.trace())
        {
            // A transfer names the address right after the bus, while the other lines have a word
            // there, as in "i2c-1 slave 0x10". Searching backwards from position 0 compares the
            // start of the line and nothing else.
            if (line.rfind("i2c-1 0x", 0) == 0)
            {
                lines.push_back(line);
            }
        }
        // Clearing here is what lets a test call this after each operation and count that
        // operation's lines alone.
        rack.clearTrace();
        return lines;
    }

    // Opens bus 1 at the address and drops the lines this traced. The caller owns the connection
    // and has to close it with NimboProgramClose.
    NimboProgramCtrl_t connect(uint16_t address)
    {
        NimboProgramCtrl_t ctrl{};
        // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in
        // a function that returns one.
        EXPECT_EQ(NimboProgramInitialise(&ctrl, 1, address), 0);
        rack.clearTrace();
        return ctrl;
    }

    // The main microcontroller of board 2 unlocked and directed at its slave.
    void selectJasperSlave()
    {
        ASSERT_EQ(NimboBoardProgramUnlock(1, jasper, 0), 0);
        ASSERT_EQ(NimboBoardProgramSelectSlave(1, jasper, 0), 0);
        // Removes the unlock and the selection from the trace, as both are transfers and would
        // shift the line positions the tests check.
        rack.clearTrace();
    }

    // A status register of the test's own on board 1, answering value.
    void statusAnswers(uint8_t value)
    {
        // Replaces the read side of the status register in bootloader mode. The value is captured
        // by copy in both lambdas, since the register's handler is called long after this function
        // has returned.
        rack.withBoardModel(1, 1, [value](nimbosim::Board& board) {
            board.mainMcu()
                .registers(nimbosim::kModeBootloader)
                .define(NMBC_ACT_PGM_STATUS,
                        {.read = [value](auto out) { return nimbosim::readRecord(std::array<uint8_t, 1>{value}, out); },
                         .write = {}});
        });
    }

    // The clock moves when a test advances it, so the busy time of a flash write is exact. The
    // library's own sleeps still take real time, which is why some tests measure with
    // steady_clock.
    nimbosim::Rack rack = nimbosim::Rack::fromJson(rackJson, {.manualClock = true});
    // Declared after the rack because it is built from the rack's kernel. Members are destroyed in
    // reverse order, so the binding also ends before the kernel it refers to.
    nimbosim::SeamBinding binding{rack.kernel()};
};

// --- The connection layer ---------------------------------------------------

struct CommandCase
{
    const char* name;
    // A std::function lets plain library functions and lambdas that supply further arguments stand
    // in one table.
    std::function<int_t(NimboProgramCtrl_t*)> send;
    const char* line;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages.
// Without it the case would appear as a dump of its bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class ProgramCommands : public Program, public testing::WithParamInterface<CommandCase>
{
};

TEST_P(ProgramCommands, GoOutAsCodeAndAddressLittleEndian)
{
    NimboProgramCtrl_t ctrl = connect(anyBytes);
    EXPECT_EQ(GetParam().send(&ctrl), 0);
    // ElementsAre with one element also proves that nothing else was sent: these calls do not read
    // the status first, so a caller has to wait for an idle bootloader itself.
    EXPECT_THAT(transfers(), ElementsAre(GetParam().line));
    NimboProgramClose(&ctrl);
}

// Commands go to register 1 as four bytes: the code, then the low three bytes of the address,
// lowest first. Address 0x12345 with code 0D becomes 0D 45 23 01, and of 0x12345678 the 12 is
// dropped. Selecting the master or the slave uses the same form with 0 or 1 as the address.
INSTANTIATE_TEST_SUITE_P(
    Wire, ProgramCommands,
    testing::Values(
        CommandCase{"SelectMaster", NimboProgramSetMaster, "i2c-1 0x10 write 1 [0B 00 00 00]"},
        CommandCase{"SelectSlave", NimboProgramSetSlave, "i2c-1 0x10 write 1 [0B 01 00 00]"},
        CommandCase{"RunApplication", NimboProgramRunApp, "i2c-1 0x10 write 1 [05 00 00 00]"},
        CommandCase{"RunBootloader", NimboProgramRunBoot, "i2c-1 0x10 write 1 [06 00 00 00]"},
        CommandCase{"Invalidate", NimboProgramInvalidateApp, "i2c-1 0x10 write 1 [04 00 00 00]"},
        CommandCase{"LoadFuses", NimboProgramReadConfigFuses, "i2c-1 0x10 write 1 [07 00 00 00]"},
        CommandCase{"LoadHeader", NimboProgramReadAppHeader, "i2c-1 0x10 write 1 [09 00 00 00]"},
        CommandCase{"ReadBlock", [](auto* c) { return NimboProgramReadMemoryBlock(c, 0x4100); },
                    "i2c-1 0x10 write 1 [01 00 41 00]"},
        CommandCase{"WriteBlock", [](auto* c) { return NimboProgramWriteMemoryBlock(c, 0xFF00); },
                    "i2c-1 0x10 write 1 [02 00 FF 00]"},
        CommandCase{"FetchFromSlave", [](auto* c) { return NimboProgramReadMemoryTransfer(c, 0x4200); },
                    "i2c-1 0x10 write 1 [0C 00 42 00]"},
        CommandCase{"SendToSlave", [](auto* c) { return NimboProgramWriteMemoryTransfer(c, 0x12345); },
                    "i2c-1 0x10 write 1 [0D 45 23 01]"},
        CommandCase{"AddressLosesItsTopByte", [](auto* c) { return NimboProgramSetBlockControl(c, 0x21, 0x12345678); },
                    "i2c-1 0x10 write 1 [21 78 56 34]"},
        CommandCase{"HeaderSendsTheLow16BitsOfTheSizeAndNoCheckValue",
                    [](auto* c) {
                        // The order on the wire differs from the order in the record. The size
                        // comes first, cut from 0x12345 to 45 23, then the first field as EF BE.
                        // The second field, 0x5A5A, is replaced by 00 00, and the start address
                        // and the signature follow in full: 14 bytes together.
                        const NimboBcPgmAppHeader_t header{0xBEEF, 0x5A5A, 0x12345, 0xF00012EF, 0x01020304};
                        return NimboProgramWriteAppHeader(c, &header);
                    },
                    "i2c-1 0x10 write 5 [45 23 EF BE 00 00 EF 12 00 F0 04 03 02 01]"},
        CommandCase{"FusesLowByteFirst",
                    [](auto* c) {
                        // Six 16-bit words make 12 bytes with the low byte of each word first, so
                        // 0x0102 goes out as 02 01.
                        const NimboBcPgmConfigFuses_t fuses{{0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0xFF0B}};
                        return NimboProgramWriteConfigFuses(c, &fuses);
                    },
                    "i2c-1 0x10 write 4 [02 01 04 03 06 05 08 07 0A 09 0B FF]"}),
    caseName);

TEST_F(Program, TransferBufferPassesStartWithCode3AndGoInOrder)
{
    NimboProgramCtrl_t ctrl = connect(opal);
    const Bytes block = pattern(0x30);
    ASSERT_EQ(NimboProgramSetXferBlock(&ctrl, block.data()), 0);
    // One command and eight chunks of 32 bytes make nine lines for a block of 256 bytes. The
    // chunks are written to register 3 but read back from register 2, and both directions need the
    // command first.
    std::vector<std::string> expected{"i2c-1 0x11 write 1 [03 00 00 00]"};
    for (const auto& line : chunkLines("i2c-1 0x11 write 3 [", block))
    {
        expected.push_back(line);
    }
    EXPECT_EQ(transfers(), expected);

    // Starts as zeros, so the comparison holds only if the read really filled the buffer.
    Bytes back(NMBC_PGM_BLOCK_SIZE, 0);
    ASSERT_EQ(NimboProgramGetXferBlock(&ctrl, back.data()), 0);
    EXPECT_EQ(back, block);
    const auto reads = transfers();
    ASSERT_EQ(reads.size(), 9U);
    EXPECT_EQ(reads[0], "i2c-1 0x11 write 1 [03 00 00 00]");
    // The last line must carry the eighth chunk, index 7, which begins with 50 in this pattern.
    // That shows the reads went through the buffer in order to its end.
    EXPECT_EQ(reads[8], chunkLines("i2c-1 0x11 read 2 #32 [", block)[7]);
    NimboProgramClose(&ctrl);
}

TEST_F(Program, AShortChunkEndsThePassWithEio)
{
    // An error of 0 makes the transfer short instead of failing it with an errno. Two chunk reads
    // pass, the third is cut, and the rule is then used up, so a pass that went on regardless
    // would show more lines.
    rack.addFault({.op = "read", .reg = NMBC_ACT_PGM_XFER_RX, .error = 0, .skip = 2, .times = 1});
    NimboProgramCtrl_t ctrl = connect(opal);
    std::array<uint8_t, NMBC_PGM_BLOCK_SIZE> data{};

    EXPECT_EQ(NimboProgramGetXferBlock(&ctrl, data.data()), EIO);

    const auto lines = transfers();
    ASSERT_EQ(lines.size(), 4U) << "code 3, two chunks and the short one";
    EXPECT_THAT(lines[3], testing::StartsWith("i2c-1 0x11 read 2 #32 ["));
    NimboProgramClose(&ctrl);
}

TEST_F(Program, GetFunctionsLeaveTheirRecordClearWhenTheReadFails)
{
    // With no register named, the rule hits reads of any register, so one rule serves both calls
    // below.
    rack.addFault({.op = "read", .error = EIO});
    NimboProgramCtrl_t ctrl = connect(opal);
    NimboBcPgmAppHeader_t header;
    // Filled with a non-zero byte first, so that zeros afterwards can only come from the function
    // clearing the record before or after its failed read.
    std::memset(&header, 0x5A, sizeof(header));
    NimboBcPgmConfigFuses_t fuses;
    std::memset(&fuses, 0x5A, sizeof(fuses));

    EXPECT_EQ(NimboProgramGetAppHeader(&ctrl, &header), EIO);
    EXPECT_EQ(NimboProgramGetConfigFuses(&ctrl, &fuses), EIO);

    // The OR of the fields is zero only if every one of them is zero.
    EXPECT_EQ(header.appSize | header.appCrc | header.appCrcCalc | header.appStart | header.appSignature, 0U);
    EXPECT_THAT(fuses.configFuses, testing::Each(0));
    NimboProgramClose(&ctrl);
}

// --- Waiting for an idle bootloader -----------------------------------------

TEST_F(Program, ANegativeWaitReadsNothing)
{
    NimboProgramCtrl_t ctrl = connect(opal);
    // A negative wait is a case of its own: the usual count, w / 10 + 1, would still give one read
    // for -1, because -1 / 10 is 0.
    EXPECT_EQ(NimboProgramWaitBusy(&ctrl, -1), 0);
    EXPECT_TRUE(transfers().empty());
    NimboProgramClose(&ctrl);
}

struct StatusCase
{
    const char* name;
    uint8_t status;
    int_t waitMS;
    int_t result;
    // The status reads expected on the wire, which is how the length of the wait is checked
    // without depending on exact timing.
    size_t reads;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ProgramStatus : public Program, public testing::WithParamInterface<StatusCase>
{
};

// Only bit 0 means busy; a wait of w ms reads the status w / 10 + 1 times.
TEST_P(ProgramStatus, BitZeroIsBusy)
{
    const auto& c = GetParam();
    // The fixed answer stays the same however often it is read, so a busy status lasts for the
    // whole wait.
    statusAnswers(c.status);
    NimboProgramCtrl_t ctrl = connect(opal);
    const auto start = std::chrono::steady_clock::now();

    EXPECT_EQ(NimboProgramWaitBusy(&ctrl, c.waitMS), c.result);

    EXPECT_EQ(transfers().size(), c.reads);
    if (c.result == EBUSY)
    {
        // The sleep follows the last read too: a wait of 30 ms makes four reads and takes at least
        // 40 ms, and a wait of 0 takes at least 10 ms. It is a lower bound, since a loaded machine
        // may sleep longer.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms * c.reads) << "a 10 ms sleep after each read";
    }
    NimboProgramClose(&ctrl);
}

// 0xFE has every bit but bit 0 set and must count as idle at the first read. 0xFF adds bit 0 and
// is busy for all 30 / 10 + 1 = 4 reads.
INSTANTIATE_TEST_SUITE_P(Waits, ProgramStatus,
                         testing::Values(StatusCase{"Idle", 0x00, 2000, 0, 1},
                                         StatusCase{"OtherBitsSetIsIdle", 0xFE, 2000, 0, 1},
                                         StatusCase{"BusyWithNoWait", 0x01, 0, EBUSY, 1},
                                         StatusCase{"BusyForTheWholeWait", 0xFF, 30, EBUSY, 4}),
                         caseName);

struct StatusFaultCase
{
    const char* name;
    // A list, so that a case can combine several rules. They are added before the connection is
    // opened.
    std::vector<nimbosim::FaultRule> faults;
    int_t result;
    size_t reads;
};

void PrintTo(const StatusFaultCase& c, std::ostream* os) { *os << c.name; }

class ProgramStatusFaults : public Program, public testing::WithParamInterface<StatusFaultCase>
{
};

TEST_P(ProgramStatusFaults, NotAcknowledgedAndBusBusyAreRetriedOthersEndTheWait)
{
    for (const auto& rule : GetParam().faults)
    {
        rack.addFault(rule);
    }
    NimboProgramCtrl_t ctrl = connect(opal);
    // A wait of 20 ms allows 20 / 10 + 1 = 3 reads. Three reads therefore mean that the failures
    // were retried, and one read means that the first failure ended the wait.
    EXPECT_EQ(NimboProgramWaitBusy(&ctrl, 20), GetParam().result);
    // Failed and short reads are traced as well, so they count here.
    EXPECT_EQ(transfers().size(), GetParam().reads);
    NimboProgramClose(&ctrl);
}

// Without a limit on its uses the rule fails every status read, which leaves the wait to run out.
const nimbosim::FaultRule statusNak{.op = "read", .reg = NMBC_ACT_PGM_STATUS, .error = EREMOTEIO};
// The adapter that is busy twice uses up two of the three reads and the third finds the bootloader
// idle, so the result is 0. A short reply is turned into EIO and, like any EIO, is not retried.
INSTANTIATE_TEST_SUITE_P(
    Faults, ProgramStatusFaults,
    testing::Values(
        StatusFaultCase{"NotAcknowledgedThroughoutIsEremoteio", {statusNak}, EREMOTEIO, 3},
        StatusFaultCase{
            "AdapterBusyThenIdle", {{.op = "read", .reg = NMBC_ACT_PGM_STATUS, .error = EBUSY, .times = 2}}, 0, 3},
        StatusFaultCase{"AnotherErrorEndsAtOnce", {{.op = "read", .reg = NMBC_ACT_PGM_STATUS, .error = EIO}}, EIO, 1},
        StatusFaultCase{"AShortReplyIsEio", {{.op = "read", .reg = NMBC_ACT_PGM_STATUS, .error = 0}}, EIO, 1}),
    caseName);

TEST_F(Program, TheLastFailureOfTheWaitIsTheResult)
{
    statusAnswers(0x01);
    // The first two reads pass and give busy. The third and last fails, so the result is that
    // read's error and not the EBUSY of the reads before it.
    rack.addFault({.op = "read", .reg = NMBC_ACT_PGM_STATUS, .error = EREMOTEIO, .skip = 2});
    NimboProgramCtrl_t ctrl = connect(opal);
    EXPECT_EQ(NimboProgramWaitBusy(&ctrl, 20), EREMOTEIO) << "busy, busy, then not acknowledged";
    NimboProgramClose(&ctrl);
}

// --- One-call board operations ----------------------------------------------

TEST_F(Program, UnlockWritesTheSequenceAndRelockTenZeros)
{
    ASSERT_EQ(NimboBoardProgramUnlock(1, anyBytes, 0), 0);
    ASSERT_EQ(NimboBoardProgramUnlock(1, anyBytes, 1), 0);
    // The raw trace is compared instead of transfers(), to show that each call opens the bus,
    // selects the address, sends one ten-byte write to register 0 and closes again. The last
    // argument chooses between the two: 0 unlocks and 1 locks.
    EXPECT_THAT(rack.trace(), ElementsAre("i2c-1 open", "i2c-1 slave 0x10",
                                          "i2c-1 0x10 write 0 [" + hexBytes(NMBC_PGM_UNLOCK_SEQUENCE.data(), 10) + "]",
                                          "i2c-1 close", "i2c-1 open", "i2c-1 slave 0x10",
                                          "i2c-1 0x10 write 0 [00 00 00 00 00 00 00 00 00 00]", "i2c-1 close"));
}

TEST_F(Program, WritingABlockToTheMainMicrocontroller)
{
    ASSERT_EQ(NimboBoardProgramUnlock(1, opal, 0), 0);
    rack.clearTrace();
    const Bytes block = pattern(0x11);

    ASSERT_EQ(NimboBoardProgramWriteMemoryBlock(1, opal, block.data(), 0x4200, 2000, 0), 0);

    // The data has to be in the transfer buffer before command 02 copies it to the flash address.
    // The operation waits twice, before it fills the buffer and before it gives the command, which
    // makes 12 lines with the eight chunks.
    std::vector<std::string> expected{"i2c-1 0x11 read 6 #1 [00]", "i2c-1 0x11 write 1 [03 00 00 00]"};
    for (const auto& line : chunkLines("i2c-1 0x11 write 3 [", block))
    {
        expected.push_back(line);
    }
    expected.push_back("i2c-1 0x11 read 6 #1 [00]");
    expected.push_back("i2c-1 0x11 write 1 [02 00 42 00]");
    EXPECT_EQ(transfers(), expected);
    const auto& flash = rack.board(1, 1).bootloader.program.flash;
    Bytes stored(block.size());
    flash.read(0x4200, stored);
    EXPECT_EQ(stored, block);
    // The one-call operations open a connection of their own and must close it before they return.
    EXPECT_EQ(rack.openDescriptors(), 0U);
}

TEST_F(Program, ABlockForTheSlaveGoesThroughTheMainOne)
{
    selectJasperSlave();
    const Bytes block = pattern(0x22);

    ASSERT_EQ(NimboBoardProgramWriteMemoryBlock(1, jasper, block.data(), 0x4100, 2000, 1), 0);

    const auto lines = transfers();
    ASSERT_EQ(lines.size(), 14U);
    EXPECT_THAT(std::vector(lines.begin() + 10, lines.end()),
                ElementsAre("i2c-1 0x12 read 6 #1 [00]", "i2c-1 0x12 write 1 [0D 00 41 00]",
                            "i2c-1 0x12 read 6 #1 [00]", "i2c-1 0x12 write 1 [02 00 41 00]"));
    const auto board = rack.board(1, 2);
    Bytes stored(block.size());
    board.slave->bootloader.program.flash.read(0x4100, stored);
    EXPECT_EQ(stored, block);
    EXPECT_TRUE(board.bootloader.program.flash.runs().empty()) << "the main microcontroller's flash is untouched";

    Bytes back(block.size(), 0);
    // Reading runs the other way: 01 loads the block from flash, 0C fetches it from the slave, and
    // 03 starts the pass over the buffer. A wait before each makes six lines, and the eight chunks
    // bring them to 14.
    ASSERT_EQ(NimboBoardProgramReadMemoryBlock(1, jasper, back.data(), 0x4100, 2000, 1), 0);
    EXPECT_EQ(back, block);
    const auto reads = transfers();
    ASSERT_EQ(reads.size(), 14U);
    EXPECT_THAT(std::vector(reads.begin(), reads.begin() + 6),
                ElementsAre("i2c-1 0x12 read 6 #1 [00]", "i2c-1 0x12 write 1 [01 00 41 00]",
                            "i2c-1 0x12 read 6 #1 [00]", "i2c-1 0x12 write 1 [0C 00 41 00]",
                            "i2c-1 0x12 read 6 #1 [00]", "i2c-1 0x12 write 1 [03 00 00 00]"));
}

// Only the value 1 is the slave: any other leaves out the relay commands.
TEST_F(Program, SlaveFlagOtherThanOneIsTheMain)
{
    ASSERT_EQ(NimboBoardProgramUnlock(1, jasper, 0), 0);
    // Cleared once before both operations, so the loop below looks at the write and the read
    // together.
    rack.clearTrace();
    const Bytes block = pattern(0x33);

    ASSERT_EQ(NimboBoardProgramWriteMemoryBlock(1, jasper, block.data(), 0x4100, 2000, 2), 0);
    Bytes back(block.size(), 0);
    ASSERT_EQ(NimboBoardProgramReadMemoryBlock(1, jasper, back.data(), 0x4100, 2000, 2), 0);

    for (const auto& line : transfers())
    {
        EXPECT_EQ(line.find("write 1 [0D"), std::string::npos) << line;
        EXPECT_EQ(line.find("write 1 [0C"), std::string::npos) << line;
    }
    EXPECT_EQ(back, block);
    // A single run of written flash, in the main microcontroller, shows that the block arrived
    // there and in one piece.
    EXPECT_EQ(rack.board(1, 2).bootloader.program.flash.runs().size(), 1U);
}

TEST_F(Program, HeaderAndFusesRoundTrip)
{
    ASSERT_EQ(NimboBoardProgramUnlock(1, opal, 0), 0);
    // The size is wider than the 16 bits sent, and the check value is 0, so what comes back can be
    // told apart from what was given.
    const NimboBcPgmAppHeader_t written{0x0000, 0, 0x12345, 0xF000EF20, NMBC_PGM_APP_SIGNATURE};
    const NimboBcPgmConfigFuses_t fuses{{0x1E00, 0x0019, 0x8300, 0x0081, 0xC00F, 0xE00F}};
    ASSERT_EQ(NimboBoardProgramWriteAppHeader(1, opal, &written, 2000), 0);
    ASSERT_EQ(NimboBoardProgramWriteConfigFuses(1, opal, &fuses, 2000), 0);
    rack.clearTrace();

    NimboBcPgmAppHeader_t header{};
    NimboBcPgmConfigFuses_t readFuses{};
    ASSERT_EQ(NimboBoardProgramReadAppHeader(1, opal, &header, 2000), 0);
    ASSERT_EQ(NimboBoardProgramReadConfigFuses(1, opal, &readFuses, 2000), 0);

    EXPECT_EQ(header.appSize, 0x2345U) << "the size's low 16 bits";
    EXPECT_EQ(header.appStart, 0xF000EF20U);
    EXPECT_EQ(header.appSignature, NMBC_PGM_APP_SIGNATURE);
    // The record was written with 0 here, so a non-zero value must have come from the board.
    EXPECT_NE(header.appCrcCalc, 0) << "the board's own check value";
    EXPECT_THAT(readFuses.configFuses, ElementsAreArray(fuses.configFuses));
    const auto lines = transfers();
    // Each read operation takes four transfers: a wait, the load command, a second wait for the
    // load to finish, and the read of the record. The fuses' load command is therefore at index 5.
    ASSERT_EQ(lines.size(), 8U);
    EXPECT_THAT(
        std::vector(lines.begin(), lines.begin() + 3),
        ElementsAre("i2c-1 0x11 read 6 #1 [00]", "i2c-1 0x11 write 1 [09 00 00 00]", "i2c-1 0x11 read 6 #1 [00]"));
    EXPECT_EQ(lines[5], "i2c-1 0x11 write 1 [07 00 00 00]");
}

TEST_F(Program, ARecordIsNotTouchedWhenAnEarlierStepFails)
{
    // The load command goes to this register, so both operations fail after their first wait and
    // before the read that would clear the record. The caller's 0x5A bytes stay, unlike after a
    // failed read, which leaves zeros.
    rack.addFault({.op = "write", .reg = NMBC_ACT_PGM_BLOCK, .error = EIO});
    NimboBcPgmAppHeader_t header;
    std::memset(&header, 0x5A, sizeof(header));
    NimboBcPgmConfigFuses_t fuses;
    std::memset(&fuses, 0x5A, sizeof(fuses));

    EXPECT_EQ(NimboBoardProgramReadAppHeader(1, opal, &header, 2000), EIO);
    EXPECT_EQ(NimboBoardProgramReadConfigFuses(1, opal, &fuses, 2000), EIO);

    EXPECT_EQ(header.appSignature, 0x5A5A5A5AU);
    EXPECT_EQ(fuses.configFuses[0], 0x5A5A);
    EXPECT_EQ(rack.openDescriptors(), 0U);
}

// A flash write keeps the rack's bootloader busy for its write time (here
// 30 ms); the next operation's wait sees it, on the rack's clock.
TEST_F(Program, TheNextOperationWaitsForTheFlashWrite)
{
    rack.updateBoard(1, 1, [](nimbosim::BoardState& board) { board.bootloader.settings.writeMs = 30; });
    ASSERT_EQ(NimboBoardProgramUnlock(1, opal, 0), 0);
    const Bytes block = pattern(0);
    // The call does not wait for its own flash write to end, so it returns 0 with the bootloader
    // still busy. Its pause passes in real time and leaves the rack's clock where it was.
    ASSERT_EQ(NimboBoardProgramWriteMemoryBlock(1, opal, block.data(), 0x4100, 0, 0), 0);

    // A wait of 0 reads the status once, which turns the busy state into an immediate EBUSY. At 29
    // ms the bootloader is still busy, and at exactly 30 ms the command is accepted.
    EXPECT_EQ(NimboBoardProgramRunApp(1, opal, 0), EBUSY);
    rack.advanceClock(29ms);
    EXPECT_EQ(NimboBoardProgramRunApp(1, opal, 0), EBUSY);
    rack.advanceClock(1ms);
    EXPECT_EQ(NimboBoardProgramRunApp(1, opal, 0), 0);
}

struct PauseCase
{
    const char* name;
    // Takes no arguments, because a one-call operation opens its own connection and reaches the
    // fixture's rack through the binding.
    std::function<int_t()> operation;
    std::chrono::milliseconds pause;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class ProgramPauses : public Program, public testing::WithParamInterface<PauseCase>
{
};

// The pauses of the writes and of the invalidation are taken after a
// failure too: here nobody answers at 0x1F.
TEST_P(ProgramPauses, AreTakenAfterAFailure)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetParam().operation(), EREMOTEIO);
    // A lower bound only, as the failed status read and the scheduler may add time to the pause.
    EXPECT_GE(std::chrono::steady_clock::now() - start, GetParam().pause);
    EXPECT_EQ(rack.openDescriptors(), 0U);
}

// These stand at namespace scope so that the lambdas in the table can use them without a capture
// and they still exist when the tests run.
const NimboBcPgmAppHeader_t anyHeader{};
const NimboBcPgmConfigFuses_t anyFuses{};
const std::array<uint8_t, NMBC_PGM_BLOCK_SIZE> anyBlock{};
// The wait of 0 keeps the failing status read short, so that the measured time is mainly the
// pause. The pause depends on the operation: 20 ms after a block, 50 ms after the header, 100 ms
// after the fuses and after the invalidation.
INSTANTIATE_TEST_SUITE_P(
    Failures, ProgramPauses,
    testing::Values(
        PauseCase{"WriteBlock",
                  [] { return NimboBoardProgramWriteMemoryBlock(1, 0x1F, anyBlock.data(), 0x4100, 0, 0); }, 20ms},
        PauseCase{"WriteHeader", [] { return NimboBoardProgramWriteAppHeader(1, 0x1F, &anyHeader, 0); }, 50ms},
        PauseCase{"WriteFuses", [] { return NimboBoardProgramWriteConfigFuses(1, 0x1F, &anyFuses, 0); }, 100ms},
        PauseCase{"Invalidate", [] { return NimboBoardProgramInvalidateApp(1, 0x1F, 0); }, 100ms}),
    caseName);
}  // namespace
