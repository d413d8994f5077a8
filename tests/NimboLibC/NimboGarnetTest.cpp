// The GARNET driver against GARNET boards of the rack: the type check, the
// initialisation order (the first write reaching both expanders before
// their hardware addresses count), every 16-bit value split into device 0's
// low byte and device 1's high byte on the wire, the frames' results (a
// frame of another length is a failure), and the board's inputs, outputs
// and interrupts shown back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kernel/Faults.h"
#include "NimboGarnet.h"
#include "RackBinding.h"

using nimbotest::BoundRack;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Each;

namespace
{
// The board's id 1 added to 0x10, the same rule by which the construction test finds ids 0 to 3 at
// 0x10 to 0x13.
constexpr uint16_t garnetAddress = 0x11;

// A GARNET at id 1, alone on CE0 of SPI0's chip select 0.
std::string garnetRack(const std::string& keys = "")
{
    // The extra keys are pasted inside the board's object as they are, so a caller's text has to
    // begin with a comma.
    return R"({ "boards": [ { "bus": 1, "id": 1, "type": "GARNET" )" + keys + " } ] }";
}

// The frame's line in the trace: what was sent, what came back.
std::string frame(const std::string& sent, const std::string& received = "[FF FF FF]")
{
    // The default answer is three bytes of FF, what a write frame gets back. A read frame names
    // its own answer, with the register's value as the third byte.
    return "spidev0.0 cs0 sub0 " + sent + ' ' + received + " i2c-1 id 1 CE0";
}

// Fixture that owns a simulated rack, an SPI channel and a driver record. A test calls the driver
// on ctrl, then compares frames() with the expected wire traffic or board() with the expected
// expander registers. The record starts constructed but not initialised, so the initialisation
// itself can be tested.
class NimboGarnet : public testing::Test
{
protected:
    // Derived fixtures hand their extra board keys through here, so the rack is already running
    // when their own constructor body starts.
    explicit NimboGarnet(const std::string& keys = "") { start(garnetRack(keys)); }

    // A rack on a manual clock, the channel open, the driver constructed
    // (not initialised) and the trace cleared.
    void start(const std::string& json)
    {
        // The old channel is closed while the rack it was opened on is still bound. On the first
        // call the record is zero and there is nothing to close.
        if (spi.constructedFlg == 1)
        {
            NimboSpiDestroy(&spi);
        }
        // Assigning the new rack directly would build it before the old one is destroyed, leaving
        // two bound at once. The reset makes sure the old one goes first.
        bound.reset();
        bound = std::make_unique<BoundRack>(json, nimbosim::Rack::Options{.manualClock = true});
        ASSERT_EQ(NimboSpiConstruct(&spi, NIMBO_SPI_BUS_0, 0, nullptr), 0);
        ASSERT_EQ(NimboSpiOpen(&spi, NIMBO_SPI_CHAN_0, 10000000, 0), 0);
        ASSERT_EQ(NimboGarnetConstruct(&ctrl, 1, garnetAddress), 0);
        rack().clearTrace();
    }
    void initialise()
    {
        // A fatal failure here leaves only this helper, not the test that called it.
        ASSERT_EQ(NimboGarnetInitialise(&ctrl, &spi), 0);
        // The eleven start-up frames are dropped, so a test sees only what its own calls send.
        rack().clearTrace();
    }
    // The body runs before the members are destroyed, so the channel is closed with the rack still
    // bound.
    ~NimboGarnet() override { NimboSpiDestroy(&spi); }

    nimbosim::Rack& rack() { return bound->rack(); }
    // Returns a copy taken at this moment. Call it again after each change, and use updateBoard()
    // to alter the board, since writing to the copy would not reach it.
    nimbosim::GarnetState board() { return rack().board(1, 1).parts.get<nimbosim::GarnetState>(); }
    // The SPI lines of the trace only.
    std::vector<std::string> frames()
    {
        // Collects and then empties the whole trace, so each call gives the frames since the last
        // one. Tests also call it with the result unused, just to discard what their preparation
        // sent.
        std::vector<std::string> lines;
        for (const std::string& line : bound->trace())
        {
            // Leaves out lines such as "board 1/1 expander 0 write IOCON 08", which report an
            // effect and not a frame.
            if (line.starts_with("spidev"))
            {
                lines.push_back(line);
            }
        }
        rack().clearTrace();
        return lines;
    }

