#include "ApNbFirmware.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ApNbData.h"
#include "ApNbStr.h"
#include "ApNbSupport.h"
#include "ApNimboBoard.h"
#include "ApNimboBoardSettings.h"
#include "ApNimboData.h"
#include "ApNimboHexFileBin.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"
#include "NimboBoardProgram.h"
#include "NimboLittleEndian.h"

namespace
{
using std::chrono::milliseconds;

// The application window, the configuration fuses and the reset vector of
// a firmware file.
constexpr uint_t apNbFwAppStart = 0x4100;
constexpr uint_t apNbFwAppEnd = 0xFFFF;
constexpr uint_t apNbFwImageSize = 0x20000;
constexpr uint_t apNbFwFuseStart = 0x300000;
constexpr uint_t apNbFwFuseEnd = 0x30000C;
constexpr uint_t apNbFwResetStart = 0;
constexpr uint_t apNbFwResetEnd = 8;
constexpr uint_t apNbFwResetSize = 8;

// Every board operation waits this long for an idle bootloader.
constexpr int_t apNbFwWaitMs = 2000;
constexpr milliseconds apNbFwBootPause{500};
constexpr milliseconds apNbFwRestartPause{100};
constexpr milliseconds apNbFwActionPause{100};

// The module's state, reused by every operation, so that none allocates.
NimboHexFileConvert_t hexConvertCtrl;
uint8_t programImageWrite[apNbFwImageSize];
uint8_t programImageRead[apNbFwImageSize];
uint8_t programBlock[NMBC_PGM_BLOCK_SIZE];
NimboBcPgmAppHeader_t appHeaderWrite;
NimboBcPgmAppHeader_t appHeaderRead;
NimboBcPgmConfigFuses_t configFusesWrite;
NimboBcPgmConfigFuses_t configFusesRead;
// The offset of the file's last byte in the application window. The blocks
// written and read, and the bytes compared, run through it; appSize (the
// span of the data less one) is what the header and the messages show.
uint_t appLastOffset;

void apNbFirmwarePause(milliseconds pause) { std::this_thread::sleep_for(pause); }

uint_t apNbFirmwareChannel() { return GvApNimboDataI2cChannel; }

bool apNbFirmwareHasSlave() { return (ApNbDataSelectedBoard().boardInfo.boardType & NMBC_TYP_WITH_SLAVE) != 0; }

// The fuse bytes from 0x300000; bytes the file does not give keep the
// earlier load's value.
int_t apNbFirmwareGetFuses()
{
    uint8_t bytes[NMBC_LEN_PGM_CONFIG];
    for (uint_t i = 0; i < NMBC_PGM_CONFIG_WORDS; ++i)
    {
        bytes[2 * i] = static_cast<uint8_t>(configFusesWrite.configFuses[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(configFusesWrite.configFuses[i] >> 8);
    }
    const int_t error =
        ApNimboHexFileBinGetData(&hexConvertCtrl, bytes, apNbFwFuseStart, apNbFwFuseEnd, NMBC_LEN_PGM_CONFIG);
    if (error != 0)
    {
        return error;
    }
    for (uint_t i = 0; i < NMBC_PGM_CONFIG_WORDS; ++i)
    {
        configFusesWrite.configFuses[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return 0;
}

// appStart from the reset vector at address 0; bytes the file does not give
// are erased flash, 0xFF.
int_t apNbFirmwareGetResetVector()
{
    uint8_t bytes[apNbFwResetSize];
    std::memset(bytes, 0xFF, sizeof(bytes));
    const int_t error =
        ApNimboHexFileBinGetData(&hexConvertCtrl, bytes, apNbFwResetStart, apNbFwResetEnd, apNbFwResetSize);
    if (error == 0)
    {
        appHeaderWrite.appStart =
            bytes[0] == 0 && bytes[1] == 0 ? NimboLeGet32(&bytes[2]) : NimboLeGet32(bytes);
    }
    return error;
}

// Loads the firmware file into programImageWrite, configFusesWrite and
// appHeaderWrite. A file with nothing for the application window is bad
// data (ENODATA): nothing is sent to the board for it.
int_t apNbFirmwareGetImage(const char_t* pFilename)
{
    ApNimboHexFileBinConstruct(&hexConvertCtrl);
    if (pFilename == nullptr)
    {
        const ApNimboBoardSettings_t& entry = ApNbDataSelectedBoard();
        std::fprintf(stderr, ApNbStrErrNoSlaveFwFile, ApNimboBoardSettingsTypeName(entry.slaveInfo.boardType),
                     ApNimboBoardSettingsTypeName(entry.boardInfo.boardType));
        return ENOENT;
    }
    int_t error = ApNimboHexFileBinOpenFile(&hexConvertCtrl, pFilename);
    if (error != 0)
    {
        std::fprintf(stderr, ApNbStrErrOpenHexFile, pFilename);
        ApNimboHexFileBinDestroy(&hexConvertCtrl);
        return error;
    }
    std::memset(programImageWrite, 0xFF, sizeof(programImageWrite));
    error = ApNimboHexFileBinGetData(&hexConvertCtrl, programImageWrite, apNbFwAppStart, apNbFwAppEnd, apNbFwImageSize);
    if (error == 0 && hexConvertCtrl.bytesToXfer == 0)
    {
        error = ENODATA;
    }
    if (error == 0)
    {
        appHeaderWrite = {};
        appHeaderWrite.appSize = hexConvertCtrl.lastAddress - hexConvertCtrl.firstAddress;
        appHeaderWrite.appSignature = NMBC_PGM_APP_SIGNATURE;
        appLastOffset = hexConvertCtrl.lastAddress - apNbFwAppStart;
        error = apNbFirmwareGetFuses();
    }
    if (error == 0)
    {
        error = apNbFirmwareGetResetVector();
    }
    if (error != 0)
    {
        std::fprintf(stderr, ApNbStrErrGettingHexData, std::strerror(error));
        ApNimboHexFileBinDestroy(&hexConvertCtrl);
        return error;
    }
    ApNimboHexFileBinGetInformation(&hexConvertCtrl);
    ApNimboHexFileBinCloseFile(&hexConvertCtrl);
    ApNimboHexFileBinDestroy(&hexConvertCtrl);
    return 0;
}

// A failed step's error line on standard error: pFormat with the system text
// of error. Returns error.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // the formats are the constants of ApNbStr and ApNimboStr
int_t apNbFirmwareReported(int_t error, const char_t* pFormat)
{
    if (error != 0)
    {
        std::fprintf(stderr, pFormat, std::strerror(error));
    }
    return error;
}
#pragma GCC diagnostic pop

int_t apNbFirmwareUnlock()
{
    return apNbFirmwareReported(NimboBoardProgramUnlock(apNbFirmwareChannel(), ApNimboDataBoardAddress(), 0),
                                ApNimboStrErrUnlockBoard);
}

// The switch into the bootloader, then the 500 ms it takes (after a failure too).
int_t apNbFirmwareRunBoot()
{
    const int_t error = apNbFirmwareReported(
        NimboBoardProgramRunBoot(apNbFirmwareChannel(), ApNimboDataBoardAddress(), apNbFwWaitMs), ApNbStrErrPgmBoot);
    apNbFirmwarePause(apNbFwBootPause);
    return error;
}

int_t apNbFirmwareSelectSlave()
{
    return apNbFirmwareReported(
        NimboBoardProgramSelectSlave(apNbFirmwareChannel(), ApNimboDataBoardAddress(), apNbFwWaitMs),
        ApNimboStrErrSetSlaveBoard);
}

int_t apNbFirmwareSelectMaster()
{
    return apNbFirmwareReported(
        NimboBoardProgramSelectMaster(apNbFirmwareChannel(), ApNimboDataBoardAddress(), apNbFwWaitMs),
        ApNimboStrErrSetMasterBoard);
}

int_t apNbFirmwareRunApp()
{
    return apNbFirmwareReported(NimboBoardProgramRunApp(apNbFirmwareChannel(), ApNimboDataBoardAddress(), apNbFwWaitMs),
                                ApNbStrErrRestartApp);
}

// Unlock, the switch into the bootloader, unlock again and, for the slave,
// its selection and its own switch; the first failure, reported, ends it.
int_t apNbFirmwareSwitchToBoot(bool_t slavePicFlg)
{
    int_t error = apNbFirmwareUnlock();
    if (error == 0)
    {
        error = apNbFirmwareRunBoot();
    }
    if (error == 0)
    {
        error = apNbFirmwareUnlock();
    }
    if (error == 0 && slavePicFlg == 1)
    {
        error = apNbFirmwareSelectSlave();
        if (error == 0)
        {
            error = apNbFirmwareRunBoot();
        }
    }
    return error;
}

// The opening of update and verify: into the bootloader, then the file's
// information line.
int_t apNbFirmwareEnterBoot(bool_t slavePicFlg)
{
    const int_t error = apNbFirmwareSwitchToBoot(slavePicFlg);
    if (error == 0 && hexConvertCtrl.iBuffer[0] != 0)
    {
        ApNimboStdioPrintf(ApNbStrFmtHexInformation, hexConvertCtrl.iBuffer);
    }
    return error;
}

// What an operation did. result is what it returns to the action (the
// restart's or the invalidation's, which decides the closing new line);
// failedFlg whether it did not do what it was asked, whatever result says.
struct apNbFirmwareOutcome_t
{
    int_t result;
    bool failedFlg;
};

// The end of update and verify: the application runs again (the slave's
// first, and the main microcontroller selected again). Its result is the
// last run-application's; it failed when any of its steps did.
apNbFirmwareOutcome_t apNbFirmwareRestart(bool_t slavePicFlg)
{
    bool failedFlg = false;
    if (slavePicFlg == 1)
    {
        failedFlg = apNbFirmwareRunApp() != 0;
        apNbFirmwarePause(apNbFwRestartPause);
        failedFlg = apNbFirmwareSelectMaster() != 0 || failedFlg;
    }
    const int_t result = apNbFirmwareRunApp();
    return {result, failedFlg || result != 0};
}

// The invalidation, its failure reported.
int_t apNbFirmwareInvalidateApp()
{
    return apNbFirmwareReported(
        NimboBoardProgramInvalidateApp(apNbFirmwareChannel(), ApNimboDataBoardAddress(), apNbFwWaitMs),
        ApNimboStrErrInvalidate);
}

constexpr uint_t apNbFwInvalidateTries = 3;

// A failed update's last word. The board may still hold a valid header of
// an earlier image over blocks of this one, so the invalidation is tried
// again (each try first waits for an idle bootloader); one that never
// succeeds is not left for the user to guess.
int_t apNbFirmwareInvalidateAfterFailure(bool_t slavePicFlg)
{
    int_t error = 0;
    for (uint_t attempt = 0; attempt < apNbFwInvalidateTries; ++attempt)
    {
        error = NimboBoardProgramInvalidateApp(apNbFirmwareChannel(), ApNimboDataBoardAddress(), apNbFwWaitMs);
        if (error == 0)
        {
            return 0;
        }
    }
    apNbFirmwareReported(error, ApNimboStrErrInvalidate);
    std::fprintf(stderr, ApNbStrWarnNotInvalidated, GvApNimboDataBoardId,
                 slavePicFlg == 1 ? ApNbStrMcuSlave : ApNbStrMcuMain);
    return error;
}

uint_t apNbFirmwareBlocks() { return appLastOffset / NMBC_PGM_BLOCK_SIZE + 1; }

// The image block by block.
int_t apNbFirmwareWriteBlocks(bool_t slavePicFlg)
{
    for (uint_t block = 0; block < apNbFirmwareBlocks(); ++block)
    {
        const uint_t offset = block * NMBC_PGM_BLOCK_SIZE;
        std::memcpy(programBlock, &programImageWrite[offset], NMBC_PGM_BLOCK_SIZE);
        const int_t error =
            NimboBoardProgramWriteMemoryBlock(apNbFirmwareChannel(), ApNimboDataBoardAddress(), programBlock,
                                              apNbFwAppStart + offset, apNbFwWaitMs, slavePicFlg);
        if (error != 0)
        {
            std::fprintf(stderr, ApNbStrErrPgmFail, apNbFwAppStart + offset, std::strerror(error));
            ApNimboStdioPrint(ApNimboStrNewLine);
            return error;
        }
        ApNimboStdioPrintf(ApNbStrPgmBytes, offset);
        ApNimboStdioFlush();
    }
    ApNimboStdioPrintf(ApNbStrPgmBytes, appHeaderWrite.appSize);
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}

// A read or write of the header or the fuses, its failure reported.
template <typename Operation, typename Record>
int_t apNbFirmwareRecord(Operation operation, Record* pRecord, const char_t* pFormat)
{
    return apNbFirmwareReported(operation(apNbFirmwareChannel(), ApNimboDataBoardAddress(), pRecord, apNbFwWaitMs),
                                pFormat);
}

int_t apNbFirmwareWriteFuses()
{
    return apNbFirmwareRecord(NimboBoardProgramWriteConfigFuses, &configFusesWrite, ApNbStrErrPgmCfgFail);
}

int_t apNbFirmwareWriteHeader()
{
    return apNbFirmwareRecord(NimboBoardProgramWriteAppHeader, &appHeaderWrite, ApNbStrErrPgmHdrFail);
}

int_t apNbFirmwareReadFuses()
{
    return apNbFirmwareRecord(NimboBoardProgramReadConfigFuses, &configFusesRead, ApNbStrErrReadCfgFail);
}

int_t apNbFirmwareReadHeader()
{
    return apNbFirmwareRecord(NimboBoardProgramReadAppHeader, &appHeaderRead, ApNbStrErrReadHdrFail);
}

// The blocks of the image, into the read side.
int_t apNbFirmwareReadBlocks(bool_t slavePicFlg)
{
    for (uint_t block = 0; block < apNbFirmwareBlocks(); ++block)
    {
        const uint_t offset = block * NMBC_PGM_BLOCK_SIZE;
        const int_t error = NimboBoardProgramReadMemoryBlock(apNbFirmwareChannel(), ApNimboDataBoardAddress(),
                                                             programBlock, apNbFwAppStart + offset, apNbFwWaitMs,
                                                             slavePicFlg);
        if (error != 0)
        {
            std::fprintf(stderr, ApNbStrErrReadFail, apNbFwAppStart + offset, std::strerror(error));
            ApNimboStdioPrint(ApNimboStrNewLine);
            return error;
        }
        std::memcpy(&programImageRead[offset], programBlock, NMBC_PGM_BLOCK_SIZE);
        ApNimboStdioPrintf(ApNbStrReadBytes, offset);
        ApNimboStdioFlush();
    }
    ApNimboStdioPrintf(ApNbStrReadBytes, appHeaderWrite.appSize);
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}

// The fuses, the header and the blocks of the image, into the read side.
int_t apNbFirmwareReadAll(bool_t slavePicFlg)
{
    int_t error = apNbFirmwareReadFuses();
    if (error == 0)
    {
        error = apNbFirmwareReadHeader();
    }
    return error != 0 ? error : apNbFirmwareReadBlocks(slavePicFlg);
}

// Every byte through the file's last; the first difference is reported.
int_t apNbFirmwareCompareBlocks()
{
    for (uint_t offset = 0; offset <= appLastOffset; ++offset)
    {
        if (programImageRead[offset] != programImageWrite[offset])
        {
            std::fprintf(stderr, ApNbStrErrVerifyFail, apNbFwAppStart + offset, uint_t{programImageWrite[offset]},
                         uint_t{programImageRead[offset]});
            return EINVAL;
        }
    }
    return 0;
}

// The fuse words as written against those read back; the first difference
// is reported with its address.
int_t apNbFirmwareCompareFuses()
{
    for (uint_t i = 0; i < NMBC_PGM_CONFIG_WORDS; ++i)
    {
        if (configFusesRead.configFuses[i] != configFusesWrite.configFuses[i])
        {
            std::fprintf(stderr, ApNbStrErrVerifyCfg, apNbFwFuseStart + 2 * i, uint_t{configFusesWrite.configFuses[i]},
                         uint_t{configFusesRead.configFuses[i]});
            return EINVAL;
        }
    }
    return 0;
}

// The bytes-verified line, then the header field by field (the file's value
// first), a line for every field that differs.
int_t apNbFirmwareCompareHeader()
{
    ApNimboStdioPrintf(ApNbStrPgmVerify, appHeaderWrite.appSize);
    bool sameFlg = true;
    if (appHeaderWrite.appSize != appHeaderRead.appSize)
    {
        std::fprintf(stderr, ApNbStrErrVerifyHdrSize, appHeaderWrite.appSize, appHeaderRead.appSize);
        sameFlg = false;
    }
    if (appHeaderWrite.appCrc != appHeaderRead.appCrc)
    {
        std::fprintf(stderr, ApNbStrErrVerifyHdrCrc, uint_t{appHeaderWrite.appCrc}, uint_t{appHeaderRead.appCrc});
        sameFlg = false;
    }
    if (appHeaderWrite.appStart != appHeaderRead.appStart)
    {
        std::fprintf(stderr, ApNbStrErrVerifyHdrStart, appHeaderWrite.appStart, appHeaderRead.appStart);
        sameFlg = false;
    }
    if (appHeaderWrite.appSignature != appHeaderRead.appSignature)
    {
        std::fprintf(stderr, ApNbStrErrVerifyHdrSig, appHeaderWrite.appSignature, appHeaderRead.appSignature);
        sameFlg = false;
    }
    return sameFlg ? 0 : EINVAL;
}

int_t apNbFirmwareVerifyAll()
{
    const int_t error = apNbFirmwareCompareBlocks();
    return error != 0 ? error : apNbFirmwareCompareHeader();
}

// The header carries the signature that lets the bootloader start the
// application, so it is the commit point: written only once the blocks and
// the fuses are on the board and read back equal to the file's, and read
// back itself. Stopped at any moment before, the board holds an application
// its bootloader will not start.
int_t apNbFirmwareWriteVerified(bool_t slavePicFlg)
{
    int_t error = apNbFirmwareWriteBlocks(slavePicFlg);
    if (error == 0)
    {
        error = apNbFirmwareWriteFuses();
    }
    if (error == 0)
    {
        error = apNbFirmwareReadFuses();
    }
    if (error == 0)
    {
        error = apNbFirmwareReadBlocks(slavePicFlg);
    }
    if (error == 0)
    {
        error = apNbFirmwareCompareBlocks();
    }
    if (error == 0)
    {
        error = apNbFirmwareCompareFuses();
    }
    if (error == 0)
    {
        error = apNbFirmwareWriteHeader();
    }
    if (error == 0)
    {
        error = apNbFirmwareReadHeader();
    }
    return error != 0 ? error : apNbFirmwareCompareHeader();
}

// The restart that ends an operation; failed when the operation failed
// before it or when the restart fails.
apNbFirmwareOutcome_t apNbFirmwareRestartAfter(int_t error, bool_t slavePicFlg)
{
    apNbFirmwareOutcome_t outcome = apNbFirmwareRestart(slavePicFlg);
    outcome.failedFlg = outcome.failedFlg || error != 0;
    return outcome;
}

// From the first block on, the application on the board is not the one it
// had: a failure then invalidates it and leaves the microcontroller in its
// bootloader, ready for another update, as a failed comparison does.
apNbFirmwareOutcome_t apNbFirmwareUpdate(const char_t* pFilename, bool_t slavePicFlg)
{
    int_t error = apNbFirmwareGetImage(pFilename);
    if (error == 0)
    {
        error = apNbFirmwareEnterBoot(slavePicFlg);
    }
    if (error != 0)
    {
        return apNbFirmwareRestartAfter(error, slavePicFlg);
    }
    if (apNbFirmwareWriteVerified(slavePicFlg) != 0)
    {
        return {apNbFirmwareInvalidateAfterFailure(slavePicFlg), true};
    }
    return apNbFirmwareRestartAfter(0, slavePicFlg);
}

// The application runs again in every case; a difference fails the verify.
apNbFirmwareOutcome_t apNbFirmwareVerify(const char_t* pFilename, bool_t slavePicFlg)
{
    int_t error = apNbFirmwareGetImage(pFilename);
    if (error == 0)
    {
        error = apNbFirmwareEnterBoot(slavePicFlg);
    }
    if (error == 0)
    {
        error = apNbFirmwareReadAll(slavePicFlg);
    }
    if (error == 0)
    {
        error = apNbFirmwareVerifyAll();
    }
    return apNbFirmwareRestartAfter(error, slavePicFlg);
}

// A main microcontroller is sent the invalidation whatever happened on the
// way into its bootloader (it can only take it there), and stays in its
// bootloader. For a slave the invalidation goes out only once the slave is
// selected and in its bootloader: sent after a failed step, it would reach
// the main microcontroller. Either way the main one runs its application
// again.
apNbFirmwareOutcome_t apNbFirmwareInvalidate(NimboBcInfoSettings_t* pBoardInfo, bool_t slavePicFlg)
{
    const int_t switchError = apNbFirmwareSwitchToBoot(slavePicFlg);
    if (slavePicFlg == 1 && switchError != 0)
    {
        apNbFirmwareRestart(slavePicFlg);
        return {switchError, true};
    }
    const int_t error = apNbFirmwareInvalidateApp();
    if (slavePicFlg == 1)
    {
        apNbFirmwareSelectMaster();
        const int_t restartError = apNbFirmwareRunApp();
        if (restartError != 0)
        {
            return {restartError, true};
        }
    }
    if (error != 0)
    {
        return {error, true};  // nothing was invalidated: nothing to report
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrintf(ApNimboStrFmtNimboBrd, GvApNimboDataBoardId, ApNimboStrBoardInvalidate);
    if (slavePicFlg == 1)
    {
        apNbFirmwarePause(apNbFwBootPause);
        ApNimboBoardSettingsGetSlaveInfo(pBoardInfo, AP_NIMBO_SLAVE_INFO_WAIT_MS);
    }
    else
    {
        ApNimboBoardSettingsGetTypeSN(pBoardInfo);
    }
    ApNimboBoardSettingsPrintSN(pBoardInfo);
    return {0, false};
}

typedef apNbFirmwareOutcome_t (*apNbFirmwareOperation_t)(const char_t* pFilename, bool_t slavePicFlg);

// Each returns whether the operation failed.
bool apNbFirmwareOnMain(apNbFirmwareOperation_t operation, const char_t* pFilename)
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboBoardSettingsPrintSN(&ApNbDataSelectedBoard().boardInfo);
    const apNbFirmwareOutcome_t outcome = operation(pFilename != nullptr ? pFilename : ApNbStrConfigPicHex, 0);
    if (outcome.result == 0)
    {
        ApNimboStdioPrint(ApNimboStrNewLine);
    }
    return outcome.failedFlg;
}

// The slave's default file is the one for the board's type byte, which
// carries the slave bit (a JASPER with its slave, 0x86: "PsuPic.hex").
bool apNbFirmwareOnSlave(apNbFirmwareOperation_t operation, const char_t* pFilename)
{
    ApNimboBoardSettings_t& entry = ApNbDataSelectedBoard();
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboBoardSettingsPrintSN(&entry.slaveInfo);
    if (entry.slaveInfo.boardType == NMBC_TYP_NONE)
    {
        ApNimboStdioPrint(ApNimboStrErrUnknownType);
        ApNimboStdioPrint(ApNimboStrNewLine);
        return true;
    }
    const char_t* pFile = pFilename != nullptr ? pFilename : ApNbSupportGetSlaveFwFile(entry.boardInfo.boardType);
    const apNbFirmwareOutcome_t outcome = operation(pFile, 1);
    if (outcome.result == 0)
    {
        ApNimboStdioPrint(ApNimboStrNewLine);
    }
    return outcome.failedFlg;
}

bool apNbFirmwareIsOneOf(int_t arg, int_t first, int_t second, int_t third)
{
    return arg == first || arg == second || arg == third;
}
}  // namespace

int_t ApNbFirmwareAction(void* pArg, int_t arg, bool_t /*upperFlg*/, bool_t isEnabledFlg)
{
    const bool hasSlave = apNbFirmwareHasSlave();
    if (isEnabledFlg == 1)
    {
        if (arg < 0 || arg >= AP_NB_FW_MAX)
        {
            return 0;
        }
        // The entries of a board without a slave, and those of a board with one.
        const bool plainFlg = apNbFirmwareIsOneOf(arg, AP_NB_FW_INVALID, AP_NB_FW_UPDATE, AP_NB_FW_VERIFY);
        return plainFlg == hasSlave ? AP_NIMBO_MENU_HIDE : 0;
    }
    NimboBcInfoSettings_t& boardInfo = ApNbDataSelectedBoard().boardInfo;
    const uint_t type = ApNbDataSelectedType();
    if (!ApNbDataTypeKnown(type))
    {
        ApNimboStdioPrint(ApNimboStrErrUnknownType);
        return EINVAL;
    }
    const char_t* pFilename = static_cast<const char_t*>(pArg);
    bool failedFlg = false;
    if (apNbFirmwareIsOneOf(arg, AP_NB_FW_UPDATE, AP_NB_FW_UPDATE_ALL, AP_NB_FW_UPDATE_MAIN))
    {
        failedFlg |= apNbFirmwareOnMain(apNbFirmwareUpdate, pFilename);
    }
    if (hasSlave && (arg == AP_NB_FW_UPDATE_ALL || arg == AP_NB_FW_UPDATE_SLAVE))
    {
        failedFlg |= apNbFirmwareOnSlave(apNbFirmwareUpdate, pFilename);
    }
    if (apNbFirmwareIsOneOf(arg, AP_NB_FW_VERIFY, AP_NB_FW_VERIFY_ALL, AP_NB_FW_VERIFY_MAIN))
    {
        failedFlg |= apNbFirmwareOnMain(apNbFirmwareVerify, pFilename);
    }
    if (hasSlave && (arg == AP_NB_FW_VERIFY_ALL || arg == AP_NB_FW_VERIFY_SLAVE))
    {
        failedFlg |= apNbFirmwareOnSlave(apNbFirmwareVerify, pFilename);
    }
    if (apNbFirmwareIsOneOf(arg, AP_NB_FW_INVALID, AP_NB_FW_INVALID_ALL, AP_NB_FW_INVALID_MAIN))
    {
        failedFlg |= apNbFirmwareInvalidate(&boardInfo, 0).failedFlg;
    }
    if (hasSlave && (arg == AP_NB_FW_INVALID_ALL || arg == AP_NB_FW_INVALID_SLAVE))
    {
        failedFlg |= apNbFirmwareInvalidate(&ApNbDataSelectedBoard().slaveInfo, 1).failedFlg;
    }
    apNbFirmwarePause(apNbFwActionPause);
    return failedFlg ? EIO : 0;
}

const NimboMenuEntry_t ApNbFirmwareMenu[] = {
    {ApNbStrFirmwareMenuTitle, 0, 0, nullptr, 0, ApNimboMenuTitle(ApNimboBoardFormatBoardId), nullptr},
    {ApNbStrMenuHelpEntry, '?', 0, nullptr, 0, nullptr, nullptr},
    {ApNbStrBoardIdEntry, 'B', 0, nullptr, 0, ApNimboMenuAction(ApNimboBoardSelect), ApNbStrHelpBoardId},
    {ApNbStrFwInvalidate, 'I', 1, nullptr, AP_NB_FW_INVALID, ApNimboMenuAction(ApNbFirmwareAction),
     ApNbStrHelpInvalidate},
    {ApNbStrFwInvalidateAll, 'I', 1, nullptr, AP_NB_FW_INVALID_ALL, ApNimboMenuAction(ApNbFirmwareAction),
     ApNbStrHelpInvalidateAll},
    {ApNbStrFwInvalidateMain, 'J', 1, nullptr, AP_NB_FW_INVALID_MAIN, ApNimboMenuAction(ApNbFirmwareAction),
     ApNbStrHelpInvalidateMain},
    {ApNbStrFwInvalidateSlave, 'K', 1, nullptr, AP_NB_FW_INVALID_SLAVE, ApNimboMenuAction(ApNbFirmwareAction),
     ApNbStrHelpInvalidateSlave},
    {ApNbStrFwUpdateMain, 'M', 1, nullptr, AP_NB_FW_UPDATE_MAIN, ApNimboMenuAction(ApNbFirmwareAction),
     ApNbStrHelpUpdateMain},
    {ApNbStrFwVerifyMain, 'O', 1, nullptr, AP_NB_FW_VERIFY_MAIN, ApNimboMenuAction(ApNbFirmwareAction),
     ApNbStrHelpVerifyMain},
    {ApNbStrFwUpdateSlave, 'S', 1, nullptr, AP_NB_FW_UPDATE_SLAVE, ApNimboMenuAction(ApNbFirmwareAction),
     ApNbStrHelpUpdateSlave},
    {ApNbStrFwVerifySlave, 'T', 1, nullptr, AP_NB_FW_VERIFY_SLAVE, ApNimboMenuAction(ApNbFirmwareAction),
     ApNbStrHelpVerifySlave},
    {ApNbStrFwUpdate, 'U', 1, nullptr, AP_NB_FW_UPDATE, ApNimboMenuAction(ApNbFirmwareAction), ApNbStrHelpUpdate},
    {ApNbStrFwUpdateAll, 'U', 1, nullptr, AP_NB_FW_UPDATE_ALL, ApNimboMenuAction(ApNbFirmwareAction),
     ApNbStrHelpUpdateAll},
    {ApNbStrFwVerify, 'V', 1, nullptr, AP_NB_FW_VERIFY, ApNimboMenuAction(ApNbFirmwareAction), ApNbStrHelpVerify},
    {ApNbStrFwVerifyAll, 'V', 1, nullptr, AP_NB_FW_VERIFY_ALL, ApNimboMenuAction(ApNbFirmwareAction),
     ApNbStrHelpVerifyAll},
    {ApNbStrExitEntry, 'X', 0, nullptr, 0, nullptr, ApNbStrHelpExit},
    {nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
