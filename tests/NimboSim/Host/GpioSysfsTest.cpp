// Sysfs GPIO with the kernel's semantics: the chip's entry and its base,
// export and unexport with their errors, direction, edge and value, and a
// value file whose poll() reports the configured edges until it is read
// again from its start.
#include "Boards/Board.h"
#include "Kernel/SimOs.h"
#include "Rack.h"
#include "RackTestSupport.h"

#include <pthread.h>
#include <sys/mman.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace nimbosim
{
namespace
{
using test::outcome;
using test::readFile;
using test::writeFile;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// sysfs raises these two bits together when an attribute has changed. A readiness() result equal
// to this means a change is pending, and 0 means there is none.
constexpr short kPriority = POLLPRI | POLLERR;

// The number is the kernel's, chip base included: with base 512, GPIO5's value file is
// /sys/class/gpio/gpio517/value.
std::string gpioFile(unsigned number, const char* file)
{
    return "/sys/class/gpio/gpio" + std::to_string(number) + '/' + file;
}

// The events of one descriptor poll() reports now.
short readiness(int fd, short events = kPriority)
{
    // The timeout of 0 makes this a look, not a wait, and looking does not use the change up: only
    // a read from the start of the file does.
    pollfd entry{fd, events, 0};
    EXPECT_GE(NimboOsPoll(&entry, 1, 0), 0);
    return entry.revents;
}

// Reads the value file from its start: its text.
std::string rereadValue(int fd)
{
    // The seek matters twice: a read at offset 0 fetches the current level, and it clears the
    // pending change. Without it the second call would find the end of the file. A failed read
    // gives "!", tested before the count is cast, since -1 as a size would be huge.
    char text[8] = {};
    EXPECT_EQ(NimboOsLseek(fd, 0, SEEK_SET), 0);
    const ssize_t count = NimboOsRead(fd, text, sizeof(text));
    return count < 0 ? "!" : std::string(text, static_cast<std::size_t>(count));
}

// A Pi 3 B whose GARNET drives GPIO5 with IRQ0 (push-pull, active low).
std::string rack(unsigned base, const std::string& hostExtra = "")
{
    return R"({"host": {"revision": "a02082", "gpiochipBase": )" + std::to_string(base) + hostExtra +
           R"(}, "boards": [{"bus": 1, "id": 1, "type": "GARNET",
               "settings": {"irq": {"irq0Used": 1, "outControl": 0}}}]})";
}

// The parameter is the chip's base. Tests name pins by their offset in the chip and let number()
// add the base, so each body holds for both numberings.
class GpioSysfsTest : public ::testing::TestWithParam<unsigned>
{
protected:
    GpioSysfsTest() : rack_(Rack::fromJson(rack(GetParam()), {.manualClock = true})) {}

    unsigned base() const { return GetParam(); }
    unsigned number(unsigned gpio) const { return base() + gpio; }
    // IRQ0 is active low, so asserting it makes GPIO5 fall to 0 and releasing it makes GPIO5 rise
    // to 1.
    void setInterrupt(bool asserted)
    {
        rack_.withBoardModel(1, 1, [&](Board& board) { board.pins().setInterrupt(0, asserted); });
    }
    int exportPin(unsigned gpio) { return writeFile("/sys/class/gpio/export", std::to_string(number(gpio)) + '\n'); }

    // The rack must be declared before the binding: the binding's initializer takes the rack's
    // kernel, and destruction in reverse order ends the binding while that kernel still exists.
    Rack rack_;
    SeamBinding binding{rack_.kernel()};
};

TEST_P(GpioSysfsTest, TheChipIsListedAtItsBase)
{
    const std::string chip = "/sys/class/gpio/gpiochip" + std::to_string(base());
    EXPECT_EQ(readFile(chip + "/label"), "pinctrl-bcm2835\n");
    EXPECT_EQ(readFile(chip + "/base"), std::to_string(base()) + '\n');
    EXPECT_EQ(readFile(chip + "/ngpio"), "54\n");
    EXPECT_EQ(writeFile(chip + "/label", "x"), -EACCES);
    // 512 - base() is the other of the two bases (0 gives 512, 512 gives 0), so this shows that
    // the chip is listed once. "!2" is how readFile() reports a failure: '!' and the errno, here
    // ENOENT.
    EXPECT_EQ(readFile("/sys/class/gpio/gpiochip" + std::to_string(512 - base()) + "/label"), "!2");
    EXPECT_EQ(readFile(chip + "/power"), "!2");
}

