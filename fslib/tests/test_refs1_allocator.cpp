// The ReFS v1 allocators over the memory page store (each allocator's region
// table in a store of its own): region rows, growth from the parent, frees,
// claims, roll-backs, the control helpers, and random sequences against a
// model of the pages each owner holds.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>
#include <gtest/gtest.h>
#include "fslib/bitfuncs.h"
#include "fslib/refs1allocator.h"
#include "refs1_test_util.h"
#include "refs1allocstack.h"
#include "unix_test_doubles.h"

namespace {

using namespace VORN;

// Declared before the stack so that it outlives it.
struct MemoryHolder {
    core::TMemMgr memory{nullptr, 0};
};

// One whose requests a test can refuse.
struct FailingHolder {
    unixtest::FailingMemory memory;
};

template <class Holder>
struct AllocatorsOver : Holder, refs1store::AllocatorStack {
    AllocatorsOver() : AllocatorStack(&this->memory) { EXPECT_EQ(Init(), api::OK); }
    CmsAllocator* Make(uint32_t shift, CmsAllocator* parent, uint32_t threshold, bool isVolume, uint64_t owner) {
        CmsAllocator* a = nullptr;
        EXPECT_EQ(AllocatorStack::Make(shift, parent, threshold, isVolume, owner, &a), api::OK);
        return a;
    }
    CmsTrCtx1* ctx() { return AllocatorStack::ctx.get(); }

