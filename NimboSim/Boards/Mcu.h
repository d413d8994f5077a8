// A microcontroller of a board, as the I2C bus sees it: in its application
// or its bootloader (the mode byte of its identity), each with registers of
// its own.
#pragma once

#include "Boards/BoardState.h"
#include "Boards/RegisterMap.h"
#include "Buses/I2cBus.h"

#include <cstdint>
#include <map>
#include <span>

namespace nimbosim
{

class Mcu final : public I2cTarget
{
public:
    // The identity is part of the board's state, which outlives the Mcu.
    explicit Mcu(Identity& identity) : m_identity(identity) {}

    const Identity& identity() const { return m_identity; }
    std::uint8_t mode() const { return m_identity.mode; }
    // Does not save the change: the caller marks the board dirty.
    void setMode(std::uint8_t mode) { m_identity.mode = mode; }

    // The registers of one mode, and those answered in every mode (a
    // register of the mode comes first).
    RegisterMap& registers(std::uint8_t mode) { return m_modeRegisters[mode]; }
    RegisterMap& commonRegisters() { return m_commonRegisters; }

    int readRegister(std::uint8_t number, std::span<std::uint8_t> out) override;
    int writeRegister(std::uint8_t number, std::span<const std::uint8_t> data) override;

private:
    const RegisterMap& answering(std::uint8_t number) const;

    Identity& m_identity;
    std::map<std::uint8_t, RegisterMap> m_modeRegisters;
    RegisterMap m_commonRegisters;
};

}  // namespace nimbosim
