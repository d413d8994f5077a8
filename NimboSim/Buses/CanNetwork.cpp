#include "Buses/CanNetwork.h"

#include "Kernel/Errno.h"
#include "Kernel/Faults.h"
#include "Kernel/Kernel.h"
#include "Kernel/Trace.h"

#include <linux/can/raw.h>
#include <linux/time_types.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace nimbosim
{
namespace
{
using namespace std::chrono_literals;

// What a raw socket's send accepts at all (the smallest CAN XL frame to the
// largest), and the size of a classic frame.
constexpr std::size_t kSmallestFrame = 13;
constexpr std::size_t kLargestFrame = 2060;
constexpr std::size_t kFrameSize = sizeof(can_frame);
// A socket's receive buffer holds this many frames; later ones are dropped.
constexpr std::size_t kReceiveQueue = 256;
// The smallest address bind() takes: family and interface index.
constexpr socklen_t kSmallestAddress = offsetof(sockaddr_can, can_ifindex) + sizeof(int);

can_frame toKernel(const CanFrame& frame)
{
    can_frame kernel{};
    kernel.can_id = frame.idWord;
    kernel.len = std::min<std::uint8_t>(frame.length, CAN_MAX_DLEN);
    std::copy_n(frame.data.begin(), kernel.len, kernel.data);
    return kernel;
}

// The frame as another controller takes it off the bus: the identifier of
// its format, a remote frame's length without data, no error flag (there is
// no such thing on the wire), padding cleared.
can_frame asReceived(const can_frame& sent)
{
    can_frame frame{};
    const bool extended = (sent.can_id & CAN_EFF_FLAG) != 0;
    frame.can_id = extended ? (sent.can_id & CAN_EFF_MASK) | CAN_EFF_FLAG : sent.can_id & CAN_SFF_MASK;
    frame.can_id |= sent.can_id & CAN_RTR_FLAG;
    frame.len = sent.len;
    if ((sent.can_id & CAN_RTR_FLAG) == 0)
    {
        std::copy_n(sent.data, sent.len, frame.data);
    }
    return frame;
}

// A socket time-out as setsockopt() gives it: none (wait for ever), or a
// duration (0: do not wait), or a negated errno for a bad value.
struct Timeout
{
    std::optional<Clock::Duration> limit;
    int error = 0;
};

Timeout readTimeout(const void* value, socklen_t length, bool kernelOld)
{
    __kernel_sock_timeval time{};
    if (kernelOld)
    {
        __kernel_old_timeval old{};
        if (length < static_cast<socklen_t>(sizeof(old)))
        {
            return {std::nullopt, -EINVAL};
        }
        std::memcpy(&old, value, sizeof(old));
        time = {old.tv_sec, old.tv_usec};
    }
    else
    {
        if (length < static_cast<socklen_t>(sizeof(time)))
        {
            return {std::nullopt, -EINVAL};
        }
        std::memcpy(&time, value, sizeof(time));
    }
    if (time.tv_usec < 0 || time.tv_usec >= 1'000'000)
    {
        return {std::nullopt, -EDOM};
    }
    if (time.tv_sec < 0)
    {
        return {Clock::Duration::zero(), 0};
    }
    if (time.tv_sec == 0 && time.tv_usec == 0)
    {
        return {std::nullopt, 0};
    }
    return {std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec), 0};
}
}  // namespace

std::string canFrameText(const can_frame& frame)
{
    if ((frame.can_id & CAN_RTR_FLAG) != 0)
    {
        return formatWord(frame.can_id) + " #" + std::to_string(frame.len);
    }
    return formatWord(frame.can_id) + " " + formatBytes(std::span(frame.data, std::min<std::size_t>(frame.len, CAN_MAX_DLEN)));
}

// A CAN_RAW socket. It receives once it is bound: from one interface, or
// with index 0 from all of them. The kernel's notices that an interface went
// down or away (a pending socket error) are taken when the socket is next
// used.
class CanRawSocket final : public OpenFile
{
public:
    CanRawSocket(int flags, CanNetwork& network) : OpenFile(flags), m_network(network), m_kernel(network.kernel())
    {
        m_network.attach(*this);
    }
    ~CanRawSocket() override { m_network.detach(*this); }

