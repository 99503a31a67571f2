// The cluster allocator object: its region table and header, the region
// cache and its flush, row loading and gap rows, and the pending extent sets
// and range tables laid over a row's bitmap.
#include "fslib/refsallocator.h"
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/bitfuncs.h"
#include "fslib/refsdamage.h"
#include "fslib/refsrebalancer.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {
// Stands for no further row. As the largest 64-bit value it never wins the std::min in LoadRegion
// against a real row start.
constexpr uint64_t kNone = UINT64_MAX;
// Retries after the first read, so ReadTableRow gives up on the third unreadable answer.
constexpr uint32_t kDamageRetries = 2;

// Each cached row in volume order: fn(row, bytes, &stop) until it answers a
// status or sets stop.
template <class F> api::status_t EachCachedRow(CmsRegionRows* rows, CmsTrCtx* tr, F&& fn) {
    // The walk goes by cluster number and looks the row up afresh at each step, so fn may read or
    // rewrite rows on the way. With rows at 0 to 63 and 128 to 191, c runs 0, 64 (not found, next
    // is 128), 128, 192, and ends there when no next row is reported.
    uint64_t c = 0;
    while (true) {
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = kNone;
        api::status_t st = rows->Row(tr, c, &row, &bytes, &next);
        if (st == REFS_NOT_FOUND) {
            if (next == kNone) return api::OK;
            c = next;
            continue;
        }
        if (st) return st;
        const uint64_t end = row.first + row.clusters;
        bool stop = false;
        // When fn sets stop without an error, st is OK, so an early stop reads as success to the
        // caller.
        if ((st = fn(row, bytes, &stop)) || stop) return st;
        // No cluster lies past this end, and the value would be mistaken for kNone.
        if (end == UINT64_MAX) return api::OK;
        c = end;
    }
}
} // namespace

// A groupClusters of 0 is stored as 1, because CreateGapRegions takes remainders by m_group and
// would otherwise divide by zero.
CmsAllocatorBase::CmsAllocatorBase(api::IMemoryManager* mm, RefsAllocVolume* volume, CmsAllocatorBase* parent,
                                   bool physical, bool global, uint32_t groupClusters, uint32_t granularity)
    : CmsUndoOwner(mm), m_memMgr(mm), m_volume(volume), m_parent(parent), m_granularity(granularity),
      m_group(groupClusters ? groupClusters : 1),
      m_kind((physical ? REFS_ALLOC_PHYSICAL : 0) | (global ? REFS_ALLOC_GLOBAL : 0)), m_cache(mm, nullptr) {}

// The cached row object works on m_cache, a member that is destroyed after this body, so it is
// released while its table still exists. The table reference dropped here is the one Open took.
CmsAllocatorBase::~CmsAllocatorBase() {
    if (m_cacheRows) m_cacheRows->Release();
    if (m_tableRows) m_tableRows->Release();
    if (m_table) m_table->Release();
    if (m_scratch) m_memMgr->Free(m_scratch);
    if (m_runBits) m_memMgr->Free(m_runBits);
}

// Succeeds once per object: a table already set is refused.
api::status_t CmsAllocatorBase::Open(CmsTrCtx* tr, CmsTable* table, uint32_t tableId, bool create) {
    if (!table || m_table) return REFS_INVALID_PARAMETER;
    m_tableId = tableId;
    const bool hasParent = m_parent != nullptr, global = m_kind & REFS_ALLOC_GLOBAL;
    m_tableRows = CmsRegionRows::New<CmsRegionRows>(m_memMgr, table, hasParent, global);
    m_cacheRows = CmsRegionRows::New<CmsRegionRows>(m_memMgr, &m_cache, hasParent, global);
    if (!m_tableRows || !m_cacheRows) return api::ERR_NOMEMORY;
    // Both row objects work on the one m_header, so there is a single free count whether a change
    // goes through the cache or the table. Free relies on this when it compares and restores that
    // count.
    m_tableRows->ShareHeader(&m_header);
    m_cacheRows->ShareHeader(&m_header);
    m_cacheRows->SetCacheMode(true);
    // The reference is taken after both allocations have succeeded, so running out of memory above
    // leaves the caller's table untouched.
    table->AddRef();
    m_table = table;
    // A physical allocator being created has no stored header to read yet. For other kinds Open
    // reads none.
    if ((m_kind & REFS_ALLOC_PHYSICAL) && !create)
        if (api::status_t st = LoadHeader(tr, true)) return st;
    // A global allocator works through its cache from here on. The others start with it off, and
    // Free turns it on for the length of one release.
    SetCacheInUse(global);
    return api::OK;
}

