// In-memory range maps of the v1 store.
#include <algorithm>
#include <new>
#include "api/byteorder.h"
#include "fslib/refs1rangemap.h"

namespace VORN {

namespace {

// Maps page runs to target runs, held as 24-byte rows of first, count and target in an in-memory
// AVL table. RowAt and Neighbour search with a one-page key and may step on from the node where
// the search ended; Write, Add and Drop change one row at a time. Insert and Remove build on these
// to merge, cut and split rows, and MoveFromList feeds another map's rows through Insert. Rows
// must not overlap, since a page is expected to match one row. Write, Add and Drop use m_table
// unchecked, so their callers test it first.
constexpr uint32_t kRowBytes = 24;

struct RowBytes {
    explicit RowBytes(const CmsRange1& r) {
        api::PutLe64(b, r.first);
        api::PutLe64(b + 8, r.count);
        api::PutLe64(b + 16, r.target);
    }
    // The key is the first 16 bytes of the value.
    CmsRow Row() const { return {16, b, kRowBytes, b}; }
    uint8_t b[kRowBytes];
};

// A range of one page, laid out like the first 16 bytes of a row, so that a search lands on the
// row holding that page and not just on one starting there.
struct PageKey {
    explicit PageKey(uint64_t page) {
        api::PutLe64(b, page);
        api::PutLe64(b + 8, 1);
    }
    CmsKey1 Key() const { return {16, b}; }
    uint8_t b[16];
};

bool ReadRange(const CmsRow& row, CmsRange1* out) {
    if (row.valueLength < kRowBytes) return false;
    *out = {api::GetLe64(row.value), api::GetLe64(row.value + 8), api::GetLe64(row.value + 16)};
    return true;
}

// first + count without wrapping past the last page.
uint64_t EndOf(uint64_t first, uint64_t count) { return count > ~uint64_t{0} - first ? ~uint64_t{0} : first + count; }

} // namespace

CmsRangeMap1::CmsRangeMap1(api::IMemoryManager* mm) : m_mm(mm) {}

CmsRangeMap1::~CmsRangeMap1() {
    if (!m_table) return;
    // Free the rows without a context: gather them first, since stepping
    // in order climbs through rows already passed.
    const uint32_t n = m_table->RowCount();
    auto** rows = n ? static_cast<uint8_t**>(m_mm->Alloc(sizeof(uint8_t*) * n, 0)) : nullptr;
    uint32_t got = 0;
    CmsNodeRef1 ref{};
    if (rows && m_table->FindAt(nullptr, {}, 2, nullptr, &ref, nullptr) == api::OK) {
        // The count is tested before each step, so the walk cannot run past the n pointers
        // allocated.
        do rows[got++] = ref.row;
        while (got < n && m_table->GetNextFrom(nullptr, {}, 1, 0, nullptr, nullptr, &ref) == api::OK);
    }
    for (uint32_t i = 0; i < got; ++i) m_table->FreeRow(rows[i]);
    if (rows) m_mm->Free(rows);
    m_table->Release();
}

api::status_t CmsRangeMap1::Init() {
    if (m_table) return api::OK;
    return CmsAvlTable1::Create(m_mm, kRefs1RangeMapSchema, &m_table);
}

// With next set, a miss steps on from the node where the search ended. With rows 10 to 19 and 30
// to 39, page 25 then gives the row at 30. Search errors and short rows also come back as false,
// just like a miss.
bool CmsRangeMap1::RowAt(CmsTrCtx1* ctx, uint64_t page, bool next, CmsRange1* out) {
    if (!m_table) return false;
    const PageKey k(page);
    CmsRow row{};
    CmsNodeRef1 ref{};
    const api::status_t st = m_table->FindAt(ctx, k.Key(), 0, &row, &ref, nullptr);
    if (st == api::OK) return ReadRange(row, out);
    if (!next || st != REFS_NOT_FOUND || !ref.node) return false;
    return m_table->GetNextFrom(ctx, k.Key(), 1, 0, &row, nullptr, &ref) == api::OK && ReadRange(row, out);
}

// The row after the one holding page (or after page when none holds it),
// forward; the row before page, backward.
bool CmsRangeMap1::Neighbour(CmsTrCtx1* ctx, uint64_t page, bool forward, CmsRange1* out) {
    const PageKey k(page);
    CmsRow row{};
    CmsNodeRef1 ref{};
    const api::status_t st = m_table->FindAt(ctx, k.Key(), 0, &row, &ref, nullptr);
    // A miss is no error here: the search still leaves ref beside the place of the page, and the
    // step starts from there.
    if ((st && st != REFS_NOT_FOUND) || !ref.node) return false;
    return m_table->GetNextFrom(ctx, k.Key(), forward ? 1 : 0, 0, &row, nullptr, &ref) == api::OK &&
           ReadRange(row, out);
}

// The page at must lie in the row as it is stored now; r may start elsewhere, as when Insert pulls
// the start of a row down.
api::status_t CmsRangeMap1::Write(CmsTrCtx1* ctx, uint64_t at, const CmsRange1& r) {
    const PageKey k(at);
    CmsRow row{};
    if (api::status_t st = m_table->FindAt(ctx, k.Key(), 0, &row, nullptr, nullptr)) return st;
    if (row.valueLength < kRowBytes) return REFS_DISK_CORRUPT;
    const RowBytes b(r);
    // The key lies inside the value: the row is rewritten in place, which
    // keeps the order as long as rows do not overlap.
    std::copy(b.b, b.b + kRowBytes, const_cast<uint8_t*>(row.value));
    return api::OK;
}

api::status_t CmsRangeMap1::Add(CmsTrCtx1* ctx, const CmsRange1& r, uint8_t** spare) {
    const RowBytes b(r);
    const CmsRow row = b.Row();
    // A spare from NewEntry is rebuilt with this row, which fits because all rows here have the
    // same size. The pointer is cleared on success alone, so after a failure the caller still owns
    // the entry.
    if (spare && *spare) {
        RefsBuildRow1(*spare, row, REFS1_ROW_IN_MEMORY, 0);
        const api::status_t st = m_table->Insert(ctx, row, 0, 0, nullptr, *spare);
        if (!st) *spare = nullptr;
        return st;
    }
    return m_table->Insert(ctx, row, 0, 0, nullptr, nullptr);
}

api::status_t CmsRangeMap1::Drop(CmsTrCtx1* ctx, uint64_t first) {
    const PageKey k(first);
    return m_table->Delete(ctx, k.Key(), 0);
}

uint8_t* CmsRangeMap1::NewEntry(const CmsRange1& r) {
    if (!m_table) return nullptr;
    const RowBytes b(r);
    return m_table->AllocRowNode(b.Row(), 0);
}

void CmsRangeMap1::FreeEntry(uint8_t* entry) {
    if (m_table) m_table->FreeRow(entry);
}

bool CmsRangeMap1::Lookup(CmsTrCtx1* ctx, uint64_t s, uint64_t n, CmsRange1* out, CmsRange1* hint) {
    CmsRange1 r{};
    bool mapped = false;
    // Subtracting first before comparing avoids the overflow that first + count could have.
    if (hint && hint->count && s >= hint->first && s - hint->first < hint->count) {
        r = *hint;
        mapped = true;
    } else {
        mapped = RowAt(ctx, s, false, &r);
    }
    // The first field of out carries the target page. For a row with first 100, count 50 and
    // target 1000, asking for page 120 and 100 pages gives 1020 and 30 pages.
    if (mapped) {
        *out = {r.target + (s - r.first), std::min(n, r.first + r.count - s), 0};
        if (hint) *hint = r;
        return true;
    }
    *out = {s, n, 0};
    CmsRange1 next{};
    // In a hole the page maps to itself, and the count stops at the next row: page 10 for 50 pages
    // with a row at 40 gives 30.
    if (RowAt(ctx, s, true, &next) && next.first > s && next.first - s < n) out->count = next.first - s;
    return false;
}

api::status_t CmsRangeMap1::Insert(CmsTrCtx1* ctx, const CmsRange1& row, uint8_t** spare) {
    if (!m_table) return REFS_INVALID_PARAMETER;
    const uint64_t s = row.first, end = EndOf(row.first, row.count);
    // The current row is kept here and written once every row it swallows
    // is gone, so that no lookup meets two rows holding the same page.
    CmsRange1 cur{};
    bool haveCur = false;
    uint64_t storedAt = 0;
    CmsRange1 r{};
    if (RowAt(ctx, s, false, &r)) {
        cur = r;
        haveCur = true;
        storedAt = r.first;
        if (r.End() < end) cur.count = end - r.first;
    } else if (Neighbour(ctx, s, false, &r) && r.End() >= s && r.target + (s - r.first) == row.target) {
        cur = r;
        haveCur = true;
        storedAt = r.first;
        cur.count = end - r.first;
    }
    const uint64_t c = haveCur ? cur.End() : end;
    CmsRange1 next{};
    // Using <= also takes in a row that starts right behind the range, so neighbours in both pages
    // and targets become one row.
    while (Neighbour(ctx, haveCur ? storedAt : s, true, &next) && next.first <= c) {
        const uint64_t curFirst = haveCur ? cur.first : s, curTarget = haveCur ? cur.target : row.target;
        if (next.target != curTarget + (next.first - curFirst)) break;
        if (haveCur) {
            if (next.End() > c) cur.count = next.End() - cur.first;
            if (api::status_t st = Drop(ctx, next.first)) return st;
        } else {
            // With no current row yet, the following row is taken over instead of adding one. It
            // stays stored under its old start, which storedAt remembers for the Write below.
            cur = {s, std::max(next.End(), c) - s, row.target};
            haveCur = true;
            storedAt = next.first;
        }
    }
    if (haveCur) return Write(ctx, storedAt, cur);
    // The spare is used up here alone; after a merge the caller still holds it.
    return Add(ctx, row, spare);
}

api::status_t CmsRangeMap1::Remove(CmsTrCtx1* ctx, uint64_t s, uint64_t n, uint8_t** spare) {
    CmsRange1 r{};
    if (!m_table || !RowAt(ctx, s, false, &r)) return REFS_NOT_FOUND;
    const uint64_t end = EndOf(s, n);
    for (;;) {
        // Cutting the front moves start and target together: taking pages 10 to 12 from first 10,
        // count 10, target 100 leaves 13, 7, 103.
        if (r.first == s && r.End() > end) {
            const uint64_t cut = end - s;
            return Write(ctx, r.first, {r.first + cut, r.count - cut, r.target + cut});
        }
        if (r.first == s) {
            if (api::status_t st = Drop(ctx, r.first)) return st;
        } else {
            // The head is shortened before the tail is added, so the two do not overlap. Taking
            // pages 13 and 14 from first 10, count 10, target 100 leaves 10, 3, 100 and 15, 5,
            // 105.
            if (api::status_t st = Write(ctx, r.first, {r.first, s - r.first, r.target})) return st;
            if (end < r.End()) {
                const api::status_t st = Add(ctx, {end, r.End() - end, r.target + (end - r.first)}, spare);
                // Without room for the tail, the head gets its full length back, so the pages
                // behind the cut stay mapped.
                if (st) static_cast<void>(Write(ctx, r.first, r));
                return st;
            }
        }
        // A range running past the row goes on in the rows after it; pages
        // no row holds are skipped.
        if (r.End() >= end) return api::OK;
        CmsRange1 next{};
        if (!RowAt(ctx, r.End(), true, &next) || next.first >= end) return api::OK;
        // From the second row on, s is the start of the row, so only the first row can keep a
        // head.
        s = std::max(r.End(), next.first);
        r = next;
    }
}

api::status_t CmsRangeMap1::MoveFromList(CmsTrCtx1* ctx, CmsRangeMap1* source, uint64_t limit) {
    if (!m_table) return REFS_INVALID_PARAMETER;
    while (source->m_table) {
        CmsNodeRef1 ref{};
        CmsRow row{};
        if (source->m_table->FindAt(ctx, {}, 2, &row, &ref, nullptr)) return api::OK;
        CmsRange1 r{};
        if (!ReadRange(row, &r)) return REFS_DISK_CORRUPT;
        if (r.first >= limit) return api::OK;
        const PageKey k(r.first);
        // The row is unlinked but its memory is kept, so Insert below can reuse it as its spare.
        // Its range was copied into r beforehand.
        if (api::status_t st = source->m_table->Delete(ctx, k.Key(), REFS1_DELETE_KEEP)) return st;
        uint8_t* entry = ref.row;
        const api::status_t st = Insert(ctx, r, &entry);
        // Still set when Insert merged the range into another row and had no use for the entry.
        if (entry) FreeEntry(entry);
        if (st) return st;
    }
    return api::OK;
}

void CmsRangeMap1::Clear(CmsTrCtx1* ctx) {
    CmsRow row{};
    CmsRange1 r{};
    // Takes the first row until none is left; a failed Drop has to end the loop, which would
    // otherwise meet the same row again.
    while (m_table && m_table->FindAt(ctx, {}, 2, &row, nullptr, nullptr) == api::OK && ReadRange(row, &r))
        if (Drop(ctx, r.first)) return;
}

} // namespace VORN
