#include "ApNimboHexFileBin.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{
// Record types of the format.
constexpr uint_t hexRecData = 0;
constexpr uint_t hexRecEnd = 1;
constexpr uint_t hexRecSegment = 2;
constexpr uint_t hexRecStartSegment = 3;
constexpr uint_t hexRecLinear = 4;

// The fallback path of a firmware file, NUL included.
constexpr size_t hexPathSize = 100;
constexpr uint_t hexInfoLengthMax = AP_NIMBO_HEX_INFO_SIZE - 1;

// The value of each character as a hexadecimal digit (either case), -1 for
// any other character.
constexpr std::array<int8_t, 256> hexDigitValues = []
{
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (int_t i = 0; i < 10; ++i)
    {
        values['0' + i] = static_cast<int8_t>(i);
    }
    for (int_t i = 0; i < 6; ++i)
    {
        values['A' + i] = static_cast<int8_t>(10 + i);
        values['a' + i] = static_cast<int8_t>(10 + i);
    }
    return values;
}();

// The byte that two digits make, or -1 when either is not a digit.
int_t apNimboHexFileBinByte(const char_t* pDigits)
{
    const int_t high = hexDigitValues[static_cast<uint8_t>(pDigits[0])];
    const int_t low = hexDigitValues[static_cast<uint8_t>(pDigits[1])];
    return (high | low) < 0 ? -1 : high * 16 + low;
}

void apNimboHexFileBinDropBuffer(NimboHexFileConvert_t* pCtrl)
{
    pCtrl->readNext = 0;
    pCtrl->readCount = 0;
}

// Refills the empty read buffer. ENODATA at the end of the file.
int_t apNimboHexFileBinFill(NimboHexFileConvert_t* pCtrl)
{
    apNimboHexFileBinDropBuffer(pCtrl);
    ssize_t count = 0;
    do
    {
        count = ::read(pCtrl->hFile, pCtrl->readBuffer, sizeof(pCtrl->readBuffer));
    } while (count < 0 && errno == EINTR);
    if (count < 0)
    {
        return errno;
    }
    pCtrl->readCount = static_cast<uint_t>(count);
    return count == 0 ? ENODATA : 0;
}

// Takes the next count characters. Fewer left in the file: ENODATA.
int_t apNimboHexFileBinGetChars(NimboHexFileConvert_t* pCtrl, char_t* pText, uint_t count)
{
    while (count > 0)
    {
        if (pCtrl->readNext == pCtrl->readCount)
        {
            const int_t status = apNimboHexFileBinFill(pCtrl);
            if (status != 0)
            {
                return status;
            }
        }
        const uint_t taken = std::min(count, pCtrl->readCount - pCtrl->readNext);
        std::memcpy(pText, pCtrl->readBuffer + pCtrl->readNext, taken);
        pCtrl->readNext += taken;
        pText += taken;
        count -= taken;
    }
    return 0;
}

int_t apNimboHexFileBinGetChar(NimboHexFileConvert_t* pCtrl, char_t* pCharacter)
{
    return apNimboHexFileBinGetChars(pCtrl, pCharacter, 1);
}

// Skips to just past the next occurrence of mark.
int_t apNimboHexFileBinSkipTo(NimboHexFileConvert_t* pCtrl, char_t mark)
{
    for (;;)
    {
        const char_t* pNext = pCtrl->readBuffer + pCtrl->readNext;
        const auto* pMark = static_cast<const char_t*>(std::memchr(pNext, mark, pCtrl->readCount - pCtrl->readNext));
        if (pMark != nullptr)
        {
            pCtrl->readNext = static_cast<uint_t>(pMark - pCtrl->readBuffer) + 1;
            return 0;
        }
        const int_t status = apNimboHexFileBinFill(pCtrl);
        if (status != 0)
        {
            return status;
        }
    }
}

// Gives the characters read ahead back to the file, so that its position is
// just past the last character taken. An earlier failure is kept.
int_t apNimboHexFileBinReturnUnread(NimboHexFileConvert_t* pCtrl, int_t status)
{
    const off_t unread = static_cast<off_t>(pCtrl->readCount - pCtrl->readNext);
    apNimboHexFileBinDropBuffer(pCtrl);
    if (unread > 0 && ::lseek(pCtrl->hFile, -unread, SEEK_CUR) < 0 && status == 0)
    {
        return errno;
    }
    return status;
}

