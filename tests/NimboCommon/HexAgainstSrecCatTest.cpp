// The HEX reader against an independent tool: srec_cat writes images from
// random data, and cuts the same windows out of them into binary files; the
// reader must place exactly those bytes. On the armhf build this binary runs
// under qemu-arm and still starts the host's srec_cat.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

#include "HexFixture.h"

extern char** environ;

// Counts the reader's read calls on one descriptor (the test binary is linked
// with --wrap=read); every call goes on to the C library.
namespace
{
int gWatchedFd = -1;
unsigned gWatchedReads = 0;
}  // namespace
extern "C" ssize_t __real_read(int fd, void* pBuf, size_t count);
extern "C" ssize_t __wrap_read(int fd, void* pBuf, size_t count)
{
    if (fd == gWatchedFd)
    {
        ++gWatchedReads;
    }
    return __real_read(fd, pBuf, count);
}

namespace nimbotest
{
// The cases of the tables, outside the unnamed namespace so that they print
// as their names.
struct Span
{
    unsigned address;
    unsigned size;
};

struct ImageCase
{
    const char* name;
    std::vector<Span> spans;
    unsigned recordSize;
    bool lowerCase;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

namespace
{
std::string hexNumber(unsigned long long value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", value);
    return text;
}

// srec_cat's exit status, or -1 when it could not be started.
int srecCat(const std::vector<std::string>& args)
{
    std::vector<std::string> words{"srec_cat"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words)
    {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "srec_cat", nullptr, nullptr, argv.data(), environ) != 0)
    {
        return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
    {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The three windows the firmware update reads, and two more that cross a
// 64 KiB boundary and lie high in the address space.
struct Window
{
    uint_t loAddress;
    uint_t hiAddress;
    uint_t maxSize;
};
const std::vector<Window> windows{
    {0x4100, 0xFFFF, 0x20000}, {0x300000, 0x30000C, 12}, {0, 8, 8}, {0xF000, 0x11FFF, 0x3000},
    {0x12345600, 0x123456FF, 0x100}};

const std::vector<Span> applicationWindowFull{{0x4100, 0x10000 - 0x4100}};
// Data before and across the windows' edges, holes, 64 KiB crossings and
// addresses that need extended linear address records.
const std::vector<Span> scattered{{0x0000, 6},      {0x40F0, 0x2000},  {0x8000, 0x1234},
                                  {0xF800, 0x1800}, {0x2FFFF8, 0x20}, {0x123456F0, 0x40}};

class SrecImage : public HexReaderFixture
{
protected:
    // Writes random data in the spans and has srec_cat make the HEX image of it.
    std::string makeImage(const std::vector<Span>& spans, unsigned recordSize, unsigned seed)
    {
        std::mt19937 random(seed);
        std::vector<std::string> args;
        for (size_t i = 0; i < spans.size(); ++i)
        {
            std::string data(spans[i].size, '\0');
            std::generate(data.begin(), data.end(), [&random] { return static_cast<char>(random()); });
            const std::string path = dir_.file("span" + std::to_string(i) + ".bin");
            writeFile(path, data);
            args.insert(args.end(), {path, "-binary", "-offset", hexNumber(spans[i].address)});
        }
        const std::string image = dir_.file("image.hex");
        args.insert(args.end(), {"-o", image, "-intel", "-obs=" + std::to_string(recordSize)});
        EXPECT_EQ(srecCat(args), 0) << "srec_cat (Debian package srecord) is needed";
        return image;
    }

    // The window as srec_cat cuts it: maxSize bytes, 0xFF where no data is.
    Bytes srecWindow(const std::string& image, const Window& window)
    {
        const unsigned long long end =
            std::min<unsigned long long>(window.hiAddress + 1ULL, window.loAddress + 0ULL + window.maxSize);
        const std::string binary = dir_.file("window.bin");
        EXPECT_EQ(srecCat({image, "-intel", "-crop", hexNumber(window.loAddress), hexNumber(end), "-offset",
                           '-' + hexNumber(window.loAddress), "-fill", "0xFF", "0", hexNumber(window.maxSize),
                           "-o", binary, "-binary"}),
                  0);
        const std::string bytes = readFile(binary);
        return Bytes(bytes.begin(), bytes.end());
    }
};

class HexAgainstSrecCat : public SrecImage, public testing::WithParamInterface<ImageCase>
{
};

TEST_P(HexAgainstSrecCat, EveryWindowHoldsWhatSrecCatPutsThere)
{
    const ImageCase& c = GetParam();
    const std::string image = makeImage(c.spans, c.recordSize, 7 + c.recordSize);
    std::string text = readFile(image);
    char recordStart[8];
    std::snprintf(recordStart, sizeof(recordStart), "\n:%02X", c.recordSize);
    ASSERT_NE(text.find(recordStart), std::string::npos) << "no record of " << c.recordSize << " bytes";
    if (c.lowerCase)
    {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
    }
    open(text);

    for (const Window& window : windows)
    {
        SCOPED_TRACE(hexNumber(window.loAddress));
        const HexLoad result = load(window.loAddress, window.hiAddress, window.maxSize);
        ASSERT_EQ(result.status, 0);
        EXPECT_TRUE(result.bytes == srecWindow(image, window));

        // Counts and bounds from the spans (they do not overlap).
        const unsigned long long top =
            std::min<unsigned long long>(window.hiAddress, window.loAddress + window.maxSize - 1ULL);
        uint_t placed = 0;
        uint_t first = window.hiAddress;
        uint_t last = window.loAddress;
        for (const Span& span : c.spans)
        {
            const unsigned long long from = std::max<unsigned long long>(span.address, window.loAddress);
            const unsigned long long to = std::min<unsigned long long>(span.address + span.size - 1ULL, top);
            if (from <= to)
            {
                placed += static_cast<uint_t>(to - from + 1);
                first = std::min(first, static_cast<uint_t>(from));
                last = std::max(last, static_cast<uint_t>(to));
            }
        }
        EXPECT_EQ(result.placed, placed);
        EXPECT_EQ(result.first, first);
        EXPECT_EQ(result.last, last);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, HexAgainstSrecCat,
                         testing::Values(ImageCase{"Records16ApplicationWindowFull", applicationWindowFull, 16, false},
                                         ImageCase{"Records32ApplicationWindowFull", applicationWindowFull, 32, false},
                                         ImageCase{"Records16ExtendedLinear", scattered, 16, false},
                                         ImageCase{"Records32ExtendedLinear", scattered, 32, false},
                                         ImageCase{"Records32ExtendedLinearLowerCase", scattered, 32, true}),
                         HexCaseName{});

using HexReadCalls = SrecImage;

// A load as the firmware update makes it: three windows and the information
// line, over the largest image.
TEST_F(HexReadCalls, TheFileIsReadThroughABufferNotByCharacter)
{
    const std::string image = makeImage(applicationWindowFull, 32, 1);
    const size_t fileSize = readFile(image).size();
    ASSERT_EQ(ApNimboHexFileBinOpenFile(&reader_, image.c_str()), 0);
    gWatchedFd = reader_.hFile;
    gWatchedReads = 0;
    for (const Window& window : {windows[0], windows[1], windows[2]})
    {
        EXPECT_EQ(load(window.loAddress, window.hiAddress, window.maxSize).status, 0);
    }
    EXPECT_EQ(ApNimboHexFileBinGetInformation(&reader_), ENODATA);
    gWatchedFd = -1;
    // Four passes over the file: a reader of lines or characters makes thousands.
    EXPECT_GT(gWatchedReads, 0u);
    EXPECT_LT(gWatchedReads, fileSize / 256);
}
}  // namespace
}  // namespace nimbotest
