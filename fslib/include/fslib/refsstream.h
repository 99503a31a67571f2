// Data streams of the ReFS v3 object store: a byte sequence whose clusters
// an extent table (compact rows of schema 0x120, embedded in its owner's
// row) maps from stream clusters to volume clusters. The sizes live in the
// table's root data: allocated size, data size, valid length and the
// allocation counter, four u64 from offset 12 (the 12 bytes before belong to
// the file layer). Extents without data, reserved ones and holes read as
// zeros; a write makes every cluster it touches hold data first.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/refsbplus.h"
#include "fslib/refsextentrow.h"
#include "fslib/refsrangetable.h"
#include "fslib/refstable.h"

namespace VORN {

inline constexpr uint32_t REFS_STREAM_HEADER_BYTES = 44;
inline constexpr uint32_t REFS_STREAM_SIZES_AT = 12;
inline constexpr api::status_t REFS_NOTHING_ADDED = api::status_t(0xA0000123);   // growth did not reach the offset
inline constexpr api::status_t REFS_NO_CONTEXT = api::status_t(0xC0000016);      // a table lookup without a context
// The zero fill below a write goes in chunks of this many bytes while 4 GiB
// or more remain.
inline constexpr uint64_t REFS_ZERO_FILL_CHUNK = 0x80000000ull;
// Cache bounds.
inline constexpr uint32_t REFS_EXTENT_CACHE_LIMIT = 102400;
inline constexpr uint64_t REFS_SMALL_CACHING_ROWS = 5000;
// Allocation passes after which a bounded growth stops.
inline constexpr uint32_t REFS_ALLOCATION_PASSES = 10001;
// The value of a cached extent: first volume cluster in bits 0-61.
inline constexpr uint64_t REFS_CACHED_DATA = 1ull << 63;
inline constexpr uint64_t REFS_CACHED_CHECKSUMMED = 1ull << 62;
// Allocation flags of growth.
inline constexpr uint32_t REFS_ALLOC_BOUNDED = 0x200;
inline constexpr uint32_t REFS_ALLOC_COUNTED = 0x2;
inline constexpr uint32_t REFS_ALLOC_CHECKSUMMED = 0x100;
// Free flag: the run is not handed on for release.
inline constexpr uint32_t REFS_FREE_KEEP_RUN = 0x4000;
// Translate flags.
inline constexpr uint32_t REFS_TRANSLATE_USE = 0x1;
inline constexpr uint32_t REFS_TRANSLATE_WRITE = 0x2;
inline constexpr uint32_t REFS_TRANSLATE_NONE = 0x8;
// Map result flags.
inline constexpr uint32_t REFS_MAP_GREW = 0x1;
inline constexpr uint32_t REFS_MAP_NO_DATA = 0x2;
inline constexpr uint32_t REFS_MAP_GROW = 0x1;   // map flag: grow to cover the range first

// The highest stream cluster of a volume: 2^63 bytes less one cluster.
constexpr uint64_t RefsHighestStreamCluster(uint8_t clusterShift) { return (1ull << (63 - clusterShift)) - 1; }

class CmsContainerTable;

struct RefsRun {
    uint64_t first, count;
    // Counted in its containers' use when taken (an allocation without
    // REFS_ALLOC_UNCOUNTED): its release uncounts it.
    bool counted = true;
};

// What a lookup answers.
struct RefsExtentInfo {
    uint64_t start;    // first volume cluster at the position; all ones for a hole
    uint64_t length;   // clusters from the position to the extent's end
    uint16_t flags;    // REFS_EXTENT_HAS_DATA, _RESERVED, _CRC32C/_CRC64, _TAIL
    bool fromTable;    // answered by the table (false: the cache or a hole)
    uint64_t offset;   // clusters of the position into its extent
};

struct RefsMapResult {
    uint64_t position;    // byte on the volume; all ones for a hole
    uint64_t length;
    uint64_t allocated[2];
    uint64_t offsetInExtent;
    uint32_t flags;
};

// What the stream needs of its volume: cluster I/O, the global allocator,
// the table group's deferred release and the container translation.
class CmsStreamVolume {
public:
    virtual ~CmsStreamVolume() = default;
    // Whole clusters from a physical cluster into or out of the buffer.
    virtual api::status_t ClusterIo(CmsTrCtx* tr, uint64_t cluster, uint64_t count, uint8_t* buffer,
                                    bool write) = 0;
    // Up to four runs of at most `count` clusters, the search starting at
    // *hint (moved to the end of each run taken). REFS_DISK_FULL when none.
    virtual api::status_t Allocate(CmsTrCtx* tr, uint64_t* hint, uint64_t count, uint32_t allocatorFlags,
                                   uint32_t tier, RefsRun runs[4], uint32_t* runCount) = 0;
    // A freed run handed on for release when the transaction commits
    // (reserved runs only count toward the group's reserved clusters). The
    // table group keeps the run with an undo record of its own, so that a
    // rollback past this call takes the run back: its clusters are in the
    // restored rows again. The run's counted bit goes with it to the
    // pending frees.
    virtual api::status_t DeferRelease(CmsTrCtx* tr, const RefsRun& run, bool reserved) = 0;
    // Whether a cluster of the run (volume clusters, as rows name them) is
    // shared with another file, so that writing it in place would change
    // that file too. A volume without counts shares nothing.
    virtual api::status_t Shared(CmsTrCtx*, uint64_t, uint64_t, bool* shared) {
        *shared = false;
        return api::OK;
    }
    // A virtual cluster run to its physical start, possibly shortened at
    // the end of its container's range: through `containers` when the
    // volume has a container table, else unchanged.
    virtual api::status_t Translate(CmsTrCtx* tr, uint64_t* cluster, uint64_t* count, uint32_t flags);
    // The end of the cluster addresses extent rows may hold: the container
    // table's address space, else the volume's clusters.
    uint64_t AddressLimit() const;
    // Commits the step of a long size change.
    virtual api::status_t CommitStep(CmsTrCtx* tr) = 0;
    // Ends the transaction before the one retry of a whole truncation.
    virtual api::status_t EndTransaction(CmsTrCtx* tr) = 0;

