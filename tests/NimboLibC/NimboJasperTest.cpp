// The JASPER driver against JASPER boards of the rack: the type check, the
// readings block and its engineering values (the rack's inputs shown back),
// the calibrations on the board's own store, every register write on the
// wire, the refusals of transfers of the wrong length, the watchdog, and
// what the board keeps through a restart of the program and a power cycle.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Kernel/Faults.h"
#include "NimboJasper.h"
#include "RackBinding.h"

using nimbotest::BoundRack;

namespace
{
using namespace std::chrono_literals;

// The rack places a board at 0x10 plus its id, so id 2 answers at 0x12; board(1, 2) in the fixture
// reads the same board's state.
constexpr uint16_t jasperAddress = 0x12;

// A JASPER with its slave at 0x12, with the keys given, next to an OPAL at
// 0x10.
std::string jasperRack(const std::string& keys = "")
{
    // The keys are pasted straight behind the slave entry, so a caller passes either nothing or
    // text that begins with a comma; anything else breaks the JSON.
    return R"({ "boards": [ { "bus": 1, "id": 0, "type": "OPAL" },
                            { "bus": 1, "id": 2, "type": "JASPER", "slave": {} )" +
           keys + " } ] }";
}

// One transaction of the driver: open, select, the transfer, close.
std::vector<std::string> jasperTransaction(const std::string& transfer)
{
    // Each call of the driver that uses the bus once leaves these four lines in the trace. Tests
    // that count lines or index into the trace rely on that number.
    return {"i2c-1 open", "i2c-1 slave 0x12", transfer, "i2c-1 close"};
}

// Holds one rack and one driver record per test. The constructor brings both up, so a test body
// starts with a constructed record and an empty trace, and what the trace then holds comes from
// the test's own calls.
class NimboJasper : public testing::Test
{
protected:
    // The setup sits in start() because ASSERT macros return from a void function and cannot stand
    // in a constructor. A fatal failure there still keeps googletest from running the test body.
    explicit NimboJasper(const std::string& keys = "") { start(jasperRack(keys)); }

    // A rack on a manual clock, with the driver constructed and the trace
    // cleared.
    void start(const std::string& json)
    {
        // The old rack goes before the new one is built; a plain assignment would construct the
        // second while the first is still bound. For restart() the JSON is taken from the old rack
        // before this line runs.
        bound.reset();
        // With the manual clock, time moves through advanceClock, so the watchdog test does not
        // depend on how fast the machine runs.
        bound = std::make_unique<BoundRack>(json, nimbosim::Rack::Options{.manualClock = true});
        // Constructing reads the board's type over the bus, which is why the trace is cleared
        // after it. On a restart the same record is used again and set up afresh here.
        ASSERT_EQ(NimboJasperConstruct(&ctrl, 1, jasperAddress), 0);
        rack().clearTrace();
    }
    // The program stops; the rack file as written back starts the next one.
    void restart() { start(rack().toJson()); }

    nimbosim::Rack& rack() { return bound->rack(); }
    std::vector<std::string> trace() const { return bound->trace(); }
    // Returns a copy of the board's state at this moment. A test that compares before and after
    // has to call it again after the write.
    nimbosim::JasperState board() { return rack().board(1, 2).parts.get<nimbosim::JasperState>(); }

    std::unique_ptr<BoundRack> bound;
    NimboJasperCtrl_t ctrl{};
};

// --- Construction ---------------------------------------------------------------

TEST(NimboJasperConstruct, AcceptsAJasperWithOrWithoutItsSlaveOnly)
{
    // Five boards take 0x10 to 0x14, and 0x15 stays empty. The board at 0x13 has no slave and the
    // one at 0x14 gives its type as the number 134; both are accepted.
    BoundRack bound(R"({ "boards": [ { "bus": 1, "id": 0, "type": "OPAL", "slave": {} },
        { "bus": 1, "id": 1, "type": "BERYL" }, { "bus": 1, "id": 2, "type": "JASPER", "slave": {} },
        { "bus": 1, "id": 3, "type": "JASPER" }, { "bus": 1, "id": 4, "type": 134 } ] })");
    struct Case
    {
        uint16_t address;
        int_t error;
    };
    // A board of another type gives ENODEV, while an address where nothing answers passes on the
    // bus error EREMOTEIO.
    for (const Case c : {Case{0x10, ENODEV}, Case{0x11, ENODEV}, Case{0x12, 0}, Case{0x13, 0}, Case{0x14, 0},
                         Case{0x15, EREMOTEIO}})
    {
        NimboJasperCtrl_t ctrl;
        // Filling the record with a pattern first shows that the zeros checked below were written
        // by the constructor and were not there by chance.
        std::memset(&ctrl, 0x5A, sizeof(ctrl));
        EXPECT_EQ(NimboJasperConstruct(&ctrl, 1, c.address), c.error) << "address " << c.address;
        EXPECT_EQ(ctrl.constructedFlg, c.error == 0 ? 1u : 0u);
        // Address and channel are kept even when construction fails; constructedFlg alone tells
        // whether the record can be used.
        EXPECT_EQ(ctrl.i2cAddress, c.address);
        EXPECT_EQ(ctrl.i2cChannel, 1u);
        EXPECT_EQ(ctrl.calibrationsLoadedFlg, 0u) << "the whole record is cleared";
        EXPECT_EQ(ctrl.readings.powerCycles, 0);
        if (c.error != 0)
        {
            // The failed construction has left its own lines in the trace. Without this the check
            // for silence below would see them.
            bound.rack().clearTrace();
            EXPECT_EQ(NimboJasperGetReadings(&ctrl), EIO);
            EXPECT_TRUE(bound.trace().empty());
        }
    }
    EXPECT_EQ(NimboJasperConstruct(nullptr, 1, 0x12), EIO);
}

