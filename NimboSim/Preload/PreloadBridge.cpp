#include "PreloadBridge.h"

#include "Buses/CanNetwork.h"
#include "Buses/I2cDevice.h"
#include "Buses/SerialPort.h"
#include "Buses/SpiDevice.h"
#include "Host/GpioSysfs.h"
#include "Kernel/Kernel.h"
#include "Kernel/KernelCall.h"
#include "ProcessRack.h"
#include "RackCalls.h"
#include "ServedRack.h"
#include "Rack.h"
#include "Json/RackError.h"

#include <linux/can.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace nimborack
{
namespace
{
// Rack calls nest (a close saves the rack file, which writes): a depth, not
// a flag. Initial-exec TLS: the library is loaded at start-up, and the
// general model could allocate on a thread's first call.
__attribute__((tls_model("initial-exec"))) thread_local int tRackDepth = 0;

class InsideRack
{
public:
    InsideRack() { ++tRackDepth; }
    InsideRack(const InsideRack&) = delete;
    InsideRack& operator=(const InsideRack&) = delete;
    ~InsideRack() { --tRackDepth; }
};

// The files the rack serves, whether or not this rack has them: a path
// under one of these never reaches the system.
enum class Match
{
    kName,       // the path itself
    kPrefix,     // any name that begins so: /dev/i2c-1, /dev/i2c-7
    kDirectory,  // the directory and everything below it
};
struct RackPath
{
    std::string_view path;
    Match match;
};
constexpr std::array kRackPaths = {
    RackPath{nimbosim::kI2cPathPrefix, Match::kPrefix},    RackPath{nimbosim::kSpiPathPrefix, Match::kPrefix},
    RackPath{nimbosim::kSerialPathPrefix, Match::kPrefix}, RackPath{nimbosim::kSysfsGpioPath, Match::kDirectory},
    RackPath{"/dev/gpiomem", Match::kName},                RackPath{"/dev/mem", Match::kName},
    RackPath{"/proc/cpuinfo", Match::kName},
};

bool isRackPath(std::string_view path)
{
    return std::ranges::any_of(kRackPaths, [&](const RackPath& entry) {
        switch (entry.match)
        {
        case Match::kName:
            return path == entry.path;
        case Match::kPrefix:
            return path.starts_with(entry.path);
        case Match::kDirectory:
            return path == entry.path || (path.starts_with(entry.path) && path[entry.path.size()] == '/');
        }
        return false;
    });
}

// "." and ".." and repeated slashes resolved by the letters alone (the rack
// has no symbolic links).
std::string normalised(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size())
    {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part == "..")
        {
            if (!parts.empty())
            {
                parts.pop_back();
            }
        }
        else if (!part.empty() && part != ".")
        {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result;
    for (const auto part : parts)
    {
        result += '/';
        result += part;
    }
    return result.empty() ? "/" : result;
}

std::string directoryOf(int dirFd)
{
    if (dirFd == AT_FDCWD)
    {
        std::array<char, 4096> buffer{};
        return ::getcwd(buffer.data(), buffer.size()) != nullptr ? std::string(buffer.data()) : std::string();
    }
    std::array<char, 4096> buffer{};
    const std::string link = "/proc/self/fd/" + std::to_string(dirFd);
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    return length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length)) : std::string();
}

// What kind of file each rack descriptor is, by number: read without a lock
// on every call of the program, so plain atomics.
enum class Kind : std::uint8_t
{
    kNone,
    kDevice,
    kFile,
    kSocket
};
constexpr int kMaxRackFd = 1 << 16;
std::array<std::atomic<Kind>, kMaxRackFd> gKinds{};
std::array<std::atomic<std::uint8_t>, kMaxRackFd> gDeviceIndex{};
std::array<std::atomic<unsigned>, kMaxRackFd> gDeviceMinor{};

// What stat() says of a path the rack serves: a device node of the kernel's
// numbers, or a file of procfs or sysfs.
struct NodeKind
{
    std::string_view prefix;
    unsigned major;
    bool device;
};
constexpr std::array kNodeKinds = {
    NodeKind{nimbosim::kI2cPathPrefix, 89, true},    NodeKind{nimbosim::kSpiPathPrefix, 153, true},
    NodeKind{nimbosim::kSerialPathPrefix, 4, true},  NodeKind{"/dev/gpiomem", 239, true},
    NodeKind{"/dev/mem", 1, true},                   NodeKind{"/proc/cpuinfo", 0, false},
    NodeKind{nimbosim::kSysfsGpioPath, 0, false},
};

