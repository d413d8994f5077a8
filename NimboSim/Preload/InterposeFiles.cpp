// The C library's file calls: a path or descriptor of the rack goes to the
// rack, everything else to the C library unchanged. Built without
// _FILE_OFFSET_BITS, so that each name has the types the C library gives it.
#include "PreloadBridge.h"
#include "RealLibc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace nimborack;

namespace
{
using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using FortifiedOpenFn = int (*)(const char*, int);
using FortifiedOpenAtFn = int (*)(int, const char*, int);

// Tells whether the caller of an open passed a third argument. O_TMPFILE shares a bit with
// O_DIRECTORY, so the test compares the whole pattern: a plain O_DIRECTORY open must not count, or
// a mode the caller never passed would be read from the argument list.
bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// Sets errno and gives the -1 of a failed C library call, so that a refusal made here looks like
// the library's own.
int failWith(int error)
{
    errno = error;
    return -1;
}

// The rack's own long-lived files (its rack file's lock, the trace, a serial
// port's pseudo-terminal) keep out of the low numbers a program or a shell
// picks for itself (`exec 3<...` is a dup2 onto 3, which would close them).
// Where the process's limit allows, they move above this number; they are
// all close-on-exec.
constexpr int kRackOwnFloor = 512;

// Takes the result of a real open and returns the number the caller is to use from then on. A
// program's own descriptor, a failed open (negative) and a number already at 512 or above come
// back as they are. One opened from inside the rack, say 5, becomes 512 or the next free number
// above it, and 5 is free again for the program.
int ownedByRack(int fd)
{
    if (fd < 0 || fd >= kRackOwnFloor || !insideRack())
    {
        return fd;
    }
    using FcntlFn = int (*)(int, int, ...);
    // NIMBO_REAL is needed here and for the close below: a plain fcntl() or close() would enter
    // this file's own wrappers. F_DUPFD_CLOEXEC picks the lowest free number from the floor up and
    // sets close-on-exec in the same step, as a duplicate does not inherit that flag.
    const int high = NIMBO_REAL(FcntlFn, fcntl)(fd, F_DUPFD_CLOEXEC, kRackOwnFloor);
    if (high < 0)
    {
        // With no number free at or above the floor, for instance under a low descriptor limit,
        // the file stays usable at its old number instead of the open failing.
        return fd;
    }
    // Closed only after the copy exists, so the open file is held by one of the two numbers
    // throughout.
    NIMBO_REAL(decltype(&::close), close)(fd);
    return high;
}

// The rack's files know nothing of large-file mode: every offset is 64 bits.
int rackOpenAt(const std::string& path, int flags, mode_t mode)
{
    // O_LARGEFILE is taken out here, the one way by which the open and fopen wrappers reach
    // rackOpen, so none of them has to do it.
    return rackOpen(path, flags & ~O_LARGEFILE, mode);
}

// Turns a timespec into poll()'s milliseconds. No timeout means wait for ever, which poll() writes
// as -1.
int timeoutOf(const timespec* timeout)
{
    if (timeout == nullptr)
    {
        return -1;
    }
    // Rounded up, so that a wait never ends early and a tiny one does not become a busy loop of
    // zero waits: 1 ns gives (1 + 999999) / 1000000 = 1 ms, and 1 s plus 500000 ns gives 1001 ms.
    // The sum is made in 64 bits, as seconds times 1000 soon outgrow 32.
    const std::int64_t ms = static_cast<std::int64_t>(timeout->tv_sec) * 1000 + (timeout->tv_nsec + 999'999) / 1'000'000;
    // poll() takes an int, so a wait longer than INT_MAX milliseconds, nearly 25 days, is cut to
    // that. Thirty days would be 2592000000 ms and come out as 2147483647.
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The same of a select() timeout, a timeval of either width.
template <typename Timeval>
int timeoutOfTimeval(const Timeval* timeout)
{
    if (timeout == nullptr)
    {
        return -1;
    }
    // Goes through a timespec to get the same rounding and cap: 1500 microseconds become 1500000
    // ns and then 2 ms.
    const timespec wait{static_cast<time_t>(timeout->tv_sec), static_cast<long>(timeout->tv_usec) * 1000};
    return timeoutOf(&wait);
}

// select() on descriptors some of which are the rack's: the same wait as a
// poll() of them.
int selectOnRack(int count, fd_set* readable, fd_set* writable, fd_set* failed, int timeoutMs)
{
    // One entry for each descriptor that is in at least one set, with the sets it is in kept as
    // its events. The entries are what remembers the question once the sets are cleared for the
    // answer.
    std::vector<pollfd> fds;
    // FD_SETSIZE bounds the loop as well as count, since FD_ISSET on a higher number would look
    // outside the fd_set.
    for (int fd = 0; fd < count && fd < FD_SETSIZE; ++fd)
    {
        // Each set becomes one poll event: readable POLLIN, writable POLLOUT, failed POLLPRI, as
        // select()'s exceptional condition is urgent data and not an error. A null set asks for
        // nothing.
        short events = 0;
        events |= readable != nullptr && FD_ISSET(fd, readable) ? POLLIN : 0;
        events |= writable != nullptr && FD_ISSET(fd, writable) ? POLLOUT : 0;
        events |= failed != nullptr && FD_ISSET(fd, failed) ? POLLPRI : 0;
        if (events != 0)
        {
            fds.push_back({fd, events, 0});
        }
    }
    // The list may mix rack descriptors with the system's; all of them go to rackPoll in one wait,
    // so that whichever is ready first ends it.
    const int result = rackPoll(fds.data(), fds.size(), timeoutMs);
    if (result < 0)
    {
        // On failure the sets are left as the caller filled them, which is why they are cleared
        // only after this return.
        return result;
    }
    // From here the sets carry the answer. After a timeout no entry has anything to report, so the
    // sets stay empty and the result is 0.
    for (fd_set* set : {readable, writable, failed})
    {
        if (set != nullptr)
        {
            FD_ZERO(set);
        }
    }
    int ready = 0;
    for (const auto& entry : fds)
    {
        // A hang-up or an error counts as readable, because a read would then return at once
        // instead of waiting; an error counts as writable for the same reason. poll() reports both
        // without being asked, so each result is also checked against the events requested. That
        // check also ensures that the set written to below is not null: an event was requested
        // only if its set was given.
        const bool in = (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (entry.events & POLLIN) != 0;
        const bool out = (entry.revents & (POLLOUT | POLLERR)) != 0 && (entry.events & POLLOUT) != 0;
        const bool pri = (entry.revents & POLLPRI) != 0 && (entry.events & POLLPRI) != 0;
        if (in)
        {
            FD_SET(entry.fd, readable);
        }
        if (out)
        {
            FD_SET(entry.fd, writable);
        }
        if (pri)
        {
            FD_SET(entry.fd, failed);
        }
        // select() counts bits and not descriptors: one that is ready both to read and to write
        // adds 2, where poll() would count it once.
        ready += (in ? 1 : 0) + (out ? 1 : 0) + (pri ? 1 : 0);
    }
    return ready;
}

// Decides whether a select() goes to the rack: one rack descriptor in any of the three sets is
// enough, and then the whole call goes there.
bool anyRackFdIn(int count, const fd_set* readable, const fd_set* writable, const fd_set* failed)
{
    // Calls the rack makes itself go straight to the C library, without looking at the sets.
    if (insideRack())
    {
        return false;
    }
    for (int fd = 0; fd < count && fd < FD_SETSIZE; ++fd)
    {
        if (((readable != nullptr && FD_ISSET(fd, readable)) || (writable != nullptr && FD_ISSET(fd, writable)) ||
             (failed != nullptr && FD_ISSET(fd, failed))) &&
            isRackFd(fd))
        {
            return true;
        }
    }
    return false;
}

// A stream of the C library over a rack descriptor: fopen()'s own reads
// would go to the system behind this library's back.
ssize_t streamRead(void* cookie, char* buffer, size_t size)
{
    // The cookie is no pointer to anything: it is the rack descriptor's number, stored in the
    // pointer by rackStream. Nothing is allocated for a stream, so nothing has to be freed when it
    // closes.
    return rackRead(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)), buffer, size);
}
ssize_t streamWrite(void* cookie, const char* data, size_t size)
{
    return rackWrite(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)), data, size);
}
// The stream passes the offset by address and expects the new position back in the same place,
// with 0 for success. So the position rackLseek returns goes into *offset, and the result only
// tells success or failure.
int streamSeek(void* cookie, off64_t* offset, int whence)
{
    const std::int64_t result = rackLseek(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)), *offset, whence);
    if (result < 0)
    {
        return -1;
    }
    *offset = result;
    return 0;
}
// Run by fclose(), which is how the rack descriptor opened for the stream gets closed.
int streamClose(void* cookie) { return rackClose(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie))); }

