// The restore of deduplicated data: blocks fetched from the store in batches
// through a small cache and written back to the files' clusters through a
// write cache that a worker flushes; NTFS compression units recompressed to
// fit the clusters they own.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "fslib/lznt1.h"
#include "fslib/volume.h"
#include "ite/dedup.h"
#include "ite/protectedrwblock.h"
#include "dedupio.h"

namespace ite {

// ---- restore ----

void DedupPass::FreeRestore(UFileTree* t, DedupState* d) {
    // The buffers depend on the block and cluster size, so SetRestoreParams drops the old ones
    // here before it allocates new ones.
    t->m_mm->Free(d->cache);
    t->m_mm->Free(d->lzWork);
    t->m_mm->Free(d->unit);
    // With the cache pointer null, GetBlockOf refuses requests until new buffers have been set up.
    d->cache = d->lzWork = d->unit = nullptr;
    for (CProtectedRWBlock*& c : d->writeCache) {
        if (c) c->Release();
        c = nullptr;
    }
}

// Prepares the state for one store: checks its block size, then allocates the block cache, the
// LZNT1 workspace and the unit buffer. It may be called again for another store. If an allocation
// fails, the buffers already obtained stay in the state and the next call releases them.
api::status_t DedupPass::SetRestoreParams(UFileTree* t, api::IDedupStore* store) {
    DedupState* d = State(t);
    if (!d) return API_ERR(t->m_log, api::ERR_NOMEMORY);
    d->store = store;
    t->m_dedupStore = store;
    d->marked = d->processed = 0;
    d->blockSize = store->GetBlockSize();
    d->minSize = store->GetMinFileSize(0);
    if (t->m_log)
        t->m_log->Print(api::LOG_I, 4, "DedupParams: bs=0x%x ms=0x%x", static_cast<unsigned>(d->blockSize),
                        static_cast<unsigned>(d->minSize));
    // Offsets inside a block are counted in sectors, so the block size must be a nonzero multiple
    // of the sector size, and at most 0x10000000 bytes. With 512-byte sectors 0x8000 passes and
    // 0x8100 fails, as it leaves half a sector.
    if (d->blockSize == 0 || d->blockSize % t->m_sectorSize || d->blockSize > 0x10000000)
        return API_ERR(t->m_log, api::ERR_INVALIDARG);
    FreeRestore(t, d);
    d->unitBytes = UNIT_CLUSTERS * t->m_clusterSize;
    // RestoreCompressedUnit builds the plain data of a whole unit in m_work, so room for the
    // larger of a block and a unit is asked for.
    api::status_t st = GrowWork(t, std::max<uint64_t>(d->blockSize, d->unitBytes));
    if (st != api::OK) return st;
    uint32_t w1 = 0, w2 = 0;
    // Both compression engines run in the same workspace, one after the other, so it is sized for
    // the hungrier of the two.
    if (VORN::ApiLznt1GetWorkspaceSize(VORN::LZNT1_ENGINE_HASH, &w1) != 0 ||
        VORN::ApiLznt1GetWorkspaceSize(VORN::LZNT1_ENGINE_EXHAUSTIVE, &w2) != 0)
        return API_ERR(t->m_log, api::ERR_INVALIDARG);
    // The block cache, then one zero block after it.
    d->cache = static_cast<uint8_t*>(t->m_mm->Alloc(9 * d->blockSize, api::MEM_ZERO));
    d->lzWork = static_cast<uint8_t*>(t->m_mm->Alloc(std::max(w1, w2) + 1, 0));
    d->unit = static_cast<uint8_t*>(t->m_mm->Alloc(d->unitBytes ? d->unitBytes : 1, 0));
    if (!d->cache || !d->lzWork || !d->unit) return API_ERR(t->m_log, api::ERR_NOMEMORY);
    // The new cache holds no blocks yet, so the slots must not keep records of an earlier store.
    std::memset(d->cacheIds, 0, sizeof d->cacheIds);
    return api::OK;
}

// Commits one write cache to the device and empties it for reuse. It runs on the worker's thread
// from WriteProc, or on the caller's from WriteRestoredSectors when there is no worker.
api::status_t DedupPass::SaveCache(UFileTree* t, CProtectedRWBlock* cache) {
    DedupState* d = t->m_dedup;
    const uint64_t t0 = Now(t);
    const api::status_t st = cache->Commit(d->blockSize + CACHE_FLUSH_BYTES, false);
    d->tSave += Now(t) - t0;
    // Cleared even after a failed commit; the failure is carried by the returned status alone, so
    // callers must not drop it.
    cache->GetList().Clear();
    if (st != api::OK) return API_ERR(t->m_log, st);
    return api::OK;
}

// Takes restored sectors into writeCache[0], or writes them straight to the device when there is
// no cache. A count of zero carries no data and forces out what the cache still holds, which
// Restore uses as its last step.
api::status_t DedupPass::WriteRestoredSectors(UFileTree* t, DedupState* d, uint64_t sector, const uint8_t* data,
                                              uint64_t count) {
    CProtectedRWBlock* cache = d->writeCache[0];
    const uint64_t ss = t->m_sectorSize;
    if (count) {
        const uint64_t offset = sector * ss, t0 = Now(t);
        const api::status_t st = cache ? cache->WriteBytes(&offset, data, count * ss, 0)
                                       : t->m_current->WriteBytes(&offset, data, count * ss, 0);
        (cache ? d->tCache : d->tWrite) += Now(t) - t0;
        if (st != api::OK) return API_ERR(t->m_log, st);
    }
    if (!cache) return api::OK;
    // Below the threshold the data just stays in the cache. A zero count skips this test, so even
    // a small remainder is written.
    if (count && cache->GetList().GetUsedSize(false) < CACHE_FLUSH_BYTES) return api::OK;
    if (d->worker.thread && d->writeCache[1] && d->worker.state.load() != 0) {
        // HandOver waits until the worker has finished its previous cache, so writeCache[1] is
        // empty again when the swap makes it the one to fill.
        const api::status_t st = HandOver(d, cache);
        if (st != api::OK) return API_ERR(t->m_log, st);
        // From here the worker owns the full cache in slot 1 and this thread fills slot 0; without
        // the swap both would touch the same cache.
        std::swap(d->writeCache[0], d->writeCache[1]);
        return api::OK;
    }
    // A worker that ended with an error leaves its thread pointer set. Its error is returned here
    // instead of going on with writes after a lost batch.
    if (d->worker.thread && d->worker.error != api::OK) return d->worker.error;
    return SaveCache(t, cache);
}

// Collects up to eight upcoming records from the restore list and fetches them with one store call
// into the cache slots. The position in restoreEntry, restoreRecord and restoreIndex outlives the
// call, so the next batch starts where this one stopped, even in the middle of a file.
api::status_t DedupPass::PrefetchDedupBlocks(UFileTree* t, DedupState* d) {
    if (!d->restoreEntry)
        return API_ERR_FMT(t->m_log, api::ERR_INVALIDARG, "ERROR PrefetchDedupBlocks pBlock=%p pFLink=%p",
                           static_cast<void*>(d->restoreRecord), static_cast<void*>(nullptr));
    api::DedupBlockRecord got[8];
    uint32_t n = 0;
    const api::DedupBlockRecord slot0 = d->cacheIds[0];
    bool fresh = false; // just stepped into a new FATR_BLOCKID record
    while (n < 8 && d->restoreEntry) {
        AttrRecord* r = d->restoreRecord;
        // The record is used up or absent: go on to the file's next one, else to the next file. A
        // file without block records leaves `next` null, and the following turn steps past it.
        if (!r || d->restoreIndex >= BlockIdCount(r)) {
            AttrRecord* next = r ? NextBlockIds(r) : nullptr;
            if (!next) {
                d->restoreEntry = d->restoreEntry->next;
                next = d->restoreEntry ? d->restoreEntry->blockIds : nullptr;
            }
            d->restoreRecord = next;
            d->restoreIndex = 0;
            fresh = true;
            continue;
        }
        const api::DedupBlockRecord rec = BlockIdAt(r, d->restoreIndex++);
        // Records of zero length have no data in the store; RestoreBlock serves them from the zero
        // block.
        if (!api::DedupLength(rec)) continue;
        if (fresh && n < 7) {
            // Repeats of the record just before are fetched once.
            const api::DedupBlockRecord& prev = n ? got[n - 1] : slot0;
            if (std::memcmp(&prev, &rec, sizeof rec) == 0) continue;
        }
        // Reached only when a record is taken. A skipped repeat leaves the flag set, so several
        // repeats in a row are dropped as well.
        fresh = false;
        got[n++] = rec;
    }
    if (!d->restoreEntry) d->restoreRecord = nullptr;
    // Nothing left to fetch is not an error: GetBlock looks in the cache again and then asks for
    // its single block.
    if (!n) return api::OK;
    // Slots past n must not keep their old records, as a batch of three would otherwise leave five
    // claims from the batch before.
    std::memset(d->cacheIds, 0, sizeof d->cacheIds);
    std::memcpy(d->cacheIds, got, n * sizeof got[0]);
    const uint64_t t0 = Now(t);
    // Record i has to land at cache + i * blockSize, since GetBlock's lookup computes the address
    // from the slot number.
    const api::status_t st = d->store->GetBlocks(got, n, d->cache);
    d->tGet += Now(t) - t0;
    if (st != api::OK) {
        // After a failed call the contents of the cache are unknown, so no slot may match a later
        // lookup.
        std::memset(d->cacheIds, 0, sizeof d->cacheIds);
        return API_ERR(t->m_log, st);
    }
    return api::OK;
}

// Points *out at the cached data of one block, fetching it if needed. It tries the slots, then a
// batch (from the restore list during a restore, else from the caller's `following` records), and
// at last the single block. The pointer leads into the shared cache and holds only until a later
// request misses and overwrites it.
api::status_t DedupPass::GetBlock(UFileTree* t, DedupState* d, const api::DedupBlockRecord* rec, const uint8_t** out,
                                  const api::DedupBlockRecord* following, uint32_t n) {
    // Blocks without data have no place in the cache; RestoreBlock filters them out before it
    // calls.
    if (!rec || !api::DedupLength(*rec)) return API_ERR(t->m_log, api::ERR_INVALIDARG);
    // A slot matches when the whole record is equal byte for byte, not just its offset or length.
    auto lookup = [&]() {
        for (uint32_t i = 0; i < 8; ++i)
            if (std::memcmp(&d->cacheIds[i], rec, sizeof *rec) == 0) {
                *out = d->cache + i * d->blockSize;
                return true;
            }
        return false;
    };
    if (lookup()) return api::OK;
    // Let the worker write while the store is asked.
    if (d->worker.thread && d->worker.state.load() == 2 && d->writeCache[1] && d->writeCache[0] &&
        d->writeCache[0]->GetList().GetUsedSize(false) > CACHE_HANDOVER_BYTES) {
        const api::status_t st = HandOver(d, d->writeCache[0]);
        if (st != api::OK) return API_ERR(t->m_log, st);
        // The worker now writes the cache in slot 1, so this thread must continue in the other
        // one.
        std::swap(d->writeCache[0], d->writeCache[1]);
    }
    api::status_t st = api::OK;
    // While a restore runs, its list foretells the blocks to come, so RestoreBlock passes no
    // `following` records of its own.
    if (d->restoreEntry) {
        st = PrefetchDedupBlocks(t, d);
    } else if (following && n) {
        // The cache has eight slots, so a longer array is cut: with n = 20 the first eight records
        // are fetched.
        const uint32_t k = n < 8 ? n : 8;
        std::memset(d->cacheIds, 0, sizeof d->cacheIds);
        std::memcpy(d->cacheIds, following, k * sizeof *following);
        const uint64_t t0 = Now(t);
        st = d->store->GetBlocks(following, k, d->cache);
        d->tGet += Now(t) - t0;
        if (st != api::OK) std::memset(d->cacheIds, 0, sizeof d->cacheIds);
    }
    if (st != api::OK) return API_ERR(t->m_log, st);
    // The batch may not contain the wanted block, for example when the list position is in another
    // file, hence the second lookup and the single fetch after it.
    if (lookup()) return api::OK;
    // The fetch below overwrites slot 0, so its old record must be gone before the call can fail.
    std::memset(d->cacheIds, 0, sizeof d->cacheIds);
    const uint64_t t0 = Now(t);
    st = d->store->GetBlocks(rec, 1, d->cache);
    d->tGet += Now(t) - t0;
    if (st != api::OK) return API_ERR(t->m_log, st);
    // Recorded only after success, so that a later lookup finds the block in slot 0.
    d->cacheIds[0] = *rec;
    *out = d->cache;
    return api::OK;
}

// Delivers `count` sectors of one block, starting `offsetInBlock` sectors into it. With a buffer
// the data is copied there and the device is left alone; without one it goes to deviceSector
// through the write cache. A missing record or one of zero length yields zeros.
api::status_t DedupPass::RestoreBlock(UFileTree* t, DedupState* d, uint64_t deviceSector,
                                      const api::DedupBlockRecord* rec, uint64_t offsetInBlock, uint64_t count,
                                      uint8_t* buffer) {
    const uint64_t ss = t->m_sectorSize;
    // Store calls fill at most the eight slots in front, so this ninth block keeps the zeros it
    // was allocated with.
    const uint8_t* block = d->cache + 8 * d->blockSize; // the zero block
    if (rec && api::DedupLength(*rec)) {
        const api::status_t st = GetBlock(t, d, rec, &block, nullptr, 0);
        if (st != api::OK) return st;
    }
    if (buffer) {
        std::memcpy(buffer, block + offsetInBlock * ss, count * ss);
    } else {
        const api::status_t st = WriteRestoredSectors(t, d, deviceSector, block + offsetInBlock * ss, count);
        if (st != api::OK) return st;
        // Progress is counted here only for direct writes; for buffered data RestoreCompressedUnit
        // counts when it writes the clusters.
        AddProgress(t, count);
    }
    if (Break(t)) return API_ERR(t->m_log, api::ERR_USERBREAK);
    return api::OK;
}

// Cuts a range of file sectors at block boundaries and finds the record for each piece. With 64
// sectors to a block, fileSector 100 and count 100 give pieces of 28, 64 and 8 sectors, the first
// one starting 36 sectors into its block. The record scan begins at `ids` on each call, so ranges
// can be asked for in any order.
api::status_t DedupPass::RestoreRange(UFileTree* t, DedupState* d, uint64_t deviceSector, uint64_t count,
                                      uint64_t fileSector, AttrRecord* ids, uint8_t* buffer) {
    const uint64_t ss = t->m_sectorSize;
    const uint64_t blockSectors = d->blockSize / ss;
    // Record offsets are in units of 512 bytes and are divided down to sectors: with 4096-byte
    // sectors the divisor is 8, and an offset of 128 means sector 16. For sectors below 512 bytes
    // the divisor stays 1, which avoids a division by zero.
    const uint64_t per512 = ss / 512 ? ss / 512 : 1;
    AttrRecord* r = ids;
    uint32_t i = 0;
    auto current = [&](api::DedupBlockRecord* out) {
        // A loop rather than a single step, since a record list may contain entries that hold no
        // block ids.
        while (r && i >= BlockIdCount(r)) {
            r = NextBlockIds(r);
            i = 0;
        }
        if (!r) return false;
        *out = BlockIdAt(r, i);
        return true;
    };
    api::DedupBlockRecord rec{};
    while (count) {
        const uint64_t blockStart = fileSector - fileSector % blockSectors;
        const uint64_t within = fileSector - blockStart;
        const uint64_t n = std::min(count, blockSectors - within);
        bool have = current(&rec);
        // Passes over blocks that lie before the range. This relies on the records being in
        // ascending order of file offset.
        while (have && api::DedupOffset(rec) / per512 < blockStart) {
            ++i;
            have = current(&rec);
        }
        // A block with no record at exactly its start is a gap in the list and is restored as
        // zeros.
        const bool used = have && api::DedupOffset(rec) / per512 == blockStart;
        const api::status_t st = RestoreBlock(t, d, deviceSector, used ? &rec : nullptr, within, n, buffer);
        if (st != api::OK) return st;
        if (used) ++i;
        fileSector += n;
        deviceSector += n;
        count -= n;
        if (buffer) buffer += n * ss;
    }
    return api::OK;
}

// Writes a file that is not compressed back into the clusters its runs name. `done` is the
// position in the file and tells RestoreRange which blocks belong to each run.
api::status_t DedupPass::RestoreFile(UFileTree* t, DedupState* d, DedupEntry* e) {
    const uint64_t spc = t->m_sectorsPerCluster;
    uint64_t done = 0;
    for (const AttrRecord* rec = e->runs; rec && done < e->sectors; rec = NextRunRecord(rec)) {
        uint32_t n = 0;
        const RunEntry* runs = RunsOf(rec, &n);
        for (uint32_t i = 0; i < n && done < e->sectors; ++i) {
            // The last run may reach past the file's sectors: with 8 sectors to a cluster, a run
            // of 4 clusters and 20 sectors to go, 20 are written and not 32.
            const uint64_t count = std::min(uint64_t(runs[i].length) * spc, e->sectors - done);
            // A sparse run owns no clusters, so nothing is written, but it still moves the file
            // position and the progress.
            if (runs[i].first == SPARSE_RUN) {
                AddProgress(t, count);
            } else {
                const uint64_t sector = t->m_cluster0Sector + uint64_t(runs[i].first) * spc;
                const api::status_t st = RestoreRange(t, d, sector, count, done, e->blockIds, nullptr);
                if (st != api::OK) return st;
            }
            done += count;
        }
    }
    return api::OK;
}

// Rebuilds one compression unit: restores its plain data into m_work, brings it into a form that
// fits the clusters in `pieces`, and writes it there. The allocation is not changed, so the result
// must fit into the `a` bytes that the pieces add up to.
api::status_t DedupPass::RestoreCompressedUnit(UFileTree* t, DedupState* d, const RunEntry* pieces, uint32_t count,
                                               uint64_t unitCluster, AttrRecord* ids, uint64_t dataSize) {
    const uint64_t cs = t->m_clusterSize, spc = t->m_sectorsPerCluster, ss = t->m_sectorSize;
    const uint64_t u = d->unitBytes;
    uint64_t a = 0;
    for (uint32_t k = 0; k < count; ++k) a += uint64_t(pieces[k].length) * cs;
    const uint64_t unitStart = unitCluster * cs;
    // Bytes of real file data in the unit. With u = 65536, a unit starting at 131072 and a file of
    // 140000 bytes, m is 8928; a unit wholly past the end gives 0.
    const uint64_t m = dataSize > unitStart ? std::min(u, dataSize - unitStart) : 0;
    uint8_t* plain = t->m_work;
    // The device sector is 0 because it is unused when a buffer is given. The whole unit is
    // restored, not just its first m bytes.
    api::status_t st = RestoreRange(t, d, 0, u / ss, unitCluster * spc, ids, plain);
    if (st != api::OK) return st;
    uint8_t* out = d->unit;
    uint64_t stored = 0;
    // A unit that owns all its clusters is stored plain; ProcessFileBlocks reads it by the same
    // rule.
    if (a >= u) {
        std::memcpy(out, plain, u);
        stored = u;
    } else {
        // Compressed to fit the unit's clusters: the fast engine first, the thorough one when that is too large.
        bool zeros = false, fits = false;
        uint32_t clen = 0;
        for (uint32_t engine : {VORN::LZNT1_ENGINE_HASH, VORN::LZNT1_ENGINE_EXHAUSTIVE}) {
            const int32_t r = VORN::ApiLznt1Compress(nullptr, engine, plain, static_cast<uint32_t>(m), out,
                                                     static_cast<uint32_t>(u), &clen, d->lzWork);
            if (r == VORN::LZNT1_ALL_ZERO) zeros = true;
            else fits = r >= 0 && clen <= a;
            if (zeros || fits) break;
            if (engine == VORN::LZNT1_ENGINE_HASH && m <= a) break; // stored as it is below
        }
        if (zeros) {
            stored = 0;
        } else if (fits) {
            stored = clen;
        } else if (m <= a) {
            std::memcpy(out, plain, m);
            stored = m;
        } else {
            // Nothing of this unit has been written yet, as the writes come after the form is
            // chosen.
            return API_ERR_FMT(t->m_log, api::ERR_MALFORMED, "ERROR compressed size too big data=0x%lx  cmp=0x%lx vs cls=0x%lx",
                               static_cast<unsigned long>(m), static_cast<unsigned long>(clen),
                               static_cast<unsigned long>(a));
        }
    }
    // Clears the rest of the unit buffer, so that the clusters behind the stored bytes get zeros
    // and not data left from the unit before.
    if (stored < u) std::memset(out + stored, 0, u - stored);
    uint64_t at = 0;
    // Spreads the buffer over the pieces in file order. Their lengths add up to at most one unit,
    // so `at` stays inside the buffer.
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t sectors = uint64_t(pieces[k].length) * spc;
        st = WriteRestoredSectors(t, d, t->m_cluster0Sector + uint64_t(pieces[k].first) * spc, out + at, sectors);
        if (st != api::OK) return st;
        at += sectors * ss;
        AddProgress(t, sectors);
        if (Break(t)) return API_ERR(t->m_log, api::ERR_USERBREAK);
    }
    return api::OK;
}

