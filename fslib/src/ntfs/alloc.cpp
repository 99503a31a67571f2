// Cluster allocation from the volume bitmap: near the hint, then out of the
// MFT zone, then the biggest free block.
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfs.h"
#include "fslib/ntfsjournal.h"

namespace VORN {

// Tries the hint first, then gives up part of the MFT zone, and for a positive mode finally takes
// a shorter run. Callers with a positive mode must therefore look at *obtained; the other modes
// ask for the whole run. Both outputs are zero on failure.
api::status_t CFileSystemNtfs::AllocateClusters(uint32_t hint, uint32_t wanted, uint32_t* first, uint32_t* obtained,
                                                int32_t mode) {
    *first = *obtained = 0;
    IBitmap* bitmap = m_clusterBitmap;
    if (!bitmap || wanted == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_freedCommitted && m_ownJournal) {
        // File data goes to its clusters around the journal: clusters freed
        // by committed updates may take it only once those updates are home.
        if (api::status_t st = m_ownJournal->Flush()) return API_ERR(m_log, st);
        // Reset only after a successful flush, so a failed one is tried again by the next call.
        m_freedCommitted = false;
    }
    // A zero hint continues behind the previous allocation.
    if (hint == 0) hint = m_clusterHint;
    if (hint >= m_totalClusters) hint = 0;
    const uint32_t flags = mode <= 0 ? BITMAP_FIND_MARK | BITMAP_FIND_WHOLE : BITMAP_FIND_MARK;
    auto found = [&](uint64_t start, uint64_t length) {
        *first = static_cast<uint32_t>(start);
        *obtained = static_cast<uint32_t>(length);
        // This may equal the cluster total; the range test above then restarts at 0 in the next
        // call.
        m_clusterHint = static_cast<uint32_t>(start + length);
        return api::OK;
    };
    uint64_t start = 0;
    if (uint64_t n = bitmap->FindFree(wanted, hint, nullptr, nullptr, flags, &start)) return found(start, n);
    const uint64_t zone = bitmap->GetZoneLength(), free = bitmap->GetFreeCount();
    if (wanted <= zone + free) {
        if (zone && (mode == -2 || zone > 100)) {
            const uint64_t zoneStart = bitmap->GetZoneStart();
            if (m_log)
                m_log->Print(api::LOG_I, 0, "Try to use MftZone clusters: MftZone [%zx, +%zx), request %x, free %zx, flags %d",
                             static_cast<size_t>(zoneStart), static_cast<size_t>(zone), wanted, static_cast<size_t>(free), mode);
            // Gives up half the zone, or the wanted count if larger, but keeps 100 clusters unless
            // mode is -2. A zone of 1000 shrinks to 500 for 200 wanted; for 950 wanted it shrinks
            // to 100, or to 50 in mode -2.
            const uint64_t half = zone / 2 > wanted ? zone / 2 : wanted;
            const uint64_t give = zone < half ? zone : half;
            const uint64_t length = (mode == -2 || zone - give >= 100) ? zone - give : (zone < 100 ? zone : 100);
            if (m_log) m_log->Print(api::LOG_I, 0, "New MftZone [%zx, +%zx)", static_cast<size_t>(zoneStart), static_cast<size_t>(length));
            // The zone keeps its start and loses its tail. It stays smaller even if the search
            // below fails.
            bitmap->SetZone(zoneStart, length);
            // Insists on the whole run in every mode, so that a shorter one is taken only as the
            // last resort.
            if (uint64_t n = bitmap->FindFree(wanted, 0, nullptr, nullptr, BITMAP_FIND_MARK | BITMAP_FIND_WHOLE, &start))
                return found(start, n);
        }
        if (mode > 0) {
            if (m_log) m_log->Print(api::LOG_I, 0, "Try to allocate the biggest block %x", wanted);
            if (uint64_t n = bitmap->FindFree(wanted, 0, nullptr, nullptr, BITMAP_FIND_MARK, &start)) {
                if (m_log) m_log->Print(api::LOG_I, 0, "Biggest block [%x %x)", static_cast<uint32_t>(start),
                                        static_cast<uint32_t>(start + n));
                return found(start, n);
            }
        }
    }
    if (m_log)
        m_log->Print(api::LOG_W, 0, "Can not allocate %x cluster(s), Zone: %zx, free %zx, flags %d", wanted,
                     static_cast<size_t>(zone), static_cast<size_t>(bitmap->GetFreeCount()), mode);
    return API_ERR(m_log, api::ERR_FS_NOCLUSTERS);
}

} // namespace VORN
