#include "RackServer.h"

#include "IoctlWire.h"
#include "Kernel/Fd.h"
#include "Kernel/Kernel.h"
#include "ProcessRack.h"
#include "Rack.h"
#include "Wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace nimborack
{
namespace
{
using nimbosim::Kernel;
using wire::Bytes;
using wire::Op;
using wire::Reader;
using wire::Status;
using wire::Writer;

// A request that needs the rack when the rack cannot be had.
class RackUnavailable : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct Answer
{
    // A result alone converts: `return {fd};`.
    Answer(std::int64_t value = 0, Bytes bytes = {}, Status how = Status::kDone)
        : result(value), payload(std::move(bytes)), status(how)
    {
    }

    std::int64_t result;
    Bytes payload;
    Status status;
};

Answer failed(int negatedErrno) { return Answer(negatedErrno); }

// A request of a fixed layout, read whole and no more.
bool whole(const Reader& in) { return in.ok() && in.left() == 0; }

void* toPointer(std::uint64_t address) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)); }

// One of a process's descriptors of the rack, and the calls in it now.
struct Descriptor
{
    enum class State
    {
        kOpen,
        // Its file has ended while calls were in it; the number stays the
        // server's (a copy of nothing) until the last of them is out.
        kNumberKept,
        // Its file ends when the last call in it is out (its number could
        // not be kept).
        kCloseAfterUse,
    };
    int users = 0;
    State state = State::kOpen;
};

// A client process: who it is, and the descriptors and mappings it has.
class Record
{
public:
    Record(std::uint64_t token, pid_t pid, int nothing) : m_token(token), m_pid(pid), m_nothing(nothing) {}
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    std::uint64_t token() const { return m_token; }
    pid_t pid() const { return m_pid; }

    // A new descriptor of the kernel's for the process; false (and the
    // descriptor closed) once the process has gone.
    bool adopt(Kernel& kernel, int fd)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_gone)
            {
                m_kernel = &kernel;
                m_descriptors.emplace(fd, Descriptor{});
                return true;
            }
        }
        kernel.close(fd);
        return false;
    }

    // Whether fd is the process's own; if so, it stays so until release().
    bool hold(int fd)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_descriptors.find(fd);
        if (it == m_descriptors.end() || it->second.state != Descriptor::State::kOpen)
        {
            return false;
        }
        ++it->second.users;
        return true;
    }

    void release(int fd)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_descriptors.find(fd);
        if (it == m_descriptors.end() || --it->second.users > 0)
        {
            return;
        }
        switch (it->second.state)
        {
        case Descriptor::State::kOpen:
            return;
        case Descriptor::State::kNumberKept:
            ::close(fd);
            break;
        case Descriptor::State::kCloseAfterUse:
            m_kernel->close(fd);
            break;
        }
        m_descriptors.erase(it);
    }

    // 0, or -EBADF for a descriptor not the process's own.
    int close(int fd)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_descriptors.find(fd);
        if (it == m_descriptors.end() || it->second.state != Descriptor::State::kOpen)
        {
            return -EBADF;
        }
        return end(it);
    }

    void addMapping(Kernel& kernel, std::uint64_t address, std::uint64_t length)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_gone)
            {
                m_kernel = &kernel;
                m_mappings.emplace(address, length);
                return;
            }
        }
        kernel.munmap(toPointer(address), static_cast<std::size_t>(length));
    }

    // Whether the process made this mapping, of this length; it is no
    // longer the process's from now.
    bool takeMapping(std::uint64_t address, std::uint64_t length)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_mappings.find(address);
        if (it == m_mappings.end() || it->second != length)
        {
            return false;
        }
        m_mappings.erase(it);
        return true;
    }

    // The process has gone: everything it had goes.
    void endAll()
    {
        std::map<std::uint64_t, std::uint64_t> mappings;
        Kernel* kernel = nullptr;
        {
            std::lock_guard lock(m_mutex);
            m_gone = true;
            for (auto it = m_descriptors.begin(); it != m_descriptors.end();)
            {
                auto next = std::next(it);
                if (it->second.state == Descriptor::State::kOpen)
                {
                    end(it);
                }
                it = next;
            }
            mappings.swap(m_mappings);
            kernel = m_kernel;
        }
        for (const auto& [address, length] : mappings)
        {
            kernel->munmap(toPointer(address), static_cast<std::size_t>(length));  // set with the mapping
        }
    }

