// The v1 allocators: regions, marking, allocation with growth from the
// parent, frees, claims and the working set.
#include <algorithm>
#include <cstring>
#include "fslib/bitfuncs.h"
#include "fslib/refs1allocator.h"
#include "fslib/refs1cursor.h"

namespace VORN {

namespace {

// Find mode for lookups that may change the row they find: FindRegion uses it on the allocator's
// own table, and TouchRegion uses it to get the row's node copied. Lookups in the working set pass
// 0 instead.
constexpr uint32_t kFindForUpdate = 0x8001;

// Builds the 16-byte lookup key: the page number, then the constant 1, both little-endian 64-bit.
// Key() points into the object itself, so the PageKey must stay alive for as long as the key is in
// use. That is why callers keep it in a named local.
struct PageKey {
    explicit PageKey(uint64_t page) {
        api::PutLe64(b, page);
        api::PutLe64(b + 8, 1);
    }
    CmsKey1 Key() const { return {16, b}; }
    uint8_t b[16];
};

// Works on a copy of the shared descriptor, so the fix-up does not touch the kRefs1StoreSchemas
// array.
CmsSchemaDesc1 RegionSchema(bool volume) {
    CmsSchemaDesc1 d = kRefs1StoreSchemas[volume ? 2 : 3];
    RefsFixUpSchema1(&d, volume ? 0xE010 : 6);
    return d;
}

// A pooled row buffer given back on every path.
class PooledRow {
public:
    explicit PooledRow(CmsTrCtx1* ctx) : m_ctx(ctx), m_buffer(ctx->AllocRowBuffer()) {}
    ~PooledRow() {
        if (m_buffer) m_ctx->FreeRowBuffer(m_buffer);
    }
    PooledRow(const PooledRow&) = delete;
    PooledRow& operator=(const PooledRow&) = delete;
    CmsRowBuffer* Get() { return m_buffer; }

private:
    CmsTrCtx1* m_ctx;
    CmsRowBuffer* m_buffer;
};

// Points the key of a region row at its value's first 16 bytes, as stored.
void KeyInValue(CmsRowBuffer* row) {
    // Key and value share memory afterwards, so a later write to the value's first 16 bytes
    // changes the key as well. CreateRegion relies on this by calling it before the region is
    // built. It has to be repeated whenever the buffer is filled or allocated anew, because the
    // old pointer then no longer fits.
    CmsRow& v = row->View();
    v.key = v.value;
    v.keyLength = 16;
}

// Enter on construction, the matching Leave on every path out.
class CmsAllocatorScope1 {
public:
    // Callers must test status before going on. Enter can succeed without counting, so the
    // destructor goes by m_counted and not by status; otherwise it would take away a nesting level
    // that an outer scope still needs.
    CmsAllocatorScope1(CmsAllocator* a, CmsTrCtx1* ctx) : m_a(a), m_ctx(ctx) { status = a->Enter(ctx, &m_counted); }
    ~CmsAllocatorScope1() {
        if (m_counted) m_a->Leave(m_ctx);
    }
    CmsAllocatorScope1(const CmsAllocatorScope1&) = delete;
    CmsAllocatorScope1& operator=(const CmsAllocatorScope1&) = delete;
    api::status_t status;

private:
    CmsAllocator* m_a;
    CmsTrCtx1* m_ctx;
    bool m_counted = false;
};

} // namespace

// Registers this allocator in the context's slot for its kind and counts nested entries. The first
// entry does the set-up, and later ones just raise the count. *counted tells the caller whether a
// Leave is owed.
api::status_t CmsAllocator::Enter(CmsTrCtx1* ctx, bool* counted) {
    *counted = false;
    CmsAllocatorSlot1& slot =
        ctx->allocatorSlots[volumeAllocator ? REFS1_SLOT_VOLUME_ALLOCATOR : REFS1_SLOT_TABLE_ALLOCATOR];
    // Another allocator of the same kind holds the slot. The call still succeeds, but nothing is
    // counted and the slot stays with its holder, so no Leave must follow.
    if (slot.allocator && slot.allocator != this) return api::OK;
    if (slot.allocator) {
        ++m_nesting;
        *counted = true;
        return api::OK;
    }
    // The slot is taken before the root is read: copying a written root
    // takes a page, maybe of this very allocator, whose Enter then nests.
    slot.allocator = this;
    ++m_nesting;
    if (volumeAllocator && table) {
        // The volume allocator's root stays held for change until Leave.
        uint8_t* data = nullptr;
        uint32_t length = 0;
        CmsNodeRef1 ref{};
        if (api::status_t st = table->ReadRootData(ctx, true, &data, &length, &ref, 0)) {
            // A failed root read undoes both the count and the slot, leaving the context as it was
            // before the call. *counted is still false here.
            --m_nesting;
            slot = {};
            return st;
        }
        slot.nodes[0] = ref;
        ctx->flags |= REFS1_CTX_VOLUME_ALLOCATOR;
    }
    *counted = true;
    return api::OK;
}

// Counterpart of a counted Enter. Until the nesting count reaches zero it does nothing else; the
// last call releases the held root, empties the slot and clears the context flag.
void CmsAllocator::Leave(CmsTrCtx1* ctx) {
    // The test for zero comes first so that a surplus call cannot wrap the counter.
    if (!m_nesting || --m_nesting) return;
    CmsAllocatorSlot1& slot =
        ctx->allocatorSlots[volumeAllocator ? REFS1_SLOT_VOLUME_ALLOCATOR : REFS1_SLOT_TABLE_ALLOCATOR];
    if (slot.allocator != this) return;
    for (CmsNodeRef1& ref : slot.nodes)
        if (ref.node && table) table->ReleaseNodeRef(ctx, &ref, false);
    slot = {};
    if (volumeAllocator) ctx->flags &= ~REFS1_CTX_VOLUME_ALLOCATOR;
}

// Takes a reference on the parent and on the container, both given back in the destructor. A
// constructor cannot return a status, so a working set that could not be created shows up in Open,
// which answers ERR_NOMEMORY.
CmsAllocator::CmsAllocator(api::IMemoryManager* mm, CmsAllocatorHost1* host, CmsContainer1* container,
                           uint32_t shift, CmsAllocator* parentAllocator, uint32_t thresholdPercent,
                           uint32_t second, uint32_t contiguity, bool volume)
    : CmsAllocator1(mm), unitShift(shift), threshold(thresholdPercent), secondParameter(second),
      contiguityShift(contiguity), volumeAllocator(volume), parent(parentAllocator), m_host(host),
      m_container(container) {
    if (parent) parent->AddRef();
    if (m_container) m_container->AddRef();
    if (CmsAvlTable1::Create(mm, RegionSchema(false), &workingSet) == api::OK)
        workingSet->tableFlags |= REFS1_TABLE_EMBEDDED;
}

CmsAllocator::~CmsAllocator() {
    if (table) {
        // The table may outlive this object through other references, so its back pointer is
        // cleared, but not when it already names another allocator.
        if (table->allocator == this) table->allocator = nullptr;
        table->Release();
    }
    if (workingSet) workingSet->Release();
    if (m_container) m_container->Release();
    if (parent) parent->Release();
}

// Creates the region table and opens it, then loads the counters. With mount set the stored
// counters are read; without it they start at zero. The table's own pages come from pageSource.
// Call it before any other operation, since the rest of the class works through table and current.
api::status_t CmsAllocator::Open(CmsTrCtx1* ctx, CmsAllocator1* pageSource, uint64_t owner, bool mount) {
    if (!workingSet) return api::ERR_NOMEMORY;
    ownerId = owner;
    table = UMemBased<CmsReferenced>::New<CmsBPlusTable1>(GetMemoryManager(), RegionSchema(volumeAllocator),
                                                           m_container, nullptr, owner, false);
    if (!table) return api::ERR_NOMEMORY;
    table->tableFlags |= REFS1_TABLE_AUXILIARY | (volumeAllocator ? REFS1_TABLE_ON_REQUEST : 0);
    table->childMethod = 2;
    // current is the table that MarkRange, CreateRegion and ReturnRegion work on. It names the
    // region table except during Allocate, which points it at the working set for a time.
    current = table;
    if (api::status_t st = table->Open(ctx, pageSource, 0, mount, 0, nullptr, false)) return st;
    return LoadRoot(ctx, mount);
}

// The root data begins with two little-endian 64-bit counters, total pages and then free pages.
// Mounting reads them without asking for a change; a new table asks for its root for change and
// zeroes them. Fewer than 16 bytes is answered with REFS1_ROOT_SHORT.
api::status_t CmsAllocator::LoadRoot(CmsTrCtx1* ctx, bool mount) {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    CmsNodeRef1 ref{};
    if (api::status_t st = table->ReadRootData(ctx, !mount, &data, &length, &ref, 0)) return st;
    api::status_t st = api::OK;
    if (length < 16) {
        st = REFS1_ROOT_SHORT;
    } else if (mount) {
        totalPages = api::GetLe64(data);
        freePages = api::GetLe64(data + 8);
    } else {
        std::memset(data, 0, 16);
        totalPages = freePages = 0;
    }
    table->ReleaseNodeRef(ctx, &ref, st != api::OK);
    return st;
}

// Brings the stored counters in line with the ones in memory. Pending pages are claimed first
// because claiming them lowers freePages, and counters written earlier would be out of date at
// once.
api::status_t CmsAllocator::Flush(CmsTrCtx1* ctx) {
    if (m_host->ReadOnly()) return api::OK;
    if (m_lostCopy) return api::ERR_INCONSISTENT;
    if (api::status_t st = ClaimPending(ctx)) return st;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    CmsNodeRef1 ref{};
    // Read for change, a written root is copied: totals it holds already
    // leave it where it is, or every checkpoint would write the allocators.
    if (api::status_t st = table->ReadRootData(ctx, false, &data, &length, &ref, 0)) return st;
    const bool same = length >= 16 && api::GetLe64(data) == totalPages && api::GetLe64(data + 8) == freePages;
    table->ReleaseNodeRef(ctx, &ref, false);
    if (same) return api::OK;
    ref = {};
    // The table is enlisted before its root is read for change.
    if (api::status_t st = table->Enlist(ctx)) return st;
    if (api::status_t st = table->ReadRootData(ctx, true, &data, &length, &ref, 0)) return st;
    api::status_t st = api::OK;
    if (length < 16) {
        st = REFS1_ROOT_SHORT;
    } else if (api::GetLe64(data) != totalPages || api::GetLe64(data + 8) != freePages) {
        api::PutLe64(data, totalPages);
        api::PutLe64(data + 8, freePages);
        st = table->MarkDirty(ctx, 1);
    }
    table->ReleaseNodeRef(ctx, &ref, st != api::OK);
    return st;
}

// Prepares the undo record for a counter change without pushing it. Callers make it before they
// change anything, so running out of memory is found while there is still nothing to take back.
// When the context records no undo, the result is OK with a null record, so callers must test the
// pointer.
api::status_t CmsAllocator::MakeTotals(CmsTrCtx1* ctx, int64_t total, int64_t free, CmsUndoRecord1** out) {
    *out = nullptr;
    if (!ctx->RecordsUndo()) return api::OK;
    CmsUndoRecord1* r = ctx->NewUndoRecord(nullptr, this, REFS1_UNDO_ALLOCATOR_TOTALS, 16);
    if (!r) return api::ERR_NOMEMORY;
    api::PutLe64(r->data, uint64_t(total));
    api::PutLe64(r->data + 8, uint64_t(free));
    *out = r;
    return api::OK;
}

void CmsAllocator::DiscardRecord(CmsTrCtx1* ctx, CmsUndoRecord1* record) {
    if (!record) return;
    // Never applied: pushed and dropped at once, which frees it.
    CmsUndoRecord1* mark = ctx->UndoHead();
    ctx->PushUndoRecord(record);
    ctx->DropUndoRecords(mark);
}

// Pushes the undo for a counter change that the caller makes itself right afterwards. The
// arguments are signed differences, not new values.
api::status_t CmsAllocator::PushTotals(CmsTrCtx1* ctx, int64_t total, int64_t free) {
    CmsUndoRecord1* r = nullptr;
    if (api::status_t st = MakeTotals(ctx, total, free, &r)) return st;
    if (r) ctx->PushUndoRecord(r);
    return api::OK;
}

// Reverses one record according to its type. The totals record holds two differences. The
// allocation record holds first page, page count and owner at offsets 0, 8 and 16, followed by the
// accounting at 24 when it is long enough. Lengths are checked before the optional parts are read.
api::status_t CmsAllocator::ApplyUndo(CmsTrCtx1* ctx, CmsUndoRecord1* r) {
    if (r->dataLength < 16) return REFS_NOT_SUPPORTED;
    switch (r->type) {
    case REFS1_UNDO_RESERVATION: {
        if (r->dataLength < sizeof(Accounting)) return REFS_NOT_SUPPORTED;
        Accounting a{};
        std::memcpy(&a, r->data, sizeof(Accounting));
        UndoAccounting(a);
        return api::OK;
    }
    case REFS1_UNDO_ALLOCATOR_TOTALS:
        // The stored differences are signed values kept as 64-bit patterns, and unsigned
        // subtraction reverses them modulo 2^64. A free difference of -20 is stored as 2^64 - 20,
        // so subtracting it adds 20 pages back.
        totalPages -= api::GetLe64(r->data);
        freePages -= api::GetLe64(r->data + 8);
        return api::OK;
    case REFS1_UNDO_ALLOCATION: {
        // The allocation goes back; a region that is then wholly free may
        // return to the parent, unless an older change of this allocator is
        // still to be undone: it would find its region row gone.
        bool mayReturn = true;
        for (const CmsUndoRecord1* q = r->next; q && mayReturn; q = q->next)
            mayReturn = q->target != this && (!table || q->table != table);
        // Undoing must not record new undo. Afterwards just the NO_UNDO bit returns to its former
        // state, so other flags set during MarkRange survive; restoring the whole word would lose
        // them.
        const uint32_t keep = ctx->flags;
        ctx->flags |= REFS1_CTX_NO_UNDO;
        const api::status_t st = MarkRange(ctx, {api::GetLe64(r->data), api::GetLe64(r->data + 8)},
                                           r->dataLength >= 24 ? api::GetLe64(r->data + 16) : 0, false, mayReturn,
                                           nullptr);
        ctx->flags = (ctx->flags & ~REFS1_CTX_NO_UNDO) | (keep & REFS1_CTX_NO_UNDO);
        // The accounting is reversed even if marking the range failed. The status returned is
        // still that of the marking.
        if (r->dataLength >= 24 + sizeof(Accounting)) {
            Accounting a{};
            std::memcpy(&a, r->data + 24, sizeof(Accounting));
            UndoAccounting(a);
        }
        return st;
    }
    default:
        return REFS_NOT_SUPPORTED;
    }
}

// Looks up the region row that covers a page and validates it before anyone uses its bitmap.
// REFS_NOT_FOUND means that no region covers the page, which several callers handle by creating
// one or by asking the parent. With a region of pages 0x100 to 0x13F, page 0x13F is accepted,
// while the same row returned for page 0x140 gives REFS_DISK_CORRUPT.
api::status_t CmsAllocator::FindRegion(CmsTrCtx1* ctx, CmsTable1* t, uint64_t page, CmsRowBuffer* out) {
    const PageKey k(page);
    if (api::status_t st = t->FindRow(ctx, k.Key(), out, t == table ? kFindForUpdate : 0)) return st;
    KeyInValue(out);
    const CmsRow& row = out->View();
    if (api::status_t st = RefsCheckRegion1(row.value, row.valueLength, unitShift)) return st;
    // The row found must hold the page it was looked up for.
    const CmsRegion1 region{out->Value()};
    return page >= region.First() && page < region.End() ? api::OK : REFS_DISK_CORRUPT;
}

api::status_t CmsAllocator::WriteRegion(CmsTrCtx1* ctx, CmsTable1* t, CmsRowBuffer* row) {
    return t->Update(ctx, row->View());
}

// Adds a region row to the current table, which is the working set while an allocation runs. mode
// goes to RefsBuildRegion1, and the free count is then read back from the region built: Grow and
// ClaimRange pass 0 for a region to allocate from, Free passes -1 for a fully used one.
api::status_t CmsAllocator::CreateRegion(CmsTrCtx1* ctx, CmsPageRange1 range, uint64_t owner, int mode) {
    const uint32_t bytes = RefsRegionValueBytes1(range.count, unitShift);
    if (!bytes) return REFS_INVALID_PARAMETER;
    if (range.first + range.count < range.first) return REFS_INVALID_PARAMETER;
    PooledRow row(ctx);
    if (!row.Get()) return api::ERR_NOMEMORY;
    if (api::status_t st = row.Get()->Allocate(0, bytes, 0, 0)) return st;
    KeyInValue(row.Get());
    RefsBuildRegion1(row.Get()->Value(), range.first, range.count, unitShift, owner, mode);
    const CmsRegion1 region{row.Get()->Value()};
    // Counters are kept in pages while regions count units. A region of 16 units at unitShift 2,
    // all free, adds 64 to both totals.
    const uint64_t total = uint64_t{region.Units()} << unitShift, free = uint64_t{region.FreeUnits()} << unitShift;
    // Row and counters change together or not at all: a row kept without
    // its counters' undo (or the other way round) leaves them off for good.
    CmsUndoRecord1* totals = nullptr;
    if (api::status_t st = MakeTotals(ctx, int64_t(total), int64_t(free), &totals)) return st;
    api::status_t st = current->Insert(ctx, row.Get()->View(), 50, 0, nullptr, nullptr);
    if (st) {
        DiscardRecord(ctx, totals);
        return st == REFS_KEY_EXISTS ? REFS_NAME_COLLISION : st;
    }
    totalPages += total;
    freePages += free;
    if (totals) ctx->PushUndoRecord(totals);
    return api::OK;
}

// Sets or clears the bits of a range that must lie within one region of the current table, then
// adjusts free units and freePages. Range and count should be whole units, since the shifts drop
// any remainder. mayReturn lets a region that becomes wholly free go back to the parent; among the
// callers here, ApplyUndo alone can pass it as true.
api::status_t CmsAllocator::MarkRange(CmsTrCtx1* ctx, CmsPageRange1 range, uint64_t owner, bool allocate,
                                      bool mayReturn, uint64_t* counter) {
    PooledRow row(ctx);
    if (!row.Get()) return api::ERR_NOMEMORY;
    if (api::status_t st = FindRegion(ctx, current, range.first, row.Get())) return st;
    CmsRegion1 region{row.Get()->Value()};
    // b is the first unit inside the region and c the number of units. With unitShift 2, region
    // start 0x1000 and a range of 8 pages at 0x1010, b is 4 and c is 2.
    const uint64_t b = (range.first - region.First()) >> unitShift, c = range.count >> unitShift;
    if (b + c > region.Units()) return REFS_INVALID_PARAMETER;
    const uint64_t wasUsed = CountSetBits(region.Bitmap(), b, c);
    // Counts just the bits that really flip, so marking units already in the wanted state does not
    // skew freePages. If 3 of 8 units are in use, allocating them changes 5 units, or -20 pages at
    // unitShift 2, and freeing them changes 3, or +12 pages.
    const uint64_t changed = allocate ? c - wasUsed : wasUsed;
    if (allocate) SetBits(region.Bitmap(), b, c);
    else ClearBits(region.Bitmap(), b, c);
    // Counted afresh from the whole bitmap and not adjusted by the difference, so the stored value
    // agrees with the bits after each change.
    const uint32_t freeUnits = uint32_t(region.Units() - CountSetBits(region.Bitmap(), 0, region.Units()));
    region.SetFreeUnits(freeUnits);
    region.UpdateLongest();
    const int64_t delta = int64_t(changed << unitShift) * (allocate ? -1 : 1);
    if (!allocate && !mayReturn && counter && volumeAllocator && unitShift == 2) *counter += range.count;

    // The region's page count rounded down to whole units, the amount that leaves the counters if
    // the region is returned.
    const uint64_t regionPages = region.Count() >> unitShift << unitShift;
    if (mayReturn && freeUnits == region.Units() && parent && !(volumeAllocator && unitShift == 0) &&
        (freePages + uint64_t(delta)) * 100 > uint64_t{threshold} * totalPages) {
        // Wholly free and plenty free besides: the region goes back. Its row
        // is dropped by ReturnRegion, so the counters change here.
        const CmsPageRange1 whole{region.First(), regionPages};
        CmsUndoRecord1* mark = ctx->UndoHead();
        // One record covers both steps: the pages freed now and the free pages leaving with the
        // region. If the last 4 pages of a 64-page region are freed, the difference is 4 - 64 =
        // -60. totalPages is lowered separately in ReturnRegion.
        if (api::status_t st = PushTotals(ctx, 0, delta - int64_t(regionPages))) return st;
        const uint64_t wasFree = freePages;
        freePages = freePages + uint64_t(delta) - regionPages;
        const api::status_t st = ReturnRegion(ctx, whole, owner);
        if (!st) return api::OK;
        // Nothing changed: the counters' undo goes with their change (a
        // second record to cancel it could itself fail to be made).
        freePages = wasFree;
        ctx->DropUndoRecords(mark);
        return st;
    }
    CmsUndoRecord1* totals = nullptr;
    if (api::status_t st = MakeTotals(ctx, 0, delta, &totals)) return st;
    // The row is written before freePages changes and before the record is pushed. A failed write
    // therefore only has to discard the prepared record.
    if (api::status_t st = WriteRegion(ctx, current, row.Get())) {
        DiscardRecord(ctx, totals);
        return st;
    }
    freePages += uint64_t(delta);
    if (totals) ctx->PushUndoRecord(totals);
    return api::OK;
}

// Hands a wholly free region to the parent, lowers totalPages and deletes the region's row, all
// under one savepoint. A failure in any step rolls the earlier ones back, so a region is not left
// owned by both levels. freePages is the caller's business.
api::status_t CmsAllocator::ReturnRegion(CmsTrCtx1* ctx, CmsPageRange1 range, uint64_t owner) {
    const CmsSavepoint1 sp = ctx->CreateSavepoint(true);
    // The region the parent hands out again is searched past the pending frees.
    api::status_t st = GiveBack(ctx, range, owner, false);
    if (!st && (st = PushTotals(ctx, -int64_t(range.count), 0)) == api::OK) totalPages -= range.count;
    if (!st) {
        const PageKey k(range.first);
        st = current->Delete(ctx, k.Key(), 0);
    }
    if (st) static_cast<void>(ctx->RollbackToSavepoint(sp));
    else static_cast<void>(ctx->ReleaseSavepoint(sp));
    return st;
}

// Clears the range in the parent first and then tells the host. A dropped table's ranges take the
// host's own path for that case; otherwise the host hears of ranges from volume allocators, and a
// table allocator stops after the parent.
api::status_t CmsAllocator::GiveBack(CmsTrCtx1* ctx, CmsPageRange1 range, uint64_t owner, bool dropped) {
    if (parent)
        if (api::status_t st = parent->Free(ctx, range, owner, nullptr)) return st;
    if (dropped) return m_host->FreeDroppedRange(ctx, table, range.first, range.count);
    return volumeAllocator ? m_host->FreeVolumeRange(ctx, range.first, range.count, false) : api::OK;
}

// Walks the regions of a table in cursor order, starting with the one that holds page from. The
// callback ends the walk by returning false, and the result is still OK, so callers carry their
// own error in data. The region handed over lies in the walk's row buffer and is good for that one
// call; whoever wants to keep it must copy it.
api::status_t CmsAllocator::ForEachRegion(CmsTrCtx1* ctx, CmsTable1* t, uint64_t from,
                                          bool (*fn)(void*, CmsRegion1), void* data) {
    CmsMatchAllCursor1 cursor(GetMemoryManager());
    const PageKey k(from);
    cursor.Retarget(ctx, t, k.Key(), nullptr);
    CmsRowBuffer out(GetMemoryManager());
    api::status_t st;
    while ((st = t->ReadNext(ctx, &cursor, 1, &out, 0)) == api::OK) {
        KeyInValue(&out);
        if ((st = RefsCheckRegion1(out.View().value, out.View().valueLength, unitShift)) != api::OK) break;
        const CmsRegion1 region{out.Value()};
        // The walk can begin at a row that lies wholly before the starting page; such a region is
        // passed over.
        if (region.End() <= from) continue;
        if (!fn(data, region)) break;
    }
    cursor.Retarget(ctx, nullptr, {}, nullptr);
    return st == REFS_END_OF_WALK ? api::OK : st;
}

// Sets the bitmap bit of each unit that holds at least one pending page. It moves from run to run,
// and the minimum step of 1 keeps the loop moving if a run of length 0 is reported.
void CmsAllocatorHost1::MarkPendingUnits(uint64_t first, uint64_t count, uint32_t shift, uint8_t* bitmap) const {
    const uint64_t end = first + count;
    for (uint64_t at = first; at < end;) {
        bool pending = false;
        const uint64_t run = std::max<uint64_t>(1, PendingRun(at, end - at, &pending));
        if (pending)
            for (uint64_t u = (at - first) >> shift, last = (at + run - 1 - first) >> shift; u <= last; ++u)
                bitmap[u >> 3] |= uint8_t(1u << (u & 7));
        at += run;
    }
}

// Picks a free run in one region without changing the region; MarkRange does the marking later.
// The answer can be shorter than count, so callers must use the returned count. False means that
// no suitable run was found, or that there was no memory for the bitmap copy.
bool CmsAllocator::TakeFrom(CmsRegion1 region, uint64_t hint, uint64_t count, bool contiguous, CmsPageRange1* out) {
    const uint32_t units = region.Units();
    // A copy of the bitmap with the pending-free units marked used.
    const uint32_t bytes = (units + 7) / 8;
    auto* bits = static_cast<uint8_t*>(GetMemoryManager()->Alloc(bytes ? bytes : 1, 0));
    if (!bits) return false;
    std::memcpy(bits, region.Bitmap(), bytes);
    if (MarksPending())
        m_host->MarkPendingUnits(region.First(), uint64_t{units} << unitShift, unitShift, bits);
    // The search starts at the hint when that lies inside the region, otherwise at unit 0. If
    // nothing is free from there to the end, the next lines try once more from the start.
    uint32_t start = hint > region.First() && hint < region.End() ? uint32_t((hint - region.First()) >> unitShift) : 0;
    uint32_t at = FindFirstClearBit32(bits, start, units);
    if (at >= units && start) at = FindFirstClearBit32(bits, 0, units);
    bool found = false;
    if (at < units) {
        uint64_t run = GetClearRunLength(bits, at, units - at);
        // A contiguous request is content with a part of its size: 64 pages with a contiguityShift
        // of 2 accept a run of 16 pages or more. If the first run found is shorter, the region's
        // longest run is tried, and if that fails too the region is passed over.
        const uint64_t wanted = count >> contiguityShift;
        if (contiguous && (run << unitShift) < wanted) {
            uint64_t longestStart = 0;
            const uint64_t longest = FindLongestClearRun(bits, units, &longestStart);
            if ((longest << unitShift) >= wanted && longest) {
                at = uint32_t(longestStart);
                run = longest;
            } else {
                run = 0;
            }
        }
        if (run) {
            *out = {region.First() + (uint64_t{at} << unitShift), std::min(run << unitShift, count)};
            found = true;
        }
    }
    GetMemoryManager()->Free(bits);
    return found;
}

// State shared between SearchRegions and its callback. Pass 0 walks the working set, pass 1 the
// table from the hint onwards, and pass 2 the table from scanPosition up to the hint. found means
// that answer is valid; stop means that the walk ended early, through the budget or by reaching
// the hint. lastEnd is the end of the last table region looked at.
struct CmsAllocator::Search {
    CmsAllocator* self;
    CmsTrCtx1* ctx;
    uint64_t hint, count;
    bool contiguous;
    int pass;
    uint64_t budget;
    bool found, stop;
    uint64_t lastEnd;
    CmsPageRange1 answer;
    PooledRow* copy;
};

// Finds free pages without marking them, preferring regions already in the working set. A region
// chosen from the table is first copied into the working set, because that is where MarkRange will
// look for it while an allocation runs.
api::status_t CmsAllocator::SearchRegions(CmsTrCtx1* ctx, uint64_t hint, uint64_t count, bool contiguous,
                                          uint64_t budget, CmsPageRange1* out) {
    PooledRow copy(ctx);
    if (!copy.Get()) return api::ERR_NOMEMORY;
    Search s{this, ctx, hint, count, contiguous, 0, budget, false, false, 0, {}, &copy};
    auto visit = [](void* d, CmsRegion1 region) -> bool {
        auto* s = static_cast<Search*>(d);
        CmsAllocator* a = s->self;
        if (s->pass > 0) {
            // Just allocators with single-page units spend the budget, one for each table region
            // visited. Regions in the working set are free of charge.
            if (a->unitShift == 0) {
                if (!s->budget) {
                    s->stop = true;
                    return false;
                }
                --s->budget;
            }
            s->lastEnd = region.End();
            // Pass 1 has already covered the regions after the hint, so the second pass ends here
            // and does not look at them twice.
            if (s->pass == 2 && region.First() > s->hint) {
                s->stop = true;
                return false;
            }
            // A region the working set holds was seen in the first pass.
            CmsRow inSet{};
            const PageKey k(region.First());
            // The copy in the working set is the newer one. Taking the table's version here could
            // hand out pages that the running allocation has already marked.
            if (a->workingSet->FindAt(s->ctx, k.Key(), 0, &inSet, nullptr, nullptr) == api::OK) return true;
        }
        // The stored free count spares full regions the cost of copying and scanning their bitmap.
        if (!region.FreeUnits() || !a->TakeFrom(region, s->hint, s->count, s->contiguous, &s->answer)) return true;
        if (s->pass > 0) {
            // Copy it into the working set, where it will change.
            const uint32_t length = api::GetLe32(region.v + 16);
            CmsRowBuffer* b = s->copy->Get();
            if (b->Allocate(0, length, 0, 0) == api::OK) {
                KeyInValue(b);
                std::memcpy(b->Value(), region.v, length);
                if (a->workingSet->Insert(s->ctx, b->View(), 0, 0, nullptr, nullptr) != api::OK) return false;
            } else {
                return false;
            }
        }
        s->found = true;
        return false;
    };
    if (api::status_t st = ForEachRegion(ctx, workingSet, 0, visit, &s)) return st;
    if (s.found) {
        *out = s.answer;
        return api::OK;
    }
    s.pass = 1;
    if (api::status_t st = ForEachRegion(ctx, table, hint, visit, &s)) return st;
    if (!s.found && !s.stop) {
        s.pass = 2;
        if (api::status_t st = ForEachRegion(ctx, table, scanPosition, visit, &s)) return st;
        if (!s.found && !s.stop) scanPosition = 0;
    }
    if (!s.found) {
        // Out of budget: a table allocator goes on there next time.
        if (s.stop && !s.budget && !volumeAllocator) scanPosition = s.lastEnd;
        else if (s.pass == 2) scanPosition = 0;
        return REFS_NOT_FOUND;
    }
    if (s.answer.count == 0) return REFS_NOT_FOUND;
    *out = s.answer;
    return api::OK;
}

// Gets more room from the parent and adds it as new regions. Allocate calls it after a search
// without result, so the regions land in the working set, and a failure part way is undone by
// Allocate.
api::status_t CmsAllocator::Grow(CmsTrCtx1* ctx, uint64_t owner) {
    if (!parent) return REFS_DISK_FULL;
    // 4 % of the total, as the format computes it in 32 bits.
    uint64_t units = (uint32_t(totalPages) * 4u / 100u) >> parent->unitShift;
    units = std::clamp<uint64_t>(units, 1, 8);
    if (!volumeAllocator && (ctx->flags & (0x80000 | 0x100000 | 0x200000 | 0x400000))) units = 1;
    // The volume's table pages come from here: their growth is room taken
    // from the volume like data, held to the same line.
    if (volumeAllocator && unitShift == 0) {
        uint64_t pages = units << parent->unitShift;
        if (api::status_t st = m_host->ReserveSpace(ctx, &pages)) return st;
        // ReserveSpace takes the page count by pointer and may lower it. What is left is rounded
        // down to whole parent units, and less than one unit counts as a full disk.
        units = std::min(units, pages >> parent->unitShift);
        if (!units) return REFS_DISK_FULL;
    }
    CmsPageRange1 got{};
    // The request is not contiguous, so the parent may give fewer pages than asked. Passing this
    // as the child lets the parent's accounting draw on this allocator's tableReserved.
    if (api::status_t st = parent->Allocate(ctx, &got, {0, units << parent->unitShift}, owner, false, this))
        return st;
    const uint64_t unit = parent->UnitPages();
    // Each parent unit becomes a region of its own. With 64-page units, 128 pages from 0x1000 give
    // regions at 0x1000 and 0x1040. IsRangeUsed and ClaimRange round to the same unit boundaries.
    for (uint64_t p = got.first; p < got.first + got.count; p += unit)
        if (api::status_t st = CreateRegion(ctx, {p, unit}, owner, 0)) return st;
    return api::OK;
}

// Searches for free pages, grows when there are none, marks the run found and merges the changed
// regions into the table. The result may be shorter than the request. Writing the table can itself
// need pages from this allocator: such a nested call finds current already on the working set,
// works there and leaves merging and clean-up to the outer call.
api::status_t CmsAllocator::Allocate(CmsTrCtx1* ctx, CmsPageRange1* out, CmsPageRange1 request, uint64_t owner,
                                     bool contiguous, CmsAllocator* child) {
    *out = {};
    if (!request.count) return REFS_INVALID_PARAMETER;
    if (m_lostCopy) return api::ERR_INCONSISTENT;
    const CmsAllocatorScope1 scope(this, ctx);
    if (scope.status) return scope.status;
    // Rounded up to whole units: 5 pages at unitShift 2 become 8.
    uint64_t count = (request.count + UnitPages() - 1) >> unitShift << unitShift;
    const uint64_t hint = request.first ? request.first : allocationHint;
    const bool outer = current == table;
    CmsUndoRecord1* record = nullptr;
    CmsSavepoint1 sp{};
    bool savepoint = false;
    uint64_t entryTotal = 0, entryFree = 0;
    uint32_t flagsSet = 0;
    api::status_t st = api::OK;
    CmsUndoRecord1* entryMark = nullptr;
    if (outer) {
        // From here on changes go to the working set, so the table is not altered while it is
        // being searched. The values saved below are what a failure returns to.
        current = workingSet;
        m_heldCount = 0;
        m_heldOverflow = false;
        entryMark = ctx->UndoHead();
        entryTotal = totalPages;
        entryFree = freePages;
        if (!(volumeAllocator && (ctx->flags & REFS1_CTX_IN_VOLUME_ALLOCATOR))) {
            if (ctx->RecordsUndo()) {
                // Made before any page is taken, so that a shortage of memory ends the call early.
                // It is filled in and pushed at the end, once the range and the accounting are
                // known.
                record = ctx->NewUndoRecord(nullptr, this, REFS1_UNDO_ALLOCATION, 24 + sizeof(Accounting));
                if (!record) st = api::ERR_NOMEMORY;
            }
            sp = ctx->CreateSavepoint(true);
            savepoint = true;
            // Remembers just the flags that were not set before. Clearing the others at the end
            // would take them from an enclosing step.
            flagsSet = ~ctx->flags & (REFS1_CTX_IN_ALLOCATOR | (volumeAllocator ? REFS1_CTX_IN_VOLUME_ALLOCATOR : 0));
            ctx->flags |= flagsSet;
            // True when the operation has neither been charged for its pages already nor draws on
            // a reservation. In that case the space has to be reserved here, which may lower
            // count; a count of 0 is a full disk.
            const bool plain = !(ctx->flags & (REFS1_CTX_CHARGED1 | REFS1_CTX_NO_ACCOUNTING)) &&
                               !((ctx->flags & REFS1_CTX_DRAW_RESERVATION) && !(ctx->flags & REFS1_CTX_NO_GRANT));
            if (!st && volumeAllocator && unitShift == 2 && plain) st = m_host->ReserveSpace(ctx, &count);
            if (!st && !count) st = REFS_DISK_FULL;
        }
    }
    uint64_t budget = 1024;
    // Each round searches and, if nothing is found, grows and searches again. Any status other
    // than REFS_NOT_FOUND ends the loop, as does a failed Grow.
    while (!st) {
        if (volumeAllocator && unitShift == 0) {
            // The limit rises tenfold with each round, so repeated searches look further through
            // the table. The test stops the multiplication before it could overflow 64 bits.
            if (m_searchBudget < ~uint64_t{0} / 10) m_searchBudget *= 10;
            budget = m_searchBudget;
        }
        st = SearchRegions(ctx, hint, count, contiguous, budget, out);
        if (!st) {
            // A copy's page a failed allocation left free is not given out.
            bool marked = false;
            st = MarkPendingIn(ctx, *out, &marked);
            // If a pending page lay in the range, its unit has just been marked used and the range
            // is no longer wholly free, so the search runs again.
            if (st || !marked) break;
            continue;
        }
        if (st != REFS_NOT_FOUND) break;
        st = Grow(ctx, owner);
    }
    if (!st) st = MarkRange(ctx, *out, owner, true, false, nullptr);
    if (!st) allocationHint = out->first + out->count;
    if (outer) {
        // Merging has to come before clearing, and it runs with current still on the working set
        // so that pages taken for the table's nodes are recorded there. The set is emptied after a
        // failure as well; otherwise the next allocation would start from stale regions.
        if (!st) st = MergeWorkingSet(ctx);
        ClearWorkingSet(ctx);
        current = table;
        // Nested steps that took pages for good counted them in the working
        // set, which went with the failure: once this allocation's own
        // changes are undone the table is as it was at entry, and so are
        // its counters. Without a savepoint of its own (inside another
        // volume allocator's step) its changes are undone here all the same.
        if (st && !savepoint) static_cast<void>(ctx->UndoRecords(entryMark));
    }
    if (savepoint) {
        if (st) static_cast<void>(ctx->RollbackToSavepoint(sp));
        else static_cast<void>(ctx->ReleaseSavepoint(sp));
        ctx->flags &= ~flagsSet;
    }
    if (outer && st) {
        // Needed in addition to the undo records, and done after the roll-back so that its own
        // counter changes are overwritten by the values at entry.
        totalPages = entryTotal;
        freePages = entryFree;
        KeepHeldCopies();
    } else if (outer) {
        m_heldCount = 0;
    }
    if (outer) SettleMarkedPending(!st);
    if (record) {
        if (st) {
            // Never applied: pushed and dropped at once, which frees it.
            CmsUndoRecord1* mark = ctx->UndoHead();
            ctx->PushUndoRecord(record);
            ctx->DropUndoRecords(mark);
        } else {
            api::PutLe64(record->data, out->first);
            api::PutLe64(record->data + 8, out->count);
            api::PutLe64(record->data + 16, owner);
        }
    }
    if (!st && savepoint) {
        // The pages leave what the operation was charged or granted; the
        // allocation's roll-back gives it back.
        const Accounting a = AccountAllocation(ctx->flags, out->count, child);
        if (record) {
            std::memcpy(record->data + 24, &a, sizeof(Accounting));
            ctx->PushUndoRecord(record);
        }
    }
    if (st) *out = {};
    return st;
}

// Notes a page as held, or strikes it off again. The list has a fixed size; a page that no longer
// fits sets a flag, which matters only if the allocation fails. Removal moves the last entry into
// the gap, so the order is not kept.
void CmsAllocator::HoldCopyPage(uint64_t page, bool held) {
    if (held) {
        if (m_heldCount < kHeldCopies) m_heldCopies[m_heldCount++] = page;
        else m_heldOverflow = true;
        return;
    }
    for (uint32_t i = 0; i < m_heldCount; ++i) {
        if (m_heldCopies[i] == page) {
            m_heldCopies[i] = m_heldCopies[--m_heldCount];
            return;
        }
    }
}

// After a failed allocation the held pages move to the pending list, where they are kept from
// being handed out. Duplicates are skipped. If one cannot be recorded, m_lostCopy is set and
// Allocate and Flush then answer ERR_INCONSISTENT, since such a page could otherwise be given away
// as free.
void CmsAllocator::KeepHeldCopies() {
    for (uint32_t i = 0; i < m_heldCount; ++i) {
        bool known = false;
        for (uint32_t j = 0; j < m_pendingCount && !known; ++j) known = m_pending[j] == m_heldCopies[i];
        if (known) continue;
        if (m_pendingCount == kHeldCopies) {
            m_lostCopy = true;
            break;
        }
        m_pendingMarked[m_pendingCount] = false;
        m_pending[m_pendingCount++] = m_heldCopies[i];
    }
    if (m_heldOverflow) m_lostCopy = true;
    m_heldCount = 0;
    m_heldOverflow = false;
}

// Marks as used the units of pending pages that fall inside a range the search has just offered.
// *marked tells Allocate to search again. Entries already marked during this allocation are
// skipped.
api::status_t CmsAllocator::MarkPendingIn(CmsTrCtx1* ctx, CmsPageRange1 range, bool* marked) {
    *marked = false;
    for (uint32_t i = 0; i < m_pendingCount; ++i) {
        const uint64_t p = m_pending[i];
        // Comparing p - range.first with the count avoids adding first and count, which could
        // wrap.
        if (m_pendingMarked[i] || p < range.first || p - range.first >= range.count) continue;
        // The search copied its region into the working set: marked there,
        // it goes with this allocation.
        if (api::status_t st = MarkRange(ctx, {p >> unitShift << unitShift, UnitPages()}, ownerId, true, false,
                                         nullptr))
            return st;
        m_pendingMarked[i] = true;
        *marked = true;
    }
    return api::OK;
}

// Closes the marking done by MarkPendingIn. After success the marked pages are in use in the table
// and leave the list. After a failure the marks went with the working set, so the entries stay and
// are marked again when next met. The list is compacted in place.
void CmsAllocator::SettleMarkedPending(bool succeeded) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m_pendingCount; ++i) {
        if (m_pendingMarked[i] && succeeded) continue;
        m_pending[kept] = m_pending[i];
        m_pendingMarked[kept++] = false;
    }
    m_pendingCount = kept;
}

