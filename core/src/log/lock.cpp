/*
 * Provides the recursive mutex that the logs and the limited memory managers lock with, in place
 * or on the heap, and the UTC calendar time stamped on log records. A lock must be initialized
 * before it is entered, and a heap lock is deleted with its own function, which also accepts null.
 */
#include "core/lock.h"
#include <cstdlib>
#include <cstring>
#include <ctime>
#include "platform/clock.h"
#include "platform/sysinfo.h"

namespace core {

int RecursiveLockInit(RecursiveLock* lock) {
    std::memset(lock, 0, sizeof(*lock));
    int rc = pthread_mutexattr_init(&lock->attr);
    if (rc != 0) return rc;
    // The owning thread may enter again without blocking itself; other threads get in after as
    // many leaves as enters.
    rc = pthread_mutexattr_settype(&lock->attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc != 0) return rc;
    return pthread_mutex_init(&lock->mutex, &lock->attr);
}

void RecursiveLockEnter(RecursiveLock* lock) { pthread_mutex_lock(&lock->mutex); }

void RecursiveLockLeave(RecursiveLock* lock) { pthread_mutex_unlock(&lock->mutex); }

void RecursiveLockDestroy(RecursiveLock* lock) {
    pthread_mutex_destroy(&lock->mutex);
    pthread_mutexattr_destroy(&lock->attr);
}

RecursiveLock* NewRecursiveLock() {
    auto* lock = static_cast<RecursiveLock*>(std::malloc(sizeof(RecursiveLock)));
    if (!lock) return nullptr;
    if (RecursiveLockInit(lock) != 0) {
        std::free(lock);
        return nullptr;
    }
    return lock;
}

void DeleteRecursiveLock(RecursiveLock* lock) {
    if (!lock) return;
    RecursiveLockDestroy(lock);
    std::free(lock);
}

uint64_t GetCurrentThreadId() { return platform::sysinfo::CurrentThreadHandle(); }

void OpenSystemClock() { platform::clock::Open(); }

void CloseSystemClock() { platform::clock::Close(); }

api::status_t GetSystemTime(SystemTime* out) {
    platform::clock::CalendarTime now{};
    // On failure the caller's fields stay untouched; TLog::Emit zeroes them beforehand, so its
    // record then carries zeros.
    if (!out || !platform::clock::Read(&now)) return api::ERR_DECODE;
    time_t secs = static_cast<time_t>(now.seconds);
    struct tm tmv{};
    if (!gmtime_r(&secs, &tmv)) return api::ERR_DECODE;
    // struct tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    out->year = static_cast<uint16_t>(tmv.tm_year + 1900);
    out->month = static_cast<uint16_t>(tmv.tm_mon + 1);
    out->day = static_cast<uint16_t>(tmv.tm_mday);
    out->hour = static_cast<uint16_t>(tmv.tm_hour);
    out->minute = static_cast<uint16_t>(tmv.tm_min);
    out->second = static_cast<uint16_t>(tmv.tm_sec);
    out->millisecond = static_cast<uint16_t>(now.nanoseconds / 1000000);
    return api::OK;
}

} // namespace core
