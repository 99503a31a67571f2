// The cache manager: dirty state and write-back.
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

api::status_t CCacheManager::FlushBlock(CDiskBlock* b, uint8_t* scratch, bool trim, uint64_t* writtenOut,
                                        uint32_t scratchBytes) {
    if (writtenOut) *writtenOut = 0;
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
        // one write of at most scratchBytes bytes. Every block of the run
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
            const bool fits = s->dirty.load() && s->dirtyOff == 0 && gathered + s->dirtyLen <= scratchBytes;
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
            const bool still = s->dirty.load() && s->dirtyOff == 0 && gathered + s->dirtyLen <= scratchBytes;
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
            for (uint64_t i = 0; i < followers.Count(); ++i) {
                const bool last = i + 1 == followers.Count();
                MarkDirty(dev, followers[i], 0, last ? lastLen : m_blockSize);
            }
            // The fault may lie in a neighbour's range: this block alone is
            // tried again, so one bad spot does not fail every write-back
            // that gathers it.
            if (followers.Count() != 0) st = dev->WriteBytesToDisk(&pos, b->data + off0, len0);
            if (st != api::OK) MarkDirty(dev, b, off0, len0);
        } else {
            written += followers.Count();
        }
        for (uint64_t i = 0; i < followers.Count(); ++i) followers[i]->Unlatch();
        b->Unlatch();
        for (uint64_t i = 0; i < followers.Count(); ++i) {
            if (!trim) {
                ReleaseUse(followers[i], false, nullptr);
                continue;
            }
            const api::status_t rs = ReturnBlock(followers[i], false);
            if (rs != api::OK && st == api::OK) st = rs;
        }
    }
    dev->m_writesInFlight.fetch_sub(1, std::memory_order_acq_rel);
    ReleaseDevice(dev);
    if (st == api::OK) m_blocksFlushed += written;
    if (st == api::OK && writtenOut) *writtenOut = written;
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
    // A block another thread holds for a moment (a write-back gathering it)
    // is taken on the next round: left cached it would keep the old bytes.
    for (;;) {
        uint32_t busy = 0;
        const api::status_t fs = FlushAll(device, first, count, false, true, &busy);
        if (fs != api::OK) return fs;
        if (busy == 0) return api::OK;
        (void)m_threads->Sleep(1);
    }
}

