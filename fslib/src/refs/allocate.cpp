// Handing out clusters from the child and physical allocators: the reserve
// list filled ahead of later calls, the search over region rows, growth
// from the parent, and giving listed clusters back.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/bitfuncs.h"
#include "fslib/refsallocator.h"
#include "fslib/refscontainer.h"
#include "fslib/refsstatus.h"
#include "allocundo.h"

namespace VORN {

namespace {

using namespace allocundo;

// Allocation record state bits kept.
constexpr uint32_t kRecordFromReserve = 0x800000;
constexpr uint32_t kRecordOddRun = 0x1000000;
constexpr uint32_t kRecordCallerHint = 0x2000;

void PutReserve(uint8_t* d, const RefsRange* entries, uint32_t count, uint64_t total, uint64_t consumed) {
    for (uint32_t i = 0; i < REFS_RESERVE_ENTRIES; ++i) {
        api::PutLe64(d + 16 * i, i < count ? entries[i].start : 0);
        api::PutLe64(d + 16 * i + 8, i < count ? entries[i].length : 0);
    }
    api::PutLe32(d + 16 * REFS_RESERVE_ENTRIES, count);
    api::PutLe64(d + 16 * REFS_RESERVE_ENTRIES + 4, total);
    api::PutLe64(d + 16 * REFS_RESERVE_ENTRIES + 12, consumed);
}

} // namespace

void CmsAllocatorBase::SaveReserve(ReserveState* s) const {
    std::copy(m_reserve, m_reserve + REFS_RESERVE_ENTRIES, s->entries);
    s->count = m_reserveCount;
    s->total = m_reserveTotal;
    s->consumed = m_reserveConsumed;
}

void CmsAllocatorBase::RestoreReserve(const ReserveState& s) {
    std::copy(s.entries, s.entries + REFS_RESERVE_ENTRIES, m_reserve);
    m_reserveCount = s.count;
    m_reserveTotal = s.total;
    m_reserveConsumed = s.consumed;
}

api::status_t CmsAllocatorBase::RollbackUndo(CmsTrCtx*, CmsUndoRecord* r) {
    if (r->type != kType || r->length < kBytes) return api::OK;
    const uint8_t* d = r->data + kReserve;
    ReserveState s{};
    s.count = std::min(api::GetLe32(d + 16 * REFS_RESERVE_ENTRIES), REFS_RESERVE_ENTRIES);
    for (uint32_t i = 0; i < s.count; ++i) s.entries[i] = {api::GetLe64(d + 16 * i), api::GetLe64(d + 16 * i + 8)};
    s.total = api::GetLe64(d + 16 * REFS_RESERVE_ENTRIES + 4);
    s.consumed = api::GetLe64(d + 16 * REFS_RESERVE_ENTRIES + 12);
    RestoreReserve(s);
    return api::OK;
}

uint8_t* CmsAllocatorBase::RunBuffer(uint32_t bytes) {
    if (bytes > m_runBitsBytes) {
        auto* p = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
        if (!p) return nullptr;
        if (m_runBits) m_memMgr->Free(m_runBits);
        m_runBits = p;
        m_runBitsBytes = bytes;
    }
    return m_runBits;
}

uint64_t CmsAllocatorBase::FillFromReserve(RefsRange result[REFS_ALLOC_EXTENTS], uint64_t count) const {
    uint64_t skip = m_reserveConsumed, given = 0;
    uint32_t out = 0;
    for (uint32_t i = 0; i < m_reserveCount && out < REFS_ALLOC_EXTENTS && given < count; ++i) {
        const RefsRange& e = m_reserve[i];
        if (skip >= e.length) {
            skip -= e.length;
            continue;
        }
        const uint64_t n = std::min(e.length - skip, count - given);
        result[out++] = {e.start + skip, n};
        given += n;
        skip = 0;
    }
    return given;
}

api::status_t CmsAllocatorBase::TakeFromRegion(CmsTrCtx* tr, uint64_t c, bool callerHint, uint64_t* wanted,
                                               bool* oddRun, uint64_t* next, bool* full) {
    uint64_t rowEnd = c + 1;
    api::status_t st = LoadRegion(tr, c, AddressLimit(), &rowEnd);
    if (st == REFS_NOT_FOUND) {   // the parent's clusters
        *next = rowEnd;
        return api::OK;
    }
    if (st) return st;
    RefsRegionView row;
    uint32_t bytes = 0;
    uint64_t after = UINT64_MAX;
    if ((st = m_cacheRows->Row(tr, c, &row, &bytes, &after))) return st;
    *next = row.first + row.clusters;
    // Rows without bitmap are carved by the global allocator only.
    if (!row.bitmap || !row.free || (row.flags & REFS_REGION_EXCLUDED)) return api::OK;
    if (!RunBuffer(row.bitmapBytes)) return api::ERR_NOMEMORY;
    std::memcpy(m_runBits, row.bitmap, row.bitmapBytes);
    // Clusters pending release or excluded count as used for the search.
    if ((st = TakeRange(tr, row, nullptr, true, 0, nullptr, m_runBits))) return st;
    const uint32_t n = static_cast<uint32_t>(row.clusters);
    uint32_t from = c > row.first ? static_cast<uint32_t>(c - row.first) : 0;
    const uint64_t g = std::max<uint32_t>(m_granularity, 1);
    while (*wanted) {
        if (m_reserveCount >= REFS_RESERVE_ENTRIES) {
            *full = true;
            return api::OK;
        }
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(*wanted, n));
        uint32_t at = 0;
        uint32_t len = from < n ? FindClearRun(m_runBits, n, from, want, &at) : 0;
        if (!len && from) len = FindClearRun(m_runBits, n, 0, want, &at);
        if (!len) break;
        const RefsRange run{row.first + at, len};
        uint64_t marked = 0;
        if ((st = MarkRange(tr, run, true, false, &marked))) return st;
        if (!callerHint && at + len < n) m_nextHint = run.start + run.length;
        if (len % g) *oddRun = true;
        *wanted -= len;
        m_reserve[m_reserveCount++] = run;
        m_reserveTotal += len;
        if (m_reserveCount + g > REFS_RESERVE_ENTRIES) *wanted %= g;
        SetBits(m_runBits, at, len);
        from = at + len;
    }
    return api::OK;
}

