#include "ServedRack.h"

#include "IoctlWire.h"
#include "Kernel/Cancellation.h"
#include "ProcessRack.h"
#include "RackCalls.h"
#include "Wire.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimborack
{
namespace
{
using wire::kAnchorVariable;
using wire::kServerVariable;
using wire::Op;

// Where the library's own connections go: out of the low numbers a program
// or a shell picks for itself (`exec 3<...` would close them).
constexpr int kOwnFloor = 512;
constexpr int kMaxFd = 1 << 16;
// How long the last program waits for the server to end: it ends in a
// moment, unless a child that does not load this library still holds the
// program's anchor.
constexpr int kServerEndMs = 10'000;

void report(const std::string& message)
{
    std::fprintf(stderr, "NimboRack: %s\n", message.c_str());
    std::fflush(nullptr);
}

// Set once the program is ending for the rack's sake, so that its end does
// not ask the server again.
std::atomic<bool> gEnding{false};

[[noreturn]] void fatal(const std::string& message)
{
    gEnding.store(true);
    report(message);
    std::exit(nimbosim::kRackProblemStatus);
}

[[noreturn]] void serverGone()
{
    if (gEnding.exchange(true))
    {
        // The process is ending and has let the server go: a thread still
        // calling waits for the end to take it.
        for (;;)
        {
            ::pause();
        }
    }
    report("the rack's server has gone");
    ::_exit(nimbosim::kRackProblemStatus);
}

int raised(int fd)
{
    if (fd < 0 || fd >= kOwnFloor)
    {
        return fd;
    }
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kOwnFloor);
    if (high < 0)
    {
        return fd;  // the limit is low: keep the number it has
    }
    ::close(fd);
    return high;
}

// The process's anchor and token; a child of fork has neither until it
// makes its own (after exec: a child without exec reaches no rack).
std::atomic<int> gAnchor{-1};
std::atomic<std::uint64_t> gToken{0};
std::mutex gAnchorMutex;

// Whether fd is a connection to the server of name: the number a parent's
// anchor had, inherited through fork and exec.
bool connectedTo(int fd, const char* name)
{
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_path[0] != '\0')
    {
        return false;
    }
    const std::size_t nameLength = length - offsetof(sockaddr_un, sun_path) - 1;
    return std::string_view(peer.sun_path + 1, nameLength) == name;
}

// At load, before the program runs: the anchor of this process, if it has
// one already (the launcher's, which the program now is, or this process's
// own before an exec). A child's copy of its parent's anchor is given up,
// so that the parent's end is not held up by it.
__attribute__((constructor)) void adoptAnchor()
{
    const char* value = std::getenv(kAnchorVariable);
    const char* server = std::getenv(kServerVariable);
    if (value == nullptr || server == nullptr)
    {
        return;
    }
    unsigned long long token = 0;
    int fd = -1;
    long pid = 0;
    if (std::sscanf(value, "%d:%llx:%ld", &fd, &token, &pid) != 3 || fd < 0)
    {
        ::unsetenv(kAnchorVariable);
        return;
    }
    if (pid == ::getpid())
    {
        gToken.store(token);
        gAnchor.store(fd);
        return;
    }
    if (connectedTo(fd, server))
    {
        ::close(fd);
    }
    ::unsetenv(kAnchorVariable);
}

// Every thread's connection, closed when the thread ends, cancelled or not.
__attribute__((tls_model("initial-exec"))) thread_local int tConnection = -1;
pthread_key_t gConnectionKey;
void closeConnection(void* value)
{
    ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(value)) - 1);
}

// A forked child holds copies of the parent's connections; it gives them up
// (its rack descriptors are gone too: the bridge answers it EBUSY).
void dropConnectionsInChild()
{
    if (const int anchor = gAnchor.exchange(-1); anchor >= 0)
    {
        ::close(anchor);
    }
    if (tConnection >= 0)
    {
        ::pthread_setspecific(gConnectionKey, nullptr);
        ::close(tConnection);
        tConnection = -1;
    }
}

// The server's descriptor behind each of the program's numbers, plus one (0:
// none).
std::array<std::atomic<int>, kMaxFd> gServerFd{};

int serverOf(int fd)
{
    return fd >= 0 && fd < kMaxFd ? gServerFd[static_cast<std::size_t>(fd)].load(std::memory_order_acquire) - 1 : -1;
}
void bindNumber(int fd, int server) { gServerFd[static_cast<std::size_t>(fd)].store(server + 1, std::memory_order_release); }
int takeNumber(int fd)
{
    return fd >= 0 && fd < kMaxFd ? gServerFd[static_cast<std::size_t>(fd)].exchange(0) - 1 : -1;
}

