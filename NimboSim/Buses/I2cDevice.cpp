#include "Buses/I2cDevice.h"

#include "Kernel/Errno.h"
#include "Kernel/Faults.h"
#include "Kernel/Kernel.h"
#include "Kernel/KernelNumber.h"
#include "Buses/I2cBus.h"
#include "Kernel/Trace.h"

#include <linux/i2c-dev.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>

namespace nimbosim
{
namespace
{
constexpr std::uintptr_t kMaxSevenBitAddress = 0x7F;
constexpr std::uintptr_t kMaxTenBitAddress = 0x3FF;

// One client of /dev/i2c-N. Like the kernel's, it starts at address 0 with
// seven-bit addressing.
class I2cClientFile final : public OpenFile
{
public:
    I2cClientFile(int flags, I2cBus& bus, Kernel& kernel)
        : OpenFile(flags), m_bus(bus), m_trace(kernel.trace()), m_faults(kernel.faults()),
          m_device(i2cTraceName(bus.number()))
    {
    }

    int ioctl(unsigned long request, void* arg) override;
    void release() override { m_trace.add(i2cTraceName(m_bus.number()) + " close"); }

private:
    int selectSlave(std::uintptr_t address, bool force);
    int smbus(const i2c_smbus_ioctl_data* request);
    // Adds the line of a failed event and returns the negated error.
    int failed(std::string line, int error);
    DeviceEvent event(std::string_view op, std::optional<std::uint16_t> address,
                      std::optional<std::uint8_t> reg) const
    {
        return {m_device, op, m_bus.number(), address, reg};
    }

    I2cBus& m_bus;
    Trace& m_trace;
    FaultPlan& m_faults;
    std::string m_device;
    std::uint16_t m_address = 0;
    bool m_tenBit = false;
};

int I2cClientFile::ioctl(unsigned long request, void* arg)
{
    // Requests that take a value get it in the pointer argument.
    const auto value = reinterpret_cast<std::uintptr_t>(arg);
    switch (request)
    {
    case I2C_FUNCS:
        if (arg == nullptr)
        {
            return -EFAULT;
        }
        *static_cast<unsigned long*>(arg) = kI2cAdapterFunctions;
        return 0;
    case I2C_TENBIT:
        // The kernel takes the flag without asking the adapter; transfers
        // then find no ten-bit device on the bus.
        m_tenBit = value != 0;
        return 0;
    case I2C_SLAVE:
        return selectSlave(value, false);
    case I2C_SLAVE_FORCE:
        return selectSlave(value, true);
    case I2C_SMBUS:
        return smbus(static_cast<const i2c_smbus_ioctl_data*>(arg));
    case I2C_RETRIES:
    case I2C_TIMEOUT:
    case I2C_PEC:
        return 0;
    case I2C_RDWR:
        return -EOPNOTSUPP;  // not modelled: the program transfers with I2C_SMBUS only
    default:
        return -ENOTTY;
    }
}

int I2cClientFile::failed(std::string line, int error)
{
    m_trace.add(std::move(line) + " ! " + errnoName(error));
    return -error;
}

int I2cClientFile::selectSlave(std::uintptr_t address, bool force)
{
    std::string line = i2cTraceName(m_bus.number()) + " slave " + formatAddress(address);
    if (address > kMaxTenBitAddress || (!m_tenBit && address > kMaxSevenBitAddress))
    {
        return failed(std::move(line), EINVAL);
    }
    const auto slave = static_cast<std::uint16_t>(address);
    if (auto injection = m_faults.check(event(op::kSlave, slave, std::nullopt)))
    {
        return failed(std::move(line), injection->error);
    }
    // Busy means a kernel driver owns the address; the forcing request
    // overrides that, as in the kernel.
    if (!force && m_bus.isClaimed(slave))
    {
        return failed(std::move(line), EBUSY);
    }
    m_address = slave;
    m_trace.add(std::move(line));
    return 0;
}

int I2cClientFile::smbus(const i2c_smbus_ioctl_data* request)
{
    // The argument checks of the kernel's i2c-dev come first and reach no
    // bus, so they leave no trace line. Of the SMBus sizes only I2C block data
    // is modelled; the others are refused like an unknown size.
    if (request == nullptr)
    {
        return -EFAULT;
    }
    if (request->size != I2C_SMBUS_I2C_BLOCK_DATA ||
        (request->read_write != I2C_SMBUS_READ && request->read_write != I2C_SMBUS_WRITE) || request->data == nullptr)
    {
        return -EINVAL;
    }
    auto& block = request->data->block;
    if (block[0] > I2C_SMBUS_BLOCK_MAX)
    {
        return -EINVAL;
    }

    const bool isRead = request->read_write == I2C_SMBUS_READ;
    const std::uint8_t registerNumber = request->command;
    std::size_t length = block[0];
    const auto payload = std::span(block).subspan(1, length);

    // "i2c-1 0x13 read 16 #32", "i2c-1 0x13 write 18"; the bytes follow.
    std::string head = i2cTraceName(m_bus.number()) + " " + formatAddress(m_address) +
                       (isRead ? " read " : " write ") + std::to_string(registerNumber);
    if (isRead)
    {
        head += " #" + std::to_string(length);
    }
    const auto fail = [&](int error) { return failed(isRead ? head : head + " " + formatBytes(payload), error); };

    const auto injection =
        m_faults.check(event(isRead ? op::kRead : op::kWrite, m_address, registerNumber));
    if (injection && injection->error != 0)
    {
        return fail(injection->error);
    }
    I2cTarget* target = m_tenBit ? nullptr : m_bus.find(m_address);
    if (target == nullptr)
    {
        return fail(EREMOTEIO);  // no acknowledge, as the bcm2835 reports it
    }
    if (injection && injection->isShort() && length > 0)
    {
        --length;  // a short transfer: the count in block[0] tells the caller
    }
    const auto moved = payload.first(length);
    const int answer =
        isRead ? target->readRegister(registerNumber, moved) : target->writeRegister(registerNumber, moved);
    if (answer < 0)
    {
        return fail(-answer);
    }
    if (injection && isRead)
    {
        injection->applyTo(moved);  // the host gets the byte inverted
    }
    block[0] = static_cast<std::uint8_t>(length);
    m_trace.add(head + " " + formatBytes(moved));
    return 0;
}
}  // namespace

OpenResult I2cAdapterNode::open(std::string_view, int flags)
{
    const std::string name = i2cTraceName(m_bus.number());
    if (auto injection = m_kernel.faults().check({name, op::kOpen, m_bus.number(), std::nullopt, std::nullopt}))
    {
        m_kernel.trace().add(name + " open ! " + errnoName(injection->error));
        return OpenResult::failed(injection->error);
    }
    m_kernel.trace().add(name + " open");
    return {std::make_unique<I2cClientFile>(flags, m_bus, m_kernel)};
}

OpenResult MissingI2cNode::open(std::string_view path, int)
{
    if (auto bus = i2cBusOfPath(path))
    {
        m_kernel.trace().add(i2cTraceName(*bus) + " open ! ENOENT");
    }
    return OpenResult::failed(ENOENT);
}

std::string i2cDevicePath(unsigned bus) { return std::string(kI2cPathPrefix) + std::to_string(bus); }

std::string i2cTraceName(unsigned bus) { return "i2c-" + std::to_string(bus); }

std::optional<unsigned> i2cBusOfPath(std::string_view path)
{
    if (!path.starts_with(kI2cPathPrefix))
    {
        return std::nullopt;
    }
    // At most six digits.
    return kernelNumber(path.substr(kI2cPathPrefix.size()), 999'999);
}

}  // namespace nimbosim
