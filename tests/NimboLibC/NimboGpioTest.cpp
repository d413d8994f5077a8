// The GPIO registers mapped by the product: the peripheral base of every
// Pi of the official revision-code table, what is mapped and written through
// /dev/mem and /dev/gpiomem, and on the Pi 5 through /dev/gpiomem0, function
// select, set, clear and read, and clean-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Boards/Board.h"
#include "Kernel/SimOs.h"
#include "NimboGpio.h"
#include "NimboInfo.h"
#include "NimboOs.h"
#include "Host/Rp1Gpio.h"
#include "Kernel/Trace.h"
#include "Rack.h"

namespace
{
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A failed mmap returns MAP_FAILED and not null, and the driver marks windows it has not mapped
// with the same value. Testing such a pointer against nullptr would not work.
volatile uint32_t* const unmapped = static_cast<volatile uint32_t*>(MAP_FAILED);

// A rack bound behind the seam.
class GpioRack
{
public:
    // Both arguments are pasted into the rack's JSON unchanged: the host has to be a complete
    // object and the boards a complete array.
    explicit GpioRack(const std::string& host, const std::string& boards = "[]")
        : m_rack(nimbosim::Rack::fromJson(R"({"host": )" + host + R"(, "boards": )" + boards + "}")),
          m_binding(m_rack.kernel())
    {
    }

