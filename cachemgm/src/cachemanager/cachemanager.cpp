// The cache manager: block helpers, creation, destruction and the device table.
#include "cachemanager/cachemanager.h"
#include <bit>
#include <cstring>
#include <new>
#include "api/trace.h"
#include "cachedfileio/cachedfileio.h"
#include "cachedrwblock/cachedrwblock.h"
#include "cachemanager/taskmanager.h"
#include "cachemanager/cm_internal.h"

namespace cachemgm {

using cm::Max;
using cm::Min;
using cm::ull;

// ---- helpers ----

void CDiskBlock::Latch() {
    uint32_t c = 0;
    if (latch.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // The failed exchange left the current state in c. Writing 2 before sleeping tells the holder
    // it has someone to wake; if that write returns 0, the latch came free in between and this
    // thread now owns it.
    if (c != 2) c = latch.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        // The wait returns at once if the value is no longer 2, so an Unlatch just before it is
        // not lost. A woken thread takes the latch as 2 rather than 1 because others may still
        // sleep; at worst that costs one needless notify.
        latch.wait(2, std::memory_order_relaxed);
        c = latch.exchange(2, std::memory_order_acquire);
    }
}

// One exchange both frees the latch and learns whether anyone waits. Waking a single thread is
// enough, since that thread retakes the latch as 2 and so wakes the next one in its own Unlatch.
void CDiskBlock::Unlatch() {
    if (latch.exchange(0, std::memory_order_release) == 2) latch.notify_one();
}

// The old range is [v, e) and the write is [w, w + l), which must lie inside blockBytes. Where a
// read is asked for, it also covers the written bytes, so it has to reach the buffer before the
// new data is copied in.
ValidExtent ExtendValidRange(uint32_t v, uint32_t s, uint32_t w, uint32_t l, uint32_t blockBytes) {
    const uint32_t e = v + s;
    ValidExtent x{v, s, 0, 0};
    // With nothing valid yet, or with all of the old range overwritten, the write alone becomes
    // the valid range and nothing is read.
    if (s == 0 || (w <= v && w + l >= e)) {
        x.validOff = w;
        x.validSize = l;
    } else if (w + l < v) {
        // A gap between the write and the valid range: read up to the valid range.
        x.readOff = 0;
        // With v = 2048, s = 1024, w = 512 and l = 256, bytes 0 to 2048 are read and the valid
        // range becomes 0 to 3072. A write ending exactly at v leaves no gap and falls to a later
        // case.
        x.readLen = v;
        x.validOff = 0;
        x.validSize = e;
    } else if (e < w) {
        // A gap between the valid range and the write: read to the block's end.
        x.readOff = e;
        // With v = 0, s = 512, w = 1024, l = 512 and a block of 4096, the 3584 bytes from 512 on
        // are read and the whole block becomes valid.
        x.readLen = blockBytes - e;
        x.validSize = blockBytes - v;
    } else if (w <= v && w + l <= e) {
        // The write overlaps or touches the front of the range, which grows down to w and keeps
        // its end.
        x.validOff = w;
        x.validSize = e - w;
    } else if (w >= v && w + l > e) {
        // The write overlaps or touches the end, so the range keeps its start: v = 0, s = 512, w =
        // 512, l = 256 gives a size of 768.
        x.validSize = w + l - v;
    }
    // A write wholly inside the old range matches no case and leaves the initial values, the old
    // range with no read.
    return x;
}

// Capacity doubles when full, from the 32 inline slots to 64 and on. If the allocation fails, the
// array keeps its old contents and b is not recorded, so the caller still has to deal with b
// itself.
bool CBlockArray::Add(CDiskBlock* b) {
    if (m_count == m_capacity) {
        const uint64_t cap = m_capacity * 2;
        auto** items = static_cast<CDiskBlock**>(m_mm->Alloc(cap * sizeof(CDiskBlock*), 0));
        if (!items) return false;
        std::memcpy(items, m_items, m_count * sizeof(CDiskBlock*));
        // The inline slots are part of this object and must not go to the memory manager.
        if (m_items != m_inline) m_mm->Free(m_items);
        m_items = items;
        m_capacity = cap;
    }
    m_items[m_count++] = b;
    return true;
}

// ---- creation and destruction ----

api::status_t CreateCacheManager(api::IInterface* registry, uint32_t blockSize, uint64_t dataBlocks,
                                 uint64_t metadataBlocks, ICacheManager** out) {
    if (!registry || !out) return api::ERR_INVALIDARG;
    *out = nullptr;
    auto* mm = static_cast<api::IMemoryManager*>(registry->GetInterface(api::IID_MEMORY_MANAGER));
    if (!mm) return api::ERR_NOSERVICE;
    CCacheManager* cm = CCacheManager::New(mm, registry);
    if (!cm) return api::ERR_NOMEMORY;
    const api::status_t st = cm->Init(dataBlocks, metadataBlocks, blockSize);
    // Init can stop at any step; Release then runs the destructor, which tests its members for
    // null and so copes with a half-built manager.
    if (st != api::OK) {
        cm->Release();
        return st;
    }
    *out = cm;
    return api::OK;
}

CCacheManager::CCacheManager(api::IMemoryManager* mm, api::IInterface* registry)
    : CMemBased(mm), m_mm(mm), m_index(mm), m_registry(registry) {
    for (auto& d : m_devices) d.store(nullptr, std::memory_order_relaxed);
}

api::status_t CCacheManager::Init(uint64_t dataBlocks, uint64_t metadataBlocks, uint32_t blockSize) {
    if (!m_registry || !m_mm) return api::ERR_INVALIDARG;
    m_threads = static_cast<api::IThreadFactory*>(m_registry->GetInterface(api::IID_THREAD_FACTORY));
    if (!m_threads) return api::ERR_INVALIDARG;
    if (auto* log = static_cast<api::ILog*>(m_registry->GetInterface(api::IID_LOG))) {
        const api::status_t st = log->CreateModuleLog("cachemgm", &m_log);
        if (st != api::OK) {
            // The destructor releases m_log if it is set, so a failed creation must leave it null.
            // A registry without a log service is accepted, and m_log then stays null.
            m_log = nullptr;
            return API_ERR(log, st);
        }
    }
    if (blockSize == 0 || !std::has_single_bit(blockSize) || blockSize > MAX_CACHE_BLOCK_SIZE)
        return API_ERR_FMT(m_log, api::ERR_INVALIDARG,
                           "Size of cache block must be power of 2 and no more than 32 mb");
    m_blockSize = blockSize;
    // For a power of two the shift is exact: 65536 gives 16, so block n starts at byte n << 16.
    m_blockShift = static_cast<uint32_t>(std::countr_zero(blockSize));

    m_data.mutex = m_threads->CreateMutex();
    m_data.limit = dataBlocks;
    m_meta.mutex = m_threads->CreateMutex();
    m_meta.limit = metadataBlocks;
    m_treeMutex = m_threads->CreateMutex();
    m_deviceMutex = m_threads->CreateMutex();
    const bool lockMade = m_lock.Create(m_threads);
    m_useMutex = m_threads->CreateMutex();
    m_dirtyMutex = m_threads->CreateMutex();
    m_scratchMutex = m_threads->CreateMutex();
    // The results are tested together after all creations; whatever was made is released by the
    // destructor.
    if (!m_data.mutex || !m_meta.mutex || !m_treeMutex || !m_deviceMutex || !lockMade || !m_useMutex ||
        !m_dirtyMutex || !m_scratchMutex)
        return API_ERR(m_log, api::ERR_DECODE);

    // Made last, because it is handed this manager and should find its locks and block size in
    // place.
    m_tasks = CTaskManager::New(m_mm, this);
    if (!m_tasks) return API_ERR(m_log, api::ERR_NOMEMORY);
    const api::status_t st = m_tasks->Init();
    if (st != api::OK) return API_ERR(m_log, st);

    CM_PRINT(api::LOG_I, 4,
             "Cache initialized: block size = 0x%x, maximal size of cache for data = 0x%x, for metadata = 0x%x",
             m_blockSize, unsigned(dataBlocks), unsigned(metadataBlocks));
    return api::OK;
}

void CCacheManager::Release() { Delete(this); }

CCacheManager::~CCacheManager() {
    CM_PRINT(api::LOG_I, 4, "Destroy cache manager: Data list size = 0x%x, Metadata list size = 0x%x",
             unsigned(m_data.rankCount), unsigned(m_meta.rankCount));
    // The task manager works on blocks through this manager, so it goes before the lists are taken
    // apart.
    if (m_tasks) {
        m_tasks->Release();
        m_tasks = nullptr;
        CM_PRINT(api::LOG_D1, 8, "Task manager destroyed");
    }
    // After an Init that failed early some locks are missing, and eviction cannot run without
    // them.
    if (m_lock.IsCreated() && m_data.mutex && m_meta.mutex && m_treeMutex && m_useMutex && m_dirtyMutex) {
        for (BlockList* list : {&m_data, &m_meta}) {
            for (;;) {
                CDiskBlock* b = nullptr;
                // Here b only tells whether a block was taken out; with destroy set it is not
                // dereferenced afterwards. An error ends the loop too, or a block that cannot be
                // written would be retried forever.
                if (DisplaceBlock(*list, true, &b) != api::OK || !b) break;
            }
            // What is left could not be written back; it goes all the same, loudly.
            for (CDiskBlock* b = list->rankBack; b; b = list->rankBack) {
                // The counts are adjusted beside each unlink, here and for the dirty list below.
                RankUnlink(*list, b);
                --list->rankCount;
                if (b->dirty) {
                    (void)API_ERR_FMT(m_log, api::ERR_WRITE, "Can't flush block 0x%llx for device 0x%x",
                                      ull(KeyBlock(b->key)), unsigned(KeyDevice(b->key)));
                    if (b->inDirty) {
                        DirtyUnlink(*list, b);
                        --list->dirtyCount;
                    }
                }
                // The index must not keep a pointer to a block about to be freed.
                if (b->inIndex) IndexRemove(b);
                m_mm->Free(b->data);
                b->~CDiskBlock();
                m_mm->Free(b);
                ++m_destroyed;
            }
        }
        CM_PRINT(api::LOG_D1, 8, "All block objects destroyed");
    }
    if (m_spareScratch) m_mm->Free(m_spareScratch);
    m_spareScratch = nullptr;
    if (m_scratchMutex) m_scratchMutex->Release();
    if (m_deviceMutex) m_deviceMutex->Release();
    m_lock.Destroy();
    if (m_useMutex) m_useMutex->Release();
    if (m_dirtyMutex) m_dirtyMutex->Release();

    CM_PRINT(api::LOG_I, 4, "Cache stats:");
    CM_PRINT(api::LOG_I, 4, "Blocks stats: blocks added=%d, found=%d", int(m_added.load()), int(m_found.load()));
    CM_PRINT(api::LOG_I, 4,
             "Flush stats: total calls=%d, calls in fone regime=%d, calls from FlushAll=%d, flushed blocks=%d",
             int(m_flushCalls.load()), int(m_flushCallsBackground.load()), int(m_flushCallsFlushAll.load()),
             int(m_blocksFlushed.load()));
    CM_PRINT(api::LOG_I, 4, "Eviction stats: write-backs=%d, blocks written=%d", int(m_evictionWrites.load()),
             int(m_evictionBlocks.load()));
    CM_PRINT(api::LOG_I, 4, "CAvlTree stats: Inserts=%d, Removes=%d, Lookups=%d, Enums=%d", int(m_index.inserts),
             int(m_index.removes), int(m_index.lookups), int(m_index.enums));
    CM_PRINT(api::LOG_D1, 8,
             "Blocks debug info: Created=0x%x, Destroyed=0x%x, Used=0x%x, Returned=0x%x, Added=0x%x, Deleted=0x%x",
             unsigned(m_created.load()), unsigned(m_destroyed.load()), unsigned(m_used.load()),
             unsigned(m_returned.load()), unsigned(m_added.load()), unsigned(m_deleted.load()));

    // The log goes only after the last statistics line has been printed through it.
    if (m_log) m_log->Release();
    m_log = nullptr;
    if (m_data.mutex) m_data.mutex->Release();
    if (m_meta.mutex) m_meta.mutex->Release();
    m_index.RemoveAll();
    if (m_treeMutex) m_treeMutex->Release();
}

ITaskManager* CCacheManager::GetTaskManager() { return m_tasks; }

// Both lists are trimmed against the new limits before either limit is stored. If an eviction
// fails, the old limits stay in force, though blocks already evicted are gone.
api::status_t CCacheManager::Resize(uint64_t dataBlocks, uint64_t metadataBlocks) {
    struct {
        BlockList* list;
        uint64_t limit;
    } lists[] = {{&m_data, dataBlocks}, {&m_meta, metadataBlocks}};
    // The kept write-back buffer is made again at the next eviction that
    // gathers, if the new limits leave it room.
    DropSpareScratch();
    for (auto& l : lists) {
        for (;;) {
            l.list->mutex->Lock();
            // Room() would use the stored limit, which is still the old one. With a new limit of
            // 100 and 16 reserved, room is 84, so 90 idle and 10 used blocks lead to 16 evictions.
            // Blocks in use cannot be evicted, so the trim also stops once no idle block is left.
            const uint64_t room = l.limit > l.list->reserved ? l.limit - l.list->reserved : 0;
            const bool over = l.list->rankCount + l.list->inUseCount > room && l.list->rankCount != 0;
            // The mutex is dropped before DisplaceBlock, which may write to the medium.
            l.list->mutex->Unlock();
            if (!over) break;
            CDiskBlock* b = nullptr;
            const api::status_t st = DisplaceBlock(*l.list, true, &b);
            if (st != api::OK) return API_ERR(m_log, st);
            if (!b) break;
        }
    }
    m_data.limit = dataBlocks;
    m_meta.limit = metadataBlocks;
    // An eviction of the trim may have kept one under the old limits.
    DropSpareScratch();
    return api::OK;
}

// ---- devices ----

api::status_t CCacheManager::CreateCachedDeviceRWBlock(api::IDeviceRWBlock* inner, api::IDeviceRWBlock** out) {
    if (!inner || !out) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint8_t mode = 0;
    // The first wrapper created fixes the manager's kind: 2 for devices, 1 for file I/O. A failed
    // exchange loads the current kind into mode, so a further call of the same kind passes and the
    // other kind is refused.
    if (!m_mode.compare_exchange_strong(mode, 2) && mode != 2) return API_ERR(m_log, api::ERR_CACHE_WRONGKIND);
    uint8_t cached = 0;
    api::status_t st = inner->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, &cached, 1, nullptr);
    if (st != api::OK) return API_ERR(m_log, st);
    // An inner device that reports itself as cached is refused, so that caches are not stacked.
    if (cached == 1) return API_ERR(m_log, api::ERR_CACHE_WRONGKIND);
    CCachedDeviceRWBlock* dev = CCachedDeviceRWBlock::New(m_mm);
    if (!dev) return API_ERR(m_log, api::ERR_NOMEMORY);
    st = dev->Init(inner, this);
    if (st != api::OK) {
        dev->Release();
        return st;
    }
    *out = dev;
    return api::OK;
}