api::status_t CmsAllocatorBase::LoadHeader(CmsTrCtx* tr, bool load) {
    if (!load) return api::OK;
    if (!m_table) return REFS_INVALID_PARAMETER;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (api::status_t st = m_table->ReadRootData(tr, false, &data, &length)) return st;
    return RefsLoadAllocHeader(data, length, &m_header);
}

// The header goes back to the table's root data, and a read-only volume answers OK with nothing
// written.
api::status_t CmsAllocatorBase::SaveHeader(CmsTrCtx* tr) {
    if (m_volume->readOnly) return api::OK;
    if (!m_table) return REFS_INVALID_PARAMETER;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (api::status_t st = m_table->ReadRootData(tr, false, &data, &length)) return st;
    // The length is checked first because the comparison below reads that many bytes from data.
    if (length < REFS_ALLOC_HEADER_BYTES) return REFS_TOO_SHORT;
    // An unchanged header returns before Enlist, so it does not pull the table into the
    // transaction.
    if (!std::memcmp(data, m_header.raw, REFS_ALLOC_HEADER_BYTES)) return api::OK;
    if (api::status_t st = m_table->Enlist(tr)) return st;
    return m_table->WriteRootData(tr, m_header.raw, REFS_ALLOC_HEADER_BYTES, 0);
}

// Makes this allocator current in its kind's slot and counts the nesting. A failed Enter returns
// before the count is raised, so it must not be paired with a Leave.
api::status_t CmsAllocatorBase::Enter(CmsTrCtx* tr) {
    const uint32_t slot = KindSlot();
    if (tr->currentAllocator[slot] != this) {
        // Enlisted already is fine; a full list is not.
        bool listed = false;
        for (uint32_t i = 0; i < tr->EnlistedCount() && !listed; ++i) listed = tr->Enlisted(i) == m_table;
        if (!listed && !tr->EnlistTable(m_table, false)) return api::ERR_NOMEMORY;
        tr->currentAllocator[slot] = this;
    }
    ++tr->allocatorNesting[slot];
    return api::OK;
}

void CmsAllocatorBase::Leave(CmsTrCtx* tr) {
    const uint32_t slot = KindSlot();
    // The slot is cleared when the outermost Leave brings the count to zero: after two Enters the
    // first Leave drops it to 1 and the allocator stays current. The test for a zero count keeps a
    // surplus Leave from wrapping it.
    if (tr->allocatorNesting[slot] && --tr->allocatorNesting[slot] == 0) tr->currentAllocator[slot] = nullptr;
}

void CmsAllocatorBase::SetCacheInUse(bool inUse) {
    m_kind = inUse ? m_kind | REFS_ALLOC_CACHE_IN_USE : m_kind & ~REFS_ALLOC_CACHE_IN_USE;
}