// Does the work of fopen() for a rack path: turns the mode text into open flags, opens the rack
// file and wraps its descriptor in a stream whose reads, writes, seeks and close are the four
// functions above. The mode must not be null; both callers check that.
FILE* rackStream(const std::string& path, const char* mode)
{
    int flags = 0;
    // The first letter sets access and creation. An empty mode has the terminating zero here,
    // falls to the default and fails with EINVAL, so the loop below never starts beyond the end of
    // the text.
    switch (mode[0])
    {
    case 'r':
        flags = O_RDONLY;
        break;
    case 'w':
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = O_WRONLY | O_CREAT | O_APPEND;
        break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    // The later letters may come in any order, so "rb+" and "r+b" give the same flags. The loop
    // stops at a comma, where glibc's ",ccs=" character set suffix begins, so that its letters are
    // not taken for flags.
    for (const char* p = mode + 1; *p != '\0' && *p != ','; ++p)
    {
        if (*p == '+')
        {
            // Only the access mode is replaced; creation, truncation and append stay. "w+" goes
            // from O_WRONLY | O_CREAT | O_TRUNC to O_RDWR | O_CREAT | O_TRUNC.
            flags = (flags & ~O_ACCMODE) | O_RDWR;
        }
        else if (*p == 'e')
        {
            flags |= O_CLOEXEC;
        }
    }
    // 0666 is the mode fopen() gives to a file it creates.
    const int fd = rackOpenAt(path, flags, 0666);
    if (fd < 0)
    {
        return nullptr;
    }
    // From here the stream owns the descriptor. It gets the caller's mode text as well as the
    // flags made from it, as the C library itself uses the mode to decide whether the stream may
    // be read or written.
    FILE* stream = ::fopencookie(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), mode,
                                 cookie_io_functions_t{streamRead, streamWrite, streamSeek, streamClose});
    if (stream == nullptr)
    {
        // Without a stream nobody else would close the descriptor. errno is kept across the close,
        // so that the caller learns why the stream could not be made.
        const int error = errno;
        rackClose(fd);
        errno = error;
    }
    return stream;
}
// At an offset, leaving the file's own where it was (not atomic with other
// threads' calls on the descriptor, as the kernel's is).
ssize_t rackReadAt(int fd, void* buffer, size_t count, std::int64_t offset)
{
    // Asking for a move of 0 from SEEK_CUR returns the present position without changing it. A
    // file that cannot tell or set its position fails here, before any data is taken.
    const std::int64_t current = rackLseek(fd, 0, SEEK_CUR);
    if (current < 0 || rackLseek(fd, offset, SEEK_SET) < 0)
    {
        return -1;
    }
    const ssize_t result = rackRead(fd, buffer, count);
    // The seek back may change errno, so the value the read left is put back after it.
    const int error = errno;
    rackLseek(fd, current, SEEK_SET);
    errno = error;
    return result;
}

