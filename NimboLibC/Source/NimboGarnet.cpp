/*
 * Runs a board with two SPI port expanders as sixteen inputs, port A of each, and sixteen outputs,
 * port B of each. Construction checks the board type over I2C, then initialisation attaches the
 * SPI control and sets up both expanders; before that the register calls give EIO. Each of those
 * calls picks a register and goes through one 16-bit read or write helper, with device 0 holding
 * the low byte and device 1 the high byte. No register value is cached, so every successful read
 * comes from the expanders.
 */
#include "NimboGarnet.h"

#include <array>
#include <cerrno>

#include "NimboDigitalIo.h"
#include "NimboDriverIo.h"

namespace
{
// The expanders' registers, port A (port B the next one).
constexpr uint8_t garnetRegIoDirA = 0x00;
// A set direction bit makes a pin an input, a clear one an output.
constexpr uint8_t garnetRegIoDirB = 0x01;
constexpr uint8_t garnetRegPolarityA = 0x02;
constexpr uint8_t garnetRegIntEnableA = 0x04;
constexpr uint8_t garnetRegDefValueA = 0x06;
constexpr uint8_t garnetRegIntControlA = 0x08;
constexpr uint8_t garnetRegConfig = 0x0A;
constexpr uint8_t garnetRegPullUpA = 0x0C;
constexpr uint8_t garnetRegIntFlagsA = 0x0E;
constexpr uint8_t garnetRegPinsA = 0x12;
constexpr uint8_t garnetRegPinsB = 0x13;
// Reads back what was last written to the outputs, where garnetRegPinsB reads the levels on the
// pins themselves.
constexpr uint8_t garnetRegLatchB = 0x15;

// The other bits stay 0, which keeps each port B register right after its port A one, as the
// addresses above expect.
constexpr uint8_t garnetConfigHaen = 0x08;  // hardware addresses decoded
// Must match the frame a one-byte transfer sends, since any other count is reported as EIO.
constexpr uint_t garnetFrameLength = 3;     // control byte, register, value

// One initialisation step; the device is the expander's hardware address, 0 or 1.
struct nimboGarnetWrite_t
{
    uint_t device;
    uint8_t reg;
    uint8_t value;
};

// Until the first write turns address decoding on, both expanders answer
// address 0 and neither answers 1: so that write goes to address 0 and
// reaches both. Outputs go low before they become outputs.
constexpr std::array<nimboGarnetWrite_t, 11> nimboGarnetInitialisation = {{
    {0, garnetRegConfig, garnetConfigHaen},
    {0, garnetRegIoDirA, 0xFF},
    {0, garnetRegPolarityA, 0x00},
    {0, garnetRegPullUpA, 0xFF},
    {0, garnetRegPinsB, 0x00},
    {0, garnetRegIoDirB, 0x00},
    {1, garnetRegIoDirA, 0xFF},
    {1, garnetRegPolarityA, 0x00},
    {1, garnetRegPullUpA, 0xFF},
    {1, garnetRegPinsB, 0x00},
    {1, garnetRegIoDirB, 0x00},
}};

// A constructed record still has a null pSpi until initialisation, so the flag alone is not
// enough.
bool nimboGarnetIsUsable(const NimboGarnetCtrl_t* pCtrl)
{
    return pCtrl != nullptr && pCtrl->constructedFlg == 1 && pCtrl->pSpi != nullptr;
}

int_t nimboGarnetWriteByte(const NimboGarnetCtrl_t* pCtrl, uint_t device, uint8_t reg, uint8_t value)
{
    return nimboDriverIoFrameStatus(NimboDigitalIoSpiWrite(pCtrl->pSpi, device, reg, value, 1), garnetFrameLength);
}

int_t nimboGarnetReadByte(const NimboGarnetCtrl_t* pCtrl, uint_t device, uint8_t reg, uint32_t* pValue)
{
    return nimboDriverIoFrameStatus(NimboDigitalIoSpiRead(pCtrl->pSpi, device, reg, pValue, 1), garnetFrameLength);
}

// Device 0's byte, then device 1's; the value stays 0 unless both arrive.
int_t nimboGarnetRead16(const NimboGarnetCtrl_t* pCtrl, uint8_t reg, uint16_t* pValue)
{
    if (!nimboGarnetIsUsable(pCtrl) || pValue == nullptr)
    {
        // On this path the caller's value is left as it was, not cleared.
        return EIO;
    }
    *pValue = 0;
    uint32_t low = 0;
    uint32_t high = 0;
    int_t error = nimboGarnetReadByte(pCtrl, 0, reg, &low);
    if (error == 0)
    {
        error = nimboGarnetReadByte(pCtrl, 1, reg, &high);
    }
    // For example, 0x34 from device 0 and 0x12 from device 1 give 0x1234.
    if (error == 0)
    {
        *pValue = static_cast<uint16_t>((low & 0xFF) | ((high & 0xFF) << 8));
    }
    return error;
}

// The two halves go out in separate frames, so the outputs of device 0 change before those of
// device 1. If the second write fails, device 0 keeps its new byte; if the first fails, the second
// is not tried.
int_t nimboGarnetWrite16(const NimboGarnetCtrl_t* pCtrl, uint8_t reg, uint16_t value)
{
    if (!nimboGarnetIsUsable(pCtrl))
    {
        return EIO;
    }
    const int_t error = nimboGarnetWriteByte(pCtrl, 0, reg, static_cast<uint8_t>(value & 0xFF));
    return error != 0 ? error : nimboGarnetWriteByte(pCtrl, 1, reg, static_cast<uint8_t>(value >> 8));
}
}  // namespace

