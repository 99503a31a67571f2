// Containers reserved per range class at volume creation: whole free
// containers of a tier's layout ranges taken and set apart in the global
// allocator.
#include <algorithm>
#include "fslib/refscontainer.h"
#include "fslib/refsglobal.h"
#include "fslib/refsrangeclass.h"

namespace VORN {

namespace {
// Walks the layout ranges of one tier and sets whole free containers apart until each range class
// reaches its limit. A candidate is mapped to its container record, checked for use, then
// allocated and isolated in the global allocator, and only a fresh allocation is counted. The
// counters and root totals change along the way, so a failure at any step rolls the transaction
// back and restores the class counters.
constexpr uint64_t kNoIndex = UINT64_MAX;
}

api::status_t CmsContainerTable::Rebalance(CmsTrCtx* tr, uint32_t tier, const RefsLayoutRange* layout, uint32_t count,
                                           CmsGlobalAllocator* global, uint64_t* reserved) {
    if (!m_table || !global || (count && !layout)) return REFS_INVALID_PARAMETER;
    const uint32_t target = m_reserveTarget;
    // Tier 2 stays a fiftieth, but at least 1, below the target: 120 gives a limit of 118, 30
    // gives 29, and 0 gives 0.
    const uint32_t lower = tier == 2 ? (target < 50 ? 1 : target / 50) : 0;
    const uint32_t limit = target > lower ? target - lower : 0;
    uint32_t taken[REFS_RANGE_CLASSES];
    std::copy(m_taken, m_taken + REFS_RANGE_CLASSES, taken);
    uint64_t added = 0;
    CmsUndoRecord* mark = tr->UndoHead();
    api::status_t st = SaveTaken(tr);
    for (uint32_t i = 0; i < count && !st; ++i) {
        const RefsLayoutRange& l = layout[i];
        if (l.tier != tier || l.kind == REFS_LAYOUT_FROZEN || l.start >= m_volume->clusters) continue;
        // The end saturates instead of wrapping, then is cut to the volume. With m_size 1024, a
        // range of 3000 clusters at 1500 ends at 4500 and yields the containers at 2048 and 3072.
        const uint64_t end = std::min(m_volume->clusters, l.length > UINT64_MAX - l.start ? UINT64_MAX : l.start + l.length);
        // Whole containers only.
        for (uint64_t c = (l.start + m_size - 1) & ~(m_size - 1); c >= l.start && c <= end && end - c >= m_size && !st;
             c += m_size) {
            // Counted per kind of the layout range holding the container.
            const uint32_t rangeClass = l.kind;
            if (rangeClass >= REFS_RANGE_CLASSES || m_taken[rangeClass] >= limit) continue;
            RefsRange named{};
            if ((st = MapRange(tr, {c, m_size}, &named, true, 0))) break;
            CmsContainerRecord* r = nullptr;
            if ((st = LoadRecord(tr, named.start >> (m_shift + 1), &r))) break;
            // Read before Unpin, while the record is still held.
            const bool usable = !r->movePins && !(r->Flags() & (REFS_CONTAINER_MARKED | REFS_CONTAINER_NOT_RESERVABLE));
            Unpin(r);
            if (!usable) continue;
            if ((st = global->Enter(tr))) break;
            bool fresh = false;
            // A container that was already allocated leaves fresh false and is neither isolated
            // nor counted.
            st = RefsEnsureAllocated(global, tr, {c, m_size}, &fresh);
            if (!st && fresh) st = global->IsolateRange(tr, {c, m_size});
            if (!st && fresh) st = SaveRoot(tr, kNoIndex, 0);
            if (!st && fresh) {
                m_root[2] += m_size;
                m_rootChanged = true;
                ++m_taken[rangeClass];
                added += m_size;
            }
            // Errors above are kept in st rather than returned, so Leave matches Enter on failure
            // too.
            global->Leave(tr);
        }
    }
    if (!st) st = global->Flush(tr);
    if (st) {
        (void)tr->Rollback(mark);
        std::copy(taken, taken + REFS_RANGE_CLASSES, m_taken);
        return st;
    }
    // Adds clusters, not containers, to the caller's total, and only on success.
    if (reserved) *reserved += added;
    return api::OK;
}

} // namespace VORN
