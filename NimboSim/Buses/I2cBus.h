// An I2C bus of the rack: the devices that answer on it, by 7-bit address,
// and the addresses a kernel driver has claimed.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>

namespace nimbosim
{

// A device on an I2C bus that speaks in registers: a write is the register
// byte followed by data; a read is the register byte, a repeated start and
// the bytes the host clocks in. Each transfer gives 0, or a negated errno as
// the Pi's adapter reports it: EREMOTEIO when the device does not
// acknowledge, ETIMEDOUT when it holds the clock too long.
class I2cTarget
{
public:
    I2cTarget() = default;
    I2cTarget(const I2cTarget&) = delete;
    I2cTarget& operator=(const I2cTarget&) = delete;
    virtual ~I2cTarget() = default;

    // Fills every byte of out on success: the host decides how many it reads.
    virtual int readRegister(std::uint8_t number, std::span<std::uint8_t> out) = 0;
    virtual int writeRegister(std::uint8_t number, std::span<const std::uint8_t> data) = 0;
};

class I2cBus
{
public:
    explicit I2cBus(unsigned number) : m_number(number) {}

    unsigned number() const { return m_number; }

    // The target must outlive the bus.
    void attach(std::uint16_t address, I2cTarget& target) { m_targets[address] = &target; }
    I2cTarget* find(std::uint16_t address) const
    {
        auto it = m_targets.find(address);
        return it == m_targets.end() ? nullptr : it->second;
    }

    void claim(std::uint16_t address) { m_claimed.insert(address); }
    bool isClaimed(std::uint16_t address) const { return m_claimed.contains(address); }

    // The register a device last had addressed (0 from power-on): where a
    // read that sends no register byte of its own reads.
    std::uint8_t registerPointer(std::uint16_t address) const
    {
        auto it = m_pointers.find(address);
        return it == m_pointers.end() ? 0 : it->second;
    }
    void setRegisterPointer(std::uint16_t address, std::uint8_t reg) { m_pointers[address] = reg; }

private:
    unsigned m_number;
    std::map<std::uint16_t, I2cTarget*> m_targets;
    std::set<std::uint16_t> m_claimed;
    std::map<std::uint16_t, std::uint8_t> m_pointers;
};

}  // namespace nimbosim
