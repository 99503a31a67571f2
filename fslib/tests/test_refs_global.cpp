// The global allocator's allocation (tier-map candidates, rows with and
// without bitmap, count-only reservations, contiguous and class-1 requests,
// the fallbacks and disk full), its in-use query, its flush and the merging
// of wholly free rows; and a seeded run against a per-cluster model.
#include <algorithm>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsglobal.h"
#include "fslib/refsrebalancer.h"
#include "refs_damaged_table.h"
#include "refs_global_rig.h"
#include "refs_test_tables.h"
#include "sanitized.h"

namespace {

using namespace VORN;
using refstest::GlobalRig;

std::vector<RefsRange> Extents(const RefsRange* r) {
    std::vector<RefsRange> v;
    for (int i = 0; i < 4 && r[i].length; ++i) v.push_back(r[i]);
    return v;
}

bool Same(const std::vector<RefsRange>& a, const std::vector<RefsRange>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](const RefsRange& x, const RefsRange& y) { return x.start == y.start && x.length == y.length; });
}

// The allocation's edge cases: each a volume of rows, a request and the
// extents, the status and the header's totals expected; every case is then
// rolled back and must leave rows and totals as they were.
TEST(RefsGlobal, AllocateEdgeCases) {
    struct Case {
        const char* what;
        uint32_t granularity;
        void (*setup)(GlobalRig&);
        RefsAllocRequest request;
        uint32_t flags;
        api::status_t expect;
        std::vector<RefsRange> extents;
        uint64_t reservation, class1;
    };
    const auto freeRows = [](GlobalRig& r) {
        r.Row(0, 64, true);
        r.Row(64, 64, true);
        r.Row(128, 872, false);
    };
    const std::vector<Case> cases = {
        {"count-only 0x90000000 answers {0, 0x7FFFFFFF}", 1, freeRows, {0, 0x90000000}, REFS_ALLOC_COUNT_ONLY,
         api::OK, {{0, 0x7FFFFFFF}}, 0x7FFFFFFF, 0},
        {"first fit from 0 in a bitmap row", 1, freeRows, {0, 10}, 0, api::OK, {{0, 10}}, 0, 0},
        {"caller's hint inside a row without bitmap: carved", 1, freeRows, {300, 100}, 0, api::OK, {{300, 100}}, 0,
         0},
        {"runs across rows, four extents at most", 1,
         [](GlobalRig& r) {
             r.Row(0, 64, true);
             for (uint64_t c = 0; c < 64; c += 8) r.Mark({c + 4, 4}, true);
         },
         {0, 30}, 0, api::OK, {{0, 4}, {8, 4}, {16, 4}, {24, 4}}, 0, 0},
        {"contiguous passes over a row offering 5 for 8", 1,
         [](GlobalRig& r) {
             r.Row(0, 64, true);
             r.Mark({0, 64}, true);
             r.Mark({10, 5}, false);
             r.Row(64, 64, true);
         },
         {0, 8}, REFS_ALLOC_CONTIGUOUS, api::OK, {{64, 8}}, 0, 0},
        {"without contiguous the 5 are taken first", 1,
         [](GlobalRig& r) {
             r.Row(0, 64, true);
             r.Mark({0, 64}, true);
             r.Mark({10, 5}, false);
             r.Row(64, 64, true);
         },
         {0, 8}, 0, api::OK, {{10, 5}, {64, 3}}, 0, 0},
        {"class-1 on granularity 4 ends after a first 4-cluster extent", 4,
         [](GlobalRig& r) {
             r.Row(0, 64, true);
             r.Mark({4, 60}, true);
             r.Row(64, 64, true);
         },
         {0, 8}, REFS_ALLOC_CLASS1, api::OK, {{0, 4}}, 0, 4},
        {"pending and excluded clusters are not handed out", 1,
         [](GlobalRig& r) {
             r.Row(0, 64, true);
             r.Row(64, 936, false);
         },
         {0, 20}, 0, api::OK, {{0, 2}, {12, 18}}, 0, 0},
        {"clusters without a row are used", 1, [](GlobalRig& r) { r.Row(500, 64, true); }, {0, 10}, 0, api::OK,
         {{500, 10}}, 0, 0},
        {"a wrap from the hint back to 0", 1,
         [](GlobalRig& r) {
             r.Row(0, 64, true);
             r.Row(64, 64, true, true);
         },
         {100, 6}, 0, api::OK, {{0, 6}}, 0, 0},
        {"disk full", 1,
         [](GlobalRig& r) {
             r.Row(0, 64, true, true);
             r.Row(64, 936, false, true);
         },
         {0, 1}, 0, REFS_DISK_FULL, {}, 0, 0},
        {"forced check takes from the reservation total", 1, freeRows, {0, 5}, REFS_ALLOC_FORCE_CHECK, api::OK,
         {{0, 5}}, 95, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GlobalRig r(1000, c.granularity);
        c.setup(r);
        CmsExtentSet pending(&r.mm);
        CmsRangeTable excluded(&r.mm, CmsRangeTable::kLinear);
        if (std::string(c.what).find("pending") != std::string::npos) {
            ASSERT_EQ(pending.Init(14, 64), api::OK);
            ASSERT_EQ(pending.AddExtent(&r.tr, {2, 5}, 0, 0, false, false, false, nullptr), api::OK);
            r.volume.pending[0][0] = &pending;
            ASSERT_EQ(excluded.AddRun(&r.tr, {7, 5}), api::OK);
            r.volume.excluded = &excluded;
        }
        if (c.flags & REFS_ALLOC_FORCE_CHECK) r.g->Header().SetCountOnly(100);
        (void)r.tr.Commit();
        const uint64_t freeBefore = r.g->Header().Free();
        const uint64_t reservationBefore = r.g->Header().CountOnly();
        CmsSavepoint* sp = r.tr.CreateSavepoint(false);
        RefsRange got[4];
        EXPECT_EQ(r.g->Allocate(&r.tr, got, c.request, 9, c.flags, 0), c.expect);
        EXPECT_TRUE(Same(Extents(got), c.extents));
        if (!(c.flags & REFS_ALLOC_COUNT_ONLY)) {
            uint64_t sum = 0;
            for (const RefsRange& e : c.extents) {
                sum += e.length;
                for (uint64_t x = e.start; x < e.start + e.length; ++x) EXPECT_TRUE(r.Used(x)) << x;
            }
            EXPECT_EQ(r.g->Header().Free(), freeBefore - sum);
        }
        EXPECT_EQ(r.g->Header().CountOnly(), c.reservation);
        EXPECT_EQ(r.g->Header().Flag4(), c.class1);
        ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
        EXPECT_EQ(r.g->Header().Free(), freeBefore);
        EXPECT_EQ(r.g->Header().CountOnly(), reservationBefore);
        EXPECT_EQ(r.g->Header().Flag4(), 0u);
        const bool counted = c.flags & REFS_ALLOC_COUNT_ONLY;
        for (const RefsRange& e : counted ? std::vector<RefsRange>{} : c.extents) EXPECT_FALSE(r.Used(e.start)) << e.start;
        r.volume.pending[0][0] = nullptr;
        r.volume.excluded = nullptr;
    }
}

// The caller's hint follows the runs; without one the allocator keeps it
// per band class; the eight allocation records bound nesting.
TEST(RefsGlobal, HintsAndRecords) {
    GlobalRig r(1000);
    r.Row(0, 1000, false);
    RefsRange got[4];
    uint64_t hint = 200;
    ASSERT_EQ(r.g->Allocate(&r.tr, got, {0, 10}, 0, 0, 0, &hint), api::OK);
    EXPECT_EQ(got[0].start, 200u);
    EXPECT_EQ(hint, 210u);
    EXPECT_EQ(r.g->BandHint(2), 0u);   // a caller's hint leaves the kept one
    ASSERT_EQ(r.g->Allocate(&r.tr, got, {0, 10}, 0, 0, 0), api::OK);
    EXPECT_EQ(got[0].start, 0u);
    EXPECT_EQ(r.g->BandHint(2), 10u);
    ASSERT_EQ(r.g->Allocate(&r.tr, got, {0, 10}, 0, REFS_ALLOC_CLASS1, 0), api::OK);
    EXPECT_EQ(got[0].start, 10u);
    EXPECT_EQ(r.g->BandHint(1), 20u);
    CmsTrCtx::AllocationRecord* held[8];
    for (auto*& h : held) ASSERT_NE(h = r.tr.TakeAllocationRecord(), nullptr);
    EXPECT_EQ(r.g->Allocate(&r.tr, got, {0, 10}, 0, 0, 0), api::ERR_NOMEMORY);
    EXPECT_EQ(got[0].length, 0u);
    for (auto* h : held) r.tr.FreeAllocationRecord(h);
}

// A best fit from the tier maps is taken before the rows; a tier-2 request
// does not ask them.
TEST(RefsGlobal, TierMapCandidates) {
    for (uint32_t tier : {0u, REFS_TIER_UNMAPPED}) {
        SCOPED_TRACE(tier);
        GlobalRig r(1000);
        r.Row(0, 1000, false);
        CmsRangeTable bands(&r.mm, CmsRangeTable::kConstant);
        ASSERT_EQ(bands.AddRange(&r.tr, {0, 1000, 2}), api::OK);
        CmsTierRangeMapSet maps(&r.mm);
        ASSERT_EQ(maps.Build(&r.tr, {&bands, nullptr, 1, 0, 1000}), api::OK);
        maps.OnFree(&r.tr, {500, 8});
        maps.OnFree(&r.tr, {700, 30});
        r.volume.tierMaps = &maps;
        RefsRange got[4];
        ASSERT_EQ(r.g->Allocate(&r.tr, got, {0, 20}, 0, 0, tier), api::OK);
        const RefsRange want = tier ? RefsRange{0, 20} : RefsRange{700, 20};
        EXPECT_EQ(got[0].start, want.start);
        EXPECT_EQ(got[0].length, 20u);
        EXPECT_EQ(maps.candidateHits, tier ? 0u : 1u);
        // The run left the maps: what is left of the 30 is [720, 730).
        RefsRange fit{};
        EXPECT_TRUE(maps.Map(0)->Lookup(&r.tr, 0, 10, &fit));
        EXPECT_EQ(fit.start, tier ? 700u : 720u);
        EXPECT_EQ(fit.length, tier ? 30u : 10u);
        r.volume.tierMaps = nullptr;
    }
}

// Disk full answers after one scan of the rows: each row is read from the
// table at most twice (found, then loaded into the cache), the gap once
// from the hint and once from 0 (before: a scan per fallback, 12 reads).
TEST(RefsGlobal, DiskFullScansOnce) {
    GlobalRig r(1000);
    r.Row(0, 64, true, true);
    r.Row(64, 64, true, true);
    const int before = r.table->calls["FindAt"];
    RefsRange got[4];
    EXPECT_EQ(r.g->Allocate(&r.tr, got, {500, 10}, 0, 0, 0), REFS_DISK_FULL);
    // Each row read once, and one miss at the end of each pass.
    EXPECT_LE(r.table->calls["FindAt"] - before, 2 + 2);
    EXPECT_EQ(got[0].length, 0u);
}

// A damaged node met by the search is read again a bounded number of
// times, as when a row is loaded: a node read well on a later try serves.
TEST(RefsGlobal, SearchReadsDamagedNodeAgain) {
    struct Case {
        size_t failures;
        api::status_t st;
    } cases[] = {{1, api::OK}, {2, api::OK}, {3, REFS_NO_GOOD_COPY}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        GlobalRig r(1000);
        r.Row(0, 64, true);
        r.table->plan["FindAt"].assign(c.failures, REFS_NODE_UNREADABLE);
        RefsRange got[4];
        EXPECT_EQ(r.g->Allocate(&r.tr, got, {0, 10}, 0, 0, 0), c.st);
        EXPECT_EQ(got[0].length, c.st == api::OK ? 10u : 0u);
    }
}

// The in-use query reads without filling gaps; the flush of a cache past
// its bound writes the dirty rows and leaves the cache empty; merging a
// wholly free candidate between two wholly free rows leaves one row, and a
// wholly used candidate row goes.
TEST(RefsGlobal, QueryFlushAndMerge) {
    {
        GlobalRig r(1000);
        r.Row(0, 64, true);
        r.Row(128, 64, true);
        r.Mark({130, 2}, true);
        struct {
            RefsRange range;
            bool used;
        } q[] = {{{0, 64}, false}, {{60, 10}, true}, {{128, 2}, false}, {{129, 2}, true}, {{500, 1}, true}};
        for (const auto& x : q) {
            bool used = false;
            EXPECT_EQ(r.g->IsAllocated(&r.tr, x.range, &used), api::OK);
            EXPECT_EQ(used, x.used) << x.range.start;
        }
        EXPECT_EQ(r.g->Cache().Rows().Count(), 1u);   // only the row marked
    }
    {
        const uint64_t rows = CmsGlobalAllocator::kCacheRowLimit + 1;
        GlobalRig r(rows * 64);
        r.g->SetCacheInUse(true);
        for (uint64_t i = 0; i < rows; ++i)
            ASSERT_EQ(r.g->CreateRegion(&r.tr, {i * 64, 64}, REFS_REGION_BITMAP, REFS_REGION_CREATE_NO_UNDO, nullptr),
                      api::OK);
        ASSERT_EQ(r.g->Cache().Rows().Count(), rows);
        ASSERT_EQ(r.g->Flush(&r.tr), api::OK);
        EXPECT_EQ(r.g->Cache().Rows().Count(), 0u);
        EXPECT_EQ(r.TableRows(), rows);
    }
    {
        // A row marked while the flush writes (a band growing for a node
        // of the table), after the walk has passed it: the cache is kept
        // until that row is written too, never dropped with it dirty.
        const uint64_t rows = CmsGlobalAllocator::kCacheRowLimit + 1;
        GlobalRig r(rows * 64);
        r.g->SetCacheInUse(true);
        for (uint64_t i = 0; i < rows; ++i)
            ASSERT_EQ(r.g->CreateRegion(&r.tr, {i * 64, 64}, REFS_REGION_BITMAP, REFS_REGION_CREATE_NO_UNDO, nullptr),
                      api::OK);
        uint32_t inserts = 0;
        api::status_t nested = api::OK;
        r.table->beforeInsert = [&](CmsTrCtx* tr) {
            if (++inserts != rows / 2) return;
            uint64_t marked = 0;
            nested = r.g->MarkRange(tr, {5, 3}, true, true, &marked);
        };
        ASSERT_EQ(r.g->Flush(&r.tr), api::OK);
        ASSERT_EQ(nested, api::OK);
        EXPECT_GT(r.g->Cache().Rows().Count(), 0u);
        for (uint64_t c = 4; c < 9; ++c) EXPECT_EQ(r.Used(c), c >= 5 && c < 8) << c;
        r.table->beforeInsert = nullptr;
        ASSERT_EQ(r.g->Flush(&r.tr), api::OK);
        EXPECT_EQ(r.g->Cache().Rows().Count(), 0u);
        RefsRegionView row;
        ASSERT_TRUE(r.RowOf(r.table, 5, &row));
        ASSERT_NE(row.bitmap, nullptr);
        for (uint64_t c = 4; c < 9; ++c) EXPECT_EQ((row.bitmap[c / 8] >> (c % 8)) & 1, c >= 5 && c < 8 ? 1 : 0) << c;
    }
    {
        GlobalRig r(1000);
        r.Row(0, 64, false);
        r.Row(64, 64, true);
        r.Row(128, 64, false);
        r.Row(192, 64, true, true);
        r.Row(256, 64, true);
        r.Mark({300, 1}, true);
        ASSERT_EQ(r.candidates.AddRun(&r.tr, {64, 64}), api::OK);
        ASSERT_EQ(r.candidates.AddRun(&r.tr, {192, 64}), api::OK);
        const uint64_t freeBefore = r.g->Header().Free();
        (void)r.tr.Commit();
        CmsSavepoint* sp = r.tr.CreateSavepoint(false);
        ASSERT_EQ(r.g->MergeFreeRegions(&r.tr), api::OK);
        EXPECT_EQ(r.candidates.Count(), 0u);
        EXPECT_EQ(r.TableRows(), 2u);   // [0,192) free and the mixed [256,320)
        std::vector<uint8_t> bits(40, 0);
        ASSERT_EQ(r.g->GetAllocationBitmap(&r.tr, bits.data(), {0, 320}), api::OK);
        for (uint64_t c = 0; c < 320; ++c)
            EXPECT_EQ(bits[c / 8] >> (c % 8) & 1, (c >= 192 && c < 256) || c == 300 ? 1 : 0) << c;
        EXPECT_EQ(r.g->Header().Free(), freeBefore);
        ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
        EXPECT_EQ(r.TableRows(), 5u);
    }
}

// Every row the flush writes classifies the whole containers it covers in
// the rebalancer by their used clusters; rows only cached do not.
TEST(RefsGlobal, FlushClassifiesWrittenRows) {
    GlobalRig r(256);
    CmsContainerRebalancer rebalancer(&r.mm);
    ASSERT_EQ(rebalancer.Init(64, 4), api::OK);
    r.volume.rebalancer = &rebalancer;
    r.g->SetCacheInUse(true);
    ASSERT_EQ(r.g->CreateRegion(&r.tr, {0, 128}, REFS_REGION_NO_BITMAP, 0, nullptr), api::OK);
    ASSERT_EQ(r.g->CreateRegion(&r.tr, {128, 64}, REFS_REGION_BITMAP, 0, nullptr), api::OK);
    EXPECT_FALSE(rebalancer.InClass(0, 0)) << "not written yet";
    ASSERT_EQ(r.g->Flush(&r.tr), api::OK);
    for (uint64_t k : {0, 1, 2}) EXPECT_TRUE(rebalancer.InClass(0, k)) << k;
    // Container 0 wholly used, 2 with 10 clusters used (above B1 = 6).
    uint64_t marked = 0;
    ASSERT_EQ(r.g->MarkRange(&r.tr, {0, 64}, true, true, &marked), api::OK);
    ASSERT_EQ(r.g->MarkRange(&r.tr, {130, 10}, true, true, &marked), api::OK);
    ASSERT_EQ(r.g->Flush(&r.tr), api::OK);
    EXPECT_TRUE(rebalancer.InClass(9, 0));
    EXPECT_FALSE(rebalancer.InClass(0, 0));
    EXPECT_TRUE(rebalancer.InClass(0, 1));
    EXPECT_TRUE(rebalancer.InClass(2, 2));
    EXPECT_FALSE(rebalancer.InClass(0, 3)) << "no row covers it";
    r.volume.rebalancer = nullptr;
}

// A flush meeting an unreadable region node: the rows leading to it are cut
// (the stand-in table cuts [128, 192), whose clusters then count as used),
// the dirty row written on the second try and the header recounted; a
// repair the table refuses, a node unreadable every time and a failure
// after a repair end with no good copy, the dirty row kept for a later
// flush and the volume's hook told. Running out of memory stays what it
// is; a row answered absent or past the end counts as success.
TEST(RefsGlobal, FlushRepairsDamageAndRecounts) {
    struct Case {
        const char* what;
        size_t unreadable;        // FindAt answers before the rows come
        api::status_t repair;     // the table's answer to the repair
        api::status_t update;     // then its answer to the row's update
        api::status_t st;
        std::vector<api::status_t> heard;
        uint64_t repaired, lost, total, free;
        bool recounted, written;
    } cases[] = {
        {"one node cut", 1, api::OK, api::OK, api::OK, {api::OK}, 1, 64, 256, 64 + 60 + 64, true, true},
        {"the table cannot repair", 1, REFS_NOT_SUPPORTED, api::OK, REFS_NO_GOOD_COPY, {REFS_NO_GOOD_COPY}, 0, 0,
         256, 252, false, false},
        {"unreadable every time", 100, api::OK, api::OK, REFS_NO_GOOD_COPY,
         {api::OK, api::OK, api::OK, api::OK, api::OK, api::OK, api::OK, api::OK, REFS_NO_GOOD_COPY}, 8, 8 * 64,
         256, 252, false, false},   // the stand-in's record names the same range each time
        {"the row refused after a repair", 1, api::OK, REFS_DISK_CORRUPT, REFS_NO_GOOD_COPY,
         {api::OK, REFS_NO_GOOD_COPY}, 1, 64, 256, 252, false, false},
        {"no memory for the row after a repair", 1, api::OK, api::ERR_NOMEMORY, api::ERR_NOMEMORY, {api::OK}, 1, 64,
         256, 252, false, false},
        {"the row answered absent after a repair", 1, api::OK, REFS_NOT_FOUND, api::OK, {api::OK}, 1, 64, 256,
         64 + 60 + 64, true, true},   // the recount's flush writes the row
        {"the row answered past the end after a repair", 1, api::OK, REFS_END_OF_WALK, api::OK, {api::OK}, 1, 64,
         256, 64 + 60 + 64, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GlobalRig r(256);
        std::vector<api::status_t> heard;
        r.volume.damageContext = &heard;
        r.volume.damageReport = [](void* h, api::status_t st) {
            static_cast<std::vector<api::status_t>*>(h)->push_back(st);
        };
        for (uint64_t first : {0, 64, 128, 192}) r.Row(first, 64, true);
        r.Mark({70, 4}, true);   // row [64, 128) dirty in the cache
        ASSERT_EQ(r.tr.Commit(), api::OK);
        r.table->damage.address = 0x9000;
        r.table->damage.before = refstest::RegionKey(64, 64);
        r.table->damage.separator = refstest::RegionKey(191, 1);
        r.table->damage.cut = {128};
        r.table->plan["FindAt"].assign(c.unreadable, REFS_NODE_UNREADABLE);
        r.table->plan["RepairDamage"].assign(1, c.repair);
        r.table->plan["Update"].assign(1, c.update);
        EXPECT_EQ(r.g->Flush(&r.tr), c.st);
        EXPECT_EQ(heard, c.heard);
        EXPECT_EQ(r.volume.repairedNodes, c.repaired);
        EXPECT_EQ(r.volume.lostClusters, c.lost);
        EXPECT_EQ(r.volume.recounts, c.recounted ? 1u : 0u);
        EXPECT_EQ(r.g->NeedsRecount(), c.repaired && !c.recounted) << "a recount still owed";
        EXPECT_EQ(r.g->Header().Total(), c.total);
        EXPECT_EQ(r.g->Header().Free(), c.free);
        EXPECT_EQ(r.tr.Damage(), nullptr);
        r.table->plan.clear();
        RefsRegionView row;
        ASSERT_TRUE(r.RowOf(&r.g->Cache(), 70, &row));
        EXPECT_EQ(bool(row.flags & REFS_REGION_DIRTY), !c.written);
        ASSERT_TRUE(r.RowOf(r.table, 70, &row));
        EXPECT_EQ(row.free, c.written ? 60 : 64) << "the table's copy of the marked row";
        EXPECT_EQ(r.Used(130), c.repaired > 0) << "the cut row's clusters";
        EXPECT_FALSE(r.Used(0));
        // What was kept back is written by the next flush.
        ASSERT_EQ(r.g->Flush(&r.tr), api::OK);
        ASSERT_TRUE(r.RowOf(r.table, 70, &row));
        EXPECT_EQ(row.free, 60);
        EXPECT_FALSE(r.g->NeedsRecount());
    }
}

// Wholly free neighbours join only up to the largest row (0xFFFFFFFF
// clusters): a volume past 2^32 clusters keeps the rest apart instead of
// failing the merge.
TEST(RefsGlobal, MergeStopsAtLargestRow) {
    GlobalRig r(0x140000000);
    r.Row(0, 0x40000000, false);
    r.Row(0x40000000, 0x80000000, false);
    r.Row(0xC0000000, 0x80000000, false);
    const uint64_t freeBefore = r.g->Header().Free();
    ASSERT_EQ(r.candidates.AddRun(&r.tr, {0x40000000, 64}), api::OK);
    ASSERT_EQ(r.g->MergeFreeRegions(&r.tr), api::OK);
    EXPECT_EQ(r.TableRows(), 2u);   // [0, 0xC0000000) and the last row
    EXPECT_EQ(r.g->Header().Free(), freeBefore);
    EXPECT_FALSE(r.Used(0x13FFFFFFF));
}

// The checkpoint release gives pending extents back to whichever rows hold
// them (a bitmap row, a carved row without bitmap, a gap, which counts as
// used) and moves the buckets on; the clusters can be handed out again.
TEST(RefsGlobal, CheckpointRelease) {
    GlobalRig r(40000);
    r.Row(0, 64, true);
    r.Row(64, 39936, false);
    r.Mark({0, 64}, true);
    r.Mark({64, 200}, true);
    r.Mark({20000, 10}, true);
    CmsExtentSet pending(&r.mm), next(&r.mm);
    ASSERT_EQ(pending.Init(14, 64), api::OK);
    ASSERT_EQ(next.Init(14, 64), api::OK);
    // [60, 70) spans the bitmap row and the carved one; 20000 is another chunk.
    for (const RefsRange& e : std::vector<RefsRange>{{10, 5}, {60, 10}, {20000, 10}})
        ASSERT_EQ(pending.AddExtent(&r.tr, e, 0, 0, false, false, false, nullptr), api::OK);
    r.volume.pending[0][0] = &pending;
    r.volume.pendingRelease = 25;
    // Pending clusters are not handed out.
    RefsRange got[4];
    ASSERT_EQ(r.g->Allocate(&r.tr, got, {0, 10}, 0, REFS_ALLOC_CONTIGUOUS, 0), api::OK);
    EXPECT_EQ(got[0].start, 264u);
    const uint64_t freeBefore = r.g->Header().Free();
    uint64_t released = 0;
    r.volume.pending[0][0] = nullptr;
    ASSERT_EQ(r.g->ReleasePendingExtents(&r.tr, &pending, &next, &released), api::OK);
    EXPECT_EQ(released, 25u);
    EXPECT_EQ(r.volume.pendingRelease, 0u);
    EXPECT_EQ(pending.Extents(), 0u);
    EXPECT_EQ(next.Extents(), 3u);
    EXPECT_EQ(r.g->Header().Free(), freeBefore + 25);
    for (uint64_t c = 0; c < 300; ++c) {
        const bool free = (c >= 10 && c < 15) || (c >= 60 && c < 70) || c >= 274;
        EXPECT_EQ(r.Used(c), !free) << c;
    }
    EXPECT_FALSE(r.Used(20005));
    ASSERT_EQ(r.g->Allocate(&r.tr, got, {10, 5}, 0, 0, 0), api::OK);
    EXPECT_EQ(got[0].start, 10u);
    EXPECT_EQ(got[0].length, 5u);
}

// A pending extent across a wholly used row the merge deleted: the release
// must free the clusters of that gap too, with the cache in use or not.
TEST(RefsGlobal, CheckpointReleaseOverMergedGap) {
    for (const bool cache : {false, true}) {
        GlobalRig r(1000);
        r.Row(0, 64, true);
        r.Row(64, 64, true);
        r.Row(128, 64, true);
        r.g->SetCacheInUse(cache);
        r.Mark({50, 90}, true);
        ASSERT_EQ(r.candidates.AddRun(&r.tr, {64, 64}), api::OK);
        ASSERT_EQ(r.g->MergeFreeRegions(&r.tr), api::OK);
        ASSERT_EQ(r.g->Flush(&r.tr), api::OK);
        ASSERT_EQ(r.TableRows(), 2u) << cache;   // [64, 128) went
        CmsExtentSet pending(&r.mm);
        ASSERT_EQ(pending.Init(14, 64), api::OK);
        ASSERT_EQ(pending.AddExtent(&r.tr, {50, 90}, 0, 0, false, false, false, nullptr), api::OK);
        r.volume.pendingRelease = 90;
        const uint64_t freeBefore = r.g->Header().Free();
        uint64_t released = 0;
        ASSERT_EQ(r.g->ReleasePendingExtents(&r.tr, &pending, nullptr, &released), api::OK);
        EXPECT_EQ(released, 90u) << cache;
        EXPECT_EQ(r.g->Header().Free(), freeBefore + 90) << cache;
        EXPECT_EQ(r.volume.pendingRelease, 0u);
        for (uint64_t c = 0; c < 200; ++c) EXPECT_EQ(r.Used(c), c >= 192) << c << " cache " << cache;
        // A second release of the same clusters frees nothing more.
        ASSERT_EQ(pending.AddExtent(&r.tr, {50, 90}, 0, 0, false, false, false, nullptr), api::OK);
        ASSERT_EQ(r.g->ReleasePendingExtents(&r.tr, &pending, nullptr, &released), api::OK);
        EXPECT_EQ(released, 0u) << cache;
        EXPECT_EQ(r.g->Header().Free(), freeBefore + 90) << cache;
    }
}

// A bucket whose release fails stays pending with its marks undone, and
// the tier maps must not offer its clusters; a set released into itself
// is refused.
TEST(RefsGlobal, CheckpointReleaseFailureKeepsBucket) {
    GlobalRig r(1000);
    r.g->SetCacheInUse(false);   // the marks reach the table
    r.Row(0, 64, false, true);
    r.Row(64, 64, true);
    r.Mark({64, 64}, true);
    CmsRangeTable bands(&r.mm, CmsRangeTable::kConstant);
    ASSERT_EQ(bands.AddRange(&r.tr, {0, 1000, 2}), api::OK);
    CmsTierRangeMapSet maps(&r.mm);
    ASSERT_EQ(maps.Build(&r.tr, {&bands, nullptr, 1, 0, 1000}), api::OK);
    r.volume.tierMaps = &maps;
    CmsExtentSet pending(&r.mm);
    ASSERT_EQ(pending.Init(14, 64), api::OK);
    for (const RefsRange& e : std::vector<RefsRange>{{10, 5}, {100, 5}})
        ASSERT_EQ(pending.AddExtent(&r.tr, e, 0, 0, false, false, false, nullptr), api::OK);
    uint64_t released = 0;
    EXPECT_EQ(r.g->ReleasePendingExtents(&r.tr, &pending, &pending, &released), REFS_INVALID_PARAMETER);
    EXPECT_EQ(pending.Extents(), 2u);
    const uint64_t freeBefore = r.g->Header().Free();
    r.table->plan["Insert"] = {api::ERR_READ};   // the carve of [10, 15) cannot write
    EXPECT_EQ(r.g->ReleasePendingExtents(&r.tr, &pending, nullptr, &released), api::ERR_READ);
    EXPECT_EQ(released, 0u);
    EXPECT_EQ(pending.Extents(), 2u);
    EXPECT_EQ(r.g->Header().Free(), freeBefore);
    EXPECT_TRUE(r.Used(10));
    EXPECT_TRUE(r.Used(100));
    RefsRange fit{};
    EXPECT_FALSE(maps.Map(0)->Lookup(&r.tr, 0, 1, &fit)) << fit.start;
    // The next checkpoint gives both back, and the maps learn them.
    ASSERT_EQ(r.g->ReleasePendingExtents(&r.tr, &pending, nullptr, &released), api::OK);
    EXPECT_EQ(released, 10u);
    EXPECT_EQ(pending.Extents(), 0u);
    EXPECT_TRUE(maps.Map(0)->Lookup(&r.tr, 0, 5, &fit));
    r.volume.tierMaps = nullptr;
}

// Seeded allocations, exact ranges, frees (some through the pending set
// the checkpoint releases), flushes and merges in savepoints kept or rolled
// back, against a per-cluster model: no cluster handed out twice, none
// lost, the in-use query, the allocation bitmap and the header's free count
// agree with the model.
TEST(RefsGlobal, RandomAgainstModel) {
    const uint64_t n = 4096;
    GlobalRig r(n);
    // Rows of both kinds; [3000, 3200) without a row.
    for (uint64_t at = 0; at < 2048; at += 64) r.Row(at, 64, true);
    r.Row(2048, 952, false);
    r.Row(3200, 896, false);
    std::vector<bool> used(n, false);
    for (uint64_t c = 3000; c < 3200; ++c) used[c] = true;
    std::vector<RefsRange> live;
    CmsExtentSet pending(&r.mm);
    ASSERT_EQ(pending.Init(14, 64), api::OK);
    r.volume.pending[0][0] = &pending;
    std::vector<RefsRange> pendingModel;   // released at the next checkpoint
    std::mt19937_64 rng(114);
    auto compare = [&](const char* when) {
        ASSERT_EQ(r.g->Flush(&r.tr), api::OK);   // the bitmap is read from the table
        std::vector<uint8_t> bits(n / 8, 0);
        ASSERT_EQ(r.g->GetAllocationBitmap(&r.tr, bits.data(), {0, n}), api::OK);
        uint64_t freeCount = 0;
        for (uint64_t c = 0; c < n; ++c) {
            ASSERT_EQ(bool(bits[c / 8] >> (c % 8) & 1), used[c]) << when << " cluster " << c;
            freeCount += !used[c];
        }
        for (int k = 0; k < 64; ++k) {
            const uint64_t c = rng() % n;
            ASSERT_EQ(r.Used(c), used[c]) << when << " cluster " << c;
        }
        ASSERT_EQ(r.g->Header().Free(), freeCount) << when;
    };
    const size_t blocks = testsupport::Entries(2000, 150);
    size_t ops = 0;
    for (size_t b = 0; b < blocks; ++b) {
        const std::vector<bool> savedUsed = used;
        const std::vector<RefsRange> savedLive = live;
        std::vector<RefsRange> blockPending;
        CmsSavepoint* sp = r.tr.CreateSavepoint(false);
        ASSERT_NE(sp, nullptr);
        for (int k = 0; k < 50; ++k, ++ops) {
            const uint32_t kind = rng() % 10;
            if (kind < 6) {
                RefsRange got[4];
                const uint64_t count = 1 + rng() % (rng() % 4 ? 8 : 300);
                uint32_t flags = rng() % 5 == 0 ? REFS_ALLOC_CONTIGUOUS : 0;
                if (rng() % 7 == 0) flags |= REFS_ALLOC_CLASS1;
                const api::status_t st = r.g->Allocate(&r.tr, got, {rng() % 3 ? 0 : rng() % n, count}, 0, flags, 0);
                ASSERT_TRUE(st == api::OK || st == REFS_DISK_FULL) << st;
                for (const RefsRange& e : got) {
                    for (uint64_t c = e.start; c < e.start + e.length; ++c) {
                        ASSERT_LT(c, n);
                        ASSERT_FALSE(used[c]) << "cluster " << c << " handed out twice";
                        used[c] = true;
                    }
                    if (e.length) live.push_back(e);
                    ASSERT_TRUE(!(flags & REFS_ALLOC_CONTIGUOUS) || !e.length || e.length == count);
                }
            } else if (kind < 9 && !live.empty()) {
                const size_t i = rng() % live.size();
                const RefsRange e = live[i];
                live.erase(live.begin() + long(i));
                if (rng() % 3 == 0) {
                    blockPending.push_back(e);   // stays used until the checkpoint
                    continue;
                }
                r.Mark(e, false);
                for (uint64_t c = e.start; c < e.start + e.length; ++c) used[c] = false;
            } else if (kind == 9) {
                const uint32_t what = rng() % 3;
                if (what == 2) {
                    const RefsRange e{rng() % (n - 16), 1 + rng() % 16};
                    bool allFree = true;
                    for (uint64_t c = e.start; c < e.start + e.length; ++c) allFree = allFree && !used[c];
                    ASSERT_EQ(r.g->AllocateRun(&r.tr, e, nullptr, 0, 0), allFree ? api::OK : REFS_RANGE_IN_USE);
                    for (uint64_t c = e.start; allFree && c < e.start + e.length; ++c) used[c] = true;
                    if (allFree) live.push_back(e);
                } else {
                    ASSERT_EQ(what ? r.g->Flush(&r.tr) : r.g->MergeFreeRegions(&r.tr), api::OK);
                }
            }
        }
        if (rng() % 4 == 0) {
            ASSERT_EQ(r.tr.RollbackToSavepoint(sp), api::OK);
            used = savedUsed;
            live = savedLive;
        } else {
            r.tr.ReleaseSavepoint(sp);
            // Kept frees wait in the pending set, cut at chunk boundaries.
            for (const RefsRange& e : blockPending) {
                for (uint64_t at = e.start; at < e.start + e.length;) {
                    const uint64_t len = std::min(e.start + e.length, (at | 0x3FFF) + 1) - at;
                    ASSERT_EQ(pending.AddExtent(&r.tr, {at, len}, 0, 0, false, false, false, nullptr), api::OK);
                    at += len;
                }
                pendingModel.push_back(e);
            }
        }
        if (b % 10 == 9) {
            // The checkpoint: the pending clusters come free.
            uint64_t released = 0;
            ASSERT_EQ(r.g->ReleasePendingExtents(&r.tr, &pending, nullptr, &released), api::OK);
            uint64_t expect = 0;
            for (const RefsRange& e : pendingModel) {
                expect += e.length;
                for (uint64_t c = e.start; c < e.start + e.length; ++c) used[c] = false;
            }
            ASSERT_EQ(released, expect);
            pendingModel.clear();
        }
        if (b % 100 == 99) {
            compare("after a block");
            ASSERT_EQ(r.g->Flush(&r.tr), api::OK);
            (void)r.tr.Commit();
        }
    }
    compare("at the end");
    EXPECT_GE(ops, testsupport::SampleSweeps() ? 7500u : 100000u);
    r.volume.pending[0][0] = nullptr;
}

} // namespace
