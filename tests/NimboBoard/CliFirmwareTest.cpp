// Firmware update, verify and invalidate as a user runs them: NimboBoardSim
// with -fum, -fus, -fvm, -fim and their files, the messages, the bus trace,
// and the boards' programs in the rack file afterwards, read as plain JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "FirmwareImage.h"
#include "SimRack.h"

using nimbotest::Bytes;
using nimbotest::Image;
using nimbotest::programOf;
using nimbotest::SimRack;
using nimbotest::threeBlocks;
using testing::HasSubstr;
using testing::Not;
using Json = nlohmann::json;
using nimbotest::appStart;

namespace
{
// A firmware action that failed ends the run with this status.
constexpr int firmwareFailed = 3;

const char* const defaultProgram =
    R"({ "valid": true, "header": { "appSize": 0, "appCrc": 0, "appStart": 0, "appSignature": 0 },
         "fuses": [0, 0, 0, 0, 0, 0], "flash": [] })";

std::string infoBlock(unsigned id, const std::string& serial, const std::string& type, const std::string& mode,
                      const std::string& version, const std::string& date)
{
    return " [** NIMBO BOARD " + std::to_string(id) + " **]\n Serial Number     : \"" + serial +
           "\"\n Board Revision    : \"1\"\n Board Type        : \"" + type + "\"\n Board Mode        : \"" + mode +
           "\"\n Software Version  : \"" + version + "\"\n Software Date     : \"" + date +
           "\"\n Base I2C address  : \"" + (serial.find("-S") != std::string::npos ? "0x00" : "0x10") + "\"\n\n";
}

const std::string opalInfoBlock = infoBlock(0, "OPAL-00", "OPAL", "Application", "1.4", "05 Jan 2024");

// "     Bytes written : 0\r ... : 767\r\n" for the blocks of three.
std::string progress(const char* label, unsigned last = 767)
{
    std::string text;
    for (unsigned offset : {0U, 256U, 512U, last})
    {
        text += std::string("     ") + label + std::to_string(offset) + "\r";
    }
    return text + "\n";
}

const std::string updateOutput = "\n" + opalInfoBlock + " [Nimbo ConfigPic 2.1]\n" + progress("Bytes written : ") +
                                 progress("Bytes read    : ") + "     Bytes verified: 767\n\n";

// An OPAL at id 0 with keys and fault entries as a case wants them.
std::string opalRack(const std::string& opalKeys = "", const std::string& faults = "")
{
    return R"({ "host": { "i2cBuses": [1] }, "boards": [ { "bus": 1, "id": 0, "type": "OPAL")" + opalKeys +
           R"( } ], "faults": [ )" + faults + " ] }";
}

// The same OPAL holding an image already.
std::string opalRackHolding(const Image& image) { return opalRack(R"(, "program": )" + programOf(image).dump()); }

class Firmware : public testing::Test
{
protected:
    void start(const std::string& rackJson) { rack_ = std::make_unique<SimRack>(rackJson); }

    std::string file(const std::string& name, const Image& image)
    {
        const std::string path = rack_->folder() + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        nimbotest::writeFile(path, nimbotest::hexText(image));
        return path;
    }

    Json board(size_t index) const { return Json::parse(rack_->rackText())["boards"][index]; }

    // The bus trace's block commands (register 1), as their first byte.
    std::vector<std::string> commands() const
    {
        std::vector<std::string> codes;
        for (const auto& line : rack_->i2cTrace())
        {
            const auto at = line.find(" write 1 [");
            if (at != std::string::npos)
            {
                codes.push_back(line.substr(at + 10, 11) + (line.find(" ! ") != std::string::npos ? " !" : ""));
            }
        }
        return codes;
    }

    // Whether a block command with this code went out (acknowledged or not).
    bool sent(const std::string& code) const
    {
        const auto codes = commands();
        return std::any_of(codes.begin(), codes.end(), [&](const std::string& c) { return c.rfind(code, 0) == 0; });
    }

