// Deduplication of a scanned volume: the files to take, their list in the
// order of their first cluster, the pass that cuts their data into blocks
// for the store, and the block records kept in the tree.
#include <cstring>
#include "api/trace.h"
#include "fslib/volume.h"
#include "ite/dedup.h"
#include "ite/protectedrwblock.h"
#include "dedupio.h"

namespace ite {

namespace {
// Index of a 4-byte slot in the times record payload, so the value lands at byte 20.
constexpr uint32_t TIME_DEDUP = 5;
// Tested in m_createFlags: with this bit a file that fails is logged and the pass goes on to the
// next one.
constexpr uint64_t CONTINUE_ON_ERRORS = 0x10000000;
constexpr uint32_t FA_SPARSE_OR_OFFLINE = 0x40000000;
// Either of these two state bits is enough to keep a file out of the selection.
constexpr uint16_t FST_LINK_OR_SPECIAL = 0x0408;
} // namespace

// ---- the list ----

SDedupList::~SDedupList() {
    // The first bytes of a chunk hold the pointer to the chunk allocated before it, so that
    // pointer must be read out before the chunk is freed.
    while (m_chunkList) {
        void* next;
        std::memcpy(&next, m_chunkList, sizeof next);
        m_mm->Free(m_chunkList);
        m_chunkList = next;
    }
}

// Spreads the index slots evenly over the list: with 3 * INDEX entries the step is 3, and slot i
// points at entry 3 * i. The walk carries on from the previous slot, so a rebuild passes over the
// list once.
void SDedupList::RebuildIndex() {
    const uint32_t step = m_count / INDEX;
    DedupEntry* e = m_head;
    uint32_t pos = 0;
    for (uint32_t i = 0; i < INDEX && e; ++i) {
        while (pos < i * step && e) {
            e = e->next;
            ++pos;
        }
        m_index[i] = e;
    }
    m_indexed = m_count >= INDEX ? INDEX : 0;
}

// Keeps the list ascending by first cluster. Entries live in chunks and are never moved or
// removed, so the returned pointer and the index slots stay valid until the list is destroyed.
// Returns null, with the list unchanged, if a new chunk can't be allocated.
DedupEntry* SDedupList::Insert(const DedupEntry& in) {
    // The count is a multiple of PER_CHUNK both for an empty list and when the newest chunk is
    // full, so this one test covers both cases.
    if (m_count % PER_CHUNK == 0) {
        void* chunk = m_mm->Alloc(CHUNK_BYTES, api::MEM_ZERO);
        if (!chunk) return nullptr;
        std::memcpy(chunk, &m_chunkList, sizeof m_chunkList);
        m_chunkList = chunk;
        ++m_chunks;
    }
    // The first 8 bytes are the chunk link; entries start after it.
    auto* e = reinterpret_cast<DedupEntry*>(static_cast<uint8_t*>(m_chunkList) + 8) + m_count % PER_CHUNK;
    *e = in;
    // From the last indexed entry with a smaller key, forward to the first larger one.
    DedupEntry* at = m_head;
    if (m_indexed) {
        // lo ends as the number of indexed entries with a smaller key. With indexed keys 10, 40,
        // 70 and a new key of 40, lo is 1, the walk starts at 10 and passes the existing 40, so
        // equal keys stay in order of arrival.
        uint32_t lo = 0, hi = m_indexed;
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (m_index[mid]->firstCluster < in.firstCluster) lo = mid + 1;
            else hi = mid;
        }
        if (lo > 0) at = m_index[lo - 1];
    }
    while (at && at->firstCluster <= in.firstCluster) at = at->next;
    e->next = at;
    // With no larger key the entry goes to the end, so its predecessor is the old tail, which is
    // null for an empty list.
    e->prev = at ? at->prev : m_tail;
    if (e->prev) e->prev->next = e;
    else m_head = e;
    if (at) at->prev = e;
    else m_tail = e;
    ++m_count;
    // Between rebuilds the slots still point at ascending entries, only less evenly spaced, so the
    // search stays correct and just walks a little further.
    if (m_count % INDEX == 0) RebuildIndex();
    return e;
}

