// Texts of the NimboBoard application.
#pragma once

#include "ApNimboStr.h"
#include "NimboDataTypes.h"

// Holds the wording the application prints: usage, menus, prompts, help, results and errors,
// grouped by the operation that prints them. Each text is an inline constexpr array or reference,
// so several source files can include the header and still share one definition. Texts containing
// % are printf-style formats, so the conversions and their order are a contract with the caller:
// changing one here means changing the arguments there. Line endings matter as well: \n finishes a
// line, \r returns to its start so that the next print overwrites it, and a text with neither is
// continued by what is printed next. Tables of pointers are indexed by channel, pin, range or
// measurement, so their order must stay in step with those numbers.
inline constexpr char_t ApNbStrTitle[] = "Torvane - Nimbo board support utility";
// NIMBO_VERSION: the project's version, which the packages carry too.
inline constexpr char_t ApNbStrSoftVersion[] = "Version " NIMBO_VERSION ", ";
// A fixed literal rather than __DATE__, so a rebuild leaves it unchanged and a new date has to be
// typed in. The version text above ends in a comma and a space and has no newline, so this one can
// follow it on the same line.
inline constexpr char_t ApNbStrCompileDate[] = "5 Jan 2024";

// Usage text, one line each.
inline constexpr const char_t* ApNbStrUsage[] = {
    "Syntax:   NimboBoard [<boardId>] [<opts>] [<CEx and settings>] ",
    "Function: Nimbo board support utility.",
    "Example:  NimboBoard -?",
    "Options:",
    "    -d               Apply board defaults",
    "    -fim             Firmware invalidate main",
    "    -fis             Firmware invalidate slave",
    "    -fum             Firmware update main",
    "    -fus             Firmware update slave",
    "    -fvm             Firmware verify main",
    "    -fvs             Firmware verify slave",
    "    -i               Display the board information",
    "    -i2c=<channel>   I2c device channel, default=1",
    "    -s               Scan for fitted boards",
    "    -S               Scan for fitted boards, verbose",
    "    -v               Verify configuration of all boards",
    "    -?               Displays this information",
};

// The argument is the highest channel accepted, not the number of channels: with two channels, 0
// and 1, pass 1.
inline constexpr char_t ApNbStrErrBadI2cChannel[] = " *ERROR* Bad I2c device channel, min=0, max=%u\n";
// Takes the highest valid id, so sixteen boards need 15 here. ApNbStrFmtPromptBoardId and
// ApNbStrFmtErrBoardIdInvalid take the same inclusive limit, while ApNbStrHelpBoardId has it
// written into its text.
inline constexpr char_t ApNbStrErrBadBoardId[] = " *ERROR* Bad board identifier, min=0, max=%u\n";
inline constexpr char_t ApNbStrErrNoSlave[] = " *ERROR* Board has not got a slave device.\n";
inline constexpr char_t ApNbStrErrBadValues[] = " *ERROR* Bad value(s) provided\n";
inline constexpr char_t ApNbStrErrBoardNotFound[] = " *ERROR* Board not found.\n";

// Scan.
inline constexpr char_t ApNbStrFmtBoardFound[] = " [** NIMBO BOARD %u **] - Found.\n";
// The counterpart of the line above for a scan that finds nothing; it takes no argument.
inline constexpr char_t ApNbStrNoBoardsFound[] = " *No Boards found*\n";

// Default firmware files: a main microcontroller's, and a JASPER's slave's.
inline constexpr char_t ApNbStrConfigPicHex[] = "ConfigPic.hex";
// A bare file name with no directory part. It suits one type of slave only; a slave of another
// type needs its own name here or ends in ApNbStrErrNoSlaveFwFile.
inline constexpr char_t ApNbStrSlaveFwFileJasper[] = "PsuPic.hex";

// Settings transfers.
// With the record's name: "CE0", "CE1", "IRQ's" or "External port".
inline constexpr char_t ApNbStrFmtErrGetRecord[] = " *ERROR* Failed to get board %s configuration: %s\n";
// Takes the record's name first and the reason second, as the text above does. Both are %s, so
// swapped arguments still compile and merely print a muddled message.
inline constexpr char_t ApNbStrFmtErrSetRecord[] = " *ERROR* Failed to set board %s configuration: %s\n";
// A reference to the array in ApNimboStr.h, not a copy: the text exists once, and an edit there
// shows here too. Binding with const auto& keeps the array type, so sizeof still gives the length
// of the text, which a pointer would lose.
inline constexpr const auto& ApNbStrErrUnknownType = ApNimboStrErrUnknownType;
inline constexpr char_t ApNbStrErrDefaultSettings[] = " *ERROR* Failed to default board settings.\n";
inline constexpr char_t ApNbStrErrSetValues[] = " *ERROR* Failed to set board values\n";
// Reports progress, so it has no error mark; ApNbStrErrSetValues is its failing counterpart.
inline constexpr char_t ApNbStrSetValues[] = "Set values\n";

// Settings display.
inline constexpr char_t ApNbStrFmtCeHeading[] = " (Board CE%u, SPI%u Decoding)\n";
// The colon of the settings lines stands in the same column, after 19 characters, as long as the
// numbers before it have one digit. The spaces in front of the colons do this, so a changed label
// needs its padding changed with it.
inline constexpr char_t ApNbStrFmtCeSignalUnused[] = "  Board CE%u Signal : Unused\n";
// Arguments are the board's CE number, the SPI bus and the signal's name. No Pi chip select is
// named here, unlike in ApNbStrFmtCeSignalPi, so the two formats need different argument lists.
inline constexpr char_t ApNbStrFmtCeSignalGpio[] = "  Board CE%u Signal : Enabled, Uses Pi SPI%u signal (%s)\n";
inline constexpr char_t ApNbStrFmtCeSignalDisabled[] = "  Board CE%u Signal : Disabled\n";
// The bus is passed twice, once for "SPI" and once in front of the dot. The arguments 1, 0, 0, 1
// and a name print "Board CE1 Signal : Enabled, Uses Pi SPI0 signal CE0.1, (name)".
inline constexpr char_t ApNbStrFmtCeSignalPi[] = "  Board CE%u Signal : Enabled, Uses Pi SPI%u signal CE%u.%u, (%s)\n";
inline constexpr char_t ApNbStrFmtCeLevelUnused[] = "  Board CE%u Level  : Unused\n";
// The %s completes "Active", so it needs a word for the level and not the 0 or 1 of a polarity
// setting.
inline constexpr char_t ApNbStrFmtCeLevel[] = "  Board CE%u Level  : Active %s\n";
inline constexpr char_t ApNbStrSpidevUnused[] = "  SPIDEV path      : Unused\n";
// The X is literal text that leaves the channel open; only the bus is filled in, so bus 0 prints
// "/dev/spidev0.X".
inline constexpr char_t ApNbStrFmtSpidevGpio[] = "  SPIDEV path      : \"/dev/spidev%u.X\"\n";
// Bus first, then channel: 0 and 5 print "/dev/spidev0.5", the usual Linux name of a user-space
// SPI device.
inline constexpr char_t ApNbStrFmtSpidev[] = "  SPIDEV path      : \"/dev/spidev%u.%u\"\n";
// Two numbers, the bus and the address line, come before two strings, the active level and the
// signal's name. The unused form below takes the two numbers alone.
inline constexpr char_t ApNbStrFmtDecodeLine[] = "  SPI%u Decode A%u   : Active %s, Uses Pi signal (%s)\n";
inline constexpr char_t ApNbStrFmtDecodeLineUnused[] = "  SPI%u Decode A%u   : Unused\n";
// Four strings in the order A0 to A3. A wrong order would still print a plausible line, so it has
// to be checked at the call.
inline constexpr char_t ApNbStrFmtDecodeGpios[] = "  Decode GPIO's    : A0=%s, A1=%s, A2=%s, A3=%s\n";
inline constexpr char_t ApNbStrIrqHeading[] = " (Board IRQ's Mapping)\n";
inline constexpr char_t ApNbStrFmtIrqUnused[] = "  Board IRQ%u Signal: Unused\n";
// Disabled is reported apart from Unused above, so the caller has to tell the two states apart
// before it picks a format.
inline constexpr char_t ApNbStrFmtIrqDisabled[] = "  Board IRQ%u Signal: Disabled\n";
// The IRQ number is followed by three strings: the level after "Active", a second property after
// the comma, and the signal's name in the brackets.
inline constexpr char_t ApNbStrFmtIrqActive[] = "  Board IRQ%u Signal: Active %s, %s, Uses Pi signal (%s)\n";
inline constexpr char_t ApNbStrSpiMappingHeading[] = " (Board SPI Address Mapping)\n";

