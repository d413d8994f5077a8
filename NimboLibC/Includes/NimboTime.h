// Millisecond timers on one background thread. Each timer is a timer
// descriptor (timerfd); the set's thread waits on all of them with poll() and
// calls a timer's callback on the thread each time it expires.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "NimboDataTypes.h"

typedef enum : uint_t
{
    NM_TIMER_PERIODIC = 0,
    NM_TIMER_SINGLE_SHOT = 1,
    NM_TIMER_TY_MAX = 2,
} NimboTimerType_t;

// The thread polls this many descriptors per round, so a set holds no more.
constexpr uint_t NIMBO_TIMERS_MAX = 1000;

// One started timer, allocated by the start and released by the set once it
// is stopped. The thread walks the list while the caller's thread relinks it,
// hence the atomic link.
typedef struct NimboTimerCtrl_s
{
    int_t fileDesc;
    uint_t periodMs;  // period, or the delay of a single shot
    void* pArgs;      // the caller's, for the callback
    NimboTimerType_t type;
    pVoidFuncUnspec_t pFunction;  // called as NimboTimerFunc_t, or null
    std::atomic<struct NimboTimerCtrl_s*> pNext;
    // Link of the set's stopped records, which wait there until the thread
    // can no longer be using them.
    struct NimboTimerCtrl_s* pRetiredNext;
} NimboTimerCtrl_t;

typedef void (*NimboTimerFunc_t)(NimboTimerCtrl_t* pTimer);

inline pVoidFuncUnspec_t NimboTimerFunction(NimboTimerFunc_t pFunction)
{
    return reinterpret_cast<pVoidFuncUnspec_t>(pFunction);
}

// A set of timers and its thread. Zero-initialise it before the first
// construct.
typedef struct NimboTimersCtrl_s
{
    bool_t configuredFlg;
    pthread_t threadId;
    std::atomic<NimboTimerCtrl_t*> pTimers;   // newest first
    std::atomic<NimboTimerCtrl_t*> pRetired;  // stopped, not yet released
    // Serialises start, stop and destroy, which callbacks may call too; the
    // thread never takes it and no callback runs under it.
    std::mutex changeLock;
} NimboTimersCtrl_t;

// Starts the thread: 0 (also when already constructed), EIO for no set, or
// the error of the thread's creation.
int_t NimboTimersConstruct(NimboTimersCtrl_t* pCtrl);
// Stops every timer, ends the thread and releases what the set holds; no
// callback runs after it returns. 0, or EDEADLK, changing nothing, when
// called from one of the set's own callbacks (its thread cannot wait for
// itself).
int_t NimboTimersDestroy(NimboTimersCtrl_t* pCtrl);
// Starts a timer whose first expiry comes periodMs from now (0: never).
// *pTimer is the new record, or null on failure. 0; EINVAL for a type above
// NM_TIMER_SINGLE_SHOT, a negative period or no pTimer; EIO for a set that is
// not constructed; EMFILE for a full set; ENOMEM; or the error of the timer's
// creation.
int_t NimboTimerStart(NimboTimersCtrl_t* pCtrl, NimboTimerCtrl_t** pTimer, pVoidFuncUnspec_t pFunction, void* pArgs,
                      NimboTimerType_t type, int_t periodMs);
// Takes a timer out of the set. Its descriptor and record are released when
// the thread begins its next round; until then a callback that the thread
// had already picked up may still run. 0; EINVAL for a timer that is not in
// the set (the pointer is only compared, never followed); EIO for a set that
// is not constructed.
int_t NimboTimerStop(NimboTimersCtrl_t* pCtrl, NimboTimerCtrl_t* pTimer);
