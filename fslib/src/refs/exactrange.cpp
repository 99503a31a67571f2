// Exact-range allocation: the clusters asked for or nothing, refused when a
// cluster is used or not yet reusable.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/bitfuncs.h"
#include "fslib/refsdamage.h"
#include "fslib/refsallocator.h"
#include "allocundo.h"

namespace VORN {

using namespace allocundo;

api::status_t CmsAllocatorBase::ClaimExactRange(CmsTrCtx* tr, const RefsRange& range, bool allocate) {
    if (!m_tableRows || !range.length || range.start > UINT64_MAX - range.length) return REFS_INVALID_PARAMETER;
    const bool owns = !CacheInUse();
    if (owns) SetCacheInUse(true);
    const uint64_t end = range.start + range.length;
    api::status_t st = api::OK;
    // A row that refuses undoes the rows marked before it: all or nothing.
    CmsUndoRecord* mark = tr->UndoHead();
    for (uint64_t c = range.start; c < end && !st;) {
        uint64_t rowEnd = c + 1;
        st = LoadRegion(tr, c, end, &rowEnd);
        if (st == REFS_NOT_FOUND) break;   // the parent's clusters, not this allocator's
        if (st) break;
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = UINT64_MAX;
        if ((st = m_cacheRows->Row(tr, c, &row, &bytes, &next))) break;
        const uint64_t pieceEnd = std::min(end, row.first + row.clusters);
        const RefsRange piece{c, pieceEnd - c};
        if (allocate) {
            if (!RefsRegionFreeClusters(row) || RefsRegionAnyUsed(row, piece)) {
                st = REFS_RANGE_IN_USE;
                break;
            }
            // Clusters pending release or excluded wait for a checkpoint.
            if (!(tr->state & REFS_TR_NO_EXCLUDE) && row.bitmap) {
                uint8_t* pending = RunBuffer(row.bitmapBytes);
                if (!pending) {
                    st = api::ERR_NOMEMORY;
                    break;
                }
                std::memset(pending, 0, row.bitmapBytes);
                if ((st = TakeRange(tr, row, nullptr, true, 0, nullptr, pending))) break;
                if (!AreBitsClear(pending, c - row.first, piece.length)) {
                    st = REFS_LOG_FULL;
                    break;
                }
            }
        }
        uint64_t marked = 0;
        if ((st = MarkRange(tr, piece, allocate, true, &marked))) break;
        c = pieceEnd;
    }
    if (!st) st = Flush(tr);
    if (owns) {
        DropCache(tr);
        SetCacheInUse(false);
    }
    if (st) (void)tr->Rollback(mark);
    return st;
}

api::status_t CmsAllocatorBase::AllocateRun(CmsTrCtx* tr, const RefsRange& range, RefsRange* mapped, uint32_t flags,
                                            uint64_t contextValue) {
    if (mapped) *mapped = {0, 0};
    if (!m_tableRows || !range.length || range.start > UINT64_MAX - range.length) return REFS_INVALID_PARAMETER;
    CmsUndoRecord* undo =
        (tr->state & REFS_TR_NO_UNDO) ? REFS_UNDO_DUMMY : tr->NewUndoRecord(this, kType, kBaseBytes, 0);
    if (!undo) return api::ERR_NOMEMORY;
    api::status_t st = Enter(tr);
    if (st) {
        if (undo != REFS_UNDO_DUMMY) tr->MemoryManager()->Free(undo);
        return st;
    }
    CmsUndoRecord* mark = tr->UndoHead();
    if (!(tr->state & REFS_TR_NO_EXCLUDE)) {
        bool used = false;
        st = IsAllocated(tr, range, &used);
        if (!st && used) st = REFS_RANGE_IN_USE;
    }
    // Each container's part named (rows made where none exist) and counted.
    // A caller that wants the name gets one run of container addresses or
    // a refusal (containers side by side on disk are not by address).
    RefsRange named{0, 0};
    bool oneRun = true;
    // Container rows made and region rows claimed may grow tables through
    // the global allocator: such nested allocations take no grant of their own.
    const bool marks = !(tr->state & REFS_TR_GLOBAL_ALLOCATING);
    tr->state |= REFS_TR_GLOBAL_ALLOCATING;
    for (RefsRange left = range; !st && left.length;) {
        RefsRange piece = left, m{};
        if ((st = MapRun(tr, &piece, flags & REFS_ALLOC_COUNT_RUN, &m))) break;
        if (named.length && m.start != named.start + named.length) oneRun = false;
        if (!oneRun && mapped) st = REFS_INVALID_PARAMETER;
        if (!named.length) named.start = m.start;
        named.length += piece.length;
        left = {piece.start + piece.length, left.length - piece.length};
    }
    if (!oneRun) named = range;
    // The rows name disk clusters: the claim is on the range itself.
    if (!st) st = ClaimExactRange(tr, range, true);
    if (marks) tr->state &= ~REFS_TR_GLOBAL_ALLOCATING;
    if (st) {
        (void)tr->Rollback(mark);
        if (undo != REFS_UNDO_DUMMY) tr->MemoryManager()->Free(undo);
        // A damaged node ends the claim: its record is not this caller's to repair.
        if (st == REFS_NODE_UNREADABLE || st == REFS_NO_GOOD_COPY) {
            RefsFreeDamageRecord(tr->TakeDamage());
            st = REFS_NO_GOOD_COPY;
        }
    } else {
        if (undo != REFS_UNDO_DUMMY) {
            api::PutLe64(undo->data, named.start);
            api::PutLe64(undo->data + 8, named.length);
            api::PutLe64(undo->data + kContext, contextValue);
            api::PutLe64(undo->data + kAllocator, reinterpret_cast<uintptr_t>(this));
            api::PutLe64(undo->data + kHanded, range.length);
            tr->PushUndoRecord(undo, nullptr, nullptr);
        }
        if (mapped) *mapped = named;
    }
    Leave(tr);
    return st;
}

} // namespace VORN
