// The cache manager: block lists, the index and replacement.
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

// ---- lists and index ----

void CCacheManager::RankUnlink(BlockList& l, CDiskBlock* b) {
    // Caller holds l.mutex and adjusts rankCount. b must really be linked in l: an unlinked block
    // has two null neighbours, so both ends of the list would be set to null and its other blocks
    // lost.
    if (b->rankPrev) b->rankPrev->rankNext = b->rankNext; else l.rankFront = b->rankNext;
    if (b->rankNext) b->rankNext->rankPrev = b->rankPrev; else l.rankBack = b->rankPrev;
    b->rankPrev = b->rankNext = nullptr;
    b->inRank = 0;
}

// The front holds the blocks to keep longest, and DisplaceBlock takes its victim from the back. b
// must be unlinked, and the caller holds l.mutex and raises rankCount itself.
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

// The dirty list has its own links, so a block can be ranked and dirty at once. The caller adjusts
// dirtyCount, which lets ReleaseUse move a block to the front without touching the count.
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

// The tree mutex covers only the search. What keeps the returned block alive is m_lock, which the
// caller must hold until it has taken a use.
CDiskBlock* CCacheManager::IndexFind(uint64_t key) {
    m_treeMutex->Lock();
    CDiskBlock* b = m_index.Find(key);
    m_treeMutex->Unlock();
    return b;
}

CDiskBlock* CCacheManager::IndexFirstFrom(uint64_t key) {
    m_treeMutex->Lock();
    // Successor looks strictly above its argument, so starting one lower includes key itself: for
    // key 5 it asks for the successor of 4. Key 0 has nothing below it, and 0 - 1 would wrap to
    // the largest key.
    CDiskBlock* b = key == 0 ? m_index.Leftmost() : m_index.Successor(key - 1);
    m_treeMutex->Unlock();
    return b;
}

// Takes a key rather than a block, so a walk can go on after its block was returned and perhaps
// destroyed, as DirectWrite does.
CDiskBlock* CCacheManager::IndexSuccessor(uint64_t key) {
    m_treeMutex->Lock();
    CDiskBlock* b = m_index.Successor(key);
    m_treeMutex->Unlock();
    return b;
}

// Removal goes by key, not by pointer, so b must be the block the index holds under that key.
// Caller holds m_lock exclusively.
void CCacheManager::IndexRemove(CDiskBlock* b) {
    m_treeMutex->Lock();
    (void)m_index.Remove(b->key);
    m_treeMutex->Unlock();
    b->inIndex = 0;
}

// ---- lookup and replacement ----

