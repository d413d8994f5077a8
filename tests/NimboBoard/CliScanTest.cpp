// Finding boards and showing their identity: the scan in its forms, the
// information blocks, the bytes on the bus and the bus faults.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "SimRack.h"

using nimbotest::SimRack;

namespace
{
// Full-length texts (16 and 11 characters) prove that nothing is cut.
const char* const twoBoardRack = R"({
  "host": { "revision": "a02082", "i2cBuses": [1] },
  "boards": [
    { "bus": 1, "id": 0, "type": "OPAL", "revision": 3, "serial": "OPL-0123456789AB",
      "firmware": { "version": 14, "date": "05 Jan 2024" } },
    { "bus": 1, "id": 3, "type": "GARNET", "revision": 1, "serial": "GRN-7", "mode": "bootloader",
      "baseAddress": 16, "bootloader": { "version": 9, "date": "1 Feb 23" } }
  ]
})";

// The rack gives neither a mode nor a base address for this board, so "Application" and "0x10" are
// the rack's defaults. The version is held in tenths: 14 is shown as 1.4.
const char* const opalScanBlock =
    " [** NIMBO BOARD 0 **]\n"
    " Serial Number     : \"OPL-0123456789AB\"\n"
    " Board Revision    : \"3\"\n"
    " Board Type        : \"OPAL\"\n"
    " Board Mode        : \"Application\"\n"
    " Software Version  : \"1.4\"\n"
    " Software Date     : \"05 Jan 2024\"\n"
    " Base I2C address  : \"0x10\"\n"
    "\n";

// This board is in bootloader mode, so version and date come from its "bootloader" entry: 9
// becomes "0.9". Its base address of 16 is shown in hexadecimal as 0x10.
const char* const garnetBlock =
    " [** NIMBO BOARD 3 **]\n"
    " Serial Number     : \"GRN-7\"\n"
    " Board Revision    : \"1\"\n"
    " Board Type        : \"GARNET\"\n"
    " Board Mode        : \"Boot\"\n"
    " Software Version  : \"0.9\"\n"
    " Software Date     : \"1 Feb 23\"\n"
    " Base I2C address  : \"0x10\"\n"
    "\n";

// Writes bytes the way the trace does, as two capital hex digits with single blanks between them:
// {1, 171} gives "01 AB". Values must lie in 0 to 255, because the buffer has room for two digits
// and the terminator only.
std::string hexBytes(const std::vector<int>& bytes)
{
    std::string text;
    for (const int b : bytes)
    {
        char buf[4];
        std::snprintf(buf, sizeof(buf), "%02X", b);
        text += text.empty() ? "" : " ";
        text += buf;
    }
    return text;
}

// The bytes of an information block as the board sends them.
std::vector<int> infoBlock(int mode, int type, int revision, const std::string& serial, int version,
                           const std::string& date)
{
    // The block is always 32 bytes: 3 here, 16 of serial number, 2 of version and 11 of date. That
    // is the "#32" in the trace lines.
    std::vector<int> block = {mode, type, revision};
    for (size_t i = 0; i < 16; ++i)
    {
        // Short texts are filled up with zeros, while a serial number of 16 characters leaves no
        // room for a terminator. The cast keeps characters above 0x7F positive, as hexBytes needs.
        block.push_back(i < serial.size() ? static_cast<unsigned char>(serial[i]) : 0);
    }
    // The version goes out low byte first, so 14 becomes 0E 00.
    block.push_back(version & 0xFF);
    block.push_back(version >> 8);
    for (size_t i = 0; i < 11; ++i)
    {
        block.push_back(i < date.size() ? static_cast<unsigned char>(date[i]) : 0);
    }
    return block;
}