// Regroups the file's runs into compression units and restores each completed one. Taking 16
// clusters to a unit, runs of 10 clusters, 6 sparse and 16 more form a first unit with one piece
// of 10 and a second with one piece of 16. A run crossing a unit boundary is split there.
api::status_t DedupPass::RestoreCompressedFile(UFileTree* t, DedupState* d, DedupEntry* e) {
    const uint64_t spc = t->m_sectorsPerCluster;
    const uint64_t clusters = e->sectors / (spc ? spc : 1);
    // Each piece covers at least one cluster of the unit, so UNIT_CLUSTERS entries are enough.
    RunEntry pieces[UNIT_CLUSTERS];
    uint32_t count = 0;
    uint64_t unitCluster = 0, inUnit = 0, fileCluster = 0;
    for (const AttrRecord* rec = e->runs; rec && fileCluster < clusters; rec = NextRunRecord(rec)) {
        uint32_t n = 0;
        const RunEntry* runs = RunsOf(rec, &n);
        for (uint32_t i = 0; i < n && fileCluster < clusters; ++i) {
            uint64_t left = std::min<uint64_t>(runs[i].length, clusters - fileCluster);
            uint64_t first = runs[i].first;
            while (left) {
                const uint64_t k = std::min<uint64_t>(left, UNIT_CLUSTERS - inUnit);
                // Tests the run itself and not `first`, which moves forward as the run is split
                // over units.
                if (runs[i].first != SPARSE_RUN) {
                    pieces[count++] = {static_cast<uint32_t>(first), static_cast<uint32_t>(k)};
                    first += k;
                }
                inUnit += k;
                left -= k;
                fileCluster += k;
                if (inUnit == UNIT_CLUSTERS) {
                    // Without pieces the unit is all sparse and owns no clusters to write; only
                    // the unit position advances.
                    if (count) {
                        const api::status_t st =
                            RestoreCompressedUnit(t, d, pieces, count, unitCluster, e->blockIds, e->dataSize);
                        if (st != api::OK) return st;
                    }
                    unitCluster += UNIT_CLUSTERS;
                    inUnit = 0;
                    count = 0;
                }
            }
        }
    }
    return api::OK;
}

