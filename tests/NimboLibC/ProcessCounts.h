// What a thread test counts to show that nothing is left behind: the
// process's threads and descriptors, as the system lists them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace nimbotest
{
// Long enough for any wait of these tests on a loaded machine, under
// qemu-arm and the sanitizers.
inline constexpr auto generous = std::chrono::seconds(10);

// A folder of /proc/self listed afresh at every count through one stream
// opened when the program starts, so that counting makes no descriptor.
// ThreadSanitizer misses the last closes of a thread ended by cancellation
// or one that detached itself (nothing orders its end before what comes
// next); a number the count took anew that such a thread had used looked
// to it like a race with that use.
class ProcFolder
{
public:
    explicit ProcFolder(const char* pFolder) : pFolder_(pFolder), pDir_(::opendir(pFolder)) {}
    ProcFolder(const ProcFolder&) = delete;
    ProcFolder& operator=(const ProcFolder&) = delete;
    ~ProcFolder()
    {
        if (pDir_ != nullptr)
        {
            ::closedir(pDir_);
        }
    }

    std::vector<std::string> names() const
    {
        if (pDir_ == nullptr)
        {
            throw std::system_error(ENOENT, std::generic_category(), pFolder_);
        }
        ::rewinddir(pDir_);
        std::vector<std::string> found;
        while (const dirent* pEntry = ::readdir(pDir_))
        {
            const std::string_view name = pEntry->d_name;
            if (name != "." && name != "..")
            {
                found.emplace_back(name);
            }
        }
        return found;
    }

private:
    const char* pFolder_;
    DIR* pDir_;
};

// Both opened before any test runs, so every count sees the same two.
inline const ProcFolder descriptorFolder("/proc/self/fd");
inline const ProcFolder taskFolder("/proc/self/task");

inline std::size_t openDescriptors() { return descriptorFolder.names().size(); }

// The value once it has reached expected, or where it stood after a generous
// wait: what a thread releases at its end, and the system's record of the
// thread itself, go a moment after the thread is joined.
inline std::size_t settled(const std::function<std::size_t()>& value, std::size_t expected)
{
    const auto end = std::chrono::steady_clock::now() + generous;
    std::size_t now = value();
    while (now != expected && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = value();
    }
    return now;
}

// The threads that have come since it was taken, told apart by their ids: a
// thread an earlier case joined may leave the system's list a moment later,
// and by count alone its leaving would hide a thread that came, or its
// lingering would look like one.
class ThreadsSince
{
public:
    ThreadsSince()
    {
        // A sanitizer starts a helper thread of its own along with the first
        // thread of the program; have it started before the list is taken.
        std::atomic<pid_t> started{0};
        std::thread([&] { started = gettid(); }).join();
        const std::string helper = std::to_string(started.load());
        const auto listed = [&] {
            const auto ids = taskFolder.names();
            return static_cast<std::size_t>(std::ranges::count(ids, helper));
        };
        settled(listed, 0);
        const auto ids = taskFolder.names();
        before_.insert(ids.begin(), ids.end());
    }

    std::size_t started() const
    {
        const auto ids = taskFolder.names();
        return static_cast<std::size_t>(std::ranges::count_if(ids, [&](const std::string& id) { return !before_.contains(id); }));
    }

    // started() once it has come to expected, or where it stood after a
    // generous wait.
    std::size_t settledAt(std::size_t expected) const
    {
        return settled([this] { return started(); }, expected);
    }

private:
    std::set<std::string> before_;
};
}  // namespace nimbotest
