// The checker's rebuild of a damaged system file: everything the record held
// gives its clusters back and the record is built again by the formatter's
// builder into the same record object.
#include "checktrace.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

constexpr uint32_t kMaxRemovals = 256;

// Without fix the volume refuses every write, so the clusters go back in
// memory only: each non-resident attribute (not the list) is deleted.
api::status_t DeleteNonResident(CFileRecord* file) {
    for (uint32_t round = 0; round < kMaxRemovals; ++round) {
        const uint8_t* cursor = nullptr;
        uint8_t* found = nullptr;
        for (uint8_t* h = file->NextAttribute(nullptr, &cursor); h && !found; h = file->NextAttribute(h, &cursor))
            if (h[NTFS_AH_NONRESIDENT] && NtfsGet32(h) != 0x20) found = h;
        if (!found) return api::OK;
        const uint32_t type = NtfsGet32(found);
        uint16_t name[255];
        const uint32_t units = found[NTFS_AH_NAME_LENGTH];
        const uint32_t at = NtfsGet16(found + NTFS_AH_NAME_OFFSET);
        if (uint64_t{at} + 2ull * units > NtfsGet32(found + NTFS_AH_LENGTH)) return api::ERR_INCONSISTENT;
        for (uint32_t k = 0; k < units; ++k) name[k] = NtfsGet16(found + at + 2 * k);
        if (api::status_t st = file->DeleteAttribute(type, units ? name : nullptr, units, nullptr)) return st;
    }
    return api::ERR_INCONSISTENT;
}

} // namespace

api::status_t CCheckNtfs::ReleaseForRebuild(CFileRecord* file) {
    if (api::status_t st = m_fix ? file->FreeAllClusters() : DeleteNonResident(file)) return CHK(st);
    MarkRecordUsed(file->GetNumber());
    return api::OK;
}

} // namespace VORN
