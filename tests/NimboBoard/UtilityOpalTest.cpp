// The OPAL's utility actions on a pseudo-terminal, against an OPAL of the
// rack: ADC readings started by a pulse on the trigger pin, the DAC outputs
// and their engineered values, the calibrations listed, edited and
// defaulted, the converter and timed-sampling settings, run and stop, the
// help, and every failure's message with nothing left behind.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "OpalSession.h"

using nimbotest::opalMenu;

namespace
{
// The list of a board whose calibrations are at their defaults. An input's span is 5 V over 32768
// counts (0.000152587890625, shown to ten places), an output's is 65535 codes over 5 V, 13107. The
// lines have fixed widths, and the calibration test relies on that: it cuts this text at the
// length of one line to swap in an edited one. The blank line at the end belongs to the listing.
const std::string factoryCalibrations =
    "Input[0],  Zero=        0.0000000000, Span=        0.0001525879, (-)\n"
    "Input[1],  Zero=        0.0000000000, Span=        0.0001525879, (-)\n"
    "Input[2],  Zero=        0.0000000000, Span=        0.0001525879, (-)\n"
    "Input[3],  Zero=        0.0000000000, Span=        0.0001525879, (-)\n"
    "Input[4],  Zero=        0.0000000000, Span=        0.0001525879, (-)\n"
    "Input[5],  Zero=        0.0000000000, Span=        0.0001525879, (-)\n"
    "Input[6],  Zero=        0.0000000000, Span=        0.0001525879, (-)\n"
    "Input[7],  Zero=        0.0000000000, Span=        0.0001525879, (-)\n"
    "Output[0], Zero=        0.0000000000, Span=    13107.0000000000, (-)\n"
    "Output[1], Zero=        0.0000000000, Span=    13107.0000000000, (-)\n\n";

// Counts the places where what begins in text. The search resumes one character after a match, not
// after its end, so overlapping matches count too: "aa" is found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    {
        ++count;
    }
    return count;
}

// These three menus stop at the opening bracket, so that a test appends the letter it expects to
// be offered, then ") > ".
const std::string chooseDac = "Choose DAC Output:\n\tA.\tDAC A\n\tB.\tDAC B\n\tC.\tDAC A & B\nChoose option A-C (";
const std::string chooseInOut = "Choose In or Out:\n\tA.\tInput Calib\n\tB.\tOutput Calib\nChoose option A-B (";
const std::string chooseAction = "Choose action:\n\tA.\tStart\n\tB.\tStop\nChoose option A-B (";

// The helpers that type take the values the program should offer as well as those to type. The
// program offers the last accepted entry again, so a test's later calls also check what its
// earlier ones left behind. An empty entry, or "\r" as a menu key, accepts the offer.
class OpalUtilities : public nimbotest::OpalMenus
{
protected:
    // "(A)-ADC read values": the trigger pin offered, the one typed, and the
    // readings shown.
    void adcRead(const std::string& shown, const std::string& typed, const std::string& readings)
    {
        // The offered pin is part of the expected text, so a program that forgot or misread the
        // last pin fails here, before a conversion is asked for.
        answer("a", "\n\n\nTrigger GPIO pin  : (" + shown + ") > ");
        // The entry is echoed before the line break. With typed empty there is no echo and the
        // expected text starts at the line break, so the same expression serves for accepting the
        // offered pin.
        answer(typed + "\r", typed + "\nReading ADC values...\n" + readings + "\n" + opalMenu);
    }

    // "(D)-DAC output" up to the first value prompt: the choice offered, the
    // key typed and the prompt that follows.
    void chooseOutput(const std::string& shown, const std::string& key, const std::string& prompt)
    {
        // The menu choice is one key without a carriage return, unlike the number prompts.
        answer("d", "\n\n" + chooseDac + shown + ") > ");
        answer(key, "\n\n" + prompt);
    }

    // The DAC frames (control byte and code) since the start.
    std::vector<std::string> dacFrames() const
    {
        // Taken from the trace in the order sent, so a test can check the sequence as well as the
        // content.
        std::vector<std::string> frames;
        for (const auto& line : traced("board 1/2 DAC ["))
        {
            // Eight characters are three bytes in hex with two spaces, as in "24 33 33". The cut
            // counts from the start of the line, so it holds as long as the traced line begins
            // with the searched prefix.
            frames.push_back(line.substr(std::string("board 1/2 DAC [").size(), 8));
        }
        return frames;
    }

