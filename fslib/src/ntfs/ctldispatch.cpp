// The NTFS control-code dispatcher: one table of every code with its buffer
// minima and object flag, checked before any handler runs; object handles
// are taken only when they name an object open on this volume.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsfileobj.h"

namespace VORN {

// Keeps a per-volume list of open objects and sends each control request through a series of
// checks to its handler. TrackObject adds an object on open and drops it on close, and
// IsOpenObject searches that list. IoControl depends on both: a handle from the caller's input is
// followed only after the search finds it. Handlers take no parameters and get the request through
// m_ctl, which IoControl fills just before the call, so a second request started during the first
// would overwrite it.
void CFileSystemNtfs::TrackObject(const void* object, bool open) {
    if (open) {
        // The capacity goes 64, 128, 256 and so on. The old array is released only after its
        // entries are copied, so a failed allocation leaves the list as it was.
        if (m_trackedCount == m_trackedCapacity) {
            const uint32_t capacity = m_trackedCapacity ? 2 * m_trackedCapacity : 64;
            auto** grown = static_cast<const void**>(m_memMgr->Alloc(uint64_t{capacity} * sizeof(void*), 0));
            // Without memory the object stays unknown: its handle is refused, nothing worse.
            if (!grown) return;
            if (m_tracked) {
                std::memcpy(grown, m_tracked, uint64_t{m_trackedCount} * sizeof(void*));
                m_memMgr->Free(m_tracked);
            }
            m_tracked = grown;
            m_trackedCapacity = capacity;
        }
        // Duplicates are not looked for: an object reported open twice takes two slots, and each
        // close removes one of them.
        m_tracked[m_trackedCount++] = object;
        return;
    }
    // Searches from the newest entry down. The test comes before the decrement takes effect in the
    // body, so index 0 is still visited and an empty list skips the loop without wrapping the
    // unsigned counter.
    for (uint32_t i = m_trackedCount; i-- > 0;)
        if (m_tracked[i] == object) {
            // The last entry fills the hole, so order is not kept: removing A from {A, B, C}
            // leaves {C, B}. Removing the last entry just copies it onto itself.
            m_tracked[i] = m_tracked[--m_trackedCount];
            break;
        }
    // The array goes away with its last entry. Zeroing the capacity along with the pointer makes
    // the next open allocate 64 slots again instead of writing through null.
    if (m_trackedCount == 0 && m_tracked) {
        m_memMgr->Free(m_tracked);
        m_tracked = nullptr;
        m_trackedCapacity = 0;
    }
}

// Compares addresses only and reads nothing through the handle, so a made-up value simply finds no
// match. An object must therefore leave the list before its memory is released, because IoControl
// dereferences whatever matches.
bool CFileSystemNtfs::IsOpenObject(const void* handle) {
    if (!handle) return false;
    for (uint32_t i = 0; i < m_trackedCount; ++i)
        if (m_tracked[i] == handle) return true;
    return false;
}

api::status_t CFileSystemNtfs::IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                                         uint64_t outputSize, uint64_t* returned) {
    using Handler = api::status_t (CFileSystemNtfs::*)();
    // checks: 0 none, 1 output only, 2 input and then output.
    struct Code {
        uint16_t code;
        Handler handler;
        uint8_t checks;
        // The minima are single bytes, so a row cannot ask for more than 255; the largest in the
        // table is 192, for code 21.
        uint8_t inputMin;
        uint8_t outputMin;
        // For these rows the first 8 input bytes are the object handle, and inputMin must be at
        // least 16, or the handle is not read below and the request is refused.
        bool object;
        bool zone; // suspends the MFT zone while it runs
        // Answered from the boot sector, the device or the disk's own bitmap
        // bytes, never from the loaded bitmaps' counts or zone: still served
        // while a bitmap read error is kept.
        bool withoutBitmaps = false;
    };
    // A row that omits the last field gets false for withoutBitmaps. Code 10, for example, needs 4
    // input and 8 output bytes, uses no object, leaves the zone alone and is served without
    // bitmaps. Codes 35 and 36 share one handler, with m_ctl.code still carrying the code that was
    // asked for.
    static const Code kCodes[] = {
        {1, &CFileSystemNtfs::OnGetFsType, 1, 0, 8, false, false, true},
        {10, &CFileSystemNtfs::OnGetVolumeBitmap, 2, 4, 8, false, false, true},
        {11, &CFileSystemNtfs::OnGetFsVersion, 1, 0, 4, false, false, true},
        {12, &CFileSystemNtfs::OnGetBytesPerVolume, 1, 0, 8, false, false, true},
        {13, &CFileSystemNtfs::OnGetVolumeLcn2Lbo, 1, 0, 8, false, false, true},
        {14, &CFileSystemNtfs::OnGetVolumeLbo2Lcn, 2, 8, 4, false, false, true},
        {16, &CFileSystemNtfs::OnGetDirty, 1, 0, 4, false, false, true},
        {17, &CFileSystemNtfs::OnSetDirty, 0, 0, 0, false, false},
        {18, &CFileSystemNtfs::OnClearDirty, 0, 0, 0, false, false},
        {21, &CFileSystemNtfs::OnGetVolumeInfo, 1, 0, 192, false, false},
        {22, &CFileSystemNtfs::OnGet8Dot3, 1, 0, 4, false, false, true},
        {29, &CFileSystemNtfs::OnQueryNtfsExtend, 1, 0, 8, false, false, true},
        {30, &CFileSystemNtfs::OnFsExtend, 2, 24, 0, false, true},
        {31, &CFileSystemNtfs::OnFsResetLog, 0, 0, 0, false, false},
        {32, &CFileSystemNtfs::OnFsWipe, 0, 0, 0, false, false},
        {33, &CFileSystemNtfs::OnQueryNtfsShrink, 1, 0, 8, false, false},
        {34, &CFileSystemNtfs::OnFsShrink, 0, 0, 0, false, true},
        {35, &CFileSystemNtfs::OnFsMarkClusters, 2, 16, 0, false, true},
        {36, &CFileSystemNtfs::OnFsMarkClusters, 2, 16, 0, false, true},
        {38, &CFileSystemNtfs::OnFsSieve, 0, 0, 0, false, false},
        {40, &CFileSystemNtfs::OnGetBadBlocks, 1, 0, 4, false, false, true},
        {41, &CFileSystemNtfs::OnSetBadBlocks, 2, 4, 0, false, true},
        {44, &CFileSystemNtfs::OnTrimRange, 2, 40, 24, false, false},
        {51, &CFileSystemNtfs::OnGetRetrievalPointers, 2, 32, 16, true, false},
        {53, &CFileSystemNtfs::OnSetRetrievalPointers, 2, 28, 0, true, false},
        {55, &CFileSystemNtfs::OnGetCompression, 2, 16, 4, true, false},
        {57, &CFileSystemNtfs::OnSetCompression, 2, 36, 0, true, false},
        {59, &CFileSystemNtfs::OnGetSparse, 2, 16, 4, true, false},
        {61, &CFileSystemNtfs::OnSetSparse, 2, 32, 4, true, false},
        {63, &CFileSystemNtfs::OnGetSecurityDesc, 2, 16, 8, true, false},
        {65, &CFileSystemNtfs::OnSetSecurityDesc, 2, 24, 0, true, false},
        {67, &CFileSystemNtfs::OnMoveFile, 2, 48, 0, true, true},
        {73, &CFileSystemNtfs::OnGetTimes, 2, 16, 32, true, false},
        {75, &CFileSystemNtfs::OnSetTimes, 2, 48, 0, true, false},
        {77, &CFileSystemNtfs::OnIsMetaFile, 2, 16, 4, true, false},
        {79, &CFileSystemNtfs::OnSetShortName, 2, 19, 0, true, false},
        {83, &CFileSystemNtfs::OnGetObjectId, 2, 16, 16, true, false},
        {85, &CFileSystemNtfs::OnSetObjectId, 2, 32, 0, true, false},
        {87, &CFileSystemNtfs::OnDeleteObjectId, 2, 16, 0, true, false},
        {89, &CFileSystemNtfs::OnGetSizes, 2, 16, 32, true, false},
        {91, &CFileSystemNtfs::OnSetValidData, 2, 24, 0, true, false},
        {93, &CFileSystemNtfs::OnSetZeroData, 2, 32, 0, true, false},
        {95, &CFileSystemNtfs::OnGetAttributes, 2, 16, 4, true, false},
        {97, &CFileSystemNtfs::OnGetReparsePoint, 2, 16, 4, true, false},
        {99, &CFileSystemNtfs::OnSetAttributes, 2, 20, 0, true, false},
        {121, &CFileSystemNtfs::OnGetStreams, 2, 16, 48, true, false},
        {123, &CFileSystemNtfs::OnSetStreams, 2, 16, 0, true, false},
        {125, &CFileSystemNtfs::OnReadStream, 2, 36, 1, true, false},
        {127, &CFileSystemNtfs::OnWriteStream, 2, 36, 8, true, false},
        {129, &CFileSystemNtfs::OnCreateStream, 2, 28, 0, true, false},
        {131, &CFileSystemNtfs::OnDeleteStream, 2, 28, 0, true, false},
        {133, &CFileSystemNtfs::OnSetStreamSize, 2, 44, 0, true, false},
        {151, &CFileSystemNtfs::OnGetRawRecord, 2, 16, 12, true, false},
        {152, &CFileSystemNtfs::OnGetRawRecordNum, 2, 4, 12, false, false, true},
        {153, &CFileSystemNtfs::OnGetMftZone, 1, 0, 8, false, false},
        {154, &CFileSystemNtfs::OnGetNtfsInfo, 1, 0, 100, false, false},
        {155, &CFileSystemNtfs::OnMFTCompact, 0, 0, 0, false, false}, // MFT compaction
        {157, &CFileSystemNtfs::OnGetNtfsEntriesCount, 1, 0, 24, false, false},
        {158, &CFileSystemNtfs::OnMFTDefrag, 0, 0, 0, false, false}, // MFT defragmentation
        {159, &CFileSystemNtfs::OnGetNtfsNames, 2, 8, 70, false, false},
    };
    // Adding or removing a row means changing this count too.
    static_assert(sizeof(kCodes) / sizeof(kCodes[0]) == 60);

    uint64_t local = 0;
    // Gives handlers a valid place for the returned size even when the caller passes null. It is
    // zeroed first, so a refused request reports no bytes.
    if (!returned) returned = &local;
    *returned = 0;
    const size_t shown = static_cast<size_t>(code);
    const Code* entry = nullptr;
    // The table code is widened to 64 bits for the comparison, so 65537 does not match code 1. The
    // loop does not stop at a match, so with a duplicated code the later row would win.
    for (const Code& c : kCodes)
        if (c.code == code) entry = &c;
    if (!entry) {
        if (m_log) m_log->Print(api::LOG_W, 0, "CFileSystemNtfs::IoControl(%zu): is not implemented", shown);
        return api::ERR_NOTSUPPORTED;
    }
    // Code 79 needs 19 bytes: 18 are refused, 19 pass. Rows with checks 0 or 1 accept a null
    // input.
    if (entry->checks == 2 && (!input || inputSize < entry->inputMin)) {
        if (m_log)
            m_log->Print(api::LOG_T, 6, "CFileSystemNtfs::IoControl(%zu): input buffer 0x%zx is too small", shown,
                         static_cast<size_t>(inputSize));
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    // A zero outputMin turns the output check off even when checks is 2, so code 30 may come with
    // a null output.
    if (entry->checks != 0 && entry->outputMin) {
        if (!output) {
            if (m_log) m_log->Print(api::LOG_T, 6, "CFileSystemNtfs::IoControl(%zu): output buffer required", shown);
            return API_ERR(m_log, api::ERR_INVALIDARG);
        }
        // A short buffer gets its own status, so the caller can tell it from a missing one.
        if (outputSize < entry->outputMin) {
            if (m_log)
                m_log->Print(api::LOG_T, 6, "CFileSystemNtfs::IoControl(%zu): output buffer %zu is too small to return any data",
                             shown, static_cast<size_t>(outputSize));
            return api::ERR_BUFFERTOOSMALL;
        }
    }
    // With a read error kept, code 21 returns that error, while code 22 and object requests such
    // as 51 go on.
    if (m_bitmapReadStatus && !entry->object && !entry->withoutBitmaps) {
        // Counts, zones and maps built on unread bitmap windows would be wrong.
        if (m_log) m_log->Print(api::LOG_T, 6, "CFileSystemNtfs::IoControl(%zu): bitmap not read", shown);
        return API_ERR(m_log, m_bitmapReadStatus);
    }
    m_ctl.input = input;
    m_ctl.inputSize = inputSize;
    m_ctl.output = output;
    m_ctl.outputSize = outputSize;
    m_ctl.returned = returned;
    m_ctl.code = code;
    // Cleared for each request so that a volume-level handler cannot see the object of an earlier
    // one.
    m_ctl.object = nullptr;
    m_ctl.record = nullptr;
    m_ctl.parent = nullptr;
    if (entry->object) {
        uint64_t handle = 0;
        if (input && inputSize >= 16) std::memcpy(&handle, input, 8);
        auto* object = reinterpret_cast<CFSObject*>(static_cast<uintptr_t>(handle));
        // The handle is an address from the caller's input: only an object
        // open on this volume is followed, never an arbitrary pointer.
        CFileRecord* record = nullptr;
        CDir* parent = nullptr;
        // The search must come before GetKind, which is the first access through the pointer.
        if (handle && IsOpenObject(object)) {
            // The kind decides which cast is valid; any other kind leaves the record null and is
            // refused below.
            if (object->GetKind() == FS_KIND_DIR) {
                auto* dir = static_cast<CDirNtfs*>(object);
                record = dir->GetRecord();
                // The root directory counts as its own parent.
                parent = object == m_root ? m_root : dir->GetParentDir();
            } else if (object->GetKind() == FS_KIND_FILE) {
                record = static_cast<CFileNtfs*>(object)->GetRecord();
                parent = object->GetParentDir();
            }
            // Handlers get a record whose buffer is loaded. A failed load ends in the same
            // ERR_INVALIDARG as an unknown handle.
            if (record && !record->GetBase()->GetBuffer() && record->Load(record->GetNumber()) != api::OK)
                record = nullptr;
        }
        if (!record) {
            if (m_log)
                m_log->Print(api::LOG_T, 6, "CFileSystemNtfs::IoControl(%zu): invalid object handle %p", shown,
                             static_cast<void*>(object));
            return API_ERR(m_log, api::ERR_INVALIDARG);
        }
        m_ctl.object = object;
        m_ctl.record = record;
        m_ctl.parent = parent;
    }
    // Comes after the handle check, so a bad handle is reported as such even when these parts are
    // absent.
    if (!m_mftFile || !m_mftBitmap || !m_clusterBitmap) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (!entry->zone) return (this->*entry->handler)();
    // These handlers may take any free cluster: no zone while they run.
    const bool zoneWasOff = (m_state & NTFS_STATE_NO_MFT_ZONE) != 0;
    // The earlier state of the flag is remembered first, so a zone that was already switched off
    // stays off afterwards.
    m_state |= NTFS_STATE_NO_MFT_ZONE;
    m_clusterBitmap->SetZone(0, 0);
    const api::status_t st = (this->*entry->handler)();
    // The flag is restored before the zone is updated, and this happens after a failed handler
    // too. The update's own status is dropped so that the caller gets the handler's result.
    if (!zoneWasOff) m_state &= ~NTFS_STATE_NO_MFT_ZONE;
    (void)UpdateMftZone();
    return st;
}

} // namespace VORN
