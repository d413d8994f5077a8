#include "IoctlWire.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/serial.h>
#include <linux/spi/spidev.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace nimborack::ioctlwire
{
namespace
{
using wire::Bytes;
using wire::Reader;

// What a request's argument is, and so what travels. Each way the fields
// go in the order the comments give.
enum class Kind : std::uint8_t
{
    kValue,     // a number, not a pointer: u64 there, nothing back
    kIn,        // size bytes the kernel reads: there
    kOut,       // size bytes the kernel writes: back
    kInOut,     // size bytes there and back
    kULongOut,  // an unsigned long the kernel writes: u64 back
    kI2cRdwr,   // struct i2c_rdwr_ioctl_data, see packRdwr
    kI2cSmbus,  // struct i2c_smbus_ioctl_data, see packSmbus
    kSpiMessage,
};

struct Shape
{
    Kind kind = Kind::kValue;
    std::size_t size = 0;
};

struct Entry
{
    unsigned long request;
    Shape shape;
};

// struct ifreq is 32 bytes on 32-bit ARM and 40 on 64-bit targets (its map
// member holds unsigned longs), but in both the name leads and the int or
// short a request uses comes next: those bytes go as they are.
static_assert(offsetof(ifreq, ifr_ifindex) == IFNAMSIZ && offsetof(ifreq, ifr_flags) == IFNAMSIZ);
constexpr std::size_t kIfreqIndex = IFNAMSIZ + sizeof(int);
constexpr std::size_t kIfreqFlags = IFNAMSIZ + sizeof(short);
static_assert(sizeof(serial_rs485) == 32, "all u32, the same on every target");
static_assert(sizeof(spi_ioc_transfer) == 32, "all fixed-width, the same on every target");

// The requests the rack's files answer (and FIONBIO, whose int must not go
// as a pointer should a file take it). Any other goes as its value: the
// kernel refuses what it does not know without reading the argument.
constexpr std::array kRequests = std::to_array<Entry>({
    {I2C_SLAVE, {Kind::kValue}},
    {I2C_SLAVE_FORCE, {Kind::kValue}},
    {I2C_TENBIT, {Kind::kValue}},
    {I2C_PEC, {Kind::kValue}},
    {I2C_RETRIES, {Kind::kValue}},
    {I2C_TIMEOUT, {Kind::kValue}},
    {I2C_FUNCS, {Kind::kULongOut}},
    {I2C_RDWR, {Kind::kI2cRdwr}},
    {I2C_SMBUS, {Kind::kI2cSmbus}},
    {SPI_IOC_RD_MODE, {Kind::kOut, 1}},
    {SPI_IOC_WR_MODE, {Kind::kIn, 1}},
    {SPI_IOC_RD_LSB_FIRST, {Kind::kOut, 1}},
    {SPI_IOC_WR_LSB_FIRST, {Kind::kIn, 1}},
    {SPI_IOC_RD_BITS_PER_WORD, {Kind::kOut, 1}},
    {SPI_IOC_WR_BITS_PER_WORD, {Kind::kIn, 1}},
    {SPI_IOC_RD_MAX_SPEED_HZ, {Kind::kOut, 4}},
    {SPI_IOC_WR_MAX_SPEED_HZ, {Kind::kIn, 4}},
    {SPI_IOC_RD_MODE32, {Kind::kOut, 4}},
    {SPI_IOC_WR_MODE32, {Kind::kIn, 4}},
    {TCFLSH, {Kind::kValue}},
    {TCSBRK, {Kind::kValue}},
    {TIOCMGET, {Kind::kOut, sizeof(int)}},
    {TIOCMSET, {Kind::kIn, sizeof(int)}},
    {TIOCMBIS, {Kind::kIn, sizeof(int)}},
    {TIOCMBIC, {Kind::kIn, sizeof(int)}},
    {FIONREAD, {Kind::kOut, sizeof(int)}},
    {TIOCOUTQ, {Kind::kOut, sizeof(int)}},
    {FIONBIO, {Kind::kIn, sizeof(int)}},
    {TIOCGRS485, {Kind::kOut, sizeof(serial_rs485)}},
    {TIOCSRS485, {Kind::kInOut, sizeof(serial_rs485)}},  // the kernel gives back what it kept
    {SIOCGIFINDEX, {Kind::kInOut, kIfreqIndex}},
    {SIOCGIFNAME, {Kind::kInOut, kIfreqIndex}},
    {SIOCGIFFLAGS, {Kind::kInOut, kIfreqFlags}},
});

// Where the server builds a scalar or small structure for the kernel.
constexpr std::size_t kScratchSize = 64;
static_assert(std::ranges::all_of(kRequests, [](const Entry& e) { return e.shape.size <= kScratchSize; }));
static_assert(sizeof(ifreq) <= kScratchSize);

Shape shapeOf(unsigned long request)
{
    const auto entry = std::ranges::find(kRequests, request, &Entry::request);
    if (entry != kRequests.end())
    {
        return entry->shape;
    }
    // Every SPI_IOC_MESSAGE(N) is one number with N transfers in its size; a
    // size that is no whole number of transfers the kernel refuses unread.
    const bool spiMessage = _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 &&
                            _IOC_DIR(request) == _IOC_WRITE && _IOC_SIZE(request) % sizeof(spi_ioc_transfer) == 0;
    if (spiMessage)
    {
        return {Kind::kSpiMessage, _IOC_SIZE(request) / sizeof(spi_ioc_transfer)};
    }
    return {};
}

// The packed argument follows the kIoctl request's i32 fd and u64 request.
constexpr std::size_t kCallRoom = wire::kMaxPayload - sizeof(std::int32_t) - sizeof(std::uint64_t);
constexpr std::size_t kAnswerRoom = wire::kMaxPayload;

// Fields appended to out, which keeps its capacity from call to call, so a
// warm buffer makes a transaction allocate nothing.
class Packer
{
public:
    explicit Packer(Bytes& out, std::size_t expected = 0) : m_out(out)
    {
        m_out.clear();
        m_out.reserve(expected);
    }

    template <typename T>
    Packer& field(T value)
    {
        static_assert(std::is_integral_v<T>);
        return raw(&value, sizeof value);
    }
    Packer& raw(const void* data, std::size_t size)
    {
        // Not insert(), whose inlined copy GCC 12 takes for an overflow.
        if (size > 0)
        {
            const std::size_t at = m_out.size();
            m_out.resize(at + size);
            std::memcpy(m_out.data() + at, data, size);
        }
        return *this;
    }

private:
    Bytes& m_out;
};

std::uint8_t u8(Reader& reader)
{
    const auto part = reader.bytes(1);
    return part.empty() ? 0 : std::to_integer<std::uint8_t>(part[0]);
}

// A flag of the wire: 0 or 1, anything else is not what packCall makes.
bool flag(std::uint64_t value, bool& ok)
{
    ok = ok && value <= 1;
    return value == 1;
}

// The caller's memory is copied, as the kernel's copy_from_user does: an
// argument need not be aligned (Python's ioctl hands over a byte buffer).
template <typename T>
T load(const void* from)
{
    T value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

// A server buffer's address for the kernel: an empty one is still there
// (the kernel tells none from an empty one by the null pointer).
std::uintptr_t address(const std::byte* buffer, std::size_t length)
{
    static constexpr std::byte kNothing{};
    return reinterpret_cast<std::uintptr_t>(length > 0 ? buffer : &kNothing);
}

const std::byte* at(const void* base, std::size_t offset) { return static_cast<const std::byte*>(base) + offset; }

// --- I2C_RDWR ---------------------------------------------------------------
// There: u32 nmsgs, u16 msgs given (0/1); then, when the kernel would read
// them (msgs given, 0 < nmsgs <= I2C_RDWR_IOCTL_MAX_MSGS), each message as
// u16 addr, u16 flags, u16 len, u16 buf given, and a written message's len
// bytes. Back: the bytes of every read message with a buffer, in order.

constexpr std::uint32_t kMaxMessages = I2C_RDWR_IOCTL_MAX_MSGS;

bool sendsMessages(bool given, std::uint32_t count) { return given && count > 0 && count <= kMaxMessages; }
bool isRead(std::uint16_t flags) { return (flags & I2C_M_RD) != 0; }

i2c_msg messageAt(const i2c_rdwr_ioctl_data& data, std::uint32_t index)
{
    return load<i2c_msg>(at(data.msgs, index * sizeof(i2c_msg)));
}

// The bytes of the read messages, which come back.
std::size_t readBytes(const i2c_rdwr_ioctl_data& data)
{
    const std::uint32_t count = sendsMessages(data.msgs != nullptr, data.nmsgs) ? data.nmsgs : 0;
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const i2c_msg msg = messageAt(data, i);
        total += isRead(msg.flags) && msg.buf != nullptr ? msg.len : 0;
    }
    return total;
}

int packRdwr(const void* arg, Bytes& out)
{
    const auto data = load<i2c_rdwr_ioctl_data>(arg);
    const std::uint32_t count = sendsMessages(data.msgs != nullptr, data.nmsgs) ? data.nmsgs : 0;
    std::size_t size = 6 + 8 * std::size_t{count};
    std::size_t reads = 0;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const i2c_msg msg = messageAt(data, i);
        (isRead(msg.flags) ? reads : size) += msg.buf != nullptr ? msg.len : 0;
    }
    // Messages the wire cannot take hold more than the kernel's limit of
    // 8192 bytes each, which it refuses too.
    if (size > kCallRoom || reads > kAnswerRoom)
    {
        return -EINVAL;
    }
    Packer packer(out, size);
    packer.field<std::uint32_t>(data.nmsgs).field<std::uint16_t>(data.msgs != nullptr);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const i2c_msg msg = messageAt(data, i);
        packer.field(msg.addr).field(msg.flags).field(msg.len).field<std::uint16_t>(msg.buf != nullptr);
        if (!isRead(msg.flags) && msg.buf != nullptr)
        {
            packer.raw(msg.buf, msg.len);
        }
    }
    return 0;
}