TEST_P(GpioSysfsTest, ExportAndUnexportAnswerAsTheKernelDoes)
{
    const std::string five = std::to_string(number(5));
    // The steps build on each other, so their order counts: the second export is busy only because
    // the first succeeded. The chip has offsets 0 to 53, which makes 54 the first number past it,
    // and with base 512 a plain 5 lies below it. 0x206 is 518, GPIO6, and octal 01007 is 519,
    // GPIO7. GPIO8 is never exported, so it cannot be unexported.
    struct Step
    {
        const char* file;
        std::string text;
        int result;
    };
    // Numbers as the kernel reads them: hexadecimal and octal too.
    const std::vector<Step> table = {
        {"export", five + '\n', 0},
        {"export", five, -EBUSY},
        {"export", "abc\n", -EINVAL},
        {"export", "", -EINVAL},
        {"export", five + " \n", -EINVAL},
        {"export", std::to_string(number(54)), -EINVAL},
        {"export", base() == 0 ? "-1" : "5", -EINVAL},
        {"export", "99999999999", -ERANGE},
        {"export", base() == 0 ? "0x6" : "0x206", 0},
        {"export", base() == 0 ? "07" : "01007", 0},
        {"unexport", std::to_string(number(8)), -EINVAL},
        {"unexport", five, 0},
        {"unexport", five, -EINVAL},
    };
    for (const Step& step : table)
    {
        EXPECT_EQ(writeFile(std::string("/sys/class/gpio/") + step.file, step.text), step.result)
            << step.file << " \"" << step.text << '"';
    }
    EXPECT_EQ(readFile(gpioFile(number(5), "direction")), "!2") << "unexported";
    // Pins 6 and 7 can be found under their decimal names, which proves that the hexadecimal and
    // octal texts were read as those numbers.
    EXPECT_EQ(readFile(gpioFile(number(6), "direction")), "in\n");
    EXPECT_EQ(readFile(gpioFile(number(7), "direction")), "in\n");
    const std::vector<std::string> trace = rack_.trace();
    // Each write leaves one line, so the index is the step's place in the table. Step 4 wrote a
    // space before its newline: the newline is dropped and the space kept, hence two spaces before
    // the '!'. The reads above leave no line, so the last unexport is still at the back.
    EXPECT_EQ(trace.front(), "gpio export " + five);
    EXPECT_EQ(trace[1], "gpio export " + five + " ! EBUSY");
    EXPECT_EQ(trace[4], "gpio export " + five + "  ! EINVAL");
    EXPECT_EQ(trace.back(), "gpio unexport " + five + " ! EINVAL");
}