// Every operation on a record it cannot use: EIO, and nothing on the bus.
TEST(NimboJasperUnusable, EveryOperationRefusesWithoutTheBus)
{
    BoundRack bound(jasperRack());
    NimboJasperCtrl_t notConstructed{};
    // The address and channel are valid, so the missing constructedFlg is the one reason left for
    // a refusal. The next record turns this round: the flag is set but the address is 0.
    notConstructed.i2cAddress = jasperAddress;
    notConstructed.i2cChannel = 1;
    NimboJasperCtrl_t noAddress = notConstructed;
    noAddress.constructedFlg = 1;
    noAddress.i2cAddress = 0;
    // All pin pointers get a real target, so the EIO of the pin read comes from the record and not
    // from a null pin.
    uint8_t pin = 0;
    // The arguments are ones the driver takes on a good record, such as calibration 0, so EIO
    // cannot be blamed on them. A new operation of the driver belongs in this list too.
    const std::vector<std::function<int_t(NimboJasperCtrl_t*)>> operations = {
        NimboJasperGetReadings,
        NimboJasperRawToEng,
        NimboJasperGetCalibrations,
        [](NimboJasperCtrl_t* p) { return NimboJasperDefaultCalibration(p, 0); },
        [](NimboJasperCtrl_t* p) { return NimboJasperSetCalibration(p, 0, 0.0F, 1.0F); },
        [](NimboJasperCtrl_t* p) { return NimboJasperSetFanState(p, 1); },
        [](NimboJasperCtrl_t* p) { return NimboJasperSetPowerOnOff(p, 1, 2); },
        [](NimboJasperCtrl_t* p) { return NimboJasperSetV2(p, 1, 1); },
        [](NimboJasperCtrl_t* p) { return NimboJasperSetWatchdog(p, 1, 1); },
        NimboJasperWatchdogReset,
        [&](NimboJasperCtrl_t* p) { return NimboJasperGetGpioPins(p, &pin, &pin, &pin, &pin, &pin, &pin); },
        [](NimboJasperCtrl_t* p) { return NimboJasperSetGpioPins(p, 1, 2, 3, 4, 5, 6); },
        NimboJasperSaveSettings,
    };
    // The cast gives the braced list one element type; a bare nullptr beside the two pointers
    // would not compile.
    for (NimboJasperCtrl_t* pCtrl : {static_cast<NimboJasperCtrl_t*>(nullptr), &notConstructed, &noAddress})
    {
        for (std::size_t index = 0; index < operations.size(); ++index)
        {
            EXPECT_EQ(operations[index](pCtrl), EIO) << "operation " << index;
        }
    }
    // No record is constructed through the driver in this test, so the trace needs no clearing and
    // has to be empty after all the calls.
    EXPECT_TRUE(bound.trace().empty());
}

// --- Readings -------------------------------------------------------------------

class NimboJasperExample : public NimboJasper
{
protected:
    // The inputs whose counts are the example block: 812, 0, 784 counts of
    // 0.058 V, 512 of 0.0055627907 V, 150 of 0.005 A from -112.5, and 1 V
    // across the thermistor (500 counts of 2 mV).
    NimboJasperExample()
        : NimboJasper(R"(, "inputs": { "v1": 47.096, "v2": 0, "vp": 45.472, "v5": 2.848, "i5": 0.1875,
                         "temperature": 19.14 },
                         "stored": { "powerCycles": 5, "powerCyclesWdog": 1, "powerCyclesOverTemp": 2 })")
    {
    }
};