    // Every region of an allocator: {first, count, used units}.
    struct Region {
        uint64_t first, count;
        uint32_t units, freeUnits;
        std::vector<bool> used;
    };
    std::vector<Region> Regions(CmsAllocator* a) {
        std::vector<Region> out;
        auto add = [](void* p, CmsRegion1 r) -> bool {
            Region x{r.First(), r.Count(), r.Units(), r.FreeUnits(), {}};
            for (uint32_t i = 0; i < r.Units(); ++i) x.used.push_back(TestBit(r.Bitmap(), i));
            static_cast<std::vector<Region>*>(p)->push_back(x);
            return true;
        };
        EXPECT_EQ(a->ForEachRegion(ctx(), a->table, 0, add, &out), api::OK);
        return out;
    }
    // The allocator's counters agree with its rows.
    void CheckTotals(CmsAllocator* a) {
        uint64_t total = 0, free = 0;
        for (const Region& r : Regions(a)) {
            total += uint64_t{r.units} << a->unitShift;
            uint32_t f = 0;
            for (bool u : r.used) f += !u;
            EXPECT_EQ(f, r.freeUnits);
            free += uint64_t{f} << a->unitShift;
        }
        EXPECT_EQ(a->totalPages, total);
        EXPECT_EQ(a->freePages, free);
    }
};
using Allocators = AllocatorsOver<MemoryHolder>;

TEST(Refs1Region, RowsFromDiskAreCheckedBeforeTheirBitmapIsTouched) {
    EXPECT_EQ(RefsRegionBitmapBytes1(1), 8u);
    EXPECT_EQ(RefsRegionBitmapBytes1(65), 16u);
    EXPECT_EQ(RefsRegionBitmapBytes1(0xFFFFFFF9u), 0x20000000u);
    EXPECT_EQ(RefsRegionValueBytes1(uint64_t{1} << 32, 0), 0u);
    EXPECT_EQ(RefsRegionValueBytes1(3, 2), 0u) << "no whole unit";
    std::vector<uint8_t> good(RefsRegionValueBytes1(4096, 2));
    RefsBuildRegion1(good.data(), 4096, 4096, 2, 7, 1);
    EXPECT_EQ(RefsCheckRegion1(good.data(), uint32_t(good.size()), 2), api::OK);
    const CmsRegion1 r{good.data()};
    EXPECT_EQ(r.Units(), 1024u);
    EXPECT_EQ(r.FreeUnits(), 1023u);
    EXPECT_EQ(r.LongestStart(), 1u);
    EXPECT_EQ(r.BitmapBytes(), 128u);
    struct Case {
        uint32_t at, value;
        bool wide;
    } bad[] = {{8, 0, true}, {8, 1, false}, {24, 3, false}, {20, 1023, false}, {48, 57, false},
               {52, 0x20000000, false}, {52, 120, false}, {28, 1025, false}, {36, 1025, false},
               {16, 55, false}, {16, 0x10000, false}};
    for (const Case& c : bad) {
        std::vector<uint8_t> v = good;
        if (c.wide) api::PutLe64(v.data() + c.at, uint64_t{1} << 32);
        else api::PutLe32(v.data() + c.at, c.value);
        EXPECT_EQ(RefsCheckRegion1(v.data(), uint32_t(v.size()), 2), REFS_DISK_CORRUPT) << c.at;
    }
    EXPECT_EQ(RefsCheckRegion1(good.data(), uint32_t(good.size()) - 1, 2), REFS_DISK_CORRUPT);
    EXPECT_EQ(RefsCheckRegion1(good.data(), uint32_t(good.size()), 0), REFS_DISK_CORRUPT) << "other shift";
}

TEST(Refs1Allocator, CreateRegionRefusesBadSizesAndDuplicates) {
    Allocators a;
    EXPECT_EQ(a.second->CreateRegion(a.ctx(), {1 << 20, uint64_t{1} << 32}, 2, 0), REFS_INVALID_PARAMETER);
    EXPECT_EQ(a.second->CreateRegion(a.ctx(), {1 << 20, 3}, 2, 0), REFS_INVALID_PARAMETER);
    ASSERT_EQ(a.second->CreateRegion(a.ctx(), {1 << 20, 64}, 2, 1), api::OK);
    EXPECT_EQ(a.second->CreateRegion(a.ctx(), {1 << 20, 64}, 2, 0), REFS_NAME_COLLISION);
    EXPECT_EQ(a.second->totalPages, 64u);
    EXPECT_EQ(a.second->freePages, 60u);
    a.CheckTotals(a.second);
}

TEST(Refs1Allocator, GrowthTakesFourPercentOfTheTotalInParentUnits) {
    Allocators a;
    CmsPageRange1 got{};
    // Empty: one parent unit (4 pages).
    ASSERT_EQ(a.table->Allocate(a.ctx(), &got, {0, 1}, 9, false, nullptr), api::OK);
    EXPECT_EQ(a.table->totalPages, 4u);
    EXPECT_EQ(a.second->totalPages, 4096u) << "the second allocator grew by one unit of the first";
    // Fill it up to 400 pages: the next growth is 16 pages.
    for (uint32_t i = 0; i < 99; ++i) ASSERT_EQ(a.table->CreateRegion(a.ctx(), {8192 + 4 * i, 4}, 9, -1), api::OK);
    ASSERT_EQ(a.table->Allocate(a.ctx(), &got, {0, 3}, 9, false, nullptr), api::OK);
    const uint64_t before = a.table->totalPages;
    ASSERT_EQ(a.table->Allocate(a.ctx(), &got, {0, 1}, 9, false, nullptr), api::OK);
    EXPECT_EQ(a.table->totalPages - before, 16u);
    // At most 8 parent units however large the total.
    for (uint32_t i = 0; i < 2000; ++i)
        ASSERT_EQ(a.table->CreateRegion(a.ctx(), {20000 + 4 * i, 4}, 9, -1), api::OK);
    CmsPageRange1 rest{};
    while (a.table->freePages) ASSERT_EQ(a.table->Allocate(a.ctx(), &rest, {0, 15}, 9, false, nullptr), api::OK);
    const uint64_t big = a.table->totalPages;
    ASSERT_EQ(a.table->Allocate(a.ctx(), &got, {0, 1}, 9, false, nullptr), api::OK);
    EXPECT_EQ(a.table->totalPages - big, 32u);
    a.CheckTotals(a.table);
    a.CheckTotals(a.second);
}

TEST(Refs1Allocator, ContiguousRequestsAcceptAQuarter) {
    Allocators a;
    ASSERT_EQ(a.table->CreateRegion(a.ctx(), {4096, 64}, 9, 0), api::OK);
    // Leave free runs of 3 and 5 pages.
    CmsPageRange1 got{};
    ASSERT_EQ(a.table->MarkRange(a.ctx(), {4096, 10}, 9, true, false, nullptr), api::OK);
    ASSERT_EQ(a.table->MarkRange(a.ctx(), {4096 + 13, 40}, 9, true, false, nullptr), api::OK);
    ASSERT_EQ(a.table->MarkRange(a.ctx(), {4096 + 58, 6}, 9, true, false, nullptr), api::OK);
    ASSERT_EQ(a.table->Allocate(a.ctx(), &got, {4096, 16}, 9, true, nullptr), api::OK);
    EXPECT_EQ(got.first, 4096u + 53);
    EXPECT_EQ(got.count, 5u);
    a.CheckTotals(a.table);
}

TEST(Refs1Allocator, FreeOfUncoveredPagesMakesAUsedRegionFirst) {
    Allocators a;
    ASSERT_EQ(a.table->Free(a.ctx(), {102, 1}, 9, nullptr), api::OK);
    const auto regions = a.Regions(a.table);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].first, 100u);
    EXPECT_EQ(regions[0].count, 4u);
    EXPECT_EQ(regions[0].used, (std::vector<bool>{true, true, false, true}));
    a.CheckTotals(a.table);
}

TEST(Refs1Allocator, ClaimWithOnePageInUseChangesNothing) {
    Allocators a;
    ASSERT_EQ(a.second->ClaimRangeChecked(a.ctx(), {8192, 8}, 2), api::OK);
    const auto before = a.Regions(a.second);
    EXPECT_EQ(a.second->ClaimRangeChecked(a.ctx(), {8196, 8}, 2), REFS1_RANGE_IN_USE);
    EXPECT_EQ(a.second->ClaimRangeChecked(a.ctx(), {8202, 4}, 2), REFS_INVALID_PARAMETER);
    EXPECT_EQ(a.second->ClaimRangeChecked(a.ctx(), {a.host.pages, 4}, 2), REFS1_RANGE_IN_USE);
    const auto after = a.Regions(a.second);
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i].used, after[i].used);
    a.CheckTotals(a.second);
    bool used = false;
    ASSERT_EQ(a.second->IsRangeUsed(a.ctx(), {8200, 4}, true, &used), api::OK);
    EXPECT_FALSE(used);
    ASSERT_EQ(a.second->IsRangeUsed(a.ctx(), {8190, 4}, true, &used), api::OK);
    EXPECT_TRUE(used);
    // Without a parent a page no region covers counts as used.
    CmsAllocator* lone = a.Make(0, nullptr, 10, false, 0x701);
    ASSERT_EQ(lone->IsRangeUsed(a.ctx(), {5, 1}, true, &used), api::OK);
    EXPECT_TRUE(used);
}

