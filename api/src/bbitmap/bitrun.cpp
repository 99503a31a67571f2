/*
 * Counts, tests, fills and searches runs of bits in a byte array, for bitmaps whose bit 0 is
 * either the lowest or the highest bit of byte 0. Order maps positions in bit order to masks and
 * table look-ups, and Impl builds each algorithm once on top of it, so both orders share the same
 * loops. The exported functions are thin wrappers over the two instances, and InitFuncs puts one
 * set of them behind function pointers. Nothing is kept between calls, but a search may briefly
 * change the last byte of the caller's bitmap.
 */
#include "api/bitrun.h"
#include "api/byteorder.h"
#include <cstring>

namespace api {
namespace {

// Per-byte tables; every per-byte decision below is one look-up.
struct Tables {
    // Example for 0x17 (0001 0111): trailOnes 3, trailZeros 0, pop 4, leadZeros 3, leadOnes 0,
    // longestZeros 3. A uniform byte gives 8 in the matching tables, which lets a run continue
    // into the next byte.
    uint8_t trailOnes[256]{};
    uint8_t trailZeros[256]{};
    uint8_t pop[256]{};
    uint8_t leadZeros[256]{};  // counted from bit 7
    uint8_t leadOnes[256]{};
    uint8_t longestZeros[256]{};

    // Being constexpr, it fills kT at compile time, so no initialisation order has to be
    // respected.
    constexpr Tables() {
        for (unsigned v = 0; v < 256; ++v) {
            unsigned n = 0;
            while (n < 8 && (v >> n) & 1) ++n;
            trailOnes[v] = uint8_t(n);
            n = 0;
            while (n < 8 && !((v >> n) & 1)) ++n;
            trailZeros[v] = uint8_t(n);
            n = 0;
            while (n < 8 && !((v << n) & 0x80)) ++n;
            leadZeros[v] = uint8_t(n);
            n = 0;
            while (n < 8 && ((v << n) & 0x80)) ++n;
            leadOnes[v] = uint8_t(n);
            unsigned p = 0, best = 0, cur = 0;
            for (unsigned b = 0; b < 8; ++b) {
                // best is raised while the run grows, so a run that reaches bit 7 needs no closing
                // step.
                if ((v >> b) & 1) {
                    ++p;
                    cur = 0;
                } else if (++cur > best) {
                    best = cur;
                }
            }
            pop[v] = uint8_t(p);
            longestZeros[v] = uint8_t(best);
        }
    }
};

constexpr Tables kT{};

// Tests the address, not the bit index: the forward loops go byte by byte until the pointer itself
// is on an 8-byte boundary.
inline bool Aligned8(const uint8_t* p) { return (reinterpret_cast<uintptr_t>(p) & 7) == 0; }

// What depends on the bit order. "Low" is the start of a byte in bit order (bit i % 8 = 0),
// "high" its end.
template <bool Msb>
struct Order {
    // Bits [from, to) of a byte, 0 <= from < to <= 8.
    static uint8_t Mask(unsigned from, unsigned to) {
        // Bits 2 to 4 (from 2, to 5) give 0x3F & 0xF8 = 0x38 here and 0xFC & 0x1F = 0x1C in the
        // other order.
        if (Msb) return uint8_t((0xFFu >> from) & (0xFFu << (8 - to)));
        return uint8_t((0xFFu << from) & (0xFFu >> (8 - to)));
    }
    // Moves bit `off` of the byte to its first position; vacated bits are clear.
    static uint8_t Shift(uint8_t v, unsigned off) {
        return Msb ? uint8_t(v << off) : uint8_t(v >> off);
    }
    static unsigned LowOnes(uint8_t v) { return Msb ? kT.leadOnes[v] : kT.trailOnes[v]; }
    static unsigned LowZeros(uint8_t v) { return Msb ? kT.leadZeros[v] : kT.trailZeros[v]; }
    static unsigned HighZeros(uint8_t v) { return Msb ? kT.trailZeros[v] : kT.leadZeros[v]; }
    // Position of the last set bit of a non-zero byte.
    static unsigned LastSet(uint8_t v) { return 7 - (Msb ? kT.trailZeros[v] : kT.leadZeros[v]); }
};

template <bool Msb>
struct Impl {
    using O = Order<Msb>;

