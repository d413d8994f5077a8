// The OPAL driver against OPAL boards of the rack: the type check, the ADC
// frame decoded into raw readings and engineering values (the rack's input
// voltages shown back), the DAC frames and the outputs they load, the
// timed-sampling record, the settings registers, the calibrations, a
// conversion started on a Pi GPIO, and the readings handed over whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Boards/Board.h"
#include "Boards/Types/Opal.h"
#include "Kernel/Faults.h"
#include "NimboGpio.h"
#include "NimboInfo.h"
#include "NimboOpal.h"
#include "RackBinding.h"

using nimbotest::BoundRack;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace
{
using namespace std::chrono_literals;

// Matches id 0 on bus 1; the construction test finds ids 0 to 3 at 0x10 to 0x13, so the address is
// 0x10 plus the id.
constexpr uint16_t opalAddress = 0x10;

// An OPAL at id 0 on a Pi 3 B, with the keys given.
std::string opalRack(const std::string& keys = "")
{
    // The keys are pasted straight after the type, inside the board's object, so a non-empty
    // string has to start with a comma to keep the JSON valid.
    return R"({ "host": { "revision": "a02082" }, "boards": [ { "bus": 1, "id": 0, "type": "OPAL" )" + keys +
           " } ] }";
}

// One I2C transaction of the driver: open, select, the transfer, close.
std::vector<std::string> opalTransaction(const std::string& transfer)
{
    return {"i2c-1 open", "i2c-1 slave 0x10", transfer, "i2c-1 close"};
}

// Sixteen zero bytes are clocked out only to clock sixteen bytes in: eight readings of two bytes,
// high byte first.
std::string adcFrame(const std::string& received)
{
    return "spidev0.0 cs0 sub0 [00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00] [" + received + "] i2c-1 id 0 CE0";
}

std::string dacFrame(const std::string& sent) { return "spidev0.1 cs1 sub0 " + sent + " [FF FF FF] i2c-1 id 0 CE1"; }

// Arms a fault for one transfer on the device, after letting `skip` matching transfers through. An
// error of 0 does not mean success: the transfer then comes back one byte short, which the driver
// has to notice for itself.
nimbosim::FaultRule transferFault(const char* device, int error, unsigned skip = 0)
{
    return {.device = std::string(device), .op = std::string("transfer"), .error = error, .skip = skip, .times = 1};
}

// Gives each test a rack with one OPAL, two open SPI channels (ADC on channel 0, DAC on channel 1)
// and a driver record bound to both. A test drives the record, then checks the bus through trace()
// and the board's side through board().
class NimboOpal : public testing::Test
{
protected:
    // The checks are EXPECT and not ASSERT because ASSERT returns from its function, which a
    // constructor does not allow. A setup failure is therefore reported but the test body still
    // runs.
    explicit NimboOpal(const std::string& keys = "")
    {
        // With the manual clock a conversion finishes only when a test advances the time, so the
        // traces do not depend on how fast the machine runs.
        bound = std::make_unique<BoundRack>(opalRack(keys), nimbosim::Rack::Options{.manualClock = true});
        for (auto* pSpi : {&adc, &dac})
        {
            EXPECT_EQ(NimboSpiConstruct(pSpi, NIMBO_SPI_BUS_0, 1, nullptr), 0);
        }
        EXPECT_EQ(NimboSpiOpen(&adc, NIMBO_SPI_CHAN_0, 10000000, 0), 0);
        EXPECT_EQ(NimboSpiOpen(&dac, NIMBO_SPI_CHAN_1, 10000000, 0), 0);
        EXPECT_EQ(NimboOpalConstruct(&ctrl, 1, opalAddress), 0);
        EXPECT_EQ(NimboOpalInitialise(&ctrl, &adc, &dac), 0);
        // Drops the lines of the setup, so that a test's first trace() holds only what the test
        // itself caused.
        rack().clearTrace();
    }
    ~NimboOpal() override
    {
        // The channels are closed in the destructor's body, before the members go, so the rack
        // they were opened on still exists.
        NimboSpiDestroy(&adc);
        NimboSpiDestroy(&dac);
    }

    nimbosim::Rack& rack() { return bound->rack(); }
    // Reading the trace also empties it: each call returns just the lines since the last one. Keep
    // the result in a variable when it needs more than one check.
    std::vector<std::string> trace()
    {
        auto lines = bound->trace();
        rack().clearTrace();
        return lines;
    }
    // Returns a copy of the board's state at this moment; call it again after a driver call to see
    // the change.
    nimbosim::OpalState board() { return rack().board(1, 0).parts.get<nimbosim::OpalState>(); }
    // A conversion started by the ADC's own input, and its time passed.
    void convert()
    {
        // The start input is taken low and then high because the rising edge is what starts a
        // conversion; setting it high alone would do nothing if it was high already.
        rack().withBoardModel(1, 0, [](nimbosim::Board& b) {
            auto& parts = dynamic_cast<nimbosim::OpalParts&>(*b.parts());
            parts.conversionStart(false);
            parts.conversionStart(true);
        });
        // One millisecond is far longer than the 4150 ns after which the GPIO test sees its
        // conversion done, so the results are ready to read afterwards.
        rack().advanceClock(1ms);
        rack().clearTrace();
    }

    // Declared first and so destroyed last, after the records that were used on this rack.
    std::unique_ptr<BoundRack> bound;
    NimboSpiCtrl_t adc{};
    NimboSpiCtrl_t dac{};
    NimboOpalCtrl_t ctrl{};
};

// --- Construction -------------------------------------------------------------------

TEST(NimboOpalConstruct, AcceptsAnOpalWithOrWithoutItsSlaveOnly)
{
    // Type 131 is accepted like "OPAL", while GARNET and 133 answer but are refused with ENODEV.
    // Nothing sits at 0x14, so there the bus error itself, EREMOTEIO, comes back.
    BoundRack bound(R"({ "boards": [ { "bus": 1, "id": 0, "type": "OPAL" }, { "bus": 1, "id": 1, "type": 131 },
        { "bus": 1, "id": 2, "type": "GARNET" }, { "bus": 1, "id": 3, "type": 133 } ] })");
    struct Case
    {
        uint16_t address;
        int_t error;
    };
    // Neither opened nor constructed: only its address matters here, to see which pointer the
    // record keeps.
    NimboSpiCtrl_t spi{};
    for (const Case c : {Case{0x10, 0}, Case{0x11, 0}, Case{0x12, ENODEV}, Case{0x13, ENODEV}, Case{0x14, EREMOTEIO}})
    {
        NimboOpalCtrl_t ctrl;
        // Filling the record with a non-zero pattern first proves that the constructor clears it,
        // on failure too; a record that started as zeros would pass without any clearing.
        std::memset(&ctrl, 0x5A, sizeof(ctrl));
        EXPECT_EQ(NimboOpalConstruct(&ctrl, 1, c.address), c.error) << "address " << c.address;
        EXPECT_EQ(ctrl.constructedFlg, c.error == 0 ? 1u : 0u);
        EXPECT_EQ(ctrl.i2cAddress, c.address);
        EXPECT_EQ(ctrl.calibrationsLoadedFlg, 0u) << "the whole record is cleared";
        EXPECT_EQ(ctrl.pSpiAdc, nullptr);
        EXPECT_EQ(ctrl.readings.rawReading[7], 0);
        // Initialise stores both channel pointers before it reports the unconstructed record, so
        // EIO here does not mean the record was left untouched.
        EXPECT_EQ(NimboOpalInitialise(&ctrl, &spi, &spi), c.error == 0 ? 0 : EIO);
        EXPECT_EQ(ctrl.pSpiDac, &spi) << "the channels are kept either way";
    }
    EXPECT_EQ(NimboOpalConstruct(nullptr, 1, opalAddress), EIO);
    EXPECT_EQ(NimboOpalInitialise(nullptr, &spi, &spi), EIO);
}

