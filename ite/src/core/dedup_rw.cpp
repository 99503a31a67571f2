// The reading side of deduplication: the read-ahead that feeds a pass in the
// order of the files' first clusters (filled by a worker thread while the
// caller cuts blocks), the pass's worker, and the walk over a file's clusters.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "fslib/lznt1.h"
#include "fslib/volume.h"
#include "ite/dedup.h"
#include "ite/protectedrwblock.h"
#include "dedupio.h"

namespace ite {


// Brings file data from the device to a deduplication pass. FillReadAhead walks the runs of the
// listed files and loads them into buffers of sorted extents; ReadFBlocks copies from the current
// buffer and ViewFBlocks points into it, both moving on through NextReadAhead and reading from the
// device what was missed. ProcessFileBlocks uses them to walk one file and passes its blocks to
// BlocksCallback. A worker thread may run ReadProc, which fills a ring of buffers counted by
// `filled` and `consumed`, or WriteProc, which commits caches received through HandOver. The
// buffers move forward only, so files should be processed in list order.
bool DedupPass::Break(UFileTree* t) {
    if (!t->IsBreak()) return false;
    if (t->m_log) t->m_log->Print(api::LOG_E, 0, "IsBreak()");
    return true;
}

void DedupPass::AddProgress(UFileTree* t, uint64_t amount) {
    if (t->m_msg && amount) t->m_msg->AddPos(&amount);
}

// ---- read-ahead ----

void DedupPass::ResetReadPosition(DedupState* d) {
    // FillReadAhead resumes from these fields, so they have to be set before the first fill of a
    // pass.
    d->readEntry = d->list ? d->list->First() : nullptr;
    d->readRecord = d->readEntry ? d->readEntry->runs : nullptr;
    d->readRun = 0;
    // readInRun counts the sectors taken from the current run, readDone those of the whole file,
    // sparse ones included.
    d->readInRun = d->readDone = 0;
}

// Fills one buffer in two steps: it first queues extents from the read position while hinting them
// to the device, then sorts, merges and reads them. The position is kept in the state, so
// consecutive calls continue through the list. At the end of the list the buffer comes back empty
// with OK.
api::status_t DedupPass::FillReadAhead(UFileTree* t, DedupState* d, ReadAhead* r) {
    r->count = 0;
    r->free = r->capacity;
    const uint64_t spc = t->m_sectorsPerCluster, ss = t->m_sectorSize;
    uint64_t queued = 0;
    while (d->readEntry && r->count < ReadAhead::EXTENTS && r->free) {
        DedupEntry* e = d->readEntry;
        uint32_t n = 0;
        const RunEntry* runs = RunsOf(d->readRecord, &n);
        if (d->readRun >= n) {
            const AttrRecord* next = NextRunRecord(d->readRecord);
            // Goes on to the file's next run record only while sectors are missing; otherwise the
            // next file begins with its counters at zero.
            if (next && d->readDone < e->sectors) {
                d->readRecord = const_cast<AttrRecord*>(next);
                d->readRun = 0;
                d->readInRun = 0;
                continue;
            }
            d->readEntry = e->next;
            d->readRecord = d->readEntry ? d->readEntry->runs : nullptr;
            d->readRun = 0;
            d->readInRun = d->readDone = 0;
            continue;
        }
        const RunEntry run = runs[d->readRun];
        const uint64_t runSectors = uint64_t(run.length) * spc;
        // The inner minimums keep both differences from going below zero, which would turn into a
        // huge unsigned count.
        const uint64_t left = std::min(runSectors - std::min(runSectors, d->readInRun),
                                       e->sectors - std::min(e->sectors, d->readDone));
        if (left == 0) {
            // Marking the runs as used up sends the next turn to the branch above, which then
            // moves on to the next file.
            if (d->readDone >= e->sectors) d->readRun = n; // the file is done
            else ++d->readRun;
            d->readInRun = 0;
            continue;
        }
        // Sparse runs take no room in the buffer; only the position moves past them.
        if (run.first == SPARSE_RUN) {
            d->readInRun += left;
            d->readDone += left;
            continue;
        }
        uint64_t take = std::min(left, r->free);
        // A buffer that cannot take the rest of the run ends at a block
        // boundary of the file: a block cut in two by it would be copied.
        if (take < left) {
            const uint64_t spb = d->blockSize / ss;
            // With 64 sectors to a block, a file position of 0 and room for 500 of 1000 sectors,
            // 500 % 64 = 52 is cut off and 448 are taken.
            const uint64_t over = spb ? (d->readDone + take) % spb : 0;
            // When no block boundary lies within the piece, it is left to the next buffer. An
            // empty buffer takes it all the same, since otherwise no progress would be made.
            if (over < take) take -= over;
            else if (r->count) break;
        }
        const uint64_t first = t->m_cluster0Sector + uint64_t(run.first) * spc + d->readInRun;
        r->extents[r->count++] = {first, take, nullptr};
        // This request has no buffer and its result is ignored: it is a hint, and the real read
        // below reports errors.
        const uint64_t offset = first * ss;
        (void)t->m_current->ReadBytes(&offset, nullptr, take * ss, api::RW_FLAG_PREFETCH);
        r->free -= take;
        d->readInRun += take;
        d->readDone += take;
        queued += take;
    }
    // Ascending device order is needed twice: for the merge below and for the binary searches in
    // FindReadAhead and ViewFBlocks.
    std::sort(r->extents, r->extents + r->count,
              [](const ReadAhead::Extent& a, const ReadAhead::Extent& b) { return a.first < b.first; });
    uint32_t merged = 0;
    for (uint32_t i = 0; i < r->count; ++i) {
        ReadAhead::Extent& x = r->extents[i];
        // Extents that touch or overlap become one: {100, 50} and {150, 30} give {100, 80}. A
        // range across the old border can then be viewed in one piece.
        if (merged && r->extents[merged - 1].first + r->extents[merged - 1].count >= x.first) {
            ReadAhead::Extent& m = r->extents[merged - 1];
            // The larger end wins, so an extent lying inside the one before does not shorten it:
            // {100, 50} and {120, 10} stay {100, 50}.
            m.count = std::max(m.first + m.count, x.first + x.count) - m.first;
        } else {
            r->extents[merged++] = x;
        }
    }
    r->count = merged;
    uint8_t* at = r->base;
    for (uint32_t i = 0; i < r->count; ++i) {
        ReadAhead::Extent& x = r->extents[i];
        // Data is packed in extent order. Merging cannot increase the total, so it still fits the
        // capacity checked while queueing.
        x.data = at;
        const uint64_t offset = x.first * ss;
        const api::status_t st = t->m_current->ReadBytes(&offset, at, x.count * ss, 0);
        if (st != api::OK) return API_ERR(t->m_log, st);
        at += x.count * ss;
    }
    // Counts the sectors queued before merging, so overlapping extents count once for each time
    // they were queued.
    AddProgress(t, queued);
    if (Break(t)) return API_ERR(t->m_log, api::ERR_USERBREAK);
    return api::OK;
}

// Copies as much of the range as the buffer holds without a gap from its start. *found tells the
// length of that prefix, and ERR_MOREDATA means that the rest must come from elsewhere.
api::status_t DedupPass::FindReadAhead(const ReadAhead* r, uint64_t sector, uint8_t* buffer, uint64_t count,
                                       uint64_t ss, uint64_t* found) {
    *found = 0;
    // Finds the first extent ending after `sector`; it may also begin after it, which the loop
    // below checks.
    uint32_t lo = 0, hi = r->count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (r->extents[mid].first + r->extents[mid].count <= sector) lo = mid + 1;
        else hi = mid;
    }
    for (uint32_t i = lo; i < r->count && *found < count; ++i) {
        const ReadAhead::Extent& x = r->extents[i];
        const uint64_t want = sector + *found;
        // Stops at the first gap, so that what follows `found` in the buffer is wholly missing and
        // a caller can continue from there.
        if (want < x.first || want >= x.first + x.count) break;
        const uint64_t n = std::min(count - *found, x.first + x.count - want);
        std::memcpy(buffer + *found * ss, x.data + (want - x.first) * ss, n * ss);
        *found += n;
    }
    return *found == count ? api::OK : api::ERR_MOREDATA;
}