std::size_t nodeKindOf(std::string_view path)
{
    for (std::size_t i = 0; i < kNodeKinds.size(); ++i)
    {
        if (path.starts_with(kNodeKinds[i].prefix))
        {
            return i;
        }
    }
    return kNodeKinds.size() - 1;
}

unsigned minorOf(std::string_view path, std::size_t kind)
{
    if (kNodeKinds[kind].prefix == "/dev/mem")
    {
        return 1;
    }
    unsigned value = 0;
    for (const char c : path.substr(kNodeKinds[kind].prefix.size()))
    {
        if (c >= '0' && c <= '9')
        {
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
    }
    return value;
}

void report(const std::string& message) { std::fprintf(stderr, "NimboRack: %s\n", message.c_str()); }

std::atomic<nimbosim::Rack*> gRack{nullptr};
// Where the calls go once bound: this process's rack or a served one.
std::atomic<RackCalls*> gCalls{nullptr};
std::mutex gBindMutex;
// A child of fork() shares the parent's rack file and lock but not its
// rack; it gives up the rack's descriptors and reaches none of its files.
std::atomic<bool> gForkedChild{false};

void forgetRackInChild()
{
    gForkedChild.store(true);
    for (auto& kind : gKinds)
    {
        kind.store(Kind::kNone, std::memory_order_relaxed);
    }
}

// The last write-back at the end of the process, and its status when that
// or an earlier one failed, as NimboBoardSim ends.
struct ProcessEnd
{
    ProcessEnd() = default;
    ProcessEnd(const ProcessEnd&) = delete;
    ProcessEnd& operator=(const ProcessEnd&) = delete;
    ~ProcessEnd()
    {
        if (gForkedChild.load())
        {
            return;
        }
        InsideRack inside;
        if (gCalls.load() != nullptr && gRack.load() == nullptr)
        {
            finishServedRack();
            return;
        }
        nimbosim::Rack* rack = gRack.load();
        if (rack == nullptr)
        {
            return;
        }
        if (const auto failure = nimbosim::finishProcessRack(*rack))
        {
            report("the rack file could not be saved: " + *failure);
            std::fflush(nullptr);
            ::_exit(nimbosim::kRackProblemStatus);
        }
    }
};
const ProcessEnd gProcessEnd;

// The rack in this process: its kernel's calls as they are.
class LocalRack final : public RackCalls
{
public:
    explicit LocalRack(nimbosim::Kernel& kernel) : k(kernel) {}

    int open(std::string_view path, int flags) override { return k.open(path, flags); }
    int close(int fd) override { return k.close(fd); }
    int dup2(int fd, int target) override { return k.dup2(fd, target); }
    int dup3(int fd, int target, int flags) override { return k.dup3(fd, target, flags); }
    ssize_t read(int fd, std::span<std::byte> buffer, bool) override { return k.read(fd, buffer); }
    ssize_t write(int fd, std::span<const std::byte> data) override { return k.write(fd, data); }
    int ioctl(int fd, unsigned long request, void* arg) override { return k.ioctl(fd, request, arg); }
    std::int64_t lseek(int fd, std::int64_t offset, int whence) override { return k.lseek(fd, offset, whence); }
    int poll(std::span<pollfd> fds, int timeoutMs) override { return k.poll(fds, timeoutMs); }
    int mmap(int fd, void*& address, std::size_t length, int prot, int flags, std::int64_t offset) override
    {
        return k.mmap(fd, address, length, prot, flags, offset);
    }
    int munmap(void* address, std::size_t length) override { return k.munmap(address, length); }
    int socket(int domain, int type, int protocol) override { return k.socket(domain, type, protocol); }
    int bind(int fd, const sockaddr* address, socklen_t length) override { return k.bind(fd, address, length); }
    int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override
    {
        return k.setsockopt(fd, level, name, value, length);
    }
    int getsockname(int fd, sockaddr* address, socklen_t* length) override
    {
        return k.getsockname(fd, address, length);
    }
    int fcntl(int fd, int cmd, int arg) override { return k.fcntl(fd, cmd, arg); }
    int tcgetattr(int fd, termios* attributes) override { return k.tcgetattr(fd, attributes); }
    int tcsetattr(int fd, int actions, const termios* attributes) override
    {
        return k.tcsetattr(fd, actions, attributes);
    }
    bool serves(std::string_view path) override { return k.serves(path); }

private:
    nimbosim::Kernel& k;
};

// The rack, bound at the first call that needs it: the one another process
// serves when the launcher named one, else a rack of this process's own. A
// rack that cannot be opened ends the program as it ends NimboBoardSim.
// Null in a forked child.
RackCalls* kernel()
{
    if (gForkedChild.load())
    {
        return nullptr;
    }
    if (RackCalls* calls = gCalls.load(std::memory_order_acquire))
    {
        return calls;
    }
    InsideRack inside;
    std::lock_guard lock(gBindMutex);
    if (gCalls.load() == nullptr)
    {
        static const int registered = ::pthread_atfork(nullptr, nullptr, forgetRackInChild);
        static_cast<void>(registered);
        if (RackCalls* served = servedRack())
        {
            gCalls.store(served, std::memory_order_release);
            return served;
        }
        try
        {
            nimbosim::Rack& rack = nimbosim::openProcessRack();
            gRack.store(&rack, std::memory_order_release);
            static LocalRack local(rack.kernel());
            gCalls.store(&local, std::memory_order_release);
        }
        catch (const nimbosim::RackError& error)
        {
            report(error.what());
            std::exit(nimbosim::kRackProblemStatus);
        }
        catch (const std::system_error& error)
        {
            report(error.what());
            std::exit(nimbosim::kRackProblemStatus);
        }
    }
    return gCalls.load();
}

int failWith(int error)
{
    errno = error;
    return -1;
}

// Runs a kernel call inside the rack (kernelResult).
template <typename T, typename Call>
T onKernel(Call call)
{
    RackCalls* calls = kernel();
    if (calls == nullptr)
    {
        return static_cast<T>(failWith(EBUSY));
    }
    InsideRack inside;
    return nimbosim::kernelResult<T>(*calls, call);
}

// What the library keeps of a rack descriptor; a copy of one (dup) is the
// same.
struct Facts
{
    Kind kind = Kind::kNone;
    std::uint8_t deviceIndex = 0;
    unsigned deviceMinor = 0;
};

Facts factsOf(int fd)
{
    const auto slot = static_cast<std::size_t>(fd);
    return {gKinds[slot].load(std::memory_order_acquire), gDeviceIndex[slot].load(), gDeviceMinor[slot].load()};
}

// Marks a new rack descriptor, or gives it back when its number is beyond
// the table.
int installed(int fd, const Facts& facts)
{
    if (fd < 0)
    {
        return fd;
    }
    if (fd >= kMaxRackFd)
    {
        onKernel<int>([&](RackCalls& k) { return k.close(fd); });
        return failWith(EMFILE);
    }
    gDeviceIndex[static_cast<std::size_t>(fd)].store(facts.deviceIndex);
    gDeviceMinor[static_cast<std::size_t>(fd)].store(facts.deviceMinor);
    gKinds[static_cast<std::size_t>(fd)].store(facts.kind, std::memory_order_release);
    return fd;
}

// dup2 or dup3 through the kernel: the target then names the rack file, or,
// for a real descriptor, the process's file and nothing of the rack.
template <typename Call>
int duplicatedOnto(int fd, int target, Call call)
{
    const bool fromRack = isRackFd(fd);
    const Facts facts = fromRack ? factsOf(fd) : Facts{};
    const int result = onKernel<int>(call);
    if (result < 0 || result == fd)
    {
        return result;
    }
    if (!fromRack)
    {
        gKinds[static_cast<std::size_t>(target)].store(Kind::kNone, std::memory_order_release);
        return result;
    }
    return installed(result, facts);
}
}  // namespace