class Served final : public RackCalls
{
public:
    explicit Served(std::string name) : m_name(std::move(name))
    {
        ::pthread_key_create(&gConnectionKey, closeConnection);
        ::pthread_atfork(nullptr, nullptr, dropConnectionsInChild);
        std::lock_guard lock(gAnchorMutex);
        if (gAnchor.load() < 0)
        {
            std::uint64_t token = 0;
            if (::getrandom(&token, sizeof token, 0) != static_cast<ssize_t>(sizeof token))
            {
                fatal(std::string("cannot make a token for the rack's server: ") + std::strerror(errno));
            }
            const int anchor = raised(wire::connectTo(m_name, wire::Role::kAnchor, token));
            if (anchor < 0)
            {
                fatal("cannot reach the rack's server " + m_name + ": " + std::strerror(errno));
            }
            gToken.store(token);
            gAnchor.store(anchor);
        }
    }

    void finish()
    {
        if (gEnding.load() || gAnchor.load() < 0)
        {
            return;
        }
        // The process is ending already: a failure may only _exit.
        const nimbosim::CancelGuard cancel;
        const int fd = connection();
        std::optional<wire::Answer> answer;
        if (wire::sendRequest(fd, Op::kFinish, {}))
        {
            answer = wire::receiveAnswer(fd);
        }
        if (!answer)
        {
            serverGone();
        }
        if (answer->status == wire::Status::kFatal)
        {
            report(std::string(reinterpret_cast<const char*>(answer->payload.data()), answer->payload.size()));
            ::_exit(nimbosim::kRackProblemStatus);
        }
        wire::Reader told(answer->payload);
        const bool last = told.u32() == 1;
        const auto server = static_cast<pid_t>(told.u32());
        if (!told.ok() || !last)
        {
            return;
        }
        // The last program on the rack: its anchor goes now, and it ends
        // once the server has, so that what runs next on the rack file
        // (NimboBoardSim, another run) finds its lock free.
        gEnding.store(true);
        ::close(gAnchor.exchange(-1));
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
        if (ended >= 0)
        {
            pollfd gone{ended, POLLIN, 0};
            ::poll(&gone, 1, kServerEndMs);
            ::close(ended);
        }
    }

    int open(std::string_view path, int flags) override
    {
        wire::Writer request;
        request.i32(flags).text(path);
        return placeholderFor(exchange(Op::kOpen, request.data()).result);
    }

    int close(int fd) override
    {
        const int server = takeNumber(fd);
        if (server < 0)
        {
            return -EBADF;
        }
        ::close(fd);
        wire::Writer request;
        request.i32(server);
        return static_cast<int>(exchange(Op::kClose, request.data()).result);
    }

    int dup2(int fd, int target) override { return duplicate(fd, target, 0); }

    int dup3(int fd, int target, int flags) override
    {
        return fd == target ? -EINVAL : duplicate(fd, target, flags);
    }

    ssize_t read(int fd, std::span<std::byte> buffer, bool mayWait) override
    {
        const int server = serverOf(fd);
        if (server < 0)
        {
            return -EBADF;
        }
        wire::Writer request;
        request.i32(server).u64(std::min(buffer.size(), wire::kMaxPayload)).u32(mayWait ? 1 : 0);
        const wire::Answer answer = mayWait ? waitingExchange(Op::kRead, request.data(), {}, -1).answer
                                            : exchange(Op::kRead, request.data());
        if (answer.result > 0)
        {
            const std::size_t got = std::min({static_cast<std::size_t>(answer.result), answer.payload.size(), buffer.size()});
            std::copy_n(answer.payload.begin(), got, buffer.begin());
            return static_cast<ssize_t>(got);
        }
        return static_cast<ssize_t>(answer.result);
    }

    ssize_t write(int fd, std::span<const std::byte> data) override
    {
        const int server = serverOf(fd);
        if (server < 0)
        {
            return -EBADF;
        }
        wire::Writer request;
        request.i32(server).bytes(data.first(std::min(data.size(), wire::kMaxPayload)));
        return static_cast<ssize_t>(exchange(Op::kWrite, request.data()).result);
    }