// Gives the worker one cache to commit, after waiting until it has finished the one before. The
// caller must not touch `work` afterwards until a later wait on `ready` has shown that the worker
// is done.
api::status_t DedupPass::HandOver(DedupState* d, void* work) {
    d->worker.ready->Wait(api::WAIT_INFINITE);
    const api::status_t err = d->worker.error;
    // The worker also sets `ready` when it ends, so being woken does not prove it is alive; state
    // 0 means that nobody would take the work.
    if (err != api::OK || d->worker.state.load() == 0) return err != api::OK ? err : api::ERR_INVALIDARG;
    // The work must be in place before the signal, as the worker reads it right after waking.
    d->worker.work = work;
    d->worker.go->Set();
    return api::OK;
}

// The next read-ahead buffer becomes current: the next one of the worker's
// ring if it runs (the current one goes back to it), else the current one
// is filled again.
api::status_t DedupPass::NextReadAhead(UFileTree* t, DedupState* d) {
    DedupWorker& w = d->worker;
    if (w.thread && w.ring) {
        // A relaxed load is enough, because `consumed` is advanced by this thread alone.
        const uint64_t next = w.consumed.load(std::memory_order_relaxed) + 1;
        // Gives the old buffer back. The release pairs with the acquire load in ReadProc, so reads
        // from that buffer are finished before the worker refills it.
        w.consumed.store(next, std::memory_order_release);
        w.go->Set();
        // `filled` counts finished buffers, so buffer number 3 is ready once the count reaches 4.
        while (w.filled.load(std::memory_order_acquire) <= next) {
            // An ended worker fills nothing more, so waiting on would hang; its error is returned
            // if it left one.
            if (w.state.load() == 0) return w.error != api::OK ? w.error : API_ERR(t->m_log, api::ERR_INVALIDARG);
            w.ready->Wait(api::WAIT_INFINITE);
        }
        // Buffer numbers keep growing, and the remainder picks the slot in the ring.
        d->current = &d->ahead[next % DedupState::AHEAD];
        return api::OK;
    }
    if (w.thread && w.error != api::OK) return w.error;
    return FillReadAhead(t, d, d->current);
}

