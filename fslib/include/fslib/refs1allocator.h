// The space allocators of the ReFS v1 store. Each keeps a B+ table of region
// rows (refs1region.h) and hands out and takes back 16 KiB pages in units of
// 1 << unit shift pages. Allocators form a tree: a table allocator (unit 1
// page) takes its regions from the volume's second allocator (unit 4
// pages), which takes its own from the first (unit 4096 pages). A change
// runs on a working set of region rows that is merged into the B+ table once
// it succeeded, since the allocator's own table may need pages meanwhile.
#pragma once
#include <cstdint>
#include "fslib/refs1avltable.h"
#include "fslib/refs1btable.h"
#include "fslib/refs1region.h"
#include "fslib/refs1space.h"

namespace VORN {

inline constexpr api::status_t REFS1_RANGE_IN_USE = api::status_t(0xC0000021);

// Context flags of the allocators.
inline constexpr uint32_t REFS1_CTX_IN_VOLUME_ALLOCATOR = 0x1000;
inline constexpr uint32_t REFS1_CTX_DRAW_RESERVATION = 0x200000;
// Accounting modes: the pages come off charged amount 1 and the child's
// reserved pages, or nothing is accounted.
inline constexpr uint32_t REFS1_CTX_CHARGED1 = 0x400000;
inline constexpr uint32_t REFS1_CTX_NO_ACCOUNTING = 0x800000;

// What the allocators need of the volume: its size, the pages the last
// checkpoint still references (pending-free, never handed out or trimmed),
// space reservation, discards and the freed set of the volume allocators.
class CmsAllocatorHost1 {
public:
    virtual ~CmsAllocatorHost1() = default;
    virtual uint64_t VolumePages() const = 0;
    virtual bool ReadOnly() const { return false; }
    // The leading run of {first, count} (1 to count pages) whose pages are
    // all pending-free or all not (*pending tells which).
    virtual uint64_t PendingRun(uint64_t /*first*/, uint64_t count, bool* pending) const {
        *pending = false;
        return count;
    }
    // Pages waiting for the next checkpoints before they can be handed out.
    virtual uint64_t PendingPages() const { return 0; }
    // Sets the bit of every unit (1 << shift pages from first, which is
    // unit-aligned) holding a pending-free page of {first, count}, one step
    // per pending or clear run rather than one question per unit.
    virtual void MarkPendingUnits(uint64_t first, uint64_t count, uint32_t shift, uint8_t* bitmap) const;
    // Whether any page of {first, count} is pending-free.
    bool IsPendingFree(uint64_t first, uint64_t count) const {
        bool pending = false;
        const uint64_t run = PendingRun(first, count, &pending);
        return pending || run < count;
    }
    // May lower *pages to what could be reserved.
    virtual api::status_t ReserveSpace(CmsTrCtx1*, uint64_t* /*pages*/) { return api::OK; }
    // The volume's counters of granted and charged space, or none.
    virtual CmsSpace1* Space() { return nullptr; }
    virtual api::status_t DiscardBlocks(uint64_t firstPage, uint64_t pages) = 0;
    // A range a volume allocator gives up; it is free after the commit.
    // `undoable`: still in use until the commit (a file's clusters), taken
    // out of the pending frees again when the operation rolls back.
    virtual api::status_t FreeVolumeRange(CmsTrCtx1*, uint64_t first, uint64_t count, bool undoable) = 0;
    // A region of the allocator whose region table is regionTable, given up
    // with the table it served; the pages go back after the commit.
    virtual api::status_t FreeDroppedRange(CmsTrCtx1*, CmsBPlusTable1* regionTable, uint64_t first,
                                           uint64_t count) = 0;
};

struct CmsPageRange1 {
    uint64_t first;
    uint64_t count;
};

class CmsAllocator final : public CmsAllocator1, public CmsUndoTarget1 {
public:
    // shift: unit shift; parent: a reference is taken; volume: a volume
    // allocator (its table takes schema 0xE010, a table allocator's 6).
    CmsAllocator(api::IMemoryManager* mm, CmsAllocatorHost1* host, CmsContainer1* container, uint32_t shift,
                 CmsAllocator* parent, uint32_t threshold, uint32_t secondParameter, uint32_t contiguityShift,
                 bool volume);
    ~CmsAllocator() override;

