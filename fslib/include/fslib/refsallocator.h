// A ReFS v3 cluster allocator: its region table, the header kept in the
// table's root data, and an in-memory cache of region rows that operations
// work on and Flush writes back. Also the pending extent sets and range
// tables a row's bitmap is checked against, and rows made for gaps.
//
// The table is given opened: opening a table on disk (its open paths and
// state words) is the table's own business. The volume fields the
// allocator reads are gathered in RefsAllocVolume until the volume object
// exists.
#pragma once
#include <cstdint>
#include "fslib/refsavltable.h"
#include "fslib/refsextentset.h"
#include "fslib/refsrangetable.h"
#include "fslib/refsregiontable.h"
#include "fslib/refsstatus.h"
#include "fslib/refstiermap.h"

namespace VORN {

// Kind flags.
inline constexpr uint32_t REFS_ALLOC_CACHE_IN_USE = 1;
inline constexpr uint32_t REFS_ALLOC_PHYSICAL = 4;
inline constexpr uint32_t REFS_ALLOC_GLOBAL = 8;
inline constexpr uint32_t REFS_ALLOC_RECOUNT = 0x80;

inline constexpr api::status_t REFS_ALLOC_UNIMPLEMENTED = api::status_t(0xA0001024);

// Pending extent sets: four, each a pair (the global allocator's, the others').
inline constexpr uint32_t REFS_PENDING_SETS = 4;

class CmsContainerTable;
class CmsSpaceAccount;
class CmsContainerRebalancer;

struct RefsAllocVolume {
    uint64_t generation = 0;   // the volume's generation counter
    uint64_t clusters = 0;     // clusters of the volume
    bool readOnly = false;
    CmsExtentSet* pending[REFS_PENDING_SETS][2] = {};
    uint32_t tiers = 1;
    CmsRangeTable* excluded = nullptr;  // clusters no allocation may take
    CmsRangeTable* mergeCandidates = nullptr;  // global rows wholly free or used, to be merged
    CmsTierRangeMapSet* tierMaps = nullptr;    // free ranges proposed to the global allocator
    uint64_t pendingRelease = 0;               // clusters waiting in the pending sets
    uint64_t recounts = 0;
    uint64_t repairedNodes = 0;   // unreadable region nodes cut out of their table
    uint64_t lostClusters = 0;    // clusters whose rows went with them
    // Told of every repair: 0 when it held, REFS_NO_GOOD_COPY when not.
    void (*damageReport)(void* context, api::status_t status) = nullptr;
    void* damageContext = nullptr;
    // Names the clusters the allocators other than the physical one hand
    // out (null: they hand out disk clusters).
    CmsContainerTable* containers = nullptr;
    // The volume's free-space reckoning the global allocator takes its
    // grants from (null: no check).
    CmsSpaceAccount* space = nullptr;
    // Hears of every row the global allocator writes (may be null).
    CmsContainerRebalancer* rebalancer = nullptr;
};

// What TakeRange does after the pending sets.
inline constexpr uint32_t REFS_TAKE_PENDING_ONLY = 1;

// Context flags (the transaction's state) the allocation reads.
inline constexpr uint32_t REFS_TR_INTERNAL = 0x800000;        // growth from the parent allowed
inline constexpr uint32_t REFS_TR_NO_PREALLOC = 0x40380040;
// Set while a global allocation works: one nested in it takes no grant.
inline constexpr uint32_t REFS_TR_GLOBAL_ALLOCATING = 0x1000;
// Empty the volume's free-space pool after a space check.
inline constexpr uint32_t REFS_TR_EMPTY_POOL = 0x400;
// Any of these without REFS_TR_NO_WAIT: no space check, the clusters
// are charged to the reserved pools below afterwards.
inline constexpr uint32_t REFS_TR_SKIP_SPACE_CHECK = 0x42200000;
inline constexpr uint32_t REFS_TR_CHARGE_OBJECT_RESERVE = 0x200000;
inline constexpr uint32_t REFS_TR_CHARGE_COMPANION_RESERVE = 0x40000000;

// Request flags of Allocate.
inline constexpr uint32_t REFS_ALLOC_COUNT_ONLY = 0x1;
inline constexpr uint32_t REFS_ALLOC_NO_TIER_FALLBACK = 0x2;
inline constexpr uint32_t REFS_ALLOC_CLASS1 = 0x4;
inline constexpr uint32_t REFS_ALLOC_CONTIGUOUS = 0x8;
inline constexpr uint32_t REFS_ALLOC_FORCE_CHECK = 0x20;
// Global: the run is not counted in its container's use.
inline constexpr uint32_t REFS_ALLOC_UNCOUNTED = 0x10;
// Global: the run also counts one in its container's run counter.
inline constexpr uint32_t REFS_ALLOC_COUNT_RUN = 0x80;
// Largest count-only reservation.
inline constexpr uint64_t REFS_COUNT_ONLY_MAX = 0x7FFFFFFF;

inline constexpr uint32_t REFS_RESERVE_ENTRIES = 16;
// An exact range holds a used cluster.
inline constexpr api::status_t REFS_RANGE_IN_USE = api::status_t(0xC0000021);
inline constexpr uint32_t REFS_ALLOC_EXTENTS = 4;
// Largest amount a call looks for ahead of later calls.
inline constexpr uint64_t REFS_PREALLOC_CLUSTERS = 255;

struct RefsAllocRequest {
    uint64_t hint;    // first cluster wanted, 0 for none
    uint64_t count;
};

class CmsAllocatorBase : public CmsUndoOwner {
public:
    CmsAllocatorBase(api::IMemoryManager* mm, RefsAllocVolume* volume, CmsAllocatorBase* parent, bool physical,
                     bool global, uint32_t groupClusters, uint32_t granularity);
    ~CmsAllocatorBase() override;