    int ioctl(int fd, unsigned long request, void* arg) override
    {
        const int server = serverOf(fd);
        if (server < 0)
        {
            return -EBADF;
        }
        wire::Bytes packed;
        if (const int refused = ioctlwire::packCall(request, arg, packed); refused < 0)
        {
            return refused;
        }
        wire::Writer message;
        message.i32(server).u64(request).bytes(packed);
        const wire::Answer answer = exchange(Op::kIoctl, message.data());
        if (answer.result < 0)
        {
            return static_cast<int>(answer.result);
        }
        const int unpacked = ioctlwire::unpackAnswer(request, arg, answer.payload);
        return unpacked < 0 ? unpacked : static_cast<int>(answer.result);
    }

    std::int64_t lseek(int fd, std::int64_t offset, int whence) override
    {
        const int server = serverOf(fd);
        if (server < 0)
        {
            return -EBADF;
        }
        wire::Writer request;
        request.i32(server).i64(offset).i32(whence);
        return exchange(Op::kLseek, request.data()).result;
    }

    int poll(std::span<pollfd> fds, int timeoutMs) override
    {
        // The rack's entries go to the server; the program's own are
        // watched here, beside the connection, while the server waits.
        std::vector<std::size_t> remote;
        std::vector<std::size_t> local;
        wire::Writer entries;
        for (std::size_t i = 0; i < fds.size(); ++i)
        {
            fds[i].revents = 0;
            const int server = serverOf(fds[i].fd);
            if (server >= 0)
            {
                remote.push_back(i);
                entries.i32(server).i16(fds[i].events);
            }
            else
            {
                local.push_back(i);
            }
        }
        std::vector<pollfd> own;
        own.reserve(local.size());
        for (const std::size_t i : local)
        {
            own.push_back(fds[i]);
        }
        wire::Writer request;
        request.i32(timeoutMs).u32(static_cast<std::uint32_t>(remote.size())).bytes(entries.data());
        const Waited waited = waitingExchange(Op::kPoll, request.data(), own, timeoutMs);
        if (waited.answer.result < 0)
        {
            return static_cast<int>(waited.answer.result);
        }
        wire::Reader answered(waited.answer.payload);
        int ready = 0;
        for (const std::size_t i : remote)
        {
            fds[i].revents = answered.i16();
            ready += fds[i].revents != 0 ? 1 : 0;
        }
        for (std::size_t j = 0; j < local.size(); ++j)
        {
            fds[local[j]].revents = own[j].revents;
            ready += own[j].revents != 0 ? 1 : 0;
        }
        return ready == 0 && waited.interrupted ? -EINTR : ready;
    }

    int mmap(int fd, void*& address, std::size_t length, int prot, int flags, std::int64_t offset) override
    {
        const int server = serverOf(fd);
        if (server < 0)
        {
            return -EBADF;
        }
        wire::Writer request;
        request.i32(server).u64(length).i32(prot).i32(flags).i64(offset);
        const wire::Answer answer = exchange(Op::kMmap, request.data());
        if (answer.result < 0)
        {
            return static_cast<int>(answer.result);
        }
        wire::Reader where(answer.payload);
        const std::uint64_t serverAddress = where.u64();
        // Plain memory, as the rack in a process gives: what the program
        // stores there drives nothing.
        void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
        {
            const int error = errno;
            unmapServer(serverAddress, length);
            return -error;
        }
        std::lock_guard lock(m_mappingsMutex);
        m_mappings[reinterpret_cast<std::uintptr_t>(memory)] = {serverAddress, length};
        address = memory;
        return 0;
    }

    int munmap(void* address, std::size_t length) override
    {
        Mapping mapping;
        {
            std::lock_guard lock(m_mappingsMutex);
            const auto it = m_mappings.find(reinterpret_cast<std::uintptr_t>(address));
            if (it == m_mappings.end())
            {
                return ::munmap(address, length) == 0 ? 0 : -errno;
            }
            if (it->second.length != length)
            {
                return -EINVAL;  // the program unmaps what it mapped, whole
            }
            mapping = it->second;
            m_mappings.erase(it);
        }
        ::munmap(address, length);
        return unmapServer(mapping.serverAddress, mapping.length);
    }

    int socket(int domain, int type, int protocol) override
    {
        wire::Writer request;
        request.i32(domain).i32(type).i32(protocol);
        return placeholderFor(exchange(Op::kSocket, request.data()).result);
    }

    int bind(int fd, const sockaddr* address, socklen_t length) override
    {
        const int server = serverOf(fd);
        if (server < 0)
        {
            return -EBADF;
        }
        if (address == nullptr)
        {
            return -EFAULT;
        }
        wire::Writer request;
        request.i32(server).raw(address, std::min<std::size_t>(length, sizeof(sockaddr_storage)));
        return static_cast<int>(exchange(Op::kBind, request.data()).result);
    }