// The write counterpart of rackReadAt, in the same steps: note the position, move, write, move
// back, and return the write's own result and errno.
ssize_t rackWriteAt(int fd, const void* data, size_t count, std::int64_t offset)
{
    const std::int64_t current = rackLseek(fd, 0, SEEK_CUR);
    if (current < 0 || rackLseek(fd, offset, SEEK_SET) < 0)
    {
        return -1;
    }
    const ssize_t result = rackWrite(fd, data, count);
    const int error = errno;
    rackLseek(fd, current, SEEK_SET);
    errno = error;
    return result;
}

}  // namespace

// Declares mode in the wrapper that uses it and reads the optional argument only when the flags
// call for one; otherwise mode stays 0. A macro and not a function, because va_start works only
// inside the variadic function itself.
#define NIMBO_MODE_ARGUMENT(flags)                                                                                 \
    mode_t mode = 0;                                                                                               \
    if (takesMode(flags))                                                                                          \
    {                                                                                                              \
        va_list arguments;                                                                                         \
        va_start(arguments, flags);                                                                                \
        mode = static_cast<mode_t>(va_arg(arguments, int));                                                        \
        va_end(arguments);                                                                                         \
    }

extern "C" {

// The pattern of the open wrappers: rackPathOf decides whether the path is the rack's and, if so,
// fills in the path to open there. Any other path goes to the C library function of the same name,
// and ownedByRack then moves the result up if the rack itself made the call.
int open(const char* path, int flags, ...)
{
    NIMBO_MODE_ARGUMENT(flags)
    std::string rackPath;
    if (rackPathOf(AT_FDCWD, path, rackPath))
    {
        return rackOpenAt(rackPath, flags, mode);
    }
    // The mode is passed on even if the caller gave none; it is 0 then, and the C library does not
    // look at it without O_CREAT or O_TMPFILE.
    return ownedByRack(NIMBO_REAL(OpenFn, open)(path, flags, mode));
}

int open64(const char* path, int flags, ...)
{
    NIMBO_MODE_ARGUMENT(flags)
    std::string rackPath;
    if (rackPathOf(AT_FDCWD, path, rackPath))
    {
        return rackOpenAt(rackPath, flags, mode);
    }
    return ownedByRack(NIMBO_REAL(OpenFn, open64)(path, flags, mode));
}

// dirFd goes to rackPathOf together with the path, as a relative path can be judged only with the
// directory it starts from. open() passes AT_FDCWD, the working directory, for the same purpose.
int openat(int dirFd, const char* path, int flags, ...)
{
    NIMBO_MODE_ARGUMENT(flags)
    std::string rackPath;
    if (rackPathOf(dirFd, path, rackPath))
    {
        return rackOpenAt(rackPath, flags, mode);
    }
    return ownedByRack(NIMBO_REAL(OpenAtFn, openat)(dirFd, path, flags, mode));
}

int openat64(int dirFd, const char* path, int flags, ...)
{
    NIMBO_MODE_ARGUMENT(flags)
    std::string rackPath;
    if (rackPathOf(dirFd, path, rackPath))
    {
        return rackOpenAt(rackPath, flags, mode);
    }
    return ownedByRack(NIMBO_REAL(OpenAtFn, openat64)(dirFd, path, flags, mode));
}

// The fortified names a program built with _FORTIFY_SOURCE calls when it
// passes no mode.
int __open_2(const char* path, int flags)
{
    // There is no mode argument to read in this form, so a rack path is opened with mode 0.
    std::string rackPath;
    if (rackPathOf(AT_FDCWD, path, rackPath))
    {
        return rackOpenAt(rackPath, flags, 0);
    }
    return ownedByRack(NIMBO_REAL(FortifiedOpenFn, __open_2)(path, flags));
}

int __open64_2(const char* path, int flags)
{
    std::string rackPath;
    if (rackPathOf(AT_FDCWD, path, rackPath))
    {
        return rackOpenAt(rackPath, flags, 0);
    }
    return ownedByRack(NIMBO_REAL(FortifiedOpenFn, __open64_2)(path, flags));
}

int __openat_2(int dirFd, const char* path, int flags)
{
    std::string rackPath;
    if (rackPathOf(dirFd, path, rackPath))
    {
        return rackOpenAt(rackPath, flags, 0);
    }
    return ownedByRack(NIMBO_REAL(FortifiedOpenAtFn, __openat_2)(dirFd, path, flags));
}

int __openat64_2(int dirFd, const char* path, int flags)
{
    std::string rackPath;
    if (rackPathOf(dirFd, path, rackPath))
    {
        return rackOpenAt(rackPath, flags, 0);
    }
    return ownedByRack(NIMBO_REAL(FortifiedOpenAtFn, __openat64_2)(dirFd, path, flags));
}

// No path to look at, so the terminal always comes from the system. Wrapped only so that a
// pseudo-terminal the rack opens for itself moves out of the low numbers.
int posix_openpt(int flags) { return ownedByRack(NIMBO_REAL(decltype(&::posix_openpt), posix_openpt)(flags)); }

FILE* fopen(const char* path, const char* mode)
{
    std::string rackPath;
    // A null mode is left to the C library, as rackStream reads its first letter at once.
    if (mode != nullptr && rackPathOf(AT_FDCWD, path, rackPath))
    {
        return rackStream(rackPath, mode);
    }
    return NIMBO_REAL(decltype(&::fopen), fopen)(path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    std::string rackPath;
    if (mode != nullptr && rackPathOf(AT_FDCWD, path, rackPath))
    {
        return rackStream(rackPath, mode);
    }
    return NIMBO_REAL(decltype(&::fopen64), fopen64)(path, mode);
}

// Also the pattern of the descriptor calls below: isRackFd picks the side, and the real function
// gets the arguments as they came.
int close(int fd)
{
    if (isRackFd(fd))
    {
        return rackClose(fd);
    }
    return NIMBO_REAL(decltype(&::close), close)(fd);
}

// A copy of a rack descriptor names the same rack file; a real descriptor
// put onto a rack number ends that rack descriptor.
int dup(int fd)
{
    if (isRackFd(fd))
    {
        // F_DUPFD with a minimum of 0 is what dup() means: a second descriptor at the lowest
        // number available.
        return rackFcntl(fd, F_DUPFD, 0);
    }
    return NIMBO_REAL(decltype(&::dup), dup)(fd);
}

int dup2(int fd, int target)
{
    // Either number being the rack's is enough. With a real fd and a rack target, the C library
    // alone would not know that a rack descriptor has to end.
    if (isRackFd(fd) || isRackFd(target))
    {
        return rackDup2(fd, target);
    }
    return NIMBO_REAL(decltype(&::dup2), dup2)(fd, target);
}

int dup3(int fd, int target, int flags)
{
    if (isRackFd(fd) || isRackFd(target))
    {
        return rackDup3(fd, target, flags);
    }
    return NIMBO_REAL(decltype(&::dup3), dup3)(fd, target, flags);
}

ssize_t read(int fd, void* buffer, size_t count)
{
    if (isRackFd(fd))
    {
        return rackRead(fd, buffer, count);
    }
    return NIMBO_REAL(decltype(&::read), read)(fd, buffer, count);
}

// The name a program built with _FORTIFY_SOURCE calls for read(), with the size of the buffer as
// the compiler knows it. On a rack descriptor a count larger than that fails with EFAULT before
// anything is read.
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t bufferSize)
{
    if (isRackFd(fd))
    {
        return count > bufferSize ? failWith(EFAULT) : rackRead(fd, buffer, count);
    }
    using ReadChkFn = ssize_t (*)(int, void*, size_t, size_t);
    return NIMBO_REAL(ReadChkFn, __read_chk)(fd, buffer, count, bufferSize);
}

ssize_t write(int fd, const void* data, size_t count)
{
    if (isRackFd(fd))
    {
        return rackWrite(fd, data, count);
    }
    return NIMBO_REAL(decltype(&::write), write)(fd, data, count);
}

// The offset is widened to the 64 bits rackReadAt takes, so this and pread64 share it even where
// off_t has 32 bits.
ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    if (isRackFd(fd))
    {
        return rackReadAt(fd, buffer, count, offset);
    }
    return NIMBO_REAL(decltype(&::pread), pread)(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset)
{
    if (isRackFd(fd))
    {
        return rackReadAt(fd, buffer, count, offset);
    }
    return NIMBO_REAL(decltype(&::pread64), pread64)(fd, buffer, count, offset);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset)
{
    if (isRackFd(fd))
    {
        return rackWriteAt(fd, data, count, offset);
    }
    return NIMBO_REAL(decltype(&::pwrite), pwrite)(fd, data, count, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t count, off64_t offset)
{
    if (isRackFd(fd))
    {
        return rackWriteAt(fd, data, count, offset);
    }
    return NIMBO_REAL(decltype(&::pwrite64), pwrite64)(fd, data, count, offset);
}

// One read or write of the whole vector, as the rack's files take one
// transfer (a CAN frame, a sysfs value) at a time.
ssize_t readv(int fd, const iovec* vector, int count)
{
    if (!isRackFd(fd))
    {
        return NIMBO_REAL(decltype(&::readv), readv)(fd, vector, count);
    }
    // The vector's total length is the size of the single read; what arrives is then dealt out to
    // the parts in order.
    std::size_t total = 0;
    for (int i = 0; i < count; ++i)
    {
        total += vector[i].iov_len;
    }
    std::vector<char> data(total);
    const ssize_t got = rackRead(fd, data.data(), total);
    std::size_t placed = 0;
    // got > 0 is tested first: a failed read's -1 would become a huge number in the cast to
    // size_t. A short read fills the parts only as far as it goes: 10 bytes into parts of 4 and 16
    // put 4 in the first and 6 in the second.
    for (int i = 0; got > 0 && i < count && placed < static_cast<std::size_t>(got); ++i)
    {
        const std::size_t part = std::min(vector[i].iov_len, static_cast<std::size_t>(got) - placed);
        std::memcpy(vector[i].iov_base, data.data() + placed, part);
        placed += part;
    }
    return got;
}

ssize_t writev(int fd, const iovec* vector, int count)
{
    if (!isRackFd(fd))
    {
        return NIMBO_REAL(decltype(&::writev), writev)(fd, vector, count);
    }
    // The parts are joined in order before the write, so that a frame or value built from several
    // pieces reaches the rack as one transfer.
    std::vector<char> data;
    for (int i = 0; i < count; ++i)
    {
        const auto* base = static_cast<const char*>(vector[i].iov_base);
        data.insert(data.end(), base, base + vector[i].iov_len);
    }
    return rackWrite(fd, data.data(), data.size());
}

// Defines an ioctl wrapper under the given name, as the C library has more than one. The third
// argument is carried as a pointer, wide enough for an address or a small number, and neither
// side's use of it is known here.
#define NIMBO_IOCTL(name)                                                                                          \
    int name(int fd, unsigned long request, ...)                                                                   \
    {                                                                                                              \
        va_list arguments;                                                                                         \
        va_start(arguments, request);                                                                              \
        void* arg = va_arg(arguments, void*);                                                                      \
        va_end(arguments);                                                                                         \
        if (isRackFd(fd))                                                                                          \
        {                                                                                                          \
            return rackIoctl(fd, request, arg);                                                                    \
        }                                                                                                          \
        using IoctlFn = int (*)(int, unsigned long, ...);                                                          \
        return NIMBO_REAL(IoctlFn, name)(fd, request, arg);                                                        \
    }

NIMBO_IOCTL(ioctl)

int tcgetattr(int fd, termios* attributes)
{
    if (isRackFd(fd))
    {
        return rackTcgetattr(fd, attributes);
    }
    return NIMBO_REAL(decltype(&::tcgetattr), tcgetattr)(fd, attributes);
}

int tcsetattr(int fd, int actions, const termios* attributes)
{
    if (isRackFd(fd))
    {
        return rackTcsetattr(fd, actions, attributes);
    }
    return NIMBO_REAL(decltype(&::tcsetattr), tcsetattr)(fd, actions, attributes);
}

// Both are an ioctl inside the C library, which this library cannot see.
int tcflush(int fd, int queue)
{
    if (isRackFd(fd))
    {
        // TCFLSH takes the queue (TCIFLUSH, TCOFLUSH or TCIOFLUSH) as the argument's value and not
        // through a pointer, hence the cast.
        return rackIoctl(fd, TCFLSH, reinterpret_cast<void*>(static_cast<std::intptr_t>(queue)));
    }
    return NIMBO_REAL(decltype(&::tcflush), tcflush)(fd, queue);
}

int tcdrain(int fd)
{
    if (isRackFd(fd))
    {
        // On Linux, TCSBRK with an argument other than 0 waits until the output is sent; with 0 it
        // would send a break.
        return rackIoctl(fd, TCSBRK, reinterpret_cast<void*>(std::intptr_t{1}));
    }
    return NIMBO_REAL(decltype(&::tcdrain), tcdrain)(fd);
}

off_t lseek(int fd, off_t offset, int whence)
{
    if (isRackFd(fd))
    {
        const std::int64_t result = rackLseek(fd, offset, whence);
        // Matters where off_t has 32 bits: a position of 2147483648 does not fit, and cutting it
        // would hand the caller a negative number. With a 64-bit off_t the test is never true. The
        // -1 of a failed seek passes through unchanged.
        if (result > static_cast<std::int64_t>(std::numeric_limits<off_t>::max()))
        {
            return failWith(EOVERFLOW);
        }
        return static_cast<off_t>(result);
    }
    return NIMBO_REAL(decltype(&::lseek), lseek)(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    if (isRackFd(fd))
    {
        return rackLseek(fd, offset, whence);
    }
    return NIMBO_REAL(decltype(&::lseek64), lseek64)(fd, offset, whence);
}

// Defines an fcntl wrapper under the given name. The rack receives the argument as an int, such as
// F_DUPFD's lowest number or F_SETFL's flags; the C library gets it at full pointer width, since
// for a lock command it is an address.
#define NIMBO_FCNTL(name)                                                                                          \
    int name(int fd, int cmd, ...)                                                                                 \
    {                                                                                                              \
        va_list arguments;                                                                                         \
        va_start(arguments, cmd);                                                                                  \
        void* arg = va_arg(arguments, void*);                                                                      \
        va_end(arguments);                                                                                         \
        if (isRackFd(fd))                                                                                          \
        {                                                                                                          \
            return rackFcntl(fd, cmd, static_cast<int>(reinterpret_cast<std::intptr_t>(arg)));                    \
        }                                                                                                          \
        using FcntlFn = int (*)(int, int, ...);                                                                    \
        return NIMBO_REAL(FcntlFn, name)(fd, cmd, arg);                                                            \
    }

NIMBO_FCNTL(fcntl)
NIMBO_FCNTL(fcntl64)

void* mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset)
{
    // An anonymous mapping has no file, and its fd is to be ignored whatever number it holds, so
    // the flag is tested before the descriptor.
    if ((flags & MAP_ANONYMOUS) == 0 && isRackFd(fd))
    {
        return rackMmap(address, length, prot, flags, fd, offset);
    }
    return NIMBO_REAL(decltype(&::mmap), mmap)(address, length, prot, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int prot, int flags, int fd, off64_t offset)
{
    if ((flags & MAP_ANONYMOUS) == 0 && isRackFd(fd))
    {
        return rackMmap(address, length, prot, flags, fd, offset);
    }
    return NIMBO_REAL(decltype(&::mmap64), mmap64)(address, length, prot, flags, fd, offset);
}

// Once the rack is bound its kernel knows which mappings are its own and
// gives the others to the system.
int munmap(void* address, size_t length)
{
    // Unlike the other calls this one has no path or descriptor to judge by, only an address.
    // Before the rack is bound, and for calls from inside it, the C library unmaps directly.
    if (rackBound() && !insideRack())
    {
        return rackMunmap(address, length);
    }
    return NIMBO_REAL(decltype(&::munmap), munmap)(address, length);
}

// glibc declares poll()'s array write-only, which it is not: the events are
// read from it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
int poll(pollfd* fds, nfds_t count, int timeoutMs)
{
    // One rack descriptor in the array sends the whole array to rackPoll, the system's descriptors
    // included, so that there is a single wait for all of them.
    if (anyRackFd(fds, count))
    {
        return rackPoll(fds, count, timeoutMs);
    }
    return NIMBO_REAL(decltype(&::poll), poll)(fds, count, timeoutMs);
}

int __poll_chk(pollfd* fds, nfds_t count, int timeoutMs, size_t fdsSize)
{
    if (anyRackFd(fds, count))
    {
        // fdsSize is the array's size in bytes: 16 bytes hold two pollfd of 8, so a count of 3
        // fails with EFAULT. Dividing the size, instead of multiplying the count, cannot overflow.
        return fdsSize / sizeof(pollfd) < count ? failWith(EFAULT) : rackPoll(fds, count, timeoutMs);
    }
    using PollChkFn = int (*)(pollfd*, nfds_t, int, size_t);
    return NIMBO_REAL(PollChkFn, __poll_chk)(fds, count, timeoutMs, fdsSize);
}

// The signal mask of ppoll() is not applied to a wait on the rack.
int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* signals)
{
    if (anyRackFd(fds, count))
    {
        // The timeout goes from nanoseconds to whole milliseconds, rounded up, and a null one
        // waits without end.
        return rackPoll(fds, count, timeoutOf(timeout));
    }
    return NIMBO_REAL(decltype(&::ppoll), ppoll)(fds, count, timeout, signals);
}

int __ppoll_chk(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* signals, size_t fdsSize)
{
    if (anyRackFd(fds, count))
    {
        return fdsSize / sizeof(pollfd) < count ? failWith(EFAULT) : rackPoll(fds, count, timeoutOf(timeout));
    }
    using PpollChkFn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*, size_t);
    return NIMBO_REAL(PpollChkFn, __ppoll_chk)(fds, count, timeout, signals, fdsSize);
}

#pragma GCC diagnostic pop

// On the rack's side the timeout is only read: the time left over is not written back to it, so a
// caller that loops must set it anew, as portable code does anyway.
int select(int count, fd_set* readable, fd_set* writable, fd_set* failed, timeval* timeout)
{
    if (anyRackFdIn(count, readable, writable, failed))
    {
        return selectOnRack(count, readable, writable, failed, timeoutOfTimeval(timeout));
    }
    return NIMBO_REAL(decltype(&::select), select)(count, readable, writable, failed, timeout);
}

int pselect(int count, fd_set* readable, fd_set* writable, fd_set* failed, const timespec* timeout,
            const sigset_t* signals)
{
    if (anyRackFdIn(count, readable, writable, failed))
    {
        // As with ppoll(), the signal mask plays no part in a wait on the rack; only the C
        // library's own pselect() receives it.
        return selectOnRack(count, readable, writable, failed, timeoutOf(timeout));
    }
    return NIMBO_REAL(decltype(&::pselect), pselect)(count, readable, writable, failed, timeout, signals);
}

#if defined(__arm__)
// The 64-bit time names of 32-bit ARM's C library, which a program built
// with _TIME_BITS=64 calls instead.
struct Timespec64
{
    // Must match the layout such a program passes: 64-bit seconds, then nanoseconds that are still
    // 32 bits wide, filled up to 16 bytes. The program hands over a pointer to its own structure,
    // so a changed size or order here would misread it.
    std::int64_t tv_sec;
    std::int32_t tv_nsec;
    std::int32_t padding;
};
struct Timeval64
{
    // Here both fields have 64 bits, unlike Timespec64. timeoutOfTimeval is a template so that it
    // takes this type as well as the C library's timeval.
    std::int64_t tv_sec;
    std::int64_t tv_usec;
};

NIMBO_IOCTL(__ioctl_time64)

NIMBO_FCNTL(__fcntl_time64)

int __ppoll64(pollfd* fds, nfds_t count, const Timespec64* timeout, const sigset_t* signals)
{
    if (anyRackFd(fds, count))
    {
        // Copied field by field, as this file's own timespec has another layout than the caller's.
        // For a null timeout the zero value is only a filler: the next line then passes -1 and
        // does not look at it.
        const timespec wait = timeout == nullptr ? timespec{} : timespec{static_cast<time_t>(timeout->tv_sec), timeout->tv_nsec};
        return rackPoll(fds, count, timeout == nullptr ? -1 : timeoutOf(&wait));
    }
    using Ppoll64Fn = int (*)(pollfd*, nfds_t, const Timespec64*, const sigset_t*);
    return NIMBO_REAL(Ppoll64Fn, __ppoll64)(fds, count, timeout, signals);
}

int __select64(int count, fd_set* readable, fd_set* writable, fd_set* failed, Timeval64* timeout)
{
    if (anyRackFdIn(count, readable, writable, failed))
    {
        return selectOnRack(count, readable, writable, failed, timeoutOfTimeval(timeout));
    }
    using Select64Fn = int (*)(int, fd_set*, fd_set*, fd_set*, Timeval64*);
    return NIMBO_REAL(Select64Fn, __select64)(count, readable, writable, failed, timeout);
}
#endif

}  // extern "C"