// Sectors the read-ahead missed are read from the device into buffer.
api::status_t DedupPass::ReadMissed(UFileTree* t, uint64_t sector, uint8_t* buffer, uint64_t count, uint64_t found) {
    (void)API_ERR_FMT(t->m_log, api::ERR_INVALIDARG, "ERROR read 0x%lx read1 0x%lx",
                      static_cast<unsigned long>(count), static_cast<unsigned long>(found));
    const uint64_t ss = t->m_sectorSize;
    // The first `found` sectors are already in the buffer, so the read begins behind them. A miss
    // is logged, yet it only costs an extra read and does not fail by itself.
    const uint64_t offset = (sector + found) * ss;
    const api::status_t st = t->m_current->ReadBytes(&offset, buffer + found * ss, (count - found) * ss, 0);
    return st == api::OK ? api::OK : API_ERR(t->m_log, st);
}

// Fills `buffer` with a range of sectors: from the current read-ahead, then from at most two
// following buffers, and for the rest from the device.
api::status_t DedupPass::ReadFBlocks(UFileTree* t, DedupState* d, uint64_t sector, uint8_t* buffer, uint64_t count) {
    const uint64_t ss = t->m_sectorSize;
    const uint64_t t0 = Now(t);
    uint64_t found = 0;
    (void)FindReadAhead(d->current, sector, buffer, count, ss, &found);
    // A range may end in one buffer and continue in the next, so each try asks just for the part
    // behind `found`. Buffers passed here are not searched again.
    for (int tries = 0; found < count && tries < 2; ++tries) {
        if (const api::status_t st = NextReadAhead(t, d)) return st;
        uint64_t more = 0;
        (void)FindReadAhead(d->current, sector + found, buffer + found * ss, count - found, ss, &more);
        found += more;
    }
    if (found < count)
        if (const api::status_t st = ReadMissed(t, sector, buffer, count, found)) return st;
    d->tRead += Now(t) - t0;
    return api::OK;
}

