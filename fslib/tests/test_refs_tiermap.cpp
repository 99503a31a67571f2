// Tier free-range maps: best-fit lookups, joins and cuts, the entry limit,
// building per band and tier, and random frees and allocations against a
// per-cluster model.
#include <algorithm>
#include <random>
#include <set>
#include <vector>
#include <gtest/gtest.h>
#include "core/memmgr.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsstatus.h"
#include "fslib/refstiermap.h"
#include "fslib/refstrctx.h"
#include "refs_test_tables.h"
#include "sanitized.h"
#include "unix_test_doubles.h"

namespace {

using namespace VORN;

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Walks the range table from the first row with a shared position and returns its rows as start
// and length pairs in table order. Each row must carry its own start as its value, so a join or
// cut that leaves an old value behind is caught here too.
Ranges TableOf(CmsTierRangeMap& m) {
    Ranges out;
    CmsTablePosition p{};
    RefsRangeRow r{};
    for (bool ok = m.Ranges()->FirstRow(&r, &p); ok; ok = m.Ranges()->NextRow(&r, &p)) {
        EXPECT_EQ(r.value, r.start);
        out.emplace_back(r.start, r.length);
    }
    return out;
}

// The index holds exactly the table's rows.
void ExpectIndexMatches(CmsTrCtx* tr, CmsTierRangeMap& m) {
    const Ranges rows = TableOf(m);
    // Equal counts rule out leftover index entries, and the loop below rules out missing ones, so
    // both halves are needed.
    ASSERT_EQ(m.Entries(), rows.size());
    for (const auto& [s, n] : rows) {
        RefsRange hit{};
        // With a row's own start as hint and its own length as size, the best fit is the row
        // itself. Any other hit means its index entry is missing or wrong.
        ASSERT_TRUE(m.Lookup(tr, s, n, &hit));
        EXPECT_EQ(hit.start, s);
        EXPECT_EQ(hit.length, n);
    }
}

// The map is declared last, so it is destroyed before the context and the memory manager it
// allocates from.
class RefsTierMap : public ::testing::Test {
protected:
    core::TMemMgr mm{nullptr, 0};
    refstest::Ctx c{&mm};
    CmsTrCtx* tr = &c.tr;
    CmsTierRangeMap map{&mm};
    void SetUp() override { ASSERT_EQ(map.Init(), api::OK); }
};

TEST_F(RefsTierMap, LookupIsBestFit) {
    // The four ranges never touch (0-15, 20-27, 50-53, 120-127), so they stay separate entries,
    // and they are added out of order.
    for (auto [s, n] : Ranges{{50, 4}, {20, 8}, {120, 8}, {0, 16}}) map.AddRange(tr, {s, n});
    struct Case {
        uint64_t hint, clusters;
        bool found;
        RefsRange want;
    };
    // Entries compare by length first, then by start, and the hint only matters among ranges of
    // exactly the wanted length. For 8 clusters, hint 100 gives 120, but hint 130 is past both
    // 8-cluster ranges and moves on to the 16 at 0 instead of wrapping back to 20.
    const Case cases[] = {{100, 8, true, {120, 8}}, {130, 8, true, {0, 16}}, {0, 8, true, {20, 8}},
                          {0, 1, true, {50, 4}},    {0, 17, false, {}}};
    for (const Case& k : cases) {
        RefsRange r{};
        EXPECT_EQ(map.Lookup(tr, k.hint, k.clusters, &r), k.found) << k.hint << " " << k.clusters;
        if (k.found) {
            EXPECT_EQ(r.start, k.want.start);
            EXPECT_EQ(r.length, k.want.length);
        }
    }
    CmsTierRangeMap small{&mm};
    ASSERT_EQ(small.Init(), api::OK);
    small.AddRange(tr, {0, 2});
    small.AddRange(tr, {10, 3});
    RefsRange r{};
    // Neither range alone holds 8 clusters, so the lookup runs past the last entry and reports
    // nothing.
    EXPECT_FALSE(small.Lookup(tr, 0, 8, &r));
    CmsTierRangeMap empty{&mm};
    ASSERT_EQ(empty.Init(), api::OK);
    EXPECT_FALSE(empty.Lookup(tr, 0, 1, &r));
}

TEST_F(RefsTierMap, FreesJoinAndAllocationsCut) {
    map.AddRange(tr, {0, 10});
    map.AddRange(tr, {20, 10});
    // This range touches both neighbours, so three ranges must collapse into one row and the index
    // must drop the two old entries.
    map.AddRange(tr, {10, 10});
    EXPECT_EQ(TableOf(map), (Ranges{{0, 30}}));
    ExpectIndexMatches(tr, map);
    // Clusters 5 to 7 go: the head keeps 5 clusters and the tail starts at 8 with 30 - 8 = 22.
    map.RemoveRange(tr, {5, 3});
    EXPECT_EQ(TableOf(map), (Ranges{{0, 5}, {8, 22}}));
    ExpectIndexMatches(tr, map);
    // Over a gap and two rows at once; a range already free joins.
    map.RemoveRange(tr, {3, 10});
    // Clusters 3 to 12 are removed, which trims the first row to 3 clusters and moves the second
    // row's start to 13, leaving 30 - 13 = 17.
    EXPECT_EQ(TableOf(map), (Ranges{{0, 3}, {13, 17}}));
    map.AddRange(tr, {12, 5});
    // A zero-length range adds no row.
    map.AddRange(tr, {100, 0});
    EXPECT_EQ(TableOf(map), (Ranges{{0, 3}, {12, 18}}));
    ExpectIndexMatches(tr, map);
}

TEST_F(RefsTierMap, TheEntryLimitKeepsTheLongerRanges) {
    // 10000 entries, the shortest (4 clusters) at 0.
    map.AddRange(tr, {0, 4});
    // Ranges of 10 at every 100 clusters leave gaps, so none join and the count reaches the limit
    // exactly.
    for (uint64_t i = 1; i < CmsTierRangeMap::kLimit; ++i) map.AddRange(tr, {i * 100, 10});
    ASSERT_EQ(map.Entries(), CmsTierRangeMap::kLimit);
    map.AddRange(tr, {2000000, 3});
    EXPECT_EQ(map.Entries(), CmsTierRangeMap::kLimit);
    RefsRange r{};
    // The lookup may still succeed with the 4 clusters at 0, so the start has to be compared as
    // well.
    EXPECT_FALSE(map.Lookup(tr, 2000000, 3, &r) && r.start == 2000000);
    // A range touching a mapped one joins it even at the limit.
    map.AddRange(tr, {110, 5});
    EXPECT_EQ(map.Entries(), CmsTierRangeMap::kLimit);
    ASSERT_TRUE(map.Lookup(tr, 100, 15, &r));
    EXPECT_EQ(r.start, 100u);
    EXPECT_EQ(r.length, 15u);
    // A longer one takes the shortest one's place.
    map.AddRange(tr, {3000000, 6});
    EXPECT_EQ(map.Entries(), CmsTierRangeMap::kLimit);
    // Asking for one cluster with hint 0 returns the shortest entry. That is now the new 6, which
    // shows the 4 at 0 was the one dropped.
    ASSERT_TRUE(map.Lookup(tr, 0, 1, &r));
    EXPECT_EQ(r.start, 3000000u);
    EXPECT_EQ(r.length, 6u);
    ExpectIndexMatches(tr, map);
}

TEST_F(RefsTierMap, AMemoryFailureEmptiesTheMap) {
    unixtest::FailingMemory fm;
    refstest::Ctx fc{&fm};
    {
        CmsTierRangeMap m{&fm};
        ASSERT_EQ(m.Init(), api::OK);
        m.AddRange(&fc.tr, {0, 10});
        m.AddRange(&fc.tr, {50, 10});
        // Every allocation from the next one on fails until failFrom is set back to 0.
        fm.failFrom = fm.allocations + 1;
        m.RemoveRange(&fc.tr, {3, 2});   // needs a row for the tail
        // Keeping the old row would still list clusters 3 and 4 as free, so the map gives up all
        // its ranges; an empty map merely misses free space.
        EXPECT_EQ(m.Entries(), 0u);
        EXPECT_EQ(m.Ranges()->Count(), 0u);
        fm.failFrom = 0;
        // The emptied map takes ranges again without another Init.
        m.AddRange(&fc.tr, {0, 10});
        EXPECT_EQ(m.Entries(), 1u);
        fm.failFrom = fm.allocations + 1;
        m.AddRange(&fc.tr, {50, 10});
        EXPECT_EQ(m.Entries(), 0u);
        fm.failFrom = 0;
        // A map whose index cannot be made.
        CmsTierRangeMap half{&fm};
        // Only the second allocation from here fails, so Init gets partway and must report it.
        fm.failAt = fm.allocations + 2;
        EXPECT_EQ(half.Init(), api::ERR_NOMEMORY);
        fm.failAt = 0;
        // Adding to a map whose Init failed is a harmless no-op.
        half.AddRange(&fc.tr, {0, 10});
        EXPECT_EQ(half.Entries(), 0u);
    }
    // The maps went out of scope above, so their memory must all be back by now.
    EXPECT_EQ(fm.live, 0);
}

// Band rows carry the band class as their value and tier rows the tier; Build cuts the volume at
// the row boundaries of both tables.
class RefsTierMapSet : public ::testing::Test {
protected:
    core::TMemMgr mm{nullptr, 0};
    refstest::Ctx c{&mm};
    CmsTrCtx* tr = &c.tr;
    CmsRangeTable bands{&mm, CmsRangeTable::kConstant};
    CmsRangeTable tiers{&mm, CmsRangeTable::kConstant};
};

TEST_F(RefsTierMapSet, BuildsOneMapPerBandOrBandAndTier) {
    ASSERT_EQ(bands.AddRange(tr, {0, 100, 1}), api::OK);
    ASSERT_EQ(bands.AddRange(tr, {100, 200, 2}), api::OK);
    ASSERT_EQ(bands.AddRange(tr, {300, 100, 1}), api::OK);
    CmsTierRangeMapSet set(&mm);
    // Without a tier table each band row gets its own map, even though the first and last share
    // class 1.
    ASSERT_EQ(set.Build(tr, {&bands, nullptr, 1, 0, 400}), api::OK);
    ASSERT_EQ(set.Count(), 3u);
    const RefsTierDescriptor one[] = {{0, 100, 0, 1, 0}, {100, 200, 1, 2, 0}, {300, 100, 2, 1, 0}};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(set.Descriptor(i).start, one[i].start);
        EXPECT_EQ(set.Descriptor(i).clusters, one[i].clusters);
        EXPECT_EQ(set.Descriptor(i).index, i);
        EXPECT_EQ(set.Descriptor(i).bandClass, one[i].bandClass);
    }
    // Two tiers split the middle band.
    ASSERT_EQ(tiers.AddRange(tr, {0, 150, 0}), api::OK);
    ASSERT_EQ(tiers.AddRange(tr, {150, 250, 2}), api::OK);
    // Building again replaces the earlier three maps. The tier boundary at 150 cuts band 100-299
    // into 50 and 150 clusters.
    ASSERT_EQ(set.Build(tr, {&bands, &tiers, 2, 0, 400}), api::OK);
    ASSERT_EQ(set.Count(), 4u);
    const RefsTierDescriptor two[] = {{0, 100, 0, 1, 0}, {100, 50, 1, 2, 0}, {150, 150, 2, 2, 2}, {300, 100, 3, 1, 2}};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(set.Descriptor(i).start, two[i].start);
        EXPECT_EQ(set.Descriptor(i).clusters, two[i].clusters);
        EXPECT_EQ(set.Descriptor(i).bandClass, two[i].bandClass);
        EXPECT_EQ(set.Descriptor(i).tier, two[i].tier);
    }
    // Frees and allocations go to the maps of their pieces; tier 2 stays empty.
    set.OnFree(tr, {90, 100});
    EXPECT_EQ(TableOf(*set.Map(0)), (Ranges{{90, 10}}));
    EXPECT_EQ(TableOf(*set.Map(1)), (Ranges{{100, 50}}));
    EXPECT_EQ(set.Map(2)->Entries(), 0u);
    // Clusters 95 to 104 straddle two pieces: five come off the tail of map 0 and five off the
    // head of map 1.
    set.OnAllocate(tr, {95, 10});
    EXPECT_EQ(TableOf(*set.Map(0)), (Ranges{{90, 5}}));
    EXPECT_EQ(TableOf(*set.Map(1)), (Ranges{{105, 45}}));
    // Changes count calls, not the maps touched: one free and one allocation.
    EXPECT_EQ(set.changes, 2u);
    // Nothing to map.
    EXPECT_EQ(set.Build(tr, {&bands, nullptr, 1, 0, 0}), REFS_INVALID_PARAMETER);
    // A failed build also drops the four maps built before.
    EXPECT_EQ(set.Count(), 0u);
    CmsRangeTable none{&mm, CmsRangeTable::kConstant};
    EXPECT_EQ(set.Build(tr, {&none, nullptr, 1, 0, 400}), REFS_INVALID_PARAMETER);
    // With no maps, a free is ignored and not counted as a change.
    set.OnFree(tr, {0, 10});
    EXPECT_EQ(set.changes, 2u);
}

