// The ReFS v3 global allocator: the volume-wide cluster allocator (no
// parent, its rows cover the whole volume, clusters without a row count as
// used): allocation from tier-map candidates and rows, carving rows
// without bitmap, the in-use query, the flush, the merging of wholly free
// rows and the allocation bitmap export.
#pragma once
#include <cstdint>
#include "fslib/refsallocator.h"
#include "fslib/refsspace.h"
#include "fslib/refsstrategy.h"
#include "fslib/refstrctx.h"

namespace VORN {

class CmsGlobalAllocator final : public CmsAllocatorBase {
public:
    CmsGlobalAllocator(api::IMemoryManager* mm, RefsAllocVolume* volume, uint32_t groupClusters,
                       uint32_t granularity)
        : CmsAllocatorBase(mm, volume, nullptr, false, true, groupClusters, granularity) {}

    // Carves the rows without bitmap over range so that range is used
    // (ClaimRange) or free; the rows without bitmap left or made become
    // merge candidates. A bitmap row in the way: REFS_INVALID_PARAMETER.
    api::status_t ClaimRange(CmsTrCtx* tr, const RefsRange& range) override { return Carve(tr, range, true); }
    api::status_t Carve(CmsTrCtx* tr, const RefsRange& range, bool allocate);
    // Marks range used or free row by row: bitmap rows through their bits,
    // rows without bitmap carved. Clusters without a row (used) get used
    // rows before a free; they end an allocating walk (REFS_NOTHING_MARKED
    // when nothing was reached), as does the volume's end.
    api::status_t MarkRange(CmsTrCtx* tr, const RefsRange& range, bool allocate, bool wholeRange,
                            uint64_t* marked) override;

    // Bit (c - (range.start rounded down to 8)) of bitmap for each cluster c
    // of range, set = used, from the region table's rows: clusters between
    // or outside rows, rows with no free cluster and excluded rows are
    // used; bitmap rows give their bits; wholly free rows leave theirs
    // clear. Bits of the first byte before range.start are left alone.
    api::status_t GetAllocationBitmap(CmsTrCtx* tr, uint8_t* bitmap, const RefsRange& range);

    // Up to four extents for request.count clusters: a best fit from the
    // volume's tier maps when they propose one, else the first free run
    // from the hint (the caller's, else the strategy's or, without one,
    // the one this allocator keeps per band class) to the end of the
    // stretch (the strategy's band, else the volume) and from its start up
    // to the hint, band after band of the class; once they are all full the
    // rest goes anywhere free on the volume (class 0). Request
    // flags: REFS_ALLOC_COUNT_ONLY answers {0, count} (at most 0x7FFFFFFF)
    // and raises the header's reservation total; REFS_ALLOC_CONTIGUOUS
    // takes only runs covering the whole remaining count; REFS_ALLOC_CLASS1
    // counts the clusters in the class-1 total and, on a granularity above
    // 1, keeps looking only for the remainder modulo it;
    // REFS_ALLOC_FORCE_CHECK takes the clusters from the reservation total.
    // Nothing found in a scan of every row: REFS_DISK_FULL with everything
    // as it was. With callerHint, *callerHint follows the last run's end.
    // With the volume's space account the clusters are granted first (see
    // TakeGrant); a refused grant is the call's answer.
    api::status_t Allocate(CmsTrCtx* tr, RefsRange result[REFS_ALLOC_EXTENTS], const RefsAllocRequest& request,
                           uint64_t contextValue, uint32_t requestFlags, uint32_t tier) override;
    api::status_t Allocate(CmsTrCtx* tr, RefsRange result[REFS_ALLOC_EXTENTS], const RefsAllocRequest& request,
                           uint64_t contextValue, uint32_t requestFlags, uint32_t tier, uint64_t* callerHint);
    // The header's reservation and class-1 totals as before the allocation.
    api::status_t RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* record) override;

    // Freed clusters come back through MarkRange and the checkpoint
    // release, never at once.
    api::status_t Free(CmsTrCtx*, const RefsRange&, uint64_t* freed) override {
        *freed = 0;
        return REFS_ALLOC_UNIMPLEMENTED;
    }

    // Reads the rows (the cache's when in use, else the table's) and
    // changes none: a cluster without a row, a row with no free cluster or
    // a set bit make the range used, as do excluded rows (excludedUsed)
    // and, unless the context carries REFS_TR_NO_EXCLUDE, the excluded
    // ranges. With pendingFree, clusters pending release count as free. A
    // damaged node answers used without failure.
    api::status_t IsAllocated(CmsTrCtx* tr, const RefsRange& range, bool* used) override;
    api::status_t IsAllocated(CmsTrCtx* tr, const RefsRange& range, bool* used, bool pendingFree, bool excludedUsed);

