// Clusters placed where a caller wants them: given extents, the bad-cluster
// stream grown over new bad ranges, single clusters re-pointed and runs
// moved to another place.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/rangelist.h"

namespace VORN {

namespace {

// True when [first, first + count) shares a cluster with a range of list.
bool Overlaps(CRangeList& list, uint32_t first, uint32_t count) {
    // The end is held in 64 bits, so a range that reaches the top of the 32-bit cluster numbers
    // does not wrap. Ranges that merely touch do not overlap: 10 to 14 and a start at 15 give
    // false.
    const uint64_t end = uint64_t{first} + count;
    uint32_t at = 0, length = 0;
    for (bool more = list.First(&at, &length); more; more = list.Next(&at, &length))
        if (at < end && uint64_t{at} + length > first) return true;
    return false;
}

} // namespace

// Takes the layout GetRetrievalPointers writes: a count, a start VCN, then pairs of end VCN and
// LCN. One pass checks the whole list before a second one changes runs and bitmap, so a bad list
// is refused before the first extent is placed.
api::status_t CAttribute::SetExtents(const uint8_t* extents, uint64_t size) {
    api::ILog* log = GetLog();
    if (!m_header || !extents || size < NTFS_RP_HEADER) return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t count = NtfsGet32(extents);
    const uint32_t start = NtfsGet32(extents + 4);
    if (count == 0) return api::OK;
    if ((size - NTFS_RP_HEADER) / NTFS_RP_EXTENT < count) return API_ERR(log, api::ERR_INVALIDARG);
    const uint8_t* list = extents + NTFS_RP_HEADER;
    const uint32_t end = NtfsGet32(list + NTFS_RP_EXTENT * (count - 1));
    if (end == 0 || end == start) return api::OK;
    if (api::status_t st = MakeNonResident(true)) return st;
    if (!EnsureRuns(0)) return API_ERR(log, api::ERR_NOMEMORY);
    const uint32_t total = m_volume->GetTotalClusters();
    CRangeList taken(m_memMgr);
    uint32_t previous = start;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t next = NtfsGet32(list + NTFS_RP_EXTENT * i), lcn = NtfsGet32(list + NTFS_RP_EXTENT * i + 4);
        // Extents only go forward: a repeated or lower end is no extent.
        if (next <= previous) return API_ERR(log, api::ERR_INVALIDARG);
        const uint32_t length = next - previous;
        previous = next;
        if (lcn == CRunList::SPARSE_LCN) continue;
        // The last cluster of the volume is not usable.
        if (lcn >= total || uint64_t{lcn} + length >= total) return API_ERR(log, api::ERR_INVALIDARG);
        // taken holds the real ranges already seen in this list, so two parts of the value cannot
        // land on one cluster. The bitmap is not asked whether the place is free; that is left to
        // the caller.
        if (Overlaps(taken, lcn, length)) return API_ERR(log, api::ERR_INVALIDARG);
        if (!taken.Add(lcn, length)) return API_ERR(log, api::ERR_NOMEMORY);
    }
    IBitmap* bitmap = m_volume->GetClusterBitmap();
    uint64_t allocated = 0;
    previous = start;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t next = NtfsGet32(list + NTFS_RP_EXTENT * i), lcn = NtfsGet32(list + NTFS_RP_EXTENT * i + 4);
        const uint32_t length = next - previous;
        const bool placed = m_runs->Add(previous, lcn, length) && NoteNewRun(previous, length);
        // Extent i itself is not given back: its clusters are marked used only after both calls
        // succeed, so the loop stops at j < i.
        if (!placed) {
            // Every extent applied so far goes back.
            for (uint32_t j = 0, from = start; j < i; ++j) {
                const uint32_t n = NtfsGet32(list + NTFS_RP_EXTENT * j), l = NtfsGet32(list + NTFS_RP_EXTENT * j + 4);
                if (l != CRunList::SPARSE_LCN && bitmap) bitmap->MarkFree(l, n - from);
                from = n;
            }
            m_runs->Truncate(start);
            if (m_changed) m_changed->Truncate(start);
            m_dirty = 0;
            return API_ERR(log, api::ERR_NOMEMORY);
        }
        if (lcn != CRunList::SPARSE_LCN) {
            if (bitmap) bitmap->MarkUsed(lcn, length);
            allocated += length;
        }
        previous = next;
    }
    // The sizes follow the end VCN and include holes, while the total allocated field grows by the
    // real clusters alone. With 4 KiB clusters, 4 real clusters and a hole of 6 give sizes of
    // 40960 bytes but add 16384 to the total.
    const uint64_t bytes = uint64_t{end} << m_volume->GetClusterShift();
    for (uint32_t field : {NTFS_AH_ALLOCATED_SIZE, NTFS_AH_DATA_SIZE, NTFS_AH_INIT_SIZE}) NtfsPut64(m_header + field, bytes);
    NtfsPut64(m_header + NTFS_AH_HIGHEST_VCN, uint64_t{end} - 1);
    if (HasTotalAllocatedField())
        NtfsPut64(m_header + NTFS_AH_TOTAL_ALLOCATED,
                  NtfsGet64(m_header + NTFS_AH_TOTAL_ALLOCATED) + (allocated << m_volume->GetClusterShift()));
    Touch();
    return api::OK;
}

