// Cross-linked clusters: the first file that claimed them keeps them; every
// later claimant gets its own copy of the shared clusters in free space, so
// that neither file loses its data. Only when there is no room is the later
// attribute deleted, naming its file.
#include "checktrace.h"
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsrecord.h"
#include "fslib/ntfsruns.h"

namespace VORN {

namespace {

// Limit for the array on the stack in CopySharedClusters; at 16 bytes a piece it takes 4 KB. An
// attribute that needs more pieces counts as one without room.
constexpr uint32_t kMaxPieces = 256;

struct Piece {
    // vcn is the position inside the attribute, source the cluster it is mapped to now, target the
    // one it will be mapped to; length counts clusters and applies to all three.
    uint32_t vcn, source, target, length; // target == source: the clusters were free and are taken as they are
};

// A free run of count clusters at or after from; false when there is none.
bool FindFreeRun(CSpBitmap* bitmap, uint64_t from, uint64_t count, uint64_t total, uint64_t* first) {
    for (uint64_t c = from; c < total;) {
        if (bitmap->IsFree(c, 1)) {
            // The length is asked for only up to count, so reaching count is enough. For count 4
            // with 10 to 12 free, 13 to 19 used and 20 onwards free, the search goes from 10 to 13
            // to 20 and returns 20.
            const uint64_t length = bitmap->GetFreeRunLength(c, count);
            if (length >= count) {
                *first = c;
                return true;
            }
            // A length of 0 still moves on by one cluster, so the loop cannot stand still.
            c += length ? length : 1;
        } else {
            const uint64_t length = bitmap->GetUsedRunLength(c, total - c);
            c += length ? length : 1;
        }
    }
    return false;
}

} // namespace

// Plans all pieces in the bitmap first, then checks that the new mapping fits, copies the data and
// last rewrites the record. An OK status with *resolved false means the attribute could not be
// kept, and ResolveCrossLinks then deletes it; an error status ends the whole step.
api::status_t CCheckNtfs::CopySharedClusters(CMftRecord* record, uint8_t* h, bool* resolved) {
    *resolved = false;
    auto* bitmap = static_cast<CSpBitmap*>(m_clusterBitmap);
    const uint32_t length = NtfsGet32(h + NTFS_AH_LENGTH), pairs = NtfsGet16(h + NTFS_AH_PAIRS_OFFSET);
    const uint64_t highest = NtfsGet64(h + NTFS_AH_HIGHEST_VCN);
    CRunList runs(m_memMgr, CRunList::NO_LIMIT);
    bool outside = false;
    // Runs that do not decode or that leave the volume cannot be copied, so *resolved stays false.
    if (pairs >= length ||
        UnPackRuns(&runs, 0, 0, highest, h + pairs, length - pairs, m_log, &m_totalClusters, &outside, nullptr) !=
            api::OK ||
        outside)
        return api::OK;

    // Where every cluster goes; the free ones are taken in place.
    Piece pieces[kMaxPieces];
    uint32_t count = 0;
    bool ok = true;
    for (uint64_t i = 0; ok && i < runs.GetCount(); ++i) {
        uint32_t start = 0, lcn = 0, runLength = 0;
        if (!runs.GetRun(i, &start, &lcn, &runLength)) break;
        if (lcn == CRunList::SPARSE_LCN) continue;
        for (uint32_t c = 0; ok && c < runLength;) {
            const uint64_t at = uint64_t{lcn} + c;
            const bool free = bitmap->IsFree(at, 1);
            // Splits a run where its clusters change between free and used. For a run of 8 at
            // cluster 100 with 100 to 104 free and 105 to 107 used, the first piece keeps its 5
            // clusters in place and the second sends 3 to a new free run.
            uint64_t n = free ? bitmap->GetFreeRunLength(at, runLength - c) : bitmap->GetUsedRunLength(at, runLength - c);
            if (n == 0) n = 1;
            uint64_t target = at;
            // Under a memory limit only the window's free clusters are known.
            const uint64_t from = m_bootClusters > m_windowStart ? m_bootClusters : m_windowStart;
            const uint64_t end = m_windowEnd ? m_windowEnd : m_totalClusters;
            // A used stretch needs one free run of its full length; it is not spread over several
            // smaller ones.
            if (count == kMaxPieces || (!free && !FindFreeRun(bitmap, from, n, end, &target))) {
                ok = false;
                break;
            }
            // Marked at once, so that the search for the next piece does not return the same
            // clusters.
            bitmap->MarkUsed(target, n);
            pieces[count++] = {start + c, static_cast<uint32_t>(at), static_cast<uint32_t>(target), static_cast<uint32_t>(n)};
            c += static_cast<uint32_t>(n);
        }
    }
    // The new mapping pairs must fit into the record.
    CRunList moved(m_memMgr, CRunList::NO_LIMIT);
    // Holes own no clusters and have no piece; they are carried over here, or the new mapping
    // would miss their part of the attribute.
    for (uint64_t i = 0; ok && i < runs.GetCount(); ++i) {
        uint32_t start = 0, lcn = 0, runLength = 0;
        if (runs.GetRun(i, &start, &lcn, &runLength) && lcn == CRunList::SPARSE_LCN)
            ok = moved.Add(start, CRunList::SPARSE_LCN, runLength);
    }
    for (uint32_t k = 0; ok && k < count; ++k) ok = moved.Add(pieces[k].vcn, pieces[k].target, pieces[k].length);
    uint64_t vcns = 0;
    uint64_t bytes = 0;
    const uint32_t last = static_cast<uint32_t>(highest);
    // Without an output buffer this only measures. The packed runs must cover every cluster from 0
    // to last, hence last + 1.
    if (ok) ok = PackRuns(&moved, 0, last, nullptr, 1u << 20, &vcns, &bytes) == api::OK && vcns == uint64_t{last} + 1;
    // One byte more than the packed size, rounded up to 8: with pairs at 72 and 9 packed bytes
    // this is 72 + 16 = 88.
    const uint32_t newLength = pairs + ((static_cast<uint32_t>(bytes) + 1 + 7) & ~7u);
    const uint32_t used = record->GetUsedSize();
    if (ok && newLength > length && used + (newLength - length) > record->GetAllocatedSize()) ok = false;
    if (!ok) {
        // Takes back every mark made by this call, including those on clusters claimed in place.
        for (uint32_t k = 0; k < count; ++k) bitmap->MarkFree(pieces[k].target, pieces[k].length);
        return api::OK;
    }

    // Data first: until the record is written the copies belong to nobody.
    uint8_t* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(m_clusterSize, 0));
    if (!buffer) return CHK(api::ERR_NOMEMORY);
    api::status_t st = api::OK;
    for (uint32_t k = 0; st == api::OK && k < count; ++k) {
        if (pieces[k].target == pieces[k].source) continue;
        for (uint32_t c = 0; st == api::OK && c < pieces[k].length; ++c) {
            const uint64_t from = (uint64_t{pieces[k].source} + c) << m_clusterShift;
            const uint64_t to = (uint64_t{pieces[k].target} + c) << m_clusterShift;
            st = ReadWrite(&from, m_clusterSize, buffer, NTFS_IO_READ);
            if (st == api::OK) st = ReadWrite(&to, m_clusterSize, buffer, NTFS_IO_WRITE);
        }
    }
    m_memMgr->Free(buffer);
    if (st) return CHK(st);
    uint8_t* b = record->GetBuffer();
    if (newLength > length) {
        // Moves what follows the attribute up to make room. With 0x200 bytes used, the attribute
        // at 0x100 and a length of 0x48, end is 0x148 and 0xB8 bytes move. h itself stays valid,
        // and the caller still uses it for its message.
        const uint32_t end = static_cast<uint32_t>(h - b) + length;
        std::memmove(h + newLength, h + length, used - end);
        NtfsPut32(b + NTFS_REC_USED, used + (newLength - length));
        NtfsPut32(h + NTFS_AH_LENGTH, newLength);
    }
    // A shorter mapping keeps the old attribute length; clearing the whole area removes leftovers
    // of the old pairs behind the new ones.
    const uint32_t area = NtfsGet32(h + NTFS_AH_LENGTH) - pairs;
    std::memset(h + pairs, 0, area);
    if (PackRuns(&moved, 0, last, h + pairs, area, &vcns, &bytes) != api::OK) return CHK(api::ERR_INCONSISTENT);
    record->SetDirty();
    if (api::status_t w = record->Write()) return CHK(w);
    *resolved = true;
    return api::OK;
}

