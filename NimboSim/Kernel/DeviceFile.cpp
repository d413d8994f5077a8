#include "Kernel/DeviceFile.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace nimbosim
{

ssize_t OpenFile::read(std::span<std::byte>) { return -EINVAL; }
ssize_t OpenFile::write(std::span<const std::byte>) { return -EINVAL; }
int OpenFile::ioctl(unsigned long, void*) { return -ENOTTY; }
off_t OpenFile::lseek(off_t, int) { return -ESPIPE; }
short OpenFile::pollEvents() { return POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM; }
int OpenFile::mmap(void*&, std::size_t, int, int, off_t) { return -ENODEV; }
int OpenFile::bind(const sockaddr*, socklen_t) { return -ENOTSOCK; }
int OpenFile::setsockopt(int, int, const void*, socklen_t) { return -ENOTSOCK; }
int OpenFile::tcgetattr(termios*) { return -ENOTTY; }
int OpenFile::tcsetattr(int, const termios*) { return -ENOTTY; }

int OpenFile::fcntl(int cmd, int arg)
{
    // The status flags F_SETFL may change; the access mode stays.
    constexpr int kSettable = O_APPEND | O_NONBLOCK;
    switch (cmd)
    {
    case F_GETFL:
        return m_flags & ~O_CLOEXEC;
    case F_SETFL:
        m_flags = (m_flags & ~kSettable) | (arg & kSettable);
        return 0;
    case F_GETFD:
        return m_fdFlags;
    case F_SETFD:
        m_fdFlags = arg & FD_CLOEXEC;
        return 0;
    default:
        return -EINVAL;
    }
}

void DeviceRegistry::add(std::string path, std::unique_ptr<DeviceNode> node)
{
    m_nodes.insert_or_assign(std::move(path), std::move(node));
}

void DeviceRegistry::remove(std::string_view path)
{
    if (auto it = m_nodes.find(path); it != m_nodes.end())
    {
        m_nodes.erase(it);
    }
}

DeviceNode* DeviceRegistry::find(std::string_view path) const
{
    auto it = m_nodes.find(path);
    return it == m_nodes.end() ? nullptr : it->second.get();
}

int DescriptorTable::install(std::unique_ptr<OpenFile> file)
{
    EventFd wake = EventFd::create();
    if (!wake)
    {
        return -errno;
    }
    const int fd = wake.get();
    file->m_wake = std::move(wake);
    m_files.emplace(fd, std::move(file));
    return fd;
}

OpenFile* DescriptorTable::find(int fd) const
{
    auto it = m_files.find(fd);
    return it == m_files.end() ? nullptr : it->second.get();
}

std::unique_ptr<OpenFile> DescriptorTable::remove(int fd)
{
    auto it = m_files.find(fd);
    if (it == m_files.end())
    {
        return nullptr;
    }
    auto file = std::move(it->second);
    m_files.erase(it);
    return file;
}

std::vector<std::unique_ptr<OpenFile>> DescriptorTable::removeAll()
{
    std::vector<std::unique_ptr<OpenFile>> files;
    for (auto& [fd, file] : m_files)
    {
        files.push_back(std::move(file));
    }
    m_files.clear();
    return files;
}

}  // namespace nimbosim
