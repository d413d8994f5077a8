// Loading a firmware image as the firmware update does (the application
// window, the fuses, the reset vector, the information line), timed side by
// side with srec_cat converting the same file to binary, and the read calls
// the load makes.
//
//   HexLoadBench <image.hex> [rounds]   the comparison
//   HexLoadBench --once <image.hex>     one load, for timing as a process
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ApNimboHexFileBin.h"

extern char** environ;

namespace
{
unsigned gReadCalls = 0;
}  // namespace

// The program is linked with --wrap=read: every read call of the reader lands here first.
extern "C" ssize_t __real_read(int fd, void* pBuf, size_t count);
extern "C" ssize_t __wrap_read(int fd, void* pBuf, size_t count)
{
    ++gReadCalls;
    return __real_read(fd, pBuf, count);
}

namespace
{
using Clock = std::chrono::steady_clock;

constexpr uint_t appLo = 0x4100;
constexpr uint_t appHi = 0xFFFF;
constexpr uint_t imageSize = 0x20000;

// The memory the firmware update loads into.
std::array<uint8_t, imageSize> gImage;
std::array<uint8_t, 12> gFuses;
std::array<uint8_t, 8> gResetVector;
NimboHexFileConvert_t gReader;

// The update's load sequence; 0 or the first failure.
int_t benchLoad(const char* pPath)
{
    ApNimboHexFileBinConstruct(&gReader);
    int_t status = ApNimboHexFileBinOpenFile(&gReader, pPath);
    if (status == 0)
    {
        gImage.fill(0xFF);
        status = ApNimboHexFileBinGetData(&gReader, gImage.data(), appLo, appHi, imageSize);
    }
    if (status == 0)
    {
        status = ApNimboHexFileBinGetData(&gReader, gFuses.data(), 0x300000, 0x30000C, gFuses.size());
    }
    if (status == 0)
    {
        status = ApNimboHexFileBinGetData(&gReader, gResetVector.data(), 0, 8, gResetVector.size());
    }
    if (status == 0)
    {
        ApNimboHexFileBinGetInformation(&gReader);
    }
    ApNimboHexFileBinDestroy(&gReader);
    return status;
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs a program to its end; its wall time in ms, or a negative value when it failed.
double timeProcess(std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (auto& word : words)
    {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    {
        return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        return -1;
    }
    return msSince(start);
}

std::string readAll(const std::string& path)
{
    std::string text;
    if (std::FILE* pFile = std::fopen(path.c_str(), "rb"))
    {
        std::array<char, 65536> chunk;
        size_t count = 0;
        while ((count = std::fread(chunk.data(), 1, chunk.size(), pFile)) > 0)
        {
            text.append(chunk.data(), count);
        }
        std::fclose(pFile);
    }
    return text;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--once") == 0)
    {
        return benchLoad(argv[2]) == 0 ? 0 : 1;
    }
    if (argc < 2 || argc > 3)
    {
        std::fprintf(stderr, "usage: %s <image.hex> [rounds] | --once <image.hex>\n", argv[0]);
        return 2;
    }
    const std::string image = argv[1];
    const int rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : 50;
    const std::string binary = image + ".bin";

    gReadCalls = 0;
    if (benchLoad(image.c_str()) != 0)
    {
        std::fprintf(stderr, "the reader cannot load %s\n", image.c_str());
        return 1;
    }
    const unsigned readCalls = gReadCalls;

    // The comparison is only fair if both read the same bytes.
    if (timeProcess({"srec_cat", image, "-intel", "-o", binary, "-binary"}) < 0)
    {
        std::fprintf(stderr, "srec_cat cannot convert %s (Debian package srecord)\n", image.c_str());
        return 1;
    }
    const std::string converted = readAll(binary);
    const size_t windowSize = appHi - appLo + 1;
    if (converted.size() < appLo + windowSize ||
        !std::equal(gImage.begin(), gImage.begin() + windowSize,
                    reinterpret_cast<const uint8_t*>(converted.data()) + appLo))
    {
        std::fprintf(stderr, "the reader and srec_cat disagree on %s\n", image.c_str());
        return 1;
    }

    // Rounds alternate between the two, so that both see the same machine load.
    std::vector<double> inProcess;
    std::vector<double> asProcess;
    std::vector<double> srecCat;
    for (int round = 0; round < rounds; ++round)
    {
        const auto start = Clock::now();
        benchLoad(image.c_str());
        inProcess.push_back(msSince(start));
        asProcess.push_back(timeProcess({"/proc/self/exe", "--once", image}));
        srecCat.push_back(timeProcess({"srec_cat", image, "-intel", "-o", binary, "-binary"}));
    }
    if (*std::min_element(asProcess.begin(), asProcess.end()) < 0 ||
        *std::min_element(srecCat.begin(), srecCat.end()) < 0)
    {
        std::fprintf(stderr, "a timed run failed\n");
        return 1;
    }

    const double ratio = median(asProcess) / median(srecCat);
    std::printf("image                        %s (%zu bytes)\n", image.c_str(), readAll(image).size());
    std::printf("load, in process            %8.3f ms  (median of %d)\n", median(inProcess), rounds);
    std::printf("load, as a process          %8.3f ms  (median of %d)\n", median(asProcess), rounds);
    std::printf("srec_cat to binary          %8.3f ms  (median of %d)\n", median(srecCat), rounds);
    std::printf("load / srec_cat (processes) %8.3f     (goal: at most 0.5)\n", ratio);
    std::printf("read calls of one load      %8u     (goal: fewer than 3000)\n", readCalls);
    const bool met = ratio <= 0.5 && readCalls < 3000;
    std::printf("%s\n", met ? "goals met" : "GOALS MISSED");
    return met ? 0 : 1;
}