    std::unique_ptr<BoundRack> bound;
    NimboSpiCtrl_t spi{};
    NimboGarnetCtrl_t ctrl{};
};

// --- Construction -------------------------------------------------------------------

TEST(NimboGarnetConstruct, AcceptsAGarnetWithOrWithoutItsSlaveOnly)
{
    // Type 133 is 0x85, the slave bit 0x80 on top of the plain type, so ids 2 and 3 are two ways
    // to describe a GARNET with a slave.
    BoundRack bound(R"({ "boards": [ { "bus": 1, "id": 0, "type": "OPAL" }, { "bus": 1, "id": 1, "type": "GARNET" },
        { "bus": 1, "id": 2, "type": 133 }, { "bus": 1, "id": 3, "type": "GARNET", "slave": {} } ] })");
    struct Case
    {
        uint16_t address;
        int_t error;
    };
    NimboSpiCtrl_t spi{};
    // 0x10 answers with another type and gives ENODEV; 0x14 has no board and gives EREMOTEIO. A
    // caller can tell the two apart.
    for (const Case c : {Case{0x10, ENODEV}, Case{0x11, 0}, Case{0x12, 0}, Case{0x13, 0}, Case{0x14, EREMOTEIO}})
    {
        NimboGarnetCtrl_t ctrl;
        // The record starts as garbage so that the checks below prove the constructor fills it in
        // on failure too.
        std::memset(&ctrl, 0x5A, sizeof(ctrl));
        EXPECT_EQ(NimboGarnetConstruct(&ctrl, 1, c.address), c.error) << "address " << c.address;
        EXPECT_EQ(ctrl.constructedFlg, c.error == 0 ? 1u : 0u);
        EXPECT_EQ(ctrl.i2cAddress, c.address);
        EXPECT_EQ(ctrl.i2cChannel, 1u);
        EXPECT_EQ(ctrl.pSpi, nullptr);
        if (c.error != 0)
        {
            // Drops the traffic of the type check, so that an empty trace afterwards speaks for
            // the initialisation alone.
            bound.rack().clearTrace();
            EXPECT_EQ(NimboGarnetInitialise(&ctrl, &spi), EIO);
            EXPECT_EQ(ctrl.pSpi, &spi) << "the channel is kept even so";
            EXPECT_TRUE(bound.trace().empty()) << "nothing sent";
        }
    }
    EXPECT_EQ(NimboGarnetConstruct(nullptr, 1, garnetAddress), EIO);
    EXPECT_EQ(NimboGarnetInitialise(nullptr, &spi), EIO);
}

// Every operation on a record it cannot use: EIO, and nothing on the bus.
TEST_F(NimboGarnet, EveryOperationRefusesWithoutARecordAChannelOrAnOutput)
{
    // This record has a channel but no constructed flag, and the next has the flag but no channel,
    // so each meets one of the two checks alone.
    NimboGarnetCtrl_t notConstructed{};
    notConstructed.pSpi = &spi;
    NimboGarnetCtrl_t noChannel = ctrl;  // constructed, not initialised
    uint16_t value = 7;
    // Gives the operations one signature so that a single loop can run them. Getters fit as they
    // are; setters are wrapped with a fixed value and ignore the pointer.
    const std::vector<std::function<int_t(const NimboGarnetCtrl_t*, uint16_t*)>> operations = {
        NimboGarnetGetInputs,
        NimboGarnetGetOutputs,
        NimboGarnetGetOutputLatch,
        [](auto p, auto) { return NimboGarnetSetOutputs(p, 1); },
        NimboGarnetGetInputPolarity,
        [](auto p, auto) { return NimboGarnetSetInputPolarity(p, 1); },
        NimboGarnetGetInterruptEnable,
        [](auto p, auto) { return NimboGarnetSetInterruptEnable(p, 1); },
        NimboGarnetGetInterruptFlags,
        [](auto p, uint16_t* v) { return NimboGarnetGetIntOnChange(p, v, v); },
        [](auto p, auto) { return NimboGarnetSetIntOnChange(p, 1, 1); },
    };
    // The list type is spelled out because nullptr and record pointers in one braced list have no
    // common type to deduce.
    for (const NimboGarnetCtrl_t* pCtrl : std::initializer_list<const NimboGarnetCtrl_t*>{nullptr, &notConstructed, &noChannel})
    {
        for (std::size_t index = 0; index < operations.size(); ++index)
        {
            EXPECT_EQ(operations[index](pCtrl, &value), EIO) << "operation " << index;
        }
    }
    // From here the record is usable, so an EIO can only come from the missing output pointer.
    initialise();
    for (const auto& get :
         {NimboGarnetGetInputs, NimboGarnetGetOutputs, NimboGarnetGetOutputLatch, NimboGarnetGetInterruptFlags})
    {
        EXPECT_EQ(get(&ctrl, nullptr), EIO);
    }
    EXPECT_EQ(NimboGarnetGetIntOnChange(&ctrl, &value, nullptr), EIO);
    EXPECT_EQ(NimboGarnetGetIntOnChange(&ctrl, nullptr, &value), EIO);
    // The helper emptied the trace after its start-up frames, so an empty one means that the calls
    // with a null output sent nothing.
    EXPECT_TRUE(bound->trace().empty());
}

