/*
 * Scans for boards, writes the factory defaults to those found and then gives their chip selects a
 * sub-address, so that boards sharing an SPI bus can be told apart. The board count fixes how many
 * address lines are decoded, and a counter that advances with each finished board supplies the
 * sub-address. The defaults must come first, because the chip-select step edits the entry they
 * leave in the board table and writes it back.
 */
#include "ApNbAutoAssign.h"

#include <cerrno>

#include "ApNbConfig.h"
#include "ApNbConfigInternal.h"
#include "ApNbStr.h"
#include "ApNbSupport.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"
#include "NimboBoardConfig.h"

namespace
{
// The address lines every board decodes, by the number of boards.
uint_t apNbAutoAssignLines(uint_t numBoards)
{
    // Enough lines are decoded to number every board: three boards give 0x03, lines A0 and A1,
    // which cover sub-addresses 0 to 3.
    return numBoards <= 1 ? 0x00 : numBoards == 2 ? 0x01 : numBoards <= 4 ? 0x03 : numBoards <= 8 ? 0x07 : 0x0F;
}

// Moves one chip select to the sub-address; false when the write failed.
bool apNbAutoAssignCe(uint_t boardId, uint_t ce, NimboBcCeSettings_t& settings, uint_t addrUsed, int_t j)
{
    // A disabled chip select stays off, and a lone board needs no address; both count as success
    // without a write.
    if ((settings.ceDecodeUsed & AP_NB_CE_SOURCE) == 0 || addrUsed == 0)
    {
        return true;
    }
    settings.ceDecodeUsed = static_cast<uint8_t>(settings.ceDecodeUsed | addrUsed);
    // Bit k is the level line Ak must have: with j 2 and mask 0x03 the chip select gains A1 high.
    settings.ceDecodePol = static_cast<uint8_t>(settings.ceDecodePol | static_cast<uint_t>(j));
    const uint16_t address = static_cast<uint16_t>(GvApNimboDataBaseI2cAddress + boardId);
    const int_t error = ce == 0 ? NimboBoardConfigSetCe0(GvApNimboDataI2cChannel, address, &settings)
                                : NimboBoardConfigSetCe1(GvApNimboDataI2cChannel, address, &settings);
    if (error != 0)
    {
        ApNimboStdioPrintf(ce == 0 ? ApNbStrFmtErrAssignCe0 : ApNbStrFmtErrAssignCe1, boardId);
        ApNimboStdioPrint(ApNimboStrNewLine);
        return false;
    }
    const uint_t j2 = 2u * static_cast<uint_t>(j);
    if (ce == 0)
    {
        ApNimboStdioPrintf(ApNbStrFmtAssignedCe0, boardId, static_cast<uint_t>(j), j2);
    }
    else
    {
        ApNimboStdioPrintf(ApNbStrFmtAssignedCe1, boardId, static_cast<uint_t>(j), j2 + 1);
    }
    return true;
}
}  // namespace

int_t ApNbAutoAssign(void* /*pArg*/, int_t /*arg*/, bool_t /*upperFlg*/, bool_t isEnabledFlg)
{
    if (isEnabledFlg == 1)
    {
        return 0;
    }
    const uint_t saveBoardId = GvApNimboDataBoardId;
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrint(ApNbStrScanning);
    ApNbSupportScanForBoards(0, 1);

    uint_t numBoards = 0;
    for (const auto& entry : GaApNbDataBoards)
    {
        numBoards += entry.boardInfo.boardFoundFlg == 1 ? 1 : 0;
    }
    if (numBoards == 0)
    {
        ApNimboStdioPrint(ApNbStrNoBoardsToConfigure);
        ApNimboStdioPrint(ApNimboStrNewLine);
        return 0;
    }
    const uint_t addrUsed = apNbAutoAssignLines(numBoards);
    ApNimboStdioPrintf(ApNbStrFmtBoardsToConfigure, static_cast<int_t>(numBoards));
    ApNimboStdioPrint(ApNimboStrNewLine);

    int_t j = 0;
    for (uint_t i = 0; i <= AP_NIMBO_BOARD_ID_MAX && static_cast<uint_t>(j) < numBoards; ++i)
    {
        ApNimboBoardSettings_t& settings = GaApNbDataBoards[i];
        if (settings.boardInfo.boardFoundFlg != 1)
        {
            continue;
        }
        // ApNbConfigSettingsDefault works on the selected board, so the selection is switched for
        // this call and restored before the loop can exit.
        GvApNimboDataBoardId = i;
        const int_t result = ApNbConfigSettingsDefault(1);
        GvApNimboDataBoardId = saveBoardId;
        // An unknown type is skipped without using up a sub-address.
        if (result == EINVAL)
        {
            continue;
        }
        if (!apNbAutoAssignCe(i, 0, settings.ce0Settings, addrUsed, j) ||
            !apNbAutoAssignCe(i, 1, settings.ce1Settings, addrUsed, j))
        {
            return 0;
        }
        ++j;
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}
