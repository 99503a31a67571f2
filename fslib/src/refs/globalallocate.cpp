// The global allocator's allocation: a best fit proposed by the tier maps,
// then the region rows from the hint (cached rows first, then the table's),
// runs taken from bitmap rows or carved out of rows without bitmap, four
// extents at most; count-only reservations; disk full after one full scan.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/bitfuncs.h"
#include "fslib/refscontainer.h"
#include "fslib/refsglobal.h"
#include "allocundo.h"

namespace VORN {

using namespace allocundo;

namespace {

constexpr uint64_t kNone = UINT64_MAX;
// Accounting flags of the undo data.
constexpr uint32_t kTookReservation = 0x400, kAddedReservation = 0x800;
// The global record keeps what it took from the reservation total (which
// never goes below 0) where the others keep their reserve list.
constexpr uint32_t kTaken = kReserve, kObjectCharged = kReserve + 8, kCompanionCharged = kReserve + 16,
                   kPoolTaken = kReserve + 24, kShortfall = kReserve + 32, kGlobalBytes = kReserve + 40;
// Allocation record state: the band search started over from cluster 0.
constexpr uint32_t kWrapArmed = 0x20000;

} // namespace

api::status_t CmsGlobalAllocator::BitmapRun(CmsTrCtx* tr, const RefsRegionView& row, uint64_t c, uint64_t want,
                                            bool contiguous, RefsRange* run, bool* found) {
    uint8_t* bits = RunBuffer(row.bitmapBytes);
    if (!bits) return api::ERR_NOMEMORY;
    std::memcpy(bits, row.bitmap, row.bitmapBytes);
    // Clusters pending release or excluded count as used.
    if (api::status_t st = TakeRange(tr, row, nullptr, true, 0, nullptr, bits)) return st;
    const uint32_t n = static_cast<uint32_t>(row.clusters), w = static_cast<uint32_t>(std::min<uint64_t>(want, n));
    const uint32_t hintAt = static_cast<uint32_t>(c - row.first);
    // From the hint, then once more from the row's start.
    for (uint32_t from : {hintAt, 0u}) {
        while (from < n) {
            uint32_t at = 0;
            const uint32_t len = FindClearRun(bits, n, from, w, &at);
            if (!len) break;
            if (!contiguous || len >= want) {
                *run = {row.first + at, len};
                *found = true;
                return api::OK;
            }
            from = at + len;
        }
        if (!hintAt) break;
    }
    return api::OK;
}

api::status_t CmsGlobalAllocator::PlainRun(CmsTrCtx* tr, const RefsRegionView& row, uint64_t c, uint64_t want,
                                           bool contiguous, CmsRangeTable* avail, RefsRange* run, bool* found) {
    // The row's clusters less those pending release and those excluded.
    avail->Clear();
    if (api::status_t st = avail->AddRun(tr, {row.first, row.clusters})) return st;
    if (api::status_t st = TakeRange(tr, row, avail, true, 0, nullptr, nullptr)) return st;
    RefsRangeRow r{};
    CmsTablePosition pos{};
    // The part holding the hint or the next one after it.
    for (bool more = avail->FirstRow(&r, &pos); more; more = avail->NextRow(&r, &pos)) {
        const uint64_t end = r.start + r.length;
        if (end <= c) continue;
        const uint64_t s = std::max(r.start, c);
        if (contiguous && end - s < want) continue;
        *run = {s, std::min(end - s, want)};
        *found = true;
        return api::OK;
    }
    return api::OK;
}

api::status_t CmsGlobalAllocator::FindRun(CmsTrCtx* tr, CmsTrCtx::AllocationRecord* record, uint64_t hint,
                                          uint64_t want, bool contiguous, CmsRangeTable* avail,
                                          const CmsStrategyKey& key, RefsRange* run) {
    const uint64_t clusters = Volume()->clusters;
    // Band after band the strategy allows (without one, the whole volume):
    // each from the position to its end, then from its start. Past the
    // volume's end the bands start over from cluster 0, and the first band
    // reaching the wrap limit (where the search began) was seen already.
    record->state &= ~kWrapArmed;
    uint64_t position = hint, prevLo = 0;
    for (bool first = true;; first = false) {
        uint64_t lo = 0, hi = clusters;
        if (m_strategy) {
            RefsRange allowed{0, clusters};
            m_strategy->Advance(tr, &position, &allowed, key, 0);
            lo = std::min(allowed.start, clusters);
            hi = lo + std::min(allowed.length, clusters - lo);
        }
        if (first) {
            record->wrapLimit = lo;
        } else {
            // A band not after the last one: the bands started over.
            if (lo <= prevLo) {
                if (record->state & kWrapArmed) break;
                record->state |= kWrapArmed;
            }
            if ((record->state & kWrapArmed) && lo >= record->wrapLimit) break;
        }
        const uint64_t start = position >= lo && position < hi ? position : lo;
        for (int pass = 0; pass < 2; ++pass) {
            const uint64_t stop = pass ? start : hi;
            for (uint64_t c = pass ? lo : start; c < stop;) {
                RefsRegionView row;
                uint32_t bytes = 0;
                uint64_t next = kNone;
                api::status_t st = CacheRows()->Row(tr, c, &row, &bytes, &next);
                if (st == REFS_NOT_FOUND) {
                    uint64_t tableNext = kNone;
                    st = ReadTableRow(tr, c, &row, &bytes, &tableNext);
                    if (st == REFS_NOT_FOUND) {   // no row: used
                        c = std::min(next, tableNext);
                        continue;
                    }
                    // The row read joins the cache as stored; the search below
                    // lays the pending sets over its own copy of the bitmap.
                    if (!st) st = CacheRows()->PutRow(tr, TableRows()->Buffer(), bytes);
                    if (!st) st = CacheRows()->Row(tr, c, &row, &bytes, &next);
                }
                if (st) return st;
                if (RefsRegionFreeClusters(row) && !(row.flags & REFS_REGION_EXCLUDED)) {
                    bool found = false;
                    st = row.bitmap ? BitmapRun(tr, row, c, want, contiguous, run, &found)
                                    : PlainRun(tr, row, c, want, contiguous, avail, run, &found);
                    if (st) return st;
                    // A row may reach beyond the band: only its part inside counts.
                    const uint64_t s = std::max(run->start, lo), e = std::min(run->start + run->length, hi);
                    if (found && s < e && (!contiguous || e - s >= want)) {
                        *run = {s, e - s};
                        return api::OK;
                    }
                }
                c = row.first + row.clusters;
            }
            if (start == lo) break;
        }
        prevLo = lo;
        position = hi;
    }
    return REFS_DISK_FULL;
}

api::status_t CmsGlobalAllocator::Allocate(CmsTrCtx* tr, RefsRange result[REFS_ALLOC_EXTENTS],
                                           const RefsAllocRequest& request, uint64_t contextValue,
                                           uint32_t requestFlags, uint32_t tier) {
    uint64_t hint = request.hint;
    return Allocate(tr, result, request, contextValue, requestFlags, tier, request.hint ? &hint : nullptr);
}

api::status_t CmsGlobalAllocator::Allocate(CmsTrCtx* tr, RefsRange result[REFS_ALLOC_EXTENTS],
                                           const RefsAllocRequest& request, uint64_t contextValue,
                                           uint32_t requestFlags, uint32_t tier, uint64_t* callerHint) {
    for (uint32_t i = 0; i < REFS_ALLOC_EXTENTS; ++i) result[i] = {0, 0};
    if (!TableRows() || !request.count) return REFS_INVALID_PARAMETER;
    const bool countOnly = requestFlags & REFS_ALLOC_COUNT_ONLY;
    uint64_t count = countOnly ? std::min(request.count, REFS_COUNT_ONLY_MAX) : request.count;
    CmsUndoRecord* undo =
        (tr->state & REFS_TR_NO_UNDO) ? REFS_UNDO_DUMMY : tr->NewUndoRecord(this, kType, kGlobalBytes, 0);
    if (!undo) return api::ERR_NOMEMORY;
    CmsTrCtx::AllocationRecord* record = tr->TakeAllocationRecord();
    api::status_t st = record ? Enter(tr) : api::status_t(api::ERR_NOMEMORY);
    if (st) {
        if (undo != REFS_UNDO_DUMMY) tr->MemoryManager()->Free(undo);
        if (record) tr->FreeAllocationRecord(record);
        return st;
    }
    Grant grant;
    if ((st = TakeGrant(tr, &count, requestFlags, &grant))) {
        if (undo != REFS_UNDO_DUMMY) tr->MemoryManager()->Free(undo);
        Leave(tr);
        tr->FreeAllocationRecord(record);
        return st;
    }
    const bool class1 = requestFlags & REFS_ALLOC_CLASS1;
    const uint32_t firstBandClass = class1 ? 1 : 2;
    const bool owns = !CacheInUse();
    if (owns) SetCacheInUse(true);
    CmsUndoRecord* mark = tr->UndoHead();
    uint64_t given = 0;
    if (countOnly) {
        // Nothing is searched: the clusters are only counted.
        result[0] = {0, count};
        given = count;
    } else {
        uint32_t bandClass = firstBandClass;
        CmsStrategyKey key{bandClass, tier};
        uint64_t hint = callerHint ? *callerHint : m_strategy ? m_strategy->GetHint(key) : m_hints[bandClass];
        const uint64_t g = std::max<uint32_t>(Granularity(), 1);
        CmsTierRangeMapSet* maps = Volume()->tierMaps;
        // The free parts of a row without bitmap, reused row after row.
        CmsRangeTable avail(GetMemoryManager(), CmsRangeTable::kLinear);
        uint64_t remaining = count;
        for (uint32_t i = 0; i < REFS_ALLOC_EXTENTS && remaining;) {
            // The tier maps' best fit, taken out of the maps at once.
            RefsRange candidate{0, 0};
            for (uint32_t m = 0; maps && tier != REFS_TIER_UNMAPPED && m < maps->Count(); ++m) {
                const RefsTierDescriptor& d = maps->Descriptor(m);
                if ((d.bandClass && d.bandClass != bandClass) || (d.tier && d.tier != tier)) continue;
                RefsRange fit{};
                if (!maps->Map(m)->Lookup(tr, hint, remaining, &fit)) continue;
                candidate = {fit.start, std::min(fit.length, remaining)};
                hint = fit.start;
                maps->OnAllocate(tr, candidate);
                break;
            }
            RefsRange run{};
            // FindRun steps through every band of the class (the whole
            // volume without strategy): once it finds nothing, no other
            // start can either.
            st = FindRun(tr, record, hint, remaining, requestFlags & REFS_ALLOC_CONTIGUOUS, &avail, key, &run);
            if (st == REFS_DISK_FULL && m_strategy && bandClass != REFS_CLASS_ANY) {
                // The bands of the class are full: they only steer metadata
                // and data apart, so the rest of the request may go anywhere
                // free on the volume (class 0, from the same hint).
                key.allocationClass = bandClass = REFS_CLASS_ANY;
                st = FindRun(tr, record, hint, remaining, requestFlags & REFS_ALLOC_CONTIGUOUS, &avail, key, &run);
            }
            if (st) break;
            run.length = std::min(run.length, remaining);
            // Marked before it is mapped: mapping can insert container rows
            // whose nodes come from a band that grows by asking this
            // allocator again, and that call must not find the run free.
            if (CmsContainerTable* containers = Volume()->containers; containers && containers->ContainerClusters()) {
                const uint64_t size = containers->ContainerClusters();
                run.length = std::min(run.length, size - run.start % size);
            }
            uint64_t marked = 0;
            if ((st = MarkRange(tr, run, true, false, &marked))) break;
            const uint64_t whole = run.length;
            RefsRange mapped{};
            if ((st = MapRun(tr, &run, requestFlags, &mapped))) break;
            if (run.length < whole &&
                (st = MarkRange(tr, {run.start + run.length, whole - run.length}, false, false, &marked)))
                break;
            if (maps) {
                const bool hit = candidate.length && run.start >= candidate.start &&
                                 run.start + run.length <= candidate.start + candidate.length;
                ++(hit ? maps->candidateHits : maps->candidateMisses);
                maps->OnAllocate(tr, run);
            }
            result[i++] = mapped;
            given += run.length;
            remaining -= run.length;
            if (class1 && g > 1) remaining %= g;
            hint = run.start + run.length;
            if (callerHint)
                *callerHint = hint;
            else if (m_strategy)
                m_strategy->SetHint(hint, key);
        }
        // A strategy keeps its own hints.
        if (!st && !callerHint && !m_strategy) m_hints[firstBandClass] = hint;
    }
    if (owns) {
        if (!st) st = Flush(tr);
        // Rows still dirty after a sound flush stay for the next one.
        bool dirty = false;
        if (st || (!HasDirtyRows(tr, &dirty) && !dirty)) DropCache(tr);
        SetCacheInUse(false);
    }
    uint64_t taken = 0;
    uint32_t accounting = 0;
    if (!st) {
        RefsAllocHeader& h = Header();
        if (class1 && !countOnly) h.SetFlag4(h.Flag4() + given);
        if (countOnly) {
            h.SetCountOnly(h.CountOnly() + given);
            accounting = kAddedReservation;
        } else if (requestFlags & REFS_ALLOC_FORCE_CHECK) {
            // The check pre-counted the grant by lowering the reservation
            // total; settle it first so the total is spent once, not twice.
            if (grant.checked) Volume()->space->Account(&grant.record);
            taken = std::min(given, h.CountOnly());
            h.SetCountOnly(h.CountOnly() - taken);
            accounting = kTookReservation;
        }
    }
    if (st) {
        (void)tr->Rollback(mark);
        for (uint32_t i = 0; i < REFS_ALLOC_EXTENTS; ++i) result[i] = {0, 0};
    }
    GrantSpent spent;
    SettleGrant(tr, !st, given, &grant, &accounting, &spent);
    if (st) {
        if (undo != REFS_UNDO_DUMMY) tr->MemoryManager()->Free(undo);
    } else if (undo != REFS_UNDO_DUMMY) {
        PutAllocation(undo->data, result, requestFlags, class1 && !countOnly, countOnly, contextValue, this, given,
                      accounting);
        api::PutLe64(undo->data + kTaken, taken);
        api::PutLe64(undo->data + kObjectCharged, spent.reserve[0]);
        api::PutLe64(undo->data + kCompanionCharged, spent.reserve[1]);
        api::PutLe64(undo->data + kPoolTaken, spent.pool);
        api::PutLe64(undo->data + kShortfall, spent.shortfall);
        tr->PushUndoRecord(undo, nullptr, nullptr);
    }
    Leave(tr);
    tr->FreeAllocationRecord(record);
    return st;
}

api::status_t CmsGlobalAllocator::RollbackUndo(CmsTrCtx*, CmsUndoRecord* r) {
    // The rows come back through their own records; the header's totals here.
    if (r->type != kType || r->length < kGlobalBytes) return api::OK;
    RefsAllocHeader& h = Header();
    const uint64_t given = api::GetLe64(r->data + kHanded);
    const uint32_t accounting = api::GetLe32(r->data + kAccounting);
    if (r->data[kFlags + 2]) h.SetFlag4(h.Flag4() - std::min(h.Flag4(), given));
    if (accounting & kAddedReservation) h.SetCountOnly(h.CountOnly() - std::min(h.CountOnly(), given));
    if (accounting & kTookReservation) h.SetCountOnly(h.CountOnly() + api::GetLe64(r->data + kTaken));
    // The reserved pools get back what they gave.
    if (CmsSpaceAccount* space = Volume()->space) {
        if (accounting & REFS_ACCOUNT_ADD_OBJECT_RESERVE) space->objectReserve += api::GetLe64(r->data + kObjectCharged);
        if (accounting & REFS_ACCOUNT_ADD_COMPANION_RESERVE)
            space->companionReserve += api::GetLe64(r->data + kCompanionCharged);
        // The free-space pool gets back what the allocation took from it.
        const uint64_t pool = api::GetLe64(r->data + kPoolTaken);
        space->surplus += pool + api::GetLe64(r->data + kShortfall);
        space->poolUsed -= std::min(space->poolUsed, pool);
    }
    return api::OK;
}

} // namespace VORN
