// The rack's file layer: device nodes by path, open files with the
// operations a kernel offers on them, socket families, and the descriptors
// that name open files.
#pragma once

#include "Kernel/Clock.h"
#include "Kernel/DeviceMemory.h"
#include "Kernel/Fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <termios.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbosim
{

// What a read or write returns when it cannot go on now (-kWouldBlock).
inline constexpr int kWouldBlock = EAGAIN;

// One read or write call across its attempts. A file that cannot go on
// returns -kWouldBlock and may set a deadline; on a blocking descriptor the
// kernel then waits outside its lock until something in the rack changes or
// the deadline passes, and tries again, with `expired` set once the deadline
// has passed (the file then gives its time-out result; -kWouldBlock again
// reaches the caller as EAGAIN).
struct IoCall
{
    Clock::TimePoint started{};
    bool expired = false;
    std::optional<Clock::TimePoint> deadline{};
};

// What mmap() of a file gives: the device's registers, or a negated errno.
struct MapResult
{
    std::shared_ptr<DeviceMemory> memory;
    int error = 0;

    static MapResult failed(int errnoValue) { return {nullptr, -errnoValue}; }
};

// An open file description of a rack device. Operations return what the
// system call returns on success, or a negated errno, as kernel file
// operations do. Each default is what Linux answers for a file that does not
// support the operation. The kernel calls every operation under its lock;
// an operation never blocks.
class OpenFile
{
public:
    explicit OpenFile(int flags) : m_flags(flags) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    virtual ~OpenFile() = default;

    // The flags given to open(), as F_GETFL reports them.
    int flags() const { return m_flags; }
    bool isNonBlocking() const { return (m_flags & O_NONBLOCK) != 0; }

    virtual ssize_t read(std::span<std::byte> buffer, IoCall& call);
    virtual ssize_t write(std::span<const std::byte> data, IoCall& call);
    virtual int ioctl(unsigned long request, void* arg);
    virtual off_t lseek(off_t offset, int whence);
    // The poll events ready now. Default: always readable and writable, as
    // for a file without a poll operation.
    virtual short pollEvents();
    // A real descriptor whose input can change this file's state without a
    // call into the rack (a pseudo-terminal's other end); waits watch it too.
    virtual int systemWaitFd() const { return -1; }
    virtual MapResult mmap(std::size_t length, int prot, int flags, off_t offset);
    virtual int bind(const sockaddr* address, socklen_t length);
    virtual int setsockopt(int level, int name, const void* value, socklen_t length);
    // The socket's own address, as much of it as length allows; length
    // becomes its whole size.
    virtual int getsockname(sockaddr* address, socklen_t* length);
    virtual int tcgetattr(termios* attributes);
    virtual int tcsetattr(int actions, const termios* attributes);
    // F_GETFL and F_SETFL (O_APPEND, O_NONBLOCK): the status flags, which
    // every descriptor of the file shares.
    virtual int fcntl(int cmd, int arg);
    // The last descriptor of the file is being closed.
    virtual void release() {}

private:
    int m_flags;
};

// What opening a node gives: a file, or a negated errno.
struct OpenResult
{
    std::unique_ptr<OpenFile> file;
    int error = 0;

    static OpenResult failed(int errnoValue) { return {nullptr, -errnoValue}; }
};

// A file-system entry of the rack (/dev/i2c-1, /proc/cpuinfo, ...), or a
// tree of them under a prefix (/sys/class/gpio/...). It is given the whole
// path it was found by.
class DeviceNode
{
public:
    DeviceNode() = default;
    DeviceNode(const DeviceNode&) = delete;
    DeviceNode& operator=(const DeviceNode&) = delete;
    virtual ~DeviceNode() = default;

    virtual OpenResult open(std::string_view path, int flags) = 0;
    // Whether the path names a file of the node, as stat() sees it; a tree
    // that serves only some of its paths says which, without a trace line.
    virtual bool serves(std::string_view) const { return true; }
};

// A protocol family of socket() (AF_CAN, ...).
class SocketFamily
{
public:
    SocketFamily() = default;
    SocketFamily(const SocketFamily&) = delete;
    SocketFamily& operator=(const SocketFamily&) = delete;
    virtual ~SocketFamily() = default;

    virtual OpenResult socket(int type, int protocol) = 0;
};

class DeviceRegistry
{
public:
    // Both replace a node already at the path or prefix.
    void add(std::string path, std::unique_ptr<DeviceNode> node);
    // Serves every path that starts with prefix and has no node of its own;
    // of several prefixes the longest wins.
    void addTree(std::string prefix, std::unique_ptr<DeviceNode> node);
    void remove(std::string_view path);
    DeviceNode* find(std::string_view path) const;

private:
    std::map<std::string, std::unique_ptr<DeviceNode>, std::less<>> m_nodes;
    std::map<std::string, std::unique_ptr<DeviceNode>, std::less<>> m_trees;
};

// Descriptors of open rack files. Each is the number of a real eventfd held
// for the file, so rack descriptors never collide with the process's real
// ones while they are open. As in a kernel, several descriptors may name one
// open file (dup): they share its offset and status flags, and each has its
// own FD_CLOEXEC. A descriptor taken away hands back its file when it was
// the file's last, for the caller to release.
class DescriptorTable
{
public:
    using LastReference = std::shared_ptr<OpenFile>;

    // Returns the new descriptor, or a negated errno.
    int install(std::unique_ptr<OpenFile> file);
    OpenFile* find(int fd) const;
    // F_GETFD and F_SETFD; -EBADF for no descriptor.
    int descriptorFlags(int fd) const;
    int setDescriptorFlags(int fd, int flags);
    // Another descriptor of fd's file, the lowest free number from minimum
    // (F_DUPFD), or a negated errno.
    int duplicate(int fd, int minimum, int flags);
    // fd's file at the number target too (dup2), whatever stood there
    // closed: a rack descriptor (its file in last) or a file of the
    // process. target must differ from fd.
    int duplicateOnto(int fd, int target, int flags, LastReference& last);
    // The number has been given to a file of the process (a real dup2 onto
    // it): its rack descriptor, if any, is gone, without closing the number.
    void forget(int fd, LastReference& last);
    // Forgets the descriptor and closes its number: 0, or -EBADF.
    int remove(int fd, LastReference& last);
    // Every file, once.
    std::vector<LastReference> removeAll();
    std::size_t size() const { return m_entries.size(); }

private:
    struct Entry
    {
        std::shared_ptr<OpenFile> file;
        UniqueFd number;
        int flags = 0;  // FD_CLOEXEC
    };
    void erase(std::map<int, Entry>::iterator entry, LastReference& last);

    std::map<int, Entry> m_entries;
};

}  // namespace nimbosim