// Configuration menu and its edits.
inline constexpr char_t ApNbStrConfigMenuTitle[] = "%s - CONFIG MENU";
// The character in brackets is display text only and must agree with the key of the menu entry
// that shows it. Letters need to differ within one menu but not between menus: S shows the
// settings in the configuration menu and scans for boards in the main menu.
inline constexpr char_t ApNbStrMenuHelpEntry[] = "(?)-Menu help";
inline constexpr char_t ApNbStrConfigAutoAssign[] = "(A)-Auto assign";
// Like the help and exit entries, this one is not named after a single menu, so a rewording may
// show in more than one place.
inline constexpr char_t ApNbStrBoardIdEntry[] = "(B)-Board ID";
inline constexpr char_t ApNbStrConfigChipSelects[] = "(C)-Chip selects";
inline constexpr char_t ApNbStrConfigDefaults[] = "(D)-Apply defaults";
inline constexpr char_t ApNbStrConfigInterrupts[] = "(I)-Interrupts";
inline constexpr char_t ApNbStrConfigSpiMapping[] = "(M)-SPI mapping";
inline constexpr char_t ApNbStrConfigShow[] = "(S)-Show settings";
inline constexpr char_t ApNbStrConfigVerify[] = "(V)-Verify boards";
inline constexpr char_t ApNbStrExitEntry[] = "(X)-Exit";
// Help texts indent each of their lines by two spaces and end with a newline. A text of several
// lines carries its own inner newlines and indents.
inline constexpr char_t ApNbStrHelpAutoAssign[] = "  Automatically assign boards address mapping and configuration.\n";
// The range is spelled out here, so a change of the highest board id must be made in this text as
// well as in the limit passed to the board id formats.
inline constexpr char_t ApNbStrHelpBoardId[] = "  Change the board you wish to use, values = 0 to 15.\n";
inline constexpr char_t ApNbStrHelpChipSelects[] = "  Change the chip selects and address mapping of the target board.\n";
inline constexpr char_t ApNbStrHelpDefaults[] = "  Apply default settings to the target board.\n";
inline constexpr char_t ApNbStrHelpInterrupts[] = "  Change the interrupt assignments for the target board.\n";
inline constexpr char_t ApNbStrHelpSpiMapping[] =
    "  Change the SPI bus and sub address signal assignments for the target board.\n";
inline constexpr char_t ApNbStrHelpShowSettings[] = "  Display the configuration of the target board.\n";
inline constexpr char_t ApNbStrHelpVerifyBoards[] =
    "  Verify the fitted boards for address decoding and interrupt assignment clashes.\n";
// The firmware menu uses this text too, through the reference ApNbStrHelpExit at the end of the
// file. The wording for leaving the whole application is ApNbStrHelpExitApp.
inline constexpr char_t ApNbStrHelpExitMenu[] = "  Exit to the parent menu.\n";
// No newline, so what is printed next, or typed, continues on the same line.
inline constexpr char_t ApNbStrPromptSelectCe[] = "Select CE to edit:";
// Indexed by the board's CE number, 0 or 1. With the size written out, an extra string fails to
// compile, but a missing one leaves a null pointer at the end of the table.
inline constexpr const char_t* ApNbStrPromptCeSource[2] = {"Select CEx source for CE0:", "Select CEx source for CE1:"};
// The space before the colon gives this prompt the 17 characters of the "Select decode A0:"
// prompts, so their answers start in the same column.
inline constexpr char_t ApNbStrPromptCePolarity[] = "Select Polarity :";
// Indexed by the address line, 0 for A0 to 3 for A3.
inline constexpr const char_t* ApNbStrPromptDecode[4] = {"Select decode A0:", "Select decode A1:", "Select decode A2:",
                                                         "Select decode A3:"};
inline constexpr char_t ApNbStrPromptSelectIrq[] = "Select IRQ to edit:";
// Indexed by the IRQ number, 0 or 1.
inline constexpr const char_t* ApNbStrPromptIrqSignal[2] = {"Select GPIO signal for IRQ0:",
                                                            "Select GPIO signal for IRQ1:"};
// Two spaces before the colon here, against one in ApNbStrPromptCePolarity, bring it to the 18
// characters of the open drain prompt that follows. This is why there are two polarity prompts.
inline constexpr char_t ApNbStrPromptIrqPolarity[] = "Select Polarity  :";
inline constexpr char_t ApNbStrPromptIrqOpenDrain[] = "Select Open Drain:";
inline constexpr char_t ApNbStrPromptSpiBus[] = "Select SPI source BUS:";
// Indexed by address line, as ApNbStrPromptDecode is, but it asks where the line's signal comes
// from and not how a chip select decodes it.
inline constexpr const char_t* ApNbStrPromptAxSource[4] = {"Select A0 source:", "Select A1 source:", "Select A2 source:",
                                                           "Select A3 source:"};

// Automatic assignment.
inline constexpr char_t ApNbStrScanning[] = "Scanning...\n";
inline constexpr char_t ApNbStrNoBoardsToConfigure[] = "No boards found to configure\n";
// The count is printed with %d, so it must be passed as an int, unlike the board ids, which are
// printed with %u.
inline constexpr char_t ApNbStrFmtBoardsToConfigure[] = "Number of boards to configure = %d\n";
// The CE number is part of the text, which is why CE0 and CE1 have a message each and the board id
// is the only argument.
inline constexpr char_t ApNbStrFmtErrAssignCe0[] = "*ERROR* Failed to set CE0 config for board[%u]\n";
inline constexpr char_t ApNbStrFmtErrAssignCe1[] = "*ERROR* Failed to set CE1 config for board[%u]\n";
// Three numbers: the board id, the sub address and the spidev channel. The bus and "CE0.0" are
// literal, so the text is true only of an assignment to SPI0 with that chip select.
inline constexpr char_t ApNbStrFmtAssignedCe0[] = "Board[%u]-CE0 set to SPI0, CE0.0 and sub address[%u], \"/dev/spidev0.%u\"\n";
// Takes the same three arguments as the CE0 text but names the Pi's second chip select, CE0.1. The
// sub address and the channel are passed separately, and nothing in the format makes them agree.
inline constexpr char_t ApNbStrFmtAssignedCe1[] = "Board[%u]-CE1 set to SPI0, CE0.1 and sub address[%u], \"/dev/spidev0.%u\"\n";

