// Cluster allocation and $MFT growth while the safe defragmenter moves:
// new clusters never go where a planned stretch is to lie, and the planned
// positions of $MFT's later attributes follow its growth.
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsdefrag.h"
#include "fslib/ntfsfile.h"

namespace VORN {

#define SFAIL(st) Fail((st), __LINE__)

api::status_t CNtfsDfrg::AllocateClusters(uint32_t hint, uint32_t wanted, uint32_t* first, uint32_t* obtained,
                                          int32_t mode) {
    if (m_pass < 1 || m_pass > 3) return CFileSystemNtfs::AllocateClusters(hint, wanted, first, obtained, mode);
    *first = *obtained = 0;
    if (!wanted) return SFAIL(api::ERR_INVALIDARG);
    const api::status_t st = AllocateOutsidePlan(hint, wanted, first, obtained, mode);
    if (st == api::OK) {
        m_clusterBitmap->MarkUsed(*first, *obtained);
        return api::OK;
    }
    if (!(m_moveState & kOutsidePlan) || (m_moveState & kWritingMove)) {
        if (m_sink) m_sink->Print(1, "There is not enough free space to perform defragmentation!");
        if (m_log) m_log->Print(2, 0, "Can not allocate %u cluster(s), flags %d", wanted, mode);
    }
    return st;
}

api::status_t CNtfsDfrg::AllocateOutsidePlan(uint32_t hint, uint32_t wanted, uint32_t* first, uint32_t* obtained,
                                             int32_t mode) {
    IBitmap* bitmap = m_clusterBitmap;
    auto answer = [&](uint64_t start, uint64_t length) {
        *first = static_cast<uint32_t>(start);
        *obtained = static_cast<uint32_t>(length);
        return api::OK;
    };
    // 1. From the hint on, clusters neither planned nor used.
    if (hint && hint < m_totalClusters) {
        uint32_t n = 0;
        while (n < wanted && uint64_t{hint} + n < m_totalClusters && bitmap->IsFree(hint + n, 1) &&
               !Overlaps(hint + n, 1))
            ++n;
        if (n && (mode > 0 || n == wanted)) return answer(hint, n);
    }
    // 2. Free clusters from the end of the planned area.
    uint64_t start = 0;
    if (bitmap->FindFree(wanted, m_plannedEnd, nullptr, nullptr, BITMAP_FIND_WHOLE, &start) >= wanted &&
        (start >= m_plannedEnd || !Overlaps(static_cast<uint32_t>(start), wanted)))
        return answer(start, wanted);
    // 3. Free runs in the gaps between planned places: first the gaps not
    //    shorter than the place before them, then (mode >= 0) the others.
    uint64_t bestStart = 0, bestLength = 0;
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            if (mode < 0 && bestLength) return answer(bestStart, bestLength);
            if (mode < 0) break;
        }
        uint64_t gapStart = 0, placeLength = 0;
        uint32_t s = 0, c = 0;
        bool more = m_planned.First(&s, &c);
        for (;;) {
            const uint64_t gapEnd = more ? s : m_totalClusters;
            const bool wide = gapEnd - gapStart >= placeLength;
            if (gapEnd > gapStart && wide == (round == 0)) {
                for (uint64_t at = gapStart; at < gapEnd;) {
                    if (!bitmap->IsFree(at, 1)) {
                        ++at;
                        continue;
                    }
                    uint64_t run = 1;
                    while (at + run < gapEnd && run < wanted && bitmap->IsFree(at + run, 1)) ++run;
                    if (run >= wanted) return answer(at, wanted);
                    if (run > bestLength) {
                        bestStart = at;
                        bestLength = run;
                    }
                    at += run;
                }
            }
            if (!more) break;
            gapStart = uint64_t{s} + c;
            placeLength = c;
            more = m_planned.Next(&s, &c);
        }
    }
    if (mode > 0 && bestLength) return answer(bestStart, bestLength);
    // 4. A moved record being written needs clusters the volume can no
    //    longer give outside the plan: take them behind the planned area and
    //    plan a place for them in a gap, behind the record's other clusters.
    if ((m_moveState & kWritingMove) && m_moveFile)
        if (ReserveForRecord(wanted, &start) == api::OK) return answer(start, wanted);
    return api::ERR_FS_NOCLUSTERS;
}