private:
    // Under the lock. A descriptor no call is in closes at once. Otherwise
    // its file ends now (a read or write waiting in it ends with EBADF, a
    // poll waits on, as a kernel's does) while its number stays the
    // server's until the call is out: the call names the file by that
    // number, and another process's file must not take it meanwhile.
    int end(std::map<int, Descriptor>::iterator it)
    {
        const int fd = it->first;
        if (it->second.users == 0)
        {
            m_descriptors.erase(it);
            return m_kernel->close(fd);
        }
        if (m_kernel->dup3(m_nothing, fd, O_CLOEXEC) >= 0)
        {
            it->second.state = Descriptor::State::kNumberKept;
        }
        else
        {
            it->second.state = Descriptor::State::kCloseAfterUse;
        }
        return 0;
    }

    const std::uint64_t m_token;
    const pid_t m_pid;
    const int m_nothing;
    std::mutex m_mutex;
    Kernel* m_kernel = nullptr;  // set with the first descriptor or mapping
    std::map<int, Descriptor> m_descriptors;
    std::map<std::uint64_t, std::uint64_t> m_mappings;  // server address -> length
    bool m_gone = false;
};

// The descriptors a request names, held as the process's own until the
// request has been served.
class Held
{
public:
    explicit Held(Record& record) : m_record(record) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held()
    {
        for (const int fd : m_fds)
        {
            m_record.release(fd);
        }
    }

    bool take(int fd)
    {
        if (!m_record.hold(fd))
        {
            return false;
        }
        m_fds.push_back(fd);
        return true;
    }

private:
    Record& m_record;
    std::vector<int> m_fds;
};

struct Connection
{
    int fd = -1;  // closed by its own thread, under the server's lock
    std::thread thread;
    std::shared_ptr<Record> record;
    bool anchor = false;  // the process's own, which ends with it
    bool done = false;
};

void wakeUp(int eventFd) { ::eventfd_write(eventFd, 1); }

}  // namespace

class RackServer::Impl
{
public:
    Impl(int listenFd, Hooks hooks) : m_listen(listenFd), m_hooks(std::move(hooks))
    {
        if (!m_wake || !m_nothing)
        {
            throw std::system_error(errno, std::generic_category(), "rack server: eventfd");
        }
    }

    int run();

private:
    class Session;

    struct Greeted
    {
        std::shared_ptr<Record> record;
        bool anchor = false;
    };

    void serve(Connection& connection);
    // The process the connection is of, once kHello has been answered.
    Greeted greet(Connection& connection, const wire::Request& hello);
    void endProcess(const std::shared_ptr<Record>& record);
    void endDeparted();
    // Whether record's process is the only one on the rack; from then on no
    // other is let in, and the server ends with it.
    bool lastLeaving(const Record& record);
    void reap();

    // The rack's kernel, the rack bound first if it is not yet; throws
    // RackUnavailable when it cannot be had.
    Kernel& kernel();
    nimbosim::Rack* boundRack();
    // The write-back of a bound rack: none, or why it failed.
    std::optional<std::string> finish();

    nimbosim::UniqueFd m_listen;
    Hooks m_hooks;
    nimbosim::UniqueFd m_wake{::eventfd(0, EFD_CLOEXEC)};
    // What a descriptor's number holds once its file has gone under a call.
    nimbosim::UniqueFd m_nothing{::eventfd(0, EFD_CLOEXEC)};

    std::mutex m_mutex;
    std::list<Connection> m_connections;
    std::map<std::uint64_t, std::shared_ptr<Record>> m_records;
    bool m_stopping = false;
    bool m_lastLeaving = false;  // the last process has said it ends
    bool m_acceptPaused = false;  // until a connection ends and frees a descriptor
    bool m_acceptBroken = false;

    std::mutex m_rackMutex;
    bool m_bindTried = false;
    nimbosim::Rack* m_rack = nullptr;
    std::string m_bindError;

    std::mutex m_finishMutex;
    bool m_saveFailed = false;
};

// One connection's requests, in their order.
class RackServer::Impl::Session
{
public:
    Session(Impl& server, int fd, Record& record) : m_server(server), m_fd(fd), m_record(record) {}