// Every operation on a record it cannot use: EIO, and nothing on the bus.
TEST(NimboOpalUnusable, EveryOperationRefusesWithoutTheBus)
{
    BoundRack bound(opalRack());
    // Three records that each lack one thing: the constructed flag, the I2C address, or the SPI
    // channels. The flag is set by hand in the last two so that the check under test is the one
    // that refuses.
    NimboOpalCtrl_t notConstructed{};
    notConstructed.i2cAddress = opalAddress;
    notConstructed.i2cChannel = 1;
    NimboOpalCtrl_t noAddress = notConstructed;
    noAddress.constructedFlg = 1;
    noAddress.i2cAddress = 0;
    NimboOpalCtrl_t noChannels = notConstructed;
    noChannels.constructedFlg = 1;
    NimboBcRange_t range = NMBC_RNG_10V;
    uint8_t byte = 0;
    // Operations that go over I2C, which need a constructed record and an address. They are not
    // tried with noChannels, whose address is valid and whose calls could reach the bus.
    const std::vector<std::function<int_t(NimboOpalCtrl_t*)>> i2c = {
        NimboOpalGetCalibrations,
        [](auto p) { return NimboOpalDefaultCalibration(p, 0); },
        [](auto p) { return NimboOpalSetCalibration(p, 0, 0.0F, 1.0F); },
        [&](auto p) { return NimboOpalGetAdcConvstSource(p, &byte); },
        [](auto p) { return NimboOpalSetAdcConvstSource(p, 1); },
        [&](auto p) { return NimboOpalGetAdcOsBits(p, &byte); },
        [](auto p) { return NimboOpalSetAdcOsBits(p, 1); },
        [&](auto p) { return NimboOpalGetAdcRange(p, &range); },
        [](auto p) { return NimboOpalSetAdcRange(p, NMBC_RNG_10V); },
        [&](auto p) { return NimboOpalGetDacRange(p, &range); },
        [](auto p) { return NimboOpalSetDacRange(p, NMBC_RNG_10V); },
        [](auto p) { return NimboOpalGetTimedAdc(p, nullptr, nullptr); },
        [](auto p) { return NimboOpalSetTimedAdc(p, 16, NIMBO_GPIO_PIN_NONE); },
        [](auto p) { return NimboOpalSetAdcRunStop(p, 1); },
        [](auto p) { return NimboOpalSetSamplingMode(p, NMAD_ADC_START, nullptr, NIMBO_GPIO_PIN_NONE); },
        NimboOpalSaveSettings,
    };
    // Operations that go over SPI, which need the channel pointers; they are tried with noChannels
    // in place of noAddress.
    const std::vector<std::function<int_t(NimboOpalCtrl_t*)>> spi = {
        NimboOpalAdcRead,
        [](auto p) { return NimboOpalSetDacLoadA(p, 1); },
        [](auto p) { return NimboOpalSetDacLoadB(p, 1); },
        [](auto p) { return NimboOpalSetDacLoadAB(p, 1, 1); },
    };
    for (NimboOpalCtrl_t* pCtrl : std::initializer_list<NimboOpalCtrl_t*>{nullptr, &notConstructed, &noAddress})
    {
        for (std::size_t index = 0; index < i2c.size(); ++index)
        {
            EXPECT_EQ(i2c[index](pCtrl), EIO) << "I2C operation " << index;
        }
    }
    for (NimboOpalCtrl_t* pCtrl : std::initializer_list<NimboOpalCtrl_t*>{nullptr, &notConstructed, &noChannels})
    {
        for (std::size_t index = 0; index < spi.size(); ++index)
        {
            EXPECT_EQ(spi[index](pCtrl), EIO) << "SPI operation " << index;
        }
        // The conversion to engineering values works on the record alone and needs no channel.
        // With noChannels it passes the constructed check and stops at the missing calibrations,
        // hence EINVAL and not EIO.
        EXPECT_EQ(NimboOpalAdcToEng(pCtrl), pCtrl == &noChannels ? EINVAL : EIO);
    }
    // The variable started as 10 V, so finding 5 V shows that the getters reset their output even
    // when they refuse the record.
    EXPECT_EQ(range, NMBC_RNG_5V) << "cleared before the check";
    EXPECT_TRUE(bound.trace().empty());
}

