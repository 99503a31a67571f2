// The checker's late system-file steps: $AttrDef and $UpCase against the
// built-in tables, the boot-sector fields it corrects, and the last
// $Volume step that clears the volume flags.
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsformat.h"
#include "fslib/upcase.h"

namespace VORN {

namespace {

constexpr uint32_t kComparePiece = 512;
constexpr uint32_t kVolumeInfoMin = 12;
constexpr uint32_t kVolumeFlags = 10;

api::status_t Traced(api::ILog* log, api::status_t st, uint64_t line) {
    if (log && st) (void)log->Trace(st, "chkntfs", line);
    return st;
}
#define CHK(st) Traced(m_log, (st), __LINE__)

// A record's unnamed $DATA is usable as a table: present, neither
// compressed nor sparse; its size in *size.
const uint8_t* TableData(CFileRecord* file, uint64_t* size) {
    const uint8_t* h = file->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
    *size = 0;
    if (!h || (NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED)) return nullptr;
    *size = h[NTFS_AH_NONRESIDENT] ? NtfsGet64(h + NTFS_AH_DATA_SIZE) : NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
    return h;
}

} // namespace

bool CCheckNtfs::UpdateBootFields(uint8_t* boot) {
    char was[17], now[17];
    bool changed = false;
    // Only a count of sectors past the device's end is lowered (leaving the
    // last one for the backup); a device that lacks just the backup sector,
    // as partition images often do, keeps its geometry, and so does a
    // smaller volume.
    const uint64_t device = (m_device ? m_device->GetSize() : m_deviceSize) >> m_sectorShift;
    const uint64_t last = device ? device - 1 : 0;
    if (NtfsGet64(boot + NTFS_BOOT_TOTAL_SECTORS) > device) {
        m_sink->Print(1, "Correct boot's sectors per volume: instead of 0x%s must be 0x%s.",
                      U64ToHex(NtfsGet64(boot + NTFS_BOOT_TOTAL_SECTORS), was), U64ToHex(last, now));
        NtfsPut64(boot + NTFS_BOOT_TOTAL_SECTORS, last);
        changed = true;
    }
    uint32_t lcn = 0;
    if (GetSystemFirstLcn(false, &lcn) && NtfsGet64(boot + NTFS_BOOT_MFT_LCN) != lcn) {
        m_sink->Print(1, "Correct boot's MFT cluster: instead of 0x%s must be 0x%s.",
                      U64ToHex(NtfsGet64(boot + NTFS_BOOT_MFT_LCN), was), U64ToHex(lcn, now));
        NtfsPut64(boot + NTFS_BOOT_MFT_LCN, lcn);
        changed = true;
    }
    if (GetSystemFirstLcn(true, &lcn) && NtfsGet64(boot + NTFS_BOOT_MFTMIRR_LCN) != lcn) {
        NtfsPut64(boot + NTFS_BOOT_MFTMIRR_LCN, lcn);
        changed = true;
    }
    if (!changed) return false;
    m_result.status = m_fix ? FS_CHECK_REPAIRED : FS_CHECK_ERRORS;
    return m_fix != 0;
}

api::status_t CCheckNtfs::WriteTable(CFileRecord* file, const uint8_t* table, uint32_t bytes, bool rebuild) {
    api::status_t st = api::OK;
    if (rebuild) {
        // A missing, framed or resident stream is made again in clusters.
        if ((st = file->DeleteAttribute(0x80, nullptr, 0, nullptr))) return CHK(st);
        if ((st = file->AddNonResident(0x80, nullptr, 0, false, bytes, nullptr))) return CHK(st);
    }
    CAttribute* data = nullptr;
    if ((st = file->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false))) return CHK(st);
    if ((st = data->SetAllocatedSize(bytes, 0, false))) return CHK(st);
    const uint64_t zero = 0;
    uint64_t done = 0;
    if ((st = data->Write(&zero, table, bytes, &done, false))) return CHK(st);
    if (done != bytes) return CHK(api::ERR_WRITE);
    if ((st = data->Save(file))) return CHK(st);
    return CHK(file->Flush(nullptr, 0));
}

