// SocketCAN on the rack: the network interfaces of the boards' CAN
// controllers, the buses that join them, and raw sockets (AF_CAN, SOCK_RAW,
// CAN_RAW) with the kernel's structures (struct can_frame, struct
// sockaddr_can, struct ifreq). A frame sent on an interface goes to the
// other raw sockets on that interface (the kernel's local loopback; not back
// to its sender) and over the bus to every other interface on it that is
// up; frames from other nodes on a bus reach every interface on it that is
// up.
#pragma once

#include "Buses/BerylPorts.h"
#include "Kernel/Clock.h"
#include "Kernel/DeviceFile.h"

#include <linux/can.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbosim
{

class CanRawSocket;
class Kernel;

class CanNetwork
{
public:
    // The loopback interface has index 1; can<N> has N + 2.
    static constexpr int kLoopbackIndex = 1;

    explicit CanNetwork(Kernel& kernel) : m_kernel(kernel) {}
    CanNetwork(const CanNetwork&) = delete;
    CanNetwork& operator=(const CanNetwork&) = delete;

    // A bus with one interface per controller, can<firstNumber> on; link
    // gives a controller's state as it is now. Returns the bus's number.
    std::size_t addBus(unsigned firstNumber, std::size_t controllers, std::function<CanLink(std::size_t)> link);

    // A frame another node sends on the bus that the interface named (up,
    // down or missing) is on; throws std::out_of_range for no such
    // interface. The frame is taken as given, flag bits and all.
    void sendFromNode(std::string_view interface, const CanFrame& frame);
    // The same at a time of the rack's clock, and again every period.
    void sendFromNodeAt(Clock::TimePoint when, std::string_view interface, const CanFrame& frame,
                        std::optional<Clock::Duration> period = std::nullopt);

    // --- For the sockets, under the kernel's lock ---
    struct Interface
    {
        std::string name;
        int index = 0;
        std::size_t bus = 0;
        std::function<CanLink()> link;

        bool isUp() const { return link() == CanLink::up; }
    };
    // An interface that exists now (not missing).
    const Interface* find(std::string_view name) const;
    const Interface* find(int index) const;
    Kernel& kernel() { return m_kernel; }
    void attach(CanRawSocket& socket);
    void detach(CanRawSocket& socket);
    // The frame a socket sends on the interface (up).
    void transmit(const CanRawSocket& sender, const Interface& via, const can_frame& frame);

private:
    std::size_t busOf(std::string_view interface) const;
    void receiveFromBus(std::size_t bus, const Interface* sender, const can_frame& frame);

    Kernel& m_kernel;
    std::vector<Interface> m_interfaces;
    std::size_t m_buses = 0;
    std::vector<CanRawSocket*> m_sockets;
};

// socket(AF_CAN, ...), raw sockets only, on the network it holds.
class CanSocketFamily final : public SocketFamily
{
public:
    explicit CanSocketFamily(Kernel& kernel) : m_network(kernel) {}

    CanNetwork& network() { return m_network; }
    OpenResult socket(int type, int protocol) override;

private:
    CanNetwork m_network;
};

// "0x00000123 [01 02 03]"; a remote frame "0x40000123 #3".
std::string canFrameText(const can_frame& frame);

}  // namespace nimbosim
