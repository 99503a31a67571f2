// The cache's two background threads: prefetch (reads queued ranges into the
// cache ahead of use) and flush (writes back the oldest dirty data blocks when
// too many are dirty).
#pragma once
#include <atomic>
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/thread.h"
#include "cachemgm/cachedevice.h"
#include "cachemgm/cachemanager.h"

namespace cachemgm {

class CCacheManager;
class CTaskManager;

struct PrefetchRequest {
    CCacheDevice* device;
    uint64_t offset;
    uint64_t size;
    uint8_t metadata;
    // Link in the incoming queue, later in the device's queue.
    PrefetchRequest* qPrev;
    PrefetchRequest* qNext;
    // Link in the processing queue.
    PrefetchRequest* pPrev;
    PrefetchRequest* pNext;
    bool inProcessing;

    uint64_t End() const { return offset + size; }
};

// A thread waiting for a task to finish its current unit of work. Each waiter
// brings its own event, so that one finish releases every waiter.
struct TaskWaiter {
    api::IEvent* event;
    TaskWaiter* next;
};

inline constexpr uint8_t TASK_PREFETCH = 0;
inline constexpr uint8_t TASK_FLUSH = 1;

struct TaskRecord {
    CTaskManager* owner = nullptr;
    api::IChildThread* thread = nullptr;
    api::IEvent* ready = nullptr;
    api::IEvent* wake = nullptr;
    api::IMutex* mutex = nullptr;
    uint8_t kind = 0;
    uint8_t created = 0;
    uint8_t started = 0;
    std::atomic<uint8_t> stop{0};
    // Flush task: the device whose block the pass holds (under mutex).
    uint8_t device = NO_DEVICE_ID;
    std::atomic<uint8_t> busy{0};
    TaskWaiter* waiters = nullptr; // under mutex
};

class CTaskManager final : public ITaskManager, public api::CMemBased<CTaskManager> {
public:
    CTaskManager(api::IMemoryManager* mm, CCacheManager* cache);
    CTaskManager(const CTaskManager&) = delete;
    CTaskManager& operator=(const CTaskManager&) = delete;

    api::status_t Init();

    api::status_t AddRequest(CCacheDevice* device, uint64_t offset, uint64_t size, uint8_t metadata) override;
    api::status_t CancelRange(CCacheDevice* device, uint64_t offset, uint64_t length) override;
    void RemoveDevice(CCacheDevice* device) override;
    void Wake() override;
    void Release() override;

    // Called by the background pass when it takes or leaves a device's block.
    void SetFlushDevice(TaskRecord* task, uint8_t id);

private:
    ~CTaskManager();
    friend class api::CMemBased<CTaskManager>;

    static void* PrefetchEntry(void* arg);
    static void* FlushEntry(void* arg);
    void PrefetchProc(TaskRecord* task);
    void FlushProc(TaskRecord* task);

    api::status_t CreateTask(TaskRecord& task, uint8_t kind);
    api::status_t StartTask(TaskRecord& task, api::ThreadProc entry);
    void StopTask(TaskRecord& task);
    void ReleaseTask(TaskRecord& task);

    // Takes the incoming requests into the queues (lists locked); each
    // request's range is also noted for its medium.
    api::status_t DrainIncoming();
    // Passes the noted ranges to their media as read-ahead hints (lists
    // unlocked), so that the media read ahead at once, not only piece by
    // piece as this thread reads into the cache.
    void AnnouncePending();
    api::status_t AcceptRequest(PrefetchRequest* request);
    api::status_t ProcessPrefetch(PrefetchRequest* request, uint8_t* buffer);
    api::status_t WaitForPrefetch(CCacheDevice* device, uint64_t offset, uint64_t length);
    api::status_t WaitForFlush(CCacheDevice* device);
    api::status_t WaitOn(TaskRecord& task);
    static void NotifyWaiters(TaskRecord& task);
    void DumpQueue(CCacheDevice* device);
    api::status_t CutRange(PrefetchRequest* r, uint64_t start, uint64_t end, bool accepted,
                           bool* removed, PrefetchRequest** added);

    // Queues.
    PrefetchRequest* NewRequest(CCacheDevice* device, uint64_t offset, uint64_t size, uint8_t metadata);
    void FreeRequest(PrefetchRequest* r);
    void IncomingAppend(PrefetchRequest* r);
    void IncomingInsertAfter(PrefetchRequest* at, PrefetchRequest* r);
    void IncomingUnlink(PrefetchRequest* r);
    void ProcessingAppend(PrefetchRequest* r);
    void ProcessingInsertAfter(PrefetchRequest* at, PrefetchRequest* r);
    void ProcessingUnlink(PrefetchRequest* r);
    void DeviceInsertAfter(CCacheDevice* d, PrefetchRequest* at, PrefetchRequest* r);
    void DeviceUnlink(CCacheDevice* d, PrefetchRequest* r);
    // Takes an accepted request out of every queue (count and total follow).
    void Unaccept(PrefetchRequest* r);
    bool PrefetchInProgress();

    api::IMemoryManager* m_mm;
    CCacheManager* m_cache;
    api::IThreadFactory* m_threads = nullptr;
    api::ILog* m_log = nullptr;
    TaskRecord m_prefetch;
    PrefetchRequest* m_current = nullptr; // under the prefetch task's mutex
    TaskRecord m_flush;
    api::IMutex* m_listsMutex = nullptr;
    api::IMutex* m_incomingMutex = nullptr;
    PrefetchRequest* m_procHead = nullptr;
    PrefetchRequest* m_procTail = nullptr;
    PrefetchRequest* m_inHead = nullptr;
    PrefetchRequest* m_inTail = nullptr;
    CCacheDevice* m_devHead = nullptr;
    uint64_t m_total = 0;
    uint16_t m_count = 0;
    // Noted by DrainIncoming, announced by AnnouncePending; prefetch thread
    // only. Each holds its device in use until it is announced.
    struct Announcement {
        CCacheDevice* device;
        uint64_t offset, size;
    };
    static constexpr uint32_t kAnnouncements = 32;
    Announcement m_announce[kAnnouncements] = {};
    uint32_t m_announceCount = 0;
};

} // namespace cachemgm
