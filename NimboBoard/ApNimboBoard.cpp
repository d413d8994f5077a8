// Program entry: the command line, its checks, and the one action it asks for.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ApNbConfig.h"
#include "ApNbData.h"
#include "ApNbFirmware.h"
#include "ApNbStr.h"
#include "ApNbSupport.h"
#include "ApNbVerify.h"
#include "ApNimboBoard.h"
#include "ApNimboBoardSettings.h"
#include "ApNimboData.h"
#include "ApNimboMenu.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"
#include "NimboInfo.h"

namespace
{
// At most nine positional words, the program name included.
constexpr int_t maxArgs = 9;

// A firmware update, verify or invalidate that failed: a script that
// flashes a rack of boards must be able to tell it from one that worked.
constexpr int_t mainExitFirmwareFailed = 3;

// Option state: only ever set, never cleared.
bool_t scanForBoardsFlg = 0;
bool_t scanForBoardsVerboseFlg = 0;
bool_t applyDefaultsFlg = 0;
bool_t verifyConfigFlg = 0;
bool_t displayInfoFlg = 0;
bool_t updateFwFlg = 0;
bool_t verifyFwFlg = 0;
bool_t invalidateFwFlg = 0;
bool_t slaveDeviceFlg = 0;
char_t* pFwFile = nullptr;
char_t* pI2cChannel = nullptr;

inline void mainTitle()
{
    ApNimboStdioPrintf("%s\n", ApNbStrTitle);
    ApNimboStdioPrintf("%s\n", ApNimboStrCopy);
    ApNimboStdioPrintf("%s%s\n\n", ApNbStrSoftVersion, ApNbStrCompileDate);
}

[[noreturn]] void mainUsage()
{
    mainTitle();
    for (const char_t* pLine : ApNbStrUsage)
    {
        ApNimboStdioPrintf("%s\n", pLine);
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    std::exit(1);
}

// The rest of a firmware word after one '=' that follows directly.
char_t* mainWordValue(char_t* pRest) { return *pRest == '=' ? pRest + 1 : pRest; }

// A firmware form "f" + u/v/i + m/s. Returns true when it took the rest of
// the word; false when the letter after the 'f' is to be processed as an
// option letter of its own.
bool mainFirmwareForm(char_t* pForm)
{
    const char_t action = pForm[1];
    const char_t target = pForm[2];
    const bool knownTarget = target == 'm' || target == 's';
    if (action == 'u' && !knownTarget)
    {
        mainUsage();
    }
    if (!knownTarget)
    {
        return false;
    }
    if (target == 's')
    {
        slaveDeviceFlg = 1;
    }
    if (action == 'i')
    {
        invalidateFwFlg = 1;
        return true;
    }
    (action == 'u' ? updateFwFlg : verifyFwFlg) = 1;
    char_t* pName = mainWordValue(pForm + 3);
    if (*pName != 0)
    {
        pFwFile = pName;
    }
    return true;
}

// One option group; pArg points after the '-'.
void mainOptions(char_t* pArg)
{
    char_t* p = pArg;
    while (*p != 0)
    {
        switch (*p)
        {
        case 's':
            scanForBoardsFlg = 1;
            break;
        case 'S':
            scanForBoardsVerboseFlg = 1;
            scanForBoardsFlg = 1;
            break;
        case 'd':
            applyDefaultsFlg = 1;
            break;
        case 'v':
            verifyConfigFlg = 1;
            break;
        case 'i':
            if (std::strncmp(p, "i2c", 3) == 0)
            {
                pI2cChannel = mainWordValue(p + 3);
                return;
            }
            displayInfoFlg = 1;
            break;
        case 'f':
            if (std::strlen(p) >= 3 && (p[1] == 'u' || p[1] == 'v' || p[1] == 'i') && mainFirmwareForm(p))
            {
                return;
            }
            // A lone 'f' is ignored; the letter after it is an option of its own.
            break;
        default:
            mainUsage();
        }
        ++p;
    }
}

// A signed decimal number with leading blanks and trailing text allowed,
// taken as unsigned; false when there is no number or it exceeds max.
bool mainNumberInRange(const char_t* pText, uint_t max, uint_t* pValue)
{
    char_t* pEnd = nullptr;
    errno = 0;
    const long value = std::strtol(pText, &pEnd, 10);
    if (pEnd == pText || errno == ERANGE || value < INT_MIN || value > INT_MAX)
    {
        return false;
    }
    const uint_t number = static_cast<uint_t>(static_cast<int_t>(value));
    if (number > max)
    {
        return false;
    }
    *pValue = number;
    return true;
}

// Ends a bad channel or board-id message and the program.
[[noreturn]] void mainExitBadNumber()
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    std::exit(EINVAL);
}

// The firmware action; returns the exit status.
int_t mainFirmware()
{
    // A board that does not answer, or a slave that is not there, is a
    // firmware action not done: a script flashing a rack must see it fail.
    if (ApNbSupportGetBoardInfo(0, 1) != 0)
    {
        return mainExitFirmwareFailed;
    }
    ApNimboBoardSettings_t& entry = ApNbDataSelectedBoard();
    if (slaveDeviceFlg == 1 && (entry.boardInfo.boardType & NMBC_TYP_WITH_SLAVE) == 0)
    {
        ApNimboStdioPrint(ApNimboStrNewLine);
        ApNimboStdioPrint(ApNbStrErrNoSlave);
        ApNimboStdioPrint(ApNimboStrNewLine);
        return mainExitFirmwareFailed;
    }
    if (slaveDeviceFlg == 1)
    {
        // The slave's action shows the slave's block and needs its type: read
        // it as the menus do. A slave that does not answer leaves its record
        // clear, which the action reports as an unknown type.
        ApNbSupportGetSlaveInfo();
    }
    // Update wins over verify, verify over invalidate.
    int_t action = slaveDeviceFlg == 1 ? AP_NB_FW_INVALID_SLAVE : AP_NB_FW_INVALID_MAIN;
    if (updateFwFlg == 1)
    {
        action = slaveDeviceFlg == 1 ? AP_NB_FW_UPDATE_SLAVE : AP_NB_FW_UPDATE_MAIN;
    }
    else if (verifyFwFlg == 1)
    {
        action = slaveDeviceFlg == 1 ? AP_NB_FW_VERIFY_SLAVE : AP_NB_FW_VERIFY_MAIN;
    }
    return ApNbFirmwareAction(pFwFile, action, 0, 0) == 0 ? 0 : mainExitFirmwareFailed;
}
}  // namespace

