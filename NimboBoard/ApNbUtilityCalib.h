// The calibration actions the analogue boards' utilities share: the
// calibrations loaded and listed, one edited, all defaulted. Each board's
// driver keeps its calibrations in its control record's calibrations table;
// the board tells which of its calls reach them and how it lists them.
#pragma once

#include <chrono>
#include <thread>

#include "ApNbStr.h"
#include "ApNbUtility.h"
#include "ApNimboMenu.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"
#include "NimboAnalogueIo.h"

template <typename Driver>
struct ApNbUtilityCalibs_t
{
    uint8_t count;              // calibrations 0 to count - 1
    const char_t* pDefaulting;  // printed before they are defaulted
    int_t (*pLoad)(Driver* pDriver);
    int_t (*pDefault)(Driver* pDriver, uint8_t calibNumber);
    int_t (*pSet)(Driver* pDriver, uint8_t calibNumber, float_t zeroValue, float_t spanValue);
    void (*pList)(const Driver* pDriver);  // the listing, from the table
};

// The board writes defaulted calibrations to its EEPROM before it can show them.
inline constexpr auto ApNbUtilityCalibDefaultSettle = std::chrono::seconds(1);

// Newline, then the calibrations loaded from the board.
template <typename Driver>
int_t ApNbUtilityCalibLoad(const ApNbUtilityCalibs_t<Driver>& calibs, Driver* pDriver)
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (const int_t error = calibs.pLoad(pDriver))
    {
        return ApNbUtilityFail(ApNbStrErrReadCalibs, error);
    }
    return 0;
}

// "Calibrations.", the calibrations loaded from the board and their listing.
template <typename Driver>
int_t ApNbUtilityCalibShow(const ApNbUtilityCalibs_t<Driver>& calibs, Driver* pDriver)
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrint(ApNbStrCalibrations);
    if (const int_t error = calibs.pLoad(pDriver))
    {
        return ApNbUtilityFail(ApNbStrErrReadCalibs, error);
    }
    calibs.pList(pDriver);
    return 0;
}

// Once the user is sure, every calibration back to its default, then shown.
template <typename Driver>
int_t ApNbUtilityCalibDefault(const ApNbUtilityCalibs_t<Driver>& calibs, Driver* pDriver)
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    const bool sure = ApNbUtilityAnsweredYes(ApNbStrPromptAreYouSure);
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (!sure)
    {
        return 0;
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrint(calibs.pDefaulting);
    for (uint8_t n = 0; n < calibs.count; ++n)
    {
        if (const int_t error = calibs.pDefault(pDriver, n))
        {
            return ApNbUtilityFail(ApNbStrErrDefaultCalib, error);
        }
    }
    std::this_thread::sleep_for(ApNbUtilityCalibDefaultSettle);
    return ApNbUtilityCalibShow(calibs, pDriver);
}

// Calibration calibNumber (of the table loaded): its zero and span asked
// for, starting from the table's, set on the board, then the listing.
template <typename Driver>
int_t ApNbUtilityCalibEdit(const ApNbUtilityCalibs_t<Driver>& calibs, Driver* pDriver, uint8_t calibNumber)
{
    const NimboAnlCalib_t& calibration = pDriver->calibrations.calibration[calibNumber];
    float_t zero = calibration.zero;
    float_t span = calibration.span;
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboMenuGetFloat(ApNbStrPromptZeroValue, ApNbStrFmtCalibValue, &zero);
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboMenuGetFloat(ApNbStrPromptSpanValue, ApNbStrFmtCalibValue, &span);
    const int_t error = calibs.pSet(pDriver, calibNumber, zero, span);
    ApNbUtilityBlankLine();
    if (error != 0)
    {
        ApNimboStdioPrint(ApNbStrErrSetCalibs);
        return error;
    }
    ApNimboStdioPrint(ApNbStrCalibrations);
    calibs.pList(pDriver);
    return 0;
}
