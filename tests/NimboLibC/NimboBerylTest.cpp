// The BERYL driver against BERYL boards of the rack: the type check, the
// duplex setting both ways and the save command on the wire, and what the
// board keeps through a restart of the program and a power cycle.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Kernel/Faults.h"
#include "NimboBeryl.h"
#include "RackBinding.h"

using nimbotest::BoundRack;

namespace
{
// The tests run the driver's I2C calls against a simulated rack built from JSON, then check the
// return codes, the rack's trace of bus transactions and the board's own state. The fixture
// constructs its control record and clears the trace before each test, so a compared trace holds
// only that test's transfers. A restart is played by building a new rack from the old one's JSON,
// while a power cycle acts on the rack in place.
constexpr uint16_t berylAddress = 0x13;

const char* const berylRack = R"({ "boards": [ { "bus": 1, "id": 0, "type": "OPAL" },
    { "bus": 1, "id": 2, "type": "BERYL", "slave": {} }, { "bus": 1, "id": 3, "type": "BERYL" } ] })";

// One driver call leaves these four lines: it opens the bus, selects the slave, makes one transfer
// and closes again, so two calls in a row leave eight.
std::vector<std::string> berylTransaction(const std::string& transfer)
{
    return {"i2c-1 open", "i2c-1 slave 0x13", transfer, "i2c-1 close"};
}

TEST(NimboBerylConstruct, AcceptsABerylWithOrWithoutASlaveOnly)
{
    BoundRack bound(berylRack);
    struct Case
    {
        uint16_t address;
        int_t error;
    };
    // With the rack above, 0x10 is the OPAL and gives ENODEV, 0x12 and 0x13 are the two BERYLs,
    // and at 0x14 no board answers.
    for (const Case c : {Case{0x10, ENODEV}, Case{0x12, 0}, Case{0x13, 0}, Case{0x14, EREMOTEIO}})
    {
        // The record starts as constructed, with a wrong address and channel, so the checks below
        // show that even a failed construct overwrites all three fields.
        NimboBerylCtrl_t ctrl{1, 0x55, 9};
        EXPECT_EQ(NimboBerylConstruct(&ctrl, 1, c.address), c.error) << "address " << c.address;
        EXPECT_EQ(ctrl.constructedFlg, c.error == 0 ? 1u : 0u);
        EXPECT_EQ(ctrl.i2cAddress, c.address);
        EXPECT_EQ(ctrl.i2cChannel, 1u);
        if (c.error != 0)
        {
            // Construct has used the bus itself; its lines must go before an empty trace can prove
            // the refusals.
            bound.rack().clearTrace();
            uint8_t fhFlg = 7;
            EXPECT_EQ(NimboBerylGetFullHalfDuplex(&ctrl, &fhFlg), EIO);
            EXPECT_EQ(NimboBerylSetFullHalfDuplex(&ctrl, 1), EIO);
            EXPECT_EQ(NimboBerylSaveSettings(&ctrl), EIO);
            EXPECT_TRUE(bound.trace().empty());
        }
    }
    EXPECT_EQ(NimboBerylConstruct(nullptr, 1, berylAddress), EIO);
}

TEST(NimboBerylUnusable, EveryOperationRefusesWithoutTheBus)
{
    BoundRack bound(berylRack);
    const NimboBerylCtrl_t notConstructed{0, berylAddress, 1};
    const NimboBerylCtrl_t noAddress{1, 0, 1};
    NimboBerylCtrl_t usable{};
    ASSERT_EQ(NimboBerylConstruct(&usable, 1, berylAddress), 0);
    bound.rack().clearTrace();
    uint8_t fhFlg = 0;
    // The cast gives the list one element type; a bare nullptr beside the two addresses would not
    // compile.
    for (const NimboBerylCtrl_t* pCtrl : {static_cast<const NimboBerylCtrl_t*>(nullptr), &notConstructed, &noAddress})
    {
        EXPECT_EQ(NimboBerylGetFullHalfDuplex(pCtrl, &fhFlg), EIO);
        EXPECT_EQ(NimboBerylSetFullHalfDuplex(pCtrl, 1), EIO);
        EXPECT_EQ(NimboBerylSaveSettings(pCtrl), EIO);
    }
    EXPECT_EQ(NimboBerylGetFullHalfDuplex(&usable, nullptr), EIO);
    EXPECT_TRUE(bound.trace().empty());
}

class NimboBeryl : public testing::Test
{
protected:
    NimboBeryl() { start(berylRack); }

