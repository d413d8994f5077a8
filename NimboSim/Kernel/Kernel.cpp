/*
 * Runs the system calls of the simulated rack under one mutex. A call of the program goes through
 * enter, which opens a Session, runs the scheduled changes that are due, does the work and turns a
 * standard exception into -EIO. Session::finish saves changes, and the end of the Session wakes
 * the waiting threads unless the call was quiet. A read, write or poll that cannot go on sleeps in
 * Session::wait with the lock released and then looks its descriptors up again. Errors travel as
 * negative errno values.
 */
#include "Kernel/Kernel.h"

#include "Kernel/Fd.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>

// ThreadSanitizer does not see the locks a thread takes while it unwinds
// from a cancelled wait (its interceptor of the wait is left without its
// cleanup), so the kernel tells it of them itself. Nor does it see that
// wait's wake-up descriptor closed: the wake-up writes end, under the lock,
// before the close, but a number reused by a call it does not intercept
// (opendir) looks to it like a race with the last write.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define NIMBO_TSAN_ACQUIRE(address) __tsan_acquire(address)
#define NIMBO_TSAN_RELEASE(address) __tsan_release(address)
#else
// The cast keeps the argument used, so builds without the sanitizer get no warning for it.
#define NIMBO_TSAN_ACQUIRE(address) static_cast<void>(address)
#define NIMBO_TSAN_RELEASE(address) static_cast<void>(address)
#endif

namespace nimbosim
{
namespace
{
// Splits a duration into whole seconds and the rest: 1.5 s becomes 1 and 500,000,000. Negative
// durations are raised to 0, because ppoll rejects a negative timeout with EINVAL.
timespec toTimespec(Clock::Duration duration)
{
    const auto nanoseconds = std::max<std::chrono::nanoseconds::rep>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count(), 0);
    return {static_cast<time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)};
}
}  // namespace

// Points at an EventFd on the stack of Session::wait, so it may stay in the kernel's list only
// while that wait is running.
struct Kernel::Waiter
{
    const EventFd* wake = nullptr;
};

// One system call inside the kernel: cancellation off, then the lock.
class Kernel::Session
{
public:
    // Members are built in the order they are declared, so m_changes is read with the lock already
    // held.
    explicit Session(Kernel& kernel) : m_kernel(kernel), m_lock(kernel.m_mutex), m_changesAtStart(kernel.m_changes) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // The body runs before the members are destroyed, so the waiters are woken while the lock is
    // still held and none of them can leave the list meanwhile.
    ~Session()
    {
        if (m_lock.owns_lock())
        {
            if (!m_quiet)
            {
                m_kernel.notifyWaiters();
            }
            NIMBO_TSAN_RELEASE(&m_kernel.m_mutex);
        }
    }

    // Runs the changes that have fallen due; the call then starts from the
    // rack as it is now.
    void runDue()
    {
        if (m_kernel.m_scheduler.runDue(m_kernel.now()) > 0)
        {
            m_quiet = false;
        }
        // Changes made by the schedule are not this call's own: counting from here keeps finish
        // from failing the call for them.
        m_changesAtStart = m_kernel.m_changes;
    }

    // A call that changes nothing need not wake the others.
    void quiet() { m_quiet = true; }

    // Saves what is unsaved; a change of this call that cannot be saved
    // fails the call.
    template <typename Result>
    Result finish(Result result)
    {
        Kernel& k = m_kernel;
        if (k.m_changes == k.m_savedChanges || !k.m_save)
        {
            return result;
        }
        // The count is taken before saving, so a change made while m_save runs still counts as
        // unsaved afterwards.
        const auto changes = k.m_changes;
        if (k.m_save())
        {
            k.m_savedChanges = changes;
        }
        else if (changes != m_changesAtStart && result >= 0)
        {
            // Only a call that would have succeeded is turned into -EIO; one that failed keeps its
            // own error. A failed save leaves m_savedChanges behind, so the next finish tries
            // again. For example, a call that moves the count from 5 to 6 fails, while a following
            // call that changes nothing retries the save and keeps its result even if that fails
            // too.
            return static_cast<Result>(-EIO);
        }
        return result;
    }