// Keeps the part of the data record at a (n bytes in bBuffer) that lies in the
// window, moved to the front of bBuffer.
void apNimboHexFileBinCutToWindow(NimboHexFileConvert_t* pCtrl, uint_t a, uint_t n, uint_t loAddress,
                                  uint_t hiAddress)
{
    // 64 bits: a record can end past the top of the 32-bit address space.
    const uint64_t first = std::max<uint64_t>(a, loAddress);
    const uint64_t end = std::min<uint64_t>(uint64_t{a} + n, uint64_t{hiAddress} + 1);
    pCtrl->currentAddress = a;
    if (first >= end)
    {
        return;
    }
    const uint_t dropped = static_cast<uint_t>(first - a);
    pCtrl->bytesToXfer = static_cast<uint_t>(end - first);
    std::memmove(pCtrl->bBuffer, pCtrl->bBuffer + dropped, pCtrl->bytesToXfer);
    pCtrl->currentAddress = static_cast<uint_t>(first);
}

// The address base of a segment or linear address record: its first two data bytes.
int_t apNimboHexFileBinSetBase(NimboHexFileConvert_t* pCtrl, uint_t count, uint_t shift)
{
    if (count < 2)
    {
        return EINVAL;
    }
    pCtrl->baseAddress = (uint_t{pCtrl->bBuffer[0]} * 256 + pCtrl->bBuffer[1]) << shift;
    pCtrl->currentAddress = pCtrl->baseAddress;
    pCtrl->recordType = HFRT_ADDR;
    return 0;
}

// Reads the next record, checks it and classifies it for the window.
int_t ApNimboHexFileBinGetLineData(NimboHexFileConvert_t* pCtrl, uint_t loAddress, uint_t hiAddress)
{
    int_t status = apNimboHexFileBinSkipTo(pCtrl, ':');
    if (status != 0)
    {
        return status;
    }
    status = apNimboHexFileBinGetChars(pCtrl, pCtrl->cBuffer, 2);
    if (status != 0)
    {
        return status;
    }
    const int_t countByte = apNimboHexFileBinByte(pCtrl->cBuffer);
    if (countByte < 0)
    {
        return EINVAL;
    }
    const uint_t count = static_cast<uint_t>(countByte);

    // Address (2 bytes), type, data, checksum; the line end is left for the next record's search.
    status = apNimboHexFileBinGetChars(pCtrl, pCtrl->cBuffer, (count + 4) * 2);
    if (status != 0)
    {
        return status;
    }
    std::array<uint8_t, AP_NIMBO_HEX_TEXT_MAX / 2> bytes;
    uint_t sum = count;
    for (uint_t i = 0; i < count + 4; ++i)
    {
        const int_t byte = apNimboHexFileBinByte(pCtrl->cBuffer + 2 * i);
        if (byte < 0)
        {
            return EINVAL;
        }
        bytes[i] = static_cast<uint8_t>(byte);
        sum += bytes[i];
    }
    if ((sum & 0xFF) != 0)
    {
        return EINVAL;
    }
    const uint_t address = uint_t{bytes[0]} * 256 + bytes[1];
    const uint_t type = bytes[2];
    std::memcpy(pCtrl->bBuffer, bytes.data() + 3, count);

    pCtrl->bytesToXfer = 0;
    switch (type)
    {
    case hexRecData:
        pCtrl->recordType = HFRT_DATA;
        apNimboHexFileBinCutToWindow(pCtrl, pCtrl->baseAddress + address, count, loAddress, hiAddress);
        return 0;
    case hexRecEnd:
        pCtrl->recordType = HFRT_LAST;
        return 0;
    case hexRecSegment:
        return apNimboHexFileBinSetBase(pCtrl, count, 4);
    case hexRecStartSegment:
        // A start address: it places nothing.
        pCtrl->recordType = HFRT_ADDR;
        return 0;
    case hexRecLinear:
        return apNimboHexFileBinSetBase(pCtrl, count, 16);
    default:
        // Start linear address (5) and anything unknown.
        return EINVAL;
    }
}
}  // namespace

int_t ApNimboHexFileBinConstruct(NimboHexFileConvert_t* pCtrl)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    *pCtrl = NimboHexFileConvert_t{};
    pCtrl->hFile = -1;
    return 0;
}

