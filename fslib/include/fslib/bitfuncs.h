// Bit helpers of the file-system library over plain byte arrays, in the two
// bit orders its on-disk bitmaps use. LSB-first: bit i is 1 << (i % 8) of byte
// i / 8 (every bitmap but HFS+). MSB-first: bit i is 0x80 >> (i % 8) (HFS+).
// A set bit means used, a clear bit free. Nothing here allocates.
#pragma once
#include <cstdint>

namespace VORN {

// Free-run statistics of a bit range.
struct FreeRunStats {
    uint64_t runCount;      // number of free runs
    uint64_t longestLength; // length of the longest free run
    uint64_t longestStart;  // first bit of that run
    uint64_t usedCount;     // number of used bits
    uint64_t lastUsed;      // last used bit, all ones when there is none
};

// LSB-first.
void SetBits(uint8_t* bits, uint64_t first, uint64_t count);
void ClearBits(uint8_t* bits, uint64_t first, uint64_t count);
bool AreBitsClear(const uint8_t* bits, uint64_t first, uint64_t count); // true for count 0
bool AreBitsSet(const uint8_t* bits, uint64_t first, uint64_t count);   // true for count 0
uint64_t GetSetRunLength(const uint8_t* bits, uint64_t first, uint64_t limit);
uint64_t GetClearRunLength(const uint8_t* bits, uint64_t first, uint64_t limit);
// Clear bits immediately below pos (pos - 1, pos - 2, ...), at most pos.
uint64_t GetClearRunLengthBackward(const uint8_t* bits, uint64_t pos);
uint64_t CountSetBits(const uint8_t* bits, uint64_t first, uint64_t count);
uint32_t TestBit(const uint8_t* bits, uint64_t index); // 1 set, 0 clear

// MSB-first.
void SetBitsMsb(uint8_t* bits, uint64_t first, uint64_t count);
void ClearBitsMsb(uint8_t* bits, uint64_t first, uint64_t count);
bool AreBitsClearMsb(const uint8_t* bits, uint64_t first, uint64_t count);
bool AreBitsSetMsb(const uint8_t* bits, uint64_t first, uint64_t count);
uint64_t GetSetRunLengthMsb(const uint8_t* bits, uint64_t first, uint64_t limit);
uint64_t GetClearRunLengthMsb(const uint8_t* bits, uint64_t first, uint64_t limit);
uint64_t GetClearRunLengthBackwardMsb(const uint8_t* bits, uint64_t pos);
uint64_t CountSetBitsMsb(const uint8_t* bits, uint64_t first, uint64_t count);
uint32_t TestBitMsb(const uint8_t* bits, uint64_t index);

// LSB-first only.
// Longest free run among the first bitCount bits (ties keep the first);
// 0 (first untouched) when there is none. Bits past bitCount count as used.
uint64_t FindLongestClearRun(const uint8_t* bits, uint64_t bitCount, uint64_t* first);
void GetClearRunStats(const uint8_t* bits, uint64_t bitCount, FreeRunStats* stats);
// First used run in [first, end): its start in *start (first when first >= end,
// end when there is no used bit) and its length (0 when none).
uint32_t FindSetRun32(const uint8_t* bits, uint32_t end, uint32_t first, uint32_t* start);
// First run of the kind in [first, end), at most wanted bits (a found run
// counts at least 1); 0 and *start = first when there is none.
uint32_t FindSetRun(const uint8_t* bits, uint32_t end, uint32_t first, uint32_t wanted, uint32_t* start);
uint32_t FindClearRun(const uint8_t* bits, uint32_t end, uint32_t first, uint32_t wanted, uint32_t* start);
// First clear bit in [start, end); end when there is none (start when start >= end).
uint32_t FindFirstClearBit32(const uint8_t* bits, uint32_t start, uint32_t end);

// One complete set of the eight functions in one bit order. The bitmap
// classes derive from it and call through it, so that they work in either
// order without knowing which.
struct BitmapFuncs {
    uint64_t (*CountSetBits)(const uint8_t* bits, uint64_t first, uint64_t count);
    uint64_t (*GetSetRunLength)(const uint8_t* bits, uint64_t first, uint64_t limit);
    uint64_t (*GetClearRunLength)(const uint8_t* bits, uint64_t first, uint64_t limit);
    uint32_t (*TestBit)(const uint8_t* bits, uint64_t index);
    void (*SetBits)(uint8_t* bits, uint64_t first, uint64_t count);
    void (*ClearBits)(uint8_t* bits, uint64_t first, uint64_t count);
    bool (*AreBitsClear)(const uint8_t* bits, uint64_t first, uint64_t count);
    bool (*AreBitsSet)(const uint8_t* bits, uint64_t first, uint64_t count);

    // MSB-first set when msbFirst, else LSB-first.
    void Init(bool msbFirst);
};

} // namespace VORN