    int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override
    {
        const int server = serverOf(fd);
        if (server < 0)
        {
            return -EBADF;
        }
        if (value == nullptr && length > 0)
        {
            return -EFAULT;
        }
        wire::Writer request;
        request.i32(server).i32(level).i32(name).raw(value, std::min<std::size_t>(length, wire::kMaxPayload));
        return static_cast<int>(exchange(Op::kSetsockopt, request.data()).result);
    }

    int getsockname(int fd, sockaddr* address, socklen_t* length) override
    {
        const int server = serverOf(fd);
        if (server < 0)
        {
            return -EBADF;
        }
        if (address == nullptr || length == nullptr)
        {
            return -EFAULT;
        }
        wire::Writer request;
        request.i32(server).u32(static_cast<std::uint32_t>(*length));
        const wire::Answer answer = exchange(Op::kGetsockname, request.data());
        if (answer.result < 0)
        {
            return static_cast<int>(answer.result);
        }
        std::memcpy(address, answer.payload.data(), std::min<std::size_t>(*length, answer.payload.size()));
        *length = static_cast<socklen_t>(answer.payload.size());
        return 0;
    }

    int fcntl(int fd, int cmd, int arg) override
    {
        const int server = serverOf(fd);
        if (server < 0)
        {
            return -EBADF;
        }
        const bool copy = cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC;
        wire::Writer request;
        request.i32(server).i32(cmd).i32(copy ? 0 : arg);
        const wire::Answer answer = exchange(Op::kFcntl, request.data());
        if (!copy || answer.result < 0)
        {
            return static_cast<int>(answer.result);
        }
        // The copy's number: the lowest from arg, as the kernel gives it.
        const int number = ::fcntl(fd, F_DUPFD_CLOEXEC, arg);
        if (number < 0)
        {
            const int error = errno;
            closeServer(static_cast<int>(answer.result));
            return -error;
        }
        return installed(number, static_cast<int>(answer.result));
    }

    int tcgetattr(int fd, termios* attributes) override
    {
        const int server = serverOf(fd);
        if (server < 0)
        {
            return -EBADF;
        }
        wire::Writer request;
        request.i32(server);
        const wire::Answer answer = exchange(Op::kTcgetattr, request.data());
        if (answer.result < 0)
        {
            return static_cast<int>(answer.result);
        }
        if (answer.payload.size() != sizeof(termios))
        {
            return -EIO;
        }
        std::memcpy(attributes, answer.payload.data(), sizeof(termios));
        return 0;
    }

    int tcsetattr(int fd, int actions, const termios* attributes) override
    {
        const int server = serverOf(fd);
        if (server < 0)
        {
            return -EBADF;
        }
        wire::Writer request;
        request.i32(server).i32(actions).raw(attributes, sizeof(termios));
        return static_cast<int>(exchange(Op::kTcsetattr, request.data()).result);
    }

    bool serves(std::string_view path) override
    {
        wire::Writer request;
        request.text(path);
        return exchange(Op::kServes, request.data()).result == 1;
    }

private:
    struct Mapping
    {
        std::uint64_t serverAddress = 0;
        std::size_t length = 0;
    };
    struct Waited
    {
        wire::Answer answer;
        bool interrupted = false;
    };

