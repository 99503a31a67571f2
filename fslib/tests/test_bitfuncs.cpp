/*
 * Checks the bit array functions by fixed edge cases and by random comparison with slow models
 * that look at one bit at a time. BitmapFuncs is a record of function pointers that Init fills for
 * one bit order, so the same test body runs for both orders by calling through it. The backward,
 * longest-run and 32-bit searches are called directly. The random tests use fixed seeds, so a
 * failing round comes back on the next run. Most models read the bits through Bit, which keeps the
 * order of bits within a byte in one place.
 */
#include <gtest/gtest.h>
#include <random>
#include <vector>
#include "bitmap_test_util.h"
#include "fslib/bitfuncs.h"

namespace {

using bmtest::BitMask;

// The byte is i >> 3 in both orders; only the mask within it depends on msb. Bit 10 is in byte 1
// at place 2.
bool Bit(const std::vector<uint8_t>& a, uint64_t i, bool msb) { return a[i >> 3] & BitMask(i, msb); }

TEST(BitFuncs, BitOrdersOfARange) {
    const struct {
        bool msb;
        // The range 3 to 10 takes five bits of byte 0 and three of byte 1. Counted from the low
        // end that is 0xF8 and 0x07, from the high end 0x1F and 0xE0.
        uint8_t b0, b1;
    } cases[] = {{false, 0xF8, 0x07}, {true, 0x1F, 0xE0}};
    for (const auto& c : cases) {
        VORN::BitmapFuncs f;
        f.Init(c.msb);
        uint8_t a[3] = {0, 0, 0};
        f.SetBits(a, 3, 8); // bits 3 to 10
        EXPECT_EQ(a[0], c.b0);
        EXPECT_EQ(a[1], c.b1);
        EXPECT_EQ(a[2], 0);
        EXPECT_EQ(f.TestBit(a, 3), 1u);
        EXPECT_EQ(f.TestBit(a, 11), 0u);
        // The third argument is a count, not an end: bits 4 to 9 go, and only 3 and 10 of the
        // eight set bits stay.
        f.ClearBits(a, 4, 6);
        EXPECT_EQ(f.CountSetBits(a, 0, 24), 2u);
        // Count 0 changes nothing and tests true.
        f.SetBits(a, 20, 0);
        f.ClearBits(a, 3, 0);
        EXPECT_EQ(f.CountSetBits(a, 0, 24), 2u);
        EXPECT_TRUE(f.AreBitsClear(a, 3, 0));
        EXPECT_TRUE(f.AreBitsSet(a, 0, 0));
        EXPECT_EQ(f.GetSetRunLength(a, 3, 0), 0u);
        EXPECT_EQ(f.GetClearRunLength(a, 0, 0), 0u);
        EXPECT_EQ(f.CountSetBits(a, 3, 0), 0u);
    }
    // The direct entry points are the record's.
    VORN::BitmapFuncs msb;
    // Init alone chooses the order, so the pointers can be compared with the named functions.
    msb.Init(true);
    EXPECT_EQ(msb.GetSetRunLength, &VORN::GetSetRunLengthMsb);
    EXPECT_EQ(msb.CountSetBits, &VORN::CountSetBitsMsb);
}

// Every function of both orders against a bit-by-bit model, over random
// arrays, offsets (unaligned starts included) and lengths.
TEST(BitFuncs, BothOrdersAgreeWithABitModel) {
    std::mt19937_64 rng(11);
    for (bool msb : {false, true}) {
        VORN::BitmapFuncs f;
        f.Init(msb);
        auto backward = msb ? &VORN::GetClearRunLengthBackwardMsb : &VORN::GetClearRunLengthBackward;
        for (int round = 0; round < 3000; ++round) {
            const size_t bytes = 1 + rng() % 80;
            // The 8 spare bytes leave room for a start offset of up to 7.
            std::vector<uint8_t> storage(bytes + 8);
            uint8_t* a = storage.data() + rng() % 8; // any address alignment
            std::vector<uint8_t> arr(bytes);
            const int style = int(rng() % 4); // sparse, dense, random, long runs
            for (size_t i = 0; i < bytes; ++i) {
                uint8_t v = uint8_t(rng());
                if (style == 0) v = (rng() % 8 == 0) ? v : 0;
                if (style == 1) v = (rng() % 8 == 0) ? v : 0xFF;
                // Runs of 9 bytes, clear ones first, are longer than a 64-bit word, so a run can
                // cover a whole word at any alignment.
                if (style == 3) v = (i / 9) % 2 ? 0xFF : 0;
                arr[i] = v;
            }
            std::copy(arr.begin(), arr.end(), a);
            const uint64_t nbits = bytes * 8;
            const uint64_t first = rng() % nbits;
            // The + 1 lets the range end exactly at the last bit and also lets it be empty.
            const uint64_t count = rng() % (nbits - first + 1);

            uint64_t set = 0, setRun = 0, clearRun = 0;
            // Both start true, which is the expected answer for an empty range.
            bool allSet = true, allClear = true;
            for (uint64_t i = first; i < first + count; ++i) {
                const bool b = Bit(arr, i, msb);
                set += b;
                allSet &= b;
                allClear &= !b;
            }
            while (setRun < count && Bit(arr, first + setRun, msb)) ++setRun;
            while (clearRun < count && !Bit(arr, first + clearRun, msb)) ++clearRun;
            // The backward run excludes bit first itself: it counts clear bits from first - 1 down
            // and stops at bit 0.
            uint64_t back = 0;
            while (back < first && !Bit(arr, first - 1 - back, msb)) ++back;

            ASSERT_EQ(f.CountSetBits(a, first, count), set);
            ASSERT_EQ(f.AreBitsSet(a, first, count), allSet);
            ASSERT_EQ(f.AreBitsClear(a, first, count), allClear);
            ASSERT_EQ(f.GetSetRunLength(a, first, count), setRun);
            ASSERT_EQ(f.GetClearRunLength(a, first, count), clearRun);
            ASSERT_EQ(f.TestBit(a, first), uint32_t(Bit(arr, first, msb)));
            ASSERT_EQ(backward(a, first), back);

            const bool doSet = rng() & 1;
            (doSet ? f.SetBits : f.ClearBits)(a, first, count);
            // The whole array is compared, not just the range, so a write that spills into
            // neighbouring bits of an edge byte is caught. arr still holds the contents from
            // before the change.
            for (uint64_t i = 0; i < nbits; ++i) {
                const bool want = (i >= first && i < first + count) ? doSet : Bit(arr, i, msb);
                ASSERT_EQ(bool(a[i >> 3] & BitMask(i, msb)), want) << i;
            }
        }
    }
}

TEST(BitFuncs, BackwardRunEdges) {
    std::vector<uint8_t> zeros(64, 0);
    EXPECT_EQ(VORN::GetClearRunLengthBackward(zeros.data(), 0), 0u);
    // With no set bit to stop it the run reaches bit 0, so the result equals the start position.
    // 300 and 511 are not multiples of 8, so the search begins inside a byte.
    EXPECT_EQ(VORN::GetClearRunLengthBackward(zeros.data(), 300), 300u);
    EXPECT_EQ(VORN::GetClearRunLengthBackwardMsb(zeros.data(), 511), 511u);
}

// Longest free run, by a model that treats bits past the count as used.
uint64_t ModelLongest(const std::vector<uint8_t>& a, uint64_t n, uint64_t* first) {
    uint64_t best = 0, bs = 0, run = 0, rs = 0;
    // The extra step at i == n counts as a used bit and closes a run that reaches the end.
    for (uint64_t i = 0; i <= n; ++i) {
        if (i < n && !Bit(a, i, false)) {
            if (!run) rs = i;
            ++run;
        } else {
            // Strictly greater, so the earlier of two equal runs is kept.
            if (run > best) {
                best = run;
                bs = rs;
            }
            run = 0;
        }
    }
    // Without a free bit *first is left as it was, the same rule the full array below checks with
    // 77.
    if (best) *first = bs;
    return best;
}

TEST(BitFuncs, LongestFreeRunAndRunStatistics) {
    // Two equal runs: the first wins.
    std::vector<uint8_t> a = {0xF0, 0xFF, 0xF0, 0xFF};
    uint64_t first = 99;
    EXPECT_EQ(VORN::FindLongestClearRun(a.data(), 32, &first), 4u);
    EXPECT_EQ(first, 0u);
    // 13 bits, padding clear: a run touching bit 12 ends at bit 13.
    std::vector<uint8_t> b = {0xFF, 0x03};
    // Bits 10, 11 and 12 are free. Counting the padding bits 13 to 15 as well would give 6.
    EXPECT_EQ(VORN::FindLongestClearRun(b.data(), 13, &first), 3u);
    EXPECT_EQ(first, 10u);
    // A run of clear padding bits never outranks a real run.
    std::vector<uint8_t> c = {0xFC, 0x1F};
    // Bits 0 and 1 are the only free ones below 13; the three clear padding bits would otherwise
    // win.
    EXPECT_EQ(VORN::FindLongestClearRun(c.data(), 13, &first), 2u);
    EXPECT_EQ(first, 0u);
    std::vector<uint8_t> full = {0xFF, 0xFF};
    first = 77;
    EXPECT_EQ(VORN::FindLongestClearRun(full.data(), 16, &first), 0u);
    EXPECT_EQ(first, 77u);

    std::mt19937_64 rng(5);
    for (int round = 0; round < 2000; ++round) {
        const size_t bytes = 1 + rng() % 40;
        std::vector<uint8_t> arr(bytes);
        // Two bytes in three are the AND of two random values, about a quarter of their bits set;
        // the rest are wholly clear or full, which makes longer runs.
        for (auto& v : arr) v = rng() % 3 ? uint8_t(rng() & rng()) : (rng() & 1 ? 0 : 0xFF);
        const uint64_t n = 1 + rng() % (bytes * 8);
        uint64_t want = 0, got = 0;
        const uint64_t len = ModelLongest(arr, n, &want);
        ASSERT_EQ(VORN::FindLongestClearRun(arr.data(), n, &got), len);
        if (len) {
            ASSERT_EQ(got, want);
        }

        VORN::FreeRunStats s;
        VORN::GetClearRunStats(arr.data(), n, &s);
        // All ones is the expected lastUsed when no bit is used.
        uint64_t runs = 0, used = 0, last = ~0ull;
        for (uint64_t i = 0; i < n; ++i) {
            if (Bit(arr, i, false)) {
                ++used;
                last = i;
            } else if (i == 0 || Bit(arr, i - 1, false)) {
                // A run is counted once, at its first clear bit: bit 0 or one that follows a used
                // bit.
                ++runs;
            }
        }
        ASSERT_EQ(s.runCount, runs);
        ASSERT_EQ(s.usedCount, used);
        ASSERT_EQ(s.lastUsed, last);
        ASSERT_EQ(s.longestLength, len);
        if (len) {
            ASSERT_EQ(s.longestStart, want);
        }
    }
}

TEST(BitFuncs, ThirtyTwoBitRunSearches) {
    std::vector<uint8_t> a(16, 0);
    uint32_t start = 0;
    EXPECT_EQ(VORN::FindSetRun32(a.data(), 100, 100, &start), 0u); // first at the end
    EXPECT_EQ(start, 100u);
    // On a miss FindSetRun32 puts the end into start, while FindSetRun below puts back the first
    // position it was given.
    EXPECT_EQ(VORN::FindSetRun32(a.data(), 100, 5, &start), 0u); // no set bit
    EXPECT_EQ(start, 100u);
    EXPECT_EQ(VORN::FindSetRun(a.data(), 100, 5, 10, &start), 0u);
    EXPECT_EQ(start, 5u);
    const std::vector<uint8_t> full(16, 0xFF);
    // The order here is first, then end; the run searches take the end before first.
    EXPECT_EQ(VORN::FindFirstClearBit32(full.data(), 3, 100), 100u); // none clear: the end
    EXPECT_EQ(VORN::FindFirstClearBit32(a.data(), 7, 7), 7u);

    std::mt19937_64 rng(9);
    for (int round = 0; round < 3000; ++round) {
        for (auto& v : a) v = rng() % 3 ? uint8_t(rng() | rng()) : (rng() & 1 ? 0 : 0xFF);
        const uint32_t end = 1 + uint32_t(rng() % 128);
        // first can be end or end + 1, so empty and reversed ranges are tried too.
        const uint32_t first = uint32_t(rng() % (end + 2));
        const uint32_t wanted = 1 + uint32_t(rng() % 40);
        // Model: the first run of each kind in [first, end).
        auto model = [&](bool kind, uint32_t cap, uint32_t* s) -> uint32_t {
            for (uint32_t p = first; p < end; ++p) {
                if (Bit(a, p, false) != kind) continue;
                *s = p;
                // The run found is the first one of its kind, even if shorter than cap; cap only
                // stops the count. With a cap of 10 and a first run of 3 bits the answer is 3.
                uint32_t n = 1;
                while (n < cap && p + n < end && Bit(a, p + n, false) == kind) ++n;
                return n;
            }
            return 0;
        };
        uint32_t ms = 0;
        // The answer if no bit is clear: end, or first when the range is empty.
        uint32_t firstClear = first < end ? end : first;
        for (uint32_t p = first; p < end; ++p)
            if (!Bit(a, p, false)) {
                firstClear = p;
                break;
            }
        ASSERT_EQ(VORN::FindFirstClearBit32(a.data(), first, end), firstClear);
        // A cap of ~0u is no limit, as the function has no wanted length.
        const uint32_t ml = model(true, ~0u, &ms);
        ASSERT_EQ(VORN::FindSetRun32(a.data(), end, first, &start), ml);
        ASSERT_EQ(start, ml ? ms : (first >= end ? first : end));
        for (bool kind : {true, false}) {
            const uint32_t l = model(kind, wanted, &ms);
            auto fn = kind ? &VORN::FindSetRun : &VORN::FindClearRun;
            ASSERT_EQ(fn(a.data(), end, first, wanted, &start), l);
            ASSERT_EQ(start, l ? ms : first);
        }
    }
}

} // namespace