    // "(F)-Set Calibration": in or out, the number and the two values typed
    // at prompts that offer what is shown.
    void setCalibration(const std::string& inOutShown, const std::string& inOut, const std::string& numberShown,
                        const std::string& number, const std::string& zeroShown, const std::string& zero,
                        const std::string& spanShown, const std::string& span)
    {
        // The prompts offer zero and span with three decimals while the list shows ten, so a small
        // span such as 0.00030517578125 is offered as 0.000.
        answer("f", "\n\n" + chooseInOut + inOutShown + ") > ");
        answer(inOut, "\n\nCal to edit : (" + numberShown + ") > ");
        answer(number + "\r", number + "\nZero value: (" + zeroShown + ") > ");
        answer(zero + "\r", zero + "\nSpan value: (" + spanShown + ") > ");
        // Stops after the heading. The list that follows depends on the edit, so the caller checks
        // it next with an empty answer.
        answer(span + "\r", span + "\n\nCalibrations.\n");
    }
};

// Four reads: one on a pin that starts nothing, then three that convert, on pin 4 typed, kept and
// accepted. The raw codes and the engineered values are checked together: 3277 at V1's span of
// 10/32768 is 1.00, and -3277 at the default 5/32768 is -0.50.
TEST_F(OpalUtilities, AdcReadStartsAConversionOnTheTriggerPinAndShowsIt)
{
    // The board's last conversion, and V1 calibrated for the 10 V scale.
    open(R"(, "running": { "adcResults": [3277, -3277, 0, 0, 0, 0, 0, 32767] },
              "stored": { "calibrations": [ { "zero": 0, "span": 0.00030517578125 },
                                            {}, {}, {}, {}, {}, {}, {}, {}, {} ] })");
    // Taken once the program is open and before the first action, as the baseline for the check at
    // the end that the actions leave nothing held.
    const auto before = held();
    // GPIO0 is not the board's conversion start: the last conversion's results.
    adcRead("0", "", "Raw Values[3277][-3277][0][0][0][0][0][32767]\n"
                     "Eng Values[1.00][-0.50][0.00][0.00][0.00][0.00][0.00][5.00]\n");
    EXPECT_TRUE(traced("board 1/2 ADC start").empty());
    // Its pulse on GPIO4 starts one that holds the inputs.
    const std::string inputs = "Raw Values[8192][-8192][16384][-16384][0][0][0][29491]\n"
                               "Eng Values[2.50][-1.25][2.50][-2.50][0.00][0.00][0.00][4.50]\n";
    // 1.25 V in the 5 V range is 1.25 / 5 * 32768 = 8192. V1's span is twice the default, so it
    // shows 2.50 for 1.25 V, while V3 shows its 2.5 V unchanged. 4.5 V gives 29491, rounded to
    // 4.50.
    adcRead("0", "4", inputs);
    // A copy of the trace, so that the iterators below stay within one unchanging sequence.
    const auto trace = rack_->trace();
    const auto rise = std::find(trace.begin(), trace.end(), "gpio 4 rise");
    // Both checks must end the test on failure: the line after the rise is dereferenced next, and
    // neither a missing rise nor a rise as the last line has one.
    ASSERT_NE(rise, trace.end());
    ASSERT_NE(rise + 1, trace.end());
    // The conversion has to be the very next line after the rise, which ties it to the pulse
    // rather than to some other cause.
    EXPECT_EQ(*(rise + 1),
              "board 1/2 ADC start: [1.25 -1.25 2.5 -2.5 0 0 0 4.5] V, range 5 V, oversampling x1, busy for 4.15 us");
    // A pin past GPIO27 keeps the last one.
    adcRead("4", "28", inputs);
    // Enter takes the offered 4, which shows that the refused 28 did not replace it.
    adcRead("4", "", inputs);
    // The three reads on GPIO4 started a conversion, the one on GPIO0 did not, yet its results
    // were read as well: three starts, four reads.
    EXPECT_EQ(traced("board 1/2 ADC start").size(), 3u);
    EXPECT_EQ(traced("board 1/2 ADC read").size(), 4u);
    EXPECT_EQ(heldOnce(afterActions(before)), afterActions(before));
    leaveUtilities();
}

