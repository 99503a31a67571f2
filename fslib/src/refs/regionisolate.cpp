// Rows made to fit a range: a range set apart from searches in a row of its
// own, and a cached bitmap row starting where a range does, ready for marks.
#include <algorithm>
#include "fslib/refsallocator.h"

namespace VORN {

namespace {
constexpr uint64_t kNone = UINT64_MAX;

uint64_t EndOf(const RefsRange& r) { return r.start > UINT64_MAX - r.length ? UINT64_MAX : r.start + r.length; }
} // namespace

api::status_t CmsAllocatorBase::IsolateRegion(CmsTrCtx* tr, const RefsRange& range) {
    if (!TableRows()) return REFS_INVALID_PARAMETER;
    if (!range.length) return REFS_INVALID_PARAMETER;
    if (api::status_t st = LoadRange(tr, range, false)) return st;
    RefsRegionView row;
    uint32_t bytes = 0;
    uint64_t next = kNone;
    if (api::status_t st = Rows().Row(tr, range.start, &row, &bytes, &next)) return st;
    const uint64_t rowEnd = row.first + row.clusters;
    const RefsRange sub{range.start, std::min(EndOf(range), rowEnd) - range.start};
    if (sub.start != row.first || sub.length != row.clusters)
        if (api::status_t st = Rows().SplitRegion(tr, sub, false)) return st;
    return Rows().ChangeRow(tr, sub.start, REFS_REGION_EXCLUDED, nullptr);
}

api::status_t CmsAllocatorBase::IsolateRange(CmsTrCtx* tr, const RefsRange& range) {
    if (!range.length || range.start > UINT64_MAX - range.length) return REFS_INVALID_PARAMETER;
    const uint64_t end = range.start + range.length;
    for (uint64_t c = range.start; c < end;) {
        if (api::status_t st = IsolateRegion(tr, {c, end - c})) return st;
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = kNone;
        if (api::status_t st = Rows().Row(tr, c, &row, &bytes, &next)) return st;
        // The isolated row starts at c.
        if (row.first != c || !row.clusters) return REFS_REGION_DAMAGED;
        c += std::min(row.clusters, end - c);
    }
    return api::OK;
}

api::status_t CmsAllocatorBase::EnsureCachedRegion(CmsTrCtx* tr, const RefsRange& range, RefsRange* taken) {
    *taken = {0, 0};
    if (!TableRows() || !CacheInUse() || !range.length) return REFS_INVALID_PARAMETER;
    CmsRegionRows& cache = *CacheRows();
    const uint16_t stamp = NewStamp();
    RefsRegionView row;
    uint32_t bytes = 0;
    uint64_t next = kNone;
    api::status_t st = cache.Row(tr, range.start, &row, &bytes, &next);
    if (st == api::OK && row.bitmap) {
        // A cached bitmap row takes marks as it is.
        *taken = {row.first, row.clusters};
        return cache.ChangeRow(tr, row.first, 0, &stamp);
    }
    if (st != api::OK && st != REFS_NOT_FOUND) return st;
    uint64_t rowEnd = 0;
    if ((st = LoadRegion(tr, range.start, EndOf(range), &rowEnd))) return st;
    if ((st = cache.Row(tr, range.start, &row, &bytes, &next))) return st;
    const RefsRange sub{range.start, std::min(EndOf(range), row.first + row.clusters) - range.start};
    if (sub.start != row.first || sub.length != row.clusters) {
        if ((st = cache.SplitRegion(tr, sub, true))) return st;
        if ((st = cache.Row(tr, range.start, &row, &bytes, &next))) return st;
    }
    if (!row.bitmap) {
        // A row without bitmap becomes a bitmap row in the same state,
        // stamped (and, being cached, dirty) as it is made; the header's
        // counts do not move.
        if (row.clusters > REFS_REGION_MAX_BITMAP_CLUSTERS) return REFS_INVALID_PARAMETER;
        const bool wasFree = RefsRegionFreeClusters(row) != 0;
        const uint16_t kept = row.flags & REFS_REGION_EXCLUDED;
        const RefsRange whole{row.first, row.clusters};
        if ((st = cache.DeleteRegion(tr, whole.start))) return st;
        if ((st = cache.CreateRegion(tr, whole, uint16_t(REFS_REGION_BITMAP | kept),
                                     wasFree ? 0 : REFS_REGION_CREATE_USED, nullptr, stamp, false)))
            return st;
    } else if ((st = cache.ChangeRow(tr, sub.start, 0, &stamp))) {
        return st;
    }
    if ((st = cache.Row(tr, sub.start, &row, &bytes, &next))) return st;
    *taken = {row.first, row.clusters};
    return api::OK;
}

} // namespace VORN