bool insideRack() { return tRackDepth > 0; }

bool rackBound() { return gCalls.load(std::memory_order_acquire) != nullptr && !gForkedChild.load(); }

bool rackPathOf(int dirFd, const char* path, std::string& absolute)
{
    if (path == nullptr || tRackDepth > 0)
    {
        return false;
    }
    const std::string_view name(path);
    // Most paths of a program are absolute; only the rack's few prefixes
    // are of interest, so a relative path is resolved only when it could
    // reach one.
    if (name.starts_with('/'))
    {
        if (!name.starts_with("/dev/") && !name.starts_with("/sys/") && !name.starts_with("/proc/") &&
            !name.starts_with("//"))
        {
            return false;
        }
        absolute = normalised(name);
    }
    else
    {
        const std::string directory = directoryOf(dirFd);
        if (directory.empty())
        {
            return false;
        }
        absolute = normalised(directory + '/' + std::string(name));
    }
    return isRackPath(absolute);
}

bool isRackFd(int fd)
{
    return fd >= 0 && fd < kMaxRackFd && tRackDepth == 0 &&
           gKinds[static_cast<std::size_t>(fd)].load(std::memory_order_acquire) != Kind::kNone;
}

bool anyRackFd(const pollfd* fds, nfds_t count)
{
    for (nfds_t i = 0; fds != nullptr && i < count; ++i)
    {
        if (isRackFd(fds[i].fd))
        {
            return true;
        }
    }
    return false;
}