    // Releases the lock and waits until another call or a scheduled change
    // wakes the thread, one of the system descriptors is ready, or `until`
    // passes (at once for a time already past; never for none). The one
    // cancellation point of the kernel. Returns ppoll's count or -errno;
    // the revents of `system` are filled.
    int wait(std::optional<Clock::TimePoint> until, std::span<pollfd> system);

private:
    class Registration;

    CancelGuard m_cancel;  // first in, last out: no cancellation while locked
    Kernel& m_kernel;
    std::unique_lock<std::mutex> m_lock;
    std::uint64_t m_changesAtStart;
    bool m_quiet = false;
};

// A waiter in the kernel's list for the time of one wait, also when the wait
// ends by cancellation.
class Kernel::Session::Registration
{
public:
    Registration(Session& session, Waiter& waiter) : m_session(session), m_waiter(waiter)
    {
        m_session.m_kernel.m_waiters.push_back(&m_waiter);
        // Wakes awaitWaitingThreads, which watches the length of the list.
        m_session.m_kernel.m_waitersChanged.notify_all();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration()
    {
        // After a normal wait the lock is already held again. A thread cancelled in ppoll unwinds
        // from between unlock and lock, so the lock must be taken here before the list is touched,
        // and it then stays held for the Session's destructor.
        if (!m_session.m_lock.owns_lock())
        {
            m_session.m_lock.lock();
            NIMBO_TSAN_ACQUIRE(&m_session.m_kernel.m_mutex);
        }
        auto& waiters = m_session.m_kernel.m_waiters;
        // The entry must go before wait returns: the waiter and its EventFd are locals there, and
        // notifyWaiters would otherwise follow a dead pointer.
        waiters.erase(std::remove(waiters.begin(), waiters.end(), &m_waiter), waiters.end());
        m_session.m_kernel.m_waitersChanged.notify_all();
        m_waiter.wake->clear();
    }

private:
    Session& m_session;
    Waiter& m_waiter;
};

// Must be called with the lock held and returns with it held. The rack may have changed in
// between, so callers must not rely on an OpenFile pointer obtained before the call.
int Kernel::Session::wait(std::optional<Clock::TimePoint> until, std::span<pollfd> system)
{
    // A wake-up descriptor of this wait's own: a thread keeps none between
    // waits, so a count of the process's descriptors sees none of the rack's.
    const EventFd wakeFd = EventFd::create();
    if (!wakeFd)
    {
        return -errno;
    }
    const EventFd* wake = &wakeFd;
    const auto now = m_kernel.now();
    // Wake for the caller's deadline and for the next scheduled change; a
    // manual clock wakes the waiters itself when it moves.
    std::optional<Clock::TimePoint> wakeAt = until;
    // The earlier of the two times wins: with a deadline in 50 ms and a change due in 20 ms the
    // thread wakes after 20 ms, runs the change below and lets the caller decide whether to wait
    // again.
    if (auto due = m_kernel.m_scheduler.nextDue(); due && (!wakeAt || *due < *wakeAt))
    {
        wakeAt = due;
    }
    timespec timeout{};
    const timespec* pTimeout = nullptr;
    // A deadline already reached means a look without sleeping, with a manual clock too; timeout
    // is still zero here.
    if (until && *until <= now)
    {
        pTimeout = &timeout;
    }
    else if (wakeAt && !m_kernel.m_clock->isManual())
    {
        // With a manual clock pTimeout stays null and ppoll sleeps without limit, so advanceClock
        // has to wake the waiters.
        timeout = toTimespec(*wakeAt - now);
        pTimeout = &timeout;
    }

    std::vector<pollfd> fds;
    fds.reserve(system.size() + 1);
    // The wake-up descriptor takes index 0, which is why system[i] is found at fds[i + 1] after
    // the wait.
    fds.push_back({wake->get(), POLLIN, 0});
    fds.insert(fds.end(), system.begin(), system.end());

    Waiter waiter{wake};
    int result = 0;
    {
        // Registering before the unlock means no wake-up is lost: if another call finishes between
        // the unlock and ppoll, the eventfd is already set and ppoll returns at once.
        Registration registration(*this, waiter);
        m_lock.unlock();
        int error = 0;
        {
            // The inner block keeps cancellation possible around ppoll alone; it is off again
            // before the lock is taken.
            CancellationPoint point(m_cancel.callerAllows());
            result = ::ppoll(fds.data(), fds.size(), pTimeout, nullptr);
            // Kept at once, because leaving the cancellation point or taking the lock may
            // overwrite errno.
            error = errno;
        }
        m_lock.lock();
        if (result < 0)
        {
            // A signal ends a wait as a wake-up does: the caller looks again.
            result = error == EINTR ? 0 : -error;
        }
    }
    for (std::size_t i = 0; i < system.size(); ++i)
    {
        system[i].revents = fds[i + 1].revents;
    }
    // Changes that fell due during the sleep may concern other waiters, so the call is no longer
    // quiet and its end wakes them.
    if (m_kernel.m_scheduler.runDue(m_kernel.now()) > 0)
    {
        m_quiet = false;
    }
    // The count includes the wake-up descriptor, so a positive result does not prove that an entry
    // of system is ready; callers look at revents.
    return result;
}

template <typename Result, typename Operation>
Result Kernel::enter(std::string_view what, Operation operation)
{
    // Stands outside the try block so that the lock is still held when the catch below writes to
    // the trace.
    Session session(*this);
    try
    {
        session.runDue();
        return operation(session);
    }
    catch (const std::exception& error)
    {
        m_trace.add("rack " + std::string(what) + " ! EIO: " + error.what());
    }
    // Anything else goes on: the unwinding of a cancelled wait must reach the
    // thread's end (the rack throws nothing but standard exceptions).
    return static_cast<Result>(-EIO);
}

// For calls that do not wait. The descriptor is looked up under the lock, an unknown one gives
// -EBADF, and the result type is taken from what the operation returns.
template <typename Operation>
auto Kernel::onFile(std::string_view what, int fd, Operation operation)
{
    using Result = decltype(operation(std::declval<OpenFile&>()));
    return enter<Result>(what, [&](Session& session) -> Result {
        OpenFile* file = m_descriptors.find(fd);
        return session.finish(file == nullptr ? Result{-EBADF} : operation(*file));
    });
}

// Repeats the operation until it returns something other than -kWouldBlock, sleeping between
// attempts. forbiddenAccess is the one access mode that rules the call out: O_WRONLY for read and
// O_RDONLY for write, so O_RDWR passes both. An interruptFd of -1 means there is none.
template <typename Operation>
ssize_t Kernel::blockingIo(std::string_view what, int fd, int forbiddenAccess, int interruptFd, Operation operation)
{
    return enter<ssize_t>(what, [&](Session& session) -> ssize_t {
        // One IoCall serves all the rounds and is passed by reference, so what an attempt leaves
        // in it, such as a deadline, is still there for the next.
        IoCall call{now()};
        for (;;)
        {
            // Looked up afresh in each round, since another thread may have closed or replaced the
            // descriptor while the lock was released.
            OpenFile* file = m_descriptors.find(fd);
            if (file == nullptr || (file->flags() & O_ACCMODE) == forbiddenAccess)
            {
                return -EBADF;
            }
            const ssize_t result = operation(*file, call);
            if (result != -kWouldBlock)
            {
                return session.finish(result);
            }
            session.quiet();
            // expired is set after a wait that reached the deadline, so the operation gets one
            // more attempt with that knowledge before the call gives up.
            if (file->isNonBlocking() || call.expired)
            {
                return -EAGAIN;
            }
            std::vector<pollfd> system;
            if (const int watched = file->systemWaitFd(); watched >= 0)
            {
                system.push_back({watched, POLLIN, 0});
            }
            if (interruptFd >= 0)
            {
                // Added last so that system.back() below is this entry, whether or not the file
                // has a descriptor of its own to watch.
                system.push_back({interruptFd, POLLIN, 0});
            }
            if (const int waited = session.wait(call.deadline, system); waited < 0)
            {
                return waited;
            }
            if (interruptFd >= 0 && system.back().revents != 0)
            {
                return -EINTR;
            }
            call.expired = call.deadline && now() >= *call.deadline;
        }
    });
}

Kernel::Kernel(Options options)
    : m_clock(options.manualClock ? std::unique_ptr<Clock>(std::make_unique<ManualClock>())
                                  : std::unique_ptr<Clock>(std::make_unique<SteadyClock>())),
      m_trace(options.traceInMemory)
{
}

// Releases the open files first and then gives back the memory that mmap reserved for mappings the
// program left in place.
Kernel::~Kernel()
{
    CancelGuard cancel;
    std::lock_guard lock(m_mutex);
    // Descriptors still open die with the kernel, as with a process's exit.
    for (const auto& file : m_descriptors.removeAll())
    {
        file->release();
    }
    for (const auto& [address, mapping] : m_mappings)
    {
        ::munmap(reinterpret_cast<void*>(address), mapping.length);
    }
}

int Kernel::open(std::string_view path, int flags)
{
    return enter<int>("open", [&](Session& session) {
        DeviceNode* node = m_devices.find(path);
        if (node == nullptr)
        {
            return -ENOENT;
        }
        // A null file means the open failed and error holds the result; otherwise the table takes
        // the file over and gives its number.
        OpenResult opened = node->open(path, flags);
        return session.finish(opened.file ? m_descriptors.install(std::move(opened.file)) : opened.error);
    });
}

int Kernel::close(int fd)
{
    return enter<int>("close", [&](Session& session) {
        DescriptorTable::LastReference last;
        if (m_descriptors.remove(fd, last) < 0)
        {
            return -EBADF;
        }
        // Set only when the closed descriptor was the last one for its file; after a dup the file
        // stays open for the other number.
        if (last)
        {
            last->release();
        }
        return session.finish(0);
    });
}

int Kernel::dup(int fd) { return fcntl(fd, F_DUPFD, 0); }

int Kernel::dup2(int fd, int target)
{
    // Equal numbers only ask whether the descriptor is open, so dup2(5, 5) gives 5 or -EBADF. The
    // case must be handled here because the system's dup3, used by duplicateOnto, refuses equal
    // numbers.
    if (fd == target)
    {
        return enter<int>("dup2", [&](Session& session) {
            session.quiet();
            const bool open = m_descriptors.find(fd) != nullptr || ::fcntl(fd, F_GETFD) >= 0;
            return open ? fd : -EBADF;
        });
    }
    return duplicateOnto("dup2", fd, target, 0);
}

int Kernel::dup3(int fd, int target, int flags)
{
    if ((flags & ~O_CLOEXEC) != 0 || fd == target)
    {
        return -EINVAL;
    }
    return duplicateOnto("dup3", fd, target, flags);
}

// The source decides who does the work: a rack descriptor is duplicated in the table, any other by
// the system. If the target was the last reference to a rack file, that file is released before
// the call ends.
int Kernel::duplicateOnto(std::string_view what, int fd, int target, int flags)
{
    return enter<int>(what, [&](Session& session) {
        DescriptorTable::LastReference last;
        int result = target;
        if (m_descriptors.find(fd) != nullptr)
        {
            result = m_descriptors.duplicateOnto(fd, target, (flags & O_CLOEXEC) != 0 ? FD_CLOEXEC : 0, last);
        }
        else if (::dup3(fd, target, flags) < 0)
        {
            result = -errno;
        }
        else
        {
            // The number now belongs to a real descriptor, so a rack file still listed under it
            // would catch calls meant for the new one. A failed dup3 skips this and leaves the
            // target as it was.
            m_descriptors.forget(target, last);
        }
        if (last)
        {
            last->release();
        }
        return session.finish(result);
    });
}

ssize_t Kernel::read(int fd, std::span<std::byte> buffer, int interruptFd)
{
    return blockingIo("read", fd, O_WRONLY, interruptFd,
                      [&](OpenFile& file, IoCall& call) { return file.read(buffer, call); });
}

ssize_t Kernel::write(int fd, std::span<const std::byte> data)
{
    return blockingIo("write", fd, O_RDONLY, -1, [&](OpenFile& file, IoCall& call) { return file.write(data, call); });
}

int Kernel::ioctl(int fd, unsigned long request, void* arg)
{
    return onFile("ioctl", fd, [&](OpenFile& file) { return file.ioctl(request, arg); });
}

off_t Kernel::lseek(int fd, off_t offset, int whence)
{
    return onFile("lseek", fd, [&](OpenFile& file) { return file.lseek(offset, whence); });
}

int Kernel::bind(int fd, const sockaddr* address, socklen_t length)
{
    return onFile("bind", fd, [&](OpenFile& file) { return file.bind(address, length); });
}

int Kernel::setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    return onFile("setsockopt", fd, [&](OpenFile& file) { return file.setsockopt(level, name, value, length); });
}