    // Each pass takes a partial byte, an aligned 64-bit word or a whole byte. For first 6 and
    // count 5 it masks bits 6 and 7 of byte 0, then bits 0 to 2 of byte 1.
    static uint64_t CountSet(const uint8_t* b, uint64_t first, uint64_t count) {
        uint64_t pos = first, end = first + count, n = 0;
        while (pos < end) {
            const uint64_t bi = pos >> 3, rem = end - pos;
            const unsigned off = pos & 7;
            if (off || rem < 8) {
                const unsigned to = rem < 8u - off ? unsigned(off + rem) : 8u;
                n += kT.pop[b[bi] & O::Mask(off, to)];
                pos += to - off;
            } else if (rem >= 64 && Aligned8(b + bi)) {
                const uint64_t w = api::GetLe64(b + bi);
                // Full and empty words are settled without the table; both values read the same in
                // either bit order.
                if (w == ~0ull) {
                    n += 64;
                } else if (w) {
                    for (unsigned j = 0; j < 8; ++j) n += kT.pop[b[bi + j]];
                }
                pos += 64;
            } else {
                n += kT.pop[b[bi]];
                pos += 8;
            }
        }
        return n;
    }

    // Bits of one kind from first, at most limit.
    static uint64_t RunLength(const uint8_t* b, uint64_t first, uint64_t limit, bool set) {
        const uint8_t full = set ? 0xFF : 0x00;
        uint64_t pos = first, end = first + limit, n = 0;
        while (pos < end) {
            const uint64_t bi = pos >> 3, rem = end - pos;
            const unsigned off = pos & 7;
            if (off || rem < 8) {
                // Bits of this byte that belong to the range. The look-up may report more, because
                // Shift brings in clear bits and the byte may go on past the limit: a zero byte at
                // offset 5 answers 8 although only 3 bits are left.
                const unsigned avail = rem < 8u - off ? unsigned(rem) : 8u - off;
                const uint8_t v = O::Shift(b[bi], off);
                const unsigned r = set ? O::LowOnes(v) : O::LowZeros(v);
                if (r < avail) return n + r;
                n += avail;
                pos += avail;
            } else if (rem >= 64 && Aligned8(b + bi)) {
                if (api::GetLe64(b + bi) != (set ? ~0ull : 0ull)) {
                    // Needs no bound: the word is not uniform, so one of its eight bytes differs
                    // from full and returns.
                    for (unsigned j = 0;; ++j) {
                        const uint8_t c = b[bi + j];
                        if (c != full) return n + 8 * j + (set ? O::LowOnes(c) : O::LowZeros(c));
                    }
                }
                n += 64;
                pos += 64;
            } else {
                const uint8_t c = b[bi];
                if (c != full) return n + (set ? O::LowOnes(c) : O::LowZeros(c));
                n += 8;
                pos += 8;
            }
        }
        return n;
    }

    // An empty range answers true for either kind.
    static bool AllOf(const uint8_t* b, uint64_t first, uint64_t count, bool set) {
        uint64_t pos = first, end = first + count;
        while (pos < end) {
            const uint64_t bi = pos >> 3, rem = end - pos;
            const unsigned off = pos & 7;
            if (off || rem < 8) {
                const unsigned to = rem < 8u - off ? unsigned(off + rem) : 8u;
                const uint8_t m = O::Mask(off, to);
                if ((b[bi] & m) != (set ? m : 0)) return false;
                pos += to - off;
            } else if (rem >= 64 && Aligned8(b + bi)) {
                if (api::GetLe64(b + bi) != (set ? ~0ull : 0ull)) return false;
                pos += 64;
            } else {
                if (b[bi] != (set ? 0xFF : 0x00)) return false;
                pos += 8;
            }
        }
        return true;
    }

    static void Fill(uint8_t* b, uint64_t first, uint64_t count, bool set) {
        // Without this an empty range would still read and rewrite the byte at first, which may
        // lie beyond the bitmap, and would call Mask with from equal to to.
        if (count == 0) return;
        const uint64_t end = first + count;
        uint64_t bi = first >> 3;
        const uint64_t be = end >> 3;
        const unsigned off = first & 7, offEnd = end & 7;
        auto apply = [&](uint64_t i, uint8_t m) {
            if (set) b[i] |= m;
            else b[i] &= uint8_t(~m);
        };
        if (bi == be) {
            apply(bi, O::Mask(off, offEnd));
            return;
        }
        // Head, whole bytes, tail: first 6 and count 20 change bits 6 and 7 of byte 0, all of
        // bytes 1 and 2, and bits 0 and 1 of byte 3.
        if (off) apply(bi++, O::Mask(off, 8));
        if (be > bi) std::memset(b + bi, set ? 0xFF : 0x00, be - bi);
        // When the range ends on a byte boundary, byte be is outside it and must not be touched.
        if (offEnd) apply(be, O::Mask(0, offEnd));
    }

