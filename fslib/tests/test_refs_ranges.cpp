// Range tables against a per-cluster model, and extent sets against a list
// of extents.
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "core/memmgr.h"
#include "fslib/refsextentset.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsrangetable.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"
#include "refs_test_tables.h"
#include "sanitized.h"
#include "unix_test_doubles.h"

namespace {

using namespace VORN;

// Walks the table with one position that FirstRow sets and NextRow advances, so the rows come back
// in table order. An empty table gives an empty list, because FirstRow then answers false.
std::vector<RefsRangeRow> Rows(CmsRangeTable& t) {
    std::vector<RefsRangeRow> out;
    CmsTablePosition p{};
    RefsRangeRow r{};
    for (bool ok = t.FirstRow(&r, &p); ok; ok = t.NextRow(&r, &p)) out.push_back(r);
    return out;
}

// Compares position by position, so both lists must be in the same order. The size test comes
// first because std::equal with three iterators would read past the end of a shorter b.
bool Same(const std::vector<RefsRangeRow>& a, const std::vector<RefsRangeRow>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.start == y.start && x.length == y.length && x.value == y.value;
           });
}

class RefsRangeTable : public ::testing::Test {
protected:
    // Declared before the context, which is built from its address and must be destroyed first.
    core::TMemMgr mm{nullptr, 0};
    refstest::Ctx c{&mm};
    CmsTrCtx* tr = &c.tr;
};