// ---- pass state ----

DedupState* DedupPass::State(UFileTree* t) {
    // Created on first use and then shared by later passes on the same tree, until Free destroys
    // it. Null means that the allocation failed.
    if (!t->m_dedup) {
        void* mem = t->m_mm->Alloc(sizeof(DedupState), api::MEM_ZERO);
        if (!mem) return nullptr;
        t->m_dedup = ::new (mem) DedupState();
    }
    return t->m_dedup;
}

void DedupPass::FreeBuffers(UFileTree* t, DedupState* d) {
    // The allocation to free is raw; base is only an aligned address inside it. Resetting each
    // slot lets this run again without freeing the same memory twice.
    for (ReadAhead& r : d->ahead) {
        t->m_mm->Free(r.raw);
        r = ReadAhead{};
    }
    d->current = nullptr;
    t->m_mm->Free(d->data);
    d->data = nullptr;
    d->dataBytes = 0;
}

void DedupPass::FreeList(UFileTree* t, DedupState* d) {
    if (!d->list) return;
    if (t->m_log)
        t->m_log->Print(api::LOG_I, 4, "SDedupList count=%d num=%d size=%lu", static_cast<int>(d->list->Count()),
                        static_cast<int>(d->list->Chunks()),
                        static_cast<unsigned long>(d->list->Chunks() * SDedupList::CHUNK_BYTES));
    // The list was built by placement new in memory from m_mm, so its destructor is called by
    // hand, and that must come first because it frees the chunks.
    d->list->~SDedupList();
    t->m_mm->Free(d->list);
    d->list = nullptr;
}

api::status_t DedupPass::NewList(UFileTree* t, DedupState* d) {
    // Each pass starts with an empty list; entry pointers taken from the previous one are invalid
    // from here on.
    FreeList(t, d);
    void* mem = t->m_mm->Alloc(sizeof(SDedupList), 0);
    if (!mem) return API_ERR(t->m_log, api::ERR_NOMEMORY);
    d->list = ::new (mem) SDedupList(t->m_mm);
    return api::OK;
}

void FreeDedupState(UFileTree* tree) {
    if (tree) DedupPass::Free(tree);
}

void DedupPass::Free(UFileTree* tree) {
    // The worker is stopped before the buffers are freed, as it reads into them. Clearing m_dedup
    // at the end makes a second call harmless and lets State build a fresh one.
    if (!tree->m_dedup) return;
    DedupState* d = tree->m_dedup;
    (void)DedupPass::StopWorker(tree, d);
    DedupPass::FreeBuffers(tree, d);
    DedupPass::FreeRestore(tree, d);
    DedupPass::FreeList(tree, d);
    d->~DedupState();
    tree->m_mm->Free(d);
    tree->m_dedup = nullptr;
}

uint32_t DedupPass::Seconds(UFileTree* t, uint64_t since) {
    // Whole seconds, rounded down; 0 if the tree has no time source.
    return t->m_time ? static_cast<uint32_t>((t->m_time->GetTime() - since) / api::FILETIME_PER_SECOND) : 0;
}

void DedupPass::SetDedupTime(UFileTree* t, uint32_t seconds) {
    // Without a times record the value is simply dropped.
    if (t->m_timesRec) std::memcpy(t->m_timesRec->Payload() + 4 * TIME_DEDUP, &seconds, 4);
}

api::status_t DedupPass::GrowWork(UFileTree* t, uint64_t bytes) {
    // The area only grows. The new block is zeroed and the old contents are not copied, so nothing
    // may rely on m_work data or pointers across this call. On failure the old area stays in
    // place.
    if (t->m_workSize >= bytes) return api::OK;
    auto* w = static_cast<uint8_t*>(t->m_mm->Alloc(bytes, api::MEM_ZERO));
    if (!w) return API_ERR(t->m_log, api::ERR_NOMEMORY);
    t->m_mm->Free(t->m_work);
    t->m_work = w;
    t->m_workSize = bytes;
    return api::OK;
}

// ---- selection ----

