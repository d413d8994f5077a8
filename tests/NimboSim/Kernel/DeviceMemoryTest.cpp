// Mapped device registers: every 32-bit store through the seam reaches the
// device model when it is made, in order, from any thread; addresses that are
// not the rack's are plain memory.
#include "Kernel/SimOs.h"
#include "Rack.h"
#include "RackTestSupport.h"

#include <sys/mman.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <thread>
#include <vector>

namespace nimbosim
{
namespace
{
using test::outcome;

// Keeps every store, by offset, under the kernel's lock.
class RecordingMemory final : public DeviceMemory
{
public:
    // The latest store, or 0 if there was none. Indexing the map adds a missing offset, so even a
    // load changes it and needs the lock.
    std::uint32_t read32(std::size_t offset) override { return stores[offset].empty() ? 0 : stores[offset].back(); }
    void write32(std::size_t offset, std::uint32_t value) override { stores[offset].push_back(value); }

    // Keyed by byte offset, not by register index; each list is in order of arrival.
    std::map<std::size_t, std::vector<std::uint32_t>> stores;
};

class RegisterFile final : public OpenFile
{
public:
    RegisterFile(int flags, std::shared_ptr<RecordingMemory> memory) : OpenFile(flags), m_memory(std::move(memory)) {}

    // Accepts up to 4096 bytes from offset 0. A length of 0 passes this check, so its refusal in
    // MappingErrors has to come from the caller.
    MapResult mmap(std::size_t length, int, int, off_t offset) override
    {
        if (offset != 0 || length > 4096)
        {
            return MapResult::failed(EINVAL);
        }
        return {m_memory};
    }

private:
    // Shared with the node and handed to each mapping, so the stores outlive this file when its
    // descriptor is closed.
    std::shared_ptr<RecordingMemory> m_memory;
};

class RegisterNode final : public DeviceNode
{
public:
    OpenResult open(std::string_view, int flags) override { return {std::make_unique<RegisterFile>(flags, memory)}; }

    std::shared_ptr<RecordingMemory> memory = std::make_shared<RecordingMemory>();
};

class DeviceMemoryTest : public ::testing::Test
{
protected:
    DeviceMemoryTest()
    {
        auto node = std::make_unique<RegisterNode>();
        // Fetched before the node moves into the rack; the test then shares the memory the
        // registers write to.
        memory = node->memory;
        rack.addDevice("/dev/test/registers", std::move(node));
    }

    Rack rack = Rack::fromJson("{}");
    SeamBinding binding{rack.kernel()};
    std::shared_ptr<RecordingMemory> memory;
};

TEST_F(DeviceMemoryTest, StoresFromTwoThreadsAllArriveInTheirOrder)
{
    const int fd = NimboOsOpen("/dev/test/registers", O_RDWR | O_SYNC);
    void* mapped = NimboOsMmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    NimboOsClose(fd);  // the mapping stays, as on Linux
    auto* registers = static_cast<volatile std::uint32_t*>(mapped);

    constexpr std::uint32_t kStores = 2000;
    // Each thread stores 1 to 2000 into one word of its own, so a lost, doubled or swapped store
    // shows in that word's list.
    const auto storeAll = [&](std::size_t word) {
        for (std::uint32_t value = 1; value <= kStores; ++value)
        {
            NimboOsRegWrite(registers + word, value);
        }
    };
    // The pointer counts 32-bit words: word 7 is byte offset 7 * 4 = 28, and word 10 below is 40,
    // the keys checked after the joins.
    std::thread first(storeAll, 7);   // GPSET0's place
    std::thread second(storeAll, 10); // GPCLR0's
    first.join();
    second.join();

    std::vector<std::uint32_t> expected(kStores);
    std::iota(expected.begin(), expected.end(), 1U);
    rack.kernel().locked([&] {
        EXPECT_EQ(memory->stores[28], expected);
        EXPECT_EQ(memory->stores[40], expected);
    });
    // The last value stored there was 2000, and read32 returns the last one.
    EXPECT_EQ(NimboOsRegRead(registers + 7), kStores) << "a load is the model's answer";
    EXPECT_EQ(NimboOsMunmap(mapped, 4096), 0);
}

TEST_F(DeviceMemoryTest, OtherMemoryIsPlainMemory)
{
    std::uint32_t word = 5;
    // A local variable lies in no rack mapping, so the seam must do an ordinary store, even with a
    // rack bound.
    NimboOsRegWrite(&word, 6);
    EXPECT_EQ(word, 6U);
    EXPECT_EQ(NimboOsRegRead(&word), 6U);

    void* anonymous = NimboOsMmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(anonymous, MAP_FAILED);
    EXPECT_EQ(NimboOsMunmap(anonymous, 4096), 0) << "the system's own mapping, unmapped by the system";
}

TEST_F(DeviceMemoryTest, MappingErrors)
{
    const int fd = NimboOsOpen("/dev/test/registers", O_RDWR);
    EXPECT_EQ(NimboOsMmap(nullptr, 0, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    // The length is fine, but the offset of 4096 is not 0, so RegisterFile::mmap refuses it.
    EXPECT_EQ(NimboOsMmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 4096), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL) << "the file's own refusal";
    EXPECT_EQ(NimboOsMmap(nullptr, 4096, PROT_READ, MAP_SHARED, 12345, 0), MAP_FAILED);
    EXPECT_EQ(errno, EBADF);
    NimboOsClose(fd);
}

}  // namespace
}  // namespace nimbosim
