// The i2c-dev character devices, /dev/i2c-N, with the kernel's ABI: the
// requests of <linux/i2c-dev.h> and the structures of <linux/i2c.h>.
#pragma once

#include "Kernel/DeviceFile.h"

#include <linux/i2c.h>

#include <optional>
#include <string>
#include <string_view>

namespace nimbosim
{

class I2cBus;
class Kernel;

// What the Pi's bcm2835 adapter reports for I2C_FUNCS: plain I2C and the
// emulated SMBus transfers, no ten-bit addressing.
inline constexpr unsigned long kI2cAdapterFunctions = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;

// The node /dev/i2c-N of one bus. Every descriptor opened on it is an i2c-dev
// client: it selects a slave address and transfers I2C block data.
class I2cAdapterNode final : public DeviceNode
{
public:
    I2cAdapterNode(I2cBus& bus, Kernel& kernel) : m_bus(bus), m_kernel(kernel) {}

    OpenResult open(std::string_view path, int flags) override;

private:
    I2cBus& m_bus;
    Kernel& m_kernel;
};

// Every other /dev/i2c-N: no such bus, as the trace tells.
class MissingI2cNode final : public DeviceNode
{
public:
    explicit MissingI2cNode(Kernel& kernel) : m_kernel(kernel) {}

    OpenResult open(std::string_view path, int flags) override;
    bool serves(std::string_view) const override { return false; }

private:
    Kernel& m_kernel;
};

inline constexpr std::string_view kI2cPathPrefix = "/dev/i2c-";

std::string i2cDevicePath(unsigned bus);
// The bus number of a path of the form /dev/i2c-N.
std::optional<unsigned> i2cBusOfPath(std::string_view path);
// The trace's name of a bus: "i2c-1".
std::string i2cTraceName(unsigned bus);

}  // namespace nimbosim
