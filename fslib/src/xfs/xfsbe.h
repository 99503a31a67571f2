// Big-endian loads and in-place conversion of on-disk XFS fields.
#pragma once
#include <cstdint>
#include <cstring>

namespace VORN::Xfs {

inline uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t Be64(const uint8_t* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

// Converts one big-endian field of width 2, 4 or 8 at p to host order in place.
inline void ToHost(uint8_t* p, uint32_t width) {
    if (width == 2) {
        const uint16_t v = Be16(p);
        std::memcpy(p, &v, 2);
    } else if (width == 4) {
        const uint32_t v = Be32(p);
        std::memcpy(p, &v, 4);
    } else if (width == 8) {
        const uint64_t v = Be64(p);
        std::memcpy(p, &v, 8);
    }
}

struct XfsField {
    uint16_t offset;
    uint8_t width;
};

// Converts every listed integer field of a structure that is at least as
// long as the last field's end.
template <uint32_t N>
inline void ConvertFields(uint8_t* base, const XfsField (&fields)[N]) {
    for (const XfsField& f : fields) ToHost(base + f.offset, f.width);
}

} // namespace VORN::Xfs