// count is the new length in clusters, not the number to add. ranges holds pairs of byte offset
// and byte length, closed by a pair of length 0, and may be null. A bad range is mapped onto
// itself, VCN equal to LCN, over the hole that fills the grown part.
api::status_t CAttribute::AppendExtents(uint32_t count, const uint64_t* ranges) {
    api::ILog* log = GetLog();
    if (!m_header || IsResident() || !EnsureRuns(0)) return API_ERR(log, api::ERR_INVALIDARG);
    if (api::status_t st = LoadAllRuns()) return st;
    // An empty value has a highest VCN of all ones, as InitNonResident writes it for size 0, and
    // the sum then wraps to 0.
    const uint64_t have = NtfsGet64(m_header + NTFS_AH_HIGHEST_VCN) + 1;
    const uint32_t total = m_volume->GetTotalClusters();
    const uint8_t shift = m_volume->GetClusterShift();
    if (have < count) {
        const auto from = static_cast<uint32_t>(have);
        if (!m_runs->Add(from, CRunList::SPARSE_LCN, count - from) || !NoteNewRun(from, count - from))
            return API_ERR(log, api::ERR_NOMEMORY);
        IBitmap* bitmap = m_volume->GetClusterBitmap();
        for (const uint64_t* r = ranges; r && r[1]; r += 2) {
            // Rounded outwards, so each cluster the bytes touch is included: with 4 KiB clusters,
            // offset 6000 and length 5000 give clusters 1 to 2.
            const uint64_t first = r[0] >> shift;
            uint64_t last = (r[0] + r[1] - 1) >> shift;
            if (total == 0 || first > total - 1) return API_ERR(log, api::ERR_INVALIDARG);
            if (last > total - 1) last = total - 1;
            if (last >= count) last = count - 1;
            if (first > last) continue;
            const auto at = static_cast<uint32_t>(first), length = static_cast<uint32_t>(last - first + 1);
            if (!m_runs->Add(at, at, length) || !NoteNewRun(at, length)) return API_ERR(log, api::ERR_NOMEMORY);
            if (bitmap) bitmap->MarkUsed(at, length);
        }
    } else {
        m_runs->Truncate(count);
    }
    NtfsPut64(m_header + NTFS_AH_HIGHEST_VCN, uint64_t{count} - 1);
    for (uint32_t field : {NTFS_AH_ALLOCATED_SIZE, NTFS_AH_DATA_SIZE, NTFS_AH_INIT_SIZE})
        NtfsPut64(m_header + field, uint64_t{count} << shift);
    Touch();
    return api::OK;
}

// Changes the mapping alone: neither the data nor the bitmap is touched, so both are the caller's
// task.
api::status_t CAttribute::SetClusterMapping(uint32_t vcn, uint32_t lcn) {
    api::ILog* log = GetLog();
    if (!m_runs || !m_header || IsResident()) return API_ERR(log, api::ERR_INVALIDARG);
    uint32_t old = 0, length = 0;
    // old and length are not used afterwards. The look-up matters because it loads the run if
    // needed and proves the cluster is mapped before Add replaces it.
    if (vcn >= GetAllocatedClusters() || !Find(m_runs, vcn, &old, &length)) return API_ERR(log, api::ERR_INVALIDARG);
    if (!m_runs->Add(vcn, lcn, 1) || !NoteNewRun(vcn, 1)) return API_ERR(log, api::ERR_NOMEMORY);
    return api::OK;
}