// Each case fills a fresh table with its `before` rows, makes one more addition and compares
// status, count and resulting rows. In a linear table the value advances with the cluster, so {0,
// 10, 100} gives 103 at cluster 3; in a constant table the whole row shares one value.
TEST_F(RefsRangeTable, AddJoinsOnlyContinuingValues) {
    struct Case {
        const char* name;
        uint8_t mode;
        std::vector<RefsRangeRow> before;
        RefsRangeRow add;
        api::status_t status;
        // Clusters newly covered, not the length asked for: {5, 20} laid over {0, 10} and {20, 10}
        // gains just 10 to 19, which is 10.
        uint64_t added;
        std::vector<RefsRangeRow> after;
    };
    constexpr uint8_t L = CmsRangeTable::kLinear, C = CmsRangeTable::kConstant;
    // A join depends on the value expected at the seam. After {0, 10, 0} a linear table expects 10
    // at cluster 10, so 11 stays a row of its own. {10, 10, 110} reaches 120 at cluster 20 and so
    // takes in the later row. Touching rows that disagree may stand side by side, but an overlap
    // that disagrees is refused: {10, 15, 11} would put 21 where the row holds 20. In the case
    // past the last cluster, start plus length wraps to 0.
    const Case cases[] = {
        {"linear continues", L, {{0, 10, 0}}, {10, 10, 10}, api::OK, 10, {{0, 20, 0}}},
        {"linear breaks", L, {{0, 10, 0}}, {10, 10, 11}, api::OK, 10, {{0, 10, 0}, {10, 10, 11}}},
        {"constant equal", C, {{0, 10, 5}}, {10, 10, 5}, api::OK, 10, {{0, 20, 5}}},
        {"constant differs", C, {{0, 10, 5}}, {10, 10, 6}, api::OK, 10, {{0, 10, 5}, {10, 10, 6}}},
        {"bridges two rows", L, {{0, 10, 0}, {20, 10, 20}}, {5, 20, 5}, api::OK, 10, {{0, 30, 0}}},
        {"joins a later row", L, {{20, 10, 120}}, {10, 10, 110}, api::OK, 10, {{10, 20, 110}}},
        {"inside a row", L, {{0, 10, 0}}, {3, 4, 3}, api::OK, 0, {{0, 10, 0}}},
        {"over a row that does not continue", L, {{0, 10, 0}}, {5, 10, 6}, REFS_INVALID_PARAMETER, 0, {{0, 10, 0}}},
        {"over a later row that does not continue", L, {{20, 10, 20}}, {10, 15, 11}, REFS_INVALID_PARAMETER, 0,
         {{20, 10, 20}}},
        {"touching a later row that does not continue", C, {{20, 10, 1}}, {10, 10, 2}, api::OK, 10,
         {{10, 10, 2}, {20, 10, 1}}},
        {"past the last cluster", L, {}, {~uint64_t{0} - 4, 5, 0}, REFS_INVALID_PARAMETER, 0, {}},
        {"nothing", L, {{0, 10, 0}}, {40, 0, 40}, api::OK, 0, {{0, 10, 0}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CmsRangeTable t(&mm, k.mode);
        for (const auto& r : k.before) ASSERT_EQ(t.AddRange(tr, r), api::OK);
        // Starts at a value no case expects, so a refused addition must itself write the 0 that is
        // checked below.
        uint64_t added = 99;
        RefsRangeRow result{};
        EXPECT_EQ(t.AddRange(tr, k.add, &added, &result), k.status);
        EXPECT_EQ(added, k.added);
        EXPECT_TRUE(Same(Rows(t), k.after));
        // The result is the row after joining, which may be larger than what was added, so it is
        // tested for containing the range and not for being equal to it.
        if (k.status == api::OK && k.add.length) {
            EXPECT_LE(result.start, k.add.start);
            EXPECT_GE(result.start + result.length, k.add.start + k.add.length);
        }
    }
}

// Removing clusters from the front or middle of a linear row must raise the value of what remains
// by the clusters skipped, or every later cluster would map to the wrong value.
TEST_F(RefsRangeTable, CutsAdvanceTheLinearTail) {
    CmsRangeTable t(&mm, CmsRangeTable::kLinear);
    ASSERT_EQ(t.AddRange(tr, {0, 10, 100}), api::OK);
    ASSERT_EQ(t.RemoveRange(tr, {3, 2}), api::OK);
    // Clusters 3 and 4 are gone. The right part starts at 5 and so carries 100 + 5 = 105.
    EXPECT_TRUE(Same(Rows(t), {{0, 3, 100}, {5, 5, 105}}));
    // The addition and the cut together leave the count at 1, even though the cut turned one row
    // into two.
    EXPECT_EQ(t.Changes(), 1u);
    // Head, tail and a whole row.
    ASSERT_EQ(t.RemoveRange(tr, {0, 1}), api::OK);
    ASSERT_EQ(t.RemoveRange(tr, {9, 1}), api::OK);
    EXPECT_TRUE(Same(Rows(t), {{1, 2, 101}, {5, 4, 105}}));
    // The range may reach over gaps and past the last row; whatever rows lie in it are removed.
    ASSERT_EQ(t.RemoveRange(tr, {0, 100}), api::OK);
    EXPECT_EQ(t.Count(), 0u);
    // A cut outside the row at the position is refused.
    ASSERT_EQ(t.AddRange(tr, {10, 10, 10}), api::OK);
    CmsTablePosition p{};
    ASSERT_EQ(t.FindRow(tr, 12, &p), api::OK);
    // The row covers 10 to 19 and the cut asks for 15 to 24. CutFromRow works on the one row at
    // the position and refuses the overhang instead of clipping it, unlike RemoveRange above.
    EXPECT_EQ(t.CutFromRow(tr, {15, 10}, &p), REFS_INVALID_PARAMETER);
    EXPECT_EQ(t.FindRow(tr, 25, &p), REFS_NOT_FOUND);
}

// What Find writes to its result depends on the outcome. A miss gives the gap from the asked
// start, clipped to the request; a hit gives values or clusters, depending on the mode, the kind
// of table and whether a value was expected.
TEST_F(RefsRangeTable, FindAnswersRowsPartsAndGaps) {
    CmsRangeTable lin(&mm, CmsRangeTable::kLinear), con(&mm, CmsRangeTable::kConstant);
    ASSERT_EQ(lin.AddRange(tr, {20, 10, 500}), api::OK);
    ASSERT_EQ(con.AddRange(tr, {20, 10, 7}), api::OK);
    struct Case {
        CmsRangeTable* t;
        uint64_t s, n;
        uint32_t mode;
        // Empty means that no expectation is passed, which differs from expecting the value 0.
        std::optional<uint64_t> expected;
        bool found;
        RefsRange result;
    };
    // For the linear row {20, 10, 500}, asking for {22, 100} by part gives value 500 + 2 = 502 and
    // the 30 - 22 = 8 clusters left in the row. By row the linear table answers with clusters {20,
    // 10}, the constant one with its value, {7, 10}. With an expected value the answer is in
    // clusters: 7 matches and gives {22, 3}, 8 misses, while row mode with 0 still finds the row
    // of value 7.
    const Case cases[] = {
        {&lin, 15, 10, REFS_FIND_PART, {}, false, {15, 5}},  // the gap before the next row
        {&lin, 35, 10, REFS_FIND_PART, {}, false, {35, 10}}, // no row after
        {&lin, 22, 100, REFS_FIND_ROW, {}, true, {20, 10}},
        {&lin, 22, 5, REFS_FIND_PART, {}, true, {502, 5}},
        {&lin, 22, 100, REFS_FIND_PART, {}, true, {502, 8}},
        {&con, 22, 100, REFS_FIND_ROW, {}, true, {7, 10}},
        {&con, 22, 3, REFS_FIND_PART, {}, true, {7, 3}},
        {&con, 22, 3, REFS_FIND_PART, 7, true, {22, 3}},
        {&con, 22, 3, REFS_FIND_ROW, 0, true, {20, 10}},
        {&con, 22, 3, REFS_FIND_PART, 8, false, {22, 3}},
    };
    for (const Case& k : cases) {
        RefsRange r{};
        uint64_t value = 0;
        // Find takes the expectation by pointer, and null stands for none.
        const uint64_t* e = k.expected ? &*k.expected : nullptr;
        EXPECT_EQ(k.t->Find(tr, {k.s, k.n}, &r, k.mode, nullptr, e, &value), k.found) << k.s;
        EXPECT_EQ(r.start, k.result.start) << k.s;
        EXPECT_EQ(r.length, k.result.length) << k.s;
    }
    // Ranges are half open: {0, 21} reaches cluster 20, the first of the row, while {0, 20} stops
    // just before it and {30, 1000} begins just after its end.
    EXPECT_TRUE(lin.Intersects(tr, {0, 21}));
    EXPECT_FALSE(lin.Intersects(tr, {0, 20}));
    EXPECT_FALSE(lin.Intersects(tr, {30, 1000}));
    // A position carries on to the touching next row without a search.
    ASSERT_EQ(lin.AddRange(tr, {30, 5, 0}), api::OK);
    // The row added at 30 has value 0 where 510 would continue the first row, so the two touch
    // without joining. The second Find reuses the position left by the first and must answer from
    // the new row: value 0, and 5 clusters of the 10 asked for.
    CmsTablePosition p{};
    RefsRange r{};
    ASSERT_TRUE(lin.Find(tr, {20, 10}, &r, REFS_FIND_PART, &p));
    ASSERT_TRUE(lin.Find(tr, {30, 10}, &r, REFS_FIND_PART, &p));
    EXPECT_EQ(r.start, 0u);
    EXPECT_EQ(r.length, 5u);
}

TEST_F(RefsRangeTable, MoveAllSumsWhatWasGainedAndKeepsTheEndRow) {
    CmsRangeTable a(&mm, CmsRangeTable::kLinear), b(&mm, CmsRangeTable::kLinear);
    ASSERT_EQ(a.AddRun(tr, {0, 10}), api::OK);
    ASSERT_EQ(b.AddRun(tr, {5, 10}), api::OK);
    ASSERT_EQ(b.AddRun(tr, {40, 2}), api::OK);
    uint64_t gained = 0;
    ASSERT_EQ(a.MoveAll(tr, &b, &gained), api::OK);
    // {5, 10} brings 5 clusters that `a` lacked and {40, 2} brings 2. The overlap of 5 to 9 is not
    // counted.
    EXPECT_EQ(gained, 7u);
    EXPECT_EQ(b.Count(), 0u);
    EXPECT_TRUE(Same(Rows(a), {{0, 15, 0}, {40, 2, 40}}));
    // A row that cannot join stays in the source.
    ASSERT_EQ(b.AddRange(tr, {3, 2, 77}), api::OK);
    // Cluster 3 already has value 3 in `a`, so a row with 77 there conflicts. The source must keep
    // the row, otherwise its clusters would be lost from both tables.
    EXPECT_EQ(a.MoveAll(tr, &b, &gained), REFS_INVALID_PARAMETER);
    EXPECT_EQ(b.Count(), 1u);
}

// Splitting a row or adding a separate one needs a new row, and that allocation must be made
// before the table is touched, so that a failure leaves nothing half done.
TEST_F(RefsRangeTable, MemoryFailuresLeaveTheTableAsItWas) {
    unixtest::FailingMemory fm;
    refstest::Ctx fc{&fm};
    {
        CmsRangeTable t(&fm, CmsRangeTable::kLinear);
        ASSERT_EQ(t.AddRange(&fc.tr, {0, 100, 0}), api::OK);
        const auto before = Rows(t);
        // From the next allocation on, requests fail until failFrom is set back to 0.
        fm.failFrom = fm.allocations + 1;
        EXPECT_EQ(t.RemoveRange(&fc.tr, {40, 10}), api::ERR_NOMEMORY);
        EXPECT_TRUE(Same(Rows(t), before));
        EXPECT_EQ(t.AddRange(&fc.tr, {200, 10, 7}), api::ERR_NOMEMORY);
        EXPECT_TRUE(Same(Rows(t), before));
        // Joins and cuts at an edge need no memory.
        EXPECT_EQ(t.AddRange(&fc.tr, {100, 10, 100}), api::OK);
        // Memory is still refused here. The row grew to {0, 110, 0} by a join, and cutting its
        // first 5 clusters gives {5, 105, 5}, both done in the existing row.
        EXPECT_EQ(t.RemoveRange(&fc.tr, {0, 5}), api::OK);
        EXPECT_TRUE(Same(Rows(t), {{5, 105, 5}}));
        EXPECT_EQ(CmsRangeTable::Create(&fm, CmsRangeTable::kLinear), nullptr);
        fm.failFrom = 0;
        CmsRangeTable* made = CmsRangeTable::Create(&fm, CmsRangeTable::kLinear);
        ASSERT_NE(made, nullptr);
        ASSERT_EQ(made->AddRun(&fc.tr, {3, 4}), api::OK);
        CmsRangeTable::Destroy(made);
    }
    // Checked after the inner block, so that the table has been destroyed and has returned its
    // rows.
    EXPECT_EQ(fm.live, 0);
}

// Random additions and removals over a small volume against one value per
// cluster; the rows must be exactly the maximal runs of continuing values.
TEST_F(RefsRangeTable, AgreesWithAClusterModel) {
    constexpr uint64_t kClusters = 600;
    const size_t steps = testsupport::Entries(100000, 10000);
    for (const uint8_t mode : {CmsRangeTable::kLinear, CmsRangeTable::kConstant}) {
        CmsRangeTable t(&mm, mode);
        // One slot per cluster: empty when not covered, otherwise the value the table must give
        // for it.
        std::vector<std::optional<uint64_t>> model(kClusters);
        // The fixed seed makes a failing step number reproducible for its mode.
        std::mt19937_64 rng(1234 + mode);
        for (size_t step = 0; step < steps; ++step) {
            // The length is capped by the clusters left, so s + n never passes 600: for s = 595 it
            // is 1 to 5.
            const uint64_t s = rng() % kClusters, n = 1 + rng() % std::min<uint64_t>(40, kClusters - s);
            // Half of the steps add, a quarter remove and a quarter look up.
            const uint32_t op = rng() % 8;
            if (op < 4) {
                // Values from a few bases, so that joins are frequent.
                const uint64_t v = mode == CmsRangeTable::kLinear ? s + 1000 * (rng() % 2) : rng() % 3;
                // The model predicts the outcome before the table is asked. One covered cluster
                // with a different value makes the whole addition fail, and a refused addition
                // leaves the model alone, so the later comparison also shows that the table did
                // not change.
                bool fits = true;
                uint64_t fresh = 0;
                for (uint64_t c = s; c < s + n; ++c) {
                    const uint64_t want = mode == CmsRangeTable::kLinear ? v + (c - s) : v;
                    if (model[c] && *model[c] != want) fits = false;
                    if (!model[c]) ++fresh;
                }
                uint64_t added = 0;
                const api::status_t st = t.AddRange(tr, {s, n, v}, &added);
                ASSERT_EQ(st, fits ? api::OK : REFS_INVALID_PARAMETER) << step;
                if (fits) {
                    ASSERT_EQ(added, fresh) << step;
                    for (uint64_t c = s; c < s + n; ++c) model[c] = mode == CmsRangeTable::kLinear ? v + (c - s) : v;
                }
            } else if (op < 6) {
                ASSERT_EQ(t.RemoveRange(tr, {s, n}), api::OK);
                for (uint64_t c = s; c < s + n; ++c) model[c].reset();
            } else {
                RefsRange r{};
                uint64_t value = 0;
                const bool found = t.Find(tr, {s, n}, &r, REFS_FIND_PART, nullptr, nullptr, &value);
                ASSERT_EQ(found, model[s].has_value()) << step;
                if (found) {
                    ASSERT_EQ(r.start, *model[s]) << step;
                    uint64_t run = 0;
                    while (run < n && model[s + run]) ++run;
                    // An upper bound, not equality: covered clusters may belong to several
                    // touching rows whose values do not continue, and a part comes from one row.
                    // The gap below has no such borders and must match exactly.
                    ASSERT_LE(r.length, run);
                } else {
                    uint64_t gap = 0;
                    while (gap < n && !model[s + gap]) ++gap;
                    ASSERT_EQ(r.length, gap) << step;
                    // With gap == n no cluster of the range is covered, which is the one case
                    // where Intersects must say no.
                    ASSERT_EQ(t.Intersects(tr, {s, n}), gap < n);
                }
            }
            // Rebuilding all rows is costly, so it happens every 97th step and after the last one.
            if (step % 97 && step + 1 != steps) continue;
            // Rows rebuilt into clusters give the model; touching rows never continue.
            std::vector<std::optional<uint64_t>> seen(kClusters);
            const auto rows = Rows(t);
            for (size_t i = 0; i < rows.size(); ++i) {
                const auto& r = rows[i];
                ASSERT_GT(r.length, 0u);
                ASSERT_LE(r.start + r.length, kClusters);
                for (uint64_t c = r.start; c < r.start + r.length; ++c) {
                    ASSERT_FALSE(seen[c]) << "overlap at " << c;
                    seen[c] = mode == CmsRangeTable::kLinear ? r.value + (c - r.start) : r.value;
                }
                if (i) {
                    ASSERT_FALSE(rows[i - 1].start + rows[i - 1].length == r.start && t.Continues(rows[i - 1], r));
                }
            }
            ASSERT_EQ(seen, model) << step;
        }
    }
}

// Extent sets.

class RefsExtentSet : public ::testing::Test {
protected:
    core::TMemMgr mm{nullptr, 0};
    refstest::Ctx c{&mm};
};

TEST_F(RefsExtentSet, ChunksOffsetsAndLookups) {
    CmsExtentSet set(&mm);
    // A shift of 14 makes chunks of 0x4000 clusters, so 0x4000 and 0x7FFF are the first and last
    // cluster of chunk 1.
    ASSERT_EQ(set.Init(14, 10000), api::OK);
    ASSERT_EQ(set.AddExtent(&c.tr, {0x4000, 1}, 0, 0, false, false, false, nullptr), api::OK);
    ASSERT_EQ(set.AddExtent(&c.tr, {0x7FFF, 1}, 0, 0, false, true, false, nullptr), api::OK);
    // Any cluster of the chunk finds its bucket: 0x5000 >> 14 is 1.
    CmsExtentBucket* b = set.GetBucket(0x5000);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Chunk(), 1u);
    EXPECT_EQ(b->count, 2u);
    // Offsets are kept relative to the chunk: 0x7FFF - 0x4000 = 0x3FFF.
    EXPECT_EQ(b->head->offset, 0x3FFF);   // the newest first
    EXPECT_EQ(b->head->flags, REFS_EXTENT_CLASS);
    EXPECT_EQ(b->tail->offset, 0);
    EXPECT_EQ(set.Extents(), 2u);
    EXPECT_EQ(set.Buckets(), 1u);
    // Refused: no length, leaving the chunk, a chunk shift past 16 bits.
    EXPECT_EQ(set.AddExtent(&c.tr, {0x7FFF, 2}, 0, 0, false, false, false, nullptr), REFS_INVALID_PARAMETER);
    EXPECT_EQ(set.AddExtent(&c.tr, {0x100, 0}, 0, 0, false, false, false, nullptr), REFS_INVALID_PARAMETER);
    CmsExtentSet wide(&mm);
    EXPECT_EQ(wide.Init(17, 10), REFS_INVALID_PARAMETER);

    bool live = false;
    EXPECT_EQ(set.FindExtent({0x7FF0, 0x20}, &live), b->head);
    EXPECT_TRUE(live);
    // The range 0x4001 to 0x4010 lies between the two extents. `live` reports whether the chunk
    // still has a live extent, not whether the range hit one, so it stays true on this miss.
    EXPECT_EQ(set.FindExtent({0x4001, 0x10}, &live), nullptr);
    EXPECT_TRUE(live);
    // Marking takes the extent out of later lookups, so marking the same range again finds
    // nothing. Once both are done, `live` turns false even for a range that covers the whole
    // chunk.
    EXPECT_EQ(set.MarkExtentDone({0x4000, 1}), b->tail);
    EXPECT_EQ(set.MarkExtentDone({0x4000, 1}), nullptr);
    EXPECT_EQ(set.FindExtent({0x4000, 1}, &live), nullptr);
    EXPECT_EQ(set.MarkExtentDone({0x7FFF, 1}), b->head);
    EXPECT_EQ(set.FindExtent({0x4000, 0x4000}, &live), nullptr);
    EXPECT_FALSE(live);
}

TEST_F(RefsExtentSet, MergeAndMoveBucketKeepCounts) {
    auto* a = CmsExtentSet::Create(&mm, 14, 10000);
    auto* b = CmsExtentSet::Create(&mm, 14, 10000);
    auto* empty = CmsExtentSet::Create(&mm, 14, 10000);
    ASSERT_TRUE(a && b && empty);
    // With shift 14, `a` gets two extents in chunk 0 and one in chunk 1; `b` below gets one each
    // in chunks 0 and 2. Chunk 0 is the one that both sets hold.
    for (uint64_t s : {0x10, 0x20, 0x4010}) ASSERT_EQ(a->AddExtent(&c.tr, {s, 4}, 0, 0, false, false, false, nullptr), api::OK);
    for (uint64_t s : {0x30, 0x8000}) ASSERT_EQ(b->AddExtent(&c.tr, {s, 4}, 0, 0, false, false, false, nullptr), api::OK);
    // Merging into an empty set moves both buckets over. The source ends up empty but remains
    // usable, and `b` is filled again further down.
    empty->Merge(b);
    EXPECT_EQ(b->Extents(), 0u);
    EXPECT_EQ(b->Buckets(), 0u);
    EXPECT_EQ(empty->Extents(), 2u);
    EXPECT_EQ(empty->Buckets(), 2u);
    a->Merge(empty);
    EXPECT_EQ(a->Extents(), 5u);
    // Two buckets and two buckets make three, because the chunk 0 buckets are joined into one.
    EXPECT_EQ(a->Buckets(), 3u);
    CmsExtentBucket* zero = a->GetBucket(0);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->count, 3u);
    // The list is walked by hand because the count alone would not show a broken link after the
    // join.
    uint32_t listed = 0;
    for (CmsExtentNode* n = zero->head; n; n = n->next) ++listed;
    EXPECT_EQ(listed, 3u);
    EXPECT_EQ(zero->head->offset, 0x30);   // the incoming list in front
    // A bucket re-keyed into another set: joined with the chunk there.
    ASSERT_EQ(b->AddExtent(&c.tr, {0x8100, 2}, 0, 0, false, false, false, nullptr), api::OK);
    // Called on the receiving set: the bucket of chunk 1 leaves `a` and is filed in `b` under
    // chunk 2, where {0x8100, 2} already waits. One extent therefore moves from `a` to `b`, and
    // `b` still has one bucket.
    b->MoveBucket(0x8000, a, a->GetBucket(0x4010));
    EXPECT_EQ(a->Extents(), 4u);
    EXPECT_EQ(b->Extents(), 2u);
    EXPECT_EQ(b->Buckets(), 1u);
    EXPECT_EQ(b->GetBucket(0x8000)->count, 2u);
    // The walks stop at the first non-zero answer.
    uint32_t calls = 0;
    EXPECT_EQ(a->ForEachBucket(
                  [](CmsExtentSet*, CmsExtentBucket*, void* u) {
                      ++*static_cast<uint32_t*>(u);
                      return api::status_t(api::OK);
                  },
                  &calls),
              api::OK);
    // Returning api::OK keeps the walk going, so it visits both buckets left in `a`, chunks 0 and
    // 2.
    EXPECT_EQ(calls, 2u);
    CmsExtentSet::Free(a);
    CmsExtentSet::Free(b);
    CmsExtentSet::Free(empty);
}

