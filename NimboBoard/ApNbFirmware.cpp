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

// The end of update and verify: the application runs again (the slave's
// first, and the main microcontroller selected again). Its result is the
// last run-application's.
int_t apNbFirmwareRestart(bool_t slavePicFlg)
{
    if (slavePicFlg == 1)
    {
        apNbFirmwareRunApp();
        apNbFirmwarePause(apNbFwRestartPause);
        apNbFirmwareSelectMaster();
    }
    return apNbFirmwareRunApp();
}

// The invalidation, its failure reported.
int_t apNbFirmwareInvalidateApp()
{
    return apNbFirmwareReported(
        NimboBoardProgramInvalidateApp(apNbFirmwareChannel(), ApNimboDataBoardAddress(), apNbFwWaitMs),
        ApNimboStrErrInvalidate);
}

uint_t apNbFirmwareBlocks() { return appLastOffset / NMBC_PGM_BLOCK_SIZE + 1; }

// The image block by block, then the header and the fuses.
int_t apNbFirmwareWriteAll(bool_t slavePicFlg)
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
    int_t error =
        NimboBoardProgramWriteAppHeader(apNbFirmwareChannel(), ApNimboDataBoardAddress(), &appHeaderWrite, apNbFwWaitMs);
    if (apNbFirmwareReported(error, ApNbStrErrPgmHdrFail) != 0)
    {
        return error;
    }
    error = NimboBoardProgramWriteConfigFuses(apNbFirmwareChannel(), ApNimboDataBoardAddress(), &configFusesWrite,
                                              apNbFwWaitMs);
    return apNbFirmwareReported(error, ApNbStrErrPgmCfgFail);
}

