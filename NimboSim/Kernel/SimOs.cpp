/*
 * Puts a kernel object behind a C table of system calls. A binding publishes the kernel in one
 * process-wide pointer and installs the table; the table's functions then check what they must,
 * load that pointer and let kernelResult turn a negated errno into -1 with errno. Anonymous
 * mappings skip the kernel and go straight to the system. When the binding ends, a second table
 * that needs no kernel takes over.
 */
#include "Kernel/SimOs.h"

#include "Kernel/Kernel.h"
#include "Kernel/KernelCall.h"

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
std::atomic<Kernel*> gBoundKernel{nullptr};

int failWith(int error)
{
    errno = error;
    return -1;
}

// Runs a call on the bound kernel (kernelResult).
template <typename T, typename Call>
T onKernel(Call call)
{
    // The acquire pairs with the exchange in SeamBinding's constructor, so a thread that sees the
    // pointer also sees the kernel as it stood when it was bound.
    Kernel* kernel = gBoundKernel.load(std::memory_order_acquire);
    if (kernel == nullptr)
    {
        return static_cast<T>(failWith(ENODEV));
    }
    return kernelResult<T>(*kernel, call);
}

int simOpen(const char* pPath, int flags, mode_t)
{
    // Tested here because the kernel takes a string_view, and building one from a null pointer is
    // undefined. The mode argument is dropped, as Kernel::open has no use for it.
    if (pPath == nullptr)
    {
        return failWith(EFAULT);
    }
    return onKernel<int>([&](Kernel& k) { return k.open(pPath, flags); });
}

int simClose(int fd)
{
    return onKernel<int>([&](Kernel& k) { return k.close(fd); });
}

ssize_t simRead(int fd, void* pBuf, size_t count)
{
    // A null buffer is refused only when bytes are wanted; with a count of 0 it becomes an empty
    // span and the kernel still decides the result, for example for a bad descriptor.
    if (pBuf == nullptr && count > 0)
    {
        return failWith(EFAULT);
    }
    return onKernel<ssize_t>([&](Kernel& k) { return k.read(fd, std::span(static_cast<std::byte*>(pBuf), count)); });
}

ssize_t simWrite(int fd, const void* pBuf, size_t count)
{
    if (pBuf == nullptr && count > 0)
    {
        return failWith(EFAULT);
    }
    return onKernel<ssize_t>(
        [&](Kernel& k) { return k.write(fd, std::span(static_cast<const std::byte*>(pBuf), count)); });
}

int simIoctl(int fd, unsigned long request, void* pArg)
{
    return onKernel<int>([&](Kernel& k) { return k.ioctl(fd, request, pArg); });
}

off_t simLseek(int fd, off_t offset, int whence)
{
    return onKernel<off_t>([&](Kernel& k) { return k.lseek(fd, offset, whence); });
}

int simPoll(struct pollfd* pFds, nfds_t numFds, int timeoutMs)
{
    if (pFds == nullptr && numFds > 0)
    {
        return failWith(EFAULT);
    }
    return onKernel<int>([&](Kernel& k) { return k.poll(std::span(pFds, numFds), timeoutMs); });
}

void* simMmap(void* pAddr, size_t length, int prot, int flags, int fd, off_t offset)
{
    // Anonymous memory is the system's business.
    if ((flags & MAP_ANONYMOUS) != 0)
    {
        return ::mmap(pAddr, length, prot, flags, fd, offset);
    }
    // The address comes back through this variable and the int carries only success or a negated
    // errno, because a pointer would not fit an int. On failure the variable may still hold the
    // caller's hint, so the result alone decides what is returned.
    void* address = pAddr;
    const int result = onKernel<int>([&](Kernel& k) { return k.mmap(fd, address, length, prot, flags, offset); });
    return result < 0 ? MAP_FAILED : address;
}

int simMunmap(void* pAddr, size_t length)
{
    return onKernel<int>([&](Kernel& k) { return k.munmap(pAddr, length); });
}

int simSocket(int domain, int type, int protocol)
{
    return onKernel<int>([&](Kernel& k) { return k.socket(domain, type, protocol); });
}

int simBind(int fd, const struct sockaddr* pAddr, socklen_t addrLen)
{
    return onKernel<int>([&](Kernel& k) { return k.bind(fd, pAddr, addrLen); });
}

int simSetsockopt(int fd, int level, int optName, const void* pOptVal, socklen_t optLen)
{
    return onKernel<int>([&](Kernel& k) { return k.setsockopt(fd, level, optName, pOptVal, optLen); });
}

int simFcntl(int fd, int cmd, int arg)
{
    return onKernel<int>([&](Kernel& k) { return k.fcntl(fd, cmd, arg); });
}

int simTcgetattr(int fd, struct termios* pTermios)
{
    return onKernel<int>([&](Kernel& k) { return k.tcgetattr(fd, pTermios); });
}