CDiskBlock* CCacheManager::NewBlock(uint64_t key, api::status_t* status) {
    // The new block belongs to no list and is not indexed. The key serves only the error message
    // here; ResetBlock assigns it later.
    void* p = m_mm->Alloc(sizeof(CDiskBlock), api::MEM_ZERO);
    if (!p) {
        *status = API_ERR(m_log, api::ERR_NOMEMORY);
        return nullptr;
    }
    auto* b = ::new (p) CDiskBlock{};
    b->mm = m_mm;
    // The data is left unzeroed: with validSize 0 none of it counts as content until a read or
    // write fills it.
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

// Gives a detached block a new identity. The data buffer keeps its old bytes, but an empty valid
// range makes FillForRead fetch what it needs. The use count and list links are not touched, so b
// must be unused and unlinked.
void CCacheManager::ResetBlock(CDiskBlock* b, uint64_t key, bool metadata) {
    b->key = key;
    b->validOff = b->validSize = 0;
    b->dirtyOff = b->dirtyLen = 0;
    b->dirty = 0;
    b->inIndex = 0;
    b->metadata = metadata ? 1 : 0;
}

// Puts an unused, unindexed block at the back of its list, where GetCacheBlock looks for a spare
// before it displaces or allocates anything.
void CCacheManager::ParkBlock(CDiskBlock* b) {
    m_useMutex->Lock();
    BlockList& l = ListOf(b->metadata);
    l.mutex->Lock();
    RankLink(l, b, false);
    ++l.rankCount;
    l.mutex->Unlock();
    m_useMutex->Unlock();
}

// Takes a use and pulls the block out of the ranking, so it cannot be chosen as a victim. The
// caller holds m_lock, shared or exclusive, so the block cannot be displaced before the count
// rises.
void CCacheManager::UseBlock(CDiskBlock* b) {
    m_useMutex->Lock();
    const uint32_t prev = b->useCount.fetch_add(1);
    BlockList& l = ListOf(b->metadata);
    l.mutex->Lock();
    // inUseCount counts blocks, not uses: a block taken by three threads adds one to it.
    if (prev == 0) ++l.inUseCount;
    if (b->inRank) {
        RankUnlink(l, b);
        --l.rankCount;
    }
    l.mutex->Unlock();
    m_useMutex->Unlock();
    ++m_used;
}

// The block must be in use, hence out of the ranking, so only the in-use count and the dirty entry
// move between the lists.
void CCacheManager::ChangeKind(CDiskBlock* b, bool metadata) {
    // Other methods pick the list from b->metadata under m_useMutex or m_dirtyMutex, so both are
    // held while it changes. The list mutexes are taken data first whatever the direction, so two
    // opposite changes cannot deadlock.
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

// Returns the block for this key with one use taken, which the caller gives back with ReturnBlock.
// When added is true the block is empty and the caller has to fill it.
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

    // Finding the block and taking a use happen in one locked section, so DisplaceBlock cannot
    // remove it in between.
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

    // On a miss the slow work, a write-back or an allocation, runs without m_lock. DisplaceBlock
    // takes that lock itself, so it must not be held here.
    if (!b) {
        if (!spare) {
            list.mutex->Lock();
            // With no idle block there is nothing to displace. A new block is then allocated even
            // if the list grows past its limit, and ReturnBlock trims it later.
            const bool full = list.rankCount + list.inUseCount + 1 >= list.Room() && list.rankCount != 0;
            list.mutex->Unlock();
            if (full) {
                const api::status_t st = DisplaceBlock(list, false, &spare);
                if (st != api::OK) {
                    // An error can still come with a block that has already left the index;
                    // parking it keeps its memory for the next miss.
                    if (spare) {
                        ResetBlock(spare, key, metadata);
                        ParkBlock(spare);
                    }
                    return API_ERR(m_log, st);
                }
            }
            // Displacing may succeed without yielding a block, when the victim was taken during
            // its write-back.
            if (!spare) {
                api::status_t st = api::OK;
                spare = NewBlock(key, &st);
                if (!spare) return st;
            }
        }
        // The key has to be set before the insert, since the index orders blocks by it.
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
            // The spare never reached the index, so it can be parked for reuse like any dropped
            // block.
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

// Gives back one use and tells whether the block's list is now over its limit. It trims nothing
// itself, so it also serves callers that hold m_lock, which DisplaceBlock would need exclusively.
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
        // Released before m_useMutex is taken: ChangeKind locks m_useMutex first and then
        // m_dirtyMutex, so nesting them the other way round could deadlock.
        m_dirtyMutex->Unlock();
    }
    ++m_returned;
    m_useMutex->Lock();
    BlockList& l = ListOf(b->metadata);
    l.mutex->Lock();
    if (b->useCount.fetch_sub(1) == 1) {
        // Only the last use puts the block back in the ranking. A clean block returned with keep
        // false goes to the back as the next victim; a dirty one goes to the front regardless, as
        // evicting it costs a write.
        const bool front = keep || b->dirty.load();
        RankLink(l, b, front);
        ++l.rankCount;
        --l.inUseCount;
    }
    // Once the mutexes are released another thread may displace and destroy b, so nothing after
    // that reads it. The list is handed out for the same reason.
    const bool over = l.Over();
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
        const bool over = l.Over();
        l.mutex->Unlock();
        if (!over) return api::OK;
        // With destroy set, the pointer that comes back is already freed; it may only be compared
        // with null. Null means no idle block was left or the victim was taken meanwhile, and the
        // loop stops instead of spinning.
        CDiskBlock* b = nullptr;
        const api::status_t st = DisplaceBlock(l, true, &b);
        if (st != api::OK) return st;
        if (!b) return api::OK;
    }
}