int rackOpen(const std::string& path, int flags, unsigned)
{
    const std::size_t kind = nodeKindOf(path);
    const int fd = onKernel<int>([&](RackCalls& k) { return k.open(path, flags); });
    return installed(fd, {kNodeKinds[kind].device ? Kind::kDevice : Kind::kFile, static_cast<std::uint8_t>(kind),
                          minorOf(path, kind)});
}

int rackClose(int fd)
{
    gKinds[static_cast<std::size_t>(fd)].store(Kind::kNone, std::memory_order_release);
    return onKernel<int>([&](RackCalls& k) { return k.close(fd); });
}

int rackDup2(int fd, int target)
{
    return duplicatedOnto(fd, target, [&](RackCalls& k) { return k.dup2(fd, target); });
}

int rackDup3(int fd, int target, int flags)
{
    return duplicatedOnto(fd, target, [&](RackCalls& k) { return k.dup3(fd, target, flags); });
}

ssize_t rackRead(int fd, void* buffer, std::size_t count)
{
    if (buffer == nullptr && count > 0)
    {
        return failWith(EFAULT);
    }
    // A socket's or a serial port's read waits for data; the rest answer at once.
    const Facts facts = factsOf(fd);
    const bool mayWait = facts.kind == Kind::kSocket ||
                         (facts.kind == Kind::kDevice &&
                          kNodeKinds[facts.deviceIndex].prefix == nimbosim::kSerialPathPrefix);
    return onKernel<ssize_t>(
        [&](RackCalls& k) { return k.read(fd, std::span(static_cast<std::byte*>(buffer), count), mayWait); });
}

ssize_t rackWrite(int fd, const void* data, std::size_t count)
{
    if (data == nullptr && count > 0)
    {
        return failWith(EFAULT);
    }
    return onKernel<ssize_t>(
        [&](RackCalls& k) { return k.write(fd, std::span(static_cast<const std::byte*>(data), count)); });
}

int rackIoctl(int fd, unsigned long request, void* arg)
{
    return onKernel<int>([&](RackCalls& k) { return k.ioctl(fd, request, arg); });
}

std::int64_t rackLseek(int fd, std::int64_t offset, int whence)
{
    return onKernel<std::int64_t>([&](RackCalls& k) { return std::int64_t{k.lseek(fd, offset, whence)}; });
}

int rackPoll(pollfd* fds, nfds_t count, int timeoutMs)
{
    if (fds == nullptr && count > 0)
    {
        return failWith(EFAULT);
    }
    return onKernel<int>([&](RackCalls& k) { return k.poll(std::span(fds, count), timeoutMs); });
}

void* rackMmap(void* address, std::size_t length, int prot, int flags, int fd, std::int64_t offset)
{
    void* mapped = address;
    const int result =
        onKernel<int>([&](RackCalls& k) { return k.mmap(fd, mapped, length, prot, flags, offset); });
    return result < 0 ? MAP_FAILED : mapped;
}

