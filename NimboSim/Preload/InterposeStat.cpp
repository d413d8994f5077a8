// The stat family and access(): a path or descriptor of the rack is
// described as the kernel would (a character device, a procfs or sysfs
// file, a socket); every other to the C library unchanged. Built without
// _FILE_OFFSET_BITS, like the file calls.
#include "PreloadBridge.h"
#include "RealLibc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

using namespace nimborack;

namespace
{
// A template because struct stat and struct stat64 are separate types that share these field
// names. It cannot fill a struct statx, whose fields are named differently, so statx() below does
// the same work by hand.
template <typename Stat>
void describe(const RackStat& rack, Stat* out)
{
    // Whatever is not set below reads as 0, st_size, st_ino and st_dev among them. A program
    // learns a rack file's length by reading it, not from its size.
    std::memset(out, 0, sizeof *out);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The mode goes over whole, since its type bits are what S_ISCHR, S_ISDIR and the like test.
    out->st_mode = rack.mode;
    out->st_rdev = rack.rdev;
    out->st_nlink = 1;
    out->st_uid = ::getuid();
    out->st_gid = ::getgid();
    out->st_blksize = 4096;
    // All three times are the moment of the call, so two calls on an unchanged file give different
    // times.
    out->st_atim = now;
    out->st_mtim = now;
    out->st_ctim = now;
}

// On failure out stays untouched and -1 is returned. Nothing here sets errno, so the program sees
// what rackStatPath left there.
template <typename Stat>
int statRackPath(const std::string& path, Stat* out)
{
    RackStat rack;
    if (rackStatPath(path, rack) < 0)
    {
        return -1;
    }
    describe(rack, out);
    return 0;
}

// The callers ask isRackFd first; a failure here is the final answer and is not tried again on the
// C library.
template <typename Stat>
int statRackFd(int fd, Stat* out)
{
    RackStat rack;
    if (rackStatFd(fd, rack) < 0)
    {
        return -1;
    }
    describe(rack, out);
    return 0;
}

// fstatat(fd, "", AT_EMPTY_PATH) is fstat(fd).
bool isEmptyPathOfFd(int dirFd, const char* path, int flags)
{
    // The order matters: the null test must come before the read of *path, and the descriptor is
    // looked up only once the cheap tests have passed.
    return (flags & AT_EMPTY_PATH) != 0 && path != nullptr && *path == '\0' && isRackFd(dirFd);
}

// The rack's stat of a path from dirFd (or of dirFd itself), or none when
// the path is not the rack's and the system answers.
template <typename Stat>
std::optional<int> statOnRack(int dirFd, const char* path, int flags, Stat* out)
{
    // Tested before the path, because here the descriptor itself is meant and there is no name to
    // resolve against it.
    if (isEmptyPathOfFd(dirFd, path, flags))
    {
        return statRackFd(dirFd, out);
    }
    std::string rackPath;
    if (rackPathOf(dirFd, path, rackPath))
    {
        return statRackPath(rackPath, out);
    }
    // No value is not the same as -1. A rack path whose stat fails gives an optional holding -1,
    // which the callers return as it is; only an empty optional sends the call on to the C
    // library.
    return std::nullopt;
}

// glibc's older names, which programs built before 2.33 call; the headers
// no longer declare them.
using XstatFn = int (*)(int, const char*, struct stat*);
using Xstat64Fn = int (*)(int, const char*, struct stat64*);
using FxstatFn = int (*)(int, int, struct stat*);
using Fxstat64Fn = int (*)(int, int, struct stat64*);
using FxstatatFn = int (*)(int, int, const char*, struct stat*, int);
using Fxstatat64Fn = int (*)(int, int, const char*, struct stat64*, int);
}  // namespace

