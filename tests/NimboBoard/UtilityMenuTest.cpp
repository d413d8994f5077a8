// The utility menu on a pseudo-terminal: the entries of each board type, the
// choice of SPI channels and its defaults from the board's own records, the
// driver built for the board in use, and the way back to the main menu.
#include <algorithm>

#include "MenuSession.h"
#include "UtilitySession.h"

using nimbotest::board;
using nimbotest::rackWith;
using nimbotest::utilityMenu;

namespace
{
const char* const jasperEntries =
    "(?)-Menu help, (B)-Board ID, (2)-V2 Control, (C)-CPU Fan ON/OFF, (D)-Set on/off delay, \n"
    "(E)-Calibrations, (F)-Set Calibration, (G)-Default Calibrations, (P)-Reset Watchdog, \n"
    "(R)-Display readings, (S)-Edit GPIO settings, (W)-Watchdog timeouts, (X)-Exit, ";
const char* const garnetEntries =
    "(?)-Menu help, (B)-Board ID, (C)-Configure SPI, (E)-Enable IRQ's, (F)-On Change IRQ's, \n"
    "(G)-Get inputs, (I)-Invert inputs, (O)-Get outputs, (P)-Pattern test, (R)-Get Irq requests, \n"
    "(S)-Set outputs, (T)-Interrupt test, (Z)-Clear outputs, (X)-Exit, ";
const char* const opalEntries =
    "(?)-Menu help, (B)-Board ID, (C)-Configure SPI, (A)-ADC read values, (D)-DAC output, \n"
    "(E)-Calibrations, (F)-Set Calibration, (G)-Default Calibrations, (I)-Test interrupt, \n"
    "(R)-ADC Run/Stop, (S)-Board settings, (T)-ADC timed mode, (Z)-Zero DAC's, (X)-Exit, ";
const char* const berylEntries =
    "(?)-Menu help, (B)-Board ID, (L)- UART loopback, (R)- CAN RX, (S)- Board settings, (T)- CAN TX, \n(X)-Exit, ";
const char* const noEntries = "(?)-Menu help, (B)-Board ID, (X)-Exit, ";

using Utilities = nimbotest::UtilityMenus;

TEST_F(Utilities, EachBoardTypeShowsExactlyItsEntries)
{
    start(rackWith(board(0, "OPAL") + "," + board(1, "JASPER", R"(, "slave": {})") + "," + board(2, "GARNET") + "," +
                   board(3, "PROTOBOARD") + "," + board(4, "BERYL") + "," + board(6, "JASPER") + "," +
                   R"({ "bus": 1, "id": 7, "type": 15 }, { "bus": 1, "id": 8, "type": 132 },)" +
                   board(9, "OPAL", R"(, "slave": {})")));
    answer("u", utilityMenu(0, opalEntries));
    struct Case
    {
        int id;
        const char* entries;
    };
    // 1 and 9 have a slave, 8 reports a BERYL with the slave bit; 5 is empty,
    // 7 of a type the program does not know.
    for (const Case& c : {Case{1, jasperEntries}, Case{2, garnetEntries}, Case{3, noEntries}, Case{4, berylEntries},
                          Case{5, noEntries}, Case{6, jasperEntries}, Case{7, noEntries}, Case{8, berylEntries},
                          Case{9, opalEntries}})
    {
        SCOPED_TRACE(c.id);
        selectBoard(c.id, c.entries);
    }
    answer("x", "\n\nNimbo BOARD[9] - MAIN MENU :\n");
    leave();
}

TEST_F(Utilities, HelpListsTheBoardsEntries)
{
    start(rackWith(board(0, "JASPER") + "," + board(1, "BERYL")));
    answer("u", utilityMenu(0, jasperEntries));
    answer("?",
           "\nMENU HELP...\n"
           "(B)-Board ID\n  Change the board you wish to use, values = 0 to 15.\n\n"
           "(2)-V2 Control\n  Sets the power V2 controls.\n\n"
           "(C)-CPU Fan ON/OFF\n  Turn the CPU cooling fan on or off.\n\n"
           "(D)-Set on/off delay\n  Sets the power on and off delays.\n\n"
           "(E)-Calibrations\n  Displays the calibrations.\n  Shows zero, span and calibration set indicator (S) or "
           "not set (-)\n\n"
           "(F)-Set Calibration\n  Edit a calibration.\n\n"
           "(G)-Default Calibrations\n  Defaults the calibrations.\n\n"
           "(P)-Reset Watchdog\n  Reset the watchdog.\n\n"
           "(R)-Display readings\n  Display the measured input voltages and counters.\n\n"
           "(S)-Edit GPIO settings\n  Change the board settings.\n  These are the GPIO pins for V1 power loss, Power "
           "input signal,\n  and the watchdog reset signal.\n\n"
           "(W)-Watchdog timeouts\n  Sets the watchdog timeout value.\n\n"
           "(X)-Exit\n  Exit to the parent menu.\n\n" +
               utilityMenu(0, jasperEntries));
    selectBoard(1, berylEntries);
    answer("?",
           "\nMENU HELP...\n"
           "(B)-Board ID\n  Change the board you wish to use, values = 0 to 15.\n\n"
           "(L)- UART loopback\n  Performs a loopback test of the RS232 or RS485 UART's\n  Connect the TX and RX pins "
           "of each UART.\n\n"
           "(R)- CAN RX\n  Displays any message received on the CAN bus.\n  Ensure the CAN network interface is up by "
           "entering:\n  \"sudo ip link set can0 up type can bitrate 100000\"\n\n"
           "(S)- Board settings\n  Change the board settings.\n  These are the full/half duplex settings for the "
           "RS485 interface.\n\n"
           "(T)- CAN TX\n  Transmits messages on the CAN bus.\n  Ensure the CAN network interface is up by "
           "entering:\n  \"sudo ip link set can0 up type can bitrate 100000\"\n\n"
           "(X)-Exit\n  Exit to the parent menu.\n\n");
    selectBoard(2, noEntries);
    // A key of another type's entry rings the bell.
    answer("s", std::string("\n\a") + utilityMenu(2, noEntries));
    answer("x", "\n\nNimbo BOARD[2] - MAIN MENU :\n");
    leave();
}

// The type is tested without the slave bit everywhere: a JASPER with its
// slave reports 0x86, and its actions run.
TEST_F(Utilities, AJasperWithItsSlaveRunsItsActions)
{
    start(rackWith(board(2, "JASPER", R"(, "slave": {})")));
    selectBoardFromMain(2);
    answer("u", utilityMenu(2, jasperEntries));
    answer("e", "\nCalibrations.\nMeasurement[0],  Zero=        0.0000000000, Span=        0.0579999983, (-)\n");
    ASSERT_TRUE(pty_->waitFor(utilityMenu(2, jasperEntries)));
    EXPECT_EQ(pty_->screen().find("Unknown board type"), std::string::npos);
    leaveUtilities();
}

// The readings of two JASPERs and the setting of a BERYL, each from the
// board selected at the time: the driver follows the selection.
TEST_F(Utilities, EveryActionRunsOnTheDriverOfTheSelectedBoard)
{
    start(rackWith(board(1, "JASPER", R"(, "inputs": { "v1": 24.5, "v2": 3.3, "vp": 11.9, "v5": 5.05, "i5": 1.25,
                                                        "temperature": 42.0 })") +
                   "," +
                   board(2, "JASPER", R"(, "inputs": { "v1": 12.0, "v2": 0.0, "vp": 13.5, "v5": 4.9, "i5": 0.75,
                                                        "temperature": 25.0 })") +
                   "," + board(4, "BERYL", R"(, "running": { "halfDuplex": 1 })")));
    const std::string first = " Psu Levels V1+: 24.5, V2+: 3.3,  V+: 11.9, +5V: 5.05, +5I: 1.252, Temp: 42.1,";
    const std::string second = " Psu Levels V1+: 12.0, V2+: 0.0,  V+: 13.5, +5V: 4.90, +5I: 0.752, Temp: 25.0,";
    selectBoardFromMain(1);
    answer("u", utilityMenu(1, jasperEntries));
    answer("r", first);
    answer(" ", utilityMenu(1, jasperEntries));
    selectBoard(2, jasperEntries);
    answer("r", second);
    answer(" ", utilityMenu(2, jasperEntries));
    // A BERYL after a JASPER: its own driver, not none.
    selectBoard(4, berylEntries);
    answer("s", "\n\nSelect /F-H, F(0), H(1): (1) > ");
    answer("\r", "\nSave to EEPROM Y/N     : (n) > ");
    answer("\r", "\n\nCurrent /F-H bit       : 1\n\n" + utilityMenu(4, berylEntries));
    selectBoard(1, jasperEntries);
    answer("r", first);
    answer(" ", utilityMenu(1, jasperEntries));
    EXPECT_EQ(pty_->screen().find("ERROR"), std::string::npos);
    EXPECT_FALSE(traced("i2c-1 0x11 read 32").empty());
    EXPECT_FALSE(traced("i2c-1 0x12 read 32").empty());
    EXPECT_FALSE(traced("i2c-1 0x14 read 32").empty());
    leaveUtilities();
}

