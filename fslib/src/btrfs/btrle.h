// Little-endian fields of Btrfs structures, read in place (unaligned).
#pragma once
#include <cstdint>
#include <cstring>

namespace VORN::Btrfs {

inline uint64_t Le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint32_t Le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint16_t Le16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

template <class T>
inline void StoreLe(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

} // namespace VORN::Btrfs