// Follows the codes from the prompt to the frames on the bus. The program remembers the chosen
// output and the code of A and of B separately, so the order of the steps decides what the later
// prompts offer.
TEST_F(OpalUtilities, DacOutputsTakeTheCodesEnteredAndShowTheirEngineeredValues)
{
    // Output B calibrated with an offset.
    open(R"(, "stored": { "calibrations": [ {}, {}, {}, {}, {}, {}, {}, {}, {}, { "zero": 0.5, "span": 6553.5 } ] })");
    const auto before = held();
    // 65535 and 0 are the ends of the code range. With the default span they show 65535 / 13107 =
    // 5.00 V and 0.00 V.
    chooseOutput("A", "a", "DAC A value     : (0) > ");
    answer("65535\r", "65535\n\nFSD 5.0V, Engineered=5.00V\n\n" + opalMenu);
    chooseOutput("A", "a", "DAC A value     : (65535) > ");
    answer("0\r", "0\n\nFSD 5.0V, Engineered=0.00V\n\n" + opalMenu);
    chooseOutput("A", "b", "DAC B value     : (0) > ");
    // Engineered is code / span + zero: 13107 / 6553.5 + 0.5 = 2.50. With the default calibration
    // the same code would show 1.00.
    answer("13107\r", "13107\n\nFSD 5.0V, Engineered=2.50V\n\n" + opalMenu);
    // Both: both codes asked for, no engineered value.
    chooseOutput("B", "c", "DAC A value     : (0) > ");
    // B's prompt offers the 13107 entered when B was set alone, so the two ways of setting it
    // share one remembered code.
    answer("4660\r", "4660\nDAC B value     : (13107) > ");
    answer("\r", "\n" + opalMenu);
    // The outputs set alone have left FSD lines on the screen, so the search begins at the last
    // prompt for A, found by its echoed 4660.
    EXPECT_EQ(pty_->screen().find("FSD", pty_->screen().rfind("DAC A value     : (0) > 4660")), std::string::npos);
    // Zeroing sends its own pair of frames, the sixth and seventh in the list below.
    answer("z", "\n\nDAC's Zero'd\n" + opalMenu);
    // Zeroing leaves the codes offered alone.
    chooseOutput("C", "\r", "DAC A value     : (4660) > ");
    answer("\r", "\nDAC B value     : (13107) > ");
    answer("\r", "\n" + opalMenu);
    // A alone goes out with control byte 10 and B alone with 24. A pair is sent as 00 for A, which
    // only fills its buffer, then 34 for B, which loads both, so the outputs change together. The
    // pairs here are 4660 (12 34) with 13107 (33 33), the zeroing, and the first pair again from
    // the offered codes.
    EXPECT_EQ(dacFrames(), (std::vector<std::string>{"10 FF FF", "10 00 00", "24 33 33", "00 12 34", "34 33 33",
                                                     "00 00 00", "34 00 00", "00 12 34", "34 33 33"}));
    // The board's own voltages, free of calibration: 4660 is 0.3555 V and 13107 is 1.0000 V,
    // although B's engineered value above was 2.50. The A voltage proves that the buffered code
    // was loaded by B's frame.
    EXPECT_EQ(traced("board 1/2 DAC [34 33 33]").back(),
              "board 1/2 DAC [34 33 33] buffer B 13107, load A and B: A 0.3555 V, B 1.0000 V");
    EXPECT_EQ(heldOnce(afterActions(before)), afterActions(before));
    leaveUtilities();
}

