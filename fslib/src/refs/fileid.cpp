// Packing of 128-bit ReFS file ids (two u64 halves) into 64-bit ids.
#include <bit>
#include "fslib/refsobject.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Counts hex digits without leading zeros: 0x123 gives 3 and zero gives 0.
uint32_t Nibbles(uint64_t v) { return v ? 16 - static_cast<uint32_t>(std::countl_zero(v)) / 4 : 0; }

// A shift by 64 is undefined, hence the separate case.
uint64_t Mask(uint32_t bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

// The top digit holds the digit count of low: 0x12 and 0x3 pack to 0x2312. Zero means the two need
// more than 15 digits together.
uint64_t Pack(uint64_t low, uint64_t other) {
    const uint32_t b = Nibbles(low), e = Nibbles(other);
    if (b + e > 15) return 0;
    return low | (other << (4 * b)) | (uint64_t{b} << (4 * (b + e)));
}

api::status_t Unpack(uint64_t packed, uint64_t* low, uint64_t* other) {
    if (!packed) return REFS_INVALID_PARAMETER;
    // The highest non-zero digit is taken as the count: 0x2312 gives c 12 and l 8, hence 0x12 and
    // 0x3.
    const uint32_t top = (63 - static_cast<uint32_t>(std::countl_zero(packed))) / 4;
    const uint32_t c = 4 * top, l = 4 * static_cast<uint32_t>((packed >> c) & 0xF);
    if (c < l) return REFS_INVALID_PARAMETER;
    *low = packed & Mask(l);
    *other = (packed >> l) & Mask(c - l);
    return api::OK;
}

} // namespace

uint64_t RefsPackFileId1(uint64_t first, uint64_t second) { return Pack(first, second); }
// Swapped halves: (0x12, 0x3) gives 0x1123 here but 0x2312 above, so each id needs its matching
// unpacker.
uint64_t RefsPackFileId(uint64_t first, uint64_t second) { return Pack(second, first); }

api::status_t RefsUnpackFileId1(uint64_t packed, uint64_t* first, uint64_t* second) {
    return Unpack(packed, first, second);
}

api::status_t RefsUnpackFileId(uint64_t packed, uint64_t* first, uint64_t* second) {
    return Unpack(packed, second, first);
}

} // namespace VORN