    // Serves until the peer goes.
    void serveRequests()
    {
        while (m_open)
        {
            const auto request = wire::receiveRequest(m_fd);
            if (!request)
            {
                return;
            }
            const auto answer = answerTo(*request);
            if (m_open && answer && !wire::sendAnswer(m_fd, answer->result, answer->status, answer->payload))
            {
                return;
            }
        }
    }

private:
    std::optional<Answer> answerTo(const wire::Request& request)
    {
        if (request.op == Op::kCancel)
        {
            return std::nullopt;  // late: the wait it meant has been answered
        }
        try
        {
            return serve(request.op, Reader(request.payload));
        }
        catch (const RackUnavailable& error)
        {
            return fatal(error.what());
        }
        catch (const std::exception&)
        {
            return failed(-EIO);
        }
    }

    static Answer fatal(std::string_view why) { return {0, Writer().text(why).take(), Status::kFatal}; }

    Answer serve(Op op, Reader in)
    {
        switch (op)
        {
        case Op::kOpen:
            return open(in);
        case Op::kClose:
            return close(in);
        case Op::kRead:
            return read(in);
        case Op::kWrite:
            return write(in);
        case Op::kIoctl:
            return ioctl(in);
        case Op::kLseek:
            return lseek(in);
        case Op::kPoll:
            return poll(in);
        case Op::kMmap:
            return mmap(in);
        case Op::kMunmap:
            return munmap(in);
        case Op::kSocket:
            return socket(in);
        case Op::kBind:
            return bind(in);
        case Op::kSetsockopt:
            return setsockopt(in);
        case Op::kGetsockname:
            return getsockname(in);
        case Op::kFcntl:
            return fcntl(in);
        case Op::kTcgetattr:
            return tcgetattr(in);
        case Op::kTcsetattr:
            return tcsetattr(in);
        case Op::kServes:
            return serves(in);
        case Op::kFinish:
            return finish(in);
        case Op::kHello:
            return failed(-EPROTO);  // once, at the start
        case Op::kCancel:
            break;
        }
        return failed(-ENOSYS);
    }

    // A descriptor's new number joins the process's own.
    std::int64_t adopted(Kernel& k, int fd) { return fd < 0 || m_record.adopt(k, fd) ? fd : -EBADF; }

    Answer open(Reader& in)
    {
        const int flags = in.i32();
        const std::string path = in.text();
        if (!in.ok())
        {
            return failed(-EINVAL);
        }
        Kernel& k = m_server.kernel();
        return {adopted(k, k.open(path, flags))};
    }

    Answer close(Reader& in)
    {
        const int fd = in.i32();
        return {whole(in) ? m_record.close(fd) : -EINVAL};
    }

    // The answer for a descriptor not the process's own.
    static constexpr int kNotOwn = -EBADF;
    // The result of a request whose connection ended in its wait: not sent.
    static constexpr int kEnded = -EPIPE;

    // The next request after a wait the connection has woken: a kCancel
    // ends the wait; the end of the stream, or any other request, ends the
    // connection.
    bool cancelled()
    {
        const auto next = wire::receiveRequest(m_fd);
        m_open = next && next->op == Op::kCancel;
        return m_open;
    }

    Answer read(Reader& in)
    {
        const int fd = in.i32();
        const std::uint64_t count = std::min<std::uint64_t>(in.u64(), wire::kMaxPayload);
        const bool mayWait = in.u32() != 0;
        if (!whole(in))
        {
            return failed(-EINVAL);
        }
        Held held(m_record);
        if (!held.take(fd))
        {
            return failed(kNotOwn);
        }
        // A read that waits is ended by the program's kCancel (a signal it
        // took) as the kernel's wait is by a signal: the connection becomes
        // readable. The file's own time limits (a serial port's VTIME, a
        // socket's time-out) hold as in the program's own process.
        Bytes buffer(static_cast<std::size_t>(count));
        const ssize_t got = m_server.kernel().read(fd, buffer, mayWait ? m_fd : -1);
        if (got == -EINTR && mayWait)
        {
            return failed(cancelled() ? -EINTR : kEnded);
        }
        buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return {got, std::move(buffer)};
    }

    Answer write(Reader& in)
    {
        const int fd = in.i32();
        const auto data = in.rest();
        if (!in.ok())
        {
            return failed(-EINVAL);
        }
        Held held(m_record);
        if (!held.take(fd))
        {
            return failed(kNotOwn);
        }
        return {m_server.kernel().write(fd, data)};
    }

