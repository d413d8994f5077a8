// A board's configuration microcontroller as the I2C bus sees it.
#pragma once

#include "Boards/BoardState.h"
#include "Kernel/Clock.h"
#include "Buses/I2cBus.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>

namespace nimbosim
{

// One register of a microcontroller. A read fills the bytes the host asks
// for; a write receives what the host sent. A missing read handler reads as
// 0xFF bytes (an erased, unimplemented register); a missing write handler
// ignores the data.
struct Register
{
    std::function<void(std::span<std::uint8_t>)> read;
    std::function<void(std::span<const std::uint8_t>)> write;
};

// The registers a microcontroller answers, by number. Registers nobody
// defined read as 0xFF and ignore writes.
class RegisterMap
{
public:
    void define(std::uint8_t number, Register handlers);
    void read(std::uint8_t number, std::span<std::uint8_t> out) const;
    void write(std::uint8_t number, std::span<const std::uint8_t> data) const;

private:
    std::map<std::uint8_t, Register> m_registers;
};

// Answers a read from a fixed-size record: its first bytes, then 0xFF past its
// end.
void readRecord(std::span<const std::uint8_t> record, std::span<std::uint8_t> out);

// The main microcontroller of a board: the information block (16), base
// address (7), slave information (17) and the settings records (18 to 21).
// Later models add their registers to registers(): the bootloader (0 to 6),
// calibrations (22 to 24) and the type's own registers (32 and up).
class BoardMcu final : public I2cTarget
{
public:
    // onChange is called whenever a write changes what the rack file keeps.
    BoardMcu(BoardState state, const Clock& clock, std::function<void()> onChange);

    const BoardState& state() const { return m_state; }
    // For the rack's owner; the bus, id and base address must not change.
    BoardState& state() { return m_state; }

    RegisterMap& registers() { return m_registers; }

    void readRegister(std::uint8_t number, std::span<std::uint8_t> out) override;
    void writeRegister(std::uint8_t number, std::span<const std::uint8_t> data) override;

private:
    template <typename Record>
    void defineRecord(std::uint8_t number, Record BoardSettings::*record);
    template <typename Record>
    void writeRecord(Record& record, std::span<const std::uint8_t> data);
    void readBaseAddress(std::span<std::uint8_t> out) const;
    void readInfo(std::span<std::uint8_t> out) const;
    void requestSlaveInfo();
    void readSlaveInfo(std::span<std::uint8_t> out) const;

    BoardState m_state;
    const Clock& m_clock;
    std::function<void()> m_onChange;
    RegisterMap m_registers;
    std::optional<Clock::TimePoint> m_slaveRequestedAt;
};

}  // namespace nimbosim