// Goes on after a failure so that no block keeps its use, and reports the first error.
api::status_t CCacheManager::ReturnBlocks(const CBlockArray& blocks, uint64_t from, bool keep) {
    api::status_t result = api::OK;
    for (uint64_t i = from; i < blocks.Count(); ++i) {
        const api::status_t st = ReturnBlock(blocks[i], keep);
        if (st != api::OK && result == api::OK) result = st;
    }
    return result;
}

// Takes the block at the back of the ranking out of the cache, and either destroys it or hands it
// over detached for reuse. OK with a null block means there was no victim. The caller must not
// hold m_lock.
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
        // when the write fails it stays cached and dirty. The idle dirty blocks
        // that follow it go in the same write: a writer that outruns the flush
        // thread would otherwise send the medium one block per eviction. They
        // come back clean, at the back of their list, as the next victims.
        UseBlock(b);
        // The use taken above holds the block in place, so lookups can go on during the write.
        m_lock.UnlockExclusive();
        CM_PRINT(api::LOG_D1, 8, "CCacheManager::DeleteBlockFromCache: Wait while block 0x%llx flushed",
                 ull(KeyBlock(b->key)));
        uint32_t scratchBytes = 0;
        uint8_t* scratch = MayGather(b) ? TakeScratch(list, &scratchBytes) : nullptr;
        uint64_t written = 0;
        const api::status_t st = FlushBlock(b, scratch, false, &written, scratchBytes);
        GiveScratch(scratch, scratchBytes, list);
        if (written) {
            ++m_evictionWrites;
            m_evictionBlocks += written;
        }
        if (st != api::OK) {
            (void)API_ERR_FMT(m_log, st, "Can't flush block 0x%llx for device 0x%x", ull(KeyBlock(b->key)),
                              unsigned(KeyDevice(b->key)));
            // If the block is still dirty, ReleaseUse puts it at the front despite keep being
            // false, so the next eviction tries another idle block first.
            ReleaseUse(b, false, nullptr);
            return st;
        }
        CM_PRINT(api::LOG_D1, 8, "CCacheManager::DeleteBlockFromCache: Block 0x%llx flushed", ull(KeyBlock(b->key)));
        m_lock.LockExclusive();
        // A count of 1 is this method's own use. A higher count means another thread holds the
        // block, and a dirty block was written to after the flush; removing it would lose that
        // data.
        if (b->useCount.load() != 1 || b->dirty.load()) {
            // Somebody took it meanwhile: it stays, another victim serves next time.
            m_lock.UnlockExclusive();
            ReleaseUse(b, false, nullptr);
            return api::OK;
        }
        IndexRemove(b);
        m_useMutex->Lock();
        // The use is dropped by hand because ReleaseUse would link the block back into the
        // ranking.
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
        // A parked spare can carry the key of a block that is in the index. If two threads miss
        // block 7, the loser's spare is parked with that same key, and removing by key would drop
        // the winner's block.
        if (b->inIndex) IndexRemove(b);
        m_lock.UnlockExclusive();
        if (b->useCount.load() != 0)
            CM_PRINT(api::LOG_W, 0, "Assert: Block 0x%llx not empty, RefCnt = 0x%x", ull(b->key),
                     unsigned(b->useCount.load()));
    }
    *out = b;
    return DeleteBlockFromCache(b, destroy);
}

bool CCacheManager::MayGather(CDiskBlock* b) {
    // Only a block dirty up to its end can take followers, and only when the
    // device has other dirty blocks; the write-back checks again under the latch.
    m_dirtyMutex->Lock();
    // The dirty range must reach the block's last byte to join the next block's data: in a block
    // of 65536 bytes, offset 4096 with length 61440 does, length 61439 does not.
    const bool toEnd = b->dirty.load() && uint64_t(b->dirtyOff) + b->dirtyLen >= m_blockSize;
    m_dirtyMutex->Unlock();
    if (!toEnd) return false;
    CCacheDevice* dev = AcquireDevice(KeyDevice(b->key));
    if (!dev) return false;
    // The block itself counts as one, so followers need a count above 1.
    const bool others = dev->GetDirtyBlockCount() > 1;
    ReleaseDevice(dev);
    return others;
}

