// The cluster allocator object: the header through the table's root data,
// Enter/Leave, the region cache and its flush, rows made for gaps, pending
// extent sets and range tables over a row, and random marks through the
// cache with rollbacks against a per-cluster model.
#include <random>
#include <tuple>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/bitfuncs.h"
#include "fslib/refsallocator.h"
#include "fslib/refscontainer.h"
#include "refs_alloc_rig.h"
#include "refs_global_rig.h"
#include "sanitized.h"

namespace {

using namespace VORN;

// The base allocator of the kind asked for over the rig's table, not opened.
struct Rig : refstest::AllocRig<CmsAllocatorBase> {
    explicit Rig(bool global = false, bool physical = false, CmsAllocatorBase* parent = nullptr,
                 uint32_t group = 1024) {
        alloc = CmsReferenced::New<CmsAllocatorBase>(&mm, &volume, parent, physical, global, group, 1);
    }
};

std::vector<uint8_t> HeaderBytes(uint64_t total, uint64_t free, uint64_t countOnly, uint64_t flag4) {
    std::vector<uint8_t> h(REFS_ALLOC_HEADER_BYTES);
    for (size_t i = 0; i < h.size(); ++i) h[i] = uint8_t(i * 7 + 3);
    api::PutLe64(h.data() + 8, total);
    api::PutLe64(h.data() + 16, free);
    api::PutLe64(h.data() + 24, countOnly);
    api::PutLe64(h.data() + 32, flag4);
    return h;
}

// The physical allocator reads its header at Open; SaveHeader writes the
// counts back and leaves every byte it does not interpret as it was.
TEST(RefsAllocator, HeaderLoadAndSave) {
    Rig r(false, true);
    r.table->hasRoot = true;
    r.table->root = HeaderBytes(0, 0, 11, 22);
    r.table->root.resize(REFS_ALLOC_HEADER_BYTES + 16, 0xEE);
    const std::vector<uint8_t> before = r.table->root;
    ASSERT_EQ(r.alloc->Open(&r.tr, r.table, 34, false), api::OK);
    EXPECT_EQ(r.alloc->TableId(), 34u);
    EXPECT_EQ(r.alloc->Header().CountOnly(), 11u);
    EXPECT_EQ(r.alloc->Header().Flag4(), 22u);
    EXPECT_FALSE(r.alloc->CacheInUse());
    // Nothing changed: nothing written.
    ASSERT_EQ(r.alloc->SaveHeader(&r.tr), api::OK);
    EXPECT_EQ(r.table->calls["WriteRootData"], 0);
    ASSERT_EQ(r.alloc->CreateRegion(&r.tr, {0, 100}, REFS_REGION_BITMAP, 0, nullptr), api::OK);
    uint64_t marked = 0;
    ASSERT_EQ(r.alloc->MarkRange(&r.tr, {10, 30}, true, true, &marked), api::OK);
    r.volume.readOnly = true;
    ASSERT_EQ(r.alloc->SaveHeader(&r.tr), api::OK);
    EXPECT_EQ(r.table->root, before);
    r.volume.readOnly = false;
    ASSERT_EQ(r.alloc->SaveHeader(&r.tr), api::OK);
    std::vector<uint8_t> expect = before;
    api::PutLe64(expect.data() + 8, 100);
    api::PutLe64(expect.data() + 16, 70);
    EXPECT_EQ(r.table->root, expect);

    // A second allocator over the same table reads the saved header back.
    CmsAllocatorBase* again = CmsReferenced::New<CmsAllocatorBase>(&r.mm, &r.volume, nullptr, false, false, 1024u, 1u);
    ASSERT_EQ(again->Open(&r.tr, r.table, 32, false), api::OK);
    EXPECT_EQ(again->Header().Total(), 0u);  // not the physical one: read by LoadHeader
    ASSERT_EQ(again->LoadHeader(&r.tr, false), api::OK);
    EXPECT_EQ(again->Header().Total(), 0u);
    ASSERT_EQ(again->LoadHeader(&r.tr, true), api::OK);
    EXPECT_EQ(std::vector<uint8_t>(again->Header().raw, again->Header().raw + REFS_ALLOC_HEADER_BYTES),
              std::vector<uint8_t>(expect.begin(), expect.begin() + REFS_ALLOC_HEADER_BYTES));
    (void)r.tr.End();
    again->Release();
}

TEST(RefsAllocator, HeaderErrors) {
    struct Case {
        const char* what;
        uint32_t rootBytes;
        api::status_t readStatus;
        api::status_t open, load, save;
    } cases[] = {
        {"whole", REFS_ALLOC_HEADER_BYTES, api::OK, api::OK, api::OK, api::OK},
        {"one byte short", REFS_ALLOC_HEADER_BYTES - 1, api::OK, REFS_TOO_SHORT, REFS_TOO_SHORT, REFS_TOO_SHORT},
        {"empty", 0, api::OK, REFS_TOO_SHORT, REFS_TOO_SHORT, REFS_TOO_SHORT},
        {"unreadable", REFS_ALLOC_HEADER_BYTES, REFS_DISK_CORRUPT, REFS_DISK_CORRUPT, REFS_DISK_CORRUPT,
         REFS_DISK_CORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(false, true);
        r.table->hasRoot = true;
        r.table->root = HeaderBytes(5, 5, 0, 0);
        r.table->root.resize(c.rootBytes);
        const auto fail = [&](int times) {
            if (c.readStatus) r.table->plan["ReadRootData"].assign(times, c.readStatus);
        };
        fail(1);
        EXPECT_EQ(r.alloc->Open(&r.tr, r.table, 34, false), c.open);
        fail(1);
        EXPECT_EQ(r.alloc->LoadHeader(&r.tr, true), c.load);
        r.alloc->Header().SetTotal(77);
        fail(1);
        EXPECT_EQ(r.alloc->SaveHeader(&r.tr), c.save);
        EXPECT_EQ(r.table->calls["WriteRootData"], c.save ? 0 : 1);
    }
    // A created physical table reads nothing.
    Rig r(false, true);
    ASSERT_EQ(r.alloc->Open(&r.tr, r.table, 34, true), api::OK);
    EXPECT_EQ(r.table->calls["ReadRootData"], 0);
    EXPECT_EQ(r.alloc->Open(&r.tr, r.table, 34, true), REFS_INVALID_PARAMETER);
    EXPECT_EQ(r.alloc->ClaimRange(&r.tr, {0, 1}), REFS_NOT_SUPPORTED);
    EXPECT_EQ(r.alloc->Unimplemented(&r.tr), REFS_ALLOC_UNIMPLEMENTED);
}

// One allocator of each kind current per transaction; the table is
// enlisted once however deep the operations nest.
TEST(RefsAllocator, EnterAndLeave) {
    struct Case {
        bool global, physical;
        uint32_t slot;
    } cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 2}};
    for (const Case& c : cases) {
        Rig r(c.global, c.physical);
        ASSERT_EQ(r.alloc->Open(&r.tr, r.table, 32 + c.slot, true), api::OK);
        EXPECT_EQ(r.alloc->CacheInUse(), c.global);
        const uint32_t listed = r.tr.EnlistedCount();
        ASSERT_EQ(r.alloc->Enter(&r.tr), api::OK);
        ASSERT_EQ(r.alloc->Enter(&r.tr), api::OK);
        EXPECT_EQ(r.tr.currentAllocator[c.slot], r.alloc);
        EXPECT_EQ(r.tr.allocatorNesting[c.slot], 2u);
        EXPECT_EQ(r.tr.EnlistedCount(), listed + 1);
        r.alloc->Leave(&r.tr);
        EXPECT_EQ(r.tr.currentAllocator[c.slot], r.alloc);
        r.alloc->Leave(&r.tr);
        EXPECT_EQ(r.tr.currentAllocator[c.slot], nullptr);
        EXPECT_EQ(r.tr.allocatorNesting[c.slot], 0u);
        for (uint32_t other = 0; other < 3; ++other) {
            EXPECT_EQ(r.tr.allocatorNesting[other], 0u) << other;
        }
    }
}

