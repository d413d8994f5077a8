// /dev/mem and /dev/gpiomem on the rack's Pi.
//
// /dev/mem maps physical memory: for the rack, the SoC's peripherals, 16 MiB
// from the processor's peripheral base, whose GPIO page is the GPIO block and
// whose other pages are plain memory that keeps what is stored (the clock,
// pads, PWM and timer windows are not modelled further). Anything outside
// them is refused with EPERM, as a kernel that guards RAM refuses it. Only
// root may open it.
//
// /dev/gpiomem maps the GPIO page whatever offset is asked for, as the Pi's
// gpiomem driver does; any user of the gpio group may open it.
//
// /dev/gpiomem0, the Pi 5's, maps the RP1's bank 0 (Rp1Gpio) from its start:
// offset 0, at most its 192 KiB; anything else is refused with EINVAL. Any
// user of the gpio group may open it.
#pragma once

#include "Host/GpioBlock.h"
#include "Host/Rp1Gpio.h"
#include "Kernel/DeviceFile.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>

namespace nimbosim
{

class Kernel;

class PeripheralSpace
{
public:
    static constexpr std::uint64_t kSize = 0x01000000;
    static constexpr std::uint64_t kGpioOffset = 0x200000;

    // No base: the processor has no such peripherals (the Pi 5's GPIOs are
    // elsewhere), and nothing is mapped.
    PeripheralSpace(std::optional<std::uint32_t> base, GpioBlock& gpio, Trace& trace)
        : m_base(base), m_gpio(gpio), m_trace(trace)
    {
    }

    bool covers(std::uint64_t physical, std::size_t length) const;
    std::uint32_t read32(std::uint64_t physical);
    void write32(std::uint64_t physical, std::uint32_t value);

private:
    using Page = std::array<std::uint32_t, GpioBlock::kPageSize / 4>;

    std::optional<std::uint32_t> m_base;
    GpioBlock& m_gpio;
    Trace& m_trace;
    std::map<std::uint64_t, Page> m_pages;  // by physical address
};

class DevMemNode final : public DeviceNode
{
public:
    DevMemNode(Kernel& kernel, PeripheralSpace& space, bool root) : m_kernel(kernel), m_space(space), m_root(root) {}

    OpenResult open(std::string_view path, int flags) override;

private:
    Kernel& m_kernel;
    PeripheralSpace& m_space;
    bool m_root;
};

class GpioMemNode final : public DeviceNode
{
public:
    GpioMemNode(Kernel& kernel, GpioBlock& gpio) : m_kernel(kernel), m_gpio(gpio) {}

    OpenResult open(std::string_view path, int flags) override;

private:
    Kernel& m_kernel;
    GpioBlock& m_gpio;
};

class Gpiomem0Node final : public DeviceNode
{
public:
    Gpiomem0Node(Kernel& kernel, Rp1Gpio& rp1) : m_kernel(kernel), m_rp1(rp1) {}

    OpenResult open(std::string_view path, int flags) override;

private:
    Kernel& m_kernel;
    Rp1Gpio& m_rp1;
};

}  // namespace nimbosim