api::status_t CmsAllocatorBase::Search(CmsTrCtx* tr, uint64_t hint, bool callerHint, uint64_t* wanted, bool* oddRun) {
    const uint64_t limit = AddressLimit();
    const uint64_t start = hint < limit ? hint : 0;
    // From the hint to the end, then from 0 up to the hint.
    for (int pass = 0; pass < 2; ++pass) {
        const uint64_t stop = pass ? start : limit;
        for (uint64_t c = pass ? 0 : start; c < stop;) {
            uint64_t next = c + 1;
            bool full = false;
            if (api::status_t st = TakeFromRegion(tr, c, callerHint, wanted, oddRun, &next, &full)) return st;
            if (!*wanted || full) return api::OK;
            c = std::max(next, c + 1);
        }
        if (!start) break;
    }
    if (m_reserveCount) {
        *wanted %= std::max<uint32_t>(m_granularity, 1);
        if (!*wanted) return api::OK;
    }
    return REFS_DISK_FULL;
}

api::status_t CmsAllocatorBase::AdoptRange(CmsTrCtx* tr, const RefsRange& range) {
    if (!CacheInUse() || !range.length || range.start > UINT64_MAX - range.length) return REFS_INVALID_PARAMETER;
    const uint64_t end = range.start + range.length;
    for (uint64_t c = range.start; c < end;) {
        // The adopted run gets a row of its own: the rows around it stay
        // wholly what they were, used and uncounted.
        uint64_t rowEnd = 0;
        if (api::status_t st = LoadRegion(tr, c, end, &rowEnd)) return st;
        RefsRegionView whole;
        uint32_t wholeBytes = 0;
        uint64_t wholeNext = 0;
        if (api::status_t st = m_cacheRows->Row(tr, c, &whole, &wholeBytes, &wholeNext)) return st;
        const uint64_t subEnd = std::min(end, whole.first + whole.clusters);
        if (subEnd <= c) return REFS_REGION_DAMAGED;
        if (api::status_t st = m_cacheRows->SplitRegion(tr, {c, subEnd - c}, false)) return st;
        RefsRange taken{};
        if (api::status_t st = EnsureCachedRegion(tr, {c, end - c}, &taken)) return st;
        const uint64_t pieceEnd = std::min(end, taken.start + taken.length);
        if (pieceEnd <= c) return REFS_REGION_DAMAGED;
        // Every cluster of it must have been used: a free one was this
        // allocator's already and would be counted twice.
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = 0;
        if (api::status_t st = m_cacheRows->Row(tr, c, &row, &bytes, &next)) return st;
        if (!row.bitmap || !AreBitsSet(row.bitmap, c - row.first, pieceEnd - c)) return REFS_REGION_DAMAGED;
        uint64_t marked = 0;
        if (api::status_t st = m_cacheRows->MarkRange(tr, {c, pieceEnd - c}, false, true, NewStamp(), &marked))
            return st;
        c = pieceEnd;
    }
    return m_cacheRows->AddToTotal(tr, range.length);
}

