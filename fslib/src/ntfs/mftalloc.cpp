// MFT records and the $MFT's room to grow: the MFT zone behind the $MFT on
// the cluster bitmap, the record zone on the MFT bitmap (kept for extents of
// the $MFT's own data), record allocation with the reserved records 11-15 as
// the last resort, and $MFT growth.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrbitmap.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

// Hands out and takes back MFT record numbers and enlarges the $MFT when none are left.
// AllocateRecord picks a number from the record zone or the MFT bitmap, calls GrowMft when the
// bitmap has no free one, and falls back on TakeReservedRecord for the $MFT's own needs. GrowMft
// takes clusters from the zone that UpdateMftZone sets, then enlarges the bitmap and saves both
// attributes. The paths share m_mftBitmap, its zone, m_reservedMask and m_mftRecordsAllocated, so
// a change to one of these affects the others. Inconsistencies found on the way mark the volume
// dirty.
constexpr uint32_t kGrowRecords = 1024;
// Growth is rounded up to a multiple of this many records.
constexpr uint32_t kGrowStep = 128;
constexpr uint32_t kReservedFirst = 11;
constexpr uint32_t kReservedCount = 5;

// The total number of bits, that is, of records or clusters the bitmap covers.
uint64_t BitCount(IBitmap* b) { return b->GetUsedCount() + b->GetFreeCount(); }

} // namespace

// Acts only while the zone is empty, so a caller that wants a new zone has to clear the old one
// first. Finding no free clusters still returns OK; GrowMft checks the zone length itself.
api::status_t CFileSystemNtfs::UpdateMftZone() {
    if ((m_state & NTFS_STATE_NO_MFT_ZONE) || !m_clusterBitmap || m_clusterBitmap->GetZoneLength()) return api::OK;
    uint64_t wanted = m_totalClusters / 8;
    // The zone is an eighth of the volume, at most 512 MB. With 4 KB clusters the cap is 0x20000
    // clusters, so a volume of 26214400 clusters gets 131072 instead of 3276800.
    if (wanted > (uint64_t{0x20000000} >> m_clusterShift)) wanted = uint64_t{0x20000000} >> m_clusterShift;
    CAttribute* data = m_mftFile ? m_mftFile->GetDataSlot() : nullptr;
    if (!data || !data->GetHeader()) return API_ERR(m_log, api::ERR_INCONSISTENT);
    uint32_t last = 0;
    if (!data->GetLastLcn(&last)) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t start = 0;
    // The search starts right behind the $MFT's last cluster, so that growth can continue its last
    // run. The run found may be shorter than wanted.
    const uint64_t found = wanted ? m_clusterBitmap->FindFree(wanted, uint64_t{last} + 1, nullptr, nullptr, 0, &start) : 0;
    if (!found) {
        if (m_log) m_log->Print(api::LOG_I, 0, "MftZone: unavailable");
        return api::OK;
    }
    m_clusterBitmap->SetZone(start, found);
    if (m_log)
        m_log->Print(api::LOG_I, 0, "MftZone: [%x,%x) - %x clusters", static_cast<uint32_t>(start),
                     static_cast<uint32_t>(start + found), static_cast<uint32_t>(found));
    return api::OK;
}

// Returns true only if the stored state changed, which tells the caller whether a flush is
// worthwhile. The flag in m_state is set even when the write fails.
bool CFileSystemNtfs::SetVolumeDirtyBit() {
    if (!m_volumeFile) return false;
    bool changed = false;
    const api::status_t st = m_volumeFile->SetVolumeNameAndState(nullptr, 0, 1, &changed);
    m_state |= NTFS_STATE_VOLUME_DIRTY;
    return st == api::OK && changed;
}

void CFileSystemNtfs::MarkDirtyOnError() {
    if (m_state & NTFS_STATE_DIRTY_ON_DISK) return;
    m_markedDirty = 1;
    if (m_log) m_log->Print(api::LOG_I, 0, "Mark volume as dirty due to NTFS errors");
    // Without the volume file the on-disk flag stays unset, so a later call tries again.
    if (!m_volumeFile) return;
    const bool changed = SetVolumeDirtyBit();
    // Set whatever the write returned: later errors leave at the first test and do not write the
    // flag again.
    m_state |= NTFS_STATE_DIRTY_ON_DISK | NTFS_STATE_VOLUME_DIRTY;
    if (changed && m_device) (void)m_device->Flush();
    if (m_mftFile && (m_state & NTFS_STATE_MIRROR_STALE)) {
        (void)UpdateMftMirror();
        if (m_device) (void)m_device->Flush();
    }
}

