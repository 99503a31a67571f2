// Extent rows of ReFS v1 streams: the value, look-ups with joined runs and
// holes, merging of new runs, and what freeing a range leaves of a row.
#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refs1extent.h"
#include "fslib/refsstatus.h"
#include "sanitized.h"
#include "refs1extentrows.h"

namespace {

using namespace VORN;

using Rows = refs1test::ExtentRows;

TEST(Refs1Extent, LookupJoinsRunsAndReportsHoles) {
    // 0..9 at 100, 10..19 at 110 (continues), 20..99 at 120 (continues, joined
    // only up to 64 blocks), 200..203 at 500, 204..207 at 900 (does not).
    Rows rows({{0, 10, 100}, {10, 10, 110}, {20, 80, 120}, {200, 4, 500}, {204, 4, 900}});
    // Block 90 lies 70 into the row 20..99, so it maps to 120 + 70 = 190 with 10 blocks left, and
    // the hole at 100 ends the run. Block 201 gets only 3 blocks, because 204 sits at 900 and not
    // at 504.
    const struct {
        uint64_t block;
        bool offset;
        uint64_t physical, length, offsetInExtent;
    } cases[] = {
        {0, false, 100, 64, 0},   {5, false, 105, 64, 0},  {5, true, 105, 5, 5},
        {15, true, 115, 5, 5},    {90, false, 190, 10, 0}, {100, false, REFS1_HOLE, 100, 0},
        {150, true, REFS1_HOLE, 50, 0}, {201, false, 501, 3, 0}, {208, false, REFS1_HOLE, REFS1_EXTENT_END - 208, 0},
        {1ull << 40, false, REFS1_HOLE, REFS1_EXTENT_END - (1ull << 40), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.block << " " << c.offset);
        uint64_t physical = 0, length = 0, offset = 77;
        // Asking for the offset confines the run to its own row: block 5 yields 64 joined blocks
        // without the pointer, but with it just the 5 left in row 0..9. In a hole the offset
        // reported is 0.
        ASSERT_EQ(RefsLookupExtent1(&rows, c.block, &physical, &length, c.offset ? &offset : nullptr), api::OK);
        EXPECT_EQ(physical, c.physical);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(offset, c.offset ? c.offsetInExtent : 77u);
    }
    // With no rows at all the hole runs from the block asked for to the end of the address range.
    Rows empty({});
    uint64_t physical = 0, length = 0;
    ASSERT_EQ(RefsLookupExtent1(&empty, 7, &physical, &length, nullptr), api::OK);
    EXPECT_EQ(physical, REFS1_HOLE);
    EXPECT_EQ(length, REFS1_EXTENT_END - 7);
}

TEST(Refs1Extent, ValueAndMerging) {
    // 32 bytes of fixed fields, plus 8 spare bytes that later serve as checksum data.
    std::vector<uint8_t> v(40, 0);
    RefsBuildExtent1({8, 4, 1000}, v.data());
    CmsExtent1 e{};
    ASSERT_EQ(RefsParseExtent1(v.data(), 32, &e), api::OK);
    EXPECT_EQ(e.virtualStart + e.length + e.physicalStart, 1012u);
    // The 32-bit count at byte 28 now claims 8 checksum bytes, so the value needs 32 + 8 = 40
    // bytes and a length of 39 must fail.
    api::PutLe32(v.data() + 28, 8);
    EXPECT_EQ(RefsParseExtent1(v.data(), 39, &e), api::ERR_INVALIDARG) << "checksum data past the value";
    ASSERT_EQ(RefsParseExtent1(v.data(), 40, &e), api::OK);
    EXPECT_EQ(e.checksums, v.data() + 32);
    api::PutLe64(v.data() + 8, 0);
    EXPECT_EQ(RefsParseExtent1(v.data(), 40, &e), api::ERR_INVALIDARG) << "no blocks";
    // The length is made nonzero again so that only the range check can reject the value: two
    // blocks from REFS1_EXTENT_END - 1 end one past the limit.
    api::PutLe64(v.data() + 8, 2);
    api::PutLe64(v.data(), REFS1_EXTENT_END - 1);
    EXPECT_EQ(RefsParseExtent1(v.data(), 40, &e), api::ERR_INVALIDARG) << "past the last block";

    // This row ends at virtual 4 and physical 104, and a new run must continue both to merge;
    // physical 105 breaks it.
    const CmsExtent1 before{0, 4, 100};
    EXPECT_TRUE(RefsExtentMergesAfter1(before, {4, 8, 104}));
    EXPECT_FALSE(RefsExtentMergesAfter1(before, {4, 8, 105}));
    EXPECT_FALSE(RefsExtentMergesAfter1({0, 4, 100, REFS1_EXTENT_CHECKSUMS}, {4, 8, 104})) << "checksummed rows stay";
    EXPECT_TRUE(RefsExtentMergesBefore1({4, 8, 104}, {12, 4, 112}));
    // The physical side still continues at 112, but virtual block 12 would be left unmapped, so
    // the rows must stay apart.
    EXPECT_FALSE(RefsExtentMergesBefore1({4, 8, 104}, {13, 4, 112}));
}

TEST(Refs1Extent, FreeingARange) {
    uint64_t first = 0, count = 0;
    // The start rounds up and the end down, so that no partly covered unit is freed: 5..24 in
    // units of 4 becomes 8..23, which is 16 blocks.
    EXPECT_TRUE(RefsRoundFreeRange1(5, 20, 4, &first, &count));
    EXPECT_EQ(first, 8u);
    EXPECT_EQ(count, 16u);
    EXPECT_FALSE(RefsRoundFreeRange1(5, 6, 4, &first, &count)) << "no whole unit";
    EXPECT_FALSE(RefsRoundFreeRange1(5, 0, 4, &first, &count));

    const CmsExtent1 row{100, 50, 1000};
    const struct {
        uint64_t first, count;
        bool head, tail;
        CmsExtent1 keptHead, keptTail, freed;
    } cases[] = {
        {120, 10, true, true, {100, 20, 1000}, {130, 20, 1030}, {120, 10, 1020}}, // the middle: two rows
        {90, 20, false, true, {}, {110, 40, 1010}, {100, 10, 1000}},
        {140, 30, true, false, {100, 40, 1000}, {}, {140, 10, 1040}},
        {100, 50, false, false, {}, {}, {100, 50, 1000}},
        {150, 10, false, false, {}, {}, {0, 0, 0}},
    };
    // Both keep flags are false when the whole row goes and also when the range misses it; only a
    // freed length of 0 tells the second case apart, where the row has to stay as it is.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.first << "+" << c.count);
        const CmsExtentCut1 cut = RefsCutExtent1(row, c.first, c.count);
        EXPECT_EQ(cut.keepHead, c.head);
        EXPECT_EQ(cut.keepTail, c.tail);
        // Parts that are not kept are compared too, so they must come back zeroed.
        for (const auto& [got, want] : {std::pair{cut.head, c.keptHead}, {cut.tail, c.keptTail}, {cut.freed, c.freed}}) {
            EXPECT_EQ(got.virtualStart, want.virtualStart);
            EXPECT_EQ(got.length, want.length);
            EXPECT_EQ(got.physicalStart, want.physicalStart);
        }
    }
}

