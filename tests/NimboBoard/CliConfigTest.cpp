// Board configuration from the command line: the settings display, the
// settings words, the defaults and the verification, proven by what is
// printed, the records on the bus and what the rack file keeps.
#include <gtest/gtest.h>

#include <algorithm>

#include "SimRack.h"

using nimbotest::SimRack;

namespace
{
// The caller supplies the board objects already joined by commas, without a trailing one. Without
// faults the array is left empty, and a fault given here is JSON too, as in the test that makes
// the write of register 19 fail.
std::string rackWith(const std::string& boards, const std::string& faults = "")
{
    return R"({ "host": { "revision": "a02082", "i2cBuses": [1] }, "boards": [ )" + boards + " ], \"faults\": [ " +
           faults + " ] }";
}

// The id also makes the serial number, "SN-" and the id, so infoBlock can predict it from the id
// alone. The extra text is pasted after the firmware object and must therefore start with its own
// comma.
std::string board(int id, const std::string& type, const std::string& extra = "")
{
    return R"({ "bus": 1, "id": )" + std::to_string(id) + R"(, "type": ")" + type + R"(", "serial": "SN-)" +
           std::to_string(id) + R"(", "firmware": { "version": 14, "date": "05 Jan 2024" })" + extra + " }";
}

// Matches what board() builds: version 14 is printed as 1.4, and revision 1 and the base address
// are the rack's values when the JSON gives none. The base address is the same for every id, while
// the trace shows board 2 at 0x12, the base plus the id. The closing empty line belongs to the
// block.
std::string infoBlock(int id, const std::string& type, const std::string& mode = "Application")
{
    return " [** NIMBO BOARD " + std::to_string(id) +
           " **]\n"
           " Serial Number     : \"SN-" +
           std::to_string(id) +
           "\"\n"
           " Board Revision    : \"1\"\n"
           " Board Type        : \"" +
           type +
           "\"\n"
           " Board Mode        : \"" +
           mode +
           "\"\n"
           " Software Version  : \"1.4\"\n"
           " Software Date     : \"05 Jan 2024\"\n"
           " Base I2C address  : \"0x10\"\n"
           "\n";
}

// The chip-select sections of a board at factory defaults on SPI0.
std::string defaultCe(int c, const char* gpio)
{
    // One number serves as the board's chip select, the Pi's chip select and the SPIDEV minor,
    // because at the defaults the three are equal. This holds for CE0 and CE1 on SPI0 without
    // address lines, so other settings need their text written out.
    const std::string n = std::to_string(c);
    // The space after "Active Low" is part of the program's output and has to stay for the exact
    // comparison.
    return " (Board CE" + n + ", SPI0 Decoding)\n  Board CE" + n + " Signal : Enabled, Uses Pi SPI0 signal CE0." + n +
           ", (" + gpio + ")\n  Board CE" + n +
           " Level  : Active Low \n"
           "  SPI0 Decode A0   : Unused\n"
           "  SPI0 Decode A1   : Unused\n"
           "  SPI0 Decode A2   : Unused\n"
           "  SPI0 Decode A3   : Unused\n"
           "  Decode GPIO's    : A0=22, A1=23, A2=24, A3=27\n"
           "  SPIDEV path      : \"/dev/spidev0." +
           n + "\"\n\n";
}

// The record writes (registers 18 to 21) of a trace.
std::vector<std::string> recordWrites(const SimRack& rack)
{
    // Lines are kept whole and in bus order, so a comparison also proves the address, the order of
    // the records and the mark of a failed write.
    std::vector<std::string> writes;
    for (const auto& line : rack.i2cTrace())
    {
        // The spaces around each number keep register 18 from matching a longer number that starts
        // with the same digits, and " write " leaves the reads of the same registers out.
        for (const char* reg : {" write 18 ", " write 19 ", " write 20 ", " write 21 "})
        {
            if (line.find(reg) != std::string::npos)
            {
                writes.push_back(line);
            }
        }
    }
    return writes;
}