    Answer ioctl(Reader& in)
    {
        const int fd = in.i32();
        const auto request = static_cast<unsigned long>(in.u64());
        const auto packed = in.rest();
        if (!in.ok())
        {
            return failed(-EINVAL);
        }
        Held held(m_record);
        if (!held.take(fd))
        {
            return failed(kNotOwn);
        }
        Kernel& k = m_server.kernel();
        Answer answer;
        answer.result = ioctlwire::serveCall(
            request, packed, [&](void* arg) { return k.ioctl(fd, request, arg); }, answer.payload);
        return answer;
    }

    Answer lseek(Reader& in)
    {
        const int fd = in.i32();
        const std::int64_t offset = in.i64();
        const int whence = in.i32();
        if (!whole(in) || !std::in_range<off_t>(offset))
        {
            return failed(-EINVAL);
        }
        Held held(m_record);
        if (!held.take(fd))
        {
            return failed(kNotOwn);
        }
        return {m_server.kernel().lseek(fd, static_cast<off_t>(offset), whence)};
    }

    // The program's entries and the connection in one wait, so that a
    // kCancel ends it.
    Answer poll(Reader& in)
    {
        const int timeoutMs = in.i32();
        const std::uint32_t count = in.u32();
        constexpr std::size_t kEntrySize = sizeof(std::int32_t) + sizeof(std::int16_t);
        if (!in.ok() || in.left() != std::size_t{count} * kEntrySize)
        {
            return failed(-EINVAL);
        }
        Held held(m_record);
        std::vector<pollfd> fds;
        std::vector<char> notOwn(count, 0);
        bool anyOwn = false;
        bool anyNotOwn = false;
        for (std::uint32_t i = 0; i < count; ++i)
        {
            const int fd = in.i32();
            const short events = in.i16();
            // A descriptor not its own stays out of the wait, as POLLNVAL.
            const bool own = fd >= 0 && held.take(fd);
            notOwn[i] = fd >= 0 && !own ? 1 : 0;
            anyOwn = anyOwn || own;
            anyNotOwn = anyNotOwn || notOwn[i] != 0;
            fds.push_back({own ? fd : -1, events, 0});
        }
        fds.push_back({m_fd, POLLIN, 0});
        const int timeout = anyNotOwn ? 0 : timeoutMs;
        int result = 0;
        if (anyOwn)
        {
            result = m_server.kernel().poll(fds, timeout);
        }
        else
        {
            // Nothing of the rack's: no need to bind it for this wait.
            result = ::poll(fds.data(), fds.size(), timeout);
            result = result < 0 ? -errno : result;
        }
        if (result >= 0 && fds.back().revents != 0 && !cancelled())
        {
            return failed(kEnded);
        }
        Writer revents;
        int ready = 0;
        for (std::uint32_t i = 0; i < count; ++i)
        {
            const short got = notOwn[i] != 0 ? static_cast<short>(POLLNVAL) : result < 0 ? short{0} : fds[i].revents;
            ready += got != 0 ? 1 : 0;
            revents.i16(got);
        }
        return {result < 0 ? result : ready, revents.take()};
    }

    Answer mmap(Reader& in)
    {
        const int fd = in.i32();
        const std::uint64_t length = in.u64();
        const int prot = in.i32();
        const int flags = in.i32();
        const std::int64_t offset = in.i64();
        if (!whole(in) || !std::in_range<std::size_t>(length) || !std::in_range<off_t>(offset))
        {
            return failed(-EINVAL);
        }
        Held held(m_record);
        if (!held.take(fd))
        {
            return failed(kNotOwn);
        }
        Kernel& k = m_server.kernel();
        void* address = nullptr;
        const int result =
            k.mmap(fd, address, static_cast<std::size_t>(length), prot, flags, static_cast<off_t>(offset));
        if (result < 0)
        {
            return failed(result);
        }
        const auto serverAddress = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
        m_record.addMapping(k, serverAddress, length);
        return {0, Writer().u64(serverAddress).take()};
    }

