// The menus as a person at a terminal uses them: keys typed on a
// pseudo-terminal, the screen read back.
#include <array>

#include "FirmwareImage.h"
#include "MenuSession.h"

using nimbotest::board;
using nimbotest::mainMenu;
using nimbotest::rackWith;
using nimbotest::SimRack;

namespace
{
// Board 0 OPAL, 1 JASPER, 2 GARNET, 3 PROTOBOARD, 4 BERYL; 5 is empty.
const std::string mixedRack =
    rackWith(board(0, "OPAL") + "," + board(1, "JASPER") + "," + board(2, "GARNET") + "," + board(3, "PROTOBOARD") +
             "," + board(4, "BERYL"));

// The derived fixture takes the base's name, so the TEST_F(Menus, ...) cases below get this class,
// with editSpiMapping beside the inherited start, answer and leave. A test begins with start,
// which leaves the session at the main menu's prompt, and each answer waits for its text before
// the next key is typed.
class Menus : public nimbotest::Menus
{
protected:
    // The SPI-mapping edit ("m" in the configuration menu): for the bus and A0
    // to A3, the default each question must offer and what is typed ("" for
    // Enter); then the text that must follow the last answer, and the menu again.
    void editSpiMapping(const std::array<const char*, 5>& defaults, const std::array<const char*, 5>& typed,
                        const std::string& result)
    {
        // These questions are matched by index with defaults and typed, so the three must keep the
        // same order: bus first, then A0 to A3.
        static const char* const questions[] = {"Select SPI source BUS: (", "Select A0 source: (",
                                                "Select A1 source: (", "Select A2 source: (", "Select A3 source: ("};
        answer("m", std::string("\n\n") + questions[0] + defaults[0] + ") > ");
        // A failed ASSERT inside answer returns from answer alone, so the loop checks
        // HasFatalFailure itself; without it, the remaining answers would be typed at a screen
        // already known to be wrong and each would run into its own wait.
        for (size_t i = 0; i < typed.size() && !HasFatalFailure(); ++i)
        {
            // The terminal echoes what was typed and then the line end. For "" the echo is just
            // the newline, while "5" gives "5\n" followed by the next question, or by result after
            // the last one.
            const std::string echo = std::string(typed[i]) + "\n";
            answer(std::string(typed[i]) + "\r",
                   i + 1 < typed.size() ? echo + questions[i + 1] + defaults[i + 1] + ") > " : echo + result);
        }
        // The menu has to be back before the caller types again, or its next key could be taken by
        // the edit still finishing.
        ASSERT_TRUE(pty_->waitFor("CONFIG MENU :\n")) << pty_->sinceMark();
    }
};

TEST_F(Menus, MainMenuHelpBellAndExit)
{
    start(mixedRack);
    answer("?",
           "\nMENU HELP...\n"
           "(B)-Board ID\n  Change the board you wish to use, values = 0 to 15.\n\n"
           "(C)-Configuration\n  Change the configuration of the target board.\n\n"
           "(F)-Firmware\n  Firmware update and verification of the target board.\n\n"
           "(S)-Scan for boards\n  Scan for fitted boards.\n  Use 's' for shortform, or 'S' for verbose.\n\n"
           "(U)-Board Utilities\n  Various board test utility verification and diagnostic tests.\n\n"
           "(X)-Exit\n  Exit the application.\n\n");
    // The help is followed by the whole menu again. Waiting for it here keeps the bell check below
    // from matching a menu drawn earlier.
    ASSERT_TRUE(pty_->waitFor(mainMenu));
    // A key without an entry rings the bell (\a) and redraws the menu; nothing is run.
    answer("q", std::string("\n\a") + mainMenu);
    answer("x", "\n");
    EXPECT_EQ(pty_->waitExit(), 0);
}

// A refused number leaves the selection alone, while a valid number with no board behind it is
// still selected. The default in brackets and the number in the menu title show which of the two
// happened.
TEST_F(Menus, BoardSelection)
{
    start(mixedRack);
    answer("b", "\n Enter board ID 0..15 (0) > ");
    answer("16\r", "16\n *ERROR* Board ID invalid, range 0..15\n\n [** NIMBO BOARD 0 **]\n");
    ASSERT_TRUE(pty_->waitFor(mainMenu));
    // Past 32 bits the number is refused as on the Pi, not wrapped to board 3.
    answer("b", " Enter board ID 0..15 (0) > ");
    answer("4294967299\r", "4294967299\n *ERROR* Board ID invalid, range 0..15\n\n [** NIMBO BOARD 0 **]\n");
    ASSERT_TRUE(pty_->waitFor(mainMenu));
    answer("B", " Enter board ID 0..15 (0) > ");
    // Enter takes the default in brackets, here 0, and since that board is fitted its banner
    // appears in place of an error.
    answer("\r", "\n\n [** NIMBO BOARD 0 **]\n");
    ASSERT_TRUE(pty_->waitFor(mainMenu));
    answer("b", " Enter board ID 0..15 (0) > ");
    // The rack has no board 7, so the error is shown, yet 7 becomes the selection: the menu title
    // and the default of the next prompt both carry it.
    answer("7\r", "7\n\n *ERROR* Board not found.\n");
    ASSERT_TRUE(pty_->waitFor("\nNimbo BOARD[7] - MAIN MENU :\n"));
    answer("b", " Enter board ID 0..15 (7) > ");
    // Backspace is echoed as back, blank, back, which wipes the 2 from the screen. The 3 then
    // follows the 1, so the answer is 13, as the next menu title confirms.
    answer("12\b3\r", "12\b \b3\n\n *ERROR* Board not found.\n");  // backspace erases the 2
    ASSERT_TRUE(pty_->waitFor("\nNimbo BOARD[13] - MAIN MENU :\n"));
    leave();
}

// Both scans pass over boards 0 to 4. The check on the selection is the wait for mainMenu, whose
// title names board 0; a scan that left its last board selected would show BOARD[4].
TEST_F(Menus, ScanShortAndVerboseKeepTheSelection)
{
    start(mixedRack);
    answer("s",
           "\n\n [** NIMBO BOARD 0 **] - Found.\n [** NIMBO BOARD 1 **] - Found.\n [** NIMBO BOARD 2 **] - Found.\n"
           " [** NIMBO BOARD 3 **] - Found.\n [** NIMBO BOARD 4 **] - Found.\n\n");
    ASSERT_TRUE(pty_->waitFor(mainMenu));
    // The verbose form prints each board's details under its banner. The serial number is the one
    // that board() wrote into the rack file, "SN-" and the id.
    answer("S", "\n\n [** NIMBO BOARD 0 **]\n Serial Number     : \"SN-0\"\n");
    ASSERT_TRUE(pty_->waitFor(" [** NIMBO BOARD 4 **]\n"));
    ASSERT_TRUE(pty_->waitFor(mainMenu));
    leave();
}

// A printf format, filled in by configMenu with the board id.
const char* const configTitle = "Nimbo BOARD[%d] - CONFIG MENU :\n";

// Builds the menu as raw terminal output. Each entry ends in a comma and a space, and the two
// backspaces step back over the last pair so that the dots overwrite it.
std::string configMenu(int id, const std::string& entries)
{
    char title[64];
    std::snprintf(title, sizeof(title), configTitle, id);
    return std::string("\n") + title + entries + "\b\b...";
}

// Every entry: the line wraps before the entry that would pass 98 columns.
const char* const allConfigEntries = "(?)-Menu help, (A)-Auto assign, (B)-Board ID, (C)-Chip selects, (D)-Apply defaults, "
                                     "\n(I)-Interrupts, (M)-SPI mapping, (S)-Show settings, (V)-Verify boards, (X)-Exit, ";
// A JASPER offers no chip select, interrupt or SPI mapping entries, so the wrap falls elsewhere:
// the first five entries take 85 columns and the 19 of the next would make 104, past the limit of
// 98.
const char* const jasperConfigEntries = "(?)-Menu help, (A)-Auto assign, (B)-Board ID, (D)-Apply defaults, "
                                        "(S)-Show settings, \n(V)-Verify boards, (X)-Exit, ";
// With no board at the selected id, the entries that act on one board's settings are gone. What
// remains fits on one line.
const char* const absentConfigEntries = "(?)-Menu help, (A)-Auto assign, (B)-Board ID, (V)-Verify boards, (X)-Exit, ";

// The board is changed from within the configuration menu, and the entries must be chosen afresh
// each time the menu is drawn. The selection belongs to the whole program: leaving the menu at the
// end shows the main menu for board 2, not for the board it was entered with.
TEST_F(Menus, ConfigurationEntriesFollowTheSelectedBoard)
{
    start(mixedRack);
    answer("c", configMenu(0, allConfigEntries));  // OPAL
    answer("b", " Enter board ID 0..15 (0) > ");
    answer("1\r", configMenu(1, jasperConfigEntries));
    // A hidden entry's key rings the bell.
    answer("c", std::string("\n\a") + configMenu(1, jasperConfigEntries));
    answer("b", " Enter board ID 0..15 (1) > ");
    answer("5\r", configMenu(5, absentConfigEntries));
    answer("b", " Enter board ID 0..15 (5) > ");
    answer("2\r", configMenu(2, allConfigEntries));  // GARNET: one chip select, both interrupts
    answer("?", "\nMENU HELP...\n(A)-Auto assign\n");
    ASSERT_TRUE(pty_->waitFor("(X)-Exit\n  Exit to the parent menu.\n\n"));
    answer("x", "\n\nNimbo BOARD[2] - MAIN MENU :\n");
    leave();
}

// A GARNET has a single chip select, so the edit goes straight to the source of CE0 and then to
// the four decode lines.
TEST_F(Menus, ChipSelectEditOnGarnetAsksOnlyForCe0)
{
    start(mixedRack);
    answer("b", "(0) > ");
    answer("2\r", "Nimbo BOARD[2] - MAIN MENU :\n");
    answer("c", "CONFIG MENU :\n");
    answer("c", "\n\nSelect CEx source for CE0: (0) > ");
    answer("1\r", "1\nSelect decode A0: (X) > ");
    answer("1\r", "1\nSelect decode A1: (X) > ");
    answer("0\r", "0\nSelect decode A2: (X) > ");
    answer("x\r", "x\nSelect decode A3: (X) > ");  // X where X is shown sends nothing
    answer("\r", "\n\n [** NIMBO BOARD 2 **] - Set values\n");
    ASSERT_TRUE(pty_->waitFor("  Board CE0 Signal : Enabled, Uses Pi SPI0 signal CE0.1, (GPIO7)\n"));
    // These two search the whole screen so far, because a question that must not appear cannot be
    // waited for.
    EXPECT_EQ(pty_->screen().find("Select CE to edit"), std::string::npos);
    EXPECT_EQ(pty_->screen().find("Polarity"), std::string::npos);
    // Register 18 holds CE0. In 23, the 2 is source CE0.1 and the 3 marks A0 and A1 as decoded; in
    // 81, the 80 is the polarity and the 1 asks for A0 high and A1 low. The other four bytes are
    // the address lines, each its GPIO number plus one: 17 hex is 23, for GPIO22.
    EXPECT_EQ(writes(2, 18), std::vector<std::string>{"23 81 17 18 19 1C"});
    answer("x", "MAIN MENU :\n");
    leave();
}

TEST_F(Menus, ChipSelectEditOnProtoboard)
{
    start(mixedRack);
    answer("b", "(0) > ");
    answer("3\r", "MAIN MENU :\n");
    answer("c", "CONFIG MENU :\n");
    // CE1 disabled: polarity asked, no decoding.
    answer("c", "\n\nSelect CE to edit: (0) > ");
    answer("1\r", "1\nSelect CEx source for CE1: (1) > ");
    answer("x\r", "x\nSelect Polarity : (1) > ");
    answer("0\r", "0\n\n [** NIMBO BOARD 3 **] - Set values\n");
    ASSERT_TRUE(pty_->waitFor("CONFIG MENU :\n"));
    // Register 19 holds CE1. Source X clears the first byte and polarity 0 the second, while the
    // address lines keep their values.
    EXPECT_EQ(writes(3, 19), std::vector<std::string>{"00 00 17 18 19 1C"});
    // The chip select to edit is offered again; source 1 asks the four decode lines.
    answer("c", "Select CE to edit: (1) > ");
    // Enter keeps CE1, and the source now offered is X because the first edit disabled it. The
    // defaults come from what the board holds after that write.
    answer("\r", "\nSelect CEx source for CE1: (X) > ");
    answer("1\r", "1\nSelect Polarity : (0) > ");
    answer("1\r", "1\nSelect decode A0: (X) > ");
    answer("\r", "\nSelect decode A1: (X) > ");
    answer("\r", "\nSelect decode A2: (X) > ");
    answer("\r", "\nSelect decode A3: (X) > ");
    answer("1\r", "1\n\n [** NIMBO BOARD 3 **] - Set values\n");
    ASSERT_TRUE(pty_->waitFor("CONFIG MENU :\n"));
    // Source 1 gives 20 and decoding A3 adds 08, hence 28; polarity 1 gives 80 and A3 high adds
    // 08, hence 88. Both writes are listed, so an extra one would fail the test as well.
    EXPECT_EQ(writes(3, 19), (std::vector<std::string>{"00 00 17 18 19 1C", "28 88 17 18 19 1C"}));
    answer("x", "MAIN MENU :\n");
    leave();
}

TEST_F(Menus, ChipSelectEditKeepsSourceOnEnterAndOnAGpioNotAllowed)
{
    // In the rack file, 112 is 70 hex, a chip select on a single GPIO, and the first adrId, 6, is
    // that GPIO plus one. That is why the prompts below offer 5.
    start(rackWith(board(0, "OPAL", R"(, "settings": { "ce0": { "used": 112, "pol": 128, "adrId": [6, 24, 25, 28] } })")));
    answer("c", "CONFIG MENU :\n");
    answer("c", "Select CE to edit: (0) > ");
    answer("\r", "\nSelect CEx source for CE0: (5) > ");
    answer("\r", "\n\n [** NIMBO BOARD 0 **] - Set values\n");
    ASSERT_TRUE(pty_->waitFor("  Board CE0 Signal : Enabled, Uses Pi SPI0 signal (GPIO5)\n"));
    ASSERT_TRUE(pty_->waitFor("CONFIG MENU :\n"));
    answer("c", "Select CE to edit: (0) > ");
    answer("\r", "\nSelect CEx source for CE0: (5) > ");
    answer("9\r", "9\n\n [** NIMBO BOARD 0 **] - Set values\n");  // 9 is no chip-select GPIO
    ASSERT_TRUE(pty_->waitFor("CONFIG MENU :\n"));
    // Both edits end in the same bytes as the board began with: neither Enter nor the refused 9
    // replaces GPIO5, though the settings are written again each time.
    EXPECT_EQ(writes(0, 18), (std::vector<std::string>{"70 80 06 18 19 1C", "70 80 06 18 19 1C"}));
    answer("c", "Select CE to edit: (0) > ");
    // A chip select number out of range ends the edit at once, with no question about the source.
    // The count of writes after it must stay at two.
    answer("2\r", "2\n\n *ERROR* Bad value(s) provided\n\n");
    ASSERT_TRUE(pty_->waitFor("CONFIG MENU :\n"));
    EXPECT_EQ(writes(0, 18).size(), 2u);
    answer("x", "MAIN MENU :\n");
    leave();
}

TEST_F(Menus, InterruptEditSendsPolarityAndOpenDrain)
{
    start(mixedRack);
    answer("b", "(0) > ");
    answer("4\r", "MAIN MENU :\n");
    answer("c", "CONFIG MENU :\n");
    answer("i", "\n\nSelect IRQ to edit: (0) > ");
    answer("1\r", "1\nSelect GPIO signal for IRQ1: (X) > ");
    answer("17\r", "17\nSelect Polarity  : (0) > ");
    answer("1\r", "1\nSelect Open Drain: (0) > ");
    answer("1\r", "1\n\n [** NIMBO BOARD 4 **] - Set values\n");
    ASSERT_TRUE(pty_->waitFor("  Board IRQ1 Signal: Active High, Open Drain, Uses Pi signal (GPIO17)\n"));
    ASSERT_TRUE(pty_->waitFor("CONFIG MENU :\n"));
    EXPECT_EQ(writes(4, 20), std::vector<std::string>{"00 00 00 02 00 0A"});
    // A GPIO that cannot carry an interrupt is refused by the settings words.
    answer("i", "Select IRQ to edit: (1) > ");
    answer("0\r", "0\nSelect GPIO signal for IRQ0: (X) > ");
    answer("4\r", "4\nSelect Polarity  : (0) > ");
    answer("\r", "\nSelect Open Drain: (0) > ");
    // GPIO4 is accepted as an answer and refused only after the last question, when the settings
    // are put together. The write count below shows that nothing reached the board.
    answer("\r", "\n\n *ERROR* Bad value(s) provided\n\n");
    ASSERT_TRUE(pty_->waitFor("CONFIG MENU :\n"));
    EXPECT_EQ(writes(4, 20).size(), 1u);
    answer("x", "MAIN MENU :\n");
    leave();
}

TEST_F(Menus, SpiMappingEdit)
{
    start(mixedRack);
    answer("c", "CONFIG MENU :\n");
    // Typed are bus 1, A0 off, A1 kept, A2 on GPIO5 and A3 kept. The write carries 00 for X and
    // GPIO plus one for the rest: 18 for 23, 06 for 5 and 1C for 27.
    editSpiMapping({"0", "22", "23", "24", "27"}, {"1", "x", "", "5", ""},
                   "\n [** NIMBO BOARD 0 **] - Set values\n\n (Board SPI Address Mapping)\n"
                   "  Decode GPIO's    : A0=X, A1=23, A2=5, A3=27\n");
    EXPECT_EQ(writes(0, 18), std::vector<std::string>{"90 80 00 18 06 1C"});
    // The defaults are now the values set by the first edit. GPIO4 is no address line, so the
    // whole edit is refused after its fifth answer and the single earlier write stays the only one
    // to this register.
    editSpiMapping({"1", "X", "23", "5", "27"}, {"", "4", "", "", ""}, "\n *ERROR* Bad value(s) provided\n\n");
    EXPECT_EQ(writes(0, 18).size(), 1u);
    answer("x", "MAIN MENU :\n");
    leave();
}

TEST_F(Menus, SpiMappingEditWithSingleGpioChipSelects)
{
    // Board 0: CE0 a single GPIO on GPIO4, CE1 on Pi chip select 1; board 1: both single GPIOs.
    start(rackWith(board(0, "BERYL", R"(, "settings": { "ce0": { "used": 112, "pol": 128, "adrId": [5, 24, 25, 28] },
                                                         "ce1": { "used": 32, "pol": 128, "adrId": [23, 24, 25, 28] } })") +
                   "," +
                   board(1, "BERYL", R"(, "settings": { "ce0": { "used": 112, "pol": 128, "adrId": [5, 24, 25, 28] },
                                                         "ce1": { "used": 112, "pol": 128, "adrId": [8, 24, 25, 28] } })")));
    answer("c", "CONFIG MENU :\n");
    // The address lines offered and shown are CE1's, not CE0's chip-select pin.
    editSpiMapping({"0", "22", "23", "24", "27"}, {"", "12", "", "", ""},
                   "\n [** NIMBO BOARD 0 **] - Set values\n\n (Board SPI Address Mapping)\n"
                   "  Decode GPIO's    : A0=12, A1=23, A2=24, A3=27\n");
    // CE0 is written too but keeps 05, its own GPIO4 pin; putting the new A0 there would move the
    // chip select to another pin. CE1 takes 0D, GPIO12 plus one.
    EXPECT_EQ(writes(0, 18), std::vector<std::string>{"70 80 05 18 19 1C"});
    EXPECT_EQ(writes(0, 19), std::vector<std::string>{"20 80 0D 18 19 1C"});
    // With both chip selects single GPIOs there is no address line to offer or set.
    answer("b", " Enter board ID 0..15 (0) > ");
    answer("1\r", "CONFIG MENU :\n");
    // A0 to A3 are offered as X, and a GPIO typed for one of them is refused. Neither chip select
    // register may be written, as the two checks below confirm.
    editSpiMapping({"0", "X", "X", "X", "X"}, {"", "13", "", "", ""}, "\n *ERROR* Bad value(s) provided\n\n");
    EXPECT_TRUE(writes(1, 18).empty());
    EXPECT_TRUE(writes(1, 19).empty());
    answer("x", "MAIN MENU :\n");
    leave();
}

// Two boards of one type start with the same chip select settings, which verify reports as
// clashes. Auto assign then tells them apart by sub address, and the same verify must come back
// empty.
TEST_F(Menus, AutoAssignThenVerifyFindsNoClash)
{
    start(rackWith(board(3, "OPAL") + "," + board(7, "OPAL")));
    answer("c", "CONFIG MENU :\n");
    answer("v", "\nScanning...\n\nChecking chip selects...\nBoard[3]-CE0 address CLASH with Board[7]-CE0\n"
                "Board[3]-CE1 address CLASH with Board[7]-CE1\n\nChecking interrupts...\n\n");
    // The device number is twice the sub address plus the chip select: board 7 has sub address 1,
    // so its CE0 is spidev0.2 and its CE1 spidev0.3.
    answer("a", "\nScanning...\n\nNumber of boards to configure = 2\n\n"
                "Board[3]-CE0 set to SPI0, CE0.0 and sub address[0], \"/dev/spidev0.0\"\n"
                "Board[3]-CE1 set to SPI0, CE0.1 and sub address[0], \"/dev/spidev0.1\"\n"
                "Board[7]-CE0 set to SPI0, CE0.0 and sub address[1], \"/dev/spidev0.2\"\n"
                "Board[7]-CE1 set to SPI0, CE0.1 and sub address[1], \"/dev/spidev0.3\"\n\n");
    answer("v", "\nScanning...\n\nChecking chip selects...\n\nChecking interrupts...\n\n");
    // The last write is the one that counts here. 11 is source CE0.0 with A0 decoded and 81 is the
    // polarity with A0 high, which is sub address 1; CE1 differs only in its source, 21.
    EXPECT_EQ(writes(7, 18).back(), "11 81 17 18 19 1C");
    EXPECT_EQ(writes(7, 19).back(), "21 81 17 18 19 1C");
    answer("x", "MAIN MENU :\n");
    leave();
    // What the boards keep is seen by the next run.
    const auto verify = rack_->run({"-v"});
    EXPECT_EQ(verify.out, "\nScanning...\n\nChecking chip selects...\n\nChecking interrupts...\n\n");
}

// The firmware menu shows the entries of the selected board's kind and runs
// them; on a terminal the progress line is rewritten in place.
TEST_F(Menus, FirmwareMenuFollowsTheSelectedBoard)
{
    // The same image goes into board 1's program and into the HEX file, so that the verify at the
    // end compares equal contents.
    const nimbotest::Image image = nimbotest::threeBlocks();
    start(rackWith(board(0, "JASPER", R"(, "slave": {})") + "," +
                   board(1, "OPAL", R"(, "program": )" + nimbotest::programOf(image).dump())),
          true);
    // The rack's folder exists only once start has made it, and the program was started inside it.
    // The file need not be there before the verify, the first command here that reads it.
    nimbotest::writeFile(rack_->folder() + "/ConfigPic.hex", nimbotest::hexText(image));
    const std::string withSlave =
        "\nNimbo BOARD[0] - FIRMWARE MENU :\n"
        "(?)-Menu help, (B)-Board ID, (I)-Invalidate all, (J)-Invalidate main, (K)-Invalidate slave, \n"
        "(M)-Update main, (O)-Verify main, (S)-Update slave, (T)-Verify slave, (U)-Update all, \n"
        "(V)-Verify all, (X)-Exit, \b\b...";
    const std::string withoutSlave =
        "\nNimbo BOARD[1] - FIRMWARE MENU :\n(?)-Menu help, (B)-Board ID, (I)-Invalidate, (U)-Update, (V)-Verify, "
        "(X)-Exit, \b\b...";

    answer("f", withSlave);
    answer("?",
           "\nMENU HELP...\n"
           "(B)-Board ID\n  Change the board you wish to use, values = 0 to 15.\n\n"
           "(I)-Invalidate all\n  Invalidate both the target board's devices firmware.\n\n"
           "(J)-Invalidate main\n  Invalidate the target board's main device firmware.\n\n"
           "(K)-Invalidate slave\n  Invalidate the target board's slave device firmware.\n\n"
           "(M)-Update main\n  Update the target board's main device firmware.\n\n"
           "(O)-Verify main\n  Verify the target board's main device firmware.\n\n"
           "(S)-Update slave\n  Update the target board's slave device firmware.\n\n"
           "(T)-Verify slave\n  Verify the target board's slave device firmware.\n\n"
           "(U)-Update all\n  Update both the target board's devices firmware.\n\n"
           "(V)-Verify all\n  Verify both the target board's devices firmware.\n\n"
           "(X)-Exit\n  Exit to the parent menu.\n\n");
    ASSERT_TRUE(pty_->waitFor(withSlave));
    answer("b", "\n Enter board ID 0..15 (0) > ");
    // Board 1 has no slave, so the entries for main, slave and all shrink to one of each kind, and
    // the same keys I, U and V now act on its single device.
    answer("1\r", withoutSlave);
    answer("?",
           "\nMENU HELP...\n"
           "(B)-Board ID\n  Change the board you wish to use, values = 0 to 15.\n\n"
           "(I)-Invalidate\n  Invalidate the target board's device firmware.\n\n"
           "(U)-Update\n  Update the target board's device firmware.\n\n"
           "(V)-Verify\n  Verify the target board's device firmware.\n\n"
           "(X)-Exit\n  Exit to the parent menu.\n\n");
    answer("j", "\n\a" + withoutSlave);  // the key of a hidden entry
    // The title is the file's information comment. The count is rewritten after each carriage
    // return, in steps of 256, and ends at 767, which is the application size as the header stores
    // it: 3 * 256 - 1.
    answer("v",
           " [Nimbo ConfigPic 2.1]\n     Bytes read    : 0\r     Bytes read    : 256\r     Bytes read    : 512\r"
           "     Bytes read    : 767\r\n     Bytes verified: 767\n\n" +
               withoutSlave);
    answer("x", "MAIN MENU :\n");
    leave();
}

// What follows the nineteenth character of an answer, to its Enter, is part
// of that answer, not keys for the menu: here a D would apply board 0's
// defaults with nothing asked.
TEST_F(Menus, AnAnswerLongerThanItsPromptRunsNoCommand)
{
    // The value 144 serves as a marker: if the defaults were applied it would be gone from the
    // rack file, which the last check reads after the program has ended.
    start(rackWith(board(0, "OPAL", R"(, "settings": { "ce0": { "used": 144 } })")));
    answer("c", configMenu(0, allConfigEntries));
    answer("b", " Enter board ID 0..15 (0) > ");
    // The nineteen zeros are echoed and the D is not. They read as board 0, so the selection does
    // not change and the same menu returns.
    answer(std::string(19, '0') + "D\r", std::string(19, '0') + "\n");
    ASSERT_TRUE(pty_->waitFor(configMenu(0, allConfigEntries)));
    answer("x", "MAIN MENU :\n");
    leave();
    // Board 0 answers at I2C address 0x10, so a write to any of its registers would show up under
    // this prefix.
    EXPECT_TRUE(traced("i2c-1 0x10 write").empty()) << "the board's settings written";
    EXPECT_NE(rack_->rackText().find("\"used\": 144"), std::string::npos) << "the defaults applied";
}

// Runs the program without a pseudo-terminal, so its input can really end. It must draw the menu,
// close the line and exit with 0.
TEST(MenusWithoutTerminal, EndOfInputEndsTheProgramAtOnce)
{
    const SimRack rack(mixedRack);
    const auto result = rack.run({});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string(mainMenu) + "\n");
    // Any wait for keys that never come would be far longer; a loaded machine
    // under qemu takes a few seconds.
    EXPECT_LT(result.elapsed, std::chrono::seconds(60)) << "the end of input left the program waiting";
    // Keys from a pipe work as typed ones; the end of input ends a prompt too.
    const auto typed = rack.run({}, "b3");
    EXPECT_EQ(typed.status, 0);
    // The input ends after the 3, with no Enter. The prompt echoes the digit and closes its line,
    // and the program ends without a message about board 3 or another menu.
    EXPECT_EQ(typed.out, std::string(mainMenu) + "\n\n Enter board ID 0..15 (0) > 3\n");
}
}  // namespace
