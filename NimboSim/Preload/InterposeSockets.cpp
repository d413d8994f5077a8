// The C library's socket calls: PF_CAN sockets are the rack's (the CAN
// interfaces of its BERYLs), every other family the system's.
#include "PreloadBridge.h"
#include "RealLibc.h"

#include <linux/can.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

using namespace nimborack;

namespace
{
// Sets errno and returns -1, so that a call refused here fails in the way a system call does.
int failWith(int error)
{
    errno = error;
    return -1;
}

// The address a received frame came from: the interface the socket is
// bound to (0 for a socket of every interface, which the rack does not
// tell apart).
void fillSource(int fd, sockaddr* address, socklen_t* length)
{
    // A caller that does not want the sender passes null, and neither the address nor the length
    // is then touched.
    if (address == nullptr || length == nullptr)
    {
        return;
    }
    // Zeroed first, so that the fields not set below reach the caller as 0.
    sockaddr_can source{};
    source.can_family = AF_CAN;
    source.can_ifindex = rackBoundInterface(fd);
    // Copies no more than the caller has room for but then reports the full size, as the kernel
    // does: with room for 8 bytes the first 8 are written, and the larger length tells the caller
    // that the address was cut.
    std::memcpy(address, &source, std::min<std::size_t>(*length, sizeof source));
    *length = sizeof source;
}

// The receive behind recv(), recvfrom() and recvmsg(). rackRead has no flags, so the two that
// matter are dealt with before it: peeking is refused, as a read takes the frame, and MSG_DONTWAIT
// becomes a look beforehand. Other flags are not looked at.
ssize_t receive(int fd, void* buffer, size_t length, int flags)
{
    if ((flags & MSG_PEEK) != 0)
    {
        return failWith(EOPNOTSUPP);
    }
    if ((flags & MSG_DONTWAIT) != 0)
    {
        // A poll with a timeout of 0 returns at once: 0 means no frame is there, which becomes the
        // EAGAIN a caller of MSG_DONTWAIT expects.
        pollfd ready{fd, POLLIN, 0};
        const int result = rackPoll(&ready, 1, 0);
        if (result < 0)
        {
            return -1;
        }
        if (result == 0)
        {
            return failWith(EAGAIN);
        }
    }
    return rackRead(fd, buffer, length);
}

// Reads one frame into a buffer as large as all the parts together and then deals it out in order,
// since a read for each part would take a new frame each time.
ssize_t receiveMessage(int fd, msghdr* message, int flags)
{
    if (message == nullptr)
    {
        return failWith(EFAULT);
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < message->msg_iovlen; ++i)
    {
        total += message->msg_iov[i].iov_len;
    }
    std::vector<char> data(total);
    const ssize_t got = receive(fd, data.data(), total, flags);
    // Tested before the sizes are compared, as -1 cast to size_t would be huge. The message stays
    // as the caller filled it.
    if (got < 0)
    {
        return got;
    }
    std::size_t placed = 0;
    for (std::size_t i = 0; i < message->msg_iovlen && placed < static_cast<std::size_t>(got); ++i)
    {
        // The smaller of the part's room and what is left: a 16-byte can_frame into parts of 8 and
        // 64 puts 8 bytes in each.
        const std::size_t part = std::min(message->msg_iov[i].iov_len, static_cast<std::size_t>(got) - placed);
        std::memcpy(message->msg_iov[i].iov_base, data.data() + placed, part);
        placed += part;
    }
    // msg_namelen holds the room for the address on entry and the address's size on return, just
    // like recvfrom()'s length, so the same function serves both.
    fillSource(fd, static_cast<sockaddr*>(message->msg_name), &message->msg_namelen);
    message->msg_controllen = 0;  // no time stamps: the rack keeps none
    message->msg_flags = 0;
    return got;
}

// Joins the parts before writing, so that a frame whose header and data lie apart goes out as one
// frame. The message's address and control data are not used.
ssize_t sendMessage(int fd, const msghdr* message)
{
    if (message == nullptr)
    {
        return failWith(EFAULT);
    }
    std::vector<char> data;
    for (std::size_t i = 0; i < message->msg_iovlen; ++i)
    {
        const auto* base = static_cast<const char*>(message->msg_iov[i].iov_base);
        data.insert(data.end(), base, base + message->msg_iov[i].iov_len);
    }
    return rackWrite(fd, data.data(), data.size());
}

// Compares only the beginning: "can0" is the rack's, while "vcan0" and a null name go to the
// system.
bool isCanName(const char* name) { return name != nullptr && std::string_view(name).starts_with("can"); }
}  // namespace

