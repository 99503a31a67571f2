// Growth and truncation of a ReFS v3 stream in bounded steps, each one
// committed, the owner's table flushed at the volume's intervals.
#include <algorithm>
#include "api/byteorder.h"
#include "fslib/refsstatus.h"
#include "fslib/refsstream.h"

namespace VORN {

namespace {

// Moves a stream to a new size in whole clusters: growth allocates upward from the old data size,
// truncation frees batches downward from the end. Where a step needs the header rewritten, that
// comes before its commit, so sizes and extent rows are committed together. SetSize hands excess
// allocation to FreeTail, then writes the exact byte size; FreeTail bounds its work by the end of
// the last extent row.
constexpr uint64_t kAll = ~uint64_t{0};
// With this flag the owner's allocation counter is the running one and goes into the stream's
// header; otherwise the stream keeps its own.
constexpr uint16_t kCounted = 0x8000;

} // namespace

api::status_t CmsStream::SetSize(CmsTrCtx* tr, CmsStreamOwner* owner, uint64_t size, const uint64_t* newValid) {
    const uint32_t shift = m_volume->clusterShift;
    const uint64_t mask = ClusterBytes() - 1;
    if (size > (Highest() << shift)) return api::ERR_INVALIDARG;
    // Nothing is allocated or freed for a stream over the whole volume.
    if (WholeVolume()) return REFS_NOT_SUPPORTED;
    // Both sizes round up to clusters: with 4 KiB clusters, 5000 to 9000 bytes is 2 to 3 clusters,
    // so only cluster 2 is asked for.
    const uint64_t oldClusters = (dataSize + mask) >> shift, newClusters = (size + mask) >> shift;
    // Taken before FreeTail can lower validLength, and capped so that valid data never passes the
    // new size.
    const uint64_t valid = std::min(size, newValid ? *newValid : validLength);
    if (api::status_t st = EnsureTableOpen(tr)) return st;
    const bool counted = owner && (owner->streamFlags & kCounted);
    if (newClusters > oldClusters) {
        const uint64_t allocatedAtEntry = allocatedSize;
        uint64_t c = oldClusters, sinceFlush = 0;
        while (c < newClusters) {
            uint64_t bytes = 0;
            const uint32_t flags = REFS_ALLOC_BOUNDED | (counted ? REFS_ALLOC_COUNTED : 0);
            if (api::status_t st = AllocateRange(tr, {c, newClusters - c}, &bytes, flags, true)) return st;
            // No step forward would loop for ever; clusters missing below
            // the new size must never be reported as there.
            if (m_allocEnd <= c) return api::ERR_INCONSISTENT;
            if (counted) owner->allocationCounter += bytes;
            c = m_allocEnd;
            const uint64_t end = c << shift;
            // The size at entry is compared because allocatedSize moves with the steps. The
            // maximum below keeps a step inside space already allocated from lowering the recorded
            // allocation.
            if ((newClusters << shift) > allocatedAtEntry || end > allocatedSize) {
                // Unrecorded, the allocation would fall behind the size
                // written at the end.
                const uint64_t allocated = std::max(allocatedSize, end);
                if (api::status_t st = WriteHeader(tr, allocated, dataSize, validLength,
                                                   counted ? owner->allocationCounter : allocationCounter))
                    return st;
            }
            if (commitSteps)
                if (api::status_t st = m_volume->CommitStep(tr)) return st;
            sinceFlush += bytes >> shift;
            if (owner && sinceFlush >= m_volume->allocationFlushClusters) {
                sinceFlush = 0;
                if (api::status_t st = owner->FlushObjectTable(tr)) return st;
            }
        }
        if (owner) owner->changed |= 1;
    } else if (newClusters < ((allocatedSize + mask) >> shift)) {
        // Reached without shrinking too: going from 5000 to 6000 bytes with 16384 allocated in 4
        // KiB clusters frees clusters 2 and 3.
        if (api::status_t st = FreeTail(tr, owner, newClusters, kAll, true)) return st;
    }
    // FreeTail cuts the size only at a cluster boundary, so truncating 20000 bytes to 5000 leaves
    // 8192 until this write. Growth steps kept the old size in the header up to here.
    if (dataSize != size || validLength != valid)
        return WriteHeader(tr, allocatedSize, size, valid, counted ? owner->allocationCounter : allocationCounter);
    return api::OK;
}

// Frees clusters first to last, both included; kAll as last means up to the end of the allocation.
// Unbatched, the range goes in one step with no commit here.
api::status_t CmsStream::FreeTail(CmsTrCtx* tr, CmsStreamOwner* owner, uint64_t first, uint64_t last,
                                  bool batched) {
    if (WholeVolume()) return REFS_NOT_SUPPORTED;
    const uint32_t shift = m_volume->clusterShift;
    const uint64_t allocated = allocatedSize >> shift;
    // kAll is tested first because adding one to it would wrap to zero.
    const bool toEnd = last == kAll || last + 1 >= allocated;
    uint64_t end = toEnd ? allocated : last + 1;
    // Past the last row there is nothing to free: a damaged allocated size
    // must not cost a step per batch of clusters it claims.
    uint64_t lastEnd = 0;
    if (api::status_t st = LastRowEnd(tr, &lastEnd)) return st;
    end = std::max(first, std::min(end, lastEnd));
    const bool counted = owner && (owner->streamFlags & kCounted);
    // Only a batched truncation to nothing gets a second try, and only once: the transaction is
    // ended and the same range repeated, as end has not moved.
    bool retry = batched && first == 0 && last == kAll;
    uint64_t sinceFlush = 0;
    while (end > first) {
        // Works from the tail down, so what remains is still one leading range. With first 10, end
        // 100 and a batch of 40, the steps start at 60, 20 and 10.
        const uint64_t step = batched ? std::max(first, end > m_volume->freeBatchClusters ? end - m_volume->freeBatchClusters : 0)
                                      : first;
        uint64_t freed = 0;
        api::status_t st = FreeRange(tr, {step, end - step}, 0, &freed);
        if ((st == REFS_LOG_FULL || st == REFS_DISK_FULL) && retry) {
            retry = false;
            if ((st = m_volume->EndTransaction(tr))) return st;
            continue;
        }
        if (st) return st;
        if (counted) owner->allocationCounter -= std::min(owner->allocationCounter, freed);
        // Only a cut reaching the end lowers the sizes; freeing a range in the middle leaves them
        // and just takes over the counter.
        if (toEnd) {
            const uint64_t at = step << shift;
            const uint64_t size = std::min(dataSize, at);
            st = WriteHeader(tr, at, size, std::min(validLength, size),
                             counted ? owner->allocationCounter : allocationCounter);
            if (st) return st;
        } else if (counted) {
            allocationCounter = owner->allocationCounter;
        }
        if (batched) {
            if ((st = m_volume->CommitStep(tr))) return st;
            sinceFlush += freed >> shift;
            // While the one retry is still open, the owner's table is not flushed.
            if (owner && !retry && sinceFlush >= m_volume->truncationFlushClusters) {
                sinceFlush = 0;
                if ((st = owner->FlushObjectTable(tr))) return st;
            }
        }
        end = step;
    }
    // The rows may end below the recorded allocation, or there may be none, so the loop may not
    // have brought the allocated size to first.
    if (toEnd && allocatedSize != (first << shift)) {
        const uint64_t at = first << shift, size = std::min(dataSize, at);
        if (api::status_t st = WriteHeader(tr, at, size, std::min(validLength, size),
                                           counted ? owner->allocationCounter : allocationCounter))
            return st;
    }
    if (owner) owner->changed |= 1;
    return api::OK;
}

// Gives the cluster just after the last extent row, or 0 when there are no rows. The row buffer
// goes back to the transaction on success and failure alike.
api::status_t CmsStream::LastRowEnd(CmsTrCtx* tr, uint64_t* end) {
    *end = 0;
    if (m_pending) return api::OK;
    CmsRowBuffer* out = tr->AllocRowBuffer();
    if (!out) return api::ERR_NOMEMORY;
    api::status_t st = m_table->GetLastRow(tr, out);
    if (!st) {
        const CmsRow& r = out->View();
        st = r.value && r.valueLength >= REFS_EXTENT_ROW_HEADER ? api::OK : REFS_DISK_CORRUPT;
        if (!st) *end = api::GetLe64(r.value + 12) + api::GetLe32(r.value + 20);
        // A sum below the row's first cluster has wrapped past 64 bits.
        if (!st && *end < api::GetLe64(r.value + 12)) st = REFS_DISK_CORRUPT;
    }
    tr->FreeRowBuffer(out);
    return st == REFS_NOT_FOUND ? api::OK : st;
}

} // namespace VORN