int rackMunmap(void* address, std::size_t length)
{
    return onKernel<int>([&](RackCalls& k) { return k.munmap(address, length); });
}

int rackSocket(int domain, int type, int protocol)
{
    return installed(onKernel<int>([&](RackCalls& k) { return k.socket(domain, type, protocol); }),
                     {Kind::kSocket});
}

int rackBind(int fd, const sockaddr* address, socklen_t length)
{
    return onKernel<int>([&](RackCalls& k) { return k.bind(fd, address, length); });
}

int rackSetsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    return onKernel<int>([&](RackCalls& k) { return k.setsockopt(fd, level, name, value, length); });
}

int rackGetsockopt(int, int level, int name, void* value, socklen_t* length)
{
    // The socket's own facts; the options a program sets are not read back.
    if (value == nullptr || length == nullptr || *length < static_cast<socklen_t>(sizeof(int)))
    {
        return failWith(EINVAL);
    }
    if (level != SOL_SOCKET)
    {
        return failWith(ENOPROTOOPT);
    }
    int answer = 0;
    switch (name)
    {
    case SO_TYPE:
        answer = SOCK_RAW;
        break;
    case SO_DOMAIN:
        answer = AF_CAN;
        break;
    case SO_PROTOCOL:
        answer = CAN_RAW;
        break;
    case SO_ERROR:
        answer = 0;
        break;
    default:
        return failWith(ENOPROTOOPT);
    }
    std::memcpy(value, &answer, sizeof answer);
    *length = sizeof answer;
    return 0;
}

int rackFcntl(int fd, int cmd, int arg)
{
    const Facts facts = factsOf(fd);
    const int result = onKernel<int>([&](RackCalls& k) { return k.fcntl(fd, cmd, arg); });
    return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC ? installed(result, facts) : result;
}

int rackTcgetattr(int fd, termios* attributes)
{
    return onKernel<int>([&](RackCalls& k) { return k.tcgetattr(fd, attributes); });
}

int rackTcsetattr(int fd, int actions, const termios* attributes)
{
    return onKernel<int>([&](RackCalls& k) { return k.tcsetattr(fd, actions, attributes); });
}

int rackBoundInterface(int fd)
{
    // The socket's, which all its descriptors share.
    sockaddr_can own{};
    socklen_t length = sizeof own;
    const int result = onKernel<int>(
        [&](RackCalls& k) { return k.getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length); });
    return result < 0 ? 0 : own.can_ifindex;
}

unsigned rackInterfaceIndex(const char* name)
{
    // As the C library does it: a socket of the family and its request.
    const int fd = rackSocket(AF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0)
    {
        return 0;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, name, sizeof request.ifr_name - 1);
    const int result = rackIoctl(fd, SIOCGIFINDEX, &request);
    const int error = errno;
    rackClose(fd);
    errno = error;
    return result < 0 ? 0 : static_cast<unsigned>(request.ifr_ifindex);
}

int rackStatPath(const std::string& path, RackStat& stat)
{
    const bool exists = onKernel<int>([&](RackCalls& k) { return k.serves(path) ? 1 : 0; }) > 0;
    if (!exists)
    {
        return failWith(ENOENT);
    }
    const std::size_t kind = nodeKindOf(path);
    const bool directory = path == nimbosim::kSysfsGpioPath;
    stat.mode = kNodeKinds[kind].device ? (S_IFCHR | 0660) : directory ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    stat.rdev = kNodeKinds[kind].device ? makedev(kNodeKinds[kind].major, minorOf(path, kind)) : 0;
    return 0;
}

int rackStatFd(int fd, RackStat& stat)
{
    if (!isRackFd(fd))
    {
        return failWith(EBADF);
    }
    const Kind kind = gKinds[static_cast<std::size_t>(fd)].load();
    const NodeKind& node = kNodeKinds[gDeviceIndex[static_cast<std::size_t>(fd)].load()];
    stat.mode = kind == Kind::kSocket ? (S_IFSOCK | 0777) : kind == Kind::kDevice ? (S_IFCHR | 0660) : (S_IFREG | 0644);
    stat.rdev = kind == Kind::kDevice ? makedev(node.major, gDeviceMinor[static_cast<std::size_t>(fd)].load()) : 0;
    return 0;
}

}  // namespace nimborack