// Rows changed in the cache are written by Flush; a row the table refuses
// stays dirty and the refusal is answered, and the next flush writes it.
TEST(RefsAllocator, FlushKeepsRefusedRowsDirty) {
    Rig r(true);
    ASSERT_EQ(r.alloc->Open(&r.tr, r.table, 33, true), api::OK);
    r.alloc->SetCacheInUse(false);
    ASSERT_EQ(r.alloc->CreateRegion(&r.tr, {0, 64}, REFS_REGION_BITMAP, 0, nullptr), api::OK);
    r.alloc->SetCacheInUse(true);
    r.table->calls.clear();
    EXPECT_EQ(r.alloc->Flush(&r.tr), api::OK);
    EXPECT_EQ(r.table->calls["Update"] + r.table->calls["Insert"], 0);
    uint64_t marked = 0;
    ASSERT_EQ(r.alloc->MarkRange(&r.tr, {8, 4}, true, true, &marked), api::OK);
    ASSERT_EQ(r.alloc->CreateRegion(&r.tr, {64, 64}, REFS_REGION_BITMAP, REFS_REGION_CREATE_USED, nullptr), api::OK);
    RefsRegionView row;
    ASSERT_TRUE(r.RowOf(r.table, 8, &row));
    EXPECT_EQ(row.free, 64);  // the table has not seen the mark yet
    struct Step {
        const char* op;
        api::status_t st;
    } steps[] = {{"Update", REFS_DISK_CORRUPT}, {"Insert", REFS_OVERLAP}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.op);
        r.table->plan[s.op].assign(1, s.st);
        EXPECT_EQ(r.alloc->Flush(&r.tr), s.st);
        ASSERT_TRUE(r.RowOf(&r.alloc->Cache(), std::string(s.op) == "Update" ? 8 : 64, &row));
        EXPECT_TRUE(row.flags & REFS_REGION_DIRTY);
    }
    ASSERT_EQ(r.alloc->Flush(&r.tr), api::OK);
    for (uint64_t c : {8, 64}) {
        ASSERT_TRUE(r.RowOf(&r.alloc->Cache(), c, &row));
        EXPECT_FALSE(row.flags & REFS_REGION_DIRTY);
        ASSERT_TRUE(r.RowOf(r.table, c, &row));
        EXPECT_EQ(row.flags & REFS_REGION_MEMORY_FLAGS, 0);
    }
    ASSERT_TRUE(r.RowOf(r.table, 8, &row));
    EXPECT_EQ(row.free, 60);
    EXPECT_EQ(r.alloc->Header().Total(), 128u);
    EXPECT_EQ(r.alloc->Header().Free(), 60u);
    r.alloc->DropCache(&r.tr);
    EXPECT_EQ(r.alloc->Cache().Rows().Count(), 0u);
    ASSERT_EQ(r.alloc->Recount(&r.tr), api::OK);
    EXPECT_EQ(r.alloc->Header().Free(), 60u);
    EXPECT_EQ(r.volume.recounts, 1u);
}