TEST_F(RefsExtentSet, ContentsAreReadFromTheVolume) {
    // A volume whose bytes tell where they came from: with clusters of 4096 bytes, each byte is
    // the low 8 bits of its cluster number. Reads at byte 0 fail.
    class Clusters final : public CmsVolumeIo {
    public:
        api::status_t ClusterIo(const uint64_t* offset, uint64_t length, uint8_t* buffer, uint32_t mode) override {
            if (mode != 0) return api::ERR_INVALIDARG;
            if (*offset == 0) return api::ERR_READ;
            for (uint64_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>((*offset + i) >> 12);
            return api::OK;
        }
    } volume;
    CmsNodeCache nodes{&volume};
    CmsTrCtx tr{&mm, &volume, &nodes};
    CmsExtentSet set(&mm);
    ASSERT_EQ(set.Init(14, 100), api::OK);
    // Two clusters of contents are read from cluster 7 on, so the first byte is 7 and the last, at
    // 8191, comes from cluster 8.
    ASSERT_EQ(set.AddExtent(&tr, {0x10, 2}, 7, 2 << 12, true, false, false, nullptr), api::OK);
    CmsExtentBucket* b = set.GetBucket(0x10);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->flags, REFS_BUCKET_DATA);
    EXPECT_EQ(b->head->flags, REFS_EXTENT_DATA);
    EXPECT_EQ(b->head->Data()[0], 7);
    EXPECT_EQ(b->head->Data()[(2 << 12) - 1], 8);
    // 4096 bytes cannot fill an extent of two clusters, so the sizes disagree and the extent is
    // refused.
    EXPECT_EQ(set.AddExtent(&tr, {0x20, 2}, 7, 4096, true, false, false, nullptr), REFS_INVALID_PARAMETER);
    // Cluster 0 lies at byte 0, where this volume answers ERR_READ, yet the extent must still be
    // added and counted.
    EXPECT_EQ(set.AddExtent(&tr, {0x20, 1}, 0, 4096, true, false, false, nullptr), api::OK);
    EXPECT_EQ(set.Extents(), 2u);
}

