// The bitmap families against a bit-by-bit model.
#include <gtest/gtest.h>
#include <random>
#include <vector>
#include "diraduru/imbitmap.h"

using namespace diraduru;

namespace {

// Answers by testing one bit at a time, in either bit order. Bit 10 is in byte 1, under mask 0x20
// when msb is true and 0x04 otherwise. The map is held by reference, so a change to the vector
// shows in the next answer. Indexes are not checked, so callers keep them inside the map.
struct Model {
    bool msb;
    std::vector<uint8_t>& map;
    bool Get(uint64_t i) const { return map[i / 8] & (msb ? 0x80 >> (i % 8) : 1 << (i % 8)); }
    uint64_t Run(uint64_t first, uint64_t max, bool set) const {
        uint64_t n = 0;
        while (n < max && Get(first + n) == set) ++n;
        return n;
    }
};

} // namespace

TEST(ImBitmap, SetRunLengthExample) {
    const uint8_t map[] = {0xE0, 0x01, 0x00, 0x00};
    // With the low bit first, 0xE0 sets bits 5 to 7 and 0x01 sets bit 8, so the run from 5 crosses
    // the byte border and is 4 long. The next call stops at its limit of 2.
    EXPECT_EQ(ImBitmapSetRunLength(map, 5, 27), 4u);
    EXPECT_EQ(ImBitmapSetRunLength(map, 5, 2), 2u);
    EXPECT_EQ(ImBitmapClearRunLength(map, 9, 23), 23u);
}

TEST(ImBitmap, FamiliesMatchTheModel) {
    // A fixed seed gives the same maps on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    for (bool msb : {false, true}) {
        for (int round = 0; round < 300; ++round) {
            // Long runs so that the word steps are taken; an odd start address.
            std::vector<uint8_t> storage(80 + 1);
            uint8_t* map = storage.data() + 1;
            std::vector<uint8_t> copy(80);
            // About one byte in three is random, and the others are all ones or all zeros.
            for (auto& b : copy) b = (rng() % 3 == 0) ? static_cast<uint8_t>(rng()) : (rng() % 2 ? 0xFF : 0);
            std::copy(copy.begin(), copy.end(), map);
            // The model reads the copy and the functions work on map, so the two stay independent
            // until the result is copied back.
            Model m{msb, copy};
            const uint64_t bits = 80 * 8;
            const uint64_t first = rng() % bits;
            // The count runs from 0 up to all the bits after first, so empty ranges and ranges
            // ending at the last bit both occur.
            const uint64_t count = rng() % (bits - first + 1);
            EXPECT_EQ(msb ? ImBitmapMsbSetRunLength(map, first, count) : ImBitmapSetRunLength(map, first, count),
                      m.Run(first, count, true));
            EXPECT_EQ(msb ? ImBitmapMsbClearRunLength(map, first, count) : ImBitmapClearRunLength(map, first, count),
                      m.Run(first, count, false));
            uint64_t set = 0, backward = 0;
            for (uint64_t i = 0; i < count; ++i) set += m.Get(first + i);
            while (backward < first && !m.Get(first - backward - 1)) ++backward;
            EXPECT_EQ(msb ? ImBitmapMsbCountSet(map, first, count) : ImBitmapCountSet(map, first, count), set);
            EXPECT_EQ(msb ? ImBitmapMsbClearRunBackward(map, first) : ImBitmapClearRunBackward(map, first), backward);
            EXPECT_EQ(msb ? ImBitmapMsbIsRangeClear(map, first, count) : ImBitmapIsRangeClear(map, first, count),
                      m.Run(first, count, false) == count);
            if (msb) {
                EXPECT_EQ(ImBitmapMsbIsRangeClearSlow(map, first, count), m.Run(first, count, false) == count);
                EXPECT_EQ(ImBitmapMsbIsRangeSetSlow(map, first, count), m.Run(first, count, true) == count);
            }
            // Find a clear run from the start, with the model's answer.
            const uint64_t len = 1 + rng() % 40;
            // The model searches forward from first only. This matches the last argument of 1 in
            // the calls below, which turns wrapping off.
            uint64_t want = IM_BITMAP_NONE;
            for (uint64_t p = first; p + len <= bits && want == IM_BITMAP_NONE; ++p)
                if (m.Run(p, len, false) == len) want = p;
            EXPECT_EQ(msb ? ImBitmapMsbFindClearRun(map, bits, first, len, 1)
                          : ImBitmapFindClearRun(map, bits, first, len, 1),
                      want);
            // Set, then clear, a range.
            if (msb) ImBitmapMsbSetRange(map, first, count);
            else ImBitmapSetRange(map, first, count);
            // The model looks at copy, so the changed map has to be brought over before it is
            // asked again.
            std::copy(map, map + 80, copy.begin());
            for (uint64_t i = 0; i < bits; ++i) {
                const bool inRange = i >= first && i < first + count;
                if (inRange) {
                    ASSERT_TRUE(m.Get(i));
                }
            }
            if (msb) ImBitmapMsbClearRange(map, first, count);
            else ImBitmapClearRange(map, first, count);
            std::copy(map, map + 80, copy.begin());
            EXPECT_EQ(m.Run(first, count, false), count);
        }
    }
}

TEST(ImBitmap, EdgeArguments) {
    uint8_t map[4] = {0xFF, 0x00, 0x0F, 0xF0};
    EXPECT_EQ(ImBitmapSetRunLength(map, 3, 0), 0u);
    EXPECT_EQ(ImBitmapCountSet(map, 40, 0), 0u);
    ImBitmapSetRange(map, 7, 0);
    EXPECT_EQ(map[0], 0xFF);
    // A start equal to the map's size finds nothing, even with wrapping allowed.
    EXPECT_EQ(ImBitmapFindClearRun(map, 32, 32, 1, 0), IM_BITMAP_NONE);
    // The clear runs are bits 8 to 15 and 20 to 27, both 8 long, so 9 bits fit nowhere.
    EXPECT_EQ(ImBitmapFindClearRun(map, 32, 0, 9, 0), IM_BITMAP_NONE);
    // Wrapping from a later start finds the run before it.
    EXPECT_EQ(ImBitmapFindClearRun(map, 32, 21, 8, 0), 8u);
    // From bit 21 only 7 clear bits remain, up to 27, and without wrapping the run at 8 is out of
    // reach.
    EXPECT_EQ(ImBitmapFindClearRun(map, 32, 21, 8, 1), IM_BITMAP_NONE);
    EXPECT_EQ(ImBitmapSetRunLength(nullptr, 0, 10), 0u);
}