// Runs the restore over the files matching the mask, zero meaning those marked FST_DEDUPED. It
// needs the buffers from SetRestoreParams. The order matters: collect the list, create the write
// caches and the worker, set the prefetch position, restore file by file, force out the last
// cache, then stop the worker.
api::status_t DedupPass::Restore(UFileTree* t, uint16_t mask) {
    DedupState* d = t->m_dedup;
    api::ILog* log = t->m_log;
    const uint64_t start = Now(t);
    api::status_t st = NewList(t, d);
    if (st != api::OK) return st;
    uint64_t total = 0;
    st = CollectDedupFiles(t, d, &total, mask ? mask : FST_DEDUPED, false);
    if (st != api::OK) return st;
    if (t->m_msg) (void)t->m_msg->SetTotal(0x8000010E, &total, "Restore deduplicated files...");
    if (!t->m_current) return API_ERR(log, api::ERR_INVALIDARG);
    st = CProtectedRWBlock::Create(t->m_mm, log, t->m_current, nullptr, false, &d->writeCache[0]);
    if (st != api::OK) return API_ERR(log, st);
    st = StartWorker(t, d, &DedupPass::WriteProc);
    // The second cache is of use only when a worker can write one while the other is filled. The
    // worker touches no cache before the first HandOver, so it may already be running.
    if (st == api::OK && d->worker.thread)
        st = CProtectedRWBlock::Create(t->m_mm, log, t->m_current, nullptr, false, &d->writeCache[1]);
    // The prefetch walks the same list as the loop below but runs ahead of it, so it keeps its own
    // position.
    d->restoreEntry = d->list->First();
    d->restoreRecord = d->restoreEntry ? d->restoreEntry->blockIds : nullptr;
    d->restoreIndex = 0;
    d->restored = 0;
    d->tGet = d->tWrite = d->tSave = d->tCache = 0;
    for (DedupEntry* e = d->list->First(); st == api::OK && e; e = e->next) {
        FileInfo* fi = e->link->info;
        // A wider mask can collect files that are not deduplicated; they already have their data
        // in place.
        if (!(fi->state & FST_DEDUPED)) continue;
        st = (fi->attributes & FA_COMPRESSED) ? RestoreCompressedFile(t, d, e) : RestoreFile(t, d, e);
        if (st == api::OK) ++d->restored;
    }
    if (st == api::OK) st = WriteRestoredSectors(t, d, 0, nullptr, 0);
    // Also reached after a failure. It waits for the last batch handed over, whose error would
    // otherwise go unnoticed.
    const api::status_t stopped = StopWorker(t, d);
    if (st == api::OK && stopped != api::OK) st = API_ERR(log, stopped);
    if (st == api::OK) {
        SetDedupTime(t, Seconds(t, start));
        if (log) log->Print(api::LOG_I, 4, "DEDUP restored %lu", static_cast<unsigned long>(d->restored));
    }
    if (log) {
        log->Print(api::LOG_I, 4, "PROF: RestoreVolume");
        log->Print(api::LOG_I, 4, "PROF: GetBlocks %llu", static_cast<unsigned long long>(d->tGet));
        log->Print(api::LOG_I, 4, "PROF: rw->WriteBlocks %llu", static_cast<unsigned long long>(d->tWrite));
        log->Print(api::LOG_I, 4, "PROF: SaveBuffer %llu", static_cast<unsigned long long>(d->tSave));
        log->Print(api::LOG_I, 4, "PROF: CacheWriteSectors %llu", static_cast<unsigned long long>(d->tCache));
    }
    // Ends the prefetch from the list; a later GetBlock then batches by the records its caller
    // passes.
    d->restoreEntry = nullptr;
    return st;
}