// The if tests whether there is an answer, not its value, so a 0 and a -1 from the rack both
// return here. With flags 0 the empty path case cannot arise. The word struct is needed before
// Stat, since a function named stat hides the type of that name.
#define NIMBO_STAT_PATH(name, Stat)                                                                                \
    int name(const char* path, struct Stat* out)                                                                   \
    {                                                                                                              \
        if (const auto rack = statOnRack(AT_FDCWD, path, 0, out))                                                  \
        {                                                                                                          \
            return *rack;                                                                                          \
        }                                                                                                          \
        return NIMBO_REAL(decltype(&::name), name)(path, out);                                                     \
    }

// isRackFd alone decides here, so no optional is needed.
#define NIMBO_STAT_FD(name, Stat)                                                                                  \
    int name(int fd, struct Stat* out)                                                                             \
    {                                                                                                              \
        if (isRackFd(fd))                                                                                          \
        {                                                                                                          \
            return statRackFd(fd, out);                                                                            \
        }                                                                                                          \
        return NIMBO_REAL(decltype(&::name), name)(fd, out);                                                       \
    }

// For a rack file only AT_EMPTY_PATH among the flags has an effect: AT_SYMLINK_NOFOLLOW changes
// nothing in the answer. The C library gets the flags as they came.
#define NIMBO_STAT_AT(name, Stat)                                                                                  \
    int name(int dirFd, const char* path, struct Stat* out, int flags)                                             \
    {                                                                                                              \
        if (const auto rack = statOnRack(dirFd, path, flags, out))                                                 \
        {                                                                                                          \
            return *rack;                                                                                          \
        }                                                                                                          \
        return NIMBO_REAL(decltype(&::name), name)(dirFd, path, out, flags);                                       \
    }

// The function type is passed in, as decltype has no declaration to work from. The version counts
// for nothing on the rack, whose answer is always laid out as Stat, and is handed on otherwise.
#define NIMBO_XSTAT_PATH(name, Stat, Type)                                                                         \
    int name(int version, const char* path, struct Stat* out)                                                      \
    {                                                                                                              \
        if (const auto rack = statOnRack(AT_FDCWD, path, 0, out))                                                  \
        {                                                                                                          \
            return *rack;                                                                                          \
        }                                                                                                          \
        return NIMBO_REAL(Type, name)(version, path, out);                                                         \
    }

#define NIMBO_XSTAT_FD(name, Stat, Type)                                                                           \
    int name(int version, int fd, struct Stat* out)                                                                \
    {                                                                                                              \
        if (isRackFd(fd))                                                                                          \
        {                                                                                                          \
            return statRackFd(fd, out);                                                                            \
        }                                                                                                          \
        return NIMBO_REAL(Type, name)(version, fd, out);                                                           \
    }

// The version comes first and the flags last, and the real call must keep that order.
#define NIMBO_XSTAT_AT(name, Stat, Type)                                                                           \
    int name(int version, int dirFd, const char* path, struct Stat* out, int flags)                                \
    {                                                                                                              \
        if (const auto rack = statOnRack(dirFd, path, flags, out))                                                 \
        {                                                                                                          \
            return *rack;                                                                                          \
        }                                                                                                          \
        return NIMBO_REAL(Type, name)(version, dirFd, path, out, flags);                                           \
    }

