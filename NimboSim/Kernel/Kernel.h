// The rack's kernel: the system calls of the seam on the rack's devices.
// It owns the descriptors, the device nodes and socket families, the
// mappings of device memory, the one clock, the scheduler, the trace and the
// fault plan, and it knows nothing of boards.
//
// One lock guards everything behind it. Every entry point takes it with
// cancellation disabled, so no cancellation point is ever reached while it is
// held; a call that must wait (a blocking read, poll) releases it and waits in
// the system's ppoll(), where pthread_cancel ends the thread as it would end
// a kernel wait. Device models run under the lock, called from inside a
// system call or a scheduled change, and must not call the locking members.
#pragma once

#include "Kernel/Cancellation.h"
#include "Kernel/Clock.h"
#include "Kernel/DeviceFile.h"
#include "Kernel/Faults.h"
#include "Kernel/Scheduler.h"
#include "Kernel/Trace.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

namespace nimbosim
{

struct KernelOptions
{
    // A clock that moves only through advanceClock(); default: the steady
    // clock.
    bool manualClock = false;
    // Keep trace lines for traceLines(); a long-running simulator that only
    // writes a trace file turns this off.
    bool traceInMemory = true;
};

class Kernel
{
public:
    using Options = KernelOptions;

    explicit Kernel(Options options = {});
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;
    ~Kernel();

    // --- System calls: the result of the call, or a negated errno ---
    int open(std::string_view path, int flags);
    // The file goes (DeviceFile::release) with its last descriptor.
    int close(int fd);
    // A second descriptor of a rack file. dup2 and dup3 take a real
    // descriptor too: put onto a rack number, it ends that descriptor; a
    // rack file put onto a real number closes what the process had there.
    int dup(int fd);
    int dup2(int fd, int target);
    int dup3(int fd, int target, int flags);
    // interruptFd: a descriptor of the system whose becoming readable ends a
    // wait of the read with EINTR, as a signal ends the kernel's (a served
    // rack's program cancelling its call); -1: none.
    ssize_t read(int fd, std::span<std::byte> buffer, int interruptFd = -1);
    ssize_t write(int fd, std::span<const std::byte> data);
    int ioctl(int fd, unsigned long request, void* arg);
    off_t lseek(int fd, off_t offset, int whence);
    // Rack and real descriptors alike.
    int poll(std::span<pollfd> fds, int timeoutMs);
    // The address of the mapping in address.
    int mmap(int fd, void*& address, std::size_t length, int prot, int flags, off_t offset);
    // Mappings that are not the rack's go to the system.
    int munmap(void* address, std::size_t length);
    // Device registers of a rack mapping; any other address is plain memory.
    std::uint32_t regRead(const volatile std::uint32_t* address);
    void regWrite(volatile std::uint32_t* address, std::uint32_t value);
    int socket(int domain, int type, int protocol);
    int bind(int fd, const sockaddr* address, socklen_t length);
    int setsockopt(int fd, int level, int name, const void* value, socklen_t length);
    int getsockname(int fd, sockaddr* address, socklen_t* length);
    // F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD and F_SETFD on the descriptor;
    // the rest on its file.
    int fcntl(int fd, int cmd, int arg);
    int tcgetattr(int fd, termios* attributes);
    int tcsetattr(int fd, int actions, const termios* attributes);

    // --- For device models, under the lock ---
    const Clock& clock() const { return *m_clock; }
    Clock::TimePoint now() const { return m_clock->now(); }
    Scheduler& scheduler() { return m_scheduler; }
    Trace& trace() { return m_trace; }
    FaultPlan& faults() { return m_faults; }
    // What the rack file keeps has changed: the call that did it saves it.
    void markDirty() { ++m_changes; }

    // --- Set-up, inspection and control; each takes the lock ---
    void addDevice(std::string path, std::unique_ptr<DeviceNode> node);
    void addDeviceTree(std::string prefix, std::unique_ptr<DeviceNode> node);
    void addSocketFamily(int domain, std::unique_ptr<SocketFamily> family);
    // Whether a path names a file of the rack (DeviceNode::serves).
    bool serves(std::string_view path) const;
    // Called under the lock after a call that left unsaved changes; false
    // when they could not be saved. The call that made the changes then
    // fails with EIO.
    void setSaver(std::function<bool()> save);
    bool hasUnsavedChanges() const;
    // Saves what is unsaved; false when that fails.
    bool saveNow();
    // Runs action under the lock, as a system call would (due changes run
    // first, waiters are woken afterwards).
    template <typename Action>
    auto locked(Action action) const;
    // Moves a manual clock on, runs what falls due and wakes the waiters;
    // throws std::logic_error on the steady clock.
    void advanceClock(Clock::Duration step);

    std::vector<std::string> traceLines() const;
    void clearTrace();
    void setTracePath(const std::filesystem::path& path);
    std::size_t openDescriptors() const;
    // Threads waiting in the kernel now, and a way for a test to know that a
    // thread has really reached its wait.
    std::size_t waitingThreads() const;
    void awaitWaitingThreads(std::size_t count) const;

private:
    class Session;
    struct Waiter;
    struct Mapping
    {
        std::size_t length = 0;
        std::shared_ptr<DeviceMemory> memory;
    };

    template <typename Result, typename Operation>
    Result enter(std::string_view what, Operation operation);
    template <typename Operation>
    ssize_t blockingIo(std::string_view what, int fd, int access, int interruptFd, Operation operation);
    template <typename Operation>
    auto onFile(std::string_view what, int fd, Operation operation);
    int duplicateOnto(std::string_view what, int fd, int target, int flags);
    const Mapping* findMapping(std::uintptr_t address, std::size_t& offset) const;
    void notifyWaiters() const;

    std::unique_ptr<Clock> m_clock;
    mutable std::mutex m_mutex;
    mutable Scheduler m_scheduler;
    Trace m_trace;
    FaultPlan m_faults;
    DeviceRegistry m_devices;
    std::map<int, std::unique_ptr<SocketFamily>> m_socketFamilies;
    std::map<std::uintptr_t, Mapping> m_mappings;
    mutable std::vector<Waiter*> m_waiters;
    mutable std::condition_variable m_waitersChanged;
    std::function<bool()> m_save;
    std::uint64_t m_changes = 0;
    std::uint64_t m_savedChanges = 0;
    DescriptorTable m_descriptors;  // after everything its files refer to
};

template <typename Action>
auto Kernel::locked(Action action) const
{
    CancelGuard cancel;
    std::unique_lock lock(m_mutex);
    if (m_scheduler.runDue(m_clock->now()) > 0)
    {
        notifyWaiters();
    }
    if constexpr (std::is_void_v<decltype(action())>)
    {
        action();
        notifyWaiters();
    }
    else
    {
        auto result = action();
        notifyWaiters();
        return result;
    }
}

}  // namespace nimbosim