// Writes dirty cached rows to the table one by one. Rows stay in the cache afterwards; a row
// written and found unchanged merely loses its dirty flag.
api::status_t CmsAllocatorBase::Flush(CmsTrCtx* tr) {
    if (!m_cacheRows || !m_cache.Rows().Count()) return api::OK;
    return EachCachedRow(m_cacheRows, tr, [&](const RefsRegionView& row, uint32_t bytes, bool*) -> api::status_t {
        if (!(row.flags & REFS_REGION_DIRTY)) return api::OK;
        if (bytes > m_scratchBytes) {
            // The new buffer is obtained before the old one is freed, so a failed allocation
            // leaves m_scratch and m_scratchBytes matching. The buffer only grows and is reused
            // from row to row.
            auto* p = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
            if (!p) return api::ERR_NOMEMORY;
            if (m_scratch) m_memMgr->Free(m_scratch);
            m_scratch = p;
            m_scratchBytes = bytes;
        }
        // A private copy is needed because the second lookup below goes through the same
        // m_cacheRows buffer, and the two images are then compared.
        std::memcpy(m_scratch, m_cacheRows->Buffer(), bytes);
        // The 16-bit flags sit at byte 18 of the row. The memory flags are stripped here, so they
        // stay in the cache and do not reach the table.
        api::PutLe16(m_scratch + 18, uint16_t(api::GetLe16(m_scratch, 18) & ~REFS_REGION_MEMORY_FLAGS));
        // A row the table refuses stays dirty; its status ends the flush.
        if (api::status_t st = m_tableRows->PutRow(tr, m_scratch, bytes)) return st;
        // Placing the table's own nodes may have changed this very row
        // during its write: then it stays dirty for the next flush.
        RefsRegionView now;
        uint32_t nowBytes = 0;
        uint64_t nowNext = kNone;
        api::status_t st = m_cacheRows->Row(tr, row.first, &now, &nowBytes, &nowNext);
        // A row that has vanished from the cache meanwhile is no error; it just counts as not the
        // same, and there is no flag to clear.
        if (st && st != REFS_NOT_FOUND) return st;
        const uint8_t* cached = m_cacheRows->Buffer();
        // Bytes 0 to 17 and 20 onward must match exactly. The flags at 18 and 19 are compared with
        // the memory flags masked, since the cached copy still carries its dirty flag. The test
        // for 20 bytes keeps bytes - 20 from wrapping.
        const bool same = !st && now.first == row.first && nowBytes == bytes && bytes >= 20 &&
                          std::memcmp(cached, m_scratch, 18) == 0 &&
                          (api::GetLe16(cached, 18) & ~REFS_REGION_MEMORY_FLAGS) == api::GetLe16(m_scratch, 18) &&
                          std::memcmp(cached + 20, m_scratch + 20, bytes - 20) == 0;
        if (same && (st = m_cacheRows->SetDirty(tr, row.first, false))) return st;
        // The rebalancer's fill classes follow the global rows written.
        RefsRegionView written;
        // The view is parsed from the image that was written, not from the cached row, which may
        // have moved on. An image that fails to parse is skipped without failing the flush.
        if ((m_kind & REFS_ALLOC_GLOBAL) && m_volume->rebalancer &&
            RefsParseRegionRow(m_scratch, bytes, &written) == api::OK)
            m_volume->rebalancer->Classify(written, false);
        return api::OK;
    });
}

api::status_t CmsAllocatorBase::HasDirtyRows(CmsTrCtx* tr, bool* dirty) {
    *dirty = false;
    if (!m_cacheRows || !m_cache.Rows().Count()) return api::OK;
    // Stops at the first dirty row, so a clean cache costs a full walk.
    return EachCachedRow(m_cacheRows, tr, [&](const RefsRegionView& row, uint32_t, bool* stop) {
        *dirty = *stop = (row.flags & REFS_REGION_DIRTY) != 0;
        return api::OK;
    });
}

// Discards cached rows without writing them, so dirty changes are lost unless Flush has run. Free
// depends on both sides of this: it flushes first on success, and on failure drops the half-done
// marks.
void CmsAllocatorBase::DropCache(CmsTrCtx*) {
    if (m_cacheRows) m_cacheRows->Drop();
}

