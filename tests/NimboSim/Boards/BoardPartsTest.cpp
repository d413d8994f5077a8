// The board types' own parts as the bus sees them: the calibration store,
// the OPAL's converter settings, the BERYL's duplex setting, the JASPER's
// readings, registers and watchdog; and what a power cycle and a restart of
// the program do to what the boards store and what they run with.
#include "Boards/Board.h"
#include "Boards/Types/Jasper.h"
#include "Rack.h"
#include "RackFile/FileUtil.h"
#include "RackFile/RackFile.h"
#include "RackTestSupport.h"
#include "Kernel/SimOs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <memory>
#include <utility>

namespace nimbosim
{
namespace
{
using namespace std::chrono_literals;
using test::I2cClient;
using test::smbusRead;
using test::smbusWrite;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;

// An OPAL at 0x10, a GARNET at 0x11, a JASPER at 0x12 and a BERYL at 0x13.
constexpr std::uint16_t kOpal = 0x10;
constexpr std::uint16_t kGarnet = 0x11;
constexpr std::uint16_t kJasper = 0x12;
constexpr std::uint16_t kBeryl = 0x13;

// The keys are pasted straight after a board's type, so a non-empty argument has to start with a
// comma, as in , "inputs": {...}. The ids 0 to 3 give the addresses 0x10 to 0x13, which is why
// some tests get a board's id by subtracting kOpal from its address.
std::string rackOf(const std::string& jasperKeys = "", const std::string& opalKeys = "")
{
    return R"({"boards": [{"bus": 1, "id": 0, "type": "OPAL")" + opalKeys +
           R"(}, {"bus": 1, "id": 1, "type": "GARNET"}, {"bus": 1, "id": 2, "type": "JASPER")" + jasperKeys +
           R"(}, {"bus": 1, "id": 3, "type": "BERYL"}]})";
}

// The low byte goes first: 0x464CCC00 becomes 00 CC 4C 46.
Bytes le32(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
    {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A rack on a manual clock behind the seam; the rack can be replaced by the
// one its own text gives, as when the program stops and starts again.
class PartsTest : public ::testing::Test
{
protected:
    explicit PartsTest(const std::string& json = rackOf()) { start(json); }

    void start(const std::string& json)
    {
        // The old binding has to go before the assignment below destroys the rack whose kernel it
        // was made from; the new one can only be made once the new rack exists.
        m_binding.reset();
        m_rack = std::make_unique<Rack>(parseRackConfig(json, "rack.json"), Rack::Options{.manualClock = true});
        m_binding = std::make_unique<SeamBinding>(m_rack->kernel());
    }
    // The program stops; the rack file, as written back, starts the next one.
    void restart() { start(m_rack->toJson()); }

    Rack& rack() { return *m_rack; }
    // This and the two below return copies, so a test can hold one as "before" and compare it with
    // a later call. Changing a copy doesn't touch the rack; updateBoard does that.
    OpalState opal() { return rack().board(1, 0).parts.get<OpalState>(); }
    JasperState jasper() { return rack().board(1, 2).parts.get<JasperState>(); }
    BerylState beryl() { return rack().board(1, 3).parts.get<BerylState>(); }

    // A write that the board does not acknowledge.
    static int refused(std::uint16_t address, std::uint8_t reg, const Bytes& data)
    {
        // The bare smbusWrite is used because these tests want the error number itself, EREMOTEIO
        // when the board doesn't acknowledge.
        const I2cClient client(1, address);
        return smbusWrite(client.fd(), reg, data).error;
    }

private:
    // Declared before the binding so that it is destroyed after it, the same order that start()
    // keeps.
    std::unique_ptr<Rack> m_rack;
    std::unique_ptr<SeamBinding> m_binding;
};

// --- The calibration store ------------------------------------------------------

struct StoreCase
{
    const char* name;
    std::uint16_t address;
    std::size_t count;
    // The factory record of the last calibration: zero and span bits.
    std::uint32_t lastZero;
    std::uint32_t lastSpan;
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class CalibrationStoreTest : public PartsTest, public ::testing::WithParamInterface<StoreCase>
{
};

TEST_P(CalibrationStoreTest, SelectThenReadGivesTheRecordWithTheWholeWord)
{
    // The store uses three registers: 22 selects a calibration, 23 gives the word of set bits, and
    // 24 gives 13 bytes: the selected number, that whole word, then the zero and the span as the
    // bits of single-precision floats.
    const auto& c = GetParam();
    const I2cClient board(1, c.address);
    EXPECT_THAT(board.read(23, 4), ElementsAre(0, 0, 0, 0)) << "no calibration set at the factory";
    EXPECT_EQ(board.read(24, 13)[0], 0) << "calibration 0 is selected at power-on";

    // Numbers count from 0, so the last is 9 on the OPAL with its 10 calibrations and 5 on the
    // JASPER with its 6.
    const auto last = static_cast<std::uint8_t>(c.count - 1);
    board.write(22, {last});
    EXPECT_EQ(board.read(24, 13), concat({{last}, le32(0), le32(c.lastZero), le32(c.lastSpan)}));
}

TEST_P(CalibrationStoreTest, ARecordReplacesTheWholeSetBitsWordAndItsOwnValues)
{
    const auto& c = GetParam();
    const I2cClient board(1, c.address);
    board.write(22, {1});
    const Bytes before = board.read(24, 13);

    // A written record names its own number, here 3, whatever is selected, and its word replaces
    // all the set bits, not just the one for calibration 3. The values are -12.5 and 5/32768.
    board.write(24, concat({{3}, le32(0x8000000F), le32(0xC1480000), le32(0x39200000)}));

    EXPECT_EQ(board.read(23, 4), le32(0x8000000F));
    // The first five bytes are the number and the shared word; from the sixth on come calibration
    // 1's own zero and span, which must be as they were.
    EXPECT_EQ(board.read(24, 13), concat({{1}, le32(0x8000000F), Bytes(before.begin() + 5, before.end())}))
        << "the selection and the other records stay";
    board.write(22, {3});
    EXPECT_EQ(board.read(24, 13), concat({{3}, le32(0x8000000F), le32(0xC1480000), le32(0x39200000)}));
}

TEST_P(CalibrationStoreTest, NumbersTheBoardHasNotAndWrongLengthsAreNotAcknowledged)
{
    const auto& c = GetParam();
    // The count itself is the first number that doesn't exist: 10 on the OPAL, 6 on the JASPER.
    const auto beyond = static_cast<std::uint8_t>(c.count);
    const BoardState before = rack().board(1, c.address - kOpal);

    EXPECT_EQ(refused(c.address, 22, {beyond}), EREMOTEIO);
    EXPECT_EQ(refused(c.address, 22, {}), EREMOTEIO);
    EXPECT_EQ(refused(c.address, 22, {1, 2}), EREMOTEIO);
    EXPECT_EQ(refused(c.address, 24, concat({{beyond}, le32(1), le32(0), le32(0)})), EREMOTEIO);
    // One byte less and one more than the 13 of a record. Neither may be taken in part, which the
    // comparison of the whole board state below confirms.
    EXPECT_EQ(refused(c.address, 24, Bytes(12, 0)), EREMOTEIO);
    EXPECT_EQ(refused(c.address, 24, Bytes(14, 0)), EREMOTEIO);

    EXPECT_EQ(rack().board(1, c.address - kOpal), before);
    EXPECT_FALSE(rack().isDirty());
}

INSTANTIATE_TEST_SUITE_P(Boards, CalibrationStoreTest,
                         ::testing::Values(StoreCase{"Opal", kOpal, 10, 0x00000000, 0x464CCC00},     // 13107
                                           StoreCase{"Jasper", kJasper, 6, 0x00000000, 0x3F800000}),  // 1.0
                         test::caseName);

TEST_F(PartsTest, JasperFactoryCalibrationsAreTheFirmwaresBitPatterns)
{
    // jasper() gives a temporary copy; binding a reference to a member of it keeps the whole copy
    // alive to the end of the scope.
    const CalibrationStore& store = jasper().stored.calibrations;
    ASSERT_EQ(store.values.size(), 6U);
    EXPECT_EQ(store.values[0], (Calibration{0, 0x3D6D9168}));
    EXPECT_EQ(store.values[3], (Calibration{0, 0x3BB64812}));
    // The zero is -112.5 and is added to the counts before the span of 0.005 is applied: 212.5
    // counts give 100 times 0.005, or 0.5 A.
    EXPECT_EQ(store.values[4], (Calibration{0xC2E10000, 0x3BA3D70A}));
    const CalibrationStore& opalStore = opal().stored.calibrations;
    EXPECT_EQ(opalStore.values[7], (Calibration{0, std::bit_cast<std::uint32_t>(5.0F / 32768)}));
}

TEST_F(PartsTest, TypeRegistersBelongToTheApplication)
{
    // In bootloader mode the calibration and reading registers fall back to 0xFF, as if the board
    // had none.
    rack().updateBoard(1, 2, [](BoardState& b) { b.identity.mode = kModeBootloader; });
    const I2cClient board(1, kJasper);
    EXPECT_THAT(board.read(24, 13), Each(0xFF));
    EXPECT_THAT(board.read(32, 17), Each(0xFF));
}

TEST_F(PartsTest, TypesWithoutPartsAnswerNoneOfTheirRegisters)
{
    const I2cClient board(1, kGarnet);
    EXPECT_THAT(board.read(24, 13), Each(0xFF));
    EXPECT_THAT(board.read(32, 4), Each(0xFF));
    board.write(22, {1, 2, 3});
    EXPECT_EQ(rack().board(1, 1).parts.get<GarnetState>(), GarnetState{}) << "its parts are on SPI only";
}

// --- OPAL and BERYL settings --------------------------------------------------

struct PartSettingCase
{
    const char* name;
    std::uint16_t address;
    std::uint8_t reg;
    Bytes value;
};

void PrintTo(const PartSettingCase& c, std::ostream* os) { *os << c.name; }

class SettingRegisterTest : public PartsTest, public ::testing::WithParamInterface<PartSettingCase>
{
};

// A setting is used at once and kept in the running state; only the save
// command stores it.
TEST_P(SettingRegisterTest, ReadsBackAsWrittenAndIsStoredOnlyBySave)
{
    const auto& c = GetParam();
    const I2cClient board(1, c.address);
    // Read before anything is written, as this is the value an unsaved setting must fall back to
    // after a power cycle.
    const Bytes factory = board.read(c.reg, static_cast<std::uint8_t>(c.value.size()));
    board.write(c.reg, c.value);
    EXPECT_EQ(board.read(c.reg, static_cast<std::uint8_t>(c.value.size())), c.value);

    restart();
    // A new client is opened after each restart, because the earlier one was opened on the rack
    // that restart() has replaced.
    EXPECT_EQ(I2cClient(1, c.address).read(c.reg, static_cast<std::uint8_t>(c.value.size())), c.value)
        << "the board stayed powered";
    // A power cycle loads the running settings from the stored ones, so the value that outlived
    // the restart is lost here.
    rack().powerCycle();
    EXPECT_EQ(I2cClient(1, c.address).read(c.reg, static_cast<std::uint8_t>(c.value.size())), factory)
        << "not saved";

    // Register numbers mean different things on different types: 33 saves on the BERYL but is a
    // setting on the OPAL, whose save is 40.
    const std::uint8_t save = c.address == kOpal ? 40 : 33;
    // The power cycle has dropped the value, so it has to be written again before there is
    // anything to save.
    I2cClient(1, c.address).write(c.reg, c.value);
    I2cClient(1, c.address).write(save, {});
    // Both in turn: the power cycle shows that the value was stored, the restart that the stored
    // value also gets through the rack file.
    rack().powerCycle();
    restart();
    EXPECT_EQ(I2cClient(1, c.address).read(c.reg, static_cast<std::uint8_t>(c.value.size())), c.value);
}

INSTANTIATE_TEST_SUITE_P(Registers, SettingRegisterTest,
                         ::testing::Values(PartSettingCase{"OpalConvst", kOpal, 33, {0xA5}},
                                           PartSettingCase{"OpalOversampling", kOpal, 35, {6}},
                                           PartSettingCase{"OpalAdcRange", kOpal, 36, {1}},
                                           PartSettingCase{"OpalDacRangeAsWritten", kOpal, 37, {2}},
                                           PartSettingCase{"OpalTimed", kOpal, 38, {0xFF, 0xFF, 8, 21}},
                                           PartSettingCase{"BerylHalfDuplex", kBeryl, 32, {1}}),
                         test::caseName);

TEST_F(PartsTest, OpalRefusesValuesItCannotUse)
{
    const OpalState before = opal();
    EXPECT_EQ(refused(kOpal, 35, {7}), EREMOTEIO) << "oversampling above 6";
    // The third byte is the prescaler; 3 lies inside the range from 1 to 8 and is still refused.
    // The next line is one byte short of the register's four.
    EXPECT_EQ(refused(kOpal, 38, {8, 0, 3, 0}), EREMOTEIO) << "a prescaler other than 1, 2, 4 or 8";
    EXPECT_EQ(refused(kOpal, 38, {8, 0, 1}), EREMOTEIO);
    EXPECT_EQ(refused(kOpal, 33, {}), EREMOTEIO);
    EXPECT_EQ(refused(kOpal, 40, {1}), EREMOTEIO) << "save takes no data";
    EXPECT_EQ(opal(), before);
}

TEST_F(PartsTest, OpalRunIsWriteOnlyAndNotSaved)
{
    const I2cClient board(1, kOpal);
    board.write(39, {1});
    // Register 39 gives 0xFF on reading even after an acknowledged write, so the value is checked
    // in the board's state instead.
    EXPECT_THAT(board.read(39, 1), ElementsAre(0xFF));
    EXPECT_EQ(opal().running.run, 1);
    // Saving while the conversions run must not store the run flag, or the board would start
    // converting by itself at the next power-on.
    board.write(40, {});
    rack().powerCycle();
    EXPECT_EQ(opal().running.run, 0) << "a board powers up with its conversions stopped";
}

// --- JASPER ---------------------------------------------------------------------

struct ReadingsCase
{
    const char* name;
    std::string keys;  // the board's keys after its type
    // The 17 bytes are the status, then v1, v2, vp and the temperature as 16-bit counts, the power
    // cycles in two bytes, the watchdog and over-temperature counts in one each, then v5 and i5.
    // Words are low byte first: 156, 1 is 412.
    Bytes block;
};

void PrintTo(const ReadingsCase& c, std::ostream* os) { *os << c.name; }

class JasperReadingsTest : public PartsTest, public ::testing::WithParamInterface<ReadingsCase>
{
protected:
    // GoogleTest sets the parameter before it builds the fixture, so GetParam() can already be
    // used here to choose the rack.
    JasperReadingsTest() : PartsTest(rackOf(GetParam().keys)) {}
};

// The counts are those the default calibrations (and the thermistor's
// divider) turn back into the inputs.
TEST_P(JasperReadingsTest, BlockOfTheInputsAndCounters)
{
    EXPECT_EQ(I2cClient(1, kJasper).read(32, 17), GetParam().block);
}

// In "TheExampleBlock" v1 is 47.096 / 0.058 = 812 counts, 0x032C, sent as 2C 03. In
// "ClampedToTheScale" i5 comes to -200 + 112.5, below zero, and gives 0; v5 comes to about 179766
// and gives 65535; v2, at 17241 counts, still fits and isn't clamped.
INSTANTIATE_TEST_SUITE_P(
    Inputs, JasperReadingsTest,
    ::testing::Values(
        // 12 V / 0.058 = 206.9, 5 V / 0.0055627907 = 898.8, 0.5 A / 0.005 + 112.5 = 212.5 (213 with the
        // single-precision span); 25 degrees: 10 kOhm against 30 kOhm from 3.3 V is 0.825 V, 412.5 counts
        // of 2 mV, 412 in double precision.
        ReadingsCase{"Factory", "", {0, 207, 0, 0, 0, 207, 0, 156, 1, 0, 0, 0, 0, 131, 3, 213, 0}},
        ReadingsCase{"TheExampleBlock",
                     R"(, "inputs": {"v1": 47.096, "v2": 0, "vp": 45.472, "v5": 2.848, "i5": 0.1875,
                        "temperature": 19.14},
                        "stored": {"powerCycles": 5, "powerCyclesWdog": 1, "powerCyclesOverTemp": 2})",
                     {0x00, 0x2C, 0x03, 0x00, 0x00, 0x10, 0x03, 0xF4, 0x01, 0x05, 0x00, 0x01, 0x02, 0x00, 0x02,
                      0x96, 0x00}},
        ReadingsCase{"StatusAsGiven", R"(, "inputs": {"supplyStatus": 165})",
                     {0xA5, 207, 0, 0, 0, 207, 0, 156, 1, 0, 0, 0, 0, 131, 3, 213, 0}},
        // Beyond the converter's scale: its ends. At -100 degrees the divider
        // gives 3.2993 V: 1650 counts, where the host's conversion ends.
        ReadingsCase{"ClampedToTheScale",
                     R"(, "inputs": {"v1": -3, "v2": 1000, "vp": 0, "v5": 1000, "i5": -1, "temperature": -100},
                        "stored": {"powerCycles": 65535, "powerCyclesWdog": 255})",
                     {0, 0, 0, 0x59, 0x43, 0, 0, 0x72, 0x06, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0, 0}}),
    test::caseName);

TEST_F(PartsTest, ReadingsFollowTheInputsAsTheyChange)
{
    // Only the input is changed, with nothing written on the bus, so the counts must come from the
    // present inputs: 29 V / 0.058 is 500, or 0x01F4.
    rack().updateBoard(1, 2, [](BoardState& b) { b.parts.get<JasperState>().inputs.v2 = 29.0; });
    const Bytes block = I2cClient(1, kJasper).read(32, 17);
    EXPECT_THAT(Bytes(block.begin() + 3, block.begin() + 5), ElementsAre(0xF4, 0x01));  // 500 counts
}

struct JasperWriteCase
{
    const char* name;
    std::uint8_t reg;
    Bytes data;
    JasperSettings settings;  // the running settings afterwards
};

void PrintTo(const JasperWriteCase& c, std::ostream* os) { *os << c.name; }

class JasperWriteTest : public PartsTest, public ::testing::WithParamInterface<JasperWriteCase>
{
};

// Write-only registers, each of its own length: one byte more or fewer is
// not acknowledged and changes nothing.
TEST_P(JasperWriteTest, SetsTheRunningSettingsAndRefusesOtherLengths)
{
    const auto& c = GetParam();
    const JasperState before = jasper();
    Bytes longer = c.data;
    longer.push_back(0);
    EXPECT_EQ(refused(kJasper, c.reg, longer), EREMOTEIO);
    // The two commands without data, 37 and 39, have no shorter form to try.
    if (!c.data.empty())
    {
        EXPECT_EQ(refused(kJasper, c.reg, Bytes(c.data.begin(), c.data.end() - 1)), EREMOTEIO);
    }
    EXPECT_EQ(jasper(), before);

    I2cClient(1, kJasper).write(c.reg, c.data);
    EXPECT_EQ(jasper().running.settings, c.settings);
    // This holds for the save as well, since the running settings it stores are still equal to the
    // stored ones.
    EXPECT_EQ(jasper().stored, before.stored);
}

// Settings not named in a case stay at their defaults. In "Delays" the two 32-bit words are 0x1E =
// 30 and 0x0258 = 600, low byte first.
INSTANTIATE_TEST_SUITE_P(
    Registers, JasperWriteTest,
    ::testing::Values(
        JasperWriteCase{"Fan", 33, {1}, {.fan = 1}},
        JasperWriteCase{"Delays", 34, {0x1E, 0, 0, 0, 0x58, 0x02, 0, 0}, {.onDelay = 30, .offDelay = 600}},
        JasperWriteCase{"V2", 35, {3}, {.v2Control = 3}},
        JasperWriteCase{"Watchdog", 36, {10, 2}, {.watchdog = {10, 2}}},
        JasperWriteCase{"WatchdogReset", 37, {}, {}},
        JasperWriteCase{"Gpio", 38, {0x86, 5, 6, 0x91, 0x0C, 0x1A}, {.gpio = {0x86, 5, 6, 0x91, 0x0C, 0x1A}}},
        JasperWriteCase{"Save", 39, {}, {}}),
    test::caseName);

TEST_F(PartsTest, JasperSaveKeepsEveryRunningSetting)
{
    const I2cClient board(1, kJasper);
    board.write(33, {1});
    board.write(34, {1, 0, 0, 0, 2, 0, 0, 0});
    board.write(35, {1});
    board.write(36, {0, 4});
    board.write(38, {1, 2, 3, 4, 5, 6});
    EXPECT_THAT(board.read(38, 6), ElementsAre(1, 2, 3, 4, 5, 6));
    board.write(39, {});

    // Fan, on delay, off delay, v2 control, watchdog and GPIO bytes, in the order in which the
    // struct declares them. The values differ from the defaults, so a setting that the save left
    // out would show.
    const JasperSettings saved{1, 1, 2, 1, {0, 4}, {1, 2, 3, 4, 5, 6}};
    EXPECT_EQ(jasper().stored.settings, saved);
    rack().powerCycle();
    EXPECT_EQ(jasper().running.settings, saved);
}

// The watchdog's signal pin 17, active high.
constexpr const char* kWatchdogRack = R"(, "running": {"gpio": [0, 0, 0, 145, 0, 0]})";

class WatchdogTest : public PartsTest
{
protected:
    // The 145 in the fourth GPIO byte is 0x91, which is 17 with the top bit set.
    WatchdogTest() : PartsTest(rackOf(kWatchdogRack)) { connect(); }

