// The utility dispatcher in-process, against racks the tests write: the SPI
// channels opened for the selected board (at 10 MHz, mode 0), reused while
// it stays selected, rebuilt for another board or another type, found from
// each board's own records (after automatic assignment every board's first
// transfers reach its own chips), and nothing left open by a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ApNbAutoAssign.h"
#include "ApNbData.h"
#include "ApNbUtility.h"
#include "Kernel/Faults.h"
#include "RackBinding.h"

using nimbotest::BoundRack;

namespace
{
std::string rackOf(const std::string& boards) { return R"({ "boards": [ )" + boards + " ] }"; }

std::string board(int id, const std::string& type)
{
    return R"({ "bus": 1, "id": )" + std::to_string(id) + R"(, "type": ")" + type + "\" }";
}

// The lines that open and set up spidev0.<channel>, as the dispatcher must.
std::vector<std::string> opened(int channel)
{
    const std::string device = "spidev0." + std::to_string(channel);
    return {device + " open", device + " mode 0x00", device + " bits 8", device + " speed 10000000"};
}

class UtilityDispatch : public testing::Test
{
protected:
    void start(const std::string& json)
    {
        bound = std::make_unique<BoundRack>(json, nimbosim::Rack::Options{.manualClock = true});
        ApNbDataInitialise();
    }

    void TearDown() override
    {
        ApNbUtilityRelease();
        if (bound)
        {
            EXPECT_EQ(bound->rack().openDescriptors(), 0u);
        }
        GvApNimboDataBoardId = boardIdBefore;
    }

    // The board selected, the utility record built for it, the trace
    // cleared before.
    NimboUtility_t* select(uint_t id)
    {
        GvApNimboDataBoardId = id;
        bound->rack().clearTrace();
        testing::internal::CaptureStdout();
        NimboUtility_t* pUtility = ApNbUtilityGetControl();
        printed = testing::internal::GetCapturedStdout();
        return pUtility;
    }