// Compares the whole output, and the empty list of record writes proves that showing the settings
// changes nothing on the board.
TEST(SettingsDisplay, OpalAtFactoryDefaults)
{
    const SimRack rack(rackWith(board(0, "OPAL")));
    const auto result = rack.run({"0"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, '\n' + infoBlock(0, "OPAL") + defaultCe(0, "GPIO8") + defaultCe(1, "GPIO7") +
                              " (Board IRQ's Mapping)\n"
                              "  Board IRQ0 Signal: Disabled\n"
                              "  Board IRQ1 Signal: Unused\n"
                              "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(recordWrites(rack).empty());
}

// A type without chip selects still prints its sections, but each entry reads Unused, the decode
// lines are left out, and so is the heading of the interrupt mapping.
TEST(SettingsDisplay, JasperHasNothingToShow)
{
    const SimRack rack(rackWith(board(4, "JASPER")));
    const auto result = rack.run({"4"});
    EXPECT_EQ(result.out, '\n' + infoBlock(4, "JASPER") +
                              " (Board CE0, SPI0 Decoding)\n"
                              "  Board CE0 Signal : Unused\n"
                              "  Board CE0 Level  : Unused\n"
                              "  SPIDEV path      : Unused\n"
                              "\n"
                              " (Board CE1, SPI0 Decoding)\n"
                              "  Board CE1 Signal : Unused\n"
                              "  Board CE1 Level  : Unused\n"
                              "  SPIDEV path      : Unused\n"
                              "\n"
                              "  Board IRQ0 Signal: Unused\n"
                              "  Board IRQ1 Signal: Unused\n"
                              "\n");
}

// After the block comes just an empty line: the chip-select and interrupt sections are missing
// altogether rather than shown as unused.
TEST(SettingsDisplay, BoardInBootloaderShowsOnlyItsBlock)
{
    // In its bootloader a board shows the bootloader's version and date.
    const SimRack rack(rackWith(
        board(1, "GARNET", R"(, "mode": "bootloader", "bootloader": { "version": 14, "date": "05 Jan 2024" })")));
    const auto result = rack.run({"1"});
    EXPECT_EQ(result.out, '\n' + infoBlock(1, "GARNET", "Boot") + "\n");
}

// The first byte, used, holds the route: 197 is 0xC5, that is 0x80 for SPI1, 0x40 for Pi chip
// select 2 and bits 0 and 2 for the lines A0 and A2. The value 112, 0x70, marks a single GPIO. In
// pol, 129 is 0x81: bit 7 makes the chip select active low and bit 0 makes A0 active high. Pin ids
// are the GPIO number plus one, so 23 is GPIO22 and 0 is no pin.
TEST(SettingsDisplay, DecodingOnSpi1AndSingleGpioAndInterrupts)
{
    // CE0: SPI1, Pi chip select 2, A0 high and A2 low; CE1: single GPIO on
    // GPIO22; IRQ0 on GPIO12 active high push-pull, IRQ1 on GPIO27 open drain.
    const SimRack rack(rackWith(board(2, "PROTOBOARD", R"(, "settings": {
        "ce0": { "used": 197, "pol": 129, "adrId": [23, 0, 25, 28] },
        "ce1": { "used": 112, "pol": 0, "adrId": [23, 24, 25, 28] },
        "irq": { "irq0Used": 260, "irq1Used": 32768, "inControl": 0, "outControl": 9 } })")));
    const auto result = rack.run({"2"});
    // outControl 9 is bit 0, IRQ0 active high, and bit 3, IRQ1 open drain; bits 1 and 2 are clear,
    // so IRQ1 is active low and IRQ0 push-pull. The irq0Used value 260 has two bits set, yet one
    // GPIO is shown.
    EXPECT_EQ(result.out, '\n' + infoBlock(2, "PROTOBOARD") +
                              " (Board CE0, SPI1 Decoding)\n"
                              "  Board CE0 Signal : Enabled, Uses Pi SPI1 signal CE1.2, (GPIO16)\n"
                              "  Board CE0 Level  : Active Low \n"
                              "  SPI1 Decode A0   : Active High, Uses Pi signal (GPIO22)\n"
                              "  SPI1 Decode A1   : Unused\n"
                              "  SPI1 Decode A2   : Active Low , Uses Pi signal (GPIO24)\n"
                              "  SPI1 Decode A3   : Unused\n"
                              "  Decode GPIO's    : A0=22, A1=X, A2=24, A3=27\n"
                              "  SPIDEV path      : \"/dev/spidev1.5\"\n"
                              "\n"
                              " (Board CE1, SPI0 Decoding)\n"
                              "  Board CE1 Signal : Enabled, Uses Pi SPI0 signal (GPIO22)\n"
                              "  Board CE1 Level  : Active High\n"
                              "  SPIDEV path      : \"/dev/spidev0.X\"\n"
                              "\n"
                              " (Board IRQ's Mapping)\n"
                              "  Board IRQ0 Signal: Active High, Bi Polar, Uses Pi signal (GPIO12)\n"
                              "  Board IRQ1 Signal: Active Low , Open Drain, Uses Pi signal (GPIO27)\n"
                              "\n");
}

// CE0 is a single GPIO with pin id 200, and CE1 decodes A0 (33 is 0x21) with pin id 29, one past
// the id of GPIO27. Both have to read as Unused where a pin name is printed.
TEST(SettingsDisplay, PinIdsPastTheNameTableReadAsNoPin)
{
    const SimRack rack(rackWith(board(2, "PROTOBOARD", R"(, "settings": {
        "ce0": { "used": 112, "pol": 128, "adrId": [200, 24, 25, 28] },
        "ce1": { "used": 33, "pol": 1, "adrId": [29, 24, 25, 28] } })")));
    const auto result = rack.run({"2"});
    EXPECT_NE(result.out.find("  Board CE0 Signal : Enabled, Uses Pi SPI0 signal (Unused)\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("  SPI0 Decode A0   : Active High, Uses Pi signal (Unused)\n"), std::string::npos);
    // The summary line prints the id less one without looking up a name, so id 29 appears as 28
    // here although the decode line above calls the same pin Unused.
    EXPECT_NE(result.out.find("  Decode GPIO's    : A0=28, A1=23, A2=24, A3=27\n"), std::string::npos);
}

// One command line for board 2 and its outcome. Empty writes stand for a rejection: the test then
// expects no record write and skips reading back.
struct WordsCase
{
    // Also becomes the test's name through the generator at the end of the instantiation, so it
    // must be unique and made of letters, digits or underscores.
    const char* name;
    std::string type;
    std::string settings;  // the board's "settings" key, or empty for defaults
    std::vector<std::string> words;
    // In the order of the registers: CE0, CE1, the interrupts and the type-specific bytes. At most
    // four entries, because the test indexes its register names with them.
    std::vector<std::string> writes;  // records written, 18 to 21, as the trace shows their data
    // A prefix is enough: an accepted change goes on to print the board's settings, which the
    // display tests compare in full.
    std::string outStart;             // what the output begins with
};

// GoogleTest finds this by the argument's type, so it has to stay in the namespace of WordsCase.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

class SettingsWords : public testing::TestWithParam<WordsCase>
{
};

// Names board 2, the id the parameterised test gives its board; the two have to change together.
const char* const setValues = "\n [** NIMBO BOARD 2 **] - Set values\n";
// Rejected words still end with exit status 0, so this text and the absence of record writes are
// what tells a rejection from a success.
const char* const badValues = " *ERROR* Bad value(s) provided\n\n";
const std::string noIrqs = "00 00 00 00 00 00";
const std::string noSpecific = "00 00 00 00 00 00 00 00";

TEST_P(SettingsWords, WriteTheRecordsAndKeepThem)
{
    // The words follow the id in the order given, which matters: a repeated key takes its last
    // value, and a second mode word is ignored.
    const auto& c = GetParam();
    const std::string extra = c.settings.empty() ? "" : R"(, "settings": )" + c.settings;
    const SimRack rack(rackWith(board(2, c.type, extra)));
    std::vector<std::string> args = {"2"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const auto result = rack.run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.substr(0, c.outStart.size()), c.outStart) << result.out;
    EXPECT_EQ(result.err, "");

    // The expected lines carry address 0x12, board 2 on the base 0x10. Comparing the full list
    // also fails on an extra, missing or reordered write, and for a rejection it demands an empty
    // one.
    std::vector<std::string> expected;
    const char* const regs[] = {"18", "19", "20", "21"};
    for (size_t i = 0; i < c.writes.size(); ++i)
    {
        expected.push_back(std::string("i2c-1 0x12 write ") + regs[i] + " [" + c.writes[i] + "]");
    }
    EXPECT_EQ(recordWrites(rack), expected);

    if (!c.writes.empty())
    {
        // A later process reads back what the board kept.
        rack.clearTrace();
        // Without words the program displays the settings and so reads the records. The trace was
        // cleared first, so reads made while the words were applied do not count.
        ASSERT_EQ(rack.run({"2"}).status, 0);
        std::vector<std::string> reads;
        for (const auto& line : rack.i2cTrace())
        {
            for (size_t i = 0; i < 4; ++i)
            {
                if (line.find(std::string(" read ") + regs[i] + " #") != std::string::npos)
                {
                    // Cuts the data out of the brackets: the start is one past '[', and the length
                    // leaves out both '[' and the final ']'. For "x [AB]", 6 characters with '['
                    // at 2, that is 2 characters from position 3, "AB". The line has to end with
                    // the bracket.
                    reads.push_back(line.substr(line.find('[') + 1, line.size() - line.find('[') - 2));
                }
            }
        }
        // The reads are collected in trace order, so this also requires each record to be read
        // once and in the order 18 to 21.
        EXPECT_EQ(reads, c.writes);
    }
}

// CE0 is active low and CE1 active high, so the cases can tell a polarity that was set from one
// that was kept: ce1=2 with a3=1 gives 48 08, where bit 7 of the polarity stays clear.
const std::string proto = R"({ "ce0": { "used": 16, "pol": 128, "adrId": [23, 24, 25, 28] },
                               "ce1": { "used": 32, "pol": 0, "adrId": [23, 24, 25, 28] } })";
// CE0 a single GPIO on GPIO4; CE1 as well on GPIO7, or on Pi chip select 1.
const std::string singleCe0 = R"({ "ce0": { "used": 112, "pol": 128, "adrId": [5, 24, 25, 28] },
                                   "ce1": { "used": 32, "pol": 128, "adrId": [23, 24, 25, 28] } })";
// Here slot 0 of both chip selects holds the single GPIO's own pin, ids 5 and 8, so neither has an
// A0 pin to offer the other.
const std::string singleBoth = R"({ "ce0": { "used": 112, "pol": 128, "adrId": [5, 24, 25, 28] },
                                    "ce1": { "used": 112, "pol": 128, "adrId": [8, 24, 25, 28] } })";
