#include "RackFile/FileUtil.h"

#include "RackFile/RackError.h"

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

// Makes sure the rename itself is on disk.
void syncDirectory(const std::filesystem::path& directory)
{
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
    {
        failWithErrno(directory, errno);
    }
}
}  // namespace

std::string readTextFile(const std::filesystem::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
    {
        failWithErrno(path, errno);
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
    // Write through a symbolic link to the file it names.
    std::error_code error;
    const std::filesystem::path target =
        std::filesystem::is_symlink(path, error) ? std::filesystem::weakly_canonical(path, error) : path;
    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";

    std::string temporary = (directory / ('.' + target.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd)
    {
        failWithErrno(directory, errno);
    }
    // The new file takes the old one's permissions (0644 for a new file)
    // rather than mkstemp's 0600.
    struct stat old
    {
    };
    const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    const bool written = ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), text) && ::fsync(fd.get()) == 0;
    const int writeError = errno;
    const bool closed = ::close(fd.release()) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0)
    {
        const int failure = !written ? writeError : errno;
        ::unlink(temporary.c_str());
        failWithErrno(target, failure);
    }
    syncDirectory(directory);
}

FileLock::FileLock(const std::filesystem::path& file)
{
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
    return std::filesystem::path(file.string() + ".lock");
}

}  // namespace nimbosim