// "(C)-Configure SPI": the bus and channels start from what the board's own
// chip-select records decode, are asked for each chip select the type has,
// and keep an answer only within the Pi's buses and channels.
TEST_F(Utilities, ConfigureSpiStartsFromTheBoardsRecords)
{
    start(rackWith(
        // Board 3 decodes sub-address 1 on SPI0, board 5 sub-addresses 2 and 3
        // on SPI1; board 6 has a single-GPIO CE0; board 9 has a slave.
        board(3, "OPAL", R"(, "settings": { "ce0": { "used": 17, "pol": 129 }, "ce1": { "used": 33, "pol": 129 } })") +
        "," +
        board(5, "OPAL", R"(, "settings": { "ce0": { "used": 147, "pol": 130 }, "ce1": { "used": 163, "pol": 131 } })") +
        "," + board(6, "GARNET", R"(, "settings": { "ce0": { "used": 112, "pol": 128, "adrId": [6, 0, 0, 0] } })") + "," +
        board(8, "JASPER") + "," + board(9, "OPAL", R"(, "slave": {})")));
    answer("u", utilityMenu(0, noEntries));
    selectBoard(3, opalEntries);
    configureSpi({"0", "2", "3"}, {"", "", ""});
    configureSpi({"0", "2", "3"}, {"1", "48", "47"});  // 48 is past the last channel
    configureSpi({"1", "2", "47"}, {"2", "0", ""});    // and bus 2 past the last bus
    configureSpi({"1", "0", "47"}, {"", "", ""});
    selectBoard(5, opalEntries);
    configureSpi({"1", "6", "10"}, {"", "", ""});
    // A GARNET is asked for its CE0 only: the menu follows that answer.
    selectBoard(6, garnetEntries);
    configureSpi({"0", "0"}, {"", "9"});
    configureSpi({"0", "9"}, {"", ""});
    // A JASPER's C is its fan.
    selectBoard(8, jasperEntries);
    answer("c", "\n\nFan on(1) or off(0) (0) > ");
    answer("\r", "\n" + utilityMenu(8, jasperEntries));
    selectBoard(9, opalEntries);
    configureSpi({"0", "0", "1"}, {"", "", ""});
    EXPECT_EQ(pty_->screen().find("Unknown board type"), std::string::npos);
    // What was chosen stays for the run; the board's records are left alone.
    selectBoard(3, opalEntries);
    configureSpi({"1", "0", "47"}, {"", "", ""});
    EXPECT_TRUE(writes(3, 18).empty());
    leaveUtilities();
}

// After automatic assignment every board starts on the channels its own
// records now decode, not on those of the board with sub-address 0.
TEST_F(Utilities, ConfigureSpiFollowsAutomaticAssignment)
{
    start(rackWith(board(3, "OPAL") + "," + board(7, "GARNET") + "," + board(9, "OPAL")));
    answer("c", "CONFIG MENU :\n");
    answer("a", "Number of boards to configure = 3\n");
    ASSERT_TRUE(pty_->waitFor("Board[9]-CE1 set to SPI0, CE0.1 and sub address[2], \"/dev/spidev0.5\"\n"));
    answer("x", "MAIN MENU :\n");
    answer("u", utilityMenu(0, noEntries));
    selectBoard(3, opalEntries);
    configureSpi({"0", "0", "1"}, {"", "", ""});
    selectBoard(7, garnetEntries);
    configureSpi({"0", "2"}, {"", ""});
    selectBoard(9, opalEntries);
    configureSpi({"0", "4", "5"}, {"", "", ""});
    leaveUtilities();
}
}  // namespace
