// Threads, mutexes and events, made by the job's thread factory (service id
// 0xFB06). Mutex and event operations answer system error numbers, not status
// codes.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace api {

// Procedure run by a child thread; its result is ignored.
using ThreadProc = void* (*)(void* arg);

// Event wait time-out that waits until the event is set.
inline constexpr uint32_t WAIT_INFINITE = 0xFFFFFFFF;

class IChildThread {
public:
    virtual void Release() = 0;                                // slot 0: joins a running procedure
    // OK; ERR_INVALIDARG for a null procedure; ERR_THREADRUNNING while the
    // previous procedure runs; ERR_THREADCREATE when the system refuses.
    virtual status_t Start(ThreadProc proc, void* arg) = 0;   // slot 1
    // Cancels the running procedure asynchronously: it may stop at any
    // instruction, holding whatever it holds. The thread is not waited for.
    virtual void Cancel() = 0;                                 // slot 2
protected:
    virtual ~IChildThread() = default;                         // slots 3, 4
};

class IMutex {
public:
    virtual void Release() = 0;  // slot 0
    virtual int Lock() = 0;      // slot 1: always 0
    virtual int Unlock() = 0;    // slot 2: always 0
protected:
    virtual ~IMutex() = default; // slots 3, 4
};

// Auto-reset event: the one waiter that leaves Wait consumes the set state.
class IEvent {
public:
    virtual void Release() = 0;                  // slot 0
    virtual int Set() = 0;                       // slot 1: wakes one waiter
    virtual int Reset() = 0;                     // slot 2
    // 0 does not block (but still consumes a set state); WAIT_INFINITE waits
    // until set. The answer does not tell whether the event was set.
    virtual int Wait(uint32_t timeoutMs) = 0;    // slot 3
protected:
    virtual ~IEvent() = default;                 // slots 4, 5
};

class IThreadFactory {
public:
    virtual void Release() = 0;                  // slot 0
    virtual IChildThread* CreateThread() = 0;    // slot 1: not started; null when out of memory
    virtual IMutex* CreateMutex() = 0;           // slot 2: unlocked; null when out of memory
    virtual IEvent* CreateEvent() = 0;           // slot 3: clear; null when out of memory
    // Suspends the caller; the microsecond count is formed in 32 bits.
    // 0, or -1 when interrupted.
    virtual int Sleep(uint32_t milliseconds) = 0; // slot 4
protected:
    ~IThreadFactory() = default;
};

} // namespace api