// A row split in the cache replaces the table's row at the flush; a
// rollback afterwards brings the table's row back.
TEST(RefsAllocator, SplitInTheCacheReachesTheTable) {
    Rig r(true);
    ASSERT_EQ(r.alloc->Open(&r.tr, r.table, 33, true), api::OK);
    r.alloc->SetCacheInUse(false);
    ASSERT_EQ(r.alloc->CreateRegion(&r.tr, {0, 1000}, REFS_REGION_NO_BITMAP, 0, nullptr), api::OK);
    ASSERT_EQ(r.tr.Commit(), api::OK);
    r.alloc->SetCacheInUse(true);
    CmsSavepoint* sp = r.tr.CreateSavepoint(false);
    ASSERT_NE(sp, nullptr);
    ASSERT_EQ(r.alloc->SplitRegion(&r.tr, {100, 100}, true), api::OK);
    uint64_t marked = 0;
    ASSERT_EQ(r.alloc->MarkRange(&r.tr, {300, 2}, true, true, &marked), api::OK);
    ASSERT_EQ(r.alloc->Flush(&r.tr), api::OK);
    r.alloc->DropCache(&r.tr);
    struct Want {
        uint64_t c, first, clusters, free;
        bool bitmap;
    } want[] = {{50, 0, 100, 100, false}, {150, 100, 100, 100, false}, {500, 200, 800, 798, true}};
    for (const Want& w : want) {
        RefsRegionView row;
        ASSERT_TRUE(r.RowOf(r.table, w.c, &row)) << w.c;
        EXPECT_EQ(row.first, w.first);
        EXPECT_EQ(row.clusters, w.clusters);
        EXPECT_EQ(RefsRegionFreeClusters(row), w.free);
        EXPECT_EQ(row.bitmap != nullptr, w.bitmap);
    }
    EXPECT_EQ(r.alloc->Header().Free(), 998u);
    ASSERT_EQ(r.alloc->Recount(&r.tr), api::OK);
    EXPECT_EQ(r.alloc->Header().Free(), 998u);
    ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(r.table->inner->Rows().Count(), 1u);
    RefsRegionView row;
    ASSERT_TRUE(r.RowOf(r.table, 500, &row));
    EXPECT_EQ(row.clusters, 1000u);
    EXPECT_EQ(r.alloc->Header().Free(), 1000u);
}

// A range set apart from searches, and a cached bitmap row made to start
// at a range: each case on the same rows (a mixed bitmap row, a free and a
// used row without bitmap, one too long for a bitmap), the rows it leaves
// in the cache and, after the flush, in the table; the header's counts do
// not move, and a rollback leaves the table as it was.
TEST(RefsAllocator, IsolateAndEnsureCachedRegion) {
    using Row = std::tuple<uint64_t, uint64_t, uint16_t, uint64_t>;   // first, clusters, flags, free
    struct Case {
        const char* what;
        bool ensure;
        RefsRange range;
        api::status_t st;
        RefsRange taken;
        std::vector<Row> rows;   // the rows over [0, 2100) afterwards
    };
    const std::vector<Row> before = {{0, 64, 1, 54}, {64, 1984, 2, 1984}, {2048, 52, 2, 0}};
    const std::vector<Case> cases = {
        {"isolate a used part of a bitmap row", false, {12, 4}, api::OK, {},
         {{0, 12, 1, 10}, {12, 4, 6, 0}, {16, 48, 1, 44}, before[1], before[2]}},
        {"isolate a mixed part of a bitmap row", false, {5, 10}, api::OK, {},
         {{0, 5, 2, 5}, {5, 10, 5, 5}, {15, 49, 1, 44}, before[1], before[2]}},
        {"isolate a whole row (the range cut at its end)", false, {64, 5000}, api::OK, {},
         {before[0], {64, 1984, 6, 1984}, before[2]}},
        {"isolate inside a free row without bitmap", false, {100, 50}, api::OK, {},
         {before[0], {64, 36, 2, 36}, {100, 50, 6, 50}, {150, 1898, 2, 1898}, before[2]}},
        {"isolate nothing", false, {100, 0}, REFS_INVALID_PARAMETER, {}, before},
        {"ensure inside a mixed bitmap row", true, {12, 4}, api::OK, {12, 4},
         {{0, 12, 1, 10}, {12, 4, 1, 0}, {16, 48, 1, 44}, before[1], before[2]}},
        {"ensure inside a free row without bitmap", true, {100, 50}, api::OK, {100, 50},
         {before[0], {64, 36, 2, 36}, {100, 50, 1, 50}, {150, 1898, 1, 1898}, before[2]}},
        {"ensure a whole used row without bitmap", true, {2048, 52}, api::OK, {2048, 52},
         {before[0], before[1], {2048, 52, 1, 0}}},
        {"ensure past a row without bitmap too long for a bitmap", true, {2100, 70000}, REFS_INVALID_PARAMETER, {},
         before},
        {"ensure nothing", true, {12, 0}, REFS_INVALID_PARAMETER, {}, before},
    };
    const auto rowsOf = [](Rig& r, CmsTable* t) {
        std::vector<Row> got;
        for (uint64_t c = 0; c < 2100;) {
            RefsRegionView row;
            if (!r.RowOf(t, c, &row)) {
                ++c;
                continue;
            }
            got.emplace_back(row.first, row.clusters, uint16_t(row.flags & ~REFS_REGION_MEMORY_FLAGS),
                             RefsRegionFreeClusters(row));
            c = row.first + row.clusters;
        }
        return got;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(false, true);
        r.volume.clusters = 80000;
        r.volume.generation = 41;
        ASSERT_EQ(r.alloc->Open(&r.tr, r.table, 34, true), api::OK);
        r.Row(0, 64, true);
        r.Mark({10, 10}, true);
        r.Row(64, 1984, false);
        r.Row(2048, 52, false, true);
        r.Row(2100, 70000, false);
        ASSERT_EQ(r.alloc->Flush(&r.tr), api::OK);
        r.alloc->DropCache(&r.tr);
        ASSERT_EQ(r.tr.Commit(), api::OK);
        ASSERT_EQ(rowsOf(r, r.table), before);
        const uint64_t total = r.alloc->Header().Total(), free = r.alloc->Header().Free();
        r.alloc->SetCacheInUse(true);
        CmsSavepoint* sp = r.tr.CreateSavepoint(false);
        ASSERT_NE(sp, nullptr);
        RefsRange taken{7, 7};
        EXPECT_EQ(c.ensure ? r.alloc->EnsureCachedRegion(&r.tr, c.range, &taken) : r.alloc->IsolateRegion(&r.tr, c.range),
                  c.st);
        if (c.ensure) {
            EXPECT_EQ(taken.start, c.taken.start);
            EXPECT_EQ(taken.length, c.taken.length);
        }
        if (c.ensure && c.st == api::OK) {
            RefsRegionView row;
            ASSERT_TRUE(r.RowOf(&r.alloc->Cache(), c.taken.start, &row));
            EXPECT_EQ(row.stamp, 42);
            EXPECT_TRUE(row.flags & REFS_REGION_DIRTY);
            // Now a cached bitmap row: taken as it is.
            ASSERT_EQ(r.alloc->EnsureCachedRegion(&r.tr, {c.taken.start + c.taken.length - 1, 1}, &taken), api::OK);
            EXPECT_EQ(taken.start, c.taken.start);
            EXPECT_EQ(taken.length, c.taken.length);
        }
        if (!c.ensure && c.st == api::OK) {
            // Searches pass the isolated row by.
            RefsRange got[REFS_ALLOC_EXTENTS];
            ASSERT_EQ(r.alloc->Allocate(&r.tr, got, {c.range.start, 10}, 0, 0, 0), api::OK);
            for (const RefsRange& e : got)
                EXPECT_TRUE(!e.length || e.start + e.length <= c.range.start || e.start >= c.range.start + c.range.length)
                    << e.start;
            ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
            sp = r.tr.CreateSavepoint(false);
            ASSERT_EQ(r.alloc->IsolateRegion(&r.tr, c.range), api::OK);
        }
        ASSERT_EQ(r.alloc->Flush(&r.tr), api::OK);
        EXPECT_EQ(rowsOf(r, r.table), c.rows);
        EXPECT_EQ(r.alloc->Header().Total(), total);
        EXPECT_EQ(r.alloc->Header().Free(), free);
        ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
        r.alloc->DropCache(&r.tr);
        EXPECT_EQ(rowsOf(r, r.table), before);
        EXPECT_EQ(r.alloc->Header().Free(), free);
    }
}