// Random tables of rows against one physical block per virtual block: a
// look-up's run maps exactly as the model does, stops where the model's run
// stops (or at 64 blocks across rows), and a cut keeps every block's mapping.
TEST(Refs1Extent, RandomTablesAgainstABlockModel) {
    // The fixed seed gives the same tables on every run, so a failure can be repeated.
    std::mt19937_64 rng(126);
    const size_t tables = testsupport::Entries(400, 40);
    for (size_t t = 0; t < tables; ++t) {
        std::vector<CmsExtent1> list;
        std::map<uint64_t, uint64_t> model; // virtual -> physical
        uint64_t v = rng() % 4, p = 1000;
        while (v < 600) {
            const uint64_t length = 1 + rng() % 90;
            if (rng() % 3 == 0) p += 1 + rng() % 5; // else the physical run continues
            list.push_back({v, length, p});
            for (uint64_t i = 0; i < length; ++i) model[v + i] = p + i;
            p += length;
            // One row in three is followed by a virtual hole of 1 to 20 blocks while the physical
            // position runs on, so physical continuity alone must not join rows.
            v += length + (rng() % 3 == 0 ? 1 + rng() % 20 : 0);
        }
        Rows rows(list);
        for (int q = 0; q < 50; ++q) {
            // Rows end at block 688 at the latest, so queries up to 699 also reach beyond the last
            // one.
            const uint64_t block = rng() % 700;
            uint64_t physical = 0, length = 0;
            ASSERT_EQ(RefsLookupExtent1(&rows, block, &physical, &length, nullptr), api::OK);
            auto at = model.find(block);
            if (at == model.end()) {
                EXPECT_EQ(physical, REFS1_HOLE) << block;
                auto next = model.upper_bound(block);
                EXPECT_EQ(length, next == model.end() ? REFS1_EXTENT_END - block : next->first - block) << block;
                continue;
            }
            ASSERT_GT(length, 0u);
            // A block missing from the model reads as 0 here, which never equals a physical block
            // since those start at 1000, so a run reaching into a hole fails.
            for (uint64_t i = 0; i < length; ++i) ASSERT_EQ(model[block + i], physical + i) << block << "+" << i;
            // The rows are in ascending order and the block is mapped, so the row before the first
            // one starting past it exists and contains it.
            const auto& row = *std::prev(std::find_if(list.begin(), list.end(), [&](const CmsExtent1& r) {
                return r.virtualStart > block;
            }));
            const uint64_t inRow = row.virtualStart + row.length - block;
            EXPECT_GE(length, inRow) << "a run reaches at least its row's end";
            // More than 64 blocks are allowed only within a single row: the start of a 90-block
            // row may return all 90, but nothing joined on top.
            EXPECT_TRUE(length == inRow || length <= REFS1_EXTENT_JOIN_LIMIT) << block;
            auto after = model.find(block + length);
            EXPECT_TRUE(length >= REFS1_EXTENT_JOIN_LIMIT || after == model.end() || after->second != physical + length)
                << block << " stopped early";
        }
        const CmsExtent1& row = list[rng() % list.size()];
        // The cut starts between 10 blocks before the row and a few past its end, so some cuts
        // miss it; the 10 is subtracted only where the unsigned start cannot wrap below zero.
        const uint64_t first = row.virtualStart + rng() % (row.length + 20) - 10 * (row.virtualStart >= 10);
        const CmsExtentCut1 cut = RefsCutExtent1(row, first, 1 + rng() % 60);
        uint64_t blocks = 0;
        for (const auto& [keep, part] : {std::pair{cut.keepHead, cut.head}, {cut.keepTail, cut.tail}, {true, cut.freed}})
            for (uint64_t i = 0; keep && i < part.length; ++i, ++blocks)
                ASSERT_EQ(model[part.virtualStart + i], part.physicalStart + i);
        // The mapping check alone would not notice lost blocks, so head, tail and freed part must
        // add up to the row, or to nothing when the cut missed it.
        EXPECT_EQ(blocks, cut.freed.length ? row.length : 0u);
    }
}

} // namespace
