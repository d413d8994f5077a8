#include "Buses/SpiDevice.h"

#include "Kernel/Errno.h"
#include "Kernel/Faults.h"
#include "Kernel/Kernel.h"
#include "Kernel/KernelNumber.h"
#include "Kernel/Trace.h"

#include <linux/spi/spidev.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace nimbosim
{
namespace
{
// What the Pi's device tree gives every spidev device, and spidev's bounce
// buffers (its bufsiz), in which the transfers of a message are laid out at
// the 32-bit ARM kernel's DMA alignment.
constexpr std::uint32_t kDeviceTreeSpeedHz = 125'000'000;
constexpr std::size_t kBounceBufferSize = 4096;
constexpr std::size_t kDmaAlignment = 64;
constexpr std::uint8_t kBitsPerWord = 8;  // both controllers shift 8-bit words only

constexpr std::uint32_t kMultiWire =
    SPI_TX_DUAL | SPI_TX_QUAD | SPI_TX_OCTAL | SPI_RX_DUAL | SPI_RX_QUAD | SPI_RX_OCTAL;
// The mode bits of the Pi's controllers: the BCM2835 SPI (SPI0) and the
// auxiliary SPI (SPI1), which cannot shift on the second clock edge.
constexpr std::array<std::uint32_t, kSpiBusCount> kControllerModes = {
    SPI_CPOL | SPI_CPHA | SPI_CS_HIGH | SPI_NO_CS | SPI_3WIRE,
    SPI_CPOL | SPI_CS_HIGH | SPI_NO_CS,
};

// The settings of one spidev device, shared by every descriptor open on it.
// The Pi's chip selects are GPIOs whose polarity the device tree sets, so the
// core keeps SPI_CS_HIGH in the mode and the mode read back never shows it.
struct SpidevState
{
    std::uint32_t mode = SPI_CS_HIGH;
    std::uint8_t bitsPerWord = kBitsPerWord;
    std::uint32_t speedHz = kDeviceTreeSpeedHz;
    unsigned users = 0;
};

// One transfer of a message, read or write as the kernel's spi_transfer.
struct Segment
{
    const std::uint8_t* tx = nullptr;
    std::uint8_t* rx = nullptr;
    std::uint32_t length = 0;
    std::uint32_t speedHz = 0;
    bool releaseAfter = false;  // cs_change
};

std::size_t dmaAligned(std::size_t length) { return (length + kDmaAlignment - 1) / kDmaAlignment * kDmaAlignment; }

template <typename T>
T* userPointer(std::uint64_t address)
{
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

class SpidevFile final : public OpenFile
{
public:
    SpidevFile(int flags, SpiChannel channel, SpidevState& state, const SpiBuses& buses, Kernel& kernel)
        : OpenFile(flags), m_channel(channel), m_state(state), m_buses(buses), m_trace(kernel.trace()),
          m_faults(kernel.faults()), m_name(spiTraceName(channel))
    {
        ++m_state.users;
    }
    SpidevFile(const SpidevFile&) = delete;
    SpidevFile& operator=(const SpidevFile&) = delete;
    // The last descriptor of the device forgets the speed set through it.
    ~SpidevFile() override
    {
        if (--m_state.users == 0)
        {
            m_state.speedHz = kDeviceTreeSpeedHz;
        }
    }

    ssize_t read(std::span<std::byte> buffer, IoCall&) override;
    ssize_t write(std::span<const std::byte> data, IoCall&) override;
    int ioctl(unsigned long request, void* arg) override;
    void release() override { m_trace.add(m_name + " close"); }

private:
    // The mode as SPI_IOC_RD_MODE shows it.
    std::uint32_t userMode() const { return m_state.mode & SPI_MODE_USER_MASK & ~std::uint32_t{SPI_CS_HIGH}; }
    int setUp(std::uint32_t mode, std::uint8_t bitsPerWord);
    template <typename Value, typename Change>
    int changeSetting(void* arg, std::string_view what, Change change);
    int message(unsigned long request, const void* arg);
    ssize_t run(std::span<const Segment> segments, std::string_view operation);
    void clock(SpiRoute& route, const Segment& segment, std::span<const std::uint8_t> mosi,
               std::span<std::uint8_t> miso);

    SpiChannel m_channel;
    SpidevState& m_state;
    const SpiBuses& m_buses;
    Trace& m_trace;
    FaultPlan& m_faults;
    std::string m_name;
};

// The SPI core's set-up checks (spi_setup) of a new mode or word size; the
// device keeps them only when they pass. Multi-wire bits the controller lacks
// are dropped, as the core drops them with a warning; any other mode bit it
// lacks, or a word size other than 8 (0 means 8), is refused.
int SpidevFile::setUp(std::uint32_t mode, std::uint8_t bitsPerWord)
{
    const bool twoWidths =
        std::popcount(mode & (SPI_TX_DUAL | SPI_TX_QUAD)) > 1 || std::popcount(mode & (SPI_RX_DUAL | SPI_RX_QUAD)) > 1;
    if (twoWidths || ((mode & SPI_3WIRE) != 0 && (mode & kMultiWire) != 0))
    {
        return -EINVAL;
    }
    const std::uint32_t unsupported = mode & ~(kControllerModes[m_channel.bus] | SPI_CS_WORD);
    if ((unsupported & ~kMultiWire) != 0)
    {
        return -EINVAL;
    }
    if (bitsPerWord == 0)
    {
        bitsPerWord = kBitsPerWord;
    }
    if (bitsPerWord != kBitsPerWord)
    {
        return -EINVAL;
    }
    m_state.mode = mode & ~(unsupported & kMultiWire);
    m_state.bitsPerWord = bitsPerWord;
    return 0;
}

// A write request: the value is read (EFAULT for none, untraced), an injected
// fault comes next, then the kernel's own checks; the line shows the value and
// any refusal.
template <typename Value, typename Change>
int SpidevFile::changeSetting(void* arg, std::string_view what, Change change)
{
    if (arg == nullptr)
    {
        return -EFAULT;
    }
    const Value value = *static_cast<const Value*>(arg);
    std::string line = m_name + " " + std::string(what) + " ";
    line += what == "mode" ? formatAddress(value) : std::to_string(value);
    const auto injection = m_faults.check({m_name, op::kIoctl});
    const int result = injection ? -injection->error : change(value);
    m_trace.add(result < 0 ? line + " ! " + errnoName(-result) : line);
    return result;
}

int SpidevFile::ioctl(unsigned long request, void* arg)
{
    if (_IOC_TYPE(request) != SPI_IOC_MAGIC)
    {
        return -ENOTTY;
    }
    const auto put = [arg](auto value) {
        if (arg == nullptr)
        {
            return -EFAULT;
        }
        *static_cast<decltype(value)*>(arg) = value;
        return 0;
    };
    const auto changeMode = [this](std::uint32_t mode) {
        return (mode & ~SPI_MODE_USER_MASK) != 0 ? -EINVAL : setUp(mode | SPI_CS_HIGH, m_state.bitsPerWord);
    };
    switch (request)
    {
    case SPI_IOC_RD_MODE:
        return put(static_cast<std::uint8_t>(userMode()));
    case SPI_IOC_RD_MODE32:
        return put(userMode());
    case SPI_IOC_RD_LSB_FIRST:
        return put(static_cast<std::uint8_t>((m_state.mode & SPI_LSB_FIRST) != 0 ? 1 : 0));
    case SPI_IOC_RD_BITS_PER_WORD:
        return put(m_state.bitsPerWord);
    case SPI_IOC_RD_MAX_SPEED_HZ:
        return put(m_state.speedHz);
    case SPI_IOC_WR_MODE:
        return changeSetting<std::uint8_t>(arg, "mode", changeMode);
    case SPI_IOC_WR_MODE32:
        return changeSetting<std::uint32_t>(arg, "mode", changeMode);
    case SPI_IOC_WR_LSB_FIRST:
        return changeSetting<std::uint8_t>(arg, "lsbfirst", [this](std::uint8_t lsbFirst) {
            const std::uint32_t others = m_state.mode & ~std::uint32_t{SPI_LSB_FIRST};
            return setUp(lsbFirst != 0 ? others | SPI_LSB_FIRST : others, m_state.bitsPerWord);
        });
    case SPI_IOC_WR_BITS_PER_WORD:
        return changeSetting<std::uint8_t>(arg, "bits",
                                           [this](std::uint8_t bits) { return setUp(m_state.mode, bits); });
    case SPI_IOC_WR_MAX_SPEED_HZ:
        return changeSetting<std::uint32_t>(arg, "speed", [this](std::uint32_t speedHz) {
            if (speedHz == 0)
            {
                return -EINVAL;
            }
            m_state.speedHz = speedHz;
            return 0;
        });
    default:
        return message(request, arg);
    }
}

// SPI_IOC_MESSAGE(N): spidev's checks of the request and of the bounce
// buffers, then the core's checks of each transfer; none reaches the bus, so
// none leaves a trace line.
int SpidevFile::message(unsigned long request, const void* arg)
{
    // Every SPI_IOC_MESSAGE(N) has the same request number; spelling it with
    // N = 0 makes a zero-length array, which clang's -Wpedantic refuses.
    if (_IOC_NR(request) != _IOC_NR(SPI_IOC_MESSAGE(1)) || _IOC_DIR(request) != _IOC_WRITE)
    {
        return -ENOTTY;
    }
    const std::size_t size = _IOC_SIZE(request);
    if (size % sizeof(spi_ioc_transfer) != 0)
    {
        return -EINVAL;
    }
    if (size == 0)
    {
        return 0;
    }
    if (arg == nullptr)
    {
        return -EFAULT;
    }
    const std::span transfers(static_cast<const spi_ioc_transfer*>(arg), size / sizeof(spi_ioc_transfer));

    std::vector<Segment> segments;
    std::uint64_t total = 0;
    std::size_t txTotal = 0;
    std::size_t rxTotal = 0;
    for (const auto& transfer : transfers)
    {
        total += transfer.len;
        if (total > INT_MAX || transfer.len > INT_MAX)
        {
            return -EMSGSIZE;
        }
        txTotal += transfer.tx_buf != 0 ? dmaAligned(transfer.len) : 0;
        rxTotal += transfer.rx_buf != 0 ? dmaAligned(transfer.len) : 0;
        if (txTotal > kBounceBufferSize || rxTotal > kBounceBufferSize)
        {
            return -EMSGSIZE;
        }
        segments.push_back({userPointer<const std::uint8_t>(transfer.tx_buf),
                            userPointer<std::uint8_t>(transfer.rx_buf), transfer.len,
                            transfer.speed_hz != 0 ? transfer.speed_hz : m_state.speedHz, transfer.cs_change != 0});
    }
    for (const auto& transfer : transfers)
    {
        // Three-wire mode is half duplex; words are the device's 8 bits; only
        // single-wire shifting, as neither controller has more.
        const bool halfDuplexClash = (m_state.mode & SPI_3WIRE) != 0 && transfer.tx_buf != 0 && transfer.rx_buf != 0;
        const bool badWord = transfer.bits_per_word != 0 && transfer.bits_per_word != kBitsPerWord;
        const bool badWires =
            (transfer.tx_buf != 0 && transfer.tx_nbits > 1) || (transfer.rx_buf != 0 && transfer.rx_nbits > 1);
        if (halfDuplexClash || badWord || badWires)
        {
            return -EINVAL;
        }
    }
    return static_cast<int>(run(segments, op::kTransfer));
}

ssize_t SpidevFile::read(std::span<std::byte> buffer, IoCall&)
{
    if (buffer.size() > kBounceBufferSize)
    {
        return -EMSGSIZE;
    }
    const Segment segment{nullptr, reinterpret_cast<std::uint8_t*>(buffer.data()),
                          static_cast<std::uint32_t>(buffer.size()), m_state.speedHz, false};
    return run({&segment, 1}, op::kRead);
}

ssize_t SpidevFile::write(std::span<const std::byte> data, IoCall&)
{
    if (data.size() > kBounceBufferSize)
    {
        return -EMSGSIZE;
    }
    const Segment segment{reinterpret_cast<const std::uint8_t*>(data.data()), nullptr,
                          static_cast<std::uint32_t>(data.size()), m_state.speedHz, false};
    return run({&segment, 1}, op::kWrite);
}

// Clocks a message through the chip selects its channel reaches. Each
// transfer is one trace line; an injected error ends the message there, with
// the chip select released and nothing received, as a failed message gives
// the program none of its data. Received bytes reach the program only once
// the whole message has gone.
ssize_t SpidevFile::run(std::span<const Segment> segments, std::string_view operation)
{
    const bool driveChipSelect = (m_state.mode & SPI_NO_CS) == 0;
    SpiRoute route = m_buses.route(m_channel, driveChipSelect);
    // "spidev0.5 cs1 sub2": the Pi chip-select line (none driven with
    // SPI_NO_CS) and the sub-address on the address lines.
    std::string head = m_name;
    head += driveChipSelect ? " cs" : " nocs";
    if (driveChipSelect)
    {
        head += std::to_string(m_channel.line());
    }
    head += " sub";
    head += std::to_string(m_channel.subAddress());
    std::vector<std::vector<std::uint8_t>> received(segments.size());
    ssize_t total = 0;
    for (std::size_t i = 0; i < segments.size(); ++i)
    {
        const Segment& segment = segments[i];
        const bool carriesData = segment.tx != nullptr || segment.rx != nullptr;
        std::vector<std::uint8_t> mosi;
        if (carriesData)
        {
            mosi = segment.tx != nullptr ? std::vector(segment.tx, segment.tx + segment.length)
                                         : std::vector<std::uint8_t>(segment.length, 0);
        }
        const auto injection = m_faults.check({m_name, operation});
        if (injection && injection->isError())
        {
            m_trace.add(head + " " + (carriesData ? formatBytes(mosi) : '#' + std::to_string(segment.length)) +
                        " ! " + errnoName(injection->error));
            route.release();
            return -injection->error;
        }
        // A short transfer clocks one byte fewer.
        const std::uint32_t moved =
            injection && injection->isShort() && segment.length > 0 ? segment.length - 1 : segment.length;
        mosi.resize(carriesData ? moved : 0);
        received[i].resize(mosi.size());
        Segment clocked = segment;
        clocked.length = moved;
        clock(route, clocked, mosi, received[i]);
        if (injection)
        {
            injection->applyTo(received[i]);  // the program gets the byte inverted
        }
        m_trace.add(head + " " +
                    (carriesData ? formatBytes(mosi) + " " + formatBytes(received[i]) : '#' + std::to_string(moved)) +
                    " " + route.targets());
        total += moved;
        if (segment.releaseAfter)
        {
            route.release();
        }
    }
    route.release();
    for (std::size_t i = 0; i < segments.size(); ++i)
    {
        if (segments[i].rx != nullptr)
        {
            std::ranges::copy(received[i], segments[i].rx);
        }
    }
    return total;
}

// One transfer through the route. A transfer without buffers only clocks: its
// zeros go through in pieces of the bounce buffer's size. With SPI_CS_WORD the
// core releases the chip select after every word.
void SpidevFile::clock(SpiRoute& route, const Segment& segment, std::span<const std::uint8_t> mosi,
                       std::span<std::uint8_t> miso)
{
    const bool wordFrames = (m_state.mode & SPI_CS_WORD) != 0;
    const std::size_t piece = wordFrames ? 1 : kBounceBufferSize;
    std::vector<std::uint8_t> zeros;
    std::vector<std::uint8_t> scratch;
    std::size_t offset = 0;
    do
    {
        const std::size_t length = std::min<std::size_t>(piece, segment.length - offset);
        if (wordFrames && offset > 0)
        {
            route.release();
        }
        route.select();
        SpiTransfer transfer;
        if (mosi.empty() && length > 0)
        {
            zeros.assign(length, 0);
            scratch.resize(length);
            transfer.mosi = zeros;
            transfer.miso = scratch;
        }
        else
        {
            transfer.mosi = mosi.subspan(offset, length);
            transfer.miso = miso.subspan(offset, length);
        }
        transfer.clocks = static_cast<std::uint32_t>(length) * m_state.bitsPerWord;
        transfer.mode = userMode();
        transfer.speedHz = segment.speedHz;
        route.transfer(transfer);
        offset += length;
    } while (offset < segment.length);
}

// The tree of /dev/spidev* paths: the devices of both buses, with their
// settings, and the trace line of an open of one that does not exist.
class SpidevNode final : public DeviceNode
{
public:
    SpidevNode(const SpiBuses& buses, Kernel& kernel) : m_buses(buses), m_kernel(kernel)
    {
        for (unsigned bus = 0; bus < kSpiBusCount; ++bus)
        {
            m_devices[bus].resize(spiChannelCount(bus));
        }
    }

    bool serves(std::string_view path) const override
    {
        const auto channel = spiChannelOfPath(path);
        return channel && channel->bus < kSpiBusCount && channel->channel < spiChannelCount(channel->bus);
    }

    OpenResult open(std::string_view path, int flags) override
    {
        const auto channel = spiChannelOfPath(path);
        if (!channel)
        {
            return OpenResult::failed(ENOENT);
        }
        const std::string name = spiTraceName(*channel);
        const bool exists = channel->bus < kSpiBusCount && channel->channel < spiChannelCount(channel->bus);
        const auto injection = exists ? m_kernel.faults().check({name, op::kOpen}) : std::nullopt;
        const int error = !exists ? ENOENT : injection ? injection->error : 0;
        if (error != 0)
        {
            m_kernel.trace().add(name + " open ! " + errnoName(error));
            return OpenResult::failed(error);
        }
        m_kernel.trace().add(name + " open");
        return {std::make_unique<SpidevFile>(flags, *channel, m_devices[channel->bus][channel->channel], m_buses,
                                             m_kernel)};
    }

private:
    const SpiBuses& m_buses;
    Kernel& m_kernel;
    std::array<std::vector<SpidevState>, kSpiBusCount> m_devices;
};

}  // namespace

void addSpiDevices(Kernel& kernel, SpiBuses& buses)
{
    kernel.addDeviceTree(std::string(kSpiPathPrefix), std::make_unique<SpidevNode>(buses, kernel));
}

std::string spiDevicePath(SpiChannel channel)
{
    return std::string(kSpiPathPrefix) + std::to_string(channel.bus) + '.' + std::to_string(channel.channel);
}

std::string spiTraceName(SpiChannel channel)
{
    std::string name = "spidev";
    name += std::to_string(channel.bus) + '.' + std::to_string(channel.channel);
    return name;
}

std::optional<SpiChannel> spiChannelOfPath(std::string_view path)
{
    if (!path.starts_with(kSpiPathPrefix))
    {
        return std::nullopt;
    }
    const std::string_view name = path.substr(kSpiPathPrefix.size());
    const auto dot = name.find('.');
    if (dot == std::string_view::npos)
    {
        return std::nullopt;
    }
    const auto bus = kernelNumber(name.substr(0, dot));
    const auto channel = kernelNumber(name.substr(dot + 1));
    if (!bus || !channel)
    {
        return std::nullopt;
    }
    return SpiChannel{*bus, *channel};
}

}  // namespace nimbosim
