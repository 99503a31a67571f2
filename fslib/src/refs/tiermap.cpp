// One tier free-range map: free ranges in a linear range table (each its
// own translation, so touching ranges join) and the same ranges in a size
// index for best-fit lookups.
#include <algorithm>
#include <new>
#include "api/byteorder.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsstatus.h"
#include "fslib/refstiermap.h"
#include "fslib/refstrctx.h"

namespace VORN {

namespace {

// Tracks free cluster ranges in two structures that have to agree: a range table that tells which
// row holds a cluster, and a row set ordered by size for best-fit lookups. Adding and removing
// take each affected row out of the index under its old bounds, change the range table, and index
// what results. A failure midway would leave the two out of step, so AddRange and RemoveRange then
// empty both and the map starts again with no known ranges. Init has to succeed first; without
// both structures these two calls do nothing.
constexpr uint64_t kLastCluster = ~uint64_t{0};

// Serves as key and value at once: Row() points both at the same 16 bytes, so the IndexKey must
// live until the call that uses the row returns.
struct IndexKey {
    uint8_t bytes[16];
    explicit IndexKey(const RefsRange& r) {
        api::PutLe64(bytes, r.start);
        api::PutLe64(bytes + 8, r.length);
    }
    CmsRow Row() const { return {16, bytes, 16, bytes}; }
};

RefsRange EntryOf(const uint8_t* record) {
    const CmsRow r = RefsRowRecordRow(record);
    return {api::GetLe64(r.key), api::GetLe64(r.key + 8)};
}

} // namespace

// Calls without a transaction fall back on the map's own core, so index operations always have one
// to work with.
CmsTransactionCore* CmsTierRangeMap::Core(CmsTrCtx* tr) {
    if (tr) return tr;
    return &m_core;
}

CmsTierRangeMap::~CmsTierRangeMap() {
    CmsRangeTable::Destroy(m_ranges);
    if (m_index) {
        // Built by placement new in Init, so the destructor is called by hand before the memory is
        // freed.
        m_index->Clear();
        m_index->~CmsAvlRows();
        m_memMgr->Free(m_index);
    }
}

api::status_t CmsTierRangeMap::Init() {
    // Creates only what is still missing, so Init can be repeated after running out of memory.
    if (!m_ranges) m_ranges = CmsRangeTable::Create(m_memMgr, CmsRangeTable::kLinear);
    if (!m_index) {
        if (void* p = m_memMgr->Alloc(sizeof(CmsAvlRows), api::MEM_ZERO)) m_index = new (p) CmsAvlRows(m_memMgr);
    }
    return m_ranges && m_index ? api::OK : api::ERR_NOMEMORY;
}

void CmsTierRangeMap::Empty() {
    if (m_ranges) m_ranges->Clear();
    if (m_index) m_index->Clear();
}

bool CmsTierRangeMap::FirstEntry(RefsRange* entry) {
    // The first entry in index order is what Add treats as the shortest range.
    if (!m_index || !m_index->Count()) return false;
    CmsRow row{};
    if (m_index->Find(nullptr, nullptr, {}, REFS_FIND_FIRST, &row, nullptr, nullptr)) return false;
    *entry = {api::GetLe64(row.key), api::GetLe64(row.key + 8)};
    return true;
}

api::status_t CmsTierRangeMap::AddToIndex(CmsTrCtx* tr, const RefsRange& range) {
    if (!m_index) return api::ERR_NOMEMORY;
    const IndexKey key(range);
    const api::status_t st = m_index->Insert(Core(tr), RefsInMemoryBySizeSchema(), key.Row(), 0, nullptr, nullptr);
    // An entry already there counts as added, just as RemoveFromIndex accepts one that is already
    // gone.
    return st == REFS_KEY_EXISTS ? api::OK : st;
}

api::status_t CmsTierRangeMap::RemoveFromIndex(CmsTrCtx* tr, const RefsRange& range) {
    if (!m_index) return api::ERR_NOMEMORY;
    const IndexKey key(range);
    const api::status_t st = m_index->Delete(Core(tr), RefsInMemoryBySizeSchema(), key.Row(), 0);
    return st == REFS_NOT_FOUND ? api::OK : st;
}

// Best fit: searches the index for the wanted size and hint. On an inexact match the search stops
// at a neighbour; if the wanted key does not sort before that node, its successor is the answer.
// With free sizes 4, 8 and 16 and a request for 10, a search ending at 8 steps on to 16. A request
// beyond the last entry finds no successor and returns false.
bool CmsTierRangeMap::Lookup(CmsTrCtx* tr, uint64_t hint, uint64_t clusters, RefsRange* result) {
    if (!m_index || !m_index->Count()) return false;
    const IndexKey key({hint, clusters});
    CmsTablePosition p{};
    const api::status_t st = m_index->Find(Core(tr), RefsInMemoryBySizeSchema(), key.Row(), 0, nullptr, nullptr, &p);
    auto* n = static_cast<AvlNode*>(p.node);
    if (st == REFS_NOT_FOUND && n && p.kind != REFS_POS_BEFORE) n = CAvlTable::Next(n);
    else if (st && st != REFS_NOT_FOUND) n = nullptr;
    if (!n) return false;
    *result = EntryOf(CmsAvlRows::RecordOf(n));
    return true;
}

api::status_t CmsTierRangeMap::Remove(CmsTrCtx* tr, const RefsRange& range) {
    // The end is capped at the last cluster number, so a length that is too large cannot wrap
    // round to a small end.
    const uint64_t s = range.start, e = s + std::min(range.length, kLastCluster - s);
    uint64_t at = s;
    while (at < e) {
        CmsTablePosition p{};
        RefsRangeRow r{};
        api::status_t st = m_ranges->FindRow(tr, at, &p, &r);
        if (st == REFS_NOT_FOUND) {
            RefsRange gap{};
            (void)m_ranges->Find(tr, {at, e - at}, &gap, REFS_FIND_PART);
            // The gap is measured from at, so adding its length lands on the next row; a gap
            // reaching e means no row is left in the range.
            if (!gap.length || at + gap.length >= e) break; // no gap found: nothing more to remove
            at += gap.length;
            continue;
        }
        if (st) return st;
        const uint64_t rEnd = r.start + r.length;
        // The index key holds the row's full start and length, so the entry must go before the row
        // is cut. Removing 120..129 from a free row 100..149 drops {100, 50} and then indexes the
        // two remainders {100, 20} and {130, 20}.
        if ((st = RemoveFromIndex(tr, {r.start, r.length}))) return st;
        const uint64_t cutStart = std::max(r.start, s), cutEnd = std::min(rEnd, e);
        if ((st = m_ranges->CutFromRow(tr, {cutStart, cutEnd - cutStart}, &p))) return st;
        if (r.start < s && (st = AddToIndex(tr, {r.start, s - r.start}))) return st;
        if (rEnd > e && (st = AddToIndex(tr, {e, rEnd - e}))) return st;
        at = rEnd;
    }
    return api::OK;
}

void CmsTierRangeMap::RemoveRange(CmsTrCtx* tr, const RefsRange& range) {
    if (!m_ranges || !m_index) return;
    if (Remove(tr, range)) Empty();
}

api::status_t CmsTierRangeMap::Add(CmsTrCtx* tr, const RefsRange& range) {
    const uint64_t s = range.start;
    // Nothing to record (a range past the cluster numbers is none either).
    if (!range.length || range.length > kLastCluster - s) return api::OK;
    const uint64_t e = s + range.length;
    // At the limit, a range that touches an existing row is let through, since joining adds no
    // entry. One that stands alone has to displace the shortest entry.
    if (m_index->Count() >= limit) {
        CmsTablePosition p{};
        const bool touches = (s > 0 && m_ranges->FindRow(tr, s - 1, &p) == api::OK) ||
                             (e != kLastCluster && m_ranges->FindRow(tr, e, &p) == api::OK);
        if (!touches) {
            RefsRange shortest{};
            if (FirstEntry(&shortest)) {
                // A freed range no longer than what the map would drop is
                // left out.
                if (shortest.length >= range.length) return api::OK;
                if (api::status_t st = Remove(tr, shortest)) return st;
            }
        }
    }
    // Rows touching or overlapping the range leave the index; the range
    // table joins them with the range.
    const uint64_t lo = s ? s - 1 : 0, hi = e == kLastCluster ? e : e + 1;
    for (uint64_t at = lo; at < hi;) {
        CmsTablePosition p{};
        RefsRangeRow r{};
        api::status_t st = m_ranges->FindRow(tr, at, &p, &r);
        if (st == REFS_NOT_FOUND) {
            RefsRange gap{};
            (void)m_ranges->Find(tr, {at, hi - at}, &gap, REFS_FIND_PART);
            if (!gap.length || at + gap.length >= hi) break;
            at += gap.length;
            continue;
        }
        if (st) return st;
        if ((st = RemoveFromIndex(tr, {r.start, r.length}))) return st;
        at = r.start + r.length;
    }
    RefsRangeRow joined{};
    // The row's value equals its start, which lets neighbouring rows continue one another; joined
    // returns the merged bounds to be indexed.
    if (api::status_t st = m_ranges->AddRange(tr, {s, range.length, s}, nullptr, &joined)) return st;
    return AddToIndex(tr, {joined.start, joined.length});
}

void CmsTierRangeMap::AddRange(CmsTrCtx* tr, const RefsRange& range) {
    if (!m_ranges || !m_index) return;
    // Remaining ranges are given up as well, since a half-done change cannot be told from a
    // finished one.
    if (Add(tr, range)) Empty();
}

} // namespace VORN