int Kernel::getsockname(int fd, sockaddr* address, socklen_t* length)
{
    return onFile("getsockname", fd, [&](OpenFile& file) { return file.getsockname(address, length); });
}

int Kernel::fcntl(int fd, int cmd, int arg)
{
    // The descriptor's own commands reach no file.
    const auto onDescriptor = [&](auto command) {
        return enter<int>("fcntl", [&](Session& session) {
            session.quiet();
            return command();
        });
    };
    switch (cmd)
    {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
        // For both commands arg is the lowest number the duplicate may get; they differ in the
        // close-on-exec flag alone.
        return onDescriptor([&] { return m_descriptors.duplicate(fd, arg, cmd == F_DUPFD_CLOEXEC ? FD_CLOEXEC : 0); });
    case F_GETFD:
        return onDescriptor([&] { return m_descriptors.descriptorFlags(fd); });
    case F_SETFD:
        return onDescriptor([&] { return m_descriptors.setDescriptorFlags(fd, arg); });
    default:
        return onFile("fcntl", fd, [&](OpenFile& file) { return file.fcntl(cmd, arg); });
    }
}

int Kernel::tcgetattr(int fd, termios* attributes)
{
    return onFile("tcgetattr", fd, [&](OpenFile& file) { return file.tcgetattr(attributes); });
}