    // This thread's connection, made on its first call.
    int connection()
    {
        if (tConnection >= 0)
        {
            return tConnection;
        }
        const int fd = raised(wire::connectTo(m_name, wire::Role::kCalls, gToken.load()));
        if (fd < 0)
        {
            serverGone();
        }
        tConnection = fd;
        ::pthread_setspecific(gConnectionKey, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd) + 1));
        return fd;
    }

    static wire::Answer checked(std::optional<wire::Answer> answer)
    {
        if (!answer)
        {
            serverGone();
        }
        if (answer->status == wire::Status::kFatal)
        {
            fatal(std::string(reinterpret_cast<const char*>(answer->payload.data()), answer->payload.size()));
        }
        return std::move(*answer);
    }

    wire::Answer exchange(Op op, std::span<const std::byte> payload)
    {
        // No cancellation between a request and its answer: the connection would
        // be left out of step.
        const nimbosim::CancelGuard cancel;
        const int fd = connection();
        if (!wire::sendRequest(fd, op, payload))
        {
            serverGone();
        }
        return checked(wire::receiveAnswer(fd));
    }

    // A request that may wait (a poll, a read of a socket): the program's
    // own descriptors and the connection are watched here meanwhile. A
    // signal, a time-out here or one of the program's descriptors becoming
    // ready ends the server's wait (kCancel); its answer still comes, with
    // what the rack had ready.
    Waited waitingExchange(Op op, std::span<const std::byte> payload, std::span<pollfd> own, int timeoutMs)
    {
        const nimbosim::CancelGuard cancel;
        const int fd = connection();
        if (!wire::sendRequest(fd, op, payload))
        {
            serverGone();
        }
        std::vector<pollfd> watched(own.begin(), own.end());
        if (timeoutMs == 0)
        {
            // The server does not wait either: a look at the program's own
            // descriptors, then its answer.
            const int ready = own.empty() ? 0 : ::poll(watched.data(), watched.size(), 0);
            for (std::size_t i = 0; i < own.size(); ++i)
            {
                own[i].revents = ready > 0 ? watched[i].revents : 0;
            }
            return {checked(wire::receiveAnswer(fd)), false};
        }
        watched.push_back({fd, POLLIN, 0});
        timespec limit{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
        int result = 0;
        {
            const nimbosim::CancellationPoint point(cancel.callerAllows());
            result = ::ppoll(watched.data(), watched.size(), timeoutMs < 0 ? nullptr : &limit, nullptr);
        }
        const int error = errno;
        Waited waited;
        waited.interrupted = result < 0 && error == EINTR;
        if (watched.back().revents == 0 && !wire::sendRequest(fd, Op::kCancel, {}))
        {
            serverGone();
        }
        for (std::size_t i = 0; i < own.size(); ++i)
        {
            own[i].revents = result > 0 ? watched[i].revents : 0;
        }
        waited.answer = checked(wire::receiveAnswer(fd));
        return waited;
    }

    // The program's number for a new descriptor of the server's.
    int placeholderFor(std::int64_t server)
    {
        if (server < 0)
        {
            return static_cast<int>(server);
        }
        const int number = ::eventfd(0, EFD_CLOEXEC);
        if (number < 0)
        {
            const int error = errno;
            closeServer(static_cast<int>(server));
            return -error;
        }
        return installed(number, static_cast<int>(server));
    }

    int installed(int number, int server)
    {
        if (number >= kMaxFd)
        {
            ::close(number);
            closeServer(server);
            return -EMFILE;
        }
        bindNumber(number, server);
        return number;
    }

    void closeServer(int server)
    {
        wire::Writer request;
        request.i32(server);
        exchange(Op::kClose, request.data());
    }

    int unmapServer(std::uint64_t serverAddress, std::size_t length)
    {
        wire::Writer request;
        request.u64(serverAddress).u64(length);
        return static_cast<int>(exchange(Op::kMunmap, request.data()).result);
    }

    // dup2 (flags 0) and dup3 onto target, whichever side is the rack's.
    int duplicate(int fd, int target, int flags)
    {
        const int server = serverOf(fd);
        if (server < 0)
        {
            // The program's own file onto a rack number: that descriptor ends.
            const int result = ::dup3(fd, target, flags);
            if (result < 0)
            {
                return -errno;
            }
            if (const int ended = takeNumber(target); ended >= 0)
            {
                closeServer(ended);
            }
            return result;
        }
        if (fd == target)
        {
            return fd;
        }
        wire::Writer request;
        request.i32(server).i32((flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD).i32(0);
        const std::int64_t copy = exchange(Op::kFcntl, request.data()).result;
        if (copy < 0)
        {
            return static_cast<int>(copy);
        }
        // Every placeholder is close-on-exec in the system: no rack behind
        // it after exec.
        if (::dup3(fd, target, O_CLOEXEC) < 0)
        {
            const int error = errno;
            closeServer(static_cast<int>(copy));
            return -error;
        }
        if (const int ended = takeNumber(target); ended >= 0)
        {
            closeServer(ended);
        }
        return installed(target, static_cast<int>(copy));
    }

    std::string m_name;
    std::mutex m_mappingsMutex;
    std::map<std::uintptr_t, Mapping> m_mappings;
};

Served* gServed = nullptr;
}  // namespace

RackCalls* servedRack()
{
    const char* name = std::getenv(kServerVariable);
    if (name == nullptr || *name == '\0')
    {
        return nullptr;
    }
    // Never destroyed: the process's end and its last threads still use it.
    static Served* const served = new Served(name);
    gServed = served;
    return served;
}

void finishServedRack()
{
    if (gServed != nullptr)
    {
        gServed->finish();
    }
}

}  // namespace nimborack