    ssize_t read(std::span<std::byte> buffer, IoCall& call) override;
    ssize_t write(std::span<const std::byte> data, IoCall& call) override;
    int ioctl(unsigned long request, void* arg) override;
    short pollEvents() override;
    int bind(const sockaddr* address, socklen_t length) override;
    int getsockname(sockaddr* address, socklen_t* length) override;
    int setsockopt(int level, int name, const void* value, socklen_t length) override;
    void release() override { m_kernel.trace().add(deviceName() + " close"); }

    bool listensTo(int index) const { return m_bound && (m_index == 0 || m_index == index); }
    bool loopsBack() const { return m_loopback; }
    bool receivesOwn() const { return m_receiveOwn; }
    // A frame that reached the socket's interface.
    void receive(const can_frame& frame, int index);

private:
    struct Received
    {
        can_frame frame;
        int index;
    };

    std::string deviceName() const;
    std::string interfaceName(int index) const;
    void noticeLinkChange();
    int failed(const std::string& line, int error);
    int interfaceRequest(unsigned long request, ifreq* ifr);

    CanNetwork& m_network;
    Kernel& m_kernel;
    bool m_bound = false;
    int m_index = 0;
    std::optional<CanLink> m_link;  // of the bound interface, as last seen
    std::deque<Received> m_queue;
    int m_error = 0;  // pending, as the kernel's sk_err
    std::optional<Clock::Duration> m_receiveTimeout;
    bool m_loopback = true;
    bool m_receiveOwn = false;
};

std::string CanRawSocket::interfaceName(int index) const
{
    const CanNetwork::Interface* interface = m_network.find(index);
    return interface != nullptr ? interface->name : "can";
}

std::string CanRawSocket::deviceName() const { return m_bound ? interfaceName(m_index) : "can"; }

int CanRawSocket::failed(const std::string& line, int error)
{
    m_kernel.trace().add(line + " ! " + errnoName(error));
    return -error;
}

// An interface that went down leaves ENETDOWN on the sockets bound to it;
// one that went away ENODEV, and they are no longer bound.
void CanRawSocket::noticeLinkChange()
{
    if (!m_bound || m_index == 0)
    {
        return;
    }
    const CanNetwork::Interface* interface = m_network.find(m_index);
    const CanLink link = interface != nullptr ? interface->link() : CanLink::missing;
    if (link == CanLink::missing)
    {
        m_error = ENODEV;
        m_bound = false;
        m_index = 0;
        m_link.reset();
        return;
    }
    if (link == CanLink::down && m_link == CanLink::up)
    {
        m_error = ENETDOWN;
    }
    m_link = link;
}

void CanRawSocket::receive(const can_frame& frame, int index)
{
    // No error-frame filter is set, so error frames are not for this socket.
    if ((frame.can_id & CAN_ERR_FLAG) == 0 && m_queue.size() < kReceiveQueue)
    {
        m_queue.push_back({frame, index});
    }
}

short CanRawSocket::pollEvents()
{
    noticeLinkChange();
    short events = POLLOUT | POLLWRNORM;
    if (!m_queue.empty())
    {
        events |= POLLIN | POLLRDNORM;
    }
    if (m_error != 0)
    {
        events |= POLLERR;
    }
    return events;
}

