// The one seam between the board library and the system.
//
// Every access to a device or device-like file (I2C, SPI, GPIO memory, sysfs
// GPIO, serial ports, CAN sockets, /proc/cpuinfo) goes through these calls.
// They mirror the C library calls one for one: same arguments, same kernel
// structures, -1 and errno on failure. Loads and stores to mapped device
// registers go through it too, as one 32-bit read or write each, in the
// manner of the kernel's readl/writel. The Linux implementation forwards to
// the C library (and makes plain volatile accesses); the virtual rack
// installs its own table at start-up.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <termios.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

struct NimboOsOps_t
{
    int (*pOpen)(const char* pPath, int flags, mode_t mode);
    int (*pClose)(int fd);
    ssize_t (*pRead)(int fd, void* pBuf, size_t count);
    ssize_t (*pWrite)(int fd, const void* pBuf, size_t count);
    int (*pIoctl)(int fd, unsigned long request, void* pArg);
    off_t (*pLseek)(int fd, off_t offset, int whence);
    int (*pPoll)(struct pollfd* pFds, nfds_t numFds, int timeoutMs);
    void* (*pMmap)(void* pAddr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*pMunmap)(void* pAddr, size_t length);
    int (*pSocket)(int domain, int type, int protocol);
    int (*pBind)(int fd, const struct sockaddr* pAddr, socklen_t addrLen);
    int (*pSetsockopt)(int fd, int level, int optName, const void* pOptVal, socklen_t optLen);
    int (*pFcntl)(int fd, int cmd, int arg);
    int (*pTcgetattr)(int fd, struct termios* pTermios);
    int (*pTcsetattr)(int fd, int optActions, const struct termios* pTermios);
    uint32_t (*pRegRead)(const volatile uint32_t* pReg);
    void (*pRegWrite)(volatile uint32_t* pReg, uint32_t value);
};

// The table that forwards to the C library.
const NimboOsOps_t* NimboOsLinuxOps();

// Selects the implementation used by every call below; null selects Linux.
// Called once at start-up, before any device is touched.
void NimboOsUse(const NimboOsOps_t* pOps);

int NimboOsOpen(const char* pPath, int flags, mode_t mode = 0);
int NimboOsClose(int fd);
ssize_t NimboOsRead(int fd, void* pBuf, size_t count);
ssize_t NimboOsWrite(int fd, const void* pBuf, size_t count);
// pArg is what the request takes: a pointer to its structure, or for requests
// that take a value (I2C_SLAVE, I2C_TENBIT, ...) the value, see NimboOsIoctlValue.
int NimboOsIoctl(int fd, unsigned long request, void* pArg);
off_t NimboOsLseek(int fd, off_t offset, int whence);
int NimboOsPoll(struct pollfd* pFds, nfds_t numFds, int timeoutMs);
void* NimboOsMmap(void* pAddr, size_t length, int prot, int flags, int fd, off_t offset);
int NimboOsMunmap(void* pAddr, size_t length);
int NimboOsSocket(int domain, int type, int protocol);
int NimboOsBind(int fd, const struct sockaddr* pAddr, socklen_t addrLen);
int NimboOsSetsockopt(int fd, int level, int optName, const void* pOptVal, socklen_t optLen);
int NimboOsFcntl(int fd, int cmd, int arg);
int NimboOsTcgetattr(int fd, struct termios* pTermios);
int NimboOsTcsetattr(int fd, int optActions, const struct termios* pTermios);
// One 32-bit load or store of a register in memory mapped with NimboOsMmap.
uint32_t NimboOsRegRead(const volatile uint32_t* pReg);
void NimboOsRegWrite(volatile uint32_t* pReg, uint32_t value);

// An ioctl whose argument is a plain value, passed in the argument register as
// the kernel expects it.
inline int NimboOsIoctlValue(int fd, unsigned long request, unsigned long value)
{
    return NimboOsIoctl(fd, request, reinterpret_cast<void*>(static_cast<uintptr_t>(value)));
}

// Closes the descriptor a control record holds, if it holds one, and marks it
// closed (-1): 0, or the errno of a failing close.
inline int NimboOsCloseHandle(int* pHandle)
{
    if (*pHandle < 0)
    {
        return 0;
    }
    const int result = NimboOsClose(*pHandle);
    const int error = errno;
    *pHandle = -1;
    return result < 0 ? error : 0;
}