// The board in bootloader mode is listed like the one running its application.
TEST(Scan, ShortFormListsFoundBoards)
{
    const SimRack rack(twoBoardRack);
    const auto result = rack.run({"-s"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "\n [** NIMBO BOARD 0 **] - Found.\n [** NIMBO BOARD 3 **] - Found.\n\n");
    EXPECT_EQ(result.err, "");
}

// Each block ends in its own empty line, so the expected text is the two blocks joined after one
// leading newline, with no "Found" lines.
TEST(Scan, VerboseFormPrintsFullBlocksOnly)
{
    const SimRack rack(twoBoardRack);
    const auto result = rack.run({"-S"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string("\n") + opalScanBlock + garnetBlock);
}

// Both forms give the same text, and an empty rack is a result rather than a failure, hence status
// 0.
TEST(Scan, NoBoards)
{
    const SimRack rack(R"({ "host": { "i2cBuses": [1] }, "boards": [] })");
    for (const auto& word : {"-s", "-S"})
    {
        const auto result = rack.run({word});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "\n *No Boards found*\n\n");
    }
}

// Every id gets one open, one slave-address request, the information read,
// the base-address read when a board answered, and one close; nothing else.
TEST(Scan, BusTraceShowsEachExchangeAndTheInformationBytes)
{
    const SimRack rack(twoBoardRack);
    ASSERT_EQ(rack.run({"-s"}).status, 0);

    // The expected trace is built in full and compared as a whole, so an extra, missing or
    // reordered transfer fails the test.
    std::vector<std::string> expected;
    for (int id = 0; id < 16; ++id)
    {
        char address[8];
        // A board's address is 0x10 plus its id, so id 3 is at 0x13 and the last one, id 15, at
        // 0x1f.
        std::snprintf(address, sizeof(address), "0x%02x", 0x10 + id);
        expected.push_back("i2c-1 open");
        expected.push_back(std::string("i2c-1 slave ") + address);
        const std::string prefix = std::string("i2c-1 ") + address;
        if (id == 0)
        {
            // The leading 2, 3, 3 are application mode, the OPAL type and the revision. For the
            // other board, 1 and 5 are boot mode and GARNET.
            expected.push_back(prefix + " read 16 #32 [" +
                               hexBytes(infoBlock(2, 3, 3, "OPL-0123456789AB", 14, "05 Jan 2024")) + "]");
            // The base address 16 is also sent low byte first, as 10 00.
            expected.push_back(prefix + " read 7 #2 [10 00]");
        }
        else if (id == 3)
        {
            expected.push_back(prefix + " read 16 #32 [" + hexBytes(infoBlock(1, 5, 1, "GRN-7", 9, "1 Feb 23")) + "]");
            expected.push_back(prefix + " read 7 #2 [10 00]");
        }
        else
        {
            // Without an answer the base-address read is left out, but the close below is still
            // expected.
            expected.push_back(prefix + " read 16 #32 ! EREMOTEIO");
        }
        expected.push_back("i2c-1 close");
    }
    EXPECT_EQ(rack.i2cTrace(), expected);
}

TEST(Scan, LeavesNothingOpenAndUsesNoPauses)
{
    const SimRack rack(twoBoardRack);
    const auto result = rack.run({"-S"});
    ASSERT_EQ(result.status, 0);
    int opens = 0;
    int closes = 0;
    for (const auto& line : rack.i2cTrace())
    {
        // A comparison that holds adds 1. The lines are compared whole, so a failed open, which
        // the trace marks with "!", would not count.
        opens += line == "i2c-1 open";
        closes += line == "i2c-1 close";
    }
    // The scan opens and closes the bus anew for each of the 16 ids, whether or not a board
    // answers.
    EXPECT_EQ(opens, 16);
    EXPECT_EQ(closes, 16);
    // That it makes no pauses is a matter of time, which a loaded machine
    // under qemu cannot tell: scripts/bench times the scan.
}

// 131 is 128 + 3, and 3 is the OPAL type byte, so the top bit must not affect the name. 15 and 127
// have no name and must give UNKNOWN instead of reading past the table.
TEST(Scan, TypeBytesOutsideTheNameTableShowUnknown)
{
    const SimRack rack(R"({
      "host": { "i2cBuses": [1] },
      "boards": [ { "bus": 1, "id": 1, "type": 15, "serial": "X" },
                  { "bus": 1, "id": 2, "type": 127, "serial": "Y" },
                  { "bus": 1, "id": 4, "type": 131, "serial": "Z" } ]
    })");
    const auto result = rack.run({"-S"});
    ASSERT_EQ(result.status, 0);
    const auto lines = nimbotest::splitLines(result.out);
    std::vector<std::string> typeLines;
    for (const auto& line : lines)
    {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test.
        if (line.rfind(" Board Type", 0) == 0)
        {
            typeLines.push_back(line);
        }
    }
    EXPECT_EQ(typeLines, (std::vector<std::string>{" Board Type        : \"UNKNOWN\"", " Board Type        : \"UNKNOWN\"",
                                                   " Board Type        : \"OPAL\""}));
}