// Each expected list is built from the previous one by replacing a line, so an edit that disturbed
// another calibration would show up as a difference.
TEST_F(OpalUtilities, CalibrationsAreListedEditedAndDefaulted)
{
    // Set bits 1 marks calibration 0 alone as set, so input 0 is the one line listed with (S).
    open(R"(, "stored": { "calibrationSetBits": 1,
                          "calibrations": [ { "zero": 0.125, "span": 0.00030517578125 },
                                            {}, {}, {}, {}, {}, {}, {}, {}, {} ] })");
    const std::string input0 = "Input[0],  Zero=        0.1250000000, Span=        0.0003051758, (S)\n";
    // Input 0's line has the same length as the default one, so cutting its size off the front of
    // the default list removes exactly that line.
    const std::string listed = input0 + factoryCalibrations.substr(input0.size());
    answer("e", "\n\nCalibrations.\n" + listed + opalMenu);
    // Output 1 is calibration 9.
    setCalibration("A", "b", "0", "1", "0.000", "0.25", "13107.000", "6553.5");
    // The second line break is the list's closing blank line. It is included because this text
    // replaces the tail of the list.
    const std::string output1 = "Output[1], Zero=        0.2500000000, Span=     6553.5000000000, (S)\n\n";
    const std::string edited = listed.substr(0, listed.size() - output1.size()) + output1;
    answer("", edited + opalMenu);
    // Ends the test when nothing was written, as back() on an empty vector is undefined.
    ASSERT_FALSE(writes(2, 24).empty());
    // The first 14 characters are five bytes: the calibration number and the set bits, low byte
    // first. Bits 0 and 9 make 0x0201, sent as 01 02 00 00.
    EXPECT_EQ(writes(2, 24).back().substr(0, 14), "09 01 02 00 00");  // number 9; set bits 0 and 9
    // Numbers past the last keep the last one, inputs and outputs apart.
    setCalibration("B", "\r", "1", "2", "0.250", "", "6553.500", "");
    answer("", edited + opalMenu);
    // Inputs end at 7, so 8 keeps input 0. Its span is offered as 0.000 but the list below still
    // has 0.0003051758: accepting an offer must keep the full value, not the rounded text on the
    // screen.
    setCalibration("B", "a", "0", "8", "0.125", "", "0.000", "");
    answer("", edited + opalMenu);
    // The two edits that changed nothing were written too, one write for each edit.
    EXPECT_EQ(writes(2, 24).size(), 3u);
    // Lists the calibrations through a separate action, to compare with the list the edits
    // printed.
    answer("e", "\n\nCalibrations.\n" + edited + opalMenu);

    // Anything but y or Y leaves them as they are.
    for (const std::string no : {"", "n", "x"})
    {
        // The offered answer is n, so Enter alone declines as well. Were one of these taken as a
        // yes, the output would not go straight back to the menu.
        answer("g", "\n\nARE YOU SURE (Y/N)? (n) > ");
        answer(no + "\r", no + "\n" + opalMenu);
    }
    answer("g", "\n\nARE YOU SURE (Y/N)? (n) > ");
    answer("Y\r", "Y\n\nDefaulting OPAL Calibrations...\n\nCalibrations.\n" + factoryCalibrations + opalMenu);
    // Three edits plus one write for each of the ten calibrations, eight inputs and two outputs.
    // The declined attempts wrote none.
    EXPECT_EQ(writes(2, 24).size(), 13u);
    leaveUtilities();
    // The default spans alone would not show that the board forgot its set marks; the cleared bits
    // do.
    EXPECT_NE(rack_->rackText().find(R"("calibrationSetBits": 0)"), std::string::npos) << rack_->rackText();
}

// The settings prompts cap what is entered; a setting left at its prompt
// is not written, so a range byte the board holds as something other than
// 0 or 1 stays as it is.
TEST_F(OpalUtilities, SettingsAreCappedAndOnlyThoseEnteredAreWritten)
{
    // Only the running range is given as 2, so a 2 found among the stored settings at the end can
    // have come there by the save alone.
    open(R"(, "running": { "dacRange": 2 })");
    const auto before = held();
    answer("s", "\n\nSelect ADC CONVST source: (0) > ");
    // 200 is cut to 130, 9 to 6 and 5 to 1. The offers of the second round and the summary show
    // the capped values, not those typed.
    answer("200\r", "200\nSelect ADC OS Bits      : (0) > ");
    answer("9\r", "9\nSelect ADC 5V(0)/10V(1) : (0) > ");
    answer("5\r", "5\nSelect DAC 5V(0)/10V(1) : (0) > ");
    // The board's 2 is offered as 0 and later shown as 5V. Writing the offer back would therefore
    // change the byte, which is why an accepted prompt must not write.
    answer("\r", "\nSave to EEPROM Y/N      : (n) > ");
    answer("y\r", "y\n\nCurrent ADC CONVST Source: 130\nCurrent ADC OS Bits      : 6\n"
                  "Current ADC range        : 10V\nCurrent DAC range        : 5V\n\n" +
                      opalMenu);
    // The bytes are in hex: 82 is 130.
    EXPECT_EQ(writes(2, 33), std::vector<std::string>{"82"});
    EXPECT_EQ(writes(2, 35), std::vector<std::string>{"06"});
    EXPECT_EQ(writes(2, 36), std::vector<std::string>{"01"});
    // The DAC prompt was left with Enter, so its register sees no write at all, not even of the
    // value offered.
    EXPECT_TRUE(writes(2, 37).empty());
    // Register 40 is the save, written once for the y.
    EXPECT_EQ(writes(2, 40), std::vector<std::string>{""});
    // Nothing entered, nothing written, nothing saved.
    answer("s", "\n\nSelect ADC CONVST source: (130) > ");
    answer("\r", "\nSelect ADC OS Bits      : (6) > ");
    answer("\r", "\nSelect ADC 5V(0)/10V(1) : (1) > ");
    // A typed 0 counts as entered even though it is zero, so it is written, unlike the empty
    // entries around it.
    answer("0\r", "0\nSelect DAC 5V(0)/10V(1) : (0) > ");
    answer("\r", "\nSave to EEPROM Y/N      : (n) > ");
    answer("\r", "\n\nCurrent ADC CONVST Source: 130\nCurrent ADC OS Bits      : 6\n"
                 "Current ADC range        : 5V\nCurrent DAC range        : 5V\n\n" +
                     opalMenu);
    EXPECT_EQ(writes(2, 33).size(), 1u);
    // The first round's 1 and this round's 0. The other counts around it are unchanged since the
    // first round.
    EXPECT_EQ(writes(2, 36), (std::vector<std::string>{"01", "00"}));
    EXPECT_TRUE(writes(2, 37).empty());
    EXPECT_EQ(writes(2, 40).size(), 1u);
    EXPECT_EQ(heldOnce(afterActions(before)), afterActions(before));
    leaveUtilities();
    // The save covers the whole of the running settings, so the untouched 2 must be in the stored
    // ones too and the text holds it twice.
    const std::string rackText = rack_->rackText();
    // Saved and running.
    EXPECT_EQ(occurrences(rackText, R"("dacRange": 2,)"), 2u) << rackText;
}