// --- The ADC ------------------------------------------------------------------------

class NimboOpalExample : public NimboOpal
{
protected:
    // The inputs whose codes are the frame 80 00 7F FF 00 00 FF FF, then
    // zeros.
    NimboOpalExample() { setInputs({-5.0, 5.0, 0.0, -5.0 / 32768}); }

    // Sets the first inputs to the given volts and the others to 0, then runs a conversion, since
    // the ADC hands out converted results and not the live inputs. The copy is unchecked: pass no
    // more values than the board has inputs.
    void setInputs(const std::vector<double>& volts)
    {
        rack().updateBoard(1, 0, [&](nimbosim::BoardState& b) {
            auto& adcInputs = b.parts.get<nimbosim::OpalState>().inputs.adc;
            adcInputs.fill(0.0);
            std::copy(volts.begin(), volts.end(), adcInputs.begin());
        });
        convert();
    }
};

// Each pair of bytes is a signed 16-bit number, high byte first: 80 00 is -32768, 7F FF is 32767
// and FF FF is -1. An input of 5.0 V would be count 32768, one too many, so it reads as 32767.
TEST_F(NimboOpalExample, TheFrameDecodesIntoSignedReadingsAndVolts)
{
    ASSERT_EQ(NimboOpalAdcRead(&ctrl), 0);
    EXPECT_THAT(trace(), ElementsAre(adcFrame("80 00 7F FF 00 00 FF FF 00 00 00 00 00 00 00 00"),
                                     "board 1/0 ADC read [-32768 32767 0 -1 0 0 0 0]"));
    EXPECT_THAT(ctrl.readings.rawReading, ElementsAre(-32768, 32767, 0, -1, 0, 0, 0, 0));

    // Reading raw values needs no calibrations but scaling them does, so NimboOpalGetCalibrations
    // has to come before NimboOpalAdcToEng.
    EXPECT_EQ(NimboOpalAdcToEng(&ctrl), EINVAL) << "no calibrations loaded yet";
    ASSERT_EQ(NimboOpalGetCalibrations(&ctrl), 0);
    ASSERT_EQ(NimboOpalAdcToEng(&ctrl), 0);
    // The default calibration is zero 0 and span 5/32768 volts a count, so -1 becomes
    // -0.000152587890625. Exact comparison is possible because the divisor is a power of two.
    EXPECT_THAT(ctrl.readings.engReading,
                ElementsAre(-5.0, 32767 * 5.0 / 32768, 0.0, -0.000152587890625, 0.0, 0.0, 0.0, 0.0));
}

TEST_F(NimboOpalExample, AFrameOfAnotherLengthIsAFailureAndLeavesTheReadings)
{
    // A frame one byte short, and one that fails.
    for (const int error : {0, ETIMEDOUT})
    {
        // 77 occurs nowhere in the example frame, so any reading the driver stored from a failed
        // transfer would show.
        std::fill(std::begin(ctrl.readings.rawReading), std::end(ctrl.readings.rawReading), 77);
        rack().addFault(transferFault("spidev0.0", error));
        // A transfer's own error is passed on unchanged; a short frame carries no error code, so
        // the driver turns it into EIO.
        EXPECT_EQ(NimboOpalAdcRead(&ctrl), error == 0 ? EIO : error);
        EXPECT_THAT(ctrl.readings.rawReading, testing::Each(77));
    }
}