// Verification.
inline constexpr char_t ApNbStrCheckingChipSelects[] = "Checking chip selects...\n";
inline constexpr char_t ApNbStrCheckingInterrupts[] = "Checking interrupts...\n";
// Reports one chip select of one board on its own, whereas ApNbStrFmtClash needs a pair of boards.
inline constexpr char_t ApNbStrFmtUnderDecodingCe0[] = "Board[%u]-CE0 Not decoding enough address signals\n";
inline constexpr char_t ApNbStrFmtUnderDecodingCe1[] = "Board[%u] - CE1 Not decoding enough address signals\n";
// Six arguments, three for each side: board id, kind of signal and its number. The values 1, "CE",
// 0, 2, "CE", 1 print "Board[1]-CE0 address CLASH with Board[2]-CE1".
inline constexpr char_t ApNbStrFmtClash[] = "Board[%u]-%s%u address CLASH with Board[%u]-%s%u\n";

// Main menu and board selection.
inline constexpr char_t ApNbStrFmtBoardIdTitle[] = "Nimbo BOARD[%u]";
// The %s takes a heading. With the text above filled in for board 3, the title reads "Nimbo
// BOARD[3] - MAIN MENU".
inline constexpr char_t ApNbStrMainMenuTitle[] = "%s - MAIN MENU";
inline constexpr char_t ApNbStrMainConfiguration[] = "(C)-Configuration";
inline constexpr char_t ApNbStrMainFirmware[] = "(F)-Firmware";
inline constexpr char_t ApNbStrMainScan[] = "(S)-Scan for boards";
inline constexpr char_t ApNbStrHelpConfiguration[] = "  Change the configuration of the target board.\n";
inline constexpr char_t ApNbStrHelpFirmware[] = "  Firmware update and verification of the target board.\n";
// The case of the letter matters, so the menu has to keep 's' and 'S' apart. They correspond to
// the -s and -S options of the usage text.
inline constexpr char_t ApNbStrHelpScanForBoards[] = "  Scan for fitted boards.\n  Use 's' for shortform, or 'S' for verbose.\n";
inline constexpr char_t ApNbStrHelpExitApp[] = "  Exit the application.\n";
// Has neither a colon nor a newline, so a separator before the answer has to come from whoever
// prints it. The argument is the highest id: 15 gives "Enter board ID 0..15".
inline constexpr char_t ApNbStrFmtPromptBoardId[] = " Enter board ID 0..%u";
inline constexpr char_t ApNbStrFmtErrBoardIdInvalid[] = " *ERROR* Board ID invalid, range 0..%u\n";
// Belongs to the main menu, so its letter U must stay clear of C, F and S above.
inline constexpr char_t ApNbStrMainUtilities[] = "(U)-Board Utilities";
inline constexpr char_t ApNbStrHelpBoardUtilities[] = "  Various board test utility verification and diagnostic tests.\n";

// Utility menu and its dispatcher.
inline constexpr char_t ApNbStrUtilityMenuTitle[] = "%s - UTILITY MENU";
// JASPER's fan entry uses the letter C as well, so a menu that offered both would show one key
// twice. The entries of GARNET, OPAL and BERYL leave C free.
inline constexpr char_t ApNbStrUtilityConfigureSpi[] = "(C)-Configure SPI";
// The range 0 to 31 fits the address decoding: four lines A0 to A3 give 16 sub addresses, and two
// Pi chip selects double that to 32 channels.
inline constexpr char_t ApNbStrHelpConfigureSpi[] =
    "  Select the SPI bus and chip select channels to use for the utility actions.\n"
    "  SPI is bus 0 or 1. CEx channels depend on the address decoding.\n"
    "  e.g. CEx channel 0 = /dev/spidev0.0, 31 = /dev/spidev0.31\n";
inline constexpr char_t ApNbStrPromptSelectSpi[] = "Select SPI:";
// Indexed by the board's CE, 0 or 1. The answer is a spidev channel, as the help text above
// explains, and not a CE number.
inline constexpr const char_t* ApNbStrPromptSpiChannel[2] = {"Select board CE0 channel:", "Select board CE1 channel:"};
// Configuring, setting up and initialising each have a message of their own, so the text shows
// which stage stopped a utility.
inline constexpr char_t ApNbStrErrConfigureSpi[] = " *ERROR* Failed to configure SPI\n";
inline constexpr char_t ApNbStrErrSetupSpi[] = " *ERROR* Failed to setup SPI\n";
inline constexpr char_t ApNbStrErrInitialiseBoard[] = " *ERROR* Failed to initialise target board\n";

// Calibration actions, shared by the analogue boards' utilities.
inline constexpr char_t ApNbStrHelpCalibsRd[] =
    "  Displays the calibrations.\n  Shows zero, span and calibration set indicator (S) or not set (-)\n";
inline constexpr char_t ApNbStrHelpCalibsWr[] = "  Edit a calibration.\n";
inline constexpr char_t ApNbStrHelpCalibsDef[] = "  Defaults the calibrations.\n";
inline constexpr char_t ApNbStrCalibrations[] = "Calibrations.\n";
// Takes an index, two floating point values and a character, S when the calibration is set and -
// when it is not. %20.10f right-aligns in 20 columns: 1.0 prints as 1.0000000000, 12 characters
// after 8 spaces, so rows of calibrations line up.
inline constexpr char_t ApNbStrFmtCalibration[] = "Measurement[%u],  Zero=%20.10f, Span=%20.10f, (%c)\n";
inline constexpr char_t ApNbStrPromptAreYouSure[] = "ARE YOU SURE (Y/N)?";
inline constexpr char_t ApNbStrPromptCalToEdit[] = "Cal to edit :";
inline constexpr char_t ApNbStrPromptZeroValue[] = "Zero value:";
inline constexpr char_t ApNbStrPromptSpanValue[] = "Span value:";
// Three decimals, against ten in the calibration list. A value turned into text this way and read
// back loses the rest: 0.98765 becomes 0.988.
inline constexpr char_t ApNbStrFmtCalibValue[] = "%.3f";
inline constexpr char_t ApNbStrErrReadCalibs[] = " *ERROR* Failed to read the calibrations\n";
// Setting a calibration and saving it to the EEPROM fail separately. After ApNbStrErrSaveEeprom
// alone, the new value may have been accepted by the board without having been stored.
inline constexpr char_t ApNbStrErrSetCalibs[] = " *ERROR* Failed to set the calibrations\n";
inline constexpr char_t ApNbStrErrDefaultCalib[] = " *ERROR* Failed to default calibration\n";
inline constexpr char_t ApNbStrErrSaveEeprom[] = " *ERROR* Failed to save settings to EEprom\n";

