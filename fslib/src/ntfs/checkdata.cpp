// The checker's last directory step: a file the record pass found without
// an unnamed $DATA gets an empty resident one, so that every reader can
// open it as a file of 0 bytes.
#include "checktrace.h"
#include "api/trace.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

constexpr uint32_t kLastSystemRecord = 15;

} // namespace

api::status_t CCheckNtfs::AddMissingData(bool* changed) {
    *changed = false;
    if (!m_noDataSet.Count()) return api::OK;
    if (!m_fix) {
        *changed = true;
        return api::OK;
    }
    m_sink->Print(1, "Inserting empty data to files.");
    uint32_t r = 0;
    for (bool more = m_noDataSet.FirstValue(&r); more; more = m_noDataSet.NextValue(&r)) {
        if (api::status_t st = AskStop()) return CHK(st);
        if (r <= kLastSystemRecord || r == m_objIdRecord || r == m_quotaRecord || r == m_reparseRecord) continue;
        api::status_t st = api::OK;
        CFileRecord* file = TakeRecord(r, &st);
        if (!file) return CHK(st);
        // The folder phases may have deleted the file, or made it a
        // directory again, since the record pass listed it.
        const uint8_t* b = file->GetBase()->GetBuffer();
        const bool keep = (NtfsGet16(b + NTFS_REC_FLAGS) & (NTFS_REC_IN_USE | NTFS_REC_DIRECTORY)) == NTFS_REC_IN_USE &&
                          !file->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
        if (keep) st = file->AddData(false, false);
        if (keep && st == api::OK) st = file->Flush(nullptr, 0);
        file->Release();
        if (st) return CHK(st);
    }
    return api::OK;
}

} // namespace VORN
