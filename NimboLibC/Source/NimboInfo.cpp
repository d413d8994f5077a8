/*
 * Finds the Raspberry Pi's revision code in /proc/cpuinfo and splits it into its fields.
 * NimboInfoRead clears the caller's record, pulls lines through a small buffered reader up to the
 * first one that begins with "Revision", and parses the hexadecimal number after its colon. Codes
 * with the new-style bit are decoded into the record; others are kept only as the raw number.
 */
#include "NimboInfo.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "NimboNumberText.h"
#include "NimboOs.h"

namespace
{
// Bit 23 tells the two kinds of code apart: when it is set, the other bits are packed fields.
constexpr uint_t newStyleCode = 0x800000;

// Hands out the lines of a file the way fgets with a 128-byte buffer does:
// a line longer than 127 characters comes in pieces.
class nimboInfoLineReader
{
public:
    explicit nimboInfoLineReader(int fd) : fd_(fd) {}

    // Fills pLine (terminated); false at end of file or on a read error.
    bool next(std::array<char_t, 128>& line)
    {
        size_t length = 0;
        while (length < line.size() - 1)
        {
            if (pos_ == filled_ && !refill())
            {
                break;
            }
            const char_t c = buffer_[pos_++];
            line[length++] = c;
            if (c == '\n')
            {
                break;
            }
        }
        line[length] = 0;
        return length > 0;
    }

private:
    // End of file and a read error both leave filled_ at 0, so next() still hands out a last line
    // that lacks its newline and returns false on the call after it. A read interrupted by a
    // signal is repeated.
    bool refill()
    {
        ssize_t count;
        do
        {
            count = NimboOsRead(fd_, buffer_.data(), buffer_.size());
        } while (count < 0 && errno == EINTR);
        pos_ = 0;
        filled_ = count > 0 ? static_cast<size_t>(count) : 0;
        return filled_ > 0;
    }

    int fd_;
    std::array<char_t, 512> buffer_{};
    size_t pos_ = 0;
    size_t filled_ = 0;
};

// The hexadecimal number of strtoul(pText, nullptr, 16) on the Pi; 0 when
// there is none.
uint_t nimboInfoHex32(const char_t* pText)
{
    uint32_t value = 0;
    return NimboTextToUint32(pText, 16, &value) ? value : 0;
}

// Example: 0xC03111 gives revision 1, model 0x11, processor 3, manufacture 0 and memSize 4; bits
// 24 and 25 are clear, so warranty is 0.
void nimboInfoDecode(NimboInfo_t* pInfo)
{
    const uint_t code = pInfo->cpuInfoRevision;
    pInfo->revision = code & 0xF;
    pInfo->model = static_cast<NimboPiModel_t>((code >> 4) & 0xFF);
    pInfo->processor = (code >> 12) & 0xF;
    pInfo->manufacture = static_cast<NimboPiMaker_t>((code >> 16) & 0xF);
    pInfo->memSize = static_cast<NimboPiMemSize_t>((code >> 20) & 0x7);
    pInfo->warranty = ((code >> 24) & 0x3) != 0 ? 1 : 0;
    pInfo->validF = 1;
}
}  // namespace

int_t NimboInfoRead(NimboInfo_t* pInfo)
{
    std::memset(pInfo, 0, sizeof(*pInfo));
    const int fd = NimboOsOpen("/proc/cpuinfo", O_RDONLY);
    if (fd < 0)
    {
        return ENOENT;
    }

    int_t result = ENOENT;
    nimboInfoLineReader reader(fd);
    std::array<char_t, 128> line{};
    while (reader.next(line))
    {
        if (std::strncmp(line.data(), "Revision", 8) != 0)
        {
            continue;
        }
        const char_t* pColon = std::strchr(line.data(), ':');
        if (pColon != nullptr)
        {
            pInfo->cpuInfoRevision = nimboInfoHex32(pColon + 1);
            if (pInfo->cpuInfoRevision != 0)
            {
                // An old-style code also counts as success, but validF stays 0 and the decoded
                // fields stay zero.
                if ((pInfo->cpuInfoRevision & newStyleCode) != 0)
                {
                    nimboInfoDecode(pInfo);
                }
                result = 0;
            }
        }
        break;
    }
    NimboOsClose(fd);
    return result;
}