// The GPIO pins of the utilities' conversion starts and interrupt tests.
inline constexpr char_t ApNbStrErrConstructGpio[] = " *ERROR* Failed to construct GPIO control\n";
inline constexpr char_t ApNbStrErrSetPinMode[] = " *ERROR* Failed to set GPIO pin mode\n";
inline constexpr char_t ApNbStrErrSetPinState[] = " *ERROR* Failed to set GPIO pin state\n";
// Constructing the interrupt control and installing its handler are reported apart, as
// constructing the GPIO control and setting a pin are above.
inline constexpr char_t ApNbStrErrConstructIsr[] = " *ERROR* Failed to construct ISR control\n";
inline constexpr char_t ApNbStrErrInstallIsr[] = " *ERROR* Failed to install ISR handler\n";
// A more specific form of the message above, for a kernel built without the sysfs GPIO interface.
// Another pin or another attempt does not help there, so it names the missing path. The two
// literals join into one line with a single newline.
inline constexpr char_t ApNbStrErrNoSysfsGpio[] =
    " *ERROR* Failed to install ISR handler: no /sys/class/gpio (the kernel has no sysfs GPIO interface)\n";
inline constexpr char_t ApNbStrWaitingForIrq[] = "  Waiting for IRQ...\n";

// GARNET utilities.
inline constexpr char_t ApNbStrDioEnableIrqs[] = "(E)-Enable IRQ's";
// GARNET's letters E, F, G, I, O, P, R, S, T and Z are all different; a new entry has to avoid
// them and the C of ApNbStrUtilityConfigureSpi.
inline constexpr char_t ApNbStrDioOnChangeIrqs[] = "(F)-On Change IRQ's";
inline constexpr char_t ApNbStrDioDispInputs[] = "(G)-Get inputs";
inline constexpr char_t ApNbStrDioInvInputs[] = "(I)-Invert inputs";
inline constexpr char_t ApNbStrDioDispOutputs[] = "(O)-Get outputs";
inline constexpr char_t ApNbStrDioPatternTest[] = "(P)-Pattern test";
inline constexpr char_t ApNbStrDioDispIrqs[] = "(R)-Get Irq requests";
inline constexpr char_t ApNbStrDioSetOutputs[] = "(S)-Set outputs";
inline constexpr char_t ApNbStrDioIrqTest[] = "(T)-Interrupt test";
inline constexpr char_t ApNbStrDioZeroOutputs[] = "(Z)-Clear outputs";
inline constexpr char_t ApNbStrHelpDioEnableIrqs[] = "  Enable/Disable the digital pin interrupts.\n";
// The on-change setting has two bits for each pin, control and default, which is why it has two
// prompts and two row titles further down.
inline constexpr char_t ApNbStrHelpDioOnChangeIrqs[] = "  Change the on-change digital pin interrupts.\n";
inline constexpr char_t ApNbStrHelpDioDispInputs[] = "  Display the current inputs.\n";
inline constexpr char_t ApNbStrHelpDioInvInputs[] = "  Change the polarity of the inputs.\n";
inline constexpr char_t ApNbStrHelpDioDispOutputs[] = "  Display the current outputs.\n";
inline constexpr char_t ApNbStrHelpDioPatternTest[] = "  Perform outputs toggle pattern test.\n";
inline constexpr char_t ApNbStrHelpDioDispIrqs[] = "  Display the input interrupt requests.\n";
inline constexpr char_t ApNbStrHelpDioSetOutputs[] = "  Set/reset a digital output pin.\n";
inline constexpr char_t ApNbStrHelpDioIrqTest[] = "  Test an interrupt triggered from an input pin.\n";
inline constexpr char_t ApNbStrHelpDioZeroOutputs[] = "  Zero the digital outputs.\n";
// Rows of sixteen bits, bit 0 first: a title, then "%3u" per bit.
inline constexpr char_t ApNbStrFmtDioValues[] = "                : ";
// The row titles are 18 characters wide, the blank one above included, so that the bits of several
// rows stand under each other. A new title needs the same width. None has a newline; the caller
// ends the row after bit 15.
inline constexpr char_t ApNbStrFmtDioInputsTitle[] = "  Board Inputs  : ";
inline constexpr char_t ApNbStrFmtDioIrqTitle[] = "  IRQ Requests  : ";
inline constexpr char_t ApNbStrFmtDioOutputsTitle[] = "  Board Outputs : ";
inline constexpr char_t ApNbStrFmtDioValuesTitle[] = "  Current values: ";
inline constexpr char_t ApNbStrFmtDioControlTitle[] = "  Control values: ";
inline constexpr char_t ApNbStrFmtDioDefaultTitle[] = "  Default values: ";
// Three columns for each bit: bit n ends in column 18 + 3 * (n + 1), so bit 0 ends in column 21
// and bit 15 in column 66. A two-digit number such as 15 still fits with a space before it.
inline constexpr char_t ApNbStrFmtDioBit[] = "%3u";
inline constexpr char_t ApNbStrErrGetDioInputs[] = " *ERROR* Failed to get the Digital Inputs\n";
inline constexpr char_t ApNbStrErrGetDioIrqs[] = " *ERROR* Failed to get the Input Interrupts\n";
inline constexpr char_t ApNbStrErrGetDioOutputs[] = " *ERROR* Failed to get the Digital Outputs\n";
inline constexpr char_t ApNbStrErrSetDioOutputs[] = " *ERROR* Failed to set the Digital Outputs\n";
inline constexpr char_t ApNbStrErrGetDioPolarity[] = " *ERROR* Failed to get the Digital Inputs Polarity\n";
inline constexpr char_t ApNbStrErrSetDioPolarity[] = " *ERROR* Failed to set the Digital Inputs Polarity\n";
inline constexpr char_t ApNbStrErrGetDioEnables[] = " *ERROR* Failed to get the Interrupt enables\n";
inline constexpr char_t ApNbStrErrSetDioEnables[] = " *ERROR* Failed to set the Interrupt enables\n";
inline constexpr char_t ApNbStrErrGetDioOnChange[] = " *ERROR* Failed to get the Interrupt On Change\n";
inline constexpr char_t ApNbStrErrSetDioOnChange[] = " *ERROR* Failed to set the Interrupt On Change\n";
inline constexpr char_t ApNbStrPromptDioOutputBit[] = "Select Output bit:";
// Padded to the 18 characters of the output bit prompt above. The digit typed is the state itself,
// 1 for on.
inline constexpr char_t ApNbStrPromptDioOutputState[] = "On(1) or Off(0)  :";
inline constexpr char_t ApNbStrPromptDioPolarityBit[] = "Select Polarity bit:";
// 1 means inverted, so an answer of 0 gives the plain reading of the pin.
inline constexpr char_t ApNbStrPromptDioPolarityState[] = "Normal(0) or Invert(1)  :";
inline constexpr char_t ApNbStrPromptDioEnableBit[] = "Select interrupt enable bit:";
inline constexpr char_t ApNbStrPromptDioEnableState[] = "Disable(0) or Enable(1)  :";
inline constexpr char_t ApNbStrPromptDioOnChangeBit[] = "Select on change bit:";
// Asked once for the control bit and once, with the next prompt, for the default bit of the same
// pin. Both prompts have the same width.
inline constexpr char_t ApNbStrPromptDioControlState[] = "Control bit 0 or 1  :";
inline constexpr char_t ApNbStrPromptDioDefaultState[] = "Default bit 0 or 1  :";
inline constexpr char_t ApNbStrDioClearOutputs[] = "Clear all outputs\n";
// Carries a reason as %s, while ApNbStrErrDioTimer below takes no argument; the two can't be
// exchanged without changing the call.
inline constexpr char_t ApNbStrFmtErrDioTimers[] = " *ERROR* Failed to set timers control: %s\n";
inline constexpr char_t ApNbStrErrDioTimer[] = " *ERROR* Failed to set the Digital I/O timer\n";
inline constexpr char_t ApNbStrPromptDioTestBit[] = "Select test bit:";
inline constexpr char_t ApNbStrPromptDioGpioPin[] = "Select GPIO pin:";
// Takes a marker from ApNbStrMarkers and then the count. The \r makes each pass overwrite the last
// one, so a newline is needed before other output is to stand on its own line. On a line-buffered
// stream a \r does not flush, so the text appears only after an explicit flush.
inline constexpr char_t ApNbStrFmtDioIrqCount[] = "  %s Count=%u\r";
// OPAL utilities.
inline constexpr char_t ApNbStrOpalAdcRead[] = "(A)-ADC read values";
// OPAL's letters are A, D, E, F, G, I, R, S, T and Z. E, F and G are the calibration entries here
// and in JASPER's menu alike.
inline constexpr char_t ApNbStrOpalDacOutput[] = "(D)-DAC output";
inline constexpr char_t ApNbStrOpalReadCalibs[] = "(E)-Calibrations";
inline constexpr char_t ApNbStrOpalSetCalib[] = "(F)-Set Calibration";
inline constexpr char_t ApNbStrOpalDefaultCalibs[] = "(G)-Default Calibrations";
inline constexpr char_t ApNbStrOpalTestIrq[] = "(I)-Test interrupt";
inline constexpr char_t ApNbStrOpalAdcRunStop[] = "(R)-ADC Run/Stop";
inline constexpr char_t ApNbStrOpalSettings[] = "(S)-Board settings";
inline constexpr char_t ApNbStrOpalTimedMode[] = "(T)-ADC timed mode";
inline constexpr char_t ApNbStrOpalZeroDacs[] = "(Z)-Zero DAC's";
inline constexpr char_t ApNbStrHelpOpalReads[] = "  Display the ADC input values.\n";
// 65535 is the largest 16-bit value, so the level is entered as a raw count and not in volts.
inline constexpr char_t ApNbStrHelpOpalDacSet[] = "  Set a DAC's output level, value = 0 to 65535.\n";
inline constexpr char_t ApNbStrHelpOpalTestIrq[] = "  Test the completion of ADC conversion interrupt.\n";
inline constexpr char_t ApNbStrHelpOpalAdcRunStop[] = "  Start and stop the ADC conversions.\n";
// The four settings are named in the order of the prompts, ApNbStrPromptConvst to
// ApNbStrPromptDacRange; a new setting needs both.
inline constexpr char_t ApNbStrHelpOpalSettings[] =
    "  Change the board settings.\n  These are the ADC external conversion start pin, the ADC oversampling bits,\n"
    "  the ADC input range and the DAC output range.\n";