    // Each of the needles is found in a later line of the trace than the one before.
    void expectInOrder(const std::vector<std::string>& needles) const
    {
        const auto trace = rack_->i2cTrace();
        auto from = trace.begin();
        for (const auto& needle : needles)
        {
            from = std::find_if(from, trace.end(),
                                [&](const std::string& line) { return line.find(needle) != std::string::npos; });
            ASSERT_NE(from, trace.end()) << needle << " after the one before";
            ++from;
        }
    }

    std::unique_ptr<SimRack> rack_;
};

// The header, with the signature that lets the bootloader start the
// application, goes last: after the blocks, the fuses and their read-back,
// and is then read back itself.
const std::vector<std::string> commitOrder = {
    " write 1 [02 00 43 00]",  // the last block
    " write 4 [",              // the fuses
    " write 1 [07 00 00 00]",  " read 4 ",  // their read-back
    " write 1 [01 00 41 00]",  " write 1 [01 00 43 00]",  // the blocks' read-back
    " write 5 [",              // the header
    " write 1 [09 00 00 00]",  " read 5 ",  // its read-back
    " write 1 [05 00 00 00]",  // the restart
};

TEST_F(Firmware, UpdateOfTheMainMicrocontroller)
{
    start(opalRack());
    const Image image = threeBlocks();
    const auto result = rack_->run({"0", "-fum=" + file("app.hex", image)});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, updateOutput);
    EXPECT_EQ(result.err, "");
    const Json opal = board(0);
    EXPECT_EQ(opal["mode"], "application");
    EXPECT_EQ(opal["program"], programOf(image));
    // Unlocked, switched, unlocked again; blocks; then the run at the end.
    const auto trace = rack_->i2cTrace();
    const std::string unlock = "i2c-1 0x10 write 0 [" + std::string("4E 69 6D 62 6F 55 6E 6C 63 6B") + "]";
    EXPECT_EQ(std::count(trace.begin(), trace.end(), unlock), 2);
    EXPECT_THAT(trace, testing::Contains("i2c-1 0x10 write 5 [FF 02 00 00 00 00 EF 12 00 F0 4E 4D 42 4F]"));
    EXPECT_THAT(trace, testing::Contains("i2c-1 0x10 write 4 [00 1E 19 00 00 83 81 00 0F C0 0F E0]"));
    const auto codes = commands();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), "06 00 00 00");
    EXPECT_THAT(codes, testing::Contains("02 00 43 00"));
    EXPECT_EQ(codes.back(), "05 00 00 00");
    expectInOrder(commitOrder);
}

struct VerifyCase
{
    const char* name;
    size_t changedOffset;  // past the end: the file is the board's image
    const char* error;
    int status;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class FirmwareVerify : public Firmware, public testing::WithParamInterface<VerifyCase>
{
};

// The board already holds the image (written into the rack file); the file
// differs at one byte, the last one included.
TEST_P(FirmwareVerify, ComparesEveryByteThroughTheLastAndRestarts)
{
    const Image onBoard = threeBlocks();
    start(opalRackHolding(onBoard));
    Image inFile = onBoard;
    const auto& c = GetParam();
    if (c.changedOffset < inFile.app.size())
    {
        inFile.app[c.changedOffset] ^= 0x5A;
    }

    const auto result = rack_->run({"0", "-fvm=" + file("ConfigPic.hex", inFile)});

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.error);
    const std::string verified = c.error[0] == 0 ? "     Bytes verified: 767\n" : "";
    EXPECT_EQ(result.out,
              "\n" + opalInfoBlock + " [Nimbo ConfigPic 2.1]\n" + progress("Bytes read    : ") + verified + "\n");
    EXPECT_EQ(board(0)["mode"], "application");
    EXPECT_EQ(board(0)["program"], programOf(onBoard)) << "a verify changes nothing";
    EXPECT_THAT(commands(), Not(testing::Contains("02 00 41 00")));
}