int_t NimboGarnetConstruct(NimboGarnetCtrl_t* pCtrl, uint_t i2cChannel, uint16_t i2cAddress)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    // Constructing a record again drops its SPI control, so it must be initialised again before
    // use.
    pCtrl->pSpi = nullptr;
    pCtrl->i2cChannel = i2cChannel;
    pCtrl->i2cAddress = i2cAddress;
    return nimboDriverIoConstruct(i2cChannel, i2cAddress, NMBC_TYP_GARNET, &pCtrl->constructedFlg);
}

int_t NimboGarnetInitialise(NimboGarnetCtrl_t* pCtrl, NimboSpiCtrl_t* pSpi)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    // Stored before the check because the check tests it: a null pSpi gives EIO here and in later
    // register calls.
    pCtrl->pSpi = pSpi;
    if (!nimboGarnetIsUsable(pCtrl))
    {
        return EIO;
    }
    // Stops at the first failed write; the steps already sent stay in effect.
    for (const nimboGarnetWrite_t& step : nimboGarnetInitialisation)
    {
        const int_t error = nimboGarnetWriteByte(pCtrl, step.device, step.reg, step.value);
        if (error != 0)
        {
            return error;
        }
    }
    return 0;
}

int_t NimboGarnetGetInputs(const NimboGarnetCtrl_t* pCtrl, uint16_t* pInputs)
{
    return nimboGarnetRead16(pCtrl, garnetRegPinsA, pInputs);
}

int_t NimboGarnetGetOutputs(const NimboGarnetCtrl_t* pCtrl, uint16_t* pOutputs)
{
    return nimboGarnetRead16(pCtrl, garnetRegPinsB, pOutputs);
}

int_t NimboGarnetGetOutputLatch(const NimboGarnetCtrl_t* pCtrl, uint16_t* pLatch)
{
    return nimboGarnetRead16(pCtrl, garnetRegLatchB, pLatch);
}

int_t NimboGarnetSetOutputs(const NimboGarnetCtrl_t* pCtrl, uint16_t outputs)
{
    // A write to the port register lands in the output latch, which is why
    // NimboGarnetGetOutputLatch can read it back.
    return nimboGarnetWrite16(pCtrl, garnetRegPinsB, outputs);
}

int_t NimboGarnetGetInputPolarity(const NimboGarnetCtrl_t* pCtrl, uint16_t* pPolarity)
{
    return nimboGarnetRead16(pCtrl, garnetRegPolarityA, pPolarity);
}

int_t NimboGarnetSetInputPolarity(const NimboGarnetCtrl_t* pCtrl, uint16_t polarity)
{
    // A set bit makes NimboGarnetGetInputs return that pin inverted.
    return nimboGarnetWrite16(pCtrl, garnetRegPolarityA, polarity);
}

int_t NimboGarnetGetInterruptEnable(const NimboGarnetCtrl_t* pCtrl, uint16_t* pEnables)
{
    return nimboGarnetRead16(pCtrl, garnetRegIntEnableA, pEnables);
}

int_t NimboGarnetSetInterruptEnable(const NimboGarnetCtrl_t* pCtrl, uint16_t enables)
{
    // Initialisation does not write the interrupt registers, so it leaves enables set earlier as
    // they are.
    return nimboGarnetWrite16(pCtrl, garnetRegIntEnableA, enables);
}

int_t NimboGarnetGetInterruptFlags(const NimboGarnetCtrl_t* pCtrl, uint16_t* pFlags)
{
    // Reading the flags does not clear them; reading the port, as NimboGarnetGetInputs does,
    // clears the interrupt.
    return nimboGarnetRead16(pCtrl, garnetRegIntFlagsA, pFlags);
}

int_t NimboGarnetGetIntOnChange(const NimboGarnetCtrl_t* pCtrl, uint16_t* pControl, uint16_t* pDefValue)
{
    if (!nimboGarnetIsUsable(pCtrl) || pControl == nullptr || pDefValue == nullptr)
    {
        return EIO;
    }
    *pControl = 0;
    // If only the second read fails, the default value is already stored and the control value is
    // 0.
    const int_t error = nimboGarnetRead16(pCtrl, garnetRegDefValueA, pDefValue);
    return error != 0 ? error : nimboGarnetRead16(pCtrl, garnetRegIntControlA, pControl);
}

int_t NimboGarnetSetIntOnChange(const NimboGarnetCtrl_t* pCtrl, uint16_t control, uint16_t defValue)
{
    // The comparison value goes first, so a pin switched to comparing with it never meets the old
    // one. A set control bit compares the pin with defValue, a clear one with its previous level.
    const int_t error = nimboGarnetWrite16(pCtrl, garnetRegDefValueA, defValue);
    return error != 0 ? error : nimboGarnetWrite16(pCtrl, garnetRegIntControlA, control);
}