api::status_t SetRestoreParams(UFileTree* tree, api::IDedupStore* store) {
    if (!tree || !store) return api::ERR_INVALIDARG;
    return DedupPass::SetRestoreParams(tree, store);
}

// Sets the parameters afresh, replacing buffers and caches of an earlier call, and then restores.
api::status_t FBDedupRestoreVolume(UFileTree* tree, api::IDedupStore* store, uint16_t mask) {
    if (!tree || !store) return api::ERR_INVALIDARG;
    if (tree->GetLog()) tree->GetLog()->Print(api::LOG_I, 4, "FBDedupRestoreVolume");
    api::status_t st = DedupPass::SetRestoreParams(tree, store);
    if (st != api::OK) return st;
    return DedupPass::Restore(tree, mask);
}

api::status_t GetBlock(UFileTree* tree, const api::DedupBlockRecord* record, const uint8_t** out, uint32_t n) {
    if (!tree || !out) return api::ERR_INVALIDARG;
    return DedupPass::GetBlockOf(tree, record, out, n);
}

// Passes the record both as the one wanted and as the start of `following`, so `record` should
// point into an array with n entries from there on. Walking that array forward, a miss loads up to
// eight blocks at once.
api::status_t DedupPass::GetBlockOf(UFileTree* tree, const api::DedupBlockRecord* record, const uint8_t** out, uint32_t n) {
    if (!tree->m_dedup || !tree->m_dedup->cache) return api::ERR_INVALIDARG;
    return GetBlock(tree, tree->m_dedup, record, out, record, n);
}

} // namespace ite
