/*
 * Checks CRangeList, a set of 32-bit values kept as ascending, separate ranges, through its edits,
 * its cursor walks and its use of memory. Scripted adds and removes are compared with the ranges
 * they should leave, by way of RangesOf, which reads a list from its first range to its last. The
 * list has one cursor of its own, so starting another walk loses the place of the one in progress.
 * Further tests cap the memory at one node and replay random edits on a std::set that serves as
 * the model.
 */
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <utility>
#include <vector>
#include "core/memmgr.h"
#include "fslib/rangelist.h"

namespace {

using VORN::CRangeList;
using Ranges = std::vector<std::pair<uint32_t, uint32_t>>; // inclusive [first, last]

Ranges RangesOf(CRangeList& l) {
    Ranges r;
    uint32_t f, n;
    // The unsigned arithmetic may wrap: a range over all 2^32 values reports f = 0 and n = 0, and
    // 0 + 0 - 1 still gives the right last value, 0xFFFFFFFF.
    for (bool ok = l.First(&f, &n); ok; ok = l.Next(&f, &n)) r.emplace_back(f, f + n - 1);
    return r;
}

TEST(RangeList, AddAndRemove) {
    core::TMemMgr mm(nullptr, 0);
    struct Op {
        bool add;
        uint32_t first, count;
    };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        Ranges want;
    };
    // Ops take a first value and a count, while want holds inclusive ends. In "spanning three" the
    // last add covers 12 to 31 and so joins 10-14, 20-24 and 30-34 into 10-34. At the top,
    // 0xFFFFFFF0 + 16 is 2^32, an end that doesn't fit in 32 bits.
    const Case cases[] = {
        {"touching ranges merge", {{true, 10, 5}, {true, 15, 5}}, {{10, 19}}},
        {"a gap of one stays", {{true, 10, 5}, {true, 16, 5}}, {{10, 14}, {16, 20}}},
        {"spanning three", {{true, 10, 5}, {true, 20, 5}, {true, 30, 5}, {true, 12, 20}}, {{10, 34}}},
        {"covering two", {{true, 10, 5}, {true, 20, 5}, {true, 8, 20}}, {{8, 27}}},
        {"before, then between", {{true, 20, 5}, {true, 10, 5}, {true, 15, 5}}, {{10, 24}}},
        {"inside an existing one", {{true, 10, 10}, {true, 12, 3}}, {{10, 19}}},
        {"extending the front", {{true, 10, 10}, {true, 5, 8}}, {{5, 19}}},
        {"at the top of the value space", {{true, 0xFFFFFFF0u, 16}, {true, 0xFFFFFFE0u, 16}},
         {{0xFFFFFFE0u, 0xFFFFFFFFu}}},
        {"split", {{true, 10, 10}, {false, 13, 2}}, {{10, 12}, {15, 19}}},
        {"split, then all", {{true, 10, 10}, {false, 13, 2}, {false, 10, 10}}, {}},
        {"across both", {{true, 10, 3}, {true, 15, 5}, {false, 5, 30}}, {}},
        {"front and back trimmed", {{true, 10, 10}, {false, 10, 2}, {false, 18, 2}}, {{12, 17}}},
        {"partial overlaps", {{true, 10, 5}, {true, 20, 5}, {false, 12, 10}}, {{10, 11}, {22, 24}}},
        {"nothing to remove", {{false, 10, 5}}, {}},
    };
    for (const Case& c : cases) {
        CRangeList l(&mm);
        // Removing values that aren't there succeeds too, as the case with nothing to remove
        // shows.
        for (const Op& op : c.ops) ASSERT_TRUE(op.add ? l.Add(op.first, op.count) : l.Remove(op.first, op.count));
        EXPECT_EQ(RangesOf(l), c.want) << c.name;
        EXPECT_EQ(l.GetRangeCount(), c.want.size()) << c.name;
    }
}