api::status_t CCheckNtfs::ResolveCrossLinks(bool* changed) {
    char hex[17], name[256];
    CMftRecord record(m_memMgr, this);
    for (uint32_t k = 0; k < m_crossLinkCount; ++k) {
        *changed = true;
        if (!m_fix) continue;
        // An entry holds the record number above the low 16 bits and the attribute instance in
        // them: 0x2A0003 is instance 3 in record 0x2A.
        const uint32_t number = static_cast<uint32_t>(m_crossLinks[k] >> 16);
        const uint16_t instance = static_cast<uint16_t>(m_crossLinks[k]);
        if (api::status_t st = record.Load(number)) return CHK(st);
        uint8_t* h = nullptr;
        for (uint8_t* a = record.NextAttribute(nullptr); a && !h; a = record.NextAttribute(a))
            if (a[NTFS_AH_NONRESIDENT] && NtfsGet16(a + NTFS_AH_INSTANCE) == instance) h = a;
        // The attribute is no longer in the record, so there is nothing left to resolve.
        if (!h) continue;
        bool resolved = false;
        if (api::status_t st = CopySharedClusters(&record, h, &resolved)) return st;
        if (resolved) {
            m_sink->Print(1, "Shared clusters of attribute 0x%x:%s were copied for file 0x%s.", NtfsGet32(h),
                          NtfsAttrNameText(this, h, name), U64ToHex(number, hex));
            continue;
        }
        // Printed before the removal, because type and name are read from the attribute itself.
        m_sink->Print(1, "No room to copy shared clusters. Deleting attribute 0x%x:%s. File 0x%s.", NtfsGet32(h),
                      NtfsAttrNameText(this, h, name), U64ToHex(number, hex));
        if (!record.RemoveAttribute(h, &record)) return CHK(api::ERR_INVALIDARG);
        if (api::status_t st = record.Write()) return CHK(st);
    }
    // Emptied without fix as well, so a later call does not go through the same entries again.
    m_crossLinkCount = 0;
    return api::OK;
}

} // namespace VORN