inline constexpr char_t ApNbStrHelpOpalTimedMode[] =
    "  Change the ADC timed mode settings.\n  These are the pin used as a master output to other boards for sync'd\n"
    "  conversion starts and the scan time in uS.\n";
inline constexpr char_t ApNbStrHelpOpalZeroDacs[] = "  Zero both DAC outputs.\n";
// Names of choices, with no key letter and no newline, so they can be placed inside a line.
inline constexpr char_t ApNbStrOpalStart[] = "Start";
inline constexpr char_t ApNbStrOpalStop[] = "Stop";
inline constexpr char_t ApNbStrOpalInputCalib[] = "Input Calib";
inline constexpr char_t ApNbStrOpalOutputCalib[] = "Output Calib";
inline constexpr char_t ApNbStrOpalDacA[] = "DAC A";
inline constexpr char_t ApNbStrOpalDacB[] = "DAC B";
inline constexpr char_t ApNbStrOpalDacAB[] = "DAC A & B";
// Takes the same arguments as ApNbStrFmtCalibration. The second space after the comma makes up for
// "Input" being one letter shorter than "Output", so input and output rows line up.
inline constexpr char_t ApNbStrFmtOpalInputCalib[] = "Input[%u],  Zero=%20.10f, Span=%20.10f, (%c)\n";
inline constexpr char_t ApNbStrFmtOpalOutputCalib[] = "Output[%u], Zero=%20.10f, Span=%20.10f, (%c)\n";
// Padded to the 19 characters of the interrupt pin prompt below.
inline constexpr char_t ApNbStrPromptTriggerPin[] = "Trigger GPIO pin  :";
inline constexpr char_t ApNbStrPromptInterruptPin[] = "Interrupt GPIO pin:";
inline constexpr char_t ApNbStrReadingAdc[] = "Reading ADC values...\n";
// Prints the error as a signed number, not as a message, so negative codes stay readable.
inline constexpr char_t ApNbStrFmtOpalReadError[] = "Read error=%d\n";
inline constexpr char_t ApNbStrOpalRawValues[] = "Raw Values";
// One value for each print and no newline: the caller repeats it for the channels and then ends
// the line. There is no width, so the columns shift with the number of digits.
inline constexpr char_t ApNbStrFmtOpalRawValue[] = "[%d]";
inline constexpr char_t ApNbStrOpalEngValues[] = "Eng Values";
inline constexpr char_t ApNbStrFmtOpalEngValue[] = "[%.2f]";
inline constexpr char_t ApNbStrPromptChooseDac[] = "Choose DAC Output:";
// By output: A, B.
inline constexpr const char_t* ApNbStrPromptDacValue[2] = {"DAC A value     :", "DAC B value     :"};
// "FSD 5.0V" is literal text; only the voltage is filled in. Two decimals show steps of 10 mV,
// which is far coarser than one count of a 16-bit output.
inline constexpr char_t ApNbStrFmtDacEngineered[] = "FSD 5.0V, Engineered=%.2fV\n";
inline constexpr char_t ApNbStrErrSetDac[] = " *ERROR* Failed to set DAC value\n";
inline constexpr char_t ApNbStrDacsZeroed[] = "DAC's Zero'd\n";
inline constexpr char_t ApNbStrDefaultingOpalCalibs[] = "Defaulting OPAL Calibrations...\n";
inline constexpr char_t ApNbStrPromptChooseInOut[] = "Choose In or Out:";
// Ten arguments: a marker, the count and eight voltages. %6.2f is just wide enough for -10.00, so
// values from -10 V to 10 V keep their columns while \r rewrites the line.
inline constexpr char_t ApNbStrFmtOpalIrqPass[] =
    "  %s Count=%u, Values[%6.2f][%6.2f][%6.2f][%6.2f][%6.2f][%6.2f][%6.2f][%6.2f]\r";
