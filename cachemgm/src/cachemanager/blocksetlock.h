// The block-set lock: shared or exclusive, over the cache's index and block
// identities. Shared holders may leave in any order and from any thread, and
// the last one to leave frees the lock for writers, so no owner-bound system
// lock fits; it is built from a mutex guarding the state and an event that
// wakes waiters.
#pragma once
#include <cstdint>
#include "api/thread.h"

namespace cachemgm {

class CBlockSetLock {
public:
    CBlockSetLock() = default;
    CBlockSetLock(const CBlockSetLock&) = delete;
    CBlockSetLock& operator=(const CBlockSetLock&) = delete;

    // False when a mutex or event cannot be made.
    bool Create(api::IThreadFactory* factory);
    void Destroy();
    bool IsCreated() const { return m_guard != nullptr; }

    void LockShared();
    void UnlockShared();
    void LockExclusive();
    void UnlockExclusive();

private:
    api::IMutex* m_guard = nullptr; // the reader-count mutex
    api::IEvent* m_wake = nullptr;
    uint32_t m_readers = 0;
    uint32_t m_waiters = 0;
    bool m_writer = false;
};

} // namespace cachemgm
