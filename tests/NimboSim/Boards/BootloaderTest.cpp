// The boards' bootloader, register by register as the bus sees it: the
// unlock gate, the modes, the transfer buffer and the flash, the header that
// makes an application whole, the busy status on the rack's clock, and the
// relay to a slave.
#include "Boards/Board.h"
#include "Boards/BoardTypes.h"
#include "Kernel/Kernel.h"
#include "NimboProgramKeys.h"
#include "RackTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace nimbosim
{
namespace
{
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

// Register transfers return 0 or a negative errno; this is the one the tests expect for a transfer
// that is not acknowledged.
constexpr int kNak = -EREMOTEIO;
constexpr std::uint32_t kBlock0 = FlashImage::kStart;

// Builds the four bytes of a command: the code, then the address in 24 bits, low byte first.
// 0x14100 becomes 00 41 01. For kSelectTarget the address field carries the target's number
// instead.
Bytes command(std::uint8_t code, std::uint32_t address = 0)
{
    return {code, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address >> 16)};
}

Bytes unlockSequence() { return Bytes(NMBC_PGM_UNLOCK_SEQUENCE.begin(), NMBC_PGM_UNLOCK_SEQUENCE.end()); }

// Steps of 3 modulo 256 give each byte value once in a block of 256, so a shifted or swapped chunk
// cannot compare equal. pattern(5) starts 5, 8, 11.
Bytes pattern(std::uint8_t first, std::size_t size = boot::kBlockSize)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
    {
        bytes[i] = static_cast<std::uint8_t>(first + 3 * i);
    }
    return bytes;
}