    // Builds and opens the region table (its nodes from pageSource) and
    // loads or, when creating, zeroes its root data.
    api::status_t Open(CmsTrCtx1* ctx, CmsAllocator1* pageSource, uint64_t ownerId, bool mount);
    api::status_t LoadRoot(CmsTrCtx1* ctx, bool mount);
    api::status_t Flush(CmsTrCtx1* ctx);

    // Makes this the context's allocator of its kind for an operation: a
    // volume allocator holds its table's root for change in the volume slot
    // (context flag 0x20), a table allocator takes the table slot when it
    // is free. *counted tells whether a matching Leave is due: an allocator
    // whose slot another holds enters without counting.
    api::status_t Enter(CmsTrCtx1* ctx, bool* counted);
    void Leave(CmsTrCtx1* ctx);
    uint32_t Nesting() const { return m_nesting; }

    // mode: -1 all units in use, 1 unit 0 in use, else all free.
    api::status_t CreateRegion(CmsTrCtx1* ctx, CmsPageRange1 range, uint64_t owner, int mode);
    api::status_t MarkRange(CmsTrCtx1* ctx, CmsPageRange1 range, uint64_t owner, bool allocate, bool mayReturn,
                            uint64_t* counter);
    // request {hint page (0: after the last allocation), pages}; out holds at
    // most the request, whole units.
    api::status_t Allocate(CmsTrCtx1* ctx, CmsPageRange1* out, CmsPageRange1 request, uint64_t owner,
                           bool contiguous, CmsAllocator* child);
    api::status_t Free(CmsTrCtx1* ctx, CmsPageRange1 range, uint64_t owner, uint64_t* counter);
    api::status_t ClaimRange(CmsTrCtx1* ctx, CmsPageRange1 range, uint64_t owner);
    api::status_t ClaimRangeChecked(CmsTrCtx1* ctx, CmsPageRange1 range, uint64_t owner);
    api::status_t IsRangeUsed(CmsTrCtx1* ctx, CmsPageRange1 range, bool askParent, bool* used);
    // Marks in use every unit of range not yet in use (no parent asked).
    api::status_t ClaimUnits(CmsTrCtx1* ctx, CmsPageRange1 range);
    // Every region goes to the owning table's freed set; a failure sets
    // context flag 0x10000 and ends the walk.
    api::status_t FreeAllRegions(CmsTrCtx1* ctx) override;
    bool MidAllocation() const override { return table && current != table; }
    void HoldCopyPage(uint64_t page, bool held) override;
    // Copies the node holding page's region row now, unless it is already
    // changed or is that very page.
    api::status_t TouchRegion(CmsTrCtx1* ctx, uint64_t page);
    api::status_t MergeWorkingSet(CmsTrCtx1* ctx);
    void ClearWorkingSet(CmsTrCtx1* ctx);

    // Control helpers: the used 64 KiB clusters of {first, count} (unit =
    // one cluster) into bitmap; trimming of free runs of at least minBytes
    // in {startByte, lengthBytes (all ones: the rest)}; free runs of n units.
    api::status_t GetClusterBitmap(CmsTrCtx1* ctx, uint8_t* bitmap, uint64_t firstCluster, uint64_t clusterCount);
    api::status_t TrimFree(CmsTrCtx1* ctx, uint64_t startByte, uint64_t lengthBytes, uint64_t minBytes,
                           uint64_t* bytes);
    api::status_t CountFreeRuns(CmsTrCtx1* ctx, uint32_t n, uint64_t* count);

    // Pages to set aside now for the growth of the region table: while
    // fewer are set aside than it has nodes, up to its height more, in
    // units of the volume's second allocator.
    uint64_t TakeTableReserve();
    CmsAllocatorHost1* Host() const { return m_host; }

    // Pages for the nodes of tables this allocator serves. Each page taken
    // for a node also sets aside room for this allocator's own table.
    api::status_t AllocatePage(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t* page) override;
    void FreePage(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t page) override;

    api::status_t ApplyUndo(CmsTrCtx1* ctx, CmsUndoRecord1* record) override;