    // Only a mapping of the process's own: any other address would be the
    // server's own memory.
    Answer munmap(Reader& in)
    {
        const std::uint64_t address = in.u64();
        const std::uint64_t length = in.u64();
        if (!whole(in) || !m_record.takeMapping(address, length))
        {
            return failed(-EINVAL);
        }
        return {m_server.kernel().munmap(toPointer(address), static_cast<std::size_t>(length))};
    }

    Answer socket(Reader& in)
    {
        const int domain = in.i32();
        const int type = in.i32();
        const int protocol = in.i32();
        if (!whole(in))
        {
            return failed(-EINVAL);
        }
        Kernel& k = m_server.kernel();
        return {adopted(k, k.socket(domain, type, protocol))};
    }

    Answer bind(Reader& in)
    {
        const int fd = in.i32();
        const auto bytes = in.rest();
        sockaddr_storage address{};
        if (!in.ok() || bytes.size() > sizeof address)
        {
            return failed(-EINVAL);
        }
        Held held(m_record);
        if (!held.take(fd))
        {
            return failed(kNotOwn);
        }
        std::memcpy(&address, bytes.data(), bytes.size());
        return {m_server.kernel().bind(fd, reinterpret_cast<const sockaddr*>(&address),
                                       static_cast<socklen_t>(bytes.size()))};
    }

    Answer setsockopt(Reader& in)
    {
        const int fd = in.i32();
        const int level = in.i32();
        const int name = in.i32();
        const auto bytes = in.rest();
        if (!in.ok())
        {
            return failed(-EINVAL);
        }
        Held held(m_record);
        if (!held.take(fd))
        {
            return failed(kNotOwn);
        }
        // The value aligned as the option's structure needs.
        std::vector<std::max_align_t> value(bytes.size() / sizeof(std::max_align_t) + 1);
        std::memcpy(value.data(), bytes.data(), bytes.size());
        return {m_server.kernel().setsockopt(fd, level, name, value.data(), static_cast<socklen_t>(bytes.size()))};
    }

    // As much of the address as the program's length takes.
    Answer getsockname(Reader& in)
    {
        const int fd = in.i32();
        const std::uint32_t asked = in.u32();
        if (!whole(in))
        {
            return failed(-EINVAL);
        }
        Held held(m_record);
        if (!held.take(fd))
        {
            return failed(kNotOwn);
        }
        sockaddr_storage address{};
        const auto room = static_cast<socklen_t>(std::min<std::size_t>(asked, sizeof address));
        socklen_t length = room;
        const int result = m_server.kernel().getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        if (result < 0)
        {
            return failed(result);
        }
        return {0, Writer().raw(&address, std::min(length, room)).take()};
    }

    Answer fcntl(Reader& in)
    {
        const int fd = in.i32();
        const int cmd = in.i32();
        const int arg = in.i32();
        if (!whole(in))
        {
            return failed(-EINVAL);
        }
        Held held(m_record);
        if (!held.take(fd))
        {
            return failed(kNotOwn);
        }
        Kernel& k = m_server.kernel();
        const int result = k.fcntl(fd, cmd, arg);
        return {cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC ? adopted(k, result) : result};
    }

    Answer tcgetattr(Reader& in)
    {
        const int fd = in.i32();
        if (!whole(in))
        {
            return failed(-EINVAL);
        }
        Held held(m_record);
        if (!held.take(fd))
        {
            return failed(kNotOwn);
        }
        termios attributes{};
        const int result = m_server.kernel().tcgetattr(fd, &attributes);
        if (result < 0)
        {
            return failed(result);
        }
        return {0, Writer().raw(&attributes, sizeof attributes).take()};
    }

    Answer tcsetattr(Reader& in)
    {
        const int fd = in.i32();
        const int actions = in.i32();
        const auto bytes = in.rest();
        termios attributes{};
        if (!in.ok() || bytes.size() != sizeof attributes)
        {
            return failed(-EINVAL);
        }
        Held held(m_record);
        if (!held.take(fd))
        {
            return failed(kNotOwn);
        }
        std::memcpy(&attributes, bytes.data(), sizeof attributes);
        return {m_server.kernel().tcsetattr(fd, actions, &attributes)};
    }

    Answer serves(Reader& in)
    {
        const std::string path = in.text();
        return {m_server.kernel().serves(path) ? 1 : 0};
    }