    void connect()
    {
        // The watcher hangs on the board model of the present rack. After restart() there is a new
        // model, so connect() has to be called again for level changes to be recorded.
        rack().withBoardModel(1, 2, [this](Board& board) {
            board.pins().watchGpio(17, [this](bool high) { levels.emplace_back(17U, high); });
        });
    }
    std::vector<std::string> boardLines()
    {
        std::vector<std::string> lines;
        for (const auto& line : rack().trace())
        {
            // The space at the end of the prefix keeps out boards such as 1/20.
            if (line.starts_with("board 1/2 "))
            {
                lines.push_back(line);
            }
        }
        return lines;
    }

    std::vector<std::pair<unsigned, bool>> levels;
};

TEST_F(WatchdogTest, NotResetInTimeItCountsACycleAndPulsesItsSignalPin)
{
    // The first byte is the timeout in seconds and the second the signal's length: it expires at 3
    // s, and the pin stays high until 5 s.
    I2cClient(1, kJasper).write(36, {3, 2});
    rack().advanceClock(2999ms);
    EXPECT_EQ(jasper().stored.powerCycles, 0);

    rack().advanceClock(1ms);
    EXPECT_EQ(jasper().stored.powerCycles, 1);
    EXPECT_EQ(jasper().stored.powerCyclesWdog, 1);
    EXPECT_THAT(levels, ElementsAre(std::pair(17U, true)));
    rack().advanceClock(2s);
    EXPECT_THAT(levels, ElementsAre(std::pair(17U, true), std::pair(17U, false)));
    EXPECT_THAT(boardLines(), ElementsAre("board 1/2 watchdog expired: power cycle 1 (watchdog 1), GPIO17 high for 2 s",
                                          "board 1/2 watchdog signal ended: GPIO17 low"));

    // Now at 6 s, three seconds after the first expiry. Counted from the end of the signal, the
    // second one would only come at 8 s.
    rack().advanceClock(1s);
    EXPECT_EQ(jasper().stored.powerCycles, 2) << "it counts again from the expiry";
    EXPECT_TRUE(rack().isDirty()) << "the counters are the board's to keep";
}

// A signal pin past the Pi's GPIOs reaches no line; the watchdog still counts.
TEST_F(PartsTest, AWatchdogSignalOnAGpioThePiLacksDrivesNothing)
{
    // Replaces the rack that the fixture started with; only the signal pin's byte differs from
    // that of the watchdog rack above.
    start(rackOf(R"(, "running": {"gpio": [0, 0, 0, 255, 0, 0]})"));
    I2cClient(1, kJasper).write(36, {1, 1});
    rack().advanceClock(1s);
    EXPECT_EQ(jasper().stored.powerCycles, 1);
    // A second expiry shows that the missing pin doesn't stop the watchdog from starting over.
    rack().advanceClock(1s);
    EXPECT_EQ(jasper().stored.powerCyclesWdog, 2);
}

TEST_F(WatchdogTest, EachResetStartsTheCountAgain)
{
    const I2cClient board(1, kJasper);
    board.write(36, {3, 1});
    // Ten seconds go by under a timeout of three, in steps of two, so a single reset that failed
    // to restart the count would let it expire.
    for (int i = 0; i < 5; ++i)
    {
        rack().advanceClock(2s);
        board.write(37, {});
    }
    rack().advanceClock(2999ms);
    EXPECT_EQ(jasper().stored.powerCycles, 0);
    // Written one millisecond before the expiry, so the new timeout has to end the count that is
    // already under way.
    board.write(36, {0, 1});
    rack().advanceClock(1h);
    EXPECT_EQ(jasper().stored.powerCycles, 0) << "a timeout of 0 is off";
    EXPECT_TRUE(levels.empty());
}

TEST_F(WatchdogTest, APowerCycleEndsTheSignalAndStartsTheStoredWatchdog)
{
    // The signal would last until 11 s, so it is still high when the power cycle comes at 1 s.
    I2cClient(1, kJasper).write(36, {1, 10});
    rack().advanceClock(1s);
    ASSERT_THAT(levels, ElementsAre(std::pair(17U, true)));

    rack().powerCycle();
    // The pin goes low at once. The running GPIO bytes return to the stored ones, which don't name
    // pin 17, so the pin being driven has to be remembered apart from the settings.
    EXPECT_THAT(levels, ElementsAre(std::pair(17U, true), std::pair(17U, false)));
    rack().advanceClock(1h);
    EXPECT_EQ(jasper().stored.powerCycles, 1) << "the stored watchdog is off";
    EXPECT_THAT(boardLines(), ElementsAre(::testing::StartsWith("board 1/2 watchdog expired"),
                                          "board 1/2 power cycle", "board 1/2 watchdog signal ended: GPIO17 low"));
}

TEST_F(WatchdogTest, AWatchdogRunningWhenTheProgramStartsCountsFromThen)
{
    I2cClient(1, kJasper).write(36, {5, 1});
    rack().advanceClock(4s);
    // Four of the five seconds have passed. The count isn't carried over, so the new rack needs a
    // full five seconds again: nothing at 4 s, expiry at 5 s.
    restart();
    connect();
    rack().advanceClock(4s);
    EXPECT_EQ(jasper().stored.powerCycles, 0);
    rack().advanceClock(1s);
    EXPECT_EQ(jasper().stored.powerCycles, 1);
}

// --- Stored and running state -------------------------------------------------

TEST_F(PartsTest, APowerCycleKeepsWhatIsStoredAndStartsTheRestAgain)
{
    const I2cClient board(1, kJasper);
    // A calibration record goes into the stored state at once, without the save command, unlike
    // the fan setting written below.
    board.write(24, concat({{2}, le32(4), le32(0), le32(0x3F000000)}));
    board.write(22, {5});
    board.write(33, {1});
    I2cClient(1, kOpal).write(35, {4});
    const JasperState::Stored stored = jasper().stored;
    // Leaves only what the power cycle itself logs, one line for each board in the order of the
    // rack.
    rack().clearTrace();

    rack().powerCycle();

    EXPECT_EQ(jasper().stored, stored);
    EXPECT_EQ(jasper().running, JasperState::Running{});
    EXPECT_EQ(opal().running.settings.oversampling, 0);
    EXPECT_EQ(rack().trace(), (std::vector<std::string>{"board 1/0 power cycle", "board 1/1 power cycle",
                                                         "board 1/2 power cycle", "board 1/3 power cycle"}));
}

TEST_F(PartsTest, ARestartKeepsStoredAndRunningStateApart)
{
    const I2cClient board(1, kJasper);
    board.write(22, {4});
    board.write(38, {9, 9, 9, 9, 9, 9});
    board.write(33, {1});
    // The save stores the fan as 1 and the next write sets the running one to 0, so the two halves
    // differ; a restart that rebuilt one from the other would be noticed.
    board.write(39, {});
    board.write(33, {0});
    const JasperState before = jasper();

    restart();

    EXPECT_EQ(jasper(), before);
    EXPECT_EQ(jasper().stored.settings.fan, 1);
    EXPECT_EQ(jasper().running.settings.fan, 0);
    EXPECT_EQ(I2cClient(1, kJasper).read(24, 13)[0], 4);
}

TEST_F(PartsTest, ABoardWithoutRunningStateHasJustBeenPoweredOn)
{
    // The JASPER has only stored keys, so its running settings are taken from them. The OPAL has
    // both, and its running oversampling of 5 holds against the stored 3.
    start(rackOf(R"(, "stored": {"fan": 1, "gpio": [1, 2, 3, 4, 5, 6]})",
                 R"(, "stored": {"oversampling": 3}, "running": {"oversampling": 5, "run": 1})"));
    EXPECT_EQ(jasper().running.settings.fan, 1);
    EXPECT_EQ(I2cClient(1, kJasper).read(38, 6), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(opal().running.settings.oversampling, 5);
    EXPECT_EQ(opal().running.run, 1);
}

TEST(PartsFileTest, TheCallThatChangesRunningStateWritesTheFileBack)
{
    test::TempDir dir;
    const auto path = dir / "rack.json";
    {
        // Nothing is put at the path beforehand, so the test relies on the rack given here having
        // a JASPER at bus 1, id 2, as its third board.
        Rack fileRack = Rack::fromFile(path);
        SeamBinding binding(fileRack.kernel());
        I2cClient(1, kJasper).write(33, {1});
        // Not dirty straight after a write that changed the fan: the file was brought up to date
        // within the call, without waiting for the rack to close.
        EXPECT_FALSE(fileRack.isDirty());
        I2cClient(1, kJasper).write(33, {1});
        I2cClient(1, kJasper).read(24, 13);
    }
    const auto config = parseRackConfig(readTextFile(path), path.string());
    EXPECT_EQ(config.boards[2].parts.get<JasperState>().running.settings.fan, 1);
    EXPECT_EQ(config.boards[2].parts.get<JasperState>().stored.settings.fan, 0);
}

TEST_F(PartsTest, WritesThatChangeNothingLeaveTheFileAlone)
{
    const I2cClient board(1, kJasper);
    // Each value is the one the board already has, and both saves store settings equal to the
    // stored ones. A change is judged by the outcome and not by the write, which spares the rack
    // file needless rewriting.
    board.write(22, {0});
    board.write(38, {0, 0, 0, 0, 0, 0});
    board.write(39, {});
    I2cClient(1, kBeryl).write(33, {});
    EXPECT_FALSE(rack().isDirty());
}

}  // namespace
}  // namespace nimbosim
