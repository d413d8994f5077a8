#include "Host/GpioMemory.h"

#include "Kernel/Errno.h"
#include "Kernel/Kernel.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace nimbosim
{
namespace
{
constexpr std::uint64_t kPageMask = GpioBlock::kPageSize - 1;

// A mapping of /dev/mem: physical memory from its start.
class PhysicalWindow final : public DeviceMemory
{
public:
    PhysicalWindow(PeripheralSpace& space, std::uint64_t start) : m_space(space), m_start(start) {}

    std::uint32_t read32(std::size_t offset) override { return m_space.read32(m_start + offset); }
    void write32(std::size_t offset, std::uint32_t value) override { m_space.write32(m_start + offset, value); }

private:
    PeripheralSpace& m_space;
    std::uint64_t m_start;
};

// A mapping of one register block from its start: /dev/gpiomem's GPIO page,
// however long the mapping (past the page nothing answers; a Pi's program
// gets SIGBUS there), or /dev/gpiomem0's RP1 bank 0.
template <typename Block>
class BlockWindow final : public DeviceMemory
{
public:
    explicit BlockWindow(Block& block) : m_block(block) {}

    std::uint32_t read32(std::size_t offset) override { return m_block.read32(offset); }
    void write32(std::size_t offset, std::uint32_t value) override { m_block.write32(offset, value); }

private:
    Block& m_block;
};

// An open /dev/mem, /dev/gpiomem or /dev/gpiomem0: "mem open", "mem map 0x3f200000 #4096",
// "mem close". The mapper gives the memory at a physical address, or a
// negated errno.
class MemoryFile final : public OpenFile
{
public:
    using Mapper = std::function<MapResult(std::uint64_t physical, std::size_t length)>;

    MemoryFile(int flags, Kernel& kernel, std::string name, Mapper mapper)
        : OpenFile(flags), m_trace(kernel.trace()), m_name(std::move(name)), m_mapper(std::move(mapper))
    {
    }

    MapResult mmap(std::size_t length, int, int, off_t offset) override
    {
        // The offset is a physical address, unsigned for the kernel.
        const auto physical = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<off_t>>(offset));
        std::string line = m_name + " map " + formatWord(static_cast<std::uint32_t>(physical)) + " #" +
                           std::to_string(length);
        MapResult result = (physical & kPageMask) != 0 ? MapResult::failed(EINVAL) : m_mapper(physical, length);
        if (!result.memory)
        {
            line += " ! " + errnoName(-result.error);
        }
        m_trace.add(std::move(line));
        return result;
    }
    void release() override { m_trace.add(m_name + " close"); }

private:
    Trace& m_trace;
    std::string m_name;
    Mapper m_mapper;
};

// The open of either device: a fault of the plan, then refusal, then the file.
OpenResult openMemory(Kernel& kernel, std::string_view name, int flags, int refusal, MemoryFile::Mapper mapper)
{
    const std::string prefix(name);
    int error = refusal;
    if (auto injection = kernel.faults().check({name, op::kOpen}))
    {
        error = injection->error;
    }
    if (error != 0)
    {
        kernel.trace().add(prefix + " open ! " + errnoName(error));
        return OpenResult::failed(error);
    }
    kernel.trace().add(prefix + " open");
    return {std::make_unique<MemoryFile>(flags, kernel, prefix, std::move(mapper))};
}
}  // namespace

bool PeripheralSpace::covers(std::uint64_t physical, std::size_t length) const
{
    return m_base && physical >= *m_base && length <= kSize && physical - *m_base <= kSize - length;
}

std::uint32_t PeripheralSpace::read32(std::uint64_t physical)
{
    if (!covers(physical, 4))
    {
        throw std::out_of_range("no peripheral at " + formatWord(static_cast<std::uint32_t>(physical)));
    }
    const std::uint64_t page = physical & ~kPageMask;
    if (page == *m_base + kGpioOffset)
    {
        return m_gpio.read32(physical & kPageMask);
    }
    return m_pages[page][(physical & kPageMask) / 4];
}

void PeripheralSpace::write32(std::uint64_t physical, std::uint32_t value)
{
    if (!covers(physical, 4))
    {
        throw std::out_of_range("no peripheral at " + formatWord(static_cast<std::uint32_t>(physical)));
    }
    const std::uint64_t page = physical & ~kPageMask;
    if (page == *m_base + kGpioOffset)
    {
        m_gpio.write32(physical & kPageMask, value);
        return;
    }
    m_trace.add("mem " + formatWord(static_cast<std::uint32_t>(physical)) + ' ' + formatWord(value));
    m_pages[page][(physical & kPageMask) / 4] = value;
}

OpenResult DevMemNode::open(std::string_view, int flags)
{
    // Mode 0640 root:kmem: a user of the gpio group may not open it.
    return openMemory(m_kernel, "mem", flags, m_root ? 0 : EACCES, [this](std::uint64_t physical, std::size_t length) {
        return m_space.covers(physical, length) ? MapResult{std::make_shared<PhysicalWindow>(m_space, physical)}
                                                : MapResult::failed(EPERM);
    });
}

OpenResult GpioMemNode::open(std::string_view, int flags)
{
    return openMemory(m_kernel, "gpiomem", flags, 0, [this](std::uint64_t, std::size_t) {
        return MapResult{std::make_shared<BlockWindow<GpioBlock>>(m_gpio)};
    });
}

OpenResult Gpiomem0Node::open(std::string_view, int flags)
{
    return openMemory(m_kernel, "gpiomem0", flags, 0, [this](std::uint64_t offset, std::size_t length) {
        if (offset != 0 || length > Rp1Gpio::kMapSize)
        {
            return MapResult::failed(EINVAL);
        }
        return MapResult{std::make_shared<BlockWindow<Rp1Gpio>>(m_rp1)};
    });
}

}  // namespace nimbosim
