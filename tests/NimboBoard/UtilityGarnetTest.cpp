// The GARNET's utility actions on a pseudo-terminal, against a GARNET of the
// rack: its pins as the rows show them, every expander register each edit
// writes, the values the prompts offer again, the output pattern, the
// interrupt test without edges, what each failure prints, and that nothing
// is left running or open after an action.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "GarnetRows.h"
#include "MenuSession.h"
#include "UtilitySession.h"

using nimbotest::board;
using nimbotest::onPi;
using nimbotest::rackWith;
using nimbotest::utilityMenu;

namespace
{
const std::string garnetMenu = utilityMenu(
    1, "(?)-Menu help, (B)-Board ID, (C)-Configure SPI, (E)-Enable IRQ's, (F)-On Change IRQ's, \n"
       "(G)-Get inputs, (I)-Invert inputs, (O)-Get outputs, (P)-Pattern test, (R)-Get Irq requests, \n"
       "(S)-Set outputs, (T)-Interrupt test, (Z)-Clear outputs, (X)-Exit, ");

// The expanders' set-up when the first action builds the driver: eleven frames.
constexpr size_t setUpFrames = 11;

std::string heading(const std::string& title) { return nimbotest::garnetHeading(title); }
std::string row(const std::string& bits, const std::string& title = "                : ")
{
    return nimbotest::garnetRow(bits, title);
}

const std::string currentValues = heading("  Current values: ");
const std::vector<std::string> outputPrompts = {"Select Output bit:", "On(1) or Off(0)  :"};

// What an edit shows after its prompts: the bits read back, then the menu.
std::string values(const std::string& bits)
{
    return "\n\n" + currentValues + "\n" + row(bits) + "\n" + garnetMenu;
}

// A run of an edit: the value each prompt offers and what is typed there,
// and the text that must follow.
struct Round
{
    std::vector<std::pair<std::string, std::string>> offeredAndTyped;
    std::string after;
};

// A GARNET at board id 1 (I2C address 0x11) with the keys given; its IRQ0
// on GPIO5 and IRQ1 on GPIO6, push-pull and active low.
std::string garnet(const std::string& keys = "", const std::string& faults = "")
{
    return rackWith(board(1, "GARNET", R"(, "settings": { "irq": { "irq0Used": 1, "irq1Used": 2 } })" + keys), faults);
}

// A fault on the board's CE0 channel that lets the set-up and then skip
// more frames pass and fails the next.
std::string frameFault(size_t skip)
{
    return R"({ "device": "spidev0.0", "op": "transfer", "error": "EIO", "times": 1, "skip": )" +
           std::to_string(setUpFrames + skip) + " }";
}

class GarnetUtilities : public nimbotest::UtilityMenus
{
protected:
    // The utility menu of the GARNET.
    void open(const std::string& rackJson)
    {
        start(rackJson);
        selectBoardFromMain(1);
        answer("u", garnetMenu);
    }

    // The driver built by a first action that leaves the pins as the set-up
    // made them; what the program holds then, the channel included.
    nimbotest::Held built()
    {
        answer("z", "Clear all outputs\n\n\n" + garnetMenu);
        return held();
    }

    // One run of an action that asks: at each prompt the value it must offer
    // and what is typed ("" for Enter), then the text that must follow.
    void run(const std::string& key, const std::vector<std::string>& prompts,
             const std::vector<std::pair<std::string, std::string>>& offeredAndTyped, const std::string& after)
    {
        const auto prompt = [&](size_t i) { return prompts[i] + " (" + offeredAndTyped[i].first + ") > "; };
        answer(key, "\n\n" + prompt(0));
        for (size_t i = 0; i < prompts.size() && !HasFatalFailure(); ++i)
        {
            const std::string& typed = offeredAndTyped[i].second;
            answer(typed + "\r", typed + (i + 1 < prompts.size() ? '\n' + prompt(i + 1) : after));
        }
    }

    // What the expander at a hardware address took in the writes of a
    // register since the start, one byte each.
    std::vector<std::string> written(int expander, const std::string& reg) const
    {
        const std::string prefix = "board 1/1 expander " + std::to_string(expander) + " write " + reg + " ";
        std::vector<std::string> values;
        for (const auto& line : traced(prefix))
        {
            values.push_back(line.substr(prefix.size()));
        }
        return values;
    }