// A frame waiting comes first. With none, a read that may wait reports a
// pending error, or waits for its time-out (SO_RCVTIMEO; none: for ever). A
// non-blocking read, or one whose time-out is zero, ends at once with
// EAGAIN, as the kernel's does, error or not.
ssize_t CanRawSocket::read(std::span<std::byte> buffer, IoCall& call)
{
    noticeLinkChange();
    const bool immediate = isNonBlocking() || m_receiveTimeout == Clock::Duration::zero();
    if (m_queue.empty() && !isNonBlocking() && !call.expired && (m_error == 0 || immediate))
    {
        call.deadline.reset();
        if (m_receiveTimeout)
        {
            call.deadline = call.started + *m_receiveTimeout;
        }
        return -kWouldBlock;
    }
    // The read goes on: a fault applies now, once its wait is over.
    const std::string device = m_queue.empty() ? deviceName() : interfaceName(m_queue.front().index);
    const auto injection = m_kernel.faults().check({device, op::kRead});
    if (injection && injection->isError())
    {
        return failed(device + " read", injection->error);
    }
    if (m_queue.empty())
    {
        if (!immediate && m_error != 0)
        {
            return failed(device + " read", std::exchange(m_error, 0));
        }
        m_kernel.trace().add(device + " read ! EAGAIN");
        return -kWouldBlock;
    }
    Received received = m_queue.front();
    m_queue.pop_front();
    if (injection)
    {
        injection->applyTo(std::span(received.frame.data, received.frame.len));  // the program gets the byte inverted
    }
    // A buffer smaller than the frame takes its first bytes; the rest is lost.
    const std::size_t count = std::min(buffer.size(), kFrameSize - (injection && injection->isShort() ? 1 : 0));
    std::memcpy(buffer.data(), &received.frame, count);
    std::string line = device + " read " + canFrameText(received.frame);
    if (count < kFrameSize)
    {
        line += " #" + std::to_string(count);
    }
    m_kernel.trace().add(std::move(line));
    return static_cast<ssize_t>(count);
}

// The kernel's checks in its order, as far as they concern classic frames:
// the size, an interface to send on, the frame, a pending error, the
// interface being up. The bus takes every frame at once, so a send never
// waits for room (its time-out is never needed).
ssize_t CanRawSocket::write(std::span<const std::byte> data, IoCall&)
{
    noticeLinkChange();
    if (data.size() < kSmallestFrame || data.size() > kLargestFrame)
    {
        return -EINVAL;
    }
    const CanNetwork::Interface* interface = m_bound && m_index != 0 ? m_network.find(m_index) : nullptr;
    if (interface == nullptr)
    {
        return -ENXIO;
    }
    can_frame frame{};
    if (data.size() != kFrameSize)
    {
        return -EINVAL;
    }
    std::memcpy(&frame, data.data(), kFrameSize);
    if (frame.len > CAN_MAX_DLEN)
    {
        return -EINVAL;
    }
    const std::string line = interface->name + " write " + canFrameText(frame);
    const auto injection = m_kernel.faults().check({interface->name, op::kWrite});
    if (injection && injection->isError())
    {
        return failed(line, injection->error);
    }
    if (m_error != 0)
    {
        return failed(line, std::exchange(m_error, 0));
    }
    if (!interface->isUp())
    {
        return failed(line, ENETDOWN);
    }
    if (injection)
    {
        // Less than a frame taken: nothing goes out.
        m_kernel.trace().add(line + " #" + std::to_string(kFrameSize - 1));
        return static_cast<ssize_t>(kFrameSize - 1);
    }
    m_network.transmit(*this, *interface, frame);
    return static_cast<ssize_t>(kFrameSize);
}

int CanRawSocket::bind(const sockaddr* address, socklen_t length)
{
    if (address == nullptr)
    {
        return -EFAULT;
    }
    if (length < kSmallestAddress)
    {
        return -EINVAL;
    }
    sockaddr_can can{};
    std::memcpy(&can, address, std::min<std::size_t>(length, sizeof(can)));
    if (can.can_family != AF_CAN)
    {
        return -EINVAL;
    }
    if (can.can_ifindex == 0)
    {
        m_bound = true;
        m_index = 0;
        m_link.reset();
        m_kernel.trace().add("can bind");
        return 0;
    }
    // The loopback interface is there, but it is no CAN interface.
    const CanNetwork::Interface* interface = m_network.find(can.can_ifindex);
    if (interface == nullptr)
    {
        return failed("can bind " + std::to_string(can.can_ifindex), ENODEV);
    }
    m_bound = true;
    m_index = interface->index;
    m_link = interface->link();
    // Bound to an interface that is down: the kernel says so at once.
    if (m_link == CanLink::down)
    {
        m_error = ENETDOWN;
    }
    m_kernel.trace().add(interface->name + " bind");
    return 0;
}