// Cuts the gap at group boundaries into a head, a body of whole groups and a tail. With groups of
// 64 and a gap from 100 to 300, headEnd is 128 and bodyEnd is 256: bitmap rows cover 100 to 127
// and 256 to 299, and rows without bitmap cover the rest.
api::status_t CmsAllocatorBase::CreateGapRegions(CmsTrCtx* tr, const RefsRange& gap, CmsRegionRows* rows) {
    if (!gap.length || gap.start > UINT64_MAX - gap.length) return REFS_INVALID_PARAMETER;
    const uint64_t g = m_group, end = gap.start + gap.length;
    const uint64_t headEnd = std::min(end, gap.start % g ? gap.start + (g - gap.start % g) : gap.start);
    // The max matters when the gap lies inside one group. For 10 to 30 with groups of 64, headEnd
    // is 30 while the rounded end is 0; bodyEnd becomes 30, and the head alone covers the gap.
    const uint64_t bodyEnd = std::max(headEnd, end - end % g);
    const uint32_t used = REFS_REGION_CREATE_USED | REFS_REGION_CREATE_NO_UNDO;
    CmsRegionRows* target = rows ? rows : m_cacheRows;
    const auto addRows = [&](uint64_t s, uint64_t n, bool bitmap) -> api::status_t {
        // Rows without bitmap cover whole groups, as many per row as fit.
        const uint64_t most = bitmap ? n : (REFS_REGION_MAX_CLUSTERS / g) * g;
        for (uint64_t at = s; at < s + n;) {
            const uint64_t len = std::min(most, s + n - at);
            // A head or tail too long for a bitmap row falls back to a row without one.
            const bool b = bitmap && len <= REFS_REGION_MAX_BITMAP_CLUSTERS;
            if (api::status_t st = target->CreateRegion(tr, {at, len}, b ? REFS_REGION_BITMAP : REFS_REGION_NO_BITMAP,
                                                        used, nullptr, NewStamp(), false))
                return st;
            at += len;
        }
        return api::OK;
    };
    if (headEnd > gap.start)
        if (api::status_t st = addRows(gap.start, headEnd - gap.start, true)) return st;
    if (bodyEnd > headEnd)
        if (api::status_t st = addRows(headEnd, bodyEnd - headEnd, false)) return st;
    if (end > bodyEnd)
        if (api::status_t st = addRows(bodyEnd, end - bodyEnd, true)) return st;
    return api::OK;
}

api::status_t CmsAllocatorBase::ReadTableRow(CmsTrCtx* tr, uint64_t c, RefsRegionView* row, uint32_t* bytes,
                                              uint64_t* next) {
    // A damaged node is read again a bounded number of times, then no good
    // copy is left. The read is what is retried: its damage record is
    // dropped, so no later repair acts on a record nobody answered.
    for (uint32_t damaged = 0;; ++damaged) {
        const api::status_t st = m_tableRows->Row(tr, c, row, bytes, next);
        // Any other status passes straight through, including REFS_NOT_FOUND, whose *next
        // LoadRegion needs to size the gap.
        if (st != REFS_NODE_UNREADABLE) return st;
        RefsFreeDamageRecord(tr->TakeDamage());
        if (damaged == kDamageRetries) return REFS_NO_GOOD_COPY;
    }
}

// Brings the row holding c into the cache and gives its end in *rowEnd. With a parent, an
// uncovered c answers REFS_NOT_FOUND and *rowEnd is the end of the gap, so a caller can step over
// it.
api::status_t CmsAllocatorBase::LoadRegion(CmsTrCtx* tr, uint64_t c, uint64_t limit, uint64_t* rowEnd) {
    if (!m_cacheRows) return REFS_INVALID_PARAMETER;
    // A row loaded or a gap filled is found on the next pass; a third pass
    // means the rows disagree with themselves.
    for (int pass = 0; pass < 3; ++pass) {
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t cacheNext = kNone;
        // The cache is asked before the table because a dirty cached row is newer than the table's
        // copy.
        api::status_t st = m_cacheRows->Row(tr, c, &row, &bytes, &cacheNext);
        if (st == api::OK) {
            *rowEnd = row.first + row.clusters;
            return api::OK;
        }
        if (st != REFS_NOT_FOUND) return st;
        uint64_t tableNext = kNone;
        st = ReadTableRow(tr, c, &row, &bytes, &tableNext);
        if (st == api::OK) {
            if ((st = m_cacheRows->PutRow(tr, m_tableRows->Buffer(), bytes))) return st;
            continue;
        }
        if (st != REFS_NOT_FOUND) return st;
        // The gap ends at the nearest of the next cached row, the next table row and the limit.
        // For c 100, a table row at 160 and limit 120 it ends at 120. Taking at least c + 1 keeps
        // it from being empty when the limit is not past c.
        const uint64_t gapEnd = std::min({cacheNext, tableNext, std::max(limit, c + 1)});
        *rowEnd = gapEnd;
        // Clusters no row covers are the parent's.
        if (m_parent) return REFS_NOT_FOUND;
        if ((st = CreateGapRegions(tr, {c, gapEnd - c}))) return st;
    }
    return REFS_REGION_DAMAGED;
}

