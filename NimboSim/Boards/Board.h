// A board of the rack: its configuration microcontroller and the slave
// behind it, the settings records they keep, and (as they are modelled) the
// board's SPI chips and pins. It answers on its I2C bus at its base address
// plus its id.
#pragma once

#include "Boards/BoardSpi.h"
#include "Boards/BoardPins.h"
#include "Boards/BoardState.h"
#include "Boards/Bootloader.h"
#include "Boards/Mcu.h"
#include "Kernel/Scheduler.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace nimbosim
{

class BoardParts;
class Kernel;

class Board
{
public:
    Board(BoardState state, Kernel& kernel);
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;
    ~Board();

    const BoardState& state() const { return m_state; }
    // For the rack's owner; the bus, id, base address and whether there is
    // a slave must not change.
    BoardState& state() { return m_state; }

    Mcu& mainMcu() { return m_main; }
    Mcu* slaveMcu() { return m_slave ? &*m_slave : nullptr; }
    // Its chip selects CE0 and CE1 on the Pi's SPI buses, where its SPI chips attach.
    BoardSpi& spi() { return m_spi; }
    Kernel& kernel() { return m_kernel; }
    // Its interrupt outputs and its inputs on the Pi's GPIO lines.
    BoardPins& pins() { return m_pins; }

    // What the rack file keeps of this board has changed.
    void changed();

    // The parts of the board's type (Types/BoardParts.h), or null for a type
    // without parts of its own.
    BoardParts* parts() { return m_parts.get(); }
    // Power off and on: what the board stores stays, its running state
    // starts again.
    void powerCycle();

private:
    void defineConfigurationRegisters();
    template <typename Record>
    void defineRecord(std::uint8_t number, Record BoardSettings::*record);
    template <typename Record>
    int writeRecord(Record& record, std::span<const std::uint8_t> data);
    int readBaseAddress(std::span<std::uint8_t> out) const;
    int requestSlaveInfo();
    int readSlaveInfo(std::span<std::uint8_t> out) const;

    BoardState m_state;
    BoardSpi m_spi{m_state};
    Kernel& m_kernel;
    Mcu m_main;
    std::optional<Mcu> m_slave;
    Scheduler::Id m_slaveReply = 0;
    bool m_slaveReplyReady = false;
    BoardPins m_pins;
    std::optional<BoardBootloaders> m_bootloaders;  // made once both microcontrollers are there
    std::unique_ptr<BoardParts> m_parts;  // last: the parts use the members above
};

}  // namespace nimbosim