    // Writes the dirty cached rows; a cache past kCacheRowLimit rows is
    // dropped afterwards. An unreadable region node met on the way is cut
    // out (RepairDamagedNode) and the rows written again, a bounded number
    // of times; after a repair the header is recounted, and any failure
    // after one becomes REFS_NO_GOOD_COPY (the volume's hook hears it). A
    // row the table refuses stays dirty.
    api::status_t Flush(CmsTrCtx* tr) override;
    static constexpr uint32_t kCacheRowLimit = 10000;

    // Over the volume's merge candidates: wholly used rows are deleted
    // (clusters without a row count as used) and wholly free rows joined
    // with their wholly free neighbours into one row without bitmap; the
    // candidate table ends empty. Each candidate's changes are kept or,
    // on failure, rolled back (and the walk ends with the status).
    api::status_t MergeFreeRegions(CmsTrCtx* tr);

    // Checkpoint release: every live extent of set goes back to the rows
    // holding it, whatever their kind (a cached bitmap row or not), the tier
    // maps learn it and the volume's pending-release total falls by it;
    // each released bucket moves into next (same chunk shift, not set
    // itself: REFS_INVALID_PARAMETER) or, without one, is freed. A bucket that fails stays whole in set with its marks
    // undone, and its status ends the walk; *released: the clusters that
    // came free before (clusters already free count not). Only the row
    // marks keep undo: the bucket moves, the pending-release total and the
    // tier maps do not, so a transaction holding a release must commit,
    // not roll back.
    api::status_t ReleasePendingExtents(CmsTrCtx* tr, CmsExtentSet* set, CmsExtentSet* next, uint64_t* released);
    api::status_t ReleaseBucket(CmsTrCtx* tr, CmsExtentSet* set, CmsExtentBucket* bucket, CmsExtentSet* next,
                                uint64_t* released);

    // The hint kept for a band class (1 or 2) without a strategy.
    uint64_t BandHint(uint32_t bandClass) const { return m_hints[bandClass % 3]; }
    // With a strategy (not owned) a request without hint starts at its
    // hint and every search stays inside the stretch its Advance answers.
    void SetStrategy(CmsSearchStrategy* strategy) { m_strategy = strategy; }
    CmsSearchStrategy* Strategy() const { return m_strategy; }

private:
    // What a global allocation took from the volume's free space.
    struct Grant {
        uint64_t clusters = 0;      // taken from the pool
        RefsAccountRecord record;   // the space check's grant
        bool marked = false, fromPool = false, checked = false, skipped = false;
    };
    // Before the search: the space check (or the pool, or nothing for an
    // internal or nested allocation); *count may be lowered.
    api::status_t TakeGrant(CmsTrCtx* tr, uint64_t* count, uint32_t requestFlags, Grant* grant);
    // What a settled grant spent, for a rollback to give back.
    struct GrantSpent {
        uint64_t reserve[2] = {};   // the object and companion reserves
        uint64_t pool = 0;          // the free-space pool, for the clusters handed out
        uint64_t shortfall = 0;     // the pool, for what a reserve lacked
    };
    // After it: the grant given back on failure, else settled (skipped
    // checks charge the reserved pools, noted in *accounting); a pool grant
    // keeps only what was handed out.
    void SettleGrant(CmsTrCtx* tr, bool ok, uint64_t given, Grant* grant, uint32_t* accounting, GrantSpent* spent);

    // avail: scratch for the free parts of rows without bitmap, one per
    // request; record: the request's allocation record (its wrap limit).
    api::status_t FindRun(CmsTrCtx* tr, CmsTrCtx::AllocationRecord* record, uint64_t hint, uint64_t want,
                          bool contiguous, CmsRangeTable* avail, const CmsStrategyKey& key, RefsRange* run);
    api::status_t BitmapRun(CmsTrCtx* tr, const RefsRegionView& row, uint64_t c, uint64_t want, bool contiguous,
                            RefsRange* run, bool* found);
    api::status_t PlainRun(CmsTrCtx* tr, const RefsRegionView& row, uint64_t c, uint64_t want, bool contiguous,
                           CmsRangeTable* avail, RefsRange* run, bool* found);

    // One merge step at cluster c; *next: where the walk goes on.
    api::status_t MergeRow(CmsTrCtx* tr, uint64_t c, uint64_t* next);
    // The cached rows over range leave the cache.
    api::status_t DeleteCached(CmsTrCtx* tr, const RefsRange& range);

    uint64_t m_hints[3] = {};
    CmsSearchStrategy* m_strategy = nullptr;
};

} // namespace VORN
