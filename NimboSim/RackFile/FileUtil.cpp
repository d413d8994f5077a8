#include "RackFile/FileUtil.h"

#include "Json/RackError.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nimbosim
{
namespace
{
[[noreturn]] void failWithErrno(const std::filesystem::path& path, int error)
{
    throw RackError(path.string() + ": " + std::strerror(error));
}

// Writes everything, retrying after signals and partial writes.
bool writeAll(int fd, std::string_view text)
{
    while (!text.empty())
    {
        const auto written = ::write(fd, text.data(), text.size());
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::filesystem::path directoryOf(const std::filesystem::path& file)
{
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// The one temporary name: only the holder of the lock writes it.
std::filesystem::path temporaryOf(const std::filesystem::path& file)
{
    return directoryOf(file) / ('.' + file.filename().string() + ".new");
}

// Opens the temporary file without a name where the file system allows it,
// so that a killed writer leaves nothing behind; named otherwise.
UniqueFd openTemporary(const std::filesystem::path& file, bool& isNamed)
{
    UniqueFd fd(::open(directoryOf(file).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    isNamed = !fd;
    if (isNamed)
    {
        fd.reset(::open(temporaryOf(file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    }
    return fd;
}

// A replacement is a new file, made by the runner: it takes the old file's
// owner and group back, so that root's saves do not take a user's file from
// them. Only a group the runner cannot give is let go.
bool keepOwner(int fd, const struct stat& old)
{
    struct stat now
    {
    };
    if (::fstat(fd, &now) != 0)
    {
        return false;
    }
    if (now.st_uid == old.st_uid && now.st_gid == old.st_gid)
    {
        return true;
    }
    return ::fchown(fd, old.st_uid, old.st_gid) == 0 || (errno == EPERM && now.st_uid == old.st_uid);
}

// Throws RackError, naming the file by shown, when the runner may not
// replace the file target of that status. Root may write any file, so for
// root a file is read-only as its mode says: no write bit for anyone. A
// read-only file system stops root too.
void checkMayReplace(const std::filesystem::path& shown, const std::filesystem::path& target,
                     const struct stat& status)
{
    const bool root = ::geteuid() == 0;
    if ((root && (status.st_mode & 0222) == 0) || ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    {
        throw RackError(shown.string() + " is read-only, and the rack saves to it");
    }
    if (!root && status.st_uid != ::geteuid())
    {
        throw RackError(shown.string() + " belongs to another user, and saving would make it yours");
    }
}
}  // namespace

// Each link is followed as the kernel does, a relative one from the link's
// directory.
std::filesystem::path resolvedPath(const std::filesystem::path& path)
{
    constexpr int kMaxLinks = 40;  // the kernel's own limit
    std::filesystem::path target = path;
    for (int links = 0;; ++links)
    {
        std::error_code error;
        if (!std::filesystem::is_symlink(target, error))
        {
            return target;
        }
        if (links == kMaxLinks)
        {
            failWithErrno(path, ELOOP);
        }
        const std::filesystem::path next = std::filesystem::read_symlink(target, error);
        if (error)
        {
            failWithErrno(path, error.value());
        }
        target = next.is_absolute() || !target.has_parent_path() ? next : target.parent_path() / next;
    }
}

std::string readTextFile(const std::filesystem::path& path)
{
    // Not blocking in open: a FIFO must be refused, not waited on.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
    {
        failWithErrno(path, errno);
    }
    struct stat status
    {
    };
    if (::fstat(fd.get(), &status) != 0)
    {
        failWithErrno(path, errno);
    }
    if (!S_ISREG(status.st_mode))
    {
        throw RackError(path.string() + ": not a regular file");
    }
    std::string text;
    char buffer[8192];
    for (;;)
    {
        const auto count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            failWithErrno(path, errno);
        }
        if (count == 0)
        {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view text)
{
    const std::filesystem::path target = resolvedPath(path);
    const std::filesystem::path temporary = temporaryOf(target);
    bool isNamed = false;
    UniqueFd fd = openTemporary(target, isNamed);
    if (!fd)
    {
        failWithErrno(temporary, errno);
    }
    // The new file takes the old one's permissions (0644 for a new file).
    struct stat old
    {
    };
    const bool replacing = ::stat(target.c_str(), &old) == 0;
    const mode_t mode = replacing ? (old.st_mode & 07777) : 0644;
    bool done = ::fchmod(fd.get(), mode) == 0 && (!replacing || keepOwner(fd.get(), old)) && writeAll(fd.get(), text);
    int failure = errno;
    std::filesystem::path failed = temporary;
    if (done && !isNamed)
    {
        // Named at the last moment, under the one temporary name.
        ::unlink(temporary.c_str());
        const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
        done = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0;
        failure = errno;
        isNamed = done;
    }
    if (done && ::close(fd.release()) != 0)
    {
        done = false;
        failure = errno;
    }
    if (done && ::rename(temporary.c_str(), target.c_str()) != 0)
    {
        done = false;
        failure = errno;
        failed = target;
    }
    if (!done)
    {
        if (isNamed)
        {
            ::unlink(temporary.c_str());
        }
        failWithErrno(failed, failure);
    }
}

void removeStaleTemporaries(const std::filesystem::path& path)
{
    std::error_code ignored;
    std::filesystem::remove(temporaryOf(resolvedPath(path)), ignored);
}

void FileReplacer::openSpare(const std::filesystem::path& temporary)
{
    if (m_spare && m_sparePath == temporary)
    {
        // Reused only while no other name links to it.
        struct stat status
        {
        };
        if (::fstat(m_spare.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1)
        {
            return;
        }
    }
    removeSpare();
    ::unlink(temporary.c_str());
    m_spare.reset(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!m_spare)
    {
        failWithErrno(temporary, errno);
    }
    m_sparePath = temporary;
    m_spareSize = 0;
    m_spareMode = kUnknownMode;
}

void FileReplacer::replace(std::string_view text)
{
    if (m_target.empty())
    {
        m_target = resolvedPath(m_path);
    }
    struct stat old
    {
    };
    const bool exists = ::stat(m_target.c_str(), &old) == 0;
    if (exists)
    {
        // Made read-only, or given away, while the rack runs: it stays so.
        checkMayReplace(m_path, m_target, old);
    }
    if (!m_canExchange || !exists || !S_ISREG(old.st_mode))
    {
        removeSpare();
        writeFileAtomically(m_target, text);
        return;
    }
    const mode_t mode = old.st_mode & 07777;
    const std::filesystem::path temporary = temporaryOf(m_target);
    try
    {
        openSpare(temporary);
        const int fd = m_spare.get();
        if (::lseek(fd, 0, SEEK_SET) != 0 || !writeAll(fd, text) ||
            (text.size() < m_spareSize && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) ||
            (mode != m_spareMode && ::fchmod(fd, mode) != 0) || !keepOwner(fd, old))
        {
            failWithErrno(temporary, errno);
        }
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, m_target.c_str(), RENAME_EXCHANGE) != 0)
        {
            const int error = errno;
            if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
            {
                failWithErrno(m_target, error);
            }
            m_canExchange = false;  // this file system cannot: rename over the file from now on
            removeSpare();
            writeFileAtomically(m_target, text);
            return;
        }
    }
    catch (const RackError&)
    {
        removeSpare();
        throw;
    }
    // The spare is the file now, and the version before is the next spare.
    m_spare.reset(::open(temporary.c_str(), O_RDWR | O_CLOEXEC));
    m_spareSize = static_cast<std::size_t>(old.st_size);
    m_spareMode = mode;
}

void FileReplacer::removeSpare()
{
    m_spare.reset();
    if (!m_sparePath.empty())
    {
        ::unlink(m_sparePath.c_str());
        m_sparePath.clear();
    }
}

bool isSameFile(const std::filesystem::path& a, const std::filesystem::path& b)
{
    struct stat first
    {
    };
    struct stat second
    {
    };
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

void checkReplaceable(const std::filesystem::path& path)
{
    const std::filesystem::path target = resolvedPath(path);
    struct stat status
    {
    };
    if (::stat(target.c_str(), &status) != 0)
    {
        failWithErrno(path, errno);
    }
    checkMayReplace(path, target, status);
    // The file is replaced by a rename inside its directory.
    const std::filesystem::path directory = directoryOf(target);
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    {
        failWithErrno(directory, errno);
    }
}

FileLock::FileLock(const std::filesystem::path& file)
{
    // Two names of one file share its lock.
    const auto lockPath = lockPathOf(file);
    m_fd.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!m_fd)
    {
        failWithErrno(lockPath, errno);
    }
    if (::flock(m_fd.get(), LOCK_EX | LOCK_NB) != 0)
    {
        if (errno == EWOULDBLOCK)
        {
            throw RackInUseError(file.string());
        }
        failWithErrno(lockPath, errno);
    }
}

std::filesystem::path FileLock::lockPathOf(const std::filesystem::path& file)
{
    return std::filesystem::path(resolvedPath(file).string() + ".lock");
}

}  // namespace nimbosim
