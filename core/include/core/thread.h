// The thread factory and its child threads, mutexes and events, over POSIX
// threads.
#pragma once
#include <pthread.h>
#include <time.h>
#include <atomic>
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/thread.h"

namespace core {

// The span SysThread::Sleep waits for, computed in 64 bits so that a sleep of
// hours stays hours.
timespec SleepSpan(uint32_t milliseconds);

// Made by the program in its own storage, or with New(); Release() frees it
// through its memory manager, so it is only for factories made with New().
class SysThread : public api::IThreadFactory, public api::CMemBased<SysThread> {
public:
    SysThread(api::IMemoryManager* mm, api::ILog* log);
    SysThread(const SysThread&) = delete;
    SysThread& operator=(const SysThread&) = delete;

    void Release() override;
    api::IChildThread* CreateThread() override;
    api::IMutex* CreateMutex() override;
    api::IEvent* CreateEvent() override;
    int Sleep(uint32_t milliseconds) override;

    // Virtual: Release ends an object of a class derived from it whole.
    virtual ~SysThread() = default;

private:
    api::ILog* m_log;
};

class UChildThread : public api::IChildThread, public api::CMemBased<UChildThread> {
public:
    UChildThread(api::IMemoryManager* mm, api::ILog* log);
    UChildThread(const UChildThread&) = delete;
    UChildThread& operator=(const UChildThread&) = delete;

    void Release() override;
    api::status_t Start(api::ThreadProc proc, void* arg) override;
    void Cancel() override;

    ~UChildThread() override;

private:
    static void* Run(void* self);

    api::ILog* m_log;
    api::ThreadProc m_proc = nullptr;
    void* m_arg = nullptr;
    int32_t m_createError = 0;
    std::atomic<int32_t> m_finished{0};
    bool m_hasThread = false;
    pthread_t m_thread{};
};

// Not recursive.
class UMutex : public api::IMutex, public api::CMemBased<UMutex> {
public:
    UMutex(api::IMemoryManager* mm, api::ILog* log, bool locked = false);
    UMutex(const UMutex&) = delete;
    UMutex& operator=(const UMutex&) = delete;

    void Release() override;
    int Lock() override;
    int Unlock() override;

    ~UMutex() override;

private:
    int32_t m_held = 0;
    pthread_mutex_t m_mutex;
};

// Auto-reset event. When its mutex or condition variable cannot be made,
// every operation answers that error number.
class tEvent : public api::IEvent, public api::CMemBased<tEvent> {
public:
    tEvent(api::IMemoryManager* mm, api::ILog* log);
    tEvent(const tEvent&) = delete;
    tEvent& operator=(const tEvent&) = delete;

    void Release() override;
    int Set() override;
    int Reset() override;
    int Wait(uint32_t timeoutMs) override;

    ~tEvent() override;

    int GetCreateError() const { return m_createError; }

private:
    int32_t m_createError = 0;
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    uint8_t m_state = 0;
};

} // namespace core
