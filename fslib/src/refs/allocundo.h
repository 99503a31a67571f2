// The data of undo type 11, which every allocation and exact-range
// allocation writes: four extents, four flag bytes, the caller's context
// value, the allocator, the clusters handed out, accounting flags; then,
// for allocations that touch the reserve list, the list as it was.
#pragma once
#include <cstdint>
#include "fslib/refsallocator.h"

namespace VORN::allocundo {

inline constexpr uint32_t kType = 11;
inline constexpr uint32_t kExtents = 0, kFlags = 64, kContext = 68, kAllocator = 76, kHanded = 84, kAccounting = 92,
                          kReserve = 96;
inline constexpr uint32_t kReserveBytes = REFS_RESERVE_ENTRIES * 16 + 4 + 8 + 8;
// A record without the list (exact ranges leave it alone).
inline constexpr uint32_t kBaseBytes = kReserve;
inline constexpr uint32_t kBytes = kReserve + kReserveBytes;

} // namespace VORN::allocundo
