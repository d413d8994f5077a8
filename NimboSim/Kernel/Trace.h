// The bus trace: one line per event on the rack's buses, kept in memory for
// tests and appended to a file for people.
#pragma once

#include "Kernel/Fd.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace nimbosim
{

// Not synchronised: the kernel calls it under its lock.
class Trace
{
public:
    explicit Trace(bool keepInMemory = true) : m_keepInMemory(keepInMemory) {}

    // Appends every later line to the file (created if needed); throws
    // std::system_error when it cannot be opened, std::runtime_error when it
    // is neither a regular file nor a character device.
    void appendTo(const std::filesystem::path& path);

    // A line that cannot be written to the file (a full disk) is lost; the
    // first such loss is told on standard error.
    void add(std::string line);

    const std::vector<std::string>& lines() const { return m_lines; }
    void clear() { m_lines.clear(); }

private:
    static bool isTraceable(const struct stat& status);

    bool m_keepInMemory;
    std::vector<std::string> m_lines;
    UniqueFd m_file;
    std::filesystem::path m_path;
    bool m_lossTold = false;
};

// "[1F 8F 17]": upper-case hex bytes inside brackets, "[]" for none.
std::string formatBytes(std::span<const std::uint8_t> bytes);

// "0x13": an I2C address as two (or, for ten-bit addresses, three)
// lower-case hex digits.
std::string formatAddress(unsigned long long address);

// "0x00400000": a 32-bit word (a register's value, a physical address, a
// CAN identifier) as eight lower-case hex digits.
std::string formatWord(std::uint32_t value);

}  // namespace nimbosim