TEST_F(NimboJasperExample, ReadingsBlockUnpackedAsLaidOut)
{
    // The pattern makes stale fields visible: the engineering values can only be zero at the end
    // if the read clears the whole block first.
    std::memset(&ctrl.readings, 0x5A, sizeof(ctrl.readings));
    ASSERT_EQ(NimboJasperGetReadings(&ctrl), 0);
    // The 17 bytes are a status byte, then 16-bit values with the low byte first: 2C 03 is 0x032C,
    // 812 counts for V1. After V2 and VP comes the temperature (F4 01, 500), then the counters 5,
    // 1 and 2, and last the 5 V voltage (00 02, 512) and current (96 00, 150). The order on the
    // wire thus differs from that of the checks below.
    EXPECT_EQ(trace(), jasperTransaction("i2c-1 0x12 read 32 #17 [00 2C 03 00 00 10 03 F4 01 05 00 01 02 00 02 96 00]"));
    const NimboJasperReadings_t& r = ctrl.readings;
    EXPECT_EQ(r.supplyStatus, 0);
    EXPECT_EQ(r.rawReading[NM_JASPER_MEASURE_V1], 812);
    EXPECT_EQ(r.rawReading[NM_JASPER_MEASURE_V2], 0);
    EXPECT_EQ(r.rawReading[NM_JASPER_MEASURE_VP], 784);
    EXPECT_EQ(r.rawReading[NM_JASPER_MEASURE_5V], 512);
    EXPECT_EQ(r.rawReading[NM_JASPER_MEASURE_5I], 150);
    EXPECT_EQ(r.rawReading[NM_JASPER_MEASURE_BRD_TEMP], 500);
    EXPECT_EQ(r.powerCycles, 5);
    EXPECT_EQ(r.powerCyclesWdog, 1);
    EXPECT_EQ(r.powerCyclesOverTemp, 2);
    for (const double_t eng : r.engReading)
    {
        EXPECT_EQ(eng, 0.0) << "engineering values wait for the conversion";
    }
}

TEST_F(NimboJasperExample, EngineeringValuesWithTheDefaultCalibrations)
{
    // The conversion uses the calibrations in the record, which are zero after construction, so
    // they have to be loaded before the voltages and the current can come out.
    ASSERT_EQ(NimboJasperGetCalibrations(&ctrl), 0);
    ASSERT_EQ(NimboJasperGetReadings(&ctrl), 0);
    ASSERT_EQ(NimboJasperRawToEng(&ctrl), 0);
    const double_t* eng = ctrl.readings.engReading;
    // The spans are single precision, widened.
    EXPECT_DOUBLE_EQ(eng[NM_JASPER_MEASURE_V1], 812 * static_cast<double_t>(0.058F));
    EXPECT_NEAR(eng[NM_JASPER_MEASURE_V1], 47.096, 1e-5);
    EXPECT_EQ(eng[NM_JASPER_MEASURE_V2], 0.0);
    EXPECT_NEAR(eng[NM_JASPER_MEASURE_VP], 45.472, 1e-5);
    EXPECT_DOUBLE_EQ(eng[NM_JASPER_MEASURE_5V], 512 * static_cast<double_t>(0.0055627907F));
    // The zero is added to the counts before the span is applied: 150 - 112.5 = 37.5, times 0.005
    // gives 0.1875 A.
    EXPECT_DOUBLE_EQ(eng[NM_JASPER_MEASURE_5I], static_cast<double_t>(0.005F) * 37.5);
    // x = 1.0 V, R = 13043.5 Ohm.
    EXPECT_NEAR(eng[NM_JASPER_MEASURE_BRD_TEMP], 19.14, 0.005);
}

struct InputsCase
{
    const char* name;
    std::string inputs;
    // Indexed by the NM_JASPER_MEASURE_ constants, as the tolerances in the test are; the entries
    // have to stay in that order.
    std::array<double_t, NM_JASPER_MEASURE_MAX> shown;
};

// Googletest finds this by argument type and prints the case's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const InputsCase& c, std::ostream* os) { *os << c.name; }

class NimboJasperShowsInputs : public NimboJasper, public testing::WithParamInterface<InputsCase>
{
protected:
    // The parameter can be read this early because googletest sets it before it creates the
    // fixture, and GetParam is static.
    NimboJasperShowsInputs() : NimboJasper(R"(, "inputs": )" + GetParam().inputs) {}
};