INSTANTIATE_TEST_SUITE_P(Files, FirmwareVerify,
                         testing::Values(VerifyCase{"TheSame", 9999, "", 0},
                                         VerifyCase{"OneByteInTheMiddle", 0x180,
                                                    " *ERROR* Failed to verify at [0x4280], src[DD], dst[87]\n",
                                                    firmwareFailed},
                                         VerifyCase{"TheLastByte", 767,
                                                    " *ERROR* Failed to verify at [0x43FF], src[5C], dst[06]\n",
                                                    firmwareFailed}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Invalidated, the microcontroller stays in its bootloader and shows the
// bootloader's identity, in the next run too; an update brings it back.
TEST_F(Firmware, InvalidateLeavesTheMainMicrocontrollerInItsBootloader)
{
    start(opalRack(R"(, "bootloader": { "version": 3, "date": "03 Mar 2023" })"));
    const std::string bootBlock = infoBlock(0, "OPAL-00", "OPAL", "Boot", "0.3", "03 Mar 2023");

    const auto invalidate = rack_->run({"0", "-fim"});
    EXPECT_EQ(invalidate.status, 0);
    EXPECT_EQ(invalidate.out, "\n [** NIMBO BOARD 0 **] - Board application invalidated.\n\n" + bootBlock);
    EXPECT_EQ(invalidate.err, "");
    EXPECT_EQ(board(0)["mode"], "bootloader");
    EXPECT_EQ(board(0)["program"]["valid"], false);

    const auto info = rack_->run({"0", "-i"});
    EXPECT_EQ(info.out, "\n" + bootBlock);

    const Image image = threeBlocks();
    const auto update = rack_->run({"0", "-fum=" + file("app.hex", image)});
    EXPECT_EQ(update.status, 0);
    EXPECT_EQ(update.err, "");
    EXPECT_THAT(update.out, HasSubstr("     Bytes verified: 767\n"));
    EXPECT_EQ(board(0)["mode"], "application");
    EXPECT_EQ(board(0)["program"], programOf(image));
}

// A JASPER with its slave: the slave's file is PsuPic.hex, found under
// ./Nimbo/NimboFirmware/; everything goes through the main microcontroller,
// which is selected again at the end.
TEST_F(Firmware, UpdateOfTheSlave)
{
    start(R"({ "boards": [ { "bus": 1, "id": 0, "type": "JASPER", "slave": {} } ] })");
    const Image image = threeBlocks(99);
    file("Nimbo/NimboFirmware/PsuPic.hex", image);

    const auto result = rack_->run({"0", "-fus"}, "", rack_->folder());

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "\n" + infoBlock(0, "JASPER-S00", "SLAVE-DEVICE", "Application", "1.4", "05 Jan 2024") +
                              " [Nimbo ConfigPic 2.1]\n" + progress("Bytes written : ") + progress("Bytes read    : ") +
                              "     Bytes verified: 767\n\n");
    const Json jasper = board(0);
    EXPECT_EQ(jasper["slave"]["program"], programOf(image));
    EXPECT_EQ(jasper["slave"]["mode"], "application");
    EXPECT_EQ(jasper["program"], Json::parse(defaultProgram)) << "the main microcontroller's is untouched";
    EXPECT_EQ(jasper["mode"], "application");
    const auto codes = commands();
    const auto selectSlave = std::find(codes.begin(), codes.end(), "0B 01 00 00");
    ASSERT_NE(selectSlave, codes.end());
    EXPECT_EQ(*(selectSlave + 1), "06 00 00 00") << "the slave's own switch";
    EXPECT_THAT(codes, testing::Contains("0D 00 43 00"));
    EXPECT_THAT(codes, testing::Contains("0C 00 43 00"));
    ASSERT_GE(codes.size(), 3U);
    EXPECT_THAT(std::vector(codes.end() - 3, codes.end()),
                testing::ElementsAre("05 00 00 00", "0B 00 00 00", "05 00 00 00"));
    expectInOrder(commitOrder);
}

// The slave stays in its bootloader, showing its bootloader's identity; the
// main microcontroller runs its application again.
TEST_F(Firmware, InvalidateOfTheSlave)
{
    start(R"({ "boards": [ { "bus": 1, "id": 0, "type": "JASPER",
      "slave": { "bootloader": { "version": 8, "date": "08 Aug 2022" } } } ] })");

    const auto result = rack_->run({"0", "-fis"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "\n [** NIMBO BOARD 0 **] - Board application invalidated.\n\n" +
                              infoBlock(0, "JASPER-S00", "SLAVE-DEVICE", "Boot", "0.8", "08 Aug 2022"));
    const Json jasper = board(0);
    EXPECT_EQ(jasper["slave"]["mode"], "bootloader");
    EXPECT_EQ(jasper["slave"]["program"]["valid"], false);
    EXPECT_EQ(jasper["mode"], "application");
    EXPECT_EQ(jasper["program"]["valid"], true);
}

