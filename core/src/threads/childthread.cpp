/*
 * Runs a caller's procedure on a POSIX thread, one at a time per object, and lets the object be
 * started again once that procedure has returned. Start hands the procedure over through members
 * that Run reads on the new thread, and Run reports its end through m_finished. m_hasThread marks
 * a thread that still has to be joined, by the next Start or by the destructor.
 */
#include <cstring>
#include "api/trace.h"
#include "core/thread.h"

namespace core {

UChildThread::UChildThread(api::IMemoryManager* mm, api::ILog* log) : CMemBased(mm), m_log(log) {}

UChildThread::~UChildThread() {
    // The join blocks until the procedure returns; Run still uses this object until then.
    if (m_hasThread && m_createError == 0) pthread_join(m_thread, nullptr);
}

void UChildThread::Release() { Delete(this); }

void* UChildThread::Run(void* p) {
    auto* self = static_cast<UChildThread*>(p);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    // Asynchronous cancellation can stop the procedure at any instruction, not just at a
    // cancellation point.
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    self->m_proc(self->m_arg);
    // A cancellation arriving now must not cut the flag update short.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    self->m_finished.store(1, std::memory_order_release);
    return nullptr;
}

api::status_t UChildThread::Start(api::ThreadProc proc, void* arg) {
    if (!proc) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_hasThread) {
        // The acquire load pairs with the release store in Run, so a restart sees what the
        // finished procedure wrote.
        if (m_finished.load(std::memory_order_acquire) == 0) return API_ERR(m_log, api::ERR_THREADRUNNING);
        if (m_createError == 0) pthread_join(m_thread, nullptr);
        m_hasThread = false;
    }
    // The flag, procedure and argument must be set before pthread_create, since the new thread may
    // run to its end before that call returns.
    m_finished.store(0, std::memory_order_relaxed);
    m_proc = proc;
    m_arg = arg;
    const int rc = pthread_create(&m_thread, nullptr, &Run, this);
    m_createError = rc;
    if (rc != 0) {
        char buf[128];
        return API_ERR_ROOT(m_log, api::ERR_THREADCREATE, api::LOG_SRC_OS, strerror_r(rc, buf, sizeof(buf)));
    }
    m_hasThread = true;
    return api::OK;
}

void UChildThread::Cancel() {
    // A thread that has finished keeps m_hasThread set, so it is still joined later.
    if (m_finished.load(std::memory_order_acquire) != 0) return;
    if (m_hasThread) {
        pthread_cancel(m_thread);
        // Nobody joins a forgotten thread; let the system reclaim it when it ends.
        pthread_detach(m_thread);
        m_hasThread = false;
    }
    m_finished.store(0, std::memory_order_relaxed);
}

} // namespace core
