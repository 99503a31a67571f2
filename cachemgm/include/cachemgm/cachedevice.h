// The part of every cached object through which the cache manager sees a
// medium: device id, statistics, dirty-block count and the medium transfers.
#pragma once
#include <atomic>
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/status.h"
#include "api/thread.h"
#include "cachemgm/cachemanager.h"

namespace cachemgm {

class CCacheManager;
class CTaskManager;
struct PrefetchRequest;

// Counters of one cached device, as printed when it closes.
struct CacheDeviceStats {
    uint64_t diskReads;
    uint64_t diskWrites;
    uint64_t diskBytesRead;
    uint64_t diskBytesWritten;
    uint64_t cacheReads;
    uint64_t cacheWrites;
    uint64_t prefetches;
    uint64_t cacheBytesRead;
    uint64_t cacheBytesWritten;
    uint64_t bytesPrefetched;
    uint64_t blocksAdded;
    uint64_t blocksFound;
};

class CCacheDevice {
public:
    // The medium operations a cached object supplies.
    virtual api::status_t ReadRaw(const uint64_t* offset, void* buffer, uint64_t length) = 0;        // 0
    virtual api::status_t WriteRaw(const uint64_t* offset, const void* buffer, uint64_t length) = 0; // 1
    virtual bool IsReadOnly() = 0;                                                                  // 2
    // Size in bytes as the cache sees it.
    virtual uint64_t GetSize() = 0;                                                                 // 3
    // End of the data the medium really holds; ERR_CACHE_DATAENDUNKNOWN when not known.
    virtual api::status_t GetDataEnd(uint64_t* end);                                                // 4
    virtual api::IMemoryManager* GetMemoryManager() = 0;                                            // 5
    // A read-ahead hint for the medium (nothing by default).
    virtual void AdviseRaw(const uint64_t* offset, uint64_t length);                                // 6
    // Discards a range on the medium (not supported by default).
    virtual api::status_t DiscardRaw(const uint64_t* offset, const uint64_t* length, uint32_t flags); // 7

    CCacheDevice(const CCacheDevice&) = delete;
    CCacheDevice& operator=(const CCacheDevice&) = delete;

    // Registers with the manager and becomes active.
    api::status_t Init(ICacheManager* manager);
    // Writes back and drops every block of the device, unregisters it and
    // prints its statistics. A second call does nothing.
    api::status_t Close();

    // Medium transfers of the cache. A read stops at the device size and
    // reads zeros beyond the data end without touching the medium.
    api::status_t ReadBytesFromDisk(const uint64_t* offset, void* buffer, uint64_t length);
    api::status_t WriteBytesToDisk(const uint64_t* offset, const void* buffer, uint64_t length);
    // Passes a read-ahead hint to the medium, between the cache's own I/O.
    void AnnounceToDisk(uint64_t offset, uint64_t length);

    uint8_t GetId() const { return m_id.load(std::memory_order_acquire); }
    bool IsInactive() const { return m_inactive.load(std::memory_order_acquire) != 0; }
    uint64_t GetDirtyBlockCount() const { return m_dirtyBlocks.load(std::memory_order_acquire); }
    void GetStats(CacheDeviceStats* out) const;
    ICacheManager* GetCacheManager() const { return m_cache; }

protected:
    CCacheDevice();
    ~CCacheDevice();

    // Takes the disk mutex: a transfer that bypasses the cache uses it so that
    // it never overlaps the cache's own medium I/O of the device.
    void LockDisk();
    void UnlockDisk();
    // A medium whose transfers are positional and safe from several threads
    // at once is read and written without the disk mutex. The cache keeps a
    // block's own transfers apart by itself: a block is filled and written
    // back only under its latch while a use reference keeps it in the index;
    // a dirty block is written back before it leaves the index, so a miss
    // that reads the medium starts after that write has ended; the bytes a
    // write-back or a write-through puts on the medium lie inside the block's
    // valid range, which a run read overlapping it never takes from the
    // medium; a run read that a write past the cache may overlap is not
    // trusted; and a block's gap read under its latch that such a write's
    // medium transfer overlapped is read again. Called before Init.
    void AllowParallelTransfers() { m_parallelMedium = true; }
    // The disk mutex for a medium transfer, when the medium needs it.
    void LockTransfer();
    void UnlockTransfer();

private:
    friend class CCacheManager;
    friend class CTaskManager;