// What the rack sets comes back as the program shows it: within half a count
// for the voltages and the current, within a tenth of a degree.
TEST_P(NimboJasperShowsInputs, EngineeringValuesAreTheInputs)
{
    ASSERT_EQ(NimboJasperGetCalibrations(&ctrl), 0);
    ASSERT_EQ(NimboJasperGetReadings(&ctrl), 0);
    ASSERT_EQ(NimboJasperRawToEng(&ctrl), 0);
    // Half of 0.058 is 0.029, half of 0.0055627907 just under 0.0028, half of 0.005 is 0.0025. For
    // example 24.2 V is 417.24 counts; 417 counts show 24.186 V, 0.014 off. The current can use up
    // its whole margin: 0.5 A lies at 100 + 112.5 = 212.5 counts, midway between two.
    const std::array<double_t, NM_JASPER_MEASURE_MAX> tolerance = {0.029, 0.029, 0.029, 0.0028, 0.0025, 0.1};
    for (uint_t measure = 0; measure < NM_JASPER_MEASURE_MAX; ++measure)
    {
        EXPECT_NEAR(ctrl.readings.engReading[measure], GetParam().shown[measure], tolerance[measure])
            << "measurement " << measure;
    }
}

// Inputs left out keep the values of the Factory case, which is why Cold still expects 12 V on VP
// and 5 V. The names become part of the test names, so they must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Inputs, NimboJasperShowsInputs,
    testing::Values(InputsCase{"Factory", "{}", {12.0, 0.0, 12.0, 5.0, 0.5, 25.0}},
                    InputsCase{"Running",
                               R"({ "v1": 24.2, "v2": 23.9, "vp": 24.1, "v5": 5.12, "i5": 1.85, "temperature": 41.5 })",
                               {24.2, 23.9, 24.1, 5.12, 1.85, 41.5}},
                    InputsCase{"Cold", R"({ "v1": 9.0, "i5": 0, "temperature": -20 })",
                               {9.0, 0.0, 12.0, 5.0, 0.0, -20.0}},
                    InputsCase{"Hot", R"({ "temperature": 60 })", {12.0, 0.0, 12.0, 5.0, 0.5, 60.0}}),
    [](const testing::TestParamInfo<InputsCase>& param) { return param.param.name; });

struct TemperatureCase
{
    const char* name;
    int32_t raw;
    double_t degrees;  // NaN: not a number
};

void PrintTo(const TemperatureCase& c, std::ostream* os) { *os << c.name; }

class NimboJasperTemperature : public NimboJasper, public testing::WithParamInterface<TemperatureCase>
{
};

// From 3.3 V up (1650 counts, 3.3 V computed in double precision) the
// thermistor's resistance comes out negative: not a number, not a failure.
TEST_P(NimboJasperTemperature, ThroughTheThermistorsDivider)
{
    // The count goes straight into the record, with no board read and no calibrations loaded, so
    // the temperature comes out right without them.
    ctrl.readings.rawReading[NM_JASPER_MEASURE_BRD_TEMP] = GetParam().raw;
    ASSERT_EQ(NimboJasperRawToEng(&ctrl), 0);
    const double_t degrees = ctrl.readings.engReading[NM_JASPER_MEASURE_BRD_TEMP];
    // NaN compares unequal to everything, itself included, so EXPECT_NEAR could not pass for it.
    if (std::isnan(GetParam().degrees))
    {
        EXPECT_TRUE(std::isnan(degrees)) << degrees;
    }
    else
    {
        EXPECT_NEAR(degrees, GetParam().degrees, 0.005);
    }
    EXPECT_TRUE(trace().empty()) << "no bus traffic";
}

// A count is 2 mV. 500 counts are 1 V and 412 are 0.824 V, close to 25 degrees. 1649 counts are
// 3.298 V, the last step below the supply, and still give a number; one count more does not.
INSTANTIATE_TEST_SUITE_P(Counts, NimboJasperTemperature,
                         testing::Values(TemperatureCase{"OneVolt", 500, 19.14},
                                         TemperatureCase{"NearlyTwentyFive", 412, 25.04},
                                         TemperatureCase{"JustBelowTheSupply", 1649, -91.58},
                                         TemperatureCase{"TheSupply", 1650, NAN},
                                         TemperatureCase{"BeyondTheSupply", 4000, NAN}),
                         [](const testing::TestParamInfo<TemperatureCase>& param) { return param.param.name; });

class NimboJasperFreezing : public NimboJasper
{
protected:
    NimboJasperFreezing() : NimboJasper(R"(, "inputs": { "temperature": -100 })") {}
};