namespace {
AttrRecord* FirstOf(FileInfo* fi, uint16_t tag) {
    for (AttrRecord* r = fi->attrs; r; r = r->next)
        if (r->tag == tag) return r;
    return nullptr;
}
uint64_t ValidSize(FileInfo* fi) {
    // Files without a valid-size record count as valid over their full size.
    if (AttrRecord* v = FirstOf(fi, FATR_VALID_SIZE)) {
        uint64_t s;
        std::memcpy(&s, v->Payload(), 8);
        return s;
    }
    return fi->size;
}
// "PAGEFILE.SYS" as a bare name: that name at any depth, case ignored.
bool IsPagefile(const LinkName* n) {
    static const char kName[] = "PAGEFILE.SYS";
    // The array size includes the terminating zero, hence the minus one: only names of exactly 12
    // characters go on to the comparison.
    if (!n || n->length != sizeof kName - 1) return false;
    for (uint16_t i = 0; i < n->length; ++i) {
        // Starting from zero lets names with 1-byte and 2-byte units go through the same
        // comparison, since only the low byte is filled for the former.
        uint16_t c = 0;
        std::memcpy(&c, n->Chars() + uint64_t(i) * n->Unit(), n->Unit());
        if (c >= 'a' && c <= 'z') c = uint16_t(c - 32);
        if (c != uint8_t(kName[i])) return false;
    }
    return true;
}
} // namespace

// Marks the files to take and counts those left out by reason. The order of the tests decides
// which counter a file lands in: an encrypted file below the minimum size counts as encrypted, not
// as small. Files left out only because they are not listed are counted nowhere.
void DedupPass::SelectDedupFiles(UFileTree* t, DedupState* d, uint64_t flags) {
    d->marked = d->small = d->compressed = d->encrypted = 0;
    t->ForEachInfo([&](FileInfo* fi, FileLink*) {
        if (fi->nameCount == 0 || (fi->attributes & (FA_DIRECTORY | FA_LINK)) || (fi->state & FST_LINK_OR_SPECIAL))
            return;
        if (fi->attributes & FA_ENCRYPTED) ++d->encrypted;
        else if ((fi->attributes & FA_SPARSE_OR_OFFLINE) || fi->size < d->minSize) ++d->small;
        else if ((fi->attributes & FA_COMPRESSED) && ((flags & DEDUP_SKIP_COMPRESSED) || t->m_fsType != FS_NTFS))
            ++d->compressed; // elsewhere than NTFS the runs do not hold LZNT1 units
        else if (ValidSize(fi) < d->minSize) ++d->small;
        else if (!(flags & DEDUP_ONLY_LISTED) || (fi->state & FST_HASH_MARKED)) {
            fi->state |= FST_DEDUP_MARKED;
            ++d->marked;
        }
    });
}

uint32_t DedupPass::ExcludePagefiles(UFileTree* t, DedupState* d) {
    uint32_t removed = 0;
    t->ForEachInfo([&](FileInfo* fi, FileLink* link) {
        if (!(fi->state & FST_DEDUP_MARKED) || (link->name->flags & NAME_EXCLUDED) || !IsPagefile(link->name)) return;
        fi->state &= ~FST_DEDUP_MARKED;
        // The count has to follow the marks, because Process tests it to decide whether there is
        // any work.
        --d->marked;
        ++removed;
    });
    return removed;
}

