// In-memory maps of page ranges of the ReFS v1 store: non-overlapping rows
// {first page, page count, target} in an in-memory table ordered by range
// (key type 3), used to remember where ranges of pages went.
#pragma once
#include <cstdint>
#include "fslib/refs1avltable.h"

namespace VORN {

struct CmsRange1 {
    uint64_t first;
    uint64_t count;
    uint64_t target;
    uint64_t End() const { return first + count; }
};

class CmsRangeMap1 {
public:
    explicit CmsRangeMap1(api::IMemoryManager* mm);
    ~CmsRangeMap1();
    CmsRangeMap1(const CmsRangeMap1&) = delete;
    CmsRangeMap1& operator=(const CmsRangeMap1&) = delete;

    // The table; ERR_NOMEMORY when it cannot be made.
    api::status_t Init();

    // Maps the first page of {first, count}: mapped, out = {target of first,
    // pages mapped contiguously from it (at most count)}; unmapped, out =
    // {first, count cut at the next row}. hint: the row of the previous
    // lookup, taken when it holds the page; updated to the row found.
    bool Lookup(CmsTrCtx1* ctx, uint64_t first, uint64_t count, CmsRange1* out, CmsRange1* hint);
    // Adds a mapping, merging it with rows whose targets run on; *spare (an
    // entry of NewEntry, or null) is consumed when the new row needs one.
    api::status_t Insert(CmsTrCtx1* ctx, const CmsRange1& row, uint8_t** spare);
    // Removes {first, count} from the rows it covers, starting with the row
    // holding its first page (REFS_NOT_FOUND when none does).
    api::status_t Remove(CmsTrCtx1* ctx, uint64_t first, uint64_t count, uint8_t** spare);
    // Moves the rows of source starting below limit here, smallest first.
    api::status_t MoveFromList(CmsTrCtx1* ctx, CmsRangeMap1* source, uint64_t limit);
    // A free-standing entry for a row; null without memory.
    uint8_t* NewEntry(const CmsRange1& row);
    void FreeEntry(uint8_t* entry);
    void Clear(CmsTrCtx1* ctx);

    uint32_t RowCount() const { return m_table ? m_table->RowCount() : 0; }
    // The row holding page, or the first row after it (next true).
    bool RowAt(CmsTrCtx1* ctx, uint64_t page, bool next, CmsRange1* out);

private:
    api::status_t Write(CmsTrCtx1* ctx, uint64_t at, const CmsRange1& row);
    api::status_t Add(CmsTrCtx1* ctx, const CmsRange1& row, uint8_t** spare);
    api::status_t Drop(CmsTrCtx1* ctx, uint64_t first);
    bool Neighbour(CmsTrCtx1* ctx, uint64_t page, bool forward, CmsRange1* out);

    api::IMemoryManager* m_mm;
    CmsAvlTable1* m_table = nullptr;
};

} // namespace VORN