api::status_t CCheckNtfs::CheckAttrDef(bool* changed) {
    *changed = false;
    const bool ntfs3 = m_ntfsVersion >= 0x300;
    const uint32_t bytes = MakeAttrDef(nullptr, ntfs3);
    auto* table = static_cast<uint8_t*>(m_memMgr->Alloc(2ull * bytes, api::MEM_ZERO));
    if (!table) return CHK(api::ERR_NOMEMORY);
    MakeAttrDef(table, ntfs3);
    api::status_t st = api::OK;
    CFileRecord* file = TakeRecord(4, &st);
    if (!file) {
        m_memMgr->Free(table);
        return CHK(st);
    }
    uint64_t size = 0;
    const uint8_t* h = TableData(file, &size);
    bool different = !h || size != bytes;
    if (!different) {
        // Compared piece by piece; a failed read counts as a difference.
        CAttribute* data = nullptr;
        uint8_t* disk = table + bytes;
        different = file->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false) != api::OK;
        for (uint64_t at = 0; !different && at < bytes; at += kComparePiece) {
            const uint64_t n = bytes - at < kComparePiece ? bytes - at : kComparePiece;
            uint64_t done = 0;
            different = data->Read(&at, disk + at, n, &done) != api::OK || done != n ||
                        std::memcmp(disk + at, table + at, n) != 0;
        }
    }
    if (different && ShortOfMemory()) {
        st = CHK(api::ERR_NOMEMORY);
    } else if (different) {
        *changed = true;
        m_sink->Print(1, "Correcting $AttrDef data.");
        if (m_fix) st = WriteTable(file, table, bytes, !h || !h[NTFS_AH_NONRESIDENT]);
    }
    file->Release();
    m_memMgr->Free(table);
    return st;
}

api::status_t CCheckNtfs::CheckUpCase(bool* changed) {
    *changed = false;
    const uint32_t flavour = m_upcaseFlavour;
    if (flavour == UPCASE_XP) m_sink->Print(1, "$UpCase file is formatted for use in Windows NT/2000/XP");
    else if (flavour == UPCASE_VISTA) m_sink->Print(1, "$UpCase file is formatted for use in Windows Vista");
    else if (flavour == UPCASE_WIN7) m_sink->Print(1, "$UpCase file is formatted for use in Windows 7 and later versions");
    api::status_t st = api::OK;
    CFileRecord* file = TakeRecord(10, &st);
    if (!file) return CHK(st);
    uint64_t size = 0;
    const uint8_t* h = TableData(file, &size);
    // Only a missing or wrongly sized table is rebuilt: an unrecognised but
    // whole one is what the volume's indexes were sorted with.
    if (!h || !h[NTFS_AH_NONRESIDENT] || size != NTFS_UPCASE_BYTES) {
        *changed = true;
        m_sink->Print(1, "Creating default $UpCase file.");
        if (m_fix) {
            auto* table = static_cast<uint16_t*>(m_memMgr->Alloc(NTFS_UPCASE_BYTES, 0));
            if (!table) st = CHK(api::ERR_NOMEMORY);
            else {
                NtfsMakeUpcaseFile(flavour == UPCASE_XP || flavour == UPCASE_VISTA ? flavour : UPCASE_WIN7, table);
                st = WriteTable(file, reinterpret_cast<uint8_t*>(table), NTFS_UPCASE_BYTES, !h || !h[NTFS_AH_NONRESIDENT]);
                m_memMgr->Free(table);
            }
        }
    }
    file->Release();
    return st;
}

api::status_t CCheckNtfs::FinishVolume() {
    api::status_t st = api::OK;
    CFileRecord* file = TakeRecord(3, &st);
    if (!file) return CHK(st);
    uint8_t* h = file->GetBase()->FindAttribute(nullptr, 0x70, nullptr, 0, nullptr);
    const uint32_t at = h && !h[NTFS_AH_NONRESIDENT] ? NtfsGet16(h + NTFS_AH_VALUE_OFFSET) : 0;
    if (!h || h[NTFS_AH_NONRESIDENT] || NtfsGet32(h + NTFS_AH_VALUE_LENGTH) < kVolumeInfoMin ||
        uint64_t{at} + kVolumeInfoMin > NtfsGet32(h + NTFS_AH_LENGTH)) {
        file->Release();
        return CHK(api::ERR_INVALIDARG);
    }
    const bool readOnlyCheck = (m_optionBits & NTFS_CHECK_READ_ONLY) &&
                               (m_result.status == FS_CHECK_STARTED || m_result.status == FS_CHECK_MINOR);
    if (NtfsGet16(h + at + kVolumeFlags) != 0 && (m_fix || readOnlyCheck)) {
        NtfsPut16(h + at + kVolumeFlags, 0);
        file->GetBase()->SetDirty();
        file->MarkDirty();
        // The read-only check still clears the flags of a volume it found
        // clean; writes are let through for this one record and the mirror.
        const uint32_t state = m_state;
        const uint8_t fix = m_fix;
        m_state &= ~(NTFS_STATE_DROP_WRITES | NTFS_STATE_READONLY);
        m_fix = 1;
        st = file->Flush(nullptr, 0);
        m_state |= NTFS_STATE_MIRROR_STALE;
        if (st == api::OK) st = UpdateMftMirror();
        m_state = (state & ~NTFS_STATE_MIRROR_STALE) | (m_state & NTFS_STATE_MIRROR_STALE);
        m_fix = fix;
    }
    file->Release();
    if (st == api::OK) st = CheckLogReadable();
    return CHK(st);
}

} // namespace VORN