// Ordinary records are tracked in the MFT bitmap, the reserved ones 11-15 in m_reservedMask. A
// mask of 0 means that the reserved records have not been probed yet, so there is nothing to
// update.
void CFileSystemNtfs::MarkRecordUsed(uint32_t number) {
    if (number >= NTFS_FIRST_USER_RECORD) {
        if (m_mftBitmap && number < BitCount(m_mftBitmap) && m_mftBitmap->IsFree(number, 1))
            m_mftBitmap->MarkUsed(number, 1);
    } else if (number >= kReservedFirst && m_reservedMask) {
        m_reservedMask |= static_cast<uint8_t>(1u << (number - kReservedFirst));
    }
}

void CFileSystemNtfs::FreeRecord(uint32_t number) {
    if (!m_mftBitmap || number >= BitCount(m_mftBitmap)) return;
    if (number >= NTFS_FIRST_USER_RECORD) {
        // Freeing a record that is already free means the bitmap and the records disagree, hence
        // the dirty mark. After that, a number below the zone start becomes a zone of its own, one
        // record long, in place of the old zone.
        if (m_mftBitmap->IsUsed(number, 1)) m_mftBitmap->MarkFree(number, 1);
        else MarkDirtyOnError();
        // The record zone only ever holds ordinary records: the reserved
        // ones come back through the reserved test alone.
        if (number < m_mftBitmap->GetZoneStart()) m_mftBitmap->SetZone(number, 1);
        else if (number >= NTFS_FIRST_HINT_RECORD && number < m_recordHint) m_recordHint = number;
    } else if (number >= kReservedFirst && m_reservedMask) {
        // Bits 5-7 are never cleared, so the mask cannot fall back to 0 and set off a new probe.
        m_reservedMask &= static_cast<uint8_t>(~(1u << (number - kReservedFirst)));
    }
}

// The growth argument is the error that led here; it is returned when no reserved record is left
// either.
api::status_t CFileSystemNtfs::TakeReservedRecord(uint32_t* number, api::status_t growth) {
    if (m_nextReserved >= NTFS_FIRST_USER_RECORD) return API_ERR(m_log, growth);
    if (m_reservedMask == 0) {
        // All bits start as taken and a usable record clears its own. With all five usable the
        // mask ends as 0xE0.
        m_reservedMask = 0xFF;
        for (uint32_t i = 0; i < kReservedCount; ++i) {
            const uint32_t n = kReservedFirst + i;
            CFileRecord probe(m_memMgr, this);
            bool usable = probe.Load(n) == api::OK;
            if (usable) {
                const uint8_t* b = probe.GetBase()->GetBuffer();
                // Usable means a base record with no links that has standard information (0x10)
                // but no file name (0x30), so no file owns it.
                usable = NtfsGet64(b + NTFS_REC_BASE) == 0 && NtfsGet16(b + NTFS_REC_LINK_COUNT) == 0 &&
                         probe.FindAttribute(nullptr, nullptr, 0x10, nullptr, 0, nullptr, nullptr) &&
                         !probe.FindAttribute(nullptr, nullptr, 0x30, nullptr, 0, nullptr, nullptr);
            }
            if (usable) m_reservedMask &= static_cast<uint8_t>(~(1u << i));
            else if (m_log) m_log->Print(api::LOG_W, 0, "Invalid reserved record %u", n);
        }
    }
    uint32_t next = kReservedFirst;
    while (next < kReservedFirst + kReservedCount && (m_reservedMask >> (next - kReservedFirst) & 1)) ++next;
    if (next >= kReservedFirst + kReservedCount) {
        // Later calls then fail at the first test without looking again.
        m_nextReserved = NTFS_FIRST_USER_RECORD;
        return API_ERR(m_log, growth);
    }
    // The bit in the mask is not set here; AllocateRecord does that through MarkRecordUsed, for
    // example 0xE0 to 0xE1 for record 11.
    m_nextReserved = next;
    *number = next;
    m_mftBitmap->SetZone(uint64_t{next} + 1, 0);
    return api::OK;
}

