// The match copy shared by the LZ77-family decoders (LZO1X, LZX, Xpress).
#pragma once
#include <cstdint>
#include <cstring>

namespace VORN::lzcopy {

// Copies len bytes from dist back to d; the source may overlap the
// destination (a short distance repeats its pattern). room is the space the
// caller owns from d on (at least len): with 8 bytes to spare and a distance
// of 8 or more, whole words are copied, and the words written past the match
// land in that spare room, to be overwritten by what follows.
inline void CopyMatch(uint8_t* d, uint64_t dist, uint64_t len, uint64_t room) {
    const uint8_t* s = d - dist;
    if (dist >= 8 && room - len >= 8) {
        uint8_t* const e = d + len;
        do {
            std::memcpy(d, s, 8);
            d += 8;
            s += 8;
        } while (d < e);
    } else if (dist >= len) {
        std::memcpy(d, s, len);
    } else if (dist == 1) {
        std::memset(d, *s, len);
    } else {
        for (uint64_t i = 0; i < len; ++i) d[i] = s[i];
    }
}

} // namespace VORN::lzcopy
