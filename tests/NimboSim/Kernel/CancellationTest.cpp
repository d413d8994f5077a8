// Cancellation never lands inside the rack: threads cancelled while they make
// transfers (each writing trace lines to a file) leave the rack whole.
#include "Kernel/SimOs.h"
#include "Rack.h"
#include "RackTestSupport.h"

#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace nimbosim
{
namespace
{
struct Worker
{
    std::atomic<unsigned> rounds{0};
};

void* transferForEver(void* arg)
{
    auto* worker = static_cast<Worker*>(arg);
    for (;;)
    {
        {
            test::I2cClient client(1, 0x13);
            test::smbusRead(client.fd(), 16, 32);
            test::smbusWrite(client.fd(), 21, {1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(worker->rounds.load())});
        }
        ++worker->rounds;
        pthread_testcancel();
    }
    return nullptr;
}

TEST(CancellationTest, ThreadsCancelledInTheMidstOfTransfersLeaveTheRackWhole)
{
    test::TempDir dir;
    Rack rack = Rack::fromJson(R"({"boards": [{"bus": 1, "id": 3, "type": "BERYL"}]})");
    rack.setTracePath(dir / "trace.txt");
    SeamBinding binding(rack.kernel());

    for (int round = 0; round < 20; ++round)
    {
        Worker worker;
        pthread_t thread{};
        ASSERT_EQ(pthread_create(&thread, nullptr, transferForEver, &worker), 0);
        while (worker.rounds < static_cast<unsigned>(round % 4))
        {
            std::this_thread::yield();
        }
        ASSERT_EQ(pthread_cancel(thread), 0);
        void* result = nullptr;
        ASSERT_EQ(pthread_join(thread, &result), 0);
        EXPECT_EQ(result, PTHREAD_CANCELED);
    }

    // Usable: nothing held, every descriptor closed by the threads' own
    // unwinding, and every trace line whole.
    test::I2cClient client(1, 0x13);
    EXPECT_EQ(client.read(16, 1).size(), 1U);
    EXPECT_EQ(rack.openDescriptors(), 1U);
    std::ifstream trace(dir / "trace.txt");
    const std::regex line(R"(i2c-1 (open|close|slave 0x13|0x13 (read 16 #(32|1)|write 21) \[[0-9A-F ]*\]))");
    std::string text;
    std::size_t lines = 0;
    while (std::getline(trace, text))
    {
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        ++lines;
    }
    EXPECT_GT(lines, 0U);
}

}  // namespace
}  // namespace nimbosim
