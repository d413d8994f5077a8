#include "Host/Gpio.h"

#include "Host/CpuInfo.h"
#include "Kernel/Kernel.h"

#include <array>
#include <memory>

namespace nimbosim
{
namespace
{
// By processor field: BCM2835, BCM2836, BCM2837, BCM2711, and BCM2712, whose
// header GPIOs are on its RP1 chip, which has no such block.
constexpr std::array<GpioSoc, 5> kSocs = {{
    {0x20000000, 54, "pinctrl-bcm2835"},
    {0x3F000000, 54, "pinctrl-bcm2835"},
    {0x3F000000, 54, "pinctrl-bcm2835"},
    {0xFE000000, 58, "pinctrl-bcm2711"},
    {std::nullopt, 54, "pinctrl-rp1", true},
}};
// A processor after them: neither block nor RP1 the program knows.
constexpr GpioSoc kUnknown = {std::nullopt, 54, "pinctrl-rp1"};
}  // namespace

GpioSoc gpioSocOf(unsigned processor) { return processor < kSocs.size() ? kSocs[processor] : kUnknown; }

PiGpio::PiGpio(Kernel& kernel, const HostConfig& host)
    : m_kernel(kernel), m_soc(gpioSocOf(piProcessor(host.revision))), m_lines(m_soc.pins, host.gpioPullUps),
      m_block(m_lines, kernel.trace()),
      m_rp1(m_soc.rp1 ? std::make_unique<Rp1Gpio>(m_lines, kernel.trace()) : nullptr),
      m_space(m_soc.peripheralBase, m_block, kernel.trace()),
      m_sysfs(kernel, m_rp1 ? static_cast<KernelGpio&>(*m_rp1) : m_block, m_lines,
              {.base = host.gpiochipBase,
               .label = std::string(m_soc.chipLabel),
               .root = host.root,
               .udevDelay = std::chrono::milliseconds(host.gpioUdevDelayMs)})
{
    kernel.addDevice("/dev/mem", std::make_unique<DevMemNode>(kernel, m_space, host.root));
    if (m_soc.peripheralBase)
    {
        kernel.addDevice("/dev/gpiomem", std::make_unique<GpioMemNode>(kernel, m_block));
    }
    if (m_rp1)
    {
        kernel.addDevice("/dev/gpiomem0", std::make_unique<Gpiomem0Node>(kernel, *m_rp1));
    }
    kernel.addDeviceTree(std::string(kSysfsGpioPath), std::make_unique<GpioSysfsNode>(m_sysfs));
}

void PiGpio::startTracing()
{
    m_kernel.locked([this] { m_lines.traceTo(m_kernel.trace()); });
}

}  // namespace nimbosim