// The run of sectors from `sector` that the current read-ahead holds in one
// piece, at most count; the read-ahead moves on (as ReadFBlocks would) only
// when it holds none of them. What it misses after that is read into
// `fallback`.
api::status_t DedupPass::ViewFBlocks(UFileTree* t, DedupState* d, uint64_t sector, uint64_t count,
                                     uint8_t* fallback, uint8_t** out, uint64_t* got) {
    const uint64_t t0 = Now(t);
    *got = 0;
    // Three looks with two moves between them; the third look does not move on, so the miss is
    // read directly.
    for (int tries = 0; tries < 3; ++tries) {
        const ReadAhead* r = d->current;
        uint32_t lo = 0, hi = r->count;
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (r->extents[mid].first + r->extents[mid].count <= sector) lo = mid + 1;
            else hi = mid;
        }
        // The search ensures that this extent ends after `sector`; if it also begins at or before
        // it, the sector is inside.
        if (lo < r->count && r->extents[lo].first <= sector) {
            // The view points into the read-ahead buffer itself and must be used up before the
            // next move, which may let the worker refill that memory.
            const ReadAhead::Extent& x = r->extents[lo];
            *out = x.data + (sector - x.first) * t->m_sectorSize;
            *got = std::min(count, x.first + x.count - sector);
            d->tRead += Now(t) - t0;
            return api::OK;
        }
        if (tries == 2) break;
        if (const api::status_t st = NextReadAhead(t, d)) return st;
    }
    // Nothing of the range was found, so the whole count is read, and `fallback` must have room
    // for it.
    if (const api::status_t st = ReadMissed(t, sector, fallback, count, 0)) return st;
    *out = fallback;
    *got = count;
    d->tRead += Now(t) - t0;
    return api::OK;
}

// ---- the worker ----

void* DedupPass::ReadProc(void* tree) {
    // Fills the ring ahead of the caller until it is told to stop or a read fails. At the end of
    // the list it goes on publishing empty buffers, so a caller who moves past the data finds
    // nothing there instead of waiting forever.
    auto* t = static_cast<UFileTree*>(tree);
    DedupState* d = t->m_dedup;
    DedupWorker& w = d->worker;
    if (t->m_log) t->m_log->Print(api::LOG_T, 6, "SDedupProcRw");
    for (;;) {
        const uint64_t filled = w.filled.load(std::memory_order_relaxed);
        // State 2 means waiting for work and 3 working; 1 is set before the thread starts and 0
        // once it has ended.
        w.state = 2;
        // The ring is full when `filled` is AHEAD buffers past `consumed`. The buffer numbered
        // `consumed` is still being read, so the one to fill next would be that very slot.
        while (!w.stop.load(std::memory_order_acquire) &&
               filled - w.consumed.load(std::memory_order_acquire) >= DedupState::AHEAD)
            w.go->Wait(api::WAIT_INFINITE);
        // The wait above ends for a stop as well as for a free slot, so the flag is tested before
        // another buffer is begun.
        if (w.stop.load(std::memory_order_acquire)) break;
        w.state = 3;
        const api::status_t st = FillReadAhead(t, d, &d->ahead[filled % DedupState::AHEAD]);
        if (st != api::OK) {
            // Stored before the state turns to 0, since the caller looks at the error once it sees
            // that state.
            w.error = st;
            if (t->m_log) t->m_log->Print(api::LOG_E, 0, "SDedupProcRw error %x", static_cast<unsigned>(st));
            break;
        }
        // The release makes the extents and their data visible to a caller who sees the new count.
        w.filled.store(filled + 1, std::memory_order_release);
        w.ready->Set();
    }
    if (t->m_log) t->m_log->Print(api::LOG_T, 6, "~SDedupProcRw");
    // The state changes before the signal, so a caller woken by it sees that the worker has ended
    // and does not wait again.
    w.state = 0;
    w.ready->Set();
    return nullptr;
}

