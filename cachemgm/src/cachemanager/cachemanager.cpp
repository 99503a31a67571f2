#include "cachemanager/cachemanager.h"
#include <bit>
#include <cstring>
#include <new>
#include "api/trace.h"
#include "cachedfileio/cachedfileio.h"
#include "cachedrwblock/cachedrwblock.h"
#include "cachemanager/taskmanager.h"

namespace cachemgm {

#define CM_PRINT(level, delta, ...)                                   \
    do {                                                              \
        if (m_log) (void)m_log->Print((level), (delta), __VA_ARGS__); \
    } while (0)

namespace {

using ull = unsigned long long;

inline uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }
inline uint64_t Max(uint64_t a, uint64_t b) { return a > b ? a : b; }

} // namespace

// ---- helpers ----

void CDiskBlock::Latch() {
    uint32_t c = 0;
    if (latch.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    if (c != 2) c = latch.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        latch.wait(2, std::memory_order_relaxed);
        c = latch.exchange(2, std::memory_order_acquire);
    }
}

void CDiskBlock::Unlatch() {
    if (latch.exchange(0, std::memory_order_release) == 2) latch.notify_one();
}

ValidExtent ExtendValidRange(uint32_t v, uint32_t s, uint32_t w, uint32_t l, uint32_t blockBytes) {
    const uint32_t e = v + s;
    ValidExtent x{v, s, 0, 0};
    if (s == 0 || (w <= v && w + l >= e)) {
        x.validOff = w;
        x.validSize = l;
    } else if (w + l < v) {
        // A gap between the write and the valid range: read up to the valid range.
        x.readOff = 0;
        x.readLen = v;
        x.validOff = 0;
        x.validSize = e;
    } else if (e < w) {
        // A gap between the valid range and the write: read to the block's end.
        x.readOff = e;
        x.readLen = blockBytes - e;
        x.validSize = blockBytes - v;
    } else if (w <= v && w + l <= e) {
        x.validOff = w;
        x.validSize = e - w;
    } else if (w >= v && w + l > e) {
        x.validSize = w + l - v;
    }
    return x;
}

bool CBlockArray::Add(CDiskBlock* b) {
    if (m_count == m_capacity) {
        const uint64_t cap = m_capacity * 2;
        auto** items = static_cast<CDiskBlock**>(m_mm->Alloc(cap * sizeof(CDiskBlock*), 0));
        if (!items) return false;
        std::memcpy(items, m_items, m_count * sizeof(CDiskBlock*));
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
            m_log = nullptr;
            return API_ERR(log, st);
        }
    }
    if (blockSize == 0 || !std::has_single_bit(blockSize) || blockSize > MAX_CACHE_BLOCK_SIZE)
        return API_ERR_FMT(m_log, api::ERR_INVALIDARG,
                           "Size of cache block must be power of 2 and no more than 32 mb");
    m_blockSize = blockSize;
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
    if (!m_data.mutex || !m_meta.mutex || !m_treeMutex || !m_deviceMutex || !lockMade || !m_useMutex ||
        !m_dirtyMutex)
        return API_ERR(m_log, api::ERR_DECODE);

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
    if (m_tasks) {
        m_tasks->Release();
        m_tasks = nullptr;
        CM_PRINT(api::LOG_D1, 8, "Task manager destroyed");
    }
    if (m_lock.IsCreated() && m_data.mutex && m_meta.mutex && m_treeMutex && m_useMutex && m_dirtyMutex) {
        for (BlockList* list : {&m_data, &m_meta}) {
            for (;;) {
                CDiskBlock* b = nullptr;
                if (DisplaceBlock(*list, true, &b) != api::OK || !b) break;
            }
            // What is left could not be written back; it goes all the same, loudly.
            for (CDiskBlock* b = list->rankBack; b; b = list->rankBack) {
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
                if (b->inIndex) IndexRemove(b);
                m_mm->Free(b->data);
                b->~CDiskBlock();
                m_mm->Free(b);
                ++m_destroyed;
            }
        }
        CM_PRINT(api::LOG_D1, 8, "All block objects destroyed");
    }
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
    CM_PRINT(api::LOG_I, 4, "CAvlTree stats: Inserts=%d, Removes=%d, Lookups=%d, Enums=%d", int(m_index.inserts),
             int(m_index.removes), int(m_index.lookups), int(m_index.enums));
    CM_PRINT(api::LOG_D1, 8,
             "Blocks debug info: Created=0x%x, Destroyed=0x%x, Used=0x%x, Returned=0x%x, Added=0x%x, Deleted=0x%x",
             unsigned(m_created.load()), unsigned(m_destroyed.load()), unsigned(m_used.load()),
             unsigned(m_returned.load()), unsigned(m_added.load()), unsigned(m_deleted.load()));

    if (m_log) m_log->Release();
    m_log = nullptr;
    if (m_data.mutex) m_data.mutex->Release();
    if (m_meta.mutex) m_meta.mutex->Release();
    m_index.RemoveAll();
    if (m_treeMutex) m_treeMutex->Release();
}

ITaskManager* CCacheManager::GetTaskManager() { return m_tasks; }