    // Calls fn for each region row in order from the one holding page
    // `from` (or the next), until it answers false; a damaged row answers
    // REFS_DISK_CORRUPT.
    api::status_t ForEachRegion(CmsTrCtx1* ctx, CmsTable1* table, uint64_t from,
                                bool (*fn)(void* data, CmsRegion1 region), void* data);

    uint32_t unitShift;
    uint32_t threshold;
    uint32_t secondParameter;
    uint32_t contiguityShift;
    bool volumeAllocator;
    uint64_t totalPages = 0, freePages = 0;
    uint64_t allocationHint = 0;
    uint64_t scanPosition = 0;
    uint64_t ownerId = 0;
    uint64_t tableReserved = 0; // pages set aside for the region table's growth
    CmsAllocator* parent;
    CmsBPlusTable1* table = nullptr;
    CmsAvlTable1* workingSet = nullptr;
    CmsTable1* current = nullptr;

private:
    struct Search;
    api::status_t FindRegion(CmsTrCtx1* ctx, CmsTable1* t, uint64_t page, CmsRowBuffer* out);
    api::status_t WriteRegion(CmsTrCtx1* ctx, CmsTable1* t, CmsRowBuffer* row);
    api::status_t ReturnRegion(CmsTrCtx1* ctx, CmsPageRange1 range, uint64_t owner);
    // A region back to the parent (which else holds it in use for good),
    // its pages kept from reuse until the next checkpoint where the last one
    // may still name them: every region of a dropped table, a volume
    // allocator's own.
    api::status_t GiveBack(CmsTrCtx1* ctx, CmsPageRange1 range, uint64_t owner, bool dropped);
    api::status_t SearchRegions(CmsTrCtx1* ctx, uint64_t hint, uint64_t count, bool contiguous, uint64_t budget,
                                CmsPageRange1* out);
    bool TakeFrom(CmsRegion1 region, uint64_t hint, uint64_t count, bool contiguous, CmsPageRange1* out);
    api::status_t Grow(CmsTrCtx1* ctx, uint64_t owner);
    api::status_t PushTotals(CmsTrCtx1* ctx, int64_t total, int64_t free);
    // The counters' undo made before the change it undoes (none when the
    // context records none): pushed once the change is made, discarded
    // when it fails.
    api::status_t MakeTotals(CmsTrCtx1* ctx, int64_t total, int64_t free, CmsUndoRecord1** out);
    static void DiscardRecord(CmsTrCtx1* ctx, CmsUndoRecord1* record);
    // Counter changes undone together on a roll-back.
    struct Accounting {
        uint64_t charged1Sub, charged2Sub, charged1Add, ownerSub, ownerAdd;
        CmsAllocator* owner;
    };
    api::status_t PushAccounting(CmsTrCtx1* ctx, const Accounting& a);
    void UndoAccounting(const Accounting& a);
    Accounting AccountAllocation(uint32_t ctxFlags, uint64_t pages, CmsAllocator* child);
    api::status_t AccountNodePage(CmsTrCtx1* ctx, Accounting* a);
    uint64_t UnitPages() const { return uint64_t{1} << unitShift; }
    bool MarksPending() const { return !(volumeAllocator && !parent); }

    CmsAllocatorHost1* m_host;
    CmsContainer1* m_container;
    uint64_t m_searchBudget = 1024;
    // Pages the current outer allocation took for node copies. When that
    // allocation fails its roll-back leaves them free in the rows while the
    // copies stay: they wait here, are never given out, and are marked in
    // use by the next allocation that meets them or by the next flush.
    static constexpr uint32_t kHeldCopies = 32;
    uint64_t m_heldCopies[kHeldCopies] = {};
    uint32_t m_heldCount = 0;
    bool m_heldOverflow = false;
    uint64_t m_pending[kHeldCopies] = {};
    bool m_pendingMarked[kHeldCopies] = {};
    uint32_t m_pendingCount = 0;
    // More copies than could be kept: the rows no longer tell every live
    // node, so nothing more is given out or written from them.
    bool m_lostCopy = false;
    void KeepHeldCopies();
    api::status_t MarkPendingIn(CmsTrCtx1* ctx, CmsPageRange1 range, bool* marked);
    void SettleMarkedPending(bool succeeded);
    api::status_t ClaimPending(CmsTrCtx1* ctx);
    uint32_t m_nesting = 0;
};

} // namespace VORN