// The 14 header bytes the host writes.
Bytes header(std::uint16_t size, std::uint32_t start, std::uint32_t signature)
{
    // Size in two bytes, then four zeros; the last two of them are where a header read back
    // carries its check value. Start and signature add four bytes each, 14 in total.
    Bytes wire = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8), 0, 0, 0, 0};
    for (const std::uint32_t value : {start, signature})
    {
        // Low byte first: 0x01020304 goes out as 04 03 02 01.
        for (int i = 0; i < 4; ++i)
        {
            wire.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    return wire;
}

// Application and bootloader of both microcontrollers have different versions and dates, so an
// answer from the wrong one shows. A flash write takes 10 ms, and with both start times at 0 a
// switch is followed by neither silence nor busy time.
BoardState jasper()
{
    BoardState state;
    state.bus = 1;
    state.id = 2;
    state.identity = {kTypeJasper, 3, "JSP-1", kModeApplication, {21, "02 Feb 2024"}};
    state.bootloader.settings = {7, "07 Jul 2021", 10, 0, 0};
    state.slave = SlaveState{{kTypeSlaveDevice, 1, "JSP-S-1", kModeApplication, {12, "01 Mar 2023"}}, 0};
    state.slave->bootloader.settings = {8, "08 Aug 2022", 10, 0, 0};
    return state;
}

// A JASPER with its slave on a kernel with a manual clock; every change is
// saved at once, so that `changes` counts the transfers that changed what the
// rack file keeps.
class BootloaderTest : public ::testing::Test
{
protected:
    BootloaderTest()
    {
        // Counts the save and reports success, as ++changes is above 0.
        kernel.setSaver([this] { return ++changes > 0; });
    }

    // Saving straight after the transfer ties a step of `changes` to this one write; a refused
    // write or one that altered nothing leaves the count alone.
    int write(std::uint8_t reg, const Bytes& data)
    {
        const int result = mcu.writeRegister(reg, data);
        kernel.saveNow();
        return result;
    }
    // For reads that must be acknowledged. The 0xAA filling keeps bytes the register did not
    // supply from passing as 0x00 or as erased 0xFF.
    Bytes read(std::uint8_t reg, std::size_t length)
    {
        Bytes out(length, 0xAA);
        EXPECT_EQ(mcu.readRegister(reg, out), 0) << "register " << int{reg};
        return out;
    }
    // For reads that may be refused: the result goes to the caller without an expectation.
    int readResult(std::uint8_t reg, std::size_t length)
    {
        Bytes out(length);
        return mcu.readRegister(reg, out);
    }
    int send(std::uint8_t code, std::uint32_t address = 0)
    {
        return write(boot::kBlockRegister, command(code, address));
    }
    // A failed ASSERT leaves only this helper, not the test that called it; the same holds for the
    // other void helpers below.
    void unlock() { ASSERT_EQ(write(boot::kUnlockRegister, unlockSequence()), 0); }

    // Unlocked, switched into the bootloader and unlocked again, as an update begins.
    void enterBootloader()
    {
        // The switch needs an open gate and shuts it again, hence two unlocks. The second is
        // refused while a start time is running, so tests that set one go through these steps
        // themselves.
        unlock();
        ASSERT_EQ(send(boot::kRunBootloader), 0);
        unlock();
    }

    // A transfer-buffer pass from the start, in 32-byte chunks.
    void fill(const Bytes& block)
    {
        ASSERT_EQ(send(boot::kStartTransfer), 0);
        // The block's size must be a multiple of 32, or the last chunk would read past its end; a
        // full block makes eight chunks.
        for (std::size_t offset = 0; offset < block.size(); offset += 32)
        {
            ASSERT_EQ(write(boot::kTransmitRegister, Bytes(block.begin() + offset, block.begin() + offset + 32)), 0);
        }
    }
    // Reads the whole buffer, 8 chunks of 32 bytes. What it returns is whatever was put there
    // last, so kReadBlock or kFetchFromSlave has to come first. It uses EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    Bytes drain()
    {
        EXPECT_EQ(send(boot::kStartTransfer), 0);
        Bytes block;
        for (int chunk = 0; chunk < 8; ++chunk)
        {
            const Bytes part = read(boot::kReceiveRegister, 32);
            block.insert(block.end(), part.begin(), part.end());
        }
        return block;
    }
    // Needs the bootloader running and the gate open. The clock moves on by the 10 ms that
    // jasper() sets for a write, so that the next command is not refused as busy.
    void writeBlock(std::uint32_t address, const Bytes& block)
    {
        fill(block);
        ASSERT_EQ(send(boot::kWriteBlock, address), 0);
        kernel.advanceClock(10ms);  // the write's busy time
    }
    // Looks into the stored state directly, past the bus, so it works while the microcontroller is
    // busy and moves no buffer position.
    Bytes flash(const ProgramState& program, std::uint32_t address, std::size_t size = boot::kBlockSize)
    {
        Bytes bytes(size);
        program.flash.read(address, bytes);
        return bytes;
    }
    // Expects an answer; during a silent time use readResult() instead.
    std::uint8_t status() { return read(boot::kStatusRegister, 1)[0]; }
    const ProgramState& mainProgram() { return board.state().bootloader.program; }
    const ProgramState& slaveProgram() { return board.state().slave->bootloader.program; }

    // The board is built on the kernel and mcu refers into the board, so the three have to stay
    // declared in this order.
    Kernel kernel{{.manualClock = true}};
    int changes = 0;
    Board board{jasper(), kernel};
    Mcu& mcu = board.mainMcu();
};

// --- The unlock gate and the modes ------------------------------------------

TEST_F(BootloaderTest, TheSwitchIntoTheBootloaderNeedsTheUnlockSequence)
{
    EXPECT_EQ(send(boot::kRunBootloader), kNak) << "locked";
    Bytes wrong = unlockSequence();
    wrong.back() ^= 1;
    // The write is acknowledged although one bit is wrong. An acknowledgement therefore does not
    // tell the host that the gate opened; the refused switch does.
    EXPECT_EQ(write(boot::kUnlockRegister, wrong), 0);
    EXPECT_EQ(send(boot::kRunBootloader), kNak) << "a wrong sequence does not unlock";
    EXPECT_EQ(changes, 0);

    unlock();
    EXPECT_EQ(send(boot::kRunBootloader), 0);

    EXPECT_EQ(mcu.mode(), kModeBootloader);
    EXPECT_EQ(board.state().identity.mode, kModeBootloader);
    EXPECT_EQ(changes, 1) << "the mode is kept in the rack file";
    EXPECT_EQ(kernel.traceLines().back(), "boot i2c-1 0x12 main mode bootloader");
}

TEST_F(BootloaderTest, TheApplicationKnowsOnlyTheSwitchRunAndSelection)
{
    // With the gate open, the refusals below come from the mode and not from the lock.
    unlock();
    EXPECT_EQ(send(boot::kRunApplication), 0);
    EXPECT_EQ(send(boot::kSelectTarget, 1), 0);
    for (const std::uint8_t code : {boot::kReadBlock, boot::kWriteBlock, boot::kStartTransfer, boot::kInvalidate,
                                    boot::kLoadFuses, boot::kLoadHeader, boot::kFetchFromSlave, boot::kSendToSlave})
    {
        EXPECT_EQ(send(code), kNak) << "code " << int{code};
    }
    EXPECT_EQ(status(), 0) << "the status is answered in the application too";
    EXPECT_EQ(mcu.mode(), kModeApplication);
    EXPECT_EQ(changes, 0);
}

struct GatedCase
{
    const char* name;
    std::uint8_t reg;
    Bytes data;
};

// The test framework finds this by the type's namespace and prints the case's name in place of its
// raw bytes.
void PrintTo(const GatedCase& c, std::ostream* os) { *os << c.name; }

class BootloaderGateTest : public BootloaderTest, public ::testing::WithParamInterface<GatedCase>
{
};

// After every switch of mode the gate is shut again; ten zero bytes shut it
// too. The commands that change a microcontroller are then not acknowledged.
TEST_P(BootloaderGateTest, CommandsThatChangeTheMicrocontrollerNeedTheGateOpen)
{
    unlock();
    ASSERT_EQ(send(boot::kRunBootloader), 0);
    const auto& c = GetParam();
    EXPECT_EQ(write(c.reg, c.data), kNak) << "locked by the switch";

    unlock();
    // The zero bytes are themselves acknowledged; what shows their effect is the refusal that
    // follows.
    ASSERT_EQ(write(boot::kUnlockRegister, Bytes(10, 0)), 0);
    EXPECT_EQ(write(c.reg, c.data), kNak) << "locked by ten zero bytes";

    // The accepted write comes last because it can leave the microcontroller busy, or switched and
    // locked, which would spoil a later step.
    unlock();
    EXPECT_EQ(write(c.reg, c.data), 0);
}

// The cases test acknowledgement alone: the block command is sent without filling the buffer, and
// the header's signature of 3 is not the right one, yet both are accepted once the gate is open.
INSTANTIATE_TEST_SUITE_P(
    Commands, BootloaderGateTest,
    ::testing::Values(GatedCase{"WriteBlock", boot::kBlockRegister, command(boot::kWriteBlock, kBlock0)},
                      GatedCase{"Invalidate", boot::kBlockRegister, command(boot::kInvalidate)},
                      GatedCase{"RunBootloader", boot::kBlockRegister, command(boot::kRunBootloader)},
                      GatedCase{"Header", boot::kHeaderRegister, header(1, 2, 3)},
                      GatedCase{"Fuses", boot::kFusesRegister, Bytes(12, 1)}),
    test::caseName);

TEST_F(BootloaderTest, ReadingNeedsNoUnlock)
{
    unlock();
    ASSERT_EQ(send(boot::kRunBootloader), 0);  // locked from here on

    EXPECT_EQ(send(boot::kReadBlock, kBlock0), 0);
    EXPECT_THAT(drain(), Each(0xFF)) << "erased flash";
    EXPECT_EQ(send(boot::kLoadFuses), 0);
    EXPECT_EQ(send(boot::kLoadHeader), 0);
    EXPECT_EQ(send(boot::kSelectTarget, 0), 0);
    // Nothing has been written, so the application is still valid and the switch back takes
    // effect, also without an unlock.
    EXPECT_EQ(send(boot::kRunApplication), 0);
    EXPECT_EQ(mcu.mode(), kModeApplication);
}

TEST_F(BootloaderTest, InItsBootloaderAMicrocontrollerShowsTheBootloadersIdentity)
{
    enterBootloader();
    // Byte 0 of the block is the mode, bytes 19 and 20 the version with its low byte first, and
    // bytes 21 to 31 the eleven characters of the date. The same places are filled from the
    // application's identity after the switch back.
    const Bytes block = read(reg::kInfo, 32);
    EXPECT_EQ(block[0], kModeBootloader);
    EXPECT_THAT(Bytes(block.begin() + 19, block.begin() + 21), ElementsAre(7, 0));
    EXPECT_EQ(std::string(block.begin() + 21, block.begin() + 32), "07 Jul 2021");

    ASSERT_EQ(send(boot::kRunApplication), 0);
    const Bytes application = read(reg::kInfo, 32);
    EXPECT_EQ(application[0], kModeApplication);
    EXPECT_EQ(std::string(application.begin() + 21, application.begin() + 32), "02 Feb 2024");
}

// --- The transfer buffer and the flash --------------------------------------

TEST_F(BootloaderTest, ABlockGoesThroughTheTransferBufferIntoTheFlash)
{
    enterBootloader();
    const Bytes block = pattern(5);
    const int before = changes;

    fill(block);
    EXPECT_EQ(changes, before) << "the buffer is RAM: nothing to save";
    // Eight chunks of 32 bytes have filled the 256; a ninth is refused and does not wrap round to
    // the start.
    EXPECT_EQ(write(boot::kTransmitRegister, Bytes(32, 0)), kNak) << "no chunk past the buffer's end";
    ASSERT_EQ(send(boot::kWriteBlock, 0x4300), 0);

    EXPECT_EQ(flash(mainProgram(), 0x4300), block);
    EXPECT_THAT(mainProgram().flash.runs(), ElementsAre(FlashImage::Run{0x4300, 256}));
    EXPECT_FALSE(mainProgram().valid) << "a block written: invalid until a header follows";
    EXPECT_GT(changes, before);

    // Without this the read below would be refused, as the write's 10 ms are still running.
    kernel.advanceClock(10ms);
    ASSERT_EQ(send(boot::kReadBlock, 0x4300), 0);
    EXPECT_EQ(drain(), block);
    EXPECT_EQ(readResult(boot::kReceiveRegister, 32), kNak) << "no chunk past the buffer's end";
}

// Writing a block with what the flash holds already changes nothing the rack
// file keeps, as a second update of the same image does.
TEST_F(BootloaderTest, RewritingABlockUnchangedSavesNothing)
{
    enterBootloader();
    const Bytes block = pattern(0x21);
    writeBlock(kBlock0, block);
    // The first write has already made the application invalid, so from here on only a difference
    // in the flash bytes can cause a save.
    const int afterFirst = changes;

    writeBlock(kBlock0, block);
    EXPECT_EQ(changes, afterFirst);

    Bytes changed = block;
    // One changed byte at the very end is enough to save again, and just once: filling the buffer
    // adds nothing to the count.
    changed[255] ^= 1;
    writeBlock(kBlock0, changed);
    EXPECT_EQ(changes, afterFirst + 1);
    EXPECT_EQ(flash(mainProgram(), kBlock0), changed);
}

TEST_F(BootloaderTest, AShortChunkMovesOnlyTheBytesItCarries)
{
    enterBootloader();
    ASSERT_EQ(send(boot::kStartTransfer), 0);
    ASSERT_EQ(write(boot::kTransmitRegister, pattern(1, 31)), 0);
    // The position moves on by the bytes received, not by 32: the first chunk fills 0 to 30, so
    // this one lands on 31 to 62.
    ASSERT_EQ(write(boot::kTransmitRegister, pattern(100, 32)), 0);
    ASSERT_EQ(send(boot::kWriteBlock, kBlock0), 0);

    const Bytes stored = flash(mainProgram(), kBlock0, 64);
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 31), pattern(1, 31));
    EXPECT_EQ(Bytes(stored.begin() + 31, stored.begin() + 63), pattern(100, 32));
}