// What the rack's inputs are, the program shows, within half a count.
TEST_F(NimboOpalExample, EngineeringValuesAreTheRacksInputs)
{
    const std::vector<double> volts = {1.0, -1.0, 2.5, -2.5, 4.9, -4.9, 0.123, 3.3};
    setInputs(volts);
    ASSERT_EQ(NimboOpalGetCalibrations(&ctrl), 0);
    ASSERT_EQ(NimboOpalAdcRead(&ctrl), 0);
    ASSERT_EQ(NimboOpalAdcToEng(&ctrl), 0);
    for (std::size_t i = 0; i < volts.size(); ++i)
    {
        // One count is 5/32768 V, so 2.5/32768 is half a count, the most that rounding can cost.
        // For instance 1.0 V is 6553.6 counts; read as 6554 it comes back as about 1.000061 V.
        EXPECT_NEAR(ctrl.readings.engReading[i], volts[i], 2.5 / 32768) << "input " << i;
    }
}

// --- The DAC ------------------------------------------------------------------------

TEST_F(NimboOpal, DacFramesLoadOneOutputOrBothAtTheSecondFrame)
{
    // The first byte is the command and the next two are the value, high byte first: 24 writes
    // output B and loads it, and output A stays at 0.
    ASSERT_EQ(NimboOpalSetDacLoadB(&ctrl, 0x1234), 0);
    EXPECT_EQ(trace().front(), dacFrame("[24 12 34]"));
    EXPECT_EQ(board().running.dac[1].output, 0x1234);
    EXPECT_EQ(board().running.dac[0].output, 0);

    // 0x12345 less 65536 is 0x2345. The surplus bit must not spill into the command byte, which
    // stays 10 for output A.
    ASSERT_EQ(NimboOpalSetDacLoadA(&ctrl, 0x12345), 0) << "taken modulo 65536";
    EXPECT_EQ(trace().front(), dacFrame("[10 23 45]"));
    EXPECT_EQ(board().running.dac[0].output, 0x2345);
    EXPECT_EQ(board().running.dac[1].output, 0x1234);

    // Two frames are sent: 00 puts the value in buffer A without touching an output, then 34
    // writes B and loads both, so the outputs change together.
    ASSERT_EQ(NimboOpalSetDacLoadAB(&ctrl, 0xFFFF, 0), 0);
    const auto lines = trace();
    EXPECT_THAT(lines, testing::Contains(dacFrame("[00 FF FF]")));
    EXPECT_THAT(lines, testing::Contains(dacFrame("[34 00 00]")));
    EXPECT_EQ(board().running.dac[0].output, 0xFFFF);
    EXPECT_EQ(board().running.dac[1].output, 0);
}

// The first frame of both only fills buffer A; a failed second frame leaves
// both outputs as they were.
TEST_F(NimboOpal, AFailedSecondFrameLoadsNeitherOutput)
{
    // Skipping one transfer lets the frame for A through and fails the one for B.
    rack().addFault(transferFault("spidev0.1", ETIMEDOUT, 1));
    EXPECT_EQ(NimboOpalSetDacLoadAB(&ctrl, 0x4000, 0x8000), ETIMEDOUT);
    const auto dacState = board().running.dac;
    EXPECT_EQ(dacState[0].buffer, 0x4000);
    EXPECT_EQ(dacState[0].output, 0);
    EXPECT_EQ(dacState[1].output, 0);

    // Now the first frame fails, and the driver must stop there: a second frame would load both
    // outputs from a stale buffer A.
    rack().addFault(transferFault("spidev0.1", EIO));
    EXPECT_EQ(NimboOpalSetDacLoadAB(&ctrl, 1, 2), EIO);
    EXPECT_THAT(trace(), testing::Not(testing::Contains(testing::HasSubstr("[34 00 02]")))) << "no second frame";
    // Error 0 gives the short frame, reported as EIO just as for the ADC.
    rack().addFault(transferFault("spidev0.1", 0));
    EXPECT_EQ(NimboOpalSetDacLoadA(&ctrl, 1), EIO) << "a frame one byte short";
    EXPECT_EQ(board().running.dac[0].output, 0);
}

// --- Settings -----------------------------------------------------------------------

struct TimedCase
{
    // Also becomes the suffix of the test's name, so it may hold only letters, digits and
    // underscores, and must be unique in its suite.
    const char* name;
    uint32_t interval;
    NimboGpioPin_t pin;
    int_t error;
    // Four bytes: the count, low byte first, then the prescaler and the pin. The interval is 2 x
    // prescaler x count, so [00 80 02 0D] is 2 x 2 x 32768 = 131072 on pin 13.
    std::string record;    // the bytes written to register 38
    uint32_t readBack = 0;  // the interval read back
};

