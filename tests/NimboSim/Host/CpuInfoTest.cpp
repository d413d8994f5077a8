// /proc/cpuinfo as the rack's Pi shows it.
#include "Host/CpuInfo.h"
#include "Rack.h"
#include "RackTestSupport.h"
#include "Kernel/SimOs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace nimbosim
{
namespace
{
using test::outcome;
using ::testing::HasSubstr;
using ::testing::Not;

// Matches may overlap, because the search resumes one character past the start of the last match.
// A part that is absent gives 0, as find returns npos at once.
int countOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    {
        ++count;
    }
    return count;
}

struct CpuInfoCase
{
    // Both the input of cpuInfoText and the text expected back on the Revision line, so "000e" has
    // to keep its leading zeros. It is also appended to "Code" to name the test, which limits it
    // to characters gtest accepts in a name.
    const char* revision;
    int cores;
    std::string model;
    std::string part;
    // The 32-bit kernel's Hardware and model name lines; the Pi 5's 64-bit
    // kernel has neither.
    bool arm32 = true;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CpuInfoCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const CpuInfoCase& c, std::ostream* os) { *os << c.revision; }

class CpuInfoTextTest : public ::testing::TestWithParam<CpuInfoCase>
{
};

TEST_P(CpuInfoTextTest, ShowsTheBoardOfTheRevisionCode)
{
    const auto& c = GetParam();
    const std::string text = cpuInfoText(std::string(c.revision));

    // The tab and colon are part of the match, so that the count is of processor entries and not
    // of the bare word elsewhere in the text.
    EXPECT_EQ(countOf(text, "processor\t: "), c.cores);
    EXPECT_THAT(text, HasSubstr("CPU part\t: " + c.part + "\n"));
    // The newlines on both sides pin the whole line. For the Model line below this matters:
    // "Raspberry Pi Model B" would otherwise also be found in a longer name that starts the same
    // way.
    EXPECT_THAT(text, HasSubstr("\nRevision\t: " + std::string(c.revision) + "\n"));
    EXPECT_THAT(text, HasSubstr("\nModel\t\t: " + c.model + "\n"));
    if (c.arm32)
    {
        EXPECT_THAT(text, HasSubstr("\nHardware\t: "));
        // The architecture line is repeated for each core, so a02082 needs four of them and 9000c1
        // one. The 0xb76 boards are expected to say 7 as well.
        EXPECT_EQ(countOf(text, "CPU architecture: 7\n"), c.cores);
    }
    else
    {
        // Matched without tab or colon, so that the word may not turn up anywhere in the text, in
        // whatever layout.
        EXPECT_THAT(text, Not(HasSubstr("Hardware")));
        EXPECT_THAT(text, Not(HasSubstr("model name")));
        EXPECT_EQ(countOf(text, "CPU architecture: 8\n"), c.cores);
    }
    // The closing newline makes it exactly 16 lowercase hex digits; a longer number would fail.
    // The digits themselves are left open.
    EXPECT_TRUE(std::regex_search(text, std::regex("\nSerial\t\t: [0-9a-f]{16}\n")));
}

// Rows that stop after the part number take arm32 = true from the member's default; the Pi 5
// family spells out false. The lambda at the end makes names such as Codea02082.
INSTANTIATE_TEST_SUITE_P(Boards, CpuInfoTextTest,
                         ::testing::Values(CpuInfoCase{"a02082", 4, "Raspberry Pi 3 Model B Rev 1.2", "0xd03"},
                                           CpuInfoCase{"a020d3", 4, "Raspberry Pi 3 Model B Plus Rev 1.3", "0xd03"},
                                           CpuInfoCase{"c03111", 4, "Raspberry Pi 4 Model B Rev 1.1", "0xd08"},
                                           CpuInfoCase{"9000c1", 1, "Raspberry Pi Zero W Rev 1.1", "0xb76"},
                                           CpuInfoCase{"000e", 1, "Raspberry Pi Model B", "0xb76"},
                                           CpuInfoCase{"d04170", 4, "Raspberry Pi 5 Model B Rev 1.0", "0xd0b", false},
                                           CpuInfoCase{"c04171", 4, "Raspberry Pi 5 Model B Rev 1.1", "0xd0b", false},
                                           CpuInfoCase{"d04190", 4, "Raspberry Pi 500 Rev 1.0", "0xd0b", false},
                                           CpuInfoCase{"d04180", 4, "Raspberry Pi Compute Module 5 Rev 1.0", "0xd0b",
                                                       false}),
                         [](const auto& p) { return std::string("Code") + p.param.revision; });

// An absent code must not empty the text: the first processor entry is still expected.
TEST(CpuInfoTest, WithoutARevisionCodeThereIsNoRevisionLine)
{
    const std::string text = cpuInfoText(std::nullopt);

    EXPECT_THAT(text, Not(HasSubstr("Revision")));
    EXPECT_THAT(text, HasSubstr("processor\t: 0\n"));
}

// Reading as the product's line reader does: small reads up to the end.
std::string readAll(int fd, std::size_t chunk)
{
    std::string text;
    std::vector<char> buffer(chunk);
    for (;;)
    {
        // The descriptor's own position advances with each read, which is what moves the loop on.
        // Zero is the end of the file; a negative count also ends the loop, but fails the check
        // below and returns what was read so far.
        const auto count = NimboOsRead(fd, buffer.data(), buffer.size());
        if (count <= 0)
        {
            EXPECT_EQ(count, 0);
            return text;
        }
        // Take just the bytes of this read: after a short one the rest of the buffer still holds
        // older text.
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

TEST(CpuInfoTest, ReadThroughTheSeam)
{
    Rack rack = Rack::fromJson(R"({"host": {"revision": "a02082"}})");
    // Declared after the rack, so it is destroyed before the kernel it was given.
    SeamBinding binding(rack.kernel());

    const int fd = NimboOsOpen("/proc/cpuinfo", O_RDONLY);
    ASSERT_GE(fd, 0);
    // Seven bytes at a time splits lines across reads, so a position that is lost or rounded
    // between calls would garble the text.
    const std::string text = readAll(fd, 7);
    EXPECT_EQ(text, cpuInfoText(std::string("a02082")));

    // The first pass left the position at the end; without this seek the second would read
    // nothing.
    EXPECT_EQ(NimboOsLseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(readAll(fd, 4096), text) << "read again from the start";
    EXPECT_EQ(NimboOsLseek(fd, -5, SEEK_END), static_cast<off_t>(text.size() - 5));
    // A target before the start of the file is refused.
    EXPECT_EQ(outcome(static_cast<int>(NimboOsLseek(fd, -1, SEEK_SET))), -EINVAL);
    EXPECT_EQ(NimboOsClose(fd), 0);

    EXPECT_EQ(outcome(NimboOsOpen("/proc/cpuinfo", O_RDWR)), -EACCES);
    // Checked last, so it covers the reads, the seeks and the refused open as well.
    EXPECT_TRUE(rack.trace().empty()) << "not a bus";
}

TEST(CpuInfoTest, ARackWithoutRevisionShowsNone)
{
    Rack rack = Rack::fromJson("{}");
    SeamBinding binding(rack.kernel());

    const int fd = NimboOsOpen("/proc/cpuinfo", O_RDONLY);
    EXPECT_THAT(readAll(fd, 128), Not(HasSubstr("Revision")));
    NimboOsClose(fd);
}

}  // namespace
}  // namespace nimbosim