namespace {

// Runs that split, in order, into nodes of g clusters each within at most
// three runs: what a node host takes.
bool FormsWholeNodes(const RefsRange got[REFS_ALLOC_EXTENTS], uint64_t g) {
    uint64_t inNode = 0;
    uint32_t runs = 0;
    for (uint32_t i = 0; i < REFS_ALLOC_EXTENTS && got[i].length; ++i)
        for (uint64_t left = got[i].length; left;) {
            if (++runs > 3) return false;
            const uint64_t piece = std::min(left, g - inNode);
            left -= piece;
            inNode += piece;
            if (inNode == g) inNode = runs = 0;
        }
    return inNode == 0 && got[0].length;
}

} // namespace

api::status_t CmsAllocatorBase::Grow(CmsTrCtx* tr, uint64_t wanted, uint64_t needed, uint32_t requestFlags,
                                     uint32_t tier, uint64_t contextValue, uint64_t* first) {
    const uint64_t g = std::max<uint32_t>(m_granularity, 1);
    uint64_t n = std::max({wanted, m_header.Total() / 100, uint64_t{1}, g});
    n = (n + g - 1) / g * g;
    RefsRange got[REFS_ALLOC_EXTENTS] = {};
    CmsAllocatorBase* const source = m_parent ? m_parent : m_growFrom;
    // Inside the source's own work (its search, mapping or flush) its
    // cached rows are half written: a nested call could hand out what the
    // outer one holds, so the growth waits for a later call.
    const uint32_t slot = source->KindSlot();
    if (m_growing || (tr->currentAllocator[slot] == source && tr->allocatorNesting[slot])) return REFS_DISK_FULL;
    // A band's growth places the volume's own metadata: no free-space
    // check stands between it and the clusters.
    const uint32_t state = tr->state;
    if (!m_parent) tr->state |= REFS_TR_INTERNAL;
    m_growing = true;
    // A band places whole nodes (a node takes at most three runs): it grows
    // by unbroken runs, or scattered free space would hand it single
    // clusters no node fits in. Without a run of n, one of what the request
    // needs; without that, pieces that still make whole nodes.
    const uint32_t flags = (requestFlags & REFS_ALLOC_CLASS1) | (m_parent ? 0 : REFS_ALLOC_CONTIGUOUS);
    const uint64_t least = (std::max(needed, uint64_t{1}) + g - 1) / g * g;
    api::status_t taken = source->Allocate(tr, got, {0, n}, contextValue, flags, tier);
    if (taken == REFS_DISK_FULL && !m_parent && least < n)
        taken = source->Allocate(tr, got, {0, least}, contextValue, flags, tier);
    if (taken == REFS_DISK_FULL && !m_parent && !(tr->state & REFS_TR_NO_UNDO)) {
        CmsUndoRecord* mark = tr->UndoHead();
        taken = source->Allocate(tr, got, {0, least}, contextValue, flags & ~REFS_ALLOC_CONTIGUOUS, tier);
        if (!taken && !FormsWholeNodes(got, g)) {
            (void)tr->Rollback(mark);
            for (RefsRange& e : got) e = {0, 0};
            taken = REFS_DISK_FULL;
        }
    }
    m_growing = false;
    tr->state = (tr->state & ~REFS_TR_INTERNAL) | (state & REFS_TR_INTERNAL);
    if (taken) return taken;
    *first = UINT64_MAX;
    // Bitmap rows of at most one group each.
    const uint64_t most = std::min<uint64_t>(m_group, REFS_REGION_MAX_BITMAP_CLUSTERS);
    for (const RefsRange& e : got) {
        for (uint64_t at = e.start; at < e.start + e.length;) {
            if (m_parent) {
                const uint64_t len = std::min(most - at % most, e.start + e.length - at);
                if (api::status_t st = CreateRegion(tr, {at, len}, REFS_REGION_BITMAP, 0, nullptr)) return st;
                *first = std::min(*first, at);
                at += len;
                continue;
            }
            // The source hands out container addresses; this allocator's
            // rows are in disk clusters, and rows already stand for them.
            RefsRange disk{at, e.start + e.length - at};
            if (CmsContainerTable* containers = m_volume->containers) {
                if (api::status_t st = containers->GetRangeRecord(tr, {at, e.start + e.length - at}, &disk))
                    return st;
                disk.length = std::min(disk.length, e.start + e.length - at);
                if (!disk.length) return REFS_DISK_CORRUPT;
            }
            for (uint64_t d = disk.start; d < disk.start + disk.length;) {
                const uint64_t len = std::min(most - d % most, disk.start + disk.length - d);
                if (api::status_t st = AdoptRange(tr, {d, len})) return st;
                *first = std::min(*first, d);
                d += len;
            }
            at += disk.length;
        }
    }
    return *first == UINT64_MAX ? REFS_DISK_FULL : api::OK;
}