TEST(RangeList, CountsAndWalks) {
    core::TMemMgr mm(nullptr, 0);
    CRangeList l(&mm);
    uint32_t v = 0, f = 0, n = 0;
    EXPECT_FALSE(l.First(&f, &n));
    EXPECT_FALSE(l.FirstValue(&v));
    ASSERT_TRUE(l.Add(10, 3));
    ASSERT_TRUE(l.Add(15, 5));
    EXPECT_EQ(l.Count(), 8u);
    EXPECT_EQ(l.GetRangeCount(), 2u);
    EXPECT_TRUE(l.Contains(12));
    EXPECT_FALSE(l.Contains(13));
    EXPECT_FALSE(l.Contains(20));
    l.Clear();
    EXPECT_EQ(l.Count(), 0u);

    ASSERT_TRUE(l.Add(10, 2));
    ASSERT_TRUE(l.Add(20, 1));
    std::vector<uint32_t> values;
    for (bool ok = l.FirstValue(&v); ok; ok = l.NextValue(&v)) values.push_back(v);
    EXPECT_EQ(values, (std::vector<uint32_t>{10, 11, 20}));
    EXPECT_FALSE(l.NextValue(&v)); // the cursor stays on the last range
    EXPECT_EQ(RangesOf(l), (Ranges{{10, 11}, {20, 20}}));
    ASSERT_TRUE(l.First(&f, &n));
    EXPECT_EQ(std::make_pair(f, n), std::make_pair(10u, 2u));
    ASSERT_TRUE(l.Next(&f, &n));
    EXPECT_EQ(std::make_pair(f, n), std::make_pair(20u, 1u));
    EXPECT_FALSE(l.Next(&f, &n));

    // Taking out the range under the cursor: the walk goes on after it.
    ASSERT_TRUE(l.Add(30, 1));
    ASSERT_TRUE(l.First(&f, &n));
    ASSERT_TRUE(l.Remove(10, 2));
    ASSERT_TRUE(l.Next(&f, &n));
    EXPECT_EQ(f, 20u);

    // The count is taken modulo 2^32.
    CRangeList all(&mm);
    ASSERT_TRUE(all.Add(0, 0x80000000u));
    ASSERT_TRUE(all.Add(0x80000000u, 0x80000000u));
    EXPECT_EQ(all.GetRangeCount(), 1u);
    EXPECT_EQ(all.Count(), 0u);
    ASSERT_TRUE(all.First(&f, &n));
    // The two halves merged into one range, whose length 2^32 wraps to 0. So a count of 0 means
    // the whole value space here; an empty list shows itself by First returning false.
    EXPECT_EQ(n, 0u);

    // Lists of lists; the whole value space comes across too.
    CRangeList copy(&mm);
    ASSERT_TRUE(copy.AddAll(all));
    EXPECT_TRUE(copy.Contains(0) && copy.Contains(0xFFFFFFFFu));
    // By now l holds just 20 and 30, so two holes are cut and three ranges remain.
    ASSERT_TRUE(copy.RemoveAll(l));
    EXPECT_EQ(RangesOf(copy), (Ranges{{0, 19}, {21, 29}, {31, 0xFFFFFFFFu}}));
    // The list is both source and target here, so the walk over it must survive its own edits.
    ASSERT_TRUE(copy.AddAll(copy));
    ASSERT_TRUE(copy.RemoveAll(copy));
    EXPECT_EQ(copy.GetRangeCount(), 0u);
}

TEST(RangeList, RefusedMemoryChangesNothing) {
    core::TMemMgr mm(nullptr, 0);
    api::ILimitedMManager* lim = nullptr;
    ASSERT_EQ(mm.CreateLimited(0, 40, &lim), api::OK); // one node with its header
    {
        // The list's node comes from lim, so the inner scope destroys the list before lim is
        // released.
        CRangeList l(lim);
        ASSERT_TRUE(l.Add(10, 10));
        EXPECT_FALSE(l.Add(30, 5));
        EXPECT_FALSE(l.Remove(13, 2)); // a split needs a node
        EXPECT_EQ(RangesOf(l), (Ranges{{10, 19}}));
        ASSERT_TRUE(l.Add(15, 10)); // overlapping: no node needed
        ASSERT_TRUE(l.Remove(10, 3));
        EXPECT_EQ(RangesOf(l), (Ranges{{13, 24}}));
    }
    lim->Release();
}

// Random adds and removes against an ordered set of values.
TEST(RangeList, MatchesAnOrderedSet) {
    core::TMemMgr mm(nullptr, 0);
    std::mt19937 rng(137);
    for (int round = 0; round < 40; ++round) {
        CRangeList l(&mm);
        std::set<uint32_t> model;
        // Near the top of the value space in some rounds.
        const uint32_t base = round % 4 == 3 ? 0xFFFFFE00u : 0;
        for (int op = 0; op < 200; ++op) {
            const uint32_t first = base + uint32_t(rng() % 500);
            uint32_t count = 1 + uint32_t(rng() % (rng() % 3 ? 8 : 80));
            // Cuts the range to end at the last value: from 0xFFFFFFF3 a count of 80 becomes 13.
            if (uint64_t(first) + count > 0x100000000ull) count = uint32_t(0x100000000ull - first);
            const bool add = rng() % 3 != 0;
            ASSERT_TRUE(add ? l.Add(first, count) : l.Remove(first, count));
            // The counter has 64 bits because the end may be 2^32, a bound that a 32-bit v would
            // never reach.
            for (uint64_t v = first; v < uint64_t(first) + count; ++v) {
                if (add) model.insert(uint32_t(v));
                else model.erase(uint32_t(v));
            }
        }
        // The ranges are exactly the maximal runs of the set.
        Ranges want;
        for (uint32_t v : model) {
            if (!want.empty() && want.back().second + 1 == v) want.back().second = v;
            else want.emplace_back(v, v);
        }
        EXPECT_EQ(RangesOf(l), want) << "round " << round;
        EXPECT_EQ(l.Count(), uint32_t(model.size()));
        // In the rounds near the top only 512 values lie from base up, so the second bound stops v
        // before the cast would wrap it to 0.
        for (uint64_t v = base; v < uint64_t(base) + 520 && v <= 0xFFFFFFFFu; ++v)
            ASSERT_EQ(l.Contains(uint32_t(v)), model.count(uint32_t(v)) == 1) << v;
        std::vector<uint32_t> values;
        uint32_t v = 0;
        for (bool ok = l.FirstValue(&v); ok; ok = l.NextValue(&v)) values.push_back(v);
        // The set iterates in ascending order, so this checks the order of the value walk as well
        // as its contents.
        EXPECT_EQ(values, std::vector<uint32_t>(model.begin(), model.end()));
    }
}

} // namespace
