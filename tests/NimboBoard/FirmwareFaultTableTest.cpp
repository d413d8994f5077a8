// A firmware update in-process on a rack, with each of its board operations
// failing alone and together with each operation after it, for the main
// microcontroller and for the slave. Whatever fails, the microcontroller
// never ends with a valid application other than the one it had or the
// file's whole (image, header and fuses), a failed update is reported as
// one, and the bytes-verified line only shows over the file's whole
// application. Every board operation opens the I2C device once, so the
// n-th operation of a run fails when the n-th open does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ApNbData.h"
#include "ApNbFirmware.h"
#include "ApNbSupport.h"
#include "FirmwareImage.h"
#include "Kernel/Faults.h"
#include "RackBinding.h"
#include "NimboProcess.h"
#include "TempDir.h"

using nimbotest::BoundRack;
using nimbotest::Image;
using testing::HasSubstr;

namespace
{
struct Target
{
    const char* name;
    int_t action;
    bool slave;
    // The update's board operations, in order, when nothing fails.
    std::vector<const char*> steps;
};

const Target mainTarget{"Main",
                        AP_NB_FW_UPDATE_MAIN,
                        false,
                        {"Unlock", "Switch", "UnlockAgain", "Block0", "Block1", "Fuses", "FusesReadBack",
                         "Block0ReadBack", "Block1ReadBack", "Header", "HeaderReadBack", "Restart"}};
const Target slaveTarget{"Slave",
                         AP_NB_FW_UPDATE_SLAVE,
                         true,
                         {"Unlock", "Switch", "UnlockAgain", "SelectSlave", "SlaveSwitch", "Block0", "Block1", "Fuses",
                          "FusesReadBack", "Block0ReadBack", "Block1ReadBack", "Header", "HeaderReadBack",
                          "SlaveRestart", "SelectMaster", "Restart"}};

Image imageOf(size_t blocks, unsigned seed, std::vector<uint8_t> fuses)
{
    Image image = nimbotest::threeBlocks(seed);
    image.app = nimbotest::byteRun(static_cast<unsigned>(blocks * 256), seed);
    image.fuses = std::move(fuses);
    return image;
}

// What each microcontroller holds before: three blocks and fuses of their
// own. The file: two blocks, so that the header's size differs too.
const Image before = imageOf(3, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
const Image update = imageOf(2, 9, {0x00, 0x1E, 0x19, 0x00, 0x00, 0x83, 0x81, 0x00, 0x0F, 0xC0, 0x0F, 0xE0});

nimbosim::AppHeader headerOf(const Image& image)
{
    return {static_cast<uint16_t>(image.app.size() - 1), 0, 0xF00012EF, NMBC_PGM_APP_SIGNATURE};
}

std::array<uint16_t, nimbosim::kFuseWords> fusesOf(const Image& image)
{
    std::array<uint16_t, nimbosim::kFuseWords> words{};
    for (size_t i = 0; i < words.size(); ++i)
    {
        words[i] = static_cast<uint16_t>(image.fuses[2 * i] | (image.fuses[2 * i + 1] << 8));
    }
    return words;
}

nimbosim::ProgramState stateOf(const Image& image)
{
    nimbosim::ProgramState program;
    program.header = headerOf(image);
    program.fuses = fusesOf(image);
    program.flash.write(nimbotest::appStart, image.app);
    return program;
}

// The file's application over the window it covers, its header and its fuses.
bool holdsTheFile(const nimbosim::ProgramState& program)
{
    nimbotest::Bytes flash(update.app.size());
    program.flash.read(nimbotest::appStart, flash);
    return flash == update.app && program.header == headerOf(update) && program.fuses == fusesOf(update);
}

struct UpdateRun
{
    int_t result = 0;
    std::string out;
    std::string err;
    size_t opens = 0;     // board operations, the failed ones included
    size_t injected = 0;  // of them failed
    nimbosim::BoardState board;
};

// One update of board 0 with the given board operations (from 1) failing.
UpdateRun runUpdate(const Target& target, const std::vector<size_t>& failing)
{
    BoundRack bound(R"({ "boards": [ { "bus": 1, "id": 0, "type": "JASPER", "bootloader": { "writeMs": 0 },
                         "slave": { "bootloader": { "writeMs": 0 } } } ] })");
    nimbosim::Rack& rack = bound.rack();
    rack.updateBoard(1, 0, [](nimbosim::BoardState& board) {
        board.bootloader.program = stateOf(before);
        board.slave->bootloader.program = stateOf(before);
    });
    const nimbotest::TempDir dir;
    const std::string path = dir.file("app.hex");
    nimbotest::writeFile(path, nimbotest::hexText(update));

    ApNbDataInitialise();
    GvApNimboDataBoardId = 0;
    testing::internal::CaptureStdout();
    const int_t found = ApNbSupportGetBoardInfo(1, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(found, 0);
    rack.clearTrace();
    for (const size_t step : failing)
    {
        rack.addFault({.bus = 1U,
                       .op = std::string(nimbosim::op::kOpen),
                       .error = EIO,
                       .skip = static_cast<unsigned>(step - 1),
                       .times = 1U});
    }

    UpdateRun run;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run.result = ApNbFirmwareAction(const_cast<char*>(path.c_str()), target.action, 0, 0);
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    for (const auto& line : rack.trace())
    {
        run.opens += line.rfind("i2c-1 open", 0) == 0 ? 1 : 0;
        run.injected += line == "i2c-1 open ! EIO" ? 1 : 0;
    }
    run.board = rack.board(1, 0);
    EXPECT_EQ(rack.openDescriptors(), 0U);
    return run;
}