int serveRdwr(Reader& reader, const std::function<int(void*)>& run, Bytes& out)
{
    bool ok = true;
    i2c_rdwr_ioctl_data data{};
    data.nmsgs = reader.u32();
    const bool given = flag(reader.u16(), ok);
    // Too many or none: the kernel refuses the count before it reads a
    // message, so the messages it is shown are a placeholder.
    std::array<i2c_msg, kMaxMessages> messages{};
    data.msgs = given ? messages.data() : nullptr;
    const std::uint32_t count = sendsMessages(given, data.nmsgs) ? data.nmsgs : 0;
    std::array<bool, kMaxMessages> buffered{};
    std::array<std::span<const std::byte>, kMaxMessages> written{};
    std::size_t reads = 0;
    std::size_t writes = 0;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        i2c_msg& msg = messages[i];
        msg.addr = reader.u16();
        msg.flags = reader.u16();
        msg.len = reader.u16();
        buffered[i] = flag(reader.u16(), ok);
        if (buffered[i] && !isRead(msg.flags))
        {
            written[i] = reader.bytes(msg.len);
        }
        (isRead(msg.flags) ? reads : writes) += buffered[i] ? msg.len : 0;
    }
    if (!ok || !reader.ok() || reader.left() != 0 || reads > kAnswerRoom)
    {
        return -EINVAL;
    }
    // The buffers are the answer's: reads where they go back, writes after
    // them, cut off before it goes.
    out.assign(reads + writes, std::byte{0});
    std::size_t readAt = 0;
    std::size_t writeAt = reads;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        if (buffered[i])
        {
            i2c_msg& msg = messages[i];
            std::size_t& next = isRead(msg.flags) ? readAt : writeAt;
            msg.buf = reinterpret_cast<std::uint8_t*>(address(out.data() + next, msg.len));
            std::ranges::copy(written[i], out.begin() + static_cast<std::ptrdiff_t>(next));
            next += msg.len;
        }
    }
    const int result = run(&data);
    out.resize(result < 0 ? 0 : reads);
    return result;
}