api::status_t CmsAllocatorBase::Allocate(CmsTrCtx* tr, RefsRange result[REFS_ALLOC_EXTENTS],
                                         const RefsAllocRequest& request, uint64_t contextValue, uint32_t requestFlags,
                                         uint32_t tier) {
    for (uint32_t i = 0; i < REFS_ALLOC_EXTENTS; ++i) result[i] = {0, 0};
    if (!request.count || (m_kind & REFS_ALLOC_GLOBAL) || !m_tableRows) return REFS_INVALID_PARAMETER;
    CmsUndoRecord* undo =
        (tr->state & REFS_TR_NO_UNDO) ? REFS_UNDO_DUMMY : tr->NewUndoRecord(this, kType, kBytes, 0);
    if (!undo) return api::ERR_NOMEMORY;
    CmsTrCtx::AllocationRecord* record = tr->TakeAllocationRecord();
    api::status_t st = record ? Enter(tr) : api::status_t(api::ERR_NOMEMORY);
    if (st) {
        if (undo != REFS_UNDO_DUMMY) tr->MemoryManager()->Free(undo);
        if (record) tr->FreeAllocationRecord(record);
        return st;
    }
    record->reservation = request.count;
    ReserveState before;
    SaveReserve(&before);
    CmsUndoRecord* mark = tr->UndoHead();
    bool owns = false, oddRun = false;
    // A search from the hint that fills the list anew; `ahead` lists more
    // than asked for later calls.
    auto search = [&](bool ahead) -> api::status_t {
        if (!owns && !CacheInUse()) {
            owns = true;
            SetCacheInUse(true);
        }
        oddRun = false;
        const bool callerHint = request.hint != 0;
        if (callerHint) record->state |= kRecordCallerHint;
        record->hint = callerHint ? request.hint : m_nextHint;
        // Ahead of later calls when this call owns the cache: up to 255
        // clusters in whole units, never less than asked.
        uint64_t wanted = request.count;
        const uint64_t g = std::max<uint32_t>(m_granularity, 1);
        if (ahead && owns && request.count < m_header.Free() && !(tr->state & REFS_TR_NO_PREALLOC))
            wanted = std::max(wanted, std::min(m_header.Free(), REFS_PREALLOC_CLUSTERS) / g * g);
        // What the list holds and was not handed out goes back before the
        // list is emptied (emptying alone would lose it); this call's own
        // undo record restores the list on rollback.
        api::status_t found = GiveBackReserve(tr);
        if (!found) found = Search(tr, record->hint, callerHint, &wanted, &oddRun);
        const bool grows = m_parent ? (tr->state & REFS_TR_INTERNAL) != 0 : m_growFrom != nullptr;
        if (found == REFS_DISK_FULL && grows &&
            !(!(requestFlags & REFS_ALLOC_NO_TIER_FALLBACK) && tier && m_volume->tiers > 1)) {
            // The search goes on in the new rows: success is built only from
            // runs it marked.
            uint64_t first = 0;
            found = Grow(tr, wanted, request.count, requestFlags, tier, contextValue, &first);
            if (!found) found = Search(tr, first, true, &wanted, &oddRun);
        }
        if (!found && oddRun && m_reserveCount > 1) {
            record->state |= kRecordOddRun;
            std::stable_partition(m_reserve, m_reserve + m_reserveCount,
                                  [g](const RefsRange& e) { return e.start % g == 0; });
        }
        return found;
    };
    const bool served = m_reserveTotal >= m_reserveConsumed && request.count <= m_reserveTotal - m_reserveConsumed;
    if (served)
        record->state |= kRecordFromReserve;
    else
        st = search(true);
    uint64_t given = 0;
    if (!st) {
        given = FillFromReserve(result, request.count);
        if (given < request.count) {
            // The list holds too little, or in more pieces than four extents
            // carry: one fresh search for just this request, then disk full
            // (the caller asked for all of it, never for part).
            for (uint32_t i = 0; i < REFS_ALLOC_EXTENTS; ++i) result[i] = {0, 0};
            record->state &= ~kRecordFromReserve;
            st = search(false);
            if (!st) given = FillFromReserve(result, request.count);
            if (!st && given < request.count) st = REFS_DISK_FULL;
        }
        // Only what was given counts as consumed: clusters the four extents
        // could not carry stay listed for later calls or the return.
        if (!st) m_reserveConsumed += given;
    }
    if (owns) {
        if (!st) st = Flush(tr);
        DropCache(tr);
        SetCacheInUse(false);
    }
    if (st) {
        (void)tr->Rollback(mark);
        RestoreReserve(before);
        for (uint32_t i = 0; i < REFS_ALLOC_EXTENTS; ++i) result[i] = {0, 0};
        if (undo != REFS_UNDO_DUMMY) tr->MemoryManager()->Free(undo);
    } else if (undo != REFS_UNDO_DUMMY) {
        PutAllocation(undo->data, result, requestFlags, false, requestFlags & REFS_ALLOC_COUNT_ONLY, contextValue, this,
                      given, 0);
        PutReserve(undo->data + kReserve, before.entries, before.count, before.total, before.consumed);
        tr->PushUndoRecord(undo, nullptr, nullptr);
    }
    Leave(tr);
    tr->FreeAllocationRecord(record);
    return st;
}

