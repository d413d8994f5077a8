// The Pi 5's GPIO on the rack: /dev/gpiomem0 and the RP1's bank 0 (the
// function select, the registered I/O with its atomic aliases, the pads),
// what drives a line and what reads it, the sysfs chip with its label and
// base, /proc/cpuinfo's 64-bit text, and the host keys.
#include "Boards/Board.h"
#include "Host/Rp1Gpio.h"
#include "Kernel/SimOs.h"
#include "Rack.h"
#include "Json/RackError.h"
#include "RackFile/RackFile.h"
#include "RackTestSupport.h"

#include <sys/mman.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace nimbosim
{
namespace
{
using test::outcome;
using test::readFile;
using test::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Byte offsets in the mapping.
constexpr std::size_t kCtrl22 = 8 * 22 + 4;
// Each GPIO has a pair of words, status at 8 * n and control 4 bytes after it: for GPIO22 these
// are 0xB0 and 0xB4.
constexpr std::size_t kStatus22 = 8 * 22;
constexpr std::size_t kRioOut = 0x10000;
constexpr std::size_t kRioOe = 0x10004;
constexpr std::size_t kRioIn = 0x10008;
// The pads start one word into their block, so GPIO22's is at 0x20000 + 4 + 88 = 0x2005C.
constexpr std::size_t kPad22 = 0x20000 + 4 + 4 * 22;
constexpr std::size_t kPad5 = 0x20000 + 4 + 4 * 5;
// These are added to a register's own offset: kRioOut + kSet is 0x12000, where the written ones
// set bits of RIO_OUT and the zeros leave theirs alone.
constexpr std::size_t kXor = 0x1000;
constexpr std::size_t kSet = 0x2000;
constexpr std::size_t kClear = 0x3000;

// /dev/gpiomem0 mapped through the seam, its registers by byte offset.
class Bank0
{
public:
    // A mapping that fails does not throw. The test asks error(), which is 0 on success and an
    // errno otherwise.
    explicit Bank0(std::size_t length = Rp1Gpio::kMapSize, off_t offset = 0)
        : m_mapping("/dev/gpiomem0", offset, length)
    {
    }

    int error() const { return m_mapping.error(); }
    // The mapping counts in 32-bit words, so byte offsets are divided by 4 and must be multiples
    // of it.
    std::uint32_t read(std::size_t offset) const { return m_mapping.read(offset / 4); }
    void write(std::size_t offset, std::uint32_t value) const { m_mapping.write(offset / 4, value); }

private:
    test::Mapping m_mapping;
};

class Rp1GpioTest : public ::testing::Test
{
protected:
    // A Pi 5 with a GARNET whose IRQ0 drives GPIO5, push-pull, active low.
    Rp1GpioTest()
        : rack(Rack::fromJson(R"({"host": {"revision": "d04170", "root": false}, "boards": [
            {"bus": 1, "id": 1, "type": "GARNET", "settings": {"irq": {"irq0Used": 1, "outControl": 0}}}]})"))
    {
    }

    // The level as the board sees it on the line, independent of the registers. It tells whether a
    // pin really drives, which RIO_OUT alone does not.
    bool line(unsigned gpio)
    {
        bool high = false;
        rack.withBoardModel(1, 1, [&](Board& board) { high = board.pins().gpioLevel(gpio); });
        return high;
    }
    // GPIO22 as a program sets it up: pad, SYS_RIO, output enable.
    void makeOutput22(const Bank0& bank)
    {
        // The pad is changed through its aliases, so its other bits stay as they are. The output
        // enable comes last, when pad and function are ready, so the line is driven only from then
        // on. RIO_OUT is not touched: the level is whatever it already holds.
        bank.write(kPad22 + kSet, Rp1Gpio::kPadInputEnable);
        bank.write(kPad22 + kClear, Rp1Gpio::kPadOutputDisable);
        bank.write(kCtrl22, Rp1Gpio::kFunctionRio);
        bank.write(kRioOe + kSet, 1U << 22);
    }

    Rack rack;
    SeamBinding binding{rack.kernel()};
};

TEST_F(Rp1GpioTest, OnlyThePi5HasGpiomem0AndItMapsFromItsStart)
{
    EXPECT_EQ(outcome(NimboOsOpen("/dev/gpiomem", O_RDWR)), -ENOENT) << "no Broadcom block";
    {
        Bank0 whole;
        EXPECT_EQ(whole.error(), 0);
    }
    // One page more than the device has: 196608 + 4096 = 200704 bytes, the length in the refused
    // map's trace line.
    Bank0 beyond(Rp1Gpio::kMapSize + 4096);
    EXPECT_EQ(beyond.error(), EINVAL);
    // This range lies within the device, so it is refused for its start alone.
    Bank0 offset(4096, 0x10000);
    EXPECT_EQ(offset.error(), EINVAL);
    EXPECT_THAT(rack.trace(), ElementsAre("gpiomem0 open", "gpiomem0 map 0x00000000 #196608", "gpiomem0 close",
                                          "gpiomem0 open", "gpiomem0 map 0x00000000 #200704 ! EINVAL",
                                          "gpiomem0 close", "gpiomem0 open", "gpiomem0 map 0x00010000 #4096 ! EINVAL",
                                          "gpiomem0 close"));
}

TEST(Rp1Gpio, ThePi4HasNoGpiomem0)
{
    Rack pi4 = Rack::fromJson(R"({"host": {"revision": "c03111"}})");
    SeamBinding binding(pi4.kernel());
    EXPECT_EQ(outcome(NimboOsOpen("/dev/gpiomem0", O_RDWR)), -ENOENT);
}

TEST_F(Rp1GpioTest, TheAliasesFlipSetAndClearTheBitsWritten)
{
    Bank0 bank;
    const std::size_t plain = 0x100;  // an interrupt register, kept as written
    for (const std::size_t reg : {plain, kRioOut, kPad22})
    {
        // The values in turn: 0x0F with 0x30 set is 0x3F, with 0x05 cleared 0x3A, and with 0x41
        // flipped 0x7B. The flip turns bit 0 on and bit 6 on, where a set would give the same, but
        // bit 0 had just been cleared.
        bank.write(reg, 0x0F);
        bank.write(reg + kSet, 0x30);
        EXPECT_EQ(bank.read(reg), 0x3FU);
        bank.write(reg + kClear, 0x05);
        EXPECT_EQ(bank.read(reg), 0x3AU);
        bank.write(reg + kXor, 0x41);
        EXPECT_EQ(bank.read(reg), 0x7BU);
        EXPECT_EQ(bank.read(reg + kSet), 0x7BU) << "an alias reads the register";
    }
    EXPECT_THAT(rack.trace(), ::testing::Contains("gpio RIO_OUT_SET 0x00000030"));
    EXPECT_THAT(rack.trace(), ::testing::Contains("gpio PADS_GPIO22_CLR 0x00000005"));
    // A register without a name is traced by its offset, alias included: 0x100 + 0x1000.
    EXPECT_THAT(rack.trace(), ::testing::Contains("gpio +0x01100 0x00000041"));
}

TEST_F(Rp1GpioTest, APinDrivesItsLineOnlyAsRegisteredIoWithItsOutputEnabledAndItsPadOn)
{
    Bank0 bank;
    // The output bit is set first and stays set to the end, so each low line below is due to the
    // one condition then missing and not to a low output.
    bank.write(kRioOut + kSet, 1U << 22);
    bank.write(kRioOe + kSet, 1U << 22);
    EXPECT_FALSE(line(22)) << "no function yet";
    bank.write(kCtrl22, Rp1Gpio::kFunctionRio);
    EXPECT_FALSE(line(22)) << "the pad's output is disabled";
    bank.write(kPad22 + kClear, Rp1Gpio::kPadOutputDisable);
    EXPECT_TRUE(line(22));
    EXPECT_EQ(bank.read(kStatus22) & ((1U << 9) | (1U << 13)), (1U << 9) | (1U << 13)) << "out and oe to the pad";
    EXPECT_EQ(bank.read(kRioIn) & (1U << 22), 0U) << "the pad's input is not enabled";
    bank.write(kPad22 + kSet, Rp1Gpio::kPadInputEnable);
    EXPECT_EQ(bank.read(kRioIn) & (1U << 22), 1U << 22);
    bank.write(kCtrl22, 0);  // a0
    EXPECT_FALSE(line(22)) << "another function has the pin";
    bank.write(kCtrl22, Rp1Gpio::kFunctionRio);
    bank.write(kRioOe + kClear, 1U << 22);
    EXPECT_FALSE(line(22)) << "an input";
}

TEST_F(Rp1GpioTest, ABoardsInterruptOutputReadsInTheInputRegister)
{
    Bank0 bank;
    bank.write(kPad5 + kSet, Rp1Gpio::kPadInputEnable);
    // The idle interrupt is active low and so holds GPIO5 high. Asserting it below must clear the
    // bit.
    EXPECT_EQ(bank.read(kRioIn) & (1U << 5), 1U << 5);
    rack.withBoardModel(1, 1, [](Board& board) { board.pins().setInterrupt(0, true); });
    EXPECT_EQ(bank.read(kRioIn) & (1U << 5), 0U);
    EXPECT_EQ(bank.read(8 * 5) & (1U << 17), 0U) << "GPIO5_STATUS: low from the pad";
}

TEST_F(Rp1GpioTest, APulseReachesABoardInput)
{
    Bank0 bank;
    makeOutput22(bank);
    std::vector<bool> seen;
    rack.withBoardModel(1, 1,
                        [&](Board& board) { board.pins().watchGpio(22, [&](bool high) { seen.push_back(high); }); });
    // Drops the lines of the setup, so that the trace below holds the pulse alone: each register
    // write, then the change it caused on the line.
    rack.clearTrace();
    bank.write(kRioOut + kSet, 1U << 22);
    bank.write(kRioOut + kClear, 1U << 22);
    // The watcher fills the vector from inside the rack, so the vector is read under the kernel's
    // lock too.
    rack.kernel().locked([&] { EXPECT_THAT(seen, ElementsAre(true, false)); });
    EXPECT_THAT(rack.trace(), ElementsAre("gpio RIO_OUT_SET 0x00400000", "gpio 22 rise", "gpio RIO_OUT_CLR 0x00400000",
                                          "gpio 22 fall"));
}

TEST_F(Rp1GpioTest, SysfsHasTheRp1sChipAndSetsThePinUpAsTheKernelsDriverDoes)
{
    EXPECT_EQ(readFile("/sys/class/gpio/gpiochip571/label"), "pinctrl-rp1\n") << "today's kernels' base";
    EXPECT_EQ(readFile("/sys/class/gpio/gpiochip571/ngpio"), "54\n");
    EXPECT_EQ(readFile("/sys/class/gpio/gpiochip512/label"), "!2");
    // 576 is the base 571 plus 5, the pin IRQ0 drives.
    ASSERT_EQ(writeFile("/sys/class/gpio/export", "576\n"), 0);
    ASSERT_EQ(writeFile("/sys/class/gpio/gpio576/direction", "in\n"), 0);
    Bank0 bank;
    // The function select is the low five bits of the control register. Setting the direction
    // through sysfs must have chosen registered I/O there.
    EXPECT_EQ(bank.read(8 * 5 + 4) & 0x1F, Rp1Gpio::kFunctionRio);
    // The mask takes in two pad bits, and the comparison wants the input enabled and the other bit
    // clear.
    EXPECT_EQ(bank.read(kPad5) & 0xC0, Rp1Gpio::kPadInputEnable);
    EXPECT_EQ(readFile("/sys/class/gpio/gpio576/value"), "1\n");
    rack.withBoardModel(1, 1, [](Board& board) { board.pins().setInterrupt(0, true); });
    EXPECT_EQ(readFile("/sys/class/gpio/gpio576/value"), "0\n");
    EXPECT_EQ(bank.read(kRioIn) & (1U << 5), 0U);

    ASSERT_EQ(writeFile("/sys/class/gpio/export", "593\n"), 0);  // GPIO22
    ASSERT_EQ(writeFile("/sys/class/gpio/gpio593/direction", "high\n"), 0);
    // Seen from the board, the line is high after the one write of "high", with no register
    // written by the test itself.
    EXPECT_TRUE(line(22));
    EXPECT_EQ(bank.read(kRioOe) & (1U << 22), 1U << 22);
}

TEST(Rp1HostKeys, ThePi5sChipBaseIsAnyAndTodaysByDefault)
{
    EXPECT_EQ(parseRackConfig(R"({"host": {"revision": "d04170"}})", "rack.json").host.gpiochipBase, 571U);
    const auto olderKernel = parseRackConfig(R"({"host": {"revision": "d04190", "gpiochipBase": 399}})", "rack.json");
    EXPECT_EQ(olderKernel.host.gpiochipBase, 399U);
    try
    {
        // 1025 is the first value past the range. If it were accepted, no exception would come and
        // the next line would fail the test.
        parseRackConfig(R"({"host": {"revision": "d04170", "gpiochipBase": 1025}})", "rack.json");
        ADD_FAILURE() << "accepted";
    }
    catch (const RackError& error)
    {
        EXPECT_THAT(error.what(), HasSubstr(R"("gpiochipBase" must be an integer from 0 to 1024)"));
    }
    EXPECT_THROW(parseRackConfig(R"({"host": {"revision": "c03111", "gpiochipBase": 399}})", "rack.json"), RackError)
        << "the Broadcom chip's two bases only";

    // The checks above only parse. This one builds a rack to show that the base given reaches the
    // sysfs chip's name and its base file.
    Rack rack = Rack::fromJson(R"({"host": {"revision": "d04170", "gpiochipBase": 399}})");
    SeamBinding binding(rack.kernel());
    EXPECT_EQ(readFile("/sys/class/gpio/gpiochip399/label"), "pinctrl-rp1\n");
    EXPECT_EQ(readFile("/sys/class/gpio/gpiochip399/base"), "399\n");
}

}  // namespace
}  // namespace nimbosim
