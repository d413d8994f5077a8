/*
 * Runs single bootloader operations on a board over I2C, each in a connection of its own. Apart
 * from the unlock, an operation first waits until the bootloader is idle and then sends its
 * command. Reads have further stages: the command makes the bootloader fetch the data, another
 * wait follows, and then the data is collected. Writing a memory block goes the other way, filling
 * the transfer buffer before the command that writes it. Some writes also pause before the
 * connection closes.
 */
#include "NimboBoardProgram.h"

#include "NimboI2cRecord.h"

#include <array>
#include <chrono>
#include <thread>

namespace
{
using std::chrono::milliseconds;

constexpr milliseconds blockWritePause{20};
constexpr milliseconds headerWritePause{50};
constexpr milliseconds fusesWritePause{100};
// Slept after the connection is closed, unlike the three pauses above, which pass while it is
// still open.
constexpr milliseconds invalidatePause{100};

// Opens the connection, runs the steps, pauses (after a failure too, the
// failed open included), closes in every case; the first error wins.
template <typename Steps>
int_t nimboBoardProgramExchange(uint_t i2cChannel, uint16_t i2cAddress, milliseconds pause, Steps steps)
{
    NimboProgramCtrl_t ctrl{};
    int_t error = NimboProgramInitialise(&ctrl, i2cChannel, i2cAddress);
    if (error == 0)
    {
        error = steps(&ctrl);
    }
    if (pause.count() > 0)
    {
        std::this_thread::sleep_for(pause);
    }
    NimboProgramClose(&ctrl);
    return error;
}

// The next step after a successful one: a wait until the bootloader is idle.
int_t nimboBoardProgramThenWait(int_t error, NimboProgramCtrl_t* pCtrl, int_t waitMS)
{
    // The command is evaluated as this function's argument, so it has already run by now; its
    // error is passed on without a wait.
    return error != 0 ? error : NimboProgramWaitBusy(pCtrl, waitMS);
}

// A wait, then one command; the pause before closing lets a write settle.
template <typename Command>
int_t nimboBoardProgramCommand(uint_t i2cChannel, uint16_t i2cAddress, int_t waitMS, Command command,
                               milliseconds pause = milliseconds(0))
{
    // The command is sent only after a successful wait. A failed wait still goes through the pause
    // and the close.
    return nimboBoardProgramExchange(i2cChannel, i2cAddress, pause, [&](NimboProgramCtrl_t* pCtrl) {
        const int_t error = NimboProgramWaitBusy(pCtrl, waitMS);
        return error != 0 ? error : command(pCtrl);
    });
}
}  // namespace

// Sends its bytes without waiting for an idle bootloader first, and so takes no waitMS.
int_t NimboBoardProgramUnlock(uint_t i2cChannel, uint16_t i2cAddress, bool_t relockFlg)
{
    return nimboBoardProgramExchange(i2cChannel, i2cAddress, milliseconds(0), [&](NimboProgramCtrl_t* pCtrl) {
        const std::array<uint8_t, NMBC_PGM_UNLOCK_LENGTH> lock{};
        // Only a flag of exactly 1 selects the relock bytes; any other value sends the unlock
        // sequence. Both have the same length, so one write serves for both.
        const auto& sequence = relockFlg == 1 ? lock : NMBC_PGM_UNLOCK_SEQUENCE;
        return nimboI2cRecordWrite(&pCtrl->i2cCtrl, NMBC_ACT_PGM_UNLOCK, sequence.data(), NMBC_PGM_UNLOCK_LENGTH);
    });
}

int_t NimboBoardProgramRunBoot(uint_t i2cChannel, uint16_t i2cAddress, int_t waitMS)
{
    return nimboBoardProgramCommand(i2cChannel, i2cAddress, waitMS, NimboProgramRunBoot);
}

int_t NimboBoardProgramRunApp(uint_t i2cChannel, uint16_t i2cAddress, int_t waitMS)
{
    return nimboBoardProgramCommand(i2cChannel, i2cAddress, waitMS, NimboProgramRunApp);
}

int_t NimboBoardProgramSelectMaster(uint_t i2cChannel, uint16_t i2cAddress, int_t waitMS)
{
    return nimboBoardProgramCommand(i2cChannel, i2cAddress, waitMS, NimboProgramSetMaster);
}

int_t NimboBoardProgramSelectSlave(uint_t i2cChannel, uint16_t i2cAddress, int_t waitMS)
{
    return nimboBoardProgramCommand(i2cChannel, i2cAddress, waitMS, NimboProgramSetSlave);
}

// The pause follows a failure as well, so the call takes at least 100 ms whatever the result.
int_t NimboBoardProgramInvalidateApp(uint_t i2cChannel, uint16_t i2cAddress, int_t waitMS)
{
    const int_t error = nimboBoardProgramCommand(i2cChannel, i2cAddress, waitMS, NimboProgramInvalidateApp);
    std::this_thread::sleep_for(invalidatePause);  // after closing
    return error;
}

