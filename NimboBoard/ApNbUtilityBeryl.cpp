#include "ApNbUtilityBeryl.h"

#include "ApNbStr.h"
#include "ApNbUtility.h"
#include "ApNimboMenu.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"
#include "NimboBeryl.h"

int_t ApNbUtilityBerylSettings(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    const NimboBerylCtrl_t* pBeryl = static_cast<NimboUtility_t*>(pArg)->pBeryl;
    uint8_t halfDuplex = 0;
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (const int_t error = NimboBerylGetFullHalfDuplex(pBeryl, &halfDuplex))
    {
        return ApNbUtilityFail(ApNbStrErrGetFhState, error);
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (uint_t value = halfDuplex; ApNimboMenuGetUint(ApNbStrPromptFhState, &value) == 1)
    {
        if (const int_t error = NimboBerylSetFullHalfDuplex(pBeryl, value != 0 ? 1 : 0))
        {
            return ApNbUtilityFail(ApNbStrErrSetFhState, error);
        }
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (char_t save = 'n'; ApNimboMenuGetChar(ApNbStrPromptSaveEepromBeryl, &save) == 1 && (save == 'y' || save == 'Y'))
    {
        if (const int_t error = NimboBerylSaveSettings(pBeryl))
        {
            return ApNbUtilityFail(ApNbStrErrSaveEeprom, error);
        }
    }
    if (const int_t error = NimboBerylGetFullHalfDuplex(pBeryl, &halfDuplex))
    {
        return ApNbUtilityFail(ApNbStrErrGetFhState, error);
    }
    ApNbUtilityBlankLine();
    ApNimboStdioPrintf(ApNbStrFmtCurrentFh, static_cast<uint_t>(halfDuplex));
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}
