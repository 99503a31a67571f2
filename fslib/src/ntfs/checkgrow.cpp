// The checker's growth of the MFT: whole steps of 128 records, formatted as
// empty records, with the checker's own work tables grown alongside.
#include <cstring>
#include "api/trace.h"
#include "checktrace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

// A multiple of 8, so the new record count always fills whole bytes of the MFT bitmap.
constexpr uint64_t kStep = 128;

} // namespace

// Extends the MFT data and its bitmap, formats the new records, saves both attributes, then grows
// the tables in memory. m_recordCount changes last, so after a failure on the way the checker
// still works with the old count.
api::status_t CCheckNtfs::GrowMft(uint32_t records) {
    CAttribute* data = m_mftFile ? m_mftFile->GetDataSlot() : nullptr;
    if (!data || !data->GetHeader() || data->IsResident() || !m_mftBitmap) return CHK(api::ERR_INCONSISTENT);
    const uint32_t oldCount = m_recordCount;
    // Rounded up to a whole step: 256 records plus 1 give (256 + 1 + 127) / 128 = 3 steps, so 384.
    const uint64_t newCount = (uint64_t{oldCount} + records + kStep - 1) / kStep * kStep;
    const uint64_t newSize = ((newCount << m_recordShift) + m_clusterMask) & ~uint64_t{m_clusterMask};
    // Record numbers and cluster counts are both kept in 32 bits.
    if (newCount > 0xFFFFFFFFull || (newSize >> m_clusterShift) > 0xFFFFFFFFull) return CHK(api::ERR_FS_TOOLARGE);

    api::status_t st = api::OK;
    if (data->GetAllocatedClusters() < (newSize >> m_clusterShift)) {
        if (m_log) m_log->Print(8, 4, "Increase MFT: %u => %u", oldCount, static_cast<uint32_t>(newCount));
        st = data->SetAllocatedSize(newSize, -2, false);
    }
    if (st) return CHK(st);
    // Every new record is formatted below: all of them count as written.
    uint8_t* h = data->GetHeader();
    NtfsPut64(h + NTFS_AH_DATA_SIZE, newSize);
    NtfsPut64(h + NTFS_AH_INIT_SIZE, newSize);
    data->MarkDirty();

    CAttribute* bitmap = nullptr;
    if ((st = m_mftFile->OpenAttribute(&bitmap, 0xB0, nullptr, 0, nullptr, false))) return CHK(st);
    if (!bitmap->GetHeader() || bitmap->IsResident()) return CHK(api::ERR_INCONSISTENT);
    if ((st = bitmap->SetAllocatedSize(newCount / 8, 0, false))) return CHK(st);
    if (newCount > m_mftBitmap->GetUsedCount() + m_mftBitmap->GetFreeCount() &&
        m_mftBitmap->Resize(newCount) != api::OK)
        return CHK(api::ERR_NOMEMORY);
    // Bits of the new range may still be set from before; the records are about to be formatted as
    // empty, so they must count as free.
    for (uint64_t n = oldCount; n < newCount; ++n)
        if (m_mftBitmap->IsUsed(n, 1)) m_mftBitmap->MarkFree(n, 1);
    // Formatting comes before the saves below, so the larger sizes are not saved over records that
    // were never set up.
    if ((st = InitFreeRecords(oldCount, static_cast<uint32_t>(newCount)))) return CHK(st);
    m_state |= NTFS_STATE_MIRROR_STALE;
    if ((st = bitmap->Save(m_mftFile))) return CHK(st);
    if ((st = data->Save(m_mftFile))) return CHK(st);
    if ((st = m_mftFile->Flush(m_rootFile, 0))) return CHK(st);

    // The per-record tables follow the new count while they exist.
    if (m_indexRecords && m_indexRecords->Resize(newCount) != api::OK) return CHK(api::ERR_NOMEMORY);
    // Both tables hold 16-bit counters. The old entries are copied and the zeroed allocation gives
    // the new records a count of 0; the old table is freed only once its copy exists.
    for (uint16_t** table : {&m_nameCounters, &m_linkCounters}) {
        if (!*table) continue;
        auto* grown = static_cast<uint16_t*>(m_memMgr->Alloc(2 * newCount, api::MEM_ZERO));
        if (!grown) return CHK(api::ERR_NOMEMORY);
        std::memcpy(grown, *table, 2ull * oldCount);
        m_memMgr->Free(*table);
        *table = grown;
    }
    m_recordCount = static_cast<uint32_t>(newCount);
    if (m_recordCapacity < m_recordCount) m_recordCapacity = m_recordCount;
    if (m_mftRecordsAllocated < m_recordCount) m_mftRecordsAllocated = m_recordCount;
    return api::OK;
}

} // namespace VORN