// The scan time is count * prescaler * 2 in microseconds: 8 * 1 * 2 gives the 16 offered first.
// The count has 16 bits, so a longer time needs a larger prescaler, and the longest is 65535 * 8 *
// 2 = 1048560.
TEST_F(OpalUtilities, TimedModeIsCappedAndTheDriverRefusesPinsItCannotDrive)
{
    open(R"(, "running": { "timed": { "count": 8, "prescaler": 1, "pin": 5 } })");
    answer("t", "\n\nSelect ADC CONVST external: (5) > ");
    // 30 is past the highest pin the prompt takes and becomes 25; 2000000 is cut to the longest
    // time.
    answer("30\r", "30\nSelect ADC scan time uS   : (16) > ");
    answer("2000000\r", "2000000\nSave to EEPROM Y/N        : (n) > ");
    answer("Y\r", "Y\n\nCurrent ADC CONVST Ext Pin: 25\nCurrent ADC Time (uS)     : 1048560\n\n" + opalMenu);
    // Count FF FF, prescaler 08 and pin 19, which is 25 in hex.
    EXPECT_EQ(writes(2, 38), std::vector<std::string>{"FF FF 08 19"});
    EXPECT_EQ(writes(2, 40), std::vector<std::string>{""});
    answer("t", "\n\nSelect ADC CONVST external: (25) > ");
    // Pin 7 is below the cap, so the prompt accepts it and the refusal comes when the values are
    // set. The error takes the place of the save prompt.
    answer("7\r", "7\nSelect ADC scan time uS   : (1048560) > ");
    answer("131071\r", "131071\n\n *ERROR* Failed to set board ADC timed values: Invalid argument\n" + opalMenu);
    // The refusal came before the bus: no second write to the register. The next round still
    // offers 25, so the rejected pin was not kept either.
    EXPECT_EQ(writes(2, 38).size(), 1u);
    // The interval is a multiple of the prescaler's step.
    answer("t", "\n\nSelect ADC CONVST external: (25) > ");
    answer("0\r", "0\nSelect ADC scan time uS   : (1048560) > ");
    // With prescaler 1 the step is 2, so 131071 becomes 65535 * 2 = 131070. The summary shows the
    // time in effect, not the one typed.
    answer("131071\r", "131071\nSave to EEPROM Y/N        : (n) > ");
    answer("\r", "\n\nCurrent ADC CONVST Ext Pin: 0\nCurrent ADC Time (uS)     : 131070\n\n" + opalMenu);
    EXPECT_EQ(writes(2, 38).back(), "FF FF 01 00");
    // Still the first round's save, as Enter at the save prompt takes the n.
    EXPECT_EQ(writes(2, 40).size(), 1u);
    leaveUtilities();
}

// The offer follows the last choice: A at first, still A after Enter, B once b was typed.
TEST_F(OpalUtilities, RunAndStopAreWrittenAndTheChoiceOffered)
{
    open();
    answer("r", "\n\n" + chooseAction + "A) > ");
    answer("\r", "\n\n\n" + opalMenu);
    answer("r", "\n\n" + chooseAction + "A) > ");
    answer("b", "\n\n\n" + opalMenu);
    answer("r", "\n\n" + chooseAction + "B) > ");
    answer("\r", "\n\n\n" + opalMenu);
    // Start writes 01 and stop 00. The third entry comes from accepting the offered B, which
    // writes again although the board was already stopped.
    EXPECT_EQ(writes(2, 39), (std::vector<std::string>{"01", "00", "00"}));
    leaveUtilities();
}