// The slave's invalidation not acknowledged: its error, the main
// microcontroller back in its application, and no word of an invalidation.
TEST_F(Firmware, AFailedInvalidationOfTheSlaveIsNotReportedAsDone)
{
    // Register 1: the main's switch, the selection, the slave's switch, the invalidation.
    start(R"({ "boards": [ { "bus": 1, "id": 0, "type": "JASPER", "slave": {} } ],
      "faults": [ { "op": "write", "register": 1, "error": "EREMOTEIO", "skip": 3, "times": 1 } ] })");

    const auto result = rack_->run({"0", "-fis"});

    EXPECT_EQ(result.status, firmwareFailed);
    EXPECT_EQ(result.err, " *ERROR* Failed to invalidate the board application: Remote I/O error\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(board(0)["slave"]["program"]["valid"], true);
    EXPECT_EQ(board(0)["mode"], "application");
    EXPECT_EQ(commands().back(), "05 00 00 00");
}

struct UpdateFaultCase
{
    const char* name;
    std::string opalKeys;
    std::string faults;
    const char* error;
    std::string progress;  // what stdout shows after the information line
};

void PrintTo(const UpdateFaultCase& c, std::ostream* os) { *os << c.name; }

class FirmwareUpdateFaults : public Firmware, public testing::WithParamInterface<UpdateFaultCase>
{
};

// From the first block on, a failure invalidates the application and leaves
// the board in its bootloader: never a board running what was not verified.
TEST_P(FirmwareUpdateFaults, EndInTheBootloaderWithTheApplicationInvalid)
{
    const auto& c = GetParam();
    start(opalRack(c.opalKeys, c.faults));

    const auto result = rack_->run({"0", "-fum=" + file("app.hex", threeBlocks())});

    EXPECT_EQ(result.status, firmwareFailed);
    EXPECT_EQ(result.err, c.error);
    // The invalidation succeeded: the update's result, and a new line after it.
    EXPECT_EQ(result.out, "\n" + opalInfoBlock + " [Nimbo ConfigPic 2.1]\n" + c.progress + "\n");
    EXPECT_EQ(board(0)["mode"], "bootloader");
    EXPECT_EQ(board(0)["program"]["valid"], false);
    const auto codes = commands();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), "04 00 00 00") << "the invalidation is the last command";
}

const std::string writtenAll =
    "     Bytes written : 0\r     Bytes written : 256\r     Bytes written : 512\r     Bytes written : 767\r\n";
const std::string readAll =
    "     Bytes read    : 0\r     Bytes read    : 256\r     Bytes read    : 512\r     Bytes read    : 767\r\n";

