// The global allocator's carving of rows without bitmap.
#include <algorithm>
#include "fslib/refsglobal.h"

namespace VORN {

api::status_t CmsGlobalAllocator::Carve(CmsTrCtx* tr, const RefsRange& range, bool allocate) {
    if (!RegionTable() || range.start > UINT64_MAX - range.length) return REFS_INVALID_PARAMETER;
    // Clusters past the volume have no rows to carve.
    const uint64_t clusters = Volume()->clusters;
    RefsRange left = {range.start, range.start >= clusters ? 0 : std::min(range.length, clusters - range.start)};
    while (left.length) {
        if (CacheInUse()) {
            uint64_t rowEnd = 0;
            if (api::status_t st = LoadRegion(tr, left.start, left.start + left.length, &rowEnd)) return st;
        }
        RefsRange candidates[3];
        uint32_t count = 0;
        const uint64_t before = left.start;
        if (api::status_t st =
                Rows().CarveRegion(tr, &left, false, allocate, GroupClusters(), NewStamp(), candidates, &count))
            return st;
        if (left.start <= before) return REFS_REGION_DAMAGED;   // no progress: the rows disagree
        for (uint32_t i = 0; i < count && Volume()->mergeCandidates; ++i) {
            CmsRangeTable* t = Volume()->mergeCandidates;
            if (api::status_t st = t->RemoveRange(tr, candidates[i])) return st;
            if (api::status_t st = t->AddRun(tr, candidates[i])) return st;
        }
    }
    return api::OK;
}

api::status_t CmsGlobalAllocator::MarkRange(CmsTrCtx* tr, const RefsRange& range, bool allocate, bool wholeRange,
                                            uint64_t* marked) {
    *marked = 0;
    if (!RegionTable() || range.start > UINT64_MAX - range.length) return REFS_INVALID_PARAMETER;
    const uint64_t end = range.start + range.length;
    uint64_t filled = UINT64_MAX;   // the gap start given rows last
    for (uint64_t c = range.start; c < end;) {
        uint64_t rowEnd = 0;
        if (CacheInUse())
            if (api::status_t st = LoadRegion(tr, c, end, &rowEnd)) return st;
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = UINT64_MAX;
        api::status_t st = Rows().Row(tr, c, &row, &bytes, &next);
        if (st == REFS_NOT_FOUND) {
            // A cluster without a row is used: nothing to allocate, but a
            // free needs rows there (merges delete wholly used rows), else
            // the clusters would stay used for ever.
            const uint64_t stop = std::min({end, next, Volume()->clusters});
            if (allocate || c >= stop || filled == c) return *marked ? api::status_t(api::OK) : REFS_NOTHING_MARKED;
            if ((st = CreateGapRegions(tr, {c, stop - c}, &Rows()))) return st;
            filled = c;
            continue;
        }
        if (st) return st;
        const RefsRange part{c, std::min(end, row.first + row.clusters) - c};
        uint64_t n = 0;
        if (row.bitmap) st = Rows().MarkRange(tr, part, allocate, false, NewStamp(), &n);
        else st = Carve(tr, part, allocate);
        if (st) return st;
        // A search hands out free clusters only: one already used means the
        // run is someone else's too.
        if (allocate && !wholeRange && row.bitmap && n != part.length) return REFS_REGION_DAMAGED;
        *marked += part.length;
        c = part.start + part.length;
        if (!wholeRange) break;
    }
    return api::OK;
}

} // namespace VORN