api::status_t CCacheManager::CreateCachedFileIo(api::IFileIo* inner, api::IFileIo** out) {
    if (!inner || !out) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint8_t mode = 0;
    if (!m_mode.compare_exchange_strong(mode, 1) && mode != 1) return API_ERR(m_log, api::ERR_CACHE_WRONGKIND);
    CCachedFileIo* io = CCachedFileIo::New(m_mm, inner, this);
    if (!io) return API_ERR(m_log, api::ERR_NOMEMORY);
    *out = io;
    return api::OK;
}

api::status_t CCacheManager::RegisterDevice(CCacheDevice* device) {
    if (!device) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_deviceMutex->Lock();
    const uint8_t own = device->GetId();
    if (own != NO_DEVICE_ID && m_devices[own].load() == device) {
        m_deviceMutex->Unlock();
        return API_ERR(m_log, api::ERR_CACHE_ALREADYREGISTERED);
    }
    uint8_t id = NO_DEVICE_ID;
    // Count equal to capacity means no free slot below capacity, so a new id is opened. Otherwise
    // the lowest hole is reused: with ids 0, 1 and 2 handed out and 1 unregistered, the next
    // device gets 1.
    if (m_deviceCount == m_deviceCapacity) {
        if (m_deviceCapacity == 255) {
            m_deviceMutex->Unlock();
            return API_ERR(m_log, api::ERR_CACHE_TOOMANYDEVICES);
        }
        id = m_deviceCapacity++;
    } else {
        for (uint8_t i = 0; i < m_deviceCapacity; ++i) {
            if (!m_devices[i].load()) {
                id = i;
                break;
            }
        }
    }
    // The slot is filled before the id is published, so a thread that reads the new id finds the
    // device in the table.
    m_devices[id].store(device);
    device->m_id.store(id);
    ++m_deviceCount;
    m_deviceMutex->Unlock();
    CM_PRINT(api::LOG_T, 6, "Device 0x%p registered with id=0x%x", static_cast<void*>(device), unsigned(id));
    return api::OK;
}

