/*
 * Sets, clears, counts and searches runs of bits in byte-array bitmaps, where bit i lives in byte
 * i / 8. The templates hold the logic once and take the bit order within a byte as a parameter,
 * which the functions at the end bind to least or most significant bit first. Partial bytes at the
 * edges go through masks or single bit tests; whole bytes in between look the same in both orders.
 * Nothing is kept between calls, and ranges are not checked against the map, so callers must pass
 * ranges that lie inside it.
 */
#include <bit>
#include <cstring>
#include "diraduru/imbitmap.h"

namespace diraduru {

namespace {

// Bit order: least- or most-significant bit first within each byte.
template <bool Msb>
struct Order {
    // Bit 10 is in byte 1 at place 2, which gives 0x20 with the most significant bit first and
    // 0x04 otherwise.
    static uint8_t Bit(uint64_t i) { return Msb ? static_cast<uint8_t>(0x80u >> (i & 7)) : static_cast<uint8_t>(1u << (i & 7)); }
    // Bits a..b-1 (0 <= a < b <= 8) of one byte.
    static uint8_t Mask(uint32_t a, uint32_t b) {
        // For a = 2 and b = 5 this gives 0x1C, and the mirrored form below gives 0x38.
        const uint32_t lsb = ((1u << b) - 1) & ~((1u << a) - 1);
        if (!Msb) return static_cast<uint8_t>(lsb);
        return static_cast<uint8_t>(((1u << (8 - a)) - 1) & ~((1u << (8 - b)) - 1));
    }
    static bool Test(const uint8_t* map, uint64_t i) { return (map[i >> 3] & Bit(i)) != 0; }
};

// Works in three steps: a masked head, whole bytes, a masked tail. For first 5 and count 20 these
// are 3 bits of byte 0, bytes 1 and 2, and 1 bit of byte 3.
template <bool Msb>
void SetOrClear(uint8_t* map, uint64_t first, uint64_t count, bool set) {
    if (!map || !count) return;
    using O = Order<Msb>;
    // Runs at most once, since afterwards either first is on a byte boundary or count is 0.
    while (count && (first & 7)) {
        const uint32_t a = static_cast<uint32_t>(first & 7);
        // b stays below 8 when the range ends in the byte where it began: first 2 and count 3 give
        // bits 2 to 4.
        const uint32_t b = static_cast<uint32_t>(count < 8 - a ? a + count : 8);
        const uint8_t m = O::Mask(a, b);
        map[first >> 3] = set ? (map[first >> 3] | m) : (map[first >> 3] & ~m);
        count -= b - a;
        first += b - a;
    }
    if (count >= 8) {
        std::memset(map + (first >> 3), set ? 0xFF : 0, count >> 3);
        first += count & ~7ull;
        count &= 7;
    }
    if (count) {
        const uint8_t m = O::Mask(0, static_cast<uint32_t>(count));
        map[first >> 3] = set ? (map[first >> 3] | m) : (map[first >> 3] & ~m);
    }
}

// Length of the run of bits equal to `set` from first, at most maximum.
template <bool Msb>
uint64_t RunLength(const uint8_t* map, uint64_t first, uint64_t maximum, bool set) {
    if (!map) return 0;
    using O = Order<Msb>;
    uint64_t n = 0;
    while (n < maximum && ((first + n) & 7)) {
        if (O::Test(map, first + n) != set) return n;
        ++n;
    }
    // Here first + n is on a byte boundary or n has reached maximum, so the whole-byte steps below
    // need no masks.
    const uint8_t full = set ? 0xFF : 0;
    // Whole bytes until the address is 8-aligned, then 64-bit words, then bytes.
    while (maximum - n >= 8 && (reinterpret_cast<uintptr_t>(map + ((first + n) >> 3)) & 7)) {
        // The differing byte also fails the test after this loop, so control falls to the bit loop
        // at the end, which finds the exact place.
        if (map[(first + n) >> 3] != full) break;
        n += 8;
    }
    if (maximum - n >= 8 && map[(first + n) >> 3] == full) {
        // The pattern is all ones or all zeros, so the machine's byte order does not affect the
        // comparison.
        const uint64_t word = set ? ~0ull : 0;
        while (maximum - n >= 64) {
            uint64_t w;
            std::memcpy(&w, map + ((first + n) >> 3), 8);
            if (w != word) break;
            n += 64;
        }
        while (maximum - n >= 8 && map[(first + n) >> 3] == full) n += 8;
    }
    while (n < maximum && O::Test(map, first + n) == set) ++n;
    return n;
}

template <bool Msb>
uint64_t CountSet(const uint8_t* map, uint64_t first, uint64_t count) {
    if (!map) return 0;
    using O = Order<Msb>;
    uint64_t n = 0;
    while (count && (first & 7)) {
        n += O::Test(map, first) ? 1 : 0;
        ++first;
        --count;
    }
    // The number of ones in a whole byte does not depend on the bit order.
    for (; count >= 8; count -= 8, first += 8) n += static_cast<uint64_t>(std::popcount(map[first >> 3]));
    for (; count; --count, ++first) n += O::Test(map, first) ? 1 : 0;
    return n;
}

// Counts the clear bits just below position, which is itself left out. With bits 7 to 9 clear and
// bit 6 set, position 10 gives 3. It stops at bit 0 at the latest.
template <bool Msb>
uint64_t ClearRunBackward(const uint8_t* map, uint64_t position) {
    if (!map) return 0;
    uint64_t n = 0;
    while (n < position && !Order<Msb>::Test(map, position - n - 1)) ++n;
    return n;
}

// Skips a set run, then measures the clear run after it, until one is long enough. A run must lie
// wholly below limit to count. After the skip pos is at a clear bit, so each further pass moves
// ahead.
template <bool Msb>
uint64_t FindIn(const uint8_t* map, uint64_t from, uint64_t limit, uint64_t length) {
    uint64_t pos = from;
    while (pos < limit) {
        pos += RunLength<Msb>(map, pos, limit - pos, true);
        if (pos >= limit) break;
        const uint64_t run = RunLength<Msb>(map, pos, limit - pos, false);
        if (run >= length) return pos;
        pos += run;
    }
    return IM_BITMAP_NONE;
}

template <bool Msb>
uint64_t FindClearRun(const uint8_t* map, uint64_t size, uint64_t start, uint64_t length, uint32_t noWrap) {
    if (!map || start >= size) return IM_BITMAP_NONE;
    // A length of 0 is met at once, whatever the bit at start is.
    if (!length) return start;
    uint64_t at = FindIn<Msb>(map, start, size, length);
    // Only the value 1 turns the second pass off; other non-zero values still wrap.
    if (at != IM_BITMAP_NONE || start == 0 || noWrap == 1) return at;
    // For lengths of two or more the second pass reaches beyond start, because a run may begin
    // before it and end after it. Start 100 and length 20 give 12 + 2 + 2 = 16 bytes, so the limit
    // is bit 128.
    const uint64_t bytes = length < 2 ? start / 8 : start / 8 + (length - 2) / 8 + 2;
    // The limit is capped at size, and comparing in bytes first avoids multiplying a huge byte
    // count by 8.
    const uint64_t limit = bytes >= size / 8 + 1 ? size : (bytes * 8 < size ? bytes * 8 : size);
    return FindIn<Msb>(map, 0, limit, length);
}

} // namespace

void ImBitmapSetRange(uint8_t* map, uint64_t first, uint64_t count) { SetOrClear<false>(map, first, count, true); }
void ImBitmapClearRange(uint8_t* map, uint64_t first, uint64_t count) { SetOrClear<false>(map, first, count, false); }
// The run is measured up to count, so equality means no set bit was met. An empty range is clear,
// even with a null map.
bool ImBitmapIsRangeClear(const uint8_t* map, uint64_t first, uint64_t count) {
    return RunLength<false>(map, first, count, false) == count;
}
uint64_t ImBitmapSetRunLength(const uint8_t* map, uint64_t first, uint64_t maximum) {
    return RunLength<false>(map, first, maximum, true);
}
uint64_t ImBitmapClearRunLength(const uint8_t* map, uint64_t first, uint64_t maximum) {
    return RunLength<false>(map, first, maximum, false);
}
uint64_t ImBitmapClearRunBackward(const uint8_t* map, uint64_t position) { return ClearRunBackward<false>(map, position); }
uint64_t ImBitmapCountSet(const uint8_t* map, uint64_t first, uint64_t count) { return CountSet<false>(map, first, count); }
uint64_t ImBitmapFindClearRun(uint8_t* map, uint64_t size, uint64_t start, uint64_t length, uint32_t noWrap) {
    return FindClearRun<false>(map, size, start, length, noWrap);
}

void ImBitmapMsbSetRange(uint8_t* map, uint64_t first, uint64_t count) { SetOrClear<true>(map, first, count, true); }
void ImBitmapMsbClearRange(uint8_t* map, uint64_t first, uint64_t count) { SetOrClear<true>(map, first, count, false); }
bool ImBitmapMsbIsRangeClear(const uint8_t* map, uint64_t first, uint64_t count) {
    return RunLength<true>(map, first, count, false) == count;
}
// Tests bit by bit. A null map counts as clear for any length here, while ImBitmapMsbIsRangeClear
// accepts it only for an empty range.
bool ImBitmapMsbIsRangeClearSlow(const uint8_t* map, uint64_t first, uint64_t count) {
    if (!map) return true;
    for (uint64_t i = 0; i < count; ++i)
        if (Order<true>::Test(map, first + i)) return false;
    return true;
}
bool ImBitmapMsbIsRangeSetSlow(const uint8_t* map, uint64_t first, uint64_t count) {
    if (!map) return count == 0;
    for (uint64_t i = 0; i < count; ++i)
        if (!Order<true>::Test(map, first + i)) return false;
    return true;
}
uint64_t ImBitmapMsbSetRunLength(const uint8_t* map, uint64_t first, uint64_t maximum) {
    return RunLength<true>(map, first, maximum, true);
}
uint64_t ImBitmapMsbClearRunLength(const uint8_t* map, uint64_t first, uint64_t maximum) {
    return RunLength<true>(map, first, maximum, false);
}
uint64_t ImBitmapMsbClearRunBackward(const uint8_t* map, uint64_t position) { return ClearRunBackward<true>(map, position); }
uint64_t ImBitmapMsbCountSet(const uint8_t* map, uint64_t first, uint64_t count) { return CountSet<true>(map, first, count); }
uint64_t ImBitmapMsbFindClearRun(uint8_t* map, uint64_t size, uint64_t start, uint64_t length, uint32_t noWrap) {
    return FindClearRun<true>(map, size, start, length, noWrap);
}

} // namespace diraduru