// Gives each pending page a used bit in the table, last entry first. An entry leaves the list
// after its claim is settled, so an error keeps it and the remaining ones for the next Flush.
api::status_t CmsAllocator::ClaimPending(CmsTrCtx1* ctx) {
    while (m_pendingCount) {
        const uint64_t p = m_pending[m_pendingCount - 1];
        const api::status_t st = ClaimRange(ctx, {p >> unitShift << unitShift, UnitPages()}, ownerId);
        // In use already: the rows do not offer it.
        if (st && st != REFS1_RANGE_IN_USE) return st;
        --m_pendingCount;
    }
    return api::OK;
}

api::status_t CmsAllocator::MergeWorkingSet(CmsTrCtx1* ctx) {
    // Merging may change the working set (the table's own nodes take pages):
    // walk until a walk sees the same number of rows twice in a row.
    uint32_t settled = 0;
    // The second walk is needed even when no row was added: writing the first regions may have
    // changed bitmaps that had already been written, and the repeat stores them in their final
    // state.
    while (settled < 2) {
        const uint32_t before = workingSet->RowCount();
        struct Data {
            CmsAllocator* self;
            CmsTrCtx1* ctx;
            api::status_t st;
        } d{this, ctx, api::OK};
        auto write = [](void* p, CmsRegion1 region) -> bool {
            auto* d = static_cast<Data*>(p);
            const uint32_t length = api::GetLe32(region.v + 16);
            const CmsRow row{16, region.v, length, region.v};
            CmsRow found{};
            CmsNodeRef1 ref{};
            const PageKey k(region.First());
            CmsBPlusTable1* t = d->self->table;
            // This lookup just decides between insert and update. Its node reference is released
            // before the table is changed.
            api::status_t st = t->FindRowAt(d->ctx, k.Key(), 0, &found, &ref, nullptr);
            t->ReleaseNodeRef(d->ctx, &ref, false);
            if (st == REFS_NOT_FOUND) st = t->Insert(d->ctx, row, 50, 0, nullptr, nullptr);
            else if (!st) st = t->Update(d->ctx, row);
            d->st = st;
            return st == api::OK;
        };
        if (api::status_t st = ForEachRegion(ctx, workingSet, 0, write, &d)) return st;
        if (d.st) return d.st;
        settled = workingSet->RowCount() == before ? settled + 1 : 0;
    }
    return api::OK;
}

