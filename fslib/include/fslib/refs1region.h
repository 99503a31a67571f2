// Region rows of the ReFS v1 allocators: a run of pages with one bit per
// allocation unit (1 << unit shift pages), LSB first, set when in use.
// Layout of the value (the first 16 bytes are also the row key):
//   0 u64 first page, 8 u64 page count (below 2^32), 16 u32 value length,
//   20 u32 units, 24 u32 unit shift, 28 u32 free units, 32 u32 first unit of
//   the longest free run, 36 u32 its length, 40 u64 owner, 48 u32 bitmap
//   offset (56), 52 u32 bitmap bytes, 56 the bitmap.
#pragma once
#include <cstdint>
#include "api/byteorder.h"
#include "api/status.h"

namespace VORN {

inline constexpr uint32_t REFS1_REGION_HEADER = 56;
inline constexpr uint64_t REFS1_REGION_FREE_OWNER = 0xFFFF; // frees on behalf of a table

// Bitmap bytes of a region of `units` units: whole bytes rounded to 8.
uint32_t RefsRegionBitmapBytes1(uint32_t units);

// A view of a region row's value.
struct CmsRegion1 {
    uint8_t* v;
    uint64_t First() const { return api::GetLe64(v); }
    uint64_t Count() const { return api::GetLe64(v + 8); }
    uint64_t End() const { return First() + Count(); }
    uint32_t Units() const { return api::GetLe32(v + 20); }
    uint32_t Shift() const { return api::GetLe32(v + 24); }
    uint32_t FreeUnits() const { return api::GetLe32(v + 28); }
    uint32_t LongestStart() const { return api::GetLe32(v + 32); }
    uint32_t LongestLength() const { return api::GetLe32(v + 36); }
    uint64_t Owner() const { return api::GetLe64(v + 40); }
    uint8_t* Bitmap() const { return v + api::GetLe32(v + 48); }
    uint32_t BitmapBytes() const { return api::GetLe32(v + 52); }
    void SetFreeUnits(uint32_t n) { api::PutLe32(v + 28, n); }
    // Recomputes the longest free run from the bitmap.
    void UpdateLongest();
};

// The value length of a region of `count` pages at unit shift `shift`; 0
// when it has no unit or 2^32 pages or more.
uint32_t RefsRegionValueBytes1(uint64_t count, uint32_t shift);
// Writes a region's value (valueBytes from RefsRegionValueBytes1): mode -1
// every unit in use, 1 unit 0 in use, anything else all free.
void RefsBuildRegion1(uint8_t* value, uint64_t first, uint64_t count, uint32_t shift, uint64_t owner, int mode);
// A region row read from disk: fields consistent with each other and with
// the allocator's unit shift, the value length field within the row, the
// bitmap inside that length and large enough
// for the units; else REFS_DISK_CORRUPT.
api::status_t RefsCheckRegion1(const uint8_t* value, uint32_t length, uint32_t shift);

} // namespace VORN