void* DedupPass::WriteProc(void* tree) {
    auto* t = static_cast<UFileTree*>(tree);
    DedupState* d = t->m_dedup;
    if (t->m_log) t->m_log->Print(api::LOG_T, 6, "SRedupProcRw");
    for (;;) {
        // Signalled at the start of each round: the previous cache has been committed and emptied,
        // and HandOver may pass on the next.
        d->worker.ready->Set();
        d->worker.state = 2;
        d->worker.go->Wait(api::WAIT_INFINITE);
        auto* cache = static_cast<CProtectedRWBlock*>(d->worker.work);
        // A null work pointer is the request to end, sent by StopWorker.
        if (!cache) break;
        d->worker.state = 3;
        const api::status_t st = SaveCache(t, cache);
        if (st != api::OK) {
            // The loop ends on the first error. HandOver and WriteRestoredSectors then return this
            // status instead of taking further data.
            d->worker.error = st;
            if (t->m_log) t->m_log->Print(api::LOG_E, 0, "SRedupProcRw error %x", static_cast<unsigned>(st));
            break;
        }
    }
    if (t->m_log) t->m_log->Print(api::LOG_T, 6, "~SRedupProcRw");
    d->worker.state = 0;
    d->worker.ready->Set();
    return nullptr;
}

// Creates the thread and its two events and starts `body`. Running without a worker is a normal
// outcome and returns OK too, so callers must test worker.thread and not the status.
api::status_t DedupPass::StartWorker(UFileTree* t, DedupState* d, void* (*body)(void*)) {
    DedupWorker& w = d->worker;
    if (!t->m_threads || w.thread) return api::OK;
    w.thread = t->m_threads->CreateThread();
    w.ready = w.thread ? t->m_threads->CreateEvent() : nullptr;
    w.go = w.ready ? t->m_threads->CreateEvent() : nullptr;
    // Each object is created only if the one before it exists, so this one test covers a failure
    // of any of the three.
    if (!w.go) {
        if (w.ready) w.ready->Release();
        if (w.thread) w.thread->Release();
        w.thread = nullptr;
        w.ready = nullptr;
        return api::OK; // no worker: the caller's thread does everything
    }
    if (t->m_log) t->m_log->Print(api::LOG_T, 6, "CreateDThread");
    // Set before the thread runs, because state 0 would make a caller take a worker that has not
    // begun yet for one that has ended.
    w.state = 1;
    w.error = api::OK;
    w.work = nullptr;
    // A thread that will not start is treated like a missing one: everything is released and the
    // work stays with the caller's thread.
    if (w.thread->Start(body, t) != api::OK) {
        w.state = 0;
        w.go->Release();
        w.ready->Release();
        w.thread->Release();
        w.thread = nullptr;
        w.ready = w.go = nullptr;
    }
    return api::OK;
}