int CanRawSocket::getsockname(sockaddr* address, socklen_t* length)
{
    if (address == nullptr || length == nullptr)
    {
        return -EFAULT;
    }
    sockaddr_can own{};
    own.can_family = AF_CAN;
    own.can_ifindex = m_bound ? m_index : 0;
    std::memcpy(address, &own, std::min<std::size_t>(*length, sizeof own));
    *length = sizeof own;
    return 0;
}

int CanRawSocket::setsockopt(int level, int name, const void* value, socklen_t length)
{
    if (value == nullptr)
    {
        return -EFAULT;
    }
    if (level == SOL_SOCKET)
    {
        const bool receive = name == SO_RCVTIMEO_OLD || name == SO_RCVTIMEO_NEW;
        const bool send = name == SO_SNDTIMEO_OLD || name == SO_SNDTIMEO_NEW;
        if (!receive && !send)
        {
            return -ENOPROTOOPT;
        }
        const Timeout timeout = readTimeout(value, length, name == SO_RCVTIMEO_OLD || name == SO_SNDTIMEO_OLD);
        // A send never waits: its time-out is checked, not kept.
        if (timeout.error == 0 && receive)
        {
            m_receiveTimeout = timeout.limit;
        }
        return timeout.error;
    }
    if (level == SOL_CAN_RAW && (name == CAN_RAW_LOOPBACK || name == CAN_RAW_RECV_OWN_MSGS))
    {
        if (length != static_cast<socklen_t>(sizeof(int)))
        {
            return -EINVAL;
        }
        int on = 0;
        std::memcpy(&on, value, sizeof(on));
        (name == CAN_RAW_LOOPBACK ? m_loopback : m_receiveOwn) = on != 0;
        return 0;
    }
    return -ENOPROTOOPT;
}

int CanRawSocket::interfaceRequest(unsigned long request, ifreq* ifr)
{
    if (request == SIOCGIFNAME)
    {
        const CanNetwork::Interface* interface = m_network.find(ifr->ifr_ifindex);
        const std::string name = ifr->ifr_ifindex == CanNetwork::kLoopbackIndex ? "lo"
                                 : interface != nullptr                          ? interface->name
                                                                                 : "";
        if (name.empty())
        {
            return -ENODEV;
        }
        std::memset(ifr->ifr_name, 0, sizeof(ifr->ifr_name));
        std::memcpy(ifr->ifr_name, name.data(), name.size());
        return 0;
    }
    const std::string name(ifr->ifr_name, strnlen(ifr->ifr_name, sizeof(ifr->ifr_name)));
    const CanNetwork::Interface* interface = m_network.find(name);
    const bool loopback = name == "lo";
    if (request == SIOCGIFFLAGS)
    {
        if (interface == nullptr && !loopback)
        {
            return -ENODEV;
        }
        ifr->ifr_flags = static_cast<short>(loopback ? IFF_UP | IFF_LOOPBACK | IFF_RUNNING
                                                     : IFF_NOARP | (interface->isUp() ? IFF_UP | IFF_RUNNING : 0));
        return 0;
    }
    const std::string line = name + " index";
    if (auto injection = m_kernel.faults().check({name, op::kIoctl}))
    {
        return failed(line, injection->error);
    }
    if (interface == nullptr && !loopback)
    {
        return failed(line, ENODEV);
    }
    ifr->ifr_ifindex = loopback ? CanNetwork::kLoopbackIndex : interface->index;
    m_kernel.trace().add(line + " " + std::to_string(ifr->ifr_ifindex));
    return 0;
}

int CanRawSocket::ioctl(unsigned long request, void* arg)
{
    if (request != SIOCGIFINDEX && request != SIOCGIFNAME && request != SIOCGIFFLAGS)
    {
        return -ENOTTY;
    }
    if (arg == nullptr)
    {
        return -EFAULT;
    }
    return interfaceRequest(request, static_cast<ifreq*>(arg));
}

std::size_t CanNetwork::addBus(unsigned firstNumber, std::size_t controllers, std::function<CanLink(std::size_t)> link)
{
    const std::size_t bus = m_buses++;
    for (std::size_t i = 0; i < controllers; ++i)
    {
        const unsigned number = firstNumber + static_cast<unsigned>(i);
        m_interfaces.push_back({"can" + std::to_string(number), static_cast<int>(number) + 2, bus, [link, i] { return link(i); }});
    }
    return bus;
}