// GoogleTest calls this to show the case in its messages, in place of a dump of the structure's
// bytes.
void PrintTo(const TimedCase& c, std::ostream* os) { *os << c.name; }

class NimboOpalTimed : public NimboOpal, public testing::WithParamInterface<TimedCase>
{
};

// The smallest prescaler whose count fits 16 bits, the interval rounded down
// to its step.
TEST_P(NimboOpalTimed, TheSmallestPrescalerWhoseCountFits)
{
    const auto& c = GetParam();
    EXPECT_EQ(NimboOpalSetTimedAdc(&ctrl, c.interval, c.pin), c.error);
    // The interval and the pin are checked before the bus is opened, so a refused call leaves the
    // board's old record in force.
    if (c.error != 0)
    {
        EXPECT_TRUE(trace().empty()) << "nothing sent";
        return;
    }
    EXPECT_EQ(trace(), opalTransaction("i2c-1 0x10 write 38 " + c.record));
    uint32_t interval = 0;
    // Starts at a pin that no case uses, so a getter that left it alone would fail the comparison.
    NimboGpioPin_t pin = NIMBO_GPIO_PIN_27;
    ASSERT_EQ(NimboOpalGetTimedAdc(&ctrl, &interval, &pin), 0);
    EXPECT_EQ(interval, c.readBack);
    EXPECT_EQ(pin, c.pin);
}

// The cases sit on both sides of each change of prescaler. 131071 still fits prescaler 1, as half
// of it rounds down to 65535, while 131072 needs 65536 and moves to prescaler 2. 1048561 is
// refused although rounding down would give a count that fits: the limit applies to the interval
// as given.
INSTANTIATE_TEST_SUITE_P(
    Intervals, NimboOpalTimed,
    testing::Values(TimedCase{"Shortest", 16, NIMBO_GPIO_PIN_NONE, 0, "[08 00 01 00]", 16},
                    TimedCase{"OddRoundsDown", 17, NIMBO_GPIO_PIN_5, 0, "[08 00 01 05]", 16},
                    TimedCase{"LongestOfPrescalerOne", 131070, NIMBO_GPIO_PIN_6, 0, "[FF FF 01 06]", 131070},
                    TimedCase{"OneMoreStillFits", 131071, NIMBO_GPIO_PIN_12, 0, "[FF FF 01 0C]", 131070},
                    TimedCase{"PrescalerTwo", 131072, NIMBO_GPIO_PIN_13, 0, "[00 80 02 0D]", 131072},
                    TimedCase{"PrescalerTwoPastItsThreshold", 262143, NIMBO_GPIO_PIN_19, 0, "[FF FF 02 13]", 262140},
                    TimedCase{"LongestOfPrescalerFour", 524280, NIMBO_GPIO_PIN_20, 0, "[FF FF 04 14]", 524280},
                    TimedCase{"PrescalerEight", 524288, NIMBO_GPIO_PIN_21, 0, "[00 80 08 15]", 524288},
                    TimedCase{"Longest", 1048560, NIMBO_GPIO_PIN_25, 0, "[FF FF 08 19]", 1048560},
                    TimedCase{"TooLong", 1048561, NIMBO_GPIO_PIN_NONE, EINVAL, ""},
                    TimedCase{"TooShort", 15, NIMBO_GPIO_PIN_NONE, EINVAL, ""},
                    TimedCase{"NotATimedPin", 1000, NIMBO_GPIO_PIN_7, EINVAL, ""}),
    [](const testing::TestParamInfo<TimedCase>& param) { return param.param.name; });

TEST_F(NimboOpal, GettingTheTimedRecordTakesEitherOutput)
{
    // 1000 is a count of 500 at prescaler 1, with nothing lost to rounding, so the same number
    // must come back.
    ASSERT_EQ(NimboOpalSetTimedAdc(&ctrl, 1000, NIMBO_GPIO_PIN_21), 0);
    NimboGpioPin_t pin = NIMBO_GPIO_PIN_0;
    ASSERT_EQ(NimboOpalGetTimedAdc(&ctrl, nullptr, &pin), 0);
    EXPECT_EQ(pin, NIMBO_GPIO_PIN_21);
    uint32_t interval = 0;
    ASSERT_EQ(NimboOpalGetTimedAdc(&ctrl, &interval, nullptr), 0);
    EXPECT_EQ(interval, 1000u);
    // Both outputs hold good values from the calls before, so the checks below show that a failed
    // read resets them to 0 and to no pin, and does not leave stale values behind.
    rack().addFault({.op = std::string("read"), .reg = 38, .error = EREMOTEIO, .times = 1});
    EXPECT_EQ(NimboOpalGetTimedAdc(&ctrl, &interval, &pin), EREMOTEIO);
    EXPECT_EQ(interval, 0u);
    EXPECT_EQ(pin, NIMBO_GPIO_PIN_NONE);
}

