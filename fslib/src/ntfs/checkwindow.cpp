// The checker under a memory limit: the rebuilt cluster map keeps only a
// window of clusters in memory. Each window is compared with $Bitmap; the
// runs of every file are read again for the next window until the whole
// volume is covered, then $Bitmap itself serves as the cluster bitmap.
#include <cstring>
#include <new>
#include "api/trace.h"
#include "checktrace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"

namespace VORN {

namespace {

// Checks $Bitmap against the runs the MFT's records hold, one range of clusters at a time.
// VerifyBitmapWindows drives it: it compares the window already marked, then each further pass
// sets up the map again, moves m_windowStart and m_windowEnd, lets MarkWindow reread the runs,
// resolves cross links and compares once more. KeepWindowWithinLimit can lower m_windowEnd, and
// the next pass starts from wherever the window ended. Once the end reaches m_totalClusters, the
// rebuilt map is destroyed and the bitmap loaded from disk takes its place.
constexpr api::status_t kDeviceGone = api::status_t(0xA0001033);

} // namespace

// Record 6 must carry the name $Bitmap and a nonresident, unframed $DATA under 4 GiB that covers
// every cluster. For 1000 clusters that is 125 bytes, rounded up to 128. A longer stream passes
// too.
bool CCheckNtfs::IsBitmapDataUsable() {
    api::status_t st = api::OK;
    CFileRecord* file = TakeRecord(6, &st);
    if (!file) return false;
    static const uint16_t kName[] = {'$', 'B', 'i', 't', 'm', 'a', 'p'};
    const uint8_t* h = file->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
    const bool usable = file->FindFileName(kName, 7) == api::OK && h && h[NTFS_AH_NONRESIDENT] &&
                        !(NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED) &&
                        NtfsGet64(h + NTFS_AH_DATA_SIZE) >> 32 == 0 &&
                        NtfsGet64(h + NTFS_AH_DATA_SIZE) >= NtfsCheckBitmapBytes(m_totalClusters);
    file->Release();
    return usable;
}

// A result of zero, or one at or past m_windowEnd, changes nothing, so the window can only shrink
// here.
void CCheckNtfs::KeepWindowWithinLimit() {
    auto* bitmap = static_cast<CSpBitmap*>(m_clusterBitmap);
    const uint64_t dropped = bitmap->DropFragments(m_memoryLimit);
    if (dropped && dropped < m_windowEnd) m_windowEnd = static_cast<uint32_t>(dropped);
}

// Results are only ORed into *changed, so the caller must set it beforehand.
api::status_t CCheckNtfs::MarkWindow(bool* changed) {
    CMftRecord record(m_memMgr, this);
    const uint64_t one = 1;
    m_remarking = 1;
    api::status_t result = api::OK;
    for (uint32_t i = 0; i < m_recordCount && result == api::OK; ++i) {
        m_sink->AddPos(&one);
        if ((result = AskStop())) break;
        const api::status_t st = record.Load(i);
        // This failure ends the walk; after any other failed load just that record is skipped.
        if (st == kDeviceGone) {
            result = st;
            break;
        }
        const uint8_t* b = record.GetBuffer();
        // A nonzero base reference marks a subrecord. Its runs are reached through the attribute
        // list of its base record, so taking it here as well would count them twice.
        if (st != api::OK || !(NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE) || NtfsGet64(b + NTFS_REC_BASE) != 0)
            continue;
        bool hasList = false;
        for (const uint8_t* h = record.NextAttribute(nullptr); h; h = record.NextAttribute(h))
            hasList |= NtfsGet32(h) == 0x20;
        bool step = false;
        if (hasList) {
            auto* file = static_cast<CFileRecord*>(m_memMgr->Alloc(sizeof(CFileRecord), api::MEM_ZERO));
            if (!file) {
                result = api::ERR_NOMEMORY;
                break;
            }
            ::new (file) CFileRecord(m_memMgr, this);
            // The whole file again (list and subrecords), for its runs in this window.
            CMftRecord* base = file->GetBase();
            result = base->Load(i);
            if (result == api::OK) {
                std::memcpy(base->GetBuffer(), b, GetRecordSize());
                result = file->CheckRecords(m_sink, m_fix, false, &step);
            }
            // The object was built by placement new in memory from m_memMgr, so it is destroyed by
            // hand before that memory is freed.
            file->~CFileRecord();
            m_memMgr->Free(file);
        } else {
            result = record.CheckRuns(m_fix, m_sink, &record, &step);
        }
        *changed |= step;
        if (!m_fix) record.ClearDirty();
    }
    // The loop is left by break, never by return, so the flag is cleared on failure too.
    m_remarking = 0;
    return result ? CHK(result) : api::OK;
}

api::status_t CCheckNtfs::VerifyBitmapWindows(bool* changed) {
    bool step = false;
    if (api::status_t st = CheckVolumeBitmap(&step)) return CHK(st);
    *changed |= step;
    m_cycles = 0;
    auto* bitmap = static_cast<CSpBitmap*>(m_clusterBitmap);
    char a[17], b[17];
    // With 1000 clusters and a first window ending at 400, the next pass covers [400, 1000). If
    // marking lowers the end to 700, another pass starts at 700. A first window that reached 1000
    // needs no pass at all.
    while (m_windowEnd < m_totalClusters) {
        const uint64_t total = m_recordCount;
        m_sink->SetTotal(1, &total, "Check range [%s %s)", U64ToHex(m_windowEnd, a), U64ToHex(m_totalClusters, b));
        if (api::status_t st = bitmap->Init(m_totalClusters, 4096, nullptr, nullptr)) return CHK(st);
        // The start takes the old end before the end is reset; the other way round the window
        // would be empty.
        m_windowStart = m_windowEnd;
        m_windowEnd = m_totalClusters;
        if (api::status_t st = MarkWindow(changed)) return st;
        if (api::status_t st = ResolveCrossLinks(changed)) return st;
        ++m_cycles;
        if (api::status_t st = CheckVolumeBitmap(&step)) return CHK(st);
        *changed |= step;
    }
    if (m_log) {
        if (m_cycles)
            m_log->Print(32, 8, "Used %zu additional cycles to verify $Bitmap with memory limit %zu bytes",
                         static_cast<size_t>(m_cycles), static_cast<size_t>(m_memoryLimit));
        else
            m_log->Print(32, 8, "$Bitmap was checked without additional cycles. Memory limit %zu bytes. Bitmap uses %zu bytes",
                         static_cast<size_t>(m_memoryLimit),
                         static_cast<size_t>(bitmap->GetPeakFragmentsInMemory() * 4096));
    }

    // From here on $Bitmap, now verified, is the volume's cluster bitmap.
    bitmap->Destroy();
    // Cleared before the returns below, so a failure there leaves null and not a pointer to the
    // destroyed map.
    m_clusterBitmap = nullptr;
    m_workClusters = nullptr;
    m_windowStart = m_windowEnd = 0;
    if (!IsBitmapDataUsable()) {
        m_sink->Print(1, "Internal error. Failed to pass the same test.");
        return CHK(api::ERR_INVALIDARG);
    }
    if (api::status_t st = LoadBitmap(false)) return CHK(st);
    // A $Bitmap longer than needed gives its tail back now that the
    // clusters it frees are freed in the real map.
    const uint64_t needed = NtfsCheckBitmapBytes(m_totalClusters);
    // IsBitmapDataUsable has ruled out a shorter stream, so a different size means a longer one:
    // for 1000 clusters, 4096 bytes are cut to 128.
    if (!m_fix || NtfsGet64(m_bitmapData->GetHeader() + NTFS_AH_DATA_SIZE) == needed) return api::OK;
    api::status_t st = api::OK;
    CFileRecord* file = TakeRecord(6, &st);
    if (!file) return CHK(st);
    CAttribute* data = nullptr;
    st = file->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false);
    if (st == api::OK) st = data->SetAllocatedSize(needed, 0, false);
    if (st == api::OK) st = data->Save(file);
    if (st == api::OK) st = file->Flush(nullptr, 0);
    file->Release();
    // The record is written first: the freed clusters become free on disk only after the record
    // has stopped naming them.
    if (st == api::OK && m_clusterBitmap->IsDirty()) st = m_clusterBitmap->Flush(nullptr, nullptr);
    return st ? CHK(st) : api::OK;
}

} // namespace VORN