// The buffer's size is rounded up to whole blocks and may take at most a quarter of the list's
// limit: one that fills 16 blocks needs a limit of at least 64.
bool CCacheManager::AffordsScratch(const BlockList& list) const {
    const uint64_t cost = (FLUSH_SCRATCH_SIZE + m_blockSize - 1) >> m_blockShift;
    return list.limit.load() >= 4 * cost;
}

// Lends the spare buffer if there is one, otherwise allocates. The caller passes the same size
// back to GiveScratch, which tells by it whether the buffer can become the spare.
uint8_t* CCacheManager::TakeScratch(const BlockList& list, uint32_t* bytes) {
    *bytes = FLUSH_SCRATCH_SIZE;
    m_scratchMutex->Lock();
    uint8_t* s = m_spareScratch;
    if (s) {
        m_spareScratch = nullptr;
        m_lentScratch = s;
    }
    m_scratchMutex->Unlock();
    if (s) return s;
    if (!AffordsScratch(list)) {
        const uint64_t listBytes = list.limit.load() << m_blockShift;
        // A list of one block or less has no followers to gather, and a small list gets a buffer
        // no larger than itself.
        if (listBytes <= m_blockSize) return nullptr;
        if (listBytes < FLUSH_SCRATCH_SIZE) *bytes = uint32_t(listBytes);
    }
    // Without one the eviction writes its block alone.
    return static_cast<uint8_t*>(m_mm->Alloc(*bytes, 0));
}

void CCacheManager::GiveScratch(uint8_t* s, uint32_t bytes, BlockList& list) {
    if (!s) return;
    // A smaller one is the eviction's own.
    if (bytes != FLUSH_SCRATCH_SIZE) {
        m_mm->Free(s);
        return;
    }
    const uint64_t cost = (FLUSH_SCRATCH_SIZE + m_blockSize - 1) >> m_blockShift;
    auto affords = [&](const BlockList& l) { return AffordsScratch(l); };
    m_scratchMutex->Lock();
    bool keep = false;
    // The lent buffer becomes the spare again only while the list charged for it can still afford
    // it. Any other full-sized buffer becomes the spare only if no spare, loan or charge exists,
    // so at most one is kept.
    if (s == m_lentScratch) {
        m_lentScratch = nullptr;
        keep = m_scratchList && affords(*m_scratchList);
    } else if (!m_spareScratch && !m_lentScratch && !m_scratchList && affords(list)) {
        keep = true;
        m_scratchList = &list;
        list.mutex->Lock();
        list.reserved = cost;
        list.mutex->Unlock();
    }
    if (keep) {
        m_spareScratch = s;
        s = nullptr;
    } else {
        FreeScratchReserve();
    }
    m_scratchMutex->Unlock();
    if (s) m_mm->Free(s);
}

// A buffer on loan is left to its eviction, and its charge stays until GiveScratch decides about
// it.
void CCacheManager::DropSpareScratch() {
    m_scratchMutex->Lock();
    uint8_t* s = m_spareScratch;
    m_spareScratch = nullptr;
    FreeScratchReserve();
    m_scratchMutex->Unlock();
    if (s) m_mm->Free(s);
}

// Caller holds m_scratchMutex. The charge is lifted only when neither a spare nor a lent buffer
// remains.
void CCacheManager::FreeScratchReserve() {
    if (m_spareScratch || m_lentScratch || !m_scratchList) return;
    m_scratchList->mutex->Lock();
    m_scratchList->reserved = 0;
    m_scratchList->mutex->Unlock();
    m_scratchList = nullptr;
}

// The block must already be out of the index and the ranking. A failed flush is reported, yet the
// block is still destroyed or detached, so the caller must not expect it to remain cached.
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
        // Undoes NewBlock: the data goes first, while b can still be read, then the destructor is
        // called explicitly because the block was built by placement new in memory from m_mm.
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

} // namespace cachemgm