// Register 1 carries the switch (1st), then code 3 and code 2 of each block.
// The bootloader's busy time is counted in status reads, so that it outlasts
// the program's 201 polls however fast they come.
INSTANTIATE_TEST_SUITE_P(
    Faults, FirmwareUpdateFaults,
    testing::Values(
        UpdateFaultCase{"BlockWriteNotAcknowledged", "",
                        R"({ "op": "write", "register": 1, "error": "EREMOTEIO", "skip": 4, "times": 1 })",
                        " *ERROR* Failed to program at [0x4200]: Remote I/O error\n", "     Bytes written : 0\r\n"},
        UpdateFaultCase{"BusyPastTheWait", R"(, "bootloader": { "writeBusyPolls": 250 })", "",
                        " *ERROR* Failed to program at [0x4200]: Device or resource busy\n",
                        "     Bytes written : 0\r\n"},
        // The header goes after everything else has been read back.
        UpdateFaultCase{"HeaderNotAcknowledged", "", R"({ "op": "write", "register": 5, "error": "EREMOTEIO" })",
                        " *ERROR* Failed to program header: Remote I/O error\n", writtenAll + readAll},
        UpdateFaultCase{"HeaderReadBackWrong", "",
                        R"({ "op": "read", "register": 5, "error": "corrupt", "byte": 10 })",
                        " *ERROR* Failed to verify header signature, src[4F424D4E], dst[4F424DB1]\n",
                        writtenAll + readAll + "     Bytes verified: 767\n"},
        // Eleven of the twelve bytes reach the board.
        UpdateFaultCase{"FusesWrittenShort", "", R"({ "op": "write", "register": 4, "error": "short" })",
                        " *ERROR* Failed to program config fuses: Input/output error\n", writtenAll},
        UpdateFaultCase{"FusesReadBackWrong", "",
                        R"({ "op": "read", "register": 4, "error": "corrupt", "byte": 1 })",
                        " *ERROR* Failed to verify config fuses at [0x300000], src[1E00], dst[E100]\n",
                        writtenAll + readAll},
        UpdateFaultCase{
            "ShortChunkRead", "", R"({ "op": "read", "register": 2, "error": "short", "skip": 9, "times": 1 })",
            " *ERROR* Failed to read at [0x4200]: Input/output error\n", writtenAll + "     Bytes read    : 0\r\n"},
        // The last chunk of the last block, its last byte: the image's last.
        UpdateFaultCase{
            "WrongLastByteReadBack", "",
            R"({ "op": "read", "register": 2, "error": "corrupt", "byte": 31, "skip": 23, "times": 1 })",
            " *ERROR* Failed to verify at [0x43FF], src[06], dst[F9]\n", writtenAll + readAll}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct EarlyFaultCase
{
    const char* name;
    std::string rack;
    std::vector<std::string> args;
    const char* error;
    std::string shown;  // the information block the action prints first
    bool switched;      // the switch into the bootloader was sent
};

void PrintTo(const EarlyFaultCase& c, std::ostream* os) { *os << c.name; }

class FirmwareEarlyFaults : public Firmware, public testing::WithParamInterface<EarlyFaultCase>
{
};

// Before the first block nothing on the board has changed: the operation
// ends by telling the board to run its application, which it does.
TEST_P(FirmwareEarlyFaults, RestartTheApplication)
{
    const auto& c = GetParam();
    start(c.rack);
    Image onlyFuses = threeBlocks();
    onlyFuses.app.clear();
    file("fuses.hex", onlyFuses);
    file("ConfigPic.hex", threeBlocks());

    const auto result = rack_->run(c.args, "", rack_->folder());

    EXPECT_EQ(result.status, firmwareFailed);
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.out, "\n" + c.shown + "\n");
    // The file spells out what the rack changed, and keeps what it did not.
    const Json written = board(0);
    EXPECT_EQ(written.value("mode", "application"), "application");
    EXPECT_EQ(written.value("program", Json::parse(defaultProgram)), Json::parse(defaultProgram));
    const auto codes = commands();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), "05 00 00 00");
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "06 00 00 00"), c.switched ? 1 : 0);
}

