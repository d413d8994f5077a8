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
#include "HexText.h"
#include "NimboProcess.h"

namespace nimbotest
{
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