// Removes rows one at a time until the lookup with an empty key finds none. The page number is
// copied into the key first, because the row's memory may go with the deletion. A failed delete
// ends the loop, which would otherwise find the same row forever.
void CmsAllocator::ClearWorkingSet(CmsTrCtx1* ctx) {
    CmsRow row{};
    while (workingSet->FindAt(ctx, {}, 2, &row, nullptr, nullptr) == api::OK && row.valueLength >= 16) {
        const PageKey k(api::GetLe64(row.value));
        if (workingSet->Delete(ctx, k.Key(), 0)) return;
    }
}

// Frees a range piece by piece, one region at a time. Regions that become wholly free stay with
// this allocator, since mayReturn is false. There is no savepoint here: after an error the earlier
// pieces remain freed, and rolling back is up to the caller.
api::status_t CmsAllocator::Free(CmsTrCtx1* ctx, CmsPageRange1 range, uint64_t owner, uint64_t* counter) {
    uint64_t page = range.first;
    const uint64_t end = range.first + range.count;
    if (end < page) return REFS_INVALID_PARAMETER;
    const CmsAllocatorScope1 scope(this, ctx);
    if (scope.status) return scope.status;
    PooledRow row(ctx);
    if (!row.Get()) return api::ERR_NOMEMORY;
    while (page < end) {
        api::status_t st = FindRegion(ctx, table, page, row.Get());
        if (st == REFS_NOT_FOUND) {
            // Pages no region covers: a fully used region around them first.
            const uint64_t unit = parent ? parent->UnitPages() : UnitPages();
            // Rounded to the parent's unit: page 0x1234 with 64-page units gives a region at
            // 0x1200. Built as fully used, it lets the next round find the page and clear its
            // bits.
            if ((st = CreateRegion(ctx, {page / unit * unit, unit}, owner, -1)) != api::OK) return st;
            continue;
        }
        if (st) return st;
        const CmsRegion1 region{row.Get()->Value()};
        const uint64_t pieceEnd = std::min(end, region.End());
        if ((st = MarkRange(ctx, {page, pieceEnd - page}, owner, false, false, counter)) != api::OK) return st;
        page = pieceEnd;
    }
    return api::OK;
}