    uint8_t clusterShift = 12;
    uint64_t clusterCount = 0;   // clusters of the volume: every transfer stays below
    CmsContainerTable* containers = nullptr;   // not owned
    uint32_t tier = 0;
    RefsChecksumVolume checksum{12, 14, 2};
    // Clusters after which a growth flushes the owner's table (64 GiB), a
    // truncation does (16 GiB), and the largest batch a truncation frees
    // per step (320 MiB).
    uint64_t allocationFlushClusters = 0x1000000;
    uint64_t truncationFlushClusters = 0x400000;
    uint64_t freeBatchClusters = 81920;
    // Allocations after which a bounded growth ends its step.
    uint32_t allocationPasses = REFS_ALLOCATION_PASSES;
};

// What the stream needs of its owner node.
class CmsStreamOwner {
public:
    virtual ~CmsStreamOwner() = default;
    virtual api::status_t FlushObjectTable(CmsTrCtx* tr) = 0;
    virtual api::status_t WriteStdInfo(CmsTrCtx* tr) = 0;
    uint16_t streamFlags = 0;          // top bit: keep the allocation counter
    uint64_t allocationCounter = 0;    // bytes
    uint32_t changed = 0;              // bit 0: sizes changed
};

// Over a B+ extent table the stream is the table's row joiner: leaves that
// received a row continuing its neighbour have their adjoining rows joined
// when the table works off its queue (at the latest before the write-back).
class CmsStream final : public CmsRowJoiner {
public:
    // Over an extent table of schema 0x120 the caller holds (one reference
    // taken here). created: the table exists; else it is made on first use.
    // joinRows false (the log replay's stream): rows are kept as the log
    // names them, never joined.
    CmsStream(api::IMemoryManager* mm, CmsTable* extents, CmsStreamVolume* volume, bool created,
              uint8_t checksumKind, bool joinRows = true);
    ~CmsStream() override;
    CmsStream(const CmsStream&) = delete;
    CmsStream& operator=(const CmsStream&) = delete;

    // Whether a schema can hold extent rows: present, with compact rows.
    // REFS_INVALID_PARAMETER otherwise.
    static api::status_t CheckSchema(const uint8_t* schema);
    api::status_t EnsureTableOpen(CmsTrCtx* tr);
    api::status_t LoadSizes(CmsTrCtx* tr);
    // Sizes read again from the header, the cache emptied. A rollback needs
    // no call: each change leaves an undo record that puts back the sizes
    // and the table's state and empties the cache.
    api::status_t AfterRollback(CmsTrCtx* tr);