int_t main(int_t argc, char_t** argv)
{
    char_t* args[maxArgs + 1] = {};
    int_t numArgs = 0;

    ApNbDataInitialise();
    for (int_t i = 0; i < argc; ++i)
    {
        char_t* pWord = argv[i];
        if (pWord[0] != '-')
        {
            args[numArgs++] = pWord;
        }
        else if (pWord[1] != 0)
        {
            mainOptions(pWord + 1);
        }
        if (numArgs > maxArgs)
        {
            mainUsage();
        }
    }

    if (pI2cChannel != nullptr &&
        !mainNumberInRange(pI2cChannel, AP_NIMBO_I2C_CHANNEL_MAX, &GvApNimboDataI2cChannel))
    {
        ApNimboStdioPrint(ApNimboStrNewLine);
        ApNimboStdioPrintf(ApNbStrErrBadI2cChannel, AP_NIMBO_I2C_CHANNEL_MAX);
        mainExitBadNumber();
    }
    if (numArgs > 1 && !mainNumberInRange(args[1], AP_NIMBO_BOARD_ID_MAX, &GvApNimboDataBoardId))
    {
        ApNimboStdioPrint(ApNimboStrNewLine);
        ApNimboStdioPrintf(ApNbStrErrBadBoardId, AP_NIMBO_BOARD_ID_MAX);
        mainExitBadNumber();
    }

    NimboInfoRead(&GsApNbDataPiInfo);

    int_t status = 0;
    if (scanForBoardsFlg == 1)
    {
        ApNbSupportScanForBoards(scanForBoardsVerboseFlg, 0);
    }
    else if (updateFwFlg == 1 || verifyFwFlg == 1 || invalidateFwFlg == 1)
    {
        status = mainFirmware();
    }
    else if (displayInfoFlg == 1)
    {
        ApNbSupportDisplayBoardInfo(1, 0);
    }
    else if (applyDefaultsFlg == 1)
    {
        ApNbConfigAction(nullptr, AP_NB_CFG_DEFAULTS, 0, 0);
    }
    else if (verifyConfigFlg == 1)
    {
        ApNbVerify(nullptr, 0, 0, 0);
    }
    else if (numArgs == 2)
    {
        ApNbConfigAction(nullptr, AP_NB_CFG_DISPLAY, 0, 0);
    }
    else if (numArgs >= 3)
    {
        if (ApNbSupportGetBoardInfo(0, 1) == 0 && ApNbConfigSettingsGet() == 0 &&
            ApNbConfigSettingsSetValues(numArgs, args) == EINVAL)
        {
            ApNimboStdioPrint(ApNbStrErrBadValues);
        }
        ApNimboStdioPrint(ApNimboStrNewLine);
    }
    else
    {
        ApNbSupportGetBoardInfo(1, 0);
        ApNimboMenuGetMenu(rootMenu);
        ApNimboStdioPrint(ApNimboStrNewLine);
    }
    std::exit(status);
}
