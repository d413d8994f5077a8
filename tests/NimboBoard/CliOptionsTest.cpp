// The command line: option letters, firmware forms, the checks and their
// statuses, and the usage text.
#include <gtest/gtest.h>

#include "SimRack.h"

using nimbotest::SimRack;

namespace
{
// The refusal cases compare this text byte for byte with standard output, so the blank before the
// newline in the Syntax line and the empty line at the end both count.
const char* const usageText =
    "Torvane - Nimbo board support utility\n"
    "Copyright (c) 2019-2024 Torvane. All rights reserved.\n"
    "Version 1.4, 5 Jan 2024\n"
    "\n"
    "Syntax:   NimboBoard [<boardId>] [<opts>] [<CEx and settings>] \n"
    "Function: Nimbo board support utility.\n"
    "Example:  NimboBoard -?\n"
    "Options:\n"
    "    -d               Apply board defaults\n"
    "    -fim             Firmware invalidate main\n"
    "    -fis             Firmware invalidate slave\n"
    "    -fum             Firmware update main\n"
    "    -fus             Firmware update slave\n"
    "    -fvm             Firmware verify main\n"
    "    -fvs             Firmware verify slave\n"
    "    -i               Display the board information\n"
    "    -i2c=<channel>   I2c device channel, default=1\n"
    "    -s               Scan for fitted boards\n"
    "    -S               Scan for fitted boards, verbose\n"
    "    -v               Verify configuration of all boards\n"
    "    -?               Displays this information\n"
    "\n";

// This text and the next go to standard output, not standard error, and end in an empty line. The
// bounds they name are inclusive: 5 is still a channel and 15 is still a board id.
const char* const badChannelText = "\n *ERROR* Bad I2c device channel, min=0, max=5\n\n";
const char* const badBoardIdText = "\n *ERROR* Bad board identifier, min=0, max=15\n\n";

// Buses 0, 1 and 5, one OPAL at id 3 on bus 1.
const char* const optionsRack = R"({
  "host": { "revision": "a02082", "i2cBuses": [0, 1, 5] },
  "boards": [ { "bus": 1, "id": 3, "type": "OPAL", "serial": "OPL-000003" } ]
})";