extern "C" {

int socket(int domain, int type, int protocol)
{
    // A new socket has no descriptor to judge by, so the family decides. From inside the rack even
    // a PF_CAN socket comes from the system. The later calls need only ask isRackFd.
    if (domain == PF_CAN && !insideRack())
    {
        return rackSocket(domain, type, protocol);
    }
    return NIMBO_REAL(decltype(&::socket), socket)(domain, type, protocol);
}

int bind(int fd, const sockaddr* address, socklen_t length)
{
    if (isRackFd(fd))
    {
        return rackBind(fd, address, length);
    }
    return NIMBO_REAL(decltype(&::bind), bind)(fd, address, length);
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    if (isRackFd(fd))
    {
        return rackSetsockopt(fd, level, name, value, length);
    }
    return NIMBO_REAL(decltype(&::setsockopt), setsockopt)(fd, level, name, value, length);
}

int getsockopt(int fd, int level, int name, void* value, socklen_t* length)
{
    if (isRackFd(fd))
    {
        return rackGetsockopt(fd, level, name, value, length);
    }
    return NIMBO_REAL(decltype(&::getsockopt), getsockopt)(fd, level, name, value, length);
}

ssize_t recv(int fd, void* buffer, size_t length, int flags)
{
    if (isRackFd(fd))
    {
        return receive(fd, buffer, length, flags);
    }
    return NIMBO_REAL(decltype(&::recv), recv)(fd, buffer, length, flags);
}

ssize_t __recv_chk(int fd, void* buffer, size_t length, size_t bufferSize, int flags)
{
    if (isRackFd(fd))
    {
        // The buffer's real size is known here, so a longer length fails with EFAULT before a
        // frame is taken.
        return length > bufferSize ? failWith(EFAULT) : receive(fd, buffer, length, flags);
    }
    using RecvChkFn = ssize_t (*)(int, void*, size_t, size_t, int);
    return NIMBO_REAL(RecvChkFn, __recv_chk)(fd, buffer, length, bufferSize, flags);
}

ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* address, socklen_t* addressLength)
{
    if (isRackFd(fd))
    {
        const ssize_t got = receive(fd, buffer, length, flags);
        // The address is filled in only for a read that succeeded; after a failure the caller's
        // address and length are unchanged.
        if (got >= 0)
        {
            fillSource(fd, address, addressLength);
        }
        return got;
    }
    return NIMBO_REAL(decltype(&::recvfrom), recvfrom)(fd, buffer, length, flags, address, addressLength);
}

ssize_t __recvfrom_chk(int fd, void* buffer, size_t length, size_t bufferSize, int flags, sockaddr* address,
                       socklen_t* addressLength)
{
    if (isRackFd(fd))
    {
        // Goes through this file's own recvfrom(), which finds the rack descriptor again and fills
        // in the address.
        return length > bufferSize ? failWith(EFAULT) : recvfrom(fd, buffer, length, flags, address, addressLength);
    }
    using RecvfromChkFn = ssize_t (*)(int, void*, size_t, size_t, int, sockaddr*, socklen_t*);
    return NIMBO_REAL(RecvfromChkFn, __recvfrom_chk)(fd, buffer, length, bufferSize, flags, address, addressLength);
}

ssize_t recvmsg(int fd, msghdr* message, int flags)
{
    if (isRackFd(fd))
    {
        return receiveMessage(fd, message, flags);
    }
    return NIMBO_REAL(decltype(&::recvmsg), recvmsg)(fd, message, flags);
}

// A frame goes out on the interface the socket is bound to; a destination
// address is not looked at.
ssize_t send(int fd, const void* data, size_t length, int flags)
{
    // The flags are not passed on, as rackWrite has no place for them; sendto() and sendmsg() do
    // the same.
    if (isRackFd(fd))
    {
        return rackWrite(fd, data, length);
    }
    return NIMBO_REAL(decltype(&::send), send)(fd, data, length, flags);
}

ssize_t sendto(int fd, const void* data, size_t length, int flags, const sockaddr* address, socklen_t addressLength)
{
    if (isRackFd(fd))
    {
        return rackWrite(fd, data, length);
    }
    return NIMBO_REAL(decltype(&::sendto), sendto)(fd, data, length, flags, address, addressLength);
}

ssize_t sendmsg(int fd, const msghdr* message, int flags)
{
    if (isRackFd(fd))
    {
        return sendMessage(fd, message);
    }
    return NIMBO_REAL(decltype(&::sendmsg), sendmsg)(fd, message, flags);
}

// The rack's CAN interfaces are "can0", "can1", ...: their names are the
// rack's, whatever interfaces the machine has.
unsigned if_nametoindex(const char* name)
{
    // Names are judged like families in socket(): by the text alone, and only for calls from
    // outside the rack.
    if (isCanName(name) && !insideRack())
    {
        return rackInterfaceIndex(name);
    }
    return NIMBO_REAL(decltype(&::if_nametoindex), if_nametoindex)(name);
}

#if defined(__arm__)
// The names a 32-bit ARM program built with 64-bit time calls instead. The rack's side is the same
// as for the plain names, as it writes no time stamps into a message.
ssize_t __recvmsg64(int fd, msghdr* message, int flags)
{
    if (isRackFd(fd))
    {
        return receiveMessage(fd, message, flags);
    }
    using RecvmsgFn = ssize_t (*)(int, msghdr*, int);
    return NIMBO_REAL(RecvmsgFn, __recvmsg64)(fd, message, flags);
}

ssize_t __sendmsg64(int fd, const msghdr* message, int flags)
{
    if (isRackFd(fd))
    {
        return sendMessage(fd, message);
    }
    using SendmsgFn = ssize_t (*)(int, const msghdr*, int);
    return NIMBO_REAL(SendmsgFn, __sendmsg64)(fd, message, flags);
}

int __setsockopt64(int fd, int level, int name, const void* value, socklen_t length)
{
    if (isRackFd(fd))
    {
        return rackSetsockopt(fd, level, name, value, length);
    }
    // The parameters are those of setsockopt(), so its type is borrowed; the function called is
    // still the one with the 64-bit name, which keeps the caller's time layout.
    return NIMBO_REAL(decltype(&::setsockopt), __setsockopt64)(fd, level, name, value, length);
}

int __getsockopt64(int fd, int level, int name, void* value, socklen_t* length)
{
    if (isRackFd(fd))
    {
        return rackGetsockopt(fd, level, name, value, length);
    }
    return NIMBO_REAL(decltype(&::getsockopt), __getsockopt64)(fd, level, name, value, length);
}
#endif

}  // extern "C"