// 1649 counts already stand for -91.58 degrees, so -100 reads as 1650, the first count without a
// temperature. The conversion still returns 0, so a caller has to test the value itself.
TEST_F(NimboJasperFreezing, ABoardTooColdForTheDividerShowsNotANumber)
{
    ASSERT_EQ(NimboJasperGetReadings(&ctrl), 0);
    ASSERT_EQ(NimboJasperRawToEng(&ctrl), 0);
    EXPECT_EQ(ctrl.readings.rawReading[NM_JASPER_MEASURE_BRD_TEMP], 1650);
    EXPECT_TRUE(std::isnan(ctrl.readings.engReading[NM_JASPER_MEASURE_BRD_TEMP]));
}

TEST_F(NimboJasper, AFailedReadingsTransferLeavesThemZero)
{
    // The first rule fails the transfer with an error, which the driver passes on. The second
    // names none and cuts the read short, which the driver reports as EIO. Each applies once, so
    // the second round meets only its own fault.
    for (const auto& fault : {nimbosim::FaultRule{.op = std::string("read"), .reg = 32, .error = EREMOTEIO, .times = 1},
                              nimbosim::FaultRule{.op = std::string("read"), .reg = 32, .times = 1}})
    {
        std::memset(&ctrl.readings, 0x5A, sizeof(ctrl.readings));
        rack().addFault(fault);
        EXPECT_EQ(NimboJasperGetReadings(&ctrl), fault.isShort() ? EIO : EREMOTEIO);
        const NimboJasperReadings_t zero{};
        EXPECT_EQ(std::memcmp(&ctrl.readings, &zero, sizeof(zero)), 0);
    }
}

// --- Register writes --------------------------------------------------------------