// Adds the files whose state matches the mask to the list and sums their sectors for the progress
// total. After a failed insert the remaining callbacks return at once, so the first error is the
// one reported.
api::status_t DedupPass::CollectDedupFiles(UFileTree* t, DedupState* d, uint64_t* total, uint16_t mask, bool hashOnly) {
    api::status_t st = api::OK;
    t->ForEachInfo([&](FileInfo* fi, FileLink* link) {
        if (st != api::OK || !(fi->state & mask) || fi->IsDir()) return;
        DedupEntry e{};
        e.link = link;
        e.blockIds = FirstOf(fi, FATR_BLOCKID);
        e.dataSize = ValidSize(fi);
        // Looks for the first run that has clusters on disk, across several data records if the
        // earlier ones are all sparse. Its cluster becomes the sort key.
        for (AttrRecord* r = fi->attrs; r && !e.runs; r = r->next) {
            if (r->tag != FATR_DATA_EXT) continue;
            const RunWord* rl = RunListOf(r);
            const auto* runs = reinterpret_cast<const RunEntry*>(rl + 1);
            for (uint32_t i = 0; i < rl[0]; ++i)
                if (runs[i].first != SPARSE_RUN) {
                    e.runs = r;
                    e.firstCluster = runs[i].first;
                    break;
                }
        }
        // A file without any allocated run has nothing to read. In the hash pass, files that
        // already carry block records are not hashed again.
        if (!e.runs || (hashOnly && e.blockIds)) return;
        const uint64_t ss = t->m_sectorSize, cs = t->m_clusterSize;
        if (fi->attributes & FA_COMPRESSED) {
            // Compressed data is counted in whole units of 16 clusters. With 4 KiB clusters of 8
            // sectors, 70000 bytes need 18 clusters, rounded up to 32, which makes 256 sectors.
            const uint64_t clusters = (fi->size + cs - 1) / cs;
            e.sectors = ((clusters + 15) & ~uint64_t(15)) * t->m_sectorsPerCluster;
        } else {
            e.sectors = (fi->size + ss - 1) / ss;
            if (t->m_fsType == FS_REFS1) {
                // Rounds up to 16 KiB: with 512-byte sectors the unit is 32, so 33 sectors become
                // 64. Sectors larger than 16 KiB give a unit of 1, which avoids a division by
                // zero.
                const uint64_t unit = 0x4000 / ss ? 0x4000 / ss : 1;
                e.sectors = (e.sectors + unit - 1) / unit * unit;
            }
        }
        if (!d->list->Insert(e)) {
            st = API_ERR(t->m_log, api::ERR_NOMEMORY);
            return;
        }
        *total += e.sectors;
    });
    return st;
}

// ---- block records ----

api::status_t DedupPass::AppendBlockIds(UFileTree* t, FileInfo* fi, const api::DedupBlockRecord* ids, uint64_t count) {
    // Splits the ids over as many records as needed, each holding a 4-byte count followed by its
    // ids, in file order. A count of zero adds no record. If an allocation fails, the records
    // already appended stay on the file.
    for (uint64_t at = 0; at < count; at += BLOCKIDS_PER_RECORD) {
        const uint32_t n = static_cast<uint32_t>(count - at < BLOCKIDS_PER_RECORD ? count - at : BLOCKIDS_PER_RECORD);
        AttrRecord* r = t->AddAttr(FATR_BLOCKID, 4 + uint64_t(n) * sizeof(api::DedupBlockRecord));
        if (!r) return API_ERR(t->m_log, api::ERR_NOMEMORY);
        std::memcpy(r->Payload(), &n, 4);
        std::memcpy(r->Payload() + 4, ids + at, uint64_t(n) * sizeof(api::DedupBlockRecord));
        t->AppendAttr(fi, r);
    }
    return api::OK;
}