const CanNetwork::Interface* CanNetwork::find(std::string_view name) const
{
    const auto it = std::ranges::find(m_interfaces, name, &Interface::name);
    return it != m_interfaces.end() && it->link() != CanLink::missing ? &*it : nullptr;
}

const CanNetwork::Interface* CanNetwork::find(int index) const
{
    const auto it = std::ranges::find(m_interfaces, index, &Interface::index);
    return it != m_interfaces.end() && it->link() != CanLink::missing ? &*it : nullptr;
}

std::size_t CanNetwork::busOf(std::string_view interface) const
{
    const auto it = std::ranges::find(m_interfaces, interface, &Interface::name);
    if (it == m_interfaces.end())
    {
        throw std::out_of_range("no CAN interface " + std::string(interface));
    }
    return it->bus;
}

void CanNetwork::attach(CanRawSocket& socket) { m_sockets.push_back(&socket); }

void CanNetwork::detach(CanRawSocket& socket) { std::erase(m_sockets, &socket); }

// Every interface of the bus that is up but the sender takes the frame off
// the bus and hands it to the sockets that listen to it.
void CanNetwork::receiveFromBus(std::size_t bus, const Interface* sender, const can_frame& frame)
{
    for (const Interface& interface : m_interfaces)
    {
        if (interface.bus != bus || &interface == sender || !interface.isUp())
        {
            continue;
        }
        m_kernel.trace().add(interface.name + " recv " + canFrameText(frame));
        for (CanRawSocket* socket : m_sockets)
        {
            if (socket->listensTo(interface.index))
            {
                socket->receive(frame, interface.index);
            }
        }
    }
}

void CanNetwork::transmit(const CanRawSocket& sender, const Interface& via, const can_frame& frame)
{
    m_kernel.trace().add(via.name + " write " + canFrameText(frame));
    if (sender.loopsBack())
    {
        for (CanRawSocket* socket : m_sockets)
        {
            if ((socket != &sender || sender.receivesOwn()) && socket->listensTo(via.index))
            {
                socket->receive(frame, via.index);
            }
        }
    }
    receiveFromBus(via.bus, &via, asReceived(frame));
}

void CanNetwork::sendFromNode(std::string_view interface, const CanFrame& frame)
{
    receiveFromBus(busOf(interface), nullptr, toKernel(frame));
}

void CanNetwork::sendFromNodeAt(Clock::TimePoint when, std::string_view interface, const CanFrame& frame,
                                std::optional<Clock::Duration> period)
{
    const std::size_t bus = busOf(interface);
    m_kernel.scheduler().at(when, [this, when, bus, frame, period, name = std::string(interface)] {
        receiveFromBus(bus, nullptr, toKernel(frame));
        if (!period)
        {
            return;
        }
        // Periods that passed while nobody called the rack are made up, as
        // many as a socket can hold; older ones are skipped.
        auto next = when + *period;
        const auto late = m_kernel.now() - next;
        if (late > *period * static_cast<long>(kReceiveQueue))
        {
            next += *period * (late / *period - static_cast<long>(kReceiveQueue));
        }
        sendFromNodeAt(next, name, frame, period);
    });
}

OpenResult CanSocketFamily::socket(int type, int protocol)
{
    const int kind = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Of the CAN protocols only raw sockets are modelled.
    if (protocol != CAN_RAW)
    {
        return OpenResult::failed(protocol < 0 || protocol >= CAN_NPROTO ? EINVAL : EPROTONOSUPPORT);
    }
    if (kind != SOCK_RAW)
    {
        return OpenResult::failed(EPROTOTYPE);
    }
    m_network.kernel().trace().add("can socket");
    const int flags = O_RDWR | ((type & SOCK_NONBLOCK) != 0 ? O_NONBLOCK : 0) | ((type & SOCK_CLOEXEC) != 0 ? O_CLOEXEC : 0);
    return {std::make_unique<CanRawSocket>(flags, m_network)};
}

}  // namespace nimbosim