    Answer finish(Reader& in)
    {
        if (!whole(in))
        {
            return failed(-EINVAL);
        }
        if (const auto why = m_server.finish())
        {
            return fatal("the rack file could not be saved: " + *why);
        }
        // The last program on the rack waits, as it ends, for the server to
        // end (the rack file's lock given back), so that whatever runs next
        // on the rack file finds it free: it is told so, and by whom.
        Answer answer{0};
        answer.payload = Writer().u32(m_server.lastLeaving(m_record) ? 1 : 0).u32(static_cast<std::uint32_t>(::getpid())).take();
        return answer;
    }

    Impl& m_server;
    const int m_fd;
    Record& m_record;
    bool m_open = true;  // false once a wait has seen the connection end
};

Kernel& RackServer::Impl::kernel()
{
    std::lock_guard lock(m_rackMutex);
    if (!m_bindTried)
    {
        m_bindTried = true;
        try
        {
            m_rack = &m_hooks.bind();
        }
        catch (const std::exception& error)
        {
            m_bindError = error.what();
        }
    }
    if (m_rack == nullptr)
    {
        throw RackUnavailable(m_bindError);
    }
    return m_rack->kernel();
}

nimbosim::Rack* RackServer::Impl::boundRack()
{
    std::lock_guard lock(m_rackMutex);
    return m_rack;
}

std::optional<std::string> RackServer::Impl::finish()
{
    nimbosim::Rack* rack = boundRack();
    if (rack == nullptr)
    {
        return std::nullopt;
    }
    std::lock_guard lock(m_finishMutex);
    std::optional<std::string> why;
    try
    {
        why = m_hooks.finish(*rack);
    }
    catch (const std::exception& error)
    {
        why = error.what();
    }
    m_saveFailed = m_saveFailed || why.has_value();
    return why;
}

RackServer::Impl::Greeted RackServer::Impl::greet(Connection& connection, const wire::Request& hello)
{
    const int fd = connection.fd;
    const auto refuse = [&](int error) {
        wire::sendAnswer(fd, error, Status::kDone, {});
        return Greeted{};
    };
    if (hello.op != Op::kHello)
    {
        return refuse(-EPROTO);
    }
    // No other user reaches this user's rack: its devices, its file and its
    // trace are this user's alone.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid())
    {
        return refuse(-EPERM);
    }
    Reader in(hello.payload);
    const std::uint32_t version = in.u32();
    const auto role = static_cast<wire::Role>(in.u32());
    const std::uint64_t token = in.u64();
    if (!whole(in) || version != wire::kVersion)
    {
        return refuse(-EPROTO);
    }
    Greeted greeted{nullptr, role == wire::Role::kAnchor};
    if (greeted.anchor)
    {
        endDeparted();
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || (greeted.anchor && m_lastLeaving))
        {
            return {};  // as if it had come after the server had gone
        }
        const auto it = m_records.find(token);
        if (greeted.anchor && it == m_records.end())
        {
            greeted.record = std::make_shared<Record>(token, peer.pid, m_nothing.get());
            m_records.emplace(token, greeted.record);
            connection.anchor = true;
        }
        else if (role == wire::Role::kCalls && it != m_records.end() && it->second->pid() == peer.pid)
        {
            greeted.record = it->second;
        }
        connection.record = greeted.record;
    }
    if (!greeted.record)
    {
        return refuse(-EPROTO);
    }
    wire::sendAnswer(fd, 0, Status::kDone, {});  // a peer gone already ends at its first request
    return greeted;
}

void RackServer::Impl::endProcess(const std::shared_ptr<Record>& record)
{
    {
        std::lock_guard lock(m_mutex);
        m_records.erase(record->token());
        // Its threads' connections end with it, each as its thread has
        // finished the request it serves.
        for (const Connection& connection : m_connections)
        {
            if (connection.record == record && !connection.done)
            {
                ::shutdown(connection.fd, SHUT_RDWR);
            }
        }
        if (m_records.empty())  // and one has come: this was one
        {
            m_stopping = true;
            wakeUp(m_wake.get());
        }
    }
    record->endAll();
}

