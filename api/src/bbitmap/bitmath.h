// Small arithmetic shared by the SDK bitmaps.
#pragma once
#include <cstdint>

namespace api::bitmath {

inline uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Floor of the base-2 logarithm; 0 for 0 and 1.
inline uint8_t Log2(uint64_t v) {
    uint8_t r = 0;
    while (v > 1) {
        v >>= 1;
        ++r;
    }
    return r;
}

} // namespace api::bitmath