int Kernel::tcsetattr(int fd, int actions, const termios* attributes)
{
    return onFile("tcsetattr", fd, [&](OpenFile& file) { return file.tcsetattr(actions, attributes); });
}

int Kernel::socket(int domain, int type, int protocol)
{
    return enter<int>("socket", [&](Session& session) {
        // Families are keyed by domain, so one that was not added ends in -EAFNOSUPPORT before
        // type and protocol are considered.
        auto it = m_socketFamilies.find(domain);
        if (it == m_socketFamilies.end())
        {
            return -EAFNOSUPPORT;
        }
        OpenResult opened = it->second->socket(type, protocol);
        return session.finish(opened.file ? m_descriptors.install(std::move(opened.file)) : opened.error);
    });
}

// Polls rack files and real descriptors together. A round asks the rack files first, then waits on
// the real ones; a wake-up with nothing ready just starts another round. A negative timeout sets
// no deadline, and a timeout of 0 makes the first round the final one.
int Kernel::poll(std::span<pollfd> fds, int timeoutMs)
{
    return enter<int>("poll", [&](Session& session) -> int {
        session.quiet();
        constexpr short kAlwaysReported = POLLERR | POLLHUP | POLLNVAL;
        std::optional<Clock::TimePoint> deadline;
        if (timeoutMs >= 0)
        {
            deadline = now() + std::chrono::milliseconds(timeoutMs);
        }
        // The caller's real descriptors, waited on in the system with the rack's.
        std::vector<std::size_t> systemIndex;
        for (std::size_t i = 0; i < fds.size(); ++i)
        {
            fds[i].revents = 0;
            // Negative descriptors are skipped with revents 0, as poll does. Numbers the rack does
            // not know go to the system, which reports POLLNVAL for closed ones.
            if (fds[i].fd >= 0 && m_descriptors.find(fds[i].fd) == nullptr)
            {
                systemIndex.push_back(i);
            }
        }
        const auto readyOnRack = [&] {
            int ready = 0;
            for (auto& entry : fds)
            {
                if (OpenFile* file = entry.fd >= 0 ? m_descriptors.find(entry.fd) : nullptr)
                {
                    // Errors and hang-ups are reported even when the caller did not ask for them.
                    entry.revents = static_cast<short>(file->pollEvents() & (entry.events | kAlwaysReported));
                    ready += entry.revents != 0 ? 1 : 0;
                }
            }
            return ready;
        };
        for (;;)
        {
            int ready = readyOnRack();
            // A ready rack file ends the call, but the real descriptors still get a look without
            // sleeping, so both kinds are counted: one ready on each side gives 2.
            const bool finalRound = ready > 0 || (deadline && now() >= *deadline);
            std::vector<pollfd> waits;
            // The caller's descriptors come first, so waits[k] belongs to systemIndex[k]. The
            // descriptors of rack files follow and serve only to end the sleep; their revents are
            // not copied back.
            for (const std::size_t i : systemIndex)
            {
                waits.push_back({fds[i].fd, fds[i].events, 0});
            }
            for (const auto& entry : fds)
            {
                const OpenFile* file = entry.fd >= 0 ? m_descriptors.find(entry.fd) : nullptr;
                if (file != nullptr && file->systemWaitFd() >= 0)
                {
                    waits.push_back({file->systemWaitFd(), POLLIN, 0});
                }
            }
            if (!finalRound || !waits.empty())
            {
                // Passing the present time as the deadline makes wait return at once.
                const int waited = session.wait(finalRound ? std::optional(now()) : deadline, waits);
                if (waited < 0)
                {
                    return waited;
                }
            }
            int readyOnSystem = 0;
            for (std::size_t k = 0; k < systemIndex.size(); ++k)
            {
                fds[systemIndex[k]].revents = waits[k].revents;
                readyOnSystem += waits[k].revents != 0 ? 1 : 0;
            }
            if (finalRound)
            {
                return ready + readyOnSystem;
            }
            if (readyOnSystem > 0)
            {
                // The rack is asked again because its files may have become ready while the lock
                // was released.
                return readyOnRack() + readyOnSystem;
            }
        }
    });
}

