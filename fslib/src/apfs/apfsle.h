// Little-endian field access for the APFS structures read in place.
#pragma once
#include <cstdint>
#include <cstring>

namespace VORN::apfs {

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

// obj_phys_t fields.
inline uint64_t ObjOid(const uint8_t* o) { return Le64(o + 8); }
inline uint64_t ObjXid(const uint8_t* o) { return Le64(o + 16); }
inline uint16_t ObjType(const uint8_t* o) { return Le16(o + 24); } // only the low 16 bits count

} // namespace VORN::apfs
