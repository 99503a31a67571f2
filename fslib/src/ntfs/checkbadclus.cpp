// The checker's $BadClus step: the bad-cluster list lives in the "$Bad"
// stream, which must be there and non-resident; without it the record is
// built again with an empty list.
#include "checktrace.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

const uint16_t kBad[] = {'$', 'B', 'a', 'd'};

bool HasBadStream(CFileRecord* file) {
    const uint8_t* h = file->FindAttribute(nullptr, nullptr, 0x80, kBad, 4, nullptr, nullptr);
    return h && h[NTFS_AH_NONRESIDENT];
}

} // namespace

api::status_t CCheckNtfs::CheckBadClus(bool* changed) {
    *changed = false;
    api::status_t st = api::OK;
    CFileRecord* file = TakeRecord(8, &st);
    if (!file) return CHK(st);
    if (HasBadStream(file)) {
        file->Release();
        return api::OK;
    }
    // A resident "$Bad" cannot span the volume: it counts as missing.
    *changed = true;
    m_sink->Print(1, "Creating default $BadClus.");
    if (m_fix) {
        if ((st = ReleaseForRebuild(file)) == api::OK && (st = CreateBadClus(nullptr, file)) == api::OK &&
            !HasBadStream(file))
            st = api::ERR_INCONSISTENT;
        if (st == api::OK) st = file->Flush(GetRootFile(), 0);
    }
    file->Release();
    return CHK(st);
}

} // namespace VORN
