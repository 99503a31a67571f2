// The cache manager: the read path and read-ahead.
#include "cachemanager/cachemanager.h"
#include <bit>
#include <cstring>
#include <new>
#include <thread>
#include "api/trace.h"
#include "cachedfileio/cachedfileio.h"
#include "cachedrwblock/cachedrwblock.h"
#include "cachemanager/taskmanager.h"
#include "cachemanager/cm_internal.h"

namespace cachemgm {

using cm::Max;
using cm::Min;
using cm::ull;

// ---- reads ----

api::status_t CCacheManager::FillGap(CCacheDevice* device, CDiskBlock* b, uint32_t off, uint32_t len) {
    // Called under the block's latch with the block in the index. A write past
    // the cache whose medium transfer ends before the read starts, or starts
    // after it ends, leaves the gap whole: the write's last step puts its data
    // into the block's valid range under the latch. One that overlaps the read
    // may leave older or torn bytes there, which a write-back of the merged
    // dirty range would put back over the new data: the gap is read again
    // after that transfer has ended. The transfer needs no latch, so waiting
    // for it under the latch cannot stall.
    const uint64_t pos = (KeyBlock(b->key) << m_blockShift) + off;
    for (;;) {
        const uint32_t writing = device->m_directWriting.load(std::memory_order_seq_cst);
        const bool quiet = device->m_directWritten.load(std::memory_order_seq_cst) == writing;
        const api::status_t st = device->ReadBytesFromDisk(&pos, b->data + off, len);
        if (st != api::OK) return st;
        if (quiet && device->m_directWriting.load(std::memory_order_seq_cst) == writing) return api::OK;
        const uint32_t now = device->m_directWriting.load(std::memory_order_seq_cst);
        while (int32_t(device->m_directWritten.load(std::memory_order_seq_cst) - now) < 0) std::this_thread::yield();
    }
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
    // gaps again under its latch. Discards count only where they touch the
    // run; those running when the read starts are not known by range. The
    // finished discards are counted before the started ones, so that equal
    // counts mean none was running in between.
    const uint32_t started = device->m_directStarted.load(std::memory_order_seq_cst);
    const uint32_t finished = device->m_directFinished.load(std::memory_order_seq_cst);
    const uint64_t discardsFinished = device->m_discardFinished.load(std::memory_order_seq_cst);
    uint64_t discardsSeen = device->m_discardStarted.load(std::memory_order_seq_cst);
    bool discarded = discardsFinished != discardsSeen;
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
            if (!discarded) {
                const uint64_t now = device->m_discardStarted.load(std::memory_order_seq_cst);
                discarded = device->DiscardsMayTouch(discardsSeen, now, runOff, runOff + runBytes);
                discardsSeen = now;
            }
            fresh = !discarded && device->m_directStarted.load(std::memory_order_seq_cst) == started &&
                    started == finished;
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
        device->m_directWriting.fetch_add(1, std::memory_order_seq_cst);
        st = device->WriteBytesToDisk(&pos, buffer, length);
        device->m_directWritten.fetch_add(1, std::memory_order_seq_cst);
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

} // namespace cachemgm