    // Number of clear bits directly before p, with p itself excluded; p when no set bit precedes
    // it. With p 20 and the nearest set bit at 13 the answer is 20 - 1 - 13 = 6.
    static uint64_t Backward(const uint8_t* b, uint64_t p) {
        if (p == 0) return 0;
        const uint64_t bi = p >> 3;
        const unsigned off = p & 7;
        auto distance = [&](uint64_t byte) { return p - 1 - (byte * 8 + O::LastSet(b[byte])); };
        if (off) {
            const uint8_t v = uint8_t(b[bi] & O::Mask(0, off));
            if (v) return p - 1 - (bi * 8 + O::LastSet(v));
        }
        // Single bytes are checked down to a byte index that is a multiple of eight, so the word
        // loop below ends exactly at byte 0.
        const uint64_t wordStart = bi & ~7ull;
        for (uint64_t j = bi; j > wordStart;) {
            if (b[--j]) return distance(j);
        }
        for (uint64_t w = wordStart; w > 0;) {
            w -= 8;
            if (api::GetLe64(b + w)) {
                // The word is non-zero, so this loop meets a set byte before leaving it.
                for (uint64_t j = w + 7;; --j)
                    if (b[j]) return distance(j);
            }
        }
        return p;
    }

    // First start of `wanted` clear bits inside bytes [from, to); the bits of
    // byte `from` before `skip` count as set.
    static uint64_t ScanBytes(const uint8_t* b, uint64_t from, uint64_t to, unsigned skip, uint64_t wanted) {
        // run holds the clear bits that reach the end of the previous byte, and runStart is where
        // they begin.
        uint64_t run = 0, runStart = from * 8;
        for (uint64_t i = from; i < to; ++i) {
            uint8_t c = b[i];
            if (i == from && skip) c |= O::Mask(0, skip);
            if (run == 0) runStart = i * 8;
            // Joins the carried run to the clear bits that open this byte. This comes before the
            // search inside the byte because a carried run starts earlier.
            if (run + O::LowZeros(c) >= wanted) return runStart;
            // Start 0 was ruled out just above, so the placement begins at 1. A fitting run is
            // known to exist, which implies wanted is at most 8.
            if (kT.longestZeros[c] >= wanted) {
                // Only here is a run placed bit by bit: the lowest fitting position.
                for (unsigned s = 1; s + wanted <= 8; ++s)
                    if ((c & O::Mask(s, unsigned(s + wanted))) == 0) return i * 8 + s;
            }
            if (c == 0) {
                run += 8;
            } else {
                // Only the clear bits at the end of the byte can continue. With the low bit first,
                // 0x0F in byte 2 leaves run 4 and runStart 24 - 4 = 20.
                run = O::HighZeros(c);
                runStart = i * 8 + 8 - run;
            }
        }
        return BIT_NOT_FOUND;
    }

