// Ordered sets of disjoint cluster ranges of the ReFS v3 object store, each
// range with a 64-bit value, kept in an in-memory row set under range keys.
// In linear mode a row's value belongs to its first cluster and grows by one
// per cluster (a translation); in constant mode every cluster carries it.
// Touching rows whose values continue are always one row. The table needs
// no transaction context: without one it searches with its own.
#pragma once
#include <cstdint>
#include "fslib/refsavltable.h"

namespace VORN {

class CmsTrCtx;

struct RefsRange {
    uint64_t start, length;
};

struct RefsRangeRow {
    uint64_t start, length, value;
};

// Find modes: the row itself, or the asked clusters inside it.
inline constexpr uint32_t REFS_FIND_ROW = 0;
inline constexpr uint32_t REFS_FIND_PART = 1;

class CmsRangeTable {
public:
    static constexpr uint8_t kLinear = 0;
    static constexpr uint8_t kConstant = 1;

    CmsRangeTable(api::IMemoryManager* mm, uint8_t valueMode)
        : m_memMgr(mm), m_rows(mm), m_core(mm, nullptr), m_mode(valueMode) {}
    ~CmsRangeTable() { m_rows.Clear(); }
    CmsRangeTable(const CmsRangeTable&) = delete;
    CmsRangeTable& operator=(const CmsRangeTable&) = delete;

    // A table from mm, or null when memory is exhausted; Destroy frees its
    // rows and the table.
    static CmsRangeTable* Create(api::IMemoryManager* mm, uint8_t valueMode);
    static void Destroy(CmsRangeTable* table);

    // Adds [s, s + n) with value v, joining every touching or overlapping row
    // whose value continues. A range over a row whose value does not continue
    // is refused with REFS_INVALID_PARAMETER (nothing changed), as is one past
    // the last cluster number. *added: the clusters not held before; *result:
    // the row that holds the range now; *position: that row's position.
    api::status_t AddRange(CmsTrCtx* tr, const RefsRangeRow& range, uint64_t* added = nullptr,
                           RefsRangeRow* result = nullptr, CmsTablePosition* position = nullptr);
    // A range that is its own translation (value = first cluster).
    api::status_t AddRun(CmsTrCtx* tr, const RefsRange& range);
    api::status_t AddRanges(CmsTrCtx* tr, const RefsRangeRow* ranges, uint32_t count);
    // Takes [s, s + n) out of whatever rows hold parts of it.
    api::status_t RemoveRange(CmsTrCtx* tr, const RefsRange& range);
    // Takes a range out of the one row at the position, which must hold it
    // whole (REFS_INVALID_PARAMETER otherwise). A split that cannot get its
    // memory leaves the row as it was.
    api::status_t CutFromRow(CmsTrCtx* tr, const RefsRange& range, CmsTablePosition* position);

    // The row holding key.start: true, with *result {start, length} per
    // mode (see the source) and the row's value in *rowValue. No row: false,
    // with *result the gap {s, n} clipped at the next row. With an expected
    // value, a row whose value is neither 0-expected nor equal answers false.
    // A position from an earlier answer whose row ends at s steps on without
    // a new search; it holds the row found afterwards (cleared when none).
    bool Find(CmsTrCtx* tr, const RefsRange& key, RefsRange* result, uint32_t mode,
              CmsTablePosition* position = nullptr, const uint64_t* expected = nullptr, uint64_t* rowValue = nullptr);
    // REFS_NOT_FOUND when no row holds the cluster.
    api::status_t FindRow(CmsTrCtx* tr, uint64_t cluster, CmsTablePosition* position, RefsRangeRow* row = nullptr);
    bool Intersects(CmsTrCtx* tr, const RefsRange& range);
    // Moves every row of source into this table, from the first, stopping at
    // a row that starts at the last cluster number. A row is taken out of the
    // source only once it is added here, so a failure loses nothing.
    api::status_t MoveAll(CmsTrCtx* tr, CmsRangeTable* source, uint64_t* gained = nullptr);

    // Walks the rows in order.
    bool FirstRow(RefsRangeRow* row, CmsTablePosition* position);
    bool NextRow(RefsRangeRow* row, CmsTablePosition* position);
    void Clear() { m_rows.Clear(); }
    uint32_t Count() const { return m_rows.Count(); }
    uint32_t Changes() const { return m_changes; }
    uint8_t Mode() const { return m_mode; }
    api::IMemoryManager* MemoryManager() const { return m_memMgr; }
    // Whether b's value continues a's across b's first cluster (a starts at
    // or before b).
    bool Continues(const RefsRangeRow& a, const RefsRangeRow& b) const;

private:
    // The row holding the cluster, else REFS_NOT_FOUND; the rows after and
    // before it (or the cluster's gap).
    api::status_t Lookup(CmsTrCtx* tr, uint64_t cluster, AvlNode** holder, AvlNode** next = nullptr,
                         AvlNode** prev = nullptr);
    api::status_t InsertRow(CmsTrCtx* tr, const RefsRangeRow& row, AvlNode** node);
    void DeleteNode(AvlNode* node);

    CmsTransactionCore* Core(CmsTrCtx* tr);

    api::IMemoryManager* m_memMgr;
    CmsAvlRows m_rows;
    CmsTransactionCore m_core;
    uint32_t m_changes = 0;
    uint8_t m_mode;
};

} // namespace VORN