// The text is compared in full, line breaks included, so a change to an entry's help in the
// program has to be made here as well.
TEST_F(OpalUtilities, HelpListsTheOpalsEntries)
{
    open();
    answer("?",
           "\nMENU HELP...\n"
           "(B)-Board ID\n  Change the board you wish to use, values = 0 to 15.\n\n"
           "(C)-Configure SPI\n  Select the SPI bus and chip select channels to use for the utility actions.\n"
           "  SPI is bus 0 or 1. CEx channels depend on the address decoding.\n"
           "  e.g. CEx channel 0 = /dev/spidev0.0, 31 = /dev/spidev0.31\n\n"
           "(A)-ADC read values\n  Display the ADC input values.\n\n"
           "(D)-DAC output\n  Set a DAC's output level, value = 0 to 65535.\n\n"
           "(E)-Calibrations\n  Displays the calibrations.\n  Shows zero, span and calibration set indicator (S) or "
           "not set (-)\n\n"
           "(F)-Set Calibration\n  Edit a calibration.\n\n"
           "(G)-Default Calibrations\n  Defaults the calibrations.\n\n"
           "(I)-Test interrupt\n  Test the completion of ADC conversion interrupt.\n\n"
           "(R)-ADC Run/Stop\n  Start and stop the ADC conversions.\n\n"
           "(S)-Board settings\n  Change the board settings.\n  These are the ADC external conversion start pin, the "
           "ADC oversampling bits,\n  the ADC input range and the DAC output range.\n\n"
           "(T)-ADC timed mode\n  Change the ADC timed mode settings.\n  These are the pin used as a master output to "
           "other boards for sync'd\n  conversion starts and the scan time in uS.\n\n"
           "(Z)-Zero DAC's\n  Zero both DAC outputs.\n\n"
           "(X)-Exit\n  Exit to the parent menu.\n\n" +
               opalMenu);
    leaveUtilities();
}

// A failing step: the fault that makes it fail, then what is typed and
// what must follow, the last with its message.
struct OpalFailureCase
{
    // Used as the end of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // One or more JSON fault objects, separated by commas and handed to open() as they are.
    const char* fault;
    // Run in order. An expected text may be just the end of a prompt, such as "(A) > ", where the
    // wording is covered by another test.
    std::vector<std::pair<std::string, std::string>> steps;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of the type.
// Without it, a failure would print the parameter as raw bytes.
void PrintTo(const OpalFailureCase& c, std::ostream* os) { *os << c.name; }

// OpalMenus already is a test fixture, so the parameter comes in through WithParamInterface rather
// than TestWithParam, which would bring a second fixture base.
class OpalFailures : public nimbotest::OpalMenus, public testing::WithParamInterface<OpalFailureCase>
{
};

// Each failure prints its message after a blank line and leaves nothing
// open, no thread and no pin exported; the next action runs.
TEST_P(OpalFailures, EndTheActionWithTheirMessage)
{
    // The fault is in place from the start. Opening the menu has to get past it, so a case's fault
    // must match an operation that first occurs in the action itself.
    open("", GetParam().fault);
    const auto before = held();
    for (const auto& [typed, expected] : GetParam().steps)
    {
        answer(typed, expected);
    }
    ASSERT_TRUE(pty_->waitFor(opalMenu));
    EXPECT_EQ(heldOnce(afterActions(before)), afterActions(before));
    // Matters most for the case whose pin is exported before the step that fails: the error path
    // has to unexport it as well.
    EXPECT_EQ(traced("gpio export").size(), traced("gpio unexport").size());
    // The action after the failure must work in full. The unchanged defaults also show that a
    // failed calibration write altered nothing on the board.
    answer("e", "\n\nCalibrations.\n" + factoryCalibrations + opalMenu);
    leaveUtilities();
}

// These prompts offer 0, which holds for a board opened with no settings given, as the cases here
// are. A case that set up other values would need its own texts.
const std::string trigger = "Trigger GPIO pin  : (0) > ";
const std::string irqPins = "Interrupt GPIO pin: (0) > ";
const std::string convst = "Select ADC CONVST source: (0) > ";
const std::string osBits = "Select ADC OS Bits      : (0) > ";
const std::string adcRange = "Select ADC 5V(0)/10V(1) : (0) > ";
const std::string dacRange = "Select DAC 5V(0)/10V(1) : (0) > ";
const std::string saveSettings = "Save to EEPROM Y/N      : (n) > ";
// For the actions that read the calibrations before their first prompt, so the message follows the
// menu key directly.
const std::string readCalibs = "\n\n *ERROR* Failed to read the calibrations\n";
// Two faults in one string, so that both ways of opening the GPIO memory are denied in the same
// case.
const char* const opalNoGpio = R"({ "device": "mem", "op": "open", "error": "EACCES" },
                              { "device": "gpiomem", "op": "open", "error": "EACCES" })";
