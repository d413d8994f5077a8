// The spidev character devices, /dev/spidev<bus>.<channel>, of the Pi's two
// SPI buses with the kernel's ABI (<linux/spi/spidev.h>): the mode, bit-order,
// word-size and speed requests, SPI_IOC_MESSAGE(N), read and write, with the
// checks of spidev, the SPI core and the Pi's two controllers.
#pragma once

#include "Buses/SpiBus.h"

#include <optional>
#include <string>
#include <string_view>

namespace nimbosim
{

class Kernel;

inline constexpr std::string_view kSpiPathPrefix = "/dev/spidev";

// Serves /dev/spidev0.0 to /dev/spidev0.31 and /dev/spidev1.0 to
// /dev/spidev1.47 on the kernel, each transfer going through the buses. The
// buses must outlive the kernel.
void addSpiDevices(Kernel& kernel, SpiBuses& buses);

std::string spiDevicePath(SpiChannel channel);
// The bus and channel of a path of the form /dev/spidevB.C (decimal, as the
// kernel spells it), whether or not that device exists.
std::optional<SpiChannel> spiChannelOfPath(std::string_view path);
// The trace's name of a device: "spidev0.5".
std::string spiTraceName(SpiChannel channel);

}  // namespace nimbosim