// Reports whether any page of the range is in use according to the bitmaps; pending frees are not
// looked at. Where no region covers a page, askParent decides: the parent is asked about the whole
// unit, or else the page counts as free.
api::status_t CmsAllocator::IsRangeUsed(CmsTrCtx1* ctx, CmsPageRange1 range, bool askParent, bool* used) {
    *used = false;
    uint64_t page = range.first;
    const uint64_t end = range.first + range.count;
    if (end < page) return REFS_INVALID_PARAMETER;
    PooledRow row(ctx);
    if (!row.Get()) return api::ERR_NOMEMORY;
    while (page < end) {
        api::status_t st = FindRegion(ctx, table, page, row.Get());
        if (st == REFS_NOT_FOUND) {
            // Without a parent to ask an uncovered page counts as used.
            if (!parent) {
                *used = true;
                return api::OK;
            }
            const uint64_t unit = parent->UnitPages(), unitFirst = page / unit * unit;
            if (askParent) {
                if ((st = parent->IsRangeUsed(ctx, {unitFirst, unit}, true, used)) != api::OK || *used) return st;
            }
            // A parent unit at the very top of the page numbers ends the walk.
            if (unitFirst + unit <= page) break;
            page = unitFirst + unit;
            continue;
        }
        if (st) return st;
        const CmsRegion1 region{row.Get()->Value()};
        const uint64_t pieceEnd = std::min(end, region.End());
        const uint64_t b = (page - region.First()) >> unitShift;
        // The first unit is rounded down and the last up, so partly touched units count. At
        // unitShift 2 in a region starting at 0, pages 5 to 8 test units 1 and 2.
        const uint64_t e = (pieceEnd - region.First() + UnitPages() - 1) >> unitShift;
        if (!AreBitsClear(region.Bitmap(), b, std::min<uint64_t>(e, region.Units()) - b)) {
            *used = true;
            return api::OK;
        }
        page = region.End();
    }
    return api::OK;
}