api::status_t CNtfsDfrg::ReserveForRecord(uint32_t wanted, uint64_t* start) {
    CFileRecord* file = m_moveFile;
    CAttrList* list = file->GetAttrList();
    CAttribute* la = list ? list->GetAttribute() : nullptr;
    if (la && la->GetHeader() && !la->IsResident()) return api::ERR_FS_NOCLUSTERS;
    if (m_clusterBitmap->FindFree(wanted, m_plannedEnd, nullptr, nullptr, BITMAP_FIND_WHOLE, start) < wanted)
        return api::ERR_FS_NOCLUSTERS;
    uint32_t target = 0, length = 0;
    if (!TakeGap(wanted, &target, &length) || length < wanted) return api::ERR_FS_NOCLUSTERS;
    const uint32_t record = file->GetNumber();
    const uint64_t position = RecordClusters(file, record);
    if (position + wanted > 0xFFFFFFFF || !m_planned.Add(target, wanted)) return api::ERR_FS_NOCLUSTERS;
    if (api::status_t st = InsertExtent(static_cast<uint32_t>(*start), static_cast<uint32_t>(position), wanted, record, target)) {
        (void)m_planned.Remove(target, wanted);
        return st;
    }
    m_usedClusters += wanted;
    m_toMove += wanted;
    if (m_sink) {
        const uint64_t total = m_toMove;
        m_sink->SetTotal(0, &total, " ");
    }
    return api::OK;
}

uint64_t CNtfsDfrg::RecordClusters(CFileRecord* file, uint32_t record) const {
    uint64_t clusters = 0;
    const uint8_t* cursor = nullptr;
    for (const uint8_t* h = file->NextAttribute(nullptr, &cursor); h; h = file->NextAttribute(h, &cursor)) {
        if (!h[NTFS_AH_NONRESIDENT] || NtfsGet64(h + NTFS_AH_LOWEST_VCN) != 0 || NtfsGet32(h) == 0x20) continue;
        if (DefragIsBadMap(record, h)) continue;
        clusters += (NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE) + m_clusterMask) >> m_clusterShift;
    }
    return clusters;
}

namespace {

// Allocated clusters of $MFT's unnamed $DATA and of its $BITMAP, from the
// open attribute objects when they are open, else from the record.
void MftSizes(CFileRecord* mft, uint32_t clusterMask, uint8_t clusterShift, uint64_t* data, uint64_t* bitmap) {
    *data = *bitmap = 0;
    if (!mft) return;
    const uint8_t* cursor = nullptr;
    for (const uint8_t* h = mft->NextAttribute(nullptr, &cursor); h; h = mft->NextAttribute(h, &cursor)) {
        if (!h[NTFS_AH_NONRESIDENT] || NtfsGet64(h + NTFS_AH_LOWEST_VCN) != 0 || h[NTFS_AH_NAME_LENGTH]) continue;
        const uint64_t clusters = (NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE) + clusterMask) >> clusterShift;
        if (NtfsGet32(h) == 0x80) *data = clusters;
        if (NtfsGet32(h) == 0xB0) *bitmap = clusters;
    }
    CAttribute* d = mft->GetDataSlot();
    if (d && d->GetHeader() && !d->IsResident()) *data = d->GetAllocatedClusters();
    CAttribute* b = mft->GetOtherSlot();
    if (b && b->GetHeader() && b->GetType() == 0xB0 && !b->IsResident() && b->GetHeader()[NTFS_AH_NAME_LENGTH] == 0)
        *bitmap = b->GetAllocatedClusters();
}

} // namespace

api::status_t CNtfsDfrg::GrowMft(uint32_t records) {
    uint64_t a = 0, d = 0, b = 0, c = 0;
    MftSizes(m_mftFile, m_clusterMask, m_clusterShift, &a, &d);
    const api::status_t st = CFileSystemNtfs::GrowMft(records);
    MftSizes(m_mftFile, m_clusterMask, m_clusterShift, &b, &c);
    if ((b != a || c != d) && m_places) {
        // Positions number $MFT's attributes one after another: what lies
        // behind a grown attribute moves up by its growth.
        for (uint32_t i = 0; i < m_extentCount; ++i) {
            if (m_plans[i].owner != 0 || m_plans[i].position < a) continue;
            uint64_t shifted = m_plans[i].position + (b - a);
            if (m_plans[i].position >= a + d) shifted += c - d;
            m_plans[i].position = static_cast<uint32_t>(shifted);
        }
    }
    return st;
}

} // namespace VORN
