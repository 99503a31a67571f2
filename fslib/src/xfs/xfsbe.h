// In-place conversion of big-endian on-disk XFS fields to host order (the
// host is little-endian).
#pragma once
#include <cstdint>
#include "api/byteorder.h"

namespace VORN::Xfs {

// Converts one big-endian field of width 2, 4 or 8 at p in place.
inline void ToHost(uint8_t* p, uint32_t width) {
    if (width == 2) api::PutLe16(p, api::GetBe16(p));
    else if (width == 4) api::PutLe32(p, api::GetBe32(p));
    else if (width == 8) api::PutLe64(p, api::GetBe64(p));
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
