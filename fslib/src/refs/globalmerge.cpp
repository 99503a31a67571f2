// The global allocator's merging of its merge candidates: rows wholly used
// go (clusters without a row count as used), wholly free rows join their
// wholly free neighbours into one row without bitmap.
#include <algorithm>
#include "fslib/refsdamage.h"
#include "fslib/refsglobal.h"

namespace VORN {

namespace {

bool WhollyFree(const RefsRegionView& row) {
    if (row.flags & REFS_REGION_EXCLUDED) return false;
    return row.bitmap ? RefsRegionFreeClusters(row) == row.clusters : RefsRegionFreeClusters(row) != 0;
}

} // namespace

api::status_t CmsGlobalAllocator::MergeRow(CmsTrCtx* tr, uint64_t c, uint64_t* next) {
    CmsRegionRows* table = TableRows();
    RefsRegionView row;
    uint32_t bytes = 0;
    uint64_t after = UINT64_MAX;
    api::status_t st = table->Row(tr, c, &row, &bytes, &after);
    if (st == REFS_NOT_FOUND) {   // no row: one group on
        *next = c + GroupClusters();
        return api::OK;
    }
    if (st) return st;
    const RefsRange r{row.first, row.clusters};
    const bool bitmap = row.bitmap != nullptr;
    *next = r.start + r.length;
    if (row.flags & REFS_REGION_EXCLUDED) return api::OK;
    if (!RefsRegionFreeClusters(row)) {
        if ((st = DeleteCached(tr, r))) return st;
        return table->DeleteRegion(tr, r.start);
    }
    if (!WhollyFree(row)) return api::OK;
    // Wholly free neighbours, backwards then forwards, as long as the joined
    // row stays within the largest row.
    RefsRange merged = r;
    while (merged.start) {
        if ((st = table->Row(tr, merged.start - 1, &row, &bytes, &after)) == REFS_NOT_FOUND) break;
        if (st) return st;
        const RefsRange n{row.first, row.clusters};
        if (!WhollyFree(row) || n.length > REFS_REGION_MAX_CLUSTERS - merged.length) break;
        if ((st = table->DeleteRegion(tr, n.start))) return st;
        merged = {n.start, merged.length + n.length};
    }
    const uint64_t limit = Volume()->clusters;
    while (merged.start + merged.length < limit) {
        if ((st = table->Row(tr, merged.start + merged.length, &row, &bytes, &after)) == REFS_NOT_FOUND) break;
        if (st) return st;
        const RefsRange n{row.first, row.clusters};
        if (!WhollyFree(row) || n.length > REFS_REGION_MAX_CLUSTERS - merged.length) break;
        if ((st = table->DeleteRegion(tr, n.start))) return st;
        merged.length += n.length;
    }
    if (merged.length == r.length && !bitmap) return api::OK;
    if ((st = table->DeleteRegion(tr, r.start))) return st;
    if ((st = DeleteCached(tr, merged))) return st;
    *next = merged.start + merged.length;
    // The same clusters, free, in one row: the header's counts stay.
    return table->CreateRegion(tr, merged, REFS_REGION_NO_BITMAP, 0, nullptr, NewStamp(), false);
}

api::status_t CmsGlobalAllocator::DeleteCached(CmsTrCtx* tr, const RefsRange& range) {
    CmsRegionRows* cache = CacheRows();
    for (uint64_t c = range.start; c < range.start + range.length;) {
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = UINT64_MAX;
        api::status_t st = cache->Row(tr, c, &row, &bytes, &next);
        if (st == REFS_NOT_FOUND) {
            c = next;
            continue;
        }
        if (st) return st;
        c = row.first + row.clusters;
        if ((st = cache->DeleteRegion(tr, row.first))) return st;
    }
    return api::OK;
}

api::status_t CmsGlobalAllocator::MergeFreeRegions(CmsTrCtx* tr) {
    CmsRangeTable* candidates = Volume()->mergeCandidates;
    if (!TableRows() || !candidates) return REFS_INVALID_PARAMETER;
    // The cache's dirty rows first: the merge reads the table.
    api::status_t st = CacheInUse() ? Flush(tr) : api::status_t(api::OK);
    RefsRangeRow k{};
    CmsTablePosition pos{};
    for (bool more = !st && candidates->FirstRow(&k, &pos); more && !st; more = candidates->NextRow(&k, &pos)) {
        CmsUndoRecord* mark = tr->UndoHead();
        for (uint64_t c = k.start; c < k.start + k.length && !st;) {
            uint64_t next = c + 1;
            st = MergeRow(tr, c, &next);
            c = std::max(next, c + 1);
        }
        if (st) (void)tr->Rollback(mark);
    }
    if (st == REFS_NODE_UNREADABLE) RefsFreeDamageRecord(tr->TakeDamage());
    candidates->Clear();
    return st;
}

} // namespace VORN