    void PrintStats(uint8_t id);

    std::atomic<uint8_t> m_id{NO_DEVICE_ID};
    // Accepted prefetch requests of the device (sorted by offset) and its link
    // in the task manager's device list; guarded by the task manager.
    PrefetchRequest* m_prefetchHead = nullptr;
    CCacheDevice* m_taskPrev = nullptr;
    CCacheDevice* m_taskNext = nullptr;
    bool m_inTaskList = false;
    api::ILog* m_log = nullptr;
    std::atomic<uint8_t> m_inactive{1};

    std::atomic<uint64_t> m_diskReads{0};
    std::atomic<uint64_t> m_diskWrites{0};
    std::atomic<uint64_t> m_diskBytesRead{0};
    std::atomic<uint64_t> m_diskBytesWritten{0};
    std::atomic<uint64_t> m_cacheReads{0};
    std::atomic<uint64_t> m_cacheWrites{0};
    std::atomic<uint64_t> m_prefetches{0};
    std::atomic<uint64_t> m_cacheBytesRead{0};
    std::atomic<uint64_t> m_cacheBytesWritten{0};
    std::atomic<uint64_t> m_bytesPrefetched{0};
    std::atomic<uint64_t> m_blocksAdded{0};
    std::atomic<uint64_t> m_blocksFound{0};

    ICacheManager* m_cache = nullptr;
    ITaskManager* m_tasks = nullptr;
    // Changed by the cache manager under its dirty mutex.
    std::atomic<uint64_t> m_dirtyBlocks{0};
    // Write-backs that have taken their blocks' dirty state and not yet
    // reached the medium; a flush waits for them.
    std::atomic<uint32_t> m_writesInFlight{0};
    api::IMutex* m_diskMutex = nullptr;
    bool m_parallelMedium = false;

    // Holders of the device pointer outside the caller's own calls (write-back
    // of this device's blocks from other threads); Close waits for them.
    std::atomic<uint32_t> m_users{0};
    // Writes that go to the medium past the cache: started and finished
    // (from before their first look at the cached blocks to after the last
    // block took the new data). A run read that either moved over is not
    // trusted.
    std::atomic<uint32_t> m_directStarted{0};
    std::atomic<uint32_t> m_directFinished{0};
    // The medium transfers alone of those writes: started and ended. A gap
    // read that one may have overlapped is read again once it has ended.
    std::atomic<uint32_t> m_directWriting{0};
    std::atomic<uint32_t> m_directWritten{0};
    // Discards, counted like those writes but apart from them, each with its
    // byte range kept under its number (modulo the slots), so that a run read
    // distrusts only the discards that touch it. A slot another discard is
    // filling, or one that has moved on to a later number, cannot vouch for
    // the range asked about.
    static constexpr uint64_t DISCARD_SLOTS = 16;
    static constexpr uint64_t DISCARD_SLOT_BUSY = ~0ull;
    struct DiscardSlot {
        std::atomic<uint64_t> tag{0}; // the discard's number + 1; 0 for none
        std::atomic<uint64_t> begin{0};
        std::atomic<uint64_t> end{0};
    };
    std::atomic<uint64_t> m_discardStarted{0};
    std::atomic<uint64_t> m_discardFinished{0};
    DiscardSlot m_discardSlots[DISCARD_SLOTS];
    // Records the range [begin, end) of the discard that the number belongs to.
    void RecordDiscard(uint64_t number, uint64_t begin, uint64_t end);
    // Whether the discards numbered [from, to) may touch [begin, end).
    bool DiscardsMayTouch(uint64_t from, uint64_t to, uint64_t begin, uint64_t end);
    // Prefetch requests of the device that exist (queued, split or in
    // progress); the task manager keeps it.
    std::atomic<uint32_t> m_requests{0};
    // Read-ahead of a sequential stream: where the last read through the
    // cache ended, and where the read-ahead queued for the stream ends.
    std::atomic<uint64_t> m_streamEnd{~0ull};
    std::atomic<uint64_t> m_aheadEnd{0};
};

} // namespace cachemgm