    // Takes a reference on the opened region table. Without create (and for
    // the physical allocator) the header is read from the table's root data:
    // REFS_TOO_SHORT when it holds fewer than 184 bytes. The global
    // allocator keeps its cache in use from here on.
    api::status_t Open(CmsTrCtx* tr, CmsTable* table, uint32_t tableId, bool create);
    api::status_t LoadHeader(CmsTrCtx* tr, bool load);
    // Writes the header to the root data when it differs (not on a
    // read-only volume).
    api::status_t SaveHeader(CmsTrCtx* tr);
    // Bracket every operation: the first Enter of a kind in a transaction
    // enlists the region table and makes this allocator current.
    api::status_t Enter(CmsTrCtx* tr);
    void Leave(CmsTrCtx* tr);

    // Writes the cache's dirty rows into the table, in key order. A row the
    // table refuses stays dirty and its status ends the flush.
    virtual api::status_t Flush(CmsTrCtx* tr);
    // Whether a cached row is still to be written (a row changed while it
    // was being written stays dirty).
    api::status_t HasDirtyRows(CmsTrCtx* tr, bool* dirty);
    void DropCache(CmsTrCtx* tr);
    virtual api::status_t Unimplemented(CmsTrCtx*) { return REFS_ALLOC_UNIMPLEMENTED; }
    // Carving rows without bitmap is the global allocator's.
    virtual api::status_t ClaimRange(CmsTrCtx*, const RefsRange&) { return REFS_NOT_SUPPORTED; }
    // Marks range used or free (through the cache when in use); *marked:
    // the clusters of the rows reached.
    virtual api::status_t MarkRange(CmsTrCtx* tr, const RefsRange& range, bool allocate, bool wholeRange,
                                    uint64_t* marked);
    // Whether a cluster of range is used; excluded clusters count as used
    // unless the context carries REFS_TR_NO_EXCLUDE.
    virtual api::status_t IsAllocated(CmsTrCtx* tr, const RefsRange& range, bool* used);
    api::status_t MarkRangeUsed(CmsTrCtx* tr, const RefsRange& range);
    // A new row in the table (counted in the header).
    api::status_t CreateRegion(CmsTrCtx* tr, const RefsRange& range, uint16_t rowFlags, uint32_t createFlags,
                               const RefsRange* marked);
    // Splits the row holding sub so that sub has its own row (parts keep
    // their clusters' state; with lastBitmap the part ending at the old
    // row's end is a bitmap row).
    api::status_t SplitRegion(CmsTrCtx* tr, const RefsRange& sub, bool lastBitmap);