api::status_t CCacheManager::Resize(uint64_t dataBlocks, uint64_t metadataBlocks) {
    struct {
        BlockList* list;
        uint64_t limit;
    } lists[] = {{&m_data, dataBlocks}, {&m_meta, metadataBlocks}};
    for (auto& l : lists) {
        for (;;) {
            l.list->mutex->Lock();
            const bool over = l.list->rankCount + l.list->inUseCount > l.limit && l.list->rankCount != 0;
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
    return api::OK;
}

// ---- devices ----

api::status_t CCacheManager::CreateCachedDeviceRWBlock(api::IDeviceRWBlock* inner, api::IDeviceRWBlock** out) {
    if (!inner || !out) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint8_t mode = 0;
    if (!m_mode.compare_exchange_strong(mode, 2) && mode != 2) return API_ERR(m_log, api::ERR_CACHE_WRONGKIND);
    uint8_t cached = 0;
    api::status_t st = inner->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, &cached, 1, nullptr);
    if (st != api::OK) return API_ERR(m_log, st);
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

CCacheDevice* CCacheManager::AcquireDevice(uint8_t id) {
    if (id == NO_DEVICE_ID) return nullptr;
    m_deviceMutex->Lock();
    CCacheDevice* d = m_devices[id].load();
    if (d) d->m_users.fetch_add(1);
    m_deviceMutex->Unlock();
    return d;
}

void CCacheManager::ReleaseDevice(CCacheDevice* device) {
    if (device->m_users.fetch_sub(1) == 1) device->m_users.notify_all();
}

uint64_t CCacheManager::BlockBytes(uint64_t size, uint64_t block) const {
    const uint64_t off = block << m_blockShift;
    if (off >= size) return m_blockSize;
    return Min(m_blockSize, size - off);
}

CCacheManager::ListCounts CCacheManager::GetListCounts(bool metadata) {
    BlockList& l = ListOf(metadata);
    l.mutex->Lock();
    ListCounts c{l.rankCount, l.dirtyCount, l.inUseCount};
    l.mutex->Unlock();
    return c;
}

// ---- lists and index ----

void CCacheManager::RankUnlink(BlockList& l, CDiskBlock* b) {
    if (b->rankPrev) b->rankPrev->rankNext = b->rankNext; else l.rankFront = b->rankNext;
    if (b->rankNext) b->rankNext->rankPrev = b->rankPrev; else l.rankBack = b->rankPrev;
    b->rankPrev = b->rankNext = nullptr;
    b->inRank = 0;
}

void CCacheManager::RankLink(BlockList& l, CDiskBlock* b, bool front) {
    if (front) {
        b->rankPrev = nullptr;
        b->rankNext = l.rankFront;
        if (l.rankFront) l.rankFront->rankPrev = b; else l.rankBack = b;
        l.rankFront = b;
    } else {
        b->rankNext = nullptr;
        b->rankPrev = l.rankBack;
        if (l.rankBack) l.rankBack->rankNext = b; else l.rankFront = b;
        l.rankBack = b;
    }
    b->inRank = 1;
}

void CCacheManager::DirtyUnlink(BlockList& l, CDiskBlock* b) {
    if (b->dirtyPrev) b->dirtyPrev->dirtyNext = b->dirtyNext; else l.dirtyFront = b->dirtyNext;
    if (b->dirtyNext) b->dirtyNext->dirtyPrev = b->dirtyPrev; else l.dirtyBack = b->dirtyPrev;
    b->dirtyPrev = b->dirtyNext = nullptr;
    b->inDirty = 0;
}

void CCacheManager::DirtyLinkFront(BlockList& l, CDiskBlock* b) {
    b->dirtyPrev = nullptr;
    b->dirtyNext = l.dirtyFront;
    if (l.dirtyFront) l.dirtyFront->dirtyPrev = b; else l.dirtyBack = b;
    l.dirtyFront = b;
    b->inDirty = 1;
}

CDiskBlock* CCacheManager::IndexFind(uint64_t key) {
    m_treeMutex->Lock();
    CDiskBlock* b = m_index.Find(key);
    m_treeMutex->Unlock();
    return b;
}

CDiskBlock* CCacheManager::IndexFirstFrom(uint64_t key) {
    m_treeMutex->Lock();
    CDiskBlock* b = key == 0 ? m_index.Leftmost() : m_index.Successor(key - 1);
    m_treeMutex->Unlock();
    return b;
}

CDiskBlock* CCacheManager::IndexSuccessor(uint64_t key) {
    m_treeMutex->Lock();
    CDiskBlock* b = m_index.Successor(key);
    m_treeMutex->Unlock();
    return b;
}

void CCacheManager::IndexRemove(CDiskBlock* b) {
    m_treeMutex->Lock();
    (void)m_index.Remove(b->key);
    m_treeMutex->Unlock();
    b->inIndex = 0;
}

// ---- lookup and replacement ----

CDiskBlock* CCacheManager::NewBlock(uint64_t key, api::status_t* status) {
    void* p = m_mm->Alloc(sizeof(CDiskBlock), api::MEM_ZERO);
    if (!p) {
        *status = API_ERR(m_log, api::ERR_NOMEMORY);
        return nullptr;
    }
    auto* b = ::new (p) CDiskBlock{};
    b->mm = m_mm;
    b->data = static_cast<uint8_t*>(m_mm->Alloc(m_blockSize, 0));
    if (!b->data) {
        b->~CDiskBlock();
        m_mm->Free(p);
        *status = API_ERR_FMT(m_log, api::ERR_NOMEMORY, "Can't init cache block %llx", ull(key));
        return nullptr;
    }
    ++m_created;
    return b;
}

void CCacheManager::ResetBlock(CDiskBlock* b, uint64_t key, bool metadata) {
    b->key = key;
    b->validOff = b->validSize = 0;
    b->dirtyOff = b->dirtyLen = 0;
    b->dirty = 0;
    b->inIndex = 0;
    b->metadata = metadata ? 1 : 0;
}

void CCacheManager::ParkBlock(CDiskBlock* b) {
    m_useMutex->Lock();
    BlockList& l = ListOf(b->metadata);
    l.mutex->Lock();
    RankLink(l, b, false);
    ++l.rankCount;
    l.mutex->Unlock();
    m_useMutex->Unlock();
}

void CCacheManager::UseBlock(CDiskBlock* b) {
    m_useMutex->Lock();
    const uint32_t prev = b->useCount.fetch_add(1);
    BlockList& l = ListOf(b->metadata);
    l.mutex->Lock();
    if (prev == 0) ++l.inUseCount;
    if (b->inRank) {
        RankUnlink(l, b);
        --l.rankCount;
    }
    l.mutex->Unlock();
    m_useMutex->Unlock();
    ++m_used;
}

void CCacheManager::ChangeKind(CDiskBlock* b, bool metadata) {
    m_useMutex->Lock();
    m_dirtyMutex->Lock();
    m_data.mutex->Lock();
    m_meta.mutex->Lock();
    BlockList& from = ListOf(b->metadata);
    BlockList& to = ListOf(metadata);
    --from.inUseCount;
    ++to.inUseCount;
    // A dirty block keeps its place among the dirty blocks of its new kind.
    if (b->inDirty) {
        DirtyUnlink(from, b);
        --from.dirtyCount;
        DirtyLinkFront(to, b);
        ++to.dirtyCount;
    }
    b->metadata = metadata ? 1 : 0;
    m_meta.mutex->Unlock();
    m_data.mutex->Unlock();
    m_dirtyMutex->Unlock();
    m_useMutex->Unlock();
}

void CCacheManager::FoundBlock(CDiskBlock* b, bool metadata) {
    UseBlock(b);
    if (b->metadata != (metadata ? 1 : 0)) ChangeKind(b, metadata);
}

api::status_t CCacheManager::GetCacheBlock(CCacheDevice* device, uint64_t block, bool metadata, CDiskBlock** out,
                                           bool* added) {
    if (!out || !added || !device) return API_ERR(m_log, api::ERR_INVALIDARG);
    *out = nullptr;
    *added = false;
    const uint8_t id = device->GetId();
    if (!IsRegistered(id)) return API_ERR(m_log, api::ERR_CACHE_NODEVICE);
    BlockList& list = ListOf(metadata);
    const uint64_t limit = list.limit.load();
    if (limit == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t key = MakeKey(id, block);

    m_lock.LockExclusive();
    CDiskBlock* b = IndexFind(key);
    CDiskBlock* spare = nullptr;
    if (!b) {
        // A block dropped from the cache earlier is reused first.
        list.mutex->Lock();
        if (list.rankBack && !list.rankBack->inIndex) {
            spare = list.rankBack;
            RankUnlink(list, spare);
            --list.rankCount;
        }
        list.mutex->Unlock();
    } else {
        FoundBlock(b, metadata);
    }
    m_lock.UnlockExclusive();

    if (!b) {
        if (!spare) {
            list.mutex->Lock();
            const bool full = list.rankCount + list.inUseCount + 1 >= limit && list.rankCount != 0;
            list.mutex->Unlock();
            if (full) {
                const api::status_t st = DisplaceBlock(list, false, &spare);
                if (st != api::OK) {
                    if (spare) {
                        ResetBlock(spare, key, metadata);
                        ParkBlock(spare);
                    }
                    return API_ERR(m_log, st);
                }
            }
            if (!spare) {
                api::status_t st = api::OK;
                spare = NewBlock(key, &st);
                if (!spare) return st;
            }
        }
        ResetBlock(spare, key, metadata);

        // Two threads that miss the same block end up with the one block that
        // reaches the index first; the other's spare goes back to the list.
        m_lock.LockExclusive();
        b = IndexFind(key);
        if (b) {
            FoundBlock(b, metadata);
        } else {
            bool inserted = false;
            m_treeMutex->Lock();
            const api::status_t st = m_index.Insert(spare, &inserted);
            m_treeMutex->Unlock();
            if (st != api::OK) {
                m_lock.UnlockExclusive();
                ParkBlock(spare);
                return API_ERR(m_log, st);
            }
            spare->inIndex = 1;
            UseBlock(spare);
            b = spare;
            spare = nullptr;
            *added = true;
        }
        m_lock.UnlockExclusive();
        if (spare) ParkBlock(spare);
    }

    if (*added) {
        ++m_added;
        ++device->m_blocksAdded;
    } else {
        ++m_found;
        ++device->m_blocksFound;
    }
    if (m_log && m_log->IsEnabled(api::LOG_D1)) {
        b->Latch();
        const uint32_t vo = b->validOff, vs = b->validSize;
        b->Unlatch();
        CM_PRINT(api::LOG_D1, 8, "CCacheManager::GetCacheBlock: Block id=0x%llx ValidOff=0x%x ValidSize=0x%x %s %s",
                 ull(key), vo, vs, *added ? "added" : "found", metadata ? "metadata" : "");
    }
    *out = b;
    return api::OK;
}

bool CCacheManager::ReleaseUse(CDiskBlock* b, bool keep, BlockList** listOut) {
    // A clean block has no place in a dirty list to refresh; one dirtied
    // meanwhile went to the front when it was marked.
    if (keep && b->dirty.load(std::memory_order_acquire)) {
        m_dirtyMutex->Lock();
        if (b->inDirty) {
            BlockList& l = ListOf(b->metadata);
            l.mutex->Lock();
            DirtyUnlink(l, b);
            DirtyLinkFront(l, b);
            l.mutex->Unlock();
        }
        m_dirtyMutex->Unlock();
    }
    ++m_returned;
    m_useMutex->Lock();
    BlockList& l = ListOf(b->metadata);
    l.mutex->Lock();
    if (b->useCount.fetch_sub(1) == 1) {
        const bool front = keep || b->dirty.load();
        RankLink(l, b, front);
        ++l.rankCount;
        --l.inUseCount;
    }
    const bool over = l.rankCount + l.inUseCount > l.limit.load() && l.rankCount != 0;
    l.mutex->Unlock();
    m_useMutex->Unlock();
    if (listOut) *listOut = &l;
    return over;
}

api::status_t CCacheManager::ReturnBlock(CDiskBlock* b, bool keep) {
    if (!b) return API_ERR(m_log, api::ERR_INVALIDARG);
    BlockList* l = nullptr;
    // The list is trimmed only when it was over its limit as the block came back.
    if (!ReleaseUse(b, keep, &l)) return api::OK;
    return TrimList(*l);
}

api::status_t CCacheManager::TrimList(BlockList& l) {
    for (;;) {
        l.mutex->Lock();
        const bool over = l.rankCount + l.inUseCount > l.limit.load() && l.rankCount != 0;
        l.mutex->Unlock();
        if (!over) return api::OK;
        CDiskBlock* b = nullptr;
        const api::status_t st = DisplaceBlock(l, true, &b);
        if (st != api::OK) return st;
        if (!b) return api::OK;
    }
}

api::status_t CCacheManager::ReturnBlocks(const CBlockArray& blocks, uint64_t from, bool keep) {
    api::status_t result = api::OK;
    for (uint64_t i = from; i < blocks.Count(); ++i) {
        const api::status_t st = ReturnBlock(blocks[i], keep);
        if (st != api::OK && result == api::OK) result = st;
    }
    return result;
}

api::status_t CCacheManager::DisplaceBlock(BlockList& list, bool destroy, CDiskBlock** out) {
    *out = nullptr;
    m_lock.LockExclusive();
    list.mutex->Lock();
    CDiskBlock* b = list.rankBack;
    list.mutex->Unlock();
    if (!b) {
        m_lock.UnlockExclusive();
        return api::OK;
    }
    if (b->dirty.load()) {
        // A dirty victim is written back while it still sits in the index, so
        // that nobody can miss it and read the medium's older data meanwhile;
        // when the write fails it stays cached and dirty.
        UseBlock(b);
        m_lock.UnlockExclusive();
        CM_PRINT(api::LOG_D1, 8, "CCacheManager::DeleteBlockFromCache: Wait while block 0x%llx flushed",
                 ull(KeyBlock(b->key)));
        const api::status_t st = FlushBlock(b, nullptr);
        if (st != api::OK) {
            (void)API_ERR_FMT(m_log, st, "Can't flush block 0x%llx for device 0x%x", ull(KeyBlock(b->key)),
                              unsigned(KeyDevice(b->key)));
            ReleaseUse(b, false, nullptr);
            return st;
        }
        CM_PRINT(api::LOG_D1, 8, "CCacheManager::DeleteBlockFromCache: Block 0x%llx flushed", ull(KeyBlock(b->key)));
        m_lock.LockExclusive();
        if (b->useCount.load() != 1 || b->dirty.load()) {
            // Somebody took it meanwhile: it stays, another victim serves next time.
            m_lock.UnlockExclusive();
            ReleaseUse(b, false, nullptr);
            return api::OK;
        }
        IndexRemove(b);
        m_useMutex->Lock();
        b->useCount.store(0);
        BlockList& own = ListOf(b->metadata); // it may have changed kind meanwhile
        own.mutex->Lock();
        --own.inUseCount;
        own.mutex->Unlock();
        m_useMutex->Unlock();
        m_lock.UnlockExclusive();
    } else {
        m_useMutex->Lock();
        list.mutex->Lock();
        RankUnlink(list, b);
        --list.rankCount;
        list.mutex->Unlock();
        m_useMutex->Unlock();
        if (b->inIndex) IndexRemove(b);
        m_lock.UnlockExclusive();
        if (b->useCount.load() != 0)
            CM_PRINT(api::LOG_W, 0, "Assert: Block 0x%llx not empty, RefCnt = 0x%x", ull(b->key),
                     unsigned(b->useCount.load()));
    }
    *out = b;
    return DeleteBlockFromCache(b, destroy);
}

api::status_t CCacheManager::DeleteBlockFromCache(CDiskBlock* b, bool destroy) {
    if (!destroy) CM_PRINT(api::LOG_D2, 10, "CCacheManager::DeleteBlockFromCache: BlockId=0x%llx", ull(b->key));
    api::status_t result = api::OK;
    if (b->dirty.load()) {
        CM_PRINT(api::LOG_D1, 8, "CCacheManager::DeleteBlockFromCache: Wait while block 0x%llx flushed",
                 ull(KeyBlock(b->key)));
        if (b->dirty.load()) {
            result = FlushBlock(b, nullptr);
            if (result != api::OK) {
                // Nothing can keep the data of a block that leaves the cache; say so.
                (void)API_ERR_FMT(m_log, result, "Can't flush block 0x%llx for device 0x%x",
                                  ull(KeyBlock(b->key)), unsigned(KeyDevice(b->key)));
                CCacheDevice* dev = AcquireDevice(KeyDevice(b->key));
                DropDirty(dev, b);
                if (dev) ReleaseDevice(dev);
            } else {
                CM_PRINT(api::LOG_D1, 8, "CCacheManager::DeleteBlockFromCache: Block 0x%llx flushed",
                         ull(KeyBlock(b->key)));
            }
        }
    }
    if (destroy) {
        CM_PRINT(api::LOG_D3, 12,
                 "Destroy CDiskBlock: p = 0x%p, BlockId=0x%llx, ReffCnt = %d, bDirty = %d, bInited = %d, bMetaData = %d",
                 static_cast<void*>(b), ull(b->key), int(b->useCount.load()), int(b->dirty.load()), int(b->inIndex),
                 int(b->metadata));
        m_mm->Free(b->data);
        b->~CDiskBlock();
        m_mm->Free(b);
        CM_PRINT(api::LOG_D3, 12, "Destroy is ok");
        ++m_destroyed;
    } else {
        b->inIndex = 0;
        ++m_deleted;
    }
    return result;
}

// ---- dirty state ----

void CCacheManager::MarkDirty(CCacheDevice* device, CDiskBlock* b, uint32_t offset, uint32_t length) {
    m_dirtyMutex->Lock();
    if (!b->dirty.load()) {
        BlockList& l = ListOf(b->metadata);
        l.mutex->Lock();
        DirtyLinkFront(l, b);
        ++l.dirtyCount;
        l.mutex->Unlock();
        ++device->m_dirtyBlocks;
        b->dirty = 1;
        b->dirtyOff = offset;
        b->dirtyLen = length;
        m_data.mutex->Lock();
        const bool wake = m_data.dirtyCount > DirtyThreshold();
        m_data.mutex->Unlock();
        if (wake && m_tasks) m_tasks->Wake();
    } else if (b->dirtyLen == 0) {
        b->dirtyOff = offset;
        b->dirtyLen = length;
    } else {
        const uint32_t start = b->dirtyOff < offset ? b->dirtyOff : offset;
        const uint32_t end = uint32_t(Max(uint64_t(b->dirtyOff) + b->dirtyLen, uint64_t(offset) + length));
        b->dirtyOff = start;
        b->dirtyLen = end - start;
    }
    m_dirtyMutex->Unlock();
}

void CCacheManager::TakeDirtyRange(CCacheDevice* device, CDiskBlock* b, uint32_t* offset, uint32_t* length) {
    m_dirtyMutex->Lock();
    *offset = b->dirtyOff;
    *length = b->dirtyLen;
    if (b->dirty.load()) {
        if (b->inDirty) {
            BlockList& l = ListOf(b->metadata);
            l.mutex->Lock();
            DirtyUnlink(l, b);
            --l.dirtyCount;
            l.mutex->Unlock();
        }
        if (device) --device->m_dirtyBlocks;
        b->dirtyOff = b->dirtyLen = 0;
        b->dirty = 0;
    }
    m_dirtyMutex->Unlock();
}

void CCacheManager::DropDirty(CCacheDevice* device, CDiskBlock* b) {
    uint32_t off = 0, len = 0;
    TakeDirtyRange(device, b, &off, &len);
}

// ---- write-back ----

api::status_t CCacheManager::FlushBlock(CDiskBlock* b, uint8_t* scratch) {
    b->Latch();
    if (!b->dirty.load()) {
        b->Unlatch();
        return api::OK;
    }
    const uint8_t id = KeyDevice(b->key);
    CCacheDevice* dev = AcquireDevice(id);
    if (!dev) {
        b->Unlatch();
        return API_ERR(m_log, api::ERR_CACHE_NODEVICE);
    }
    if (dev->IsReadOnly()) {
        ReleaseDevice(dev);
        b->Unlatch();
        return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    }
    dev->m_writesInFlight.fetch_add(1, std::memory_order_acq_rel);
    const uint64_t blockNo = KeyBlock(b->key);
    const uint64_t base = blockNo << m_blockShift;
    CM_PRINT(api::LOG_D2, 10, "Flush block 0x%llx", ull(blockNo));

    m_dirtyMutex->Lock();
    const bool endsAtBlockEnd = uint64_t(b->dirtyOff) + b->dirtyLen >= m_blockSize;
    m_dirtyMutex->Unlock();

    api::status_t st = api::OK;
    uint32_t off0 = 0, len0 = 0;
    uint64_t written = 1;
    if (!scratch || !endsAtBlockEnd || dev->GetDirtyBlockCount() == 1) {
        TakeDirtyRange(dev, b, &off0, &len0);
        if (len0) {
            const uint64_t pos = base + off0;
            st = dev->WriteBytesToDisk(&pos, b->data + off0, len0);
            // The data stays in the block and dirty, to be written again later.
            if (st != api::OK) MarkDirty(dev, b, off0, len0);
        }
        b->Unlatch();
    } else {
        // Gather the dirty blocks that follow, each dirty from its start, into
        // one write of at most FLUSH_SCRATCH_SIZE bytes. Every block of the run
        // stays latched until the write is done, so no other write-back of it
        // can overtake this one.
        CBlockArray followers(m_mm);
        m_lock.LockShared();
        TakeDirtyRange(dev, b, &off0, &len0);
        uint64_t gathered = len0;
        uint32_t lastLen = len0;
        uint32_t lastEnd = off0 + len0;
        uint64_t key = b->key;
        while (lastEnd == m_blockSize) {
            CDiskBlock* s = IndexSuccessor(key);
            if (!s || s->key != key + 1 || KeyDevice(s->key) != id || s->useCount.load() != 0) break;
            m_dirtyMutex->Lock();
            const bool fits = s->dirty.load() && s->dirtyOff == 0 && gathered + s->dirtyLen <= FLUSH_SCRATCH_SIZE;
            m_dirtyMutex->Unlock();
            if (!fits) break;
            m_useMutex->Lock();
            const bool ranked = s->inRank != 0;
            m_useMutex->Unlock();
            if (!ranked)
                CM_PRINT(api::LOG_W, 0, "Assert: Block 0x%llx not exists in RankList, ReffCnt = 0x%x", ull(s->key),
                         unsigned(s->useCount.load()));
            UseBlock(s);
            s->Latch();
            uint32_t so = 0, sl = 0;
            m_dirtyMutex->Lock();
            const bool still = s->dirty.load() && s->dirtyOff == 0 && gathered + s->dirtyLen <= FLUSH_SCRATCH_SIZE;
            m_dirtyMutex->Unlock();
            if (!still || !followers.Add(s)) {
                // Another write-back took it first.
                s->Unlatch();
                ReleaseUse(s, false, nullptr);
                break;
            }
            TakeDirtyRange(dev, s, &so, &sl);
            std::memcpy(scratch + gathered, s->data, sl);
            gathered += sl;
            lastLen = sl;
            lastEnd = sl;
            key = s->key;
        }
        m_lock.UnlockShared();

        const uint64_t pos = base + off0;
        if (followers.Count() == 0) {
            st = dev->WriteBytesToDisk(&pos, b->data + off0, len0);
        } else {
            std::memcpy(scratch, b->data + off0, len0);
            st = dev->WriteBytesToDisk(&pos, scratch, gathered);
        }
        if (st != api::OK) {
            MarkDirty(dev, b, off0, len0);
            for (uint64_t i = 0; i < followers.Count(); ++i) {
                const bool last = i + 1 == followers.Count();
                MarkDirty(dev, followers[i], 0, last ? lastLen : m_blockSize);
            }
        }
        written += followers.Count();
        for (uint64_t i = 0; i < followers.Count(); ++i) followers[i]->Unlatch();
        b->Unlatch();
        for (uint64_t i = 0; i < followers.Count(); ++i) {
            const api::status_t rs = ReturnBlock(followers[i], false);
            if (rs != api::OK && st == api::OK) st = rs;
        }
    }
    dev->m_writesInFlight.fetch_sub(1, std::memory_order_acq_rel);
    ReleaseDevice(dev);
    if (st == api::OK) m_blocksFlushed += written;
    ++m_flushCalls;
    return st;
}

api::status_t CCacheManager::RemoveBlock(CDiskBlock* b) {
    if (!b) return API_ERR(m_log, api::ERR_INVALIDARG);
    for (;;) {
        // Data written into the block meanwhile reaches the medium before the
        // block leaves the index.
        if (b->dirty.load()) {
            const api::status_t st = FlushBlock(b, nullptr);
            if (st != api::OK) return st;
        }
        m_lock.LockExclusive();
        if (!b->inIndex) {
            m_lock.UnlockExclusive();
            break;
        }
        if (b->useCount.load() > 1) {
            m_lock.UnlockExclusive();
            return api::ERR_CACHE_BLOCKINUSE;
        }
        if (b->dirty.load()) {
            m_lock.UnlockExclusive();
            continue;
        }
        IndexRemove(b);
        m_lock.UnlockExclusive();
        break;
    }
    return DeleteBlockFromCache(b, false);
}

api::status_t CCacheManager::FlushAll(CCacheDevice* device, uint64_t first, uint64_t count, bool writeBack,
                                      bool close, uint32_t* busy) {
    if (busy) *busy = 0;
    if (!writeBack && !close) return api::OK;
    api::CMemBlock scratch(m_mm);
    if (writeBack && device->GetDirtyBlockCount() > 1 && !scratch.Alloc(FLUSH_SCRATCH_SIZE))
        return API_ERR(m_log, api::ERR_NOMEMORY);
    if (first >= BLOCK_NUMBER_LIMIT || count == 0) return api::OK;
    const uint64_t end = first + Min(count, BLOCK_NUMBER_LIMIT - first);
    const uint8_t id = device->GetId();
    const uint64_t endKey = MakeKey(id, 0) + end;

    auto lock = [&] { close ? m_lock.LockExclusive() : m_lock.LockShared(); };
    auto unlock = [&] { close ? m_lock.UnlockExclusive() : m_lock.UnlockShared(); };

    api::status_t result = api::OK;
    lock();
    CDiskBlock* b = IndexFirstFrom(MakeKey(id, first));
    while (b && b->key < endKey) {
        const uint64_t key = b->key;
        UseBlock(b);
        unlock();
        if (writeBack && b->dirty.load()) {
            ++m_flushCallsFlushAll;
            const api::status_t st = FlushBlock(b, scratch.Get());
            if (st != api::OK) {
                if (!close) {
                    const api::status_t rs = ReturnBlock(b, false);
                    return rs != api::OK ? API_ERR(m_log, rs) : st;
                }
                // Closing: the device goes away, so its data goes too; the
                // failure is what the caller gets.
                (void)API_ERR_FMT(m_log, st, "Can't flush block 0x%llx for device 0x%x", ull(KeyBlock(key)),
                                  unsigned(id));
                if (result == api::OK) result = st;
                DropDirty(device, b);
            }
        }
        if (close) {
            if (!writeBack) DropDirty(device, b);
            api::status_t st = RemoveBlock(b);
            if (st != api::OK && st != api::ERR_CACHE_BLOCKINUSE) {
                if (result == api::OK) result = st;
                DropDirty(device, b);
                st = RemoveBlock(b);
            }
            if (st == api::ERR_CACHE_BLOCKINUSE) {
                CM_PRINT(api::LOG_W, 0, "Can't delete block %llx from cache because it is used", ull(key));
                if (busy) ++*busy;
            } else if (st != api::OK && result == api::OK) {
                result = st;
            }
        }
        const api::status_t rs = ReturnBlock(b, false);
        if (rs != api::OK && result == api::OK) result = API_ERR(m_log, rs);
        lock();
        b = IndexSuccessor(key);
    }
    unlock();
    return result;
}

api::status_t CCacheManager::Flush(CCacheDevice* device, bool close) {
    if (!device) return API_ERR(m_log, api::ERR_INVALIDARG);
    // A block the flush thread is writing back is clean already; its data is on
    // the medium only once that write is done.
    auto waitForWrites = [&] {
        while (device->m_writesInFlight.load(std::memory_order_acquire) != 0) (void)m_threads->Sleep(1);
    };
    const uint64_t dirty = device->GetDirtyBlockCount();
    if (dirty == 0 && !close) {
        waitForWrites();
        return api::OK;
    }
    CM_PRINT(api::LOG_T, 6, "Flush deviceId=0x%x: %d dirty blocks, bClose = %d", unsigned(device->GetId()),
             int(dirty), close ? 1 : 0);
    if (!close) {
        const uint64_t n = (device->GetSize() + m_blockSize - 1) >> m_blockShift;
        const api::status_t st = FlushAll(device, 0, n, true, false, nullptr);
        waitForWrites();
        return st;
    }
    // Every block of a closing device leaves the cache, whatever its number:
    // its id may soon name another device. Blocks that another thread holds
    // for a moment are taken on the next round.
    api::status_t result = api::OK;
    for (;;) {
        uint32_t busy = 0;
        const api::status_t st =
            FlushAll(device, 0, BLOCK_NUMBER_LIMIT, device->GetDirtyBlockCount() != 0, true, &busy);
        if (st != api::OK && result == api::OK) result = st;
        if (busy == 0) break;
        (void)m_threads->Sleep(1);
    }
    return result;
}

api::status_t CCacheManager::CloseBlocks(CCacheDevice* device, const uint64_t* firstBlock,
                                         const uint64_t* blockCount) {
    if (!device || !firstBlock || !blockCount) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t first = *firstBlock, count = *blockCount;
    CM_PRINT(api::LOG_T, 6, "Close blocks: StartBlock = %llx, BlocksCount = %llx", ull(first), ull(count));
    const uint64_t maxBlock = ~0ull >> m_blockShift;
    const uint64_t offset = first > maxBlock ? ~0ull : first << m_blockShift;
    const uint64_t length = count > maxBlock ? ~0ull : count << m_blockShift;
    const api::status_t st = m_tasks->CancelRange(device, offset, length);
    if (st != api::OK) return API_ERR(m_log, st);
    return FlushAll(device, first, count, false, true, nullptr);
}

api::status_t CCacheManager::Truncate(CCacheDevice* device, uint64_t oldSize, uint64_t newSize) {
    if (!device) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (newSize >= oldSize) return api::OK;
    const uint64_t first = (newSize >> m_blockShift) + ((newSize & (m_blockSize - 1)) != 0);
    const uint64_t end = (oldSize >> m_blockShift) + ((oldSize & (m_blockSize - 1)) != 0);
    // Prefetches of the cut range, the partial block's included, end first.
    api::status_t st = m_tasks->CancelRange(device, newSize, oldSize - newSize);
    if (st != api::OK) return API_ERR(m_log, st);
    if (end > first) {
        const uint64_t count = end - first;
        st = CloseBlocks(device, &first, &count);
        if (st != api::OK) return st;
        // A block another thread held for a moment (a write-back) stayed; it
        // would come back with the old bytes once the file grows again.
        for (;;) {
            uint32_t busy = 0;
            st = FlushAll(device, first, count, false, true, &busy);
            if (st != api::OK) return st;
            if (busy == 0) break;
            (void)m_threads->Sleep(1);
        }
    }
    const uint32_t keep = uint32_t(newSize & (m_blockSize - 1));
    if (keep == 0) return api::OK;

    // The block that now holds the end keeps only the bytes before it.
    m_lock.LockShared();
    CDiskBlock* b = IndexFind(MakeKey(device->GetId(), newSize >> m_blockShift));
    if (b) UseBlock(b);
    m_lock.UnlockShared();
    if (!b) return api::OK;
    b->Latch();
    const uint32_t v = b->validOff, e = v + b->validSize;
    if (e > keep) {
        b->validOff = v < keep ? v : 0;
        b->validSize = v < keep ? keep - v : 0;
    }
    bool clean = false;
    m_dirtyMutex->Lock();
    if (b->dirty.load() && b->dirtyLen != 0 && b->dirtyOff + b->dirtyLen > keep) {
        if (b->dirtyOff >= keep)
            clean = true;
        else
            b->dirtyLen = keep - b->dirtyOff;
    }
    m_dirtyMutex->Unlock();
    if (clean) DropDirty(device, b);
    b->Unlatch();
    const api::status_t rs = ReturnBlock(b, true);
    return rs != api::OK ? API_ERR(m_log, rs) : api::OK;
}

api::status_t CCacheManager::BackgroundFlush(TaskRecord* task) {
    if (!task) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::CMemBlock scratch(m_mm);
    api::status_t result = api::OK;
    m_lock.LockShared();
    bool locked = true;
    for (;;) {
        m_data.mutex->Lock();
        CDiskBlock* b = m_data.dirtyCount > DirtyThreshold() ? m_data.dirtyBack : nullptr;
        m_data.mutex->Unlock();
        if (!b) break;
        const uint8_t id = KeyDevice(b->key);
        UseBlock(b);
        m_lock.UnlockShared();
        locked = false;
        // The pass names its device before it looks whether the device is
        // closing, so a closing device either sees it and waits, or is seen.
        m_tasks->SetFlushDevice(task, id);
        CCacheDevice* dev = AcquireDevice(id);
        if (!dev) {
            ReleaseUse(b, false, nullptr);
            result = API_ERR(m_log, api::ERR_CACHE_NODEVICE);
            break;
        }
        if (dev->IsInactive()) {
            ReleaseDevice(dev);
            ReleaseUse(b, false, nullptr);
            break;
        }
        if (b->useCount.load() >= 2) {
            CM_PRINT(api::LOG_D1, 8, "No flush block 0x%llx in fone regime because it is used in other thread",
                     ull(KeyBlock(b->key)));
            ReleaseDevice(dev);
            const api::status_t rs = ReturnBlock(b, false);
            if (rs != api::OK) result = API_ERR(m_log, rs);
            break;
        }
        if (!scratch && !scratch.Alloc(FLUSH_SCRATCH_SIZE)) {
            ReleaseDevice(dev);
            (void)ReturnBlock(b, false);
            result = API_ERR(m_log, api::ERR_NOMEMORY);
            break;
        }
        ++m_flushCallsBackground;
        const api::status_t st = FlushBlock(b, scratch.Get());
        ReleaseDevice(dev);
        if (st != api::OK) {
            result = API_ERR_FMT(m_log, st, "Error while flushing block 0x%llx for device 0x%x",
                                 ull(KeyBlock(b->key)), unsigned(id));
            (void)ReturnBlock(b, false);
            break;
        }
        const api::status_t rs = ReturnBlock(b, false);
        if (rs != api::OK) {
            result = API_ERR(m_log, rs);
            break;
        }
        m_lock.LockShared();
        locked = true;
    }
    if (locked) m_lock.UnlockShared();
    m_tasks->SetFlushDevice(task, NO_DEVICE_ID);
    return result;
}

// ---- reads ----

api::status_t CCacheManager::FillGap(CCacheDevice* device, CDiskBlock* b, uint32_t off, uint32_t len) {
    const uint64_t pos = (KeyBlock(b->key) << m_blockShift) + off;
    return device->ReadBytesFromDisk(&pos, b->data + off, len);
}

api::status_t CCacheManager::FillForRead(CCacheDevice* device, CDiskBlock* b, uint32_t blockBytes, bool first,
                                         bool last, uint32_t firstOffset, uint32_t lastEnd) {
    if (b->validSize == 0) b->validOff = 0;
    uint32_t v = b->validOff;
    const uint32_t e = v + b->validSize;
    if (v == 0 && e == blockBytes) return api::OK;
    if (v > 0 && (!first || firstOffset < v)) {
        const api::status_t st = FillGap(device, b, 0, v);
        if (st != api::OK) return st;
        b->validOff = 0;
        b->validSize = e;
        v = 0;
    }
    if (e < blockBytes && (!last || e < lastEnd)) {
        const api::status_t st = FillGap(device, b, e, blockBytes - e);
        if (st != api::OK) return st;
        b->validSize = blockBytes - v;
    }
    return api::OK;
}

api::status_t CCacheManager::ReadRun(CCacheDevice* device, CDiskBlock* head, uint64_t block, uint64_t run,
                                     bool metadata, bool prefetch, uint8_t* buffer, uint64_t length,
                                     uint64_t* copied, uint32_t startOffset, api::CMemBlock* scratch) {
    // Every block of the run is taken before the medium is read: a block in
    // hand cannot leave the index, so its write-backs and other changes are
    // kept in its valid range, which the run's data never overwrites.
    CBlockArray blocks(m_mm);
    (void)blocks.Add(head);
    for (uint64_t j = 1; j < run; ++j) {
        CDiskBlock* b = nullptr;
        bool added = false;
        api::status_t st = GetCacheBlock(device, block + j, metadata, &b, &added);
        if (st == api::OK && !blocks.Add(b)) {
            (void)ReturnBlock(b, true);
            st = API_ERR(m_log, api::ERR_NOMEMORY);
        }
        if (st != api::OK) {
            const api::status_t rs = ReturnBlocks(blocks, 0, true);
            return rs != api::OK ? API_ERR(m_log, rs) : st;
        }
    }

    const uint64_t size = device->GetSize();
    const uint64_t runOff = block << m_blockShift;
    const uint64_t runSpan = run << m_blockShift;
    const uint64_t runBytes = Min(runSpan, size - runOff);
    const bool inPlace = length - *copied >= runSpan;
    // In place, a block's medium data already sits where the caller wants it
    // only when the request starts on the run's first byte.
    const bool aligned = inPlace && (*copied != 0 || startOffset == 0);
    uint8_t* target = buffer + *copied;
    if (!inPlace) {
        if (scratch->Size() < runSpan && !scratch->Alloc(runSpan)) {
            const api::status_t rs = ReturnBlocks(blocks, 0, true);
            return API_ERR(m_log, rs != api::OK ? rs : api::ERR_NOMEMORY);
        }
        target = scratch->Get();
    }

    // Writes past the cache that start or run while the run is read may miss
    // its blocks; then the run's data is not trusted and each block reads its
    // gaps again under its latch.
    const uint32_t started = device->m_directStarted.load(std::memory_order_seq_cst);
    const uint32_t finished = device->m_directFinished.load(std::memory_order_seq_cst);
    const uint64_t pos = runOff;
    api::status_t st = device->ReadBytesFromDisk(&pos, target, runBytes);
    for (uint64_t j = 0; j < run && st == api::OK; ++j) {
        CDiskBlock* b = blocks[j];
        const uint32_t bb = uint32_t(Min(m_blockSize, size - (runOff + (j << m_blockShift))));
        const uint8_t* src = target + (j << m_blockShift);
        b->Latch();
        const bool prior = b->validSize != 0;
        bool fresh = true;
        if (!(b->validOff == 0 && b->validSize == bb)) {
            fresh = device->m_directStarted.load(std::memory_order_seq_cst) == started && started == finished;
            if (fresh) {
                if (!prior) {
                    std::memcpy(b->data, src, bb);
                } else {
                    const uint32_t v = b->validOff, e = v + b->validSize;
                    std::memcpy(b->data, src, v);
                    std::memcpy(b->data + e, src + e, bb - e);
                }
                b->validOff = 0;
                b->validSize = bb;
            } else {
                st = FillForRead(device, b, bb, false, false, 0, 0);
            }
        }
        if (st == api::OK && !prefetch) {
            const uint32_t s = *copied == 0 ? startOffset : 0;
            const uint64_t cnt = Min(bb - s, length - *copied);
            if (!aligned || prior || !fresh) std::memcpy(buffer + *copied, b->data + s, cnt);
            *copied += cnt;
        }
        b->Unlatch();
    }
    const api::status_t rs = ReturnBlocks(blocks, 0, true);
    if (st != api::OK) return rs != api::OK ? API_ERR(m_log, rs) : st;
    return rs;
}

api::status_t CCacheManager::PinCachedBlocks(CCacheDevice* device, uint64_t offset, uint64_t length,
                                             CBlockArray* pins) {
    const uint8_t id = device->GetId();
    const uint64_t firstKey = MakeKey(id, offset >> m_blockShift);
    const uint64_t lastKey = MakeKey(id, (offset + length - 1) >> m_blockShift);
    m_lock.LockShared();
    for (CDiskBlock* b = IndexFirstFrom(firstKey); b && b->key <= lastKey; b = IndexSuccessor(b->key)) {
        UseBlock(b);
        if (!pins->Add(b)) {
            ReleaseUse(b, true, nullptr);
            m_lock.UnlockShared();
            (void)ReturnBlocks(*pins, 0, true);
            return API_ERR(m_log, api::ERR_NOMEMORY);
        }
    }
    m_lock.UnlockShared();
    return api::OK;
}

void CCacheManager::SyncOneBlock(CDiskBlock* b, uint8_t* buffer, uint64_t offset, uint64_t length, int direction) {
    const uint64_t blockOff = KeyBlock(b->key) << m_blockShift;
    const uint64_t vStart = blockOff + b->validOff;
    const uint64_t vEnd = vStart + b->validSize;
    const uint64_t s = Max(offset, vStart);
    const uint64_t e = Min(offset + length, vEnd);
    if (s >= e) return;
    if (direction == 0) {
        std::memcpy(buffer + (s - offset), b->data + (s - blockOff), e - s);
    } else {
        std::memcpy(b->data + (s - blockOff), buffer + (s - offset), e - s);
    }
}

api::status_t CCacheManager::DirectRead(CCacheDevice* device, uint64_t offset, uint64_t length, uint8_t* buffer) {
    // Blocks cached now are held over the medium read; their data may be newer
    // than the medium's and replaces it.
    CBlockArray pins(m_mm);
    api::status_t st = PinCachedBlocks(device, offset, length, &pins);
    if (st != api::OK) return st;
    const uint64_t pos = offset;
    st = device->ReadBytesFromDisk(&pos, buffer, length);
    if (st == api::OK) SyncCachedBlocks(pins, buffer, offset, length, 0);
    const api::status_t rs = ReturnBlocks(pins, 0, true);
    if (st != api::OK) return rs != api::OK ? API_ERR(m_log, rs) : API_ERR(m_log, st);
    return rs;
}

void CCacheManager::SyncCachedBlocks(const CBlockArray& pins, uint8_t* buffer, uint64_t offset, uint64_t length,
                                     int direction) {
    for (uint64_t i = 0; i < pins.Count(); ++i) {
        CDiskBlock* b = pins[i];
        if (direction == 0) b->Latch();
        SyncOneBlock(b, buffer, offset, length, direction);
        if (direction == 0) b->Unlatch();
    }
}

api::status_t CCacheManager::DirectWrite(CCacheDevice* device, uint64_t offset, uint64_t length,
                                         const uint8_t* buffer) {
    auto* src = const_cast<uint8_t*>(buffer);
    device->m_directStarted.fetch_add(1, std::memory_order_seq_cst);
    // Blocks cached now stay latched from before the medium write until they
    // hold the new data, so no write-back of older data can land after it.
    CBlockArray pins(m_mm);
    api::status_t st = PinCachedBlocks(device, offset, length, &pins);
    if (st == api::OK) {
        for (uint64_t i = 0; i < pins.Count(); ++i) pins[i]->Latch();
        const uint64_t pos = offset;
        st = device->WriteBytesToDisk(&pos, buffer, length);
        if (st == api::OK) {
            for (uint64_t i = 0; i < pins.Count(); ++i) {
                CDiskBlock* b = pins[i];
                const uint64_t blockOff = KeyBlock(b->key) << m_blockShift;
                // A block wholly rewritten on the medium is clean.
                if (b->validOff == 0 && b->validSize == m_blockSize && offset <= blockOff &&
                    offset + length >= blockOff + m_blockSize)
                    DropDirty(device, b);
                SyncOneBlock(b, src, offset, length, 1);
            }
        }
        for (uint64_t i = 0; i < pins.Count(); ++i) pins[i]->Unlatch();

        if (st == api::OK) {
            // Blocks that entered the cache after the first look may hold the
            // older data; they get the new data too (and keep any dirty state).
            const uint8_t id = device->GetId();
            const uint64_t lastKey = MakeKey(id, (offset + length - 1) >> m_blockShift);
            uint64_t j = 0;
            m_lock.LockShared();
            for (CDiskBlock* b = IndexFirstFrom(MakeKey(id, offset >> m_blockShift)); b && b->key <= lastKey;) {
                while (j < pins.Count() && pins[j]->key < b->key) ++j;
                const uint64_t key = b->key;
                if (j < pins.Count() && pins[j] == b) {
                    b = IndexSuccessor(key);
                    continue;
                }
                UseBlock(b);
                m_lock.UnlockShared();
                b->Latch();
                SyncOneBlock(b, src, offset, length, 1);
                b->Unlatch();
                const api::status_t rs = ReturnBlock(b, true);
                if (rs != api::OK && st == api::OK) st = API_ERR(m_log, rs);
                m_lock.LockShared();
                b = IndexSuccessor(key);
            }
            m_lock.UnlockShared();
        }
    }
    device->m_directFinished.fetch_add(1, std::memory_order_seq_cst);
    const api::status_t rs = ReturnBlocks(pins, 0, true);
    if (st != api::OK) return API_ERR(m_log, st);
    return rs;
}

api::status_t CCacheManager::Read(CCacheDevice* device, const uint64_t* offset, uint64_t length, bool metadata,
                                  bool prefetch, void* buffer) {
    if (length == 0) return api::OK;
    if (!device || !buffer || !offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t off = *offset;
    const uint64_t size = device->GetSize();
    if (off > size || length > size - off) {
        if (prefetch) return api::OK;
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    metadata = MetadataForced(metadata);
    CM_PRINT(api::LOG_D1, 8, "CCacheManager::%s: DeviceId=0x%x Offset=0x%llx Bytes=0x%x m=%d",
             prefetch ? "Prefetch" : "Read", unsigned(device->GetId()), ull(off), unsigned(length), metadata ? 1 : 0);
    if (!prefetch) {
        ++device->m_cacheReads;
        device->m_cacheBytesRead += length;
        const api::status_t st = m_tasks->CancelRange(device, off, length);
        if (st != api::OK) return API_ERR(m_log, st);
    } else {
        ++device->m_prefetches;
        device->m_bytesPrefetched += length;
    }

    BlockList& list = ListOf(metadata);
    const uint32_t inOff = uint32_t(off & (m_blockSize - 1));
    const uint64_t first = off >> m_blockShift;
    const uint64_t n = (inOff + length + m_blockSize - 1) >> m_blockShift;
    const uint32_t lastEnd = uint32_t(((off + length - 1) & (m_blockSize - 1)) + 1);
    auto* out = static_cast<uint8_t*>(buffer);
    if (n > list.limit.load()) {
        if (prefetch) return api::OK;
        return DirectRead(device, off, length, out);
    }

    api::CMemBlock scratch(m_mm);
    uint64_t copied = 0;
    for (uint64_t i = 0; i < n;) {
        const uint64_t blockNo = first + i;
        CDiskBlock* b = nullptr;
        bool added = false;
        api::status_t st = GetCacheBlock(device, blockNo, metadata, &b, &added);
        if (st != api::OK) return st;
        // A run of blocks nobody has cached is read with one medium read, into
        // the caller's buffer when it takes whole blocks; so is one block the
        // caller takes whole.
        const bool whole = !prefetch && (copied != 0 || inOff == 0) && length - copied >= m_blockSize;
        if (added && (n - i > 1 || whole)) {
            uint64_t run = 1;
            if (n - i > 1) {
                m_lock.LockShared();
                CDiskBlock* next = IndexSuccessor(b->key);
                run = next && KeyDevice(next->key) == device->GetId() ? Min(n - i, KeyBlock(next->key) - blockNo)
                                                                       : n - i;
                m_lock.UnlockShared();
            }
            if (run > 1 || whole) {
                st = ReadRun(device, b, blockNo, run, metadata, prefetch, out, length, &copied, inOff, &scratch);
                if (st != api::OK) return st;
                i += run;
                continue;
            }
        }
        const uint32_t bb = uint32_t(BlockBytes(size, blockNo));
        b->Latch();
        st = FillForRead(device, b, bb, i == 0, i == n - 1, inOff, lastEnd);
        if (st == api::OK && !prefetch) {
            const uint32_t s = copied == 0 ? inOff : 0;
            const uint64_t cnt = Min(bb - s, length - copied);
            std::memcpy(out + copied, b->data + s, cnt);
            copied += cnt;
        }
        b->Unlatch();
        const api::status_t rs = ReturnBlock(b, true);
        if (rs != api::OK) return API_ERR(m_log, rs);
        if (st != api::OK) return API_ERR(m_log, st);
        ++i;
    }
    if (!prefetch) ReadAhead(device, off, length, metadata);
    return api::OK;
}

void CCacheManager::ReadAhead(CCacheDevice* device, uint64_t offset, uint64_t length, bool metadata) {
    // A read that starts where the device's previous one ended continues a
    // sequential stream. The prefetch thread reads ahead of it in pieces of
    // its own size, kept one to two pieces ahead, so the stream finds its
    // blocks cached, read from the medium with fewer, larger reads while the
    // caller copies.
    const uint64_t end = offset + length;
    if (device->m_streamEnd.exchange(end, std::memory_order_relaxed) != offset) {
        device->m_aheadEnd.store(0, std::memory_order_relaxed);
        return;
    }
    const uint64_t limit = ListOf(metadata).limit.load();
    const uint64_t listBytes = limit > (~0ull >> m_blockShift) ? ~0ull : limit << m_blockShift;
    // A small cache would lose its other blocks to the read-ahead.
    const uint64_t window = Min(Max(FLUSH_SCRATCH_SIZE, m_blockSize), listBytes / 8);
    if (window < 2ull * m_blockSize) return;
    uint64_t ahead = device->m_aheadEnd.load(std::memory_order_relaxed);
    if (ahead < end) ahead = end;
    const uint64_t size = device->GetSize();
    if (ahead - end >= window || ahead >= size) return;
    const uint64_t len = Min(window, size - ahead);
    if (m_tasks->AddRequest(device, ahead, len, metadata ? 1 : 0) == api::OK)
        device->m_aheadEnd.store(ahead + len, std::memory_order_relaxed);
}

// ---- writes ----

api::status_t CCacheManager::WritePart(CCacheDevice* device, CDiskBlock* b, uint32_t inOff, uint32_t len,
                                       uint32_t blockBytes, const uint8_t* src, bool dirty, const char* tag) {
    const ValidExtent x = ExtendValidRange(b->validOff, b->validSize, inOff, len, blockBytes);
    if (x.readLen) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
        CM_PRINT(api::LOG_D3, 12, "%s: Block=0x% llx, WrOff=0x%x, WrSize=0x%x, ReadOff=0x%x, ReadSize=0x%x", tag,
                 ull(KeyBlock(b->key)), inOff, len, x.readOff, x.readLen);
#pragma GCC diagnostic pop
        const api::status_t st = FillGap(device, b, x.readOff, x.readLen);
        if (st != api::OK) return st;
    }
    b->validOff = x.validOff;
    b->validSize = x.validSize;
    if (src)
        std::memcpy(b->data + inOff, src, len);
    else
        std::memset(b->data + inOff, 0, len);
    if (dirty) MarkDirty(device, b, inOff, len);
    return api::OK;
}

api::status_t CCacheManager::SyncWrite(CCacheDevice* device, uint64_t offset, uint64_t length, bool metadata,
                                       const uint8_t* buffer) {
    // Every block of the request is taken and latched before the medium
    // write, so nothing can fill or write back any of them in between.
    const uint32_t inOff = uint32_t(offset & (m_blockSize - 1));
    const uint64_t first = offset >> m_blockShift;
    const uint64_t n = (inOff + length + m_blockSize - 1) >> m_blockShift;
    const uint64_t size = device->GetSize();
    CBlockArray blocks(m_mm);
    for (uint64_t i = 0; i < n; ++i) {
        CDiskBlock* b = nullptr;
        bool added = false;
        api::status_t st = GetCacheBlock(device, first + i, metadata, &b, &added);
        if (st == api::OK && !blocks.Add(b)) {
            (void)ReturnBlock(b, true);
            st = API_ERR(m_log, api::ERR_NOMEMORY);
        }
        if (st != api::OK) {
            (void)ReturnBlocks(blocks, 0, true);
            return st;
        }
    }
    for (uint64_t i = 0; i < n; ++i) blocks[i]->Latch();
    const uint64_t pos = offset;
    api::status_t st = device->WriteBytesToDisk(&pos, buffer, length);
    uint64_t left = length;
    const uint8_t* src = buffer;
    for (uint64_t i = 0; i < n && st == api::OK; ++i) {
        CDiskBlock* b = blocks[i];
        const uint32_t bb = uint32_t(BlockBytes(size, first + i));
        const uint32_t at = i == 0 ? inOff : 0;
        const uint32_t part = uint32_t(Min(m_blockSize - at, left));
        if (at == 0 && part == m_blockSize) {
            std::memcpy(b->data, src, part);
            b->validOff = 0;
            b->validSize = m_blockSize;
            DropDirty(device, b);
        } else {
            st = WritePart(device, b, at, part, bb, src, false, i == 0 ? "p1" : "p2");
        }
        src += part;
        left -= part;
    }
    for (uint64_t i = 0; i < n; ++i) blocks[i]->Unlatch();
    const api::status_t rs = ReturnBlocks(blocks, 0, true);
    if (st != api::OK) return API_ERR(m_log, st);
    return rs != api::OK ? API_ERR(m_log, rs) : api::OK;
}

api::status_t CCacheManager::Write(CCacheDevice* device, const uint64_t* offset, uint64_t length, bool metadata,
                                   const void* buffer, bool synchronous) {
    if (length == 0) return api::OK;
    if (!device || !offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (device->IsReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    const uint64_t off = *offset;
    const uint64_t size = device->GetSize();
    // Blocks past the device's end have no block bytes to hold the data.
    if (off > size || length > size - off) return API_ERR(m_log, api::ERR_INVALIDARG);
    metadata = MetadataForced(metadata);
    CM_PRINT(api::LOG_D1, 8, "CCacheManager::%s: DeviceId=0x%x Offset=0x%llx Bytes=0x%x m=%d sync=%d",
             buffer ? "Write" : "Zero", unsigned(device->GetId()), ull(off), unsigned(length), metadata ? 1 : 0,
             synchronous ? 1 : 0);
    ++device->m_cacheWrites;
    device->m_cacheBytesWritten += length;
    api::status_t st = m_tasks->CancelRange(device, off, length);
    if (st != api::OK) return API_ERR(m_log, st);

    const uint32_t inOff = uint32_t(off & (m_blockSize - 1));
    const uint64_t first = off >> m_blockShift;
    const uint64_t n = (inOff + length + m_blockSize - 1) >> m_blockShift;
    if (first >= BLOCK_NUMBER_LIMIT || n >= BLOCK_NUMBER_LIMIT - first) return API_ERR(m_log, api::ERR_INVALIDARG);
    const auto* src = static_cast<const uint8_t*>(buffer);
    if (src && n > ListOf(metadata).limit.load()) return DirectWrite(device, off, length, src);
    if (synchronous) {
        if (!src) return API_ERR(m_log, api::ERR_NOTSUPPORTED);
        return SyncWrite(device, off, length, metadata, src);
    }

    uint64_t left = length;
    uint64_t blockNo = first;
    uint32_t at = inOff;
    while (left) {
        const uint32_t part = uint32_t(Min(m_blockSize - at, left));
        CDiskBlock* b = nullptr;
        bool added = false;
        st = GetCacheBlock(device, blockNo, metadata, &b, &added);
        if (st != api::OK) return st;
        b->Latch();
        if (at == 0 && part == m_blockSize) {
            if (src)
                std::memcpy(b->data, src, part);
            else
                std::memset(b->data, 0, part);
            b->validOff = 0;
            b->validSize = m_blockSize;
            MarkDirty(device, b, 0, part);
        } else {
            st = WritePart(device, b, at, part, uint32_t(BlockBytes(size, blockNo)), src, true,
                           at != 0 ? "p1" : "p2");
        }
        b->Unlatch();
        const api::status_t rs = ReturnBlock(b, true);
        if (rs != api::OK) return API_ERR(m_log, rs);
        if (st != api::OK) return API_ERR(m_log, st);
        if (src) src += part;
        left -= part;
        ++blockNo;
        at = 0;
    }
    return api::OK;
}

} // namespace cachemgm
