// The rack's file layer: device nodes by path, open files with the
// operations a kernel offers on them, and the descriptors that name them.
#pragma once

#include "Kernel/Fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbosim
{

// An open file description of a rack device. Operations return what the
// system call returns on success, or a negated errno, as kernel file
// operations do. Each default is what Linux answers for a file that does not
// support the operation. The rack calls every operation under its lock.
class OpenFile
{
public:
    explicit OpenFile(int flags) : m_flags(flags), m_fdFlags((flags & O_CLOEXEC) != 0 ? FD_CLOEXEC : 0) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    virtual ~OpenFile() = default;

    // The flags given to open(), as F_GETFL reports them.
    int flags() const { return m_flags; }

    virtual ssize_t read(std::span<std::byte> buffer);
    virtual ssize_t write(std::span<const std::byte> data);
    virtual int ioctl(unsigned long request, void* arg);
    virtual off_t lseek(off_t offset, int whence);
    // The poll events ready now. Default: always readable and writable, as
    // for a file without a poll operation.
    virtual short pollEvents();
    // The events that may become ready later. The file keeps wake() set
    // while any of them is ready, so that poll() can wait for it in the
    // system without holding the rack's lock.
    virtual short wakeEvents() const { return 0; }
    virtual int mmap(void*& address, std::size_t length, int prot, int flags, off_t offset);
    virtual int bind(const sockaddr* address, socklen_t length);
    virtual int setsockopt(int level, int name, const void* value, socklen_t length);
    virtual int tcgetattr(termios* attributes);
    virtual int tcsetattr(int actions, const termios* attributes);
    // F_GETFL, F_SETFL (O_APPEND, O_NONBLOCK), F_GETFD and F_SETFD.
    virtual int fcntl(int cmd, int arg);
    // The descriptor is being closed.
    virtual void release() {}

protected:
    const EventFd& wake() const { return m_wake; }

private:
    friend class DescriptorTable;

    int m_flags;
    int m_fdFlags;
    EventFd m_wake;
};

// What opening a node gives: a file, or a negated errno.
struct OpenResult
{
    std::unique_ptr<OpenFile> file;
    int error = 0;

    static OpenResult failed(int errnoValue) { return {nullptr, -errnoValue}; }
};

// A file-system entry of the rack (/dev/i2c-1, /proc/cpuinfo, ...).
class DeviceNode
{
public:
    DeviceNode() = default;
    DeviceNode(const DeviceNode&) = delete;
    DeviceNode& operator=(const DeviceNode&) = delete;
    virtual ~DeviceNode() = default;

    virtual OpenResult open(int flags) = 0;
};

class DeviceRegistry
{
public:
    // Replaces a node already at the path.
    void add(std::string path, std::unique_ptr<DeviceNode> node);
    void remove(std::string_view path);
    DeviceNode* find(std::string_view path) const;

private:
    std::map<std::string, std::unique_ptr<DeviceNode>, std::less<>> m_nodes;
};

// Descriptors of open rack files. Each is the number of a real eventfd owned
// by the file, so rack descriptors never collide with the process's real
// ones and poll() can wait on them.
class DescriptorTable
{
public:
    // Returns the new descriptor, or a negated errno.
    int install(std::unique_ptr<OpenFile> file);
    OpenFile* find(int fd) const;
    // Forgets the descriptor; the caller releases the file.
    std::unique_ptr<OpenFile> remove(int fd);
    std::vector<std::unique_ptr<OpenFile>> removeAll();
    std::size_t size() const { return m_files.size(); }

private:
    std::map<int, std::unique_ptr<OpenFile>> m_files;
};

}  // namespace nimbosim