// --- Initialisation -----------------------------------------------------------------

// The first write goes to address 0, which both expanders answer until it has
// set HAEN; from then on each answers its own address. Outputs go low before
// they become outputs.
TEST_F(NimboGarnet, InitialisationReachesBothExpandersInOrder)
{
    // Called directly because the initialise() helper would clear the very frames under test.
    ASSERT_EQ(NimboGarnetInitialise(&ctrl, &spi), 0);
    const auto trace = bound->trace();
    ASSERT_GE(trace.size(), 3u);
    // One frame, two register writes: both expanders take the value although the frame carries
    // address 0. The copy of the trace was taken first because frames() empties it.
    EXPECT_THAT(std::vector(trace.begin(), trace.begin() + 3),
                ElementsAre(frame("[40 0A 08]"), "board 1/1 expander 0 write IOCON 08",
                            "board 1/1 expander 1 write IOCON 08"));
    // In the first byte, 40 writes to device 0 and 42 to device 1; then come the register and its
    // value. After the shared first frame each device gets the same five writes, with register 13
    // (output values) set to 00 before register 01 turns that port into outputs.
    EXPECT_THAT(frames(), ElementsAre(frame("[40 0A 08]"), frame("[40 00 FF]"), frame("[40 02 00]"),
                                      frame("[40 0C FF]"), frame("[40 13 00]"), frame("[40 01 00]"),
                                      frame("[42 00 FF]"), frame("[42 02 00]"), frame("[42 0C FF]"),
                                      frame("[42 13 00]"), frame("[42 01 00]")));
    for (const auto& expander : board().running.expanders)
    {
        EXPECT_EQ(expander.iocon, 0x08);
        // Port 0 of each expander becomes inputs and port 1 outputs; the pull-ups below follow the
        // same split.
        EXPECT_THAT(expander.iodir, ElementsAre(0xFF, 0x00));
        EXPECT_THAT(expander.gppu, ElementsAre(0xFF, 0x00));
        EXPECT_THAT(expander.olat, ElementsAre(0x00, 0x00));
        EXPECT_THAT(expander.ipol, ElementsAre(0x00, 0x00));
    }
    EXPECT_EQ(ctrl.pSpi, &spi);
}

// Without that first write, address 1 reaches nobody: the rest of the
// sequence would leave expander 1 as it woke up.
TEST_F(NimboGarnet, BeforeTheFirstWriteAddressOneIsNotAnswered)
{
    // The rule is used up after one transfer, so the reads further down reach the bus normally.
    rack().addFault({.device = std::string("spidev0.0"), .op = std::string("transfer"), .error = EIO, .times = 1});
    EXPECT_EQ(NimboGarnetInitialise(&ctrl, &spi), EIO);
    EXPECT_THAT(frames(), ElementsAre("spidev0.0 cs0 sub0 [40 0A 08] ! EIO")) << "it stops at the first failure";
    uint16_t flags = 0;
    // This works after the failed initialisation because the record has already kept its channel.
    EXPECT_EQ(NimboGarnetGetInterruptFlags(&ctrl, &flags), 0);
    // 41 and 43 are the read forms of 40 and 42. Device 0 answers with 00, while the frame for
    // device 1 comes back as the idle FF.
    EXPECT_THAT(frames(), ElementsAre(frame("[41 0E 00]", "[FF FF 00]"), frame("[43 0E 00]")));
    EXPECT_EQ(flags, 0xFF00) << "nobody drives device 1's byte";
}

