// Intel HEX texts built record by record, and a reader on a temporary file.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "ApNimboHexFileBin.h"
#include "NimboProcess.h"

namespace nimbotest
{
using Bytes = std::vector<std::uint8_t>;

// One record with a correct checksum, upper-case digits, CR LF.
inline std::string hexRecord(unsigned address, unsigned type, const Bytes& data, int checksumError = 0)
{
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    char text[16];
    std::snprintf(text, sizeof(text), ":%02X%04X%02X", static_cast<unsigned>(data.size()), address & 0xFFFF, type);
    std::string line = text;
    for (const std::uint8_t byte : data)
    {
        std::snprintf(text, sizeof(text), "%02X", byte);
        line += text;
        sum += byte;
    }
    std::snprintf(text, sizeof(text), "%02X\r\n", (0x100 - sum + static_cast<unsigned>(checksumError)) & 0xFF);
    return line + text;
}

inline std::string hexData(unsigned address, const Bytes& data)
{
    return hexRecord(address, 0, data);
}

inline std::string hexEnd()
{
    return hexRecord(0, 1, {});
}

// Extended linear address: the upper 16 bits of the addresses that follow.
inline std::string hexLinear(unsigned upper)
{
    return hexRecord(0, 4, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}

inline std::string hexSegment(unsigned segment)
{
    return hexRecord(0, 2, {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)});
}

// first, first + 1, ... (wrapping at 256).
inline Bytes byteRun(unsigned count, unsigned first = 1)
{
    Bytes bytes(count);
    for (unsigned i = 0; i < count; ++i)
    {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// Names parameterised cases by their name field.
struct HexCaseName
{
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& testCase) const
    {
        return testCase.param.name;
    }
};

// A case of a table prints as its name (the case types live in this
// namespace, where the tests' printer finds this).
template <typename Case>
    requires requires(const Case& testCase) { testCase.name; }
std::ostream& operator<<(std::ostream& out, const Case& testCase)
{
    return out << testCase.name;
}

// What one window pass left: the caller's buffer (pre-filled with 0xFF) and
// the record's counts.
struct HexLoad
{
    int_t status = -1;
    Bytes bytes;
    uint_t placed = 0;
    uint_t first = 0;
    uint_t last = 0;
};

class HexReaderFixture : public testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(ApNimboHexFileBinConstruct(&reader_), 0); }
    void TearDown() override { ApNimboHexFileBinDestroy(&reader_); }

    std::string writeHex(const std::string& text, const std::string& name = "image.hex")
    {
        const std::string path = dir_.file(name);
        writeFile(path, text);
        return path;
    }

    void open(const std::string& text) { ASSERT_EQ(ApNimboHexFileBinOpenFile(&reader_, writeHex(text).c_str()), 0); }

    // One pass over the open file into a buffer of bufferSize bytes (maxSize
    // when 0), so that a byte placed at or past maxSize shows.
    HexLoad load(uint_t loAddress, uint_t hiAddress, uint_t maxSize, size_t bufferSize = 0)
    {
        HexLoad result;
        result.bytes.assign(bufferSize != 0 ? bufferSize : maxSize, 0xFF);
        result.status = ApNimboHexFileBinGetData(&reader_, result.bytes.data(), loAddress, hiAddress, maxSize);
        result.placed = reader_.bytesToXfer;
        result.first = reader_.firstAddress;
        result.last = reader_.lastAddress;
        return result;
    }

    off_t position() const { return ::lseek(reader_.hFile, 0, SEEK_CUR); }

    TempDir dir_;
    NimboHexFileConvert_t reader_{};
};
}  // namespace nimbotest
