// Header fields of the APFS objects read in place.
#pragma once
#include <cstdint>
#include "api/byteorder.h"

namespace VORN::apfs {

// obj_phys_t fields.
inline uint64_t ObjOid(const uint8_t* o) { return api::GetLe64(o + 8); }
inline uint64_t ObjXid(const uint8_t* o) { return api::GetLe64(o + 16); }
inline uint16_t ObjType(const uint8_t* o) { return api::GetLe16(o + 24); } // only the low 16 bits count

} // namespace VORN::apfs