api::status_t DedupPass::BlocksCallback(UFileTree* t, DedupState* d, RecordCursor* c, uint64_t offset,
                                        uint64_t length, uint8_t* data) {
    // Turns one stretch of file data into block records and hands it to the store. The buffer must
    // have room for whole blocks, since the tail is filled with zeros in place. With 4096-byte
    // blocks and a length of 5000 there are 2 blocks, padded is 5120, and the last block covers
    // 1024 bytes.
    const uint64_t bs = d->blockSize;
    const uint64_t blocks = (length + bs - 1) / bs;
    if (c->used + blocks > c->capacity) return API_ERR(t->m_log, api::ERR_INVALIDARG);
    api::DedupBlockRecord* recs = c->records + c->used;
    // The last block is padded with zeros to whole 512-byte pieces.
    const uint64_t padded = (length + 511) & ~uint64_t(511);
    if (padded > length) std::memset(data + length, 0, padded - length);
    uint64_t nonZero = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint8_t* p = data + b * bs;
        const uint64_t bytes = b + 1 < blocks ? bs : padded - b * bs;
        // Counts down from the end over 512-byte pieces that are all zero, so the recorded length
        // stops at the last piece with data. Zeros in front of that piece stay part of the block,
        // and an all-zero block gets length 0.
        uint64_t pieces = bytes / 512;
        while (pieces) {
            const uint8_t* q = p + (pieces - 1) * 512;
            bool zero = true;
            for (uint32_t i = 0; i < 512 && zero; i += 8) {
                uint64_t w;
                std::memcpy(&w, q + i, 8);
                zero = w == 0;
            }
            if (!zero) break;
            --pieces;
        }
        // The offset is kept in 512-byte units, like the length; the bits that belong to the store
        // are carried over unchanged.
        const uint64_t word = (recs[b].word & api::DEDUP_STORE_BITS) | (((offset + b * bs) / 512) & api::DEDUP_OFFSET_MASK) |
                              ((pieces & api::DEDUP_LENGTH_MASK) << api::DEDUP_LENGTH_SHIFT);
        recs[b].word = word;
        if (pieces) ++nonZero;
    }
    // A stretch of zeros only is neither stored nor recorded: the cursor does not move, so the
    // next stretch reuses these record slots.
    if (!nonZero) return api::OK;
    // A short last block reaches the store as a whole block of zeros after the data.
    if (padded < blocks * bs) std::memset(data + padded, 0, blocks * bs - padded);
    api::status_t st;
    if (d->hashOnly) {
        st = d->store->CalcHash(recs, static_cast<uint32_t>(blocks), data);
    } else {
        const uint64_t t0 = Now(t);
        st = d->store->PutBlocks(recs, static_cast<uint32_t>(blocks), data);
        d->tPut += Now(t) - t0;
    }
    if (st != api::OK) return API_ERR(t->m_log, st);
    uint64_t kept = 0;
    // Drops the zero-length records after the store call, not before, because the store pairs
    // records and data by position. Packing in place works since kept never runs ahead of b.
    for (uint64_t b = 0; b < blocks; ++b)
        if (api::DedupLength(recs[b])) recs[kept++] = recs[b];
    c->used += kept;
    return api::OK;
}

// ---- the pass ----

