// Region rows touched ahead of a node write-back: the region table's nodes
// on the way to each row made writable in this generation.
#include <algorithm>
#include "fslib/refsallocator.h"
#include "fslib/refscontainer.h"

namespace VORN {

namespace {
constexpr uint64_t kNone = UINT64_MAX;
constexpr uint64_t kNoBacking = uint64_t{1} << 63;
} // namespace

api::status_t CmsAllocatorBase::TouchRegions(CmsTrCtx* tr, const RefsRange* ranges, uint32_t count) {
    if (!m_tableRows || (count && !ranges)) return REFS_INVALID_PARAMETER;
    for (uint32_t i = 0; i < count; ++i)
        if (ranges[i].start > UINT64_MAX - ranges[i].length) return REFS_INVALID_PARAMETER;
    if (api::status_t st = Enter(tr)) return st;
    CmsUndoRecord* mark = tr->UndoHead();
    const bool owns = !CacheInUse();
    if (owns) SetCacheInUse(true);
    // The global allocator's rows hold disk clusters; a child's rows hold
    // the container addresses its parent handed it.
    CmsContainerTable* containers = (m_kind & REFS_ALLOC_GLOBAL) ? m_volume->containers : nullptr;
    api::status_t st = api::OK;
    for (uint32_t i = 0; i < count && !st; ++i) {
        for (uint64_t a = ranges[i].start, left = ranges[i].length; left && !st;) {
            RefsRange piece{a, left};
            if (containers && (st = containers->GetRangeRecord(tr, {a, left}, &piece))) break;
            if (!piece.length) {
                st = REFS_REGION_DAMAGED;
                break;
            }
            a += piece.length;
            left -= piece.length;
            if (piece.start & kNoBacking) continue;
            const uint64_t end = piece.start + std::min(piece.length, UINT64_MAX - piece.start);
            for (uint64_t c = piece.start; c < end;) {
                RefsRegionView row;
                uint32_t bytes = 0;
                uint64_t next = kNone;
                st = m_tableRows->TouchRow(tr, c, &row, &bytes, &next);
                if (st == REFS_NOT_FOUND) {
                    st = api::OK;
                    c = next;
                    continue;
                }
                if (st) break;
                c = row.first + row.clusters;
            }
        }
    }
    if (owns) {
        if (!st) st = Flush(tr);
        DropCache(tr);
        SetCacheInUse(false);
    }
    if (st) (void)tr->Rollback(mark);
    Leave(tr);
    return st;
}

} // namespace VORN