TEST(Refs1Allocator, EnterTakesTheSlotOfItsKindAndTheLastLeaveGivesItBack) {
    Allocators a;
    CmsTrCtx1* ctx = a.ctx();
    CmsAllocator* other = a.Make(0, a.second, 10, false, 0x702);
    ASSERT_EQ(ctx->Commit(false), api::OK);
    bool counted = false;
    // A table allocator: the table slot, no node held.
    ASSERT_EQ(a.table->Enter(ctx, &counted), api::OK);
    EXPECT_TRUE(counted);
    EXPECT_EQ(ctx->allocatorSlots[REFS1_SLOT_TABLE_ALLOCATOR].allocator, a.table);
    // Another table allocator meanwhile enters without counting.
    ASSERT_EQ(other->Enter(ctx, &counted), api::OK);
    EXPECT_FALSE(counted);
    EXPECT_EQ(other->Nesting(), 0u);
    // The volume allocator holds its table's root until its last Leave.
    ASSERT_EQ(a.second->Enter(ctx, &counted), api::OK);
    ASSERT_EQ(a.second->Enter(ctx, &counted), api::OK);
    const CmsAllocatorSlot1& v = ctx->allocatorSlots[REFS1_SLOT_VOLUME_ALLOCATOR];
    ASSERT_EQ(v.allocator, a.second);
    ASSERT_NE(v.nodes[0].node, nullptr);
    auto* root = static_cast<CmsNode1*>(v.nodes[0].node);
    const uint32_t pins = root->pins;
    EXPECT_TRUE(ctx->flags & REFS1_CTX_VOLUME_ALLOCATOR);
    ASSERT_EQ(a.first->Enter(ctx, &counted), api::OK);
    EXPECT_FALSE(counted) << "one volume allocator at a time";
    a.second->Leave(ctx);
    EXPECT_EQ(v.allocator, a.second);
    a.second->Leave(ctx);
    EXPECT_EQ(v.allocator, nullptr);
    EXPECT_EQ(root->pins, pins - 1);
    EXPECT_FALSE(ctx->flags & REFS1_CTX_VOLUME_ALLOCATOR);
    a.table->Leave(ctx);
    EXPECT_EQ(ctx->allocatorSlots[REFS1_SLOT_TABLE_ALLOCATOR].allocator, nullptr);
    // Operations that grow through the whole tree leave every slot free.
    CmsPageRange1 got{};
    ASSERT_EQ(a.table->Allocate(ctx, &got, {0, 40}, 9, false, nullptr), api::OK);
    ASSERT_EQ(a.table->Free(ctx, got, 9, nullptr), api::OK);
    ASSERT_EQ(a.second->ClaimRangeChecked(ctx, {8192, 8}, 2), api::OK);
    for (const CmsAllocatorSlot1& slot : ctx->allocatorSlots) EXPECT_EQ(slot.allocator, nullptr);
    for (CmsAllocator* x : {a.first, a.second, a.table}) EXPECT_EQ(x->Nesting(), 0u);
    EXPECT_FALSE(ctx->flags & REFS1_CTX_VOLUME_ALLOCATOR);
}

TEST(Refs1Allocator, ClaimUnitsTakesOnlyFreeUnitsAndStopsAtAnUncoveredOne) {
    Allocators a;
    const uint64_t base = 4096 * 8;
    ASSERT_EQ(a.second->CreateRegion(a.ctx(), {base, 4096}, 2, 0), api::OK);
    ASSERT_EQ(a.second->MarkRange(a.ctx(), {base + 8, 4}, 2, true, false, nullptr), api::OK);
    const uint64_t freeBefore = a.second->freePages;
    // From the middle of a unit: the units at +4, +8 (already used), +12.
    ASSERT_EQ(a.second->ClaimUnits(a.ctx(), {base + 5, 10}), api::OK);
    const auto regions = a.Regions(a.second);
    ASSERT_EQ(regions.size(), 1u);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(regions[0].used[i], i >= 1 && i <= 3) << i;
    EXPECT_EQ(a.second->freePages, freeBefore - 8) << "the used unit is not counted twice";
    a.CheckTotals(a.second);
    // No region covers the next units, and the parent is not asked.
    EXPECT_EQ(a.second->ClaimUnits(a.ctx(), {base + 4096, 4}), REFS_NOT_FOUND);
    a.CheckTotals(a.second);
    // At the top of the page numbers the walks end instead of wrapping to 0.
    bool used = true;
    EXPECT_EQ(a.table->IsRangeUsed(a.ctx(), {~uint64_t{0} - 2, 2}, false, &used), api::OK);
    EXPECT_FALSE(used);
    EXPECT_EQ(a.table->IsRangeUsed(a.ctx(), {~uint64_t{0} - 2, 4}, false, &used), REFS_INVALID_PARAMETER);
    EXPECT_EQ(a.table->ClaimUnits(a.ctx(), {~uint64_t{0} - 2, 2}), REFS_NOT_FOUND);
}

