// What the rack file says about the Pi itself: its revision, its I2C buses
// and the state of its GPIO.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbosim
{

// An address that a kernel driver owns: I2C_SLAVE on it fails with EBUSY.
struct ClaimedAddress
{
    unsigned bus = 1;
    std::uint16_t address = 0;

    bool operator==(const ClaimedAddress&) const = default;
};

// Where the kernel's dynamic GPIO numbers begin; since 6.6 the Pi's GPIO
// chip is the first to get one.
inline constexpr unsigned kGpiochipDynamicBase = 512;

struct HostConfig
{
    // The Revision line of /proc/cpuinfo (hexadecimal text); none: no line.
    std::optional<std::string> revision{};
    // The buses whose /dev/i2c-N exist.
    std::vector<unsigned> i2cBuses{1};
    std::vector<ClaimedAddress> i2cClaimed{};
    // The program runs as root, so /dev/mem opens; a user of the gpio group
    // gets EACCES there and has /dev/gpiomem.
    bool root = true;
    // The sysfs number of the Pi's GPIO0: 0 as before kernel 6.6, 512 since.
    unsigned gpiochipBase = kGpiochipDynamicBase;
    // The GPIOs that read high while nothing drives them (their pull-up is
    // on), bit n for GPIO n; the others read low. The SoC's pulls after
    // reset: GPIO0 to GPIO8.
    std::uint64_t gpioPullUps = 0x1FF;
    // For a user who is not root: how long after an export the pin's files
    // refuse opening for writing, until udev hands them to the gpio group.
    std::uint32_t gpioUdevDelayMs = 0;

    bool operator==(const HostConfig&) const = default;
};

}  // namespace nimbosim