    nimbosim::Rack& rack() { return m_rack; }
    std::vector<std::string> trace() const { return m_rack.trace(); }

private:
    // Declared before the binding, which refers to its kernel, so the rack is built first and
    // destroyed last.
    nimbosim::Rack m_rack;
    nimbosim::SeamBinding m_binding;
};

NimboInfo_t readInfo()
{
    // Reads the host that is bound at this moment, so a rack has to exist before the call. The
    // check is non-fatal because a fatal one cannot be used in a function that returns a value.
    NimboInfo_t info{};
    EXPECT_EQ(NimboInfoRead(&info), 0);
    return info;
}

// --- The official revision codes --------------------------------------------

struct PiCase
{
    // Hexadecimal digits without a prefix, as the host reports them. They also form the test's
    // name, so a code may appear in the table only once.
    const char* code;
    bool newStyle;
    uint_t model;
    // Plain megabytes; the decoded record holds a size code, which the test converts before
    // comparing.
    uint_t memoryMb;
    uint_t maker;  // 0 Sony UK, 1 Egoman, 2 Embest, 3 Sony Japan, 5 Stadium
    uint_t processor;
    uint_t revision;
    uint32_t base;  // the RP1's own address of IO_BANK0 on the Pi 5
    // 37 on the boards before the BCM2711, 57 on those with it, and 0 on the Pi 5 family.
    uint32_t pullUpDn;
};

void PrintTo(const PiCase& c, std::ostream* os) { *os << c.code; }

class NimboGpioPis : public ::testing::TestWithParam<PiCase>
{
};

TEST_P(NimboGpioPis, RevisionDecodesAndPicksItsBase)
{
    const PiCase& pi = GetParam();
    GpioRack bound(std::string(R"({"revision": ")") + pi.code + "\"}");
    const NimboInfo_t info = readInfo();
    // The flag tells whether the other fields were decoded. The raw code is kept either way, so it
    // is checked for old codes as well.
    EXPECT_EQ(info.validF, pi.newStyle ? 1U : 0U);
    EXPECT_EQ(info.cpuInfoRevision, std::stoul(pi.code, nullptr, 16));
    // Example: a02082 has its new-style bit set, then memory code 2, maker 0, processor 2, model 8
    // and revision 2. Old-style codes have no such fields, hence the zeros in their rows.
    if (pi.newStyle)
    {
        EXPECT_EQ(static_cast<uint_t>(info.model), pi.model);
        // The code counts doublings from 256 MB, so code 2 is 256 << 2 = 1024.
        EXPECT_EQ(256U << static_cast<uint_t>(info.memSize), pi.memoryMb);
        EXPECT_EQ(static_cast<uint_t>(info.manufacture), pi.maker);
        // The driver's choice of base follows this field: 0 leads to bcm2835, 1 and 2 to bcm2837,
        // 3 to bcm2711 and 4 to rp1.
        EXPECT_EQ(info.processor, pi.processor);
        EXPECT_EQ(info.revision, pi.revision);
    }

    NimboGpioCtrl_t gpio{};
    // The rack's Pi has its peripherals where the product looks for them.
    ASSERT_EQ(NimboGpioConstruct(&gpio, nullptr, &info), 0);
    EXPECT_EQ(gpio.baseOffset, pi.base);
    EXPECT_EQ(gpio.pullUpDnOffset, pi.pullUpDn);
    EXPECT_EQ(NimboGpioDestroy(&gpio), 0);
}

// Physical address where each chip's peripherals start. The windows that the driver maps through
// /dev/mem lie at fixed distances from it.
constexpr uint32_t bcm2835 = 0x20000000;
constexpr uint32_t bcm2837 = 0x3F000000;
constexpr uint32_t bcm2711 = 0xFE000000;
constexpr uint32_t rp1 = 0x400D0000;

// The revision codes the Pi's makers publish; old-style codes keep only the
// code.
const PiCase piCases[] = {
    {"0002", false, 0, 0, 0, 0, 0, bcm2835, 37},
    {"0003", false, 0, 0, 0, 0, 0, bcm2835, 37},
    {"0004", false, 0, 0, 0, 0, 0, bcm2835, 37},
    {"0007", false, 0, 0, 0, 0, 0, bcm2835, 37},
    {"000d", false, 0, 0, 0, 0, 0, bcm2835, 37},
    {"000e", false, 0, 0, 0, 0, 0, bcm2835, 37},
    {"0010", false, 0, 0, 0, 0, 0, bcm2835, 37},
    {"0011", false, 0, 0, 0, 0, 0, bcm2835, 37},
    {"0012", false, 0, 0, 0, 0, 0, bcm2835, 37},
    {"0013", false, 0, 0, 0, 0, 0, bcm2835, 37},
    {"0014", false, 0, 0, 0, 0, 0, bcm2835, 37},
    {"0015", false, 0, 0, 0, 0, 0, bcm2835, 37},
    {"1000002", false, 0, 0, 0, 0, 0, bcm2835, 37},  // warranty void
    {"900021", true, NIMBO_PI_MODEL_AP, 512, 0, 0, 1, bcm2835, 37},
    {"900032", true, NIMBO_PI_MODEL_BP, 512, 0, 0, 2, bcm2835, 37},
    {"900061", true, NIMBO_PI_MODEL_CM, 512, 0, 0, 1, bcm2835, 37},
    {"900092", true, NIMBO_PI_MODEL_ZERO, 512, 0, 0, 2, bcm2835, 37},
    {"900093", true, NIMBO_PI_MODEL_ZERO, 512, 0, 0, 3, bcm2835, 37},
    {"9000c1", true, NIMBO_PI_MODEL_ZERO_W, 512, 0, 0, 1, bcm2835, 37},
    {"920092", true, NIMBO_PI_MODEL_ZERO, 512, 2, 0, 2, bcm2835, 37},
    {"920093", true, NIMBO_PI_MODEL_ZERO, 512, 2, 0, 3, bcm2835, 37},
    {"9020e0", true, NIMBO_PI_MODEL_3AP, 512, 0, 2, 0, bcm2837, 37},
    {"9020e1", true, NIMBO_PI_MODEL_3AP, 512, 0, 2, 1, bcm2837, 37},
    {"902120", true, 0x12, 512, 0, 2, 0, bcm2837, 37},  // Zero 2 W
    {"a01040", true, NIMBO_PI_MODEL_2, 1024, 0, 1, 0, bcm2837, 37},
    {"a01041", true, NIMBO_PI_MODEL_2, 1024, 0, 1, 1, bcm2837, 37},
    {"a21041", true, NIMBO_PI_MODEL_2, 1024, 2, 1, 1, bcm2837, 37},
    {"a02042", true, NIMBO_PI_MODEL_2, 1024, 0, 2, 2, bcm2837, 37},
    {"a22042", true, NIMBO_PI_MODEL_2, 1024, 2, 2, 2, bcm2837, 37},
    {"a02082", true, NIMBO_PI_MODEL_3B, 1024, 0, 2, 2, bcm2837, 37},
    {"a22082", true, NIMBO_PI_MODEL_3B, 1024, 2, 2, 2, bcm2837, 37},
    {"a32082", true, NIMBO_PI_MODEL_3B, 1024, 3, 2, 2, bcm2837, 37},
    {"a52082", true, NIMBO_PI_MODEL_3B, 1024, 5, 2, 2, bcm2837, 37},
    {"a22083", true, NIMBO_PI_MODEL_3B, 1024, 2, 2, 3, bcm2837, 37},
    {"a020a0", true, NIMBO_PI_MODEL_CM3, 1024, 0, 2, 0, bcm2837, 37},
    {"a220a0", true, NIMBO_PI_MODEL_CM3, 1024, 2, 2, 0, bcm2837, 37},
    {"a020d3", true, NIMBO_PI_MODEL_3BP, 1024, 0, 2, 3, bcm2837, 37},
    {"a020d4", true, NIMBO_PI_MODEL_3BP, 1024, 0, 2, 4, bcm2837, 37},
    {"a02100", true, NIMBO_PI_MODEL_CM3P, 1024, 0, 2, 0, bcm2837, 37},
    {"a03111", true, NIMBO_PI_MODEL_4B, 1024, 0, 3, 1, bcm2711, 57},
    {"b03111", true, NIMBO_PI_MODEL_4B, 2048, 0, 3, 1, bcm2711, 57},
    {"b03112", true, NIMBO_PI_MODEL_4B, 2048, 0, 3, 2, bcm2711, 57},
    {"b03114", true, NIMBO_PI_MODEL_4B, 2048, 0, 3, 4, bcm2711, 57},
    {"b03115", true, NIMBO_PI_MODEL_4B, 2048, 0, 3, 5, bcm2711, 57},
    {"c03111", true, NIMBO_PI_MODEL_4B, 4096, 0, 3, 1, bcm2711, 57},
    {"c03112", true, NIMBO_PI_MODEL_4B, 4096, 0, 3, 2, bcm2711, 57},
    {"c03114", true, NIMBO_PI_MODEL_4B, 4096, 0, 3, 4, bcm2711, 57},
    {"c03115", true, NIMBO_PI_MODEL_4B, 4096, 0, 3, 5, bcm2711, 57},
    {"d03114", true, NIMBO_PI_MODEL_4B, 8192, 0, 3, 4, bcm2711, 57},
    {"d03115", true, NIMBO_PI_MODEL_4B, 8192, 0, 3, 5, bcm2711, 57},
    {"c03130", true, 0x13, 4096, 0, 3, 0, bcm2711, 57},  // Pi 400
    {"a03140", true, 0x14, 1024, 0, 3, 0, bcm2711, 57},  // Compute Module 4
    {"b03140", true, 0x14, 2048, 0, 3, 0, bcm2711, 57},
    {"c03140", true, 0x14, 4096, 0, 3, 0, bcm2711, 57},
    {"d03140", true, 0x14, 8192, 0, 3, 0, bcm2711, 57},
    {"b04170", true, 0x17, 2048, 0, 4, 0, rp1, 0},  // Pi 5: BCM2712 and RP1
    {"c04170", true, 0x17, 4096, 0, 4, 0, rp1, 0},
    {"d04170", true, 0x17, 8192, 0, 4, 0, rp1, 0},
    {"c04171", true, 0x17, 4096, 0, 4, 1, rp1, 0},
    {"d04171", true, 0x17, 8192, 0, 4, 1, rp1, 0},
    {"d04190", true, 0x19, 8192, 0, 4, 0, rp1, 0},  // Pi 500
    {"b04180", true, 0x18, 2048, 0, 4, 0, rp1, 0},  // Compute Module 5
    {"c04180", true, 0x18, 4096, 0, 4, 0, rp1, 0},
    {"d04180", true, 0x18, 8192, 0, 4, 0, rp1, 0},
};
// The generated names start with a word because the codes themselves mostly start with a digit.
INSTANTIATE_TEST_SUITE_P(OfficialTable, NimboGpioPis, ::testing::ValuesIn(piCases),
                         [](const auto& testCase) { return std::string("Code") + testCase.param.code; });

TEST(NimboGpio, AProcessorAfterTheBcm2712IsRefused)
{
    // Processor field 5, one above the Pi 5's 4. A guessed base could reach the wrong registers,
    // so the driver has to refuse what it does not know.
    GpioRack bound(R"({"revision": "d05170"})");
    const NimboInfo_t info = readInfo();
    // Whatever reading the revision traced is dropped, so the empty trace below is about the
    // construction only.
    bound.rack().clearTrace();
    NimboGpioCtrl_t gpio{};
    EXPECT_EQ(NimboGpioConstruct(&gpio, nullptr, &info), ENODEV);
    EXPECT_EQ(gpio.configuredFlg, 0U);
    EXPECT_THAT(bound.trace(), IsEmpty()) << "nothing opened";
}

TEST(NimboGpio, NoRevisionMeansTheFirstPis)
{
    // A Pi 1 whose kernel shows no revision.
    GpioRack bound(R"({"revision": "0010"})");
    NimboGpioCtrl_t gpio{};
    // Without an info record the driver falls back to the oldest base. The rack is given a board
    // that really has its peripherals there.
    ASSERT_EQ(NimboGpioConstruct(&gpio, nullptr, nullptr), 0);
    EXPECT_EQ(gpio.baseOffset, bcm2835);
    NimboGpioDestroy(&gpio);
}

// --- What is mapped and written -----------------------------------------------

TEST(NimboGpio, ThroughDevMemAllWindowsAreMappedAndTheTimerStarted)
{
    GpioRack bound(R"({"revision": "a02082"})");
    const NimboInfo_t info = readInfo();
    bound.rack().clearTrace();
    NimboGpioCtrl_t gpio{};
    // A recognisable value, so the check of the descriptor below proves that it was copied into
    // the record.
    const NimboGpioDesc_t desc = {1};
    ASSERT_EQ(NimboGpioConstruct(&gpio, &desc, &info), 0);

    EXPECT_EQ(gpio.configuredFlg, 1U);
    EXPECT_EQ(gpio.descriptor.dummy, 1U);
    // Each window is one page at the base 0x3F000000 plus its own offset. The timer can be started
    // only once its page is mapped, and closing the device comes last because an existing mapping
    // does not need it.
    EXPECT_THAT(bound.trace(),
                ElementsAre("mem open", "mem map 0x3f101000 #4096", "mem map 0x3f200000 #4096",
                            "mem map 0x3f100000 #4096", "mem map 0x3f20c000 #4096", "mem map 0x3f00b000 #4096",
                            "mem 0x3f00b408 0x00000280", "mem 0x3f00b41c 0x000000f9", "mem close"));
    for (volatile uint32_t* pWindow : {gpio.pClockMem, gpio.pGpioMem, gpio.pPadsMem, gpio.pPwmMem, gpio.pTimerMem})
    {
        EXPECT_NE(pWindow, unmapped);
    }
    // The window is a pointer to 32-bit words, so the byte offset 0x410 is divided by 4, giving
    // word 260.
    EXPECT_EQ(gpio.pTimerRawIrq, gpio.pTimerMem + 0x410 / 4);
    EXPECT_EQ(bound.rack().openDescriptors(), 0U) << "the mappings stay, the device is closed";

    // A record in use is refused; mapping again would overwrite the pointers to the first
    // mappings, and they could no longer be released.
    EXPECT_EQ(NimboGpioConstruct(&gpio, &desc, &info), EBUSY);
    EXPECT_EQ(bound.trace().size(), 9U) << "nothing mapped again";
    EXPECT_EQ(NimboGpioDestroy(&gpio), 0);
    EXPECT_EQ(gpio.configuredFlg, 0U);
    EXPECT_EQ(gpio.pGpioMem, unmapped);
    // A second clean-up finds nothing mapped and still succeeds, so callers need not track whether
    // they already did it.
    EXPECT_EQ(NimboGpioDestroy(&gpio), 0);
}

TEST(NimboGpio, ThroughGpioMemNothingButTheGpioPageIsWritten)
{
    // Without root the open of /dev/mem fails with EACCES, which sends the driver to /dev/gpiomem.
    // That device offers the GPIO page at offset 0, not at a physical address.
    GpioRack bound(R"({"revision": "c03111", "root": false})");
    const NimboInfo_t info = readInfo();
    bound.rack().clearTrace();
    NimboGpioCtrl_t gpio{};
    ASSERT_EQ(NimboGpioConstruct(&gpio, nullptr, &info), 0);
    EXPECT_EQ(gpio.baseOffset, bcm2711);
    // These windows hold no memory on this path, so code that uses them has to compare with the
    // unmapped value first.
    for (volatile uint32_t* pWindow :
         {gpio.pClockMem, gpio.pPadsMem, gpio.pPwmMem, gpio.pTimerMem, gpio.pTimerRawIrq})
    {
        EXPECT_EQ(pWindow, unmapped);
    }
    ASSERT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_22, NIMBO_GPIO_MODE_OUTPUT), 0);
    ASSERT_EQ(NimboGpioSetPinValue(&gpio, NIMBO_GPIO_PIN_22, 1), 0);

    // GPIO22 is the third pin of GPFSEL2, so its field starts at bit 6 and output (1) gives 0x40.
    // Its set bit is 1 << 22, or 0x00400000. The last line is the rack reporting the pin's level
    // change.
    EXPECT_THAT(bound.trace(), ElementsAre("mem open ! EACCES", "gpiomem open", "gpiomem map 0x00000000 #4096",
                                           "gpiomem close", "gpio GPFSEL2 0x00000040", "gpio GPSET0 0x00400000",
                                           "gpio 22 rise"));
    NimboGpioDestroy(&gpio);
}

