// The cache manager: blocks, their two lists, the index, lookup and
// replacement, dirty state, write-back, reads and writes through the cache.
#pragma once
#include <atomic>
#include <cstdint>
#include "api/interface.h"
#include "api/log.h"
#include "api/memory.h"
#include "api/thread.h"
#include "cachemanager/avltree.h"
#include "cachemanager/blocksetlock.h"
#include "cachemgm/cachedevice.h"
#include "cachemgm/cachemanager.h"

namespace cachemgm {

class CTaskManager;
struct TaskRecord;

// Block numbers use the low 55 bits of a key, the device id the top 8.
inline constexpr uint64_t BLOCK_NUMBER_MASK = 0x7FFFFFFFFFFFFFull;
inline constexpr uint64_t BLOCK_NUMBER_LIMIT = 1ull << 55;
// Write-back coalesces neighbours into writes of at most this many bytes.
inline constexpr uint32_t FLUSH_SCRATCH_SIZE = 0x200000;

inline uint64_t MakeKey(uint8_t id, uint64_t block) { return (uint64_t(id) << 56) | block; }
inline uint8_t KeyDevice(uint64_t key) { return uint8_t(key >> 56); }
inline uint64_t KeyBlock(uint64_t key) { return key & BLOCK_NUMBER_MASK; }

// One cache block.
//
// Guards: the key and the in-index flag change only under the exclusive
// block-set lock while nobody else can reach the block; the data buffer and
// the valid range are read and changed only under the block's latch, which
// only a holder of a use reference takes; the dirty flag, the dirty range and
// the dirty-list links under the dirty mutex; RankList links under the use
// mutex and the list mutex; the metadata flag under both the use and the dirty
// mutex.
struct CDiskBlock {
    api::IMemoryManager* mm;
    uint8_t* data;
    uint64_t key;
    uint32_t validOff;
    uint32_t validSize;
    uint32_t dirtyOff;
    uint32_t dirtyLen;
    std::atomic<uint32_t> useCount;
    std::atomic<uint8_t> dirty;
    uint8_t inIndex;
    uint8_t metadata;
    uint8_t inRank;
    uint8_t inDirty;
    CDiskBlock* rankPrev;
    CDiskBlock* rankNext;
    CDiskBlock* dirtyPrev;
    CDiskBlock* dirtyNext;
    // 0 free, 1 held, 2 held with waiters.
    std::atomic<uint32_t> latch;

    void Latch();
    void Unlatch();
};

// The blocks of one kind (data or metadata).
struct BlockList {
    CDiskBlock* rankFront = nullptr; // most recently returned
    CDiskBlock* rankBack = nullptr;  // next victim
    CDiskBlock* dirtyFront = nullptr; // most recently dirtied or written
    CDiskBlock* dirtyBack = nullptr;  // oldest
    std::atomic<uint64_t> limit{0};
    uint64_t rankCount = 0;
    uint64_t dirtyCount = 0;
    uint64_t inUseCount = 0;
    // Blocks' worth of the limit that the kept write-back buffer takes.
    uint64_t reserved = 0;
    api::IMutex* mutex = nullptr;

    // Blocks the list may hold (under its mutex).
    uint64_t Room() const {
        const uint64_t l = limit.load();
        return l > reserved ? l - reserved : 0;
    }
    bool Over() const { return rankCount + inUseCount > Room() && rankCount != 0; }
};

// New valid range of a block after a write of [w, w + l), and the range that
// must first be read from the medium to keep it one contiguous range.
struct ValidExtent {
    uint32_t validOff;
    uint32_t validSize;
    uint32_t readOff;
    uint32_t readLen;
};
ValidExtent ExtendValidRange(uint32_t validOff, uint32_t validSize, uint32_t w, uint32_t l,
                             uint32_t blockBytes);

// Block pointers held by one request; a few live inline, more come from the
// memory manager.
class CBlockArray {
public:
    explicit CBlockArray(api::IMemoryManager* mm) : m_mm(mm) {}
    CBlockArray(const CBlockArray&) = delete;
    CBlockArray& operator=(const CBlockArray&) = delete;
    ~CBlockArray() {
        if (m_items != m_inline) m_mm->Free(m_items);
    }
    bool Add(CDiskBlock* b);
    uint64_t Count() const { return m_count; }
    CDiskBlock* operator[](uint64_t i) const { return m_items[i]; }

private:
    static constexpr uint64_t kInline = 32;
    api::IMemoryManager* m_mm;
    CDiskBlock* m_inline[kInline];
    CDiskBlock** m_items = m_inline;
    uint64_t m_count = 0;
    uint64_t m_capacity = kInline;
};

class CacheMgrInterface : public ICacheManager {
protected:
    ~CacheMgrInterface() = default;
};

class CCacheManager final : public CacheMgrInterface, public api::CMemBased<CCacheManager> {
public:
    CCacheManager(api::IMemoryManager* mm, api::IInterface* registry);
    CCacheManager(const CCacheManager&) = delete;
    CCacheManager& operator=(const CCacheManager&) = delete;

