/*
 * Checks bit-range functions in two bit orders, LSB first and MSB first, mostly by comparing them
 * with slow code that reads one bit at a time. Funcs fills a function record for one order, Model
 * reads the same bytes in that order, and RefSearch restates the search for clear runs on top of
 * Model. Small fixed cases pin down empty ranges, the bits after the end of the bitmap and the
 * reach of the second search pass. The random test then compares results on one shared array and
 * calls the modifying functions last, because Model reads the live bytes.
 */
#include <gtest/gtest.h>
#include <random>
#include <vector>
#include "api/bitrun.h"

namespace {

using api::BIT_NOT_FOUND;

// A byte array read bit by bit in one order: the reference.
struct Model {
    // Borrowed, not copied: a Model sees later writes to the array, which is how the random test
    // checks setBits and clearBits.
    const uint8_t* b;
    bool msb;
    // Bit 10 lies in byte 1 at offset 2, so its mask is 0x04 in LSB order and 1 << 5 = 0x20 in MSB
    // order.
    bool Bit(uint64_t i) const { return msb ? (b[i / 8] >> (7 - i % 8)) & 1 : (b[i / 8] >> (i % 8)) & 1; }
};

api::BitmapFuncs Funcs(bool msb) {
    api::BitmapFuncs f{};
    f.InitFuncs(msb);
    return f;
}

// The reference search: the lowest start of `w` clear bits (bits at and after
// n count as set), from the hint over bytes [h/8, B), then over [0, L).
uint64_t RefSearch(const Model& m, uint64_t n, uint64_t h, uint64_t w, bool noWrap) {
    // Rounded up, so a partly used last byte is scanned too: 13 bits give 2 bytes.
    const uint64_t bytes = (n + 7) / 8;
    // The range test comes first, so a bit at or after n is never read from the array.
    auto clear = [&](uint64_t i) { return i < n && !m.Bit(i); };
    // The whole run must end by endBit, not just start before it. With w == 0 the result is `from`
    // itself, whereas SearchClearRun answers the first bit of the hint's byte, so the random test
    // must ask for at least one bit.
    auto scan = [&](uint64_t from, uint64_t endBit) {
        for (uint64_t s = from; s + w <= endBit; ++s) {
            uint64_t k = 0;
            while (k < w && clear(s + k)) ++k;
            if (k == w) return s;
        }
        return BIT_NOT_FOUND;
    };
    uint64_t r = scan(h, bytes * 8);
    // With a hint of 0 the first pass has already covered the whole bitmap, so a second one could
    // find nothing new.
    if (r == BIT_NOT_FOUND && h && !noWrap) {
        // The second pass must reach far enough for a run that starts before the hint and crosses
        // it. The last bit of such a run is at most h + w - 2, which is below byte h / 8 + (w - 2)
        // / 8 + 2. For h = 12, w = 2 that gives 3 bytes. A single bit cannot cross the hint, and
        // there the pass stops before the hint's byte: h = 12, w = 1 gives 1 byte.
        uint64_t l = w < 2 ? h / 8 : h / 8 + (w - 2) / 8 + 2;
        // Near the end of the bitmap the formula can pass the last byte, so it is cut to the
        // array.
        if (l > bytes) l = bytes;
        r = scan(0, l * 8);
    }
    return r;
}

// Each member is compared by name with the free function it must hold. The casts to a plain
// pointer let functions of different signatures share one array, and the printed index tells which
// member is wrong.
TEST(BitRun, RecordHoldsTheTenFunctionsInOrder) {
    const api::BitmapFuncs l = Funcs(false), m = Funcs(true);
    const void* lsb[] = {(void*)l.countSetBits, (void*)l.getSetRunLength, (void*)l.getClearRunLength,
                         (void*)l.testBit, (void*)l.setBits, (void*)l.clearBits, (void*)l.areBitsClear,
                         (void*)l.areBitsSet, (void*)l.searchClearRun, (void*)l.getClearRunLengthBackward};
    const void* lsbWant[] = {(void*)api::CountSetBits, (void*)api::GetSetRunLength, (void*)api::GetClearRunLength,
                             (void*)api::TestBit, (void*)api::SetBits, (void*)api::ClearBits,
                             (void*)api::AreBitsClear, (void*)api::AreBitsSet, (void*)api::SearchClearRun,
                             (void*)api::GetClearRunLengthBackward};
    const void* msb[] = {(void*)m.countSetBits, (void*)m.getSetRunLength, (void*)m.getClearRunLength,
                         (void*)m.testBit, (void*)m.setBits, (void*)m.clearBits, (void*)m.areBitsClear,
                         (void*)m.areBitsSet, (void*)m.searchClearRun, (void*)m.getClearRunLengthBackward};
    const void* msbWant[] = {(void*)api::CountSetBitsMsb, (void*)api::GetSetRunLengthMsb,
                             (void*)api::GetClearRunLengthMsb, (void*)api::TestBitMsb, (void*)api::SetBitsMsb,
                             (void*)api::ClearBitsMsb, (void*)api::AreBitsClearMsb, (void*)api::AreBitsSetMsb,
                             (void*)api::SearchClearRunMsb, (void*)api::GetClearRunLengthBackwardMsb};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(lsb[i], lsbWant[i]) << i;
        EXPECT_EQ(msb[i], msbWant[i]) << i;
    }
    // The same bit index names opposite ends of a byte in the two orders.
    uint8_t b[2] = {0, 0};
    l.setBits(b, 0, 3);
    m.setBits(b + 1, 0, 3);
    // Bits 0, 1 and 2 have the masks 0x01, 0x02, 0x04 in LSB order and 0x80, 0x40, 0x20 in MSB
    // order.
    EXPECT_EQ(b[0], 0x07);
    EXPECT_EQ(b[1], 0xE0);
}