api::status_t DedupPass::Process(UFileTree* t, uint64_t flags, bool hashOnly) {
    // A fresh state has no store, so a missing store and a failed allocation are told apart in the
    // returned status.
    DedupState* d = State(t);
    if (!d || !d->store) return API_ERR(t->m_log, d ? api::ERR_INVALIDARG : api::ERR_NOMEMORY);
    api::ILog* log = t->m_log;
    d->hashOnly = hashOnly;
    d->blockSize = d->store->GetBlockSize();
    d->minSize = d->store->GetMinFileSize(flags);
    // A store may ask for less, but files below one sector are never taken.
    if (d->minSize < t->m_sectorSize) d->minSize = t->m_sectorSize;
    if (log) {
        log->Print(api::LOG_I, 4, "FBDedupVolumeProcess f=0x%x fHashOnly=%d", static_cast<unsigned>(flags),
                   hashOnly ? 1 : 0);
        log->Print(api::LOG_I, 4, "DedupParams: bs=0x%x ms=0x%x", static_cast<unsigned>(d->blockSize),
                   static_cast<unsigned>(d->minSize));
    }
    // Blocks must be whole sectors; on NTFS they must hold a compression unit.
    if (d->blockSize == 0 || d->blockSize % t->m_sectorSize || d->blockSize > 0x10000000 ||
        (t->m_fsType == FS_NTFS && d->blockSize <= 0xFFFF))
        return API_ERR_FMT(log, api::ERR_INVALIDARG, "block size 0x%llx refused",
                           static_cast<unsigned long long>(d->blockSize));
    // Reads of 16 blocks keep the system calls few. Each of the worker's
    // four buffers takes at least a quarter of that and up to 1 MiB: with
    // small blocks, smaller reads cost more in hand-overs between the
    // threads than the processor's cache saves.
    uint64_t depth = 16;
    if (t->m_threads) {
        // With four buffers, 64 KiB blocks give a depth of 16, 128 KiB blocks give 8, and 1 MiB
        // blocks give 1, which is raised to 4.
        depth = (uint64_t(1) << 20) / d->blockSize;
        if (depth < 16 / DedupState::AHEAD) depth = 16 / DedupState::AHEAD;
        if (depth > 16) depth = 16;
    }
    if (log) log->Print(api::LOG_I, 4, "DedupParams: db=%ld", static_cast<long>(depth));
    api::status_t st = GrowWork(t, d->blockSize > 16 * t->m_clusterSize ? d->blockSize : 16 * t->m_clusterSize);
    if (st != api::OK) return st;
    // Also releases what an earlier pass left behind when it returned early on a failed
    // allocation.
    FreeBuffers(t, d);
    const uint64_t bufferBytes = d->blockSize * depth;
    for (uint32_t k = 0; k < (t->m_threads ? DedupState::AHEAD : 1u); ++k) {
        ReadAhead& r = d->ahead[k];
        // The extra 4096 bytes leave room to move base up to the next 4096-byte boundary and still
        // have bufferBytes behind it.
        r.raw = static_cast<uint8_t*>(t->m_mm->Alloc(bufferBytes + 4096, 0));
        if (!r.raw) return API_ERR(log, api::ERR_NOMEMORY);
        r.base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(r.raw) + 4095) & ~uintptr_t(4095));
        r.capacity = bufferBytes / t->m_sectorSize;
    }
    d->current = &d->ahead[0];
    d->data = static_cast<uint8_t*>(t->m_mm->Alloc(bufferBytes, 0));
    if (!d->data) return API_ERR(log, api::ERR_NOMEMORY);
    d->dataBytes = bufferBytes;
    if (!t->m_sourceDevice) t->m_sourceDevice = t->m_current;
    // Zeroed first and set again only on success, so a failed or empty pass leaves a time of 0.
    SetDedupTime(t, 0);
    const uint64_t start = Now(t);
    d->tRead = d->tPut = 0;
    st = NewList(t, d);
    if (st != api::OK) return st;

    SelectDedupFiles(t, d, flags);
    const uint32_t before = d->marked;
    const uint32_t removed = ExcludePagefiles(t, d);
    if (log) log->Print(api::LOG_I, 4, "Exclude from dedup %lu from %lu files", static_cast<unsigned long>(removed),
                        static_cast<unsigned long>(before));
    // The read worker has not been started yet, so the buffers can go without stopping it.
    if (d->marked == 0) {
        if (log) log->Print(api::LOG_I, 4, "Empty dedup list");
        FreeBuffers(t, d);
        return api::OK;
    }
    uint64_t total = 0;
    st = CollectDedupFiles(t, d, &total, FST_DEDUP_MARKED, hashOnly);
    if (st == api::OK && t->m_msg) {
        if (hashOnly) (void)t->m_msg->SetTotal(0x110, &total, "Calc files hash...");
        else (void)t->m_msg->SetTotal(0x8000010D, &total, "Deduplicate files...");
    }
    d->processed = 0;
    ResetReadPosition(d);
    if (st == api::OK) st = StartReadWorker(t, d);
    api::DedupBlockRecord* records = nullptr;
    uint64_t recordCap = 0;
    // The list is ordered by first cluster, so the files are taken in the order in which their
    // data begins on the volume.
    for (DedupEntry* e = d->list->First(); st == api::OK && e; e = e->next) {
        FileInfo* fi = e->link->info;
        if (hashOnly && e->blockIds) continue;
        // One more than the full blocks covers a partial last one: 100 sectors at 8 per block give
        // 12 + 1 = 13 records.
        const uint64_t need = e->sectors / (d->blockSize / t->m_sectorSize) + 1;
        if (need > recordCap) {
            t->m_mm->Free(records);
            records = static_cast<api::DedupBlockRecord*>(t->m_mm->Alloc(need * sizeof *records, api::MEM_ZERO));
            recordCap = records ? need : 0;
            if (!records) {
                st = API_ERR(log, api::ERR_NOMEMORY);
                break;
            }
        } else {
            // The array is reused between files, so the previous file's records, store bits
            // included, must be cleared first.
            std::memset(records, 0, need * sizeof *records);
        }
        RecordCursor cursor{records, 0, need};
        api::status_t fst = ProcessFileBlocks(t, d, e, &cursor);
        // Not treated as an error: the file loses its runs, gets no block records and is not
        // counted as processed, and its clusters stay in the bitmap.
        if (fst == api::ERR_NOFILEEXISTS) {
            e->runs = nullptr;
            continue;
        }
        if (fst != api::OK) {
            if (log) {
                log->Print(api::LOG_E, 0, "ERROR ProcessFileBlocks 0x%x", static_cast<unsigned>(fst));
                (void)t->BuildLinkPath(e->link, true, "");
            }
            // A user break ends the pass even when errors are to be passed over. The continue then
            // leaves the loop, because its condition tests st.
            if (fst == api::ERR_USERBREAK || !(t->m_createFlags & CONTINUE_ON_ERRORS)) st = fst;
            continue;
        }
        // A file that got its records from an earlier hash pass keeps them, so the list is not
        // attached twice.
        if (!FirstOf(fi, FATR_BLOCKID)) {
            st = AppendBlockIds(t, fi, records, cursor.used);
            if (st != api::OK) break;
        }
        ++d->processed;
        // Only data that went to the store is marked as deduplicated and has its clusters cleared;
        // a hash pass leaves both untouched.
        if (!hashOnly) {
            fi->state |= FST_DEDUPED;
            t->ClearFileClusters(e->link);
        }
    }
    t->m_mm->Free(records);
    if (st == api::OK) {
        if (!hashOnly) t->m_bitmapMode = 2;
        SetDedupTime(t, Seconds(t, start));
        if (log) {
            log->Print(api::LOG_I, 4, "min skip %lu copm %lu enc %lu", static_cast<unsigned long>(d->small),
                       static_cast<unsigned long>(d->compressed), static_cast<unsigned long>(d->encrypted));
            log->Print(api::LOG_I, 4, "DEDUP marked %lu files, processed %lu", static_cast<unsigned long>(d->marked),
                       static_cast<unsigned long>(d->processed));
            // Clusters still set in the bitmap after the deduplicated files were cleared from it.
            const uint64_t used = t->m_bitmap ? t->m_bitmap->GetBitCount() - t->m_bitmap->GetFreeCount() : 0;
            log->Print(api::LOG_I, 4, "Meta clusters to copy 0x%lx", static_cast<unsigned long>(used));
        }
    }
    // Runs after failures too, and before FreeBuffers, since the worker uses those buffers. A
    // worker error counts only if the pass itself succeeded, and a user break reported here is not
    // taken as a failure.
    const api::status_t stopped = StopWorker(t, d);
    if (st == api::OK && stopped != api::OK && stopped != api::ERR_USERBREAK) st = stopped;
    if (log) {
        log->Print(api::LOG_I, 4, "PROF: DedupVolume");
        log->Print(api::LOG_I, 4, "PROF: ReadFBlocks %llu", static_cast<unsigned long long>(d->tRead));
        log->Print(api::LOG_I, 4, "PROF: PutBlocks %llu", static_cast<unsigned long long>(d->tPut));
    }
    FreeBuffers(t, d);
    return st;
}