int Kernel::mmap(int fd, void*& address, std::size_t length, int prot, int flags, off_t offset)
{
    return enter<int>("mmap", [&](Session& session) {
        OpenFile* file = m_descriptors.find(fd);
        if (file == nullptr)
        {
            return -EBADF;
        }
        if (length == 0)
        {
            return -EINVAL;
        }
        MapResult mapped = file->mmap(length, prot, flags, offset);
        if (!mapped.memory)
        {
            return mapped.error;
        }
        // Real memory stands at the address, so that it is a valid one; the
        // program reaches the registers through the seam's register calls.
        void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
        {
            return -errno;
        }
        // Keyed by start address, which findMapping relies on to search by order. The caller's
        // address is set only once everything has succeeded.
        m_mappings[reinterpret_cast<std::uintptr_t>(memory)] = Mapping{length, std::move(mapped.memory)};
        address = memory;
        return session.finish(0);
    });
}

int Kernel::munmap(void* address, std::size_t length)
{
    return enter<int>("munmap", [&](Session&) {
        // An address that starts no mapping of the rack goes straight to the system's munmap.
        auto it = m_mappings.find(reinterpret_cast<std::uintptr_t>(address));
        if (it != m_mappings.end())
        {
            if (length != it->second.length)
            {
                return -EINVAL;  // the program unmaps what it mapped, whole
            }
            m_mappings.erase(it);
        }
        return ::munmap(address, length) == 0 ? 0 : -errno;
    });
}