TEST(Refs1Allocator, FreeAllRegionsHandsEveryRegionToTheDroppedSet) {
    Allocators a;
    CmsPageRange1 got{};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(a.table->Allocate(a.ctx(), &got, {0, 5}, 9, false, nullptr), api::OK);
    const auto regions = a.Regions(a.table);
    ASSERT_GE(regions.size(), 2u);
    ASSERT_EQ(a.table->FreeAllRegions(a.ctx()), api::OK);
    ASSERT_EQ(a.host.dropped.size(), regions.size());
    for (size_t i = 0; i < regions.size(); ++i) {
        EXPECT_EQ(a.host.dropped[i].first, regions[i].first);
        EXPECT_EQ(a.host.dropped[i].count, regions[i].count);
        // The parent no longer holds them in use.
        bool used = true;
        ASSERT_EQ(a.second->IsRangeUsed(a.ctx(), {regions[i].first, regions[i].count}, false, &used), api::OK);
        EXPECT_FALSE(used) << regions[i].first;
    }
    a.CheckTotals(a.second);
    EXPECT_FALSE(a.ctx()->flags & REFS1_CTX_REGIONS_LOST);
    a.host.dropped.clear();
    a.host.droppedRefused = true;
    EXPECT_EQ(a.table->FreeAllRegions(a.ctx()), REFS_DISK_FULL);
    EXPECT_TRUE(a.ctx()->flags & REFS1_CTX_REGIONS_LOST) << "the walk ended early";
    a.ctx()->flags &= ~REFS1_CTX_REGIONS_LOST;
    // The regions themselves stay until the commit gives them back.
    EXPECT_EQ(a.Regions(a.table).size(), regions.size());
    // Touching a region's row leaves it as it was.
    EXPECT_EQ(a.table->TouchRegion(a.ctx(), regions[0].first + 1), api::OK);
    EXPECT_EQ(a.table->TouchRegion(a.ctx(), regions.back().first + regions.back().count + 100), REFS_NOT_FOUND);
    EXPECT_EQ(a.Regions(a.table).size(), regions.size());
    a.CheckTotals(a.table);
}

TEST(Refs1Allocator, UndoingAnAllocationReturnsWhollyFreeRegions) {
    Allocators a;
    CmsPageRange1 got{};
    ASSERT_EQ(a.ctx()->Commit(false), api::OK);
    const CmsSavepoint1 sp = a.ctx()->CreateSavepoint(false);
    ASSERT_EQ(a.table->Allocate(a.ctx(), &got, {0, 4}, 9, false, nullptr), api::OK);
    EXPECT_EQ(a.table->totalPages, 4u);
    ASSERT_EQ(a.ctx()->RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(a.table->totalPages, 0u) << "the free region went back";
    EXPECT_TRUE(a.Regions(a.table).empty());
    a.CheckTotals(a.table);
    a.CheckTotals(a.second);
    bool used = true;
    ASSERT_EQ(a.second->IsRangeUsed(a.ctx(), {got.first, 4}, false, &used), api::OK);
    EXPECT_FALSE(used);
}

// The counters move only with their undo: a growth, an allocation or a free
// refused a memory request at any point leaves every allocator's counters
// agreeing with its rows once the step is rolled back (they were left off
// for good when the undo record could not be made).
TEST(Refs1Allocator, AStepRefusedMemoryLeavesTheCountersWithTheRows) {
    uint32_t refused = 0;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << "request " << n);
        ASSERT_LT(n, 5000u);
        AllocatorsOver<FailingHolder> a;
        CmsPageRange1 kept{};
        ASSERT_EQ(a.table->Allocate(a.ctx(), &kept, {0, 6}, 9, false, nullptr), api::OK);
        ASSERT_EQ(a.ctx()->Commit(false), api::OK);
        const CmsSavepoint1 sp = a.ctx()->CreateSavepoint(false);
        a.memory.failAt = a.memory.allocations + n;
        // More than the first growth gave: the table grows again; the free
        // leaves the first region wholly free, so it goes back.
        CmsPageRange1 got{};
        api::status_t st = a.table->Allocate(a.ctx(), &got, {0, 64}, 9, false, nullptr);
        if (!st) st = a.table->Free(a.ctx(), kept, 9, nullptr);
        const bool reached = a.memory.allocations >= a.memory.failAt;
        a.memory.failAt = 0;
        ASSERT_EQ(a.ctx()->RollbackToSavepoint(sp), api::OK);
        for (CmsAllocator* x : {a.first, a.second, a.table}) a.CheckTotals(x);
        EXPECT_EQ(a.table->totalPages - a.table->freePages, kept.count);
        if (!reached) {
            EXPECT_EQ(st, api::OK);
            break;
        }
        refused += st != api::OK;
    }
    EXPECT_GT(refused, 10u);
}