inline constexpr char_t ApNbStrPromptChooseAction[] = "Choose action:";
inline constexpr char_t ApNbStrErrTriggerAdc[] = " *ERROR* Failed to trigger ADC\n";
// Reading has four messages, and the four for setting below follow the same order: conversion
// start, oversampling bits, ADC range, DAC range. A failure therefore names both the setting and
// the direction.
inline constexpr char_t ApNbStrErrGetConvst[] = " *ERROR* Failed to get ADC CONVST source\n";
inline constexpr char_t ApNbStrErrGetOsBits[] = " *ERROR* Failed to get ADC OS bits\n";
inline constexpr char_t ApNbStrErrGetAdcRange[] = " *ERROR* Failed to get ADC 10V range state\n";
inline constexpr char_t ApNbStrErrGetDacRange[] = " *ERROR* Failed to get DAC 10V range state\n";
inline constexpr char_t ApNbStrErrSetConvst[] = " *ERROR* Failed to set ADC CONVST source\n";
inline constexpr char_t ApNbStrErrSetOsBits[] = " *ERROR* Failed to set ADC OS bits\n";
inline constexpr char_t ApNbStrErrSetAdcRange[] = " *ERROR* Failed to set ADC 10V range state\n";
inline constexpr char_t ApNbStrErrSetDacRange[] = " *ERROR* Failed to set DAC 10V range state\n";
// This prompt and the four after it are 25 characters wide, so the answers stand in one column.
inline constexpr char_t ApNbStrPromptConvst[] = "Select ADC CONVST source:";
inline constexpr char_t ApNbStrPromptOsBits[] = "Select ADC OS Bits      :";
// The answers 0 and 1 are also the positions of "5V" and "10V" in ApNbStrRanges, so the prompt and
// the table must change together.
inline constexpr char_t ApNbStrPromptAdcRange[] = "Select ADC 5V(0)/10V(1) :";
inline constexpr char_t ApNbStrPromptDacRange[] = "Select DAC 5V(0)/10V(1) :";
// The EEPROM question exists once for each group of prompts and differs only in its padding: 25
// characters here, 27 for the timed mode, 24 for BERYL and none for JASPER.
inline constexpr char_t ApNbStrPromptSaveEepromOpal[] = "Save to EEPROM Y/N      :";
inline constexpr char_t ApNbStrFmtCurrentConvst[] = "Current ADC CONVST Source: %u\n";
inline constexpr char_t ApNbStrFmtCurrentOsBits[] = "Current ADC OS Bits      : %u\n";
// Takes a string from ApNbStrRanges and not the range bit itself. The bit must be 0 or 1 before it
// is used as the index, since the table has two entries.
inline constexpr char_t ApNbStrFmtCurrentAdcRange[] = "Current ADC range        : %s\n";
inline constexpr char_t ApNbStrFmtCurrentDacRange[] = "Current DAC range        : %s\n";
// By range: 5 V, 10 V.
inline constexpr const char_t* ApNbStrRanges[2] = {"5V", "10V"};
// Unlike the OPAL settings messages above, the timed mode messages take the reason of the failure
// as a string.
inline constexpr char_t ApNbStrFmtErrGetTimed[] = " *ERROR* Failed to get board ADC timed values: %s\n";
inline constexpr char_t ApNbStrFmtErrSetTimed[] = " *ERROR* Failed to set board ADC timed values: %s\n";
inline constexpr char_t ApNbStrPromptTimedPin[] = "Select ADC CONVST external:";
// The time is entered in microseconds and shown in the same unit by ApNbStrFmtCurrentTimedScan:
// 1000 is one millisecond.
inline constexpr char_t ApNbStrPromptTimedScan[] = "Select ADC scan time uS   :";
inline constexpr char_t ApNbStrPromptSaveEepromTimed[] = "Save to EEPROM Y/N        :";
inline constexpr char_t ApNbStrFmtCurrentTimedPin[] = "Current ADC CONVST Ext Pin: %u\n";
inline constexpr char_t ApNbStrFmtCurrentTimedScan[] = "Current ADC Time (uS)     : %u\n";

// JASPER utilities.
inline constexpr char_t ApNbStrJasperSetV2[] = "(2)-V2 Control";
// JASPER's keys are 2, C, D, E, F, G, P, R, S and W. The first is a digit, so the menu must accept
// more than letters.
inline constexpr char_t ApNbStrJasperFanOnOff[] = "(C)-CPU Fan ON/OFF";
inline constexpr char_t ApNbStrJasperSetDelays[] = "(D)-Set on/off delay";
inline constexpr char_t ApNbStrJasperReadCalibs[] = "(E)-Calibrations";
inline constexpr char_t ApNbStrJasperSetCalib[] = "(F)-Set Calibration";
inline constexpr char_t ApNbStrJasperDefaultCalibs[] = "(G)-Default Calibrations";
inline constexpr char_t ApNbStrJasperResetWdog[] = "(P)-Reset Watchdog";
inline constexpr char_t ApNbStrJasperReadings[] = "(R)-Display readings";
inline constexpr char_t ApNbStrJasperSettings[] = "(S)-Edit GPIO settings";
inline constexpr char_t ApNbStrJasperSetWdog[] = "(W)-Watchdog timeouts";
inline constexpr char_t ApNbStrHelpJasperSetV2[] = "  Sets the power V2 controls.\n";
inline constexpr char_t ApNbStrHelpJasperFanOnOff[] = "  Turn the CPU cooling fan on or off.\n";
inline constexpr char_t ApNbStrHelpJasperSetDelays[] = "  Sets the power on and off delays.\n";
inline constexpr char_t ApNbStrHelpJasperResetWdog[] = "  Reset the watchdog.\n";
inline constexpr char_t ApNbStrHelpJasperReadings[] = "  Display the measured input voltages and counters.\n";
inline constexpr char_t ApNbStrHelpJasperSettings[] =
    "  Change the board settings.\n  These are the GPIO pins for V1 power loss, Power input signal,\n"
    "  and the watchdog reset signal.\n";
inline constexpr char_t ApNbStrHelpJasperSetWdog[] = "  Sets the watchdog timeout value.\n";
// Sixteen arguments: six pairs of label and value, then the status and three counters. The labels
// come from ApNbStrJasperMeasures in its order, and the decimals follow it: one for V1+, V2+, V+
// and Temp, two for +5V, three for +5I. A width of 2 never pads a value with decimals, so the line
// grows by a column when 9.9 becomes 10.0. The status has at least two hex digits: 5 prints as
// 0x05.
inline constexpr char_t ApNbStrFmtPsuLevel[] =
    "\r Psu Levels %s: %2.1f, %s: %2.1f, %s: %2.1f, %s: %2.2f, %s: %2.3f, %s: %2.1f, Status: 0x%02x, PC: %5u PCW: %3u "
    "PCOT: %3u\r";
// Labels of the readings, by measurement.
inline constexpr const char_t* ApNbStrJasperMeasures[6] = {"V1+", "V2+", " V+", "+5V", "+5I", "Temp"};
inline constexpr char_t ApNbStrErrReadPsuVoltages[] = " *ERROR* Failed to read the PSU voltages\n";
// This prompt and those up to the watchdog times end without a colon, so the separator has to come
// from the caller.
inline constexpr char_t ApNbStrPromptFanOnOff[] = "Fan on(1) or off(0)";
inline constexpr char_t ApNbStrPromptOnDelay[] = "On  Delay";
inline constexpr char_t ApNbStrPromptOffDelay[] = "Off Delay";
inline constexpr char_t ApNbStrFmtErrSetOnOff[] = " *ERROR* Failed to set board PSU on/off values: %s\n";
inline constexpr char_t ApNbStrPromptV2OnOff[] = "V2 on(1) or off(0)";
// A second switch beside V2 on or off, asked separately; ApNbStrFmtErrSetV2 covers a failure to
// set the V2 control.
inline constexpr char_t ApNbStrPromptV1GtV2OnOff[] = "V1>V2 on(1) or off(0)";
inline constexpr char_t ApNbStrFmtErrSetV2[] = " *ERROR* Failed to set board PSU V2 control: %s\n";
inline constexpr char_t ApNbStrPromptWdogTimeout[] = "Watchdog timeout(Secs)";
// Padded to the 22 characters of the timeout prompt. Both times are in seconds.
inline constexpr char_t ApNbStrPromptWdogSignal[] = "Signal time(Secs)     ";
inline constexpr char_t ApNbStrFmtErrSetWdog[] = " *ERROR* Failed to set board PSU watchdog timeout: %s\n";
// Printed as progress; the message below reports a failed reset and its reason.
inline constexpr char_t ApNbStrResetWdog[] = "Reset Watchdog...\n";
inline constexpr char_t ApNbStrFmtErrResetWdog[] = " *ERROR* Failed to set board PSU watchdog reset: %s\n";
inline constexpr char_t ApNbStrErrGetGpioPins[] = " *ERROR* Failed to get the GPIO pins\n";
inline constexpr char_t ApNbStrErrSetGpioPins[] = " *ERROR* Failed to set the GPIO pins\n";
// The pins with a polarity, in the order of the pin record.
inline constexpr const char_t* ApNbStrPromptJasperGpio[5] = {
    "Select V1 Power loss GPIO:", "Select power on/off signal GPIO:", "Select watchdog reset GPIO:",
    "Select watchdog signal GPIO:", "Select CPU fan GPIO:"};
