// Moving forks below the allocation search limit: extent by extent in
// place (one contiguous run, or the part beyond the limit split into runs
// while the record has room), or, when that is impossible, the whole fork
// rebuilt from a new run list with its overflow records rewritten.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/chkhfs.h"
#include "fslib/chkhfstree.h"
#include "hfsplus/hfshrink_internal.h"

namespace VORN {

namespace {

constexpr uint32_t kCopyBuffer = 32u << 20; // data moves in pieces of this size

} // namespace

void CHfsShrink::NameFile(uint32_t fileId) {
    if (!(m_options & HFS_SHRINK_VERBOSE) || !m_sink || m_named == fileId) return;
    m_named = fileId;
    if (fileId < 16) {
        m_sink->Print(api::MSG_PRINT_RESULT, "System file %u.", fileId);
        return;
    }
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    if (m_fs->LoadRecordById(fileId, &rec, &key) == api::OK)
        m_sink->Print(api::MSG_PRINT_RESULT, "File %s.", m_fs->NameToText(key.name, key.nameLength, nullptr));
}

void CHfsShrink::Remap(uint32_t fileId) {
    CFileSystemHfs* fs = m_fs;
    CTreeHfs* tree = fileId == HFS_ID_EXTENTS ? fs->m_extents
                     : fileId == HFS_ID_CATALOG ? fs->m_catalog
                     : fileId == HFS_ID_ATTRIBUTES ? fs->m_attributes
                                                   : nullptr;
    // The run lists load again from the header's fork data on the next read.
    if (tree) CHfsTreeChecker::Runs(tree)->Truncate(0);
    if (fileId == HFS_ID_ALLOCATION) fs->m_allocRuns.Truncate(0);
}

api::status_t CHfsShrink::CopyBlocks(uint32_t from, uint32_t to, uint32_t count, uint32_t fileId) {
    CFileSystemHfs* fs = m_fs;
    if (fs->m_log)
        fs->m_log->Print(api::LOG_D1, 16, "CopyBlocks: [0x%x,0x%x) => [0x%x,0x%x)", from, from + count, to, to + count);
    CTreeHfs* tree = fileId == HFS_ID_EXTENTS ? fs->m_extents
                     : fileId == HFS_ID_CATALOG ? fs->m_catalog
                     : fileId == HFS_ID_ATTRIBUTES ? fs->m_attributes
                                                   : nullptr;
    if (tree) {
        if (api::status_t st = tree->Flush()) return st;
    }
    if (fileId == HFS_ID_ALLOCATION && fs->m_bitmap->IsDirty()) {
        const BitmapIo io{&CFileSystemHfs::ReadBitmapBytes, &CFileSystemHfs::WriteBitmapBytes};
        if (api::status_t st = fs->m_bitmap->Flush(&io, fs)) return st;
    }
    if (!m_buffer) {
        m_bufferSize = fs->m_vh.blockSize > kCopyBuffer ? fs->m_vh.blockSize : kCopyBuffer;
        m_buffer = static_cast<uint8_t*>(fs->m_memMgr->Alloc(m_bufferSize, 0));
        if (!m_buffer) return api::ERR_NOMEMORY;
    }
    const uint64_t total = uint64_t(count) * fs->m_vh.blockSize;
    const bool journal = fs->JournalActive();
    // The copy passes the journal only while it can be written out: an
    // invalid one may still name a transaction replayed over the copy.
    if (journal && (fs->m_jnl->flags() & HFS_JNL_INVALID)) return API_ERR(fs->m_log, api::ERR_FS_BADSTATE);
    for (uint64_t done = 0; done < total;) {
        const uint32_t n = uint32_t(total - done < m_bufferSize ? total - done : m_bufferSize);
        const uint64_t src = uint64_t(from) * fs->m_vh.blockSize + done, dst = uint64_t(to) * fs->m_vh.blockSize + done;
        api::status_t st = fs->BlockIo(&src, n, m_buffer, HFS_IO_READ);
        if (!st) {
            if (journal) fs->m_jnl->SetActive(false); // data goes straight to its new place
            // Durable before any record naming it: the journal's next commit
            // or, without one, the next metadata write flushes it first.
            if (journal) fs->m_jnl->NoteDirectWrite();
            else fs->m_directUnflushed = true;
            st = fs->BlockIo(&dst, n, m_buffer, HFS_IO_WRITE);
            if (journal) fs->m_jnl->SetActive(true);
        }
        if (st) return st;
        done += n;
        if (m_sink && m_sink->IsBreak(0)) return api::ERR_USERBREAK;
    }
    return api::OK;
}

bool CHfsShrink::Note(Moves* moves, const HfsExtentDescriptor* runs, uint32_t count, HfsBlockRun old) {
    const uint32_t taken = moves->taken.Count(), freed = moves->freed.Count();
    bool ok = moves->freed.Append(old);
    for (uint32_t r = 0; r < count && ok; r++) ok = moves->taken.Append({runs[r].startBlock, runs[r].blockCount});
    if (ok) return true;
    while (moves->taken.Count() > taken) moves->taken.Remove(moves->taken.Count() - 1);
    while (moves->freed.Count() > freed) moves->freed.Remove(moves->freed.Count() - 1);
    return false;
}

api::status_t CHfsShrink::GiveUp(uint32_t first, uint32_t count) {
    CFileSystemHfs* fs = m_fs;
    if (fs->JournalActive()) {
        // Blocks below the limit may be handed out again, and moved data
        // goes straight to the device: they are held until the transaction
        // is written, and the next allocation makes it durable first.
        const uint32_t below = first < m_limit ? (m_limit - first < count ? m_limit - first : count) : 0;
        if (below) fs->m_alloc->Release(first, below);
        if (count > below) fs->m_bitmap->MarkFree(first + below, count - below);
        return api::OK;
    }
    if (fs->m_alloc->FreeAfterWrite(first, count)) return api::OK;
    if (fs->m_log) fs->m_log->Print(api::LOG_W, 2, "Blocks [%x,+%x) stay held for nothing", first, count);
    return api::ERR_NOMEMORY;
}

api::status_t CHfsShrink::Settle(Moves* moves, bool stored) {
    api::status_t st = api::OK;
    if (stored) {
        for (uint32_t i = 0; i < moves->freed.Count(); i++) {
            const api::status_t e = GiveUp(moves->freed[i].start, moves->freed[i].count);
            if (!st) st = e;
        }
    } else if (!moves->pinned) {
        for (uint32_t i = 0; i < moves->taken.Count(); i++)
            m_fs->m_bitmap->MarkFree(moves->taken[i].start, moves->taken[i].count);
    }
    moves->taken.Reset();
    moves->freed.Reset();
    moves->pinned = false;
    return st;
}

api::status_t CHfsShrink::RelocateRecord(HfsExtentDescriptor* x, uint32_t recordStart, uint32_t dataBlocks,
                                         uint32_t fileId, bool* changed, Moves* moves) {
    CFileSystemHfs* fs = m_fs;
    uint32_t pos = recordStart;
    for (uint32_t i = 0; i < 8 && x[i].blockCount; pos += x[i].blockCount, i++) {
        const uint32_t s = x[i].startBlock, c = x[i].blockCount;
        if (!Beyond(x[i])) continue;
        NameFile(fileId);
        const uint64_t past = s >= m_limit ? c : uint64_t(s) + c - m_limit;
        uint32_t ns = 0, nl = 0;
        if (fs->m_alloc->AllocateRun(0, c, &ns, &nl, HFS_ALLOC_CONTIGUOUS) == api::OK) {
            const uint32_t copy = pos < dataBlocks ? (dataBlocks - pos < c ? dataBlocks - pos : c) : 0;
            api::status_t st = copy ? CopyBlocks(s, ns, copy, fileId) : api::OK;
            // The old blocks stay used until the record naming the new ones is stored.
            const HfsExtentDescriptor run{ns, nl};
            if (!st && !Note(moves, &run, 1, {s, c})) st = api::ERR_NOMEMORY;
            if (st) {
                fs->m_bitmap->MarkFree(ns, nl);
                return st;
            }
            x[i].startBlock = ns;
            *changed = true;
            m_moved += past;
            if (m_sink) m_sink->AddPos(&past);
            continue;
        }
        // The part beyond the limit in runs from anywhere below it, while
        // the record has room for them.
        uint32_t used = 0;
        while (used < 8 && x[used].blockCount) used++;
        const uint32_t keep = s < m_limit ? m_limit - s : 0;
        const uint32_t room = 8 - used + (keep ? 0 : 1);
        HfsExtentDescriptor runs[8];
        uint32_t taken = 0, left = c - keep;
        while (left && taken < room) {
            if (fs->m_alloc->AllocateRun(0, left, &ns, &nl, 0) != api::OK) break;
            if (nl > left) { // more than asked: give the rest back
                fs->m_bitmap->MarkFree(ns + left, nl - left);
                nl = left;
            }
            runs[taken++] = {ns, nl};
            left -= nl;
        }
        if (left) {
            for (uint32_t r = 0; r < taken; r++) fs->m_bitmap->MarkFree(runs[r].startBlock, runs[r].blockCount);
            // No room in this record: the whole file goes the unsafe way.
            if (!fs->JournalActive()) {
                const bool yes = m_sink && m_sink->Ask(api::MSG_ASK_YESNO,
                                                       "There are no free continues space to perform safe shrinking\n"
                                                       "Do you want to shrink unsafe?") == api::MSG_ANSWER_YES;
                if (!yes) return api::ERR_USERBREAK;
            }
            m_unsafe = true;
            return api::OK;
        }
        uint32_t filePos = pos + keep, from = s + keep;
        api::status_t st = api::OK;
        for (uint32_t r = 0; r < taken && !st; r++) {
            const uint32_t copy =
                filePos < dataBlocks ? (dataBlocks - filePos < runs[r].blockCount ? dataBlocks - filePos
                                                                                 : runs[r].blockCount)
                                     : 0;
            if (copy) st = CopyBlocks(from, runs[r].startBlock, copy, fileId);
            filePos += runs[r].blockCount;
            from += runs[r].blockCount;
        }
        if (!st && !Note(moves, runs, taken, {s + keep, c - keep})) st = api::ERR_NOMEMORY;
        if (st) {
            for (uint32_t q = 0; q < taken; q++) fs->m_bitmap->MarkFree(runs[q].startBlock, runs[q].blockCount);
            return st;
        }
        // The runs go after the kept part, or in the extent's place.
        HfsExtentDescriptor out[8] = {};
        uint32_t n = 0;
        for (uint32_t j = 0; j < i; j++) out[n++] = x[j];
        if (keep) out[n++] = {s, keep};
        for (uint32_t r = 0; r < taken; r++) out[n++] = runs[r];
        for (uint32_t j = i + 1; j < used; j++) out[n++] = x[j];
        std::memcpy(x, out, sizeof(out));
        *changed = true;
        m_moved += past;
        if (m_sink) m_sink->AddPos(&past);
        i = n - (used - i - 1) - 1; // on at the last run inserted
        pos = recordStart;
        for (uint32_t j = 0; j < i; j++) pos += x[j].blockCount;
    }
    return api::OK;
}

api::status_t CHfsShrink::RelocateForkSafe(HfsForkData* fork, uint32_t fileId, uint8_t forkType, bool* changed,
                                           Moves* moves) {
    CFileSystemHfs* fs = m_fs;
    const uint32_t bs = fs->m_vh.blockSize;
    const uint64_t data = (fork->logicalSize + bs - 1) / bs;
    const uint32_t dataBlocks = data > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(data);
    // A special file keeps every block: its bytes past the logical size may be nodes in use.
    const uint32_t copyBlocks = fileId < 16 ? fork->totalBlocks : dataBlocks;
    bool inlineChanged = false;
    api::status_t st = RelocateRecord(fork->extents, 0, copyBlocks, fileId, &inlineChanged, moves);
    if (inlineChanged) *changed = true;
    if (st) return st;
    if (m_unsafe) return api::OK;
    uint64_t covered = 0;
    for (const HfsExtentDescriptor& x : fork->extents) covered += x.blockCount;
    Moves recordMoves(fs->m_memMgr);
    while (covered < fork->totalBlocks && forkType != HFS_FORK_ATTRIBUTE) {
        HfsExtentKey key{HFS_EXTENT_KEY_MAX, forkType, 0, fileId, uint32_t(covered)};
        HfsExtentDescriptor record[8];
        uint32_t length = 0;
        HfsTreePath path;
        st = fs->m_extents->SearchRecord(&key, fileId, record, sizeof(record), &length, &path);
        if (!st && length < sizeof(record)) st = api::ERR_INCONSISTENT;
        bool recordChanged = false;
        if (!st) st = RelocateRecord(record, uint32_t(covered), copyBlocks, fileId, &recordChanged, &recordMoves);
        if (!st && recordChanged) st = fs->m_extents->ReplaceRecord(&key, record, &path);
        CTreeHfs::ReleasePath(&path);
        const api::status_t settled = Settle(&recordMoves, !st && recordChanged);
        if (!st) st = settled;
        if (st) return st;
        if (m_unsafe) return api::OK;
        uint64_t added = 0;
        for (const HfsExtentDescriptor& x : record) added += x.blockCount;
        if (!added) return api::ERR_INCONSISTENT;
        covered += added;
    }
    return api::OK;
}

api::status_t CHfsShrink::RelocateForkUnsafe(HfsForkData* fork, uint32_t fileId, uint8_t forkType, Moves* moves) {
    CFileSystemHfs* fs = m_fs;
    CRunList runs(fs->m_memMgr, CRunList::NO_LIMIT), moved(fs->m_memMgr, CRunList::NO_LIMIT);
    CHfsCheckArray<uint32_t> starts; // first file blocks of the overflow records
    starts.Init(fs->m_memMgr);
    bool beyond = false;
    api::status_t st = HfsForEachExtentRecord(fs, *fork, fileId, forkType, [&](const HfsExtentDescriptor* x,
                                                                               uint32_t start) -> api::status_t {
        if (start && !starts.Append(start)) return api::ERR_NOMEMORY;
        for (uint32_t i = 0; i < 8 && x[i].blockCount; i++) {
            if (!runs.Add(start, x[i].startBlock, x[i].blockCount)) return api::ERR_NOMEMORY;
            beyond = beyond || Beyond(x[i]);
            start += x[i].blockCount;
        }
        return api::OK;
    });
    if (st || !beyond) return st;
    NameFile(fileId);
    // The new runs and the old ones they replace join the record's moves;
    // on a failure with no overflow record changed the new ones go back,
    // after a change both stay used (records in memory may name either).
    const uint32_t taken = moves->taken.Count(), freed = moves->freed.Count();
    bool wrote = false;
    st = MoveRuns(&runs, &moved, fileId, &moves->taken, &moves->freed);
    if (!st) st = WriteForkRuns(&moved, fork, fileId, forkType, &starts, &wrote);
    if (wrote) moves->pinned = true;
    if (st) {
        for (uint32_t i = taken; i < moves->taken.Count() && !wrote; i++)
            fs->m_bitmap->MarkFree(moves->taken[i].start, moves->taken[i].count);
        while (moves->taken.Count() > taken) moves->taken.Remove(moves->taken.Count() - 1);
        while (moves->freed.Count() > freed) moves->freed.Remove(moves->freed.Count() - 1);
    }
    return st;
}

api::status_t CHfsShrink::MoveRuns(CRunList* runs, CRunList* moved, uint32_t fileId, CHfsCheckArray<HfsBlockRun>* taken,
                                   CHfsCheckArray<HfsBlockRun>* released) {
    CFileSystemHfs* fs = m_fs;
    api::status_t st = api::OK;
    for (uint64_t r = 0; r < runs->GetCount(); r++) {
        uint32_t vcn = 0, lcn = 0, len = 0;
        runs->GetRun(r, &vcn, &lcn, &len);
        const uint32_t keep = lcn >= m_limit ? 0 : (uint64_t(lcn) + len <= m_limit ? len : m_limit - lcn);
        if (keep && !moved->Add(vcn, lcn, keep)) return api::ERR_NOMEMORY;
        for (uint32_t done = keep; done < len;) {
            uint32_t ns = 0, nl = 0;
            if ((st = fs->m_alloc->AllocateRun(0, len - done, &ns, &nl, 0))) return st;
            if (nl > len - done) {
                fs->m_bitmap->MarkFree(ns + (len - done), nl - (len - done));
                nl = len - done;
            }
            if (!taken->Append({ns, nl})) {
                fs->m_bitmap->MarkFree(ns, nl);
                return api::ERR_NOMEMORY;
            }
            if ((st = CopyBlocks(lcn + done, ns, nl, fileId))) return st;
            if (!moved->Add(vcn + done, ns, nl) || !released->Append({lcn + done, nl})) return api::ERR_NOMEMORY;
            const uint64_t step = nl;
            m_moved += step;
            if (m_sink) m_sink->AddPos(&step);
            done += nl;
        }
    }
    return api::OK;
}

api::status_t CHfsShrink::WriteForkRuns(CRunList* moved, HfsForkData* fork, uint32_t fileId, uint8_t forkType,
                                        CHfsCheckArray<uint32_t>* oldStarts, bool* wrote) {
    CFileSystemHfs* fs = m_fs;
    CHfsCheckArray<uint32_t>& starts = *oldStarts;
    api::status_t st = api::OK;
    // The extents file has no overflow records of its own to spill into.
    if (fileId == HFS_ID_EXTENTS && moved->GetCount() > 8) return api::ERR_FS_NOCLUSTERS;
    // The first eight runs in the fork, the rest in overflow records.
    HfsExtentDescriptor first[8];
    uint32_t covered = CHfsAllocator::BuildExtentRecord(moved, 0, first);
    while (covered < fork->totalBlocks) {
        HfsExtentDescriptor record[8];
        const uint32_t n = CHfsAllocator::BuildExtentRecord(moved, covered, record);
        if (!n) return api::ERR_INCONSISTENT;
        HfsExtentKey key{HFS_EXTENT_KEY_MAX, forkType, 0, fileId, covered};
        HfsExtentDescriptor old[8];
        uint32_t length = 0;
        st = fs->m_extents->SearchRecord(&key, fileId, old, sizeof(old), &length, nullptr);
        if (st == api::OK) st = fs->m_extents->ReplaceRecord(nullptr, record, nullptr);
        else if (st == api::ERR_NOFILEEXISTS) st = fs->m_extents->InsertRecord(&key, fileId, record, sizeof(record));
        if (st) return st;
        *wrote = true;
        for (uint32_t i = 0; i < starts.Count(); i++)
            if (starts[i] == covered) starts[i] = 0;
        covered += n;
    }
    for (uint32_t i = 0; i < starts.Count(); i++) {
        if (!starts[i]) continue;
        HfsExtentKey key{HFS_EXTENT_KEY_MAX, forkType, 0, fileId, starts[i]};
        if ((st = fs->m_extents->DeleteRecord(&key, fileId, false))) return st;
        *wrote = true;
    }
    std::memcpy(fork->extents, first, sizeof(first));
    return api::OK;
}

} // namespace VORN