int_t NimboBoardProgramReadAppHeader(uint_t i2cChannel, uint16_t i2cAddress, NimboBcPgmAppHeader_t* pHeader,
                                     int_t waitMS)
{
    return nimboBoardProgramCommand(i2cChannel, i2cAddress, waitMS, [&](NimboProgramCtrl_t* pCtrl) {
        // Order matters: the read command starts the fetch, the wait lets it finish, and only then
        // is the header collected. Collecting earlier could return data from before the fetch.
        const int_t error = nimboBoardProgramThenWait(NimboProgramReadAppHeader(pCtrl), pCtrl, waitMS);
        return error != 0 ? error : NimboProgramGetAppHeader(pCtrl, pHeader);
    });
}

int_t NimboBoardProgramReadConfigFuses(uint_t i2cChannel, uint16_t i2cAddress, NimboBcPgmConfigFuses_t* pConfig,
                                       int_t waitMS)
{
    return nimboBoardProgramCommand(i2cChannel, i2cAddress, waitMS, [&](NimboProgramCtrl_t* pCtrl) {
        // Fetch, wait, collect, as for the header; pConfig is not handed on unless the first two
        // succeed.
        const int_t error = nimboBoardProgramThenWait(NimboProgramReadConfigFuses(pCtrl), pCtrl, waitMS);
        return error != 0 ? error : NimboProgramGetConfigFuses(pCtrl, pConfig);
    });
}

int_t NimboBoardProgramWriteAppHeader(uint_t i2cChannel, uint16_t i2cAddress, const NimboBcPgmAppHeader_t* pHeader,
                                      int_t waitMS)
{
    const auto write = [&](NimboProgramCtrl_t* pCtrl) { return NimboProgramWriteAppHeader(pCtrl, pHeader); };
    // The 50 ms pause runs inside the exchange, before the close. No second wait follows the
    // write, so a return of 0 means that the command was sent without error, not that the
    // bootloader reported idle again.
    return nimboBoardProgramCommand(i2cChannel, i2cAddress, waitMS, write, headerWritePause);
}

int_t NimboBoardProgramWriteConfigFuses(uint_t i2cChannel, uint16_t i2cAddress, const NimboBcPgmConfigFuses_t* pConfig,
                                        int_t waitMS)
{
    const auto write = [&](NimboProgramCtrl_t* pCtrl) { return NimboProgramWriteConfigFuses(pCtrl, pConfig); };
    return nimboBoardProgramCommand(i2cChannel, i2cAddress, waitMS, write, fusesWritePause);
}

// The main microcontroller's block takes two waits, the slave's three, because of the extra
// transfer between fetching and collecting. Each wait is given the full waitMS: with 100, a slave
// read has three waits of 100 and not one budget of 100 for the call.
int_t NimboBoardProgramReadMemoryBlock(uint_t i2cChannel, uint16_t i2cAddress, uint8_t* pData, uint32_t address,
                                       int_t waitMS, bool_t slavePicFlg)
{
    return nimboBoardProgramCommand(i2cChannel, i2cAddress, waitMS, [&](NimboProgramCtrl_t* pCtrl) {
        int_t error = nimboBoardProgramThenWait(NimboProgramReadMemoryBlock(pCtrl, address), pCtrl, waitMS);
        if (error == 0 && slavePicFlg == 1)
        {
            // The slave's block comes into the main microcontroller's buffer.
            error = nimboBoardProgramThenWait(NimboProgramReadMemoryTransfer(pCtrl, address), pCtrl, waitMS);
        }
        return error != 0 ? error : NimboProgramGetXferBlock(pCtrl, pData);
    });
}

// For the main microcontroller the steps are wait, fill buffer, wait, write. For the slave a
// transfer and one more wait come before the write. The first error skips the remaining steps, but
// the 20 ms pause and the close still follow.
int_t NimboBoardProgramWriteMemoryBlock(uint_t i2cChannel, uint16_t i2cAddress, const uint8_t* pData, uint32_t address,
                                        int_t waitMS, bool_t slavePicFlg)
{
    return nimboBoardProgramExchange(i2cChannel, i2cAddress, blockWritePause, [&](NimboProgramCtrl_t* pCtrl) {
        int_t error = NimboProgramWaitBusy(pCtrl, waitMS);
        if (error == 0)
        {
            error = NimboProgramSetXferBlock(pCtrl, pData);
        }
        if (error == 0 && slavePicFlg == 1)
        {
            // The main microcontroller passes its buffer on to the slave.
            error = nimboBoardProgramThenWait(error, pCtrl, waitMS);
            if (error == 0)
            {
                error = NimboProgramWriteMemoryTransfer(pCtrl, address);
            }
        }
        // Shared by both paths: it waits for the buffer fill or for the transfer to the slave,
        // whichever came last. An earlier error passes through unchanged.
        error = nimboBoardProgramThenWait(error, pCtrl, waitMS);
        // The write comes last because it uses what the earlier steps put in the buffer. The slave
        // path gives the same address to the transfer and to this write.
        return error != 0 ? error : NimboProgramWriteMemoryBlock(pCtrl, address);
    });
}