TEST(BitRun, EmptyRangesAndLimits) {
    for (bool msb : {false, true}) {
        const api::BitmapFuncs f = Funcs(msb);
        // Byte 0 is all set and bytes 2 to 7 are all clear, so the expectations below hold in both
        // orders. Only byte 1 reads differently, and no check depends on its order.
        uint8_t b[8] = {0xFF, 0x0F, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(f.countSetBits(b, 3, 0), 0u);
        EXPECT_EQ(f.getSetRunLength(b, 0, 0), 0u);
        EXPECT_EQ(f.getClearRunLength(b, 20, 0), 0u);
        // An empty range counts as clear and as set, whatever lies at its start: bit 0 is set here
        // and bit 20 is clear.
        EXPECT_TRUE(f.areBitsClear(b, 0, 0));
        EXPECT_TRUE(f.areBitsSet(b, 20, 0));
        // A zero count must not write: bit 20 lies in byte 2 and bit 0 in byte 0, the two bytes
        // compared below.
        f.setBits(b, 20, 0);
        f.clearBits(b, 0, 0);
        EXPECT_EQ(b[0], 0xFF);
        EXPECT_EQ(b[2], 0x00);
        // A set run that goes on past the limit yields exactly the limit.
        EXPECT_EQ(f.getSetRunLength(b, 1, 5), 5u);
        // Bits 16 to 48 are examined while the clear run goes on to bit 63, so the limit ends the
        // count.
        EXPECT_EQ(f.getClearRunLength(b, 16, 33), 33u);
        EXPECT_EQ(f.getClearRunLengthBackward(b, 0), 0u);
        uint8_t zero[24] = {};
        // The position is exclusive: bits 189 down to 0 are counted, and the count has to stop at
        // the start of the array.
        EXPECT_EQ(f.getClearRunLengthBackward(zero, 190), 190u);
    }
}

TEST(BitRun, SearchPadsTheLastByteOnlyDuringTheCall) {
    // 13 bits, all clear: the last three bits of byte 1 count as set.
    for (bool msb : {false, true}) {
        const api::BitmapFuncs f = Funcs(msb);
        uint8_t b[2] = {0x00, 0x00};
        // Exactly 13 bits fit. One more would need bit 13, which lies past the end although its
        // byte holds a zero there.
        EXPECT_EQ(f.searchClearRun(b, 13, 0, 13, false), 0u);
        EXPECT_EQ(f.searchClearRun(b, 13, 0, 14, false), BIT_NOT_FOUND);
        // Bit 12 is clear but bit 13 is past the end, and noWrap forbids going back to the free
        // bits before the hint.
        EXPECT_EQ(f.searchClearRun(b, 13, 12, 2, true), BIT_NOT_FOUND);
        EXPECT_EQ(b[1], 0x00);
        // The three bits past the end read 0, 1, 0 in either order, so restoring them as all clear
        // or all set would show. The request for 20 bits cannot succeed, which tests the restore
        // after a failed search.
        uint8_t c[2] = {0x00, 0x5A};
        (void)f.searchClearRun(c, 13, 0, 20, false);
        EXPECT_EQ(c[1], 0x5A);
    }
}

TEST(BitRun, SearchSecondPassBound) {
    struct Case {
        uint8_t byte1; // LSB-first image of bits 8..15; every other bit is set
        uint64_t hint, wanted, want;
    };
    const Case cases[] = {
        // Clear bits 8..11, hint 12, one wanted: the second pass looks at
        // byte 0 only and misses them.
        {0xF0, 12, 1, BIT_NOT_FOUND},
        // Clear bits 10 and 11, two wanted: the second pass covers bytes 0..2.
        {0xF3, 12, 2, 10},
        // Wanted 0: the first bit of the hint's byte.
        {0xFF, 12, 0, 8},
    };
    for (const Case& c : cases) {
        // All clear bits lie before the hint, so the first pass finds nothing when a bit is
        // wanted. The 32 bits fill four bytes, which keeps bits past the end out of these cases.
        uint8_t b[4] = {0xFF, c.byte1, 0xFF, 0xFF};
        EXPECT_EQ(api::SearchClearRun(b, 32, c.hint, c.wanted, false), c.want) << int(c.byte1);
        EXPECT_EQ(b[1], c.byte1);
    }
}

// Every function in both orders against the bit-by-bit reference, on random
// arrays of runs, at random (also unaligned) addresses.
TEST(BitRun, MatchTheReferenceOnRandomArrays) {
    // The fixed seed makes a failure repeatable. The generator is not reseeded between the two
    // orders, so each gets its own arrays.
    std::mt19937_64 rng(12);
    for (bool msb : {false, true}) {
        const api::BitmapFuncs f = Funcs(msb);
        for (int iter = 0; iter < 3000; ++iter) {
            // The shift moves the start by 0 to 7 bytes, so code that works on whole words meets
            // different alignments.
            const uint64_t size = 1 + rng() % 70, shift = rng() % 8;
            std::vector<uint8_t> store(size + shift);
            uint8_t* b = store.data() + shift;
            // Runs of random length make long uniform stretches and words.
            Model m{b, msb};
            {
                uint64_t i = 0;
                // Runs alternate between clear and set. The store starts zeroed, so only set runs
                // need writing.
                bool v = rng() & 1;
                while (i < size * 8) {
                    // About one run in four may reach 150 bits and so span several words; the
                    // others have 1 to 9 bits and often end inside a byte.
                    const uint64_t len = 1 + (rng() % 4 == 0 ? rng() % 150 : rng() % 9);
                    for (uint64_t k = 0; k < len && i < size * 8; ++k, ++i) {
                        // Must match Model::Bit, or the runs built here would not be runs in the
                        // order under test.
                        const unsigned bit = msb ? 7 - i % 8 : i % 8;
                        if (v) b[i / 8] |= uint8_t(1u << bit);
                    }
                    v = !v;
                }
            }
            const uint64_t bits = size * 8;
            const uint64_t first = rng() % bits;
            // Anything from an empty range up to one that ends at the last bit, but never past it.
            const uint64_t count = rng() % (bits - first + 1);
            uint64_t set = 0;
            for (uint64_t i = first; i < first + count; ++i) set += m.Bit(i);
            ASSERT_EQ(f.countSetBits(b, first, count), set);
            // For an empty range `set` is 0 and equals count, so both predicates must answer true.
            EXPECT_EQ(f.areBitsSet(b, first, count), set == count);
            EXPECT_EQ(f.areBitsClear(b, first, count), set == 0);
            EXPECT_EQ(f.testBit(b, first), uint32_t(m.Bit(first)));

            uint64_t setRun = 0, clearRun = 0;
            while (setRun < count && m.Bit(first + setRun)) ++setRun;
            while (clearRun < count && !m.Bit(first + clearRun)) ++clearRun;
            ASSERT_EQ(f.getSetRunLength(b, first, count), setRun) << first << "+" << count;
            ASSERT_EQ(f.getClearRunLength(b, first, count), clearRun) << first << "+" << count;

            // The position is an exclusive end, so `bits` itself is a valid value.
            const uint64_t p = rng() % (bits + 1);
            uint64_t back = 0;
            while (back < p && !m.Bit(p - 1 - back)) ++back;
            ASSERT_EQ(f.getClearRunLengthBackward(b, p), back) << p;

            const uint64_t n = 1 + rng() % bits;
            // The hint may lie up to 3 bits past the end, where the first pass must find nothing.
            const uint64_t hint = rng() % (n + 4);
            const uint64_t wanted = 1 + (rng() % 3 == 0 ? rng() % 40 : rng() % 10);
            const bool noWrap = rng() % 4 == 0;
            // Taken before the search, which may alter the last byte while it runs and has to
            // leave the array as it was.
            const std::vector<uint8_t> before(b, b + size);
            ASSERT_EQ(f.searchClearRun(b, n, hint, wanted, noWrap), RefSearch(m, n, hint, wanted, noWrap))
                << "n=" << n << " hint=" << hint << " wanted=" << wanted;
            ASSERT_EQ(std::vector<uint8_t>(b, b + size), before);

            // GetClearRunStats is called directly rather than through the record, and is compared
            // in LSB order only.
            if (!msb) {
                api::FreeRunStats st;
                api::GetClearRunStats(b, n, &st);
                api::FreeRunStats want{0, 0, 0, 0, BIT_NOT_FOUND};
                for (uint64_t i = 0; i < n;) {
                    uint64_t j = i;
                    while (j < n && m.Bit(j) == m.Bit(i)) ++j;
                    if (m.Bit(i)) {
                        want.setBits += j - i;
                        want.lastSetBit = j - 1;
                    } else {
                        ++want.freeRuns;
                        // Strictly longer, so the first of equally long runs wins: runs of 4 at
                        // bits 3 and 20 give a longestStart of 3.
                        if (j - i > want.longestFree) {
                            want.longestFree = j - i;
                            want.longestStart = i;
                        }
                    }
                    i = j;
                }
                ASSERT_EQ(st.freeRuns, want.freeRuns);
                ASSERT_EQ(st.longestFree, want.longestFree);
                ASSERT_EQ(st.longestStart, want.longestStart);
                ASSERT_EQ(st.setBits, want.setBits);
                ASSERT_EQ(st.lastSetBit, want.lastSetBit);
            }

            // Set or clear the range; nothing outside it changes.
            std::vector<bool> want(bits);
            const bool doSet = rng() & 1;
            // Filled before the call below, because m reads the array that the call changes.
            for (uint64_t i = 0; i < bits; ++i)
                want[i] = (i >= first && i < first + count) ? doSet : m.Bit(i);
            if (doSet) f.setBits(b, first, count);
            else f.clearBits(b, first, count);
            for (uint64_t i = 0; i < bits; ++i) ASSERT_EQ(m.Bit(i), want[i]) << i;
        }
    }
}

} // namespace