// One command line with its exact result. There is no field for standard error because the test
// expects it empty in every case.
struct CommandCase
{
    std::vector<std::string> args;
    int status;
    const char* out;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CommandCase. Without it a failing case would be shown as raw bytes instead of the words typed.
void PrintTo(const CommandCase& c, std::ostream* os)
{
    for (std::size_t i = 0; i < c.args.size(); ++i)
    {
        *os << (i == 0 ? "" : " ") << c.args[i];
    }
}

class CommandLine : public testing::TestWithParam<CommandCase>
{
};

// The rack has a working bus 1 with a board on it, so a check that came too late would leave lines
// in the trace.
TEST_P(CommandLine, PrintsAndExitsAsSpecifiedWithoutTouchingTheBus)
{
    const SimRack rack(optionsRack);
    const auto& c = GetParam();
    const auto result = rack.run(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    // The checks come before any board is touched.
    EXPECT_TRUE(rack.i2cTrace().empty());
}

// Usage errors end with status 1, values out of range or without a number with 22. The limits are
// tested at the first value beyond them: channel 6 and id 16. "-i2c" and "-i2c=" carry no number
// and are refused rather than taken as the default channel 1. 99999999999 does not fit a 32-bit
// int and must be refused too. In the case of the tenth word, the nine arguments follow the
// program name, which is the first.
INSTANTIATE_TEST_SUITE_P(
    Refusals, CommandLine,
    testing::Values(CommandCase{{"-?"}, 1, usageText}, CommandCase{{"-x"}, 1, usageText},
                    CommandCase{{"-sx"}, 1, usageText},       // a bad letter after a good one
                    CommandCase{{"-fuq"}, 1, usageText},      // update needs m or s
                    CommandCase{{"-fu"}, 1, usageText},       // too short for a form: f ignored, u bad
                    CommandCase{{"-i2"}, 1, usageText},       // i, then 2 is no option letter
                    CommandCase{{"-fiz"}, 1, usageText},      // i sets information, z fails
                    CommandCase{{"-fvx"}, 1, usageText},      // v acts as verify, x fails
                    CommandCase{{"1", "a", "b", "c", "d", "e", "f", "g", "h"}, 1, usageText},  // tenth word
                    CommandCase{{"-i2c=6"}, 22, badChannelText}, CommandCase{{"-i2c"}, 22, badChannelText},
                    CommandCase{{"-i2c="}, 22, badChannelText}, CommandCase{{"-i2c=-1"}, 22, badChannelText},
                    CommandCase{{"-i2c=one"}, 22, badChannelText},
                    CommandCase{{"-i2c=99999999999"}, 22, badChannelText},
                    CommandCase{{"-s", "99"}, 22, badBoardIdText},  // tested even though the scan ignores it
                    CommandCase{{"16"}, 22, badBoardIdText}, CommandCase{{"x"}, 22, badBoardIdText},
                    CommandCase{{"abc", "-i"}, 22, badBoardIdText},
                    // The channel is checked before the board id.
                    CommandCase{{"-i2c=9", "99"}, 22, badChannelText}));

// The bus a scan opens shows which channel the command line selected.
struct ChannelCase
{
    std::string word;
    // The whole first line of the trace, which names the bus as in "i2c-5 open".
    std::string firstTraceLine;
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.word; }

class ChannelSelection : public testing::TestWithParam<ChannelCase>
{
};

// Only bus 1 has a board, but status 0 is expected for buses 0 and 5 as well, since a scan that
// finds nothing still succeeds.
TEST_P(ChannelSelection, ScanOpensTheSelectedBus)
{
    const SimRack rack(optionsRack);
    const auto result = rack.run({"-s", GetParam().word});
    ASSERT_EQ(result.status, 0);
    const auto trace = rack.i2cTrace();
    // This has to be fatal: front() on an empty trace would be undefined behaviour.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front(), GetParam().firstTraceLine);
}

// The "=" may be left out, a blank or a plus sign may come before the digits, and text after them
// is dropped, so "= 5" gives 5 and "=+1x" gives 1. In "-si2c=5" the channel form follows another
// letter within the same word.
INSTANTIATE_TEST_SUITE_P(Words, ChannelSelection,
                         testing::Values(ChannelCase{"-i2c0", "i2c-0 open"}, ChannelCase{"-i2c=0", "i2c-0 open"},
                                         ChannelCase{"-i2c5", "i2c-5 open"}, ChannelCase{"-i2c= 5", "i2c-5 open"},
                                         ChannelCase{"-i2c=+1x", "i2c-1 open"}, ChannelCase{"-si2c=5", "i2c-5 open"},
                                         // fi + another letter: the i is an option letter, here the i2c form.
                                         ChannelCase{"-fi2c=0", "i2c-0 open"}));

// The separate "-s" asks for the scan even where the first word holds no s, as in "-f" or "-". The
// short listing must then be the whole output: no information block for "-is" and nothing about
// firmware for "-fims".
TEST(CommandLine, LettersCombineAndScanTakesPrecedence)
{
    const SimRack rack(optionsRack);
    const char* const shortScan = "\n [** NIMBO BOARD 3 **] - Found.\n\n";
    for (const auto& word : {"-sd", "-dsv", "-fs", "-is", "-fims", "-f", "-"})
    {
        // Adds the current word to any failure message, since all words share the same
        // expectations.
        SCOPED_TRACE(word);
        const auto result = rack.run({word, "-s"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, shortScan);
    }
}

// The leading digits are the id, so "3abc" means board 3, while "abc" has none and is refused with
// status 22.
TEST(CommandLine, BoardIdWordWithTrailingTextSelectsTheBoard)
{
    const SimRack rack(optionsRack);
    const auto result = rack.run({"3abc", "-i"});
    EXPECT_EQ(result.status, 0);
    // Only the heading and serial number are looked for, because they are enough to show which
    // board was chosen.
    EXPECT_NE(result.out.find(" [** NIMBO BOARD 3 **]\n Serial Number     : \"OPL-000003\"\n"), std::string::npos)
        << result.out;
}

// Id 5 is within range, so it passes the argument check and fails only when the board is looked
// for. No file x.hex is made here, yet the board error is the only text expected. "-fis" names the
// slave, and here too the missing board is what gets reported.
TEST(CommandLine, FirmwareOnAbsentBoardSaysBoardNotFound)
{
    const SimRack rack(optionsRack);
    for (const auto& word : {"-fum", "-fvs=x.hex", "-fim", "-fis"})
    {
        SCOPED_TRACE(word);
        const auto result = rack.run({"5", word});
        EXPECT_EQ(result.status, 3) << "a firmware action not done";
        EXPECT_EQ(result.out, "\n *ERROR* Board not found.\n");
    }
}

// The OPAL at id 3 has no slave. In the last row "-fum" would be possible on its own, but the
// slave message must be the entire output, so nothing about the main update may be printed before
// the refusal.
TEST(CommandLine, SlaveFirmwareOnBoardWithoutSlaveIsRefused)
{
    const SimRack rack(optionsRack);
    for (const auto& words : std::vector<std::vector<std::string>>{{"3", "-fus"}, {"3", "-fvs"}, {"3", "-fis"},
                                                                   {"3", "-fum", "-fvs"}})
    {
        // The last word of each row is the one that needs the slave.
        SCOPED_TRACE(words.back());
        const auto result = rack.run(words);
        EXPECT_EQ(result.status, 3) << "a firmware action not done";
        EXPECT_EQ(result.out, "\n *ERROR* Board has not got a slave device.\n\n");
    }
}
}  // namespace