// Starts the ring of read-ahead buffers and waits for the first to be filled. If that fill fails,
// the error is returned with the thread object still held, so StopWorker is still needed to join
// it.
api::status_t DedupPass::StartReadWorker(UFileTree* t, DedupState* d) {
    DedupWorker& w = d->worker;
    w.ring = true;
    // The counters and the stop flag are reset before the start, as ReadProc reads them at once.
    w.filled = 0;
    w.consumed = 0;
    w.stop = false;
    const api::status_t st = StartWorker(t, d, &DedupPass::ReadProc);
    if (st != api::OK || !w.thread) {
        // Without a thread NextReadAhead must take its other path and fill the current buffer
        // itself.
        w.ring = false;
        return st;
    }
    // The first buffer is the caller's once the worker has filled it.
    while (w.filled.load(std::memory_order_acquire) == 0) {
        if (w.state.load() == 0) return w.error != api::OK ? w.error : API_ERR(t->m_log, api::ERR_INVALIDARG);
        w.ready->Wait(api::WAIT_INFINITE);
    }
    // Buffer 0 matches `consumed` = 0; the worker leaves it alone until NextReadAhead advances the
    // count.
    d->current = &d->ahead[0];
    if (t->m_log) t->m_log->Print(api::LOG_T, 6, "~CreateDThread");
    return api::OK;
}

// Ends either kind of worker, joins it and returns the error it left. Without a worker it just
// clears the error, so it can be called on each way out.
api::status_t DedupPass::StopWorker(UFileTree* t, DedupState* d) {
    DedupWorker& w = d->worker;
    if (!w.thread) {
        w.error = api::OK;
        return api::OK;
    }
    if (w.ring) {
        if (t->m_log) t->m_log->Print(api::LOG_T, 6, "DeleteDThread");
        // The flag is set before the signal, so that ReadProc finds it when it wakes; a fill
        // already under way is finished first.
        w.stop.store(true, std::memory_order_release);
        w.go->Set();
    } else if (w.state.load() != 0) {
        if (t->m_log) t->m_log->Print(api::LOG_T, 6, "Wait DeleteDThread");
        // Waits for the cache handed over last to be committed, as setting `work` to null earlier
        // could take it away unwritten.
        w.ready->Wait(api::WAIT_INFINITE);
        if (t->m_log) t->m_log->Print(api::LOG_T, 6, "DeleteDThread");
        w.work = nullptr;
        w.go->Set();
    }
    w.thread->Release(); // joins
    w.ready->Release();
    w.go->Release();
    w.thread = nullptr;
    w.ready = w.go = nullptr;
    w.state = 0;
    w.ring = false;
    // Read after the join, when the worker can no longer change it, and then cleared for the next
    // worker.
    const api::status_t err = w.error;
    w.error = api::OK;
    // The worker may have been committing this cache, so it is released only after the thread has
    // been joined.
    if (d->writeCache[1]) {
        d->writeCache[1]->Release();
        d->writeCache[1] = nullptr;
    }
    return err;
}

// ---- one file's data, block by block ----

