// Whether clusters of the global allocator are in use, read from its rows
// without changing them: clusters no row covers count as used.
#include <algorithm>
#include <cstring>
#include "fslib/bitfuncs.h"
#include "fslib/refsglobal.h"

namespace VORN {

// Answers whether a range has a cluster in use by walking it row by row, a cached row before the
// table's, and stops at the first piece that is not wholly free. A gap or an unreadable node ends
// the walk as used. A range its rows call free is still held against the volume's excluded ranges.
api::status_t CmsGlobalAllocator::IsAllocated(CmsTrCtx* tr, const RefsRange& range, bool* used) {
    return IsAllocated(tr, range, used, false, false);
}

// With pendingFree, clusters waiting for release count as free, which matters only for cached rows
// with a bitmap. With excludedUsed, an excluded row is used whatever its free count says.
api::status_t CmsGlobalAllocator::IsAllocated(CmsTrCtx* tr, const RefsRange& range, bool* used, bool pendingFree,
                                              bool excludedUsed) {
    *used = false;
    if (!TableRows()) return REFS_INVALID_PARAMETER;
    if (!range.length) return api::OK;
    // A range running past the number space is cut at UINT64_MAX instead of refused.
    const uint64_t end = range.start > UINT64_MAX - range.length ? UINT64_MAX : range.start + range.length;
    for (uint64_t c = range.start; c < end;) {
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = UINT64_MAX;
        bool cached = CacheInUse();
        api::status_t st = cached ? CacheRows()->Row(tr, c, &row, &bytes, &next) : REFS_NOT_FOUND;
        if (st == REFS_NOT_FOUND) {
            cached = false;
            st = TableRows()->Row(tr, c, &row, &bytes, &next);
        }
        if (st) {
            *used = true;
            // No row: used. A damaged node: used, and no failure.
            return st == REFS_NOT_FOUND || st == REFS_NODE_UNREADABLE ? api::status_t(api::OK) : st;
        }
        const uint64_t pieceEnd = std::min(end, row.first + row.clusters);
        // Without a bitmap, a free count other than zero makes the whole row free.
        bool free = RefsRegionFreeClusters(row) && !(excludedUsed && (row.flags & REFS_REGION_EXCLUDED));
        if (free && row.bitmap) {
            const uint8_t* bits = row.bitmap;
            if (pendingFree && cached) {
                // Clusters pending release count as free here.
                uint8_t* copy = RunBuffer(row.bitmapBytes);
                if (!copy) return api::ERR_NOMEMORY;
                // The pending sets are applied to a copy, so the question leaves the cached row's
                // own bits as they were.
                std::memcpy(copy, row.bitmap, row.bitmapBytes);
                if ((st = ApplyPendingSets(tr, row, nullptr, nullptr, copy, true, false))) return st;
                bits = copy;
            }
            free = AreBitsClear(bits, c - row.first, pieceEnd - c);
        }
        if (!free) {
            *used = true;
            return api::OK;
        }
        c = pieceEnd;
    }
    CmsRangeTable* excluded = Volume()->excluded;
    if (excluded && !(tr->state & REFS_TR_NO_EXCLUDE) && excluded->Intersects(tr, {range.start, end - range.start}))
        *used = true;
    return api::OK;
}

} // namespace VORN
