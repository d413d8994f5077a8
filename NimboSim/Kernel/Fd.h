// Ownership of real file descriptors.
#pragma once

#include <utility>

namespace nimbosim
{

// Closes its descriptor when it goes.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset(int fd = -1);
    // Gives up ownership without closing.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd = -1;
};

// An eventfd used as a level: "set" while the file it stands for has events
// that a poll() may wait for, "clear" otherwise. Waiting on it in a real
// poll() lets a blocked thread be cancelled and woken like any other.
class EventFd
{
public:
    // Returns an invalid EventFd (and errno) when the system refuses one.
    static EventFd create();

    int get() const { return m_fd.get(); }
    explicit operator bool() const { return static_cast<bool>(m_fd); }
    void set() const;
    void clear() const;

private:
    UniqueFd m_fd;
};

}  // namespace nimbosim
