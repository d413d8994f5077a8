/*
 * Reads the type and serial number of the selected board and, where it has one, of its slave, and
 * prints them; it can also try every board id and report which ones answer. The selection is the
 * shared GvApNimboDataBoardId, and results go into the shared board entries, so the printing steps
 * read back what the query just stored. A board is read before its slave, because the type it
 * reports tells whether there is a slave to ask.
 */
#include "ApNbSupport.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "ApNbConfig.h"
#include "ApNbData.h"
#include "ApNbStr.h"
#include "ApNimboBoardSettings.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"

namespace
{
// The main microcontroller wants a moment before it is asked for its slave.
constexpr auto slaveRequestPause = std::chrono::milliseconds(100);

bool apNbSupportHasSlave(uint8_t boardType) { return (boardType & NMBC_TYP_WITH_SLAVE) != 0; }
}  // namespace

int_t ApNbSupportGetSlaveInfo()
{
    std::this_thread::sleep_for(slaveRequestPause);
    return ApNimboBoardSettingsGetSlaveInfo(&ApNbDataSelectedBoard().slaveInfo,
                                            AP_NIMBO_SLAVE_INFO_WAIT_MS);
}

int_t ApNbSupportGetBoardInfo(bool_t slaveAswellFlg, bool_t showErrorFlg)
{
    int_t error = EINVAL;
    // EINVAL stands for an id above the maximum; the entry is looked up only once the id is known
    // to be in range.
    if (GvApNimboDataBoardId <= AP_NIMBO_BOARD_ID_MAX)
    {
        ApNimboBoardSettings_t& entry = ApNbDataSelectedBoard();
        error = ApNimboBoardSettingsGetTypeSN(&entry.boardInfo);
        if (error == 0 && slaveAswellFlg == 1 && apNbSupportHasSlave(entry.boardInfo.boardType))
        {
            error = ApNbSupportGetSlaveInfo();
        }
    }
    if (error != 0 && showErrorFlg == 1)
    {
        ApNimboStdioPrint(ApNimboStrNewLine);
        ApNimboStdioPrint(ApNbStrErrBoardNotFound);
    }
    return error;
}

int_t ApNbSupportDisplayBoardInfo(bool_t slaveAswellFlg, bool_t noLfFlg)
{
    if (ApNbSupportGetBoardInfo(slaveAswellFlg, 1) != 0)
    {
        // ApNbSupportGetBoardInfo was told to show errors, so the message is already out and the
        // caller gets 0 as after a success.
        return 0;
    }
    if (noLfFlg != 1)
    {
        ApNimboStdioPrint(ApNimboStrNewLine);
    }
    ApNimboBoardSettings_t& entry = ApNbDataSelectedBoard();
    ApNimboBoardSettingsPrintSN(&entry.boardInfo);
    if (slaveAswellFlg == 1 && apNbSupportHasSlave(entry.boardInfo.boardType))
    {
        ApNimboBoardSettingsPrintSN(&entry.slaveInfo);
    }
    return 0;
}

void ApNbSupportScanForBoards(bool_t showDetailsFlg, bool_t loadAllSettingsFlg)
{
    const uint_t savedBoardId = GvApNimboDataBoardId;
    bool anyFound = false;
    ApNimboStdioPrint(ApNimboStrNewLine);
    for (uint_t id = 0; id <= AP_NIMBO_BOARD_ID_MAX; ++id)
    {
        // Neither the query nor the settings read takes an id, so the loop moves the shared
        // selection itself. The saved id must go back afterwards, or the user's choice would be
        // lost.
        GvApNimboDataBoardId = id;
        ApNimboBoardSettingsGetTypeSN(&GaApNbDataBoards[id].boardInfo);
        if (GaApNbDataBoards[id].boardInfo.boardFoundFlg != 1)
        {
            continue;
        }
        anyFound = true;
        if (loadAllSettingsFlg == 1)
        {
            ApNbConfigSettingsGet();
        }
        else if (showDetailsFlg == 1)
        {
            ApNimboBoardSettingsPrintSN(&GaApNbDataBoards[id].boardInfo);
        }
        else
        {
            ApNimboStdioPrintf(ApNbStrFmtBoardFound, id);
        }
    }
    if (loadAllSettingsFlg != 1)
    {
        if (!anyFound)
        {
            ApNimboStdioPrint(ApNbStrNoBoardsFound);
            ApNimboStdioPrint(ApNimboStrNewLine);
        }
        else if (showDetailsFlg != 1)
        {
            ApNimboStdioPrint(ApNimboStrNewLine);
        }
    }
    GvApNimboDataBoardId = savedBoardId;
}

const char_t* ApNbSupportGetSlaveFwFile(int_t boardType)
{
    return boardType == (NMBC_TYP_WITH_SLAVE | NMBC_TYP_JASPER) ? ApNbStrSlaveFwFileJasper : nullptr;
}
