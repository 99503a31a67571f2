// The resizer's relocation map: coalescing, growth, out-of-order runs and
// look-ups against a plain map of every moved number.
#include <map>
#include <random>
#include <gtest/gtest.h>
#include "fslib/e2fs_reloc_map.h"

namespace {

using namespace VORN::E2fs;

TEST(ExtLibRelocMap, CoalescesGrowsAndFindsEveryNumber) {
    RelocMap* m = nullptr;
    ASSERT_EQ(RelocMapCreate(&m, 0), 0);
    EXPECT_EQ(m->capacity, 50u);
    EXPECT_EQ(RelocMapLookup(m, 5), 0u) << "an empty map moves nothing";
    // Contiguous pairs make one run; a gap on either side starts another.
    for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(RelocMapAdd(m, 100 + i, 900 + i), 0);
    ASSERT_EQ(RelocMapAdd(m, 110, 950), 0);
    ASSERT_EQ(RelocMapAdd(m, 112, 951), 0);
    EXPECT_EQ(m->count, 3u);
    EXPECT_EQ(m->entries[0].count, 10u);
    EXPECT_EQ(m->sorted, 1u);
    // Runs below the end of the previous one: looked up after a sort.
    std::map<uint32_t, uint32_t> want;
    for (uint32_t i = 0; i < 10; ++i) want[100 + i] = 900 + i;
    want[110] = 950;
    want[112] = 951;
    std::mt19937 rng(7);
    uint32_t next = 5000;
    for (int i = 0; i < 300; ++i) {
        const uint32_t start = 2000 + (rng() % 200) * 64; // distinct slots, random order
        if (want.count(start)) continue;
        const uint32_t len = 1 + rng() % 40;
        for (uint32_t k = 0; k < len; ++k) {
            ASSERT_EQ(RelocMapAdd(m, start + k, next + k), 0);
            want[start + k] = next + k;
        }
        next += len + 1;
    }
    EXPECT_EQ(m->sorted, 0u);
    EXPECT_GT(m->capacity, 50u);
    EXPECT_EQ((m->capacity - 50) % 100, 0u) << "grown by 100 entries at a time";
    for (const auto& [from, to] : want) ASSERT_EQ(RelocMapLookup(m, from), to) << from;
    EXPECT_EQ(m->sorted, 1u);
    for (uint32_t miss : {0u, 99u, 111u, 113u, 1999u, 0xFFFFFFFFu}) EXPECT_EQ(RelocMapLookup(m, miss), 0u) << miss;
    // The runs in order, then again after a rewind.
    uint32_t o = 0, n = 0, c = 0, total = 0, runs = 0;
    while (RelocMapIterate(m, &o, &n, &c)) total += c, ++runs;
    EXPECT_EQ(total, want.size());
    EXPECT_EQ(runs, m->count);
    EXPECT_FALSE(RelocMapIterate(m, nullptr, nullptr, nullptr));
    ASSERT_TRUE(RelocMapIterate(m, &o, &n, &c));
    EXPECT_EQ(o, 100u);
    RelocMapFree(m);
}

} // namespace
