// Bit helpers in both bit orders. Per-byte decisions are table lookups;
// whole bytes are filled at once and aligned 64-bit words tested at once.
#include "api/byteorder.h"
#include "fslib/bitfuncs.h"

#include <cstring>

namespace VORN {
namespace {

// Sets, clears, tests, counts and measures runs of bits in a byte array addressed by bit index.
// One set of templates serves both bit orders, and the public functions are thin instantiations of
// them. A range is split into a partial head byte, whole bytes and a partial tail byte; tables
// built at compile time supply the masks and counts for the partial bytes. The longest-run search,
// the statistics and the 32-bit searches further down work in least-significant-bit-first order
// only, and BitmapFuncs offers one order or the other through function pointers.
struct ByteTables {
    uint8_t lowMask[9];       // n lowest bits
    uint8_t highMask[9];      // n highest bits
    uint8_t shl[9];           // 0xFF << n
    uint8_t shr[9];           // 0xFF >> n
    uint8_t trailingOnes[256];
    uint8_t trailingZeros[256]; // 8 for 0
    uint8_t leadingZeros[256];  // 8 for 0
    uint8_t leadingOnes[256];
    uint8_t popCount[256];
    uint8_t longestZeroRun[256]; // 8 for 0
};

// Being constexpr, this lets kT exist before any static initialiser runs. The mask arrays have
// nine entries because n runs from 0 to 8 inclusive, so an empty and a full mask both come from a
// plain lookup.
constexpr ByteTables MakeTables() {
    ByteTables t{};
    for (unsigned n = 0; n <= 8; ++n) {
        t.lowMask[n] = uint8_t((1u << n) - 1);
        // The shift is done in unsigned int and the cast drops the excess: n = 3 gives 0xFF << 5 =
        // 0x1FE0, stored as 0xE0, and n = 0 gives 0xFF00, stored as 0.
        t.highMask[n] = uint8_t(0xFFu << (8 - n));
        t.shl[n] = uint8_t(0xFFu << n);
        t.shr[n] = uint8_t(0xFFu >> n);
    }
    for (unsigned v = 0; v < 256; ++v) {
        unsigned n = 0;
        while (n < 8 && (v >> n & 1)) ++n;
        t.trailingOnes[v] = uint8_t(n);
        n = 0;
        while (n < 8 && !(v >> n & 1)) ++n;
        t.trailingZeros[v] = uint8_t(n);
        n = 0;
        while (n < 8 && !(v << n & 0x80)) ++n;
        t.leadingZeros[v] = uint8_t(n);
        n = 0;
        while (n < 8 && (v << n & 0x80)) ++n;
        t.leadingOnes[v] = uint8_t(n);
        n = 0;
        for (unsigned b = 0; b < 8; ++b) n += v >> b & 1;
        t.popCount[v] = uint8_t(n);
        unsigned best = 0, cur = 0;
        for (unsigned b = 0; b < 8; ++b) {
            // cur restarts at every one bit, so best ends as the longest stretch of zeros anywhere
            // in the byte: 0x81 gives 6, 0xFF gives 0.
            cur = (v >> b & 1) ? 0 : cur + 1;
            if (cur > best) best = cur;
        }
        t.longestZeroRun[v] = uint8_t(best);
    }
    return t;
}

constexpr ByteTables kT = MakeTables();

inline bool Aligned8(const uint8_t* p) { return (reinterpret_cast<uintptr_t>(p) & 7) == 0; }

// Mask of the bits [a, b) of one byte (0 <= a < b <= 8) in the bit order.
template <bool Msb>
inline uint8_t RangeMask(unsigned a, unsigned b) {
    // For a = 2, b = 5 the least-significant-first mask is 0xFC & 0x1F = 0x1C, and the
    // most-significant-first mask is 0x3F & 0xF8 = 0x38.
    return Msb ? uint8_t(kT.shr[a] & kT.highMask[b]) : uint8_t(kT.shl[a] & kT.lowMask[b]);
}

// The partial bytes at either end are read, merged and written back, so neighbouring bits outside
// the range keep their values.
template <bool Msb, bool Set>
void FillRange(uint8_t* p, uint64_t first, uint64_t count) {
    if (!count) return;
    uint64_t idx = first >> 3;
    const unsigned a = unsigned(first & 7);
    if (a) {
        // A range that starts and ends inside one byte stops at a + count, otherwise the head runs
        // to the byte's end. With first = 5 and count = 10 the head covers bits 5 to 7, leaving 7
        // bits for the tail of the next byte.
        const unsigned b = count < 8 - a ? unsigned(a + count) : 8;
        const uint8_t m = RangeMask<Msb>(a, b);
        p[idx] = Set ? uint8_t(p[idx] | m) : uint8_t(p[idx] & ~m);
        if (a + count <= 8) return;
        count -= 8 - a;
        ++idx;
    }
    const uint64_t whole = count >> 3;
    std::memset(p + idx, Set ? 0xFF : 0x00, whole);
    idx += whole;
    const unsigned r = unsigned(count & 7);
    if (r) {
        const uint8_t m = RangeMask<Msb>(0, r);
        p[idx] = Set ? uint8_t(p[idx] | m) : uint8_t(p[idx] & ~m);
    }
}

// True when every bit of the range is set (Set) or clear.
template <bool Msb, bool Set>
bool TestRange(const uint8_t* p, uint64_t first, uint64_t count) {
    if (!count) return true;
    uint64_t idx = first >> 3;
    const unsigned a = unsigned(first & 7);
    auto ok = [](uint8_t v, uint8_t m) { return Set ? (v & m) == m : (v & m) == 0; };
    if (a) {
        const unsigned b = count < 8 - a ? unsigned(a + count) : 8;
        if (!ok(p[idx], RangeMask<Msb>(a, b))) return false;
        if (a + count <= 8) return true;
        count -= 8 - a;
        ++idx;
    }
    const uint8_t* q = p + idx;
    uint64_t n = count >> 3;
    // Single bytes are stepped over until q is aligned for the word loop, or until the whole bytes
    // run out in a short range.
    while (n && !Aligned8(q)) {
        if (*q != (Set ? 0xFF : 0x00)) return false;
        ++q;
        --n;
    }
    // All ones or all zeros look the same in either bit order, so the word comparison needs no Msb
    // case.
    for (; n >= 8; n -= 8, q += 8)
        if (api::GetLe64(q) != (Set ? ~0ull : 0ull)) return false;
    for (; n; --n, ++q)
        if (*q != (Set ? 0xFF : 0x00)) return false;
    const unsigned r = unsigned(count & 7);
    // The tail byte is read only when r is not zero; a range that ends on a byte boundary never
    // touches the byte after it.
    return !r || ok(*q, RangeMask<Msb>(0, r));
}

// Consecutive bits of the kind (set when Set) from first, at most limit.
template <bool Msb, bool Set>
uint64_t RunLength(const uint8_t* p, uint64_t first, uint64_t limit) {
    if (!limit) return 0;
    uint64_t idx = first >> 3;
    const unsigned a = unsigned(first & 7);
    // v has a one for every bit of the wanted kind.
    auto kind = [](uint8_t v) { return Set ? v : uint8_t(~v); };
    auto ones = [](uint8_t v) { return Msb ? kT.leadingOnes[v] : kT.trailingOnes[v]; };
    uint64_t n = 0;
    if (a) {
        const uint8_t v = kind(p[idx]);
        // The shift brings bit a to the place where counting starts and fills the far end with
        // zeros, so t cannot exceed 8 - a. With a = 3 and a least-significant-first byte 0xF8, v
        // >> 3 is 0x1F and t is 5: the run reaches the byte's end and goes on.
        const unsigned t = ones(Msb ? uint8_t(v << a) : uint8_t(v >> a));
        if (t < 8 - a) return t < limit ? t : limit;
        n = 8 - a;
        if (n >= limit) return limit;
        ++idx;
    }
    const uint8_t* q = p + idx;
    const uint64_t full = Set ? ~0ull : 0ull;
    while (n < limit) {
        // A word is read only when 64 bits of the limit remain, which keeps the read inside the
        // range. A word that is not full falls through to the byte steps, which find where the run
        // ends.
        if (Aligned8(q) && limit - n >= 64 && api::GetLe64(q) == full) {
            n += 64;
            q += 8;
            continue;
        }
        const uint8_t v = kind(*q);
        if (v == 0xFF) {
            // The last byte may hold bits beyond the limit, so n can overshoot here by up to 7;
            // the return clamps it.
            n += 8;
            ++q;
            continue;
        }
        n += ones(v);
        break;
    }
    return n < limit ? n : limit;
}

template <bool Msb>
uint64_t CountRange(const uint8_t* p, uint64_t first, uint64_t count) {
    if (!count) return 0;
    uint64_t idx = first >> 3;
    const unsigned a = unsigned(first & 7);
    uint64_t sum = 0;
    if (a) {
        const unsigned b = count < 8 - a ? unsigned(a + count) : 8;
        sum += kT.popCount[p[idx] & RangeMask<Msb>(a, b)];
        if (a + count <= 8) return sum;
        count -= 8 - a;
        ++idx;
    }
    const uint8_t* q = p + idx;
    uint64_t n = count >> 3;
    while (n && !Aligned8(q)) {
        sum += kT.popCount[*q++];
        --n;
    }
    for (; n >= 8; n -= 8, q += 8) {
        // The number of ones in a word does not depend on bit order, so only the partial bytes
        // need a mask for Msb.
        const uint64_t w = api::GetLe64(q);
        if (w == ~0ull) sum += 64;
        else if (w) sum += uint64_t(__builtin_popcountll(w));
    }
    for (; n; --n) sum += kT.popCount[*q++];
    const unsigned r = unsigned(count & 7);
    if (r) sum += kT.popCount[*q & RangeMask<Msb>(0, r)];
    return sum;
}

template <bool Msb>
uint64_t ClearRunBackward(const uint8_t* p, uint64_t pos) {
    if (!pos) return 0;
    uint64_t idx = pos >> 3;
    const unsigned a = unsigned(pos & 7);
    uint64_t n = 0;
    if (a) {
        const uint8_t v = p[idx] & RangeMask<Msb>(0, a);
        // The nearest used bit is the one with the highest index in v. Least-significant first,
        // pos = 6 and v = 0x04 give 5 leading zeros, nearest = 2 and a result of 6 - 1 - 2 = 3,
        // for bits 3, 4 and 5.
        if (v) {
            // Distance from pos down to the nearest set bit below it.
            const unsigned nearest = Msb ? 7u - kT.trailingZeros[v] : 7u - kT.leadingZeros[v];
            return a - 1 - nearest;
        }
        n = a;
    }
    // idx is now the number of whole bytes below the position.
    while (idx) {
        // idx is not zero here, so a multiple of 8 is at least 8 and the read cannot begin before
        // p. The word boundary is counted from p, not from the address as in Aligned8.
        if ((idx & 7) == 0 && api::GetLe64(p + idx - 8) == 0) {
            n += 64;
            idx -= 8;
            continue;
        }
        const uint8_t v = p[idx - 1];
        if (!v) {
            n += 8;
            --idx;
            continue;
        }
        // Walking down enters a byte at its highest index, which is the top bit in
        // least-significant-first order and the bottom bit in the other, hence the swapped tables.
        return n + (Msb ? kT.trailingZeros[v] : kT.leadingZeros[v]);
    }
    return n;
}

template <bool Msb>
uint32_t TestOne(const uint8_t* p, uint64_t i) {
    // Most-significant first, index 0 is bit 7 of the byte (0x80) and index 7 is bit 0.
    const unsigned s = Msb ? 7u - unsigned(i & 7) : unsigned(i & 7);
    return (p[i >> 3] >> s) & 1u;
}

} // namespace

// The first template argument picks the bit order, false for least significant first; the second,
// where there is one, picks set or clear bits.
void SetBits(uint8_t* b, uint64_t f, uint64_t c) { FillRange<false, true>(b, f, c); }
void ClearBits(uint8_t* b, uint64_t f, uint64_t c) { FillRange<false, false>(b, f, c); }
bool AreBitsClear(const uint8_t* b, uint64_t f, uint64_t c) { return TestRange<false, false>(b, f, c); }
bool AreBitsSet(const uint8_t* b, uint64_t f, uint64_t c) { return TestRange<false, true>(b, f, c); }
uint64_t GetSetRunLength(const uint8_t* b, uint64_t f, uint64_t l) { return RunLength<false, true>(b, f, l); }
uint64_t GetClearRunLength(const uint8_t* b, uint64_t f, uint64_t l) { return RunLength<false, false>(b, f, l); }
uint64_t GetClearRunLengthBackward(const uint8_t* b, uint64_t p) { return ClearRunBackward<false>(b, p); }
uint64_t CountSetBits(const uint8_t* b, uint64_t f, uint64_t c) { return CountRange<false>(b, f, c); }
uint32_t TestBit(const uint8_t* b, uint64_t i) { return TestOne<false>(b, i); }

void SetBitsMsb(uint8_t* b, uint64_t f, uint64_t c) { FillRange<true, true>(b, f, c); }
void ClearBitsMsb(uint8_t* b, uint64_t f, uint64_t c) { FillRange<true, false>(b, f, c); }
bool AreBitsClearMsb(const uint8_t* b, uint64_t f, uint64_t c) { return TestRange<true, false>(b, f, c); }
bool AreBitsSetMsb(const uint8_t* b, uint64_t f, uint64_t c) { return TestRange<true, true>(b, f, c); }
uint64_t GetSetRunLengthMsb(const uint8_t* b, uint64_t f, uint64_t l) { return RunLength<true, true>(b, f, l); }
uint64_t GetClearRunLengthMsb(const uint8_t* b, uint64_t f, uint64_t l) { return RunLength<true, false>(b, f, l); }
uint64_t GetClearRunLengthBackwardMsb(const uint8_t* b, uint64_t p) { return ClearRunBackward<true>(b, p); }
uint64_t CountSetBitsMsb(const uint8_t* b, uint64_t f, uint64_t c) { return CountRange<true>(b, f, c); }
uint32_t TestBitMsb(const uint8_t* b, uint64_t i) { return TestOne<true>(b, i); }

// Runs that cross bytes are carried in runStart and runLen, while runs enclosed in one byte come
// from the table. Comparisons are strict, so the earliest of equally long runs wins. When nothing
// is clear the result is 0 and *first is left unwritten.
uint64_t FindLongestClearRun(const uint8_t* bits, uint64_t bitCount, uint64_t* first) {
    if (!bitCount) return 0;
    const uint64_t nbytes = (bitCount + 7) / 8;
    const unsigned pad = unsigned(bitCount & 7);
    uint64_t bestStart = 0, bestLen = 0;
    uint64_t runStart = 0, runLen = 0;
    auto close = [&]() {
        if (runLen > bestLen) {
            bestStart = runStart;
            bestLen = runLen;
        }
        runLen = 0;
    };
    for (uint64_t i = 0; i < nbytes; ++i) {
        uint8_t v = bits[i];
        // Bits past the end are taken as used, so that they neither lengthen
        // nor outrank a real run.
        if (i + 1 == nbytes && pad) v |= uint8_t(~kT.lowMask[pad]);
        if (!v) {
            if (!runLen) runStart = i * 8;
            runLen += 8;
            continue;
        }
        // v is not zero here, so the low zeros end the carried run, or form a short one of their
        // own, before the byte's other runs are considered.
        const unsigned tz = kT.trailingZeros[v];
        if (tz) {
            if (!runLen) runStart = i * 8;
            runLen += tz;
        }
        close();
        const unsigned lz = kT.leadingZeros[v];
        // Filling the low and high zeros with ones leaves only runs closed on both sides. For v =
        // 0x24, tz and lz are both 2 and inner is 0xE7, whose longest run is the 2 zeros at bits 3
        // and 4.
        const uint8_t inner = uint8_t(v | kT.lowMask[tz] | kT.highMask[lz]);
        const unsigned r = kT.longestZeroRun[inner];
        if (r > bestLen) {
            // r is at least 1 and such a run is known to exist in inner, so the search for its
            // first position ends within the byte.
            const unsigned m = kT.lowMask[r];
            unsigned s = 0;
            while ((inner & (m << s)) != 0) ++s;
            bestStart = i * 8 + s;
            bestLen = r;
        }
        // The high zeros open a new carried run that the next byte may extend. When lz is 0,
        // runLen is 0 too and the start is set afresh later.
        runStart = i * 8 + 8 - lz;
        runLen = lz;
    }
    close();
    if (!bestLen || bestStart >= bitCount) return 0;
    *first = bestStart;
    return bestLen < bitCount - bestStart ? bestLen : bitCount - bestStart;
}

// Walks the map as alternating clear and set runs. For 8 bits holding 0x0C it finds clear runs of
// 2 and 4, so runCount is 2, longestStart 4, usedCount 2 and lastUsed 3.
void GetClearRunStats(const uint8_t* bits, uint64_t bitCount, FreeRunStats* s) {
    *s = FreeRunStats{0, 0, 0, 0, ~0ull};
    uint64_t pos = 0;
    while (pos < bitCount) {
        const uint64_t f = GetClearRunLength(bits, pos, bitCount - pos);
        if (f) {
            ++s->runCount;
            if (f > s->longestLength) {
                s->longestLength = f;
                s->longestStart = pos;
            }
            pos += f;
            if (pos >= bitCount) break;
        }
        // The clear run stopped before bitCount, so pos is on a set bit and u is at least 1. That
        // keeps the loop moving and pos - 1 from wrapping.
        const uint64_t u = GetSetRunLength(bits, pos, bitCount - pos);
        s->usedCount += u;
        pos += u;
        s->lastUsed = pos - 1;
    }
}

// Finds the first set run at or after first and returns its length, cut at end. Without one it
// returns 0 and *start is end, or first when the range is empty.
uint32_t FindSetRun32(const uint8_t* bits, uint32_t end, uint32_t first, uint32_t* start) {
    if (first >= end) {
        *start = first;
        return 0;
    }
    // Whole words are read only before the word that holds the last bit.
    const uint32_t lastWord = (end - 1) >> 5;
    uint32_t pos = first;
    bool found = false;
    while ((pos >> 5) < lastWord) {
        // Shifting by pos & 31 drops the bits below pos, so the count of trailing zeros is the
        // distance to the next set bit.
        const uint32_t w = api::GetLe32(bits + ((pos >> 5) << 2)) >> (pos & 31);
        if (w) {
            pos += uint32_t(__builtin_ctz(w));
            found = true;
            break;
        }
        // Nothing was left in this word, so pos moves to the first bit of the next one.
        pos = ((pos >> 5) + 1) << 5;
    }
    if (!found) {
        while (pos < end && !TestBit(bits, pos)) ++pos;
        if (pos >= end) {
            *start = end;
            return 0;
        }
    }
    const uint32_t s = pos;
    bool ended = false;
    while ((pos >> 5) < lastWord) {
        // The complement is taken before the shift, so the vacated high bits are zeros and do not
        // look like the end of the run. A run that fills the rest of the word gives w = 0 and
        // continues in the next.
        const uint32_t w = ~api::GetLe32(bits + ((pos >> 5) << 2)) >> (pos & 31);
        if (w) {
            pos += uint32_t(__builtin_ctz(w));
            ended = true;
            break;
        }
        pos = ((pos >> 5) + 1) << 5;
    }
    // The run reached the last word without ending, so the remaining bits are tested singly up to
    // end.
    if (!ended)
        while (pos < end && TestBit(bits, pos)) ++pos;
    *start = s;
    return pos - s;
}

namespace {
// Returns the first run of the kind even when it is shorter than wanted, which only caps the
// count. With bits 3 and 4 clear, bit 5 set and wanted = 4, a search for clear bits from 3 gives
// 2. A wanted of 0 still gives 1 on a match.
uint32_t FindRunOfKind(const uint8_t* bits, uint32_t end, uint32_t first, uint32_t wanted, uint32_t* start,
                       uint32_t kind) {
    for (uint32_t pos = first; pos < end; ++pos) {
        if (TestBit(bits, pos) != kind) continue;
        *start = pos;
        uint32_t len = 1;
        while (len < wanted && pos + len < end && TestBit(bits, pos + len) == kind) ++len;
        return len;
    }
    *start = first;
    return 0;
}
} // namespace

uint32_t FindSetRun(const uint8_t* bits, uint32_t end, uint32_t first, uint32_t wanted, uint32_t* start) {
    return FindRunOfKind(bits, end, first, wanted, start, 1);
}

uint32_t FindClearRun(const uint8_t* bits, uint32_t end, uint32_t first, uint32_t wanted, uint32_t* start) {
    return FindRunOfKind(bits, end, first, wanted, start, 0);
}

// Skips the set run at start, so the result is end when every bit in the range is set.
uint32_t FindFirstClearBit32(const uint8_t* bits, uint32_t start, uint32_t end) {
    if (start >= end) return start;
    return start + static_cast<uint32_t>(GetSetRunLength(bits, start, end - start));
}

// Both branches assign the same eight pointers, so a repeated call with the other order leaves
// none of the old ones behind.
void BitmapFuncs::Init(bool msbFirst) {
    if (msbFirst) {
        CountSetBits = &CountSetBitsMsb;
        GetSetRunLength = &GetSetRunLengthMsb;
        GetClearRunLength = &GetClearRunLengthMsb;
        TestBit = &TestBitMsb;
        SetBits = &SetBitsMsb;
        ClearBits = &ClearBitsMsb;
        AreBitsClear = &AreBitsClearMsb;
        AreBitsSet = &AreBitsSetMsb;
    } else {
        // The members hide the free functions of the same name inside this method, hence the
        // VORN:: qualifier; the Msb names have no such clash.
        CountSetBits = &VORN::CountSetBits;
        GetSetRunLength = &VORN::GetSetRunLength;
        GetClearRunLength = &VORN::GetClearRunLength;
        TestBit = &VORN::TestBit;
        SetBits = &VORN::SetBits;
        ClearBits = &VORN::ClearBits;
        AreBitsClear = &VORN::AreBitsClear;
        AreBitsSet = &VORN::AreBitsSet;
    }
}

} // namespace VORN