const std::string garnetWithSlave = R"({ "boards": [ { "bus": 1, "id": 0, "type": "GARNET", "slave": {} } ] })";
INSTANTIATE_TEST_SUITE_P(
    Faults, FirmwareEarlyFaults,
    testing::Values(EarlyFaultCase{"NoSuchFile",
                                   opalRack(),
                                   {"0", "-fum=missing.hex"},
                                   " *ERROR* Can't open file: \"missing.hex\"\n",
                                   opalInfoBlock, false},
                    EarlyFaultCase{"NoDataForTheApplication",
                                   opalRack(),
                                   {"0", "-fum=fuses.hex"},
                                   " *ERROR* Bad hex data: \"No data available\"\n",
                                   opalInfoBlock, false},
                    EarlyFaultCase{
                        "UnlockNotAcknowledged",
                        opalRack("", R"({ "op": "write", "register": 0, "error": "EREMOTEIO", "times": 1 })"),
                        {"0", "-fum"},
                        " *ERROR* Unlock target board: Remote I/O error\n",
                        opalInfoBlock, false},
                    // Silent after the switch for 50 status reads: the second unlock
                    // (before any) is not acknowledged, and the restart's wait
                    // polls until it answers, however fast the polls come.
                    EarlyFaultCase{"SilentAfterTheSwitch",
                                   opalRack(R"(, "bootloader": { "startNakPolls": 50 })"),
                                   {"0", "-fum"},
                                   " *ERROR* Unlock target board: Remote I/O error\n",
                                   opalInfoBlock, true},
                    EarlyFaultCase{"NoFileForTheSlavesType",
                                   garnetWithSlave,
                                   {"0", "-fus"},
                                   " *ERROR* No firmware file known for the slave (SLAVE-DEVICE) of a GARNET board.\n",
                                   infoBlock(0, "GARNET-S00", "SLAVE-DEVICE", "Application", "1.4", "05 Jan 2024"),
                                   false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// NimboBoardSim with args on the rack, killed with SIGKILL as soon as the
// trace shows a line after the first one that holds needle: by then the call
// that wrote that line has returned, its change written back to the rack
// file. The trace is written a line at a time; it is watched with inotify.
// Returns whether the kill came before the program ended.
bool killAfterTraceLine(const SimRack& rack, const std::vector<std::string>& args, const std::string& needle)
{
    nimbotest::writeFile(rack.tracePath(), "");
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, rack.tracePath().c_str(), IN_MODIFY) < 0)
    {
        ADD_FAILURE() << "inotify";
        return false;
    }
    const pid_t pid = rack.start(args);
    size_t seen = 0;  // complete lines looked at
    bool found = false;
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!killed && std::chrono::steady_clock::now() < deadline)
    {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
        {
            ::close(watch);
            return false;  // ended before the line, and reaped
        }
        pollfd event{watch, POLLIN, 0};
        ::poll(&event, 1, 100);
        char drained[4096];
        while (::read(watch, drained, sizeof(drained)) > 0)
        {
        }
        const auto lines = nimbotest::splitLines(nimbotest::readFile(rack.tracePath()));
        for (; seen < lines.size() && !killed; ++seen)
        {
            if (found)
            {
                ::kill(pid, SIGKILL);
                killed = true;
            }
            found = found || lines[seen].find(needle) != std::string::npos;
        }
    }
    if (!killed)
    {
        ::kill(pid, SIGKILL);  // past the deadline
    }
    nimbotest::waitProcess(pid);
    ::close(watch);
    return killed;
}

struct KillCase
{
    const char* name;
    bool slave;
    const char* needle;  // the trace line after which the update dies
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << (c.slave ? "Slave" : "Main") << c.name; }

class FirmwareKilled : public Firmware, public testing::WithParamInterface<KillCase>
{
};

// Killed once a step of an update is done, the run leaves a microcontroller
// in its bootloader with an invalid application, or with exactly the file's
// image, header and fuses; and the next update puts it right.
TEST_P(FirmwareKilled, LeavesNoApplicationThatWasNotVerified)
{
    const auto& c = GetParam();
    start(c.slave ? R"({ "boards": [ { "bus": 1, "id": 0, "type": "JASPER", "slave": {} } ] })" : opalRack());
    const Image image = threeBlocks();
    const std::vector<std::string> update = {"0", std::string(c.slave ? "-fus=" : "-fum=") + file("app.hex", image)};
    const auto mcu = [&] {
        const Json board = Json::parse(rack_->rackText())["boards"][0];  // throws if it does not parse
        return c.slave ? board["slave"] : board;
    };

    ASSERT_TRUE(killAfterTraceLine(*rack_, update, c.needle)) << "the update ended before " << c.needle;

    const Json killed = mcu();
    const Json program = killed.value("program", Json::parse(defaultProgram));
    if (program["valid"] == false)
    {
        EXPECT_EQ(killed.value("mode", "application"), "bootloader");
        EXPECT_STRNE(c.name, "AfterTheHeader") << "the header, read back, makes it whole";
    }
    else
    {
        EXPECT_EQ(program, programOf(image)) << "a valid application is the file's, fuses and all";
    }

    const auto again = rack_->run(update);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_THAT(again.out, HasSubstr("     Bytes verified: 767\n"));
    EXPECT_EQ(mcu()["program"], programOf(image));
    EXPECT_EQ(mcu()["mode"], "application");
    if (c.slave)
    {
        EXPECT_EQ(board(0)["program"], Json::parse(defaultProgram)) << "the main microcontroller's is untouched";
        EXPECT_EQ(board(0)["mode"], "application");
    }
}

