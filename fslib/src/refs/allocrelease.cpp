// Release by the child and physical allocators: clusters marked free in
// their rows at once, the whole range or nothing.
#include "fslib/refsallocator.h"
#include "fslib/refsdamage.h"

namespace VORN {

api::status_t CmsAllocatorBase::Free(CmsTrCtx* tr, const RefsRange& range, uint64_t* freed) {
    *freed = 0;
    if (!m_tableRows) return REFS_INVALID_PARAMETER;
    if (!range.length) return api::OK;
    // Rows made for a gap past the volume's end would hand out clusters
    // that do not exist.
    if (range.start > UINT64_MAX - range.length ||
        (m_volume->clusters && range.start + range.length > m_volume->clusters))
        return REFS_INVALID_PARAMETER;
    if (api::status_t st = Enter(tr)) return st;
    const bool owns = !CacheInUse();
    if (owns) SetCacheInUse(true);
    CmsUndoRecord* mark = tr->UndoHead();
    const uint64_t freeBefore = m_header.Free();
    uint64_t marked = 0;
    api::status_t st = MarkRange(tr, range, false, true, &marked);
    // Clusters past the rows reached are not this allocator's to free.
    if (st == REFS_NOTHING_MARKED || (!st && marked < range.length)) st = REFS_NOT_FOUND;
    if (st == REFS_NODE_UNREADABLE || st == REFS_NO_GOOD_COPY) {
        RefsFreeDamageRecord(tr->TakeDamage());
        st = REFS_NO_GOOD_COPY;
        if (m_volume->damageReport) m_volume->damageReport(m_volume->damageContext, st);
    }
    if (!st && owns) st = Flush(tr);
    if (owns) {
        DropCache(tr);
        SetCacheInUse(false);
    }
    if (st) (void)tr->Rollback(mark);
    else *freed = m_header.Free() > freeBefore ? m_header.Free() - freeBefore : 0;
    Leave(tr);
    return st;
}

} // namespace VORN
