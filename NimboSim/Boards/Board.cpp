#include "Boards/Board.h"

#include "Boards/Types/BoardParts.h"
#include "Kernel/Kernel.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace nimbosim
{

Board::Board(BoardState state, Kernel& kernel)
    : m_state(std::move(state)), m_kernel(kernel), m_main(m_state.identity), m_pins(m_state, kernel)
{
    if (m_state.slave)
    {
        m_slave.emplace(m_state.slave->identity);
    }
    defineConfigurationRegisters();
    m_bootloaders.emplace(*this);
    m_parts = makeBoardParts(*this);
}

Board::~Board() = default;

void Board::changed()
{
    m_pins.refresh();  // the interrupt record may have moved an output
    m_kernel.markDirty();
}

void Board::powerCycle()
{
    m_kernel.trace().add(boardTraceName(m_state) + " power cycle");
    // The slave's reply is in the main microcontroller's memory.
    m_kernel.scheduler().cancel(m_slaveReply);
    m_slaveReplyReady = false;
    if (m_parts)
    {
        m_parts->powerCycle();
    }
}

void Board::defineConfigurationRegisters()
{
    RegisterMap& registers = m_main.commonRegisters();
    registers.define(reg::kBaseAddress, {.read = [this](auto out) { return readBaseAddress(out); }, .write = {}});
    registers.define(reg::kInfo, {.read =
                                      [this](auto out) {
                                          return readRecord(
                                          encodeInfoBlock(runningIdentity(m_state.identity, m_state.bootloader), m_state.typeByte()), out);
                                      },
                                  .write = {}});
    registers.define(reg::kSlaveInfo, {.read = [this](auto out) { return readSlaveInfo(out); },
                                       .write = [this](auto) { return requestSlaveInfo(); }});
    defineRecord(reg::kCe0, &BoardSettings::ce0);
    defineRecord(reg::kCe1, &BoardSettings::ce1);
    defineRecord(reg::kIrqs, &BoardSettings::irq);
    defineRecord(reg::kSpecific, &BoardSettings::specific);
}

template <typename Record>
void Board::defineRecord(std::uint8_t number, Record BoardSettings::*record)
{
    m_main.commonRegisters().define(
        number, {.read = [this, record](auto out) { return readRecord((m_state.settings.*record).toWire(), out); },
                 .write = [this, record](auto data) { return writeRecord(m_state.settings.*record, data); }});
}

// A short write replaces the record's first bytes and keeps the rest; a long
// one stops at the record's end.
template <typename Record>
int Board::writeRecord(Record& record, std::span<const std::uint8_t> data)
{
    auto wire = record.toWire();
    std::copy_n(data.begin(), std::min(data.size(), wire.size()), wire.begin());
    const Record updated = Record::fromWire(wire);
    if (updated != record)
    {
        record = updated;
        changed();
    }
    return 0;
}

int Board::readBaseAddress(std::span<std::uint8_t> out) const
{
    const std::uint16_t base = m_state.baseAddress;
    const std::array<std::uint8_t, 2> wire = {static_cast<std::uint8_t>(base & 0xFF),
                                              static_cast<std::uint8_t>(base >> 8)};
    return readRecord(wire, out);
}

// Any write to register 17 asks the slave for its block, which is ready after
// the slave's delay; the content of the request is not looked at, and a new
// request starts the wait again.
int Board::requestSlaveInfo()
{
    m_kernel.scheduler().cancel(m_slaveReply);
    m_slaveReplyReady = false;
    const auto& slave = m_state.slave;
    if (slave && slave->replyAfterMs)
    {
        m_slaveReply = m_kernel.scheduler().at(m_kernel.now() + std::chrono::milliseconds(*slave->replyAfterMs),
                                               [this] { m_slaveReplyReady = true; });
    }
    return 0;
}

int Board::readSlaveInfo(std::span<std::uint8_t> out) const
{
    // Mode 0 in an all-zero block tells the host that the reply is not there
    // yet; a board without a slave never has one.
    std::array<std::uint8_t, kInfoBlockSize> block{};
    if (m_slaveReplyReady && m_state.slave)
    {
        block = encodeInfoBlock(runningIdentity(m_state.slave->identity, m_state.slave->bootloader),
                                m_state.slave->identity.type);
    }
    return readRecord(block, out);
}

}  // namespace nimbosim
