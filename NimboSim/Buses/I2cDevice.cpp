#include "Buses/I2cDevice.h"

#include "Kernel/Errno.h"
#include "Kernel/Faults.h"
#include "Kernel/Kernel.h"
#include "Kernel/KernelNumber.h"
#include "Buses/I2cBus.h"
#include "Kernel/Trace.h"

#include <linux/i2c-dev.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace nimbosim
{
namespace
{
constexpr std::uintptr_t kMaxSevenBitAddress = 0x7F;
constexpr std::uintptr_t kMaxTenBitAddress = 0x3FF;
// The kernel's i2c-dev limits of I2C_RDWR.
constexpr std::size_t kMaxMessageLength = 8192;

// One message of a transfer, as the adapter's master_xfer gets it.
struct Message
{
    std::uint16_t address = 0;
    bool read = false;
    bool tenBit = false;
    std::span<std::uint8_t> bytes;
};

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
    // The argument structures are copied in and out, as the kernel's
    // copy_from_user does: the caller's need not be aligned (Python's ioctl
    // hands over a byte buffer).
    int smbus(const void* arg);
    int smbus(const i2c_smbus_ioctl_data& request, i2c_smbus_data* data);
    int readWrite(const void* arg);
    // The messages of one transfer (one STOP at the end), in order; 0 or the
    // negated error of the first that fails.
    int transfer(std::span<Message> messages);
    // A register transaction of one device: the register byte and data out,
    // or the register byte, a repeated start and the bytes in (no register:
    // the read alone, from where the device's pointer stands). The number of
    // bytes moved, or the negated error.
    int writeRegister(const Message& message, std::uint8_t reg, std::span<const std::uint8_t> data);
    int readRegister(const Message& message, std::optional<std::uint8_t> reg, std::span<std::uint8_t> out);
    int quick(const Message& message);
    // Adds the line of a failed event and returns the negated error.
    int failed(std::string line, int error);
    std::string head(const Message& message) const
    {
        return i2cTraceName(m_bus.number()) + " " + formatAddress(message.address);
    }
    I2cTarget* target(const Message& message) const { return message.tenBit ? nullptr : m_bus.find(message.address); }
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
    {
        if (arg == nullptr)
        {
            return -EFAULT;
        }
        // As the kernel's put_user: the caller's buffer need not be aligned.
        const unsigned long functions = kI2cAdapterFunctions;
        std::memcpy(arg, &functions, sizeof functions);
        return 0;
    }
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
        return smbus(arg);
    case I2C_RDWR:
        return readWrite(arg);
    case I2C_RETRIES:
    case I2C_TIMEOUT:
    case I2C_PEC:
        return 0;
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

int I2cClientFile::writeRegister(const Message& message, std::uint8_t reg, std::span<const std::uint8_t> data)
{
    // "i2c-1 0x13 write 18 [1F 8F]"
    const std::string line = head(message) + " write " + std::to_string(reg) + " " + formatBytes(data);
    const auto injection = m_faults.check(event(op::kWrite, message.address, reg));
    if (injection && injection->error != 0)
    {
        return failed(line, injection->error);
    }
    I2cTarget* device = target(message);
    if (device == nullptr)
    {
        return failed(line, EREMOTEIO);  // no acknowledge, as the bcm2835 reports it
    }
    m_bus.setRegisterPointer(message.address, reg);
    std::size_t length = data.size();
    if (injection && injection->isShort() && length > 0)
    {
        --length;  // the device stopped acknowledging before the last byte
    }
    const auto moved = data.first(length);
    if (const int answer = device->writeRegister(reg, moved); answer < 0)
    {
        return failed(line, -answer);
    }
    m_trace.add(head(message) + " write " + std::to_string(reg) + " " + formatBytes(moved));
    return static_cast<int>(length);
}

int I2cClientFile::readRegister(const Message& message, std::optional<std::uint8_t> reg, std::span<std::uint8_t> out)
{
    // "i2c-1 0x13 read 16 #32 [...]"; "i2c-1 0x13 read #1 [...]" for a read
    // that sends no register byte.
    const std::string line = head(message) + " read " + (reg ? std::to_string(*reg) + " " : std::string()) + "#" +
                             std::to_string(out.size());
    const auto injection = m_faults.check(event(op::kRead, message.address, reg));
    if (injection && injection->error != 0)
    {
        return failed(line, injection->error);
    }
    I2cTarget* device = target(message);
    if (device == nullptr)
    {
        return failed(line, EREMOTEIO);
    }
    if (reg)
    {
        m_bus.setRegisterPointer(message.address, *reg);
    }
    std::size_t length = out.size();
    if (injection && injection->isShort() && length > 0)
    {
        --length;  // a short transfer: the count tells the caller
    }
    const auto moved = out.first(length);
    if (const int answer = device->readRegister(reg.value_or(m_bus.registerPointer(message.address)), moved);
        answer < 0)
    {
        return failed(line, -answer);
    }
    if (injection)
    {
        injection->applyTo(moved);  // the host gets the byte inverted
    }
    m_trace.add(line + " " + formatBytes(moved));
    return static_cast<int>(length);
}

// The address alone, with the read or write bit: the device acknowledges it
// or not, and nothing else happens.
int I2cClientFile::quick(const Message& message)
{
    const std::string line = head(message) + (message.read ? " quick read" : " quick write");
    const auto injection =
        m_faults.check(event(message.read ? op::kRead : op::kWrite, message.address, std::nullopt));
    if (injection && injection->error != 0)
    {
        return failed(line, injection->error);
    }
    if (target(message) == nullptr)
    {
        return failed(line, EREMOTEIO);
    }
    m_trace.add(line);
    return 0;
}

int I2cClientFile::transfer(std::span<Message> messages)
{
    for (std::size_t i = 0; i < messages.size(); ++i)
    {
        const Message& message = messages[i];
        int result = 0;
        if (message.bytes.empty())
        {
            result = quick(message);
        }
        else if (message.read)
        {
            result = readRegister(message, std::nullopt, message.bytes);
        }
        else if (message.bytes.size() == 1 && i + 1 < messages.size() && messages[i + 1].read &&
                 messages[i + 1].address == message.address && messages[i + 1].tenBit == message.tenBit)
        {
            // The register byte, a repeated start and the read: one
            // register read of the device.
            result = readRegister(messages[i + 1], message.bytes[0], messages[i + 1].bytes);
            ++i;
        }
        else
        {
            result = writeRegister(message, message.bytes[0], message.bytes.subspan(1));
        }
        if (result < 0)
        {
            return result;
        }
    }
    return 0;
}

int I2cClientFile::readWrite(const void* arg)
{
    // The checks of the kernel's i2c-dev, before the adapter sees anything.
    if (arg == nullptr)
    {
        return -EFAULT;
    }
    i2c_rdwr_ioctl_data request{};
    std::memcpy(&request, arg, sizeof request);
    if (request.msgs == nullptr || request.nmsgs == 0 || request.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
    {
        return -EINVAL;
    }
    std::vector<i2c_msg> given(request.nmsgs);
    std::memcpy(given.data(), request.msgs, given.size() * sizeof(i2c_msg));
    std::vector<Message> messages;
    for (const i2c_msg& msg : given)
    {
        if (msg.len > kMaxMessageLength)
        {
            return -EINVAL;
        }
        if (msg.buf == nullptr && msg.len > 0)
        {
            return -EFAULT;
        }
        // A read whose length the device sends first: the bcm2835 does not
        // do it (no I2C_FUNC_SMBUS_READ_BLOCK_DATA).
        if ((msg.flags & I2C_M_RECV_LEN) != 0)
        {
            return -EOPNOTSUPP;
        }
        const bool tenBit = (msg.flags & I2C_M_TEN) != 0;
        if (msg.addr > (tenBit ? kMaxTenBitAddress : kMaxSevenBitAddress))
        {
            return -EINVAL;
        }
        messages.push_back({msg.addr, (msg.flags & I2C_M_RD) != 0, tenBit, std::span(msg.buf, msg.len)});
    }
    const int result = transfer(messages);
    return result < 0 ? result : static_cast<int>(messages.size());
}

int I2cClientFile::smbus(const void* arg)
{
    if (arg == nullptr)
    {
        return -EFAULT;
    }
    i2c_smbus_ioctl_data request{};
    std::memcpy(&request, arg, sizeof request);
    if (request.data == nullptr)
    {
        return smbus(request, nullptr);
    }
    // As much as the size uses; it goes back for a read, and for I2C block
    // data also after a write, whose block[0] tells a short transfer.
    const std::size_t used = request.size == I2C_SMBUS_BYTE || request.size == I2C_SMBUS_BYTE_DATA ? 1
                             : request.size == I2C_SMBUS_WORD_DATA || request.size == I2C_SMBUS_PROC_CALL
                                 ? 2
                                 : sizeof(i2c_smbus_data);
    i2c_smbus_data data{};
    std::memcpy(&data, request.data, used);
    const int result = smbus(request, &data);
    if (request.read_write == I2C_SMBUS_READ || request.size == I2C_SMBUS_PROC_CALL ||
        request.size == I2C_SMBUS_I2C_BLOCK_DATA || request.size == I2C_SMBUS_I2C_BLOCK_BROKEN)
    {
        std::memcpy(request.data, &data, used);
    }
    return result;
}

int I2cClientFile::smbus(const i2c_smbus_ioctl_data& request, i2c_smbus_data* data)
{
    // The argument checks of the kernel's i2c-dev come first and reach no
    // bus, so they leave no trace line.
    const std::uint32_t size = request.size;
    const bool knownSize = size == I2C_SMBUS_QUICK || size == I2C_SMBUS_BYTE || size == I2C_SMBUS_BYTE_DATA ||
                           size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL ||
                           size == I2C_SMBUS_BLOCK_DATA || size == I2C_SMBUS_I2C_BLOCK_BROKEN ||
                           size == I2C_SMBUS_I2C_BLOCK_DATA || size == I2C_SMBUS_BLOCK_PROC_CALL;
    if (!knownSize || (request.read_write != I2C_SMBUS_READ && request.read_write != I2C_SMBUS_WRITE))
    {
        return -EINVAL;
    }
    const bool isRead = request.read_write == I2C_SMBUS_READ;
    Message write{m_address, false, m_tenBit, {}};
    Message read{m_address, true, m_tenBit, {}};
    std::uint8_t command = request.command;
    // The quick and the write-byte transfers carry no data.
    if (size == I2C_SMBUS_QUICK)
    {
        std::array messages{isRead ? read : write};
        return transfer(messages);
    }
    if (size == I2C_SMBUS_BYTE && !isRead)
    {
        write.bytes = std::span(&command, 1);
        std::array messages{write};
        return transfer(messages);
    }
    if (data == nullptr)
    {
        return -EINVAL;
    }
    auto& block = data->block;
    // What the core emulates on a plain I2C adapter: SMBus block reads need
    // a length sent by the device, which the bcm2835 cannot take.
    if ((size == I2C_SMBUS_BLOCK_DATA && isRead) || size == I2C_SMBUS_BLOCK_PROC_CALL)
    {
        return -EOPNOTSUPP;
    }
    std::array<std::uint8_t, I2C_SMBUS_BLOCK_MAX + 2> out{};
    out[0] = command;
    switch (size)
    {
    case I2C_SMBUS_BYTE:  // a read with no register byte
    {
        read.bytes = std::span(&data->byte, 1);
        std::array messages{read};
        return transfer(messages);
    }
    case I2C_SMBUS_BYTE_DATA:
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
    {
        const std::size_t width = size == I2C_SMBUS_BYTE_DATA ? 1 : 2;
        std::array<std::uint8_t, 2> in{};
        if (isRead && size != I2C_SMBUS_PROC_CALL)
        {
            write.bytes = std::span(out).first(1);
        }
        else
        {
            // Words go least significant byte first.
            const std::uint16_t word = width == 1 ? data->byte : data->word;
            out[1] = static_cast<std::uint8_t>(word & 0xFF);
            out[2] = static_cast<std::uint8_t>(word >> 8);
            write.bytes = std::span(out).first(1 + width);
        }
        read.bytes = std::span(in).first(width);
        const bool reads = isRead || size == I2C_SMBUS_PROC_CALL;
        std::array messages{write, read};
        const int result = transfer(std::span(messages).first(reads ? 2 : 1));
        if (result == 0 && reads)
        {
            if (width == 1)
            {
                data->byte = in[0];
            }
            else
            {
                data->word = static_cast<std::uint16_t>(in[0] | (in[1] << 8));
            }
        }
        return result;
    }
    case I2C_SMBUS_BLOCK_DATA:  // a write: the count goes on the wire first
    {
        if (block[0] > I2C_SMBUS_BLOCK_MAX)
        {
            return -EINVAL;
        }
        std::copy_n(block, block[0] + 1, out.begin() + 1);
        write.bytes = std::span(out).first(block[0] + 2u);
        std::array messages{write};
        return transfer(messages);
    }
    default:  // I2C block data, and its older form with a read of 32
        break;
    }
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN && isRead)
    {
        block[0] = I2C_SMBUS_BLOCK_MAX;
    }
    if (block[0] > I2C_SMBUS_BLOCK_MAX)
    {
        return -EINVAL;
    }
    const std::size_t length = block[0];
    const auto payload = std::span(block).subspan(1, length);
    write.bytes = std::span(out).first(1);
    read.bytes = payload;
    // The register transactions themselves, for the count they move.
    const int moved = isRead ? readRegister(read, command, payload) : writeRegister(write, command, payload);
    if (moved < 0)
    {
        return moved;
    }
    block[0] = static_cast<std::uint8_t>(moved);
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
