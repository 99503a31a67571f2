// A cluster allocator's region rows kept in a table (the in-memory region
// cache or the region table) with the allocator's header counts: creating
// rows, marking cluster ranges used or free across rows, testing whether a
// range holds used clusters, and recounting. Rows that fail their checks
// answer REFS_REGION_DAMAGED and are never marked.
#pragma once
#include <cstdint>
#include "fslib/refsregion.h"
#include "fslib/refstable.h"
#include "fslib/refstrctx.h"

namespace VORN {

// Every change leaves undo records in the transaction (rows of an in-memory
// table and the header counts), so a savepoint rolled back restores both.
class CmsRegionRows final : public CmsUndoOwner {
public:
    // hasParent: the child allocator (clusters without a row belong to the
    // parent); global: gaps between rows count in the recount's total.
    CmsRegionRows(api::IMemoryManager* mm, CmsTable* table, bool hasParent, bool global);
    ~CmsRegionRows() override;
    CmsRegionRows(const CmsRegionRows&) = delete;
    CmsRegionRows& operator=(const CmsRegionRows&) = delete;

    // A new row over range. REFS_INVALID_PARAMETER for a length of 0 or past
    // 0xFFFFFFFF; a row that exists already: REFS_NAME_COLLISION. With
    // counted, the header's total and free grow by the row's.
    api::status_t CreateRegion(CmsTrCtx* tr, const RefsRange& range, uint16_t rowFlags, uint32_t createFlags,
                               const RefsRange* marked, uint16_t stamp, bool counted);
    // Marks range used (allocate) or free through the bitmap rows holding
    // it, row after row while wholeRange is set; *marked: clusters of the
    // rows reached. A first row that takes nothing: REFS_NOTHING_MARKED.
    // A row without bitmap answers REFS_NOT_SUPPORTED (it must be carved
    // first). The header's free count moves by the clusters that changed.
    api::status_t MarkRange(CmsTrCtx* tr, const RefsRange& range, bool allocate, bool wholeRange, uint16_t stamp,
                            uint64_t* marked);
    // Marks every free cluster of range used, row by row (used clusters and
    // clusters no row covers without a parent are left as they are). A
    // cluster of a parent's gap answers REFS_NOTHING_MARKED; a row without
    // bitmap REFS_NOT_SUPPORTED.
    api::status_t MarkRangeUsed(CmsTrCtx* tr, const RefsRange& range, uint16_t stamp);
    // Whether any cluster of range is used. Clusters no row covers belong
    // to the parent (skipped) or, without parent, count as used.
    api::status_t IsAllocated(CmsTrCtx* tr, const RefsRange& range, bool* used);
    // Replaces the row holding [a, b) by up to three rows [s, a), [a, b),
    // [b, e), each keeping its clusters' state: wholly free or used pieces
    // without bitmap, mixed ones as bitmap rows; with lastBitmap the piece
    // ending at e is a bitmap row whenever its length allows. Stamps stay.
    api::status_t SplitRegion(CmsTrCtx* tr, const RefsRange& sub, bool lastBitmap);
    // Carves the row without bitmap holding range->start so that the part
    // of range inside it takes the new state (allocate: used): up to five
    // rows, group-aligned runs without bitmap and one-group bitmap rows at
    // the edges, each keeping the old row's stamp; the header's free count
    // moves by the clusters that changed. With wholeRow the row changes
    // state whole. range moves past the row's part. The rows without
    // bitmap left or made are listed in candidates (up to 3).
    api::status_t CarveRegion(CmsTrCtx* tr, RefsRange* range, bool wholeRow, bool allocate, uint64_t group,
                              uint16_t newStamp, RefsRange candidates[3], uint32_t* candidateCount);
    // The first row from start on with free clusters (its first cluster in
    // *first); past the last row the search starts once more at 0, a
    // second end answers REFS_DISK_FULL.
    api::status_t FindFreeRegion(CmsTrCtx* tr, uint64_t start, uint64_t* first);
    // Deletes the row starting at first (REFS_NOT_FOUND when none); the
    // header's counts stay.
    api::status_t DeleteRegion(CmsTrCtx* tr, uint64_t first);
    // Walks every row: total and free into the header.
    api::status_t Recount(CmsTrCtx* tr, uint64_t volumeClusters);

    RefsAllocHeader& Header() { return *m_header; }
    // Counts kept in another object's header (an allocator's cache and its
    // table share one).
    void ShareHeader(RefsAllocHeader* header) { m_header = header; }