int unpackRdwr(void* arg, std::span<const std::byte> answer)
{
    const auto data = load<i2c_rdwr_ioctl_data>(arg);
    if (answer.size() != readBytes(data))
    {
        return -EIO;
    }
    for (std::uint32_t i = 0; !answer.empty() && i < data.nmsgs; ++i)
    {
        const i2c_msg msg = messageAt(data, i);
        if (isRead(msg.flags) && msg.buf != nullptr && msg.len > 0)
        {
            std::memcpy(msg.buf, answer.data(), msg.len);
            answer = answer.subspan(msg.len);
        }
    }
    return 0;
}

// --- I2C_SMBUS --------------------------------------------------------------
// There: u8 read_write, u8 command, u32 size, u8 data given, and the bytes
// of the data the size uses. Back, when given and the kernel may write
// them: those bytes.

// As i2c-dev: a byte or a word for those sizes, else the whole union.
std::size_t smbusUsed(std::uint32_t size)
{
    switch (size)
    {
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
        return 1;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        return 2;
    default:
        return sizeof(i2c_smbus_data);
    }
}

// A read, a call, and I2C block data, whose block[0] after a write tells a
// short transfer.
bool smbusGivesBack(std::uint8_t readWrite, std::uint32_t size)
{
    return readWrite == I2C_SMBUS_READ || size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL ||
           size == I2C_SMBUS_I2C_BLOCK_DATA || size == I2C_SMBUS_I2C_BLOCK_BROKEN;
}

