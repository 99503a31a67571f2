// The checkpoint release of the global allocator: the clusters waiting in a
// pending extent set go back to the rows holding them (bitmap rows through
// their bits, rows without bitmap carved), whichever rows those are, and
// the released buckets move on to the next set.
#include <algorithm>
#include "fslib/refscontainer.h"
#include "fslib/refsglobal.h"

namespace VORN {

namespace {

struct ReleaseWalk {
    CmsGlobalAllocator* allocator;
    CmsTrCtx* tr;
    CmsExtentSet* next;
    uint64_t released;
};

} // namespace

api::status_t CmsGlobalAllocator::ReleaseBucket(CmsTrCtx* tr, CmsExtentSet* set, CmsExtentBucket* bucket,
                                                CmsExtentSet* next, uint64_t* released) {
    const uint64_t base = bucket->Chunk() << set->ChunkShift();
    // The bucket's marks stand or fall together: a failure leaves every
    // extent of it pending, so no cluster is lost before a recount.
    CmsUndoRecord* mark = tr->UndoHead();
    uint64_t sum = 0, freed = 0;
    for (CmsExtentNode* n = bucket->head; n; n = n->next) {
        if (n->flags & REFS_EXTENT_DEAD) continue;
        const RefsRange range{base + n->offset, n->clusters};
        uint64_t marked = 0;
        const uint64_t freeBefore = Header().Free();
        api::status_t st = MarkRange(tr, range, false, true, &marked);
        // Only clusters past the volume's end have no row to reach.
        if (st == REFS_NOTHING_MARKED) st = api::OK;
        if (st) {
            (void)tr->Rollback(mark);
            return st;
        }
        // The clusters leave their containers' use counts with their rows,
        // when the allocation counted them there.
        if (CmsContainerTable* containers = Volume()->containers)
            if (!(n->flags & REFS_EXTENT_UNCOUNTED)) st = containers->ReleaseRange(tr, range);
        if (st) {
            (void)tr->Rollback(mark);
            return st;
        }
        sum += range.length;
        freed += Header().Free() - std::min(Header().Free(), freeBefore);
    }
    // The tier maps keep no undo: they learn the clusters only once the
    // whole bucket stands.
    if (CmsTierRangeMapSet* maps = Volume()->tierMaps)
        for (CmsExtentNode* n = bucket->head; n; n = n->next)
            if (!(n->flags & REFS_EXTENT_DEAD)) maps->OnFree(tr, {base + n->offset, n->clusters});
    *released += freed;
    Volume()->pendingRelease -= std::min(Volume()->pendingRelease, sum);
    if (next) {
        next->MoveBucket(base, set, bucket);
    } else {
        set->Detach(bucket);
        set->FreeList(bucket);
    }
    return api::OK;
}

api::status_t CmsGlobalAllocator::ReleasePendingExtents(CmsTrCtx* tr, CmsExtentSet* set, CmsExtentSet* next,
                                                        uint64_t* released) {
    *released = 0;
    if (!TableRows() || !set) return REFS_INVALID_PARAMETER;
    // A set released into itself would hand its clusters back twice.
    if (next == set || (next && next->ChunkShift() != set->ChunkShift())) return REFS_INVALID_PARAMETER;
    ReleaseWalk walk{this, tr, next, 0};
    const api::status_t st = set->ForEachBucket(
        [](CmsExtentSet* s, CmsExtentBucket* b, void* user) {
            auto* w = static_cast<ReleaseWalk*>(user);
            return w->allocator->ReleaseBucket(w->tr, s, b, w->next, &w->released);
        },
        &walk);
    *released = walk.released;
    return st;
}

} // namespace VORN
