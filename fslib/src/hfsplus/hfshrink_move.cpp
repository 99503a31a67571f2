// Moving forks below the allocation search limit: extent by extent in
// place (one contiguous run, or the part beyond the limit split into runs
// while the record has room), or, when that is impossible, the whole fork
// rebuilt from a new run list with its overflow records rewritten.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/chkhfstree.h"
#include "hfsplus/chkhfs_internal.h"
#include "hfsplus/hfshrink_internal.h"

namespace VORN {

namespace {

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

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
    for (uint64_t done = 0; done < total;) {
        const uint32_t n = uint32_t(total - done < m_bufferSize ? total - done : m_bufferSize);
        const uint64_t src = uint64_t(from) * fs->m_vh.blockSize + done, dst = uint64_t(to) * fs->m_vh.blockSize + done;
        api::status_t st = fs->BlockIo(&src, n, m_buffer, HFS_IO_READ);
        if (!st) {
            if (journal) fs->m_jnl->SetActive(false); // data goes straight to its new place
            st = fs->BlockIo(&dst, n, m_buffer, HFS_IO_WRITE);
            if (journal) fs->m_jnl->SetActive(true);
        }
        if (st) return st;
        done += n;
        if (m_sink && m_sink->IsBreak(0)) return api::ERR_USERBREAK;
    }
    return api::OK;
}

api::status_t CHfsShrink::RelocateRecord(HfsExtentDescriptor* x, uint32_t recordStart, uint32_t dataBlocks,
                                         uint32_t fileId, bool* changed) {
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
            if (copy) {
                if (api::status_t st = CopyBlocks(s, ns, copy, fileId)) {
                    fs->m_bitmap->MarkFree(ns, nl);
                    return st;
                }
            }
            x[i].startBlock = ns;
            fs->m_bitmap->MarkFree(s, c);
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
        for (uint32_t r = 0; r < taken; r++) {
            const uint32_t copy =
                filePos < dataBlocks ? (dataBlocks - filePos < runs[r].blockCount ? dataBlocks - filePos
                                                                                 : runs[r].blockCount)
                                     : 0;
            if (copy) {
                if (api::status_t st = CopyBlocks(from, runs[r].startBlock, copy, fileId)) {
                    for (uint32_t q = 0; q < taken; q++) fs->m_bitmap->MarkFree(runs[q].startBlock, runs[q].blockCount);
                    return st;
                }
            }
            filePos += runs[r].blockCount;
            from += runs[r].blockCount;
        }
        fs->m_bitmap->MarkFree(s + keep, c - keep);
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

api::status_t CHfsShrink::RelocateForkSafe(HfsForkData* fork, uint32_t fileId, uint8_t forkType, bool* changed) {
    CFileSystemHfs* fs = m_fs;
    const uint32_t bs = fs->m_vh.blockSize;
    const uint64_t data = (fork->logicalSize + bs - 1) / bs;
    const uint32_t dataBlocks = data > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(data);
    // A special file keeps every block: its bytes past the logical size may be nodes in use.
    const uint32_t copyBlocks = fileId < 16 ? fork->totalBlocks : dataBlocks;
    bool inlineChanged = false;
    if (api::status_t st = RelocateRecord(fork->extents, 0, copyBlocks, fileId, &inlineChanged)) return st;
    if (inlineChanged) *changed = true;
    if (m_unsafe) return api::OK;
    uint64_t covered = 0;
    for (const HfsExtentDescriptor& x : fork->extents) covered += x.blockCount;
    while (covered < fork->totalBlocks && forkType != HFS_FORK_ATTRIBUTE) {
        HfsExtentKey key{HFS_EXTENT_KEY_MAX, forkType, 0, fileId, uint32_t(covered)};
        HfsExtentDescriptor record[8];
        uint32_t length = 0;
        HfsTreePath path;
        api::status_t st = fs->m_extents->SearchRecord(&key, fileId, record, sizeof(record), &length, &path);
        if (!st && length < sizeof(record)) st = api::ERR_INCONSISTENT;
        bool recordChanged = false;
        if (!st) st = RelocateRecord(record, uint32_t(covered), copyBlocks, fileId, &recordChanged);
        if (!st && recordChanged) st = fs->m_extents->ReplaceRecord(&key, record, &path);
        CTreeHfs::ReleasePath(&path);
        if (st) return st;
        if (m_unsafe) return api::OK;
        uint64_t added = 0;
        for (const HfsExtentDescriptor& x : record) added += x.blockCount;
        if (!added) return api::ERR_INCONSISTENT;
        covered += added;
    }
    return api::OK;
}

api::status_t CHfsShrink::RelocateForkUnsafe(HfsForkData* fork, uint32_t fileId, uint8_t forkType) {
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
    for (uint64_t r = 0; r < runs.GetCount(); r++) {
        uint32_t vcn = 0, lcn = 0, len = 0;
        runs.GetRun(r, &vcn, &lcn, &len);
        const uint32_t keep = lcn >= m_limit ? 0 : (uint64_t(lcn) + len <= m_limit ? len : m_limit - lcn);
        if (keep && !moved.Add(vcn, lcn, keep)) return api::ERR_NOMEMORY;
        for (uint32_t done = keep; done < len;) {
            uint32_t ns = 0, nl = 0;
            if ((st = fs->m_alloc->AllocateRun(0, len - done, &ns, &nl, 0))) return st;
            if (nl > len - done) {
                fs->m_bitmap->MarkFree(ns + (len - done), nl - (len - done));
                nl = len - done;
            }
            if ((st = CopyBlocks(lcn + done, ns, nl, fileId))) {
                fs->m_bitmap->MarkFree(ns, nl);
                return st;
            }
            if (!moved.Add(vcn + done, ns, nl)) return api::ERR_NOMEMORY;
            fs->m_bitmap->MarkFree(lcn + done, nl);
            const uint64_t step = nl;
            m_moved += step;
            if (m_sink) m_sink->AddPos(&step);
            done += nl;
        }
    }
    // The first eight runs in the fork, the rest in overflow records.
    uint32_t covered = CHfsAllocator::BuildExtentRecord(&moved, 0, fork->extents);
    while (covered < fork->totalBlocks) {
        HfsExtentDescriptor record[8];
        const uint32_t n = CHfsAllocator::BuildExtentRecord(&moved, covered, record);
        if (!n) return api::ERR_INCONSISTENT;
        HfsExtentKey key{HFS_EXTENT_KEY_MAX, forkType, 0, fileId, covered};
        HfsExtentDescriptor old[8];
        uint32_t length = 0;
        st = fs->m_extents->SearchRecord(&key, fileId, old, sizeof(old), &length, nullptr);
        if (st == api::OK) st = fs->m_extents->ReplaceRecord(nullptr, record, nullptr);
        else if (st == api::ERR_NOFILEEXISTS) st = fs->m_extents->InsertRecord(&key, fileId, record, sizeof(record));
        if (st) return st;
        for (uint32_t i = 0; i < starts.Count(); i++)
            if (starts[i] == covered) starts[i] = 0;
        covered += n;
    }
    for (uint32_t i = 0; i < starts.Count(); i++) {
        if (!starts[i]) continue;
        HfsExtentKey key{HFS_EXTENT_KEY_MAX, forkType, 0, fileId, starts[i]};
        if ((st = fs->m_extents->DeleteRecord(&key, fileId, false))) return st;
    }
    return api::OK;
}

api::status_t CHfsShrink::RelocateSystemFile(uint32_t fileId) {
    CFileSystemHfs* fs = m_fs;
    HfsForkData* fork = fs->m_forks->SpecialFork(fileId);
    if (!fork) return api::OK;
    fs->BeginTransaction();
    bool changed = false;
    api::status_t st = RelocateForkSafe(fork, fileId, HFS_FORK_DATA, &changed);
    if (!st && m_unsafe) st = RelocateForkUnsafe(fork, fileId, HFS_FORK_DATA), changed = true;
    m_unsafe = false;
    if (changed) {
        Remap(fileId);
        fs->m_headerDirty |= 0xFFFE;
    }
    if (!st) st = fs->EndTransaction();
    else fs->AbortTransaction();
    return st;
}

api::status_t CHfsShrink::RelocateCatalogFile(uint32_t fileId) {
    CFileSystemHfs* fs = m_fs;
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    api::status_t st = fs->LoadRecordById(fileId, &rec, &key);
    if (st) return st;
    if (rec.recordType != HFS_REC_FILE) return api::ERR_INCONSISTENT;
    fs->BeginTransaction();
    bool changed = false;
    st = RelocateForkSafe(&rec.file.dataFork, fileId, HFS_FORK_DATA, &changed);
    if (!st && !m_unsafe) st = RelocateForkSafe(&rec.file.resourceFork, fileId, HFS_FORK_RESOURCE, &changed);
    if (!st && m_unsafe) {
        st = RelocateForkUnsafe(&rec.file.dataFork, fileId, HFS_FORK_DATA);
        if (!st) st = RelocateForkUnsafe(&rec.file.resourceFork, fileId, HFS_FORK_RESOURCE);
        changed = true;
    }
    m_unsafe = false;
    if (!st && changed) st = fs->WriteCatalogRecord(&key, &rec);
    // An open object of the file maps its forks again from the new record.
    if (!st && changed) {
        if (CHfsFileRecord* open = fs->FindOpenRecord(fileId)) {
            st = open->Assign(&key, &rec);
            open->DataRuns()->Truncate(0);
            if (open->ResourceRuns()) open->ResourceRuns()->Truncate(0);
        }
    }
    if (!st) st = fs->EndTransaction();
    else fs->AbortTransaction();
    return st;
}

api::status_t CHfsShrink::RelocateAttribute(const HfsAttrKey& key) {
    CFileSystemHfs* fs = m_fs;
    alignas(8) uint8_t record[8 + sizeof(HfsForkData)] = {};
    uint32_t length = 0;
    HfsTreePath path;
    fs->BeginTransaction();
    api::status_t st = fs->m_attributes->SearchRecord(&key, key.fileID, record, sizeof(record), &length, &path);
    uint32_t kind = 0;
    if (!st) std::memcpy(&kind, record, 4);
    bool changed = false;
    if (!st && kind == HFS_ATTR_FORK) {
        HfsForkData* fork = reinterpret_cast<HfsForkData*>(record + 8);
        st = RelocateRecord(fork->extents, key.startBlock, fork->totalBlocks, key.fileID, &changed);
    } else if (!st && kind == HFS_ATTR_EXTENTS) {
        st = RelocateRecord(reinterpret_cast<HfsExtentDescriptor*>(record + 8), key.startBlock, 0xFFFFFFFFu,
                            key.fileID, &changed);
    }
    // An attribute record has no overflow of its own to spill into.
    if (!st && m_unsafe) st = api::ERR_FS_NOCLUSTERS;
    m_unsafe = false;
    if (!st && changed) st = fs->m_attributes->ReplaceRecord(&key, record, &path);
    CTreeHfs::ReleasePath(&path);
    if (!st) st = fs->EndTransaction();
    else fs->AbortTransaction();
    return st;
}

api::status_t CHfsShrink::Reclaim() {
    CFileSystemHfs* fs = m_fs;
    uint64_t beyond = 0;
    if (api::status_t st = CheckVolume(&beyond)) return st;
    m_toMove = beyond;
    m_moved = 0;
    if (m_sink) m_sink->SetTotal(api::MSG_PRINT_PROGRESS, &m_toMove, "Reclaiming free space...");
    for (uint32_t id : {HFS_ID_ALLOCATION, HFS_ID_EXTENTS, HFS_ID_CATALOG, HFS_ID_ATTRIBUTES, HFS_ID_STARTUP}) {
        if (api::status_t st = RelocateSystemFile(id)) return st;
    }
    if (api::status_t st = RelocateJournal()) return st;
    // The files and attribute forks with blocks beyond the limit, gathered
    // first: the records change while they move.
    CHfsCheckArray<uint32_t> ids;
    ids.Init(fs->m_memMgr);
    CHfsCheckArray<HfsAttrKey> attributes;
    attributes.Init(fs->m_memMgr);
    auto note = [&](uint32_t id) {
        for (uint32_t i = ids.Count(); i > 0; i--)
            if (ids[i - 1] == id) return true;
        return ids.Append(id);
    };
    api::status_t st = HfsForEachLeafRecord(fs->m_extents, m_sink, [&](const HfsRecordRef& ref) -> api::status_t {
        if (ref.keySize < 12 || ref.dataSize < 64) return api::OK;
        const uint32_t id = Be32(ref.record + 4);
        HfsExtentDescriptor x[8];
        SwapExtentRecord(x, ref.data);
        for (const HfsExtentDescriptor& e : x)
            if (id >= 16 && Beyond(e)) return note(id) ? api::OK : api::ERR_NOMEMORY;
        return api::OK;
    });
    if (!st) st = HfsForEachLeafRecord(fs->m_catalog, m_sink, [&](const HfsRecordRef& ref) -> api::status_t {
        if (ref.dataSize < sizeof(HfsCatalogFile) || Be16(ref.data) != HFS_REC_FILE) return api::OK;
        HfsCatalogFile file;
        SwapCatalogRecordFromDisk(&file, ref.data, sizeof(file));
        if (file.fileID < 16) return api::ERR_INCONSISTENT;
        for (const HfsForkData* f : {&file.dataFork, &file.resourceFork})
            for (const HfsExtentDescriptor& e : f->extents)
                if (Beyond(e)) return note(file.fileID) ? api::OK : api::ERR_NOMEMORY;
        return api::OK;
    });
    if (!st) st = HfsForEachLeafRecord(fs->m_attributes, m_sink, [&](const HfsRecordRef& ref) -> api::status_t {
        if (ref.keySize < 14) return api::OK;
        HfsExtentDescriptor x[8];
        if (!HfsAttributeExtents(ref, x)) return api::OK;
        bool any = false;
        for (const HfsExtentDescriptor& e : x) any = any || Beyond(e);
        if (!any) return api::OK;
        HfsAttrKey key{};
        const uint32_t units = Be16(ref.record + 12) > 127 ? 127 : Be16(ref.record + 12);
        if (ref.keySize < 14 + 2 * units) return api::ERR_INCONSISTENT;
        key.keyLength = uint16_t(12 + 2 * units);
        key.fileID = Be32(ref.record + 4);
        key.startBlock = Be32(ref.record + 8);
        key.nameLength = uint16_t(units);
        for (uint32_t i = 0; i < units; i++) key.name[i] = Be16(ref.record + 14 + 2 * i);
        return attributes.Append(key) ? api::OK : api::ERR_NOMEMORY;
    });
    for (uint32_t i = 0; i < ids.Count() && !st; i++) {
        st = RelocateCatalogFile(ids[i]);
        if (!st && m_sink && m_sink->IsBreak(0)) st = api::ERR_USERBREAK;
        if (!st && fs->m_catalog->stats().cached > 100) st = fs->m_catalog->Flush();
    }
    for (uint32_t i = 0; i < attributes.Count() && !st; i++) st = RelocateAttribute(attributes[i]);
    if (!st && (m_options & HFS_SHRINK_VERBOSE) && m_sink) m_sink->Print(api::MSG_PRINT_RESULT, " ");
    return st;
}

} // namespace VORN
