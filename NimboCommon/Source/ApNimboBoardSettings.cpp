/*
 * Fetches the information block of the selected board over I2C, either from the board itself or
 * from the slave behind its main microcontroller, and prints such a block for the user. Both
 * readers take channel and board from the shared selection variables, so the selection has to be
 * made before they are called. They return 0 or an errno value, and the block is meaningful for
 * printing only after a 0. Failures that just mean an absent board are left to the caller, others
 * are also reported on stderr.
 */
#include "ApNimboBoardSettings.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ApNimboData.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"
#include "ApNimboSupport.h"
#include "NimboBoardConfig.h"

namespace
{
// Serves as the pause before each poll and as the amount each poll takes off the caller's waiting
// time.
constexpr int_t slavePollMs = 10;

void apNimboBoardSettingsReportError(int_t error)
{
    std::fprintf(stderr, ApNimboStrErrReadBoardInfo, std::strerror(error));
}

}  // namespace

// An invalid board id returns before the block is touched; after that check the block is cleared,
// so a failed read leaves no data of an earlier board in it.
int_t ApNimboBoardSettingsGetTypeSN(NimboBcInfoSettings_t* pBoardInfo)
{
    if (ApNimboSupportCheckParameters() != 0)
    {
        return EINVAL;
    }
    std::memset(pBoardInfo, 0, sizeof(*pBoardInfo));
    const int_t error = NimboBoardConfigGetInfo(GvApNimboDataI2cChannel, ApNimboDataBoardAddress(), pBoardInfo);
    // These three mean that no board answers at this id.
    if (error != 0 && error != EIO && error != ENXIO && error != EREMOTEIO)
    {
        apNimboBoardSettingsReportError(error);
    }
    return error;
}

// Requests the block once, then polls until boardMode is no longer 0, which marks the block as
// arrived. With waitMS 25 the rest goes 15, 5, -5, so the third unsuccessful poll returns EBUSY.
// Only the pauses are counted, not the transfers, so the real wait can be longer.
int_t ApNimboBoardSettingsGetSlaveInfo(NimboBcInfoSettings_t* pBoardInfo, int_t waitMS)
{
    if (GvApNimboDataBoardId > AP_NIMBO_BOARD_ID_MAX)
    {
        return EINVAL;
    }
    std::memset(pBoardInfo, 0, sizeof(*pBoardInfo));
    int_t error = NimboBoardConfigRequestInfoSlave(GvApNimboDataI2cChannel, ApNimboDataBoardAddress());
    while (error == 0)
    {
        // The main microcontroller needs time to fetch the block from its slave.
        std::this_thread::sleep_for(std::chrono::milliseconds(slavePollMs));
        error = NimboBoardConfigGetInfoSlave(GvApNimboDataI2cChannel, ApNimboDataBoardAddress(), pBoardInfo);
        if (error != 0)
        {
            break;
        }
        waitMS -= slavePollMs;
        // Tested before the time limit, so a block that arrives with the last poll still counts.
        if (pBoardInfo->boardMode != 0)
        {
            return 0;
        }
        if (waitMS < 0)
        {
            return EBUSY;
        }
    }
    if (error != EIO && error != EREMOTEIO)
    {
        apNimboBoardSettingsReportError(error);
    }
    return error;
}

void ApNimboBoardSettingsPrintSN(NimboBcInfoSettings_t* pBoardInfo)
{
    const bool canNode = pBoardInfo->boardType == NMBC_TYP_ZIRCON;
    if (canNode)
    {
        ApNimboStdioPrintf(ApNimboStrFmtCanNodeTitle, 0u);
    }
    else
    {
        ApNimboStdioPrintf(ApNimboStrFmtBoardTitle, GvApNimboDataBoardId);
    }
    ApNimboStdioPrintf(ApNimboStrFmtSerialNumber, reinterpret_cast<const char_t*>(pBoardInfo->serialNumber));
    ApNimboStdioPrintf(ApNimboStrFmtBoardRevision, uint_t{pBoardInfo->boardRevision});
    ApNimboStdioPrintf(ApNimboStrFmtBoardType, ApNimboBoardSettingsTypeName(pBoardInfo->boardType));
    ApNimboStdioPrintf(ApNimboStrFmtBoardMode, pBoardInfo->boardMode == NMBC_MODE_APPLICATION
                                                   ? ApNimboStrModeApplication
                                                   : ApNimboStrModeBoot);
    // The last decimal digit is the minor version: 23 gives 2 and 3.
    ApNimboStdioPrintf(ApNimboStrFmtSoftwareVersion, pBoardInfo->swVersion / 10u, pBoardInfo->swVersion % 10u);
    ApNimboStdioPrintf(ApNimboStrFmtSoftwareDate, reinterpret_cast<const char_t*>(pBoardInfo->swDate));
    if (canNode)
    {
        ApNimboStdioPrintf(ApNimboStrFmtCanBusSpeed, pBoardInfo->canSpeed);
        ApNimboStdioPrintf(ApNimboStrFmtCanSamplePoint, pBoardInfo->canSamplePoint / 10u,
                           pBoardInfo->canSamplePoint % 10u);
        // Bit 31 marks the kind of identifier and is masked out of the number: 0x80000123 prints
        // as 123x, 0x123 as 123s.
        ApNimboStdioPrintf(ApNimboStrFmtCanConfigMessage, pBoardInfo->canConfigMsg & 0x7FFFFFFFu,
                           (pBoardInfo->canConfigMsg & 0x80000000u) != 0 ? 'x' : 's');
    }
    else
    {
        ApNimboStdioPrintf(ApNimboStrFmtBaseI2cAddress, pBoardInfo->i2cBaseAddress & 0xFFu);
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
}

// The result points to a constant text and must not be freed. The mask drops bit 7, so 0x83 is
// looked up as 3, OPAL; an index past the table gets the NMBC_TYP_NONE name.
const char_t* ApNimboBoardSettingsTypeName(uint8_t boardType)
{
    const uint_t index = boardType & NMBC_TYP_MASK;
    return index < ApNimboStrBoardTypes.size() ? ApNimboStrBoardTypes[index] : ApNimboStrBoardTypes[NMBC_TYP_NONE];
}