// Processes that have ended though their anchors' threads have not yet
// seen it. A program's exit closes its anchor before its parent learns of
// the exit, so a program started after the last one ended finds no one on
// the rack: it is not let in, and starts a fresh server, which reads the
// rack file and opens the trace again, as each NimboBoardSim run does.
void RackServer::Impl::endDeparted()
{
    std::vector<std::shared_ptr<Record>> departed;
    {
        std::lock_guard lock(m_mutex);
        for (const Connection& connection : m_connections)
        {
            if (!connection.anchor || connection.done || !connection.record)
            {
                continue;
            }
            pollfd hangUp{connection.fd, POLLRDHUP, 0};
            if (::poll(&hangUp, 1, 0) > 0 && (hangUp.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            {
                departed.push_back(connection.record);
            }
        }
    }
    for (const auto& record : departed)
    {
        endProcess(record);
    }
}

bool RackServer::Impl::lastLeaving(const Record& record)
{
    std::lock_guard lock(m_mutex);
    const bool last = m_records.size() == 1 && m_records.begin()->second.get() == &record;
    m_lastLeaving = m_lastLeaving || last;
    return last;
}

void RackServer::Impl::serve(Connection& connection)
{
    if (const auto hello = wire::receiveRequest(connection.fd))
    {
        if (const Greeted greeted = greet(connection, *hello); greeted.record)
        {
            Session(*this, connection.fd, *greeted.record).serveRequests();
            if (greeted.anchor)
            {
                endProcess(greeted.record);
            }
        }
    }
    std::lock_guard lock(m_mutex);
    ::close(std::exchange(connection.fd, -1));
    connection.record.reset();
    connection.done = true;
    wakeUp(m_wake.get());
}

void RackServer::Impl::reap()
{
    std::list<Connection> ended;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();)
        {
            auto next = std::next(it);
            if (it->done)
            {
                ended.splice(ended.end(), m_connections, it);
            }
            it = next;
        }
    }
    for (Connection& connection : ended)
    {
        connection.thread.join();
    }
}

int RackServer::Impl::run()
{
    for (;;)
    {
        bool listening = false;
        {
            std::lock_guard lock(m_mutex);
            // A socket that can take no connection ends the wait for one.
            if (m_stopping || (m_acceptBroken && m_records.empty()))
            {
                break;
            }
            listening = !m_acceptBroken && !m_acceptPaused;
        }
        std::array<pollfd, 2> fds{pollfd{m_wake.get(), POLLIN, 0}, pollfd{listening ? m_listen.get() : -1, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0)
        {
            eventfd_t ignored = 0;
            ::eventfd_read(m_wake.get(), &ignored);
            reap();
            std::lock_guard lock(m_mutex);
            m_acceptPaused = false;
            continue;
        }
        if (fds[1].revents == 0)
        {
            continue;
        }
        const int fd = ::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC);
        const int error = errno;
        std::lock_guard lock(m_mutex);
        if (fd < 0)
        {
            // Out of descriptors or memory: accept again once a connection
            // has ended, not in a loop of failing accepts; with none to end,
            // or a socket that cannot accept, take no more.
            const bool transient = error == EINTR || error == EAGAIN || error == ECONNABORTED;
            const bool resources = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
            const bool anyConnection =
                std::ranges::any_of(m_connections, [](const Connection& connection) { return !connection.done; });
            m_acceptPaused = !transient && resources && anyConnection;
            m_acceptBroken = !transient && !m_acceptPaused;
            continue;
        }
        Connection& connection = m_connections.emplace_back();
        connection.fd = fd;
        try
        {
            connection.thread = std::thread([this, &connection] { serve(connection); });
        }
        catch (const std::system_error&)
        {
            ::close(fd);
            m_connections.pop_back();
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (const Connection& connection : m_connections)
        {
            if (!connection.done)
            {
                ::shutdown(connection.fd, SHUT_RDWR);
            }
        }
    }
    // No thread adds or takes a connection now.
    for (Connection& connection : m_connections)
    {
        connection.thread.join();
    }
    m_connections.clear();
    finish();
    // The rack file's lock goes back before the name does: a program that
    // comes now finds no server, starts the next, and that one must be able
    // to take the rack. Until then its connection waits in the queue.
    if (boundRack() != nullptr && m_hooks.release)
    {
        m_hooks.release();
    }
    m_listen.reset();
    return m_saveFailed ? nimbosim::kRackProblemStatus : 0;
}

RackServer::RackServer(int listenFd, Hooks hooks) : m_impl(std::make_unique<Impl>(listenFd, std::move(hooks))) {}

RackServer::~RackServer() = default;

int RackServer::run() { return m_impl->run(); }

}  // namespace nimborack