// Entry i belongs to the same pin as entry i of ApNbStrPromptJasperGpio, so a pin added or moved
// in one table must be added or moved in the other and in ApNbStrFmtJasperGpio.
inline constexpr const char_t* ApNbStrPromptJasperPol[5] = {
    "Select V1 Power loss POL :", "Select power on/off signal POL :", "Select watchdog reset POL :",
    "Select watchdog signal POL :", "Select CPU fan POL :"};
// Kept out of the two tables because this pin has no polarity; a loop over the five entries does
// not reach it.
inline constexpr char_t ApNbStrPromptPowerOffGpio[] = "Select power off signal GPIO:";
inline constexpr char_t ApNbStrPromptSaveEepromJasper[] = "Save to EEPROM Y/N:";
// The format is chosen by index, so the five strings must keep the same conversions in the same
// order: the pin as %u, then the polarity as one character for %c.
inline constexpr const char_t* ApNbStrFmtJasperGpio[5] = {
    "Current GPIO for V1          : %u, Pol=%c\n", "Current GPIO for Power Signal: %u, Pol=%c\n",
    "Current GPIO for Watchdog    : %u, Pol=%c\n", "Current GPIO for Wdog signal : %u, Pol=%c\n",
    "Current GPIO for CPU fan     : %u, Pol=%c\n"};
// The pin only, without a polarity. It is padded so that its colon stands under those of the five
// formats above.
inline constexpr char_t ApNbStrFmtJasperPowerOffGpio[] = "Current GPIO for Power Off   : %u\n";
inline constexpr char_t ApNbStrDefaultingJasperCalibs[] = "Defaulting JASPER Calibrations...\n";

// BERYL utilities.
inline constexpr char_t ApNbStrBerylUartLoop[] = "(L)- UART loopback";
inline constexpr char_t ApNbStrBerylCanRx[] = "(R)- CAN RX";
inline constexpr char_t ApNbStrBerylSettings[] = "(S)- Board settings";
inline constexpr char_t ApNbStrBerylCanTx[] = "(T)- CAN TX";
// With TX wired to RX, a UART receives what it sends, so the test needs no second device; without
// the wire nothing comes back.
inline constexpr char_t ApNbStrHelpBerylUartLoop[] =
    "  Performs a loopback test of the RS232 or RS485 UART's\n  Connect the TX and RX pins of each UART.\n";
// On Linux a CAN interface passes no messages until it is up, and its bit rate must match that of
// the other nodes. The command names can0, so another channel needs its own name in it. The same
// command stands in the transmit help and has to be changed there too.
inline constexpr char_t ApNbStrHelpBerylCanRx[] =
    "  Displays any message received on the CAN bus.\n  Ensure the CAN network interface is up by entering:\n"
    "  \"sudo ip link set can0 up type can bitrate 100000\"\n";
inline constexpr char_t ApNbStrHelpBerylSettings[] =
    "  Change the board settings.\n  These are the full/half duplex settings for the RS485 interface.\n";
inline constexpr char_t ApNbStrHelpBerylCanTx[] =
    "  Transmits messages on the CAN bus.\n  Ensure the CAN network interface is up by entering:\n"
    "  \"sudo ip link set can0 up type can bitrate 100000\"\n";
inline constexpr char_t ApNbStrErrGetFhState[] = " *ERROR* Failed to get FH state\n";
inline constexpr char_t ApNbStrErrSetFhState[] = " *ERROR* Failed to set FH state\n";
// 0 selects F and 1 selects H, the full and half duplex of the help text. ApNbStrFmtCurrentFh
// shows the bare bit, so 1 there means half duplex.
inline constexpr char_t ApNbStrPromptFhState[] = "Select /F-H, F(0), H(1):";
inline constexpr char_t ApNbStrPromptSaveEepromBeryl[] = "Save to EEPROM Y/N     :";
inline constexpr char_t ApNbStrFmtCurrentFh[] = "Current /F-H bit       : %u\n";
inline constexpr char_t ApNbStrPromptSelectCan[] = "Select CANx:";
// Constructing the CAN control and opening the channel are separate steps with separate messages,
// as they are for the UART below.
inline constexpr char_t ApNbStrErrConstructCan[] = " *ERROR* Failed to construct CANbus control\n";
inline constexpr char_t ApNbStrErrOpenCan[] = " *ERROR* Failed to open CANbus channel\n";
inline constexpr char_t ApNbStrWaiting[] = "Waiting...\n";
// Arguments are the interface number, a marker, the count, the length and the identifier. %08x
// pads to eight hex digits, so 0x123 shows as 00000123; a 29-bit extended identifier, at most
// 1fffffff, fits as well.
inline constexpr char_t ApNbStrFmtCanRx[] = "[can%u]  %s Count=%u, length=%u, ID=[%08x]\r";
inline constexpr char_t ApNbStrFmtErrCanRead[] = "Error reading message = %d\n";
// The receive line without length and identifier. Its arguments begin in the same order:
// interface, marker, count.
inline constexpr char_t ApNbStrFmtCanTx[] = "[can%u]  %s Count=%u\r";
inline constexpr char_t ApNbStrFmtErrCanWrite[] = "Error writing message = %d\n";
// The markers that alternate from one update of a test's status line to the next.
inline constexpr const char_t* ApNbStrMarkers[2] = {"XXX", "+++"};
inline constexpr char_t ApNbStrPromptChooseUart[] = "Choose UART:";
inline constexpr char_t ApNbStrUartA[] = "UART A";
inline constexpr char_t ApNbStrUartB[] = "UART B";
inline constexpr char_t ApNbStrErrConstructUart[] = " *ERROR* Failed to construct UART control\n";
inline constexpr char_t ApNbStrErrOpenUart[] = " *ERROR* Failed to open UART channel\n";
// The result is printed as a signed number; reading has its own message, so the direction of a
// failed loopback is visible.
inline constexpr char_t ApNbStrFmtErrUartWrite[] = "Error writing buffer = %d\n";
inline constexpr char_t ApNbStrFmtErrUartRead[] = "Error reading buffer = %d\n";
inline constexpr char_t ApNbStrFmtUartPass[] = "  %s Count=%u\r";