// One call of a setting function with its expected result. A refused call has an empty line,
// meaning not even an open or a select may appear in the trace.
struct SettingCase
{
    const char* name;
    // Takes the record as const: these functions write to the board and keep no copy of the
    // setting in the record.
    std::function<int_t(const NimboOpalCtrl_t*)> call;
    int_t error;
    std::string line;  // the transfer, or nothing for none
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class NimboOpalSettings : public NimboOpal, public testing::WithParamInterface<SettingCase>
{
};

TEST_P(NimboOpalSettings, WriteTheirRegisterOrNothing)
{
    const auto& c = GetParam();
    EXPECT_EQ(c.call(&ctrl), c.error);
    if (c.line.empty())
    {
        EXPECT_TRUE(trace().empty());
    }
    else
    {
        EXPECT_EQ(trace(), opalTransaction(c.line));
    }
}

// The start source takes any byte, 130 going out as 82, while oversampling stops at 6. For the
// ranges only 10 V is sent as 1; another value, even NMBC_RNG_MAX, is sent as 0 and not refused.
// Saving sends register 40 with no data.
INSTANTIATE_TEST_SUITE_P(
    Registers, NimboOpalSettings,
    testing::Values(
        SettingCase{"ConvstAnyByte", [](auto p) { return NimboOpalSetAdcConvstSource(p, 130); }, 0,
                    "i2c-1 0x10 write 33 [82]"},
        SettingCase{"Oversampling", [](auto p) { return NimboOpalSetAdcOsBits(p, 6); }, 0, "i2c-1 0x10 write 35 [06]"},
        SettingCase{"OversamplingSeven", [](auto p) { return NimboOpalSetAdcOsBits(p, 7); }, EINVAL, ""},
        SettingCase{"AdcTenVolts", [](auto p) { return NimboOpalSetAdcRange(p, NMBC_RNG_10V); }, 0,
                    "i2c-1 0x10 write 36 [01]"},
        SettingCase{"AdcOtherRange", [](auto p) { return NimboOpalSetAdcRange(p, NMBC_RNG_MAX); }, 0,
                    "i2c-1 0x10 write 36 [00]"},
        SettingCase{"DacTenVolts", [](auto p) { return NimboOpalSetDacRange(p, NMBC_RNG_10V); }, 0,
                    "i2c-1 0x10 write 37 [01]"},
        SettingCase{"Start", [](auto p) { return NimboOpalSetSamplingMode(p, NMAD_ADC_START, nullptr, NIMBO_GPIO_PIN_NONE); },
                    0, "i2c-1 0x10 write 39 [01]"},
        SettingCase{"Stop", [](auto p) { return NimboOpalSetSamplingMode(p, NMAD_ADC_STOP, nullptr, NIMBO_GPIO_PIN_NONE); },
                    0, "i2c-1 0x10 write 39 [00]"},
        SettingCase{"Continuous",
                    [](auto p) { return NimboOpalSetSamplingMode(p, NMAD_ADC_CONTINUOUS, nullptr, NIMBO_GPIO_PIN_NONE); },
                    EINVAL, ""},
        SettingCase{"GpioStartWithoutControl",
                    [](auto p) { return NimboOpalSetSamplingMode(p, NMAD_ADC_START_GPIO, nullptr, NIMBO_GPIO_PIN_4); },
                    EINVAL, ""},
        SettingCase{"GpioStartPinBeyond27",
                    [](auto p) {
                        // The control is not null here, so the refusal has another cause than in
                        // the case before.
                        const NimboGpioCtrl_t gpio{};
                        return NimboOpalSetSamplingMode(p, NMAD_ADC_START_GPIO, &gpio, NIMBO_GPIO_PIN_MAX);
                    },
                    EINVAL, ""},
        SettingCase{"Save", NimboOpalSaveSettings, 0, "i2c-1 0x10 write 40 []"}),
    [](const testing::TestParamInfo<SettingCase>& param) { return param.param.name; });

class NimboOpalReadBack : public NimboOpal
{
protected:
    // The four settings start with different values, so a getter that read a neighbour's register
    // would return the wrong number.
    NimboOpalReadBack()
        : NimboOpal(R"(, "running": {"convst": 7, "oversampling": 3, "adcRange": 2, "dacRange": 1})")
    {
    }
};

// A range is 10 V only for a byte of exactly 1.
TEST_F(NimboOpalReadBack, GettersGiveTheBoardsBytes)
{
    uint8_t convst = 0;
    uint8_t oversampling = 0;
    // Both ranges start at the opposite of what is expected, so each getter has to write its
    // output to pass.
    NimboBcRange_t adcRange = NMBC_RNG_10V;
    NimboBcRange_t dacRange = NMBC_RNG_5V;
    ASSERT_EQ(NimboOpalGetAdcConvstSource(&ctrl, &convst), 0);
    ASSERT_EQ(NimboOpalGetAdcOsBits(&ctrl, &oversampling), 0);
    ASSERT_EQ(NimboOpalGetAdcRange(&ctrl, &adcRange), 0);
    ASSERT_EQ(NimboOpalGetDacRange(&ctrl, &dacRange), 0);
    EXPECT_EQ(convst, 7);
    EXPECT_EQ(oversampling, 3);
    EXPECT_EQ(adcRange, NMBC_RNG_5V) << "a byte of 2";
    EXPECT_EQ(dacRange, NMBC_RNG_10V);

    // No count is given, so the fault stays in force for both reads that follow. Each getter
    // resets its output on failure: oversampling falls from 3 to 0 and the DAC range from 10 V to
    // 5 V.
    rack().addFault({.op = std::string("read"), .error = EREMOTEIO});
    EXPECT_EQ(NimboOpalGetAdcOsBits(&ctrl, &oversampling), EREMOTEIO);
    EXPECT_EQ(oversampling, 0);
    EXPECT_EQ(NimboOpalGetDacRange(&ctrl, &dacRange), EREMOTEIO);
    EXPECT_EQ(dacRange, NMBC_RNG_5V);
}

// --- Calibrations -------------------------------------------------------------------

TEST_F(NimboOpal, CalibrationsLoadDefaultAndSetOnTheBoard)
{
    rack().updateBoard(1, 0, [](nimbosim::BoardState& b) {
        auto& store = b.parts.get<nimbosim::OpalState>().stored.calibrations;
        // 0x210 has bits 4 and 9 set, marking those two entries as calibrated; only entry 4 gets
        // values of its own here.
        store.setBits = 0x210;
        store.values[4] = nimbosim::calibrationOf(2.0F, 0.5F);
    });
    // Six reads of register 24 pass and the next one fails, so the load breaks off partway: entry
    // 4 has arrived and entry 9 still holds its default.
    rack().addFault({.op = std::string("read"), .reg = 24, .error = EREMOTEIO, .skip = 6, .times = 1});
    EXPECT_EQ(NimboOpalGetCalibrations(&ctrl), EREMOTEIO);
    EXPECT_EQ(ctrl.calibrationsLoadedFlg, 0u) << "a failed load leaves the flag";
    EXPECT_EQ(ctrl.calibrations.calibration[4].zero, 2.0F);
    EXPECT_EQ(ctrl.calibrations.calibration[4].setFlg, 1u);
    EXPECT_EQ(ctrl.calibrations.calibration[9].span, 13107.0F) << "the default until read";

    // The fault was for one read only, so a second call loads the whole table and sets the flag; a
    // failed load can simply be repeated.
    ASSERT_EQ(NimboOpalGetCalibrations(&ctrl), 0);
    EXPECT_EQ(ctrl.calibrationsLoadedFlg, 1u);
    EXPECT_EQ(ctrl.calibrations.calibration[9].setFlg, 1u);
    EXPECT_EQ(ctrl.calibrations.calibration[0].span, 5.0F / 32768);

    // A fresh record is used because ctrl already has its loaded flag set, which would hide
    // whether NimboOpalDefaultCalibration sets it.
    NimboOpalCtrl_t fresh{};
    ASSERT_EQ(NimboOpalConstruct(&fresh, 1, opalAddress), 0);
    ASSERT_EQ(NimboOpalDefaultCalibration(&fresh, 4), 0);
    EXPECT_EQ(fresh.calibrationsLoadedFlg, 1u) << "a default is a calibration the driver knows";
    ASSERT_EQ(NimboOpalSetCalibration(&fresh, 8, 1.5F, 13000.0F), 0);
    const auto store = board().stored.calibrations;
    // The mask goes from 0x210 to 0x200 when entry 4 returns to its default, then to 0x300 when
    // entry 8 is set.
    EXPECT_EQ(store.setBits, 0x300u) << "bit 4 cleared, bit 8 set, bit 9 kept";
    EXPECT_EQ(store.values[4], nimbosim::calibrationOf(0.0F, 5.0F / 32768));
    EXPECT_EQ(store.values[8], nimbosim::calibrationOf(1.5F, 13000.0F));

    // Entries run from 0 to 9, so 10 is the first index out of range.
    EXPECT_EQ(NimboOpalDefaultCalibration(&fresh, 10), EINVAL);
    EXPECT_EQ(NimboOpalSetCalibration(&fresh, 10, 0.0F, 1.0F), EINVAL);
    NimboAnlCalib_t calibration{};
    EXPECT_EQ(NimboOpalGetDefaultCalibration(10, &calibration), EINVAL);
    EXPECT_EQ(NimboOpalGetDefaultCalibration(0, nullptr), EIO);
}

// --- A conversion on a Pi GPIO ------------------------------------------------------

class NimboOpalGpio : public NimboOpal
{
protected:
    // Input 0 gets 1.25 V and input 7 gets -1.25 V, the ADC's start input is wired to GPIO4, and
    // IRQ0 is enabled so that the end of a conversion shows on a Pi pin.
    NimboOpalGpio() : NimboOpal(R"(, "settings": {"irq": {"irq0Used": 1}},
                                   "inputs": {"adc": [1.25, 0, 0, 0, 0, 0, 0, -1.25], "convstGpio": 4})")
    {
        NimboInfo_t info{};
        EXPECT_EQ(NimboInfoRead(&info), 0);
        EXPECT_EQ(NimboGpioConstruct(&gpio, nullptr, &info), 0);
        // The pin has to be an output before a start by GPIO; the sampling call itself only writes
        // its level, as the trace in the test shows.
        EXPECT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_4, NIMBO_GPIO_MODE_OUTPUT), 0);
        rack().clearTrace();
    }
    // Runs before the base destructor, so the GPIO control is released while the rack is still
    // there.
    ~NimboOpalGpio() override { NimboGpioDestroy(&gpio); }

    NimboGpioCtrl_t gpio{};
};

