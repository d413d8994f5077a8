// The registers a microcontroller answers over I2C, by number.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>

namespace nimbosim
{

// One register. A read fills the bytes the host asks for; a write receives
// what the host sent. Each gives 0, or a negated errno for a transfer the
// device does not complete (-EREMOTEIO: no acknowledge). A missing read
// handler reads as 0xFF bytes (an erased, unimplemented register); a missing
// write handler ignores the data.
struct Register
{
    std::function<int(std::span<std::uint8_t>)> read;
    std::function<int(std::span<const std::uint8_t>)> write;
};

class RegisterMap
{
public:
    void define(std::uint8_t number, Register handlers);
    bool defines(std::uint8_t number) const { return m_registers.contains(number); }
    // Registers nobody defined read as 0xFF and ignore writes.
    int read(std::uint8_t number, std::span<std::uint8_t> out) const;
    int write(std::uint8_t number, std::span<const std::uint8_t> data) const;

private:
    std::map<std::uint8_t, Register> m_registers;
};

// Answers a read from a fixed-size record: its first bytes, then 0xFF past
// its end.
int readRecord(std::span<const std::uint8_t> record, std::span<std::uint8_t> out);

}  // namespace nimbosim
