// A thread's cancellation around the rack's system calls: off while a call
// is under way (a lock held, a request half answered), let through only in
// its waits, and only for a caller whose own state allows it, as a kernel's
// waits are cancellation points.
#pragma once

#include <pthread.h>

namespace nimbosim
{

// Disables cancellation for its lifetime and remembers whether the caller
// allowed it, for the one place where the call lets it through.
class CancelGuard
{
public:
    CancelGuard() { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_callerState); }
    CancelGuard(const CancelGuard&) = delete;
    CancelGuard& operator=(const CancelGuard&) = delete;
    ~CancelGuard() { ::pthread_setcancelstate(m_callerState, nullptr); }

    bool callerAllows() const { return m_callerState == PTHREAD_CANCEL_ENABLE; }

private:
    int m_callerState = PTHREAD_CANCEL_DISABLE;
};

// Lets cancellation through for the caller whose own state allows it.
class CancellationPoint
{
public:
    explicit CancellationPoint(bool allowed) : m_allowed(allowed)
    {
        if (m_allowed)
        {
            ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        }
    }
    CancellationPoint(const CancellationPoint&) = delete;
    CancellationPoint& operator=(const CancellationPoint&) = delete;
    ~CancellationPoint()
    {
        if (m_allowed)
        {
            ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        }
    }

private:
    bool m_allowed;
};

}  // namespace nimbosim
