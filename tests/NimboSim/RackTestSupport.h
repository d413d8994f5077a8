// Helpers for the rack's tests: a temporary folder, and I2C transfers and
// file reads and writes made through the seam exactly as the product makes
// them (kernel structures, -1 and errno).
#pragma once

#include "NimboOs.h"
#include "RackFile/RackFile.h"
#include "TempDir.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbosim::test
{

using TempDir = nimbotest::TempDir;

// Names parameterised cases by their name field.
struct CaseNamer
{
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& testCase) const
    {
        return testCase.param.name;
    }
};
inline constexpr CaseNamer caseName;

// A rack file's text parsed as the rack reads rack.json.
inline RackConfig parseRack(const std::string& text) { return parseRackConfig(text, "rack.json"); }

// The outcome of one I2C_SMBUS request: its result, errno when it failed,
// and block[0] and the data bytes afterwards.
struct Smbus
{
    int result = 0;
    int error = 0;
    std::uint8_t count = 0;
    std::vector<std::uint8_t> bytes;
};

inline Smbus smbus(int fd, std::uint8_t readWrite, std::uint8_t reg, std::uint8_t length,
                   std::span<const std::uint8_t> data = {}, std::uint32_t size = I2C_SMBUS_I2C_BLOCK_DATA)
{
    i2c_smbus_data block{};
    block.block[0] = length;
    for (std::size_t i = 0; i < data.size() && i < I2C_SMBUS_BLOCK_MAX; ++i)
    {
        block.block[i + 1] = data[i];
    }
    i2c_smbus_ioctl_data request{};
    request.read_write = readWrite;
    request.command = reg;
    request.size = size;
    request.data = &block;
    errno = 0;
    Smbus outcome;
    outcome.result = NimboOsIoctl(fd, I2C_SMBUS, &request);
    outcome.error = outcome.result < 0 ? errno : 0;
    outcome.count = block.block[0];
    const std::size_t shown = std::min<std::size_t>(outcome.count, I2C_SMBUS_BLOCK_MAX);
    outcome.bytes.assign(block.block + 1, block.block + 1 + shown);
    return outcome;
}

inline Smbus smbusRead(int fd, std::uint8_t reg, std::uint8_t length)
{
    return smbus(fd, I2C_SMBUS_READ, reg, length);
}

inline Smbus smbusWrite(int fd, std::uint8_t reg, std::vector<std::uint8_t> data)
{
    return smbus(fd, I2C_SMBUS_WRITE, reg, static_cast<std::uint8_t>(data.size()), data);
}

// -1 and errno of a seam call as one value: the result, or -errno.
inline int outcome(int result) { return result < 0 ? -errno : result; }

// The whole text of a small file (a sysfs value) read through the seam, or
// "!<errno>" when it cannot be read.
inline std::string readFile(const std::string& path)
{
    const int fd = NimboOsOpen(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return '!' + std::to_string(errno);
    }
    char text[64] = {};
    const ssize_t count = NimboOsRead(fd, text, sizeof(text));
    NimboOsClose(fd);
    return count < 0 ? '!' + std::to_string(errno) : std::string(text, static_cast<std::size_t>(count));
}

// Writes text through the seam as the kernel's sysfs takes it: 0 or -errno.
inline int writeFile(const std::string& path, const std::string& text)
{
    const int fd = NimboOsOpen(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return -errno;
    }
    const ssize_t written = NimboOsWrite(fd, text.data(), text.size());
    const int result = written < 0 ? -errno : written == static_cast<ssize_t>(text.size()) ? 0 : -EIO;
    NimboOsClose(fd);
    return result;
}

// A device's registers mapped through the seam, read and written a word
// at a time by word index; unmapped at the end.
class Mapping
{
public:
    Mapping(const char* path, off_t offset, std::size_t length = 4096) : m_length(length)
    {
        const int fd = NimboOsOpen(path, O_RDWR | O_SYNC | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
        void* mapped = NimboOsMmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
        m_error = mapped == MAP_FAILED ? errno : 0;
        m_words = mapped == MAP_FAILED ? nullptr : static_cast<volatile std::uint32_t*>(mapped);
        NimboOsClose(fd);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping()
    {
        if (m_words != nullptr)
        {
            NimboOsMunmap(const_cast<std::uint32_t*>(m_words), m_length);
        }
    }

    int error() const { return m_error; }
    std::uint32_t read(std::size_t word) const { return NimboOsRegRead(m_words + word); }
    void write(std::size_t word, std::uint32_t value) const { NimboOsRegWrite(m_words + word, value); }

private:
    std::size_t m_length;
    int m_error = 0;
    volatile std::uint32_t* m_words = nullptr;
};

// An i2c-dev descriptor on a bus with a slave address selected, closed at
// the end, as the product's one-call transactions use it.
class I2cClient
{
public:
    I2cClient(unsigned bus, std::uint16_t address)
    {
        m_fd = NimboOsOpen(("/dev/i2c-" + std::to_string(bus)).c_str(), O_RDWR);
        EXPECT_GE(m_fd, 0) << "open: " << std::strerror(errno);
        EXPECT_EQ(NimboOsIoctlValue(m_fd, I2C_SLAVE, address), 0) << "I2C_SLAVE: " << std::strerror(errno);
    }
    I2cClient(const I2cClient&) = delete;
    I2cClient& operator=(const I2cClient&) = delete;
    ~I2cClient()
    {
        if (m_fd >= 0)
        {
            NimboOsClose(m_fd);
        }
    }

    int fd() const { return m_fd; }

    std::vector<std::uint8_t> read(std::uint8_t reg, std::uint8_t length) const
    {
        const Smbus result = smbusRead(m_fd, reg, length);
        EXPECT_EQ(result.result, 0) << "read " << int{reg} << ": " << std::strerror(result.error);
        return result.bytes;
    }

    void write(std::uint8_t reg, std::vector<std::uint8_t> data) const
    {
        const Smbus result = smbusWrite(m_fd, reg, std::move(data));
        EXPECT_EQ(result.result, 0) << "write " << int{reg} << ": " << std::strerror(result.error);
    }

private:
    int m_fd = -1;
};

}  // namespace nimbosim::test
