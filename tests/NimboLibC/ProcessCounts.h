// What a thread test counts to show that nothing is left behind: the
// process's threads and descriptors, as the system lists them.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace nimbotest
{
// Long enough for any wait of these tests on a loaded machine, under
// qemu-arm and the sanitizers.
inline constexpr auto generous = std::chrono::seconds(10);

inline std::size_t countEntries(const char* pFolder)
{
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(pFolder), std::filesystem::directory_iterator()));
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
