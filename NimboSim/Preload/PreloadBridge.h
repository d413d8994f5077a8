// The preloaded library's way into the rack. The C library's entry points
// (Interpose*.cpp) are built with the system's own file-offset types, which
// on armhf differ from the rack's 64-bit ones, so this interface holds only
// types of one size everywhere: every offset is 64 bits.
//
// Each call returns as the C library does: the result, or -1 with errno.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimborack
{

// True while this thread runs the rack's own code (its eventfds, its waits,
// its rack-file and trace writes): those calls belong to the system.
bool insideRack();

// The absolute, lexically normalised form of path (relative to dirFd, or to
// the working directory for AT_FDCWD) when it names a file the rack serves.
bool rackPathOf(int dirFd, const char* path, std::string& absolute);
bool isRackFd(int fd);
// Any rack descriptor among the first count entries.
bool anyRackFd(const pollfd* fds, nfds_t count);
// Whether the rack has been bound in this process (nothing of it exists
// before a program first touches one of its files).
bool rackBound();

int rackOpen(const std::string& path, int flags, unsigned mode);
int rackClose(int fd);
// dup2 and dup3 of a rack descriptor, or of a real one onto a rack number.
int rackDup2(int fd, int target);
int rackDup3(int fd, int target, int flags);
ssize_t rackRead(int fd, void* buffer, std::size_t count);
ssize_t rackWrite(int fd, const void* data, std::size_t count);
int rackIoctl(int fd, unsigned long request, void* arg);
std::int64_t rackLseek(int fd, std::int64_t offset, int whence);
// Rack and real descriptors alike; negative timeoutMs waits for ever.
int rackPoll(pollfd* fds, nfds_t count, int timeoutMs);
void* rackMmap(void* address, std::size_t length, int prot, int flags, int fd, std::int64_t offset);
int rackMunmap(void* address, std::size_t length);
int rackSocket(int domain, int type, int protocol);
int rackBind(int fd, const sockaddr* address, socklen_t length);
int rackSetsockopt(int fd, int level, int name, const void* value, socklen_t length);
int rackGetsockopt(int fd, int level, int name, void* value, socklen_t* length);
// F_DUPFD and F_DUPFD_CLOEXEC give a rack descriptor (dup is F_DUPFD 0).
int rackFcntl(int fd, int cmd, int arg);
int rackTcgetattr(int fd, termios* attributes);
int rackTcsetattr(int fd, int actions, const termios* attributes);
// The CAN interface a socket is bound to (0: all, or not bound).
int rackBoundInterface(int fd);
// The index of a CAN interface of the rack, or 0 with errno.
unsigned rackInterfaceIndex(const char* name);

// What stat reports of a rack file.
struct RackStat
{
    mode_t mode = 0;
    dev_t rdev = 0;
};
// 0, or -1 with errno ENOENT (no such file on the rack) or EBADF.
int rackStatPath(const std::string& path, RackStat& stat);
int rackStatFd(int fd, RackStat& stat);

}  // namespace nimborack