    api::status_t LookupExtent(CmsTrCtx* tr, uint64_t cluster, bool forWrite, RefsExtentInfo* out);
    api::status_t TranslateRun(CmsTrCtx* tr, uint64_t cluster, uint32_t translateFlags, RefsExtentInfo* out);
    // Bytes between the buffer and the clusters; a null buffer writes zeros.
    api::status_t TransferClusters(CmsTrCtx* tr, uint64_t offset, uint8_t* buffer, uint64_t length, bool write);
    api::status_t Read(CmsTrCtx* tr, uint64_t offset, uint8_t* buffer, uint64_t length, uint64_t* count);
    api::status_t Write(CmsTrCtx* tr, CmsStreamOwner* owner, uint64_t offset, const uint8_t* buffer,
                        uint64_t length, uint64_t* count);
    // newValid null keeps the current valid length (cut at the size).
    api::status_t SetSize(CmsTrCtx* tr, CmsStreamOwner* owner, uint64_t size, const uint64_t* newValid);
    // last all ones: to the end of the allocation.
    api::status_t FreeTail(CmsTrCtx* tr, CmsStreamOwner* owner, uint64_t first, uint64_t last, bool batched);
    api::status_t GetMap(CmsTrCtx* tr, CmsStreamOwner* owner, uint64_t offset, uint64_t length, uint32_t mapFlags,
                         RefsMapResult* out);
    // The volume clusters every extent row holds, in stream order, each
    // row's run translated through the containers piece by piece: rows past
    // the allocated size included (what a walk of the map would miss).
    // Reserved and tail rows hold none. A stream over the whole volume
    // answers REFS_NOT_SUPPORTED; damaged rows or translations answer
    // their status.
    using VolumeRunVisitor = void (*)(void* context, uint64_t first, uint64_t count);
    api::status_t ForEachVolumeRun(CmsTrCtx* tr, VolumeRunVisitor visit, void* context);

    // Extent maintenance.
    api::status_t InsertExtentRows(CmsTrCtx* tr, RefsRun run, uint64_t volumeCluster, uint8_t kind, bool data,
                                   bool reserved, bool markUnset, const uint8_t* tail);
    api::status_t SplitExtentAt(CmsTrCtx* tr, uint64_t cluster, bool side, bool keepLeft, bool keepRight,
                                uint64_t* freedBytes);
    api::status_t FreeRange(CmsTrCtx* tr, RefsRun range, uint32_t freeFlags, uint64_t* freedBytes);
    api::status_t AllocateRange(CmsTrCtx* tr, RefsRun range, uint64_t* allocatedBytes, uint32_t allocFlags,
                                bool data);
    api::status_t SetRangeState(CmsTrCtx* tr, RefsRun range, bool data);
    // Joins every adjoining pair of rows (each leaf's rows in order).
    api::status_t MergeExtentRows(CmsTrCtx* tr);
    // Joins the adjoining rows of one leaf (taken for update) in place, each
    // pair replaced by one row; a failure leaves the rest to the caller's
    // rollback.
    api::status_t MergeNodeExtents(CmsTrCtx* tr, CmsBPlusTable* table, CmsNodeRef* leaf);
    // The joiner's side: whether two rows in key order join, and the join.
    bool Adjoin(const CmsRow& before, const CmsRow& after) const override;
    api::status_t JoinLeaf(CmsTrCtx* tr, CmsBPlusTable* table, CmsNodeRef* leaf) override {
        return MergeNodeExtents(tr, table, leaf);
    }

    // The extent cache.
    void DropCachedRange(CmsTrCtx* tr, RefsRun range);
    uint32_t CachedRanges() const { return m_cache.Count(); }
    bool smallCaching = false;   // the context asks not to fill from large tables
    bool bypassCache = false;
    // Growths commit step by step; off while the stream's object is being
    // made, which must land in one commit with its rows.
    bool commitSteps = true;

