// Carving a region row without bitmap: the part a mark reaches takes its
// new state, the rest keeps the old one, in group-aligned rows.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsregiontable.h"
#include "fslib/refsstatus.h"
#include "rowundo.h"

namespace VORN {

namespace {

// Both helpers divide by g, so g must not be zero; CarveRegion refuses a zero g before it calls
// them. With g = 8, 10 goes down to 8 and up to 16, while 16 stays 16 in both.
uint64_t Down(uint64_t v, uint64_t g) { return v - v % g; }
uint64_t Up(uint64_t v, uint64_t g) { return v % g ? v + (g - v % g) : v; }

} // namespace

api::status_t CmsRegionRows::CarveRegion(CmsTrCtx* tr, RefsRange* range, bool wholeRow, bool allocate, uint64_t g,
                                         uint16_t newStamp, RefsRange candidates[3], uint32_t* candidateCount) {
    *candidateCount = 0;
    if (!tr || !range->length || range->start > UINT64_MAX - range->length || !g) return REFS_INVALID_PARAMETER;
    RefsRegionView row;
    uint32_t bytes = 0;
    uint64_t next = UINT64_MAX;
    if (api::status_t st = RowAt(tr, range->start, &row, &bytes, &next)) return st;
    // Only a row that is wholly used or wholly free can be carved here, since the pieces are
    // rebuilt from one single old state.
    if (row.bitmap) return REFS_INVALID_PARAMETER;
    const uint64_t s = row.first, e = row.first + row.clusters, end = range->start + range->length;
    const uint64_t m = std::max(range->start, s), n = std::min(end, e);
    const bool oldUsed = RefsRegionFreeClusters(row) == 0;
    // A row already in the asked state changes nothing: the call then succeeds with range moved
    // past this row and no candidates.
    const uint64_t changed = oldUsed == allocate ? 0 : (wholeRow ? row.clusters : n - m);
    *range = {n, end - n};
    if (!changed) return api::OK;

    // Taken before the first undo record, so that the rollback at the end undoes this carve and
    // leaves the transaction's earlier work.
    CmsUndoRecord* mark = tr->UndoHead();
    uint8_t* old = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
    if (!old) return api::ERR_NOMEMORY;
    // The private copy keeps the old row's key, stamp and bytes at hand while the row is deleted
    // and new ones are created.
    std::memcpy(old, m_buf, bytes);
    const uint16_t stamp = api::GetLe16(old, 22);
    const uint16_t keep = row.flags & REFS_REGION_EXCLUDED;
    api::status_t st = api::OK;
    CmsUndoRecord* undo = RowUndo(tr, rowundo::kDeleted, old, bytes);
    if (!undo) st = api::ERR_NOMEMORY;
    if (!st) st = rowundo::Settle(tr, undo, m_table->Delete(tr, {REFS_REGION_KEY_BYTES, old, 0, nullptr}, 0));
    const uint32_t oldState = oldUsed ? REFS_REGION_CREATE_USED : 0;
    const uint32_t newState = allocate ? REFS_REGION_CREATE_USED : 0;
    // Does nothing once a step has failed or when the piece is empty, so the calls below need no
    // checks. Head, middle and tail make at most three candidates.
    auto plain = [&](const RefsRange& r, uint32_t state, uint16_t rowStamp) {
        if (st || !r.length) return;
        st = CreateRegion(tr, r, REFS_REGION_NO_BITMAP | keep, state, nullptr, rowStamp, false);
        if (!st) candidates[(*candidateCount)++] = r;
    };
    // One group as a bitmap row: sub in the new state, the rest in the old.
    auto edge = [&](const RefsRange& r, const RefsRange& sub) {
        if (st || !r.length) return;
        const uint32_t flags = allocate ? 0 : REFS_REGION_CREATE_FREE_MARK;
        st = CreateRegion(tr, r, REFS_REGION_BITMAP | keep, flags, &sub, stamp, false);
    };
    if (wholeRow) {
        plain({s, row.clusters}, newState, allocate ? stamp : newStamp);
        *candidateCount = 0;
        *range = {e, end > e ? end - e : 0};
    } else {
        // Example with g = 8, row 0 to 32, m = 10, n = 20: a = 8, b = c = 16, d = 24. That gives
        // plain 0-8 old, bitmap 8-16 with 10-16 new, bitmap 16-24 with 16-20 new, and plain 24-32
        // old.
        const uint64_t a = std::max(Down(m, g), s), b = std::min(Up(m, g), e);
        const uint64_t c = std::max(Down(n, g), s), d = std::min(Up(n, g), e);
        plain({s, a - s}, oldState, stamp);
        // M's group gets its own bitmap row when it ends by N (a row end
        // before the group's end counts); otherwise N's group row holds both.
        const bool firstEdge = m % g && b <= n && b > a;
        if (firstEdge) edge({a, b - a}, {m, b - m});
        // With m and n inside one group, midEnd lies below midStart; the comparison keeps the
        // unsigned length from wrapping.
        const uint64_t midStart = m % g ? b : m, midEnd = n % g ? c : n;
        if (midEnd > midStart) plain({midStart, midEnd - midStart}, newState, stamp);
        if (n % g && d > c && !(firstEdge && c < b)) edge({c, d - c}, {std::max(c, m), n - std::max(c, m)});
        const uint64_t tail = n % g ? d : n;
        plain({tail, e - tail}, oldState, stamp);
    }
    // The undo of the free count is recorded before the header changes, so a failure here leaves
    // the count alone.
    if (!st) st = CountUndo(tr, 0, allocate ? -int64_t(changed) : int64_t(changed));
    if (!st) m_header->SetFree(allocate ? m_header->Free() - changed : m_header->Free() + changed);
    m_memMgr->Free(old);
    if (st) {
        (void)tr->Rollback(mark);
        *candidateCount = 0;
    }
    return st;
}

} // namespace VORN