// Marks the units of a range as used and skips those that already are, where ClaimRange would
// refuse. It creates no regions, so the range must already be covered. Pages 6 to 9 at unitShift 2
// touch units 1 and 2, and both are claimed whole.
api::status_t CmsAllocator::ClaimUnits(CmsTrCtx1* ctx, CmsPageRange1 range) {
    const uint64_t unit = UnitPages();
    if (range.first + range.count < range.first) return REFS_INVALID_PARAMETER;
    // Counted in units: a range ending near 2^64 must not wrap the page.
    const uint64_t firstUnit = range.first >> unitShift;
    const uint64_t units = range.count ? ((range.first + range.count - 1) >> unitShift) - firstUnit + 1 : 0;
    for (uint64_t i = 0; i < units; ++i) {
        const uint64_t page = (firstUnit + i) << unitShift;
        bool used = false;
        if (api::status_t st = IsRangeUsed(ctx, {page, unit}, false, &used)) return st;
        if (used) continue;
        if (api::status_t st = MarkRange(ctx, {page, unit}, ownerId, true, false, nullptr)) return st;
    }
    return api::OK;
}

// Gives the pages of all regions back as those of a dropped table. The region rows and the
// counters stay as they are. After a failure the context is flagged, because some regions may have
// been handed back and others not.
api::status_t CmsAllocator::FreeAllRegions(CmsTrCtx1* ctx) {
    struct Data {
        CmsAllocator* self;
        CmsTrCtx1* ctx;
        api::status_t st;
    } d{this, ctx, api::OK};
    auto give = [](void* p, CmsRegion1 region) -> bool {
        auto* d = static_cast<Data*>(p);
        d->st = d->self->GiveBack(d->ctx, {region.First(), region.Count()}, d->self->ownerId, true);
        return d->st == api::OK;
    };
    api::status_t st = ForEachRegion(ctx, table, 0, give, &d);
    // The walk reports OK when the callback stops it, so the callback's own error is picked up
    // here.
    if (!st) st = d.st;
    if (st) ctx->flags |= REFS1_CTX_REGIONS_LOST;
    return st;
}