    uint64_t allocatedSize = 0, dataSize = 0, validLength = 0, allocationCounter = 0;
    uint64_t allocationHint = 0;
    uint64_t rowCount = 0;       // rows the table holds, as the stream counted them
    uint32_t lookups = 0;        // table lookups made
    uint32_t zeroFillChunks = 0; // zero fills below writes, chunk by chunk
    uint32_t mergedRows = 0;     // rows joined into their neighbour
    CmsTable* Table() const { return m_table; }
    uint8_t ChecksumKind() const { return m_kind; }

private:
    class Undo;
    friend class Undo;
    // Before each change: an undo record (22) holding the sizes, the row
    // counts and the table's state as they were (and a reference on the
    // stream's undo side, so that records outlive the stream).
    api::status_t NoteChange(CmsTrCtx* tr);
    void RollbackRecord(CmsUndoRecord* record);
    // A record (32) for a row inserted or whose data state changes; null
    // without memory.
    CmsUndoRecord* NewStateRecord(CmsTrCtx* tr);

    uint64_t ClusterBytes() const { return uint64_t{1} << m_volume->clusterShift; }
    // The table's composite maps the whole volume one to one: its clusters
    // are the volume's own, never allocated, freed or zeroed through it.
    bool WholeVolume() const;
    uint64_t Highest() const { return RefsHighestStreamCluster(m_volume->clusterShift); }
    // TransferClusters without the valid length's update.
    api::status_t MoveBytes(CmsTrCtx* tr, uint64_t offset, uint8_t* buffer, uint64_t length, bool write);
    // REFS_NOT_SUPPORTED when a cluster of the bytes [from, to) within the
    // stream's allocation holds data another file shares.
    api::status_t RefuseShared(CmsTrCtx* tr, uint64_t from, uint64_t to);
    api::status_t WriteHeader(CmsTrCtx* tr, uint64_t allocated, uint64_t size, uint64_t valid, uint64_t counter);
    // The row covering the stream cluster, copied into row (REFS_NOT_FOUND).
    api::status_t FindRow(CmsTrCtx* tr, uint64_t cluster, uint8_t* row, uint32_t* length, bool cache);
    // The first row starting after the cluster (REFS_NOT_FOUND).
    api::status_t NextRow(CmsTrCtx* tr, uint64_t cluster, uint8_t* row, uint32_t* length);
    // The row holding the cluster, else the first after it (REFS_NOT_FOUND).
    api::status_t RowFrom(CmsTrCtx* tr, uint64_t cluster, uint8_t* row, uint32_t* length);
    api::status_t PutRow(CmsTrCtx* tr, const uint8_t* row);
    // The end of the last row's stream range, 0 without rows.
    api::status_t LastRowEnd(CmsTrCtx* tr, uint64_t* end);
    // One row given or taken its data state.
    api::status_t SwitchRow(CmsTrCtx* tr, uint8_t* row, uint32_t length, bool data);
    api::status_t DeleteRow(CmsTrCtx* tr, const uint8_t* row);
    // Builds a row of the stream's layout for [first, first + count).
    void BuildRow(uint8_t* row, uint64_t volumeCluster, uint64_t first, uint64_t count, uint8_t kind,
                  uint16_t flags, const uint8_t* tail) const;
    void CacheFrom(CmsTrCtx* tr, const uint8_t* row);
    // Every cluster of [first, first + count) made to hold data: holes
    // allocated, reserved and tail rows replaced, no-data rows switched.
    // *fresh: the first and last clusters were given data here.
    api::status_t MakeDataPresent(CmsTrCtx* tr, uint64_t first, uint64_t count, bool fresh[2]);

    api::IMemoryManager* m_mm;
    CmsTable* m_table;
    CmsBPlusTable* m_bplus = nullptr;   // the table, when it is a B+ table (it joins rows)
    CmsStreamVolume* m_volume;
    CmsRangeTable m_cache;
    bool m_pending;   // the table is still to be made
    uint64_t m_allocEnd = 0;   // where the last AllocateRange stopped
    Undo* m_undo = nullptr;    // owner of the stream's undo records (null without memory)
    uint8_t m_kind;
};

// The zero fill's chunks: REFS_ZERO_FILL_CHUNK while 4 GiB or more remain,
// then the rest; calls chunk(offset, length) until one fails.
template <class F>
api::status_t RefsZeroFillChunks(uint64_t from, uint64_t to, F&& chunk) {
    while (from < to) {
        const uint64_t left = to - from;
        const uint64_t n = left >= (4ull << 30) ? REFS_ZERO_FILL_CHUNK : left;
        if (api::status_t st = chunk(from, n)) return st;
        from += n;
    }
    return api::OK;
}

} // namespace VORN
