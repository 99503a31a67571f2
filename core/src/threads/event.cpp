/*
 * Implements an event that resets itself: Set raises a flag and wakes one waiter, and Wait lowers
 * the flag again as it leaves. The flag is remembered, so a Set with nobody waiting satisfies the
 * next Wait, but several Sets before it count as one. The mutex guards the flag, and a failed
 * construction makes the calls return m_createError instead of touching the primitives.
 */
#include <cerrno>
#include <ctime>
#include "core/thread.h"

namespace core {

namespace {

// Finite time-outs run on the monotonic clock, so setting the wall clock
// neither shortens nor stretches them.
int InitCond(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(cond, &attr);
    // The condition variable does not depend on the attribute object after creation, so it is
    // destroyed on success and failure alike.
    pthread_condattr_destroy(&attr);
    return rc;
}

timespec Deadline(uint32_t timeoutMs) {
    timespec ts{};
    // This must be the clock chosen in InitCond, because the timed wait compares the deadline with
    // that clock.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(timeoutMs / 1000u);
    ts.tv_nsec += static_cast<long>(timeoutMs % 1000u) * 1000000L;
    // Both parts are below one second, so one carry is enough: 500 ms past a second plus 2750 ms
    // gives 2 s and 1250000000 ns, stored as 3 s and 250000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

} // namespace

tEvent::tEvent(api::IMemoryManager* mm, api::ILog*) : CMemBased(mm) {
    int rc = InitCond(&m_cond);
    if (rc != 0) {
        m_createError = rc;
        return;
    }
    rc = pthread_mutex_init(&m_mutex, nullptr);
    if (rc != 0) {
        // With m_createError set the destructor skips both primitives, so the finished one has to
        // be undone here.
        pthread_cond_destroy(&m_cond);
        m_createError = rc;
    }
}

tEvent::~tEvent() {
    if (m_createError != 0) return;
    pthread_mutex_destroy(&m_mutex);
    pthread_cond_destroy(&m_cond);
}

void tEvent::Release() { Delete(this); }

int tEvent::Set() {
    if (m_createError != 0) return m_createError;
    int rc = pthread_mutex_lock(&m_mutex);
    if (rc != 0) return rc;
    // Changing the flag under the mutex keeps a waiter from missing it between its test and its
    // sleep.
    m_state = 1;
    rc = pthread_mutex_unlock(&m_mutex);
    if (rc != 0) return rc;
    return pthread_cond_signal(&m_cond);
}

int tEvent::Reset() {
    if (m_createError != 0) return m_createError;
    int rc = pthread_mutex_lock(&m_mutex);
    if (rc != 0) return rc;
    m_state = 0;
    return pthread_mutex_unlock(&m_mutex);
}

int tEvent::Wait(uint32_t timeoutMs) {
    if (m_createError != 0) return m_createError;
    int rc = pthread_mutex_lock(&m_mutex);
    if (rc != 0) return rc;
    if (timeoutMs == api::WAIT_INFINITE) {
        while (!m_state) pthread_cond_wait(&m_cond, &m_mutex);
    } else if (timeoutMs != 0) {
        const timespec deadline = Deadline(timeoutMs);
        // The loop absorbs spurious wake-ups, and the absolute deadline keeps them from
        // lengthening the total wait.
        while (!m_state) {
            if (pthread_cond_timedwait(&m_cond, &m_mutex, &deadline) == ETIMEDOUT) break;
        }
    }
    m_state = 0;
    return pthread_mutex_unlock(&m_mutex);
}

} // namespace core