// With whole false, just the row or gap at range.start is loaded. Without a cache in use there is
// nothing to prepare.
api::status_t CmsAllocatorBase::LoadRange(CmsTrCtx* tr, const RefsRange& range, bool whole) {
    if (!CacheInUse()) return api::OK;
    // A range that would wrap is clamped to the top of the address space.
    const uint64_t end = range.start > UINT64_MAX - range.length ? UINT64_MAX : range.start + range.length;
    for (uint64_t c = range.start; c < end;) {
        uint64_t rowEnd = c + 1;
        const api::status_t st = LoadRegion(tr, c, end, &rowEnd);
        // Not found means the clusters belong to the parent; the walk goes on from the end of that
        // gap.
        if (st && st != REFS_NOT_FOUND) return st;
        // A row end that does not advance would loop forever.
        if (!whole || rowEnd <= c) break;
        c = rowEnd;
    }
    return api::OK;
}

// Rows are loaded before marking, as far as wholeRange asks. Success does not promise full
// coverage: the caller compares *marked with the length, as Free does, turning a short count into
// REFS_NOT_FOUND.
api::status_t CmsAllocatorBase::MarkRange(CmsTrCtx* tr, const RefsRange& range, bool allocate, bool wholeRange,
                                          uint64_t* marked) {
    *marked = 0;
    if (!m_tableRows) return REFS_INVALID_PARAMETER;
    if (api::status_t st = LoadRange(tr, range, wholeRange)) return st;
    return Rows().MarkRange(tr, range, allocate, wholeRange, NewStamp(), marked);
}

api::status_t CmsAllocatorBase::MarkRangeUsed(CmsTrCtx* tr, const RefsRange& range) {
    if (!m_tableRows) return REFS_INVALID_PARAMETER;
    if (api::status_t st = LoadRange(tr, range, true)) return st;
    return Rows().MarkRangeUsed(tr, range, NewStamp());
}

api::status_t CmsAllocatorBase::IsAllocated(CmsTrCtx* tr, const RefsRange& range, bool* used) {
    *used = false;
    if (!m_tableRows) return REFS_INVALID_PARAMETER;
    if (!range.length) return api::OK;
    if (api::status_t st = LoadRange(tr, range, true)) return st;
    // The excluded table is consulted only when the rows themselves report nothing used.
    if (api::status_t st = Rows().IsAllocated(tr, range, used); st || *used) return st;
    // Excluded clusters count as used where rows hold them.
    CmsRangeTable* excluded = m_volume->excluded;
    if (!excluded || !excluded->Count() || (tr->state & REFS_TR_NO_EXCLUDE)) return api::OK;
    const uint64_t end = range.start > UINT64_MAX - range.length ? UINT64_MAX : range.start + range.length;
    for (uint64_t c = range.start; c < end;) {
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = kNone;
        const api::status_t st = Rows().Row(tr, c, &row, &bytes, &next);
        if (st == REFS_NOT_FOUND) {
            if (next == kNone) break;
            // Gaps are stepped over, so excluded clusters outside the rows do not count. A next
            // row past the range ends the loop.
            c = next;
            continue;
        }
        if (st) return st;
        // Clips the test to the part of the row inside the range. For a range from 100 to 150 and
        // a row from 64 to 128, it checks 100 to 127 and goes on at 128.
        const uint64_t stop = std::min(end, row.first + row.clusters);
        if (excluded->Intersects(tr, {c, stop - c})) {
            *used = true;
            return api::OK;
        }
        c = stop;
    }
    return api::OK;
}

api::status_t CmsAllocatorBase::CreateRegion(CmsTrCtx* tr, const RefsRange& range, uint16_t rowFlags,
                                             uint32_t createFlags, const RefsRange* marked) {
    if (!m_tableRows) return REFS_INVALID_PARAMETER;
    // The last argument is the inverse of the no-undo flag, in step with the false that
    // CreateGapRegions passes beside that flag. Unlike the marking calls, nothing is loaded first.
    return Rows().CreateRegion(tr, range, rowFlags, createFlags, marked, NewStamp(),
                               !(createFlags & REFS_REGION_CREATE_NO_UNDO));
}