TEST(NimboGpio, WithoutEitherDeviceTheOpenErrorIsReturned)
{
    GpioRack bound(R"({"root": false})");
    // Both devices fail, with different errors. The caller gets the one from the second attempt,
    // ENOENT, and not the EACCES of /dev/mem.
    bound.rack().addFault({.device = "gpiomem", .op = "open", .error = ENOENT});
    NimboGpioCtrl_t gpio{};
    EXPECT_EQ(NimboGpioConstruct(&gpio, nullptr, nullptr), ENOENT);
    EXPECT_EQ(gpio.configuredFlg, 0U);
    // The failed construction leaves the record unconfigured, so using it is refused rather than
    // writing through an unmapped pointer.
    EXPECT_EQ(NimboGpioSetPinValue(&gpio, NIMBO_GPIO_PIN_5, 1), ENXIO);
}

// A /dev/mem of a test's own whose third mapping fails; it keeps an eye on
// the memory it hands out.
class FailingMem final : public nimbosim::DeviceNode
{
public:
    // Stands in for a register page: reads give 0 and writes are ignored, because the test is only
    // interested in how long the page lives.
    class Memory final : public nimbosim::DeviceMemory
    {
    public:
        std::uint32_t read32(std::size_t) override { return 0; }
        void write32(std::size_t, std::uint32_t) override {}
    };
    class File final : public nimbosim::OpenFile
    {
    public:
        File(int flags, FailingMem& node) : OpenFile(flags), m_node(node) {}
        nimbosim::MapResult mmap(std::size_t, int, int, off_t) override
        {
            // Two mappings succeed and the third gets ENOMEM, so the driver has both finished and
            // outstanding windows when it has to clean up.
            if (m_node.handedOut.size() == 2)
            {
                return nimbosim::MapResult::failed(ENOMEM);
            }
            auto memory = std::make_shared<Memory>();
            // Kept as a weak pointer on purpose: a shared one would hold the memory alive and hide
            // whether the driver unmapped it.
            m_node.handedOut.push_back(memory);
            return {memory};
        }