// Needs a store attached beforehand by FBDedupVolume, SetDedupParams or CalcFilesHash; otherwise
// the pass returns ERR_INVALIDARG.
api::status_t FBDedupVolumeProcess(UFileTree* tree, uint64_t flags, bool hashOnly) {
    if (!tree) return api::ERR_INVALIDARG;
    return DedupPass::Process(tree, flags, hashOnly);
}

api::status_t FBDedupVolume(UFileTree* tree, api::IDedupStore* store, uint64_t flags, uint32_t encoding,
                            const void* list) {
    if (!tree || !store) return api::ERR_INVALIDARG;
    return DedupPass::DedupVolume(tree, store, flags, encoding, list);
}

api::status_t DedupPass::DedupVolume(UFileTree* tree, api::IDedupStore* store, uint64_t flags, uint32_t encoding,
                                     const void* list) {
    DedupState* d = DedupPass::State(tree);
    if (!d) return api::ERR_NOMEMORY;
    // The store is kept both in the pass state and on the tree; the tree's copy is what CalcHash
    // picks up later.
    d->store = store;
    tree->m_dedupStore = store;
    uint64_t work = 0;
    if (list) {
        const api::status_t st = tree->ApplyMarksList(encoding, list, &work);
        if (st != api::OK) return st;
    }
    // Only the low four bits of the caller's flags get through. The limit to listed files is added
    // here, and only if applying the list reported hash marks.
    return DedupPass::Process(tree, (flags & 0xF) | (work & SCAN_HASH_MARKS ? DEDUP_ONLY_LISTED : 0), false);
}