TEST_F(BootloaderTest, OnlyTheBlocksOfTheApplicationWindowAreAcknowledged)
{
    enterBootloader();
    fill(pattern(0));
    // The first two lie below the window, 0x4180 is not a multiple of 256, and 0x40FF is neither
    // inside nor aligned. The last two need the third address byte: cut to 16 bits, 0x14100 would
    // look like the good block 0x4100.
    for (const std::uint32_t address : {0x0000U, 0x4000U, 0x4180U, 0x40FFU, 0x10000U, 0x14100U})
    {
        EXPECT_EQ(send(boot::kWriteBlock, address), kNak) << std::hex << address;
        EXPECT_EQ(send(boot::kReadBlock, address), kNak) << std::hex << address;
    }
    // 0xFF00 plus 256 ends exactly at 0x10000. The single run afterwards shows that the refused
    // addresses left nothing in the flash.
    EXPECT_EQ(send(boot::kWriteBlock, 0xFF00), 0) << "the last block";
    EXPECT_EQ(mainProgram().flash.runs().size(), 1U);
}

// --- A whole application ------------------------------------------------------

TEST_F(BootloaderTest, OnlyAHeaderWithTheSignatureAfterTheBlocksMakesTheApplicationWhole)
{
    enterBootloader();
    writeBlock(kBlock0, pattern(9));
    // The command is acknowledged even though it has no effect, so the mode has to be checked and
    // not the result.
    ASSERT_EQ(send(boot::kRunApplication), 0);
    EXPECT_EQ(mcu.mode(), kModeBootloader) << "an invalid application never runs";

    // A header with a wrong signature is accepted and costs a flash write's time; it just does not
    // make the application valid.
    ASSERT_EQ(write(boot::kHeaderRegister, header(255, 0xF000EF20, NMBC_PGM_APP_SIGNATURE ^ 1)), 0);
    kernel.advanceClock(10ms);
    EXPECT_FALSE(mainProgram().valid) << "a wrong signature";

    ASSERT_EQ(write(boot::kHeaderRegister, header(255, 0xF000EF20, NMBC_PGM_APP_SIGNATURE)), 0);
    kernel.advanceClock(10ms);
    EXPECT_TRUE(mainProgram().valid);
    // The second field is the checksum, kept as the zeros the host sent.
    EXPECT_EQ(mainProgram().header, (AppHeader{255, 0, 0xF000EF20, NMBC_PGM_APP_SIGNATURE}));

    writeBlock(kBlock0 + 256, pattern(10));
    EXPECT_FALSE(mainProgram().valid) << "a block after the header";

    // The size is the offset of the application's last byte: 255 for one block, 511 for the two
    // there are now. Since each block written clears the validity, the header has to be sent after
    // the last one.
    ASSERT_EQ(write(boot::kHeaderRegister, header(511, 0xF000EF20, NMBC_PGM_APP_SIGNATURE)), 0);
    kernel.advanceClock(10ms);
    ASSERT_EQ(send(boot::kRunApplication), 0);
    EXPECT_EQ(mcu.mode(), kModeApplication);
    EXPECT_THAT(kernel.traceLines(), Contains("boot i2c-1 0x12 main application invalid"));
    EXPECT_EQ(kernel.traceLines().back(), "boot i2c-1 0x12 main mode application");
}