// Firmware update, verify and invalidate.
inline constexpr char_t ApNbStrErrOpenHexFile[] = " *ERROR* Can't open file: \"%s\"\n";
// Separate from the message above: here the file could be opened but its contents were not
// acceptable hex data.
inline constexpr char_t ApNbStrErrGettingHexData[] = " *ERROR* Bad hex data: \"%s\"\n";
// With the board's type name and the slave's.
inline constexpr char_t ApNbStrErrNoSlaveFwFile[] =
    " *ERROR* No firmware file known for the slave (%s) of a %s board.\n";
// Takes the reason as a string, as the messages for programming and reading do, whereas the verify
// messages show the two values that differ.
inline constexpr char_t ApNbStrErrPgmBoot[] = " *ERROR* Failed to change to boot mode: %s\n";
// The address comes before the reason. %X prints capitals without padding, so 0x1C00 shows as
// [0x1C00] and 0x80 as [0x80].
inline constexpr char_t ApNbStrErrPgmFail[] = " *ERROR* Failed to program at [0x%X]: %s\n";
inline constexpr char_t ApNbStrErrPgmHdrFail[] = " *ERROR* Failed to program header: %s\n";
inline constexpr char_t ApNbStrErrPgmCfgFail[] = " *ERROR* Failed to program config fuses: %s\n";
inline constexpr char_t ApNbStrErrReadCfgFail[] = " *ERROR* Failed to read config fuses: %s\n";
inline constexpr char_t ApNbStrErrReadHdrFail[] = " *ERROR* Failed to read header: %s\n";
inline constexpr char_t ApNbStrErrReadFail[] = " *ERROR* Failed to read at [0x%X]: %s\n";
// Address, then the expected byte (src), then the byte on the board (dst). The bytes must be
// passed as unsigned: a negative signed char would be widened and print as FFFFFF80 instead of 80.
inline constexpr char_t ApNbStrErrVerifyFail[] = " *ERROR* Failed to verify at [0x%X], src[%02X], dst[%02X]\n";
// Each header field has its own message, so a mismatch names the field. Sizes are decimal; the CRC
// has four hex digits for 16 bits, and the start and signature have eight for 32 bits.
inline constexpr char_t ApNbStrErrVerifyHdrSize[] = " *ERROR* Failed to verify header size, src[%u], dst[%u]\n";
inline constexpr char_t ApNbStrErrVerifyHdrCrc[] = " *ERROR* Failed to verify header CRC, src[%04X], dst[%04X]\n";
inline constexpr char_t ApNbStrErrVerifyHdrStart[] = " *ERROR* Failed to verify header start, src[%08X], dst[%08X]\n";
inline constexpr char_t ApNbStrErrVerifyHdrSig[] =
    " *ERROR* Failed to verify header signature, src[%08X], dst[%08X]\n";
inline constexpr char_t ApNbStrErrRestartApp[] = " *ERROR* Can't restart application: \"%s\"\n";
// With the fuse word's address, the file's word and the board's.
inline constexpr char_t ApNbStrErrVerifyCfg[] = " *ERROR* Failed to verify config fuses at [0x%X], src[%04X], dst[%04X]\n";
// With the board id and "main" or "slave": an update that failed and whose
// invalidation failed too.
inline constexpr char_t ApNbStrWarnNotInvalidated[] =
    " *WARNING* Board %u, %s microcontroller: its application was not verified and may still start."
    " Run the update again.\n";
// Lower case because it stands inside a sentence: with board 3, ApNbStrWarnNotInvalidated reads
// "Board 3, main microcontroller: ...".
inline constexpr char_t ApNbStrMcuMain[] = "main";
inline constexpr char_t ApNbStrMcuSlave[] = "slave";
// Ends in \r, so the growing count is rewritten in place. The written, read and verified labels
// are equally wide, so each covers the one before it.
inline constexpr char_t ApNbStrPgmBytes[] = "     Bytes written : %u\r";
inline constexpr char_t ApNbStrReadBytes[] = "     Bytes read    : %u\r";
// The newline closes the line that the \r texts above leave open, so this one suits the final
// count and not a running one.
inline constexpr char_t ApNbStrPgmVerify[] = "     Bytes verified: %u\n";
inline constexpr char_t ApNbStrFmtHexInformation[] = " [%s]\n";

// Firmware menu.
inline constexpr char_t ApNbStrFirmwareMenuTitle[] = "%s - FIRMWARE MENU";
inline constexpr char_t ApNbStrFwInvalidate[] = "(I)-Invalidate";
inline constexpr char_t ApNbStrFwInvalidateAll[] = "(I)-Invalidate all";
// This and the next five texts name one microcontroller, so they concern boards with a slave. They
// match the options -fim, -fis, -fum, -fvm, -fus and -fvs, in that order.
inline constexpr char_t ApNbStrFwInvalidateMain[] = "(J)-Invalidate main";
inline constexpr char_t ApNbStrFwInvalidateSlave[] = "(K)-Invalidate slave";
inline constexpr char_t ApNbStrFwUpdateMain[] = "(M)-Update main";
inline constexpr char_t ApNbStrFwVerifyMain[] = "(O)-Verify main";
inline constexpr char_t ApNbStrFwUpdateSlave[] = "(S)-Update slave";
inline constexpr char_t ApNbStrFwVerifySlave[] = "(T)-Verify slave";
inline constexpr char_t ApNbStrFwUpdate[] = "(U)-Update";
inline constexpr char_t ApNbStrFwUpdateAll[] = "(U)-Update all";
inline constexpr char_t ApNbStrFwVerify[] = "(V)-Verify";
inline constexpr char_t ApNbStrFwVerifyAll[] = "(V)-Verify all";
// Speaks of one device, for boards without a slave; the text below says "both" for boards with
// one. Exchanging them would misstate what the action touches.
inline constexpr char_t ApNbStrHelpInvalidate[] = "  Invalidate the target board's device firmware.\n";
inline constexpr char_t ApNbStrHelpInvalidateAll[] = "  Invalidate both the target board's devices firmware.\n";
inline constexpr char_t ApNbStrHelpInvalidateMain[] = "  Invalidate the target board's main device firmware.\n";
inline constexpr char_t ApNbStrHelpInvalidateSlave[] = "  Invalidate the target board's slave device firmware.\n";
inline constexpr char_t ApNbStrHelpUpdateMain[] = "  Update the target board's main device firmware.\n";
inline constexpr char_t ApNbStrHelpVerifyMain[] = "  Verify the target board's main device firmware.\n";
inline constexpr char_t ApNbStrHelpUpdateSlave[] = "  Update the target board's slave device firmware.\n";
inline constexpr char_t ApNbStrHelpVerifySlave[] = "  Verify the target board's slave device firmware.\n";
inline constexpr char_t ApNbStrHelpUpdate[] = "  Update the target board's device firmware.\n";
inline constexpr char_t ApNbStrHelpUpdateAll[] = "  Update both the target board's devices firmware.\n";
inline constexpr char_t ApNbStrHelpVerify[] = "  Verify the target board's device firmware.\n";
inline constexpr char_t ApNbStrHelpVerifyAll[] = "  Verify both the target board's devices firmware.\n";
// Another name for the configuration menu's exit help, so the two menus can't drift apart. To word
// this one differently, replace the reference with an array of its own.
inline constexpr const auto& ApNbStrHelpExit = ApNbStrHelpExitMenu;
