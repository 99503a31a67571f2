// The checker's LSN reset: once the largest $LogFile sequence number seen is
// so high that a fresh log would be behind it, every record and every index
// block gets LSN 0, so that no later log replay skips a page as newer.
#include "checktrace.h"
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"

namespace VORN {

namespace {

constexpr uint32_t kRoot = 5;
constexpr uint32_t kMaxRoots = 64;

struct IndexName {
    uint16_t units[255];
    uint32_t length;
};

// The LSNs of every index block of the file's indexes.
api::status_t ResetIndexLsns(api::IMemoryManager* mm, CFileSystemNtfs* volume, CFileRecord* file, api::IMessage* sink) {
    IndexName names[kMaxRoots];
    uint32_t roots = 0;
    const uint8_t* cursor = nullptr;
    for (const uint8_t* h = file->NextAttribute(nullptr, &cursor); h && roots < kMaxRoots;
         h = file->NextAttribute(h, &cursor)) {
        if (NtfsGet32(h + NTFS_AH_TYPE) != 0x90) continue;
        IndexName& n = names[roots++];
        n.length = h[NTFS_AH_NAME_LENGTH];
        const uint8_t* name = h + NtfsGet16(h + NTFS_AH_NAME_OFFSET);
        for (uint32_t i = 0; i < n.length; ++i) n.units[i] = NtfsGet16(name + 2 * i);
    }
    for (uint32_t r = 0; r < roots; ++r) {
        CNtfsIndex index(mm, volume, nullptr, 0);
        // An index the folder pass could not mend has no blocks to reset.
        if (index.Load(file, names[r].units, names[r].length) != api::OK) continue;
        if (api::status_t st = index.ResetLsns(sink)) return st;
    }
    return api::OK;
}

} // namespace

api::status_t CCheckNtfs::ResetLsns() {
    m_sink->Print(1, "Resetting LSNs...");
    for (uint32_t i = 0; i < m_recordCount; ++i) {
        if (i == kRoot) continue;
        if (api::status_t st = AskStop()) return CHK(st);
        // An open record is changed in place, so that its own flush cannot
        // bring the old LSN back.
        CFileRecord local(m_memMgr, this);
        CFileRecord* file = &local;
        if (HasOpenRecord(i)) {
            api::status_t st = api::OK;
            file = TakeRecord(i, &st);
            if (!file) continue;
        } else if (local.GetBase()->Load(i) != api::OK) {
            // Only the record itself: a subrecord has no file of its own.
            continue;
        }
        struct Release {
            CFileRecord* file;
            CFileRecord* local;
            ~Release() {
                if (file != local) file->Release();
            }
        } release{file, &local};
        uint8_t* b = file->GetBase()->GetBuffer();
        if (!(NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE)) continue;
        if (NtfsGet64(b + NTFS_REC_LSN)) {
            NtfsPut64(b + NTFS_REC_LSN, 0);
            file->GetBase()->SetDirty();
            if (api::status_t st = file->GetBase()->Write()) return CHK(st);
        }
        // A base record whose list does not load has no index to walk.
        if (NtfsGet64(b + NTFS_REC_BASE) == 0 && file->LoadAttrList() == api::OK)
            if (api::status_t st = ResetIndexLsns(m_memMgr, this, file, m_sink)) return CHK(st);
    }
    return api::OK;
}

api::status_t CCheckNtfs::ResetRootLsns() {
    CFileRecord* root = GetRootFile();
    if (!root) return api::OK;
    CMftRecord* base = root->GetBase();
    if (NtfsGet64(base->GetBuffer() + NTFS_REC_LSN)) {
        NtfsPut64(base->GetBuffer() + NTFS_REC_LSN, 0);
        base->SetDirty();
        root->MarkDirty();
    }
    auto* dir = static_cast<CDirNtfs*>(GetRoot());
    if (CNtfsIndex* index = dir ? dir->GetIndex() : nullptr)
        if (api::status_t st = index->ResetLsns(m_sink)) return CHK(st);
    return api::OK;
}

} // namespace VORN