TEST_F(NimboGarnet, InitialisingAgainSwitchesEveryOutputOff)
{
    initialise();
    // Raises the outputs first, so that the zeros checked below can only come from the second
    // initialisation.
    ASSERT_EQ(NimboGarnetSetOutputs(&ctrl, 0xFFFF), 0);
    initialise();
    for (const auto& expander : board().running.expanders)
    {
        EXPECT_EQ(expander.olat[1], 0x00);
    }
}

// --- 16-bit values ------------------------------------------------------------------

struct SetCase
{
    // Becomes the test's name, so it has to be unique and made of letters, digits or underscores.
    const char* name;
    std::function<int_t(const NimboGarnetCtrl_t*)> set;
    // The complete expected traffic in order; an extra or a missing frame fails the test.
    std::vector<std::string> frames;
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

// The base is a plain fixture without parameters, so the parameter interface is added beside it.
class NimboGarnetSet : public NimboGarnet, public testing::WithParamInterface<SetCase>
{
};

TEST_P(NimboGarnetSet, WritesTheLowByteToDeviceZeroThenTheHighByteToDeviceOne)
{
    initialise();
    EXPECT_EQ(GetParam().set(&ctrl), 0);
    EXPECT_THAT(frames(), ElementsAreArray(GetParam().frames));
}

// For 0x8001 device 0 gets 01 and device 1 gets 80. IntOnChange takes control 0x0001 and defaults
// 0x0100, so register 06 receives 00 and 01 before register 08 receives 01 and 00.
INSTANTIATE_TEST_SUITE_P(
    Values, NimboGarnetSet,
    testing::Values(
        SetCase{"Outputs", [](auto p) { return NimboGarnetSetOutputs(p, 0x8001); },
                {frame("[40 13 01]"), frame("[42 13 80]")}},
        SetCase{"Polarity", [](auto p) { return NimboGarnetSetInputPolarity(p, 0x00FF); },
                {frame("[40 02 FF]"), frame("[42 02 00]")}},
        SetCase{"Enables", [](auto p) { return NimboGarnetSetInterruptEnable(p, 0x0010); },
                {frame("[40 04 10]"), frame("[42 04 00]")}},
        // The default values first, then the control bits.
        SetCase{"IntOnChange", [](auto p) { return NimboGarnetSetIntOnChange(p, 0x0001, 0x0100); },
                {frame("[40 06 00]"), frame("[42 06 01]"), frame("[40 08 01]"), frame("[42 08 00]")}}),
    [](const testing::TestParamInfo<SetCase>& param) { return param.param.name; });

class NimboGarnetBoard : public NimboGarnet
{
protected:
    // Inputs 0 to 3 driven low, 12 to 15 high, the rest open (read high
    // through the pull-ups); outputs 1 and 15 held low by a load.
    NimboGarnetBoard()
        : NimboGarnet(R"(, "inputs": { "levels": "0000--------1111", "loads": "-0-------------0" })")
    {
        // Both strings are read from pin 0 on the left, and the tests built on this fixture start
        // with an initialised driver and an empty trace.
        initialise();
    }
};

TEST_F(NimboGarnetBoard, GettersJoinDeviceZerosLowByteAndDeviceOnesHighByte)
{
    uint16_t inputs = 0;
    ASSERT_EQ(NimboGarnetGetInputs(&ctrl, &inputs), 0);
    // Inputs 0 to 3 are low and 4 to 7 high, which makes the low byte F0; the open and the high
    // inputs of device 1 make FF.
    EXPECT_EQ(inputs, 0xFFF0);
    EXPECT_THAT(frames(), ElementsAre(frame("[41 12 00]", "[FF FF F0]"), frame("[43 12 00]", "[FF FF FF]")));

    ASSERT_EQ(NimboGarnetSetOutputs(&ctrl, 0xFFFF), 0);
    uint16_t outputs = 0;
    ASSERT_EQ(NimboGarnetGetOutputs(&ctrl, &outputs), 0);
    // 0xFFFF without bit 1 (0x0002) and bit 15 (0x8000) is 0x7FFD, so this getter reports pin
    // levels and not what was written.
    EXPECT_EQ(outputs, 0x7FFD) << "the loads hold outputs 1 and 15 low";
    EXPECT_THAT(board().running.expanders[1].olat, ElementsAre(0x00, 0xFF));
    frames();
    uint16_t latch = 0;
    ASSERT_EQ(NimboGarnetGetOutputLatch(&ctrl, &latch), 0);
    EXPECT_EQ(latch, 0xFFFF) << "what the expanders drive, the loads notwithstanding";
    // The latch is read from register 15, whereas the outputs are written through register 13.
    EXPECT_THAT(frames(), ElementsAre(frame("[41 15 00]", "[FF FF FF]"), frame("[43 15 00]", "[FF FF FF]")));

    ASSERT_EQ(NimboGarnetSetInputPolarity(&ctrl, 0x0F0F), 0);
    uint16_t polarity = 0;
    ASSERT_EQ(NimboGarnetGetInputPolarity(&ctrl, &polarity), 0);
    EXPECT_EQ(polarity, 0x0F0F);
    ASSERT_EQ(NimboGarnetGetInputs(&ctrl, &inputs), 0);
    // Each polarity bit inverts its input: 0xFFF0 exclusive-or 0x0F0F is 0xF0FF.
    EXPECT_EQ(inputs, 0xF0FF);
}

// An enabled input that changes raises its flag; reading the inputs clears
// it.
TEST_F(NimboGarnetBoard, AChangedInputShowsInTheFlagsUntilTheInputsAreRead)
{
    ASSERT_EQ(NimboGarnetSetIntOnChange(&ctrl, 0x0000, 0x0000), 0);
    // 0x0210 enables input 4 on device 0 and input 9 on device 1, one in each byte.
    ASSERT_EQ(NimboGarnetSetInterruptEnable(&ctrl, 0x0210), 0);
    uint16_t enables = 0;
    ASSERT_EQ(NimboGarnetGetInterruptEnable(&ctrl, &enables), 0);
    EXPECT_EQ(enables, 0x0210);

    // The three inputs were open and read high, so pulling them low is a change for each. The
    // change is made on the rack's own state, since board() only hands out a copy.
    rack().updateBoard(1, 1, [](nimbosim::BoardState& b) {
        auto& levels = b.parts.get<nimbosim::GarnetState>().inputs.levels;
        levels[4] = false;
        levels[9] = false;
        levels[5] = false;  // not enabled
    });
    uint16_t flags = 0;
    ASSERT_EQ(NimboGarnetGetInterruptFlags(&ctrl, &flags), 0);
    EXPECT_EQ(flags, 0x0210);
    uint16_t inputs = 0;
    ASSERT_EQ(NimboGarnetGetInputs(&ctrl, &inputs), 0);
    // Bits 4, 5 and 9 drop out of 0xFFF0. Input 5 shows here although it raised no flag.
    EXPECT_EQ(inputs, 0xFDC0);
    ASSERT_EQ(NimboGarnetGetInterruptFlags(&ctrl, &flags), 0);
    EXPECT_EQ(flags, 0x0000);

    uint16_t control = 7;
    uint16_t defaults = 7;
    // The call takes the control bits first and the default values second, but the defaults
    // (registers 06) travel first in both directions.
    ASSERT_EQ(NimboGarnetSetIntOnChange(&ctrl, 0x0201, 0x8002), 0);
    frames();
    ASSERT_EQ(NimboGarnetGetIntOnChange(&ctrl, &control, &defaults), 0);
    EXPECT_EQ(control, 0x0201);
    EXPECT_EQ(defaults, 0x8002);
    EXPECT_THAT(frames(), ElementsAre(frame("[41 06 00]", "[FF FF 02]"), frame("[43 06 00]", "[FF FF 80]"),
                                      frame("[41 08 00]", "[FF FF 01]"), frame("[43 08 00]", "[FF FF 02]")));
}

// --- Failures -----------------------------------------------------------------------

nimbosim::FaultRule transferFault(int error, unsigned skip)
{
    // Lets the given number of transfers pass, then hits exactly one. An error of 0 stands for a
    // transfer that moves too few bytes, as the short-frame test uses it.
    return {.device = std::string("spidev0.0"), .op = std::string("transfer"), .error = error, .skip = skip,
            .times = 1};
}

TEST_F(NimboGarnetBoard, AFailedReadOnDeviceOneLeavesTheValueZero)
{
    // Skipping one transfer lets device 0's read succeed and fails device 1's, so a half-built
    // value would show as 0x00F0.
    rack().addFault(transferFault(ETIMEDOUT, 1));
    uint16_t inputs = 0x5A5A;
    EXPECT_EQ(NimboGarnetGetInputs(&ctrl, &inputs), ETIMEDOUT);
    EXPECT_EQ(inputs, 0) << "not the low byte";

    ASSERT_EQ(NimboGarnetSetIntOnChange(&ctrl, 0x0003, 0x1234), 0);
    // The getter makes four reads: defaults low and high, then control low and high. Skipping
    // three fails the last, after the defaults are complete but before the control value is.
    rack().addFault(transferFault(ETIMEDOUT, 3));
    uint16_t control = 0x5A5A;
    uint16_t defaults = 0x5A5A;
    EXPECT_EQ(NimboGarnetGetIntOnChange(&ctrl, &control, &defaults), ETIMEDOUT);
    EXPECT_EQ(defaults, 0x1234) << "the default values as delivered";
    EXPECT_EQ(control, 0);
}

TEST_F(NimboGarnetBoard, AFailedWriteOnDeviceOneLeavesDeviceZeroChanged)
{
    // Device 0 has taken its byte before device 1's write fails, and the driver does not undo it.
    // After an error a caller cannot assume the old outputs are still in force.
    rack().addFault(transferFault(EIO, 1));
    EXPECT_EQ(NimboGarnetSetOutputs(&ctrl, 0x0303), EIO);
    EXPECT_THAT(board().running.expanders[0].olat, ElementsAre(0x00, 0x03));
    EXPECT_THAT(board().running.expanders[1].olat, ElementsAre(0x00, 0x00));
    frames();
    // With nothing skipped, the first of the four writes fails and the other three must not
    // follow.
    rack().addFault(transferFault(EIO, 0));
    EXPECT_EQ(NimboGarnetSetIntOnChange(&ctrl, 1, 1), EIO);
    EXPECT_THAT(frames(), ElementsAre("spidev0.0 cs0 sub0 [40 06 01] ! EIO")) << "nothing after it";
}

// A frame that moves fewer bytes than it has is a failure, not a success.
TEST_F(NimboGarnetBoard, AShortFrameIsAFailure)
{
    // The transfer reports no error number, so the driver can notice the failure only by comparing
    // the length moved, 2 bytes here, with the 3 it asked for.
    rack().addFault(transferFault(0, 0));
    EXPECT_EQ(NimboGarnetSetOutputs(&ctrl, 0x0101), EIO);
    EXPECT_THAT(frames(), ElementsAre(frame("[40 13]", "[FF FF]"))) << "device 1 is not written";
    // Device 0's read is whole and device 1's is short; the flags still end up 0, not a partial
    // value.
    rack().addFault(transferFault(0, 1));
    uint16_t flags = 0x5A5A;
    EXPECT_EQ(NimboGarnetGetInterruptFlags(&ctrl, &flags), EIO);
    EXPECT_EQ(flags, 0);
    frames();
    // Five frames pass and the sixth is short, which is device 0's last one. The count below shows
    // that device 1's sequence never starts.
    rack().addFault(transferFault(0, 5));
    EXPECT_EQ(NimboGarnetInitialise(&ctrl, &spi), EIO);
    EXPECT_EQ(frames().size(), 6u) << "it stops at the short one";
}

}  // namespace