// Finds the last mapping that starts at or before the address and checks that the address lies
// inside it. With a mapping at 0x1000 of length 0x100, address 0x1010 gives offset 0x10, while
// 0x1100 is one past the end and gives null. offset is written only on success. The caller must
// hold the lock and use the result before releasing it.
const Kernel::Mapping* Kernel::findMapping(std::uintptr_t address, std::size_t& offset) const
{
    auto it = m_mappings.upper_bound(address);
    if (it == m_mappings.begin())
    {
        return nullptr;
    }
    --it;
    if (address - it->first >= it->second.length)
    {
        return nullptr;
    }
    offset = address - it->first;
    return &it->second;
}

std::uint32_t Kernel::regRead(const volatile std::uint32_t* address)
{
    constexpr std::uint32_t kNoAnswer = 0xFFFFFFFF;
    // The wider signed type keeps register values apart from errors: 0x80000000 stays positive,
    // while -EIO is negative and becomes kNoAnswer.
    const auto result = enter<std::int64_t>("regRead", [&](Session& session) -> std::int64_t {
        session.quiet();
        std::size_t offset = 0;
        if (const Mapping* mapping = findMapping(reinterpret_cast<std::uintptr_t>(address), offset))
        {
            return mapping->memory->read32(offset);
        }
        // Outside the rack's mappings the address is read as ordinary memory.
        return *address;
    });
    return result < 0 ? kNoAnswer : static_cast<std::uint32_t>(result);
}