    api::status_t Init(uint64_t dataBlocks, uint64_t metadataBlocks, uint32_t blockSize);

    api::status_t Resize(uint64_t dataBlocks, uint64_t metadataBlocks) override;
    uint64_t GetDataListSize() override { return m_data.limit.load(); }
    uint64_t GetMetadataListSize() override { return m_meta.limit.load(); }
    uint32_t GetBlockSize() override { return m_blockSize; }
    void Release() override;
    api::status_t CreateCachedDeviceRWBlock(api::IDeviceRWBlock* inner, api::IDeviceRWBlock** out) override;
    api::status_t CreateCachedFileIo(api::IFileIo* inner, api::IFileIo** out) override;
    api::status_t RegisterDevice(CCacheDevice* device) override;
    void UnregisterDevice(CCacheDevice* device) override;
    api::status_t Read(CCacheDevice* device, const uint64_t* offset, uint64_t length, bool metadata,
                       bool prefetch, void* buffer) override;
    api::status_t Write(CCacheDevice* device, const uint64_t* offset, uint64_t length, bool metadata,
                        const void* buffer, bool synchronous) override;
    api::status_t Flush(CCacheDevice* device, bool close) override;
    api::status_t CloseBlocks(CCacheDevice* device, const uint64_t* firstBlock,
                              const uint64_t* blockCount) override;
    api::status_t DiscardBlocks(CCacheDevice* device, const uint64_t* firstBlock, const uint64_t* blockCount,
                                const uint64_t* offset, const uint64_t* length, uint32_t flags) override;
    uint8_t GetDeviceCount() override;
    uint32_t GetBlockShift() override { return m_blockShift; }
    api::ILog* GetLog() override { return m_log; }
    api::IThreadFactory* GetThreadFactory() override { return m_threads; }
    api::IProfiler* GetProfiler() override { return nullptr; }
    ITaskManager* GetTaskManager() override;

    // Block operations, also used by the task manager and by tests.
    api::status_t GetCacheBlock(CCacheDevice* device, uint64_t block, bool metadata, CDiskBlock** out,
                                bool* added);
    void UseBlock(CDiskBlock* block);
    api::status_t ReturnBlock(CDiskBlock* block, bool keep);
    api::status_t DisplaceBlock(BlockList& list, bool destroy, CDiskBlock** out);
    api::status_t DeleteBlockFromCache(CDiskBlock* block, bool destroy);
    // With a scratch buffer, dirty idle neighbours that follow the block are
    // written with it in one run. trim = false gives them back without
    // trimming their list: the eviction that asks for it trims on its own.
    // written, when given, receives the number of blocks that reached the medium.
    api::status_t FlushBlock(CDiskBlock* block, uint8_t* scratch, bool trim = true, uint64_t* written = nullptr,
                             uint32_t scratchBytes = FLUSH_SCRATCH_SIZE);
    void MarkDirty(CCacheDevice* device, CDiskBlock* block, uint32_t offset, uint32_t length);
    void TakeDirtyRange(CCacheDevice* device, CDiskBlock* block, uint32_t* offset, uint32_t* length);
    api::status_t FlushAll(CCacheDevice* device, uint64_t first, uint64_t count, bool writeBack,
                           bool close, uint32_t* busy);
    api::status_t RemoveBlock(CDiskBlock* block);
    // A device shrinks from oldSize to newSize bytes: its blocks past the new
    // end leave the cache, dirty data included, and the block that holds the
    // new end keeps only the bytes before it.
    api::status_t Truncate(CCacheDevice* device, uint64_t oldSize, uint64_t newSize);
    api::status_t BackgroundFlush(TaskRecord* task);

