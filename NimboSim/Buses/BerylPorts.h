// What the rack file says about a BERYL's serial ports and CAN controllers:
// the loopback wires fitted to its UARTs, the state of its controllers'
// network interfaces, and the frames that other nodes send on its CAN bus.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace nimbosim
{

// UART A (RS-232) and UART B (RS-485); CAN controllers 0 and 1.
inline constexpr std::size_t kBerylUarts = 2;
inline constexpr std::size_t kBerylCanControllers = 2;

// A controller's network interface: up, down (`ip link set ... down`), or
// missing (its driver not loaded: no interface of that name).
enum class CanLink : std::uint8_t
{
    up,
    down,
    missing,
};

// A classic frame as the kernel's struct can_frame carries it: the
// identifier word with its flag bits, the length and the data bytes.
struct CanFrame
{
    std::uint32_t idWord = 0;
    std::uint8_t length = 0;
    std::array<std::uint8_t, 8> data{};

    bool operator==(const CanFrame&) const = default;
};

// A frame another node sends on the bus, atMs after the rack starts, and
// again every everyMs when that is given.
struct ScheduledCanFrame
{
    CanFrame frame{};
    std::uint32_t atMs = 0;
    std::optional<std::uint32_t> everyMs{};

    bool operator==(const ScheduledCanFrame&) const = default;
};

struct BerylPorts
{
    std::array<bool, kBerylUarts> loopback{};
    std::array<CanLink, kBerylCanControllers> can{CanLink::up, CanLink::up};
    std::vector<ScheduledCanFrame> canFrames{};

    bool operator==(const BerylPorts&) const = default;
};

}  // namespace nimbosim
