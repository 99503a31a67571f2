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

} // namespace VORN