// Ends right before the pin list, to which each mapping case adds its own values.
const std::string mapping = std::string(setValues) + "\n (Board SPI Address Mapping)\n  Decode GPIO's    : ";

// The data is hexadecimal. In ChipSelectDecode, ce0=1 gives 0x20, and a0=1 with a1=0 adds bits 0
// and 1, so used is 23; the polarity 81 is active low plus A0 high, and a2=x leaves A2 out. In
// SpiMapping, spi=1 adds 0x80 to both chip selects, a0=22 stores 17 (23, the GPIO plus one) and
// a1=x stores 00. Interrupt masks are stored low byte first: GPIO17 is bit 9, hence 00 02, and 0A
// is IRQ1 active high and open drain.
INSTANTIATE_TEST_SUITE_P(
    Words, SettingsWords,
    testing::Values(
        WordsCase{"SpiMapping", "OPAL", "", {"spi=1", "a0=22", "a1=x"},
                  {"90 80 17 00 19 1C", "A0 80 17 00 19 1C", noIrqs, noSpecific},
                  mapping + "A0=22, A1=X, A2=24, A3=27\n\n"},
        WordsCase{"SpiFoldedAndRepeated", "OPAL", "", {"spi=0", "a2=5", "a2=13", "A3=5", "a3=0"},
                  {"10 80 17 18 0E 01", "20 80 17 18 0E 01", noIrqs, noSpecific}, setValues},
        WordsCase{"ChipSelectDecode", "OPAL", "", {"ce0=1", "a0=1", "a1=0", "a2=x"},
                  {"23 81 17 18 19 1C", "20 80 17 18 19 1C", noIrqs, noSpecific},
                  std::string(setValues) + "\n" + infoBlock(2, "OPAL") +
                      " (Board CE0, SPI0 Decoding)\n  Board CE0 Signal : Enabled, Uses Pi SPI0 signal CE0.1, (GPIO7)\n"},
        WordsCase{"ChipSelectFolded", "OPAL", "", {"ce0=X", "a0=X"},
                  {"00 80 17 18 19 1C", "20 80 17 18 19 1C", noIrqs, noSpecific}, setValues},
        WordsCase{"SingleGpio", "OPAL", "", {"ce0=5"}, {"70 80 06 18 19 1C", "20 80 17 18 19 1C", noIrqs, noSpecific},
                  setValues},
        // The address map leaves a single-GPIO chip select's pin alone; the
        // board's lines are shown from the other chip select.
        WordsCase{"MapKeepsSingleGpioPin", "BERYL", singleCe0, {"spi=0", "a0=12"},
                  {"70 80 05 18 19 1C", "20 80 0D 18 19 1C", noIrqs, noSpecific},
                  mapping + "A0=12, A1=23, A2=24, A3=27\n\n"},
        // Both single GPIOs: no address line, but the bus can still change.
        WordsCase{"NoAddressLineBusOnly", "BERYL", singleBoth, {"spi=1"},
                  {"F0 80 05 18 19 1C", "F0 80 08 18 19 1C", noIrqs, noSpecific}, mapping + "A0=X, A1=X, A2=X, A3=X\n\n"},
        // Leaving single-GPIO mode, slot 0 is the A0 line of the other chip select,
        // or the type default's when the other is a single GPIO too.
        WordsCase{"LeavingSingleGpio", "OPAL", singleCe0, {"ce0=0"},
                  {"10 80 17 18 19 1C", "20 80 17 18 19 1C", noIrqs, noSpecific}, setValues},
        WordsCase{"DisablingSingleGpio", "OPAL", singleCe0, {"ce0=x"},
                  {"00 80 17 18 19 1C", "20 80 17 18 19 1C", noIrqs, noSpecific}, setValues},
        WordsCase{"LeavingBothSingleGpio", "BERYL", singleBoth, {"ce1=1"},
                  {"70 80 05 18 19 1C", "20 80 17 18 19 1C", noIrqs, noSpecific}, setValues},
        // A free polarity follows pol= (1 = active low) and stays without it.
        WordsCase{"FreePolarityHigh", "PROTOBOARD", proto, {"ce0=0", "pol=0"},
                  {"10 00 17 18 19 1C", "20 00 17 18 19 1C", noIrqs, noSpecific}, setValues},
        WordsCase{"FreePolarityLow", "PROTOBOARD", proto, {"ce1=1", "pol=1"},
                  {"10 80 17 18 19 1C", "20 80 17 18 19 1C", noIrqs, noSpecific}, setValues},
        WordsCase{"FreePolarityKept", "PROTOBOARD", proto, {"ce1=2", "a3=1"},
                  {"10 80 17 18 19 1C", "48 08 17 18 19 1C", noIrqs, noSpecific}, setValues},
        // A fixed polarity is the type default's, whatever pol= says.
        WordsCase{"FixedPolarity", "OPAL", "", {"ce1=1", "pol=0"},
                  {"10 80 17 18 19 1C", "20 80 17 18 19 1C", noIrqs, noSpecific}, setValues},
        WordsCase{"InterruptPolarityOpenDrain", "BERYL", "", {"irq1=17", "irqpol=1", "irqoc=1"},
                  {"10 80 17 18 19 1C", "20 80 17 18 19 1C", "00 00 00 02 00 0A", noSpecific},
                  std::string(setValues) + "\n" + infoBlock(2, "BERYL")},
        WordsCase{"InterruptDisabledByX", "GARNET",
                  R"({ "irq": { "irq0Used": 1, "irq1Used": 2, "inControl": 0, "outControl": 15 } })",
                  {"irq0=x", "irqpol=0", "irqoc=0"}, {"10 80 17 18 19 1C", "00 00 17 18 19 1C", "00 00 02 00 00 0A", noSpecific},
                  setValues},
        WordsCase{"InterruptDisabledByZero", "GARNET",
                  R"({ "irq": { "irq0Used": 1, "irq1Used": 0, "inControl": 7, "outControl": 0 } })", {"irq0=0"},
                  {"10 80 17 18 19 1C", "00 00 17 18 19 1C", noIrqs, noSpecific}, setValues},
        // The second mode word is ignored.
        WordsCase{"SecondModeIgnored", "OPAL", "", {"ce0=1", "irq0=5"},
                  {"20 80 17 18 19 1C", "20 80 17 18 19 1C", noIrqs, noSpecific}, setValues},
        // Rejections: status 0, the message, nothing written.
        WordsCase{"SourceNotAllowed", "OPAL", "", {"ce0=3"}, {}, badValues},
        WordsCase{"SourceXTooLong", "OPAL", "", {"ce0=xy"}, {}, badValues},
        WordsCase{"UpperCaseX", "BERYL", "", {"irq0=X"}, {}, badValues},
        WordsCase{"InterruptGpioNotAllowed", "BERYL", "", {"irq0=4"}, {}, badValues},
        WordsCase{"InterruptZeroTooLong", "BERYL", "", {"irq0=05"}, {}, badValues},
        WordsCase{"NoSuchChipSelect", "GARNET", "", {"ce1=1"}, {}, badValues},
        WordsCase{"SpiBusTwo", "OPAL", "", {"spi=2"}, {}, badValues},
        WordsCase{"AddressLineNotAllowed", "OPAL", "", {"spi=1", "a0=4"}, {}, badValues},
        WordsCase{"AddressXTooLong", "OPAL", "", {"spi=1", "a0=xx"}, {}, badValues},
        // Both chip selects single GPIOs: no address line to set, not even to x.
        WordsCase{"NoAddressLineA0", "BERYL", singleBoth, {"spi=0", "a0=13"}, {}, badValues},
        WordsCase{"NoAddressLineA3X", "BERYL", singleBoth, {"spi=1", "a3=x"}, {}, badValues},
        WordsCase{"UpperCaseKeyword", "OPAL", "", {"CE0=1"}, {}, badValues},
        WordsCase{"BadPolarity", "PROTOBOARD", "", {"ce0=1", "pol=2"}, {}, badValues},
        WordsCase{"BadDecode", "OPAL", "", {"ce0=1", "a1=2"}, {}, badValues},
        WordsCase{"BadOpenDrain", "BERYL", "", {"irq0=5", "irqoc=y"}, {}, badValues}),
    [](const testing::TestParamInfo<WordsCase>& param) { return param.param.name; });