extern "C" {

// C linkage gives these the plain symbol names that programs bind to. On a rack path the lstat
// forms answer just as the stat forms do; elsewhere each calls its own namesake.
NIMBO_STAT_PATH(stat, stat)
NIMBO_STAT_PATH(stat64, stat64)
NIMBO_STAT_PATH(lstat, stat)
NIMBO_STAT_PATH(lstat64, stat64)
NIMBO_STAT_FD(fstat, stat)
NIMBO_STAT_FD(fstat64, stat64)
NIMBO_STAT_AT(fstatat, stat)
NIMBO_STAT_AT(fstatat64, stat64)
NIMBO_XSTAT_PATH(__xstat, stat, XstatFn)
NIMBO_XSTAT_PATH(__xstat64, stat64, Xstat64Fn)
NIMBO_XSTAT_PATH(__lxstat, stat, XstatFn)
NIMBO_XSTAT_PATH(__lxstat64, stat64, Xstat64Fn)
NIMBO_XSTAT_FD(__fxstat, stat, FxstatFn)
NIMBO_XSTAT_FD(__fxstat64, stat64, Fxstat64Fn)
NIMBO_XSTAT_AT(__fxstatat, stat, FxstatatFn)
NIMBO_XSTAT_AT(__fxstatat64, stat64, Fxstatat64Fn)

int statx(int dirFd, const char* path, int flags, unsigned mask, struct statx* out)
{
    RackStat rack;
    std::string rackPath;
    // Three outcomes share this number: it stays 1 when neither branch below is taken, which means
    // the system answers; 0 is a description in rack, and a negative value is the rack's failure.
    int found = 1;
    if (isEmptyPathOfFd(dirFd, path, flags))
    {
        found = rackStatFd(dirFd, rack);
    }
    else if (rackPathOf(dirFd, path, rackPath))
    {
        found = rackStatPath(rackPath, rack);
    }
    if (found > 0)
    {
        return NIMBO_REAL(decltype(&::statx), statx)(dirFd, path, flags, mask, out);
    }
    if (found < 0)
    {
        return -1;
    }
    std::memset(out, 0, sizeof *out);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The braces refuse a narrowing conversion, hence the cast; nanoseconds stay below 1000000000,
    // which fits 32 bits.
    const statx_timestamp stamp{now.tv_sec, static_cast<__u32>(now.tv_nsec), 0};
    // The result mask names the fields that hold an answer, whatever the caller's mask asked for.
    // Inode and blocks are left 0, so their bits are taken out: 0x7ff without 0x100 and 0x400 is
    // 0x2ff. The size bit stays, with a size of 0.
    out->stx_mask = STATX_BASIC_STATS & ~(STATX_INO | STATX_BLOCKS);
    out->stx_blksize = 4096;
    out->stx_nlink = 1;
    out->stx_uid = ::getuid();
    out->stx_gid = ::getgid();
    // Type and permissions fit 16 bits: a character device with mode 0666 is octal 020666, or
    // 0x21b6.
    out->stx_mode = static_cast<__u16>(rack.mode);
    // statx has two fields where st_rdev is one packed number: a device 89:1 gives 89 here and 1
    // below.
    out->stx_rdev_major = major(rack.rdev);
    out->stx_rdev_minor = minor(rack.rdev);
    out->stx_atime = stamp;
    out->stx_mtime = stamp;
    out->stx_ctime = stamp;
    return 0;
}

// A file of the rack is there for whoever runs the program, as for a user of
// the i2c, spi and gpio groups on a Pi; nothing in it is executable.
int faccessat(int dirFd, const char* path, int mode, int flags)
{
    std::string rackPath;
    if (rackPathOf(dirFd, path, rackPath))
    {
        RackStat rack;
        // Existence comes first, so a missing file fails with the stat's error whatever mode asks,
        // F_OK (0) included.
        if (rackStatPath(rackPath, rack) < 0)
        {
            return -1;
        }
        // On a directory X_OK means search, so it is granted there. For a device, R_OK | W_OK (6)
        // has no execute bit and gives 0, while R_OK | X_OK (5) is refused.
        if ((mode & X_OK) != 0 && !S_ISDIR(rack.mode))
        {
            errno = EACCES;
            return -1;
        }
        return 0;
    }
    return NIMBO_REAL(decltype(&::faccessat), faccessat)(dirFd, path, mode, flags);
}

// rackPath only settles whose path it is. faccessat gets the program's own path and resolves it
// again, so the rule on execution is kept in one place.
int access(const char* path, int mode)
{
    std::string rackPath;
    if (rackPathOf(AT_FDCWD, path, rackPath))
    {
        return faccessat(AT_FDCWD, path, mode, 0);
    }
    return NIMBO_REAL(decltype(&::access), access)(path, mode);
}

}  // extern "C"
