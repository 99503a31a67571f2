#include "cachemanager/blocksetlock.h"

namespace cachemgm {

bool CBlockSetLock::Create(api::IThreadFactory* factory) {
    m_guard = factory->CreateMutex();
    m_wake = factory->CreateEvent();
    if (m_guard && m_wake) return true;
    Destroy();
    return false;
}

void CBlockSetLock::Destroy() {
    if (m_guard) m_guard->Release();
    if (m_wake) m_wake->Release();
    m_guard = nullptr;
    m_wake = nullptr;
}

// Every release that may let a waiter in sets the event while anyone waits. A
// woken waiter that finds the lock taken again waits for the next release; a
// waiter that gets the shared side passes the wake on, since other readers may
// be waiting behind it.

void CBlockSetLock::LockShared() {
    m_guard->Lock();
    while (m_writer) {
        ++m_waiters;
        m_guard->Unlock();
        m_wake->Wait(api::WAIT_INFINITE);
        m_guard->Lock();
        --m_waiters;
    }
    ++m_readers;
    const bool pass = m_waiters != 0;
    m_guard->Unlock();
    if (pass) m_wake->Set();
}

void CBlockSetLock::UnlockShared() {
    m_guard->Lock();
    --m_readers;
    const bool wake = m_readers == 0 && m_waiters != 0;
    m_guard->Unlock();
    if (wake) m_wake->Set();
}

void CBlockSetLock::LockExclusive() {
    m_guard->Lock();
    while (m_writer || m_readers != 0) {
        ++m_waiters;
        m_guard->Unlock();
        m_wake->Wait(api::WAIT_INFINITE);
        m_guard->Lock();
        --m_waiters;
    }
    m_writer = true;
    m_guard->Unlock();
}

void CBlockSetLock::UnlockExclusive() {
    m_guard->Lock();
    m_writer = false;
    const bool wake = m_waiters != 0;
    m_guard->Unlock();
    if (wake) m_wake->Set();
}

} // namespace cachemgm
