// Bit runs over byte bitmaps, in two bit orders: least-significant-first
// (bit i is 1 << (i % 8) of byte i / 8) and most-significant-first (0x80 >> (i % 8)).
// Bit numbers and counts are in bits; no call reads past first + count.
#pragma once
#include <cstdint>

namespace diraduru {

inline constexpr uint64_t IM_BITMAP_NONE = ~0ull; // no run found

void ImBitmapSetRange(uint8_t* map, uint64_t first, uint64_t count);
void ImBitmapClearRange(uint8_t* map, uint64_t first, uint64_t count);
bool ImBitmapIsRangeClear(const uint8_t* map, uint64_t first, uint64_t count);
uint64_t ImBitmapSetRunLength(const uint8_t* map, uint64_t first, uint64_t maximum);
uint64_t ImBitmapClearRunLength(const uint8_t* map, uint64_t first, uint64_t maximum);
uint64_t ImBitmapClearRunBackward(const uint8_t* map, uint64_t position);
uint64_t ImBitmapCountSet(const uint8_t* map, uint64_t first, uint64_t count);
// First position from start of a clear run of at least length bits that ends
// within size bits; wraps to bit 0 once unless noWrap is 1.
uint64_t ImBitmapFindClearRun(uint8_t* map, uint64_t size, uint64_t start, uint64_t length, uint32_t noWrap);

void ImBitmapMsbSetRange(uint8_t* map, uint64_t first, uint64_t count);
void ImBitmapMsbClearRange(uint8_t* map, uint64_t first, uint64_t count);
bool ImBitmapMsbIsRangeClear(const uint8_t* map, uint64_t first, uint64_t count);
bool ImBitmapMsbIsRangeClearSlow(const uint8_t* map, uint64_t first, uint64_t count);
bool ImBitmapMsbIsRangeSetSlow(const uint8_t* map, uint64_t first, uint64_t count);
uint64_t ImBitmapMsbSetRunLength(const uint8_t* map, uint64_t first, uint64_t maximum);
uint64_t ImBitmapMsbClearRunLength(const uint8_t* map, uint64_t first, uint64_t maximum);
uint64_t ImBitmapMsbClearRunBackward(const uint8_t* map, uint64_t position);
uint64_t ImBitmapMsbCountSet(const uint8_t* map, uint64_t first, uint64_t count);
uint64_t ImBitmapMsbFindClearRun(uint8_t* map, uint64_t size, uint64_t start, uint64_t length, uint32_t noWrap);

} // namespace diraduru