// forMft asks for a record for the $MFT's own data and opens the zone and the reserved records to
// the request. limit, if given, is the first number the bitmap search may not return.
api::status_t CFileSystemNtfs::AllocateRecord(uint32_t* number, uint8_t forMft, const uint32_t* limit) {
    *number = 0;
    if (!m_mftBitmap) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t limit64 = limit ? *limit : ~uint64_t{0};
    // One free record at or after from, below the limit; records 0-15 that
    // the bitmap shows free are system records: the bitmap is mended.
    auto search = [&](uint64_t from, uint64_t* found) {
        for (;;) {
            const uint64_t end = BitCount(m_mftBitmap) < limit64 ? BitCount(m_mftBitmap) : limit64;
            if (!m_mftBitmap->FindFree(1, from, &end, nullptr, 0, found)) return false;
            if (*found >= NTFS_FIRST_USER_RECORD) return true;
            // Each pass marks one more system record as used, so the search cannot find the same
            // one again and comes to an end.
            m_mftBitmap->MarkUsed(*found, 1);
            MarkDirtyOnError();
        }
    };
    // A growth asked for from inside a growth is refused: saving the grown
    // $MFT data can need an extension record, and a second growth would ask
    // for one again without end. That request gets a reserved record instead.
    auto grow = [&]() -> api::status_t {
        if (m_growingForRecord) {
            if (m_log) m_log->Print(api::LOG_W, 0, "MFT growth refused while the MFT grows");
            return api::ERR_FS_BADSTATE;
        }
        m_growingForRecord = true;
        const api::status_t st = GrowMft(kGrowRecords);
        m_growingForRecord = false;
        return st;
    };
    // Runs again only when the record picked turns out to be in use on disk. Its bit is already
    // set by then, so the next round gets another one.
    for (;;) {
        uint64_t r = 0;
        const uint64_t zone = m_mftBitmap->GetZoneLength(), zoneStart = m_mftBitmap->GetZoneStart();
        bool picked = false;
        if (zone > 0 && forMft) {
            r = zoneStart;
            // The zone gives up its first record: a zone of 4 from record 40 becomes 3 from 41.
            m_mftBitmap->SetZone(zoneStart + 1, zone - 1);
            picked = true;
        } else if (zone == 0) {
            uint64_t s = 0;
            bool have = search(NTFS_FIRST_USER_RECORD, &s);
            if (!have) {
                // The old record count is the number of the first record a growth adds.
                s = m_mftRecordsAllocated;
                // New records would all lie past the limit. Such a request
                // comes from saving the $MFT's own data, and growing would
                // save that data again from inside the save: for the $MFT a
                // reserved record is taken instead.
                api::status_t grown = forMft && limit64 <= s ? api::ERR_FS_NOCLUSTERS : grow();
                // A growth that added nothing is no growth (an overriding policy may do so).
                if (grown == api::OK && m_mftRecordsAllocated <= s) grown = api::ERR_FS_NOCLUSTERS;
                if (grown == api::OK) {
                    have = true;
                } else if (!forMft) {
                    return API_ERR(m_log, grown);
                } else {
                    uint32_t reserved = 0;
                    if (api::status_t st = TakeReservedRecord(&reserved, grown)) return st;
                    r = reserved;
                    picked = true;
                }
            }
            if (have) {
                const uint64_t allocated = m_mftRecordsAllocated;
                // A new zone has 8 records if it starts at the first user record and 4 elsewhere,
                // cut to the records that exist and then to the free ones at its front. From 40
                // with 42 in use, 4 and 3 fail and 2 remains.
                uint64_t n = s == NTFS_FIRST_USER_RECORD ? 8 : 4;
                if (n > allocated - s) n = allocated - s;
                if (n >= 2 && !m_mftBitmap->IsFree(s, n)) {
                    uint64_t k = n - 1;
                    while (k >= 2 && !m_mftBitmap->IsFree(s, k)) --k;
                    n = k >= 2 ? k : 1;
                }
                // Zone records have to be initialised before use. With m_mftRecordsInUse at 42 and
                // a zone of 40-43, only 42 and 43 are initialised and the count becomes 44.
                const uint64_t used = m_mftRecordsInUse > s ? m_mftRecordsInUse : s;
                if (used < s + n) {
                    if (api::status_t st = InitFreeRecords(static_cast<uint32_t>(used), static_cast<uint32_t>(s + n)))
                        return API_ERR(m_log, st);
                    if (m_mftRecordsInUse < s + n) m_mftRecordsInUse = static_cast<uint32_t>(s + n);
                }
                if (forMft) {
                    r = s;
                    m_mftBitmap->SetZone(s + 1, n - 1);
                    picked = true;
                } else {
                    // For other requests the whole zone is set aside, and the record itself comes
                    // from the search below.
                    m_mftBitmap->SetZone(s, n);
                }
            }
        }
        if (!picked) {
            if (m_recordHint < NTFS_FIRST_HINT_RECORD) m_recordHint = NTFS_FIRST_HINT_RECORD;
            for (;;) {
                if (m_recordHint < BitCount(m_mftBitmap) && search(0, &r)) {
                    m_recordHint = r + 1;
                    break;
                }
                const uint64_t before = BitCount(m_mftBitmap);
                // New records would all lie past the limit: growing cannot help.
                if (limit64 <= before) return API_ERR(m_log, api::ERR_FS_NOCLUSTERS);
                m_recordHint = before;
                if (api::status_t st = grow()) return API_ERR(m_log, st);
                // A growth that added no bits would repeat this loop without end.
                if (BitCount(m_mftBitmap) <= before) return API_ERR(m_log, api::ERR_FS_NOCLUSTERS);
            }
        }
        const auto n = static_cast<uint32_t>(r);
        MarkRecordUsed(n);
        *number = n;
        // Records past the count in use have no old contents to check, and a reserved record was
        // probed when it was taken.
        if (n >= m_mftRecordsInUse || n < NTFS_FIRST_USER_RECORD || !m_recordBuffer) return api::OK;
        // The bitmap is checked against the record itself; one that cannot be read is accepted as
        // free.
        if (ReadWriteRecord(n, m_recordBuffer, NTFS_IO_READ, nullptr) != api::OK) return api::OK;
        if (NtfsGet32(m_recordBuffer) != NTFS_FILE_SIGNATURE || !(NtfsGet16(m_recordBuffer + NTFS_REC_FLAGS) & NTFS_REC_IN_USE))
            return api::OK;
        if (m_log) m_log->Print(api::LOG_W, 0, "Record %x is marked as free but really it is used", n);
        if (!(m_state & NTFS_STATE_DIRTY_ON_DISK)) {
            (void)SetVolumeDirtyBit();
            m_state |= NTFS_STATE_DIRTY_ON_DISK;
        }
    }
}