    private:
        // A reference back to the node, which therefore has to outlive its open files; the rack
        // owns it.
        FailingMem& m_node;
    };

    nimbosim::OpenResult open(std::string_view, int flags) override { return {std::make_unique<File>(flags, *this)}; }

    std::vector<std::weak_ptr<Memory>> handedOut;
};

TEST(NimboGpio, AFailedMappingLeavesNothingMapped)
{
    GpioRack bound(R"({"revision": "a02082"})");
    const NimboInfo_t info = readInfo();
    auto node = std::make_unique<FailingMem>();
    // Taken before ownership moves to the rack. Moving the unique_ptr does not move the object, so
    // the reference stays good while the rack lives.
    FailingMem& mem = *node;
    // Takes the place of the rack's own /dev/mem, so the driver opens this node without knowing
    // the difference.
    bound.rack().addDevice("/dev/mem", std::move(node));

    NimboGpioCtrl_t gpio{};
    EXPECT_EQ(NimboGpioConstruct(&gpio, nullptr, &info), ENOMEM);
    EXPECT_EQ(gpio.configuredFlg, 0U);
    // Exactly two pages were handed out. Fatal, because with none the loop below would pass
    // without checking anything.
    ASSERT_EQ(mem.handedOut.size(), 2U);
    for (const auto& memory : mem.handedOut)
    {
        // With the weak pointer expired nobody holds the page any longer, which proves that the
        // mapping was released.
        EXPECT_TRUE(memory.expired()) << "unmapped";
    }
    EXPECT_EQ(gpio.pClockMem, unmapped);
    EXPECT_EQ(gpio.pGpioMem, unmapped);
    // The failure path has to close the device as well as undo the mappings.
    EXPECT_EQ(bound.rack().openDescriptors(), 0U);
}