TEST_F(RefsTierMapSet, BuildWithoutMemoryLeavesNothingBehind) {
    unixtest::FailingMemory fm;
    refstest::Ctx fc{&fm};
    {
        CmsRangeTable b{&fm, CmsRangeTable::kConstant};
        ASSERT_EQ(b.AddRange(&fc.tr, {0, 100, 1}), api::OK);
        ASSERT_EQ(b.AddRange(&fc.tr, {100, 100, 2}), api::OK);
        // Fails one allocation per round, each time a later one. Once the number exceeds what
        // Build needs, it succeeds, so both results are accepted.
        for (uint64_t at = 1; at < 12; ++at) {
            CmsTierRangeMapSet set(&fm);
            fm.failAt = fm.allocations + at;
            const api::status_t st = set.Build(&fc.tr, {&b, nullptr, 1, 0, 200});
            fm.failAt = 0;
            EXPECT_TRUE(st == api::OK || st == api::ERR_NOMEMORY) << at;
            // The set must accept a free whether or not its build succeeded.
            set.OnFree(&fc.tr, {0, 200});
        }
    }
    EXPECT_EQ(fm.live, 0);
}

// Random frees and allocations against one free flag per cluster; the maps
// must hold exactly the free runs of their pieces, and each lookup must be
// the best fit of those runs.
TEST_F(RefsTierMapSet, AgreesWithAClusterModel) {
    constexpr uint64_t kClusters = 3000;
    ASSERT_EQ(bands.AddRange(tr, {0, 1000, 1}), api::OK);
    ASSERT_EQ(bands.AddRange(tr, {1000, 2000, 2}), api::OK);
    ASSERT_EQ(tiers.AddRange(tr, {0, 1500, 0}), api::OK);
    ASSERT_EQ(tiers.AddRange(tr, {1500, 1000, 1}), api::OK);
    ASSERT_EQ(tiers.AddRange(tr, {2500, 500, 2}), api::OK);
    CmsTierRangeMapSet set(&mm);
    ASSERT_EQ(set.Build(tr, {&bands, &tiers, 3, 0, kClusters}), api::OK);
    // Cuts at 1000, 1500 and 2500 make four pieces.
    ASSERT_EQ(set.Count(), 4u);
    std::vector<bool> freeModel(kClusters, false);
    std::mt19937_64 rng(5);
    const size_t steps = testsupport::Entries(100000, 10000);
    for (size_t step = 0; step < steps; ++step) {
        // The length is clipped at the end of the volume: from 2990 it is 1 to 10, so the model is
        // never indexed past its last cluster.
        const uint64_t s = rng() % kClusters, n = 1 + rng() % std::min<uint64_t>(60, kClusters - s);
        const bool release = rng() % 2;
        if (release) set.OnFree(tr, {s, n});
        else set.OnAllocate(tr, {s, n});
        for (uint64_t x = s; x < s + n; ++x) freeModel[x] = release;
        // Comparing scans every cluster, so it runs on each 101st step and on the last.
        if (step % 101 && step + 1 != steps) continue;
        for (uint32_t i = 0; i < set.Count(); ++i) {
            const RefsTierDescriptor& d = set.Descriptor(i);
            Ranges want;
            if (d.tier != REFS_TIER_UNMAPPED) {
                for (uint64_t x = d.start; x < d.start + d.clusters; ++x) {
                    if (!freeModel[x]) continue;
                    // Extends the last run when this cluster follows it directly. Runs start
                    // afresh for each piece, so free space crossing a boundary is split there.
                    if (!want.empty() && want.back().first + want.back().second == x) ++want.back().second;
                    else want.emplace_back(x, 1);
                }
            }
            ASSERT_EQ(TableOf(*set.Map(i)), want) << step << " map " << i;
            ExpectIndexMatches(tr, *set.Map(i));
            const uint64_t hint = d.start + rng() % d.clusters, wanted = 1 + rng() % 40;
            std::set<std::pair<uint64_t, uint64_t>> bySize;
            for (auto [a, len] : want) bySize.emplace(len, a);
            // Pairs sort by length, then start. Wanting 5 with hint 700, runs of 5 at 300 and 9 at
            // 40 give the 9, because the 5 lies before the hint.
            const auto best = bySize.lower_bound({wanted, hint});
            RefsRange r{};
            ASSERT_EQ(set.Map(i)->Lookup(tr, hint, wanted, &r), best != bySize.end());
            if (best != bySize.end()) {
                ASSERT_EQ(r.start, best->second);
                ASSERT_EQ(r.length, best->first);
            }
        }
    }
}

} // namespace
