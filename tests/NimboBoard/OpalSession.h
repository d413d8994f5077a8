// The OPAL's utility menu on a pseudo-terminal: an OPAL at board id 2 of a
// rack the test writes, whose ADC converts the rack's input voltages on a
// rising edge of GPIO4 and whose IRQ0 (the ADC's BUSY) drives GPIO5.
#pragma once

#include <string>

#include "MenuSession.h"
#include "UtilitySession.h"

namespace nimbotest
{
inline const std::string opalMenu =
    utilityMenu(2, "(?)-Menu help, (B)-Board ID, (C)-Configure SPI, (A)-ADC read values, (D)-DAC output, \n"
                   "(E)-Calibrations, (F)-Set Calibration, (G)-Default Calibrations, (I)-Test interrupt, \n"
                   "(R)-ADC Run/Stop, (S)-Board settings, (T)-ADC timed mode, (Z)-Zero DAC's, (X)-Exit, ");

// The inputs V1 to V8 and how they show with the factory calibrations.
inline const char* const opalInputs = R"("adc": [1.25, -1.25, 2.5, -2.5, 0, 0, 0, 4.5], "convstGpio": 4)";

class OpalMenus : public UtilityMenus
{
protected:
    // The utility menu of the OPAL, with the keys given (after its
    // interrupt record and inputs: "running", "stored") and fault entries.
    void open(const std::string& keys = "", const std::string& faults = "",
              const std::string& inputs = opalInputs)
    {
        const std::string opal =
            board(2, "OPAL", R"(, "settings": { "irq": { "irq0Used": 1 } }, "inputs": { )" + inputs + " }" + keys);
        start(onPi(rackWith(opal, faults), revision_));
        selectBoardFromMain(2);
        answer("u", opalMenu);
    }

    // What the program holds after its actions, against what it held in the
    // utility menu before the first: the board's two SPI channels stay open
    // from the first action until the menu is left, and nothing else.
    static Held afterActions(const Held& before) { return {before.descriptors + 2, before.threads}; }

    std::string revision_ = "a02082";  // the rack's Pi, a 3 B unless a test says otherwise
};
}  // namespace nimbotest