    size_t frames() const { return traced("spidev0.0 cs").size(); }

    // Pins exported since the start less those unexported.
    long exported() const
    {
        const auto done = [&](const std::string& prefix) {
            const auto lines = traced(prefix);
            return std::count_if(lines.begin(), lines.end(),
                                 [](const std::string& line) { return line.find(" ! ") == std::string::npos; });
        };
        return static_cast<long>(done("gpio export ") - done("gpio unexport "));
    }
};

struct LiveCase
{
    const char* name;
    const char* key;
    const char* title;
    const char* keys;  // of the board: its inputs or its expanders
    const char* bits;  // the row the rack's pins give
    const char* reads; // the trace line of the row's first read
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

class GarnetLiveRows : public GarnetUtilities, public testing::WithParamInterface<LiveCase>
{
};

// The row is rewritten in place pass after pass; a key ends the loop in the
// wait it comes in, or after at most the one read under way, and is not
// taken as a menu key (x would leave).
TEST_P(GarnetLiveRows, ShowTheBoardsPinsUntilAKey)
{
    const LiveCase& c = GetParam();
    open(garnet(c.keys));
    const auto before = built();
    answer(c.key, "\n\n" + heading(c.title) + "\n" + row(c.bits) + "\r");
    ASSERT_TRUE(pty_->waitFor(row(c.bits) + "\r"));
    const size_t reads = traced(c.reads).size();
    answer("x", "\n" + garnetMenu);
    EXPECT_LE(traced(c.reads).size(), reads + 1);
    EXPECT_GE(reads, 2u);
    EXPECT_EQ(heldOnce(before), before);
    leaveUtilities();
}

// Inputs 0 and 13 driven low, 2 and 15 high, the others pulled up by the
// set-up; inputs 4, 7 and 8 latched an interrupt; outputs 0 and 15 held
// high by their loads, the others driven low.
const LiveCase liveCases[] = {
    {"Inputs", "g", "  Board Inputs  : ", R"(, "inputs": { "levels": "0-1----------0-1" })", "0111111111111011",
     "board 1/1 expander 0 read GPIOA"},
    {"InterruptFlags", "r", "  IRQ Requests  : ",
     R"(, "running": { "expanders": [ { "INTFA": 144 }, { "INTFA": 1 } ] })", "0000100110000000",
     "board 1/1 expander 0 read INTFA"},
    {"Outputs", "o", "  Board Outputs : ", R"(, "inputs": { "loads": "1------0-------1" })", "1000000000000001",
     "board 1/1 expander 0 read GPIOB"},
};
INSTANTIATE_TEST_SUITE_P(Members, GarnetLiveRows, testing::ValuesIn(liveCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(GarnetUtilities, HelpListsTheGarnetsEntries)
{
    open(garnet());
    answer("?",
           "\nMENU HELP...\n"
           "(B)-Board ID\n  Change the board you wish to use, values = 0 to 15.\n\n"
           "(C)-Configure SPI\n  Select the SPI bus and chip select channels to use for the utility actions.\n"
           "  SPI is bus 0 or 1. CEx channels depend on the address decoding.\n"
           "  e.g. CEx channel 0 = /dev/spidev0.0, 31 = /dev/spidev0.31\n\n"
           "(E)-Enable IRQ's\n  Enable/Disable the digital pin interrupts.\n\n"
           "(F)-On Change IRQ's\n  Change the on-change digital pin interrupts.\n\n"
           "(G)-Get inputs\n  Display the current inputs.\n\n"
           "(I)-Invert inputs\n  Change the polarity of the inputs.\n\n"
           "(O)-Get outputs\n  Display the current outputs.\n\n"
           "(P)-Pattern test\n  Perform outputs toggle pattern test.\n\n"
           "(R)-Get Irq requests\n  Display the input interrupt requests.\n\n"
           "(S)-Set outputs\n  Set/reset a digital output pin.\n\n"
           "(T)-Interrupt test\n  Test an interrupt triggered from an input pin.\n\n"
           "(Z)-Clear outputs\n  Zero the digital outputs.\n\n"
           "(X)-Exit\n  Exit to the parent menu.\n\n" +
               garnetMenu);
    leaveUtilities();
}

// Output 0's load holds it high: the row shows it on, but setting output 3
// writes the latches with output 3 alone on, so output 0 stays off in the
// expander and goes off when its load lets go.
TEST_F(GarnetUtilities, SetOutputsChangesOneOutputFromTheLatches)
{
    open(garnet(R"(, "inputs": { "loads": "1---------------" })"));
    // A bit past 15 keeps the one remembered, any state but 0 is on, and
    // Enter keeps what is offered.
    for (const Round& r : {Round{{{"0", "3"}, {"0", "5"}}, values("1001000000000000")},
                           Round{{{"3", "16"}, {"1", "0"}}, values("1000000000000000")},
                           Round{{{"3", "14"}, {"0", "1"}}, values("1000000000000010")},
                           Round{{{"14", ""}, {"1", ""}}, values("1000000000000010")}})
    {
        run("s", outputPrompts, r.offeredAndTyped, r.after);
    }
    // After the set-up's zeros.
    EXPECT_EQ(written(0, "GPIOB"), (std::vector<std::string>{"00", "08", "00", "00", "00"}));
    EXPECT_EQ(written(1, "GPIOB"), (std::vector<std::string>{"00", "00", "00", "40", "40"}));
    leaveUtilities();
}

struct EditCase
{
    const char* name;
    const char* key;
    const char* bitPrompt;
    const char* statePrompt;
    const char* reg;  // the port A register the edit writes
    std::vector<std::string> setUp;  // what the driver's set-up wrote there
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class GarnetBitEdits : public GarnetUtilities, public testing::WithParamInterface<EditCase>
{
};

// One bit changes, the others are written back as read; the row shows what
// the expanders hold.
TEST_P(GarnetBitEdits, ChangeOneBitOfTheRegister)
{
    const EditCase& c = GetParam();
    open(garnet());
    for (const Round& r : {Round{{{"0", "9"}, {"0", "1"}}, values("0000000001000000")},
                           Round{{{"9", "2"}, {"1", ""}}, values("0010000001000000")},
                           Round{{{"2", "9"}, {"1", "0"}}, values("0010000000000000")}})
    {
        run(c.key, {c.bitPrompt, c.statePrompt}, r.offeredAndTyped, r.after);
    }
    const auto withSetUp = [&](std::vector<std::string> values) {
        values.insert(values.begin(), c.setUp.begin(), c.setUp.end());
        return values;
    };
    EXPECT_EQ(written(0, c.reg), withSetUp({"00", "04", "04"}));
    EXPECT_EQ(written(1, c.reg), withSetUp({"02", "02", "00"}));
    leaveUtilities();
}

const EditCase editCases[] = {
    {"InputPolarity", "i", "Select Polarity bit:", "Normal(0) or Invert(1)  :", "IPOLA", {"00"}},
    {"InterruptEnables", "e", "Select interrupt enable bit:", "Disable(0) or Enable(1)  :", "GPINTENA", {}},
};
INSTANTIATE_TEST_SUITE_P(Members, GarnetBitEdits, testing::ValuesIn(editCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(GarnetUtilities, OnChangeSetsOneInputsControlAndDefaultBits)
{
    open(garnet());
    const auto rows = [](const std::string& control, const std::string& defaults) {
        return "\n\n" + currentValues + "\n" + row(control, "  Control values: ") + "\n" +
               row(defaults, "  Default values: ") + "\n" + garnetMenu;
    };
    for (const Round& r : {Round{{{"0", "12"}, {"0", "7"}, {"0", "1"}}, rows("0000000000001000", "0000000000001000")},
                           Round{{{"12", "99"}, {"1", "0"}, {"1", ""}}, rows("0000000000000000", "0000000000001000")},
                           Round{{{"12", "1"}, {"0", "1"}, {"1", "0"}}, rows("0100000000000000", "0000000000001000")}})
    {
        run("f", {"Select on change bit:", "Control bit 0 or 1  :", "Default bit 0 or 1  :"}, r.offeredAndTyped,
            r.after);
    }
    // The default values go first, then the control bits.
    EXPECT_EQ(written(1, "DEFVALA"), (std::vector<std::string>{"10", "10", "10"}));
    EXPECT_EQ(written(1, "INTCONA"), (std::vector<std::string>{"10", "00", "00"}));
    EXPECT_EQ(written(0, "DEFVALA"), (std::vector<std::string>{"00", "00", "00"}));
    EXPECT_EQ(written(0, "INTCONA"), (std::vector<std::string>{"00", "00", "02"}));
    const auto lines = traced("board 1/1 expander ");
    const auto defaults = std::find(lines.begin(), lines.end(), "board 1/1 expander 1 write DEFVALA 10");
    EXPECT_NE(std::find(defaults, lines.end(), "board 1/1 expander 0 write INTCONA 00"), lines.end());
    leaveUtilities();
}

TEST_F(GarnetUtilities, ClearOutputsTurnsEveryOutputOff)
{
    open(garnet());
    run("s", outputPrompts, {{"0", "11"}, {"0", "1"}}, values("0000000000010000"));
    answer("z", "\n\nClear all outputs\n\n\n" + garnetMenu);
    answer("o", row("0000000000000000") + "\r");
    answer(" ", garnetMenu);
    EXPECT_EQ(written(1, "GPIOB"), (std::vector<std::string>{"00", "08", "00"}));
    EXPECT_EQ(written(0, "GPIOB"), (std::vector<std::string>{"00", "00", "00"}));
    leaveUtilities();
}

// The timer writes 0x5555 first and then the inverse every 200 ms; the row
// shows what the outputs held before the first write (output 3 on), then
// whole patterns only, each expander's half of one with the other's half of
// the same. The outputs keep the last pattern, and the timer's thread and
// descriptor are gone.
TEST_F(GarnetUtilities, PatternTestAlternatesEvenAndOddOutputs)
{
    open(garnet());
    run("s", outputPrompts, {{"0", "3"}, {"0", "1"}}, values("0001000000000000"));
    const auto before = held();  // with the driver built
    const std::string first = row("0001000000000000") + "\r";
    const std::string even = row("1010101010101010") + "\r";
    const std::string odd = row("0101010101010101") + "\r";
    answer("p", "\n\n" + heading("  Board Outputs : ") + "\n" + first);
    ASSERT_TRUE(pty_->waitFor(even));
    ASSERT_TRUE(pty_->waitFor(odd));
    ASSERT_TRUE(pty_->waitFor(even));
    const size_t reads = traced("board 1/1 expander 0 read GPIOB").size();
    answer(" ", garnetMenu);
    EXPECT_LE(traced("board 1/1 expander 0 read GPIOB").size(), reads + 1);
    EXPECT_EQ(heldOnce(before), before);

    const auto rows = nimbotest::garnetRowsAfter(pty_->screen(), heading("  Board Outputs : "), row("0001000000000000"));
    EXPECT_GE(rows.size(), 3u);
    for (const auto& shown : rows)
    {
        EXPECT_TRUE(shown + "\r" == even || shown + "\r" == odd) << testing::PrintToString(shown);
    }

    // Both expanders took 55 and AA in turn, 55 first.
    const auto low = written(0, "GPIOB");
    const auto high = written(1, "GPIOB");
    ASSERT_GE(low.size(), 4u);
    EXPECT_EQ(high.size(), low.size());
    for (size_t n = 2; n < low.size(); ++n)
    {
        EXPECT_EQ(low[n], n % 2 == 0 ? "55" : "AA") << n;
        EXPECT_EQ(high[n], low[n]) << n;
    }
    const std::string last = low.back() == "55" ? even : odd;
    answer("o", last);
    answer(" ", garnetMenu);
    leaveUtilities();
}

// With no edges the count stays 0 while the markers alternate; the test
// input's interrupt alone is enabled, on any change, and all enables are off
// again afterwards; the pin is exported for the test only, and the values
// asked for are offered again.
TEST_F(GarnetUtilities, InterruptTestWithoutEdgesCountsNothing)
{
    open(garnet());
    const auto before = built();
    const std::vector<std::string> prompts = {"Select test bit:", "Select GPIO pin:"};
    const std::string waiting = "\n\n  Waiting for IRQ...\n  XXX Count=0\r";
    run("t", prompts, {{"0", "4"}, {"0", "5"}}, waiting + "  +++ Count=0\r  XXX Count=0\r  +++ Count=0\r");
    answer("x", "\n\n" + garnetMenu);
    EXPECT_EQ(heldOnce(before), before);
    EXPECT_EQ(written(0, "GPINTENA"), (std::vector<std::string>{"10", "00", "00"}));
    EXPECT_EQ(written(1, "GPINTENA"), (std::vector<std::string>{"00", "00", "00"}));
    EXPECT_EQ(written(0, "INTCONA"), std::vector<std::string>{"00"});
    EXPECT_EQ(written(1, "DEFVALA"), std::vector<std::string>{"00"});
    EXPECT_EQ(traced("gpio export "), std::vector<std::string>{"gpio export 517"});
    EXPECT_EQ(traced("gpio517 edge "), std::vector<std::string>{"gpio517 edge falling"});
    EXPECT_EQ(traced("gpio unexport "), std::vector<std::string>{"gpio unexport 517"});

    for (const Round& r : {Round{{{"4", "16"}, {"5", "28"}}, waiting}, Round{{{"4", "12"}, {"5", "6"}}, waiting}})
    {
        run("t", prompts, r.offeredAndTyped, r.after);
        answer(" ", garnetMenu);
    }
    EXPECT_EQ(written(0, "GPINTENA"), (std::vector<std::string>{"10", "00", "00", "10", "00", "00", "00", "00", "00"}));
    EXPECT_EQ(written(1, "GPINTENA"), (std::vector<std::string>{"00", "00", "00", "00", "00", "00", "10", "00", "00"}));
    EXPECT_EQ(traced("gpio unexport "), (std::vector<std::string>{"gpio unexport 517", "gpio unexport 517",
                                                                  "gpio unexport 518"}));
    EXPECT_EQ(heldOnce(before), before);
    leaveUtilities();
}

// The interrupt test's pin through each Pi's sysfs GPIO chip: the Broadcom
// one's base, or the Pi 5's RP1 chip's.
struct PiCase
{
    const char* revision;
    unsigned base;
};

void PrintTo(const PiCase& c, std::ostream* os) { *os << c.revision; }

class GarnetOnEveryPi : public GarnetUtilities, public testing::WithParamInterface<PiCase>
{
};

TEST_P(GarnetOnEveryPi, TheInterruptTestWatchesThePinOfTheHeadersChip)
{
    open(onPi(garnet(), GetParam().revision));
    const auto before = built();
    const std::string waiting = "\n\n  Waiting for IRQ...\n  XXX Count=0\r";
    run("t", {"Select test bit:", "Select GPIO pin:"}, {{"0", "4"}, {"0", "5"}}, waiting + "  +++ Count=0\r");
    answer("x", "\n\n" + garnetMenu);
    EXPECT_EQ(heldOnce(before), before);
    const std::string number = std::to_string(GetParam().base + 5);
    EXPECT_EQ(traced("gpio export "), std::vector<std::string>{"gpio export " + number});
    EXPECT_EQ(traced("gpio" + number + " edge "), std::vector<std::string>{"gpio" + number + " edge falling"});
    EXPECT_EQ(traced("gpio unexport "), std::vector<std::string>{"gpio unexport " + number});
    leaveUtilities();
}

INSTANTIATE_TEST_SUITE_P(Pis, GarnetOnEveryPi,
                         testing::Values(PiCase{"a02082", 512}, PiCase{"c03111", 512}, PiCase{"d04170", 571},
                                         PiCase{"d04190", 571}),
                         [](const auto& testCase) { return std::string("Code") + testCase.param.revision; });

struct GarnetFailureCase
{
    const char* name;
    const char* key;
    size_t answers;  // Enter at each prompt
    std::string faults;
    std::string expected;  // after the answers
    size_t frames;         // after the set-up: the action stopped at its failure
};

void PrintTo(const GarnetFailureCase& c, std::ostream* os) { *os << c.name; }

class GarnetFailures : public GarnetUtilities, public testing::WithParamInterface<GarnetFailureCase>
{
};

// Each failing step prints its message alone and ends the action: no row,
// no further frame, no pin exported, nothing left open or running.
TEST_P(GarnetFailures, EndTheActionWithTheirMessage)
{
    const GarnetFailureCase& c = GetParam();
    open(garnet("", c.faults));
    const auto before = held();  // no driver yet
    pty_->type(c.key);
    for (size_t n = 0; n < c.answers; ++n)
    {
        ASSERT_TRUE(pty_->waitFor(") > "));
        pty_->type("\r");
    }
    answer("", c.expected + garnetMenu);
    EXPECT_EQ(frames(), setUpFrames + c.frames);
    EXPECT_EQ(exported(), 0) << "pins exported and not unexported";
    // Leaving the menu closes the channel: nothing else may be left.
    answer("x", "MAIN MENU :\n");
    EXPECT_EQ(heldOnce(before), before);
    leave();
}

const std::string garnetNoGpio = R"({ "device": "mem", "op": "open", "error": "EACCES" },
                              { "device": "gpiomem", "op": "open", "error": "ENOENT" })";
const std::string inputsRow = "\n\n" + heading("  Board Inputs  : ") + "\n";
const GarnetFailureCase failureCases[] = {
    {"InputsRead", "g", 0, frameFault(0), inputsRow + " *ERROR* Failed to get the Digital Inputs\n\n\n", 1},
    {"InterruptFlagsRead", "r", 0, frameFault(0),
     "\n\n" + heading("  IRQ Requests  : ") + "\n *ERROR* Failed to get the Input Interrupts\n\n\n", 1},
    {"OutputsRead", "o", 0, frameFault(1),
     "\n\n" + heading("  Board Outputs : ") + "\n *ERROR* Failed to get the Digital Outputs\n\n\n", 2},
    {"OutputLatchRead", "s", 2, frameFault(0), "\n\n *ERROR* Failed to get the Digital Outputs\n", 1},
    {"OutputsWrite", "s", 2, frameFault(2), "\n\n *ERROR* Failed to set the Digital Outputs\n", 3},
    {"OutputsReadBack", "s", 2, frameFault(5), "\n\n *ERROR* Failed to get the Digital Outputs\n", 6},
    {"PolarityRead", "i", 2, frameFault(1), "\n\n *ERROR* Failed to get the Digital Inputs Polarity\n", 2},
    {"PolarityWrite", "i", 2, frameFault(3), "\n\n *ERROR* Failed to set the Digital Inputs Polarity\n", 4},
    {"PolarityReadBack", "i", 2, frameFault(4), "\n\n *ERROR* Failed to get the Digital Inputs Polarity\n", 5},
    {"EnablesRead", "e", 2, frameFault(0), "\n\n *ERROR* Failed to get the Interrupt enables\n", 1},
    {"EnablesWrite", "e", 2, frameFault(2), "\n\n *ERROR* Failed to set the Interrupt enables\n", 3},
    {"EnablesReadBack", "e", 2, frameFault(4), "\n\n *ERROR* Failed to get the Interrupt enables\n", 5},
    {"OnChangeRead", "f", 3, frameFault(3), "\n\n *ERROR* Failed to get the Interrupt On Change\n", 4},
    {"OnChangeWrite", "f", 3, frameFault(6), "\n\n *ERROR* Failed to set the Interrupt On Change\n", 7},
    {"OnChangeReadBack", "f", 3, frameFault(8), "\n\n *ERROR* Failed to get the Interrupt On Change\n", 9},
    {"ClearOutputs", "z", 0, frameFault(0), "\n\nClear all outputs\n\n\n\n *ERROR* Failed to set the Digital Outputs\n",
     1},
    {"InterruptTestGpio", "t", 2, garnetNoGpio, "\n\n *ERROR* Failed to construct GPIO control\n", 0},
    {"InterruptTestOnChange", "t", 2, frameFault(1), "\n\n\n\n *ERROR* Failed to set the Interrupt On Change\n", 2},
    {"InterruptTestEnables", "t", 2, frameFault(4), "\n\n\n\n *ERROR* Failed to set the Interrupt enables\n", 5},
    {"InterruptTestInstall", "t", 2, R"({ "device": "gpio", "op": "write", "error": "EIO" })",
     "\n\n\n\n *ERROR* Failed to install ISR handler\n", 6},
    // A kernel built without the sysfs GPIO interface: nothing under /sys/class/gpio.
    {"InterruptTestWithoutSysfsGpio", "t", 2, R"({ "device": "gpio", "op": "open", "error": "ENOENT" })",
     "\n\n\n\n *ERROR* Failed to install ISR handler: no /sys/class/gpio (the kernel has no sysfs GPIO interface)\n",
     6},
};
INSTANTIATE_TEST_SUITE_P(Steps, GarnetFailures, testing::ValuesIn(failureCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });
}  // namespace