// Not quiet, unlike regRead, since a store may change what other threads wait for. The result of
// enter is dropped, so an exception from the device shows in the trace alone.
void Kernel::regWrite(volatile std::uint32_t* address, std::uint32_t value)
{
    enter<int>("regWrite", [&](Session& session) {
        std::size_t offset = 0;
        if (const Mapping* mapping = findMapping(reinterpret_cast<std::uintptr_t>(address), offset))
        {
            mapping->memory->write32(offset, value);
        }
        else
        {
            *address = value;
        }
        return session.finish(0);
    });
}

// Call with the lock held, as it walks m_waiters. The level stays set until the waiter leaves the
// list, so it also reaches a thread that has not yet entered ppoll.
void Kernel::notifyWaiters() const
{
    for (const Waiter* waiter : m_waiters)
    {
        waiter->wake->set();
    }
}

void Kernel::addDevice(std::string path, std::unique_ptr<DeviceNode> node)
{
    locked([&] { m_devices.add(std::move(path), std::move(node)); });
}

void Kernel::addDeviceTree(std::string prefix, std::unique_ptr<DeviceNode> node)
{
    locked([&] { m_devices.addTree(std::move(prefix), std::move(node)); });
}

void Kernel::addSocketFamily(int domain, std::unique_ptr<SocketFamily> family)
{
    locked([&] { m_socketFamilies.insert_or_assign(domain, std::move(family)); });
}

bool Kernel::serves(std::string_view path) const
{
    return locked([&] {
        const DeviceNode* node = m_devices.find(path);
        return node != nullptr && node->serves(path);
    });
}

void Kernel::setSaver(std::function<bool()> save)
{
    locked([&] { m_save = std::move(save); });
}

bool Kernel::hasUnsavedChanges() const
{
    return locked([&] { return m_changes != m_savedChanges; });
}

// Returns true when there is nothing to save or no saver is set, and false only when the saver
// fails; the changes then remain unsaved.
bool Kernel::saveNow()
{
    return locked([&] {
        if (m_changes == m_savedChanges || !m_save)
        {
            return true;
        }
        const auto changes = m_changes;
        if (!m_save())
        {
            return false;
        }
        m_savedChanges = changes;
        return true;
    });
}

// Throws std::logic_error with a steady clock. The order matters: the clock moves first, then the
// changes due at the new time run, and the waiters wake last to find both done.
void Kernel::advanceClock(Clock::Duration step)
{
    auto* manual = dynamic_cast<ManualClock*>(m_clock.get());
    if (manual == nullptr)
    {
        throw std::logic_error("the rack's clock is not a manual clock");
    }
    CancelGuard cancel;
    std::lock_guard lock(m_mutex);
    manual->advance(step);
    m_scheduler.runDue(manual->now());
    notifyWaiters();  // also those whose own deadline has now passed
}

std::vector<std::string> Kernel::traceLines() const
{
    return locked([&] { return m_trace.lines(); });
}

void Kernel::clearTrace()
{
    locked([&] { m_trace.clear(); });
}

void Kernel::setTracePath(const std::filesystem::path& path)
{
    locked([&] { m_trace.appendTo(path); });
}

std::size_t Kernel::openDescriptors() const
{
    return locked([&] { return m_descriptors.size(); });
}

std::size_t Kernel::waitingThreads() const
{
    CancelGuard cancel;
    std::lock_guard lock(m_mutex);
    return m_waiters.size();
}

// Blocks until at least count threads are in Session::wait, with no time limit; a count of 0
// returns at once. The lock is released while waiting, so the threads can register.
void Kernel::awaitWaitingThreads(std::size_t count) const
{
    CancelGuard cancel;
    std::unique_lock lock(m_mutex);
    m_waitersChanged.wait(lock, [&] { return m_waiters.size() >= count; });
}

}  // namespace nimbosim
