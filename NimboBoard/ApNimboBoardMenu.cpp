// The main menu and the board selection. (The program entry of the same
// module is ApNimboBoard.cpp, compiled into each executable.)
#include <cstdio>

#include "ApNbConfig.h"
#include "ApNbFirmware.h"
#include "ApNbStr.h"
#include "ApNbSupport.h"
#include "ApNbUtility.h"
#include "ApNimboBoard.h"
#include "ApNimboData.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"

// Writes at most 80 bytes, terminator included, so pBuffer must have room for that many.
int_t ApNimboBoardFormatBoardId(int_t /*arg*/, char_t* pBuffer)
{
    std::snprintf(pBuffer, 80, ApNbStrFmtBoardIdTitle, GvApNimboDataBoardId);
    return 0;
}

// With isEnabledFlg at 1 it returns before prompting, leaving the selection alone.
int_t ApNimboBoardSelect(void* /*pArg*/, int_t /*arg*/, bool_t /*upperFlg*/, bool_t isEnabledFlg)
{
    if (isEnabledFlg == 1)
    {
        return 0;
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    char_t prompt[32];
    std::snprintf(prompt, sizeof(prompt), ApNbStrFmtPromptBoardId, AP_NIMBO_BOARD_ID_MAX);
    // Starts from the current id and edits a copy, so a rejected entry such as 16 leaves the
    // global untouched. That matters because the id is added to the base I2C address.
    uint_t boardId = GvApNimboDataBoardId;
    if (ApNimboMenuGetUint(prompt, &boardId) == 1 && boardId > AP_NIMBO_BOARD_ID_MAX)
    {
        ApNimboStdioPrint(ApNimboStrNewLine);
        ApNimboStdioPrintf(ApNbStrFmtErrBoardIdInvalid, AP_NIMBO_BOARD_ID_MAX);
    }
    else
    {
        GvApNimboDataBoardId = boardId;
        ApNimboStdioPrint(ApNimboStrNewLine);
    }
    // Runs after a rejected entry too, and then shows the board that was already selected.
    ApNbSupportDisplayBoardInfo(1, 0);
    return 0;
}

// Passes upperFlg where the command line passes its verbose flag, so 1 gives the same scan as
// option -S.
int_t apNimboBoardScan(void* /*pArg*/, int_t /*arg*/, bool_t upperFlg, bool_t isEnabledFlg)
{
    if (isEnabledFlg == 1)
    {
        return 0;
    }
    ApNbSupportScanForBoards(upperFlg, 0);
    return 0;
}

// The extern declaration in the header gives this const table external linkage but no size, so the
// null row has to stay last to mark the end. Firmware is the one row that names a submenu
// directly; Configuration and Utilities go through action functions.
const NimboMenuEntry_t rootMenu[] = {
    {ApNbStrMainMenuTitle, 0, 0, nullptr, 0, ApNimboMenuTitle(ApNimboBoardFormatBoardId), nullptr},
    {ApNbStrMenuHelpEntry, '?', 0, nullptr, 0, nullptr, nullptr},
    {ApNbStrBoardIdEntry, 'B', 0, nullptr, 0, ApNimboMenuAction(ApNimboBoardSelect), ApNbStrHelpBoardId},
    {ApNbStrMainConfiguration, 'C', 0, nullptr, 0, ApNimboMenuAction(ApNbConfigActionMenu), ApNbStrHelpConfiguration},
    {ApNbStrMainFirmware, 'F', 0, ApNbFirmwareMenu, 0, nullptr, ApNbStrHelpFirmware},
    {ApNbStrMainScan, 'S', 0, nullptr, 0, ApNimboMenuAction(apNimboBoardScan), ApNbStrHelpScanForBoards},
    {ApNbStrMainUtilities, 'U', 0, nullptr, 0, ApNimboMenuAction(ApNbUtilityActionMenu), ApNbStrHelpBoardUtilities},
    {ApNbStrExitEntry, 'X', 0, nullptr, 0, nullptr, ApNbStrHelpExitApp},
    {nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
