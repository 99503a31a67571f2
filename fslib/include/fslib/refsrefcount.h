// Reference counts of shared clusters in the ReFS v3 object store: rows of
// cluster ranges (key type 3) whose value holds one count for the whole run,
// or one count per cluster of a 1024-cluster block, and an in-memory cache
// of ranges known to have count 0.
#pragma once
#include <cstdint>
#include "fslib/refsextentset.h"
#include "fslib/refsrangetable.h"
#include "fslib/refstable.h"
#include "fslib/refstrctx.h"

namespace VORN {

inline constexpr uint64_t REFS_REFCOUNT_OBJECT_ID = 5;
inline constexpr uint32_t REFS_REFCOUNT_SCHEMA = 0xE0B0;
inline constexpr uint16_t REFS_REFCOUNT_MAX = 8175;
inline constexpr uint32_t REFS_REFCOUNT_BLOCK = 1024;
inline constexpr uint32_t REFS_REFCOUNT_RUN_BYTES = 32;
inline constexpr uint32_t REFS_REFCOUNT_ARRAY_BYTES = 28 + 2 * REFS_REFCOUNT_BLOCK;
inline constexpr uint32_t REFS_REFCOUNT_ARRAY = 1;        // row flag
inline constexpr uint32_t REFS_REFCOUNT_CACHE_LIMIT = 10240;
inline constexpr api::status_t REFS_COUNT_OVERFLOW = api::status_t(0xC000048C);
inline constexpr api::status_t REFS_NEEDS_CONTEXT = api::status_t(0xC0000016);

struct RefsCountRun {
    uint64_t start, length;
    uint16_t count;
};

// One count row as read: a run row or an array row, checked.
struct RefsCountRow {
    uint64_t start, length;
    uint32_t stamp, flags, sum;
    uint16_t count;               // run rows
    const uint8_t* entries;       // array rows: 1024 little-endian u16
    bool IsArray() const { return flags & REFS_REFCOUNT_ARRAY; }
    uint64_t End() const { return start + length; }
};

// REFS_DISK_CORRUPT for a value that is no count row: too short, key and
// value apart, an empty range, an array row not one aligned block of 2080
// bytes or whose sum disagrees with its entries, a count above the maximum.
api::status_t RefsParseCountRow(const CmsRow& row, RefsCountRow* out);

class CmsRefCountTable final : public CmsUndoOwner {
public:
    CmsRefCountTable(api::IMemoryManager* mm, CmsTable* table);
    ~CmsRefCountTable() override;

    // Records the whole cluster space as count 0 when the table is empty.
    api::status_t PrimeCache(CmsTrCtx* tr);
    // The count of the range's first cluster and the run of clusters from
    // there with the same count; *found tells whether a row answered.
    // REFS_NEEDS_CONTEXT when the zero cache does not know and there is no
    // context.
    api::status_t GetCount(CmsTrCtx* tr, const RefsRange& range, RefsCountRun* run, bool* found);
    api::status_t ReadCount(CmsTrCtx* tr, const RefsRange& range, RefsCountRun* run, bool* found);
    // Raises (increment) or lowers every count of the range by delta, all or
    // nothing; a count never passes the maximum (REFS_COUNT_OVERFLOW) and
    // never falls below 0.
    api::status_t ChangeCounts(CmsTrCtx* tr, const RefsRange& range, bool increment, uint16_t delta);
    // Lowers every count of the range by one; rows of the range left at 0
    // (a whole array row at 0) are deleted.
    api::status_t DecrementOne(CmsTrCtx* tr, const RefsRange& range);
    // Whether the range's first cluster is shared - its count is above 0,
    // or cannot be told (a damaged table answers the highest count) - and
    // the run of clusters from there with the same answer, cut to the
    // range. The one rule every freeing and trimming of data goes by.
    api::status_t SharedRun(CmsTrCtx* tr, const RefsRange& range, uint64_t* length, bool* shared);
    // Before a set of extents is freed: clusters that carry a count have it
    // lowered by one and leave their extent (split when they lie inside it)
    // so that they stay allocated; *clustersToFree falls by their number.
    // The buckets walked move to toFree, without the extents left empty.
    api::status_t ReleaseShared(CmsTrCtx* tr, CmsExtentSet* set, CmsExtentSet* toFree, uint64_t* clustersToFree);

    api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord*) override { return api::OK; }
    api::status_t RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* record) override;

    CmsRangeTable& ZeroCache() { return m_zero; }
    CmsTable* Table() const { return m_table; }
    uint32_t stamp = 1;

private:
    // The row holding c (REFS_NOT_FOUND: none, with the next row's start,
    // or the end of the cluster space, in *next). An array row's entries
    // stay valid until the next call.
    api::status_t RowAt(CmsTrCtx* tr, uint64_t c, RefsCountRow* row, uint64_t* next);
    void RememberZero(CmsTrCtx* tr, uint64_t start, uint64_t length);
    api::status_t UpdateCount(CmsTrCtx* tr, const RefsCountRow& row, const RefsRange& range, bool increment,
                              uint16_t delta);
    api::status_t SplitRun(CmsTrCtx* tr, const RefsCountRow& row, uint64_t at);
    api::status_t DropEmptyRows(CmsTrCtx* tr, const RefsRange& range);
    // Writes [start, start + length) with one count over clusters that no
    // row holds: array rows for partial blocks that no row touches, run
    // rows for the rest.
    api::status_t WriteRun(CmsTrCtx* tr, uint64_t start, uint64_t length, uint16_t count);
    api::status_t WriteArray(CmsTrCtx* tr, uint64_t block, uint64_t from, uint64_t to, uint16_t count);
    bool BlockIsFree(CmsTrCtx* tr, uint64_t block);
    // Row changes; on an in-memory table each leaves an undo record so that
    // a savepoint rolls it back.
    api::status_t InsertRowValue(CmsTrCtx* tr, const uint8_t* value, uint32_t length);
    api::status_t DeleteRowAt(CmsTrCtx* tr, const RefsCountRow& row);
    api::status_t RewriteRow(CmsTrCtx* tr, const uint8_t* value, uint32_t length, const RefsCountRow& old);
    api::status_t ReleaseNode(CmsTrCtx* tr, CmsExtentSet* set, CmsExtentBucket* bucket, CmsExtentNode* node,
                              uint64_t* clustersToFree);

    CmsTable* m_table;
    CmsRangeTable m_zero;
    // The entries of the array row RowAt found last.
    uint8_t m_row[REFS_REFCOUNT_ARRAY_BYTES] = {};
};

} // namespace VORN
