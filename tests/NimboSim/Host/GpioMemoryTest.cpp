// The GPIO registers as the program maps them: /dev/gpiomem and /dev/mem,
// function select, set, clear and level, every store reaching the lines when
// it is made, and the peripherals' other pages.
#include "Boards/Board.h"
#include "Kernel/SimOs.h"
#include "Rack.h"
#include "RackTestSupport.h"

#include <sys/mman.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace nimbosim
{
namespace
{
using test::Mapping;
using test::outcome;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::size_t kPage = 4096;
// Word indexes.
constexpr std::size_t kGpfsel2 = 2;
// An index is the register's byte offset divided by four: 7 is 0x1C, 10 is 0x28 and 13 is 0x34.
constexpr std::size_t kGpset0 = 7;
constexpr std::size_t kGpclr0 = 10;
constexpr std::size_t kGplev0 = 13;
// The second level word starts at GPIO32, which is its bit 0.
constexpr std::size_t kGplev1 = 14;

// Keeps a rack with one board and the recorders of its pin changes. The member order matters:
// members are destroyed in reverse, so the binding goes first, then the rack, and last the vectors
// that the rack's callbacks write to.
class GpioMemoryTest : public ::testing::Test
{
protected:
    // A Pi 3 B; the GARNET's IRQ0 is wired to GPIO5, push-pull, active low.
    GpioMemoryTest()
        : rack(Rack::fromJson(R"({"host": {"revision": "a02082"}, "boards": [
            {"bus": 1, "id": 1, "type": "GARNET", "settings": {"irq": {"irq0Used": 1, "outControl": 0}}}]})"))
    {
    }

    // The levels a board input on the GPIO sees, one per change.
    std::vector<bool>& watch(unsigned gpio)
    {
        // A deque leaves references to its elements valid when it grows at the end. With a vector,
        // a second watch could move the first recorder and leave its callback and the caller's
        // reference dangling.
        auto& seen = m_seen.emplace_back();
        rack.withBoardModel(1, 1, [&](Board& board) { board.pins().watchGpio(gpio, [&](bool high) { seen.push_back(high); }); });
        return seen;
    }

    std::deque<std::vector<bool>> m_seen;  // before the rack, which calls into them
    Rack rack;
    SeamBinding binding{rack.kernel()};
};

TEST_F(GpioMemoryTest, OutputsDriveTheirPinsAndTheLevelsReadBack)
{
    Mapping gpio("/dev/gpiomem", 0);
    auto& seen = watch(22);
    // Drops the lines of opening and mapping the device, so that the exact trace below starts with
    // the first store.
    rack.clearTrace();

    // Bit 22 of the first set register is GPIO22. The value is kept although the pin does not
    // drive yet.
    gpio.write(kGpset0, 1U << 22);  // latched while the pin is an input
    EXPECT_THAT(seen, IsEmpty());
    // Each function select word holds ten pins of three bits. GPIO22 is the third pin of word 2,
    // so its field starts at bit 6, and the value 1 there means output.
    gpio.write(kGpfsel2, 1U << 6);  // GPIO22 an output: it goes high
    EXPECT_EQ(gpio.read(kGpfsel2), 1U << 6);
    EXPECT_NE(gpio.read(kGplev0) & (1U << 22), 0U);
    gpio.write(kGpclr0, 1U << 22);
    EXPECT_EQ(gpio.read(kGplev0) & (1U << 22), 0U);

    EXPECT_THAT(seen, ElementsAre(true, false));
    // Reads leave no line. A store is traced before the edge it causes, and the first one has no
    // edge after it because the pin was still an input.
    EXPECT_THAT(rack.trace(), ElementsAre("gpio GPSET0 0x00400000", "gpio GPFSEL2 0x00000040", "gpio 22 rise",
                                          "gpio GPCLR0 0x00400000", "gpio 22 fall"));
}

TEST_F(GpioMemoryTest, LevelsShowInputsAndTheBoardsOutputs)
{
    Mapping gpio("/dev/gpiomem", 0);
    // GPIO0 to 8 are pulled up, the others down; the GARNET's IRQ0 drives
    // GPIO5 high while it is not asserted.
    EXPECT_EQ(gpio.read(kGplev0), 0x1FFU);
    // GPIO32 and up have no default pull-up and nothing drives them here.
    EXPECT_EQ(gpio.read(kGplev1), 0U);
    // Active low, so asserting pulls GPIO5 down against its pull-up: 0x1FF without bit 5 is 0x1DF.
    rack.withBoardModel(1, 1, [](Board& board) { board.pins().setInterrupt(0, true); });
    EXPECT_EQ(gpio.read(kGplev0), 0x1FFU & ~(1U << 5));
}

TEST_F(GpioMemoryTest, AOneMicrosecondPulseReachesABoardInput)
{
    Mapping gpio("/dev/gpiomem", 0);
    auto& seen = watch(22);
    gpio.write(kGpfsel2, 1U << 6);

    gpio.write(kGpset0, 1U << 22);
    // The sleep lasts at least this long. No register is read in between, so both edges must come
    // from the stores themselves; a model that sampled the page now and then could miss the pulse.
    std::this_thread::sleep_for(std::chrono::microseconds(1));
    gpio.write(kGpclr0, 1U << 22);

    EXPECT_THAT(seen, ElementsAre(true, false));
}

TEST_F(GpioMemoryTest, StoresFromTwoThreadsAllTakeEffect)
{
    Mapping gpio("/dev/gpiomem", 0);
    auto& first = watch(22);
    auto& second = watch(23);
    // Both fields are set in one store before the threads start: bit 6 for GPIO22 and bit 9 for
    // GPIO23. Function select words are shared between pins, so changing them from two threads
    // would need a lock.
    gpio.write(kGpfsel2, (1U << 6) | (1U << 9));
    constexpr int kPulses = 500;
    // Set and clear registers act on the pins whose bits are 1, so each thread leaves the other's
    // pin alone without reading or locking anything.
    const auto pulse = [&](unsigned pin) {
        for (int i = 0; i < kPulses; ++i)
        {
            gpio.write(kGpset0, 1U << pin);
            gpio.write(kGpclr0, 1U << pin);
        }
    };
    std::thread one(pulse, 22);
    std::thread other(pulse, 23);
    one.join();
    other.join();

    const auto rises = [](const std::vector<bool>& levels) { return std::count(levels.begin(), levels.end(), true); };
    rack.kernel().locked([&] {
        EXPECT_EQ(rises(first), kPulses);
        EXPECT_EQ(rises(second), kPulses);
        // A pulse is one rise and one fall, so 500 pulses make 1000 entries. A lost store would
        // merge two pulses and lower both counts.
        EXPECT_EQ(first.size(), 2U * kPulses);
        EXPECT_EQ(second.size(), 2U * kPulses);
    });
}

TEST_F(GpioMemoryTest, GpioMemGivesTheGpioPageForAnyOffset)
{
    Mapping timer("/dev/gpiomem", 0x3F00B000);
    timer.write(0x408 / 4, 0x280);  // lands in the GPIO page
    // A second mapping, at offset 0, finds the value stored through the first, so both show the
    // same page.
    Mapping gpio("/dev/gpiomem", 0);
    EXPECT_EQ(gpio.read(0x408 / 4), 0x280U);
    EXPECT_THAT(rack.trace(), ::testing::Contains("gpiomem map 0x3f00b000 #4096"));
    EXPECT_THAT(rack.trace(), ::testing::Contains("gpio +0x408 0x00000280"));
}

TEST_F(GpioMemoryTest, GpioMemMapsOnePageOnly)
{
    Mapping gpio("/dev/gpiomem", 0, 2 * kPage);
    rack.clearTrace();
    // Word 1024 is the first one of the second page. Mapping two pages succeeds; it is the access
    // that fails, and it shows as all ones and a trace line.
    EXPECT_EQ(gpio.read(kPage / 4), 0xFFFFFFFFU) << "nothing answers past the page";
    EXPECT_THAT(rack.trace(), ElementsAre(::testing::StartsWith("rack regRead ! EIO: ")));
}

TEST_F(GpioMemoryTest, DevMemMapsThePeripheralsOfThePisProcessor)
{
    // A Pi 3 has its peripherals from 0x3F000000, with the GPIO block 0x200000 above that.
    Mapping gpio("/dev/mem", 0x3F200000);
    Mapping timer("/dev/mem", 0x3F00B000);
    ASSERT_EQ(gpio.error(), 0);
    ASSERT_EQ(timer.error(), 0);
    timer.write(0x408 / 4, 0x280);
    EXPECT_EQ(timer.read(0x408 / 4), 0x280U) << "a plain page keeps what is stored";
    EXPECT_EQ(gpio.read(0x408 / 4), 0U) << "and the GPIO page is another";
    gpio.write(kGpfsel2, 1U << 6);
    Mapping again("/dev/gpiomem", 0);
    EXPECT_EQ(again.read(kGpfsel2), 1U << 6) << "one GPIO block behind both devices";

    // Each of these mappings is a temporary, gone at the end of its statement, so the three
    // refusals do not affect one another.
    EXPECT_EQ(Mapping("/dev/mem", 0x20200000).error(), EPERM) << "a Pi 3 has nothing there";
    EXPECT_EQ(Mapping("/dev/mem", 0x3F200800).error(), EINVAL) << "offsets are whole pages";
    // The first of the two pages still lies below 0x40000000 and the second does not, so the whole
    // range has to be checked and not just its start.
    EXPECT_EQ(Mapping("/dev/mem", 0x3FFFF000, 2 * kPage).error(), EPERM) << "past the peripherals' end";
    // The device is closed right after mapping and the stores come later, so a mapping outlives
    // its descriptor. The plain page is traced by full address, 0x3f00b000 + 0x408, and GPIO
    // registers by name.
    EXPECT_THAT(rack.trace(), ElementsAre("mem open", "mem map 0x3f200000 #4096", "mem close", "mem open",
                                          "mem map 0x3f00b000 #4096", "mem close", "mem 0x3f00b408 0x00000280",
                                          "gpio GPFSEL2 0x00000040", "gpiomem open", "gpiomem map 0x00000000 #4096",
                                          "gpiomem close", "mem open", "mem map 0x20200000 #4096 ! EPERM",
                                          "mem close", "mem open", "mem map 0x3f200800 #4096 ! EINVAL", "mem close",
                                          "mem open", "mem map 0x3ffff000 #8192 ! EPERM", "mem close"));
}

struct PiCase
{
    const char* name;
    // A complete JSON object, pasted as it stands behind the "host" key of the rack file.
    const char* host;
    const char* path;
    off_t offset;
    int openError;  // of the device
    // Not looked at when openError is set, because the test returns before it maps anything.
    int mapError;   // of mapping the GPIO page at offset
};

void PrintTo(const PiCase& c, std::ostream* os) { *os << c.name; }

class GpioMemoryOfPis : public ::testing::TestWithParam<PiCase>
{
};

TEST_P(GpioMemoryOfPis, DevicesAsThePiHasThem)
{
    const PiCase& param = GetParam();
    Rack rack = Rack::fromJson(std::string(R"({"host": )") + param.host + "}");
    SeamBinding binding(rack.kernel());
    const int fd = NimboOsOpen(param.path, O_RDWR | O_SYNC);
    // errno means something only after a failure, so success is turned into 0 before comparing.
    ASSERT_EQ(fd < 0 ? errno : 0, param.openError);
    if (fd < 0)
    {
        return;
    }
    void* mapped = NimboOsMmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, param.offset);
    EXPECT_EQ(mapped == MAP_FAILED ? errno : 0, param.mapError);
    if (mapped != MAP_FAILED)
    {
        EXPECT_EQ(NimboOsMunmap(mapped, kPage), 0);
    }
    EXPECT_EQ(NimboOsClose(fd), 0);
}