    // The SPI lines of the trace since the last selection.
    std::vector<std::string> spiLines() const
    {
        std::vector<std::string> lines;
        for (const auto& line : bound->trace())
        {
            if (line.rfind("spidev", 0) == 0)
            {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // The transfers since the last selection, each with the chip selects it reached.
    std::vector<std::string> transfers() const
    {
        std::vector<std::string> lines;
        for (const auto& line : spiLines())
        {
            if (line.find(" cs") != std::string::npos)
            {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // Every transfer reached exactly this chip select.
    void expectReached(const std::string& chipSelect) const
    {
        const auto lines = transfers();
        ASSERT_FALSE(lines.empty());
        for (const auto& line : lines)
        {
            EXPECT_TRUE(line.ends_with(" i2c-1 " + chipSelect)) << line;
        }
    }

    std::unique_ptr<BoundRack> bound;
    std::string printed;
    // The program's selection, which select() changes, as the next test finds it.
    const uint_t boardIdBefore = GvApNimboDataBoardId;
};

TEST_F(UtilityDispatch, AnOpalsChannelsOpenOnceAndServeEveryAction)
{
    start(rackOf(board(2, "OPAL")));
    NimboUtility_t* pUtility = select(2);
    ASSERT_NE(pUtility, nullptr);
    std::vector<std::string> expected = opened(0);
    const auto dac = opened(1);
    expected.insert(expected.end(), dac.begin(), dac.end());
    EXPECT_EQ(spiLines(), expected);
    ASSERT_NE(pUtility->pOpal, nullptr);
    EXPECT_EQ(pUtility->pOpal->pSpiAdc, pUtility->pSpi0);
    EXPECT_EQ(pUtility->pOpal->pSpiDac, pUtility->pSpi1);
    EXPECT_EQ(pUtility->pBeryl, nullptr);
    EXPECT_EQ(pUtility->pGarnet, nullptr);
    EXPECT_EQ(pUtility->pJasper, nullptr);
    // The next action finds them open: no line but its own transfers.
    EXPECT_EQ(select(2), pUtility);
    EXPECT_TRUE(spiLines().empty());
    EXPECT_EQ(NimboOpalAdcRead(pUtility->pOpal), 0);
    expectReached("id 2 CE0");
    EXPECT_EQ(NimboOpalSetDacLoadA(pUtility->pOpal, 1000), 0);
    EXPECT_EQ(transfers().back().substr(0, 18), "spidev0.1 cs1 sub0");
    EXPECT_TRUE(printed.empty()) << printed;
}

// After automatic assignment the boards decode sub-addresses 0, 1 and 2:
// each is reached on its own channels, and changing boards closes the
// channels of the last one.
TEST_F(UtilityDispatch, EachBoardIsReachedOnTheChannelsItsRecordsDecode)
{
    start(rackOf(board(3, "OPAL") + "," + board(7, "GARNET") + "," + board(9, "OPAL")));
    testing::internal::CaptureStdout();
    ApNbAutoAssign(nullptr, 0, 0, 0);
    const std::string assigned = testing::internal::GetCapturedStdout();
    ASSERT_NE(assigned.find("Board[9]-CE1 set to SPI0, CE0.1 and sub address[2], \"/dev/spidev0.5\""),
              std::string::npos)
        << assigned;

    NimboUtility_t* pUtility = select(3);
    ASSERT_NE(pUtility, nullptr);
    EXPECT_EQ(NimboOpalAdcRead(pUtility->pOpal), 0);
    expectReached("id 3 CE0");

    // The GARNET's set-up (its outputs driven low) goes to its own expanders only.
    pUtility = select(7);
    ASSERT_NE(pUtility, nullptr);
    ASSERT_NE(pUtility->pGarnet, nullptr);
    EXPECT_EQ(pUtility->pOpal, nullptr);
    const auto lines = spiLines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              (std::vector<std::string>{"spidev0.0 close", "spidev0.1 close", "spidev0.2 open", "spidev0.2 mode 0x00",
                                        "spidev0.2 bits 8", "spidev0.2 speed 10000000"}));
    expectReached("id 7 CE0");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" open"); }), 1);

    pUtility = select(9);
    ASSERT_NE(pUtility, nullptr);
    EXPECT_EQ(pUtility->pGarnet, nullptr);
    EXPECT_EQ(pUtility->pSpi0->channel, 4);
    EXPECT_EQ(pUtility->pSpi1->channel, 5);
    EXPECT_EQ(NimboOpalAdcRead(pUtility->pOpal), 0);
    expectReached("id 9 CE0");
    bound->rack().clearTrace();
    EXPECT_EQ(NimboOpalSetDacLoadB(pUtility->pOpal, 7), 0);
    expectReached("id 9 CE1");
}

TEST_F(UtilityDispatch, TheDriverFollowsTheBoardAndItsType)
{
    start(rackOf(board(2, "JASPER") + "," + board(3, "JASPER")));
    NimboUtility_t* pUtility = select(2);
    ASSERT_NE(pUtility, nullptr);
    ASSERT_NE(pUtility->pJasper, nullptr);
    EXPECT_EQ(pUtility->pJasper->i2cAddress, 0x12);
    EXPECT_TRUE(spiLines().empty());  // a JASPER opens no channel
    pUtility = select(3);
    ASSERT_NE(pUtility, nullptr);
    EXPECT_EQ(pUtility->pJasper->i2cAddress, 0x13);
    // The board at id 3 is now a BERYL: a BERYL's driver, no JASPER's.
    bound->rack().updateBoard(1, 3, [](nimbosim::BoardState& b) { b.identity.type = NMBC_TYP_BERYL; });
    pUtility = select(3);
    ASSERT_NE(pUtility, nullptr);
    EXPECT_EQ(pUtility->pJasper, nullptr);
    ASSERT_NE(pUtility->pBeryl, nullptr);
    EXPECT_EQ(pUtility->pBeryl->constructedFlg, 1u);
    EXPECT_EQ(pUtility->pBeryl->i2cAddress, 0x13);
}

TEST_F(UtilityDispatch, AFailureLeavesNothingOpenAndTheNextActionTriesAgain)
{
    start(rackOf(board(0, "OPAL") + "," + board(1, "GARNET") + R"(, { "bus": 1, "id": 4, "type": 15 })"));
    struct Case
    {
        uint_t id;
        nimbosim::FaultRule fault;
        const char* message;
    };
    // The third fault lets the selection and the reading of the records pass
    // and fails the driver's own reading of the board.
    const Case cases[] = {
        {0, {.device = "spidev0.0", .op = "open", .error = EACCES}, "\n *ERROR* Failed to setup SPI\n"},
        {0, {.device = "spidev0.1", .op = "ioctl", .error = EINVAL}, "\n *ERROR* Failed to setup SPI\n"},
        {0, {.bus = 1, .address = 0x10, .op = "read", .reg = 16, .error = EIO, .skip = 2},
         "\n *ERROR* Failed to initialise target board\n"},
        {1, {.device = "spidev0.0", .op = "transfer", .error = EIO}, "\n *ERROR* Failed to initialise target board\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.message);
        ApNbUtilityRelease();  // the menu left and entered again
        bound->rack().clearFaults();
        bound->rack().addFault(c.fault);
        EXPECT_EQ(select(c.id), nullptr);
        EXPECT_EQ(printed, c.message);
        EXPECT_EQ(bound->rack().openDescriptors(), 0u);
        EXPECT_EQ(GaApNbDataSpiControl[0].constructedFlg, 0u);
        EXPECT_EQ(GaApNbDataSpiControl[1].constructedFlg, 0u);
        bound->rack().clearFaults();
        EXPECT_NE(select(c.id), nullptr);
        EXPECT_TRUE(printed.empty()) << printed;
    }
    EXPECT_EQ(select(4), nullptr);
    EXPECT_EQ(printed, " *ERROR* Unknown board type, contact manufacturer.\n");
    EXPECT_EQ(select(5), nullptr);
    EXPECT_EQ(printed, "\n *ERROR* Board not found.\n");
}
}  // namespace