    void start(const std::string& json)
    {
        // The old binding is gone before the next one is made. The JSON that restart passes is
        // already a string of its own by then, so it outlives the old rack.
        bound.reset();
        bound = std::make_unique<BoundRack>(json);
        ASSERT_EQ(NimboBerylConstruct(&ctrl, 1, berylAddress), 0);
        rack().clearTrace();
    }
    void restart() { start(rack().toJson()); }
    nimbosim::Rack& rack() { return bound->rack(); }
    // Returns a copy of the state at this moment, so call it again after a change.
    nimbosim::BerylState board() { return rack().board(1, 3).parts.get<nimbosim::BerylState>(); }
    uint8_t fullHalf()
    {
        // No test expects 0xAA, so a get that reported success without writing the byte would
        // show.
        uint8_t fhFlg = 0xAA;
        EXPECT_EQ(NimboBerylGetFullHalfDuplex(&ctrl, &fhFlg), 0);
        return fhFlg;
    }

    std::unique_ptr<BoundRack> bound;
    NimboBerylCtrl_t ctrl{};
};

TEST_F(NimboBeryl, SetThenGetOnTheWire)
{
    ASSERT_EQ(NimboBerylSetFullHalfDuplex(&ctrl, 1), 0);
    EXPECT_EQ(fullHalf(), 1);
    auto lines = berylTransaction("i2c-1 0x13 write 32 [01]");
    const auto read = berylTransaction("i2c-1 0x13 read 32 #1 [01]");
    lines.insert(lines.end(), read.begin(), read.end());
    EXPECT_EQ(bound->trace(), lines);
    EXPECT_EQ(board().running.settings.halfDuplex, 1);
}

TEST_F(NimboBeryl, TheByteGoesBothWaysAsItIs)
{
    // 5 is neither of the plain flag values, so a driver that reduced the byte to 0 or 1 would
    // fail here.
    ASSERT_EQ(NimboBerylSetFullHalfDuplex(&ctrl, 5), 0);
    EXPECT_EQ(fullHalf(), 5);
}

TEST_F(NimboBeryl, SaveSendsTheRegisterByteAlone)
{
    ASSERT_EQ(NimboBerylSaveSettings(&ctrl), 0);
    EXPECT_EQ(bound->trace(), berylTransaction("i2c-1 0x13 write 33 []"));
}

TEST_F(NimboBeryl, FailuresComeBackAsPositiveErrors)
{
    rack().addFault({.op = std::string("read"), .reg = 32, .error = EREMOTEIO, .times = 1});
    uint8_t fhFlg = 7;
    EXPECT_EQ(NimboBerylGetFullHalfDuplex(&ctrl, &fhFlg), EREMOTEIO);
    EXPECT_EQ(fhFlg, 0) << "cleared before the read";
    // Without an error the fault shortens the transfer instead of failing it, and the driver
    // itself has to turn that into EIO.
    rack().addFault({.op = std::string("read"), .reg = 32, .times = 1});
    EXPECT_EQ(NimboBerylGetFullHalfDuplex(&ctrl, &fhFlg), EIO) << "a read of no byte";
    rack().addFault({.op = std::string("write"), .reg = 33, .error = EIO, .times = 1});
    EXPECT_EQ(NimboBerylSaveSettings(&ctrl), EIO);
    // One byte short is no byte: the board does not acknowledge it.
    rack().addFault({.op = std::string("write"), .reg = 32, .times = 1});
    EXPECT_EQ(NimboBerylSetFullHalfDuplex(&ctrl, 1), EREMOTEIO);
    EXPECT_EQ(board().running.settings.halfDuplex, 0);
}

TEST_F(NimboBeryl, TheSettingLastsUntilAPowerCycleTheSavedOneBeyond)
{
    ASSERT_EQ(NimboBerylSetFullHalfDuplex(&ctrl, 1), 0);
    restart();
    EXPECT_EQ(fullHalf(), 1) << "the board stayed powered";
    rack().powerCycle();
    EXPECT_EQ(fullHalf(), 0) << "not saved";

    ASSERT_EQ(NimboBerylSetFullHalfDuplex(&ctrl, 1), 0);
    ASSERT_EQ(NimboBerylSaveSettings(&ctrl), 0);
    restart();
    // The restart before the power cycle shows that the saved copy, not only the running one, is
    // carried over in the rack's JSON.
    rack().powerCycle();
    EXPECT_EQ(fullHalf(), 1);
}
}  // namespace