std::string describe(const Target& target, const std::vector<size_t>& failing)
{
    std::string text = target.name + std::string(" with failing");
    for (const size_t step : failing)
    {
        text += ' ' + std::string(step <= target.steps.size() ? target.steps[step - 1] : "") + "(#" +
                std::to_string(step) + ")";
    }
    return text;
}

void expectSound(const Target& target, const std::vector<size_t>& failing, const UpdateRun& run)
{
    SCOPED_TRACE(describe(target, failing) + "\n" + run.out + run.err);
    ASSERT_EQ(run.injected, failing.size()) << "every failure reached an operation";
    EXPECT_NE(run.result, 0) << "a failed update is a failed action";
    EXPECT_THAT(run.err, HasSubstr(" *ERROR* "));
    const nimbosim::BoardState& board = run.board;
    const nimbosim::ProgramState& updated = target.slave ? board.slave->bootloader.program : board.bootloader.program;
    if (updated.valid)
    {
        EXPECT_TRUE(updated == stateOf(before) || holdsTheFile(updated))
            << "a valid application is the one it had or the file's whole";
    }
    else
    {
        EXPECT_EQ((target.slave ? board.slave->identity : board.identity).mode, nimbosim::kModeBootloader);
    }
    if (run.out.find("Bytes verified") != std::string::npos)
    {
        EXPECT_TRUE(updated.valid && holdsTheFile(updated)) << "verified is what the board holds";
    }
    if (target.slave)
    {
        EXPECT_EQ(board.bootloader.program, stateOf(before)) << "the main microcontroller's is untouched";
    }
}

TEST(FirmwareFaultTableSteps, AreTheUpdatesBoardOperations)
{
    for (const Target* target : {&mainTarget, &slaveTarget})
    {
        const UpdateRun run = runUpdate(*target, {});
        EXPECT_EQ(run.result, 0) << target->name << run.err;
        EXPECT_EQ(run.opens, target->steps.size()) << target->name;
        const nimbosim::ProgramState& updated =
            target->slave ? run.board.slave->bootloader.program : run.board.bootloader.program;
        EXPECT_TRUE(updated.valid && holdsTheFile(updated)) << target->name;
    }
}

struct FirstFailure
{
    const Target* target;
    size_t step;  // from 1
};

void PrintTo(const FirstFailure& failure, std::ostream* out)
{
    *out << failure.target->name << failure.target->steps[failure.step - 1];
}

class FirmwareFaultTable : public testing::TestWithParam<FirstFailure>
{
};

// The step failing alone, then with each board operation after it that the
// run reaches: the rest of the update, or the invalidation and restart that
// follow the failure.
TEST_P(FirmwareFaultTable, LeavesNoValidApplicationButTheOldOrTheFilesWhole)
{
    const auto& [target, step] = GetParam();
    const UpdateRun alone = runUpdate(*target, {step});
    expectSound(*target, {step}, alone);
    for (size_t second = step + 1; second <= alone.opens; ++second)
    {
        expectSound(*target, {step, second}, runUpdate(*target, {step, second}));
    }
}

std::vector<FirstFailure> firstFailures()
{
    std::vector<FirstFailure> cases;
    for (const Target* target : {&mainTarget, &slaveTarget})
    {
        for (size_t step = 1; step <= target->steps.size(); ++step)
        {
            cases.push_back({target, step});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Steps, FirmwareFaultTable, testing::ValuesIn(firstFailures()), [](const auto& testCase) {
    return std::string(testCase.param.target->name) + testCase.param.target->steps[testCase.param.step - 1];
});
}  // namespace