// The pin goes low, then high: the rising edge starts the conversion; BUSY
// ends on the rack's clock with a falling edge on IRQ0's GPIO5.
TEST_F(NimboOpalGpio, ARisingEdgeOnTheWiredGpioStartsAConversion)
{
    // 0x00000010 is bit 4, for GPIO4: the clear register is written first and the set register
    // second. The pin was low already, so the clear makes no edge in the trace, but it ensures one
    // if the pin was left high.
    EXPECT_EQ(NimboOpalSetSamplingMode(&ctrl, NMAD_ADC_START_GPIO, &gpio, NIMBO_GPIO_PIN_4), 0);
    EXPECT_THAT(trace(), ElementsAre("gpio GPCLR0 0x00000010", "gpio GPSET0 0x00000010", "gpio 4 rise",
                                     testing::StartsWith("board 1/0 ADC start: [1.25 0 0 0 0 0 0 -1.25] V"),
                                     "board 1/0 irq0 deassert", "gpio 5 rise"));
    // 1.25 V x 32768 / 5 is 8192. IRQ0 is active low: it is released when the conversion starts
    // and falls when the results are ready, so an ADC read belongs after that edge.
    rack().advanceClock(4150ns);
    EXPECT_THAT(trace(), ElementsAre("board 1/0 ADC done: [8192 0 0 0 0 0 0 -8192]", "board 1/0 irq0 assert",
                                     "gpio 5 fall"));
    ASSERT_EQ(NimboOpalAdcRead(&ctrl), 0);
    EXPECT_THAT(ctrl.readings.rawReading, ElementsAre(8192, 0, 0, 0, 0, 0, 0, -8192));

    // Another pin: no conversion.
    EXPECT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_17, NIMBO_GPIO_MODE_OUTPUT), 0);
    // Called only to throw away the lines of the mode change.
    trace();
    // The call still returns 0: the driver pulses the pin it was given and cannot tell whether
    // that pin is wired to the board.
    EXPECT_EQ(NimboOpalSetSamplingMode(&ctrl, NMAD_ADC_START_GPIO, &gpio, NIMBO_GPIO_PIN_17), 0);
    EXPECT_THAT(trace(), testing::Not(testing::Contains(testing::HasSubstr("ADC"))));
}

