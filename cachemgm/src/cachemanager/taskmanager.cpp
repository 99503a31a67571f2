/*
 * Runs the cache's prefetch and flush work on two threads, each driven by a TaskRecord with a wake
 * event, a stop flag and a mutex. A prefetch request goes into the incoming queue on the caller's
 * thread; the prefetch thread then rounds, merges and accepts it into a device queue and a
 * processing queue, and reads it piece by piece. Cancelling cuts ranges out of the queues and
 * waits for the piece being read. m_incomingMutex guards the incoming queue, m_listsMutex the
 * other queues and totals; where nested, m_listsMutex is taken first. Init must succeed before
 * requests are added.
 */
#include "cachemanager/taskmanager.h"
#include <cstring>
#include "api/trace.h"
#include "cachemanager/cachemanager.h"

namespace cachemgm {

// The arguments are evaluated only when a log is present, so they must not have side effects. The
// do/while makes the macro a single statement.
#define TM_PRINT(level, delta, ...)                                   \
    do {                                                              \
        if (m_log) (void)m_log->Print((level), (delta), __VA_ARGS__); \
    } while (0)

namespace {

using ull = unsigned long long;

inline constexpr uint64_t kPrefetchBuffer = 0x200000;
inline constexpr uint16_t kMaxRequests = 512;

// Adds without wrapping: a sum past the largest 64-bit value becomes that value, so a range with a
// huge length reaches to the end instead of ending before its start.
inline uint64_t SatAdd(uint64_t a, uint64_t b) { return a > ~0ull - b ? ~0ull : a + b; }

} // namespace

CTaskManager::CTaskManager(api::IMemoryManager* mm, CCacheManager* cache) : CMemBased(mm), m_mm(mm), m_cache(cache) {
    // The thread entry functions receive just the TaskRecord, so the owner pointer is their way
    // back to this object.
    m_prefetch.owner = this;
    m_prefetch.kind = TASK_PREFETCH;
    m_flush.owner = this;
    m_flush.kind = TASK_FLUSH;
}

api::status_t CTaskManager::CreateTask(TaskRecord& t, uint8_t kind) {
    t.kind = kind;
    t.thread = m_threads->CreateThread();
    t.wake = m_threads->CreateEvent();
    t.ready = m_threads->CreateEvent();
    t.mutex = m_threads->CreateMutex();
    // Objects made before a failure stay in the record; ReleaseTask, called by the destructor,
    // skips the null ones and frees the rest.
    if (!t.thread || !t.wake || !t.ready || !t.mutex) return API_ERR(m_log, api::ERR_DECODE);
    t.created = 1;
    return api::OK;
}

api::status_t CTaskManager::StartTask(TaskRecord& t, api::ThreadProc entry) {
    // If the start fails, started stays 0, so StopTask leaves the record alone and ReleaseTask
    // releases the thread object.
    const api::status_t st = t.thread->Start(entry, &t);
    if (st != api::OK) return API_ERR(m_log, st);
    t.started = 1;
    // The new thread sets ready as its first step, so on return it is known to be running. Ready
    // is then set again, because the wait may have used up the signal.
    t.ready->Wait(api::WAIT_INFINITE);
    t.ready->Set();
    return api::OK;
}

api::status_t CTaskManager::Init() {
    m_threads = m_cache->GetThreadFactory();
    m_log = m_cache->GetLog();
    if (!m_threads) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = CreateTask(m_prefetch, TASK_PREFETCH);
    if (st != api::OK) return st;
    // Without its own objects the flush thread cannot run; that fails the
    // cache rather than leaving it without background write-back.
    st = CreateTask(m_flush, TASK_FLUSH);
    if (st != api::OK) return st;
    // Both mutexes have to exist before the prefetch thread starts, since its loop locks them
    // without a null check.
    m_listsMutex = m_threads->CreateMutex();
    m_incomingMutex = m_threads->CreateMutex();
    if (!m_listsMutex || !m_incomingMutex) return API_ERR(m_log, api::ERR_DECODE);
    st = StartTask(m_prefetch, &PrefetchEntry);
    if (st != api::OK) return st;
    // The cache works without background write-back when this one fails.
    (void)StartTask(m_flush, &FlushEntry);
    return api::OK;
}

void CTaskManager::StopTask(TaskRecord& t) {
    if (!t.created || !t.started) return;
    // The wake event keeps its set state until the thread waits again, so the
    // thread sees the stop flag whether it is idle or at work; joining is the
    // only reliable sign that it has ended (a ready event set twice reads as
    // set once).
    t.stop = 1;
    t.wake->Set();
    t.thread->Release(); // joins
    // Cleared so that ReleaseTask does not release the thread object a second time.
    t.thread = nullptr;
    t.started = 0;
}

// Call this after StopTask: a thread still running would go on using the events and the mutex.
// Null members, left by a failed Init, are skipped.
void CTaskManager::ReleaseTask(TaskRecord& t) {
    if (t.thread) t.thread->Release();
    if (t.wake) t.wake->Release();
    if (t.ready) t.ready->Release();
    if (t.mutex) t.mutex->Release();
    t.thread = nullptr;
    t.wake = t.ready = nullptr;
    t.mutex = nullptr;
}

void CTaskManager::Release() { Delete(this); }

CTaskManager::~CTaskManager() {
    // Both threads must have ended before the queues are freed; from here on nothing else walks
    // the lists, so no lock is taken.
    StopTask(m_prefetch);
    StopTask(m_flush);
    // Requests left behind by devices that were never closed; the devices
    // may be gone.
    for (PrefetchRequest* r = m_inHead; r;) {
        PrefetchRequest* next = r->qNext;
        m_mm->Free(r);
        r = next;
    }
    // An accepted request is linked in both its device's queue and the processing queue, so
    // walking the processing links alone frees each one once.
    for (PrefetchRequest* r = m_procHead; r;) {
        PrefetchRequest* next = r->pNext;
        m_mm->Free(r);
        r = next;
    }
    if (m_listsMutex) m_listsMutex->Release();
    if (m_incomingMutex) m_incomingMutex->Release();
    ReleaseTask(m_flush);
    ReleaseTask(m_prefetch);
}

// ---- threads ----

void* CTaskManager::PrefetchEntry(void* arg) {
    auto* t = static_cast<TaskRecord*>(arg);
    if (!t) return reinterpret_cast<void*>(uintptr_t(api::ERR_INVALIDARG));
    t->owner->PrefetchProc(t);
    return nullptr;
}

void* CTaskManager::FlushEntry(void* arg) {
    auto* t = static_cast<TaskRecord*>(arg);
    if (!t) return reinterpret_cast<void*>(uintptr_t(api::ERR_INVALIDARG));
    t->owner->FlushProc(t);
    return nullptr;
}

void CTaskManager::FlushProc(TaskRecord* t) {
    TM_PRINT(api::LOG_T, 6, "FlushProc started, TaskId = 0x%x", unsigned(t->kind));
    t->ready->Set();
    // The thread does nothing until the first wake. The stop flag is tested after each wait, so a
    // wake sent by StopTask ends the loop without another pass.
    t->wake->Wait(api::WAIT_INFINITE);
    while (!t->stop.load()) {
        t->ready->Reset();
        // While busy is set, Wake does not signal, so calls made during a pass do not pile up
        // another one.
        t->busy = 1;
        const api::status_t st = m_cache->BackgroundFlush(t);
        // A failed pass is logged and the thread lives on to try again at the next wake.
        if (st != api::OK) (void)API_ERR_FMT(m_log, st, "Error in flush thread while flushing");
        t->busy = 0;
        t->ready->Set();
        t->wake->Wait(api::WAIT_INFINITE);
    }
    TM_PRINT(api::LOG_T, 6, "FlushProc stopped, TaskId=0x%x", unsigned(t->kind));
    t->ready->Set();
}

void CTaskManager::PrefetchProc(TaskRecord* t) {
    TM_PRINT(api::LOG_T, 6, "PrefetchProc started, TaskId=0x%x", unsigned(t->kind));
    t->ready->Set();
    t->wake->Wait(api::WAIT_INFINITE);
    uint8_t* buffer = nullptr;
    while (!t->stop.load()) {
        t->ready->Reset();
        // Allocated at the first wake and kept for later rounds. If memory is short, the requests
        // stay queued and the allocation is tried again at the next wake.
        if (!buffer) {
            buffer = static_cast<uint8_t*>(m_mm->Alloc(kPrefetchBuffer, 0));
            if (!buffer) (void)API_ERR(m_log, api::ERR_NOMEMORY);
        }
        if (buffer) {
            m_listsMutex->Lock();
            (void)DrainIncoming();
            // ProcessPrefetch gives up m_listsMutex during its read and takes it back, so the head
            // must be fetched anew each time. Testing stop here means that shutdown waits for one
            // piece at most, not for the whole queue.
            while (m_procHead && !t->stop.load()) {
                if (ProcessPrefetch(m_procHead, buffer) != api::OK) break;
            }
            m_listsMutex->Unlock();
            // Ranges noted by a drain that no further piece follows are announced here. Each note
            // holds its device in use, so none may be left over when the thread goes to sleep.
            AnnouncePending();
        }
        t->ready->Set();
        t->wake->Wait(api::WAIT_INFINITE);
    }
    if (buffer) m_mm->Free(buffer);
    TM_PRINT(api::LOG_T, 6, "PrefetchProc stopped, TaskId=0x%x", unsigned(t->kind));
    t->ready->Set();
}

void CTaskManager::Wake() {
    // Concerns the flush thread alone; the prefetch thread is woken where requests are added. The
    // created test guards against a wake event that does not exist.
    if (m_flush.created && !m_flush.busy.load()) m_flush.wake->Set();
}

// ---- queues ----

PrefetchRequest* CTaskManager::NewRequest(CCacheDevice* device, uint64_t offset, uint64_t size, uint8_t metadata) {
    // Zeroed memory gives null links and inProcessing false, which the queue functions rely on.
    auto* r = static_cast<PrefetchRequest*>(m_mm->Alloc(sizeof(PrefetchRequest), api::MEM_ZERO));
    if (!r) return nullptr;
    r->device = device;
    r->offset = offset;
    r->size = size;
    r->metadata = metadata;
    // The device counts its requests from creation to FreeRequest, including the one being read.
    // CancelRange returns early when this count is zero, so each request must be made and freed
    // through this pair.
    device->m_requests.fetch_add(1, std::memory_order_acq_rel);
    return r;
}

void CTaskManager::FreeRequest(PrefetchRequest* r) {
    // The request must already be out of its queues. The count goes down first because the device
    // pointer is read from the request.
    r->device->m_requests.fetch_sub(1, std::memory_order_acq_rel);
    m_mm->Free(r);
}

// The incoming queue functions expect m_incomingMutex to be held.
void CTaskManager::IncomingAppend(PrefetchRequest* r) {
    r->qNext = nullptr;
    r->qPrev = m_inTail;
    if (m_inTail) m_inTail->qNext = r; else m_inHead = r;
    m_inTail = r;
}

void CTaskManager::IncomingInsertAfter(PrefetchRequest* at, PrefetchRequest* r) {
    r->qPrev = at;
    r->qNext = at->qNext;
    if (at->qNext) at->qNext->qPrev = r; else m_inTail = r;
    at->qNext = r;
}

// The request must be in the queue: one with no links is taken for the only entry, and unlinking
// it would empty the head and the tail.
void CTaskManager::IncomingUnlink(PrefetchRequest* r) {
    if (r->qPrev) r->qPrev->qNext = r->qNext; else m_inHead = r->qNext;
    if (r->qNext) r->qNext->qPrev = r->qPrev; else m_inTail = r->qPrev;
    r->qPrev = r->qNext = nullptr;
}

// New entries go to the tail and reading starts at the head, so requests are read in the order in
// which they were accepted. The caller holds m_listsMutex.
void CTaskManager::ProcessingAppend(PrefetchRequest* r) {
    r->pNext = nullptr;
    r->pPrev = m_procTail;
    if (m_procTail) m_procTail->pNext = r; else m_procHead = r;
    m_procTail = r;
    r->inProcessing = true;
}

void CTaskManager::ProcessingInsertAfter(PrefetchRequest* at, PrefetchRequest* r) {
    r->pPrev = at;
    r->pNext = at->pNext;
    if (at->pNext) at->pNext->pPrev = r; else m_procTail = r;
    at->pNext = r;
    r->inProcessing = true;
}

void CTaskManager::ProcessingUnlink(PrefetchRequest* r) {
    // The flag tells a lone entry, whose links are both null, from a request that is not queued,
    // so a repeated call does no harm.
    if (!r->inProcessing) return;
    if (r->pPrev) r->pPrev->pNext = r->pNext; else m_procHead = r->pNext;
    if (r->pNext) r->pNext->pPrev = r->pPrev; else m_procTail = r->pPrev;
    r->pPrev = r->pNext = nullptr;
    r->inProcessing = false;
}

void CTaskManager::DeviceInsertAfter(CCacheDevice* d, PrefetchRequest* at, PrefetchRequest* r) {
    // The first request queued for a device also puts the device on the list of devices with
    // queued requests; DeviceUnlink takes it off with the last one.
    if (!d->m_prefetchHead && !d->m_inTaskList) {
        d->m_taskPrev = nullptr;
        d->m_taskNext = m_devHead;
        if (m_devHead) m_devHead->m_taskPrev = d;
        m_devHead = d;
        d->m_inTaskList = true;
    }
    // A null position means the front of the device's queue. The qPrev and qNext links also served
    // the incoming queue, so the request must have been unlinked from there first.
    if (!at) {
        r->qPrev = nullptr;
        r->qNext = d->m_prefetchHead;
        if (d->m_prefetchHead) d->m_prefetchHead->qPrev = r;
        d->m_prefetchHead = r;
    } else {
        r->qPrev = at;
        r->qNext = at->qNext;
        if (at->qNext) at->qNext->qPrev = r;
        at->qNext = r;
    }
}

void CTaskManager::DeviceUnlink(CCacheDevice* d, PrefetchRequest* r) {
    if (r->qPrev) r->qPrev->qNext = r->qNext; else d->m_prefetchHead = r->qNext;
    if (r->qNext) r->qNext->qPrev = r->qPrev;
    r->qPrev = r->qNext = nullptr;
    if (!d->m_prefetchHead && d->m_inTaskList) {
        if (d->m_taskPrev) d->m_taskPrev->m_taskNext = d->m_taskNext; else m_devHead = d->m_taskNext;
        if (d->m_taskNext) d->m_taskNext->m_taskPrev = d->m_taskPrev;
        d->m_taskPrev = d->m_taskNext = nullptr;
        d->m_inTaskList = false;
    }
}

void CTaskManager::Unaccept(PrefetchRequest* r) {
    // Does not free the request. Its size must still be the one counted in m_total, so call this
    // before changing the size.
    ProcessingUnlink(r);
    DeviceUnlink(r->device, r);
    --m_count;
    m_total -= r->size;
}

bool CTaskManager::PrefetchInProgress() {
    m_prefetch.mutex->Lock();
    const bool busy = m_current != nullptr;
    m_prefetch.mutex->Unlock();
    return busy;
}

// ---- requests ----

api::status_t CTaskManager::AddRequest(CCacheDevice* device, uint64_t offset, uint64_t size, uint8_t metadata) {
    // Only queues the range as given; rounding, merging and the limits are left to the prefetch
    // thread, so OK does not mean that the range will be read.
    PrefetchRequest* r = NewRequest(device, offset, size, metadata);
    if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
    m_incomingMutex->Lock();
    IncomingAppend(r);
    m_incomingMutex->Unlock();
    if (!PrefetchInProgress()) m_prefetch.wake->Set();
    return api::OK;
}

api::status_t CTaskManager::DrainIncoming() {
    for (;;) {
        // The lock is held for one unlink at a time, so callers of AddRequest do not wait while a
        // request is being accepted. m_listsMutex stays held throughout, so CancelRange cannot
        // look at the lists while a request is between queues.
        m_incomingMutex->Lock();
        PrefetchRequest* r = m_inHead;
        if (r) IncomingUnlink(r);
        m_incomingMutex->Unlock();
        if (!r) return api::OK;
        // Noted before the request is cut to whole blocks or refused: the
        // medium may read ahead what the cache does not take. A device seen
        // active here cannot finish closing before its note is announced.
        if (m_announceCount < kAnnouncements && !r->device->IsInactive()) {
            // Keeps the device in use until AnnouncePending drops the count. When all the slots
            // are taken, a request is still accepted, just without a hint.
            r->device->m_users.fetch_add(1);
            m_announce[m_announceCount++] = {r->device, r->offset, r->size};
        }
        const api::status_t st = AcceptRequest(r);
        // The failed request has been freed by AcceptRequest; the rest stay in the incoming queue
        // for the next drain.
        if (st != api::OK) return API_ERR(m_log, st);
    }
}

void CTaskManager::AnnouncePending() {
    for (uint32_t i = 0; i < m_announceCount; ++i) {
        CCacheDevice* d = m_announce[i].device;
        d->AnnounceToDisk(m_announce[i].offset, m_announce[i].size);
        // The last user wakes whoever waits for the count to reach zero.
        if (d->m_users.fetch_sub(1) == 1) d->m_users.notify_all();
    }
    m_announceCount = 0;
}

void CTaskManager::DumpQueue(CCacheDevice* d) {
    if (!m_log) return;
    TM_PRINT(api::LOG_D2, 10, "%d requests in prefetch queue for all devices", int(m_count));
    if (!d->m_prefetchHead) return;
    TM_PRINT(api::LOG_D3, 12, "Prefetch list for device id=0x%x", unsigned(d->GetId()));
    for (PrefetchRequest* q = d->m_prefetchHead; q; q = q->qNext)
        TM_PRINT(api::LOG_D3, 12, "Offset=0x%llx, Size=0x%x, m=%d", ull(q->offset), unsigned(q->size),
                 int(q->metadata));
}

api::status_t CTaskManager::AcceptRequest(PrefetchRequest* r) {
    // Takes over the request: on each path it is queued, merged into another or freed, and the
    // caller must not touch it afterwards. A refused request still returns OK, since prefetching
    // is optional; errors stand for lack of memory. Runs on the prefetch thread with m_listsMutex
    // held.
    const uint32_t shift = m_cache->GetBlockShift();
    const uint64_t bs = m_cache->GetBlockSize();
    const uint64_t limit = r->metadata ? m_cache->GetMetadataListSize() : m_cache->GetDataListSize();
    // A block count too large to express in bytes counts as the largest value instead of losing
    // its top bits in the shift.
    const uint64_t cacheBytes = limit > (~0ull >> shift) ? ~0ull : limit << shift;
    const char* kind = r->metadata ? "metadata" : "data";
    CCacheDevice* d = r->device;

    // Whole blocks only.
    const uint64_t inOff = r->offset & (bs - 1);
    r->offset -= inOff;
    const uint64_t span = SatAdd(inOff, r->size);
    // Near the top of the range, rounding up would wrap to zero, so the size becomes the largest
    // multiple of the block size.
    r->size = span > ~0ull - (bs - 1) ? ~0ull & ~(bs - 1) : (span + bs - 1) & ~(bs - 1);

    if (r->size > cacheBytes) {
        TM_PRINT(api::LOG_D1, 8,
                 "Prefetch size (0x%x) is more than cache size (0x%x) for %s. Request ignored: DeviceId=0x%x, "
                 "Offset=0x%llx, Size=0x%x",
                 unsigned(r->size), unsigned(cacheBytes), kind, unsigned(d->GetId()), ull(r->offset),
                 unsigned(r->size));
        FreeRequest(r);
        return api::OK;
    }
    if (m_total + r->size > cacheBytes) {
        // Bytes already queued for this device and kind will be merged, not added, so they must
        // not count twice. With a limit of 100, a total of 90 and a new request of 20 that
        // overlaps 15, the sum is 95 and the request passes.
        uint64_t overlap = 0;
        for (PrefetchRequest* q = d->m_prefetchHead; q && q->offset <= r->End(); q = q->qNext) {
            if (q->metadata != r->metadata) continue;
            const uint64_t s = q->offset > r->offset ? q->offset : r->offset;
            const uint64_t e = q->End() < r->End() ? q->End() : r->End();
            if (s < e) overlap += e - s;
        }
        const uint64_t sum = m_total - overlap + r->size;
        if (sum > cacheBytes) {
            TM_PRINT(api::LOG_D1, 8,
                     "Sum of prefetch sizes (0x%x) is more than cache size (0x%x) for %s. Request ignored: "
                     "DeviceId=0x%x, Offset=0x%llx, Size=0x%x",
                     unsigned(sum), unsigned(cacheBytes), kind, unsigned(d->GetId()), ull(r->offset),
                     unsigned(r->size));
            FreeRequest(r);
            return api::OK;
        }
    }
    TM_PRINT(api::LOG_D2, 10, "Add prefetch request: DeviceId=0x%x, Offset=0x%llx, Size=0x%x", unsigned(d->GetId()),
             ull(r->offset), unsigned(r->size));

    // Against the piece being read now.
    m_prefetch.mutex->Lock();
    PrefetchRequest* cur = m_current;
    if (cur && cur->device == d) {
        // With [10,20) being read, [12,18) is dropped, [5,25) becomes [5,10) and [20,25), [5,15)
        // becomes [5,10), and [15,25) becomes [20,25). The mutex is held while the piece is
        // examined because it is freed under the same mutex.
        const uint64_t cs = cur->offset, ce = cur->End(), rs = r->offset, re = r->End();
        if (rs >= cs && re <= ce) {
            m_prefetch.mutex->Unlock();
            FreeRequest(r);
            return api::OK;
        }
        if (rs < cs && re > ce) {
            PrefetchRequest* tail = NewRequest(d, ce, re - ce, r->metadata);
            m_prefetch.mutex->Unlock();
            if (!tail) {
                FreeRequest(r);
                return API_ERR(m_log, api::ERR_NOMEMORY);
            }
            TM_PRINT(api::LOG_D2, 10, "Split prefetch request");
            r->size = cs - rs;
            // The recursion goes one level deep: the tail starts where the current piece ends, so
            // it cannot enclose the piece and be split again.
            const api::status_t st = AcceptRequest(tail);
            if (st != api::OK) {
                FreeRequest(r);
                return st;
            }
            TM_PRINT(api::LOG_D2, 10, "Add prefetch request: DeviceId=0x%x, Offset=0x%llx, Size=0x%x",
                     unsigned(d->GetId()), ull(r->offset), unsigned(r->size));
        } else {
            if (rs < cs && re > cs) {
                r->size = cs - rs;
            } else if (rs < ce && re > ce) {
                r->offset = ce;
                r->size = re - ce;
            }
            m_prefetch.mutex->Unlock();
        }
    } else {
        m_prefetch.mutex->Unlock();
    }

    // Merge with queued neighbours of the same kind.
    PrefetchRequest* widened = nullptr;
    // The last request of the same kind that ends before r starts; r is inserted after it, or at
    // the front when there is none.
    PrefetchRequest* lastVisited = nullptr;
    for (PrefetchRequest* q = d->m_prefetchHead; q;) {
        // Saved now because q may be unlinked and freed below.
        PrefetchRequest* next = q->qNext;
        if (q->offset > (widened ? widened->End() : r->End())) break;
        if (q->metadata == r->metadata) {
            if (!widened) {
                if (q->End() >= r->offset) {
                    const uint64_t newOff = q->offset < r->offset ? q->offset : r->offset;
                    const uint64_t newEnd = q->End() > r->End() ? q->End() : r->End();
                    // Only the growth is added: if q is [0,4) and r is [2,8), q becomes [0,8) and
                    // the total rises by 4.
                    m_total += (newEnd - newOff) - q->size;
                    q->offset = newOff;
                    q->size = newEnd - newOff;
                    widened = q;
                } else {
                    lastVisited = q;
                }
            } else {
                if (q->End() > widened->End()) {
                    // Adds what q reaches beyond the widened request; Unaccept then takes off all
                    // of q. For [0,10) and [8,20) the total goes from 22 to 32 and then to 20, the
                    // size of the merged range.
                    m_total += q->End() - widened->End();
                    widened->size = q->End() - widened->offset;
                }
                Unaccept(q);
                FreeRequest(q);
            }
        }
        q = next;
    }
    if (widened) {
        FreeRequest(r);
        DumpQueue(d);
        return api::OK;
    }

    // This test and the count limit apply just to a request that needs an entry of its own; a
    // merged one has returned above.
    if (d->IsInactive()) {
        FreeRequest(r);
        return api::OK;
    }
    if (m_count > kMaxRequests) {
        TM_PRINT(api::LOG_D1, 8,
                 "Current prefetch count %d is more than prefetch count limit %d. Request ignored: DeviceId=0x%x, "
                 "Offset=0x%llx, Size=0x%x",
                 int(m_count), int(kMaxRequests), unsigned(d->GetId()), ull(r->offset), unsigned(r->size));
        FreeRequest(r);
        return api::OK;
    }
    m_total += r->size;
    ++m_count;
    DeviceInsertAfter(d, lastVisited, r);
    ProcessingAppend(r);
    // The prefetch thread signals itself here, so it makes one more round before it sleeps, even
    // if the current round has already read this request.
    if (!PrefetchInProgress()) m_prefetch.wake->Set();
    DumpQueue(d);
    return api::OK;
}

// Entered and left with m_listsMutex held, but the lock is dropped during the read, so the queues
// may have changed on return.
api::status_t CTaskManager::ProcessPrefetch(PrefetchRequest* r, uint8_t* buffer) {
    const uint64_t bs = m_cache->GetBlockSize();
    // Large requests are read in pieces so that cancelling and stopping need not wait for all of
    // one. With blocks no larger than the 2 MiB buffer, a 5 MiB request is read as 2, 2 and 1 MiB.
    const uint64_t chunk = bs > kPrefetchBuffer ? bs : kPrefetchBuffer;
    PrefetchRequest* piece = r;
    if (r->size > chunk) {
        piece = NewRequest(r->device, r->offset, chunk, r->metadata);
        // The request stays queued and unchanged; the error makes the caller leave its loop, and
        // the next wake tries again.
        if (!piece) return API_ERR(m_log, api::ERR_NOMEMORY);
        // The remainder keeps its place in both queues, where it can still be cut or widened
        // between pieces.
        r->offset += chunk;
        r->size -= chunk;
    } else {
        // The last piece is the request itself. Unaccept is not used, because the piece's bytes
        // stay in m_total until the read is over.
        ProcessingUnlink(r);
        DeviceUnlink(r->device, r);
        --m_count;
    }
    // Set before m_listsMutex is released, so a canceller that then gets the lock finds the range
    // either in a queue or as the current piece.
    m_prefetch.mutex->Lock();
    m_current = piece;
    m_prefetch.mutex->Unlock();
    m_listsMutex->Unlock();
    // Sent before the read, so the medium hears of the whole range ahead of its first piece.
    AnnouncePending();

    CCacheDevice* d = piece->device;
    TM_PRINT(api::LOG_D2, 10, "Process prefetch request: DeviceId=0x%x, Offset=0x%llx, Size=0x%x", unsigned(d->GetId()),
             ull(piece->offset), unsigned(piece->size));
    const api::status_t st = m_cache->Read(d, &piece->offset, piece->size, piece->metadata != 0, true, buffer);
    // A failed read is logged and the piece counts as done; the function returns OK so that the
    // thread goes on with the next request.
    if (st != api::OK) (void)API_ERR(m_log, st);
    TM_PRINT(api::LOG_D2, 10, "Prefetching finished: DeviceId=0x%x, Offset=0x%llx, Size=0x%x", unsigned(d->GetId()),
             ull(piece->offset), unsigned(piece->size));

    // The drain comes while m_current is still set, so a newly accepted request does not ask again
    // for what this piece has just covered.
    m_listsMutex->Lock();
    (void)DrainIncoming();
    m_total -= piece->size;
    m_prefetch.mutex->Lock();
    // The piece is freed and m_current cleared in one locked step, so nobody holding the mutex can
    // see a pointer to freed memory. Waiters are then released and look again.
    FreeRequest(piece);
    m_current = nullptr;
    NotifyWaiters(m_prefetch);
    m_prefetch.mutex->Unlock();
    return api::OK;
}

// Cuts [start, end) out of one queued request.
api::status_t CTaskManager::CutRange(PrefetchRequest* r, uint64_t start, uint64_t end, bool accepted, bool* removed,
                                     PrefetchRequest** added) {
    *removed = false;
    *added = nullptr;
    // Ranges are half-open, so one that merely touches the cut is left alone. Cutting [3,6) from
    // [0,10) leaves [0,3) and a tail [6,10). For accepted requests the count rises by 1 and the
    // total falls by 3; incoming ones are not in the totals yet. The caller holds the mutex of the
    // queue concerned.
    const uint64_t rs = r->offset, re = r->End();
    if (re <= start || rs >= end) return api::OK;
    if (rs >= start && re <= end) {
        if (accepted) Unaccept(r); else IncomingUnlink(r);
        FreeRequest(r);
        *removed = true;
        return api::OK;
    }
    if (rs < start && re > end) {
        // Made before the request is changed, so a lack of memory leaves it whole.
        PrefetchRequest* tail = NewRequest(r->device, end, re - end, r->metadata);
        if (!tail) return API_ERR(m_log, api::ERR_NOMEMORY);
        r->size = start - rs;
        if (accepted) {
            m_total -= end - start;
            ++m_count;
            DeviceInsertAfter(r->device, r, tail);
            // The tail goes right behind its front part, so the split does not send it to the end
            // of the reading order.
            if (r->inProcessing) ProcessingInsertAfter(r, tail); else ProcessingAppend(tail);
        } else {
            IncomingInsertAfter(r, tail);
        }
        *added = tail;
        return api::OK;
    }
    if (rs < start) {
        if (accepted) m_total -= re - start;
        r->size = start - rs;
    } else {
        if (accepted) m_total -= end - rs;
        r->offset = end;
        r->size = re - end;
    }
    return api::OK;
}

api::status_t CTaskManager::CancelRange(CCacheDevice* device, uint64_t offset, uint64_t length) {
    // No request of the device is queued or in progress: nothing to cut or
    // wait for. One added meanwhile counts as added after this call.
    if (device->m_requests.load(std::memory_order_acquire) == 0) return api::OK;
    const uint64_t bs = m_cache->GetBlockSize();
    // The range is widened to whole blocks, as accepted requests are. What is left of an incoming
    // request therefore cannot grow back into the cut range when it is rounded later.
    const uint64_t start = offset & ~(bs - 1);
    const uint64_t rawEnd = SatAdd(offset, length);
    const uint64_t end = rawEnd > ~0ull - (bs - 1) ? ~0ull : (rawEnd + bs - 1) & ~(bs - 1);

    api::status_t result = api::OK;
    // The incoming queue, the device queue and the current piece are searched in the order in
    // which a request moves through them, so one that moves on during the call is met at a later
    // step. The reverse order could miss it.
    m_incomingMutex->Lock();
    for (PrefetchRequest* r = m_inHead; r;) {
        // A tail added by CutRange is linked between r and next and so is not visited; it lies
        // beyond the cut.
        PrefetchRequest* next = r->qNext;
        if (r->device == device) {
            bool removed = false;
            PrefetchRequest* added = nullptr;
            const api::status_t st = CutRange(r, start, end, false, &removed, &added);
            // The first error is kept while the other requests are still cut. After an error the
            // function returns without waiting for the current piece.
            if (st != api::OK && result == api::OK) result = st;
        }
        r = next;
    }
    m_incomingMutex->Unlock();

    m_listsMutex->Lock();
    for (PrefetchRequest* r = device->m_prefetchHead; r;) {
        PrefetchRequest* next = r->qNext;
        bool removed = false;
        PrefetchRequest* added = nullptr;
        const api::status_t st = CutRange(r, start, end, true, &removed, &added);
        if (st != api::OK && result == api::OK) result = st;
        r = next;
    }
    m_listsMutex->Unlock();
    if (result != api::OK) return result;
    return WaitForPrefetch(device, start, end - start);
}

void CTaskManager::RemoveDevice(CCacheDevice* device) {
    m_incomingMutex->Lock();
    for (PrefetchRequest* r = m_inHead; r;) {
        PrefetchRequest* next = r->qNext;
        if (r->device == device) {
            IncomingUnlink(r);
            FreeRequest(r);
        }
        r = next;
    }
    m_incomingMutex->Unlock();
    m_listsMutex->Lock();
    // Each pass takes off the head, so the loop ends when the device's queue is empty. The total
    // and the count are corrected along the way.
    while (PrefetchRequest* r = device->m_prefetchHead) {
        Unaccept(r);
        FreeRequest(r);
    }
    m_listsMutex->Unlock();
    (void)WaitForPrefetch(device, 0, ~0ull);
    (void)WaitForFlush(device);
}

// ---- waiting for the threads ----

// Called and left with the task's mutex held.
api::status_t CTaskManager::WaitOn(TaskRecord& t) {
    // On failure the mutex is still held, as callers expect, and nothing has been registered.
    api::IEvent* ev = m_threads->CreateEvent();
    if (!ev) return API_ERR(m_log, api::ERR_DECODE);
    // The waiter lives on this stack frame and is linked in before the mutex is released, so a
    // finish that comes right after the unlock still finds it. NotifyWaiters empties the list, so
    // there is nothing to unlink afterwards.
    TaskWaiter w{ev, t.waiters};
    t.waiters = &w;
    t.mutex->Unlock();
    ev->Wait(api::WAIT_INFINITE);
    // The notifier sets every waiter's event under the mutex; once the mutex
    // is ours again it is done with this one.
    t.mutex->Lock();
    ev->Release();
    return api::OK;
}

void CTaskManager::NotifyWaiters(TaskRecord& t) {
    // The next link is read after the event is set. This works because the caller holds the task's
    // mutex, and a woken waiter needs it before its frame can go away.
    for (TaskWaiter* w = t.waiters; w; w = w->next) w->event->Set();
    t.waiters = nullptr;
}

api::status_t CTaskManager::WaitForPrefetch(CCacheDevice* device, uint64_t offset, uint64_t length) {
    const uint64_t end = SatAdd(offset, length);
    api::status_t st = api::OK;
    m_prefetch.mutex->Lock();
    for (;;) {
        // Fetched again after each wait, since the old piece has been freed and a following piece
        // may overlap the range too.
        PrefetchRequest* cur = m_current;
        if (!cur || cur->device != device) break;
        const uint64_t s = offset > cur->offset ? offset : cur->offset;
        const uint64_t e = end < cur->End() ? end : cur->End();
        if (s >= e) break;
        TM_PRINT(api::LOG_D1, 8,
                 "Prefetch for DeviceId=0x%x: New request (Offset=0x%llx, Size=0x%llx) is waiting while request "
                 "(Offset=0x%llx, Size=0x%x) will be processed",
                 unsigned(device->GetId()), ull(offset), ull(length), ull(cur->offset), unsigned(cur->size));
        st = WaitOn(m_prefetch);
        if (st != api::OK) break;
    }
    m_prefetch.mutex->Unlock();
    return st;
}

api::status_t CTaskManager::WaitForFlush(CCacheDevice* device) {
    const uint8_t id = device->GetId();
    // Without an id, the device cannot be the one that the flush task has recorded.
    if (id == NO_DEVICE_ID || !m_flush.created) return api::OK;
    api::status_t st = api::OK;
    m_flush.mutex->Lock();
    while (m_flush.device == id) {
        TM_PRINT(api::LOG_D1, 8, "Flush for DeviceId=0x%x: Wait while flush thread process it's request", unsigned(id));
        st = WaitOn(m_flush);
        if (st != api::OK) break;
    }
    m_flush.mutex->Unlock();
    return st;
}

void CTaskManager::SetFlushDevice(TaskRecord* task, uint8_t id) {
    task->mutex->Lock();
    if (task->device != id) {
        const uint8_t prev = task->device;
        task->device = id;
        // Waiters wait for a recorded device to be left, so a change from no device to one has
        // nobody to wake. Each woken waiter compares the id again.
        if (prev != NO_DEVICE_ID) NotifyWaiters(*task);
    }
    task->mutex->Unlock();
}

} // namespace cachemgm