    // The pending extent sets over a row: each overlap is taken out of
    // collect, or sets *overlap and stops, or sets (set) or clears its bits
    // in bitmap (bit 0 = the row's first cluster). Nothing unless apply.
    api::status_t ApplyPendingSets(CmsTrCtx* tr, const RefsRegionView& row, CmsRangeTable* collect, bool* overlap,
                                   uint8_t* bitmap, bool apply, bool set);
    // The rows of table overlapping the region row: each overlap is taken
    // out of collect, or sets *overlap and stops, or is set in bitmap.
    api::status_t ApplyRangeTable(CmsTrCtx* tr, const RefsRegionView& row, CmsRangeTable* table,
                                  CmsRangeTable* collect, bool* overlap, uint8_t* bitmap);
    // Pending sets (when asked), then, unless mode is
    // REFS_TAKE_PENDING_ONLY or an overlap was found, the excluded ranges.
    api::status_t TakeRange(CmsTrCtx* tr, const RefsRegionView& row, CmsRangeTable* collect, bool applyPending,
                            uint32_t mode, bool* overlap, uint8_t* bitmap);

    // Rows for a gap [start, start + n), all used: a bitmap row to the next
    // group boundary, the whole groups as rows without bitmap, a bitmap row
    // for the tail. Into rows (the cache when none), not counted.
    api::status_t CreateGapRegions(CmsTrCtx* tr, const RefsRange& gap, CmsRegionRows* rows = nullptr);
    // The row holding c in the cache, copied from the table when absent;
    // a gap (allocators without parent) is filled up to the next row or
    // limit first. *rowEnd: the end of that row. A table answering
    // REFS_NODE_UNREADABLE is asked again twice, then REFS_NO_GOOD_COPY.
    api::status_t LoadRegion(CmsTrCtx* tr, uint64_t c, uint64_t limit, uint64_t* rowEnd);
    // The table's row holding c (REFS_NOT_FOUND and *next for a gap), with
    // LoadRegion's bounded reading again of a damaged node.
    api::status_t ReadTableRow(CmsTrCtx* tr, uint64_t c, RefsRegionView* row, uint32_t* bytes, uint64_t* next);

    // Gives range (cut at the end of the row holding its first cluster) a
    // row of its own, split out of that row, and marks it excluded:
    // searches skip it.
    api::status_t IsolateRegion(CmsTrCtx* tr, const RefsRange& range);
    // IsolateRegion row after row until the whole range is set apart.
    api::status_t IsolateRange(CmsTrCtx* tr, const RefsRange& range);
    // With the cache in use, a cached row for marks at range.start: a cached
    // bitmap row holding it as it is; else the row holding it, loaded and
    // split around range (the part ending at the old row's end a bitmap
    // row), a part without bitmap replaced by a bitmap row in the same
    // state (REFS_INVALID_PARAMETER past 65535 clusters). The row taken
    // (*taken) is stamped anew and dirty.
    api::status_t EnsureCachedRegion(CmsTrCtx* tr, const RefsRange& range, RefsRange* taken);

    // Total and free from the table's rows (Flush first when the cache
    // holds rows). An unreadable node met on the walk is repaired and the
    // walk made again, a bounded number of times (then REFS_NO_GOOD_COPY).
    api::status_t Recount(CmsTrCtx* tr);
    // Inside a savepoint, the region table cuts the rows leading to the
    // node of record (its clusters have no row after that: used for the
    // global allocator, the parent's for a child). Counted in the volume,
    // the header marked for a recount; REFS_NO_GOOD_COPY (rolled back) when
    // the table cannot repair. The volume's hook hears either.
    api::status_t RepairDamagedNode(CmsTrCtx* tr, CmsDamageRecord* record);

