// libFuzzer target: the HEX reader on a file holding the input. Each window
// is read into a heap buffer of exactly maxSize bytes, so that a byte placed
// at or past maxSize is an AddressSanitizer finding; the results the caller
// relies on are checked after every pass.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ApNimboHexFileBin.h"

namespace
{
struct Window
{
    uint_t loAddress;
    uint_t hiAddress;
    uint_t maxSize;
    std::vector<uint8_t> buffer;
};

// The firmware update's three windows, the whole address space into a small
// buffer, and the top of the address space.
std::vector<Window> gWindows{{0x4100, 0xFFFF, 0x20000, {}},
                             {0x300000, 0x30000C, 12, {}},
                             {0, 8, 8, {}},
                             {0, 0xFFFFFFFF, 64, {}},
                             {0xFFFFFFF0, 0xFFFFFFFF, 16, {}}};

NimboHexFileConvert_t gReader;
int gFile = -1;
char gPath[32];

void fuzzCheck(bool holds, const char* pWhat)
{
    if (!holds)
    {
        std::fprintf(stderr, "HexFileFuzzer: %s\n", pWhat);
        std::abort();
    }
}

void fuzzReadWindow(Window& window)
{
    const int_t status =
        ApNimboHexFileBinGetData(&gReader, window.buffer.data(), window.loAddress, window.hiAddress, window.maxSize);
    fuzzCheck(status == 0 || status == EINVAL || status == ENODATA, "unexpected status");
    fuzzCheck(::lseek(gReader.hFile, 0, SEEK_CUR) == 0, "position not restored");
    const uint_t placed = gReader.bytesToXfer;
    const uint_t first = gReader.firstAddress;
    const uint_t last = gReader.lastAddress;
    if (placed == 0)
    {
        fuzzCheck(first == window.hiAddress && last == window.loAddress, "bounds without data");
    }
    else
    {
        fuzzCheck(window.loAddress <= first && first <= last && last <= window.hiAddress, "bounds outside window");
        fuzzCheck(last - window.loAddress < window.maxSize, "last address past maxSize");
    }

    // The next pass reads the same records again.
    fuzzCheck(ApNimboHexFileBinGetData(&gReader, window.buffer.data(), window.loAddress, window.hiAddress,
                                       window.maxSize) == status &&
                  gReader.bytesToXfer == placed && gReader.firstAddress == first && gReader.lastAddress == last,
              "second pass differs");
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (Window& window : gWindows)
    {
        window.buffer.resize(window.maxSize);
    }
    gFile = ::memfd_create("hex", 0);
    fuzzCheck(gFile >= 0, "memfd_create failed");
    std::snprintf(gPath, sizeof(gPath), "/proc/self/fd/%d", gFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t size)
{
    fuzzCheck(::ftruncate(gFile, 0) == 0 && ::pwrite(gFile, pData, size, 0) == static_cast<ssize_t>(size),
              "writing the input failed");
    ApNimboHexFileBinConstruct(&gReader);
    fuzzCheck(ApNimboHexFileBinOpenFile(&gReader, gPath) == 0, "open failed");
    for (Window& window : gWindows)
    {
        fuzzReadWindow(window);
    }
    const int_t status = ApNimboHexFileBinGetInformation(&gReader);
    fuzzCheck(status == 0 || status == ENODATA, "unexpected information status");
    fuzzCheck(::strnlen(gReader.iBuffer, sizeof(gReader.iBuffer)) < sizeof(gReader.iBuffer),
              "information line not terminated");
    ApNimboHexFileBinDestroy(&gReader);
    return 0;
}