struct WriteCase
{
    const char* name;
    std::function<int_t(const NimboJasperCtrl_t*)> write;
    std::string line;                  // the transfer's trace line
    // Fields not named in a case stay at their defaults. Each test starts on a fresh board, so a
    // write that touched another setting as well would show up here.
    nimbosim::JasperSettings running;  // the board's running settings afterwards
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class NimboJasperWrite : public NimboJasper, public testing::WithParamInterface<WriteCase>
{
};

TEST_P(NimboJasperWrite, SendsTheRegistersBytes)
{
    const auto& c = GetParam();
    // Taken before the write and compared after it. The Save case passes as well, since nothing
    // was changed on its board and saving leaves the store as it was.
    const auto stored = board().stored;
    EXPECT_EQ(c.write(&ctrl), 0);
    EXPECT_EQ(trace(), jasperTransaction(c.line));
    EXPECT_EQ(board().running.settings, c.running);
    EXPECT_EQ(board().stored, stored) << "only the save command stores";
}

// Delays go out as two 32-bit values, low byte first: 600 is 0x258, sent as 58 02 00 00. The V2
// flags make one byte, the first flag bit 0 and the second bit 1, so (1, 1) gives 03 and (255, 1)
// gives 02. The fan value 5 goes out unchanged. A line ending in "[]" marks a command without
// data, and dataWrites() picks by that ending.
const WriteCase kWrites[] = {
    {"FanAsGiven", [](auto p) { return NimboJasperSetFanState(p, 5); }, "i2c-1 0x12 write 33 [05]", {.fan = 5}},
    {"Delays", [](auto p) { return NimboJasperSetPowerOnOff(p, 30, 600); },
     "i2c-1 0x12 write 34 [1E 00 00 00 58 02 00 00]", {.onDelay = 30, .offDelay = 600}},
    {"LongestDelays", [](auto p) { return NimboJasperSetPowerOnOff(p, 0xFFFFFFFF, 0x01020304); },
     "i2c-1 0x12 write 34 [FF FF FF FF 04 03 02 01]", {.onDelay = 0xFFFFFFFF, .offDelay = 0x01020304}},
    // A flag counts only when it is exactly 1.
    {"V2OnSecondFlagTwo", [](auto p) { return NimboJasperSetV2(p, 1, 2); }, "i2c-1 0x12 write 35 [01]",
     {.v2Control = 1}},
    {"V2BothOn", [](auto p) { return NimboJasperSetV2(p, 1, 1); }, "i2c-1 0x12 write 35 [03]", {.v2Control = 3}},
    {"V1GreaterThanV2Only", [](auto p) { return NimboJasperSetV2(p, 255, 1); }, "i2c-1 0x12 write 35 [02]",
     {.v2Control = 2}},
    {"Watchdog", [](auto p) { return NimboJasperSetWatchdog(p, 10, 3); }, "i2c-1 0x12 write 36 [0A 03]",
     {.watchdog = {10, 3}}},
    {"WatchdogReset", NimboJasperWatchdogReset, "i2c-1 0x12 write 37 []", {}},
    {"GpioPins", [](auto p) { return NimboJasperSetGpioPins(p, 0x91, 5, 6, 0x97, 0x0C, 0x1A); },
     "i2c-1 0x12 write 38 [91 05 06 97 0C 1A]", {.gpio = {0x91, 5, 6, 0x97, 0x0C, 0x1A}}},
    {"Save", NimboJasperSaveSettings, "i2c-1 0x12 write 39 []", {}},
};

std::string writeName(const testing::TestParamInfo<WriteCase>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Registers, NimboJasperWrite, testing::ValuesIn(kWrites), writeName);

// A type of its own makes this a separate suite, so it can run on the writes with data alone while
// its parent runs on all of them.
class NimboJasperShortWrite : public NimboJasperWrite
{
};

// A transfer cut one byte short reaches the board with the wrong length: it
// does not acknowledge it and keeps what it had.
TEST_P(NimboJasperShortWrite, AWriteOfTheWrongLengthIsNotAcknowledged)
{
    const auto before = board();
    // The rule names no register, so it fits whichever one the case writes; error 0 means cut
    // short, not failed. The result is EREMOTEIO because the board refuses the transfer, unlike a
    // short read, which the driver itself turns into EIO.
    rack().addFault({.op = std::string("write"), .error = 0});
    EXPECT_EQ(GetParam().write(&ctrl), EREMOTEIO);
    EXPECT_EQ(board(), before);
}

// The writes that carry data bytes: a bare command cannot be cut short.
std::vector<WriteCase> dataWrites()
{
    std::vector<WriteCase> writes;
    std::copy_if(std::begin(kWrites), std::end(kWrites), std::back_inserter(writes),
                 [](const WriteCase& c) { return !c.line.ends_with("[]"); });
    return writes;
}

INSTANTIATE_TEST_SUITE_P(Registers, NimboJasperShortWrite, testing::ValuesIn(dataWrites()), writeName);

TEST_F(NimboJasper, GpioPinsComeBackAsTheBoardHoldsThem)
{
    ASSERT_EQ(NimboJasperSetGpioPins(&ctrl, 0x86, 5, 6, 0x91, 0x0C, 0x9A), 0);
    std::array<uint8_t, 6> pins{};
    ASSERT_EQ(NimboJasperGetGpioPins(&ctrl, &pins[0], &pins[1], &pins[2], &pins[3], &pins[4], &pins[5]), 0);
    EXPECT_EQ(pins, (std::array<uint8_t, 6>{0x86, 5, 6, 0x91, 0x0C, 0x9A}));
    EXPECT_EQ(trace().at(6), "i2c-1 0x12 read 38 #6 [86 05 06 91 0C 9A]");
}

// The first three pins are cleared before the transfer, the others keep
// what they held; a short read is a failure.
TEST_F(NimboJasper, AFailedGpioReadClearsTheFirstThreePins)
{
    // The board holds 1 to 6 and the variables start at 9, so a 0 can only come from the driver's
    // clearing, and a 9 that remains shows a pin left alone.
    ASSERT_EQ(NimboJasperSetGpioPins(&ctrl, 1, 2, 3, 4, 5, 6), 0);
    for (const auto& fault : {nimbosim::FaultRule{.op = std::string("read"), .reg = 38, .error = EIO, .times = 1},
                              nimbosim::FaultRule{.op = std::string("read"), .reg = 38, .times = 1}})
    {
        rack().addFault(fault);
        std::array<uint8_t, 6> pins = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(NimboJasperGetGpioPins(&ctrl, &pins[0], &pins[1], &pins[2], &pins[3], &pins[4], &pins[5]), EIO);
        EXPECT_EQ(pins, (std::array<uint8_t, 6>{0, 0, 0, 9, 9, 9}));
    }
    uint8_t pin = 0;
    // One missing pointer among the six is enough for a refusal.
    EXPECT_EQ(NimboJasperGetGpioPins(&ctrl, &pin, &pin, &pin, nullptr, &pin, &pin), EIO);
}

// --- Calibrations -----------------------------------------------------------------

TEST(NimboJasperDefaults, AreTheBoardsFactoryBitPatterns)
{
    // Pairs of zero and span, compared as bits because the board stores these exact patterns and a
    // tolerance would hide a rounding difference. 0x3D6D9168 is 0.058, 0xC2E10000 is -112.5,
    // 0x3BA3D70A is 0.005 and 0x3F800000 is 1.
    const std::array<std::pair<uint32_t, uint32_t>, 6> bits = {
        {{0, 0x3D6D9168}, {0, 0x3D6D9168}, {0, 0x3D6D9168}, {0, 0x3BB64812}, {0xC2E10000, 0x3BA3D70A}, {0, 0x3F800000}}};
    for (uint8_t number = 0; number < 6; ++number)
    {
        NimboAnlCalib_t calib{1, 7.0F, 7.0F};
        ASSERT_EQ(NimboJasperGetDefaultCalibration(number, &calib), 0);
        EXPECT_EQ(calib.setFlg, 0u);
        EXPECT_EQ(std::bit_cast<uint32_t>(calib.zero), bits[number].first) << "calibration " << int{number};
        EXPECT_EQ(std::bit_cast<uint32_t>(calib.span), bits[number].second) << "calibration " << int{number};
    }
    NimboAnlCalib_t calib{};
    EXPECT_EQ(NimboJasperGetDefaultCalibration(6, &calib), EINVAL);
}

// The set bits 18 are 2 + 16, bits 1 and 4, and match the two entries with values. Entries or
// fields left out keep the factory values.
class NimboJasperCalibrated : public NimboJasper
{
protected:
    // Calibrations 1 and 4 set by a user.
    NimboJasperCalibrated()
        : NimboJasper(R"(, "stored": { "calibrationSetBits": 18,
              "calibrations": [ {}, { "span": 0.06 }, {}, {}, { "zero": -110, "span": 0.0051 }, {} ] })")
    {
    }
};