std::vector<KillCase> killCases()
{
    const std::vector<std::pair<const char*, const char*>> moments = {
        {"AfterTheFirstBlock", " write 1 [02 00 41 00]"}, {"AfterTheLastBlock", " write 1 [02 00 43 00]"},
        {"AfterTheFuses", " write 4 ["},                   {"DuringTheReadBack", " write 1 [01 00 42 00]"},
        {"AfterTheHeader", " write 5 ["}};
    std::vector<KillCase> cases;
    for (const bool slave : {false, true})
    {
        for (const auto& [name, needle] : moments)
        {
            cases.push_back({name, slave, needle});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Moments, FirmwareKilled, testing::ValuesIn(killCases()), [](const auto& testCase) {
    return std::string(testCase.param.slave ? "Slave" : "Main") + testCase.param.name;
});

struct SlaveNotReachedCase
{
    const char* name;
    std::string fault;
    const char* error;
};

void PrintTo(const SlaveNotReachedCase& c, std::ostream* out) { *out << c.name; }

class FirmwareSlaveNotReached : public Firmware, public testing::WithParamInterface<SlaveNotReachedCase>
{
};

// An invalidation of the slave goes out only once the slave is selected and
// in its bootloader: sent after a failed step it would reach the main
// microcontroller. The main one runs its application again, and the run fails.
TEST_P(FirmwareSlaveNotReached, SendsNoInvalidationAndRestartsTheMain)
{
    const auto& c = GetParam();
    start(R"({ "boards": [ { "bus": 1, "id": 0, "type": "JASPER", "slave": {} } ], "faults": [ )" + c.fault + " ] }");

    const auto result = rack_->run({"0", "-fis"});

    EXPECT_EQ(result.status, firmwareFailed);
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.out, "") << "no word of an invalidation";
    EXPECT_FALSE(sent("04")) << "no invalidation";
    EXPECT_EQ(commands().back(), "05 00 00 00");
    // The rack file is written back only when a board changed.
    for (const Json& mcu : {board(0), board(0)["slave"]})
    {
        EXPECT_EQ(mcu.value("mode", "application"), "application");
        EXPECT_EQ(mcu.value("program", Json::parse(defaultProgram))["valid"], true);
    }
}

// Register 0: the two unlocks; register 1: the main's switch, the
// selection, the slave's switch.
INSTANTIATE_TEST_SUITE_P(
    Steps, FirmwareSlaveNotReached,
    testing::Values(
        SlaveNotReachedCase{"Unlock", R"({ "op": "write", "register": 0, "error": "EREMOTEIO", "times": 1 })",
                            " *ERROR* Unlock target board: Remote I/O error\n"},
        SlaveNotReachedCase{"MainSwitch", R"({ "op": "write", "register": 1, "error": "EREMOTEIO", "times": 1 })",
                            " *ERROR* Failed to change to boot mode: Remote I/O error\n"},
        SlaveNotReachedCase{"SecondUnlock",
                            R"({ "op": "write", "register": 0, "error": "EREMOTEIO", "skip": 1, "times": 1 })",
                            " *ERROR* Unlock target board: Remote I/O error\n"},
        SlaveNotReachedCase{"SelectSlave",
                            R"({ "bus": 1, "op": "write", "register": 1, "error": "EREMOTEIO", "skip": 1, "times": 1 })",
                            " *ERROR* Failed to set board to slave: Remote I/O error\n"},
        SlaveNotReachedCase{"SlaveSwitch",
                            R"({ "op": "write", "register": 1, "error": "EREMOTEIO", "skip": 2, "times": 1 })",
                            " *ERROR* Failed to change to boot mode: Remote I/O error\n"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// "(I)-Invalidate all" from the menu: the main microcontroller is
// invalidated; the slave, not selected, is not, and the main one is not sent
// a second invalidation meant for it.
TEST_F(Firmware, InvalidateAllFromTheMenuWhenTheSlaveIsNotSelected)
{
    // Register 1: the main's switch and invalidation, the switch again, the selection.
    start(R"({ "boards": [ { "bus": 1, "id": 0, "type": "JASPER", "slave": {} } ],
      "faults": [ { "op": "write", "register": 1, "error": "EREMOTEIO", "skip": 3, "times": 1 } ] })");

    const auto result = rack_->run({}, "fix");

    EXPECT_EQ(result.err, " *ERROR* Failed to set board to slave: Remote I/O error\n");
    const std::string invalidated = "Board application invalidated.";
    const auto first = result.out.find(invalidated);
    ASSERT_NE(first, std::string::npos) << "the main microcontroller's";
    EXPECT_EQ(result.out.find(invalidated, first + 1), std::string::npos) << "and no second";
    const auto codes = commands();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "04 00 00 00"), 1);
    const Json jasper = board(0);
    EXPECT_EQ(jasper["program"]["valid"], false);
    EXPECT_EQ(jasper["slave"]["mode"], "application");
    EXPECT_EQ(jasper["slave"]["program"]["valid"], true);
}

struct InvalidationCase
{
    const char* name;
    bool slave;
    unsigned refusals;  // of the invalidation after the failed fuse write
    const char* afterError;
};

void PrintTo(const InvalidationCase& c, std::ostream* out) { *out << c.name; }

class FirmwareInvalidationRefused : public Firmware, public testing::WithParamInterface<InvalidationCase>
{
};

// A failed update's invalidation is tried three times; one that never gets
// through is told, naming the board and the microcontroller, and the run
// fails either way.
TEST_P(FirmwareInvalidationRefused, IsTriedAgainAndNeverHidden)
{
    const auto& c = GetParam();
    // Register 1 before the invalidation: the switch (the slave's: three
    // commands), then code 3 and code 2 of each of the ten blocks (and the
    // slave's code 13).
    const unsigned before = c.slave ? 3 + 3 * 10 : 1 + 2 * 10;
    const std::string faults = R"({ "bus": 1, "op": "write", "register": 4, "error": "EIO", "times": 1 },
        { "bus": 1, "op": "write", "register": 1, "error": "EREMOTEIO", "skip": )" +
                               std::to_string(before) + R"(, "times": )" + std::to_string(c.refusals) + " }";
    start(c.slave ? R"({ "boards": [ { "bus": 1, "id": 0, "type": "JASPER", "slave": {} } ], "faults": [ )" + faults +
                        " ] }"
                  : opalRack("", faults));
    Image image = threeBlocks();
    image.app = nimbotest::byteRun(10 * 256, 3);

    const auto result = rack_->run({"0", std::string(c.slave ? "-fus=" : "-fum=") + file("app.hex", image)});

    EXPECT_EQ(result.status, firmwareFailed);
    EXPECT_EQ(result.err, std::string(" *ERROR* Failed to program config fuses: Input/output error\n") + c.afterError);
    const auto codes = commands();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "04 00 00 00 !"), std::min(c.refusals, 3U));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "04 00 00 00"), c.refusals < 3 ? 1 : 0);
    const Json mcu = c.slave ? board(0)["slave"] : board(0);
    EXPECT_EQ(mcu["program"]["valid"], false) << "the blocks alone leave no application";
    EXPECT_EQ(mcu["mode"], "bootloader");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, FirmwareInvalidationRefused,
    testing::Values(InvalidationCase{"OnceMain", false, 1, ""}, InvalidationCase{"OnceSlave", true, 1, ""},
                    InvalidationCase{"ThreeTimesMain", false, 3,
                                     " *ERROR* Failed to invalidate the board application: Remote I/O error\n"
                                     " *WARNING* Board 0, main microcontroller: its application was not verified "
                                     "and may still start. Run the update again.\n"},
                    InvalidationCase{"ThreeTimesSlave", true, 3,
                                     " *ERROR* Failed to invalidate the board application: Remote I/O error\n"
                                     " *WARNING* Board 0, slave microcontroller: its application was not verified "
                                     "and may still start. Run the update again.\n"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });
}  // namespace