TEST_P(GpioSysfsTest, DirectionEdgeAndValue)
{
    // No board drives GPIO22 in this rack, so as an input it shows its pull, and as an output it
    // shows only what is written here.
    ASSERT_EQ(exportPin(22), 0);
    const auto file = [&](const char* name) { return gpioFile(number(22), name); };
    EXPECT_EQ(readFile(file("direction")), "in\n");
    EXPECT_EQ(readFile(file("edge")), "none\n");
    EXPECT_EQ(readFile(file("value")), "0\n") << "pulled down";
    EXPECT_EQ(writeFile(file("value"), "1"), -EPERM) << "an input";

    // "high" makes the pin an output and sets its level in one write, so it is never low in
    // between.
    EXPECT_EQ(writeFile(file("direction"), "high\n"), 0);
    EXPECT_EQ(readFile(file("direction")), "out\n");
    EXPECT_EQ(readFile(file("value")), "1\n");
    EXPECT_EQ(writeFile(file("value"), "0\n"), 0);
    EXPECT_EQ(readFile(file("value")), "0\n");
    // Any number but 0 means high, and it reads back as 1. This also leaves the pin high, so that
    // the plain "out" below has a level to bring down.
    EXPECT_EQ(writeFile(file("value"), "7"), 0);
    EXPECT_EQ(readFile(file("value")), "1\n");
    EXPECT_EQ(writeFile(file("edge"), "falling"), -EIO) << "an output takes no interrupt";
    EXPECT_EQ(writeFile(file("direction"), "out"), 0);
    EXPECT_EQ(readFile(file("value")), "0\n") << "out is out low";
    EXPECT_EQ(writeFile(file("direction"), "sideways"), -EINVAL);

    // The edges need an input again, as the EIO above shows. "none" comes last in the list and
    // leaves the pin without an interrupt.
    EXPECT_EQ(writeFile(file("direction"), "in"), 0);
    for (const char* edge : {"rising", "falling", "both", "none"})
    {
        EXPECT_EQ(writeFile(file("edge"), std::string(edge) + '\n'), 0);
        EXPECT_EQ(readFile(file("edge")), std::string(edge) + '\n');
    }
    EXPECT_EQ(writeFile(file("edge"), "up"), -EINVAL);
    EXPECT_EQ(readFile(file("active_low")), "!2");

    const std::string name = "gpio" + std::to_string(number(22));
    // The sysfs lines carry the kernel's number, base included, while the line's own "gpio 22
    // rise" carries the offset in the chip. With base 512 the two are gpio534 and gpio 22.
    const std::vector<std::string> lines = {name + " direction high",      "gpio 22 rise",
                                            name + " value 0",             name + " edge falling ! EIO",
                                            name + " edge both",           name + " direction sideways ! EINVAL"};
    EXPECT_THAT(rack_.trace(), ::testing::IsSupersetOf(lines));
}

TEST_P(GpioSysfsTest, DirectionIsTheGpioBlocksFunctionSelect)
{
    ASSERT_EQ(exportPin(22), 0);
    const int fd = NimboOsOpen("/dev/gpiomem", O_RDWR | O_SYNC);
    void* mapped = NimboOsMmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    // A mapping outlives the descriptor it was made from, so the registers stay reachable after
    // this close.
    NimboOsClose(fd);
    // Two words on is byte offset 8, GPFSEL2, which holds three bits for each of GPIO20 to GPIO29.
    // GPIO22's field starts at bit (22 - 20) * 3 = 6, and the value 1 there means output.
    auto* gpfsel2 = static_cast<volatile std::uint32_t*>(mapped) + 2;

    EXPECT_EQ(writeFile(gpioFile(number(22), "direction"), "out"), 0);
    EXPECT_EQ(NimboOsRegRead(gpfsel2), 1U << 6);
    // The register is changed behind sysfs's back. The direction file must follow it, so sysfs
    // cannot answer from a remembered direction.
    NimboOsRegWrite(gpfsel2, 0);
    EXPECT_EQ(readFile(gpioFile(number(22), "direction")), "in\n");
    // Makes the pin an output once more. Otherwise the register would be 0 already and the check
    // after unexport would prove nothing.
    NimboOsRegWrite(gpfsel2, 1U << 6);
    EXPECT_EQ(writeFile("/sys/class/gpio/unexport", std::to_string(number(22))), 0);
    EXPECT_EQ(NimboOsRegRead(gpfsel2), 0U) << "a freed pin is an input again";
    EXPECT_EQ(NimboOsMunmap(mapped, 4096), 0);
}