api::status_t CalcFilesHash(UFileTree* tree, uint64_t flags) {
    return tree ? DedupPass::CalcHash(tree, flags) : api::ERR_INVALIDARG;
}

api::status_t DedupPass::CalcHash(UFileTree* tree, uint64_t flags) {
    // Without a store there is nothing to hash with, and the call succeeds without doing anything.
    if (!tree->m_dedupStore) return api::OK;
    DedupState* d = DedupPass::State(tree);
    if (!d) return api::ERR_NOMEMORY;
    d->store = static_cast<api::IDedupStore*>(tree->m_dedupStore);
    const uint64_t t0 = DedupPass::Now(tree);
    const api::status_t st = DedupPass::Process(tree, flags, true);
    if (tree->m_log) tree->m_log->Print(api::LOG_I, 4, "Time: CalcHash %d", static_cast<int>(DedupPass::Seconds(tree, t0)));
    return st;
}

api::status_t SetDedupParams(UFileTree* tree, api::IDedupStore* store, uint32_t encoding, const void* list) {
    if (!tree || !store) return api::ERR_INVALIDARG;
    return DedupPass::SetParams(tree, store, encoding, list);
}

// Attaches the store and feeds it the block records already in the tree. With a list, only files
// with the hash mark contribute; a null list or one without entries means all files do.
api::status_t DedupPass::SetParams(UFileTree* tree, api::IDedupStore* store, uint32_t encoding, const void* list) {
    DedupState* d = DedupPass::State(tree);
    if (!d) return api::ERR_NOMEMORY;
    d->store = store;
    tree->m_dedupStore = store;
    bool listed = false;
    if (list) {
        // Paths from an earlier list are dropped first, so they are not marked again along with
        // the new ones.
        tree->MarksList().Free();
        api::status_t st = tree->MarksList().Parse(encoding, list, ~0ull, false);
        if (st != api::OK) return API_ERR(tree->m_log, st);
        for (const PathEntry* e = tree->MarksList().First(); e; e = e->next) {
            listed = true;
            st = tree->MarkPath(e, false, UFileTree::Action::MarkHash);
            if (st != api::OK) return API_ERR(tree->m_log, st);
        }
    }
    api::status_t st = api::OK;
    tree->ForEachInfo([&](FileInfo* fi, FileLink*) {
        if (st != api::OK || (listed && !(fi->state & FST_HASH_MARKED))) return;
        for (AttrRecord* r = fi->attrs; r && st == api::OK; r = r->next) {
            if (r->tag != FATR_BLOCKID) continue;
            const uint32_t n = BlockIdCount(r);
            // The ids are copied out of the record into a local array, and the count is capped at
            // its size, so a larger count in the record can't run past it.
            api::DedupBlockRecord ids[BLOCKIDS_PER_RECORD];
            for (uint32_t i = 0; i < n && i < BLOCKIDS_PER_RECORD; ++i) ids[i] = BlockIdAt(r, i);
            st = store->AddBlocks(ids, n < BLOCKIDS_PER_RECORD ? n : BLOCKIDS_PER_RECORD);
            if (st != api::OK) st = API_ERR(tree->m_log, st);
        }
    });
    return st;
}

} // namespace ite