    // Hands out up to four extents for request.count clusters (child and
    // physical allocators): from the reserve list when it holds them, else
    // by a search over the rows from the hint that, when it owns the
    // cache, also fills the list for later calls (at most 16 runs). An
    // exhausted search grows the allocator from its parent when the
    // context allows (REFS_TR_INTERNAL) and searches the new rows; else
    // REFS_DISK_FULL. A failure leaves rows, header and list as they were.
    virtual api::status_t Allocate(CmsTrCtx* tr, RefsRange result[REFS_ALLOC_EXTENTS], const RefsAllocRequest& request,
                                   uint64_t contextValue, uint32_t requestFlags, uint32_t tier);
    // Marks range free at once (child and physical allocators), row by
    // row, through the cache (owned for the call when not in use, flushed
    // and dropped at its end); *freed: the clusters that were used. A
    // cluster without a row of this allocator (checked before anything is
    // marked): REFS_NOT_FOUND; past the allocator's address space or over
    // listed clusters not handed out: REFS_INVALID_PARAMETER; an
    // unreadable region node: REFS_NO_GOOD_COPY (its damage record
    // dropped, the volume's hook told). A failure leaves rows and header
    // as they were, without undo records too.
    virtual api::status_t Free(CmsTrCtx* tr, const RefsRange& range, uint64_t* freed);
    // Gives the listed clusters not handed out back to the rows and
    // empties the list.
    api::status_t ReturnReserve(CmsTrCtx* tr);
    // An exact range (the formatter's and the streams'): REFS_RANGE_IN_USE
    // when a cluster of it is used (unless the context carries
    // REFS_TR_NO_EXCLUDE), REFS_LOG_FULL when it overlaps clusters pending
    // release or excluded (a checkpoint must come first), a damaged node
    // REFS_NO_GOOD_COPY. *mapped (when given) the range handed out.
    api::status_t AllocateRun(CmsTrCtx* tr, const RefsRange& range, RefsRange* mapped, uint32_t flags,
                              uint64_t contextValue);
    // Marks an exact range used (allocate) or free through the cache, row
    // by row, then flushes.
    api::status_t ClaimExactRange(CmsTrCtx* tr, const RefsRange& range, bool allocate);
    // Makes the region table's nodes holding the rows of the given ranges
    // writable in this generation before a B+ table writes its nodes, so
    // that marking them during the write-back copies no node. The ranges
    // are node addresses: the global allocator translates them through
    // the container table (a container without backing has no rows);
    // clusters without a row are passed over. A failure rolls back what
    // the call did.
    api::status_t TouchRegions(CmsTrCtx* tr, const RefsRange* ranges, uint32_t count);
    uint32_t ReserveCount() const { return m_reserveCount; }
    uint64_t ReserveTotal() const { return m_reserveTotal; }
    uint64_t ReserveConsumed() const { return m_reserveConsumed; }

    api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord*) override { return api::OK; }
    // The reserve list as it was before the allocation the record stands for.
    api::status_t RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* record) override;

    // A disk run as the container table names it: the run is cut at its
    // container's end (a row made for a container without one) and, unless
    // REFS_ALLOC_UNCOUNTED, counted in that container's use (and run count
    // with REFS_ALLOC_COUNT_RUN). The physical allocator, or a volume
    // without container table, hands out the run itself.
    api::status_t MapRun(CmsTrCtx* tr, RefsRange* run, uint32_t requestFlags, RefsRange* mapped);

    void SetCacheInUse(bool inUse);
    // An allocator without parent whose rows hold a band of another's
    // clusters (the volume's third allocator, inside the global one): when
    // the band is full it grows by a run of that allocator, as a child
    // grows from its parent; its clusters outside the band stay its own.
    void SetGrowthSource(CmsAllocatorBase* source) { m_growFrom = source; }
    bool NeedsRecount() const { return m_kind & REFS_ALLOC_RECOUNT; }
    void SetRecount(bool on) { m_kind = on ? m_kind | REFS_ALLOC_RECOUNT : m_kind & ~REFS_ALLOC_RECOUNT; }
    bool CacheInUse() const { return m_kind & REFS_ALLOC_CACHE_IN_USE; }
    uint32_t KindFlags() const { return m_kind; }
    uint32_t KindSlot() const { return (m_kind & REFS_ALLOC_GLOBAL) ? 1 : (m_kind & REFS_ALLOC_PHYSICAL) ? 2 : 0; }
    uint32_t TableId() const { return m_tableId; }
    uint32_t Granularity() const { return m_granularity; }
    uint32_t GroupClusters() const { return m_group; }
    CmsTable* RegionTable() const { return m_table; }
    CmsAvlTable& Cache() { return m_cache; }
    RefsAllocHeader& Header() { return m_header; }
    uint16_t NewStamp() const { return uint16_t(m_volume->generation + 1); }
    RefsAllocVolume* Volume() const { return m_volume; }

protected:
    // The rows operations work on: the cache while it is in use, else the table's.
    CmsRegionRows& Rows() { return CacheInUse() ? *m_cacheRows : *m_tableRows; }
    CmsRegionRows* CacheRows() const { return m_cacheRows; }
    CmsRegionRows* TableRows() const { return m_tableRows; }
    // Scratch bitmap for one row's runs (searches and exact claims).
    uint8_t* RunBuffer(uint32_t bytes);

