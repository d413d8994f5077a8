// Registers that a device shows through mmap(). The program reads and writes
// them one 32-bit word at a time through the seam (NimboOsRegRead and
// NimboOsRegWrite), so a model sees every store the moment it happens.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbosim
{

class DeviceMemory
{
public:
    DeviceMemory() = default;
    DeviceMemory(const DeviceMemory&) = delete;
    DeviceMemory& operator=(const DeviceMemory&) = delete;
    virtual ~DeviceMemory() = default;

    // offset: bytes from the start of the mapping, a multiple of 4.
    virtual std::uint32_t read32(std::size_t offset) = 0;
    virtual void write32(std::size_t offset, std::uint32_t value) = 0;
};

}  // namespace nimbosim