// The op and error arguments must be string literals, as they are joined to their neighbours,
// while the register is turned into text by # and becomes a bare JSON number. "times": 1 is needed
// because the test goes on to list the calibrations: a lasting fault on reading register 24 would
// break that step too.
#define OPAL_I2C_FAULT(op, reg, error) \
    R"({ "bus": 1, "address": 18, "op": ")" op R"(", "register": )" #reg R"(, "error": ")" error R"(", "times": 1 })"

// The cases take the actions step by step, each with a fault at one step and the earlier steps
// passing. "skip": 1 lets the first matching operation through: of the two DAC frames the second
// fails, the DAC range is read for its prompt and fails when read again after the save question,
// and the pin's export succeeds before the write that makes it an input fails. Faults without
// "times" keep failing, which suits devices and registers that the closing calibration list does
// not use.
INSTANTIATE_TEST_SUITE_P(
    Utilities, OpalFailures,
    testing::Values(
        OpalFailureCase{"AdcReadCalibrations", OPAL_I2C_FAULT("read", 24, "EIO"), {{"a", readCalibs}}},
        OpalFailureCase{"AdcReadGpio", opalNoGpio, {{"a", trigger}, {"\r", "\n\n *ERROR* Failed to construct GPIO control\n"}}},
        OpalFailureCase{"AdcReadTransfer",
                    R"({ "device": "spidev0.0", "op": "transfer", "error": "EIO" })",
                    {{"a", trigger}, {"\r", "\nReading ADC values...\n\n\nRead error=5\n"}}},
        OpalFailureCase{"DacOutputCalibrations", OPAL_I2C_FAULT("read", 24, "EIO"), {{"d", readCalibs}}},
        OpalFailureCase{"DacOutput",
                    R"({ "device": "spidev0.1", "op": "transfer", "error": "EIO" })",
                    {{"d", "(A) > "},
                     {"a", "DAC A value     : (0) > "},
                     {"1\r", "1\n\nFSD 5.0V, Engineered=0.00V\n\n\n *ERROR* Failed to set DAC value\n"}}},
        OpalFailureCase{"DacBothSecondFrame",
                    R"({ "device": "spidev0.1", "op": "transfer", "error": "EIO", "skip": 1 })",
                    {{"d", "(A) > "},
                     {"c", "DAC A value     : (0) > "},
                     {"\r", "DAC B value     : (0) > "},
                     {"\r", "\n\n *ERROR* Failed to set DAC value\n"}}},
        OpalFailureCase{"ZeroDacs",
                    R"({ "device": "spidev0.1", "op": "transfer", "error": "EIO" })",
                    {{"z", "\n\n\n\n *ERROR* Failed to set DAC value\n"}}},
        OpalFailureCase{"ReadCalibrations", OPAL_I2C_FAULT("read", 24, "EIO"),
                    {{"e", "\n\nCalibrations.\n\n\n *ERROR* Failed to read the calibrations\n"}}},
        OpalFailureCase{"SetCalibrationRead", OPAL_I2C_FAULT("read", 24, "EIO"), {{"f", readCalibs}}},
        OpalFailureCase{"SetCalibration",
                    OPAL_I2C_FAULT("write", 24, "EREMOTEIO"),
                    {{"f", "(A) > "},
                     {"\r", "Cal to edit : (0) > "},
                     {"\r", "Zero value: (0.000) > "},
                     {"\r", "Span value: (0.000) > "},
                     {"\r", "\n\n *ERROR* Failed to set the calibrations\n"}}},
        OpalFailureCase{"DefaultCalibration",
                    OPAL_I2C_FAULT("write", 24, "EREMOTEIO"),
                    {{"g", "(n) > "},
                     {"y\r", "y\n\nDefaulting OPAL Calibrations...\n\n\n *ERROR* Failed to default calibration\n"}}},
        OpalFailureCase{"GetConvst", OPAL_I2C_FAULT("read", 33, "EIO"),
                    {{"s", "\n\n\n\n *ERROR* Failed to get ADC CONVST source\n"}}},
        OpalFailureCase{"GetOsBits", OPAL_I2C_FAULT("read", 35, "EIO"),
                    {{"s", "\n\n\n\n *ERROR* Failed to get ADC OS bits\n"}}},
        OpalFailureCase{"GetAdcRange", OPAL_I2C_FAULT("read", 36, "EIO"),
                    {{"s", "\n\n\n\n *ERROR* Failed to get ADC 10V range state\n"}}},
        OpalFailureCase{"GetDacRange", OPAL_I2C_FAULT("read", 37, "EIO"),
                    {{"s", "\n\n\n\n *ERROR* Failed to get DAC 10V range state\n"}}},
        OpalFailureCase{"SetConvst", OPAL_I2C_FAULT("write", 33, "EREMOTEIO"),
                    {{"s", convst}, {"1\r", "1\n\n *ERROR* Failed to set ADC CONVST source\n"}}},
        OpalFailureCase{"SetOsBits", OPAL_I2C_FAULT("write", 35, "EREMOTEIO"),
                    {{"s", convst}, {"\r", osBits}, {"1\r", "1\n\n *ERROR* Failed to set ADC OS bits\n"}}},
        OpalFailureCase{"SetAdcRange", OPAL_I2C_FAULT("write", 36, "EREMOTEIO"),
                    {{"s", convst},
                     {"\r", osBits},
                     {"\r", adcRange},
                     {"1\r", "1\n\n *ERROR* Failed to set ADC 10V range state\n"}}},
        OpalFailureCase{"SetDacRange", OPAL_I2C_FAULT("write", 37, "EREMOTEIO"),
                    {{"s", convst},
                     {"\r", osBits},
                     {"\r", adcRange},
                     {"\r", dacRange},
                     {"1\r", "1\n\n *ERROR* Failed to set DAC 10V range state\n"}}},
        OpalFailureCase{"SaveSettings", OPAL_I2C_FAULT("write", 40, "EREMOTEIO"),
                    {{"s", convst},
                     {"\r", osBits},
                     {"\r", adcRange},
                     {"\r", dacRange},
                     {"\r", saveSettings},
                     {"y\r", "y\n\n *ERROR* Failed to save settings to EEprom\n"}}},
        // The settings read again after the save.
        OpalFailureCase{"SettingsReadAgain",
                    R"({ "bus": 1, "address": 18, "op": "read", "register": 37, "error": "EIO", "skip": 1 })",
                    {{"s", convst},
                     {"\r", osBits},
                     {"\r", adcRange},
                     {"\r", dacRange},
                     {"\r", saveSettings},
                     {"\r", "\n\n *ERROR* Failed to get DAC 10V range state\n"}}},
        OpalFailureCase{"GetTimed", OPAL_I2C_FAULT("read", 38, "EIO"),
                    {{"t", "\n\n\n\n *ERROR* Failed to get board ADC timed values: Input/output error\n"}}},
        OpalFailureCase{"SetTimed", OPAL_I2C_FAULT("write", 38, "EREMOTEIO"),
                    {{"t", "Select ADC CONVST external: (0) > "},
                     {"\r", "Select ADC scan time uS   : (0) > "},
                     {"16\r", "16\n\n *ERROR* Failed to set board ADC timed values: Remote I/O error\n"}}},
        OpalFailureCase{"SaveTimed", OPAL_I2C_FAULT("write", 40, "EREMOTEIO"),
                    {{"t", "Select ADC CONVST external: (0) > "},
                     {"\r", "Select ADC scan time uS   : (0) > "},
                     {"16\r", "Save to EEPROM Y/N        : (n) > "},
                     {"y\r", "y\n\n *ERROR* Failed to save settings to EEprom\n"}}},
        OpalFailureCase{"RunStop", OPAL_I2C_FAULT("write", 39, "EREMOTEIO"),
                    {{"r", "(A) > "}, {"\r", "\n\n\n\n *ERROR* Failed to trigger ADC\n"}}},
        OpalFailureCase{"InterruptTestRange", OPAL_I2C_FAULT("read", 36, "EIO"),
                    {{"i", trigger},
                     {"4\r", irqPins},
                     {"5\r", "5\n\n *ERROR* Failed to get ADC 10V range state\n"}}},
        OpalFailureCase{"InterruptTestGpio", opalNoGpio,
                    {{"i", trigger},
                     {"4\r", irqPins},
                     {"5\r", "5\n\n *ERROR* Failed to construct GPIO control\n"}}},
        // The pin is exported and cannot be made an input.
        OpalFailureCase{"InterruptTestInstall",
                    R"({ "device": "gpio", "op": "write", "error": "EIO", "skip": 1, "times": 1 })",
                    {{"i", trigger},
                     {"4\r", irqPins},
                     {"5\r", "5\n\n\n\n *ERROR* Failed to install ISR handler\n"}}},
        // A kernel built without the sysfs GPIO interface: nothing under /sys/class/gpio.
        OpalFailureCase{"InterruptTestWithoutSysfsGpio", R"({ "device": "gpio", "op": "open", "error": "ENOENT" })",
                    {{"i", trigger},
                     {"4\r", irqPins},
                     {"5\r", "5\n\n\n\n *ERROR* Failed to install ISR handler: no /sys/class/gpio (the kernel "
                              "has no sysfs GPIO interface)\n"}}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });
}  // namespace
