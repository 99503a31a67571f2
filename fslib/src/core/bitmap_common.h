// Helpers shared by the file-system bitmaps.
#pragma once
#include <cstdint>
#include <cstring>
#include "api/memory.h"
#include "api/status.h"

namespace VORN::detail {

// At most 2^32 bits are held.
inline constexpr uint64_t kMaxBitmapBits = 1ull << 32;
inline uint64_t ClampBitCount(uint64_t n) { return n > kMaxBitmapBits ? kMaxBitmapBits : n; }

inline uint64_t RoundUp8(uint64_t n) { return (n + 7) & ~uint64_t(7); }
// Bytes that hold `bits` bits, rounded up to a multiple of 8.
inline uint64_t WordBytes(uint64_t bits) { return RoundUp8((bits + 7) / 8); }

// Fragment or window bytes: a power of two; more than 4096 is taken as 4096 and
// less than 8 as 8 (every read and write of the unit is a whole number of
// 64-bit words). False for 0 or any other value.
inline bool NormaliseUnitBytes(uint32_t bytes, uint32_t* out) {
    if (bytes > 4096) bytes = 4096;
    if (!bytes || (bytes & (bytes - 1))) return false;
    *out = bytes < 8 ? 8 : bytes;
    return true;
}

inline uint8_t Log2(uint32_t v) { return uint8_t(__builtin_ctz(v)); }

// Unit count and bits of the last unit for a bit count.
inline void UnitGeometry(uint64_t bitCount, uint32_t unitBits, uint64_t* count, uint32_t* lastBits) {
    *count = (bitCount + unitBits - 1) / unitBits;
    const uint64_t r = bitCount % unitBits;
    *lastBits = r ? uint32_t(r) : unitBits;
}

// Replaces a fragment table and its free counts by new ones of `count`
// entries (none for 0) that keep the first `keep` entries; the old ones are
// freed. False without memory, with the old ones left in place.
template <class Frag>
bool RetableFragments(api::IMemoryManager* mm, uint64_t count, uint64_t keep, Frag** frags, uint16_t** counts) {
    Frag* newFrags = nullptr;
    uint16_t* newCounts = nullptr;
    if (count) {
        newFrags = static_cast<Frag*>(mm->Alloc(count * sizeof(Frag), api::MEM_ZERO));
        newCounts = static_cast<uint16_t*>(mm->Alloc(count * sizeof(uint16_t), api::MEM_ZERO));
        if (!newFrags || !newCounts) {
            if (newFrags) mm->Free(newFrags);
            if (newCounts) mm->Free(newCounts);
            return false;
        }
        if (keep) {
            std::memcpy(newFrags, *frags, keep * sizeof(Frag));
            std::memcpy(newCounts, *counts, keep * sizeof(uint16_t));
        }
    }
    if (*frags) mm->Free(*frags);
    if (*counts) mm->Free(*counts);
    *frags = newFrags;
    *counts = newCounts;
    return true;
}

} // namespace VORN::detail