// The fuses, the header and the blocks of the image, into the read side.
int_t apNbFirmwareReadAll(bool_t slavePicFlg)
{
    int_t error =
        NimboBoardProgramReadConfigFuses(apNbFirmwareChannel(), ApNimboDataBoardAddress(), &configFusesRead, apNbFwWaitMs);
    if (apNbFirmwareReported(error, ApNbStrErrReadCfgFail) != 0)
    {
        return error;
    }
    error = NimboBoardProgramReadAppHeader(apNbFirmwareChannel(), ApNimboDataBoardAddress(), &appHeaderRead, apNbFwWaitMs);
    if (apNbFirmwareReported(error, ApNbStrErrReadHdrFail) != 0)
    {
        return error;
    }
    for (uint_t block = 0; block < apNbFirmwareBlocks(); ++block)
    {
        const uint_t offset = block * NMBC_PGM_BLOCK_SIZE;
        error = NimboBoardProgramReadMemoryBlock(apNbFirmwareChannel(), ApNimboDataBoardAddress(), programBlock,
                                                 apNbFwAppStart + offset, apNbFwWaitMs, slavePicFlg);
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

// Every byte through the file's last, then the header field by field (the
// file's value first).
int_t apNbFirmwareVerifyAll()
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

// From the first block on, the application on the board is not the one it
// had: a failure then invalidates it and leaves the microcontroller in its
// bootloader, ready for another update, as a failed comparison does.
int_t apNbFirmwareUpdate(const char_t* pFilename, bool_t slavePicFlg)
{
    if (apNbFirmwareGetImage(pFilename) != 0 || apNbFirmwareEnterBoot(slavePicFlg) != 0)
    {
        return apNbFirmwareRestart(slavePicFlg);
    }
    if (apNbFirmwareWriteAll(slavePicFlg) != 0 || apNbFirmwareReadAll(slavePicFlg) != 0 || apNbFirmwareVerifyAll() != 0)
    {
        return apNbFirmwareInvalidateApp();
    }
    return apNbFirmwareRestart(slavePicFlg);
}

// The comparison is reported by its messages only; the application runs
// again in every case.
int_t apNbFirmwareVerify(const char_t* pFilename, bool_t slavePicFlg)
{
    if (apNbFirmwareGetImage(pFilename) == 0 && apNbFirmwareEnterBoot(slavePicFlg) == 0 &&
        apNbFirmwareReadAll(slavePicFlg) == 0)
    {
        apNbFirmwareVerifyAll();
    }
    return apNbFirmwareRestart(slavePicFlg);
}

// The invalidation is sent whatever happened on the way into the
// bootloader. A main microcontroller stays in its bootloader; for a slave
// the main one runs its application again.
int_t apNbFirmwareInvalidate(NimboBcInfoSettings_t* pBoardInfo, bool_t slavePicFlg)
{
    apNbFirmwareSwitchToBoot(slavePicFlg);
    const int_t error = apNbFirmwareInvalidateApp();
    if (slavePicFlg == 1)
    {
        // The main microcontroller runs its application again, whatever
        // became of the slave.
        apNbFirmwareSelectMaster();
        const int_t restartError = apNbFirmwareRunApp();
        if (restartError != 0)
        {
            return restartError;
        }
    }
    if (error != 0)
    {
        return error;  // nothing was invalidated: nothing to report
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
    return 0;
}

typedef int_t (*apNbFirmwareOperation_t)(const char_t* pFilename, bool_t slavePicFlg);

void apNbFirmwareOnMain(apNbFirmwareOperation_t operation, const char_t* pFilename)
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboBoardSettingsPrintSN(&ApNbDataSelectedBoard().boardInfo);
    if (operation(pFilename != nullptr ? pFilename : ApNbStrConfigPicHex, 0) == 0)
    {
        ApNimboStdioPrint(ApNimboStrNewLine);
    }
}

// The slave's default file is the one for the board's type byte, which
// carries the slave bit (a JASPER with its slave, 0x86: "PsuPic.hex").
void apNbFirmwareOnSlave(apNbFirmwareOperation_t operation, const char_t* pFilename)
{
    ApNimboBoardSettings_t& entry = ApNbDataSelectedBoard();
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboBoardSettingsPrintSN(&entry.slaveInfo);
    if (entry.slaveInfo.boardType == NMBC_TYP_NONE)
    {
        ApNimboStdioPrint(ApNimboStrErrUnknownType);
        ApNimboStdioPrint(ApNimboStrNewLine);
        return;
    }
    const char_t* pFile = pFilename != nullptr ? pFilename : ApNbSupportGetSlaveFwFile(entry.boardInfo.boardType);
    if (operation(pFile, 1) == 0)
    {
        ApNimboStdioPrint(ApNimboStrNewLine);
    }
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
    if (apNbFirmwareIsOneOf(arg, AP_NB_FW_UPDATE, AP_NB_FW_UPDATE_ALL, AP_NB_FW_UPDATE_MAIN))
    {
        apNbFirmwareOnMain(apNbFirmwareUpdate, pFilename);
    }
    if (hasSlave && (arg == AP_NB_FW_UPDATE_ALL || arg == AP_NB_FW_UPDATE_SLAVE))
    {
        apNbFirmwareOnSlave(apNbFirmwareUpdate, pFilename);
    }
    if (apNbFirmwareIsOneOf(arg, AP_NB_FW_VERIFY, AP_NB_FW_VERIFY_ALL, AP_NB_FW_VERIFY_MAIN))
    {
        apNbFirmwareOnMain(apNbFirmwareVerify, pFilename);
    }
    if (hasSlave && (arg == AP_NB_FW_VERIFY_ALL || arg == AP_NB_FW_VERIFY_SLAVE))
    {
        apNbFirmwareOnSlave(apNbFirmwareVerify, pFilename);
    }
    if (apNbFirmwareIsOneOf(arg, AP_NB_FW_INVALID, AP_NB_FW_INVALID_ALL, AP_NB_FW_INVALID_MAIN))
    {
        apNbFirmwareInvalidate(&boardInfo, 0);
    }
    if (hasSlave && (arg == AP_NB_FW_INVALID_ALL || arg == AP_NB_FW_INVALID_SLAVE))
    {
        apNbFirmwareInvalidate(&ApNbDataSelectedBoard().slaveInfo, 1);
    }
    apNbFirmwarePause(apNbFwActionPause);
    return 0;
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
