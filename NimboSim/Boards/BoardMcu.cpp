/*
 * Turns register reads and writes on the I2C bus into accesses to one board's state. The
 * constructor fills a map from register number to handlers, and readRegister and writeRegister
 * only look handlers up there. A read encodes the current state into a byte record at the time of
 * the call, and readRecord fits it to the length the host asks for. Settings writes go through
 * writeRecord, which reports a change; a write to the slave register just stores a time that later
 * reads compare with the clock.
 */
#include "Boards/BoardMcu.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace nimbosim
{

// Defining a number again replaces both of its handlers, even where the new one is empty.
void RegisterMap::define(std::uint8_t number, Register handlers) { m_registers[number] = std::move(handlers); }

void RegisterMap::read(std::uint8_t number, std::span<std::uint8_t> out) const
{
    auto it = m_registers.find(number);
    if (it == m_registers.end() || !it->second.read)
    {
        std::ranges::fill(out, std::uint8_t{0xFF});
        return;
    }
    it->second.read(out);
}

void RegisterMap::write(std::uint8_t number, std::span<const std::uint8_t> data) const
{
    auto it = m_registers.find(number);
    if (it != m_registers.end() && it->second.write)
    {
        it->second.write(data);
    }
}

void readRecord(std::span<const std::uint8_t> record, std::span<std::uint8_t> out)
{
    // A 6-byte record read with 8 bytes gives the six and two 0xFF; read with 2 bytes it gives its
    // first two.
    const std::size_t count = std::min(record.size(), out.size());
    std::copy_n(record.begin(), count, out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(count), out.end(), std::uint8_t{0xFF});
}

template <typename Record>
void BoardMcu::defineRecord(std::uint8_t number, Record BoardSettings::*record)
{
    // The handlers hold a member pointer and look the record up on each call, so changes made
    // through state() show in the next read.
    m_registers.define(number,
                       {.read = [this, record](auto out) { readRecord((m_state.settings.*record).toWire(), out); },
                        .write = [this, record](auto data) { writeRecord(m_state.settings.*record, data); }});
}

// A short write replaces the record's first bytes and keeps the rest; a long
// one stops at the record's end.
template <typename Record>
void BoardMcu::writeRecord(Record& record, std::span<const std::uint8_t> data)
{
    auto wire = record.toWire();
    std::copy_n(data.begin(), std::min(data.size(), wire.size()), wire.begin());
    const Record updated = Record::fromWire(wire);
    // Rewriting the same bytes does not call m_onChange; a real change is stored first, so the
    // callback sees the new record.
    if (updated != record)
    {
        record = updated;
        m_onChange();
    }
}

// The handlers capture this, so the object must stay at its address once built; clock is kept by
// reference and must outlive it.
BoardMcu::BoardMcu(BoardState state, const Clock& clock, std::function<void()> onChange)
    : m_state(std::move(state)), m_clock(clock), m_onChange(std::move(onChange))
{
    m_registers.define(reg::kBaseAddress, {.read = [this](auto out) { readBaseAddress(out); }, .write = {}});
    m_registers.define(reg::kInfo, {.read = [this](auto out) { readInfo(out); }, .write = {}});
    m_registers.define(reg::kSlaveInfo, {.read = [this](auto out) { readSlaveInfo(out); },
                                         .write = [this](auto) { requestSlaveInfo(); }});
    defineRecord(reg::kCe0, &BoardSettings::ce0);
    defineRecord(reg::kCe1, &BoardSettings::ce1);
    defineRecord(reg::kIrqs, &BoardSettings::irq);
    defineRecord(reg::kSpecific, &BoardSettings::specific);
}

void BoardMcu::readBaseAddress(std::span<std::uint8_t> out) const
{
    // Low byte first: 0x0010 goes out as 0x10, 0x00.
    const std::uint16_t base = m_state.baseAddress;
    const std::array<std::uint8_t, 2> wire = {static_cast<std::uint8_t>(base & 0xFF),
                                              static_cast<std::uint8_t>(base >> 8)};
    readRecord(wire, out);
}

void BoardMcu::readInfo(std::span<std::uint8_t> out) const
{
    readRecord(encodeInfoBlock(m_state.identity, m_state.typeByte()), out);
}

// Any write to register 17 asks the slave for its block; the content of the
// request is not looked at.
void BoardMcu::requestSlaveInfo() { m_slaveRequestedAt = m_clock.now(); }

void BoardMcu::readSlaveInfo(std::span<std::uint8_t> out) const
{
    // Mode 0 in an all-zero block tells the host that the reply is not there
    // yet; a board without a slave never has one.
    std::array<std::uint8_t, kInfoBlockSize> block{};
    // With replyAfterMs at 20, a read 19 ms after the request still gets zeros and one at 20 ms
    // gets the block. A new request restarts the wait.
    const auto& slave = m_state.slave;
    if (slave && slave->replyAfterMs && m_slaveRequestedAt &&
        m_clock.now() - *m_slaveRequestedAt >= std::chrono::milliseconds(*slave->replyAfterMs))
    {
        block = encodeInfoBlock(slave->identity, slave->identity.type);
    }
    readRecord(block, out);
}

void BoardMcu::readRegister(std::uint8_t number, std::span<std::uint8_t> out) { m_registers.read(number, out); }

void BoardMcu::writeRegister(std::uint8_t number, std::span<const std::uint8_t> data)
{
    m_registers.write(number, data);
}

}  // namespace nimbosim
