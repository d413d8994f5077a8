#include "Kernel/Fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace nimbosim
{

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
    {
        reset(std::exchange(other.m_fd, -1));
    }
    return *this;
}

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
    {
        ::close(m_fd);
    }
    m_fd = fd;
}

EventFd EventFd::create()
{
    EventFd event;
    event.m_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return event;
}

void EventFd::set() const
{
    const std::uint64_t one = 1;
    // Cannot fail short of counter overflow, which a level never reaches.
    [[maybe_unused]] const auto written = ::write(m_fd.get(), &one, sizeof one);
}

void EventFd::clear() const
{
    std::uint64_t count = 0;
    // EAGAIN when already clear: nothing to do.
    [[maybe_unused]] const auto read = ::read(m_fd.get(), &count, sizeof count);
}

}  // namespace nimbosim