TEST_P(GpioSysfsTest, ValueReportsTheConfiguredEdgesUntilReadFromItsStart)
{
    ASSERT_EQ(exportPin(5), 0);
    ASSERT_EQ(writeFile(gpioFile(number(5), "edge"), "falling\n"), 0);
    const int fd = NimboOsOpen(gpioFile(number(5), "value").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    EXPECT_EQ(readiness(fd), kPriority) << "a file just opened has a change to see";
    EXPECT_EQ(readiness(fd, POLLIN), POLLIN | POLLERR) << "always readable; POLLERR comes unasked";
    EXPECT_EQ(rereadValue(fd), "1\n");
    EXPECT_EQ(readiness(fd), 0);

    setInterrupt(true);  // GPIO5 falls
    EXPECT_EQ(readiness(fd), kPriority);
    EXPECT_EQ(readiness(fd), kPriority) << "ready until read again";
    char rest[8];
    // The reread above left the offset at 2, behind "1\n". A read there returns 0 bytes and must
    // leave the change pending.
    EXPECT_EQ(NimboOsRead(fd, rest, sizeof(rest)), 0) << "at its end: no new text, no clearing";
    EXPECT_EQ(readiness(fd), kPriority);
    EXPECT_EQ(rereadValue(fd), "0\n");
    EXPECT_EQ(readiness(fd), 0);

    setInterrupt(false);  // a rise is no falling edge
    EXPECT_EQ(readiness(fd), 0);
    // The interrupt is released at this point, so GPIO5 is high. The next two calls make it fall
    // and rise, and it ends at 1 as the reread expects.
    ASSERT_EQ(writeFile(gpioFile(number(5), "edge"), "both"), 0);
    setInterrupt(true);
    setInterrupt(false);  // two edges, one change to see
    EXPECT_EQ(readiness(fd), kPriority);
    EXPECT_EQ(rereadValue(fd), "1\n");
    EXPECT_EQ(readiness(fd), 0);
    ASSERT_EQ(writeFile(gpioFile(number(5), "edge"), "none"), 0);
    setInterrupt(true);
    EXPECT_EQ(readiness(fd), 0);
    EXPECT_EQ(NimboOsClose(fd), 0);
}

TEST_P(GpioSysfsTest, AnEdgeWakesAThreadWaitingInPoll)
{
    ASSERT_EQ(exportPin(5), 0);
    ASSERT_EQ(writeFile(gpioFile(number(5), "edge"), "falling"), 0);
    const int fd = NimboOsOpen(gpioFile(number(5), "value").c_str(), O_RDONLY);
    // Uses up the change that a newly opened file reports. Without this, poll() would return at
    // once and the thread would never wait.
    rereadValue(fd);
    auto waited = std::async(std::launch::async, [fd] {
        // Only POLLPRI is asked for, yet the result is compared with kPriority, because poll()
        // reports POLLERR whether asked or not.
        pollfd entry{fd, POLLPRI, 0};
        const int ready = NimboOsPoll(&entry, 1, -1);
        return std::pair(ready, entry.revents);
    });
    // The edge must come while the thread is inside poll(). Raised earlier, it would only be found
    // pending, and the wake-up would go untested.
    rack_.kernel().awaitWaitingThreads(1);
    setInterrupt(true);
    EXPECT_EQ(waited.get(), std::pair(1, kPriority));
    NimboOsClose(fd);
}

TEST_P(GpioSysfsTest, FilesOfAnUnexportedPinAreGone)
{
    ASSERT_EQ(exportPin(5), 0);
    const int fd = NimboOsOpen(gpioFile(number(5), "value").c_str(), O_RDONLY);
    rereadValue(fd);
    ASSERT_EQ(writeFile("/sys/class/gpio/unexport", std::to_string(number(5))), 0);
    // The path exists again, but the old descriptor belongs to the export that ended. It must keep
    // failing and not come back to life with the new one.
    ASSERT_EQ(exportPin(5), 0);  // a new export is not the old one

    char text[8];
    EXPECT_EQ(outcome(static_cast<int>(NimboOsRead(fd, text, sizeof(text)))), -ENODEV);
    EXPECT_EQ(readiness(fd), kPriority) << "poll() says so at once";
    EXPECT_EQ(NimboOsClose(fd), 0);
}

TEST_P(GpioSysfsTest, ControlFilesAndDirectories)
{
    EXPECT_EQ(outcome(NimboOsOpen("/sys/class/gpio/export", O_RDONLY)), -EACCES);
    EXPECT_EQ(outcome(NimboOsOpen("/sys/class/gpio/unexport", O_RDWR)), -EACCES);
    // This has to come before the export: with base 0 the very same path exists afterwards.
    EXPECT_EQ(outcome(NimboOsOpen("/sys/class/gpio/gpio5", O_RDONLY)), -ENOENT) << "not exported";
    ASSERT_EQ(exportPin(5), 0);
    for (const std::string& directory :
         {std::string("/sys/class/gpio"), "/sys/class/gpio/gpio" + std::to_string(number(5)),
          "/sys/class/gpio/gpiochip" + std::to_string(base())})
    {
        const int fd = NimboOsOpen(directory.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << directory;
        char byte = 0;
        EXPECT_EQ(outcome(static_cast<int>(NimboOsRead(fd, &byte, 1))), -EISDIR);
        NimboOsClose(fd);
        EXPECT_EQ(outcome(NimboOsOpen(directory.c_str(), O_WRONLY)), -EISDIR);
    }
    EXPECT_EQ(outcome(NimboOsOpen("/sys/class/gpiox", O_RDONLY)), -ENOENT);
    // The pin is exported by now, but a leading zero (gpio05 or gpio0517) is no second spelling of
    // its directory.
    EXPECT_EQ(outcome(NimboOsOpen(("/sys/class/gpio/gpio0" + std::to_string(number(5))).c_str(), O_RDONLY)), -ENOENT);
}

INSTANTIATE_TEST_SUITE_P(ChipBase, GpioSysfsTest, ::testing::Values(0U, 512U),
                         [](const auto& testCase) { return "Base" + std::to_string(testCase.param); });

TEST(GpioSysfs, TheBcm2711ChipHas58Gpios)
{
    Rack rack = Rack::fromJson(R"({"host": {"revision": "c03130"}})");
    SeamBinding binding(rack.kernel());
    EXPECT_EQ(readFile("/sys/class/gpio/gpiochip512/label"), "pinctrl-bcm2711\n");
    EXPECT_EQ(readFile("/sys/class/gpio/gpiochip512/ngpio"), "58\n");
    // 569 is 512 + 57, the last of the 58 pins. On a chip of 54 it would be out of range.
    EXPECT_EQ(writeFile("/sys/class/gpio/export", "569"), 0);
}

TEST(GpioSysfs, AUserWaitsForUdevBeforeWritingThePinsFiles)
{
    Rack rack = Rack::fromJson(R"({"host": {"root": false, "gpioUdevDelayMs": 50}})", {.manualClock = true});
    SeamBinding binding(rack.kernel());
    ASSERT_EQ(writeFile("/sys/class/gpio/export", "517"), 0);
    EXPECT_EQ(writeFile(gpioFile(517, "direction"), "in"), -EACCES);
    EXPECT_EQ(readFile(gpioFile(517, "direction")), "in\n") << "reading is allowed";
    // The clock moves only when told to, so both sides of the limit can be tested: at 49 ms the
    // write is still refused, and at exactly 50 ms it is allowed.
    rack.advanceClock(49ms);
    EXPECT_EQ(writeFile(gpioFile(517, "edge"), "both"), -EACCES);
    rack.advanceClock(1ms);
    EXPECT_EQ(writeFile(gpioFile(517, "edge"), "both"), 0);
}

TEST(GpioSysfs, RootNeedNotWait)
{
    // The same delay as above but without "root": false. The clock is never advanced, so the write
    // cannot succeed because the time has passed.
    Rack rack = Rack::fromJson(R"({"host": {"gpioUdevDelayMs": 50}})", {.manualClock = true});
    SeamBinding binding(rack.kernel());
    ASSERT_EQ(writeFile("/sys/class/gpio/export", "517"), 0);
    EXPECT_EQ(writeFile(gpioFile(517, "direction"), "in"), 0);
}

TEST(GpioSysfs, WritesAndOpensFailAsTheFaultPlanSays)
{
    // The first rule fails one write and is then spent. The second lets two opens pass, those of
    // the two export writes, and fails the third, that of the value file.
    Rack rack = Rack::fromJson(R"({"faults": [{"device": "gpio", "op": "write", "error": "EIO", "times": 1},
                                              {"device": "gpio", "op": "open", "skip": 2, "error": "EMFILE"}]})");
    SeamBinding binding(rack.kernel());
    EXPECT_EQ(writeFile("/sys/class/gpio/export", "517"), -EIO);
    // Succeeds and is not busy, so the failed write before it exported nothing.
    EXPECT_EQ(writeFile("/sys/class/gpio/export", "517"), 0);
    EXPECT_EQ(readFile(gpioFile(517, "value")), '!' + std::to_string(EMFILE));
    EXPECT_THAT(rack.trace(), ElementsAre("gpio export 517 ! EIO", "gpio export 517"));
}

}  // namespace
}  // namespace nimbosim
