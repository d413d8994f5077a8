/*
 * Gives open files their default answers, finds device nodes by path and keeps the table of rack
 * descriptors. A descriptor's number is that of a real eventfd owned by its entry, while the open
 * file is shared by the entries duplicated from it. Taking an entry away passes the file out once
 * no other entry holds it; nothing here calls release(), which is left to the caller.
 */
#include "Kernel/DeviceFile.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace nimbosim
{

ssize_t OpenFile::read(std::span<std::byte>, IoCall&) { return -EINVAL; }
ssize_t OpenFile::write(std::span<const std::byte>, IoCall&) { return -EINVAL; }
int OpenFile::ioctl(unsigned long, void*) { return -ENOTTY; }
off_t OpenFile::lseek(off_t, int) { return -ESPIPE; }
short OpenFile::pollEvents() { return POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM; }
MapResult OpenFile::mmap(std::size_t, int, int, off_t) { return MapResult::failed(ENODEV); }
int OpenFile::bind(const sockaddr*, socklen_t) { return -ENOTSOCK; }
int OpenFile::setsockopt(int, int, const void*, socklen_t) { return -ENOTSOCK; }
int OpenFile::getsockname(sockaddr*, socklen_t*) { return -ENOTSOCK; }
int OpenFile::tcgetattr(termios*) { return -ENOTTY; }
int OpenFile::tcsetattr(int, const termios*) { return -ENOTTY; }

int OpenFile::fcntl(int cmd, int arg)
{
    // The status flags F_SETFL may change; the access mode stays.
    constexpr int kSettable = O_APPEND | O_NONBLOCK;
    switch (cmd)
    {
    case F_GETFL:
        // Close-on-exec belongs to a descriptor, not to the file, so it is masked out here
        // although m_flags keeps it for install().
        return m_flags & ~O_CLOEXEC;
    case F_SETFL:
        // Settable flags missing from arg are cleared: F_SETFL with only O_NONBLOCK also turns
        // O_APPEND off.
        m_flags = (m_flags & ~kSettable) | (arg & kSettable);
        return 0;
    default:
        return -EINVAL;
    }
}

void DeviceRegistry::add(std::string path, std::unique_ptr<DeviceNode> node)
{
    m_nodes.insert_or_assign(std::move(path), std::move(node));
}

void DeviceRegistry::addTree(std::string prefix, std::unique_ptr<DeviceNode> node)
{
    m_trees.insert_or_assign(std::move(prefix), std::move(node));
}

void DeviceRegistry::remove(std::string_view path)
{
    if (auto it = m_nodes.find(path); it != m_nodes.end())
    {
        m_nodes.erase(it);
    }
    if (auto it = m_trees.find(path); it != m_trees.end())
    {
        m_trees.erase(it);
    }
}

DeviceNode* DeviceRegistry::find(std::string_view path) const
{
    // A node at the exact path wins over any tree.
    if (auto it = m_nodes.find(path); it != m_nodes.end())
    {
        return it->second.get();
    }
    DeviceNode* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& [prefix, node] : m_trees)
    {
        // The comparison is by characters, not path components, so /dev/ab also matches the prefix
        // /dev/a. With /sys/ and /sys/class/gpio/ registered, /sys/class/gpio/export goes to the
        // second.
        if (path.starts_with(prefix) && prefix.size() >= bestLength)
        {
            best = node.get();
            bestLength = prefix.size();
        }
    }
    return best;
}

int DescriptorTable::install(std::unique_ptr<OpenFile> file)
{
    UniqueFd number(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!number)
    {
        return -errno;
    }
    const int fd = number.get();
    // O_CLOEXEC from open() becomes this descriptor's own flag, which later duplicates do not
    // inherit. It is read before file is moved away below.
    const int flags = (file->flags() & O_CLOEXEC) != 0 ? FD_CLOEXEC : 0;
    m_entries.emplace(fd, Entry{std::move(file), std::move(number), flags});
    return fd;
}

OpenFile* DescriptorTable::find(int fd) const
{
    auto it = m_entries.find(fd);
    return it == m_entries.end() ? nullptr : it->second.file.get();
}

int DescriptorTable::descriptorFlags(int fd) const
{
    auto it = m_entries.find(fd);
    return it == m_entries.end() ? -EBADF : it->second.flags;
}

int DescriptorTable::setDescriptorFlags(int fd, int flags)
{
    auto it = m_entries.find(fd);
    if (it == m_entries.end())
    {
        return -EBADF;
    }
    it->second.flags = flags & FD_CLOEXEC;
    return 0;
}

// The new numbers are the system's copies of the eventfd, always close-on-
// exec: a program after exec has no rack to give them meaning.
int DescriptorTable::duplicate(int fd, int minimum, int flags)
{
    auto it = m_entries.find(fd);
    if (it == m_entries.end())
    {
        return -EBADF;
    }
    // The system picks the number, so it is free among the process's real descriptors too: with
    // minimum 10 and 10 in use, it gives 11 if that is free.
    UniqueFd number(::fcntl(it->second.number.get(), F_DUPFD_CLOEXEC, minimum));
    if (!number)
    {
        return -errno;
    }
    const int copy = number.get();
    m_entries.emplace(copy, Entry{it->second.file, std::move(number), flags & FD_CLOEXEC});
    return copy;
}

int DescriptorTable::duplicateOnto(int fd, int target, int flags, LastReference& last)
{
    auto it = m_entries.find(fd);
    if (it == m_entries.end())
    {
        return -EBADF;
    }
    // One step of the system's that closes whatever held the number.
    if (::dup3(it->second.number.get(), target, O_CLOEXEC) < 0)
    {
        return -errno;
    }
    std::shared_ptr<OpenFile> file = it->second.file;
    // The old entry has to go first, as emplace would leave it in place. dup3 has already closed
    // its eventfd and target now names the new copy, so the number must not be closed again.
    forget(target, last);
    m_entries.emplace(target, Entry{std::move(file), UniqueFd(target), flags & FD_CLOEXEC});
    return target;
}

void DescriptorTable::forget(int fd, LastReference& last)
{
    if (auto it = m_entries.find(fd); it != m_entries.end())
    {
        // Gives the number up first, because erasing the entry would otherwise close a descriptor
        // that now belongs to something else.
        it->second.number.release();
        erase(it, last);
    }
}

int DescriptorTable::remove(int fd, LastReference& last)
{
    auto it = m_entries.find(fd);
    if (it == m_entries.end())
    {
        return -EBADF;
    }
    erase(it, last);
    return 0;
}

void DescriptorTable::erase(std::map<int, Entry>::iterator entry, LastReference& last)
{
    std::shared_ptr<OpenFile> file = std::move(entry->second.file);
    m_entries.erase(entry);
    // Only the local pointer is left, so this was the last descriptor. With two descriptors on a
    // file, removing the first finds a count of 2 and leaves last untouched; removing the second
    // fills it.
    if (file.use_count() == 1)
    {
        last = std::move(file);
    }
}

std::vector<DescriptorTable::LastReference> DescriptorTable::removeAll()
{
    std::vector<LastReference> files;
    for (auto& [fd, entry] : m_entries)
    {
        // A duplicate still holds its own pointer, which compares equal to the one already moved
        // into files; clear() then drops it and closes the numbers.
        if (std::ranges::find(files, entry.file) == files.end())
        {
            files.push_back(std::move(entry.file));
        }
    }
    m_entries.clear();
    return files;
}

}  // namespace nimbosim