// --- Function select, set and clear -------------------------------------------

class NimboGpioPins : public ::testing::Test
{
protected:
    NimboGpioPins()
    {
        // The rack is built by its member initialiser before this body runs, so the read and the
        // construction below already see the simulated host.
        const NimboInfo_t info = readInfo();
        EXPECT_EQ(NimboGpioConstruct(&gpio, nullptr, &info), 0);
    }
    // Unmaps while the rack is still bound; the members are destroyed only after this body.
    ~NimboGpioPins() override { NimboGpioDestroy(&gpio); }

    // The index counts 32-bit registers, not bytes: words 0 to 2 are the function-select registers
    // used below.
    uint32_t word(uint_t index) const { return NimboOsRegRead(gpio.pGpioMem + index); }

    std::vector<bool> seen;  // a board input's levels, before the rack
    GpioRack bound{R"({"revision": "a02082", "root": false})", R"([{"bus": 1, "id": 1, "type": "OPAL"}])"};
    NimboGpioCtrl_t gpio{};
};

TEST_F(NimboGpioPins, EveryModeProgramsThePinsFieldAlone)
{
    // Ten pins share the register with three bits each, and ALT3 is 7, so all thirty bits are set.
    // A neighbour's field that gets disturbed would lose a bit.
    NimboOsRegWrite(gpio.pGpioMem + 1, 0x3FFFFFFF);  // GPIO10 to 19 all ALT3
    for (uint_t mode = NIMBO_GPIO_MODE_INPUT; mode < NIMBO_GPIO_MODE_MAX; ++mode)
    {
        ASSERT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_13, static_cast<NimboGpioMode_t>(mode)), 0);
        // GPIO13 is the fourth pin in the word, so its field is bits 9 to 11. Input (0) turns
        // 0x3FFFFFFF into 0x3FFFF1FF, and each later mode has to replace the previous one, not be
        // or-ed onto it.
        EXPECT_EQ(word(1), (0x3FFFFFFFU & ~(7U << 9)) | (mode << 9)) << "mode " << mode;
    }
    ASSERT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_27, NIMBO_GPIO_MODE_ALT4), 0);
    // Pin 27 is the eighth of word 2, hence the shift of 7 * 3 = 21. ALT4 is encoded as 3: the
    // codes do not follow the numbers of the alternate functions.
    EXPECT_EQ(word(2), 3U << 21);
    ASSERT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_0, NIMBO_GPIO_MODE_OUTPUT), 0);
    EXPECT_EQ(word(0), 1U);
}

TEST_F(NimboGpioPins, RefusalsTouchNothing)
{
    bound.rack().clearTrace();
    // The three errors separate the causes: EINVAL for a pin or mode out of range, EIO for a
    // missing record, ENXIO for a record that was never constructed.
    EXPECT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_5, NIMBO_GPIO_MODE_MAX), EINVAL);
    EXPECT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_MAX, NIMBO_GPIO_MODE_INPUT), EINVAL);
    EXPECT_EQ(NimboGpioSetPinValue(&gpio, NIMBO_GPIO_PIN_MAX, 1), EINVAL);
    EXPECT_EQ(NimboGpioSetPinMode(nullptr, NIMBO_GPIO_PIN_5, NIMBO_GPIO_MODE_INPUT), EIO);
    EXPECT_EQ(NimboGpioSetPinValue(nullptr, NIMBO_GPIO_PIN_5, 1), EIO);
    EXPECT_EQ(NimboGpioConstruct(nullptr, nullptr, nullptr), EIO);
    NimboGpioCtrl_t other{};
    EXPECT_EQ(NimboGpioSetPinMode(&other, NIMBO_GPIO_PIN_5, NIMBO_GPIO_MODE_INPUT), ENXIO);
    EXPECT_THAT(bound.trace(), IsEmpty());
}

TEST_F(NimboGpioPins, SetAndClearAreSingleStoresOfThePinsBit)
{
    ASSERT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_17, NIMBO_GPIO_MODE_OUTPUT), 0);
    ASSERT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_18, NIMBO_GPIO_MODE_OUTPUT), 0);
    // The function-select stores of the preparation are dropped, so the list below holds just the
    // three value changes.
    bound.rack().clearTrace();
    ASSERT_EQ(NimboGpioSetPinValue(&gpio, NIMBO_GPIO_PIN_17, 1), 0);
    ASSERT_EQ(NimboGpioSetPinValue(&gpio, NIMBO_GPIO_PIN_18, 1), 0);
    ASSERT_EQ(NimboGpioSetPinValue(&gpio, NIMBO_GPIO_PIN_17, 0), 0);
    // The mask keeps GPIO17 and GPIO18, so the levels of other pins do not matter to the
    // comparison.
    EXPECT_EQ(word(NIMBO_GPIO_REG_GPLEV0) & (3U << 17), 1U << 18) << "GPIO18 stays high";
    // A set or clear register acts on the bits written as 1 and ignores the zeros. One store of 1
    // << 17 = 0x00020000 is enough, with no read first that another writer could get in between.
    EXPECT_THAT(bound.trace(), ElementsAre("gpio GPSET0 0x00020000", "gpio 17 rise", "gpio GPSET0 0x00040000",
                                           "gpio 18 rise", "gpio GPCLR0 0x00020000", "gpio 17 fall"));
}