std::size_t smbusAnswer(const i2c_smbus_ioctl_data& data)
{
    return data.data != nullptr && smbusGivesBack(data.read_write, data.size) ? smbusUsed(data.size) : 0;
}

int packSmbus(const void* arg, Bytes& out)
{
    const auto data = load<i2c_smbus_ioctl_data>(arg);
    // No data is the quick and byte writes' way; for the rest the kernel
    // says so.
    const std::size_t used = data.data != nullptr ? smbusUsed(data.size) : 0;
    Packer packer(out, 7 + used);
    packer.field(data.read_write).field(data.command).field(data.size).field<std::uint8_t>(data.data != nullptr);
    packer.raw(data.data, used);
    return 0;
}

int serveSmbus(Reader& reader, const std::function<int(void*)>& run, Bytes& out)
{
    bool ok = true;
    i2c_smbus_ioctl_data data{};
    data.read_write = u8(reader);
    data.command = u8(reader);
    data.size = reader.u32();
    i2c_smbus_data block{};
    data.data = flag(u8(reader), ok) ? &block : nullptr;
    const std::size_t used = data.data != nullptr ? smbusUsed(data.size) : 0;
    const auto bytes = reader.bytes(used);
    if (!ok || !reader.ok() || reader.left() != 0)
    {
        return -EINVAL;
    }
    std::ranges::copy(bytes, reinterpret_cast<std::byte*>(&block));
    const int result = run(&data);
    if (result >= 0)
    {
        const auto* first = reinterpret_cast<const std::byte*>(&block);
        out.assign(first, first + smbusAnswer(data));
    }
    return result;
}

int unpackSmbus(void* arg, std::span<const std::byte> answer)
{
    const auto data = load<i2c_smbus_ioctl_data>(arg);
    if (answer.size() != smbusAnswer(data))
    {
        return -EIO;
    }
    if (!answer.empty())
    {
        std::memcpy(data.data, answer.data(), answer.size());
    }
    return 0;
}

