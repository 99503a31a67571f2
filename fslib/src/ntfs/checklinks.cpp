// The checker's link-count pass: after every directory index was counted,
// a file whose header claims a different number of hard links than the
// entries that name it gets the counted number. A record no entry names
// at all is remembered as unlinked for the lost-file recovery.
#include "checktrace.h"
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"

namespace VORN {

const char* CCheckNtfs::RecordNameText(CFileRecord* file, char* buffer) {
    const uint8_t* v = file->GetParentName(0);
    if (!v) return "";
    uint16_t units[255];
    const uint32_t n = v[NTFS_FN_NAME_LENGTH];
    for (uint32_t i = 0; i < n; ++i) units[i] = NtfsGet16(v + NTFS_FN_NAME + 2 * i);
    return NameToText(units, n, buffer);
}

api::status_t CCheckNtfs::CountExtendEntries() {
    api::status_t st = api::OK;
    CFileRecord* extend = TakeRecord(11, &st);
    if (!extend) return api::OK;
    CNtfsIndex* index = nullptr;
    if (extend->IsDirectory() && extend->OpenIndex(&index) == api::OK && index) {
        CMftRecord target(m_memMgr, this);
        uint8_t* entry = nullptr;
        while ((st = index->NextEntry(&entry)) == api::OK && entry) {
            if (NtfsGet16(entry + NTFS_IE_KEY_LENGTH) < 68) continue;
            const uint8_t* key = entry + NTFS_IE_KEY;
            if (static_cast<uint32_t>(NtfsGet64(key + NTFS_FN_PARENT)) != 11) continue;
            // Only an entry naming a live base record counts: one left behind
            // by a freed member would make that free record look lost, and
            // the lost-file pass would then take it over while the entry
            // still names it. The $Extend step replaces such an entry.
            const uint64_t reference = NtfsGet64(entry + NTFS_IE_REFERENCE);
            const auto number = static_cast<uint32_t>(reference);
            if (number >= m_recordCount || target.Load(number) != api::OK) continue;
            const uint8_t* b = target.GetBuffer();
            if (!(NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE) || NtfsGet64(b + NTFS_REC_BASE) != 0 ||
                (reference >> 32) != uint64_t{NtfsGet16(b + NTFS_REC_SEQUENCE)} << 16)
                continue;
            if ((st = OnBadRecord(NTFS_HOOK_INDEX_ENTRY, 11, number, 1, 0, 0))) break;
        }
        // A walk the index check left unusable is not this pass's to report.
        if (st != api::ERR_NOMEMORY) st = api::OK;
    }
    extend->Release();
    return st;
}

api::status_t CCheckNtfs::CheckLinkCounts() {
    if (!m_linkCounters) return api::OK;
    // The folder pass leaves the index of $Extend out; its members are
    // named there all the same.
    if (m_ntfsVersion >= 0x300)
        if (api::status_t st = CountExtendEntries()) return CHK(st);
    uint32_t wrong = 0;
    char hex[17], text[256];
    for (uint32_t j = 0; j < m_recordCount; ++j) {
        const uint16_t counter = m_linkCounters[j];
        if (counter == 0) continue;
        api::status_t st = api::OK;
        CFileRecord* file = TakeRecord(j, &st);
        if (!file) return CHK(st);
        uint8_t* b = file->GetBase()->GetBuffer();
        if (!(NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE)) {
            file->Release();
            continue;
        }
        const uint16_t header = NtfsGet16(b + NTFS_REC_LINK_COUNT);
        // A counter left over may only have missed a look-up.
        if (ShortOfMemory()) {
            file->Release();
            return CHK(api::ERR_NOMEMORY);
        }
        const bool ok = header == counter ? m_unlinkedSet.Add(j, 1) : m_unlinkedSet.Remove(j, 1);
        if (!ok) {
            file->Release();
            return CHK(api::ERR_NOMEMORY);
        }
        const auto right = static_cast<uint16_t>(header - counter);
        if (m_optionBits & NTFS_CHECK_LINK_COUNTS)
            m_sink->Print(1,
                          "minor error: record 0x%s \"%s\" has incorrect hardlinks count. Should be %u instead of %u.",
                          U64ToHex(j, hex), RecordNameText(file, text), static_cast<unsigned>(right),
                          static_cast<unsigned>(header));
        ++wrong;
        if (m_fix) {
            NtfsPut16(b + NTFS_REC_LINK_COUNT, right);
            file->GetBase()->SetDirty();
            file->MarkDirty();
            st = file->Flush(nullptr, 0);
        }
        file->Release();
        if (st) return CHK(st);
    }
    if (wrong == 1)
        m_sink->Print(1, "Minor inconsistencies detected on the volume. 1 file contains incorrect links count.");
    else if (wrong > 1)
        m_sink->Print(1, "Minor inconsistencies detected on the volume. %u files contain incorrect links count.", wrong);
    return api::OK;
}

} // namespace VORN
