// The safe defragmenter's last step on $MFT: once the moves have put $MFT
// back into few pieces, its base record is built anew without the attribute
// list and the extension records go back to the MFT.
//
// Write order, so that a crash at any point leaves every file reachable:
// the new record 0 is written, and its $MFTMirr copy refreshed, before any
// extension record is touched (until then the old record and its
// extension records stay valid through the mirror); the extension records
// are formatted free next; their bits in the MFT bitmap and the clusters of
// a non-resident list are released last, so that a crash in between leaves
// only records and clusters that nothing names.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrbitmap.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsdefrag.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"

namespace VORN {

#define SFAIL(st) Fail((st), __LINE__)

namespace {

constexpr uint32_t kMaxSubrecords = 64;

// The header an attribute-list entry names in record r, or null.
uint8_t* EntryHeader(CMftRecord* r, const uint8_t* e) {
    uint16_t name[255];
    const uint32_t units = e[NTFS_AL_NAME_LENGTH];
    if (uint32_t{e[NTFS_AL_NAME_OFFSET]} + 2 * units > NtfsGet16(e + NTFS_AL_LENGTH)) return nullptr;
    std::memcpy(name, e + e[NTFS_AL_NAME_OFFSET], 2 * units);
    const uint16_t instance = NtfsGet16(e + NTFS_AL_INSTANCE);
    return r->FindAttribute(nullptr, NtfsGet32(e + NTFS_AL_TYPE), units ? name : nullptr, units, &instance);
}

// The unnamed $DATA and $BITMAP of $MFT: the only non-resident attributes
// the rebuilt record takes, each with its whole run list in one header.
bool IsMftStream(const uint8_t* h) {
    return h[NTFS_AH_NAME_LENGTH] == 0 && (NtfsGet32(h) == 0x80 || NtfsGet32(h) == 0xB0);
}

} // namespace

api::status_t CNtfsDfrg::BuildMftRecord(CMftRecord* work, uint32_t* subrecords, uint32_t* subrecordCount,
                                        bool* fits) {
    *fits = false;
    *subrecordCount = 0;
    CFileRecord* mft = m_mftFile;
    CAttrList* list = mft->GetAttrList();
    if (api::status_t st = mft->LoadSubrecords()) return SFAIL(st);
    CMftRecord* base = mft->GetBase();
    const uint8_t* old = base->GetBuffer();
    if (!work->Format(0, NtfsGet16(old + NTFS_REC_FLAGS) & ~NTFS_REC_IN_USE, nullptr)) return SFAIL(api::ERR_NOMEMORY);
    uint8_t* b = work->GetBuffer();
    // References to $MFT carry its sequence number; the link count and the
    // LSN stay as they are.
    NtfsPut16(b + NTFS_REC_SEQUENCE, NtfsGet16(old + NTFS_REC_SEQUENCE));
    NtfsPut16(b + NTFS_REC_LINK_COUNT, NtfsGet16(old + NTFS_REC_LINK_COUNT));
    NtfsPut64(b + NTFS_REC_LSN, NtfsGet64(old + NTFS_REC_LSN));

    // Every header of the base record must be listed, or it would be lost.
    for (const uint8_t* h = base->NextAttribute(nullptr); h; h = base->NextAttribute(h))
        if (NtfsGet32(h) != 0x20 && !list->FindEntryOf(h, 0)) return api::OK;

    for (const uint8_t* e = list->Next(nullptr); e; e = list->Next(e)) {
        const uint32_t number = NtfsGet32(e + NTFS_AL_RECORD);
        CMftRecord* r = nullptr;
        if (api::status_t st = mft->GetSubrecord(number, &r)) return SFAIL(st);
        const uint8_t* h = EntryHeader(r, e);
        if (!h) return api::OK;
        if (number != 0) {
            uint32_t i = 0;
            while (i < *subrecordCount && subrecords[i] != number) ++i;
            if (i == *subrecordCount) {
                if (i == kMaxSubrecords) return api::OK;
                subrecords[(*subrecordCount)++] = number;
            }
        }
        if (NtfsGet32(h) == 0x20) continue;
        if (!h[NTFS_AH_NONRESIDENT]) {
            if (!work->InsertAttribute(nullptr, h, nullptr)) return api::OK;
            continue;
        }
        // Any other non-resident attribute would lose its later segments.
        if (!IsMftStream(h)) return api::OK;
        if (NtfsGet64(h + NTFS_AH_LOWEST_VCN) != 0) continue;
        CAttribute* a = nullptr;
        if (api::status_t st = mft->OpenAttribute(&a, NtfsGet32(h), nullptr, 0, nullptr, false)) return SFAIL(st);
        if (api::status_t st = a->LoadAllRuns()) return SFAIL(st);
        const uint64_t clusters = a->GetAllocatedClusters();
        if (!clusters || clusters > uint64_t{1} << 32) return api::OK;
        const uint8_t* placed = work->InsertNonResident(h, a->GetRunList(), 0, clusters);
        if (!placed || NtfsGet64(placed + NTFS_AH_HIGHEST_VCN) + 1 != clusters) return api::OK;
    }
    *fits = true;
    return api::OK;
}

api::status_t CNtfsDfrg::RebuildMftRecord() {
    CFileRecord* mft = m_mftFile;
    if (!mft || !mft->GetAttrList()) return api::OK;
    // Everything of $MFT on disk first: the old record stays the valid one
    // until the new one is written.
    if (api::status_t st = Flush(false)) return SFAIL(st);
    if (api::status_t st = FlushDevice()) return st;
    CAttribute* data = mft->GetDataSlot();
    CAttribute* other = mft->GetOtherSlot();
    if (mft->IsDirty() || (data && data->IsDirty()) || (other && other->IsDirty())) return SFAIL(api::ERR_FS_BADSTATE);

    CMftRecord work(m_memMgr, this);
    uint32_t subrecords[kMaxSubrecords];
    uint32_t subrecordCount = 0;
    bool fits = false;
    if (api::status_t st = BuildMftRecord(&work, subrecords, &subrecordCount, &fits)) return st;
    if (!fits) {
        if (m_log) m_log->Print(8, 4, "$MFT record keeps its attribute list");
        return api::OK;
    }
    // The clusters of a non-resident list, released at the end.
    CRunList listRuns(m_memMgr, CRunList::NO_LIMIT);
    CAttribute* la = mft->GetAttrList()->GetAttribute();
    if (la->GetHeader() && !la->IsResident()) {
        if (api::status_t st = la->LoadAllRuns()) return SFAIL(st);
        const CRunList* runs = la->GetRunList();
        for (uint64_t i = 0; runs && i < runs->GetCount(); ++i) {
            uint32_t vcn = 0, lcn = 0, length = 0;
            if (runs->GetRun(i, &vcn, &lcn, &length) && lcn != CRunList::SPARSE_LCN && length &&
                !listRuns.Add(vcn, lcn, length))
                return SFAIL(api::ERR_NOMEMORY);
        }
    }

    // 1. The new record 0 and its mirror copy, on disk.
    work.SetDirty();
    if (api::status_t st = work.Write()) return SFAIL(st);
    if (api::status_t st = FlushDevice()) return st;
    if (api::status_t st = UpdateMftMirror()) return SFAIL(st);
    if (api::status_t st = FlushDevice()) return st;
    if (m_log) m_log->Print(8, 4, "$MFT record rebuilt without attribute list, %u subrecord(s) freed", subrecordCount);

    // 2. The volume's $MFT objects from the new record: the old list, the
    //    extension records and the attribute objects go; the MFT bitmap is
    //    pointed at the new $BITMAP object.
    api::status_t st = mft->Load(0);
    CAttribute* bitmap = nullptr;
    if (st == api::OK) st = mft->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false);
    if (st == api::OK) st = data->LoadAllRuns();
    if (st == api::OK) st = mft->OpenAttribute(&bitmap, 0xB0, nullptr, 0, nullptr, false);
    if (st == api::OK) st = m_mftBitmap->Flush(&AttrBitmapStorage, bitmap);
    if (st != api::OK) {
        // The disk is consistent; this object can no longer write it.
        m_state |= NTFS_STATE_READONLY;
        return SFAIL(st);
    }

    // 3. The extension records formatted free, then released.
    for (uint32_t i = 0; i < subrecordCount; ++i)
        if ((st = InitFreeRecords(subrecords[i], subrecords[i] + 1))) return SFAIL(st);
    if ((st = FlushDevice())) return st;
    for (uint32_t i = 0; i < subrecordCount; ++i) FreeRecord(subrecords[i]);
    for (uint64_t i = 0; i < listRuns.GetCount(); ++i) {
        uint32_t vcn = 0, lcn = 0, length = 0;
        if (listRuns.GetRun(i, &vcn, &lcn, &length)) m_clusterBitmap->MarkFree(lcn, length);
    }
    if ((st = Flush(false))) return SFAIL(st);
    return FlushDevice();
}

} // namespace VORN
