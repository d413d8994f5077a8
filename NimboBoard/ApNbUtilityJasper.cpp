/*
 * Carries out the utility menu's actions for the JASPER power-supply board. An action takes the
 * driver out of the NimboUtility_t behind pArg, asks for what it needs, calls the driver and hands
 * back 0 or an error number. The entered values stay in the file's variables for the next run,
 * while the pin settings are read fresh from the board each time. The calibration actions run
 * through shared code that apNbJasperCalibs binds to this driver. A pin travels as one byte,
 * polarity in the top bit and GPIO number in the seven below.
 */
#include "ApNbUtilityJasper.h"

#include <array>

#include "ApNbStr.h"
#include "ApNbUtility.h"
#include "ApNbUtilityCalib.h"
#include "ApNimboMenu.h"
#include "ApNimboStdio.h"
#include "ApNimboStr.h"
#include "NimboJasper.h"

namespace
{
// The highest Pi GPIO a pin setting may name.
constexpr uint_t apNbJasperGpioMax = 27;
// Set in a pin byte for active high, clear for active low: 0x91 is GPIO 17 (0x11) active high,
// 0x11 the same GPIO active low.
constexpr uint8_t apNbJasperActiveHigh = 0x80;
// Masks the polarity bit off, which must happen before a pin byte is shown or offered as a number.
constexpr uint8_t apNbJasperGpioNumber = 0x7F;
// The pins with a polarity come first in the pin record; the power-off pin last.
constexpr size_t apNbJasperPolarityPins = 5;
// An index, not a count: the polarity pins take places 0 to 4 of the record, so the power-off pin
// is at 5.
constexpr size_t apNbJasperPowerOffPin = 5;

// How long the readings wait for a key between rounds, in tenths of a second.
constexpr uint_t apNbJasperKeyWait100mS = 5;

// What the prompts offer again, for the life of the program.
uint_t fanState = 0;
// These two go to the board together, so an entry for one also sends what the other holds.
uint32_t onDelay = 0;
uint32_t offDelay = 0;
// A flag of 0 or 1, kept as uint_t for ApNbUtilityAskFlag and narrowed to a byte when sent.
uint_t v2Flg = 0;
uint_t v1GtV2Flg = 0;
// The watchdog values are bytes here as in the driver call, so they go out without a conversion.
uint8_t watchdogTimeout = 0;
uint8_t watchdogSignalTime = 0;
// Stays below NM_JASPER_MEASURE_MAX: ApNbUtilityJasperSetCalib, the one place that changes it,
// checks an entry first.
uint_t calibNumber = 0;

// The cast is unchecked: pArg must point to a NimboUtility_t, and a null pointer would be
// dereferenced here.
NimboJasperCtrl_t* apNbJasperDriver(void* pArg) { return static_cast<NimboUtility_t*>(pArg)->pJasper; }

// A prompt for a GPIO number: an answer above the last GPIO is that GPIO.
// True when a number was entered.
bool apNbJasperAskGpio(const char_t* pPrompt, uint8_t pin, uint_t* pNumber)
{
    *pNumber = pin & apNbJasperGpioNumber;
    return ApNbUtilityAskClampingTo(pPrompt, apNbJasperGpioMax, pNumber);
}

// The letter doubles as the listing's text and as the answer that the polarity prompt starts from.
char_t apNbJasperPolarity(uint8_t pin) { return (pin & apNbJasperActiveHigh) != 0 ? 'H' : 'L'; }

// How an action that sends a register ends: a new line, or the error exit
// with the system's text of the error.
int_t apNbJasperSent(int_t error, const char_t* pFormat)
{
    if (error != 0)
    {
        // The format must suit ApNbUtilityFailErrno, which gets the error number along with it.
        return ApNbUtilityFailErrno(pFormat, error);
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}

// Formats from the tables of texts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// One line of the pin listing.
void apNbJasperPrintPin(const char_t* pFormat, uint8_t pin)
{
    // Number and polarity are split here, so callers pass the pin byte as the board gave it: 0x91
    // prints as 17 and H.
    ApNimboStdioPrintf(pFormat, static_cast<uint_t>(pin & apNbJasperGpioNumber), apNbJasperPolarity(pin));
}
#pragma GCC diagnostic pop

// Fills the array in the driver's argument order. NimboJasperSetGpioPins is later given the
// elements in the same order, so changing one call without the other would swap pins.
int_t apNbJasperGetPins(const NimboJasperCtrl_t* pJasper, std::array<uint8_t, 6>& pins)
{
    return NimboJasperGetGpioPins(pJasper, &pins[0], &pins[1], &pins[2], &pins[3], &pins[4], &pins[5]);
}

// Reached through the pList entry of apNbJasperCalibs. It prints what the driver structure holds
// and does not read the board, so the calibrations must have been loaded before.
void apNbJasperPrintCalibrations(const NimboJasperCtrl_t* pJasper)
{
    for (uint_t n = 0; n < NM_JASPER_MEASURE_MAX; ++n)
    {
        const NimboAnlCalib_t& calibration = pJasper->calibrations.calibration[n];
        // S marks a calibration whose setFlg is exactly 1; another value shows as a dash.
        ApNimboStdioPrintf(ApNbStrFmtCalibration, n, static_cast<double_t>(calibration.zero),
                           static_cast<double_t>(calibration.span), calibration.setFlg == 1 ? 'S' : '-');
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
}

// Binds the shared calibration actions to this board. The count sets how many calibrations they
// deal with and has to agree with the entries of the driver's calibration array.
const ApNbUtilityCalibs_t<NimboJasperCtrl_t> apNbJasperCalibs = {.count = NM_JASPER_MEASURE_MAX,
                                                                   .pDefaulting = ApNbStrDefaultingJasperCalibs,
                                                                   .pLoad = NimboJasperGetCalibrations,
                                                                   .pDefault = NimboJasperDefaultCalibration,
                                                                   .pSet = NimboJasperSetCalibration,
                                                                   .pList = apNbJasperPrintCalibrations};
}  // namespace

// Loads the calibrations once, then repeats reading, conversion and display until a key is pressed
// or a reading fails.
int_t ApNbUtilityJasperReadings(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    NimboJasperCtrl_t* pJasper = apNbJasperDriver(pArg);
    ApNimboStdioPrint(ApNimboStrNewLine);
    // Loaded ahead of the loop so that they are in the driver before the first raw values are
    // converted.
    if (const int_t error = NimboJasperGetCalibrations(pJasper))
    {
        ApNimboStdioPrint(ApNbStrErrReadCalibs);
        ApNimboStdioPrint(ApNimboStrNewLine);
        return error;
    }
    // A reference into the driver, so each round shows the values just read without fetching them
    // again.
    const NimboJasperReadings_t& readings = pJasper->readings;
    const auto& labels = ApNbStrJasperMeasures;
    for (;;)
    {
        if (const int_t error = NimboJasperGetReadings(pJasper))
        {
            ApNimboStdioPrint(ApNbStrErrReadPsuVoltages);
            ApNimboStdioPrint(ApNimboStrNewLine);
            return error;
        }
        // Must follow each successful reading, as the engineering values printed below are worked
        // out from the raw ones.
        NimboJasperRawToEng(pJasper);
        const double_t* pEng = readings.engReading;
        ApNimboStdioPrintf(ApNbStrFmtPsuLevel, labels[0], pEng[0], labels[1], pEng[1], labels[2], pEng[2], labels[3],
                           pEng[3], labels[4], pEng[4], labels[5], pEng[5], static_cast<uint_t>(readings.supplyStatus),
                           static_cast<uint_t>(readings.powerCycles), static_cast<uint_t>(readings.powerCyclesWdog),
                           static_cast<uint_t>(readings.powerCyclesOverTemp));
        // Pushes the row out before the wait, since buffered text without a line end could
        // otherwise stay unseen.
        ApNimboStdioFlush();
        // Serves as the pause between rounds too: 5 tenths make half a second, cut short by a key.
        if (ApNbUtilityKeyPressed(apNbJasperKeyWait100mS))
        {
            ApNimboStdioPrint(ApNimboStrNewLine);
            return 0;
        }
    }
}

// Sends the state when one was entered. Without an answer the board is left alone and the result
// is 0.
int_t ApNbUtilityJasperFanOnOff(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    int_t result = 0;
    if (ApNbUtilityAskFlag(ApNbStrPromptFanOnOff, &fanState))
    {
        result = NimboJasperSetFanState(apNbJasperDriver(pArg), static_cast<uint8_t>(fanState));
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    return result;
}

// The prompts' results are not looked at, so both delays are sent on every run, at their kept
// values where nothing new was stored. On the first run those are 0.
int_t ApNbUtilityJasperSetPowerOnOff(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboMenuGetUint32(ApNbStrPromptOnDelay, &onDelay);
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboMenuGetUint32(ApNbStrPromptOffDelay, &offDelay);
    return apNbJasperSent(NimboJasperSetPowerOnOff(apNbJasperDriver(pArg), onDelay, offDelay), ApNbStrFmtErrSetOnOff);
}

// Sends both flags in one call, whether or not either prompt was answered.
int_t ApNbUtilityJasperSetV2(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNbUtilityAskFlag(ApNbStrPromptV2OnOff, &v2Flg);
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNbUtilityAskFlag(ApNbStrPromptV1GtV2OnOff, &v1GtV2Flg);
    return apNbJasperSent(
        NimboJasperSetV2(apNbJasperDriver(pArg), static_cast<uint8_t>(v2Flg), static_cast<uint8_t>(v1GtV2Flg)),
        ApNbStrFmtErrSetV2);
}

// Sends the timeout and the signal time together, even if just one of them was changed.
int_t ApNbUtilityJasperSetWatchdog(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboMenuGetUint8(ApNbStrPromptWdogTimeout, &watchdogTimeout);
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboMenuGetUint8(ApNbStrPromptWdogSignal, &watchdogSignalTime);
    return apNbJasperSent(NimboJasperSetWatchdog(apNbJasperDriver(pArg), watchdogTimeout, watchdogSignalTime),
                          ApNbStrFmtErrSetWdog);
}

int_t ApNbUtilityJasperWatchdogReset(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    ApNimboStdioPrint(ApNimboStrNewLine);
    ApNimboStdioPrint(ApNbStrResetWdog);
    return apNbJasperSent(NimboJasperWatchdogReset(apNbJasperDriver(pArg)), ApNbStrFmtErrResetWdog);
}

// Works on a copy of the pin record: read, edited pin by pin, written back in one call, saved on
// request, then read again for the listing. A failing step ends the action there.
int_t ApNbUtilityJasperSettings(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    const NimboJasperCtrl_t* pJasper = apNbJasperDriver(pArg);
    std::array<uint8_t, 6> pins{};
    ApNimboStdioPrint(ApNimboStrNewLine);
    if (const int_t error = apNbJasperGetPins(pJasper, pins))
    {
        return ApNbUtilityFail(ApNbStrErrGetGpioPins, error);
    }
    for (size_t i = 0; i < apNbJasperPolarityPins; ++i)
    {
        if (i > 0)
        {
            ApNimboStdioPrint(ApNimboStrNewLine);
        }
        uint8_t& pin = pins[i];
        if (uint_t number = 0; apNbJasperAskGpio(ApNbStrPromptJasperGpio[i], pin, &number))
        {
            // Replaces the number and keeps the polarity: 0x91 with 22 (0x16) entered becomes
            // 0x96.
            pin = static_cast<uint8_t>((pin & apNbJasperActiveHigh) | number);
        }
        ApNimboStdioPrint(ApNimboStrNewLine);
        // The letter offered comes from the byte as just edited. An h or H sets the top bit,
        // another letter clears it, and without an entry the polarity stays.
        if (char_t polarity = apNbJasperPolarity(pin); ApNimboMenuGetChar(ApNbStrPromptJasperPol[i], &polarity) == 1)
        {
            pin = polarity == 'h' || polarity == 'H' ? static_cast<uint8_t>(pin | apNbJasperActiveHigh)
                                                     : static_cast<uint8_t>(pin & apNbJasperGpioNumber);
        }
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    // The power-off signal has no polarity of its own: a number is the whole byte.
    if (uint_t number = 0; apNbJasperAskGpio(ApNbStrPromptPowerOffGpio, pins[apNbJasperPowerOffPin], &number))
    {
        pins[apNbJasperPowerOffPin] = static_cast<uint8_t>(number);
    }

    ApNimboStdioPrint(ApNimboStrNewLine);
    // The board is written once, after the last prompt, so it does not pass through half-edited
    // pin sets.
    if (const int_t error = NimboJasperSetGpioPins(pJasper, pins[0], pins[1], pins[2], pins[3], pins[4], pins[5]))
    {
        return ApNbUtilityFail(ApNbStrErrSetGpioPins, error);
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    // The new pins are already set at this point; the answer decides whether they also go to the
    // EEPROM.
    if (ApNbUtilityAnsweredYes(ApNbStrPromptSaveEepromJasper))
    {
        if (const int_t error = NimboJasperSaveSettings(pJasper))
        {
            return ApNbUtilityFail(ApNbStrErrSaveEeprom, error);
        }
    }
    // Read back so that the listing shows what the board reports rather than what was typed.
    if (const int_t error = apNbJasperGetPins(pJasper, pins))
    {
        return ApNbUtilityFail(ApNbStrErrGetGpioPins, error);
    }

    ApNbUtilityBlankLine();
    for (size_t i = 0; i < apNbJasperPolarityPins; ++i)
    {
        apNbJasperPrintPin(ApNbStrFmtJasperGpio[i], pins[i]);
    }
    // Printed without a polarity letter, and masked in case the byte read back has its top bit
    // set.
    ApNimboStdioPrintf(ApNbStrFmtJasperPowerOffGpio, static_cast<uint_t>(pins[apNbJasperPowerOffPin] & apNbJasperGpioNumber));
    ApNimboStdioPrint(ApNimboStrNewLine);
    return 0;
}

int_t ApNbUtilityJasperDefaultCalibs(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    return ApNbUtilityCalibDefault(apNbJasperCalibs, apNbJasperDriver(pArg));
}

int_t ApNbUtilityJasperReadCalibs(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    return ApNbUtilityCalibShow(apNbJasperCalibs, apNbJasperDriver(pArg));
}

int_t ApNbUtilityJasperSetCalib(void* pArg, int_t /*arg*/, bool_t /*upperFlg*/)
{
    NimboJasperCtrl_t* pJasper = apNbJasperDriver(pArg);
    // Loading comes before the prompt, so a board that cannot be read ends the action without a
    // question asked.
    if (const int_t error = ApNbUtilityCalibLoad(apNbJasperCalibs, pJasper))
    {
        return error;
    }
    ApNimboStdioPrint(ApNimboStrNewLine);
    // Entered into a copy, so a number out of range is dropped and the edit goes on with the last
    // valid one.
    if (uint_t number = calibNumber; ApNimboMenuGetUint(ApNbStrPromptCalToEdit, &number) == 1 &&
                                     number < NM_JASPER_MEASURE_MAX)
    {
        calibNumber = number;
    }
    return ApNbUtilityCalibEdit(apNbJasperCalibs, pJasper, static_cast<uint8_t>(calibNumber));
}