TEST_F(BootloaderTest, InvalidationKeepsTheMicrocontrollerInItsBootloader)
{
    enterBootloader();
    ASSERT_EQ(send(boot::kInvalidate), 0);
    kernel.advanceClock(10ms);
    ASSERT_EQ(send(boot::kRunApplication), 0);

    EXPECT_FALSE(mainProgram().valid);
    EXPECT_EQ(mcu.mode(), kModeBootloader);
    EXPECT_EQ(mainProgram().header, AppHeader{}) << "the header stays";
}

TEST_F(BootloaderTest, FusesAndHeaderAreReadThroughTheirLoadCommands)
{
    enterBootloader();
    EXPECT_THAT(read(boot::kFusesRegister, 12), Each(0xFF)) << "nothing loaded yet";
    // Words go low byte first: 00 1E is 0x1E00 and 19 00 is 0x0019. The four words not sent keep
    // their 0.
    ASSERT_EQ(write(boot::kFusesRegister, {0x00, 0x1E, 0x19, 0x00}), 0);  // a short write: the first two words
    kernel.advanceClock(10ms);
    writeBlock(kBlock0, pattern(0x40));
    ASSERT_EQ(write(boot::kHeaderRegister, header(3, 0x01020304, NMBC_PGM_APP_SIGNATURE)), 0);
    kernel.advanceClock(10ms);

    // The register shows a copy made by the load command, so a load is needed after the write to
    // see the new words.
    ASSERT_EQ(send(boot::kLoadFuses), 0);
    EXPECT_THAT(read(boot::kFusesRegister, 12), ElementsAre(0x00, 0x1E, 0x19, 0x00, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_THAT(mainProgram().fuses, ElementsAre(0x1E00, 0x0019, 0, 0, 0, 0));
    ASSERT_EQ(send(boot::kLoadHeader), 0);
    const Bytes wire = read(boot::kHeaderRegister, 14);
    // An appSize of 3 covers four bytes, since the end is included. The value is worked out from
    // the flash, as the header was sent with zeros in its place.
    const std::uint16_t check = crc16Ccitt(pattern(0x40, 4));  // 0x4100 through 0x4100 + appSize
    EXPECT_THAT(Bytes(wire.begin(), wire.begin() + 6),
                ElementsAre(3, 0, 0, 0, static_cast<std::uint8_t>(check), static_cast<std::uint8_t>(check >> 8)));
    const Bytes sent = header(3, 0x01020304, NMBC_PGM_APP_SIGNATURE);
    EXPECT_EQ(Bytes(wire.begin() + 6, wire.end()), Bytes(sent.begin() + 6, sent.end()));
}

// --- Busy and silent ---------------------------------------------------------

TEST_F(BootloaderTest, AFlashWriteKeepsItBusyForItsWriteTime)
{
    enterBootloader();
    fill(pattern(1));
    ASSERT_EQ(send(boot::kWriteBlock, kBlock0), 0);

    EXPECT_EQ(status(), boot::kStatusBusy);
    EXPECT_EQ(send(boot::kReadBlock, kBlock0), kNak) << "no other transfer while busy";
    EXPECT_EQ(write(boot::kUnlockRegister, unlockSequence()), kNak);
    // 9 ms and then 1 ms test the edge: at exactly 10 ms the busy time is over.
    kernel.advanceClock(9ms);
    EXPECT_EQ(status(), boot::kStatusBusy);
    kernel.advanceClock(1ms);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(send(boot::kReadBlock, kBlock0), 0);
}

TEST_F(BootloaderTest, AfterTheSwitchItCanStayBusyAndThenSilentForATime)
{
    // Changed in the live state before the switch, which is when the start times begin to count.
    board.state().bootloader.settings.startBusyMs = 300;
    board.state().bootloader.settings.startNakMs = 100;
    unlock();
    ASSERT_EQ(send(boot::kRunBootloader), 0);

    EXPECT_EQ(readResult(boot::kStatusRegister, 1), kNak) << "silent first";
    EXPECT_EQ(readResult(reg::kInfo, 32), 0) << "the configuration registers still answer";
    kernel.advanceClock(100ms);
    EXPECT_EQ(status(), boot::kStatusBusy);
    EXPECT_EQ(write(boot::kUnlockRegister, unlockSequence()), kNak);
    // Both times run from the switch: silent up to 100 ms, busy up to 300 ms. The busy time is not
    // added after the silence, or the status would still be busy here.
    kernel.advanceClock(200ms);
    EXPECT_EQ(status(), 0);
    unlock();
}

// Counted in status reads, the busy and the silent times last however fast
// or slow the host polls: the clock does not end them.
TEST_F(BootloaderTest, BusyAndSilentTimesCanBeCountedInStatusReads)
{
    // With no write time left, what keeps it busy below is the count of status reads alone.
    board.state().bootloader.settings.writeMs = 0;
    board.state().bootloader.settings.writeBusyPolls = 2;
    board.state().bootloader.settings.startNakPolls = 2;
    unlock();
    ASSERT_EQ(send(boot::kRunBootloader), 0);

    kernel.advanceClock(10s);
    EXPECT_EQ(write(boot::kUnlockRegister, unlockSequence()), kNak) << "silent, and no status read counted yet";
    // Reads that are not acknowledged count too: two are refused and the third is answered. The
    // unlock attempt before them used up none.
    EXPECT_EQ(readResult(boot::kStatusRegister, 1), kNak);
    EXPECT_EQ(readResult(boot::kStatusRegister, 1), kNak);
    EXPECT_EQ(status(), 0);
    unlock();

    fill(pattern(1));
    ASSERT_EQ(send(boot::kWriteBlock, kBlock0), 0);
    kernel.advanceClock(10s);
    EXPECT_EQ(status(), boot::kStatusBusy);
    EXPECT_EQ(send(boot::kReadBlock, kBlock0), kNak) << "no other transfer while busy";
    // The second of the two busy answers; the refused kReadBlock in between did not count as one.
    EXPECT_EQ(status(), boot::kStatusBusy);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(send(boot::kReadBlock, kBlock0), 0);
}

// --- The slave behind the main microcontroller ---------------------------------

class SlaveBootloaderTest : public BootloaderTest
{
protected:
    // After the target is selected, kRunBootloader goes to the slave. The main microcontroller
    // must be in its bootloader and unlocked first, and the tests start with both in their
    // bootloaders and the slave still selected.
    void SetUp() override
    {
        enterBootloader();
        ASSERT_EQ(send(boot::kSelectTarget, 1), 0);
        ASSERT_EQ(send(boot::kRunBootloader), 0);
    }
    Mcu& slave()
    {
        Mcu* slaveMcu = board.slaveMcu();
        // Throwing ends the test with a message, where returning a reference through a null
        // pointer would be undefined.
        if (slaveMcu == nullptr)
        {
            throw std::logic_error("the JASPER has a slave");
        }
        return *slaveMcu;
    }
};

// The slave's own switch does not shut the main microcontroller's gate.
TEST_F(SlaveBootloaderTest, ItsSwitchIsRelayedAndLeavesTheMainUnlocked)
{
    EXPECT_EQ(slave().mode(), kModeBootloader);
    EXPECT_EQ(mcu.mode(), kModeBootloader);
    fill(pattern(2));
    // The block takes two steps: the main microcontroller's buffer is copied to the slave, then
    // kWriteBlock puts it into the slave's flash.
    ASSERT_EQ(send(boot::kSendToSlave, kBlock0), 0);
    EXPECT_EQ(send(boot::kWriteBlock, kBlock0), 0);
    EXPECT_EQ(kernel.traceLines().back(), "boot i2c-1 0x12 slave application invalid");
}

TEST_F(SlaveBootloaderTest, ABlockGoesToTheSlaveThroughCode13)
{
    const Bytes block = pattern(0x51);
    fill(block);
    EXPECT_EQ(send(boot::kWriteBlock, kBlock0), kNak) << "the slave has not received the block";
    ASSERT_EQ(send(boot::kSendToSlave, kBlock0), 0);
    EXPECT_EQ(send(boot::kWriteBlock, kBlock0 + 256), kNak) << "code 2 names the block code 13 sent";
    // The refused address did not discard the block the slave holds, so the right address still
    // works without sending it again.
    ASSERT_EQ(send(boot::kWriteBlock, kBlock0), 0);

    EXPECT_EQ(flash(slaveProgram(), kBlock0), block);
    EXPECT_TRUE(mainProgram().flash.runs().empty());
    EXPECT_FALSE(slaveProgram().valid);
    EXPECT_TRUE(mainProgram().valid);
    // With the slave selected, the status register of the main microcontroller reports the slave's
    // busy time.
    EXPECT_EQ(status(), boot::kStatusBusy) << "the slave's flash write";
    kernel.advanceClock(10ms);

    // Reading runs the other way: the slave loads the block from its flash, kFetchFromSlave brings
    // it into the main buffer, and drain() reads it from there.
    ASSERT_EQ(send(boot::kReadBlock, kBlock0), 0);
    EXPECT_EQ(send(boot::kFetchFromSlave, kBlock0 + 256), kNak) << "code 12 names the block code 1 read";
    ASSERT_EQ(send(boot::kFetchFromSlave, kBlock0), 0);
    EXPECT_EQ(drain(), block);
}

TEST_F(SlaveBootloaderTest, HeaderFusesAndRunGoToTheSlave)
{
    const Bytes block = pattern(0x61);
    fill(block);
    ASSERT_EQ(send(boot::kSendToSlave, kBlock0), 0);
    ASSERT_EQ(send(boot::kWriteBlock, kBlock0), 0);
    // A flash write on the slave also has to run out before the next transfer, here and after the
    // header and the fuses.
    kernel.advanceClock(10ms);
    ASSERT_EQ(write(boot::kHeaderRegister, header(255, 7, NMBC_PGM_APP_SIGNATURE)), 0);
    kernel.advanceClock(10ms);
    // Twelve bytes are six words, and two bytes of 0x33 make 0x3333.
    ASSERT_EQ(write(boot::kFusesRegister, Bytes(12, 0x33)), 0);
    kernel.advanceClock(10ms);
    ASSERT_EQ(send(boot::kLoadHeader), 0);
    EXPECT_EQ(read(boot::kHeaderRegister, 14)[0], 255);

    EXPECT_TRUE(slaveProgram().valid);
    EXPECT_EQ(slaveProgram().header.appStart, 7U);
    EXPECT_THAT(slaveProgram().fuses, Each(0x3333));
    EXPECT_EQ(mainProgram().header, AppHeader{});
    ASSERT_EQ(send(boot::kRunApplication), 0);
    EXPECT_EQ(slave().mode(), kModeApplication);
    EXPECT_EQ(mcu.mode(), kModeBootloader);
    // The selection stays on the slave after the slave has left its bootloader, so the main
    // microcontroller must be selected before it can be told to run its own application.
    ASSERT_EQ(send(boot::kSelectTarget, 0), 0);
    ASSERT_EQ(send(boot::kRunApplication), 0);
    EXPECT_EQ(mcu.mode(), kModeApplication);
}

TEST_F(SlaveBootloaderTest, TheMainsGateGuardsTheRelay)
{
    ASSERT_EQ(write(boot::kUnlockRegister, Bytes(10, 0)), 0);
    fill(pattern(0));
    // The gate guards what lasts, the slave's flash, header and validity; its buffer can be filled
    // while locked.
    ASSERT_EQ(send(boot::kSendToSlave, kBlock0), 0) << "filling the slave's buffer changes nothing";
    EXPECT_EQ(send(boot::kWriteBlock, kBlock0), kNak);
    EXPECT_EQ(send(boot::kInvalidate), kNak);
    EXPECT_EQ(write(boot::kHeaderRegister, header(1, 1, 1)), kNak);
    EXPECT_TRUE(slaveProgram().flash.runs().empty());
}

TEST_F(BootloaderTest, ABoardWithoutSlaveRefusesToSelectOne)
{
    BoardState state = jasper();
    state.slave.reset();
    // A second board on the fixture's kernel, spoken to directly through its microcontroller, so
    // it does not matter that both have the same bus and id.
    Board single(state, kernel);
    Mcu& main = single.mainMcu();
    main.writeRegister(boot::kUnlockRegister, unlockSequence());
    main.writeRegister(boot::kBlockRegister, command(boot::kRunBootloader));

    // The gate is open and the bootloader runs, so the missing slave is what causes the refusals.
    // Target 2 is refused as well.
    EXPECT_EQ(main.writeRegister(boot::kBlockRegister, command(boot::kSelectTarget, 1)), kNak);
    EXPECT_EQ(main.writeRegister(boot::kBlockRegister, command(boot::kSelectTarget, 2)), kNak);
    EXPECT_EQ(main.writeRegister(boot::kBlockRegister, command(boot::kSendToSlave, kBlock0)), kNak);
}

// --- The flash image -----------------------------------------------------------

TEST(FlashImageTest, WritesMergeIntoRunsAndCopiesKeepWhatTheySaw)
{
    FlashImage image;
    EXPECT_TRUE(image.runs().empty());
    // Written before the lower address on purpose: runs come back in address order.
    image.write(0x4200, pattern(1, 16));
    image.write(0x4100, pattern(2, 16));
    const FlashImage before = image;
    // 0x4110 plus 0xF0 is 0x4200, so this fills the gap exactly. The next write ends at 0x4218,
    // which makes the one run 0x118 bytes long.
    image.write(0x4110, pattern(3, 0xF0));  // joins both
    image.write(0x4208, pattern(4, 16));    // past the end: the run grows
    image.write(0x4101, Bytes{0xAB});       // inside

    EXPECT_THAT(image.runs(), ElementsAre(FlashImage::Run{0x4100, 0x118}));
    EXPECT_THAT(before.runs(), ElementsAre(FlashImage::Run{0x4100, 16}, FlashImage::Run{0x4200, 16}));
    const std::string_view hex = image.hexText({0x4100, 0x118});
    // The byte at 0x4101 was replaced by AB; its neighbours are still 2 and 2 + 3 * 2 = 8.
    EXPECT_EQ(hex.substr(0, 6), "02AB08");
    // Two digits a byte, so this is offset 0x108, address 0x4208, where the overlapping write put
    // 4 and 7 over the older bytes.
    EXPECT_EQ(hex.substr(2 * 0x108, 4), "0407");
    EXPECT_EQ(hex.size(), 2U * 0x118);
    Bytes bytes(4);
    before.read(0x41FF, bytes);
    EXPECT_THAT(bytes, ElementsAre(0xFF, 1, 4, 7)) << "erased before the run";
    EXPECT_FALSE(image == before);
    // Two bytes from 0xFFFF would pass the end of the window, and 0x40FF lies one below its start.
    EXPECT_THROW(image.write(0xFFFF, Bytes(2)), std::out_of_range);
    EXPECT_THROW(image.write(0x40FF, Bytes(1)), std::out_of_range);
    // The 16 bytes lie inside the run, but the text is given for a whole run and not for a part of
    // one.
    EXPECT_THROW(image.hexText({0x4100, 16}), std::out_of_range) << "not a run";
    // The stamp changes with the contents: a write of equal bytes returns false and leaves it
    // alone, a single different byte returns true and gives a new one.
    const auto stamp = image.stamp();
    EXPECT_FALSE(image.write(0x4101, Bytes{0xAB, 0x08})) << "what it holds already";
    EXPECT_EQ(image.stamp(), stamp);
    EXPECT_TRUE(image.write(0x4101, Bytes{0xAC}));
    EXPECT_NE(image.stamp(), stamp);
    EXPECT_TRUE(FlashImage() == FlashImage());
}

}  // namespace
}  // namespace nimbosim
