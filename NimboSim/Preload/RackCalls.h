// The rack's system calls as the preloaded library makes them: on the kernel
// of a rack in this process, or on a rack another process serves to several
// programs (ServedRack.h). Each returns its result or a negated errno, as
// the rack's kernel does; descriptors are the program's own numbers.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace nimborack
{

class RackCalls
{
public:
    virtual ~RackCalls() = default;

    virtual int open(std::string_view path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int dup2(int fd, int target) = 0;
    virtual int dup3(int fd, int target, int flags) = 0;
    // mayWait: the file is one whose read can wait for data (a socket, a
    // serial port), so that a rack elsewhere lets a signal end the wait.
    virtual ssize_t read(int fd, std::span<std::byte> buffer, bool mayWait) = 0;
    virtual ssize_t write(int fd, std::span<const std::byte> data) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual std::int64_t lseek(int fd, std::int64_t offset, int whence) = 0;
    // Rack and real descriptors alike.
    virtual int poll(std::span<pollfd> fds, int timeoutMs) = 0;
    virtual int mmap(int fd, void*& address, std::size_t length, int prot, int flags, std::int64_t offset) = 0;
    // Mappings that are not the rack's go to the system.
    virtual int munmap(void* address, std::size_t length) = 0;
    virtual int socket(int domain, int type, int protocol) = 0;
    virtual int bind(int fd, const sockaddr* address, socklen_t length) = 0;
    virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t length) = 0;
    virtual int getsockname(int fd, sockaddr* address, socklen_t* length) = 0;
    virtual int fcntl(int fd, int cmd, int arg) = 0;
    virtual int tcgetattr(int fd, termios* attributes) = 0;
    virtual int tcsetattr(int fd, int actions, const termios* attributes) = 0;
    virtual bool serves(std::string_view path) = 0;
};

}  // namespace nimborack
