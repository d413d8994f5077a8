#include "NimboOs.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace
{
int linuxOpen(const char* pPath, int flags, mode_t mode) { return ::open(pPath, flags, mode); }
int linuxClose(int fd) { return ::close(fd); }
ssize_t linuxRead(int fd, void* pBuf, size_t count) { return ::read(fd, pBuf, count); }
ssize_t linuxWrite(int fd, const void* pBuf, size_t count) { return ::write(fd, pBuf, count); }
int linuxIoctl(int fd, unsigned long request, void* pArg) { return ::ioctl(fd, request, pArg); }
off_t linuxLseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int linuxPoll(struct pollfd* pFds, nfds_t numFds, int timeoutMs) { return ::poll(pFds, numFds, timeoutMs); }
void* linuxMmap(void* pAddr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return ::mmap(pAddr, length, prot, flags, fd, offset);
}
int linuxMunmap(void* pAddr, size_t length) { return ::munmap(pAddr, length); }
int linuxSocket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
int linuxBind(int fd, const struct sockaddr* pAddr, socklen_t addrLen) { return ::bind(fd, pAddr, addrLen); }
int linuxSetsockopt(int fd, int level, int optName, const void* pOptVal, socklen_t optLen)
{
    return ::setsockopt(fd, level, optName, pOptVal, optLen);
}
int linuxFcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int linuxTcgetattr(int fd, struct termios* pTermios) { return ::tcgetattr(fd, pTermios); }
int linuxTcsetattr(int fd, int optActions, const struct termios* pTermios)
{
    return ::tcsetattr(fd, optActions, pTermios);
}

uint32_t linuxRegRead(const volatile uint32_t* pReg) { return *pReg; }
void linuxRegWrite(volatile uint32_t* pReg, uint32_t value) { *pReg = value; }

constexpr NimboOsOps_t linuxOps = {
    linuxOpen,   linuxClose,  linuxRead, linuxWrite,      linuxIoctl, linuxLseek,     linuxPoll,      linuxMmap,
    linuxMunmap, linuxSocket, linuxBind, linuxSetsockopt, linuxFcntl, linuxTcgetattr, linuxTcsetattr, linuxRegRead,
    linuxRegWrite,
};

// Read by the interrupt and timer threads as well; set once before they start.
std::atomic<const NimboOsOps_t*> gpOps{&linuxOps};

const NimboOsOps_t& ops() { return *gpOps.load(std::memory_order_acquire); }
}  // namespace

const NimboOsOps_t* NimboOsLinuxOps() { return &linuxOps; }

void NimboOsUse(const NimboOsOps_t* pOps) { gpOps.store(pOps != nullptr ? pOps : &linuxOps, std::memory_order_release); }

int NimboOsOpen(const char* pPath, int flags, mode_t mode) { return ops().pOpen(pPath, flags, mode); }
int NimboOsClose(int fd) { return ops().pClose(fd); }
ssize_t NimboOsRead(int fd, void* pBuf, size_t count) { return ops().pRead(fd, pBuf, count); }
ssize_t NimboOsWrite(int fd, const void* pBuf, size_t count) { return ops().pWrite(fd, pBuf, count); }
int NimboOsIoctl(int fd, unsigned long request, void* pArg) { return ops().pIoctl(fd, request, pArg); }
off_t NimboOsLseek(int fd, off_t offset, int whence) { return ops().pLseek(fd, offset, whence); }
int NimboOsPoll(struct pollfd* pFds, nfds_t numFds, int timeoutMs) { return ops().pPoll(pFds, numFds, timeoutMs); }
void* NimboOsMmap(void* pAddr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return ops().pMmap(pAddr, length, prot, flags, fd, offset);
}
int NimboOsMunmap(void* pAddr, size_t length) { return ops().pMunmap(pAddr, length); }
int NimboOsSocket(int domain, int type, int protocol) { return ops().pSocket(domain, type, protocol); }
int NimboOsBind(int fd, const struct sockaddr* pAddr, socklen_t addrLen) { return ops().pBind(fd, pAddr, addrLen); }
int NimboOsSetsockopt(int fd, int level, int optName, const void* pOptVal, socklen_t optLen)
{
    return ops().pSetsockopt(fd, level, optName, pOptVal, optLen);
}
int NimboOsFcntl(int fd, int cmd, int arg) { return ops().pFcntl(fd, cmd, arg); }
int NimboOsTcgetattr(int fd, struct termios* pTermios) { return ops().pTcgetattr(fd, pTermios); }
int NimboOsTcsetattr(int fd, int optActions, const struct termios* pTermios)
{
    return ops().pTcsetattr(fd, optActions, pTermios);
}
uint32_t NimboOsRegRead(const volatile uint32_t* pReg) { return ops().pRegRead(pReg); }
void NimboOsRegWrite(volatile uint32_t* pReg, uint32_t value) { ops().pRegWrite(pReg, value); }
