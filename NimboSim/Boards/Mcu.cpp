/*
 * Sends each transfer to the registers of the identity's current mode, looked up every time, so a
 * setMode counts from the next transfer on.
 */
#include "Boards/Mcu.h"

namespace nimbosim
{

const RegisterMap& Mcu::answering(std::uint8_t number) const
{
    auto it = m_modeRegisters.find(m_identity.mode);
    // A register the mode defines with one handler only still hides the common one in both
    // directions.
    if (it != m_modeRegisters.end() && it->second.defines(number))
    {
        return it->second;
    }
    return m_commonRegisters;
}

int Mcu::readRegister(std::uint8_t number, std::span<std::uint8_t> out) { return answering(number).read(number, out); }

int Mcu::writeRegister(std::uint8_t number, std::span<const std::uint8_t> data)
{
    return answering(number).write(number, data);
}

}  // namespace nimbosim