// Enlarges the allocation, then the bitmap, then saves both. From BeginUpdate on, errors are kept
// in st rather than returned, so that EndUpdate is reached on every path. The result can be fewer
// records than asked for.
api::status_t CFileSystemNtfs::GrowMft(uint32_t count) {
    if (count == 0) return api::OK;
    CAttribute* data = m_mftFile ? m_mftFile->GetDataSlot() : nullptr;
    if (!data || !data->GetHeader() || data->IsResident() || !m_mftBitmap) return API_ERR(m_log, api::ERR_INCONSISTENT);
    (void)BeginUpdate();
    api::status_t st = api::OK;
    uint8_t* h = data->GetHeader();
    const uint32_t oldTotal = m_mftRecordsAllocated;
    // 1000 records plus 1024 make 2024, rounded up to 2048. With 1 KB records and 4 KB clusters
    // that needs 512 clusters.
    uint64_t newTotal = (uint64_t{oldTotal} + count + kGrowStep - 1) / kGrowStep * kGrowStep;
    const uint64_t held = data->GetAllocatedClusters();
    const uint64_t wantClusters = ((newTotal << m_recordShift) + m_clusterMask) >> m_clusterShift;
    if (newTotal > 0xFFFFFFFFull || wantClusters > 0xFFFFFFFFull) st = API_ERR(m_log, api::ERR_FS_TOOLARGE);
    // If the clusters already held are enough, only the bitmap part below has work to do.
    if (st == api::OK && wantClusters > held) {
        const uint64_t needed = wantClusters - held;
        if (m_log) m_log->Print(api::LOG_T, 0, "Increase MFT: %u => %u", oldTotal, static_cast<uint32_t>(newTotal));
        const uint64_t dataSize = NtfsGet64(h + NTFS_AH_DATA_SIZE), initSize = NtfsGet64(h + NTFS_AH_INIT_SIZE);
        // Only the allocated size may grow here, so the data and initialised sizes are put back.
        // The header is fetched again because the change of allocation may have moved it.
        auto keepSizes = [&] {
            h = data->GetHeader();
            NtfsPut64(h + NTFS_AH_DATA_SIZE, dataSize);
            NtfsPut64(h + NTFS_AH_INIT_SIZE, initSize);
            data->MarkDirty();
            m_mftFile->MarkDirty();
        };
        if (m_state & NTFS_STATE_NO_MFT_ZONE) {
            st = data->SetAllocatedSize(wantClusters << m_clusterShift, 0, true);
            keepSizes();
        } else {
            // A value of 0 counts as 1, so at least one cluster has to be in the zone.
            const uint64_t perRecord = m_clustersPerRecord ? m_clustersPerRecord : 1;
            if (m_clusterBitmap && m_clusterBitmap->GetZoneLength() < perRecord) {
                // A remnant shorter than a record is of no use: look again behind the $MFT.
                m_clusterBitmap->SetZone(0, 0);
                st = UpdateMftZone();
            }
            const uint64_t zone = m_clusterBitmap ? m_clusterBitmap->GetZoneLength() : 0;
            if (st == api::OK && zone < perRecord) st = API_ERR(m_log, api::ERR_FS_NOCLUSTERS);
            if (st == api::OK) {
                const uint64_t zoneStart = m_clusterBitmap->GetZoneStart();
                // A zone shorter than the need gives a partial growth instead of a failure.
                const uint64_t t = zone < needed ? zone : needed;
                m_clusterBitmap->SetZone(zoneStart + t, zone - t);
                m_clusterBitmap->MarkUsed(zoneStart, t);
                if (!data->AppendRun(static_cast<uint32_t>(zoneStart), static_cast<uint32_t>(t))) {
                    // Undoes the steps above: the run list and allocated size return to the held
                    // clusters, the bits are freed and the zone gets its old bounds.
                    if (CRunList* runs = data->GetRunList()) runs->Truncate(static_cast<uint32_t>(held));
                    NtfsPut64(data->GetHeader() + NTFS_AH_ALLOCATED_SIZE, held << m_clusterShift);
                    m_clusterBitmap->MarkFree(zoneStart, t);
                    m_clusterBitmap->SetZone(zoneStart, zone);
                    st = API_ERR(m_log, api::ERR_NOMEMORY);
                }
                keepSizes();
                if (st == api::OK && t == zone) {
                    st = UpdateMftZone();
                    // The zone is used up, so the total follows from the clusters really held: 350
                    // clusters of 4 KB hold 1400 records of 1 KB, even if 2048 were wanted.
                    newTotal = (data->GetAllocatedClusters() << m_clusterShift) >> m_recordShift;
                }
            }
        }
    }
    CAttribute* bitmap = nullptr;
    if (st == api::OK) st = m_mftFile->OpenAttribute(&bitmap, 0xB0, nullptr, 0, nullptr, false);
    // 0xB0 is the $MFT's bitmap attribute; the code below handles only a non-resident one.
    if (st == api::OK && (!bitmap->GetHeader() || bitmap->IsResident())) st = API_ERR(m_log, api::ERR_INCONSISTENT);
    if (st == api::OK) {
        // Bits to bytes, rounded up to 8: 1400 records need 175 bytes and get 176. The fixed value
        // for the top of the range covers 2^32 bits.
        const uint64_t bytes = newTotal > 0xFFFFFFF8ull ? 0x20000000ull : ((newTotal + 7) / 8 + 7) & ~7ull;
        const uint64_t size = NtfsGet64(bitmap->GetHeader() + NTFS_AH_DATA_SIZE);
        if (bytes > size) {
            // Zeros from the old end: the write grows the allocation and both sizes.
            uint64_t done = 0;
            st = bitmap->Write(&size, nullptr, bytes - size, &done, false);
            if (st == api::OK && done != bytes - size) st = API_ERR(m_log, api::ERR_WRITE);
        }
    }
    if (st == api::OK) {
        const uint64_t bits = BitCount(m_mftBitmap);
        if (newTotal > bits) {
            st = m_mftBitmap->Resize(newTotal);
        } else {
            // The bitmap already covers the new records, so any of their bits still set are
            // cleared to make them available.
            for (uint64_t n = oldTotal; n < newTotal; ++n)
                if (m_mftBitmap->IsUsed(n, 1)) m_mftBitmap->MarkFree(n, 1);
        }
        // Goes before the saves below, since writing the bits goes through the same bitmap
        // attribute that is then saved.
        if (st == api::OK) st = m_mftBitmap->Flush(&AttrBitmapStorage, bitmap);
        if (st) st = API_ERR(m_log, st);
    }
    if (st == api::OK) st = UpdateMftZone();
    if (st == api::OK) st = data->Save(m_mftFile);
    if (st == api::OK) st = bitmap->Save(m_mftFile);
    if (st == api::OK && !m_rootFile) m_mftFile->SetStateFlags(0, NTFS_FR_NAMES_CHANGED);
    if (st == api::OK) st = m_mftFile->Flush(nullptr, 0);
    // Raised only after the $MFT record is flushed. AllocateRecord compares this count with the
    // old one to tell whether anything was added.
    if (st == api::OK) m_mftRecordsAllocated = static_cast<uint32_t>(newTotal);
    const api::status_t ended = EndUpdate();
    // The first error of the growth takes precedence over one from ending the update.
    if (st) return API_ERR(m_log, st);
    if (ended) return API_ERR(m_log, ended);
    return api::OK;
}

} // namespace VORN
