// The Pi's GPIO as the rack shows it: the lines, the GPIO block, /dev/mem,
// /dev/gpiomem and /sys/class/gpio, laid out as the Pi's processor has them;
// on the Pi 5, the RP1's bank 0 and /dev/gpiomem0 instead of the block's
// devices.
#pragma once

#include "Buses/GpioLines.h"
#include "Host/GpioBlock.h"
#include "Host/GpioMemory.h"
#include "Host/GpioSysfs.h"
#include "Host/HostConfig.h"
#include "Host/Rp1Gpio.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace nimbosim
{

class Kernel;

// What a processor (the processor field of a revision code) has.
struct GpioSoc
{
    // Where /dev/mem finds the GPIO block's peripherals; none for a
    // processor without that block (BCM2712).
    std::optional<std::uint32_t> peripheralBase;
    unsigned pins = 54;
    std::string_view chipLabel;  // the sysfs label of its GPIO chip
    // The header's GPIOs are the RP1's bank 0, behind /dev/gpiomem0 (BCM2712).
    bool rp1 = false;
};

GpioSoc gpioSocOf(unsigned processor);

class PiGpio
{
public:
    // Registers the devices with the kernel. The lines run quietly until
    // startTracing(), so that the rack's set-up leaves no trace lines.
    PiGpio(Kernel& kernel, const HostConfig& host);
    PiGpio(const PiGpio&) = delete;
    PiGpio& operator=(const PiGpio&) = delete;

    GpioLines& lines() { return m_lines; }
    GpioBlock& block() { return m_block; }
    // The Pi 5's; null on the other Pis.
    Rp1Gpio* rp1() { return m_rp1.get(); }
    void startTracing();

private:
    Kernel& m_kernel;
    GpioSoc m_soc;
    GpioLines m_lines;
    GpioBlock m_block;
    std::unique_ptr<Rp1Gpio> m_rp1;
    PeripheralSpace m_space;
    GpioSysfs m_sysfs;
};

}  // namespace nimbosim