// --- SPI_IOC_MESSAGE(N) -----------------------------------------------------
// There: each transfer as its 32 bytes, with tx_buf and rx_buf 1 for a
// buffer and 0 for none, then its tx_buf's len bytes. Back: the rx_buf
// bytes of every transfer with one, in order.

spi_ioc_transfer transferAt(const void* arg, std::size_t index)
{
    return load<spi_ioc_transfer>(at(arg, index * sizeof(spi_ioc_transfer)));
}

std::size_t received(const void* arg, std::size_t count)
{
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        const spi_ioc_transfer transfer = transferAt(arg, i);
        total += transfer.rx_buf != 0 ? transfer.len : 0;
    }
    return total;
}

template <typename T>
T* userPointer(std::uint64_t address)
{
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

int packSpi(const void* arg, std::size_t count, Bytes& out)
{
    std::uint64_t size = 0;
    std::uint64_t back = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        const spi_ioc_transfer transfer = transferAt(arg, i);
        size += sizeof transfer + (transfer.tx_buf != 0 ? transfer.len : 0);
        back += transfer.rx_buf != 0 ? transfer.len : 0;
    }
    // spidev's bounce buffers are far smaller than the wire: what does not
    // fit it refuses as too long.
    if (size > kCallRoom || back > kAnswerRoom)
    {
        return -EMSGSIZE;
    }
    Packer packer(out, static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < count; ++i)
    {
        spi_ioc_transfer transfer = transferAt(arg, i);
        const std::uint64_t tx = transfer.tx_buf;
        transfer.tx_buf = tx != 0;
        transfer.rx_buf = transfer.rx_buf != 0;
        packer.raw(&transfer, sizeof transfer);
        if (tx != 0)
        {
            packer.raw(userPointer<const std::byte>(tx), transfer.len);
        }
    }
    return 0;
}

int serveSpi(Reader& reader, std::size_t count, const std::function<int(void*)>& run, Bytes& out)
{
    bool ok = true;
    std::vector<spi_ioc_transfer> transfers(count);
    std::size_t back = 0;
    for (spi_ioc_transfer& transfer : transfers)
    {
        const auto record = reader.bytes(sizeof transfer);
        if (record.size() != sizeof transfer)
        {
            return -EINVAL;
        }
        std::memcpy(&transfer, record.data(), sizeof transfer);
        const bool tx = flag(transfer.tx_buf, ok);
        transfer.tx_buf = tx ? address(reader.bytes(transfer.len).data(), transfer.len) : 0;
        back += flag(transfer.rx_buf, ok) ? transfer.len : 0;
        if (!ok || !reader.ok() || back > kAnswerRoom)
        {
            return -EINVAL;
        }
    }
    if (reader.left() != 0)
    {
        return -EINVAL;
    }
    out.assign(back, std::byte{0});
    std::size_t next = 0;
    for (spi_ioc_transfer& transfer : transfers)
    {
        if (transfer.rx_buf != 0)
        {
            transfer.rx_buf = address(out.data() + next, transfer.len);
            next += transfer.len;
        }
    }
    const int result = run(transfers.data());
    if (result < 0)
    {
        out.clear();
    }
    return result;
}

int unpackSpi(void* arg, std::size_t count, std::span<const std::byte> answer)
{
    if (answer.size() != received(arg, count))
    {
        return -EIO;
    }
    for (std::size_t i = 0; i < count; ++i)
    {
        const spi_ioc_transfer transfer = transferAt(arg, i);
        if (transfer.rx_buf != 0 && transfer.len > 0)
        {
            std::memcpy(userPointer<std::byte>(transfer.rx_buf), answer.data(), transfer.len);
            answer = answer.subspan(transfer.len);
        }
    }
    return 0;
}

bool needsPointer(const Shape& shape)
{
    return shape.kind != Kind::kValue && !(shape.kind == Kind::kSpiMessage && shape.size == 0);
}

}  // namespace

