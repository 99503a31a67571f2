/*
 * Creates thread, mutex and event objects from one memory manager, and suspends the calling
 * thread. A failed allocation is logged as ERR_NOMEMORY and the caller gets null.
 */
#include <time.h>
#include "api/trace.h"
#include "core/thread.h"

namespace core {

SysThread::SysThread(api::IMemoryManager* mm, api::ILog* log) : CMemBased(mm), m_log(log) {}

void SysThread::Release() { Delete(this); }

api::IChildThread* SysThread::CreateThread() {
    UChildThread* t = UChildThread::New(m_memMgr, m_log);
    if (!t) (void)API_ERR(m_log, api::ERR_NOMEMORY);
    return t;
}

api::IMutex* SysThread::CreateMutex() {
    UMutex* m = UMutex::New(m_memMgr, m_log);
    if (!m) (void)API_ERR(m_log, api::ERR_NOMEMORY);
    return m;
}

api::IEvent* SysThread::CreateEvent() {
    tEvent* e = tEvent::New(m_memMgr, m_log);
    if (!e) (void)API_ERR(m_log, api::ERR_NOMEMORY);
    return e;
}

timespec SleepSpan(uint32_t milliseconds) {
    timespec ts{};
    // nanosleep rejects a nanosecond part of a full second or more, hence the split: 1500 ms
    // becomes 1 s and 500000000 ns.
    ts.tv_sec = time_t(milliseconds / 1000u);
    ts.tv_nsec = long(uint64_t(milliseconds % 1000u) * 1000000u);
    return ts;
}

int SysThread::Sleep(uint32_t milliseconds) {
    const timespec ts = SleepSpan(milliseconds);
    // A signal can end the sleep early; the result is then -1, and the time left is not reported.
    return nanosleep(&ts, nullptr);
}

} // namespace core