// A wholly free region of the second volume allocator goes back to the first,
// kept from reuse only until the checkpoint: once the pending frees are
// gone the first offers the unit again instead of holding it in use.
TEST(Refs1Allocator, ARegionTheSecondGivesBackReturnsToTheFirst) {
    Allocators a;
    CmsPageRange1 kept{}, got{};
    ASSERT_EQ(a.second->Allocate(a.ctx(), &kept, {0, 4}, 2, false, nullptr), api::OK);
    const CmsPageRange1 unit{kept.first / 4096 * 4096, 4096};
    ASSERT_EQ(a.second->Free(a.ctx(), kept, 2, nullptr), api::OK);
    ASSERT_EQ(a.ctx()->Commit(false), api::OK);
    bool used = false;
    ASSERT_EQ(a.first->IsRangeUsed(a.ctx(), unit, false, &used), api::OK);
    ASSERT_TRUE(used) << "the second allocator holds the unit";

    // An allocation rolled back leaves the region wholly free: it returns.
    const CmsSavepoint1 sp = a.ctx()->CreateSavepoint(false);
    ASSERT_EQ(a.second->Allocate(a.ctx(), &got, {0, 4}, 2, false, nullptr), api::OK);
    ASSERT_EQ(a.ctx()->RollbackToSavepoint(sp), api::OK);
    ASSERT_EQ(a.ctx()->Commit(false), api::OK);
    EXPECT_TRUE(a.Regions(a.second).empty());
    ASSERT_EQ(a.host.volumeFreed.size(), 1u);
    EXPECT_EQ(a.host.volumeFreed[0].first, unit.first) << "pending until the checkpoint";
    EXPECT_EQ(a.host.volumeFreed[0].count, unit.count);
    a.CheckTotals(a.first);
    a.CheckTotals(a.second);

    // The first holds nothing any more: the unit is its to hand out again
    // (its own search never looks at the pending frees; the second's, over
    // a region made of it, does).
    ASSERT_EQ(a.first->IsRangeUsed(a.ctx(), unit, false, &used), api::OK);
    EXPECT_FALSE(used);
    EXPECT_EQ(a.first->freePages, a.host.pages);

    // With every other unit of the first in use, the second grows over
    // this one again: while its pages are pending it hands out none of
    // them; once the slot turns they are its again.
    ASSERT_EQ(a.first->ClaimRange(a.ctx(), {unit.first + unit.count, a.host.pages - unit.count}, 1), api::OK);
    ASSERT_EQ(a.ctx()->Commit(false), api::OK);
    for (uint64_t p = unit.first; p < unit.first + unit.count; ++p) a.host.pending.insert(p);
    EXPECT_EQ(a.second->Allocate(a.ctx(), &got, {0, 4}, 2, false, nullptr), REFS_DISK_FULL) << got.first;
    a.ctx()->Abort();
    a.host.pending.clear();
    ASSERT_EQ(a.second->Allocate(a.ctx(), &got, {0, 4}, 2, false, nullptr), api::OK);
    EXPECT_EQ(got.first / unit.count, unit.first / unit.count);
    ASSERT_EQ(a.ctx()->Commit(false), api::OK);
    a.CheckTotals(a.first);
    a.CheckTotals(a.second);
}