// The GPIO page is at 0x20200000, 0x3F200000 or 0xFE200000 depending on the processor. The last
// does not fit a signed 32-bit number, so the table needs a 64-bit off_t to compile.
const PiCase kPiCases[] = {
    {"Pi1", R"({"revision": "0010"})", "/dev/mem", 0x20200000, 0, 0},
    {"Pi2", R"({"revision": "a01041"})", "/dev/mem", 0x3F200000, 0, 0},
    {"Pi4", R"({"revision": "c03111"})", "/dev/mem", 0xFE200000, 0, 0},
    {"Pi4AtThePi3Base", R"({"revision": "c03111"})", "/dev/mem", 0x3F200000, 0, EPERM},
    {"Pi400", R"({"revision": "c03130"})", "/dev/mem", 0xFE200000, 0, 0},
    {"NoRevisionIsAPi3", R"({})", "/dev/mem", 0x3F200000, 0, 0},
    {"Pi5HasNoBlock", R"({"revision": "c04170"})", "/dev/mem", 0xFE200000, 0, EPERM},
    {"Pi5HasNoGpioMem", R"({"revision": "c04170"})", "/dev/gpiomem", 0, ENOENT, 0},
    {"NotRoot", R"({"root": false})", "/dev/mem", 0x3F200000, EACCES, 0},
    {"NotRootHasGpioMem", R"({"root": false})", "/dev/gpiomem", 0, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, GpioMemoryOfPis, ::testing::ValuesIn(kPiCases), test::caseName);

TEST(GpioMemoryFaults, OpensFailAsTheFaultPlanSays)
{
    Rack rack = Rack::fromJson(R"({"faults": [{"device": "gpiomem", "op": "open", "error": "ENODEV"}]})");
    SeamBinding binding(rack.kernel());
    EXPECT_EQ(outcome(NimboOsOpen("/dev/gpiomem", O_RDWR)), -ENODEV);
    // The exact match also shows that a failed open is traced once, with its error name, and that
    // no close follows.
    EXPECT_THAT(rack.trace(), ElementsAre("gpiomem open ! ENODEV"));
}

}  // namespace
}  // namespace nimbosim