TEST_F(NimboJasperCalibrated, LoadsTheBoardsCalibrationsAndClearsTheRest)
{
    std::memset(&ctrl.calibrations, 0x5A, sizeof(ctrl.calibrations));
    ASSERT_EQ(NimboJasperGetCalibrations(&ctrl), 0);
    const NimboAnlCalib_t* table = ctrl.calibrations.calibration;
    EXPECT_EQ(table[0].setFlg, 0u);
    EXPECT_EQ(table[0].span, 0.058F);
    EXPECT_EQ(table[1].setFlg, 1u);
    EXPECT_EQ(table[1].span, 0.06F);
    EXPECT_EQ(table[4].setFlg, 1u);
    EXPECT_EQ(table[4].zero, -110.0F);
    // The table has room for 16 calibrations but this board has six; the rest must not keep the
    // pattern written above.
    for (int number = 6; number < 16; ++number)
    {
        EXPECT_EQ(table[number].setFlg, 0u);
        EXPECT_EQ(table[number].zero, 0.0F);
        EXPECT_EQ(table[number].span, 0.0F);
    }
    EXPECT_EQ(ctrl.calibrationsLoadedFlg, 0u) << "loading does not set it";
    EXPECT_EQ(trace().size(), 6u * 8) << "a select and a read for each of the six";
}

// Entries read before the failure hold the board's values, the failed one
// and those after it the defaults.
TEST_F(NimboJasperCalibrated, ALoadStopsAtTheFirstFailure)
{
    // Loading selects each calibration by a write to register 22. Two selects pass, so the third,
    // for calibration 2, is the one that fails.
    rack().addFault({.op = std::string("write"), .reg = 22, .error = EREMOTEIO, .skip = 2, .times = 1});
    EXPECT_EQ(NimboJasperGetCalibrations(&ctrl), EREMOTEIO);
    const NimboAnlCalib_t* table = ctrl.calibrations.calibration;
    EXPECT_EQ(table[1].span, 0.06F);
    EXPECT_EQ(table[2].span, 0.058F);
    // The board does hold a user's calibration 4, but the load never got there, so the record
    // shows the default in its place.
    EXPECT_EQ(table[4].setFlg, 0u);
    EXPECT_EQ(table[4].zero, -112.5F);
}