int_t ApNimboHexFileBinOpenFile(NimboHexFileConvert_t* pCtrl, const char_t* pFilename)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    ApNimboHexFileBinCloseFile(pCtrl);
    if (pFilename == nullptr)
    {
        return EINVAL;
    }
    int fd = ::open(pFilename, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        char_t path[hexPathSize];
        const int length = std::snprintf(path, sizeof(path), "./Nimbo/NimboFirmware/%s", pFilename);
        // A cut path could name another file, and that one would be flashed.
        if (length < 0 || static_cast<size_t>(length) >= sizeof(path))
        {
            return ENAMETOOLONG;
        }
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            return errno;
        }
    }
    pCtrl->hFile = fd;
    apNimboHexFileBinDropBuffer(pCtrl);
    return 0;
}

int_t ApNimboHexFileBinGetData(NimboHexFileConvert_t* pCtrl, uint8_t* pData, uint_t loAddress, uint_t hiAddress,
                               uint_t maxSize)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    pCtrl->lastAddress = loAddress;
    pCtrl->firstAddress = hiAddress;
    pCtrl->currentAddress = 0;
    pCtrl->baseAddress = 0;
    pCtrl->bytesToXfer = 0;
    if (pCtrl->hFile < 0)
    {
        return ENOENT;
    }
    if (pCtrl->fileFormat != HFT_INTEL || pData == nullptr)
    {
        return EINVAL;
    }
    const off_t start = ::lseek(pCtrl->hFile, 0, SEEK_CUR);
    if (start < 0)
    {
        return errno;
    }
    apNimboHexFileBinDropBuffer(pCtrl);

    uint_t total = 0;
    int_t result = 0;
    for (;;)
    {
        pCtrl->pData = pCtrl->bBuffer;
        result = ApNimboHexFileBinGetLineData(pCtrl, loAddress, hiAddress);
        if (result != 0 || pCtrl->recordType == HFRT_LAST)
        {
            break;
        }
        if (pCtrl->recordType != HFRT_DATA || pCtrl->bytesToXfer == 0)
        {
            continue;
        }
        const uint_t address = pCtrl->currentAddress;
        const uint_t offset = address - loAddress;
        if (uint64_t{offset} + pCtrl->bytesToXfer >= maxSize)
        {
            pCtrl->bytesToXfer = offset < maxSize ? maxSize - offset : 0;
        }
        const uint_t placed = pCtrl->bytesToXfer;
        if (placed == 0)
        {
            continue;  // beyond maxSize: nothing placed, so no address to report either
        }
        std::memcpy(pData + offset, pCtrl->pData, placed);
        total += placed;
        pCtrl->lastAddress = std::max(pCtrl->lastAddress, address + placed - 1);
        pCtrl->firstAddress = std::min(pCtrl->firstAddress, address);
    }
    pCtrl->bytesToXfer = total;

    // Back to where the call began, so the next pass reads the same records.
    apNimboHexFileBinDropBuffer(pCtrl);
    if (::lseek(pCtrl->hFile, start, SEEK_SET) < 0 && result == 0)
    {
        result = errno;
    }
    return result;
}

int_t ApNimboHexFileBinGetInformation(NimboHexFileConvert_t* pCtrl)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    if (pCtrl->hFile < 0)
    {
        return ENOENT;
    }
    pCtrl->iBuffer[0] = 0;
    if (::lseek(pCtrl->hFile, 0, SEEK_SET) < 0)
    {
        return errno;
    }
    apNimboHexFileBinDropBuffer(pCtrl);

    int_t result = 0;
    while ((result = apNimboHexFileBinSkipTo(pCtrl, ';')) == 0)
    {
        // The line up to its end or 79 characters; the rest of a longer line is
        // searched like any other text.
        uint_t length = 0;
        char_t character = 0;
        while (length < hexInfoLengthMax && (result = apNimboHexFileBinGetChar(pCtrl, &character)) == 0 &&
               character != '\r' && character != '\n')
        {
            pCtrl->iBuffer[length++] = character;
        }
        pCtrl->iBuffer[length] = 0;
        if (result != 0 && result != ENODATA)
        {
            break;
        }
        if (::strncasecmp(pCtrl->iBuffer, "Nimbo", 5) == 0)
        {
            result = 0;
            break;
        }
    }
    return apNimboHexFileBinReturnUnread(pCtrl, result);
}

int_t ApNimboHexFileBinCloseFile(NimboHexFileConvert_t* pCtrl)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    if (pCtrl->hFile >= 0)
    {
        ::close(pCtrl->hFile);
    }
    pCtrl->hFile = -1;
    apNimboHexFileBinDropBuffer(pCtrl);
    return 0;
}

int_t ApNimboHexFileBinDestroy(NimboHexFileConvert_t* pCtrl)
{
    return ApNimboHexFileBinCloseFile(pCtrl);
}
