// Process-level helpers of the log and the memory managers: the recursive
// lock, the thread id and the calendar clock.
#pragma once
#include <pthread.h>
#include <cstdint>
#include "api/status.h"

namespace core {

// A system mutex followed by its attribute object (recursive type).
struct RecursiveLock {
    pthread_mutex_t mutex;
    pthread_mutexattr_t attr;
};

// Answers the system result (0 on success).
int RecursiveLockInit(RecursiveLock* lock);
void RecursiveLockEnter(RecursiveLock* lock);
void RecursiveLockLeave(RecursiveLock* lock);
void RecursiveLockDestroy(RecursiveLock* lock);

// A lock record taken from the process heap and initialised; null on failure.
RecursiveLock* NewRecursiveLock();
void DeleteRecursiveLock(RecursiveLock* lock);

// Holds a recursive lock for a scope; a null lock is not taken.
class RecursiveLockGuard {
public:
    explicit RecursiveLockGuard(RecursiveLock* lock) : m_lock(lock) {
        if (m_lock) RecursiveLockEnter(m_lock);
    }
    ~RecursiveLockGuard() {
        if (m_lock) RecursiveLockLeave(m_lock);
    }
    RecursiveLockGuard(const RecursiveLockGuard&) = delete;
    RecursiveLockGuard& operator=(const RecursiveLockGuard&) = delete;

private:
    RecursiveLock* m_lock;
};

// The calling thread's system handle.
uint64_t GetCurrentThreadId();

// UTC wall-clock time broken down.
struct SystemTime {
    uint16_t year;
    uint16_t month;  // 1 to 12
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t millisecond;
};

// Acquires the calendar clock once per process; later calls keep it.
void OpenSystemClock();
// Releases the clock and forgets it.
void CloseSystemClock();
// 0, or ERR_DECODE when no clock is held, it cannot be read or the breakdown
// fails (the record is then unchanged).
api::status_t GetSystemTime(SystemTime* out);

} // namespace core
