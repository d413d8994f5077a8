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

// The file a path names, through symbolic links.
std::filesystem::path resolved(const std::filesystem::path& path)
{
    std::error_code error;
    if (!std::filesystem::is_symlink(path, error))
    {
        return path;
    }
    auto target = std::filesystem::weakly_canonical(path, error);
    if (error)
    {
        failWithErrno(path, error.value());
    }
    return target;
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
}  // namespace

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
    const std::filesystem::path target = resolved(path);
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
    const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    bool done = ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), text);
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
    std::filesystem::remove(temporaryOf(resolved(path)), ignored);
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
        m_target = resolved(m_path);
    }
    struct stat old
    {
    };
    if (!m_canExchange || ::stat(m_target.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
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
            (mode != m_spareMode && ::fchmod(fd, mode) != 0))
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

FileLock::FileLock(const std::filesystem::path& file)
{
    // Two names of one file share its lock.
    const auto lockPath = lockPathOf(resolved(file));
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
    return std::filesystem::path(file.string() + ".lock");
}

}  // namespace nimbosim
