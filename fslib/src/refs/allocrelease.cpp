// Release by the child and physical allocators: clusters marked free in
// their rows at once, the whole range or nothing.
#include "fslib/refsallocator.h"
#include <algorithm>
#include "fslib/refsdamage.h"

namespace VORN {

namespace {
constexpr uint64_t kNone = UINT64_MAX;
}

uint64_t CmsAllocatorBase::AddressLimit() const {
    if ((m_kind & REFS_ALLOC_PHYSICAL) || !m_volume->containers) return m_volume->clusters;
    return UINT64_MAX;
}

api::status_t CmsAllocatorBase::CheckRowsCover(CmsTrCtx* tr, const RefsRange& range) {
    const uint64_t end = range.start + range.length;
    for (uint64_t c = range.start; c < end;) {
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = kNone;
        api::status_t st = CacheInUse() ? m_cacheRows->Row(tr, c, &row, &bytes, &next) : api::status_t(REFS_NOT_FOUND);
        if (st == REFS_NOT_FOUND) st = ReadTableRow(tr, c, &row, &bytes, &next);
        if (st) return st;
        if (!row.bitmap) return REFS_NOT_SUPPORTED;
        const uint64_t rowEnd = row.first + row.clusters;
        if (row.first > c || rowEnd <= c) return REFS_REGION_DAMAGED;
        c = rowEnd;
    }
    return api::OK;
}

bool CmsAllocatorBase::MeetsUnconsumedReserve(const RefsRange& range) const {
    const uint64_t end = range.start + range.length;
    uint64_t skip = m_reserveConsumed;
    for (uint32_t i = 0; i < m_reserveCount; ++i) {
        const RefsRange& e = m_reserve[i];
        if (skip >= e.length) {
            skip -= e.length;
            continue;
        }
        const uint64_t from = e.start + skip, to = e.start + e.length;
        skip = 0;
        if (from < end && range.start < to) return true;
    }
    return false;
}

api::status_t CmsAllocatorBase::Free(CmsTrCtx* tr, const RefsRange& range, uint64_t* freed) {
    *freed = 0;
    if (!m_tableRows) return REFS_INVALID_PARAMETER;
    if (!range.length) return api::OK;
    const uint64_t limit = AddressLimit();
    if (range.start > UINT64_MAX - range.length || (limit && range.start + range.length > limit))
        return REFS_INVALID_PARAMETER;
    // Listed clusters are used in the rows but still due to a later
    // request: freeing them would hand them out twice.
    if (MeetsUnconsumedReserve(range)) return REFS_INVALID_PARAMETER;
    if (api::status_t st = Enter(tr)) return st;
    // A global allocation nested in the release (its rows' table growing)
    // rides on the caller's grant.
    const bool marks = !(tr->state & REFS_TR_GLOBAL_ALLOCATING);
    tr->state |= REFS_TR_GLOBAL_ALLOCATING;
    const bool owns = !CacheInUse();
    if (owns) SetCacheInUse(true);
    CmsUndoRecord* mark = tr->UndoHead();
    const uint64_t freeBefore = m_header.Free();
    // Coverage is checked before anything is marked: loading a gap would
    // make rows (and free space) from nothing, and without undo records
    // a half-marked range could not be taken back.
    api::status_t st = CheckRowsCover(tr, range);
    if (!st) {
        uint64_t marked = 0;
        st = MarkRange(tr, range, false, true, &marked);
        if (st == REFS_NOTHING_MARKED || (!st && marked < range.length)) st = REFS_NOT_FOUND;
    }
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
    if (st) {
        (void)tr->Rollback(mark);
        // Without undo records nothing above put the count back.
        m_header.SetFree(freeBefore);
    } else {
        *freed = m_header.Free() > freeBefore ? m_header.Free() - freeBefore : 0;
    }
    if (marks) tr->state &= ~REFS_TR_GLOBAL_ALLOCATING;
    Leave(tr);
    return st;
}

} // namespace VORN