    // Views for tests and statistics.
    struct ListCounts {
        uint64_t ranked;
        uint64_t dirty;
        uint64_t inUse;
        uint64_t reserved; // the kept write-back buffer, in blocks
    };
    ListCounts GetListCounts(bool metadata);
    // The device's block of that number in the index, or null; no use is
    // taken and no latch waited for, so a test may look while a latch is held.
    CDiskBlock* PeekBlock(CCacheDevice* device, uint64_t block);
    // Write-backs of evicted dirty blocks and the blocks they took to the medium.
    struct EvictionCounts {
        uint64_t writes;
        uint64_t blocks;
    };
    EvictionCounts GetEvictionCounts() const { return {m_evictionWrites.load(), m_evictionBlocks.load()}; }
    uint64_t DirtyThreshold() const { return m_data.limit.load() * 10 / 100; }

private:
    ~CCacheManager();
    friend class api::CMemBased<CCacheManager>;

    BlockList& ListOf(bool metadata) { return metadata ? m_meta : m_data; }
    bool MetadataForced(bool metadata) const { return metadata && m_meta.limit.load() != 0; }
    uint64_t BlockBytes(uint64_t size, uint64_t block) const;

    // Device table.
    CCacheDevice* AcquireDevice(uint8_t id);
    void ReleaseDevice(CCacheDevice* device);
    bool IsRegistered(uint8_t id) { return id != NO_DEVICE_ID && m_devices[id].load() != nullptr; }

    // Index, under the block-set lock.
    CDiskBlock* IndexFind(uint64_t key);
    CDiskBlock* IndexFirstFrom(uint64_t key);
    CDiskBlock* IndexSuccessor(uint64_t key);
    void IndexRemove(CDiskBlock* block);

    // Lists.
    static void RankUnlink(BlockList& list, CDiskBlock* b);
    static void RankLink(BlockList& list, CDiskBlock* b, bool front);
    static void DirtyUnlink(BlockList& list, CDiskBlock* b);
    static void DirtyLinkFront(BlockList& list, CDiskBlock* b);

    CDiskBlock* NewBlock(uint64_t key, api::status_t* status);
    void ResetBlock(CDiskBlock* b, uint64_t key, bool metadata);
    void ParkBlock(CDiskBlock* b);
    void FoundBlock(CDiskBlock* b, bool metadata);
    void ChangeKind(CDiskBlock* b, bool metadata);
    // Drops a use reference without trimming the list; true when the list
    // is over its limit and has idle blocks.
    bool ReleaseUse(CDiskBlock* b, bool keep, BlockList** list);
    api::status_t TrimList(BlockList& list);
    void DropDirty(CCacheDevice* device, CDiskBlock* b);
    // Under the block's latch: the bytes [cutOff, cutEnd) of the block leave
    // its valid and dirty ranges; of what is left on both sides, the side
    // holding dirty data (else the longer one) stays.
    void CutBlockRange(CCacheDevice* device, CDiskBlock* b, uint32_t cutOff, uint32_t cutEnd);
    api::status_t ReturnBlocks(const CBlockArray& blocks, uint64_t from, bool keep);

    // Reads and writes.
    api::status_t FillForRead(CCacheDevice* device, CDiskBlock* b, uint32_t blockBytes, bool first,
                              bool last, uint32_t firstOffset, uint32_t lastEnd);
    api::status_t FillGap(CCacheDevice* device, CDiskBlock* b, uint32_t off, uint32_t len);
    api::status_t ReadRun(CCacheDevice* device, CDiskBlock* head, uint64_t block, uint64_t run,
                          bool metadata, bool prefetch, uint8_t* buffer, uint64_t length,
                          uint64_t* copied, uint32_t startOffset, api::CMemBlock* scratch);
    void ReadAhead(CCacheDevice* device, uint64_t offset, uint64_t length, bool metadata);
    api::status_t DirectRead(CCacheDevice* device, uint64_t offset, uint64_t length, uint8_t* buffer);
    api::status_t DirectWrite(CCacheDevice* device, uint64_t offset, uint64_t length,
                              const uint8_t* buffer);
    api::status_t SyncWrite(CCacheDevice* device, uint64_t offset, uint64_t length, bool metadata,
                            const uint8_t* buffer);
    api::status_t WritePart(CCacheDevice* device, CDiskBlock* b, uint32_t inOff, uint32_t len,
                            uint32_t blockBytes, const uint8_t* src, bool dirty, const char* tag);
    api::status_t PinCachedBlocks(CCacheDevice* device, uint64_t offset, uint64_t length,
                                  CBlockArray* pins);
    void SyncCachedBlocks(const CBlockArray& pins, uint8_t* buffer, uint64_t offset, uint64_t length,
                          int direction);
    void SyncOneBlock(CDiskBlock* b, uint8_t* buffer, uint64_t offset, uint64_t length, int direction);

