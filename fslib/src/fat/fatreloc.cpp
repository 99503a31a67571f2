// Cluster moves of open directories and files for the defragmenter: the
// clusters move with the chain, and when the first cluster moves, every
// place that records it is written at once.
#include "api/trace.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"
#include "fslib/fatfile.h"

namespace VORN {

namespace {

// Writes the sector of a directory that holds one of its entries.
api::status_t WriteEntrySector(CFatDir* dir, uint32_t index) {
    CFileSystemFat* volume = dir->Volume();
    if (dir->IsFixedRoot()) return CFatDir::WriteFixedRoot(volume, dir->Entries(), dir->EntryCount());
    const uint64_t bps = volume->GetBytesPerSector();
    const uint64_t offset = (uint64_t(index) * 32) & ~(bps - 1);
    uint64_t done = 0;
    return volume->TransferFileData(dir->Runs(), dir->FirstCluster(), offset, bps, dir->Entries() + offset, true,
                                    &done);
}

// Points the short entry of an item in its parent at a new first cluster.
api::status_t SetItemCluster(CFatDir* parent, uint32_t index, uint32_t count, uint32_t cluster) {
    uint8_t* entry = parent->ChildShortEntry(index, count);
    if (!entry) return API_ERR(parent->GetLog(), api::ERR_INVALIDARG);
    parent->Volume()->SetEntryCluster(entry, cluster);
    return WriteEntrySector(parent, index + count - 1);
}

} // namespace

api::status_t CFatDir::RelocateClusters(CFatDir* dir, uint32_t vcn, uint32_t destination, uint32_t count,
                                        FatCopyCallback callback, void* context) {
    if (!dir) return api::ERR_INVALIDARG;
    CFileSystemFat* volume = dir->m_volume;
    api::ILog* log = dir->GetLog();
    if (count == 0 || dir->IsFixedRoot()) return API_ERR(log, api::ERR_INVALIDARG);
    if (api::status_t st = volume->MoveRun(dir->m_firstCluster, vcn, destination, count, &dir->m_runs, context,
                                           callback, nullptr, false))
        return API_ERR(log, st);
    dir->m_lastCluster = 0;
    if (vcn != 0) return api::OK;

    const uint64_t bps = volume->GetBytesPerSector();
    uint64_t done = 0;
    if (dir->m_entryCount && IsDotEntry(dir->EntryAt(0))) {
        volume->SetEntryCluster(dir->EntryAt(0), destination);
        if (api::status_t st =
                volume->TransferFileData(&dir->m_runs, destination, 0, bps, dir->m_entries, true, &done))
            return API_ERR(log, st);
    }
    if (auto* parent = static_cast<CFatDir*>(dir->m_parent)) {
        if (api::status_t st = SetItemCluster(parent, dir->m_indexInParent, dir->m_entriesInParent, destination))
            return API_ERR(log, st);
    } else if (dir->m_isRoot) {
        volume->SetRootCluster(destination);
        if (api::status_t st = volume->WriteBoot(false)) return API_ERR(log, st);
    }
    // ".." of a subdirectory of the root keeps 0.
    if (!dir->m_isRoot) {
        for (CFSObject* o = dir->FirstOpenChild(FS_KIND_DIR); o; o = o->NextOpenSibling()) {
            auto* child = static_cast<CFatDir*>(o);
            if (child->m_entryCount < 2 || !IsDotDotEntry(child->EntryAt(1))) continue;
            volume->SetEntryCluster(child->EntryAt(1), destination);
            if (api::status_t st =
                    volume->TransferFileData(&child->m_runs, child->m_firstCluster, 0, bps, child->m_entries, true, &done))
                return API_ERR(log, st);
        }
    }
    dir->m_firstCluster = destination;
    return api::OK;
}

api::status_t CFatFile::RelocateClusters(CFatFile* file, uint32_t vcn, uint32_t destination, uint32_t count,
                                         FatCopyCallback callback, void* context) {
    if (!file) return api::ERR_INVALIDARG;
    CFileSystemFat* volume = file->m_volume;
    api::ILog* log = file->GetLog();
    if (count == 0) return API_ERR(log, api::ERR_INVALIDARG);
    file->m_lastCluster = 0;
    if (api::status_t st = volume->MoveRun(file->m_firstCluster, vcn, destination, count, &file->m_runs, context,
                                           callback, nullptr, false))
        return API_ERR(log, st);
    if (vcn != 0) return api::OK;
    if (CFatDir* parent = file->Parent()) {
        if (api::status_t st = SetItemCluster(parent, file->m_indexInParent, file->m_entriesInParent, destination))
            return API_ERR(log, st);
    }
    file->m_firstCluster = destination;
    return api::OK;
}

} // namespace VORN
