/*
 * Checks a sorted list of runs, each mapping a stretch of positions to targets that advance with
 * it, or to SPARSE, in 32-bit and 64-bit form. Tables of Add calls are replayed in order and the
 * resulting runs, flattened by RunsOf, are compared as a whole. Other tests cover lookups,
 * truncation, array growth, and what happens when a byte limit or the memory manager stops that
 * growth. Finally, random operations are compared with a map that holds one target for each
 * position.
 */
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <tuple>
#include <vector>
#include "api/runlist.h"
#include "core/memmgr.h"
#include "sanitized.h"

namespace {

// Each tuple is start, target, length.
template <class T>
using Runs = std::vector<std::tuple<T, T, T>>;

template <class T>
Runs<T> RunsOf(const api::RunListT<T>& l) {
    Runs<T> r;
    for (uint64_t i = 0; i < l.GetCount(); ++i) {
        T s, t, n;
        EXPECT_TRUE(l.GetRun(i, &s, &t, &n));
        r.emplace_back(s, t, n);
    }
    return r;
}

template <class T>
class RunList : public ::testing::Test {
protected:
    static constexpr T S = api::RunListT<T>::SPARSE;
    core::TMemMgr mm{nullptr, 0};
};
using Widths = ::testing::Types<uint32_t, uint64_t>;
TYPED_TEST_SUITE(RunList, Widths);

TYPED_TEST(RunList, AddOverridesAndMerges) {
    using T = TypeParam;
    const T S = TestFixture::S;
    struct Case {
        const char* name;
        Runs<T> adds, want;
    };
    // A later Add overrides what it covers, and the remains keep their own mapping: punching [103,
    // 105) out of 100 -> 500 leaves a tail at 105 -> 505. Mapped neighbours merge only if position
    // and target both continue, as 110 -> 510 does after ten positions from 100 -> 500. Sparse
    // neighbours need only touch.
    const std::vector<Case> cases = {
        {"continuation", {{100, 500, 10}, {110, 510, 5}}, {{100, 500, 15}}},
        {"sparse after mapped", {{100, 500, 10}, {110, S, 5}}, {{100, 500, 10}, {110, S, 5}}},
        {"sparse after sparse", {{110, S, 5}, {115, S, 5}}, {{110, S, 10}}},
        {"hole punched", {{100, 500, 10}, {103, 900, 2}}, {{100, 500, 3}, {103, 900, 2}, {105, 505, 5}}},
        {"front overridden", {{100, 500, 10}, {100, 900, 4}}, {{100, 900, 4}, {104, 504, 6}}},
        {"across two runs",
         {{100, 500, 10}, {120, 600, 10}, {105, 700, 20}},
         {{100, 500, 5}, {105, 700, 20}, {125, 605, 5}}},
        {"before the first, continuing it", {{100, 500, 10}, {90, 490, 10}}, {{90, 490, 20}}},
        {"gap filled", {{100, 500, 10}, {120, 520, 10}, {110, 510, 10}}, {{100, 500, 30}}},
        {"covering everything", {{100, 500, 10}, {120, 600, 10}, {90, S, 50}}, {{90, S, 50}}},
        {"inside, same mapping", {{100, 500, 10}, {102, 502, 3}}, {{100, 500, 10}}},
        {"longer at the same start", {{100, 500, 10}, {120, 600, 5}, {100, 800, 22}},
         {{100, 800, 22}, {122, 602, 3}}},
    };
    // A fresh list for each case, as the result depends on the order of its Adds.
    for (const Case& c : cases) {
        api::RunListT<T> l;
        l.Init(&this->mm, api::RunListT<T>::NO_LIMIT);
        for (auto [s, t, n] : c.adds) ASSERT_TRUE(l.Add(s, t, n));
        EXPECT_EQ(RunsOf(l), c.want) << c.name;
    }
}

// Runs reaching the top of the address space: their end reads 0.
TYPED_TEST(RunList, RunsReachingTheTop) {
    using T = TypeParam;
    const T S = TestFixture::S;
    // H is 0x100 below the top, so H + 0x100 wraps to 0. half is half the address space,
    // 0x80000000 in 32 bits, and twice that is 0 as well.
    const T H = T(0) - 0x100, half = T(T(1) << (8 * sizeof(T) - 1));
    struct Case {
        const char* name;
        Runs<T> adds, want;
    };
    // In "gap closed" the middle run merges with the one before it to cover 0 to 0x1F. Taking in
    // the last run too would need a length that wraps to 0, so two runs remain.
    const std::vector<Case> cases = {
        {"continuing the last", {{H, 0x500, 0x80}, {H + 0x80, 0x580, 0x80}}, {{H, 0x500, 0x100}}},
        {"overlapping the last, continuing it", {{H, 0x500, 0x80}, {H + 0x40, 0x540, 0xC0}}, {{H, 0x500, 0x100}}},
        {"overlapping the last",
         {{H, 0x500, 0x80}, {H + 0x40, 0x900, 0xC0}},
         {{H, 0x500, 0x40}, {H + 0x40, 0x900, 0xC0}}},
        {"over later runs",
         {{H, 0x500, 0x10}, {H + 0x40, 0x600, 0x10}, {H + 8, S, 0xF8}},
         {{H, 0x500, 8}, {H + 8, S, 0xF8}}},
        {"hole punched",
         {{H, 0x500, 0x100}, {H + 0x10, 0x900, 0x10}},
         {{H, 0x500, 0x10}, {H + 0x10, 0x900, 0x10}, {H + 0x20, 0x520, 0xE0}}},
        {"front overridden", {{H, 0x500, 0x100}, {H, 0x900, 0x10}}, {{H, 0x900, 0x10}, {H + 0x10, 0x510, 0xF0}}},
        {"inside, same mapping", {{H, 0x500, 0x100}, {H + 0x10, 0x510, 0x10}}, {{H, 0x500, 0x100}}},
        // A run from 0 to the top would not fit its length: two runs stay.
        {"halves", {{0, S, half}, {half, S, half}}, {{0, S, half}, {half, S, half}}},
        {"halves overlapping", {{0, S, half + 0x10}, {half, S, half}}, {{0, S, half}, {half, S, half}}},
        {"gap closed",
         {{0, S, 0x10}, {0x20, S, T(0) - 0x20}, {0x10, S, 0x10}},
         {{0, S, 0x20}, {0x20, S, T(0) - 0x20}}},
    };
    for (const Case& c : cases) {
        api::RunListT<T> l;
        l.Init(&this->mm, api::RunListT<T>::NO_LIMIT);
        for (auto [s, t, n] : c.adds) ASSERT_TRUE(l.Add(s, t, n)) << c.name;
        EXPECT_EQ(RunsOf(l), c.want) << c.name;
        T target = 0, left = 0;
        // The highest position must be found although the end of its run reads 0; `left` counts
        // the position itself, hence 1.
        EXPECT_TRUE(l.Lookup(T(0) - 1, &target, &left, nullptr, nullptr)) << c.name;
        EXPECT_EQ(left, T(1)) << c.name;
    }
}

TYPED_TEST(RunList, LookupsAndTruncate) {
    using T = TypeParam;
    const T S = TestFixture::S;
    api::RunListT<T> l;
    l.Init(&this->mm, api::RunListT<T>::NO_LIMIT);
    ASSERT_TRUE(l.Add(100, 500, 10));
    ASSERT_TRUE(l.Add(120, S, 10));
    ASSERT_TRUE(l.Add(140, 700, 10));
    T target = 0, left = 0, start = 0, len = 0;
    // Starts at a value other than the expected 0, so a Lookup that failed to write it would be
    // noticed.
    uint64_t index = 9;
    // Position 104 is 4 into the run at 100, so the target is 500 + 4 and 10 - 4 = 6 positions
    // remain.
    ASSERT_TRUE(l.Lookup(104, &target, &left, &index, &start));
    EXPECT_EQ(target, T(504));
    EXPECT_EQ(left, T(6));
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(start, T(100));
    ASSERT_TRUE(l.Lookup(125, &target, &left, nullptr, nullptr));
    // A sparse target does not advance with the offset: S comes back, not S + 5.
    EXPECT_EQ(target, S);
    EXPECT_EQ(left, T(5));
    EXPECT_FALSE(l.Lookup(115, &target, &left, nullptr, nullptr));
    // On a miss the index is where a run for that position would go: 1 between the first two runs,
    // 0 before the first, and the run count after the last.
    EXPECT_FALSE(l.FindIndex(115, &index));
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(l.FindIndex(99, &index));
    EXPECT_EQ(index, 0u);
    EXPECT_FALSE(l.FindIndex(150, &index));
    EXPECT_EQ(index, 3u);
    EXPECT_TRUE(l.FindIndex(149, &index));
    EXPECT_EQ(index, 2u);
    EXPECT_FALSE(l.GetRun(3, nullptr, nullptr, nullptr));

    // The second bound is inclusive: up to 99 misses the run that starts at 100, up to 100 finds
    // it.
    EXPECT_FALSE(l.FindFrom(50, 99, &start, &target, &len));
    ASSERT_TRUE(l.FindFrom(50, 100, &start, &target, &len));
    EXPECT_EQ(std::make_tuple(start, target, len), std::make_tuple(T(100), T(500), T(10)));
    // A search that starts inside a run gets the rest of it: 3 positions in, target 703 with 7
    // left.
    ASSERT_TRUE(l.FindFrom(143, 143, &start, &target, &len));
    EXPECT_EQ(std::make_tuple(start, target, len), std::make_tuple(T(143), T(703), T(7)));

    // Positions from the argument on are dropped. 145 cuts the last run to 5, and 115, lying in a
    // gap, removes whole runs without touching the first.
    l.Truncate(145);
    EXPECT_EQ(RunsOf(l), (Runs<T>{{100, 500, 10}, {120, S, 10}, {140, 700, 5}}));
    l.Truncate(115);
    EXPECT_EQ(RunsOf(l), (Runs<T>{{100, 500, 10}}));
    l.Truncate(105);
    EXPECT_EQ(RunsOf(l), (Runs<T>{{100, 500, 5}}));
    l.Truncate(100);
    EXPECT_EQ(l.GetCount(), 0u);
    // Emptying the list also gives the array back.
    EXPECT_EQ(l.GetCapacityBytes(), 0u);
    EXPECT_EQ(l.GetRuns(), nullptr);
}

TYPED_TEST(RunList, GrowthSteps) {
    using T = TypeParam;
    const uint64_t run = sizeof(typename api::RunListT<T>::Run);
    api::RunListT<T> l;
    l.Init(&this->mm, api::RunListT<T>::NO_LIMIT);
    // Runs that never merge: every Add inserts.
    auto add = [&](uint64_t i) { ASSERT_TRUE(l.Add(T(10 * i), T(100000 + 20 * i), 5)); };
    add(0);
    // The first allocation holds five 12-byte runs or two 24-byte runs.
    EXPECT_EQ(l.GetCapacityBytes(), 64u);
    uint64_t i = 1;
    while (l.GetCount() * run + run <= 64) add(i++);
    EXPECT_EQ(l.GetCapacityBytes(), 64u);
    // The first run that does not fit in 64 bytes doubles the array.
    add(i++);
    EXPECT_EQ(l.GetCapacityBytes(), 128u);
    // Past 0x10000 bytes of runs the array grows in steps of 0x10000.
    while (l.GetCount() * run <= 0x10000) add(i++);
    EXPECT_EQ(l.GetCapacityBytes(), 0x20000u);
    while (l.GetCapacityBytes() == 0x20000) add(i++);
    EXPECT_EQ(l.GetCapacityBytes(), 0x30000u);

    // After a Reserve to a size that is no power of two: 2^(k+2).
    api::RunListT<T> r;
    r.Init(&this->mm, api::RunListT<T>::NO_LIMIT);
    // Seven runs take exactly 84 or 168 bytes, so the eighth Add below has to grow the array.
    ASSERT_TRUE(r.Reserve(7));
    EXPECT_EQ(r.GetCapacityBytes(), 7 * run);
    for (uint64_t j = 0; j < 8; ++j) ASSERT_TRUE(r.Add(T(10 * j), T(100000 + 20 * j), 5));
    EXPECT_EQ(r.GetCapacityBytes(), run == 12 ? 256u : 512u); // 84 -> 2^(6+2); 168 -> 2^(7+2)
    // Reserving less than the present capacity succeeds and does not shrink it.
    ASSERT_TRUE(r.Reserve(3));
    EXPECT_EQ(r.GetCapacityBytes(), run == 12 ? 256u : 512u);
}

TYPED_TEST(RunList, ByteLimitForgetsAThird) {
    using T = TypeParam;
    const uint64_t run = sizeof(typename api::RunListT<T>::Run);
    auto tenRuns = [&](api::RunListT<T>& l) {
        // Ten runs need 120 bytes, or 240 in the 64-bit form, and fit in 128 or 256. The eleventh
        // does not, and the next doubling would pass the limit of 132 or 264, so that Add has to
        // forget runs first.
        l.Init(&this->mm, 11 * run); // 132 bytes for the 32-bit form
        for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(l.Add(T(10 * i), T(1000 * (i + 1)), 5));
        ASSERT_EQ(l.GetCount(), 10u);
    };
    auto starts = [](const api::RunListT<T>& l) {
        std::vector<T> s;
        for (auto [a, b, c] : RunsOf(l)) s.push_back(a);
        return s;
    };
    {
        api::RunListT<T> l;
        tenRuns(l);
        // A third of ten runs is k = 3. The new run falls near the front, so the last k plus the
        // odd one go and the first 2k stay.
        ASSERT_TRUE(l.Add(17, 9000, 2)); // before the third run: the first six stay
        EXPECT_EQ(starts(l), (std::vector<T>{0, 10, 17, 20, 30, 40, 50}));
        EXPECT_LE(l.GetCapacityBytes(), 11 * run);
    }
    {
        api::RunListT<T> l;
        tenRuns(l);
        // Here the new run belongs at index 7, so runs are dropped from the front: seven stay and
        // the new one makes eight.
        ASSERT_TRUE(l.Add(67, 9000, 2)); // after the seventh: the first three go
        EXPECT_EQ(starts(l), (std::vector<T>{30, 40, 50, 60, 67, 70, 80, 90}));
    }
    {
        api::RunListT<T> l;
        tenRuns(l);
        // In the middle third: [k/2, 2k + k/2) stays, the remainder of a
        // split run is added before the Add starts over.
        ASSERT_TRUE(l.Add(42, 9000, 1));
        // With k = 3 the indexes 1 to 6 stay, the runs at 10 to 60. The new position splits the
        // run at 40: 40 and 41 keep 5000 and 5001, while 43 and 44 continue at 5003.
        EXPECT_EQ(RunsOf(l), (Runs<T>{{10, 2000, 5}, {20, 3000, 5}, {30, 4000, 5}, {40, 5000, 2},
                                      {42, 9000, 1}, {43, 5003, 2}, {50, 6000, 5}, {60, 7000, 5}}));
    }
}

TYPED_TEST(RunList, RefusedMemoryKeepsTheList) {
    using T = TypeParam;
    api::ILimitedMManager* lim = nullptr;
    // 100 bytes allow the first array of 64 but not the doubled one of 128.
    ASSERT_EQ(this->mm.CreateLimited(0, 100, &lim), api::OK);
    {
        api::RunListT<T> l;
        l.Init(lim, api::RunListT<T>::NO_LIMIT);
        const uint64_t run = sizeof(typename api::RunListT<T>::Run);
        uint64_t i = 0;
        // Fills the 64 bytes as far as whole runs fit, so that the next Add must allocate.
        for (; (l.GetCount() + 1) * run <= 64; ++i) ASSERT_TRUE(l.Add(T(10 * i), T(100 + 20 * i), 5));
        const Runs<T> before = RunsOf(l);
        EXPECT_FALSE(l.Add(T(10 * i), T(7), 5)); // 128 bytes refused
        EXPECT_EQ(RunsOf(l), before);
        EXPECT_FALSE(l.Reserve(100));
        // The byte size of this many runs overflows 64 bits, and the request must still come back
        // as a plain refusal.
        EXPECT_FALSE(l.Reserve(~0ull / 8));
    }
    // The list's scope ends first, because its array came from this limited manager.
    lim->Release();
}

// Random adds and truncations against a map of every position. With a byte
// limit the list forgets runs, but what it keeps stays right.
TYPED_TEST(RunList, MatchesAPositionMap) {
    using T = TypeParam;
    const T S = TestFixture::S;
    std::mt19937_64 rng(125);
    // Under the sanitizers the first rounds of the sequence, limited ones among them.
    const int rounds = static_cast<int>(testsupport::Entries(30, 9));
    // Then top rounds: positions up to the top of the address space, where run ends read 0.
    const int topRounds = static_cast<int>(testsupport::Entries(10, 3));
    for (int round = 0; round < rounds + topRounds; ++round) {
        const bool top = round >= rounds;
        // Top rounds use the last 512 positions. Otherwise the 64-bit form starts at 2^40, so a
        // position cut to 32 bits would show up as wrong.
        const T base = top ? T(0) - 512 : sizeof(T) == 8 ? T(1ull << 40) : T(0);
        // Ordinary positions stay inside the span: a start of at most 499 plus a length of at most
        // 120 ends by 618.
        const T span = top ? 512 : 650;
        // One round in three is limited, with room for at most 20 runs.
        const bool limited = round % 3 == 2;
        const uint64_t limit = 20 * sizeof(typename api::RunListT<T>::Run);
        api::RunListT<T> l;
        l.Init(&this->mm, limited ? limit : api::RunListT<T>::NO_LIMIT);
        std::map<T, T> model; // position -> target (S: sparse)
        for (int op = 0; op < 200; ++op) {
            const T s = base + T(rng() % 500);
            if (rng() % 20 == 0) {
                l.Truncate(s);
                model.erase(model.lower_bound(s), model.end());
            } else {
                T n = T(1 + rng() % (rng() % 4 ? 12 : 120));
                // T(0) - s is the number of positions from s to the top; a longer run would wrap
                // around to 0.
                if (top && n > T(0) - s) n = T(0) - s;
                // Targets from a few bases make continuations likely.
                const T t = rng() % 4 == 0 ? S : T(base + 100000 * (1 + rng() % 3) + (s - base) + rng() % 2);
                ASSERT_TRUE(l.Add(s, t, n));
                for (T i = 0; i < n; ++i) model[s + i] = t == S ? S : T(t + i);
            }
            // Sorted, disjoint runs of non-zero length.
            const Runs<T> runs = RunsOf(l);
            for (size_t i = 0; i < runs.size(); ++i) {
                ASSERT_GT(std::get<2>(runs[i]), T(0));
                // Only the last run may reach the top, so the end of an earlier run does not wrap
                // and can be compared directly.
                if (i) {
                    ASSERT_LE(std::get<0>(runs[i - 1]) + std::get<2>(runs[i - 1]), std::get<0>(runs[i]));
                }
            }
            for (T i = 0; i < span; ++i) {
                const T p = base + i;
                T target = 0, left = 0;
                const bool in = l.Lookup(p, &target, &left, nullptr, nullptr);
                auto it = model.find(p);
                // A limited list may miss positions that the model knows, but must not report one
                // that was never added or was truncated away.
                if (limited) {
                    ASSERT_TRUE(!in || it != model.end());
                    ASSERT_LE(l.GetCapacityBytes(), limit);
                } else {
                    ASSERT_EQ(in, it != model.end()) << "round " << round << " op " << op << " pos " << i;
                }
                if (in) {
                    ASSERT_EQ(target, it->second);
                    // The run goes on to the end the lookup reports.
                    auto last = model.find(p + left - 1);
                    ASSERT_TRUE(last != model.end());
                    // Checking both ends of the remainder catches a `left` that is too long or a
                    // merge of runs whose targets do not continue.
                    ASSERT_EQ(last->second, target == S ? S : T(target + left - 1));
                }
            }
        }
    }
}

} // namespace