api::status_t CCacheManager::DiscardBlocks(CCacheDevice* device, const uint64_t* firstBlock,
                                           const uint64_t* blockCount, const uint64_t* offset,
                                           const uint64_t* length, uint32_t flags) {
    if (!device || !firstBlock || !blockCount || !offset || !length) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t first = *firstBlock;
    const uint64_t count = first >= BLOCK_NUMBER_LIMIT ? 0 : Min(*blockCount, BLOCK_NUMBER_LIMIT - first);
    // A block only partly inside the range keeps its bytes outside it: it is
    // cut, not dropped, so none of its old bytes inside the range is read or
    // written back after the medium's discard.
    struct Edge {
        uint64_t block;
        uint32_t cutOff, cutEnd;
    };
    Edge edges[2];
    int edgeCount = 0;
    const uint64_t off = *offset;
    const uint64_t end = *length > ~0ull - off ? ~0ull : off + *length;
    const uint64_t size = device->GetSize();
    const uint64_t mask = m_blockSize - 1;
    if (off < size && off < end && (off & mask) != 0) {
        const uint64_t base = off & ~mask;
        edges[edgeCount++] = {off >> m_blockShift, uint32_t(off - base),
                              uint32_t(Min(uint64_t(m_blockSize), end - base))};
    }
    if (off < end && end < size && (end & mask) != 0 && (edgeCount == 0 || edges[0].block != end >> m_blockShift))
        edges[edgeCount++] = {end >> m_blockShift, 0, uint32_t(end & mask)};
    // A block the caller drops whole is no edge.
    int kept = 0;
    for (int i = 0; i < edgeCount; ++i)
        if (edges[i].block < first || edges[i].block - first >= count) edges[kept++] = edges[i];
    edgeCount = kept;
    auto edgeOf = [&](const CDiskBlock* b) -> const Edge* {
        for (int i = 0; i < edgeCount; ++i)
            if (KeyBlock(b->key) == edges[i].block) return &edges[i];
        return nullptr;
    };
    // The edges below the whole blocks (before) or above them (!before). An
    // edge nobody has cached enters the cache empty: a reader that would
    // fill it from the medium before the discard lands waits for its latch
    // instead, and then reads what the medium holds after it. It goes to the
    // data list unless that one may hold nothing; with both lists at no
    // blocks no read can cache it, and there is nothing to hold.
    const bool edgeMeta = m_data.limit.load() == 0;
    const bool edgeCacheable = !edgeMeta || m_meta.limit.load() != 0;
    auto pinEdges = [&](bool before, CBlockArray* held) {
        for (int i = 0; i < edgeCount; ++i) {
            if ((edges[i].block < first) != before) continue;
            const uint64_t had = held->Count();
            api::status_t st = PinCachedBlocks(device, edges[i].block << m_blockShift, 1, held);
            if (st != api::OK) return st;
            if (held->Count() != had || !edgeCacheable) continue;
            CDiskBlock* b = nullptr;
            bool added = false;
            st = GetCacheBlock(device, edges[i].block, edgeMeta, &b, &added);
            if (st == api::OK && !held->Add(b)) {
                (void)ReturnBlock(b, false);
                st = API_ERR(m_log, api::ERR_NOMEMORY);
            }
            if (st != api::OK) {
                (void)ReturnBlocks(*held, 0, true);
                return st;
            }
        }
        return api::OK;
    };
    // Blocks whose bytes lie past 2^64 hold nothing.
    const uint64_t maxBlock = ~0ull >> m_blockShift;
    const uint64_t pinned = first >= maxBlock ? 0 : Min(count, maxBlock - first);
    const uint64_t byteOff = first << m_blockShift, byteLen = pinned << m_blockShift;
    // To a run read that touches it the discard is a write past the cache: a
    // run whose medium read it may have preceded or overlapped reads its
    // blocks' gaps again under their latches, after the discard. The range
    // kept covers the bytes discarded and the blocks dropped.
    {
        const uint64_t number = device->m_discardStarted.fetch_add(1, std::memory_order_seq_cst);
        uint64_t lo = off, hi = end;
        if (pinned != 0) {
            lo = Min(lo, byteOff);
            hi = Max(hi, byteLen > ~0ull - byteOff ? ~0ull : byteOff + byteLen);
        }
        device->RecordDiscard(number, lo, hi);
    }
    struct Finished {
        CCacheDevice* device;
        void Now() {
            if (device) device->m_discardFinished.fetch_add(1, std::memory_order_seq_cst);
            device = nullptr;
        }
        ~Finished() { Now(); }
    } finished{device};
    if (pinned != 0) {
        const api::status_t cs = m_tasks->CancelRange(device, byteOff, byteLen);
        if (cs != api::OK) return API_ERR(m_log, cs);
    }
    // Held in ascending key order: the head edge, the whole blocks, the tail
    // edge. A failed pin has returned every block pinned before it.
    CBlockArray held(m_mm);
    api::status_t ps = pinEdges(true, &held);
    if (ps == api::OK && pinned != 0) ps = PinCachedBlocks(device, byteOff, byteLen, &held);
    if (ps == api::OK) ps = pinEdges(false, &held);
    if (ps != api::OK) return ps;
    // Latched in ascending key order, so only a write-back of one of these
    // blocks is waited for, and none can start until the block is clean.
    for (uint64_t i = 0; i < held.Count(); ++i) held[i]->Latch();
    api::status_t st = api::OK;
    // An edge block dirty on both sides of its cut could keep only one of
    // them: its dirty bytes reach the medium first.
    for (uint64_t i = 0; i < held.Count() && st == api::OK; ++i) {
        CDiskBlock* b = held[i];
        const Edge* e = edgeOf(b);
        if (!e) continue;
        m_dirtyMutex->Lock();
        const bool split = b->dirty.load() && b->dirtyLen != 0 && b->dirtyOff < e->cutOff &&
                           b->dirtyOff + b->dirtyLen > e->cutEnd;
        m_dirtyMutex->Unlock();
        if (!split) continue;
        uint32_t o = 0, l = 0;
        device->m_writesInFlight.fetch_add(1, std::memory_order_acq_rel);
        TakeDirtyRange(device, b, &o, &l);
        const uint64_t pos = (KeyBlock(b->key) << m_blockShift) + o;
        st = device->WriteBytesToDisk(&pos, b->data + o, l);
        if (st != api::OK) MarkDirty(device, b, o, l);
        device->m_writesInFlight.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (st == api::OK) {
        // A gap read that overlaps the medium's discard is read again after it.
        device->m_directWriting.fetch_add(1, std::memory_order_seq_cst);
        st = device->DiscardRaw(offset, length, flags);
        device->m_directWritten.fetch_add(1, std::memory_order_seq_cst);
    }
    for (uint64_t i = 0; i < held.Count(); ++i) {
        CDiskBlock* b = held[i];
        if (st == api::OK) {
            if (const Edge* e = edgeOf(b)) {
                CutBlockRange(device, b, e->cutOff, e->cutEnd);
            } else {
                DropDirty(device, b);
                b->validOff = b->validSize = 0;
            }
        }
        b->Unlatch();
    }
    finished.Now();
    const api::status_t rs = ReturnBlocks(held, 0, st != api::OK);
    if (st != api::OK) return st;
    if (rs != api::OK) return API_ERR(m_log, rs);
    if (count == 0) return api::OK;
    // Out of the index too: blocks read in meanwhile may hold bytes from
    // before the medium's discard.
    return CloseBlocks(device, &first, &count);
}

void CCacheManager::CutBlockRange(CCacheDevice* device, CDiskBlock* b, uint32_t cutOff, uint32_t cutEnd) {
    int side = 0; // -1: the bytes before the cut stay, 1: those after it
    bool clean = false;
    m_dirtyMutex->Lock();
    if (b->dirty.load() && b->dirtyLen != 0) {
        const uint32_t d0 = b->dirtyOff, d1 = d0 + b->dirtyLen;
        if (d0 < cutOff) {
            side = -1;
            b->dirtyLen = (d1 < cutOff ? d1 : cutOff) - d0;
        } else if (d1 > cutEnd) {
            side = 1;
            b->dirtyOff = d0 > cutEnd ? d0 : cutEnd;
            b->dirtyLen = d1 - b->dirtyOff;
        } else {
            clean = true;
        }
    }
    m_dirtyMutex->Unlock();
    if (clean) DropDirty(device, b);
    const uint32_t v0 = b->validOff, v1 = v0 + b->validSize;
    const uint32_t l1 = v1 < cutOff ? v1 : cutOff;
    const uint32_t r0 = v0 > cutEnd ? v0 : cutEnd;
    const uint32_t left = l1 > v0 ? l1 - v0 : 0, right = v1 > r0 ? v1 - r0 : 0;
    if (side == 0) side = left >= right ? -1 : 1;
    if (side < 0) {
        b->validOff = left != 0 ? v0 : 0;
        b->validSize = left;
    } else {
        b->validOff = right != 0 ? r0 : 0;
        b->validSize = right;
    }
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

} // namespace cachemgm