// The seventh word is the one that shows: a0=0 overrides the earlier a0=1. Used is 2F, four lines
// on Pi chip select 1, and the polarity 8E has A1 to A3 high and A0 low. If the last word were
// dropped it would be 8F.
TEST(SettingsWordsLimits, SevenWordsAfterTheIdAreTaken)
{
    const SimRack rack(rackWith(board(2, "OPAL")));
    const auto result = rack.run({"2", "ce0=1", "a0=1", "a1=1", "a2=1", "a3=1", "pol=1", "a0=0"});
    EXPECT_EQ(result.status, 0);
    const auto writes = recordWrites(rack);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), "i2c-1 0x12 write 18 [2F 8E 17 18 19 1C]");
}

TEST(SettingsWordsLimits, AbsentBoardAndUnknownType)
{
    // Board 3 is written by hand because board() puts the type in quotes, while an unknown type is
    // given as a number. No board 2 exists, so the first run finds nothing at its address.
    const SimRack rack(rackWith(R"({ "bus": 1, "id": 3, "type": 0 },)" + board(4, "JASPER")));
    const auto absent = rack.run({"2", "ce0=1"});
    EXPECT_EQ(absent.out, "\n *ERROR* Board not found.\n\n");
    const auto unknown = rack.run({"3", "ce0=1"});
    EXPECT_EQ(unknown.out, " *ERROR* Unknown board type, contact manufacturer.\n *ERROR* Bad value(s) provided\n\n");
    // A type without chip selects ignores the words: nothing to set.
    const auto jasper = rack.run({"4", "ce0=1"});
    EXPECT_EQ(jasper.out, badValues);
    // The trace is not cleared between the runs, so this covers the three of them.
    EXPECT_TRUE(recordWrites(rack).empty());
}