// A ZIRCON gets a different heading and ending from the other boards: id 6 appears as CAN node 0,
// and three CAN lines take the place of the base I2C address. The rack entry has no CAN settings,
// and the values shown are all zero.
TEST(Scan, ZirconShowsTheCanNodeBlock)
{
    const SimRack rack(R"({
      "host": { "i2cBuses": [1] },
      "boards": [ { "bus": 1, "id": 6, "type": "ZIRCON", "revision": 2, "serial": "ZRC-1",
                    "firmware": { "version": 21, "date": "3 Mar 2023" } } ]
    })");
    const auto result = rack.run({"-S"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "\n"
              " [** NIMBO CAN NODE 0 **]\n"
              " Serial Number     : \"ZRC-1\"\n"
              " Board Revision    : \"2\"\n"
              " Board Type        : \"ZIRCON\"\n"
              " Board Mode        : \"Application\"\n"
              " Software Version  : \"2.1\"\n"
              " Software Date     : \"3 Mar 2023\"\n"
              " CAN bus speed     : \"0 bits/sec\"\n"
              " CAN sample point  : \"0.0%\"\n"
              " CAN config message: \"0s\"\n"
              "\n");
}

struct FaultCase
{
    // This becomes part of the test's name, so it must be unique in the list and may hold only
    // letters, digits and underscores.
    const char* name;
    // A JSON object that is pasted into the rack's "faults" array, so it must be valid JSON by
    // itself.
    const char* fault;
    const char* out;
    const char* err;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ScanFaults : public testing::TestWithParam<FaultCase>
{
};

// OPAL at id 0 only; the fault hits its exchange.
TEST_P(ScanFaults, GiveTheDocumentedResult)
{
    // Each case gets a fresh rack with a single fault. The status stays 0 whatever the fault, so
    // only the two output texts tell the cases apart.
    const auto& c = GetParam();
    const SimRack rack(std::string(R"({ "host": { "i2cBuses": [1] },
      "boards": [ { "bus": 1, "id": 0, "type": "OPAL" } ], "faults": [ )") +
                       c.fault + " ] }");
    const auto result = rack.run({"-s"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
}

const char* const notFound = "\n *No Boards found*\n\n";
const char* const found0 = "\n [** NIMBO BOARD 0 **] - Found.\n\n";

// Address 16 is 0x10, the board at id 0. Register 16 holds the information block and register 7
// the base address. A failure of the first means no board, while a failure of the second comes
// after the board has been recognised and leaves it in the listing. Short answers are silent in
// both places.
INSTANTIATE_TEST_SUITE_P(
    Faults, ScanFaults,
    testing::Values(
        // No acknowledge, a short block, a plain I/O error: no board, silently.
        FaultCase{"Nack", R"({ "address": 16, "op": "read", "register": 16, "error": "EREMOTEIO" })", notFound, ""},
        FaultCase{"Short", R"({ "address": 16, "op": "read", "register": 16, "error": "short" })", notFound, ""},
        FaultCase{"Eio", R"({ "address": 16, "op": "read", "register": 16, "error": "EIO" })", notFound, ""},
        FaultCase{"Enxio", R"({ "address": 16, "op": "read", "error": "ENXIO" })", notFound, ""},
        // Other errors are reported on standard error.
        FaultCase{"Claimed", R"({ "address": 16, "op": "slave", "error": "EBUSY" })", notFound,
                  " *ERROR* Failed to read board information: Device or resource busy\n"},
        FaultCase{"Timeout", R"({ "address": 16, "op": "read", "register": 16, "error": "ETIMEDOUT" })", notFound,
                  " *ERROR* Failed to read board information: Connection timed out\n"},
        // The board answered its block but not the base address: found, and the error reported.
        FaultCase{"BaseAddress", R"({ "address": 16, "op": "read", "register": 7, "error": "EAGAIN" })", found0,
                  " *ERROR* Failed to read board information: Resource temporarily unavailable\n"},
        FaultCase{"ShortBaseAddress", R"({ "address": 16, "op": "read", "register": 7, "error": "short" })", found0,
                  ""},
        // A fault that lets the first transaction pass hits nothing of a scan's single read.
        FaultCase{"Skipped", R"({ "address": 16, "op": "read", "register": 16, "error": "EIO", "skip": 1 })", found0,
                  ""}),
    [](const testing::TestParamInfo<FaultCase>& param) { return param.param.name; });

// Address 17 is 0x11, so the claim hits the board at id 1. Here the host marks the address as
// taken, where the "Claimed" case above injects a fault, and both must give the same message.
TEST(Scan, ClaimedAddressFailsAtTheSlaveRequest)
{
    const SimRack rack(R"({ "host": { "i2cBuses": [1], "i2cClaimed": [ { "bus": 1, "address": 17 } ] },
      "boards": [ { "bus": 1, "id": 1, "type": "OPAL" } ] })");
    const auto result = rack.run({"-s"});
    EXPECT_EQ(result.out, notFound);
    EXPECT_EQ(result.err, " *ERROR* Failed to read board information: Device or resource busy\n");
    const auto trace = rack.i2cTrace();
    // The trace also holds the exchanges of the other 15 ids, so the line is searched for rather
    // than expected at a fixed place.
    EXPECT_NE(std::find(trace.begin(), trace.end(), "i2c-1 slave 0x11 ! EBUSY"), trace.end());
}

// A failed open does not end the scan: each of the 16 ids tries again and reports its own error.
std::string openFailedForEveryId()
{
    std::string text;
    for (int i = 0; i < 16; ++i)
    {
        text += " *ERROR* Failed to read board information: No such file or directory\n";
    }
    return text;
}

// Channel 2 passes the argument check, which allows 0 to 5, but the host has only bus 1.
TEST(Scan, MissingBusReportsEveryOpenFailure)
{
    const SimRack rack(R"({ "host": { "i2cBuses": [1] }, "boards": [ { "bus": 1, "id": 0, "type": "OPAL" } ] })");
    const auto result = rack.run({"-s", "-i2c=2"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, notFound);
    EXPECT_EQ(result.err, openFailedForEveryId());
    // The exact comparison also shows that a failed open is followed by neither a slave request
    // nor a close.
    EXPECT_EQ(rack.i2cTrace(), std::vector<std::string>(16, "i2c-2 open ! ENOENT"));
}

// The real program on a machine without I2C: the open fails for every id.
TEST(RealProgram, ScanWithoutI2cReportsTheOpenFailures)
{
    // With a real bus present the result would depend on the hardware attached, so the test runs
    // only where the device file is missing.
    if (::access("/dev/i2c-1", F_OK) == 0)
    {
        GTEST_SKIP() << "this machine has /dev/i2c-1";
    }
    // No channel is given, so the default of 1 applies, which is the device checked above.
    const auto result = nimbotest::runReal({"-s"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, notFound);
    EXPECT_EQ(result.err, openFailedForEveryId());
}

// This is a format string for snprintf, so a literal percent sign would have to be doubled. The %s
// has no quotes around it, so that it can take either a number or a string that brings its own
// quotes.
const char* const slaveRack = R"({
  "host": { "i2cBuses": [1] },
  "boards": [
    { "bus": 1, "id": 2, "type": "JASPER", "revision": 3, "serial": "JSP-000042",
      "firmware": { "version": 14, "date": "05 Jan 2024" },
      "slave": { "type": "SLAVE-DEVICE", "revision": 1, "serial": "JSP-S-000042",
                 "firmware": { "version": 12, "date": "01 Mar 2023" }, "replyAfterMs": %s } }
  ]
})";

std::string slaveRackWith(const char* replyAfter)
{
    char text[1024];
    // Text beyond 1023 characters would be cut off and leave broken JSON, so the buffer has to
    // grow if the rack does.
    std::snprintf(text, sizeof(text), slaveRack, replyAfter);
    return text;
}

// Both blocks carry the heading of board 2, because the slave has no id of its own. They differ in
// serial number, type and version, and the slave's base address is shown as 0x00.
TEST(Information, BoardWithSlaveShowsMainAndSlaveBlocks)
{
    // Long enough that the program's polls every 10 ms see the "not yet"
    // first, even on a loaded machine under qemu.
    const SimRack rack(slaveRackWith("500"));
    const auto result = rack.run({"2", "-i"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "\n"
              " [** NIMBO BOARD 2 **]\n"
              " Serial Number     : \"JSP-000042\"\n"
              " Board Revision    : \"3\"\n"
              " Board Type        : \"JASPER\"\n"
              " Board Mode        : \"Application\"\n"
              " Software Version  : \"1.4\"\n"
              " Software Date     : \"05 Jan 2024\"\n"
              " Base I2C address  : \"0x10\"\n"
              "\n"
              " [** NIMBO BOARD 2 **]\n"
              " Serial Number     : \"JSP-S-000042\"\n"
              " Board Revision    : \"1\"\n"
              " Board Type        : \"SLAVE-DEVICE\"\n"
              " Board Mode        : \"Application\"\n"
              " Software Version  : \"1.2\"\n"
              " Software Date     : \"01 Mar 2023\"\n"
              " Base I2C address  : \"0x00\"\n"
              "\n");
    // The request is 32 zero bytes to register 17; then register 17 is polled.
    const auto trace = rack.i2cTrace();
    const std::string request = "i2c-1 0x12 write 17 [" + hexBytes(std::vector<int>(32, 0)) + "]";
    // Exactly one request is allowed: the polls that follow must only read, not ask again.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), request), 1);
    // An answer of 32 zero bytes is the "not yet". How many of them come depends on timing, so
    // only one is required.
    EXPECT_GE(std::count(trace.begin(), trace.end(), "i2c-1 0x12 read 17 #32 [" + hexBytes(std::vector<int>(32, 0)) + "]"),
              1);
}

// The main board answers, but its block is not printed when the slave stays silent: the error is
// the entire output. The status is still 0, unlike that of a firmware action on an absent board.
TEST(Information, SlaveThatNeverReportsIsBoardNotFoundAfterTheBudget)
{
    const SimRack rack(slaveRackWith("\"never\""));
    const auto result = rack.run({"2", "-i"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "\n *ERROR* Board not found.\n");
    EXPECT_EQ(result.err, "");
    // Only a lower bound is tested, since a loaded machine can make the run longer but not
    // shorter.
    EXPECT_GE(result.elapsed.count(), 2100);
    // The first read always happens; the budget allows 201.
    const auto trace = rack.i2cTrace();
    // The prefix leaves out the bytes read, so every poll is counted whatever it returned.
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const std::string& line) { return line.rfind("i2c-1 0x12 read 17 #32", 0) == 0; }),
              201);
}

// Id 7 is valid but not fitted. Asking for information about it ends with status 0, where a
// firmware action on an absent board ends with 3.
TEST(Information, AbsentBoard)
{
    const SimRack rack(twoBoardRack);
    const auto result = rack.run({"7", "-i"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "\n *ERROR* Board not found.\n");
}

// No id is given, so board 0 is the one shown.
TEST(Information, BoardWithoutSlaveShowsOnlyItsBlock)
{
    const SimRack rack(twoBoardRack);
    const auto result = rack.run({"-i"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string("\n") + opalScanBlock);
    for (const auto& line : rack.i2cTrace())
    {
        // Register 17 is where slave information is requested and read. With blanks on both sides
        // the text matches a register, as in "read 17 #32", but not an address such as 0x17. It
        // would also match a data byte 17, but this board's block contains none.
        EXPECT_EQ(line.find(" 17 "), std::string::npos) << line;
    }
}
}  // namespace