// --- Readings shared with an interrupt thread ---------------------------------------

TEST_F(NimboOpalExample, ASharedReadHandsOverAWholeSet)
{
    NimboOpalShare_t share{};
    NimboOpalReadings_t readings{};
    // Starts at 9 so that the 0 expected from an empty share must have been written by the call.
    uint_t count = 9;
    EXPECT_EQ(NimboOpalShareGet(&share, &readings, &count), EIO) << "not constructed";
    ASSERT_EQ(NimboOpalShareConstruct(&share), 0);
    ASSERT_EQ(NimboOpalShareGet(&share, &readings, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_THAT(readings.rawReading, testing::Each(0));

    // Passing the record as const makes the compiler check that a shared read does not need to
    // change it; the new set goes to the share alone.
    const NimboOpalCtrl_t* pConst = &ctrl;
    ASSERT_EQ(NimboOpalAdcReadShared(pConst, &share), 0);
    ASSERT_EQ(NimboOpalShareGet(&share, &readings, nullptr), 0);
    EXPECT_THAT(readings.rawReading, ElementsAre(-32768, 32767, 0, -1, 0, 0, 0, 0));
    EXPECT_THAT(ctrl.readings.rawReading, testing::Each(0)) << "the record is only read";

    // The fault can be armed before setInputs because that makes no SPI transfer; it waits for the
    // shared read.
    rack().addFault(transferFault("spidev0.0", 0));
    setInputs({1.0});
    EXPECT_EQ(NimboOpalAdcReadShared(pConst, &share), EIO);
    ASSERT_EQ(NimboOpalShareGet(&share, &readings, &count), 0);
    // The count goes up once for each set published, so a reader can tell a new set from the old
    // one. After the failed read it is still 1, and reading 0 is still the old -32768.
    EXPECT_EQ(count, 1u) << "a failed read publishes nothing";
    EXPECT_EQ(readings.rawReading[0], -32768);
    // The readings are required, while the count may be null, as in the earlier call.
    EXPECT_EQ(NimboOpalShareGet(&share, nullptr, &count), EIO);

    // Destroying also ends the share's use: a second destroy and a later shared read are both
    // refused with EIO.
    EXPECT_EQ(NimboOpalShareDestroy(&share), 0);
    EXPECT_EQ(NimboOpalShareDestroy(&share), EIO);
    EXPECT_EQ(NimboOpalAdcReadShared(pConst, &share), EIO);
    EXPECT_EQ(NimboOpalShareConstruct(nullptr), EIO);
}

}  // namespace