// The second volume allocator's pages leave the counters the context's mode
// names (never below 0), and a roll-back gives back exactly what was taken.
TEST(Refs1Allocator, AllocationAccountingFollowsTheContextMode) {
    struct Case {
        uint32_t flags;
        uint64_t charged1, charged2, childReserved; // after 8 pages
        uint64_t reserved;                          // through the volume
    } const cases[] = {
        {0, 5, 20, 6, 8},                                          // plain: reserved through the volume
        {REFS1_CTX_CHARGED1, 0, 20, 0, 0},                         // charged 1 and the child, stopping at 0
        {REFS1_CTX_DRAW_RESERVATION, 5, 12, 6, 0},                 // drawn on charge 2
        {REFS1_CTX_DRAW_RESERVATION | REFS1_CTX_NO_GRANT, 5, 20, 6, 8},
        {REFS1_CTX_NO_ACCOUNTING, 5, 20, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        Allocators a;
        CmsSpace1 space;
        a.host.space = &space;
        ASSERT_EQ(a.ctx()->Commit(false), api::OK);
        space.charged1 = 5;
        space.charged2 = 20;
        a.table->tableReserved = 6;
        const CmsSavepoint1 sp = a.ctx()->CreateSavepoint(false);
        a.ctx()->flags |= c.flags;
        CmsPageRange1 got{};
        ASSERT_EQ(a.second->Allocate(a.ctx(), &got, {0, 8}, 2, false, a.table), api::OK);
        a.ctx()->flags &= ~c.flags;
        EXPECT_EQ(got.count, 8u);
        EXPECT_EQ(space.charged1, c.charged1);
        EXPECT_EQ(space.charged2, c.charged2);
        EXPECT_EQ(a.table->tableReserved, c.childReserved);
        EXPECT_EQ(a.host.reservedPages, c.reserved);
        ASSERT_EQ(a.ctx()->RollbackToSavepoint(sp), api::OK);
        EXPECT_EQ(space.charged1, 5u);
        EXPECT_EQ(space.charged2, 20u);
        EXPECT_EQ(a.table->tableReserved, 6u);
        a.CheckTotals(a.second);
    }
}

// A page for a node of a table sets aside room for the allocator's own
// table once per node it has, drawn on the reservation or reserved; a
// refused reservation leaves the allocator as it was.
TEST(Refs1Allocator, NodePagesSetAsideRoomForTheRegionTable) {
    Allocators a;
    CmsSpace1 space;
    a.host.space = &space;
    ASSERT_EQ(a.table->CreateRegion(a.ctx(), {4096, 64}, 9, 0), api::OK);
    // Enough rows for the region table to have nodes below its root.
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_EQ(a.table->CreateRegion(a.ctx(), {20000 + 4 * i, 4}, 9, -1), api::OK);
    ASSERT_EQ(a.ctx()->Commit(false), api::OK);
    const CmsBPlusTable1* regions = a.table->table;
    ASSERT_GE(regions->nodeCount, 1u);
    // What each page sets aside: up to the height more while fewer than
    // the nodes are set aside, in units of 4 pages.
    auto take = [&](uint64_t reserved) -> uint64_t {
        if (reserved >= regions->nodeCount) return 0;
        return (std::min<uint64_t>(regions->height, regions->nodeCount - reserved) + 3) / 4 * 4;
    };
    const uint64_t expected = take(0);
    ASSERT_GT(expected, 0u);

    // Drawn on the operation's reservation: from charge 2 to charge 1,
    // until the room covers every node.
    space.charged2 = 1000;
    const CmsSavepoint1 sp = a.ctx()->CreateSavepoint(false);
    a.ctx()->flags |= REFS1_CTX_DRAW_RESERVATION;
    std::set<uint64_t> pages;
    uint64_t reserved = 0, page = 0;
    do {
        reserved += take(reserved);
        ASSERT_EQ(a.table->AllocatePage(a.ctx(), nullptr, &page), api::OK);
        EXPECT_TRUE(pages.insert(page).second);
        EXPECT_EQ(a.table->tableReserved, reserved);
        EXPECT_EQ(space.charged1, reserved);
        EXPECT_EQ(space.charged2, 1000 - reserved);
    } while (take(reserved));
    // Covered: a further page sets nothing aside.
    ASSERT_EQ(a.table->AllocatePage(a.ctx(), nullptr, &page), api::OK);
    EXPECT_EQ(a.table->tableReserved, reserved);
    EXPECT_GE(reserved, regions->nodeCount);
    a.ctx()->flags &= ~REFS1_CTX_DRAW_RESERVATION;
    ASSERT_EQ(a.ctx()->RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(a.table->tableReserved, 0u);
    EXPECT_EQ(space.charged1, 0u);
    EXPECT_EQ(space.charged2, 1000u);
    EXPECT_EQ(a.table->freePages, 64u);
    a.CheckTotals(a.table);

    // Plain: reserved through the volume, kept by a commit.
    ASSERT_EQ(a.table->AllocatePage(a.ctx(), nullptr, &page), api::OK);
    EXPECT_EQ(a.host.reservedPages, expected);
    EXPECT_EQ(a.table->tableReserved, expected);
    ASSERT_EQ(a.ctx()->Commit(false), api::OK);
    EXPECT_EQ(a.table->tableReserved, expected);
    EXPECT_EQ(a.table->freePages, 63u);

    // Refused, for the room or later for the growth the page needs: neither
    // the page nor the room is taken.
    ASSERT_EQ(a.table->MarkRange(a.ctx(), {4096, 64}, 9, true, false, nullptr), api::OK);
    ASSERT_EQ(a.ctx()->Commit(false), api::OK);
    for (const uint64_t left : {uint64_t{0}, uint64_t{1}}) {
        SCOPED_TRACE(left);
        a.table->tableReserved = 0;
        a.host.reservationsLeft = left;
        const auto before = a.Regions(a.table);
        const uint64_t parentFree = a.second->freePages;
        EXPECT_EQ(a.table->AllocatePage(a.ctx(), nullptr, &page), REFS_DISK_FULL);
        EXPECT_EQ(a.table->tableReserved, 0u);
        EXPECT_EQ(a.table->freePages, 0u);
        EXPECT_EQ(a.second->freePages, parentFree);
        const auto after = a.Regions(a.table);
        ASSERT_EQ(before.size(), after.size());
        for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i].used, after[i].used);
        a.CheckTotals(a.table);
    }
    // Volume allocators account for their own tables elsewhere.
    a.host.reservationsLeft = ~uint64_t{0};
    ASSERT_EQ(a.second->AllocatePage(a.ctx(), nullptr, &page), api::OK);
    EXPECT_EQ(a.second->tableReserved, 0u);
}

