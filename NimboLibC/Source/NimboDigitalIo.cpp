/*
 * Moves register values over SPI, each in a single frame of control byte, register address and
 * value bytes, least significant byte first. Reading and writing both check the length, build
 * their frame on the stack and hand it to one transfer helper. The helper's result goes back to
 * the caller unchanged, and a refused argument gives -EINVAL before anything is sent.
 */
#include "NimboDigitalIo.h"

#include <array>
#include <cerrno>

namespace
{
constexpr uint8_t NIMBO_DIGITAL_IO_WRITE = 0x40;
constexpr uint8_t NIMBO_DIGITAL_IO_READ = 0x41;
constexpr uint_t NIMBO_DIGITAL_IO_HEADER = 2;  // control byte and register

// Control byte and register, then up to four value bytes.
typedef std::array<uint8_t, NIMBO_DIGITAL_IO_HEADER + NIMBO_DIGITAL_IO_MAX_LENGTH> NimboDigitalIoFrame_t;

// The length is signed, so a negative one is refused here, before it is cast to unsigned or used
// to index the fixed-size frame.
bool nimboDigitalIoIsLength(int_t length)
{
    return length >= NIMBO_DIGITAL_IO_MIN_LENGTH && length <= NIMBO_DIGITAL_IO_MAX_LENGTH;
}

// Only hardware address bit A0 is used.
NimboDigitalIoFrame_t nimboDigitalIoFrame(uint8_t code, uint_t devAddress, uint_t regAddress)
{
    NimboDigitalIoFrame_t frame{};
    // A0 lands in bit 1, above the read/write bit: device 1 is written with 0x42 and read with
    // 0x43.
    frame[0] = static_cast<uint8_t>(code | ((devAddress & 1) << 1));
    frame[1] = static_cast<uint8_t>(regAddress);
    return frame;
}

// Each call its own frames: threads may share the control.
int_t nimboDigitalIoTransfer(const NimboSpiCtrl_t* pCtrl, NimboDigitalIoFrame_t& out, NimboDigitalIoFrame_t& in,
                             int_t length)
{
    return NimboSpiWriteRead(pCtrl, in.data(), out.data(), static_cast<uint_t>(length) + NIMBO_DIGITAL_IO_HEADER);
}
}  // namespace

int_t NimboDigitalIoSpiRead(const NimboSpiCtrl_t* pCtrl, uint_t devAddress, uint_t regAddress, uint32_t* pValue,
                            int_t length)
{
    if (!nimboDigitalIoIsLength(length) || pValue == nullptr)
    {
        return -EINVAL;
    }
    NimboDigitalIoFrame_t out = nimboDigitalIoFrame(NIMBO_DIGITAL_IO_READ, devAddress, regAddress);
    NimboDigitalIoFrame_t in{};
    const int_t result = nimboDigitalIoTransfer(pCtrl, out, in, length);
    uint32_t value = 0;
    // Runs from the last byte down so that the first one received ends up lowest: 0x34 then 0x12
    // gives 0x1234.
    for (int_t i = length - 1; i >= 0; --i)
    {
        value = (value << 8) | in[NIMBO_DIGITAL_IO_HEADER + static_cast<uint_t>(i)];
    }
    *pValue = value;
    // The value is stored even when the transfer failed, so callers must check this result before
    // using it.
    return result;
}

int_t NimboDigitalIoSpiWrite(const NimboSpiCtrl_t* pCtrl, uint_t devAddress, uint_t regAddress, uint32_t value,
                             int_t length)
{
    if (!nimboDigitalIoIsLength(length))
    {
        return -EINVAL;
    }
    NimboDigitalIoFrame_t out = nimboDigitalIoFrame(NIMBO_DIGITAL_IO_WRITE, devAddress, regAddress);
    for (int_t i = 0; i < length; ++i)
    {
        out[NIMBO_DIGITAL_IO_HEADER + static_cast<uint_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
    // SPI receives a byte for each one sent, so a write needs this frame too; its contents are
    // dropped.
    NimboDigitalIoFrame_t in{};
    return nimboDigitalIoTransfer(pCtrl, out, in, length);
}
