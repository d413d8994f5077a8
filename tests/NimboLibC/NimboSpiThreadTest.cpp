// Two threads on one open SPI channel, as a board's timer thread and the
// menu thread share it: every call keeps its own frame and transfer record,
// so neither thread ever sees the other's bytes (also run under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Boards/Board.h"
#include "NimboDigitalIo.h"
#include "NimboSpi.h"
#include "RackBinding.h"
#include "SpiTestChips.h"

namespace
{
TEST(NimboSpiThreads, TwoThreadsShareOneOpenChannel)
{
    constexpr uint32_t rounds = 300;
    nimbotest::ExpanderChip expander(0);
    nimbotest::BoundRack bound(R"({"boards": [{"bus": 1, "id": 0, "type": "PROTOBOARD"}]})");
    bound.rack().withBoardModel(1, 0, [&](nimbosim::Board& board) { board.spi().attach(0, expander); });
    NimboSpiCtrl_t ctrl{};
    ASSERT_EQ(NimboSpiConstruct(&ctrl, NIMBO_SPI_BUS_0, 0, nullptr), 0);
    ASSERT_EQ(NimboSpiOpen(&ctrl, NIMBO_SPI_CHAN_0, 1000000, 0), 0);
    std::atomic<uint32_t> failures{0};

    // Each thread writes three registers of its own with a value that
    // changes every round, and reads them back.
    const auto worker = [&](uint_t reg) {
        for (uint32_t round = 0; round < rounds; ++round)
        {
            const uint32_t value = (reg << 16) | round;
            uint32_t readBack = 0;
            const bool ok = NimboDigitalIoSpiWrite(&ctrl, 0, reg, value, 3) == 5 &&
                            NimboDigitalIoSpiRead(&ctrl, 0, reg, &readBack, 3) == 5 && readBack == value;
            failures += ok ? 0 : 1;
        }
    };
    std::thread menu(worker, 0x10);
    std::thread timer(worker, 0x20);
    menu.join();
    timer.join();

    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(expander.registers[0x10], (rounds - 1) & 0xFF);
    EXPECT_EQ(expander.registers[0x22], 0x20);
    EXPECT_EQ(bound.trace().size(), 4 + 4 * rounds);  // the open's four lines, then a line per transfer
    EXPECT_EQ(NimboSpiDestroy(&ctrl), 0);
}
}  // namespace
