// Texts shared by the family's applications. Formats are constants here so
// that the compiler checks every use against its arguments.
#pragma once

#include <array>

#include "NimboDataTypes.h"

// inline gives these constants one definition across all the source files that include the header.
// As constant arrays they still count as literal formats where a printf-style call is checked.
inline constexpr char_t ApNimboStrNewLine[] = "\n";
inline constexpr char_t ApNimboStrCopy[] = "Copyright (c) 2019-2024 Torvane. All rights reserved.";

// Board-type display names, indexed by the type byte without bit 7.
inline constexpr std::array<const char_t*, 15> ApNimboStrBoardTypes = {
    "UNKNOWN", "SLAVE-DEVICE", "PROTOBOARD", "OPAL",   "BERYL",   "GARNET",  "JASPER", "AGATE8",
    "AGATE16", "ONYX8",        "ONYX16",     "QUARTZ4", "QUARTZ8", "TOPAZ", "ZIRCON",
};

// Information block.
inline constexpr char_t ApNimboStrFmtBoardTitle[] = " [** NIMBO BOARD %u **]\n";
inline constexpr char_t ApNimboStrFmtCanNodeTitle[] = " [** NIMBO CAN NODE %u **]\n";
// The %s of this and the other quoted text lines needs a text that ends in NUL; a fixed-size field
// filled to its last byte would print on into whatever follows it.
inline constexpr char_t ApNimboStrFmtSerialNumber[] = " Serial Number     : \"%s\"\n";
inline constexpr char_t ApNimboStrFmtBoardRevision[] = " Board Revision    : \"%u\"\n";
// Takes a name from ApNimboStrBoardTypes below the title lines, not the type byte itself.
inline constexpr char_t ApNimboStrFmtBoardType[] = " Board Type        : \"%s\"\n";
inline constexpr char_t ApNimboStrFmtBoardMode[] = " Board Mode        : \"%s\"\n";
// Takes the version split into tens and units: a stored 23 is passed as 2 and 3 and prints as
// "2.3".
inline constexpr char_t ApNimboStrFmtSoftwareVersion[] = " Software Version  : \"%u.%u\"\n";
inline constexpr char_t ApNimboStrFmtSoftwareDate[] = " Software Date     : \"%s\"\n";
// Two digits at least, so 8 prints as 0x08. A larger value would print wider, which is why the
// caller passes only the low byte.
inline constexpr char_t ApNimboStrFmtBaseI2cAddress[] = " Base I2C address  : \"0x%02x\"\n";
inline constexpr char_t ApNimboStrFmtCanBusSpeed[] = " CAN bus speed     : \"%u bits/sec\"\n";
// The sample point comes in tenths of a percent, split like the version: 875 prints as 87.5%. The
// doubled percent sign prints one.
inline constexpr char_t ApNimboStrFmtCanSamplePoint[] = " CAN sample point  : \"%u.%u%%\"\n";
// Identifier in hexadecimal, then one letter for its kind, x or s, which the caller picks from bit
// 31.
inline constexpr char_t ApNimboStrFmtCanConfigMessage[] = " CAN config message: \"%X%c\"\n";
inline constexpr char_t ApNimboStrModeApplication[] = "Application";
inline constexpr char_t ApNimboStrModeBoot[] = "Boot";

// The %s takes the system's text for an errno value.
inline constexpr char_t ApNimboStrErrReadBoardInfo[] = " *ERROR* Failed to read board information: %s\n";

// Menus and prompts.
inline constexpr char_t ApNimboStrFmtMenuTitle[] = "%s :\n";
// The separator is two characters. The line-width count and the two backspaces of
// ApNimboStrMenuEnd both rely on that, so change all three together.
inline constexpr char_t ApNimboStrFmtMenuEntry[] = "%s, ";
// Steps back over the separator left by the last entry and overwrites it: "(X)-Exit, " ends up as
// "(X)-Exit...".
inline constexpr char_t ApNimboStrMenuEnd[] = "\b\b...";
inline constexpr char_t ApNimboStrMenuHelp[] = "\nMENU HELP...\n";
inline constexpr char_t ApNimboStrFmtMenuHelpEntry[] = "%s\n";
inline constexpr char_t ApNimboStrFmtOptionTitle[] = "%s\n";
// The letter is 'A' plus the option's index, so the third option is shown as C.
inline constexpr char_t ApNimboStrFmtOption[] = "\t%c.\t%s\n";
// Used when the current value matches no option; the letter is that of the last option, D for a
// list of four.
inline constexpr char_t ApNimboStrFmtChooseOption[] = "Choose option A-%c > ";
// The second letter is the current choice, the one that Enter takes.
inline constexpr char_t ApNimboStrFmtChooseOptionCurrent[] = "Choose option A-%c (%c) > ";
inline constexpr char_t ApNimboStrInvalidOption[] = "Invalid option.\n";
inline constexpr char_t ApNimboStrFmtPromptChar[] = " (%c) > ";
inline constexpr char_t ApNimboStrFmtPromptUint[] = " (%u) > ";
// Opening and closing parts are separate because the float prompt prints its value between them
// with a format supplied by the caller.
inline constexpr char_t ApNimboStrPromptOpen[] = " (";
inline constexpr char_t ApNimboStrPromptClose[] = ") > ";

// Pin names by pin id (Broadcom number + 1; 0 is no pin).
inline constexpr std::array<const char_t*, 29> ApNimboStrGpioPins = {
    "Unused", "GPIO0",  "GPIO1",  "GPIO2",  "GPIO3",  "GPIO4",  "GPIO5",  "GPIO6",  "GPIO7",  "GPIO8",
    "GPIO9",  "GPIO10", "GPIO11", "GPIO12", "GPIO13", "GPIO14", "GPIO15", "GPIO16", "GPIO17", "GPIO18",
    "GPIO19", "GPIO20", "GPIO21", "GPIO22", "GPIO23", "GPIO24", "GPIO25", "GPIO26", "GPIO27",
};

// Signal levels and output kinds; both levels are four characters wide.
inline constexpr char_t ApNimboStrHigh[] = "High";
inline constexpr char_t ApNimboStrLow[] = "Low ";
inline constexpr char_t ApNimboStrOc[] = "Open Drain";
inline constexpr char_t ApNimboStrBiPolar[] = "Bi Polar";

inline constexpr char_t ApNimboStrFmtNimboBrd[] = " [** NIMBO BOARD %u **] - %s\n";

// Firmware programming.
inline constexpr char_t ApNimboStrErrUnlockBoard[] = " *ERROR* Unlock target board: %s\n";
inline constexpr char_t ApNimboStrErrSetSlaveBoard[] = " *ERROR* Failed to set board to slave: %s\n";
inline constexpr char_t ApNimboStrErrSetMasterBoard[] = " *ERROR* Failed to set board to master: %s\n";
inline constexpr char_t ApNimboStrErrInvalidate[] = " *ERROR* Failed to invalidate the board application: %s\n";
inline constexpr char_t ApNimboStrErrUnknownType[] = " *ERROR* Unknown board type, contact manufacturer.\n";
inline constexpr char_t ApNimboStrBoardInvalidate[] = "Board application invalidated.\n";
inline constexpr char_t ApNimboStrSettingsDefault[] = "Settings defaulted.\n";
