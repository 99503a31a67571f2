// Bit-run functions over plain byte arrays, in two bit orders. The SDK's
// bitmaps never touch bits themselves: they call through a BitmapFuncs record
// filled once for their order.
//
// LSB-first: bit i is (1 << (i % 8)) in byte i / 8.
// MSB-first: bit i is (0x80 >> (i % 8)) in byte i / 8 (functions ending in Msb).
// A set bit means used, a clear bit free.
#pragma once
#include <cstdint>

namespace api {

// "Not found" of the searches.
inline constexpr uint64_t BIT_NOT_FOUND = ~0ull;

struct FreeRunStats {
    uint64_t freeRuns;     // number of clear runs
    uint64_t longestFree;  // length of the longest clear run
    uint64_t longestStart; // first bit of that run (the first of equal ones)
    uint64_t setBits;      // number of set bits
    uint64_t lastSetBit;   // BIT_NOT_FOUND when none is set
};

// Set bits in [first, first + count).
uint64_t CountSetBits(const uint8_t* bits, uint64_t first, uint64_t count);
// Consecutive set (clear) bits from first, at most limit.
uint64_t GetSetRunLength(const uint8_t* bits, uint64_t first, uint64_t limit);
uint64_t GetClearRunLength(const uint8_t* bits, uint64_t first, uint64_t limit);
// 1 when the bit is set, else 0.
uint32_t TestBit(const uint8_t* bits, uint64_t bit);
void SetBits(uint8_t* bits, uint64_t first, uint64_t count);
void ClearBits(uint8_t* bits, uint64_t first, uint64_t count);
// True for count 0.
bool AreBitsClear(const uint8_t* bits, uint64_t first, uint64_t count);
bool AreBitsSet(const uint8_t* bits, uint64_t first, uint64_t count);
// First bit of `wanted` clear bits among the first bitCount bits, searching
// from hint and then (unless noWrap) once more from bit 0 over the bytes just
// below the hint's byte. BIT_NOT_FOUND when there is none.
//  - The byte holding bitCount gets its bits at and after bitCount set for the
//    duration of the call (so no run passes the end) and is restored after;
//    the array must therefore be writable.
//  - The first pass treats the bits of the hint's byte below the hint as set.
//  - The second pass looks at bytes [0, L): L = hint / 8 for wanted below 2,
//    else min(bytes, hint / 8 + (wanted - 2) / 8 + 2). So with wanted 1 a
//    clear bit below the hint inside the hint's own byte is not found: a
//    caller that needs it must search again from the byte's first bit.
//  - wanted 0 answers the first bit of the hint's byte.
uint64_t SearchClearRun(uint8_t* bits, uint64_t bitCount, uint64_t hint, uint64_t wanted, bool noWrap);
// Consecutive clear bits directly below pos (pos - 1 downward); pos when all
// of them are clear. Reads whole 64-bit words (from the array start) below the
// word that holds pos.
uint64_t GetClearRunLengthBackward(const uint8_t* bits, uint64_t pos);

uint64_t CountSetBitsMsb(const uint8_t* bits, uint64_t first, uint64_t count);
uint64_t GetSetRunLengthMsb(const uint8_t* bits, uint64_t first, uint64_t limit);
uint64_t GetClearRunLengthMsb(const uint8_t* bits, uint64_t first, uint64_t limit);
uint32_t TestBitMsb(const uint8_t* bits, uint64_t bit);
void SetBitsMsb(uint8_t* bits, uint64_t first, uint64_t count);
void ClearBitsMsb(uint8_t* bits, uint64_t first, uint64_t count);
bool AreBitsClearMsb(const uint8_t* bits, uint64_t first, uint64_t count);
bool AreBitsSetMsb(const uint8_t* bits, uint64_t first, uint64_t count);
uint64_t SearchClearRunMsb(uint8_t* bits, uint64_t bitCount, uint64_t hint, uint64_t wanted, bool noWrap);
uint64_t GetClearRunLengthBackwardMsb(const uint8_t* bits, uint64_t pos);

// Runs of the first bitCount bits (LSB-first only).
void GetClearRunStats(const uint8_t* bits, uint64_t bitCount, FreeRunStats* out);

// The ten functions of one bit order, in this fixed order.
struct BitmapFuncs {
    uint64_t (*countSetBits)(const uint8_t*, uint64_t, uint64_t);
    uint64_t (*getSetRunLength)(const uint8_t*, uint64_t, uint64_t);
    uint64_t (*getClearRunLength)(const uint8_t*, uint64_t, uint64_t);
    uint32_t (*testBit)(const uint8_t*, uint64_t);
    void (*setBits)(uint8_t*, uint64_t, uint64_t);
    void (*clearBits)(uint8_t*, uint64_t, uint64_t);
    bool (*areBitsClear)(const uint8_t*, uint64_t, uint64_t);
    bool (*areBitsSet)(const uint8_t*, uint64_t, uint64_t);
    uint64_t (*searchClearRun)(uint8_t*, uint64_t, uint64_t, uint64_t, bool);
    uint64_t (*getClearRunLengthBackward)(const uint8_t*, uint64_t);

    // Fills the record: the MSB-first set when msbFirst, else the LSB-first set.
    void InitFuncs(bool msbFirst);
};

} // namespace api