// --- What every host's controller does alike ----------------------------------

struct HostCase
{
    const char* name;
    // The rack's host object as JSON; its revision decides which GPIO block the driver has to work
    // with.
    const char* host;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class NimboGpioHosts : public ::testing::TestWithParam<HostCase>
{
protected:
    NimboGpioHosts()
    {
        const NimboInfo_t info = readInfo();
        EXPECT_EQ(NimboGpioConstruct(&gpio, nullptr, &info), 0);
    }
    ~NimboGpioHosts() override { NimboGpioDestroy(&gpio); }

    bool read(NimboGpioPin_t pin)
    {
        // Starts as neither 0 nor 1, so a call that returns success without writing the level
        // cannot be taken for a high pin.
        bool_t high = 2;
        EXPECT_EQ(NimboGpioGetPinValue(&gpio, pin, &high), 0);
        return high == 1;
    }

    std::vector<bool> seen;  // a board input's levels, before the rack
    // The OPAL on id 1 watches GPIO22, and the GARNET on id 2 has its first interrupt output in
    // use, which arrives on GPIO5. The tests below depend on this wiring.
    GpioRack bound{GetParam().host, R"([{"bus": 1, "id": 1, "type": "OPAL"},
        {"bus": 1, "id": 2, "type": "GARNET", "settings": {"irq": {"irq0Used": 1, "irq1Used": 0, "outControl": 0}}}])"};
    NimboGpioCtrl_t gpio{};
};

TEST_P(NimboGpioHosts, AOneMicrosecondPulseReachesABoardInput)
{
    // The watcher is set up before the pin becomes an output, so a stray level change caused by
    // the mode switch would be recorded too.
    bound.rack().withBoardModel(1, 1, [&](nimbosim::Board& board) {
        board.pins().watchGpio(22, [&](bool high) { seen.push_back(high); });
    });
    ASSERT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_22, NIMBO_GPIO_MODE_OUTPUT), 0);

    NimboGpioSetPinValue(&gpio, NIMBO_GPIO_PIN_22, 1);
    // One microsecond is the least the pulse lasts; the scheduler may stretch it. The test
    // therefore checks the order of the two edges and not their distance.
    std::this_thread::sleep_for(std::chrono::microseconds(1));
    NimboGpioSetPinValue(&gpio, NIMBO_GPIO_PIN_22, 0);

    // The rack's callback fills the list, so it is read under the kernel's lock.
    bound.rack().kernel().locked([&] { EXPECT_THAT(seen, ElementsAre(true, false)); });
}

TEST_P(NimboGpioHosts, ABoardsInterruptOutputReadsBack)
{
    ASSERT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_5, NIMBO_GPIO_MODE_INPUT), 0);
    EXPECT_TRUE(read(NIMBO_GPIO_PIN_5)) << "not asserted: high";
    // Goes straight to the board's pin model, without any bus traffic, so what the driver reads
    // depends on the GPIO path alone.
    bound.rack().withBoardModel(1, 2, [](nimbosim::Board& board) { board.pins().setInterrupt(0, true); });
    EXPECT_FALSE(read(NIMBO_GPIO_PIN_5)) << "asserted, active low";
    bound.rack().withBoardModel(1, 2, [](nimbosim::Board& board) { board.pins().setInterrupt(0, false); });
    EXPECT_TRUE(read(NIMBO_GPIO_PIN_5));
}

TEST_P(NimboGpioHosts, AnOutputReadsWhatItDrivesAndAnInputStopsDriving)
{
    ASSERT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_17, NIMBO_GPIO_MODE_OUTPUT), 0);
    ASSERT_EQ(NimboGpioSetPinValue(&gpio, NIMBO_GPIO_PIN_17, 1), 0);
    EXPECT_TRUE(read(NIMBO_GPIO_PIN_17));
    ASSERT_EQ(NimboGpioSetPinValue(&gpio, NIMBO_GPIO_PIN_17, 0), 0);
    EXPECT_FALSE(read(NIMBO_GPIO_PIN_17));
    // The value is written while the pin is still an input. Once it turns into an output it drives
    // the prepared low level at once, without a high phase in between.
    ASSERT_EQ(NimboGpioSetPinValue(&gpio, NIMBO_GPIO_PIN_4, 0), 0);
    ASSERT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_4, NIMBO_GPIO_MODE_OUTPUT), 0);
    EXPECT_FALSE(read(NIMBO_GPIO_PIN_4)) << "driven low against its pull-up";
    // The output value is still 0 here. Reading high shows that the pin is really released and not
    // just reported differently.
    ASSERT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_4, NIMBO_GPIO_MODE_INPUT), 0);
    EXPECT_TRUE(read(NIMBO_GPIO_PIN_4)) << "released to its pull-up";

    bool_t high = 0;
    // The read refuses the same cases as the setters, and a missing output pointer besides, with
    // EIO.
    EXPECT_EQ(NimboGpioGetPinValue(&gpio, NIMBO_GPIO_PIN_MAX, &high), EINVAL);
    EXPECT_EQ(NimboGpioGetPinValue(&gpio, NIMBO_GPIO_PIN_4, nullptr), EIO);
    EXPECT_EQ(NimboGpioGetPinValue(nullptr, NIMBO_GPIO_PIN_4, &high), EIO);
    NimboGpioCtrl_t other{};
    EXPECT_EQ(NimboGpioGetPinValue(&other, NIMBO_GPIO_PIN_4, &high), ENXIO);
}