// Makes sure the table node holding a page's region row is already a writable copy, so that a
// later change of the row need not copy it first. A first lookup without change finds out whether
// a copy is needed at all.
api::status_t CmsAllocator::TouchRegion(CmsTrCtx1* ctx, uint64_t page) {
    const PageKey k(page);
    CmsRow row{};
    CmsNodeRef1 ref{};
    api::status_t st = table->FindAt(ctx, k.Key(), 0, &row, &ref, nullptr);
    if (!st) st = RefsCheckRegion1(row.value, row.valueLength, unitShift);
    // The nearest row may not hold the page.
    if (!st) {
        const CmsRegion1 region{const_cast<uint8_t*>(row.value)};
        if (page < region.First() || page >= region.End()) st = REFS_NOT_FOUND;
    }
    const auto* holder = static_cast<const CmsNode1*>(ref.node);
    // No copy is needed when the node is already dirty, and none is made when the node itself
    // lives on the page in question. This is worked out before the reference is released, because
    // holder must not be used afterwards.
    const bool copy = !st && holder && !holder->dirty && holder->page != page;
    table->ReleaseNodeRef(ctx, &ref, st != api::OK);
    if (st || !copy) return st;
    // Finding it for change copies the node on write.
    const CmsSavepoint1 sp = ctx->CreateSavepoint(true);
    ref = {};
    st = table->FindAt(ctx, k.Key(), kFindForUpdate, &row, &ref, nullptr);
    table->ReleaseNodeRef(ctx, &ref, st != api::OK);
    if (st) static_cast<void>(ctx->RollbackToSavepoint(sp));
    else static_cast<void>(ctx->ReleaseSavepoint(sp));
    return st;
}

