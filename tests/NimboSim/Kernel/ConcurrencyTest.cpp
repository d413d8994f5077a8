// The rack under transfers from several threads at once (also run under the
// sanitizers).
#include "Rack.h"
#include "RackTestSupport.h"
#include "Kernel/SimOs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nimbosim
{
namespace
{
using test::smbusRead;
using test::smbusWrite;

constexpr const char* kFourBoardRack = R"({"boards": [
    {"bus": 1, "id": 0, "type": "OPAL"}, {"bus": 1, "id": 1, "type": "GARNET"},
    {"bus": 1, "id": 2, "type": "JASPER", "slave": {"replyAfterMs": 0}}, {"bus": 1, "id": 3, "type": "BERYL"}
]})";

TEST(ConcurrencyTest, TransfersFromSeveralThreadsStayWhole)
{
    constexpr unsigned kThreads = 4;
    constexpr unsigned kRounds = 300;
    constexpr std::size_t kLinesPerRound = 7;  // open, slave, write, read, slave, read, close
    Rack rack = Rack::fromJson(kFourBoardRack);
    SeamBinding binding(rack.kernel());
    std::atomic<unsigned> failures{0};

    // Each thread owns one board and writes records only it knows, while
    // every thread also reads a board all of them share.
    const auto hammer = [&](unsigned id) {
        for (unsigned round = 0; round < kRounds; ++round)
        {
            const auto tag = static_cast<std::uint8_t>(round);
            const std::vector<std::uint8_t> record = {static_cast<std::uint8_t>(id), tag, 1, 2, 3, tag};
            const int fd = NimboOsOpen("/dev/i2c-1", O_RDWR);
            const bool ok = fd >= 0 && NimboOsIoctlValue(fd, I2C_SLAVE, 0x10 + id) == 0 &&
                            smbusWrite(fd, 21, {record.begin(), record.end()}).result == 0 &&
                            smbusRead(fd, 21, 6).bytes == record && NimboOsIoctlValue(fd, I2C_SLAVE, 0x12) == 0 &&
                            smbusRead(fd, 16, 32).bytes.at(1) == 0x86 && NimboOsClose(fd) == 0;
            failures += ok ? 0 : 1;
        }
    };
    std::vector<std::thread> threads;
    for (unsigned id = 0; id < kThreads; ++id)
    {
        threads.emplace_back(hammer, id);
    }
    // A test looks at the rack while the product works.
    std::atomic<bool> done{false};
    std::thread inspector([&] {
        while (!done)
        {
            failures += rack.board(1, 2).typeByte() == 0x86 ? 0 : 1;
            static_cast<void>(rack.isDirty());
            static_cast<void>(rack.openDescriptors());
        }
    });
    for (auto& thread : threads)
    {
        thread.join();
    }
    done = true;
    inspector.join();

    EXPECT_EQ(failures, 0U);
    EXPECT_EQ(rack.openDescriptors(), 0U);
    const auto trace = rack.trace();
    EXPECT_EQ(trace.size(), kThreads * kRounds * kLinesPerRound);
    for (unsigned id = 0; id < kThreads; ++id)
    {
        EXPECT_EQ(rack.board(1, id).settings.specific.bytes[1], static_cast<std::uint8_t>(kRounds - 1));
    }
}

}  // namespace
}  // namespace nimbosim