int simTcsetattr(int fd, int optActions, const struct termios* pTermios)
{
    return onKernel<int>([&](Kernel& k) { return k.tcsetattr(fd, optActions, pTermios); });
}

uint32_t simRegRead(const volatile uint32_t* pReg)
{
    // The value travels as 64 bits so that no register content looks like a negated errno:
    // 0xFFFFFFFB stays 4294967291, where a 32-bit int would make it -5 and kernelResult would
    // report an error. Only a failed call is negative, and it reads as all ones.
    constexpr std::int64_t kNoAnswer = 0xFFFFFFFF;
    const auto value = onKernel<std::int64_t>([&](Kernel& k) { return std::int64_t{k.regRead(pReg)}; });
    return static_cast<uint32_t>(value < 0 ? kNoAnswer : value);
}

void simRegWrite(volatile uint32_t* pReg, uint32_t value)
{
    // The seam's write returns nothing, so the 0 merely gives kernelResult a success to pass on; a
    // failure shows in errno alone.
    onKernel<int>([&](Kernel& k) {
        k.regWrite(pReg, value);
        return 0;
    });
}

// The entries are matched to the table's members by position. The compiler catches many mix-ups by
// type, but not all: simSocket and simFcntl both take three ints and return int, so swapping them
// would still build. The same holds for kUnboundOps.
constexpr NimboOsOps_t kSimOps = {
    simOpen,   simClose,  simRead, simWrite,      simIoctl, simLseek,     simPoll,      simMmap,    simMunmap,
    simSocket, simBind,   simSetsockopt, simFcntl, simTcgetattr, simTcsetattr, simRegRead, simRegWrite,
};

// --- After the binding: every call fails ---
int unboundOpen(const char*, int, mode_t) { return failWith(ENODEV); }
int unboundFd(int) { return failWith(ENODEV); }
ssize_t unboundRead(int, void*, size_t) { return failWith(ENODEV); }
ssize_t unboundWrite(int, const void*, size_t) { return failWith(ENODEV); }
int unboundIoctl(int, unsigned long, void*) { return failWith(ENODEV); }
off_t unboundLseek(int, off_t, int) { return failWith(ENODEV); }
int unboundPoll(struct pollfd*, nfds_t, int) { return failWith(ENODEV); }
void* unboundMmap(void*, size_t, int, int, int, off_t)
{
    errno = ENODEV;
    return MAP_FAILED;
}
int unboundMunmap(void*, size_t) { return failWith(ENODEV); }
int unboundSocket(int, int, int) { return failWith(ENODEV); }
int unboundBind(int, const struct sockaddr*, socklen_t) { return failWith(ENODEV); }
int unboundSetsockopt(int, int, int, const void*, socklen_t) { return failWith(ENODEV); }
int unboundFcntl(int, int, int) { return failWith(ENODEV); }
int unboundTcgetattr(int, struct termios*) { return failWith(ENODEV); }
int unboundTcsetattr(int, int, const struct termios*) { return failWith(ENODEV); }
uint32_t unboundRegRead(const volatile uint32_t*) { return 0xFFFFFFFF; }
void unboundRegWrite(volatile uint32_t*, uint32_t) {}

constexpr NimboOsOps_t kUnboundOps = {
    unboundOpen,     unboundFd,         unboundRead,  unboundWrite,     unboundIoctl,     unboundLseek,
    unboundPoll,     unboundMmap,       unboundMunmap, unboundSocket,   unboundBind,      unboundSetsockopt,
    unboundFcntl,    unboundTcgetattr,  unboundTcsetattr, unboundRegRead, unboundRegWrite,
};
}  // namespace

const NimboOsOps_t& simOsOps() { return kSimOps; }

const NimboOsOps_t& unboundOsOps() { return kUnboundOps; }

SeamBinding::SeamBinding(Kernel& kernel)
{
    Kernel* expected = nullptr;
    // Claims the pointer only if it is null, in one atomic step, so of two bindings made at once
    // just one succeeds. The loser throws before touching the table, and since its destructor then
    // never runs, the active binding stays in place.
    if (!gBoundKernel.compare_exchange_strong(expected, &kernel, std::memory_order_acq_rel))
    {
        throw std::logic_error("a rack is already bound to the seam");
    }
    // Installed only after the pointer is set, so that calls through this table find a kernel.
    NimboOsUse(&kSimOps);
}

SeamBinding::~SeamBinding()
{
    // The reverse of the constructor's order: new calls are turned to the failing table before the
    // pointer is cleared. A call that still enters through the old table afterwards loads null and
    // fails with ENODEV.
    NimboOsUse(&kUnboundOps);
    gBoundKernel.store(nullptr, std::memory_order_release);
}

}  // namespace nimbosim
