// The data of undo type 11, which every allocation and exact-range
// allocation writes: four extents, four flag bytes, the caller's context
// value, the allocator, the clusters handed out, accounting flags; then,
// for allocations that touch the reserve list, the list as it was.
#pragma once
#include <cstdint>
#include "api/byteorder.h"
#include "fslib/refsallocator.h"

namespace VORN::allocundo {

inline constexpr uint32_t kType = 11;
inline constexpr uint32_t kExtents = 0, kFlags = 64, kContext = 68, kAllocator = 76, kHanded = 84, kAccounting = 92,
                          kReserve = 96;
inline constexpr uint32_t kReserveBytes = REFS_RESERVE_ENTRIES * 16 + 4 + 8 + 8;
// A record without the list (exact ranges leave it alone).
inline constexpr uint32_t kBaseBytes = kReserve;
inline constexpr uint32_t kBytes = kReserve + kReserveBytes;

// The part every allocation writes: the extents handed out, the flag bytes
// (uncounted, count a run, class 1, count only), the caller's context value,
// the allocator, the clusters handed out and the accounting flags.
inline void PutAllocation(uint8_t* data, const RefsRange* result, uint32_t requestFlags,
                          bool class1, bool countOnly, uint64_t contextValue, const void* allocator, uint64_t handed,
                          uint32_t accounting) {
    for (uint32_t i = 0; i < REFS_ALLOC_EXTENTS; ++i) {
        api::PutLe64(data + kExtents + 16 * i, result[i].start);
        api::PutLe64(data + kExtents + 16 * i + 8, result[i].length);
    }
    data[kFlags] = uint8_t(requestFlags & 0x10);
    data[kFlags + 1] = uint8_t(requestFlags & 0x80);
    data[kFlags + 2] = uint8_t(class1);
    data[kFlags + 3] = uint8_t(countOnly);
    api::PutLe64(data + kContext, contextValue);
    api::PutLe64(data + kAllocator, reinterpret_cast<uintptr_t>(allocator));
    api::PutLe64(data + kHanded, handed);
    api::PutLe32(data + kAccounting, accounting);
}

} // namespace VORN::allocundo
