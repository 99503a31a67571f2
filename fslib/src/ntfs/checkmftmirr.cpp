// The checker's $MFTMirr step: a usable mirror stream (made again when it
// is not), its bytes against the first $MFT records, and the cluster where
// the boot sector says the mirror starts.
#include "checktrace.h"
#include <cstring>
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

// Upper bound for one compare step; a mirror of 4096 bytes is shorter and goes in a single piece.
constexpr uint32_t kComparePiece = 0x10000;
constexpr uint32_t kRebuildRecords = 4;

} // namespace

// Sets *changed on a finding, while the returned status tells only whether the check itself could
// go on. The stream object is left in m_mirrorData for later mirror updates, so it outlives the
// record taken here.
api::status_t CCheckNtfs::CheckMftMirr(bool* changed) {
    *changed = false;
    api::status_t st = api::OK;
    // Records this run wrote below the mirror's end are copied first: only
    // a difference found on the volume is reported.
    // (A failed copy shows up as a difference below.)
    if (m_fix && (m_state & NTFS_STATE_MIRROR_STALE) && m_mirrorData && m_mirrorData->GetHeader())
        (void)UpdateMftMirror();
    CFileRecord* file = TakeRecord(1, &st);
    if (!file) return CHK(st);
    const uint8_t* h = file->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
    const uint64_t size = h && h[NTFS_AH_NONRESIDENT] ? NtfsGet64(h + NTFS_AH_DATA_SIZE) : 0;
    // The size must be a whole number of records: with 1024-byte records 4096 passes and 4100 does
    // not. Staying below 4 GB also lets the mismatch message print offsets as 32-bit values.
    const bool usable = h && h[NTFS_AH_NONRESIDENT] && !(NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED) && size &&
                        size < 0x100000000ull && size % m_recordSize == 0;
    uint32_t first = 0;
    // Binds m_mirrorData to the given header, reusing the object if there is one. All runs are
    // loaded before the first cluster is asked for; that cluster is compared with the boot
    // sector's value at the end.
    auto attach = [&](const uint8_t* header) {
        if (!m_mirrorData) m_mirrorData = NewNtfsAttribute(m_memMgr, this);
        if (!m_mirrorData) return api::ERR_NOMEMORY;
        api::status_t s = m_mirrorData->Init(header, file, 0);
        if (s == api::OK) s = m_mirrorData->LoadAllRuns();
        if (s == api::OK && !m_mirrorData->GetFirstLcn(&first)) s = api::ERR_INCONSISTENT;
        return s;
    };
    if (!usable) {
        *changed = true;
        if (m_fix) {
            PrepareBuilders();
            // The old clusters go back before the builder fills the same record object. The
            // attribute is then looked up again, because h pointed into the contents that were
            // replaced.
            st = ReleaseForRebuild(file);
            if (st == api::OK) st = CreateMftMirr(kRebuildRecords, file);
            h = st == api::OK ? file->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr) : nullptr;
            if (st == api::OK && !h) st = api::ERR_INCONSISTENT;
            if (st == api::OK) st = attach(h);
            if (st == api::OK) st = file->Flush(nullptr, 0);
        }
    } else if ((st = attach(h)) == api::OK) {
        CAttribute* mft = m_mftFile ? m_mftFile->GetDataSlot() : nullptr;
        // One allocation holds both sides: the mirror piece first, the $MFT piece right behind it.
        const uint64_t piece = size < kComparePiece ? size : kComparePiece;
        auto* mirror = static_cast<uint8_t*>(m_memMgr->Alloc(2 * piece, 0));
        if (!mirror) st = api::ERR_NOMEMORY;
        uint8_t* records = mirror ? mirror + piece : nullptr;
        for (uint64_t at = 0; st == api::OK && at < size; at += piece) {
            const uint64_t n = size - at < piece ? size - at : piece;
            uint64_t done = 0;
            if (m_mirrorData->Read(&at, mirror, n, &done) != api::OK || done != n) {
                // Lack of memory ends the check with an error. Another read failure is a finding:
                // st stays OK, so the correction below still runs.
                if (ShortOfMemory()) {
                    st = api::ERR_NOMEMORY;
                    break;
                }
                m_sink->Print(1, "Failed to read $MFTMirr.");
                *changed = true;
                break;
            }
            done = 0;
            if (!mft || mft->Read(&at, records, n, &done) != api::OK || done != n) {
                if (ShortOfMemory()) {
                    st = api::ERR_NOMEMORY;
                    break;
                }
                m_sink->Print(1, "Failed to read $MFT.");
                *changed = true;
                break;
            }
            uint64_t k = 0;
            while (k < n && mirror[k] == records[k]) ++k;
            // The first difference is enough, since the correction does not depend on where it
            // lies.
            if (k < n) {
                m_sink->Print(1, "$MFTMirr does not match $MFT at offset 0x%x from 0x%x.", static_cast<uint32_t>(at + k),
                              static_cast<uint32_t>(size));
                // A read-only check of a volume not marked dirty does not
                // count a stale mirror as an error.
                if (!(m_optionBits & NTFS_CHECK_READ_ONLY) || (m_state & NTFS_STATE_DIRTY_ON_DISK)) *changed = true;
                break;
            }
        }
        if (mirror) m_memMgr->Free(mirror);
    }
    if (st == api::OK && m_mirrorData && m_mirrorData->GetHeader() && !m_mirrorRecords) {
        // The data size is rounded up to whole clusters first: 4096 bytes on 64 KB clusters become
        // 65536, which is 64 records of 1024 bytes.
        const uint64_t bytes =
            (NtfsGet64(m_mirrorData->GetHeader() + NTFS_AH_DATA_SIZE) + m_clusterMask) & ~uint64_t{m_clusterMask};
        m_mirrorRecords = static_cast<uint32_t>(bytes >> m_recordShift);
    }
    if (st == api::OK && *changed) {
        m_sink->Print(1, "Correcting $MFTMirr data.");
        if (m_fix && m_mirrorData && m_mirrorData->GetHeader()) {
            m_state |= NTFS_STATE_MIRROR_STALE;
            st = UpdateMftMirror();
        }
    }
    // The record is released next, so the lasting stream object must not keep a pointer to it.
    if (m_mirrorData) m_mirrorData->SetFileRecord(nullptr);
    file->Release();
    if (st) return CHK(st);
    if (m_mftMirrLcn != first) {
        // Sixteen hex digits of a 64-bit value and the terminator.
        char was[17], now[17];
        m_sink->Print(1, "Correct boot's MFT copy cluster: instead of 0x%s must be 0x%s.", U64ToHex(m_mftMirrLcn, was),
                      U64ToHex(first, now));
        *changed = true;
        m_mftMirrLcn = first;
    }
    return api::OK;
}

} // namespace VORN
