// The reclaim of a shrink: after the check, the special files, the journal,
// then every file and attribute fork with blocks beyond the search limit
// move below it, each in a transaction of its own.
#include <cstring>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "hfsplus/chkhfs_internal.h"
#include "hfsplus/hfshrink_internal.h"

namespace VORN {

// Moves the blocks that lie beyond the limit and stores the changed extents, using one pattern for
// system files, catalog files and attribute records. Each Relocate method opens a transaction,
// lets the fork relocators rewrite the extents, stores the result, then hands the collected moves
// to Settle and ends or aborts the transaction. Settle is told whether the new extents were
// stored. m_unsafe is shared state: it is read after the safe pass and cleared before the method
// ends, so one fork's answer does not reach the next. Reclaim drives the whole sequence and stops
// at the first error.
api::status_t CHfsShrink::RelocateSystemFile(uint32_t fileId) {
    CFileSystemHfs* fs = m_fs;
    HfsForkData* fork = fs->m_forks->SpecialFork(fileId);
    if (!fork) return api::OK;
    fs->BeginTransaction();
    bool changed = false;
    Moves moves(fs->m_memMgr);
    api::status_t st = RelocateForkSafe(fork, fileId, HFS_FORK_DATA, &changed, &moves);
    // The unsafe pass runs only after a safe pass without error. The comma sets changed whatever
    // the unsafe pass returns, so even a pass that failed midway gets the file remapped and the
    // header marked.
    if (!st && m_unsafe) st = RelocateForkUnsafe(fork, fileId, HFS_FORK_DATA, &moves), changed = true;
    m_unsafe = false;
    if (changed) {
        Remap(fileId);
        // Sets bits 1 to 15 and leaves bit 0 as it was.
        fs->m_headerDirty |= 0xFFFE;
    }
    // The fork lives in the header in memory: stored as it changed.
    const api::status_t settled = Settle(&moves, true);
    // Settle runs on success and on failure alike, but an error of the relocation itself takes
    // precedence over its result.
    if (!st) st = settled;
    if (!st) st = fs->EndTransaction();
    else fs->AbortTransaction();
    return st;
}

api::status_t CHfsShrink::RelocateCatalogFile(uint32_t fileId) {
    CFileSystemHfs* fs = m_fs;
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    // Loaded before the transaction begins, so the two early returns below have nothing to abort.
    api::status_t st = fs->LoadRecordById(fileId, &rec, &key);
    if (st) return st;
    if (rec.recordType != HFS_REC_FILE) return api::ERR_INCONSISTENT;
    fs->BeginTransaction();
    bool changed = false;
    Moves moves(fs->m_memMgr);
    st = RelocateForkSafe(&rec.file.dataFork, fileId, HFS_FORK_DATA, &changed, &moves);
    // The resource fork is tried only while the data fork has not asked for the unsafe way.
    if (!st && !m_unsafe) st = RelocateForkSafe(&rec.file.resourceFork, fileId, HFS_FORK_RESOURCE, &changed, &moves);
    if (!st && m_unsafe) {
        // One fork that asks for the unsafe way sends both through it, the data fork first. The
        // record then counts as changed.
        st = RelocateForkUnsafe(&rec.file.dataFork, fileId, HFS_FORK_DATA, &moves);
        if (!st) st = RelocateForkUnsafe(&rec.file.resourceFork, fileId, HFS_FORK_RESOURCE, &moves);
        changed = true;
    }
    m_unsafe = false;
    if (!st && changed) st = fs->WriteCatalogRecord(&key, &rec);
    // False when the write failed too: Settle must not treat the new extents as recorded when the
    // catalog still names the old ones.
    const bool stored = !st && changed;
    const api::status_t settled = Settle(&moves, stored);
    // An open object of the file maps its forks again from the new record,
    // also when the old runs could not all be given up: it must not keep
    // naming them.
    if (stored) {
        if (CHfsFileRecord* open = fs->FindOpenRecord(fileId)) {
            // st is OK whenever stored is true, so this assignment loses no earlier error. The
            // runs are truncated even if Assign fails.
            st = open->Assign(&key, &rec);
            open->DataRuns()->Truncate(0);
            if (open->ResourceRuns()) open->ResourceRuns()->Truncate(0);
        }
    }
    if (!st) st = settled;
    if (!st) st = fs->EndTransaction();
    else fs->AbortTransaction();
    return st;
}

api::status_t CHfsShrink::RelocateAttribute(const HfsAttrKey& key) {
    CFileSystemHfs* fs = m_fs;
    // Room for the larger of the two record kinds handled here: 8 bytes ahead of an 80-byte fork,
    // against 8 plus 64 for an extents record. The alignment lets record + 8 be used as a
    // structure in place.
    alignas(8) uint8_t record[8 + sizeof(HfsForkData)] = {};
    uint32_t length = 0;
    HfsTreePath path;
    fs->BeginTransaction();
    api::status_t st = fs->m_attributes->SearchRecord(&key, key.fileID, record, sizeof(record), &length, &path);
    uint32_t kind = 0;
    // kind stays 0 after a failed search, so neither branch below is taken.
    if (!st) std::memcpy(&kind, record, 4);
    bool changed = false;
    Moves moves(fs->m_memMgr);
    if (!st && kind == HFS_ATTR_FORK) {
        HfsForkData* fork = reinterpret_cast<HfsForkData*>(record + 8);
        st = RelocateRecord(fork->extents, key.startBlock, fork->totalBlocks, key.fileID, &changed, &moves);
    } else if (!st && kind == HFS_ATTR_EXTENTS) {
        // An extents record carries no block total of its own, unlike a fork record, so the
        // largest value stands in as the limit.
        st = RelocateRecord(reinterpret_cast<HfsExtentDescriptor*>(record + 8), key.startBlock, 0xFFFFFFFFu,
                            key.fileID, &changed, &moves);
    }
    // An attribute record has no overflow of its own to spill into.
    if (!st && m_unsafe) st = api::ERR_FS_NOCLUSTERS;
    m_unsafe = false;
    if (!st && changed) st = fs->m_attributes->ReplaceRecord(&key, record, &path);
    // The path from the search is still needed by ReplaceRecord, so it is released after it, and
    // on the failing routes as well.
    CTreeHfs::ReleasePath(&path);
    const api::status_t settled = Settle(&moves, !st && changed);
    if (!st) st = settled;
    if (!st) st = fs->EndTransaction();
    else fs->AbortTransaction();
    return st;
}

api::status_t CHfsShrink::Reclaim() {
    CFileSystemHfs* fs = m_fs;
    uint64_t beyond = 0;
    // A failed check returns before a single block has moved. Otherwise it yields the total for
    // the progress display.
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
    // Returns false only when the append failed. The search runs from the end because the extents
    // tree sorts by file id, so a file's repeated records usually find their id in the last place.
    auto note = [&](uint32_t id) {
        for (uint32_t i = ids.Count(); i > 0; i--)
            if (ids[i - 1] == id) return true;
        return ids.Append(id);
    };
    api::status_t st = HfsForEachLeafRecord(fs->m_extents, m_sink, [&](const HfsRecordRef& ref) -> api::status_t {
        if (ref.keySize < 12 || ref.dataSize < 64) return api::OK;
        // The file id lies 4 bytes into the key, after the key length, the fork type and a pad
        // byte.
        const uint32_t id = api::GetBe32(ref.record + 4);
        HfsExtentDescriptor x[8];
        SwapExtentRecord(x, ref.data);
        // One extent beyond the limit is enough to note the file, since the relocation takes the
        // whole file. Ids below 16 are not noted; the special files have had their turn above.
        for (const HfsExtentDescriptor& e : x)
            if (id >= 16 && Beyond(e)) return note(id) ? api::OK : api::ERR_NOMEMORY;
        return api::OK;
    });
    if (!st) st = HfsForEachLeafRecord(fs->m_catalog, m_sink, [&](const HfsRecordRef& ref) -> api::status_t {
        if (ref.dataSize < sizeof(HfsCatalogFile) || api::GetBe16(ref.data) != HFS_REC_FILE) return api::OK;
        HfsCatalogFile file;
        SwapCatalogRecordFromDisk(&file, ref.data, sizeof(file));
        // A catalog file record with a reserved id stops the reclaim instead of being skipped.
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
        const uint32_t units = api::GetBe16(ref.record + 12) > 127 ? 127 : api::GetBe16(ref.record + 12);
        // The key must really hold the name it announces: 20 units need 14 + 40 = 54 bytes.
        if (ref.keySize < 14 + 2 * units) return api::ERR_INCONSISTENT;
        // The key length does not count its own two bytes, hence 12 here against 14 in the check
        // above.
        key.keyLength = uint16_t(12 + 2 * units);
        key.fileID = api::GetBe32(ref.record + 4);
        key.startBlock = api::GetBe32(ref.record + 8);
        key.nameLength = uint16_t(units);
        // The key is built in host order, as the attribute comparison expects of a search key.
        for (uint32_t i = 0; i < units; i++) key.name[i] = api::GetBe16(ref.record + 14 + 2 * i);
        return attributes.Append(key) ? api::OK : api::ERR_NOMEMORY;
    });
    for (uint32_t i = 0; i < ids.Count() && !st; i++) {
        st = RelocateCatalogFile(ids[i]);
        // The user's break is looked at between files only, so it never cuts into an open
        // transaction. Files already moved stay moved.
        if (!st && m_sink && m_sink->IsBreak(0)) st = api::ERR_USERBREAK;
        // Flushes once more than 100 are cached, so a long run of files does not let the catalog's
        // cache grow without bound.
        if (!st && fs->m_catalog->stats().cached > 100) st = fs->m_catalog->Flush();
    }
    for (uint32_t i = 0; i < attributes.Count() && !st; i++) st = RelocateAttribute(attributes[i]);
    // The last moves' records reach the medium and the blocks they gave up
    // are freed: the tail must be free before the new header.
    if (!st) st = fs->SettleDirectData(true);
    if (!st && (m_options & HFS_SHRINK_VERBOSE) && m_sink) m_sink->Print(api::MSG_PRINT_RESULT, " ");
    return st;
}

} // namespace VORN
