// Cluster moves of open directories and files for the defragmenter, in an
// order that a cut at any write leaves without loss: the data is copied,
// the copy linked to the rest of the chain in every FAT copy, then pointed
// at (predecessor, or every place that records the first cluster), and the
// old clusters are freed last, each step on the medium before the next. A
// cut leaves at worst lost clusters or FAT copies that differ.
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

// The boot sector and, on FAT32, its backup, which a mount compares.
api::status_t WriteBootAndBackup(CFileSystemFat* volume) {
    if (api::status_t st = volume->WriteBoot(false)) return st;
    const uint8_t* boot = volume->GetBoot();
    const uint32_t backup = FatGet16(boot + FAT32_BS_BACKUP);
    if (FatGet16(boot + FAT_BS_ROOT_ENTRIES) != 0 || backup == 0 || backup >= volume->GetReservedSectors())
        return api::OK;
    const uint64_t at = uint64_t(backup) << volume->GetSectorShift();
    const api::status_t st = volume->GetDevice()->WriteBytes(&at, boot, FAT_BOOT_SIZE, 0);
    volume->CountIo(true, FAT_BOOT_SIZE);
    return st;
}

} // namespace

api::status_t CFatDir::RelocateClusters(CFatDir* dir, uint32_t vcn, uint32_t destination, uint32_t count,
                                        FatCopyCallback callback, void* context) {
    if (!dir) return api::ERR_INVALIDARG;
    CFileSystemFat* volume = dir->m_volume;
    api::ILog* log = dir->GetLog();
    if (count == 0 || dir->IsFixedRoot()) return API_ERR(log, api::ERR_INVALIDARG);
    if (api::status_t st = volume->CopyClusters(dir->m_firstCluster, vcn, destination, count, &dir->m_runs, context,
                                                callback, nullptr, false))
        return API_ERR(log, st);
    dir->m_lastCluster = 0;
    const uint64_t bps = volume->GetBytesPerSector();
    // The copy names itself in "." before anything points at it.
    const bool dot = vcn == 0 && dir->m_entryCount && IsDotEntry(dir->EntryAt(0));
    if (dot) {
        volume->SetEntryCluster(dir->EntryAt(0), destination);
        const uint64_t sector = volume->ClusterOffset(destination) >> volume->GetSectorShift();
        if (api::status_t st = volume->ReadWriteSectors(sector, 1, dir->m_entries, true)) return API_ERR(log, st);
    }
    uint32_t old = 0;
    if (api::status_t st = volume->LinkMovedRun(dir->m_firstCluster, vcn, destination, count, &dir->m_runs, &old))
        return API_ERR(log, st);
    if (vcn == 0) {
        if (auto* parent = static_cast<CFatDir*>(dir->m_parent)) {
            if (api::status_t st = SetItemCluster(parent, dir->m_indexInParent, dir->m_entriesInParent, destination))
                return API_ERR(log, st);
        } else if (dir->m_isRoot) {
            volume->SetRootCluster(destination);
            if (api::status_t st = WriteBootAndBackup(volume)) return API_ERR(log, st);
        }
        if (api::status_t st = volume->GetDevice()->Flush()) return API_ERR(log, st);
        dir->m_firstCluster = destination;
        // ".." of a subdirectory of the root keeps 0.
        if (!dir->m_isRoot) {
            uint64_t done = 0;
            for (CFSObject* o = dir->FirstOpenChild(FS_KIND_DIR); o; o = o->NextOpenSibling()) {
                auto* child = static_cast<CFatDir*>(o);
                if (child->m_entryCount < 2 || !IsDotDotEntry(child->EntryAt(1))) continue;
                volume->SetEntryCluster(child->EntryAt(1), destination);
                if (api::status_t st = volume->TransferFileData(&child->m_runs, child->m_firstCluster, 0, bps,
                                                                child->m_entries, true, &done))
                    return API_ERR(log, st);
            }
            if (api::status_t st = volume->GetDevice()->Flush()) return API_ERR(log, st);
        }
    }
    if (api::status_t st = volume->FreeMovedRun(old, count)) return API_ERR(log, st);
    return api::OK;
}

api::status_t CFatFile::RelocateClusters(CFatFile* file, uint32_t vcn, uint32_t destination, uint32_t count,
                                         FatCopyCallback callback, void* context) {
    if (!file) return api::ERR_INVALIDARG;
    CFileSystemFat* volume = file->m_volume;
    api::ILog* log = file->GetLog();
    if (count == 0) return API_ERR(log, api::ERR_INVALIDARG);
    file->m_lastCluster = 0;
    if (api::status_t st = volume->CopyClusters(file->m_firstCluster, vcn, destination, count, &file->m_runs, context,
                                                callback, nullptr, false))
        return API_ERR(log, st);
    uint32_t old = 0;
    if (api::status_t st = volume->LinkMovedRun(file->m_firstCluster, vcn, destination, count, &file->m_runs, &old))
        return API_ERR(log, st);
    if (vcn == 0) {
        if (CFatDir* parent = file->Parent()) {
            if (api::status_t st = SetItemCluster(parent, file->m_indexInParent, file->m_entriesInParent, destination))
                return API_ERR(log, st);
            if (api::status_t st = volume->GetDevice()->Flush()) return API_ERR(log, st);
        }
        file->m_firstCluster = destination;
    }
    if (api::status_t st = volume->FreeMovedRun(old, count)) return API_ERR(log, st);
    return api::OK;
}

} // namespace VORN