void CCacheManager::UnregisterDevice(CCacheDevice* device) {
    if (!device) return;
    m_deviceMutex->Lock();
    const uint8_t id = device->GetId();
    // The slot is cleared only if it still holds this device, so a call for an unregistered device
    // leaves the table and the count alone.
    if (id != NO_DEVICE_ID && m_devices[id].load() == device) {
        m_devices[id].store(nullptr);
        --m_deviceCount;
    }
    device->m_id.store(NO_DEVICE_ID);
    m_deviceMutex->Unlock();
    CM_PRINT(api::LOG_T, 6, "Device 0x%p with id=0x%x unregistered in cache manager", static_cast<void*>(device),
             unsigned(id));
}

uint8_t CCacheManager::GetDeviceCount() {
    m_deviceMutex->Lock();
    const uint8_t n = m_deviceCount;
    m_deviceMutex->Unlock();
    return n;
}

// The user count is raised under the mutex that UnregisterDevice takes, so an unregister either
// comes first and null is returned, or finds the use already counted. A non-null result must be
// paired with ReleaseDevice.
CCacheDevice* CCacheManager::AcquireDevice(uint8_t id) {
    if (id == NO_DEVICE_ID) return nullptr;
    m_deviceMutex->Lock();
    CCacheDevice* d = m_devices[id].load();
    if (d) d->m_users.fetch_add(1);
    m_deviceMutex->Unlock();
    return d;
}