TEST_F(RefsExtentSet, MemoryFailuresLoseNothing) {
    unixtest::FailingMemory fm;
    {
        CmsExtentSet set(&fm);
        ASSERT_EQ(set.Init(10, 100), api::OK);
        // The add counts its allocations down from this budget.
        uint32_t budget = 10;
        ASSERT_EQ(set.AddExtent(nullptr, {5, 1}, 0, 0, false, false, true, &budget), api::OK);
        EXPECT_EQ(budget, 8u);   // one node, one bucket
        // 5000 >> 10 is chunk 4, which has no bucket yet. The first allocation succeeds and the
        // second fails, so the first must be given back; the final live count would show it
        // otherwise.
        fm.failAt = fm.allocations + 2;   // the bucket of a new chunk
        EXPECT_EQ(set.AddExtent(nullptr, {5000, 1}, 0, 0, false, false, false, nullptr), api::ERR_NOMEMORY);
        // Cluster 6 shares chunk 0 with the first extent, so the node is the first allocation this
        // add makes.
        fm.failAt = fm.allocations + 1;   // a node
        EXPECT_EQ(set.AddExtent(nullptr, {6, 1}, 0, 0, false, false, false, nullptr), api::ERR_NOMEMORY);
        EXPECT_EQ(set.Extents(), 1u);
        EXPECT_EQ(set.Buckets(), 1u);
        fm.failAt = 0;
        fm.failFrom = fm.allocations + 1;
        EXPECT_EQ(CmsExtentSet::Create(&fm, 10, 100), nullptr);
        fm.failFrom = 0;
        // The set's hash made, its buckets refused.
        fm.failAt = fm.allocations + 2;
        // The hash that was already made has to be released again, which the live count below
        // confirms.
        EXPECT_EQ(CmsExtentSet::Create(&fm, 10, 100), nullptr);
    }
    EXPECT_EQ(fm.live, 0);
}