// Takes an exact range and fails with REFS1_RANGE_IN_USE if any unit of it is used or pending.
// Earlier pieces stay claimed after a failure, so callers that need all or nothing wrap it in a
// savepoint, as ClaimRangeChecked does.
api::status_t CmsAllocator::ClaimRange(CmsTrCtx1* ctx, CmsPageRange1 range, uint64_t owner) {
    uint64_t page = range.first;
    const uint64_t end = range.first + range.count;
    PooledRow row(ctx);
    if (!row.Get()) return api::ERR_NOMEMORY;
    while (page < end) {
        api::status_t st = FindRegion(ctx, table, page, row.Get());
        if (st == REFS_NOT_FOUND) {
            if (!parent) return REFS1_RANGE_IN_USE;
            const uint64_t unit = parent->UnitPages(), unitFirst = page / unit * unit;
            // The parent's unit is claimed before a region is created over it, otherwise the
            // parent could hand the same pages to someone else. The loop then finds the new region
            // and claims the wanted part.
            if ((st = parent->ClaimRange(ctx, {unitFirst, unit}, owner)) != api::OK) return st;
            if ((st = CreateRegion(ctx, {unitFirst, unit}, owner, 0)) != api::OK) return st;
            continue;
        }
        if (st) return st;
        const CmsRegion1 region{row.Get()->Value()};
        const uint64_t pieceEnd = std::min(end, region.End());
        const uint64_t b = (page - region.First()) >> unitShift, c = (pieceEnd - page) >> unitShift;
        const bool busy = !AreBitsClear(region.Bitmap(), b, c) ||
                          (MarksPending() && c && m_host->IsPendingFree(region.First() + (b << unitShift), c << unitShift));
        if (busy) return REFS1_RANGE_IN_USE;
        if ((st = MarkRange(ctx, {page, pieceEnd - page}, owner, true, false, nullptr)) != api::OK) return st;
        page = pieceEnd;
    }
    return api::OK;
}

