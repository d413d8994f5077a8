// Firmware update, verify and invalidate as a user runs them: NimboBoardSim
// with -fum, -fus, -fvm, -fim and their files, the messages, the bus trace,
// and the boards' programs in the rack file afterwards, read as plain JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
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

const std::string opalBlock = infoBlock(0, "OPAL-00", "OPAL", "Application", "1.4", "05 Jan 2024");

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

const std::string updateOutput = "\n" + opalBlock + " [Nimbo ConfigPic 2.1]\n" + progress("Bytes written : ") +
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

    std::unique_ptr<SimRack> rack_;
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
}

struct VerifyCase
{
    const char* name;
    size_t changedOffset;  // past the end: the file is the board's image
    const char* error;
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

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.error);
    const std::string verified = c.error[0] == 0 ? "     Bytes verified: 767\n" : "";
    EXPECT_EQ(result.out,
              "\n" + opalBlock + " [Nimbo ConfigPic 2.1]\n" + progress("Bytes read    : ") + verified + "\n");
    EXPECT_EQ(board(0)["mode"], "application");
    EXPECT_EQ(board(0)["program"], programOf(onBoard)) << "a verify changes nothing";
    EXPECT_THAT(commands(), Not(testing::Contains("02 00 41 00")));
}

INSTANTIATE_TEST_SUITE_P(Files, FirmwareVerify,
                         testing::Values(VerifyCase{"TheSame", 9999, ""},
                                         VerifyCase{"OneByteInTheMiddle", 0x180,
                                                    " *ERROR* Failed to verify at [0x4280], src[DD], dst[87]\n"},
                                         VerifyCase{"TheLastByte", 767,
                                                    " *ERROR* Failed to verify at [0x43FF], src[5C], dst[06]\n"}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Invalidated, the microcontroller stays in its bootloader and shows the
// bootloader's identity, in the next run too; an update brings it back.
TEST_F(Firmware, InvalidateLeavesTheMainMicrocontrollerInItsBootloader)
{
    start(opalRack(R"(, "bootloader": { "version": 3, "date": "03 Mar 2023" })"));
    const std::string bootBlock = infoBlock(0, "OPAL-00", "OPAL", "Boot", "0.3", "03 Mar 2023");

    const auto invalidate = rack_->run({"0", "-fim"});
    EXPECT_EQ(invalidate.out, "\n [** NIMBO BOARD 0 **] - Board application invalidated.\n\n" + bootBlock);
    EXPECT_EQ(invalidate.err, "");
    EXPECT_EQ(board(0)["mode"], "bootloader");
    EXPECT_EQ(board(0)["program"]["valid"], false);

    const auto info = rack_->run({"0", "-i"});
    EXPECT_EQ(info.out, "\n" + bootBlock);

    const Image image = threeBlocks();
    const auto update = rack_->run({"0", "-fum=" + file("app.hex", image)});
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
}

// The slave stays in its bootloader, showing its bootloader's identity; the
// main microcontroller runs its application again.
TEST_F(Firmware, InvalidateOfTheSlave)
{
    start(R"({ "boards": [ { "bus": 1, "id": 0, "type": "JASPER",
      "slave": { "bootloader": { "version": 8, "date": "08 Aug 2022" } } } ] })");

    const auto result = rack_->run({"0", "-fis"});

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
    const char* progress;  // what stdout shows after the information line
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

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.error);
    // The invalidation succeeded: the update's result, and a new line after it.
    EXPECT_EQ(result.out, "\n" + opalBlock + " [Nimbo ConfigPic 2.1]\n" + c.progress + "\n");
    EXPECT_EQ(board(0)["mode"], "bootloader");
    EXPECT_EQ(board(0)["program"]["valid"], false);
    const auto codes = commands();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), "04 00 00 00") << "the invalidation is the last command";
}