int packCall(unsigned long request, const void* arg, wire::Bytes& out)
{
    const Shape shape = shapeOf(request);
    out.clear();
    if (arg == nullptr && needsPointer(shape))
    {
        return -EFAULT;
    }
    switch (shape.kind)
    {
    case Kind::kValue:
        // The value as the kernel's unsigned long holds it: a 32-bit
        // program's -1 is 0xFFFFFFFF.
        Packer(out, 8).field<std::uint64_t>(reinterpret_cast<std::uintptr_t>(arg));
        return 0;
    case Kind::kIn:
    case Kind::kInOut:
        Packer(out, shape.size).raw(arg, shape.size);
        return 0;
    case Kind::kOut:
    case Kind::kULongOut:
        return 0;
    case Kind::kI2cRdwr:
        return packRdwr(arg, out);
    case Kind::kI2cSmbus:
        return packSmbus(arg, out);
    case Kind::kSpiMessage:
        return packSpi(arg, shape.size, out);
    }
    return -EINVAL;
}

int serveCall(unsigned long request, std::span<const std::byte> packed, const std::function<int(void* arg)>& run,
              wire::Bytes& out)
{
    const Shape shape = shapeOf(request);
    out.clear();
    Reader reader(packed);
    switch (shape.kind)
    {
    case Kind::kValue:
    {
        const std::uint64_t value = reader.u64();
        if (!reader.ok() || reader.left() != 0 || static_cast<std::uintptr_t>(value) != value)
        {
            return -EINVAL;
        }
        return run(reinterpret_cast<void*>(static_cast<std::uintptr_t>(value)));
    }
    case Kind::kIn:
    case Kind::kOut:
    case Kind::kInOut:
    case Kind::kULongOut:
    {
        const bool in = shape.kind == Kind::kIn || shape.kind == Kind::kInOut;
        if (packed.size() != (in ? shape.size : 0))
        {
            return -EINVAL;
        }
        alignas(std::max_align_t) std::array<std::byte, kScratchSize> scratch{};
        std::ranges::copy(packed, scratch.begin());
        const int result = run(scratch.data());
        if (result < 0 || shape.kind == Kind::kIn)
        {
            return result;
        }
        if (shape.kind == Kind::kULongOut)
        {
            Packer(out, 8).field<std::uint64_t>(load<unsigned long>(scratch.data()));
        }
        else
        {
            out.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(shape.size));
        }
        return result;
    }
    case Kind::kI2cRdwr:
        return serveRdwr(reader, run, out);
    case Kind::kI2cSmbus:
        return serveSmbus(reader, run, out);
    case Kind::kSpiMessage:
        return serveSpi(reader, shape.size, run, out);
    }
    return -EINVAL;
}

int unpackAnswer(unsigned long request, void* arg, std::span<const std::byte> answer)
{
    const Shape shape = shapeOf(request);
    if (arg == nullptr && needsPointer(shape))
    {
        return -EIO;
    }
    switch (shape.kind)
    {
    case Kind::kValue:
    case Kind::kIn:
        return answer.empty() ? 0 : -EIO;
    case Kind::kOut:
    case Kind::kInOut:
        if (answer.size() != shape.size)
        {
            return -EIO;
        }
        std::memcpy(arg, answer.data(), answer.size());
        return 0;
    case Kind::kULongOut:
    {
        Reader reader(answer);
        const std::uint64_t value = reader.u64();
        if (!reader.ok() || reader.left() != 0)
        {
            return -EIO;
        }
        // The program's own unsigned long: 4 bytes on 32-bit ARM.
        const auto native = static_cast<unsigned long>(value);
        std::memcpy(arg, &native, sizeof native);
        return 0;
    }
    case Kind::kI2cRdwr:
        return unpackRdwr(arg, answer);
    case Kind::kI2cSmbus:
        return unpackSmbus(arg, answer);
    case Kind::kSpiMessage:
        return unpackSpi(arg, shape.size, answer);
    }
    return -EIO;
}

}  // namespace nimborack::ioctlwire