// A recount meeting an unreadable node of the region table: the rows
// leading to it cut (their clusters then count as used, being without a
// row), counted in the volume and heard by its hook, and the walk made
// again; a table that cannot repair, a keyless cut and a table unreadable
// every time end with no good copy, the cuts rolled back (the hook hears
// the failure), nothing counted and the header as it was.
TEST(RefsAllocator, RecountRepairsDamagedNodes) {
    struct Case {
        const char* what;
        int unreadable;           // FindAt answers before the rows come
        api::status_t repair;     // the table's answer to the repair
        bool keyless;
        api::status_t st;
        uint64_t total, free, repaired, lost;
        std::vector<api::status_t> heard;
        bool rowGone;             // the stand-in's cut stays through a rollback
    } cases[] = {
        {"one node cut", 1, api::OK, false, api::OK, 256, 64 + 60 + 64, 1, 64, {api::OK}, true},
        {"the table cannot repair", 1, REFS_NOT_SUPPORTED, false, REFS_NO_GOOD_COPY, 0, 0, 0, 0, {REFS_NO_GOOD_COPY},
         false},
        {"a keyless cut", 1, api::OK, true, REFS_NO_GOOD_COPY, 0, 0, 0, 0, {REFS_NO_GOOD_COPY}, false},
        {"unreadable every time", 100, api::OK, false, REFS_NO_GOOD_COPY, 0, 0, 0, 0,
         {api::OK, api::OK, api::OK, api::OK, api::OK, api::OK, api::OK, api::OK, REFS_NO_GOOD_COPY}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(true);
        r.volume.clusters = 256;
        std::vector<api::status_t> heard;
        r.volume.damageContext = &heard;
        r.volume.damageReport = [](void* h, api::status_t st) { static_cast<std::vector<api::status_t>*>(h)->push_back(st); };
        ASSERT_EQ(r.alloc->Open(&r.tr, r.table, 33, true), api::OK);
        r.alloc->SetCacheInUse(false);
        for (uint64_t first : {0, 64, 128, 192}) r.Row(first, 64, true);
        r.Mark({70, 4}, true);
        r.Mark({130, 4}, true);
        ASSERT_EQ(r.tr.Commit(), api::OK);
        r.alloc->Header().SetTotal(0);
        r.alloc->Header().SetFree(0);
        r.table->damage.address = 0x9000;
        r.table->damage.keyless = c.keyless;
        r.table->damage.before = refstest::RegionKey(0, 64);
        r.table->damage.separator = refstest::RegionKey(64, 64);
        // The stand-in's cut is not undone: a keyless cut, refused, cuts nothing.
        if (!c.keyless) r.table->damage.cut = {64};
        r.table->plan["FindAt"].assign(size_t(c.unreadable), REFS_NODE_UNREADABLE);
        r.table->plan["RepairDamage"].assign(1, c.repair);
        EXPECT_EQ(r.alloc->Recount(&r.tr), c.st);
        EXPECT_EQ(r.alloc->Header().Total(), c.total);
        EXPECT_EQ(r.alloc->Header().Free(), c.free);
        EXPECT_EQ(r.volume.repairedNodes, c.repaired);
        EXPECT_EQ(r.volume.lostClusters, c.lost);
        EXPECT_EQ(heard, c.heard);
        EXPECT_EQ(r.volume.recounts, c.st == api::OK ? 1u : 0u);
        EXPECT_FALSE(r.alloc->NeedsRecount());
        EXPECT_EQ(r.tr.Damage(), nullptr);
        r.table->plan.clear();
        EXPECT_EQ(r.Used(64), c.rowGone) << "the cut row's clusters";
        EXPECT_FALSE(r.Used(0));
    }
}

// A repair with the cache in use: the cached rows over the cut range go with
// the table's, so a search cannot hand out their clusters and a later mark
// does not write the cut row back.
TEST(RefsAllocator, RepairDropsCachedRowsOfTheCut) {
    Rig r;
    r.volume.clusters = 256;
    ASSERT_EQ(r.alloc->Open(&r.tr, r.table, 32, true), api::OK);
    r.alloc->SetCacheInUse(false);
    for (uint64_t first : {0, 64, 128, 192}) r.Row(first, 64, true);
    r.Mark({0, 64}, true);
    r.Mark({128, 128}, true);
    ASSERT_EQ(r.tr.Commit(), api::OK);
    r.alloc->SetCacheInUse(true);
    EXPECT_FALSE(r.Used(64));
    RefsRegionView row;
    ASSERT_TRUE(r.RowOf(&r.alloc->Cache(), 64, &row)) << "the row is cached (clean) before the cut";
    r.table->damage.cut = {64};
    CmsDamageRecord* record = RefsNewDamageRecord(0, 0x9000, nullptr, 0, false);
    ASSERT_NE(record, nullptr);
    record->flags &= ~REFS_DAMAGE_NO_KEY;
    record->first.assign(16, 0);
    api::PutLe64(record->first.data(), 0);
    api::PutLe64(record->first.data() + 8, 64);
    record->second.assign(16, 0);
    api::PutLe64(record->second.data(), 127);   // the cut subtree's last key, as separators name it
    api::PutLe64(record->second.data() + 8, 1);
    ASSERT_EQ(r.alloc->RepairDamagedNode(&r.tr, record), api::OK);
    RefsFreeDamageRecord(record);
    EXPECT_EQ(r.volume.repairedNodes, 1u);
    EXPECT_EQ(r.volume.lostClusters, 64u);
    EXPECT_TRUE(r.alloc->NeedsRecount());
    EXPECT_FALSE(r.RowOf(&r.alloc->Cache(), 64, &row));
    RefsRange got[REFS_ALLOC_EXTENTS];
    EXPECT_EQ(r.alloc->Allocate(&r.tr, got, {64, 8}, 0, 0, 0), REFS_DISK_FULL);
    r.Mark({0, 4}, false);
    ASSERT_EQ(r.alloc->Flush(&r.tr), api::OK);
    EXPECT_FALSE(r.RowOf(r.table, 64, &row) && row.first == 64 && RefsRegionFreeClusters(row))
        << "no free row written back over the cut";
    EXPECT_TRUE(r.Used(64));
}

// Release by a child allocator: the clusters go free at once in the table
// (the cache owned for the call and let go), the header follows and a
// rollback brings them back; clusters past its rows and an unreadable
// region node change nothing. The global allocator takes no release.
TEST(RefsAllocator, ReleaseMarksFreeAtOnce) {
    struct Case {
        const char* what;
        RefsRange range;
        size_t unreadable;
        api::status_t st;
        uint64_t freed;
    } cases[] = {
        {"across two rows", {60, 10}, 0, api::OK, 10},
        {"partly free already", {5, 10}, 0, api::OK, 5},
        {"past the rows", {120, 20}, 0, REFS_NOT_FOUND, 0},
        {"an unreadable node", {12, 4}, 3, REFS_NO_GOOD_COPY, 0},
        {"past the volume", {250, 10}, 0, REFS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig parent(false, true);
        Rig r(false, false, parent.alloc);
        std::vector<api::status_t> heard;
        r.volume.damageContext = &heard;
        r.volume.damageReport = [](void* h, api::status_t st) {
            static_cast<std::vector<api::status_t>*>(h)->push_back(st);
        };
        r.volume.clusters = 256;
        ASSERT_EQ(r.alloc->Open(&r.tr, r.table, 32, true), api::OK);
        r.Row(0, 64, true);
        r.Row(64, 64, true);
        r.Mark({10, 10}, true);
        r.Mark({60, 10}, true);
        ASSERT_EQ(r.tr.Commit(), api::OK);
        std::vector<bool> used(128, false);
        for (uint64_t k = 10; k < 20; ++k) used[k] = true;
        for (uint64_t k = 60; k < 70; ++k) used[k] = true;
        const uint64_t freeBefore = r.alloc->Header().Free();
        r.table->damage.address = c.unreadable ? 0x9000 : 0;
        r.table->plan["FindAt"].assign(c.unreadable, REFS_NODE_UNREADABLE);
        CmsSavepoint* sp = r.tr.CreateSavepoint(false);
        ASSERT_NE(sp, nullptr);
        uint64_t freed = 99;
        r.table->stateSeen = 0;
        EXPECT_EQ(r.alloc->Free(&r.tr, c.range, &freed), c.st);
        r.table->plan.clear();
        // Global allocations nested in the release take no grant of their own.
        EXPECT_EQ(bool(r.table->stateSeen & REFS_TR_GLOBAL_ALLOCATING), c.st != REFS_INVALID_PARAMETER);
        EXPECT_FALSE(r.tr.state & REFS_TR_GLOBAL_ALLOCATING);
        EXPECT_EQ(freed, c.freed);
        EXPECT_EQ(heard, c.unreadable ? std::vector<api::status_t>{REFS_NO_GOOD_COPY} : std::vector<api::status_t>{});
        EXPECT_EQ(r.tr.Damage(), nullptr);
        EXPECT_FALSE(r.alloc->CacheInUse());
        EXPECT_EQ(r.alloc->Cache().Rows().Count(), 0u);
        EXPECT_EQ(r.alloc->Header().Free(), freeBefore + c.freed);
        const auto agrees = [&](const std::vector<bool>& model) {
            for (uint64_t k = 0; k < 128; ++k) ASSERT_EQ(r.Used(k), bool(model[k])) << "cluster " << k;
        };
        std::vector<bool> after = used;
        if (c.st == api::OK)
            for (uint64_t k = c.range.start; k < c.range.start + c.range.length; ++k) after[k] = false;
        ASSERT_NO_FATAL_FAILURE(agrees(after));
        ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
        EXPECT_EQ(r.alloc->Header().Free(), freeBefore);
        ASSERT_NO_FATAL_FAILURE(agrees(used));
        r.End();
        parent.End();
    }
    refstest::GlobalRig g(256);
    g.Row(0, 64, true);
    g.Mark({0, 8}, true);
    uint64_t freed = 7;
    EXPECT_EQ(g.g->Free(&g.tr, {0, 8}, &freed), REFS_ALLOC_UNIMPLEMENTED);
    EXPECT_EQ(freed, 0u);
    EXPECT_TRUE(g.Used(0));
}

// Release needs a row over every cluster before anything is marked: the
// physical allocator makes no rows for a gap (no free space from nothing),
// a refusal without undo records leaves the count and the bits as they
// were, and with containers a child's rows live past the disk's clusters.
TEST(RefsAllocator, ReleaseNeedsRowsOverEveryCluster) {
    struct Case {
        const char* what;
        bool physical, containers, noUndo;
        uint64_t rowFirst;
        RefsRange range;
        api::status_t st;
        uint64_t freed;
    } cases[] = {
        {"physical: a gap past the rows", true, false, false, 0, {100, 10}, REFS_NOT_FOUND, 0},
        {"physical: rows then a gap", true, false, false, 0, {60, 10}, REFS_NOT_FOUND, 0},
        {"child without undo: past the row", false, false, true, 0, {10, 100}, REFS_NOT_FOUND, 0},
        {"child without undo: inside the row", false, false, true, 0, {10, 10}, api::OK, 10},
        {"child with containers: past the disk", false, true, false, 512, {522, 8}, api::OK, 8},
        {"physical with containers: past the disk", true, true, false, 0, {512, 8}, REFS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig parent(false, true);
        Rig r(false, c.physical, c.physical ? nullptr : parent.alloc);
        RefsContainerVolume cvolume;
        cvolume.clusters = 256;
        CmsContainerTable* ct = CmsReferenced::New<CmsContainerTable>(&r.mm, &cvolume, 64u, 0u);
        ASSERT_NE(ct, nullptr);
        r.volume.clusters = 256;
        if (c.containers) r.volume.containers = ct;
        ASSERT_EQ(r.alloc->Open(&r.tr, r.table, c.physical ? 34 : 32, true), api::OK);
        r.Row(c.rowFirst, 64, true);
        r.Mark({c.rowFirst + 10, 10}, true);
        ASSERT_EQ(r.tr.Commit(), api::OK);
        const uint64_t lo = c.rowFirst, hi = std::max(c.rowFirst + 64, c.range.start + c.range.length);
        std::vector<bool> model;
        for (uint64_t k = lo; k < hi; ++k) model.push_back(r.Used(k));
        const uint64_t freeBefore = r.alloc->Header().Free(), totalBefore = r.alloc->Header().Total();
        const uint32_t rowsBefore = r.TableRows();
        if (c.noUndo) r.tr.state |= REFS_TR_NO_UNDO;
        uint64_t freed = 99;
        EXPECT_EQ(r.alloc->Free(&r.tr, c.range, &freed), c.st);
        r.tr.state &= ~REFS_TR_NO_UNDO;
        EXPECT_EQ(freed, c.freed);
        EXPECT_EQ(r.alloc->Header().Free(), freeBefore + c.freed);
        EXPECT_EQ(r.alloc->Header().Total(), totalBefore);
        EXPECT_EQ(r.TableRows(), rowsBefore);
        if (c.st == api::OK)
            for (uint64_t k = c.range.start; k < c.range.start + c.range.length; ++k) model[k - lo] = false;
        const auto agrees = [&] {
            for (uint64_t k = lo; k < hi; ++k) ASSERT_EQ(r.Used(k), bool(model[k - lo])) << "cluster " << k;
        };
        EXPECT_NO_FATAL_FAILURE(agrees());
        r.End();
        parent.End();
        ct->Release();
    }
}

// A damaged node met while loading is read again, a bounded number of times.
TEST(RefsAllocator, DamagedNodeReloadIsBounded) {
    struct Case {
        int failures;
        api::status_t st;
    } cases[] = {{1, api::OK}, {2, api::OK}, {3, REFS_NO_GOOD_COPY}, {100, REFS_NO_GOOD_COPY}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        Rig r;
        ASSERT_EQ(r.alloc->Open(&r.tr, r.table, 32, true), api::OK);
        ASSERT_EQ(r.alloc->CreateRegion(&r.tr, {0, 64}, REFS_REGION_BITMAP, 0, nullptr), api::OK);
        r.alloc->SetCacheInUse(true);
        r.table->calls.clear();
        r.table->damage.address = 0x9000;
        r.table->plan["FindAt"].assign(size_t(c.failures), REFS_NODE_UNREADABLE);
        bool used = true;
        EXPECT_EQ(r.alloc->IsAllocated(&r.tr, {5, 5}, &used), c.st);
        EXPECT_LE(r.table->calls["FindAt"], 4);
        EXPECT_EQ(r.tr.Damage(), nullptr) << "the records of the reads retried are dropped";
        if (c.st == api::OK) {
            EXPECT_FALSE(used);
        }
    }
}

// Clusters no row covers get used rows when loaded (no parent): a bitmap
// row up to the group boundary, the whole groups in one row, a bitmap tail.
// With a parent they stay the parent's.
TEST(RefsAllocator, GapRows) {
    Rig r(true);
    r.volume.clusters = 8000;
    ASSERT_EQ(r.alloc->Open(&r.tr, r.table, 33, true), api::OK);
    r.alloc->SetCacheInUse(false);
    ASSERT_EQ(r.alloc->CreateRegion(&r.tr, {3100, 100}, REFS_REGION_BITMAP, 0, nullptr), api::OK);
    r.alloc->SetCacheInUse(true);
    bool used = false;
    ASSERT_EQ(r.alloc->IsAllocated(&r.tr, {10, 3095}, &used), api::OK);
    EXPECT_TRUE(used);
    struct Want {
        uint64_t c, first, clusters;
        bool bitmap;
    } want[] = {{10, 10, 1014, true}, {1500, 1024, 2048, false}, {3090, 3072, 28, true}, {3100, 3100, 100, true}};
    for (const Want& w : want) {
        RefsRegionView row;
        ASSERT_TRUE(r.RowOf(&r.alloc->Cache(), w.c, &row)) << w.c;
        EXPECT_EQ(row.first, w.first);
        EXPECT_EQ(row.clusters, w.clusters);
        EXPECT_EQ(row.bitmap != nullptr, w.bitmap);
        EXPECT_EQ(RefsRegionFreeClusters(row), w.first == 3100 ? 100u : 0u);
    }
    ASSERT_EQ(r.alloc->IsAllocated(&r.tr, {3100, 100}, &used), api::OK);
    EXPECT_FALSE(used);
    // Past the last row the gap ends with the asked range.
    ASSERT_EQ(r.alloc->IsAllocated(&r.tr, {5000, 10}, &used), api::OK);
    EXPECT_TRUE(used);
    RefsRegionView row;
    ASSERT_TRUE(r.RowOf(&r.alloc->Cache(), 5005, &row));
    EXPECT_EQ(row.first, 5000u);
    EXPECT_EQ(row.clusters, 10u);
    // Gap rows are not counted; they reach the table at the flush.
    EXPECT_EQ(r.alloc->Header().Total(), 100u);
    ASSERT_EQ(r.alloc->Flush(&r.tr), api::OK);
    EXPECT_TRUE(r.RowOf(r.table, 2000, &row));
    ASSERT_EQ(r.alloc->Recount(&r.tr), api::OK);
    EXPECT_EQ(r.alloc->Header().Total(), 8000u);
    EXPECT_EQ(r.alloc->Header().Free(), 100u);

    Rig child(false, false, r.alloc);
    ASSERT_EQ(child.alloc->Open(&child.tr, child.table, 32, true), api::OK);
    ASSERT_EQ(child.alloc->CreateRegion(&child.tr, {100, 10}, REFS_REGION_BITMAP, 0, nullptr), api::OK);
    child.alloc->SetCacheInUse(true);
    ASSERT_EQ(child.alloc->IsAllocated(&child.tr, {0, 200}, &used), api::OK);
    EXPECT_FALSE(used);
    EXPECT_EQ(child.alloc->Cache().Rows().Count(), 1u);
    uint64_t marked = 0;
    EXPECT_EQ(child.alloc->MarkRange(&child.tr, {50, 10}, true, true, &marked), REFS_NOTHING_MARKED);
}

// The pending extent sets and a range table laid over one row's bitmap.
TEST(RefsAllocator, PendingSetsAndRangeTables) {
    Rig r(true);
    ASSERT_EQ(r.alloc->Open(&r.tr, r.table, 33, true), api::OK);
    CmsExtentSet mine(&r.mm), others(&r.mm);
    ASSERT_EQ(mine.Init(14, 64), api::OK);
    ASSERT_EQ(others.Init(14, 64), api::OK);
    ASSERT_EQ(mine.AddExtent(&r.tr, {1010, 20}, 0, 0, false, false, false, nullptr), api::OK);
    ASSERT_EQ(mine.AddExtent(&r.tr, {1990, 30}, 0, 0, false, false, false, nullptr), api::OK);
    ASSERT_EQ(others.AddExtent(&r.tr, {1500, 5}, 0, 0, false, false, false, nullptr), api::OK);
    r.volume.pending[2][0] = &mine;
    r.volume.pending[2][1] = &others;
    CmsRangeTable excluded(&r.mm, CmsRangeTable::kLinear);
    ASSERT_EQ(excluded.AddRun(&r.tr, {1100, 10}), api::OK);
    ASSERT_EQ(excluded.AddRun(&r.tr, {1995, 100}), api::OK);
    r.volume.excluded = &excluded;

    RefsRegionView row;
    row.first = 1000;
    row.clusters = 1000;
    std::vector<uint8_t> bits(128, 0);
    ASSERT_EQ(r.alloc->ApplyPendingSets(&r.tr, row, nullptr, nullptr, bits.data(), false, true), api::OK);
    EXPECT_EQ(CountSetBits(bits.data(), 0, 1000), 0u);
    ASSERT_EQ(r.alloc->ApplyPendingSets(&r.tr, row, nullptr, nullptr, bits.data(), true, true), api::OK);
    EXPECT_EQ(CountSetBits(bits.data(), 0, 1000), 30u);  // the global allocator's set only
    EXPECT_EQ(GetSetRunLength(bits.data(), 10, 1000), 20u);
    EXPECT_EQ(GetSetRunLength(bits.data(), 990, 10), 10u);
    ASSERT_EQ(r.alloc->ApplyPendingSets(&r.tr, row, nullptr, nullptr, bits.data(), true, false), api::OK);
    EXPECT_EQ(CountSetBits(bits.data(), 0, 1000), 0u);
    bool overlap = false;
    ASSERT_EQ(r.alloc->ApplyPendingSets(&r.tr, row, nullptr, &overlap, nullptr, true, true), api::OK);
    EXPECT_TRUE(overlap);
    // collect starts as the whole row; the pending and excluded clusters leave it.
    CmsRangeTable collect(&r.mm, CmsRangeTable::kLinear);
    ASSERT_EQ(collect.AddRun(&r.tr, {1000, 1000}), api::OK);
    ASSERT_EQ(r.alloc->ApplyPendingSets(&r.tr, row, &collect, nullptr, nullptr, true, true), api::OK);
    EXPECT_EQ(collect.Count(), 2u);

    ASSERT_EQ(r.alloc->ApplyRangeTable(&r.tr, row, &excluded, nullptr, nullptr, bits.data()), api::OK);
    EXPECT_EQ(CountSetBits(bits.data(), 0, 1000), 15u);
    EXPECT_EQ(GetSetRunLength(bits.data(), 100, 1000), 10u);
    ASSERT_EQ(r.alloc->ApplyRangeTable(&r.tr, row, &excluded, &collect, nullptr, nullptr), api::OK);
    RefsRangeRow left{};
    CmsTablePosition pos{};
    ASSERT_TRUE(collect.FirstRow(&left, &pos));
    EXPECT_EQ(left.start, 1000u);
    EXPECT_EQ(left.length, 10u);
    ASSERT_TRUE(collect.NextRow(&left, &pos));
    EXPECT_EQ(left.start, 1030u);
    EXPECT_EQ(left.length, 70u);
    ASSERT_TRUE(collect.NextRow(&left, &pos));
    EXPECT_EQ(left.start, 1110u);
    EXPECT_EQ(left.length, 880u);
    EXPECT_FALSE(collect.NextRow(&left, &pos));
    // TakeRange does both in one call.
    CmsRangeTable taken(&r.mm, CmsRangeTable::kLinear);
    ASSERT_EQ(taken.AddRun(&r.tr, {1000, 1000}), api::OK);
    ASSERT_EQ(r.alloc->TakeRange(&r.tr, row, &taken, true, 0, nullptr, nullptr), api::OK);
    EXPECT_EQ(taken.Count(), 3u);

    std::fill(bits.begin(), bits.end(), 0);
    ASSERT_EQ(r.alloc->TakeRange(&r.tr, row, nullptr, true, REFS_TAKE_PENDING_ONLY, nullptr, bits.data()), api::OK);
    EXPECT_EQ(CountSetBits(bits.data(), 0, 1000), 30u);
    ASSERT_EQ(r.alloc->TakeRange(&r.tr, row, nullptr, false, 0, nullptr, bits.data()), api::OK);
    EXPECT_EQ(CountSetBits(bits.data(), 0, 1000), 40u);

    // IsAllocated counts excluded clusters as used unless told otherwise.
    ASSERT_EQ(r.alloc->CreateRegion(&r.tr, {1000, 1000}, REFS_REGION_NO_BITMAP, 0, nullptr), api::OK);
    bool used = false;
    ASSERT_EQ(r.alloc->IsAllocated(&r.tr, {1050, 100}, &used), api::OK);
    EXPECT_TRUE(used);
    r.tr.state |= REFS_TR_NO_EXCLUDE;
    ASSERT_EQ(r.alloc->IsAllocated(&r.tr, {1050, 100}, &used), api::OK);
    EXPECT_FALSE(used);
    r.tr.state &= ~REFS_TR_NO_EXCLUDE;
    (void)r.tr.End();
}

// Random marks, whole or first-row-only, mark-used runs and tests through
// the cache, each operation flushed and dropped or the cache kept across
// operations, in blocks kept or rolled back: every answer, the header and
// finally every cluster agree with a per-cluster model.
TEST(RefsAllocator, RandomMarksAgreeWithAModel) {
    const uint64_t volume = 12000, group = 1024;
    Rig r(false, true, nullptr, uint32_t(group));
    ASSERT_EQ(r.alloc->Open(&r.tr, r.table, 34, true), api::OK);
    // Groups up to 10240 as bitmap rows; the rest is a gap (used) that
    // loads fill.
    std::vector<char> model(volume, 1);
    for (uint64_t s = 0; s < 10240; s += group) {
        ASSERT_EQ(r.alloc->CreateRegion(&r.tr, {s, group}, REFS_REGION_BITMAP, 0, nullptr), api::OK);
        std::fill(model.begin() + long(s), model.begin() + long(s + group), 0);
    }
    ASSERT_EQ(r.tr.Commit(), api::OK);
    std::mt19937_64 rng(113);
    const size_t ops = testsupport::Entries(100000, 6000);
    std::vector<char> saved = model;
    uint64_t savedFree = r.alloc->Header().Free();
    CmsSavepoint* sp = r.tr.CreateSavepoint(false);
    ASSERT_NE(sp, nullptr);
    bool open = false;  // the cache holds rows of the current operation
    const auto endOp = [&] {
        ASSERT_EQ(r.alloc->Flush(&r.tr), api::OK);
        r.alloc->DropCache(&r.tr);
        r.alloc->SetCacheInUse(false);
        r.alloc->Leave(&r.tr);
        open = false;
    };
    for (size_t op = 0; op < ops; ++op) {
        if (op % 200 == 199) {
            if (open) endOp();
            if (rng() % 3 == 0) {
                ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
                model = saved;
                ASSERT_EQ(r.alloc->Header().Free(), savedFree) << op;
            } else {
                r.tr.ReleaseSavepoint(sp);
                if (rng() % 4 == 0) {
                    ASSERT_EQ(r.tr.Commit(), api::OK);
                }
            }
            sp = r.tr.CreateSavepoint(false);
            ASSERT_NE(sp, nullptr);
            saved = model;
            savedFree = r.alloc->Header().Free();
        }
        if (!open) {
            ASSERT_EQ(r.alloc->Enter(&r.tr), api::OK);
            r.alloc->SetCacheInUse(true);
            open = true;
        }
        const uint64_t st = rng() % volume, n = 1 + rng() % (rng() % 8 == 0 ? 3000 : 60);
        const uint64_t end = std::min(st + n, volume);
        switch (rng() % 4) {
        case 0:
        case 1: {
            // Marks stay on the rows made above; the gap's rows are all
            // used and their shape follows the ranges that loaded them.
            const bool allocate = rng() & 1;
            const uint64_t ms = st % 10240, me = std::min<uint64_t>(ms + (end - st), 10240);
            uint64_t marked = 0;
            ASSERT_EQ(r.alloc->MarkRange(&r.tr, {ms, me - ms}, allocate, true, &marked), api::OK) << op;
            ASSERT_EQ(marked, me - ms) << op;
            for (uint64_t c = ms; c < me; ++c) model[c] = allocate;
            break;
        }
        case 2: {
            const api::status_t s = r.alloc->MarkRangeUsed(&r.tr, {st, end - st});
            ASSERT_EQ(s, api::OK) << op;
            for (uint64_t c = st; c < end; ++c) model[c] = 1;
            break;
        }
        default: {
            bool used = false;
            ASSERT_EQ(r.alloc->IsAllocated(&r.tr, {st, end - st}, &used), api::OK);
            bool expect = false;
            for (uint64_t c = st; c < end; ++c) expect = expect || model[c];
            ASSERT_EQ(used, expect) << op;
        }
        }
        if (rng() % 3 == 0) endOp();
    }
    if (open) endOp();
    r.tr.ReleaseSavepoint(sp);
    ASSERT_EQ(r.tr.Commit(), api::OK);
    uint64_t freeClusters = 0;
    for (uint64_t c = 0; c < 10240; ++c) freeClusters += !model[c];
    EXPECT_EQ(r.alloc->Header().Free(), freeClusters);
    for (uint64_t c = 0; c < volume; ++c) {
        bool used = false;
        ASSERT_EQ(r.alloc->IsAllocated(&r.tr, {c, 1}, &used), api::OK);
        ASSERT_EQ(used, bool(model[c])) << c;
    }
    const uint64_t total = r.alloc->Header().Total();
    ASSERT_EQ(r.alloc->Recount(&r.tr), api::OK);
    EXPECT_EQ(r.alloc->Header().Free(), freeClusters);
    EXPECT_GE(r.alloc->Header().Total(), total);
}

} // namespace