private:
    struct ReserveState {
        RefsRange entries[REFS_RESERVE_ENTRIES];
        uint32_t count;
        uint64_t total, consumed;
    };
    void SaveReserve(ReserveState* s) const;
    void RestoreReserve(const ReserveState& s);
    // Marks the listed clusters not handed out free and empties the list
    // (no undo record of its own: the caller's restores the list).
    api::status_t GiveBackReserve(CmsTrCtx* tr);
    // The search of Allocate: runs into the reserve list until *wanted is
    // covered, the list is full or the rows end (REFS_DISK_FULL).
    api::status_t Search(CmsTrCtx* tr, uint64_t hint, bool callerHint, uint64_t* wanted, bool* oddRun);
    // Takes runs from the cached row holding c; *next: where to look next.
    api::status_t TakeFromRegion(CmsTrCtx* tr, uint64_t c, bool callerHint, uint64_t* wanted, bool* oddRun,
                                 uint64_t* next, bool* full);
    // Clusters of the growth source, held used and uncounted by rows that
    // stand for what is not this allocator's, become free counted ones.
    api::status_t AdoptRange(CmsTrCtx* tr, const RefsRange& range);
    // Regions over the parent's clusters; *first: the first new one. wanted:
    // what the search looked for; needed: what the request asked, the least
    // a band takes.
    api::status_t Grow(CmsTrCtx* tr, uint64_t wanted, uint64_t needed, uint32_t requestFlags, uint32_t tier,
                       uint64_t contextValue, uint64_t* first);
    // Fills result from the list from its consumed clusters on; the
    // clusters given.
    uint64_t FillFromReserve(RefsRange result[REFS_ALLOC_EXTENTS], uint64_t count) const;
    // Where this allocator's addresses end: disk clusters for the physical
    // allocator and without containers, else container addresses (the
    // whole 64-bit space).
    uint64_t AddressLimit() const;
    // REFS_NOT_FOUND unless a row (cached or in the table) holds every
    // cluster of range; REFS_NOT_SUPPORTED for a row without bitmap.
    api::status_t CheckRowsCover(CmsTrCtx* tr, const RefsRange& range);
    // Whether range meets listed clusters not handed out yet.
    bool MeetsUnconsumedReserve(const RefsRange& range) const;

    RefsRange m_reserve[REFS_RESERVE_ENTRIES] = {};
    uint32_t m_reserveCount = 0;
    uint64_t m_reserveTotal = 0, m_reserveConsumed = 0;
    uint64_t m_nextHint = 0;
    uint8_t* m_runBits = nullptr;
    uint32_t m_runBitsBytes = 0;

    // Loads the rows over range into the cache when it is in use (only the
    // first row's unless whole).
    api::status_t LoadRange(CmsTrCtx* tr, const RefsRange& range, bool whole);
    // Deletes the cached rows starting inside range: a cut's rows (else
    // searches would take their clusters and a flush would write them back).
    api::status_t DropCachedRows(CmsTrCtx* tr, const RefsRange& range);
    // The repair without savepoint: the table's cut, its cached rows
    // dropped, the counts with an undo record so that they go with the cut.
    api::status_t CutDamagedNode(CmsTrCtx* tr, CmsDamageRecord* record);

    api::IMemoryManager* m_memMgr;
    RefsAllocVolume* m_volume;
    CmsAllocatorBase* m_parent;
    CmsAllocatorBase* m_growFrom = nullptr;
    bool m_growing = false;   // a growth's own allocation must not grow again
    uint32_t m_granularity, m_group;
    uint32_t m_tableId = 0;
    uint32_t m_kind;
    RefsAllocHeader m_header;
    CmsTable* m_table = nullptr;
    CmsAvlTable m_cache;
    CmsRegionRows* m_tableRows = nullptr;
    CmsRegionRows* m_cacheRows = nullptr;
    uint8_t* m_scratch = nullptr;
    uint32_t m_scratchBytes = 0;

    // Owns the records of repair counts: the subclasses answer the
    // allocator's own records.
    class RepairUndo final : public CmsUndoOwner {
    public:
        RepairUndo(api::IMemoryManager* mm, CmsAllocatorBase* owner) : CmsUndoOwner(mm), m_owner(owner) {}
        api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord*) override { return api::OK; }
        api::status_t RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* record) override;

    private:
        CmsAllocatorBase* m_owner;
    };
    RepairUndo m_repairUndo{m_memMgr, this};
};

// Context flag: IsAllocated leaves excluded clusters alone.
inline constexpr uint32_t REFS_TR_NO_EXCLUDE = 0x20000000;

} // namespace VORN
