// Reading and printing the information blocks of the selected board.
#pragma once

#include "NimboBoardCommon.h"

// Budget that every caller gives the slave information.
constexpr int_t AP_NIMBO_SLAVE_INFO_WAIT_MS = 2000;

int_t ApNimboBoardSettingsGetTypeSN(NimboBcInfoSettings_t* pBoardInfo);
int_t ApNimboBoardSettingsGetSlaveInfo(NimboBcInfoSettings_t* pBoardInfo, int_t waitMS);
void ApNimboBoardSettingsPrintSN(NimboBcInfoSettings_t* pBoardInfo);
// The display name of a type byte, its slave bit ignored; "UNKNOWN" past the
// table.
const char_t* ApNimboBoardSettingsTypeName(uint8_t boardType);