    static uint64_t Search(uint8_t* b, uint64_t n, uint64_t h, uint64_t w, bool noWrap) {
        const uint64_t bytes = (n >> 3) + ((n & 7) ? 1 : 0);
        const unsigned padFrom = n & 7;
        uint8_t saved = 0;
        if (padFrom) {
            saved = b[n >> 3];
            // Marks the bits past n as used so that no run can extend over the end. The bitmap
            // must therefore be writable, and nobody else may use it during the search.
            b[n >> 3] = uint8_t(saved | O::Mask(padFrom, 8));
        }
        uint64_t r = ScanBytes(b, h >> 3, bytes, h & 7, w);
        // A hint at or past the end finds nothing in the first pass and gets its answer from this
        // one, unless noWrap is set.
        if (r == BIT_NOT_FOUND && h != 0 && !noWrap) {
            // For w of 2 or more this covers a run starting just before the hint. With h 23 and w
            // 9 the latest start is 22 and its last bit 30, so bytes 0 to 3 are needed: 2 + 0 + 2
            // = 4.
            uint64_t limit = (w < 2) ? (h >> 3) : (h >> 3) + (w - 2) / 8 + 2;
            if (limit > bytes) limit = bytes;
            r = ScanBytes(b, 0, limit, 0, w);
        }
        // Must follow both passes, since the second one can reach the padded byte too.
        if (padFrom) b[n >> 3] = saved;
        return r;
    }
};

using L = Impl<false>;
using M = Impl<true>;

} // namespace

uint64_t CountSetBits(const uint8_t* b, uint64_t f, uint64_t c) { return L::CountSet(b, f, c); }
uint64_t GetSetRunLength(const uint8_t* b, uint64_t f, uint64_t l) { return L::RunLength(b, f, l, true); }
uint64_t GetClearRunLength(const uint8_t* b, uint64_t f, uint64_t l) { return L::RunLength(b, f, l, false); }
// Bit 10 is mask 0x04 of byte 1 here and mask 0x20 of byte 1 in TestBitMsb.
uint32_t TestBit(const uint8_t* b, uint64_t i) { return (b[i >> 3] >> (i & 7)) & 1; }
void SetBits(uint8_t* b, uint64_t f, uint64_t c) { L::Fill(b, f, c, true); }
void ClearBits(uint8_t* b, uint64_t f, uint64_t c) { L::Fill(b, f, c, false); }
bool AreBitsClear(const uint8_t* b, uint64_t f, uint64_t c) { return L::AllOf(b, f, c, false); }
bool AreBitsSet(const uint8_t* b, uint64_t f, uint64_t c) { return L::AllOf(b, f, c, true); }
uint64_t SearchClearRun(uint8_t* b, uint64_t n, uint64_t h, uint64_t w, bool noWrap) {
    return L::Search(b, n, h, w, noWrap);
}
uint64_t GetClearRunLengthBackward(const uint8_t* b, uint64_t p) { return L::Backward(b, p); }

uint64_t CountSetBitsMsb(const uint8_t* b, uint64_t f, uint64_t c) { return M::CountSet(b, f, c); }
uint64_t GetSetRunLengthMsb(const uint8_t* b, uint64_t f, uint64_t l) { return M::RunLength(b, f, l, true); }
uint64_t GetClearRunLengthMsb(const uint8_t* b, uint64_t f, uint64_t l) { return M::RunLength(b, f, l, false); }
uint32_t TestBitMsb(const uint8_t* b, uint64_t i) { return (b[i >> 3] >> (7 - (i & 7))) & 1; }
void SetBitsMsb(uint8_t* b, uint64_t f, uint64_t c) { M::Fill(b, f, c, true); }
void ClearBitsMsb(uint8_t* b, uint64_t f, uint64_t c) { M::Fill(b, f, c, false); }
bool AreBitsClearMsb(const uint8_t* b, uint64_t f, uint64_t c) { return M::AllOf(b, f, c, false); }
bool AreBitsSetMsb(const uint8_t* b, uint64_t f, uint64_t c) { return M::AllOf(b, f, c, true); }
uint64_t SearchClearRunMsb(uint8_t* b, uint64_t n, uint64_t h, uint64_t w, bool noWrap) {
    return M::Search(b, n, h, w, noWrap);
}
uint64_t GetClearRunLengthBackwardMsb(const uint8_t* b, uint64_t p) { return M::Backward(b, p); }

// Walks clear and set runs in turn, with the low bit first in each byte. For 0x23 and 8 bits it
// finds 2 free runs, the longest 3 bits at 2, with 3 set bits, the last at 5.
void GetClearRunStats(const uint8_t* bits, uint64_t bitCount, FreeRunStats* out) {
    *out = FreeRunStats{0, 0, 0, 0, BIT_NOT_FOUND};
    uint64_t pos = 0;
    while (pos < bitCount) {
        const uint64_t clear = GetClearRunLength(bits, pos, bitCount - pos);
        if (clear) {
            ++out->freeRuns;
            // The strict comparison keeps the first of several equally long runs.
            if (clear > out->longestFree) {
                out->longestFree = clear;
                out->longestStart = pos;
            }
            pos += clear;
        }
        // After a clear run that reaches the end, going on would record the last bit of the bitmap
        // as set although it is clear.
        if (pos >= bitCount) break;
        const uint64_t set = GetSetRunLength(bits, pos, bitCount - pos);
        out->setBits += set;
        pos += set;
        out->lastSetBit = pos - 1;
    }
}

// Must run before any call through the pointers. Both branches assign the same ten, so a new
// function has to be added to each, or one bit order would be left with a stale pointer.
void BitmapFuncs::InitFuncs(bool msbFirst) {
    if (msbFirst) {
        countSetBits = CountSetBitsMsb;
        getSetRunLength = GetSetRunLengthMsb;
        getClearRunLength = GetClearRunLengthMsb;
        testBit = TestBitMsb;
        setBits = SetBitsMsb;
        clearBits = ClearBitsMsb;
        areBitsClear = AreBitsClearMsb;
        areBitsSet = AreBitsSetMsb;
        searchClearRun = SearchClearRunMsb;
        getClearRunLengthBackward = GetClearRunLengthBackwardMsb;
    } else {
        countSetBits = CountSetBits;
        getSetRunLength = GetSetRunLength;
        getClearRunLength = GetClearRunLength;
        testBit = TestBit;
        setBits = SetBits;
        clearBits = ClearBits;
        areBitsClear = AreBitsClear;
        areBitsSet = AreBitsSet;
        searchClearRun = SearchClearRun;
        getClearRunLengthBackward = GetClearRunLengthBackward;
    }
}

} // namespace api