    // A write-back scratch buffer kept for evictions; evictions that run at
    // the same time allocate their own. The kept one counts against the
    // limit of the list whose eviction kept it, for as long as it exists.
    // A list too small to keep the buffer gathers into one no larger than
    // its own blocks (none when that is a single block), so its evictions
    // do not make and free the whole buffer each time; *bytes is its size.
    bool MayGather(CDiskBlock* b);
    uint8_t* TakeScratch(const BlockList& list, uint32_t* bytes);
    void GiveScratch(uint8_t* scratch, uint32_t bytes, BlockList& list);
    // Whether list may keep the whole buffer: it costs at most a quarter of it.
    bool AffordsScratch(const BlockList& list) const;
    // Frees the kept buffer unless an eviction has it out.
    void DropSpareScratch();
    // With the scratch mutex held: once the buffer is neither kept nor lent,
    // the list that paid for it gets its blocks back.
    void FreeScratchReserve();

    api::IMemoryManager* m_mm;
    CAvlTree m_index;
    BlockList m_data;
    BlockList m_meta;
    CTaskManager* m_tasks = nullptr;
    // Lock order. Block latches first, several only in ascending key order:
    // a write-back latches its block, then each neighbour it gathers. The
    // block-set lock's shared side may be taken with latches held, and a
    // latch of a higher key waited for under it; its exclusive side is never
    // taken with a latch held and never waits for a latch under it. Shared
    // takers wait only while a writer holds the lock, so these cannot meet in
    // a cycle. Evictions (DisplaceBlock, so GetCacheBlock and ReturnBlock) are
    // entered with no latch held and write back with only a use reference.
    // Then the tree mutex (inside the block-set lock); the use mutex, the
    // dirty mutex, the data list's and the metadata list's mutexes, in that
    // order; the device-table mutex. None of these mutexes is held across a
    // latch, the block-set lock, medium I/O or a task-manager wait.
    CBlockSetLock m_lock;
    api::IMutex* m_treeMutex = nullptr;
    api::IMutex* m_useMutex = nullptr;
    api::IMutex* m_dirtyMutex = nullptr;
    // Guards the kept buffer: idle (m_spareScratch), lent to an eviction
    // (m_lentScratch), and the list it is charged to. Taken with no other
    // lock held; a list's mutex may be taken inside it.
    api::IMutex* m_scratchMutex = nullptr;
    uint8_t* m_spareScratch = nullptr;
    uint8_t* m_lentScratch = nullptr;
    BlockList* m_scratchList = nullptr;

    uint8_t m_deviceCount = 0;
    uint8_t m_deviceCapacity = 0;
    std::atomic<CCacheDevice*> m_devices[255];
    api::IMutex* m_deviceMutex = nullptr;

    uint32_t m_blockSize = 1;
    uint32_t m_blockShift = 0;
    std::atomic<uint8_t> m_mode{0};

    api::IInterface* m_registry;
    api::ILog* m_log = nullptr;
    api::IThreadFactory* m_threads = nullptr;

    std::atomic<uint64_t> m_created{0};
    std::atomic<uint64_t> m_destroyed{0};
    std::atomic<uint64_t> m_added{0};
    std::atomic<uint64_t> m_deleted{0};
    std::atomic<uint64_t> m_found{0};
    std::atomic<uint64_t> m_flushCalls{0};
    std::atomic<uint64_t> m_flushCallsBackground{0};
    std::atomic<uint64_t> m_flushCallsFlushAll{0};
    std::atomic<uint64_t> m_blocksFlushed{0};
    std::atomic<uint64_t> m_evictionWrites{0};
    std::atomic<uint64_t> m_evictionBlocks{0};
    std::atomic<uint64_t> m_used{0};
    std::atomic<uint64_t> m_returned{0};
};

} // namespace cachemgm