api::status_t DedupPass::ProcessFileBlocks(UFileTree* t, DedupState* d, DedupEntry* e, RecordCursor* c) {
    const uint64_t ss = t->m_sectorSize, cs = t->m_clusterSize, spc = t->m_sectorsPerCluster;
    const uint64_t bs = d->blockSize, cap = d->dataBytes;
    uint8_t* data = d->data;
    // pieceOffset is the file offset of data[0] and `fill` the bytes gathered there, so their sum
    // is the current position in the file.
    uint64_t fill = 0, pieceOffset = 0;
    auto flush = [&]() -> api::status_t {
        if (!fill) return api::OK;
        api::status_t st = api::OK;
        // The last piece is cut to the file's size: with dataSize 100000, pieceOffset 98304 and
        // 4096 bytes gathered, 1696 are passed on. Data wholly past the end is dropped.
        if (pieceOffset < e->dataSize) st = BlocksCallback(t, d, c, pieceOffset, std::min(fill, e->dataSize - pieceOffset), data);
        // Moves by the full fill and not by the cut length, so the offset stays in step with the
        // sectors walked.
        pieceOffset += fill;
        fill = 0;
        return st;
    };
    // Adds bytes to the buffer, or zeros when src is null, and flushes whenever the buffer is
    // full, so n may exceed its capacity.
    auto append = [&](const uint8_t* src, uint64_t n) -> api::status_t {
        while (n) {
            const uint64_t k = std::min(n, cap - fill);
            if (src) {
                std::memcpy(data + fill, src, k);
                src += k;
            } else {
                std::memset(data + fill, 0, k);
            }
            fill += k;
            n -= k;
            if (fill == cap)
                if (api::status_t st = flush()) return st;
        }
        return api::OK;
    };
    const bool compressed = e->link->info->attributes & FA_COMPRESSED;
    const uint64_t unitBytes = UNIT_CLUSTERS * cs;
    uint8_t* unit = nullptr;
    if (compressed) {
        unit = static_cast<uint8_t*>(t->m_mm->Alloc(unitBytes, 0));
        if (!unit) return API_ERR(t->m_log, api::ERR_NOMEMORY);
    }
    // unitFill counts the sectors gathered in the unit, and unitAllocated those among them that
    // came from real clusters; unitStart is the unit's byte offset in the file.
    uint64_t unitFill = 0, unitAllocated = 0, unitStart = 0;
    // A compression unit is complete: plain, sparse or LZNT1.
    auto endUnit = [&]() -> api::status_t {
        if (unitFill == 0) return api::OK;
        api::status_t st = api::OK;
        // The form is told by the allocation alone: no clusters means zeros, all of them plain
        // data, and a part of them LZNT1.
        if (unitAllocated == 0) {
            st = append(nullptr, unitBytes);
        } else if (unitAllocated == UNIT_CLUSTERS * spc) {
            st = append(unit, unitBytes);
        } else {
            const uint64_t want = e->dataSize > unitStart ? std::min(unitBytes, e->dataSize - unitStart) : 0;
            uint32_t got = 0;
            // The compressed input is taken to be the first unitAllocated sectors, so the
            // allocated clusters must come before the holes in the unit. The output is limited to
            // the file data that the unit can hold.
            const int32_t r = VORN::ApiLznt1Decompress(nullptr, t->m_work, static_cast<uint32_t>(want), unit,
                                                       static_cast<uint32_t>(unitAllocated * ss), &got);
            if (r != 0) {
                if (t->m_log)
                    t->m_log->Print(api::LOG_T, 6, "Error uncompress data Id 0x%llx offset=0x%llx size=0x%lx",
                                    static_cast<unsigned long long>(e->link->info->id),
                                    static_cast<unsigned long long>(unitStart),
                                    static_cast<unsigned long>(unitAllocated * ss));
                return API_ERR(t->m_log, api::ERR_READ);
            }
            // Shorter output is filled up with zeros, since the append below takes a whole unit
            // and m_work may hold older data.
            if (got < unitBytes) std::memset(t->m_work + got, 0, unitBytes - got);
            st = append(t->m_work, unitBytes);
        }
        unitStart += unitBytes;
        unitFill = unitAllocated = 0;
        return st;
    };

    api::status_t st = api::OK;
    uint64_t done = 0; // file sectors walked
    for (const AttrRecord* rec = e->runs; rec && st == api::OK && done < e->sectors; rec = NextRunRecord(rec)) {
        uint32_t n = 0;
        const RunEntry* runs = RunsOf(rec, &n);
        for (uint32_t i = 0; i < n && st == api::OK && done < e->sectors; ++i) {
            uint64_t left = std::min(uint64_t(runs[i].length) * spc, e->sectors - done);
            // The 0 for a sparse run is a placeholder; the branches for sparse runs do not use it.
            uint64_t sector = runs[i].first == SPARSE_RUN ? 0 : t->m_cluster0Sector + uint64_t(runs[i].first) * spc;
            while (left && st == api::OK) {
                if (compressed) {
                    // Takes no more than the open unit still lacks, so a long run is spread over
                    // several units.
                    const uint64_t k = std::min(left, UNIT_CLUSTERS * spc - unitFill);
                    if (runs[i].first == SPARSE_RUN) {
                        // A hole is zeroed in the unit but left out of unitAllocated, which is how
                        // endUnit recognises a compressed unit.
                        std::memset(unit + unitFill * ss, 0, k * ss);
                    } else {
                        st = ReadFBlocks(t, d, sector, unit + unitFill * ss, k);
                        unitAllocated += k;
                        sector += k;
                    }
                    unitFill += k;
                    left -= k;
                    done += k;
                    if (st == api::OK && unitFill == UNIT_CLUSTERS * spc) st = endUnit();
                } else if (runs[i].first == SPARSE_RUN) {
                    // Zeros up to the block's end; whole blocks are skipped, a last partial one zeroed.
                    uint64_t bytes = left * ss;
                    // With 32768-byte blocks and a position of 40960, 8192 bytes of the block are
                    // already there and at most 24576 zeros are added to close it.
                    const uint64_t inBlock = (pieceOffset + fill) % bs;
                    if (inBlock) {
                        const uint64_t z = std::min(bytes, bs - inBlock);
                        st = append(nullptr, z);
                        bytes -= z;
                        // A closed block is passed on at once, so that the position is at a block
                        // start with an empty buffer.
                        if (st == api::OK && (pieceOffset + fill) % bs == 0) st = flush();
                    }
                    if (st == api::OK && bytes >= bs) {
                        // Flushes first, because moving pieceOffset would give gathered bytes a
                        // wrong file offset. For 100000 bytes of hole and 32768-byte blocks, 98304
                        // are skipped without a callback and 1696 remain to be zeroed.
                        if ((st = flush()) == api::OK) pieceOffset += bytes / bs * bs;
                        bytes %= bs;
                    }
                    if (st == api::OK && bytes) st = append(nullptr, bytes);
                    done += left;
                    left = 0;
                } else {
                    // Whole blocks of data go to the store straight from the
                    // read-ahead: they need no padding, so nothing is written there.
                    const uint64_t spb = bs / ss;
                    // The direct way needs an empty buffer, or the gathered bytes would be
                    // overtaken, and blocks lying wholly within the file's size, as nothing is cut
                    // to size there.
                    const uint64_t wholeBlocks = fill == 0 && pieceOffset < e->dataSize
                                                     ? std::min(left / spb, (e->dataSize - pieceOffset) / bs)
                                                     : 0;
                    if (wholeBlocks) {
                        uint8_t* view = nullptr;
                        uint64_t got = 0;
                        // `data` serves as the fallback for a miss; it is free at this point
                        // because `fill` is 0.
                        st = ViewFBlocks(t, d, sector, wholeBlocks * spb, data, &view, &got);
                        if (st != api::OK) break;
                        // A view can end inside a block: of 100 sectors with 64 to a block, 64 are
                        // used. If not even one block is left, the copying way below gathers it
                        // across buffers.
                        got -= got % spb;
                        if (got) {
                            st = BlocksCallback(t, d, c, pieceOffset, got * ss, view);
                            pieceOffset += got * ss;
                            sector += got;
                            left -= got;
                            done += got;
                            continue;
                        }
                    }
                    // Up to the block's end, so that the next block may go straight.
                    const uint64_t k = std::min({left, (cap - fill) / ss, (bs - fill % bs) / ss});
                    st = ReadFBlocks(t, d, sector, data + fill, k);
                    if (st != api::OK) break;
                    fill += k * ss;
                    sector += k;
                    left -= k;
                    done += k;
                    // At a block's end the buffer is emptied, so that `fill` is 0 and the direct
                    // way is open again.
                    if (fill % bs == 0) st = flush();
                }
            }
        }
    }
    // The runs may end before the last unit is full, so what was gathered is closed here; flush
    // then cuts the zero padding at the file's size.
    if (st == api::OK && compressed) st = endUnit();
    if (st == api::OK) st = flush();
    // Errors in the walk leave by way of `st` and `break` and not by a return, so the unit buffer
    // is given back on those paths too.
    t->m_mm->Free(unit);
    return st;
}

} // namespace ite