TEST_F(NimboJasperCalibrated, SetAndDefaultChangeTheBoardsStore)
{
    ASSERT_EQ(NimboJasperSetCalibration(&ctrl, 2, 1.5F, 0.0575F), 0);
    EXPECT_EQ(ctrl.calibrationsLoadedFlg, 0u);
    auto store = board().stored.calibrations;
    // Setting calibration 2 adds bit 2 to the 18 already there and leaves the user's other two
    // alone.
    EXPECT_EQ(store.setBits, 18u | 4u);
    EXPECT_EQ(store.values[2], (nimbosim::Calibration{std::bit_cast<uint32_t>(1.5F), std::bit_cast<uint32_t>(0.0575F)}));
    EXPECT_EQ(ctrl.calibrations.calibration[2].setFlg, 1u);

    ASSERT_EQ(NimboJasperDefaultCalibration(&ctrl, 4), 0);
    // Going back to a default sets this flag, whereas setting or loading calibrations leaves it as
    // it was.
    EXPECT_EQ(ctrl.calibrationsLoadedFlg, 1u);
    store = board().stored.calibrations;
    // Bit 4 is gone, 18 + 4 - 16 = 6, and the store now holds the factory patterns for calibration
    // 4. The record follows the board in the checks below.
    EXPECT_EQ(store.setBits, 2u | 4u);
    EXPECT_EQ(store.values[4], (nimbosim::Calibration{0xC2E10000, 0x3BA3D70A}));
    EXPECT_EQ(ctrl.calibrations.calibration[4].setFlg, 0u);
    EXPECT_EQ(ctrl.calibrations.calibration[4].zero, -112.5F);
}

TEST_F(NimboJasper, CalibrationNumbersAboveFiveAreRefusedWithoutTheBus)
{
    EXPECT_EQ(NimboJasperDefaultCalibration(&ctrl, 6), EINVAL);
    EXPECT_EQ(NimboJasperSetCalibration(&ctrl, 6, 0.0F, 1.0F), EINVAL);
    EXPECT_EQ(NimboJasperDefaultCalibration(&ctrl, 255), EINVAL);
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(ctrl.calibrationsLoadedFlg, 0u);
}

// --- The watchdog, restarts and power cycles ------------------------------------------

TEST_F(NimboJasper, TheWatchdogCountsAPowerCycleWhenNotResetInTime)
{
    // The time limit is 2 s. The reset at 1.5 s moves the end to 3.5 s, so the reading at 3.0 s
    // still counts nothing although more than 2 s have passed since the start. At exactly 3.5 s
    // the limit is reached; the reading in between has not extended it.
    ASSERT_EQ(NimboJasperSetWatchdog(&ctrl, 2, 1), 0);
    rack().advanceClock(1500ms);
    ASSERT_EQ(NimboJasperWatchdogReset(&ctrl), 0);
    rack().advanceClock(1500ms);
    ASSERT_EQ(NimboJasperGetReadings(&ctrl), 0);
    EXPECT_EQ(ctrl.readings.powerCycles, 0);

    rack().advanceClock(500ms);
    ASSERT_EQ(NimboJasperGetReadings(&ctrl), 0);
    EXPECT_EQ(ctrl.readings.powerCycles, 1);
    EXPECT_EQ(ctrl.readings.powerCyclesWdog, 1);
    rack().powerCycle();
    ASSERT_EQ(NimboJasperGetReadings(&ctrl), 0);
    EXPECT_EQ(ctrl.readings.powerCyclesWdog, 1) << "the board keeps its counters";
}

// Set, saved, set again: the program's restart finds what the board runs
// with, a power cycle what it saved.
TEST_F(NimboJasper, RunningSettingsLastUntilAPowerCycleSavedOnesBeyond)
{
    std::array<uint8_t, 6> pins{};
    // Uses EXPECT because ASSERT cannot return from a lambda that yields a value. It returns a
    // copy, so each comparison sees its own read.
    const auto getPins = [&] {
        EXPECT_EQ(NimboJasperGetGpioPins(&ctrl, &pins[0], &pins[1], &pins[2], &pins[3], &pins[4], &pins[5]), 0);
        return pins;
    };
    ASSERT_EQ(NimboJasperSetGpioPins(&ctrl, 1, 2, 3, 4, 5, 6), 0);
    ASSERT_EQ(NimboJasperSetFanState(&ctrl, 1), 0);
    // The save has to stand between the two rounds of settings: it makes the stored values (1 to
    // 6, fan 1) differ from the running ones (7 to 12, fan 0), so the checks can tell which set
    // came back.
    ASSERT_EQ(NimboJasperSaveSettings(&ctrl), 0);
    ASSERT_EQ(NimboJasperSetGpioPins(&ctrl, 7, 8, 9, 10, 11, 12), 0);
    ASSERT_EQ(NimboJasperSetFanState(&ctrl, 0), 0);

    // The running settings pass through the rack's JSON here, so this also checks that they are
    // written out and read in again.
    restart();
    EXPECT_EQ(getPins(), (std::array<uint8_t, 6>{7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(board().running.settings.fan, 0);

    // Only the board loses its running state; the driver's record stays constructed and works on
    // without another construction.
    rack().powerCycle();
    EXPECT_EQ(getPins(), (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(board().running.settings.fan, 1);
}
}  // namespace