// One host per path to the registers: /dev/gpiomem on the Pi 3, /dev/mem on the Pi 4 as root, and
// /dev/gpiomem0 on the Pi 5 family both with and without root.
const HostCase hostCases[] = {
    {"Pi3", R"({"revision": "a02082", "root": false})"},
    {"Pi4AsRoot", R"({"revision": "c03111"})"},
    {"Pi5", R"({"revision": "d04170", "root": false})"},
    {"Pi500AsRoot", R"({"revision": "d04190"})"},
};
INSTANTIATE_TEST_SUITE_P(Hosts, NimboGpioHosts, ::testing::ValuesIn(hostCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// --- The Pi 5's RP1 -------------------------------------------------------------

class NimboGpioRp1 : public ::testing::Test
{
protected:
    NimboGpioRp1()
    {
        const NimboInfo_t info = readInfo();
        // Only the construction's own device accesses are to remain in the trace, since the first
        // test below compares it whole.
        bound.rack().clearTrace();
        EXPECT_EQ(NimboGpioConstruct(&gpio, nullptr, &info), 0);
    }
    ~NimboGpioRp1() override { NimboGpioDestroy(&gpio); }

    // What the mapping reads back.
    uint32_t control(uint_t pin) const { return NimboOsRegRead(gpio.pGpioMem + (8 * pin + 4) / 4); }
    // The pads start one word into their block, which is where the extra 4 bytes come from: pin 22
    // is at byte 92, word 23.
    uint32_t pad(uint_t pin) const { return NimboOsRegRead(gpio.pPadsMem + (4 + 4 * pin) / 4); }

    GpioRack bound{R"({"revision": "d04170"})", R"([{"bus": 1, "id": 1, "type": "OPAL"}])"};
    NimboGpioCtrl_t gpio{};
};

TEST_F(NimboGpioRp1, BankZeroIsMappedFromGpiomem0AtItsStart)
{
    // 196608 is 0x30000, three blocks of 0x10000 in a single mapping: pin control, then the RIO,
    // then the pads.
    EXPECT_THAT(bound.trace(), ElementsAre("gpiomem0 open", "gpiomem0 map 0x00000000 #196608", "gpiomem0 close"))
        << "no /dev/mem, even as root";
    EXPECT_EQ(gpio.block, NIMBO_GPIO_BLOCK_RP1);
    // The two further windows are pointers into the same mapping, at byte offsets divided by 4 for
    // the word pointer. They must not be unmapped on their own.
    EXPECT_EQ(gpio.pRioMem, gpio.pGpioMem + 0x10000 / 4);
    EXPECT_EQ(gpio.pPadsMem, gpio.pGpioMem + 0x20000 / 4);
    for (volatile uint32_t* pWindow : {gpio.pClockMem, gpio.pPwmMem, gpio.pTimerMem, gpio.pTimerRawIrq})
    {
        EXPECT_EQ(pWindow, unmapped);
    }
    EXPECT_EQ(bound.rack().openDescriptors(), 0U);
    EXPECT_EQ(NimboGpioDestroy(&gpio), 0);
    // One unmapping ends all three views, so each pointer has to be reset; one left behind would
    // point at memory that is gone.
    for (volatile uint32_t* pWindow : {gpio.pGpioMem, gpio.pRioMem, gpio.pPadsMem})
    {
        EXPECT_EQ(pWindow, unmapped);
    }
}

TEST(NimboGpio, OnThePi5WithoutGpiomem0TheOpenErrorIsReturned)
{
    GpioRack bound(R"({"revision": "d04170", "root": false})");
    const NimboInfo_t info = readInfo();
    // The Pi 5 has no second device to fall back on here, so this error goes straight to the
    // caller.
    bound.rack().addFault({.device = "gpiomem0", .op = "open", .error = EACCES});
    NimboGpioCtrl_t gpio{};
    EXPECT_EQ(NimboGpioConstruct(&gpio, nullptr, &info), EACCES);
    EXPECT_EQ(gpio.configuredFlg, 0U);
    EXPECT_EQ(gpio.pGpioMem, unmapped);
}

struct Rp1ModeCase
{
    const char* name;
    NimboGpioMode_t mode;
    // The number expected in the low bits of the pin's control word; it is not the value of the
    // driver's mode.
    uint32_t function;
    const char* enable;  // the output enable's store, none for the alternate functions
};

void PrintTo(const Rp1ModeCase& c, std::ostream* os) { *os << c.name; }

class NimboGpioRp1Modes : public NimboGpioRp1, public ::testing::WithParamInterface<Rp1ModeCase>
{
};

TEST_P(NimboGpioRp1Modes, AModeSetsThePadTheFunctionAndTheOutputEnable)
{
    // The control word starts as 0xC01F, with bits set both in the function field and above it.
    // Input has to turn it into 0xC005, replacing the function while the upper bits survive.
    const Rp1ModeCase& param = GetParam();
    // The control word's overrides (OUTOVER, OEOVER) stay as they are.
    NimboOsRegWrite(gpio.pGpioMem + (8 * 22 + 4) / 4, 0x0000C01F);
    bound.rack().clearTrace();
    ASSERT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_22, param.mode), 0);

    // The order is part of the check: the pad is made ready first (0x40 enables the input, 0x80 is
    // the output disable being cleared), then the function is selected, and the output enable
    // comes last.
    std::vector<std::string> expected = {"gpio PADS_GPIO22_SET 0x00000040", "gpio PADS_GPIO22_CLR 0x00000080",
                                         "gpio GPIO22_CTRL " + nimbosim::formatWord(0xC000 | param.function)};
    // Only the input and output modes touch the output enable. The store is 1 << 22, and the
    // register's name decides whether that bit is set or cleared.
    if (*param.enable != 0)
    {
        expected.push_back(std::string("gpio ") + param.enable + " 0x00400000");
    }
    EXPECT_THAT(bound.trace(), ::testing::ElementsAreArray(expected));
    // Pin 22's control word is at byte 8 * 22 + 4 = 180, word 45. Reading it back confirms the
    // stored state and not just the traced write.
    EXPECT_EQ(control(22), 0xC000 | param.function);
    EXPECT_EQ(pad(22) & 0xC0, 0x40U) << "input enabled, output not disabled";
    EXPECT_EQ(pad(21), nimbosim::Rp1Gpio::kPadReset) << "the neighbours' pads untouched";
    EXPECT_EQ(pad(23), nimbosim::Rp1Gpio::kPadReset);
}