// The units holding a pending-free page are marked a run at a time; the
// marks equal a unit-by-unit look at the pending pages, whatever the runs'
// ends (inside a unit, across units, at the range's edges).
TEST(Refs1Allocator, PendingUnitsAreMarkedByRuns) {
    struct Case {
        const char* name;
        uint32_t shift;
        std::set<uint64_t> pending;
    };
    std::set<uint64_t> wide;
    for (uint64_t p = 1000 + 5; p < 1000 + 70; ++p) wide.insert(p);
    wide.insert(1000 + 127);
    const Case cases[] = {
        {"none", 2, {}},
        {"one page in a unit's middle", 2, {1000 + 9}},
        {"runs across units, before and past the range", 2, {998, 999, 1000, 1000 + 7, 1000 + 8, 1000 + 128}},
        {"long run and the last page", 2, wide},
        {"page units", 0, {1000 + 3, 1000 + 4, 1000 + 100}},
        {"one unit for the range", 7, {1000 + 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        refs1store::AllocatorHost host;
        host.pending = c.pending;
        const uint64_t first = 1000, count = 128, units = count >> c.shift;
        std::vector<uint8_t> got((units + 7) / 8), want(got.size());
        host.MarkPendingUnits(first, count, c.shift, got.data());
        for (uint64_t u = 0; u < units; ++u)
            for (uint64_t p = first + (u << c.shift); p < first + ((u + 1) << c.shift); ++p)
                if (c.pending.count(p)) want[u >> 3] |= uint8_t(1u << (u & 7));
        EXPECT_EQ(got, want);
    }
}

TEST(Refs1Allocator, ClusterBitmapTrimAndFreeRuns) {
    Allocators a;
    ASSERT_EQ(a.second->CreateRegion(a.ctx(), {4096 * 8, 4096}, 2, 0), api::OK);
    ASSERT_EQ(a.second->MarkRange(a.ctx(), {4096 * 8 + 40, 8}, 2, true, false, nullptr), api::OK);
    ASSERT_EQ(a.second->MarkRange(a.ctx(), {4096 * 8 + 64, 4}, 2, true, false, nullptr), api::OK);
    // Clusters 8200..8215 from the middle of the region: used 8202, 8203, 8208.
    uint8_t bitmap[2]{};
    ASSERT_EQ(a.second->GetClusterBitmap(a.ctx(), bitmap, 8200, 16), api::OK);
    EXPECT_EQ(bitmap[0], 0x0C);
    EXPECT_EQ(bitmap[1], 0x01);
    // Pages 32768..: free 0..39, used 40..47, free 48..63, used 64..67.
    a.host.pending = {32768 + 50};
    uint64_t bytes = 0;
    ASSERT_EQ(a.second->TrimFree(a.ctx(), 32768ull * 16384, 68ull * 16384, 8 * 16384, &bytes), api::OK);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (auto r : a.host.discards) got.push_back({r.first, r.count});
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{32768, 40}, {32768 + 52, 12}}))
        << "the pending-free unit 48..51 stays";
    EXPECT_EQ(bytes, 52ull * 16384);
    // Pages 2..53, the byte range ragged at both ends, runs of 4: the pages
    // of the first unit before the range stay, and so do the two free pages
    // still open at the range's end, shorter than the smallest run.
    a.host.discards.clear();
    ASSERT_EQ(a.second->TrimFree(a.ctx(), 32770ull * 16384 + 100, 52ull * 16384 - 101, 4 * 16384, &bytes), api::OK);
    got.clear();
    for (auto r : a.host.discards) got.push_back({r.first, r.count});
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{32770, 38}}));
    EXPECT_EQ(bytes, 38ull * 16384);
    uint64_t runs = 0;
    ASSERT_EQ(a.second->CountFreeRuns(a.ctx(), 4, &runs), api::OK);
    // 10 free units (7 runs of 4), 4 free units (1), then 1007 free units
    // (1004); the pages outside the region are the parent's and not counted.
    EXPECT_EQ(runs, 7u + 1u + 1004u);
    // Runs of 0 count as runs of 1: every free unit.
    for (const uint32_t n : {0u, 1u}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(a.second->CountFreeRuns(a.ctx(), n, &runs), api::OK);
        EXPECT_EQ(runs, 10u + 4u + 1007u);
    }
}

