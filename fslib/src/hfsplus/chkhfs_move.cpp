// Moving one crosslinked extent to its new blocks: the record that holds
// it (attribute record, extent-overflow record, catalog file record or the
// volume header's fork) is found, the blocks copied, and the record written
// back with the new start.
#include <cstring>
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"

namespace VORN {

namespace {

// The extent among a record's eight that is the owner's.
HfsExtentDescriptor* FindExtent(HfsExtentDescriptor* extents, const HfsOverlapOwner& o) {
    for (uint32_t i = 0; i < 8; i++)
        if (extents[i].startBlock == o.start && extents[i].blockCount == o.count) return &extents[i];
    return nullptr;
}

} // namespace

// Four places can hold the extent, chosen from the owner's fork kind, file id and record start:
// kind 1 means an attribute record, an id above 15 with a nonzero record start an overflow record,
// an id above 15 with start 0 the catalog file record, and a lower id a fork in the header.
// FindExtent returns a pointer into that copy, so setting startBlock edits the record in place.
api::status_t CCheckHfs::MoveOwner(HfsOverlapOwner* o) {
    alignas(8) uint8_t record[sizeof(HfsCatalogThread)] = {};
    uint32_t length = 0;
    HfsTreePath path;
    CTreeHfs* tree = nullptr;
    const void* key = nullptr;
    HfsExtentDescriptor* extent = nullptr;
    alignas(8) HfsAttrKey attrKey{};
    alignas(8) HfsExtentKey extKey{};
    alignas(8) HfsCatalogKey catKey{};
    api::status_t st = api::OK;
    if (o->forkKind == 1) {
        tree = m_attributes;
        attrKey.fileID = o->fileId;
        attrKey.startBlock = o->recordStart;
        attrKey.nameLength = o->nameLength;
        std::memcpy(attrKey.name, o->name, o->nameLength * 2u);
        // The key length leaves out its own two bytes: 12 fixed bytes plus two for each name unit,
        // so a 5-unit name gives 22.
        attrKey.keyLength = uint16_t(12 + 2 * o->nameLength);
        key = &attrKey;
        if (!tree) return api::ERR_NOFILEEXISTS;
        st = tree->SearchRecord(&attrKey, o->fileId, record, sizeof(record), &length, &path);
        uint32_t type = 0;
        if (!st) std::memcpy(&type, record, 4);
        if (!st && type == HFS_ATTR_FORK) extent = FindExtent(reinterpret_cast<HfsForkData*>(record + 8)->extents, *o);
        else if (!st && type == HFS_ATTR_EXTENTS) extent = FindExtent(reinterpret_cast<HfsExtentDescriptor*>(record + 8), *o);
    } else if (o->fileId > 15 && o->recordStart != 0) {
        tree = m_extents;
        extKey.keyLength = HFS_EXTENT_KEY_MAX;
        extKey.forkType = o->forkKind;
        extKey.fileID = o->fileId;
        extKey.startBlock = o->recordStart;
        key = &extKey;
        st = tree->SearchRecord(&extKey, o->fileId, record, sizeof(record), &length, &path);
        if (!st) extent = FindExtent(reinterpret_cast<HfsExtentDescriptor*>(record), *o);
    } else if (o->fileId > 15) {
        // The file's thread names its catalog record.
        tree = m_catalog;
        // A thread's key is the file's own id with an empty name: four bytes of id and two of name
        // length make 6. No path is asked for, since the thread is read and not rewritten.
        catKey.keyLength = 6;
        catKey.parentID = o->fileId;
        st = tree->SearchRecord(&catKey, o->fileId, record, sizeof(record), &length, nullptr);
        HfsCatalogThread thread;
        std::memcpy(&thread, record, sizeof(thread));
        // The name length is checked before it sizes the copy into catKey.name below.
        if (!st && (thread.recordType != HFS_REC_FILE_THREAD || thread.nameLength > HFS_CATALOG_NAME_MAX))
            st = api::ERR_NOFILEEXISTS;
        if (!st) {
            catKey.parentID = thread.parentID;
            catKey.nameLength = thread.nameLength;
            std::memcpy(catKey.name, thread.name, thread.nameLength * 2u);
            catKey.keyLength = uint16_t(6 + 2 * thread.nameLength);
            key = &catKey;
            st = tree->SearchRecord(&catKey, thread.parentID, record, sizeof(record), &length, &path);
        }
        HfsCatalogFile* file = reinterpret_cast<HfsCatalogFile*>(record);
        // The thread may lead to a record of another file, so type and id must both match before
        // an extent is changed.
        if (!st && (file->recordType != HFS_REC_FILE || file->fileID != o->fileId)) st = api::ERR_NOFILEEXISTS;
        if (!st)
            extent = FindExtent(o->forkKind == HFS_FORK_RESOURCE ? file->resourceFork.extents : file->dataFork.extents, *o);
    } else {
        HfsForkData* fork = nullptr;
        switch (o->fileId) {
        // System forks are edited in m_expected, not in m_vh; RepairPass later compares the two
        // and takes m_expected over. With tree still null, MarkHeader replaces the record write
        // below.
        case HFS_ID_EXTENTS: fork = &m_expected.extentsFile; break;
        case HFS_ID_CATALOG: fork = &m_expected.catalogFile; break;
        case HFS_ID_ALLOCATION: fork = &m_expected.allocationFile; break;
        case HFS_ID_STARTUP: fork = &m_expected.startupFile; break;
        case HFS_ID_ATTRIBUTES: fork = &m_expected.attributesFile; break;
        default: return api::ERR_NOTSUPPORTED; // the bad-block file and ids 14, 15 stay
        }
        extent = FindExtent(fork->extents, *o);
    }
    if (!st && !extent) st = api::ERR_NOFILEEXISTS;
    // The blocks are copied before the record changes, so a failed or interrupted copy leaves the
    // record naming the old run.
    if (!st) st = CopyBlocks(o->fileId, o->fileBlock, o->start, o->newStart, o->count);
    if (!st) {
        extent->startBlock = o->newStart;
        if (tree) st = tree->ReplaceRecord(key, record, &path);
        else MarkHeader(HFS_DIRTY_PRIMARY);
    }
    // Both early returns above leave before a search has filled the path, so this one release is
    // enough.
    CTreeHfs::ReleasePath(&path);
    return st;
}

} // namespace VORN
