/*
 * Carries out byte-range reads and writes on an inner block device, redirecting the clusters that
 * a run map places elsewhere. Without a map the request goes straight through. With one, it is cut
 * at run borders and the pieces are sent in order; the first failing piece ends the call, so
 * earlier pieces may already have been transferred.
 */
#include "fslib/mappedrwblock.h"

namespace VORN {

api::status_t CMappedRWBlock<unsigned int>::Transfer(const uint64_t* offset, void* buffer, uint64_t length,
                                                     uint32_t, bool write) {
    if (length == 0) return api::OK;
    if (!m_inner || !offset) return api::ERR_INVALIDARG;
    // Flags are not passed on: the inner device always sees a plain transfer.
    if (!m_map) {
        return write ? m_inner->WriteBytes(offset, buffer, length, 0) : m_inner->ReadBytes(offset, buffer, length, 0);
    }
    const uint64_t first = *offset >> m_clusterShift;
    if (first > 0xFFFFFFFFull) return api::ERR_INVALIDARG;
    // Last cluster touched, inclusive. With a shift of 12, offset 5000 and length 4000 cover
    // clusters 1 to 2, so k is 2 and the first piece starts 904 bytes into its cluster.
    const uint64_t last = (*offset + length - 1) >> m_clusterShift;
    uint64_t c = first;
    uint64_t k = last + 1 - first;
    uint64_t inCluster = *offset - (first << m_clusterShift); // only for the first piece
    uint64_t left = length;
    auto* pos = static_cast<uint8_t*>(buffer);

    while (k > 0) {
        if (c > 0xFFFFFFFFull) return api::ERR_INVALIDARG;
        const uint64_t limit64 = c + k - 1;
        const uint32_t limit = limit64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(limit64);
        uint32_t v = 0, lcn = 0, runLen = 0;
        uint64_t pieceClusters;
        uint64_t target = c;
        // With nothing found up to limit, the whole remainder keeps its own cluster numbers.
        if (!m_map->LookupEx(static_cast<uint32_t>(c), limit, &v, &lcn, &runLen)) {
            pieceClusters = k;
        } else if (v < c) {
            return api::ERR_INVALIDARG;
        } else if (v > c) {
            // Stop short of the run at v; the next pass looks it up again with c equal to v.
            pieceClusters = v - c;
        } else {
            pieceClusters = runLen < k ? runLen : k;
            if (pieceClusters == 0) return api::ERR_INVALIDARG; // an empty run would never advance
            // A sparse run leaves target at c, so it is transferred in place.
            if (lcn != CRunList::SPARSE_LCN && lcn != v) target = lcn;
        }
        const uint64_t devOffset = (target << m_clusterShift) + inCluster;
        uint64_t bytes = (pieceClusters << m_clusterShift) - inCluster;
        if (bytes > left) bytes = left;
        const api::status_t st = write ? m_inner->WriteBytes(&devOffset, pos, bytes, 0)
                                       : m_inner->ReadBytes(&devOffset, pos, bytes, 0);
        if (st != api::OK) return st;
        pos += bytes;
        left -= bytes;
        c += pieceClusters;
        k -= pieceClusters;
        inCluster = 0;
    }
    return api::OK;
}

} // namespace VORN