// Random extents against a plain list: overlap walks, lookups, merges.
TEST_F(RefsExtentSet, AgreesWithAnExtentList) {
    struct Extent {
        uint64_t start, length;
        // Set when the extent was marked done; it stays in the list, as the walks must skip it.
        bool dead;
    };
    const size_t rounds = testsupport::Entries(200, 30);
    std::mt19937_64 rng(77);
    for (size_t round = 0; round < rounds; ++round) {
        const uint32_t shift = 4 + rng() % 8;
        CmsExtentSet set(&mm), other(&mm);
        ASSERT_EQ(set.Init(shift, 31), api::OK);
        ASSERT_EQ(other.Init(shift, 31), api::OK);
        std::vector<Extent> model;
        const uint64_t chunk = uint64_t{1} << shift;
        for (int i = 0; i < 60; ++i) {
            const uint64_t s = rng() % (chunk * 40);
            // The length stops at the end of the chunk, because AddExtent refuses to cross it.
            // With shift 4 and s = 0x1D, 16 - 13 = 3 clusters are left.
            const uint64_t n = 1 + rng() % (chunk - (s & (chunk - 1)));
            // About a third go to the second set, so the merge has to join buckets for chunks that
            // both sets hold.
            CmsExtentSet& into = rng() % 3 ? set : other;
            ASSERT_EQ(into.AddExtent(&c.tr, {s, n}, 0, 0, false, false, false, nullptr), api::OK);
            model.push_back({s, n, false});
        }
        set.Merge(&other);
        ASSERT_EQ(set.Extents(), model.size());
        ASSERT_EQ(other.Extents(), 0u);
        for (int i = 0; i < 10; ++i) {
            const Extent& e = model[rng() % model.size()];
            if (e.dead) continue;
            ASSERT_NE(set.MarkExtentDone({e.start, e.length}), nullptr);
            // Random extents can be identical. One call marks one of them, so the model also
            // retires a single match; which one does not matter, as they cover the same clusters.
            for (Extent& m : model)
                if (!m.dead && m.start == e.start && m.length == e.length) {
                    m.dead = true;
                    break;
                }
        }
        // Every cluster the walk reports over a random window lies in a
        // live extent, and each live extent's share of the window is
        // reported once.
        const uint64_t ws = rng() % (chunk * 40), wl = 1 + rng() % (chunk * 20);
        std::map<uint64_t, uint64_t> want;   // cluster -> count of live extents holding it
        for (const Extent& m : model) {
            if (m.dead) continue;
            for (uint64_t x = std::max(m.start, ws); x < std::min(m.start + m.length, ws + wl); ++x) ++want[x];
        }
        std::map<uint64_t, uint64_t> got;
        // NextOverlap consumes the window from the front and keeps its place in the cursor, so
        // both must be carried unchanged from call to call.
        RefsRange window{ws, wl}, part{};
        CmsExtentCursor cursor{};
        uint32_t guard = 0;
        while (set.NextOverlap(&window, &part, &cursor)) {
            // Turns a walk that makes no progress into a failure instead of a hang.
            ASSERT_LT(++guard, 10000u);
            for (uint64_t x = part.start; x < part.start + part.length; ++x) ++got[x];
        }
        // Counts are compared, not mere presence, so a cluster held by two live extents must be
        // reported twice.
        ASSERT_EQ(got, want) << round;
        ASSERT_EQ(window.length, 0u);
        // FindExtent: some live extent of the first chunk overlaps, or none.
        const uint64_t fs = rng() % (chunk * 40), fl = 1 + rng() % chunk;
        bool any = false;
        // FindExtent looks at the chunk of the start alone, so the model clips the range there:
        // with shift 4, fs = 0x1A and fl = 12, the end is 0x20 and not 0x26.
        const uint64_t fend = std::min(fl, chunk - (fs & (chunk - 1))) + fs;
        for (const Extent& m : model)
            if (!m.dead && m.start < fend && fs < m.start + m.length) any = true;
        CmsExtentNode* n = set.FindExtent({fs, fl});
        ASSERT_EQ(n != nullptr, any) << round;
    }
}

// With shift 4 the extent lies in chunk 2^46. Stepping through the empty chunks one by one would
// practically never get there, so the walk has to be bounded by the buckets that exist, both
// before the extent and after it.
TEST_F(RefsExtentSet, WalksOverHugeRangesEnd) {
    CmsExtentSet set(&mm);
    ASSERT_EQ(set.Init(4, 31), api::OK);
    ASSERT_EQ(set.AddExtent(&c.tr, {uint64_t{1} << 50, 3}, 0, 0, false, false, false, nullptr), api::OK);
    RefsRange window{0, ~uint64_t{0}}, part{};
    CmsExtentCursor cursor{};
    ASSERT_TRUE(set.NextOverlap(&window, &part, &cursor));
    EXPECT_EQ(part.start, uint64_t{1} << 50);
    EXPECT_EQ(part.length, 3u);
    EXPECT_FALSE(set.NextOverlap(&window, &part, &cursor));
}

} // namespace
