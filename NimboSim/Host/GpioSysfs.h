// The kernel's sysfs GPIO interface, /sys/class/gpio, on the rack's GPIO
// controller (the Broadcom block, or the Pi 5's RP1):
//
//     export, unexport                 write a GPIO number (sysfs numbering)
//     gpiochip<base>/label, base, ngpio    the Pi's GPIO chip
//     gpio<N>/direction                "in", "out"; writes also "high", "low"
//     gpio<N>/edge                     "none", "rising", "falling", "both"
//     gpio<N>/value                    "0", "1"; poll() reports POLLPRI|POLLERR
//                                      after an edge of the configured kind
//                                      until the file is read from its start
//
// A pin's sysfs number is the chip's base plus its GPIO number. The
// errors are the kernel's: EINVAL for a number no chip has or a value it does
// not take, EBUSY for a second export, EINVAL for unexporting a pin that is
// not exported, EPERM for writing the value of an input, EIO for an edge on
// an output; ENODEV from a file whose pin has been unexported since it was
// opened.
#pragma once

#include "Buses/GpioLines.h"
#include "Host/KernelGpio.h"
#include "Kernel/Clock.h"
#include "Kernel/DeviceFile.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace nimbosim
{

class Kernel;

inline constexpr std::string_view kSysfsGpioPath = "/sys/class/gpio";

class GpioSysfs
{
public:
    enum class Edge
    {
        kNone,
        kRising,
        kFalling,
        kBoth,
    };

    struct Options
    {
        unsigned base = 0;
        std::string label;
        // Who the program runs as, and how long after an export udev takes
        // to let a user who is not root write the pin's files.
        bool root = true;
        std::chrono::milliseconds udevDelay{0};
    };

    // An exported pin. Files opened on it hold it; once unexported it is gone
    // for them even if the pin is exported again.
    struct Export
    {
        unsigned pin = 0;
        Clock::TimePoint exportedAt{};
        Edge edge = Edge::kNone;
        // Counts the edges of the kind configured, from 1, as the kernel's
        // change count of an attribute starts; a file opened has seen none.
        std::uint64_t events = 1;
        GpioLines::WatchId watch = 0;
    };

    GpioSysfs(Kernel& kernel, KernelGpio& block, GpioLines& lines, Options options);
    GpioSysfs(const GpioSysfs&) = delete;
    GpioSysfs& operator=(const GpioSysfs&) = delete;
    ~GpioSysfs();

    // Any path under /sys/class/gpio.
    OpenResult open(std::string_view path, int flags);

    // The stores of the files: the bytes written, 0 or a negated errno.
    int exportPin(std::string_view text);
    int unexportPin(std::string_view text);
    int storeDirection(Export& pin, std::string_view text);
    int storeEdge(Export& pin, std::string_view text);
    int storeValue(Export& pin, std::string_view text);
    std::string showDirection(const Export& pin) const;
    std::string showEdge(const Export& pin) const;
    std::string showValue(const Export& pin) const;

private:
    // A store's result, traced: "gpio export 517", "gpio517 edge falling ! EIO".
    int traced(const std::string& what, std::string_view text, int result);
    std::string pinName(const Export& pin) const { return "gpio" + std::to_string(m_options.base + pin.pin); }
    OpenResult openPinFile(const std::shared_ptr<Export>& pin, std::string_view attribute, int flags);
    void unexport(unsigned pin);

    Kernel& m_kernel;
    KernelGpio& m_block;
    GpioLines& m_lines;
    Options m_options;
    std::map<unsigned, std::shared_ptr<Export>> m_exports;  // by Broadcom number
};

class GpioSysfsNode final : public DeviceNode
{
public:
    explicit GpioSysfsNode(GpioSysfs& sysfs) : m_sysfs(sysfs) {}

    OpenResult open(std::string_view path, int flags) override { return m_sysfs.open(path, flags); }

private:
    GpioSysfs& m_sysfs;
};

}  // namespace nimbosim