api::status_t CmsAllocatorBase::SplitRegion(CmsTrCtx* tr, const RefsRange& sub, bool lastBitmap) {
    if (!m_tableRows) return REFS_INVALID_PARAMETER;
    // Just the row at the start of sub is loaded, since whole is false.
    if (api::status_t st = LoadRange(tr, sub, false)) return st;
    return Rows().SplitRegion(tr, sub, lastBitmap);
}

// Lays pending extents over the row in one of three ways, the first non-null target winning:
// collect has them removed, overlap reports the first hit and stops, bitmap has its bits set or
// cleared.
api::status_t CmsAllocatorBase::ApplyPendingSets(CmsTrCtx* tr, const RefsRegionView& row, CmsRangeTable* collect,
                                                 bool* overlap, uint8_t* bitmap, bool apply, bool set) {
    if (!apply) return api::OK;
    // Each pending slot holds a pair of sets, index 0 for the global allocator and 1 for the
    // others.
    const uint32_t member = (m_kind & REFS_ALLOC_GLOBAL) ? 0 : 1;
    for (uint32_t i = 0; i < REFS_PENDING_SETS; ++i) {
        CmsExtentSet* pending = m_volume->pending[i][member];
        if (!pending) continue;
        RefsRange r{row.first, row.clusters}, ext{};
        CmsExtentCursor cursor{};
        while (pending->NextOverlap(&r, &ext, &cursor)) {
            if (collect) {
                if (api::status_t st = collect->RemoveRange(tr, ext)) return st;
            } else if (overlap) {
                *overlap = true;
                return api::OK;
            } else if (bitmap) {
                // Bit 0 is the row's first cluster: with row.first 4096, an extent of 8 at 4100
                // touches bits 4 to 11. The extent must lie inside the row, or the offset leaves
                // the bitmap.
                if (set) SetBits(bitmap, ext.start - row.first, ext.length);
                else ClearBits(bitmap, ext.start - row.first, ext.length);
            }
        }
    }
    return api::OK;
}

api::status_t CmsAllocatorBase::ApplyRangeTable(CmsTrCtx* tr, const RefsRegionView& row, CmsRangeTable* table,
                                                CmsRangeTable* collect, bool* overlap, uint8_t* bitmap) {
    if (!table || !table->Count()) return api::OK;
    const uint64_t end = row.first + row.clusters;
    for (uint64_t at = row.first; at < end;) {
        RefsRange part{};
        // On a miss, part.length is the length of the stretch to skip, and zero means nothing more
        // follows. On a hit it is the length of the matching piece.
        if (!table->Find(tr, {at, end - at}, &part, REFS_FIND_PART)) {
            if (!part.length) break;
            at += part.length;
            continue;
        }
        // part.start is the row's value; the clusters are [at, at + length).
        const uint64_t n = part.length;
        if (!n) break;
        if (collect) {
            if (api::status_t st = collect->RemoveRange(tr, {at, n})) return st;
        } else if (overlap) {
            *overlap = true;
            return api::OK;
        } else if (bitmap) {
            SetBits(bitmap, at - row.first, n);
        }
        at += n;
    }
    return api::OK;
}

// Pending sets come before the excluded table. The second step is skipped in pending-only mode or
// once an overlap is known, as the answer can no longer change. For a bitmap, both steps set bits.
api::status_t CmsAllocatorBase::TakeRange(CmsTrCtx* tr, const RefsRegionView& row, CmsRangeTable* collect,
                                          bool applyPending, uint32_t mode, bool* overlap, uint8_t* bitmap) {
    if (api::status_t st = ApplyPendingSets(tr, row, collect, overlap, bitmap, applyPending, true)) return st;
    if (mode == REFS_TAKE_PENDING_ONLY || (overlap && *overlap)) return api::OK;
    return ApplyRangeTable(tr, row, m_volume->excluded, collect, overlap, bitmap);
}

} // namespace VORN