// Claims an exact range, all or nothing. The bounds and alignment are checked first, then the
// bitmaps at each level, then space is reserved and the range is taken, with a savepoint around
// these steps.
api::status_t CmsAllocator::ClaimRangeChecked(CmsTrCtx1* ctx, CmsPageRange1 range, uint64_t owner) {
    const uint64_t volume = m_host->VolumePages();
    // Written without adding first and count, which could wrap. On a volume of 1000 pages, 10
    // pages from 990 pass and 11 are refused.
    if (range.first > volume || range.count > volume - range.first) return REFS1_RANGE_IN_USE;
    // The mask works because a unit is a power of two. With 4-page units, a count of 6 leaves 2
    // and is refused.
    if ((range.first | range.count) & (UnitPages() - 1)) return REFS_INVALID_PARAMETER;
    const CmsAllocatorScope1 scope(this, ctx);
    if (scope.status) return scope.status;
    const CmsSavepoint1 sp = ctx->CreateSavepoint(true);
    bool used = false;
    api::status_t st = IsRangeUsed(ctx, range, true, &used);
    if (!st && used) st = REFS1_RANGE_IN_USE;
    uint64_t reserve = range.count;
    if (!st) st = m_host->ReserveSpace(ctx, &reserve);
    if (!st) {
        const uint32_t set = ~ctx->flags & (REFS1_CTX_IN_ALLOCATOR | REFS1_CTX_IN_VOLUME_ALLOCATOR);
        ctx->flags |= set;
        st = ClaimRange(ctx, range, owner);
        ctx->flags &= ~set;
    }
    if (st) static_cast<void>(ctx->RollbackToSavepoint(sp));
    else static_cast<void>(ctx->ReleaseSavepoint(sp));
    return st;
}

namespace {
// Subtracts without going below zero and returns what was really taken, so that undo adds back
// exactly that. A counter of 3 and an amount of 5 give 3 and leave 0.
uint64_t SubAtZero(uint64_t* counter, uint64_t amount) {
    const uint64_t taken = std::min(*counter, amount);
    *counter -= taken;
    return taken;
}
} // namespace

// Raises the room set aside for the region table until it covers the table's node count, by at
// most one tree height at a time before rounding up to units. With 10 nodes, 7 reserved, height 2
// and unit 4, it takes 4 and stands at 11; the next call returns 0. The caller has to charge the
// pages or put the old value back.
uint64_t CmsAllocator::TakeTableReserve() {
    const uint64_t nodes = table ? table->nodeCount : 0;
    if (tableReserved >= nodes) return 0;
    const CmsSpace1* space = m_host->Space();
    const uint64_t unit = space && space->unit ? space->unit : 4;
    uint64_t take = std::min<uint64_t>(table->height, nodes - tableReserved);
    take = (take + unit - 1) / unit * unit;
    tableReserved += take;
    return take;
}

// Moves allocated pages out of the amounts charged or granted earlier, and returns what was taken
// so that it can be undone. Just the volume allocator with unitShift 2 does this; the others get
// an empty result, which keeps pages passing through several levels from being counted more than
// once.
CmsAllocator::Accounting CmsAllocator::AccountAllocation(uint32_t flags, uint64_t pages, CmsAllocator* child) {
    Accounting a{};
    CmsSpace1* space = m_host->Space();
    if (!space || !volumeAllocator || unitShift != 2 || (flags & REFS1_CTX_NO_ACCOUNTING)) return a;
    if (flags & REFS1_CTX_CHARGED1) {
        a.charged1Sub = SubAtZero(&space->charged1, pages);
        if (child) {
            a.owner = child;
            a.ownerSub = SubAtZero(&child->tableReserved, pages);
        }
    } else if ((flags & REFS1_CTX_DRAW_RESERVATION) && !(flags & REFS1_CTX_NO_GRANT)) {
        a.charged2Sub = SubAtZero(&space->charged2, pages);
    }
    return a;
}

// Reverses an accounting step: amounts subtracted are added back first, then amounts added are
// taken off, stopping at zero. The space and the owner are handled separately, as either may be
// absent.
void CmsAllocator::UndoAccounting(const Accounting& a) {
    if (CmsSpace1* space = m_host->Space()) {
        space->charged1 += a.charged1Sub;
        space->charged2 += a.charged2Sub;
        SubAtZero(&space->charged1, a.charged1Add);
    }
    if (a.owner) {
        a.owner->tableReserved += a.ownerSub;
        SubAtZero(&a.owner->tableReserved, a.ownerAdd);
    }
}

// Records the accounting so that a roll-back reverses it. An empty accounting needs no record. If
// this fails, the amounts are still in force and the caller has to reverse them.
api::status_t CmsAllocator::PushAccounting(CmsTrCtx1* ctx, const Accounting& a) {
    if (!a.charged1Sub && !a.charged2Sub && !a.charged1Add && !a.ownerSub && !a.ownerAdd) return api::OK;
    if (!ctx->RecordsUndo()) return api::OK;
    CmsUndoRecord1* r = ctx->NewUndoRecord(nullptr, this, REFS1_UNDO_RESERVATION, sizeof(Accounting));
    if (!r) return api::ERR_NOMEMORY;
    std::memcpy(r->data, &a, sizeof(Accounting));
    ctx->PushUndoRecord(r);
    return api::OK;
}

// Sets aside room for a table allocator's own region rows before it hands out a node page. The
// pages come out of the operation's reservation if it draws on one, otherwise they are reserved
// anew. What was changed is returned in *a, for PushAccounting or UndoAccounting.
api::status_t CmsAllocator::AccountNodePage(CmsTrCtx1* ctx, Accounting* a) {
    *a = {};
    // Volume allocators take their own tables' pages from the third one,
    // whose space the volume accounts for; so do the two other modes.
    if (volumeAllocator || (ctx->flags & (REFS1_CTX_CHARGED1 | REFS1_CTX_NO_ACCOUNTING))) return api::OK;
    const uint64_t was = tableReserved;
    uint64_t take = TakeTableReserve();
    if (!take) return api::OK;
    if ((ctx->flags & REFS1_CTX_DRAW_RESERVATION) && !(ctx->flags & REFS1_CTX_NO_GRANT)) {
        // Drawn on the operation's reservation: from one charge to the other.
        if (CmsSpace1* space = m_host->Space()) {
            a->charged2Sub = SubAtZero(&space->charged2, take);
            space->charged1 += take;
            a->charged1Add = take;
        }
    } else if (api::status_t st = m_host->ReserveSpace(ctx, &take)) {
        // TakeTableReserve has already raised the value, so a refused reservation must put the old
        // one back.
        tableReserved = was;
        return st;
    }
    a->owner = this;
    a->ownerAdd = tableReserved - was;
    return api::OK;
}

api::status_t CmsAllocator::AllocatePage(CmsTrCtx1* ctx, CmsBPlusTable1*, uint64_t* page) {
    // A node page and the room set aside for this allocator's own rows
    // come and go together.
    Accounting a{};
    if (api::status_t st = AccountNodePage(ctx, &a)) return st;
    CmsUndoRecord1* mark = ctx->UndoHead();
    CmsPageRange1 got{};
    api::status_t st = Allocate(ctx, &got, {0, 1}, ownerId, false, nullptr);
    // If the accounting cannot be recorded, the page just taken is given back through its undo
    // records, and the lines below reverse the accounting.
    if (!st && (st = PushAccounting(ctx, a)) != api::OK) static_cast<void>(ctx->UndoRecords(mark));
    if (st) {
        UndoAccounting(a);
        // Room that waits for the next checkpoints: the operation takes
        // them and runs again, as for data. A caller that cannot wait
        // (a write-back, a step outside any operation) hears "full".
        const bool canWait = !(ctx->flags & REFS1_CTX_NO_WAIT);
        return st == REFS_DISK_FULL && canWait && m_host->PendingPages() ? REFS_LOG_FULL : st;
    }
    *page = got.first;
    return api::OK;
}

// The page source interface returns nothing here, so a failed free is dropped and the page then
// simply stays marked as used.
void CmsAllocator::FreePage(CmsTrCtx1* ctx, CmsBPlusTable1*, uint64_t page) {
    static_cast<void>(Free(ctx, {page, 1}, ownerId, nullptr));
}

} // namespace VORN
