#include "NimboTime.h"

// Timer descriptors, poll and the thread are the system's own here: they are
// not devices of the boards and do not go through the NimboOs seam.
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>

// How the list stays safe without a lock on the thread's side: start and stop
// change it under changeLock and publish each change with a release store;
// the thread reads it with acquire loads. A stopped record is unlinked (its
// own pNext left as it was, in case the thread stands on it) and put on the
// retired list. Only the thread releases retired records, at the start of a
// round, where it holds no pointer from an earlier round; after the join,
// destroy releases what is left.

namespace
{
constexpr int nimboTimersPollMs = 100;

// Closes the descriptors and frees the records of a retired chain.
void nimboTimersRelease(NimboTimerCtrl_t* pTimer)
{
    while (pTimer != nullptr)
    {
        NimboTimerCtrl_t* const pRetiredNext = pTimer->pRetiredNext;
        close(pTimer->fileDesc);
        delete pTimer;
        pTimer = pRetiredNext;
    }
}

NimboTimerCtrl_t* nimboTimerFind(NimboTimersCtrl_t* pCtrl, int_t fileDesc)
{
    for (NimboTimerCtrl_t* pTimer = pCtrl->pTimers.load(std::memory_order_acquire); pTimer != nullptr;
         pTimer = pTimer->pNext.load(std::memory_order_acquire))
    {
        if (pTimer->fileDesc == fileDesc)
        {
            return pTimer;
        }
    }
    return nullptr;
}

// With changeLock held: unlinks the timer and retires it; false when it is
// not in the list.
bool nimboTimerRetire(NimboTimersCtrl_t* pCtrl, const NimboTimerCtrl_t* pTimer)
{
    std::atomic<NimboTimerCtrl_t*>* pLink = &pCtrl->pTimers;
    for (NimboTimerCtrl_t* pEntry = pLink->load(std::memory_order_relaxed); pEntry != nullptr;
         pEntry = pLink->load(std::memory_order_relaxed))
    {
        if (pEntry == pTimer)
        {
            pLink->store(pEntry->pNext.load(std::memory_order_relaxed), std::memory_order_release);
            pEntry->pRetiredNext = pCtrl->pRetired.load(std::memory_order_relaxed);
            while (!pCtrl->pRetired.compare_exchange_weak(pEntry->pRetiredNext, pEntry, std::memory_order_release,
                                                          std::memory_order_relaxed))
            {
            }
            return true;
        }
        pLink = &pEntry->pNext;
    }
    return false;
}

void nimboTimersRetireAll(NimboTimersCtrl_t* pCtrl)
{
    std::lock_guard lock(pCtrl->changeLock);
    while (nimboTimerRetire(pCtrl, pCtrl->pTimers.load(std::memory_order_relaxed)))
    {
    }
}

uint_t nimboTimersCount(const NimboTimersCtrl_t* pCtrl)
{
    uint_t count = 0;
    for (const NimboTimerCtrl_t* pTimer = pCtrl->pTimers.load(std::memory_order_relaxed); pTimer != nullptr;
         pTimer = pTimer->pNext.load(std::memory_order_relaxed))
    {
        ++count;
    }
    return count;
}

// One round of the thread: release what was retired, poll, call back. Its
// locals end with it, so the cancel, which lands between rounds, unwinds no
// frame that holds any (AddressSanitizer would keep such a frame's stack
// markings after the thread has gone).
void nimboTimersRound(NimboTimersCtrl_t* pCtrl)
{
    nimboTimersRelease(pCtrl->pRetired.exchange(nullptr, std::memory_order_acquire));

    std::array<pollfd, NIMBO_TIMERS_MAX> pollSet{};
    nfds_t count = 0;
    for (const NimboTimerCtrl_t* pTimer = pCtrl->pTimers.load(std::memory_order_acquire);
         pTimer != nullptr && count < NIMBO_TIMERS_MAX; pTimer = pTimer->pNext.load(std::memory_order_acquire))
    {
        pollSet[count++] = pollfd{pTimer->fileDesc, POLLIN, 0};
    }
    if (poll(pollSet.data(), count, nimboTimersPollMs) <= 0)
    {
        return;
    }
    for (nfds_t index = 0; index < count; ++index)
    {
        if ((pollSet[index].revents & POLLIN) == 0)
        {
            continue;
        }
        // Expirations that piled up make one call.
        uint64_t expirations = 0;
        if (read(pollSet[index].fd, &expirations, sizeof(expirations)) != sizeof(expirations))
        {
            continue;
        }
        // A timer stopped since the poll is no longer found; its descriptor
        // stays open until the next round, so no new timer can have taken its
        // number.
        NimboTimerCtrl_t* const pTimer = nimboTimerFind(pCtrl, pollSet[index].fd);
        if (pTimer != nullptr && pTimer->pFunction != nullptr)
        {
            reinterpret_cast<NimboTimerFunc_t>(pTimer->pFunction)(pTimer);
        }
    }
}

void* nimboTimersThread(void* pThreadData)
{
    auto* const pCtrl = static_cast<NimboTimersCtrl_t*>(pThreadData);
    // Cancellation is honoured here between rounds and nowhere else: never
    // inside a callback or while records are released. (Linux takes a null
    // old state.)
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    for (;;)
    {
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        pthread_testcancel();
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        nimboTimersRound(pCtrl);
    }
    return nullptr;
}
}  // namespace