    // Cache mode: every row written carries the dirty flag, and Drop
    // empties the table. Undo records name the cache generation they
    // touched; a record of a dropped cache rolls back only its counts.
    void SetCacheMode(bool cache) { m_cache = cache; }
    void Drop();
    // The row holding c, checked, its value in the rows' buffer (valid to
    // the next call); REFS_NOT_FOUND with *next the first cluster of the
    // next row (UINT64_MAX when none).
    api::status_t Row(CmsTrCtx* tr, uint64_t c, RefsRegionView* row, uint32_t* bytes, uint64_t* next) {
        return RowAt(tr, c, row, bytes, next);
    }
    // As Row, with the table's nodes on the way to the row read for update
    // (copied when not yet writable in this generation).
    api::status_t TouchRow(CmsTrCtx* tr, uint64_t c, RefsRegionView* row, uint32_t* bytes, uint64_t* next) {
        return RowAt(tr, c, row, bytes, next, true);
    }
    // Writes a whole row value: replaces the row with its key or inserts
    // it. The dirty and no-run flags are the caller's.
    api::status_t PutRow(CmsTrCtx* tr, const uint8_t* value, uint32_t bytes);
    // Sets addFlags on the row starting at first and, when stamp is given,
    // its stamp; a row of the cache is marked dirty as well.
    api::status_t ChangeRow(CmsTrCtx* tr, uint64_t first, uint16_t addFlags, const uint16_t* stamp);
    // Sets or clears the dirty flag of the row starting at first.
    api::status_t SetDirty(CmsTrCtx* tr, uint64_t first, bool dirty);
    CmsTable* Table() const { return m_table; }
    // Raises the header's total by n (rolled back with the transaction):
    // clusters that rows held uncounted are counted from now on.
    api::status_t AddToTotal(CmsTrCtx* tr, uint64_t n);
    // The value Row found last.
    const uint8_t* Buffer() const { return m_buf; }

    api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord*) override { return api::OK; }
    api::status_t RollbackUndo(CmsTrCtx* tr, CmsUndoRecord* record) override;

private:
    // Row undo only for in-memory tables (B+ tables keep their own), with
    // length bytes of data (null: filled by the caller) and the cache's
    // generation.
    CmsUndoRecord* RowUndo(CmsTrCtx* tr, uint32_t type, const void* data, uint32_t length);
    // Deletes the row whose value is given (bytes long; its key leads it),
    // with the undo that inserts it again.
    api::status_t EraseRow(CmsTrCtx* tr, const uint8_t* value, uint32_t bytes);
    // Puts back a marked row's saved bytes and the header's free count.
    api::status_t RollbackMark(CmsTrCtx* tr, CmsUndoRecord* record);
    // Records the header's change (rolled back by subtracting it).
    api::status_t CountUndo(CmsTrCtx* tr, int64_t total, int64_t free);
    // Marks a split piece's used clusters without moving the header.
    api::status_t MarkPiece(CmsTrCtx* tr, const RefsRange& range, uint64_t* marked);

    // The row holding c into m_buf (checked), else REFS_NOT_FOUND with
    // *next the first cluster of the next row (UINT64_MAX when none).
    api::status_t RowAt(CmsTrCtx* tr, uint64_t c, RefsRegionView* row, uint32_t* bytes, uint64_t* next,
                        bool forUpdate = false);
    // The row starting exactly at first (REFS_NOT_FOUND otherwise), read into m_buf.
    api::status_t RowStartingAt(CmsTrCtx* tr, uint64_t first, RefsRegionView* row, uint32_t* bytes);
    api::status_t Grow(uint32_t bytes);
    // A record of this object's (the cache generation in sourceOffset).
    CmsUndoRecord* NewRecord(CmsTrCtx* tr, uint32_t type, uint32_t length);
    bool RowsLive(const CmsUndoRecord* r) const { return r->sourceOffset == m_epoch; }

    api::IMemoryManager* m_memMgr;
    CmsTable* m_table;
    bool m_hasParent, m_global;
    RefsAllocHeader m_ownHeader;
    RefsAllocHeader* m_header = &m_ownHeader;
    bool m_cache = false;
    uint32_t m_epoch = 0;
    uint8_t* m_buf = nullptr;
    uint32_t m_bufBytes = 0;
};

} // namespace VORN