// The records go out in register order, so a fault on 19 comes after CE0 has been written. That
// write is not taken back, and 20 and 21 are not tried. The exit status remains 0; stderr names
// the record and the system error, stdout just the general failure.
TEST(SettingsWordsLimits, FailedWriteIsReportedAndStopsAtTheRecord)
{
    const SimRack rack(rackWith(board(2, "OPAL"), R"({ "op": "write", "register": 19, "error": "EIO" })"));
    const auto result = rack.run({"2", "ce0=1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, " *ERROR* Failed to set board values\n\n");
    EXPECT_EQ(result.err, " *ERROR* Failed to set board CE1 configuration: Input/output error\n");
    EXPECT_EQ(recordWrites(rack), (std::vector<std::string>{"i2c-1 0x12 write 18 [20 80 17 18 19 1C]",
                                                            "i2c-1 0x12 write 19 [20 80 17 18 19 1C] ! EIO"}));
}

struct DefaultsCase
{
    std::string type;
    // Must hold exactly four records, since the test reads entries 0 to 3 without checking the
    // size.
    std::vector<std::string> writes;
};

void PrintTo(const DefaultsCase& c, std::ostream* os) { *os << c.type; }

class Defaults : public testing::TestWithParam<DefaultsCase>
{
};

// Each board starts away from its defaults so that the writes show them.
TEST_P(Defaults, WriteTheTypeDefaults)
{
    const auto& c = GetParam();
    const SimRack rack(rackWith(board(0, c.type, R"(, "settings": {
        "ce0": { "used": 255, "pol": 255, "adrId": [1, 1, 1, 1] }, "ce1": { "used": 255, "pol": 255, "adrId": [1, 1, 1, 1] },
        "irq": { "irq0Used": 1, "irq1Used": 1, "inControl": 1, "outControl": 1 }, "specific": [1, 2, 3, 4, 5, 6, 7, 8] })")));
    // No id is given with -d; the rack holds board 0 alone, which is why the expected lines carry
    // the address 0x10.
    const auto result = rack.run({"-d"});
    EXPECT_EQ(result.status, 0);
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test.
    EXPECT_EQ(result.out.rfind("\n [** NIMBO BOARD 0 **] - Settings defaulted.\n\n", 0), 0u) << result.out;
    std::vector<std::string> expected;
    const char* const regs[] = {"18", "19", "20", "21"};
    for (size_t i = 0; i < 4; ++i)
    {
        expected.push_back(std::string("i2c-1 0x10 write ") + regs[i] + " [" + c.writes[i] + "]");
    }
    EXPECT_EQ(recordWrites(rack), expected);
}

// Pi chip select 0 (0x10), active low (0x80), no address line in use, and the pin ids of GPIO22,
// 23, 24 and 27 stored all the same.
const std::string defaultCe0 = "10 80 17 18 19 1C";
const std::string defaultCe1 = "20 80 17 18 19 1C";
// Unlike the GARNET row for CE1, which clears use and polarity but keeps the four pin ids, a type
// without chip selects gets zeros for the pins too.
const std::string noCe = "00 00 00 00 00 00";

INSTANTIATE_TEST_SUITE_P(Types, Defaults,
                         testing::Values(DefaultsCase{"SLAVE-DEVICE", {noCe, noCe, noIrqs, noSpecific}},
                                         DefaultsCase{"PROTOBOARD", {defaultCe0, defaultCe1, noIrqs, noSpecific}},
                                         DefaultsCase{"OPAL", {defaultCe0, defaultCe1, noIrqs, noSpecific}},
                                         DefaultsCase{"BERYL", {defaultCe0, defaultCe1, noIrqs, noSpecific}},
                                         DefaultsCase{"GARNET", {defaultCe0, "00 00 17 18 19 1C", noIrqs, noSpecific}},
                                         DefaultsCase{"JASPER", {noCe, noCe, noIrqs, noSpecific}},
                                         DefaultsCase{"ZIRCON", {noCe, noCe, noIrqs, noSpecific}}));

TEST(DefaultsUnknown, TypesZeroAndFifteenAreRefusedWithoutWriting)
{
    // Besides 0 and 15 this tries 128, a type with the top bit of a byte set. The values are JSON
    // numbers, pasted without quotes.
    for (const auto& type : {"0", "15", "128"})
    {
        SCOPED_TRACE(type);
        const SimRack rack(rackWith(R"({ "bus": 1, "id": 0, "type": )" + std::string(type) + " }"));
        const auto result = rack.run({"-d"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, " *ERROR* Unknown board type, contact manufacturer.\n");
        EXPECT_TRUE(recordWrites(rack).empty());
    }
}

TEST(DefaultsUnknown, GarnetWithSlaveUsesTheGarnetRow)
{
    const SimRack rack(rackWith(board(0, "GARNET", R"(, "slave": { "replyAfterMs": 0 })")));
    ASSERT_EQ(rack.run({"-d"}).status, 0);
    const auto writes = recordWrites(rack);
    ASSERT_EQ(writes.size(), 4u);
    // Register 19 tells the rows apart: the SLAVE-DEVICE row has zeros for the pins, and OPAL or
    // BERYL would start with 20 80.
    EXPECT_EQ(writes[1], "i2c-1 0x10 write 19 [00 00 17 18 19 1C]");
}

// Each clash line has to bring its own line end. With none, the section's heading is followed
// directly by the empty line that closes it.
std::string verifyOutput(const std::string& lines, const std::string& irqLines = "")
{
    return "\nScanning...\n\nChecking chip selects...\n" + lines + "\nChecking interrupts...\n" + irqLines + "\n";
}

// At the defaults the boards share Pi chip selects 0 and 1 without address lines, so equal chip
// selects clash. GARNET has no CE1 and JASPER no chip select at all, which is why they are absent
// from those pairs. The lower board comes first, and its CE0 pairs are listed before its CE1
// pairs.
TEST(Verify, FactoryDefaultsClashInOrder)
{
    const SimRack rack(rackWith(board(0, "OPAL") + "," + board(1, "GARNET") + "," +
                                board(2, "JASPER", R"(, "slave": { "replyAfterMs": 0 })") + "," + board(3, "BERYL")));
    const auto result = rack.run({"-v"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, verifyOutput("Board[0]-CE0 address CLASH with Board[1]-CE0\n"
                                       "Board[0]-CE0 address CLASH with Board[3]-CE0\n"
                                       "Board[0]-CE1 address CLASH with Board[3]-CE1\n"
                                       "Board[1]-CE0 address CLASH with Board[3]-CE0\n"));
    EXPECT_TRUE(recordWrites(rack).empty());
}

// Board 0 decodes A0 and A1 (19 is 0x13) with A0 high; board 2 decodes A0 alone (17 is 0x11) with
// A0 low, so the two do not clash but board 2 is reported. On board 5, CE0 is a single GPIO (112)
// and CE1 uses Pi chip select 2 (64); both clash with board 7, which uses chip select 2 as well.
TEST(Verify, UnderDecodingAndSingleGpioCountsAsChipSelectTwo)
{
    const SimRack rack(rackWith(
        board(0, "OPAL", R"(, "settings": { "ce0": { "used": 19, "pol": 129, "adrId": [23, 24, 25, 28] },
                                            "ce1": { "used": 35, "pol": 129, "adrId": [23, 24, 25, 28] } })") +
        "," +
        board(2, "OPAL", R"(, "settings": { "ce0": { "used": 17, "pol": 128, "adrId": [23, 24, 25, 28] },
                                            "ce1": { "used": 0, "pol": 128, "adrId": [23, 24, 25, 28] } })") +
        "," +
        board(5, "PROTOBOARD", R"(, "settings": { "ce0": { "used": 112, "pol": 0, "adrId": [6, 24, 25, 28] },
                                                  "ce1": { "used": 64, "pol": 0, "adrId": [23, 24, 25, 28] } })") +
        "," +
        board(7, "PROTOBOARD", R"(, "settings": { "ce0": { "used": 64, "pol": 0, "adrId": [23, 24, 25, 28] },
                                                  "ce1": { "used": 0, "pol": 0, "adrId": [23, 24, 25, 28] } })")));
    const auto result = rack.run({"-v"});
    // The under-decoding messages come before the clashes. The one for CE1 is printed with spaces
    // around its dash, unlike the one for CE0, and the comparison is exact.
    EXPECT_EQ(result.out, verifyOutput("Board[2]-CE0 Not decoding enough address signals\n"
                                       "Board[5]-CE0 Not decoding enough address signals\n"
                                       "Board[5] - CE1 Not decoding enough address signals\n"
                                       "Board[7]-CE0 Not decoding enough address signals\n"
                                       "Board[5]-CE0 address CLASH with Board[7]-CE0\n"
                                       "Board[5]-CE1 address CLASH with Board[7]-CE0\n"));
}

TEST(Verify, InterruptClashesAndTheOpenDrainException)
{
    // The chip selects are switched off, so the first section stays empty and the output depends
    // on the interrupts alone. In outControl, 4 makes IRQ0 open drain and 8 makes IRQ1 open drain.
    const auto irqBoard = [](int id, int irq0, int irq1, int outControl) {
        return board(id, "PROTOBOARD", R"(, "settings": { "ce0": { "used": 0, "pol": 0, "adrId": [0, 0, 0, 0] },
            "ce1": { "used": 0, "pol": 0, "adrId": [0, 0, 0, 0] },
            "irq": { "irq0Used": )" + std::to_string(irq0) + R"(, "irq1Used": )" + std::to_string(irq1) +
                                                R"(, "inControl": 0, "outControl": )" + std::to_string(outControl) + " } }");
    };
    // Board 1 IRQ0 and board 4 IRQ1 on GPIO5 (bit 0); board 6 IRQ0 on GPIO5 as well.
    {
        // Both lines are push-pull here. They clash although one is IRQ0 and the other IRQ1, since
        // what counts is the shared GPIO.
        const SimRack rack(rackWith(irqBoard(1, 1, 0, 0) + "," + irqBoard(4, 0, 1, 0)));
        EXPECT_EQ(rack.run({"-v"}).out, verifyOutput("", "Board[1]-IRQ0 address CLASH with Board[4]-IRQ1\n"));
    }
    {
        // Both open drain: no clash. Only one open drain: a clash.
        const SimRack rack(rackWith(irqBoard(1, 1, 0, 4) + "," + irqBoard(4, 0, 1, 8) + "," + irqBoard(6, 1, 0, 0)));
        // Boards 1 and 4 are both open drain and may share the line, so their pair is missing;
        // board 6 drives it push-pull and clashes with each of them.
        EXPECT_EQ(rack.run({"-v"}).out, verifyOutput("", "Board[1]-IRQ0 address CLASH with Board[6]-IRQ0\n"
                                                         "Board[4]-IRQ1 address CLASH with Board[6]-IRQ0\n"));
    }
}
}  // namespace