// Copies count clusters to one contiguous place at target, piece by piece, and re-points the runs
// once at the end. With remapOnly no data is read or written. A user break keeps the pieces
// already moved and is reported; a failed look-up, read or write undoes the bitmap changes.
api::status_t CAttribute::MoveClusters(uint32_t vcn, uint32_t target, uint32_t count, api::IMessage* sink,
                                       uint8_t* buffer, uint32_t bufferClusters, bool remapOnly) {
    api::ILog* log = GetLog();
    if (!m_header || IsResident() || !EnsureRuns(0)) return API_ERR(log, api::ERR_INVALIDARG);
    if (count == 0) return api::OK;
    if (uint64_t{vcn} + count > GetAllocatedClusters()) return API_ERR(log, api::ERR_INVALIDARG);
    const uint8_t shift = m_volume->GetClusterShift();
    uint8_t* own = nullptr;
    if (!remapOnly && (!buffer || bufferClusters == 0)) {
        // The own buffer is at most 1 MiB, or one cluster where a cluster is larger: 4 KiB
        // clusters give a limit of 256.
        const uint32_t limit = (1u << 20) >> shift;
        bufferClusters = count < limit ? count : (limit ? limit : 1);
        own = static_cast<uint8_t*>(m_memMgr->Alloc(uint64_t{bufferClusters} << shift, 0));
        if (!own) return API_ERR(log, api::ERR_NOMEMORY);
        buffer = own;
    }
    IBitmap* bitmap = m_volume->GetClusterBitmap();
    // This call's bitmap changes, undone after a device error.
    CRangeList newPlaces(m_memMgr), oldPlaces(m_memMgr);
    // Freeing comes before marking, so where the old and new place of a piece overlap the new one
    // wins: moving 10 to 19 onto 5 to 14 leaves 15 to 19 free.
    auto changeHands = [&](uint32_t from, uint32_t to, uint32_t n) {
        if (from != CRunList::SPARSE_LCN) {
            if (bitmap) bitmap->MarkFree(from, n);
            (void)oldPlaces.Add(from, n);
        }
        if (bitmap) bitmap->MarkUsed(to, n);
        (void)newPlaces.Add(to, n);
    };
    uint32_t moved = 0;
    api::status_t st = api::OK;
    while (moved < count && st == api::OK) {
        uint32_t lcn = 0, length = 0;
        if (!Find(m_runs, vcn + moved, &lcn, &length) || length == 0) {
            st = API_ERR(log, api::ERR_INVALIDARG);
            break;
        }
        const uint32_t part = length < count - moved ? length : count - moved;
        if (remapOnly) {
            changeHands(lcn, target + moved, part);
            moved += part;
            if (sink) {
                const uint64_t step = part;
                sink->AddPos(&step);
            }
            continue;
        }
        for (uint32_t done = 0; done < part;) {
            const uint32_t piece = part - done < bufferClusters ? part - done : bufferClusters;
            const uint64_t bytes = uint64_t{piece} << shift;
            if (lcn == CRunList::SPARSE_LCN) {
                std::memset(buffer, 0, bytes);
            } else {
                const uint64_t from = uint64_t{lcn + done} << shift;
                st = m_volume->ReadWrite(&from, bytes, buffer, NTFS_IO_READ);
            }
            if (st == api::OK) {
                const uint64_t to = uint64_t{target + moved} << shift;
                // The data goes around the journal: only the new mapping is logged.
                const bool journal = m_volume->IsJournalActive();
                if (journal) m_volume->SetJournalActive(false);
                st = m_volume->ReadWrite(&to, bytes, buffer, NTFS_IO_WRITE);
                if (journal) m_volume->SetJournalActive(true);
            }
            if (st != api::OK) break;
            // Runs after the write succeeded, so a failed piece is not on the undo lists. The hole
            // marker must go in unshifted, or it would be taken for a real cluster.
            changeHands(lcn == CRunList::SPARSE_LCN ? lcn : lcn + done, target + moved, piece);
            moved += piece;
            done += piece;
            if (sink) {
                const uint64_t step = piece;
                sink->AddPos(&step);
                if (sink->IsBreak(0)) {
                    st = api::ERR_USERBREAK;
                    break;
                }
            }
        }
    }
    if (own) m_memMgr->Free(own);
    if (st != api::OK && st != api::ERR_USERBREAK) {
        // A device error leaves every cluster where it was.
        uint32_t at = 0, length = 0;
        // New places are freed before old ones are marked, so a cluster on both lists ends up used
        // again.
        if (bitmap) {
            for (bool more = newPlaces.First(&at, &length); more; more = newPlaces.Next(&at, &length))
                bitmap->MarkFree(at, length);
            for (bool more = oldPlaces.First(&at, &length); more; more = oldPlaces.Next(&at, &length))
                bitmap->MarkUsed(at, length);
        }
        return st;
    }
    if (moved) {
        // Until here the runs name the old places, so the error exits above leave the mapping
        // intact. The new place is contiguous, and one Add covers the moved part.
        if (!m_runs->Add(vcn, target, moved) || !NoteNewRun(vcn, moved)) return API_ERR(log, api::ERR_NOMEMORY);
        Touch();
    }
    return st;
}

} // namespace VORN