int_t NimboTimersConstruct(NimboTimersCtrl_t* pCtrl)
{
    if (pCtrl == nullptr)
    {
        return EIO;
    }
    if (pCtrl->configuredFlg == 1)
    {
        return 0;
    }
    pCtrl->pTimers.store(nullptr, std::memory_order_relaxed);
    pCtrl->pRetired.store(nullptr, std::memory_order_relaxed);
    const int error = pthread_create(&pCtrl->threadId, nullptr, nimboTimersThread, pCtrl);
    if (error == 0)
    {
        pCtrl->configuredFlg = 1;
    }
    return error;
}

int_t NimboTimersDestroy(NimboTimersCtrl_t* pCtrl)
{
    if (pCtrl == nullptr || pCtrl->configuredFlg != 1)
    {
        return 0;
    }
    if (pthread_equal(pthread_self(), pCtrl->threadId) != 0)
    {
        return EDEADLK;
    }
    nimboTimersRetireAll(pCtrl);
    pthread_cancel(pCtrl->threadId);
    pthread_join(pCtrl->threadId, nullptr);
    // A callback may have started a timer while the thread was ending.
    nimboTimersRetireAll(pCtrl);
    nimboTimersRelease(pCtrl->pRetired.exchange(nullptr, std::memory_order_acquire));
    pCtrl->configuredFlg = 0;
    return 0;
}

int_t NimboTimerStart(NimboTimersCtrl_t* pCtrl, NimboTimerCtrl_t** pTimer, pVoidFuncUnspec_t pFunction, void* pArgs,
                      NimboTimerType_t type, int_t periodMs)
{
    if (pTimer == nullptr)
    {
        return EINVAL;
    }
    *pTimer = nullptr;
    if (type > NM_TIMER_SINGLE_SHOT || periodMs < 0)
    {
        return EINVAL;
    }
    if (pCtrl == nullptr || pCtrl->configuredFlg != 1)
    {
        return EIO;
    }

    std::lock_guard lock(pCtrl->changeLock);
    if (nimboTimersCount(pCtrl) >= NIMBO_TIMERS_MAX)
    {
        return EMFILE;  // the thread would never poll it
    }
    auto* const pNew = new (std::nothrow) NimboTimerCtrl_t{};
    if (pNew == nullptr)
    {
        return ENOMEM;
    }
    pNew->pFunction = pFunction;
    pNew->periodMs = static_cast<uint_t>(periodMs);
    pNew->pArgs = pArgs;
    pNew->type = type;
    pNew->fileDesc = timerfd_create(CLOCK_REALTIME, 0);
    if (pNew->fileDesc < 0)
    {
        const int_t error = errno;
        delete pNew;
        return error;
    }

    itimerspec arming{};
    arming.it_value.tv_sec = static_cast<time_t>(pNew->periodMs / 1000);
    arming.it_value.tv_nsec = static_cast<long>(pNew->periodMs % 1000) * 1000000;
    if (type == NM_TIMER_PERIODIC)
    {
        arming.it_interval = arming.it_value;
    }
    // Cannot fail: the descriptor is ours and the times are in range.
    timerfd_settime(pNew->fileDesc, 0, &arming, nullptr);

    // The caller's pointer is set before the thread can see the timer, so a
    // callback finds it set.
    *pTimer = pNew;
    pNew->pNext.store(pCtrl->pTimers.load(std::memory_order_relaxed), std::memory_order_relaxed);
    pCtrl->pTimers.store(pNew, std::memory_order_release);
    return 0;
}

int_t NimboTimerStop(NimboTimersCtrl_t* pCtrl, NimboTimerCtrl_t* pTimer)
{
    if (pCtrl == nullptr || pCtrl->configuredFlg != 1)
    {
        return EIO;
    }
    std::lock_guard lock(pCtrl->changeLock);
    return nimboTimerRetire(pCtrl, pTimer) ? 0 : EINVAL;
}