void CCacheManager::ReleaseDevice(CCacheDevice* device) {
    // Only the drop to zero wakes threads waiting on the user count.
    if (device->m_users.fetch_sub(1) == 1) device->m_users.notify_all();
}

uint64_t CCacheManager::BlockBytes(uint64_t size, uint64_t block) const {
    const uint64_t off = block << m_blockShift;
    // A block starting at or past the end counts as full, which also keeps size - off from
    // wrapping. With 65536-byte blocks and a size of 100000, block 0 has 65536 bytes, block 1 has
    // 34464 and block 2 has 65536.
    if (off >= size) return m_blockSize;
    return Min(m_blockSize, size - off);
}

CCacheManager::ListCounts CCacheManager::GetListCounts(bool metadata) {
    BlockList& l = ListOf(metadata);
    l.mutex->Lock();
    ListCounts c{l.rankCount, l.dirtyCount, l.inUseCount, l.reserved};
    l.mutex->Unlock();
    return c;
}

// Once the shared lock is dropped nothing here keeps the block alive, so the caller must know by
// other means that it cannot be evicted before looking into it.
CDiskBlock* CCacheManager::PeekBlock(CCacheDevice* device, uint64_t block) {
    m_lock.LockShared();
    CDiskBlock* b = IndexFind(MakeKey(device->GetId(), block));
    m_lock.UnlockShared();
    return b;
}

} // namespace cachemgm