// Allocations, frees and claims in transactions that commit or abort,
// against a model of the pages each owner holds: the table allocator's own
// pages and the ranges claimed straight from the second allocator. No page
// is held twice, the counters equal the model, and an abort (which undoes
// the table allocator's steps newest first) gives back to the parent the
// region that undoing its oldest allocation leaves wholly free while more
// than the threshold of the allocator is free; claims are kept by an abort,
// frees are undone.
TEST(Refs1Allocator, RandomSequencesAgainstAnOwnerModel) {
    const int seeds = std::getenv("BC_SAMPLE_SWEEPS") ? 3 : 12;
    size_t returned = 0, claims = 0;
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE(seed);
        Allocators a;
        CmsTrCtx1* ctx = a.ctx();
        std::mt19937_64 rng(seed);
        std::set<uint64_t> owned, committed, claimed;
        // The table allocator's steps since the last commit: {allocated?, first, count}.
        struct Step {
            bool allocated;
            uint64_t first, count;
        };
        std::vector<Step> steps;
        uint64_t counter = 0;
        for (int op = 0; op < 150; ++op) {
            const uint32_t kind = rng() % 13;
            if (kind < 5) {
                CmsPageRange1 got{};
                const uint64_t n = 1 + rng() % 12;
                ASSERT_EQ(a.table->Allocate(ctx, &got, {0, n}, 9, rng() % 2, nullptr), api::OK);
                ASSERT_GE(got.count, 1u);
                ASSERT_LE(got.count, n);
                for (uint64_t p = got.first; p < got.first + got.count; ++p)
                    ASSERT_TRUE(owned.insert(p).second) << "page " << p << " twice";
                steps.push_back({true, got.first, got.count});
            } else if (kind < 7 && !owned.empty()) {
                auto it = owned.begin();
                std::advance(it, rng() % owned.size());
                const uint64_t p = *it;
                ASSERT_EQ(a.table->Free(ctx, {p, 1}, 9, nullptr), api::OK);
                owned.erase(p);
                steps.push_back({false, p, 1});
            } else if (kind < 9) {
                // A claim of one second-allocator unit near the pages the
                // table allocator grew into.
                const uint64_t first = 4 * (rng() % 48);
                bool held = claimed.count(first) != 0;
                for (const auto& r : a.Regions(a.table)) held |= first < r.first + r.count && r.first < first + 4;
                ASSERT_EQ(a.second->ClaimRangeChecked(ctx, {first, 4}, 2), held ? REFS1_RANGE_IN_USE : api::OK)
                    << "claim at " << first;
                if (!held) {
                    claimed.insert(first);
                    ++claims;
                }
            } else if (kind == 9 && !claimed.empty()) {
                auto it = claimed.begin();
                std::advance(it, rng() % claimed.size());
                ASSERT_EQ(a.second->Free(ctx, {*it, 4}, 2, &counter), api::OK);
                // A committed free: an abort would bring the claim back.
                ASSERT_EQ(ctx->Commit(false), api::OK);
                claimed.erase(it);
                committed = owned;
                steps.clear();
            } else if (kind == 10) {
                ASSERT_EQ(ctx->Commit(false), api::OK);
                committed = owned;
                steps.clear();
            } else if (kind > 10) {
                // The regions an abort leaves: the steps undone newest first,
                // a region left wholly free returned while more than the
                // threshold of the allocator is free.
                std::map<uint64_t, std::vector<bool>> model;
                for (const auto& r : a.Regions(a.table)) model[r.first] = r.used;
                uint64_t total = a.table->totalPages, free = a.table->freePages;
                bool followed = true;
                for (auto st = steps.rbegin(); st != steps.rend() && followed; ++st) {
                    auto region = model.upper_bound(st->first);
                    if (region == model.begin()) {
                        followed = false; // a free undone in a region already given back
                        break;
                    }
                    --region;
                    std::vector<bool>& used = region->second;
                    if (st->first + st->count > region->first + used.size()) {
                        followed = false;
                        break;
                    }
                    for (uint64_t p = st->first; p < st->first + st->count; ++p) used[p - region->first] = !st->allocated;
                    if (!st->allocated) {
                        free -= st->count;
                        continue;
                    }
                    free += st->count;
                    // Only once no older change of the allocator is left to
                    // undo: that change would find its region row gone.
                    if (std::next(st) == steps.rend() && std::none_of(used.begin(), used.end(), [](bool u) { return u; }) &&
                        free * 100 > uint64_t{a.table->threshold} * total) {
                        free -= used.size();
                        total -= used.size();
                        model.erase(region);
                        ++returned;
                    }
                }
                ctx->Abort();
                owned = committed;
                steps.clear();
                if (followed) {
                    std::map<uint64_t, std::vector<bool>> got;
                    for (const auto& r : a.Regions(a.table)) got[r.first] = r.used;
                    EXPECT_EQ(got, model) << "op " << op;
                    EXPECT_EQ(a.table->totalPages, total);
                    EXPECT_EQ(a.table->freePages, free);
                }
            }
            a.CheckTotals(a.table);
            a.CheckTotals(a.second);
            for (const auto& r : a.Regions(a.table)) {
                for (uint32_t i = 0; i < r.units; ++i)
                    ASSERT_EQ(r.used[i], owned.count(r.first + i) == 1) << "page " << r.first + i;
                for (uint64_t c : claimed) ASSERT_FALSE(c < r.first + r.count && r.first < c + 4) << "claim " << c;
            }
            ASSERT_EQ(a.table->totalPages - a.table->freePages, owned.size());
            // The second allocator holds exactly the table allocator's regions and the claims.
            ASSERT_EQ(a.second->totalPages - a.second->freePages, a.table->totalPages + 4 * claimed.size()) << "op " << op;
            for (uint64_t c : claimed) {
                bool used = false;
                ASSERT_EQ(a.second->IsRangeUsed(ctx, {c, 4}, false, &used), api::OK);
                ASSERT_TRUE(used) << "claim " << c;
            }
        }
    }
    // The sequences reached what they are meant to check.
    EXPECT_GT(returned, 0u);
    EXPECT_GT(claims, 0u);
}

} // namespace

// An allocator made after the stack's commit, then an allocation that grows
// through the tree, all left uncommitted: tearing the stack down frees
// every store (the sanitizer build checks).
TEST(Refs1Allocator, UncommittedGrowthBesideAnExtraAllocatorTearsDownCleanly) {
    Allocators a;
    CmsAllocator* extra = a.Make(0, a.second, 10, false, 0x702);
    ASSERT_NE(extra, nullptr);
    CmsPageRange1 got{};
    ASSERT_EQ(a.table->Allocate(a.ctx(), &got, {0, 1}, 9, false, nullptr), api::OK);
    EXPECT_EQ(a.second->totalPages, 4096u);
    ASSERT_EQ(extra->Allocate(a.ctx(), &got, {0, 1}, 0x702, false, nullptr), api::OK);
}