// Register 1 carries the switch (1st), then code 3 and code 2 of each block.
INSTANTIATE_TEST_SUITE_P(
    Faults, FirmwareUpdateFaults,
    testing::Values(
        UpdateFaultCase{"BlockWriteNotAcknowledged", "",
                        R"({ "op": "write", "register": 1, "error": "EREMOTEIO", "skip": 4, "times": 1 })",
                        " *ERROR* Failed to program at [0x4200]: Remote I/O error\n", "     Bytes written : 0\r\n"},
        UpdateFaultCase{"BusyPastTheWait", R"(, "bootloader": { "writeMs": 2500 })", "",
                        " *ERROR* Failed to program at [0x4200]: Device or resource busy\n",
                        "     Bytes written : 0\r\n"},
        UpdateFaultCase{
            "HeaderNotAcknowledged", "", R"({ "op": "write", "register": 5, "error": "EREMOTEIO" })",
            " *ERROR* Failed to program header: Remote I/O error\n",
            "     Bytes written : 0\r     Bytes written : 256\r     Bytes written : 512\r     Bytes written : 767\r\n"},
        UpdateFaultCase{
            "ShortChunkRead", "", R"({ "op": "read", "register": 2, "error": "short", "skip": 9, "times": 1 })",
            " *ERROR* Failed to read at [0x4200]: Input/output error\n",
            "     Bytes written : 0\r     Bytes written : 256\r     Bytes written : 512\r     Bytes written : 767\r\n"
            "     Bytes read    : 0\r\n"},
        // The last chunk of the last block, its last byte: the image's last.
        UpdateFaultCase{
            "WrongLastByteReadBack", "",
            R"({ "op": "read", "register": 2, "error": "corrupt", "byte": 31, "skip": 23, "times": 1 })",
            " *ERROR* Failed to verify at [0x43FF], src[06], dst[F9]\n",
            "     Bytes written : 0\r     Bytes written : 256\r     Bytes written : 512\r     Bytes written : 767\r\n"
            "     Bytes read    : 0\r     Bytes read    : 256\r     Bytes read    : 512\r     Bytes read    : "
            "767\r\n"}),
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

    EXPECT_EQ(result.status, 0);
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
                                   opalBlock, false},
                    EarlyFaultCase{"NoDataForTheApplication",
                                   opalRack(),
                                   {"0", "-fum=fuses.hex"},
                                   " *ERROR* Bad hex data: \"No data available\"\n",
                                   opalBlock, false},
                    EarlyFaultCase{
                        "UnlockNotAcknowledged",
                        opalRack("", R"({ "op": "write", "register": 0, "error": "EREMOTEIO", "times": 1 })"),
                        {"0", "-fum"},
                        " *ERROR* Unlock target board: Remote I/O error\n",
                        opalBlock, false},
                    // Silent for a second after the switch: the second unlock is not
                    // acknowledged, and the restart waits until it answers.
                    EarlyFaultCase{"SilentAfterTheSwitch",
                                   opalRack(R"(, "bootloader": { "startNakMs": 1000 })"),
                                   {"0", "-fum"},
                                   " *ERROR* Unlock target board: Remote I/O error\n",
                                   opalBlock, true},
                    EarlyFaultCase{"NoFileForTheSlavesType",
                                   garnetWithSlave,
                                   {"0", "-fus"},
                                   " *ERROR* No firmware file known for the slave (SLAVE-DEVICE) of a GARNET board.\n",
                                   infoBlock(0, "GARNET-S00", "SLAVE-DEVICE", "Application", "1.4", "05 Jan 2024"),
                                   false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

class FirmwareKilled : public Firmware, public testing::WithParamInterface<int>
{
};

// Killed at any moment of an update, the run leaves a rack file that holds a
// state the board passed through: its first blocks written and the
// application invalid in the bootloader, or the whole image.
TEST_P(FirmwareKilled, UpdateLeavesAStateTheBoardPassedThrough)
{
    start(opalRack());
    const Image image = threeBlocks();
    nimbotest::ProcessLaunch launch;
    launch.program = nimbotest::simProgram();
    launch.args = {"0", "-fum=" + file("app.hex", image)};
    launch.env = {{"NIMBO_SIM_RACK", rack_->rackPath()}};
    launch.killAfter = std::chrono::milliseconds(GetParam());
    nimbotest::runProcess(launch);

    const Json opal = board(0);
    const Json program = opal.value("program", Json::parse(defaultProgram));
    const std::string written = program["flash"].empty() ? "" : program["flash"][0]["data"].get<std::string>();
    ASSERT_LE(program["flash"].size(), 1U);
    EXPECT_EQ(written.size() % 512, 0U) << "whole blocks";
    EXPECT_EQ(written, nimbotest::upperHex(image.app).substr(0, written.size())) << "the image's first blocks";
    const Json whole = programOf(image);
    if (program["valid"] == false)
    {
        EXPECT_EQ(opal["mode"], "bootloader") << "an invalid application never runs";
    }
    else if (!written.empty())
    {
        // Whole from its header on; the fuses follow the header.
        EXPECT_EQ(program["flash"], whole["flash"]);
        EXPECT_EQ(program["header"], whole["header"]);
    }
    else
    {
        EXPECT_EQ(program, Json::parse(defaultProgram)) << "nothing written yet";
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, FirmwareKilled, testing::Values(100, 520, 560, 590, 630, 700, 900),
                         [](const auto& testCase) { return std::to_string(testCase.param) + "ms"; });
}  // namespace
