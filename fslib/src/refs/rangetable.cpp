// Range tables: disjoint cluster ranges with values in an in-memory row set.
#include <algorithm>
#include <cstring>
#include <new>
#include "api/byteorder.h"
#include "fslib/refsrangetable.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"

namespace VORN {

namespace {

// Keeps disjoint rows of start, length and value in an ordered in-memory set. In constant mode all
// clusters of a row share its value; otherwise the value grows by one with each cluster, as in a
// mapping. Lookup finds the row holding a cluster and its neighbours, and the adding, removing and
// finding methods build on it. AddRange joins rows that continue each other, and CutFromRow
// shrinks or splits them. Row ends are exclusive and at most 2^64 - 1, so additions never wrap.
constexpr uint64_t kLastCluster = ~uint64_t{0};

RefsRangeRow RowOf(AvlNode* node) {
    const CmsRow r = RefsRowRecordRow(CmsAvlRows::RecordOf(node));
    return {api::GetLe64(r.value), api::GetLe64(r.value + 8), api::GetLe64(r.value + 16)};
}

// Rewrites a row in place; the caller keeps the rows disjoint, so the
// order of the set is unchanged.
void WriteRow(AvlNode* node, const RefsRangeRow& row) {
    const CmsRow r = RefsRowRecordRow(CmsAvlRows::RecordOf(node));
    auto* key = const_cast<uint8_t*>(r.key);
    auto* value = const_cast<uint8_t*>(r.value);
    api::PutLe64(value, row.start);
    api::PutLe64(value + 8, row.length);
    api::PutLe64(value + 16, row.value);
    // The key may be the value's own first 16 bytes or a separate copy; a separate one must
    // follow, or searches would use the old range.
    if (key != value) std::memcpy(key, value, 16);
}

uint64_t End(const RefsRangeRow& r) { return r.start + r.length; }
uint64_t End(const RefsRange& r) { return r.start + r.length; }

CmsTablePosition PositionOf(AvlNode* node) {
    return node ? CmsTablePosition{CmsAvlRows::RecordOf(node), node, REFS_POS_EXACT} : CmsTablePosition{};
}

// A range fits the cluster numbers when its end does not pass 2^64 - 1.
bool Fits(uint64_t start, uint64_t length) { return length <= kLastCluster - start; }

} // namespace

CmsRangeTable* CmsRangeTable::Create(api::IMemoryManager* mm, uint8_t valueMode) {
    void* p = mm->Alloc(sizeof(CmsRangeTable), api::MEM_ZERO);
    return p ? new (p) CmsRangeTable(mm, valueMode) : nullptr;
}

void CmsRangeTable::Destroy(CmsRangeTable* table) {
    if (!table) return;
    // Taken out first, because the table must not be read once its destructor has run.
    api::IMemoryManager* mm = table->m_memMgr;
    table->~CmsRangeTable();
    mm->Free(table);
}

// Callers without a transaction run on the table's own core.
CmsTransactionCore* CmsRangeTable::Core(CmsTrCtx* tr) {
    if (tr) return tr;
    return &m_core;
}

// Tells whether b carries on a's values. In linear mode {100, 10, 500} is continued by {110, 5,
// 510}. It compares values only; whether the rows touch is for the caller to check.
bool CmsRangeTable::Continues(const RefsRangeRow& a, const RefsRangeRow& b) const {
    if (m_mode == kConstant) return a.value == b.value;
    return b.value == a.value + (b.start - a.start);
}

// Finds the row that holds the cluster. On REFS_NOT_FOUND the holder is null, and next and prev
// are the rows around the gap, null where there is none. AddRange, RemoveRange and Find rely on
// those neighbours.
api::status_t CmsRangeTable::Lookup(CmsTrCtx* tr, uint64_t cluster, AvlNode** holder, AvlNode** next,
                                    AvlNode** prev) {
    uint8_t key[16];
    api::PutLe64(key, cluster);
    api::PutLe64(key + 8, 0);
    CmsTablePosition pos{};
    *holder = nullptr;
    if (next) *next = nullptr;
    if (prev) *prev = nullptr;
    const api::status_t st =
        m_rows.Find(Core(tr), RefsInMemorySchema(), {16, key, 0, nullptr}, 0, nullptr, nullptr, &pos);
    if (st == api::OK) {
        *holder = static_cast<AvlNode*>(pos.node);
        if (next) *next = CAvlTable::Next(*holder);
        if (prev) *prev = CAvlTable::Prev(*holder);
        return api::OK;
    }
    if (st != REFS_NOT_FOUND) return st;
    // The key sorts before or after the node the search ended at.
    if (auto* n = static_cast<AvlNode*>(pos.node)) {
        const bool before = pos.kind == REFS_POS_BEFORE;
        if (next) *next = before ? n : CAvlTable::Next(n);
        if (prev) *prev = before ? CAvlTable::Prev(n) : n;
    }
    return REFS_NOT_FOUND;
}

// Adds a row without joining it to others. A clash with an existing row comes back as
// REFS_INVALID_PARAMETER.
api::status_t CmsRangeTable::InsertRow(CmsTrCtx* tr, const RefsRangeRow& row, AvlNode** node) {
    uint8_t record[24];
    api::PutLe64(record, row.start);
    api::PutLe64(record + 8, row.length);
    api::PutLe64(record + 16, row.value);
    CmsRow r{};
    CmsRow::InitRange(&r, record, nullptr);
    AvlNode* n = nullptr;
    if (api::status_t st = m_rows.NewNode(r, 0, &n, nullptr)) return st;
    if (api::status_t st = m_rows.Insert(Core(tr), RefsInMemorySchema(), r, 0, nullptr, n)) {
        // The set did not take the node, so it is freed here.
        m_rows.FreeNode(n);
        return st == REFS_KEY_EXISTS ? REFS_INVALID_PARAMETER : st;
    }
    if (node) *node = n;
    return api::OK;
}

void CmsRangeTable::DeleteNode(AvlNode* node) {
    CmsTablePosition p = PositionOf(node);
    m_rows.RemoveNode(&p);
}

// Adds a range and joins it with rows that continue it. In constant mode, {15, 10, 7} added to
// {10, 10, 7} gives {10, 15, 7} and reports 5 clusters added, since 15 to 19 were already there.
// An empty range succeeds and changes nothing.
api::status_t CmsRangeTable::AddRange(CmsTrCtx* tr, const RefsRangeRow& range, uint64_t* added,
                                      RefsRangeRow* result, CmsTablePosition* position) {
    if (added) *added = 0;
    if (!Fits(range.start, range.length)) return REFS_INVALID_PARAMETER;
    const uint64_t s = range.start, e = End(range);
    if (range.length == 0) {
        if (result) *result = range;
        if (position) *position = {};
        return api::OK;
    }
    AvlNode* holder = nullptr;
    AvlNode* prev = nullptr;
    AvlNode* next = nullptr;
    api::status_t st = Lookup(tr, s, &holder, &next, &prev);
    if (st && st != REFS_NOT_FOUND) return st;

    // Every row sharing a cluster with the range must continue its value;
    // anything else would leave overlapping rows.
    AvlNode* absorber = nullptr;
    uint64_t overlap = 0;
    if (holder) {
        const RefsRangeRow h = RowOf(holder);
        if (!Continues(h, range)) return REFS_INVALID_PARAMETER;
        overlap = std::min(End(h), e) - s;
        absorber = holder;
    } else {
        if (prev) {
            const RefsRangeRow p = RowOf(prev);
            // A row ending right at s shares no cluster with the range, so a different value there
            // is no error; the rows just stay apart.
            if (End(p) == s && Continues(p, range)) absorber = prev;
        }
    }
    // All overlapping rows are checked before anything is written, so a refused range leaves the
    // table as it was.
    for (AvlNode* n = holder ? CAvlTable::Next(holder) : next; n; n = CAvlTable::Next(n)) {
        const RefsRangeRow q = RowOf(n);
        if (q.start >= e) break;
        if (!Continues(range, q)) return REFS_INVALID_PARAMETER;
        overlap += std::min(End(q), e) - q.start;
    }

    RefsRangeRow merged = range;
    AvlNode* first = absorber;
    if (absorber) {
        const RefsRangeRow a = RowOf(absorber);
        merged = {a.start, std::max(End(a), e) - a.start, a.value};
    } else {
        // The first following row that touches or overlaps the range and
        // continues it is moved to start at s.
        if (next) {
            const RefsRangeRow q = RowOf(next);
            if (q.start <= e && Continues(range, q)) {
                first = next;
                // Starting at s, the row must take the value that belongs to s, which is the
                // range's own. Adding {15, 5} before a continuing row {20, 5} gives {15, 10}.
                merged = {s, std::max(End(q), e) - s, range.value};
            }
        }
    }
    if (!first) {
        AvlNode* n = nullptr;
        if ((st = InsertRow(tr, range, &n))) return st;
        if (added) *added = range.length;
        if (result) *result = range;
        if (position) *position = PositionOf(n);
        return api::OK;
    }
    // Rows after the absorbing one that it reaches now and that continue
    // join it.
    for (AvlNode* n = CAvlTable::Next(first); n;) {
        const RefsRangeRow q = RowOf(n);
        if (q.start > End(merged) || !Continues(merged, q)) break;
        // The larger end wins, since the row being joined may end inside the merged one or beyond
        // it.
        merged.length = std::max(End(merged), End(q)) - merged.start;
        AvlNode* after = CAvlTable::Next(n);
        DeleteNode(n);
        n = after;
    }
    // Written after the swallowed rows are gone, so that the set never holds overlapping rows.
    WriteRow(first, merged);
    if (added) *added = range.length - overlap;
    if (result) *result = merged;
    if (position) *position = PositionOf(first);
    return api::OK;
}

// Each cluster maps to itself, so in a linear table runs that touch always join.
api::status_t CmsRangeTable::AddRun(CmsTrCtx* tr, const RefsRange& range) {
    return AddRange(tr, {range.start, range.length, range.start});
}

// Stops at the first failure; ranges already added stay.
api::status_t CmsRangeTable::AddRanges(CmsTrCtx* tr, const RefsRangeRow* ranges, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (api::status_t st = AddRange(tr, ranges[i])) return st;
    return api::OK;
}

// The position must name the row exactly, and the range must be non-empty and lie inside it.
// Cutting {103, 2} from the linear row {100, 10, 500} leaves {100, 3, 500} and {105, 5, 505}. When
// the whole row goes, the position is emptied too, as its node no longer exists.
api::status_t CmsRangeTable::CutFromRow(CmsTrCtx* tr, const RefsRange& range, CmsTablePosition* position) {
    auto* node = position ? static_cast<AvlNode*>(position->node) : nullptr;
    if (!node || position->kind != REFS_POS_EXACT) return REFS_INVALID_PARAMETER;
    const RefsRangeRow r = RowOf(node);
    const uint64_t s = range.start;
    if (!Fits(s, range.length) || s < r.start || End(range) > End(r) || !range.length) return REFS_INVALID_PARAMETER;
    const uint64_t e = End(range);
    // What the value of a remaining tail moves on by for each cluster cut off before it.
    const uint64_t step = m_mode == kLinear ? 1 : 0;
    if (s == r.start) {
        if (e == End(r)) {
            DeleteNode(node);
            *position = {};
        } else {
            WriteRow(node, {e, End(r) - e, r.value + step * range.length});
        }
    } else if (e == End(r)) {
        WriteRow(node, {r.start, s - r.start, r.value});
    } else {
        // Shortened before the tail goes in, since the full row would still cover the tail's
        // clusters. If the insert fails, the old row is written back.
        WriteRow(node, {r.start, s - r.start, r.value});
        if (api::status_t st = InsertRow(tr, {e, End(r) - e, r.value + step * (e - r.start)}, nullptr)) {
            WriteRow(node, r);
            return st;
        }
    }
    ++m_changes;
    return api::OK;
}

// Clusters in no row are skipped, so removing what is not there succeeds. After an error the
// pieces already cut stay removed.
api::status_t CmsRangeTable::RemoveRange(CmsTrCtx* tr, const RefsRange& range) {
    if (!Fits(range.start, range.length)) return REFS_INVALID_PARAMETER;
    const uint64_t e = End(range);
    uint64_t at = range.start;
    while (at < e) {
        AvlNode* holder = nullptr;
        AvlNode* next = nullptr;
        const api::status_t st = Lookup(tr, at, &holder, &next);
        if (st == REFS_NOT_FOUND) {
            if (!next) break;
            at = RowOf(next).start;
            continue;
        }
        if (st) return st;
        const uint64_t pieceEnd = std::min(End(RowOf(holder)), e);
        CmsTablePosition p = PositionOf(holder);
        if (api::status_t cut = CutFromRow(tr, {at, pieceEnd - at}, &p)) return cut;
        at = pieceEnd;
    }
    return api::OK;
}

// Answers for the start of the key and as far as one row or gap reaches. The linear row {100, 10,
// 500} asked for {104, 20} gives {504, 6}. With REFS_FIND_ROW the length is that of the whole row.
// In a gap the answer is false with the gap's part of the key: {40, 20} before a row at 50 gives
// {40, 10}.
bool CmsRangeTable::Find(CmsTrCtx* tr, const RefsRange& key, RefsRange* result, uint32_t mode,
                         CmsTablePosition* position, const uint64_t* expected, uint64_t* rowValue) {
    const uint64_t s = key.start;
    const uint64_t n = std::min(key.length, kLastCluster - s);
    AvlNode* holder = nullptr;
    AvlNode* next = nullptr;
    auto* from = position && position->kind == REFS_POS_EXACT ? static_cast<AvlNode*>(position->node) : nullptr;
    // A position whose row ends exactly at s makes a search unnecessary: the holder can only be
    // the following row, and only if it starts at s.
    if (from && End(RowOf(from)) == s) {
        // Continues from the previous answer.
        next = CAvlTable::Next(from);
        if (next && RowOf(next).start == s) {
            holder = next;
            next = CAvlTable::Next(holder);
        }
    } else if (Lookup(tr, s, &holder, &next) != api::OK) {
        holder = nullptr;
    }
    if (position) *position = PositionOf(holder);
    if (!holder) {
        uint64_t length = n;
        if (next) length = std::min(length, RowOf(next).start - s);
        if (result) *result = {s, length};
        return false;
    }
    const RefsRangeRow r = RowOf(holder);
    if (rowValue) *rowValue = r.value;
    RefsRange out{};
    out.length = mode == REFS_FIND_ROW ? r.length : std::min(n, End(r) - s);
    if (m_mode == kConstant) out.start = r.value;
    else out.start = mode == REFS_FIND_ROW ? r.start : r.value + (s - r.start);
    bool found = true;
    if (expected) {
        // An expected value of 0 accepts any row. On a mismatch the result and position are still
        // filled in, so false alone does not mean a gap.
        found = *expected == 0 || *expected == r.value;
        // With an expected value the caller gets cluster numbers back, not the row's value.
        out.start = mode == REFS_FIND_ROW ? r.start : s;
    }
    if (result) *result = out;
    return found;
}

api::status_t CmsRangeTable::FindRow(CmsTrCtx* tr, uint64_t cluster, CmsTablePosition* position, RefsRangeRow* row) {
    AvlNode* holder = nullptr;
    const api::status_t st = Lookup(tr, cluster, &holder);
    if (position) *position = PositionOf(holder);
    if (st) return st;
    if (row) *row = RowOf(holder);
    return api::OK;
}

// Steps over the gap at the front, if there is one, and asks again where it ends. For {40, 20} and
// a row at 50, the second look finds it. An empty range meets nothing.
bool CmsRangeTable::Intersects(CmsTrCtx* tr, const RefsRange& range) {
    const uint64_t e = range.start + std::min(range.length, kLastCluster - range.start);
    uint64_t at = range.start;
    while (at < e) {
        RefsRange gap{};
        if (Find(tr, {at, e - at}, &gap, REFS_FIND_PART)) return true;
        // Without progress the loop would not end.
        if (!gap.length) break;
        at += gap.length;
    }
    return false;
}

// Empties the source into this table; gained counts only clusters not held here before.
api::status_t CmsRangeTable::MoveAll(CmsTrCtx* tr, CmsRangeTable* source, uint64_t* gained) {
    ++m_changes;
    if (gained) *gained = 0;
    CmsTablePosition p{};
    RefsRangeRow r{};
    // A first row starting at 2^64 - 1 ends the move and stays in the source.
    while (source->FirstRow(&r, &p) && r.start != kLastCluster) {
        uint64_t added = 0;
        if (api::status_t st = AddRange(tr, r, &added)) return st;
        // Deleted only once it has been added here, so after a failure the remaining rows are
        // still in the source.
        source->DeleteNode(static_cast<AvlNode*>(p.node));
        if (gained) *gained += added;
    }
    return api::OK;
}

// On an empty table the position is emptied, the row is left as it was and the answer is false.
bool CmsRangeTable::FirstRow(RefsRangeRow* row, CmsTablePosition* position) {
    AvlNode* n = nullptr;
    CmsTablePosition p{};
    if (m_rows.Find(nullptr, nullptr, {}, REFS_FIND_FIRST, nullptr, nullptr, &p) == api::OK)
        n = static_cast<AvlNode*>(p.node);
    if (position) *position = PositionOf(n);
    if (n && row) *row = RowOf(n);
    return n != nullptr;
}

// Going past the last row empties the position, so a further call answers false again and does not
// start over. The node in the position must still be in the set.
bool CmsRangeTable::NextRow(RefsRangeRow* row, CmsTablePosition* position) {
    auto* n = position && position->kind == REFS_POS_EXACT ? static_cast<AvlNode*>(position->node) : nullptr;
    n = n ? CAvlTable::Next(n) : nullptr;
    if (position) *position = PositionOf(n);
    if (n && row) *row = RowOf(n);
    return n != nullptr;
}

} // namespace VORN
