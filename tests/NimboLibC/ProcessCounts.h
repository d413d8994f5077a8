// What a thread test counts to show that nothing is left behind: the
// process's threads and descriptors, as the system lists them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace nimbotest
{
// Long enough for any wait of these tests on a loaded machine, under
// qemu-arm and the sanitizers.
inline constexpr auto generous = std::chrono::seconds(10);

// The folder is opened with open(), not opendir(): ThreadSanitizer sees a
// descriptor that open() makes but not one that opendir() makes. A thread
// ended by cancellation closes its last descriptors unseen by it (its
// interceptors stay off after the cancelled wait), so an unseen reuse of such
// a number looked to it like a race with the number's earlier use.
inline std::size_t countEntries(const char* pFolder)
{
    const int fd = ::open(pFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        throw std::system_error(errno, std::generic_category(), pFolder);
    }
    DIR* pDir = ::fdopendir(fd);
    if (pDir == nullptr)
    {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), pFolder);
    }
    std::size_t count = 0;
    while (const dirent* pEntry = ::readdir(pDir))
    {
        const std::string_view name = pEntry->d_name;
        count += name != "." && name != ".." ? 1 : 0;
    }
    ::closedir(pDir);
    return count;
}
inline std::size_t openDescriptors() { return countEntries("/proc/self/fd"); }
inline std::size_t runningThreads() { return countEntries("/proc/self/task"); }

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

// The threads running now, once a thread started for the purpose has gone: a
// sanitizer starts a helper thread of its own along with the first thread of
// the program, which would otherwise come and add itself to the count.
inline std::size_t threadsAtRest()
{
    std::atomic<pid_t> started{0};
    std::thread([&] { started = gettid(); }).join();
    const std::filesystem::path task = "/proc/self/task/" + std::to_string(started.load());
    const auto end = std::chrono::steady_clock::now() + generous;
    while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return runningThreads();
}
}  // namespace nimbotest
