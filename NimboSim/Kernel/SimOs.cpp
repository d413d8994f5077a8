#include "Kernel/SimOs.h"

#include "Rack.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <span>
#include <stdexcept>

namespace nimbosim
{
namespace
{
// Constant-initialised, so that a binding made during static initialisation
// of another file finds it ready.
std::atomic<Rack*> gBoundRack{nullptr};

// The rack, or null with errno set.
Rack* boundRack()
{
    Rack* rack = gBoundRack.load(std::memory_order_acquire);
    if (rack == nullptr)
    {
        errno = ENODEV;
    }
    return rack;
}

// The C library's convention: -1 and errno for a negated errno.
template <typename T>
T toLibc(T result)
{
    if (result < 0)
    {
        errno = static_cast<int>(-result);
        return -1;
    }
    return result;
}

int failWith(int error)
{
    errno = error;
    return -1;
}

int simOpen(const char* pPath, int flags, mode_t)
{
    Rack* rack = boundRack();
    if (rack == nullptr)
    {
        return -1;
    }
    return pPath == nullptr ? failWith(EFAULT) : toLibc(rack->open(pPath, flags));
}

int simClose(int fd)
{
    Rack* rack = boundRack();
    return rack == nullptr ? -1 : toLibc(rack->close(fd));
}

ssize_t simRead(int fd, void* pBuf, size_t count)
{
    Rack* rack = boundRack();
    if (rack == nullptr)
    {
        return -1;
    }
    if (pBuf == nullptr && count > 0)
    {
        return failWith(EFAULT);
    }
    return toLibc(rack->read(fd, std::span(static_cast<std::byte*>(pBuf), count)));
}

ssize_t simWrite(int fd, const void* pBuf, size_t count)
{
    Rack* rack = boundRack();
    if (rack == nullptr)
    {
        return -1;
    }
    if (pBuf == nullptr && count > 0)
    {
        return failWith(EFAULT);
    }
    return toLibc(rack->write(fd, std::span(static_cast<const std::byte*>(pBuf), count)));
}

int simIoctl(int fd, unsigned long request, void* pArg)
{
    Rack* rack = boundRack();
    return rack == nullptr ? -1 : toLibc(rack->ioctl(fd, request, pArg));
}

off_t simLseek(int fd, off_t offset, int whence)
{
    Rack* rack = boundRack();
    return rack == nullptr ? -1 : toLibc(rack->lseek(fd, offset, whence));
}

int simPoll(struct pollfd* pFds, nfds_t numFds, int timeoutMs)
{
    Rack* rack = boundRack();
    if (rack == nullptr)
    {
        return -1;
    }
    if (pFds == nullptr && numFds > 0)
    {
        return failWith(EFAULT);
    }
    return toLibc(rack->poll(std::span(pFds, numFds), timeoutMs));
}

void* simMmap(void* pAddr, size_t length, int prot, int flags, int fd, off_t offset)
{
    // Anonymous memory is the system's business.
    if ((flags & MAP_ANONYMOUS) != 0)
    {
        return ::mmap(pAddr, length, prot, flags, fd, offset);
    }
    void* const kFailed = MAP_FAILED;
    Rack* rack = boundRack();
    if (rack == nullptr)
    {
        return kFailed;
    }
    void* address = pAddr;
    const int result = rack->mmap(fd, address, length, prot, flags, offset);
    if (result < 0)
    {
        errno = -result;
        return kFailed;
    }
    return address;
}

// Rack mappings are ordinary memory of the process, so the system unmaps
// them.
int simMunmap(void* pAddr, size_t length) { return ::munmap(pAddr, length); }

int simSocket(int domain, int type, int protocol)
{
    Rack* rack = boundRack();
    return rack == nullptr ? -1 : toLibc(rack->socket(domain, type, protocol));
}

int simBind(int fd, const struct sockaddr* pAddr, socklen_t addrLen)
{
    Rack* rack = boundRack();
    return rack == nullptr ? -1 : toLibc(rack->bind(fd, pAddr, addrLen));
}

int simSetsockopt(int fd, int level, int optName, const void* pOptVal, socklen_t optLen)
{
    Rack* rack = boundRack();
    return rack == nullptr ? -1 : toLibc(rack->setsockopt(fd, level, optName, pOptVal, optLen));
}

int simFcntl(int fd, int cmd, int arg)
{
    Rack* rack = boundRack();
    return rack == nullptr ? -1 : toLibc(rack->fcntl(fd, cmd, arg));
}

int simTcgetattr(int fd, struct termios* pTermios)
{
    Rack* rack = boundRack();
    return rack == nullptr ? -1 : toLibc(rack->tcgetattr(fd, pTermios));
}

int simTcsetattr(int fd, int optActions, const struct termios* pTermios)
{
    Rack* rack = boundRack();
    return rack == nullptr ? -1 : toLibc(rack->tcsetattr(fd, optActions, pTermios));
}

constexpr NimboOsOps_t kSimOps = {
    simOpen,  simClose,  simRead, simWrite,      simIoctl, simLseek,     simPoll,      simMmap,
    simMunmap, simSocket, simBind, simSetsockopt, simFcntl, simTcgetattr, simTcsetattr,
};
}  // namespace

const NimboOsOps_t& simOsOps() { return kSimOps; }

SeamBinding::SeamBinding(Rack& rack)
{
    Rack* expected = nullptr;
    if (!gBoundRack.compare_exchange_strong(expected, &rack, std::memory_order_acq_rel))
    {
        throw std::logic_error("a rack is already bound to the seam");
    }
    NimboOsUse(&kSimOps);
}

SeamBinding::~SeamBinding()
{
    NimboOsUse(nullptr);
    gBoundRack.store(nullptr, std::memory_order_release);
}

}  // namespace nimbosim