api::status_t CmsAllocatorBase::GiveBackReserve(CmsTrCtx* tr) {
    api::status_t st = api::OK;
    uint64_t skip = m_reserveConsumed;
    for (uint32_t i = 0; i < m_reserveCount && !st; ++i) {
        const RefsRange& e = m_reserve[i];
        if (skip >= e.length) {
            skip -= e.length;
            continue;
        }
        uint64_t marked = 0;
        st = MarkRange(tr, {e.start + skip, e.length - skip}, false, false, &marked);
        skip = 0;
    }
    if (!st) {
        m_reserveCount = 0;
        m_reserveTotal = m_reserveConsumed = 0;
    }
    return st;
}

api::status_t CmsAllocatorBase::ReturnReserve(CmsTrCtx* tr) {
    if (!m_reserveCount) return api::OK;
    if (api::status_t st = Enter(tr)) return st;
    ReserveState before;
    SaveReserve(&before);
    CmsUndoRecord* mark = tr->UndoHead();
    api::status_t st = GiveBackReserve(tr);
    // A rollback of the return brings the list back with the marks.
    CmsUndoRecord* undo = REFS_UNDO_DUMMY;
    if (!st && !(tr->state & REFS_TR_NO_UNDO) && !(undo = tr->NewUndoRecord(this, kType, kBytes, 0)))
        st = api::ERR_NOMEMORY;
    if (st) {
        (void)tr->Rollback(mark);
        RestoreReserve(before);
    } else if (undo != REFS_UNDO_DUMMY) {
        PutReserve(undo->data + kReserve, before.entries, before.count, before.total, before.consumed);
        tr->PushUndoRecord(undo, nullptr, nullptr);
    }
    Leave(tr);
    return st;
}

} // namespace VORN