// Input, output and ALT5 all select function 5. Input and output differ only in clearing or
// setting the output enable, and ALT5 leaves it as it was.
const Rp1ModeCase rp1ModeCases[] = {
    {"Input", NIMBO_GPIO_MODE_INPUT, 5, "RIO_OE_CLR"}, {"Output", NIMBO_GPIO_MODE_OUTPUT, 5, "RIO_OE_SET"},
    {"Alt0", NIMBO_GPIO_MODE_ALT0, 0, ""},           {"Alt1", NIMBO_GPIO_MODE_ALT1, 1, ""},
    {"Alt2", NIMBO_GPIO_MODE_ALT2, 2, ""},           {"Alt3", NIMBO_GPIO_MODE_ALT3, 3, ""},
    {"Alt4", NIMBO_GPIO_MODE_ALT4, 4, ""},           {"Alt5", NIMBO_GPIO_MODE_ALT5, 5, ""},
};
INSTANTIATE_TEST_SUITE_P(Modes, NimboGpioRp1Modes, ::testing::ValuesIn(rp1ModeCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(NimboGpioRp1, SetAndClearAreSingleStoresIntoTheAtomicAliases)
{
    ASSERT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_17, NIMBO_GPIO_MODE_OUTPUT), 0);
    ASSERT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_18, NIMBO_GPIO_MODE_OUTPUT), 0);
    bound.rack().clearTrace();
    ASSERT_EQ(NimboGpioSetPinValue(&gpio, NIMBO_GPIO_PIN_17, 1), 0);
    ASSERT_EQ(NimboGpioSetPinValue(&gpio, NIMBO_GPIO_PIN_18, 1), 0);
    ASSERT_EQ(NimboGpioSetPinValue(&gpio, NIMBO_GPIO_PIN_17, 0), 0);
    // The first word of the RIO window is the output register itself. Reading it shows the
    // combined effect of the three separate stores.
    EXPECT_EQ(NimboOsRegRead(gpio.pRioMem) & (3U << 17), 1U << 18) << "RIO_OUT: GPIO18 stays high";
    // The driver writes to the set and clear aliases, never to RIO_OUT, so a change to one pin
    // cannot undo another pin's change made at the same time.
    EXPECT_THAT(bound.trace(), ElementsAre("gpio RIO_OUT_SET 0x00020000", "gpio 17 rise", "gpio RIO_OUT_SET 0x00040000",
                                           "gpio 18 rise", "gpio RIO_OUT_CLR 0x00020000", "gpio 17 fall"));
}

TEST_F(NimboGpioRp1, RefusalsTouchNothing)
{
    bound.rack().clearTrace();
    EXPECT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_5, NIMBO_GPIO_MODE_MAX), EINVAL);
    EXPECT_EQ(NimboGpioSetPinMode(&gpio, NIMBO_GPIO_PIN_MAX, NIMBO_GPIO_MODE_INPUT), EINVAL);
    EXPECT_EQ(NimboGpioSetPinValue(&gpio, NIMBO_GPIO_PIN_MAX, 1), EINVAL);
    // The record is in use, so the call ends with EBUSY, and the trace stays empty because no
    // device is opened.
    EXPECT_EQ(NimboGpioConstruct(&gpio, nullptr, nullptr), EBUSY);
    EXPECT_THAT(bound.trace(), IsEmpty());
}

}  // namespace
