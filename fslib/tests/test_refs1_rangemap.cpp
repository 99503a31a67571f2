// Range maps of the ReFS v1 store: the merging and cutting rules on worked
// examples, and random inserts, removes and lookups against a page-by-page
// model.
#include <map>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "fslib/refs1rangemap.h"
#include "refs1_test_util.h"

namespace {

using namespace VORN;
using refs1test::World;

// A range map in a world of its own, with Rows to list its content as {first page, count, target}.
struct Map {
    Map() : map(&w.mm) { EXPECT_EQ(map.Init(), api::OK); }
    std::vector<std::vector<uint64_t>> Rows() {
        std::vector<std::vector<uint64_t>> out;
        CmsRange1 r{};
        // Starting from page 0, RowAt finds the next row at or after p, so gaps are skipped. The
        // step to the row's end relies on counts above zero: an empty row would be found again
        // without end.
        for (uint64_t p = 0; map.RowAt(w.ctx.get(), p, true, &r); p = r.first + r.count)
            out.push_back({r.first, r.count, r.target});
        return out;
    }
    World w;
    CmsRangeMap1 map;
};

using Rows = std::vector<std::vector<uint64_t>>;

TEST(Refs1RangeMap, RemoveFromTheStartOrTheMiddle) {
    Map m;
    ASSERT_EQ(m.map.Insert(m.w.ctx.get(), {100, 50, 900}, nullptr), api::OK);
    ASSERT_EQ(m.map.Remove(m.w.ctx.get(), 100, 10, nullptr), api::OK);
    // Cutting 10 pages from the start moves first page and target together: 100 becomes 110 and
    // 900 becomes 910, with 40 pages left.
    EXPECT_EQ(m.Rows(), (Rows{{110, 40, 910}}));

    Map m2;
    ASSERT_EQ(m2.map.Insert(m2.w.ctx.get(), {100, 50, 900}, nullptr), api::OK);
    // A cut in the middle turns one row into two and so needs one more entry. The caller can
    // supply it in advance; Remove clears the pointer when it takes the entry.
    uint8_t* spare = m2.map.NewEntry({0, 0, 0});
    ASSERT_NE(spare, nullptr);
    ASSERT_EQ(m2.map.Remove(m2.w.ctx.get(), 120, 10, &spare), api::OK);
    EXPECT_EQ(spare, nullptr) << "the tail row took the spare entry";
    // Pages 120 to 129 are gone. The front keeps 20 pages, and the tail starts at 130 with target
    // 900 + 30.
    EXPECT_EQ(m2.Rows(), (Rows{{100, 20, 900}, {130, 20, 930}}));
    // Page 125 lies in the hole just cut. A remove must start on a mapped page.
    EXPECT_EQ(m2.map.Remove(m2.w.ctx.get(), 125, 1, nullptr), REFS_NOT_FOUND);
}

TEST(Refs1RangeMap, InsertMergesOnlyContiguousTargets) {
    Map m;
    CmsTrCtx1* ctx = m.w.ctx.get();
    ASSERT_EQ(m.map.Insert(ctx, {100, 50, 900}, nullptr), api::OK);
    // Page 150 follows the row's end and target 950 is 900 + 50, so the row grows to 60 pages.
    ASSERT_EQ(m.map.Insert(ctx, {150, 10, 950}, nullptr), api::OK);
    EXPECT_EQ(m.Rows(), (Rows{{100, 60, 900}}));
    // Page 160 is adjacent, but joining would need target 960, so a second row is made.
    ASSERT_EQ(m.map.Insert(ctx, {160, 10, 2000}, nullptr), api::OK);
    EXPECT_EQ(m.Rows(), (Rows{{100, 60, 900}, {160, 10, 2000}}));
    // A row in front whose target runs on into the next row: all three join.
    ASSERT_EQ(m.map.Insert(ctx, {300, 10, 3000}, nullptr), api::OK);
    // The new row ends at page 300 and target 3000, just where the next row begins, so the two
    // become {280, 30, 2980}.
    ASSERT_EQ(m.map.Insert(ctx, {280, 20, 2980}, nullptr), api::OK);
    EXPECT_EQ(m.Rows(), (Rows{{100, 60, 900}, {160, 10, 2000}, {280, 30, 2980}}));
}

TEST(Refs1RangeMap, RemovePastTheRowGoesOnPiecewiseAndLeavesNoEmptyTail) {
    Map m;
    CmsTrCtx1* ctx = m.w.ctx.get();
    ASSERT_EQ(m.map.Insert(ctx, {100, 50, 900}, nullptr), api::OK);
    ASSERT_EQ(m.map.Insert(ctx, {160, 20, 5000}, nullptr), api::OK);
    // The range 140 to 169 takes the last 10 pages of the first row, passes over the unmapped 150
    // to 159, and takes 10 pages from the start of the second, whose target moves to 5010.
    ASSERT_EQ(m.map.Remove(ctx, 140, 30, nullptr), api::OK);
    EXPECT_EQ(m.Rows(), (Rows{{100, 40, 900}, {170, 10, 5010}}));
    // This range ends exactly at the row's end, so nothing is left for a tail row.
    ASSERT_EQ(m.map.Remove(ctx, 130, 10, nullptr), api::OK);
    EXPECT_EQ(m.Rows(), (Rows{{100, 30, 900}, {170, 10, 5010}}));
}

TEST(Refs1RangeMap, LookupCutsAtTheNextRowAndTakesAHint) {
    Map m;
    CmsTrCtx1* ctx = m.w.ctx.get();
    ASSERT_EQ(m.map.Insert(ctx, {100, 50, 900}, nullptr), api::OK);
    CmsRange1 out{}, hint{};
    // On a miss, out holds the page asked for and the length of the gap: 40 pages were asked, but
    // a row starts at 100, which leaves 10.
    EXPECT_FALSE(m.map.Lookup(ctx, 90, 40, &out, &hint));
    EXPECT_EQ(out.first, 90u);
    EXPECT_EQ(out.count, 10u);
    // On a hit, out.first is the target, 900 + 20, and the count is cut to the 30 pages left in
    // the row. The hint receives the whole row for the next lookup.
    EXPECT_TRUE(m.map.Lookup(ctx, 120, 100, &out, &hint));
    EXPECT_EQ(out.first, 920u);
    EXPECT_EQ(out.count, 30u);
    EXPECT_EQ(hint.first, 100u);
    EXPECT_TRUE(m.map.Lookup(ctx, 149, 5, &out, &hint));
    EXPECT_EQ(out.first, 949u);
    EXPECT_EQ(out.count, 1u);
    // At the hint's end the lookup searches again.
    EXPECT_FALSE(m.map.Lookup(ctx, 150, 5, &out, &hint));
    EXPECT_EQ(out.first, 150u);
    // No row follows, so the gap is not cut and all 5 pages are reported.
    EXPECT_EQ(out.count, 5u);
}

TEST(Refs1RangeMap, MoveFromListTakesTheRowsBelowTheLimit) {
    Map a, b;
    CmsTrCtx1* ctx = a.w.ctx.get();
    ASSERT_EQ(b.map.Insert(ctx, {10, 5, 100}, nullptr), api::OK);
    ASSERT_EQ(b.map.Insert(ctx, {15, 5, 105}, nullptr), api::OK); // joins
    ASSERT_EQ(b.map.Insert(ctx, {30, 5, 700}, nullptr), api::OK);
    ASSERT_EQ(b.map.Insert(ctx, {50, 5, 900}, nullptr), api::OK);
    ASSERT_EQ(a.map.Insert(ctx, {20, 10, 110}, nullptr), api::OK);
    // The limit is exclusive: the row at 50 stays in b. The moved row {10, 10, 100} meets {20, 10,
    // 110} in pages and targets, so they merge, while the row at 30 does not continue them.
    ASSERT_EQ(a.map.MoveFromList(ctx, &b.map, 50), api::OK);
    EXPECT_EQ(a.Rows(), (Rows{{10, 20, 100}, {30, 5, 700}}));
    EXPECT_EQ(b.Rows(), (Rows{{50, 5, 900}}));
    a.map.Clear(ctx);
    EXPECT_EQ(a.map.RowCount(), 0u);
}

// Inserts over unmapped ranges and removes of any range starting on a
// mapped page; every page then maps as the model says and no rows overlap.
TEST(Refs1RangeMap, RandomAgainstAPageModel) {
    const int seeds = std::getenv("BC_SAMPLE_SWEEPS") ? 4 : 20;
    for (int seed = 1; seed <= seeds; ++seed) {
        Map m;
        CmsTrCtx1* ctx = m.w.ctx.get();
        std::map<uint64_t, uint64_t> model; // page -> target
        std::mt19937_64 rng(seed);
        constexpr uint64_t kPages = 400;
        for (int op = 0; op < 400; ++op) {
            const uint64_t s = rng() % kPages, n = 1 + rng() % 30;
            if (rng() % 3) {
                // Inserts may cover only unmapped pages, so a draw that touches a mapped one is
                // skipped.
                bool free = true;
                for (uint64_t p = s; p < s + n; ++p) free = free && !model.count(p);
                if (!free) continue;
                // Targets sometimes run on from the page before.
                uint64_t t = 10000 + rng() % 5000;
                // For s = 0 the subtraction wraps to the largest 64-bit value, which the model
                // never holds.
                if (model.count(s - 1) && rng() % 2) t = model[s - 1] + 1;
                ASSERT_EQ(m.map.Insert(ctx, {s, n, t}, nullptr), api::OK);
                for (uint64_t p = s; p < s + n; ++p) model[p] = t + (p - s);
            } else {
                const api::status_t st = m.map.Remove(ctx, s, n, nullptr);
                if (!model.count(s)) {
                    EXPECT_EQ(st, REFS_NOT_FOUND);
                    continue;
                }
                ASSERT_EQ(st, api::OK);
                // Pages in the range that were not mapped are erased without effect, just as
                // Remove passes over gaps.
                for (uint64_t p = s; p < s + n; ++p) model.erase(p);
            }
            uint64_t prevEnd = 0;
            for (const auto& r : m.Rows()) {
                ASSERT_GT(r[1], 0u) << "seed " << seed;
                // Rows may touch but not overlap, and they come in ascending order.
                ASSERT_GE(r[0], prevEnd) << "seed " << seed;
                prevEnd = r[0] + r[1];
            }
        }
        CmsRange1 out{}, hint{};
        // The highest page an insert can reach is 399 + 29 = 428, so the extra 40 pages cover that
        // overhang. The hint is carried from page to page, which tests both its use and the search
        // after its end.
        for (uint64_t p = 0; p < kPages + 40; ++p) {
            const bool mapped = m.map.Lookup(ctx, p, 1, &out, &hint);
            ASSERT_EQ(mapped, model.count(p) == 1) << "seed " << seed << " page " << p;
            if (mapped) {
                EXPECT_EQ(out.first, model[p]) << "seed " << seed << " page " << p;
            }
        }
    }
}

} // namespace
