// The order of attribute headers in a record.
#include <cstring>
#include "fslib/ntfsrecord.h"
#include "fslib/upcase.h"

namespace VORN {

namespace {

// The header's name copied out (names may sit at odd offsets); a name that
// does not lie inside the attribute reads as empty.
uint32_t CopyName(const uint8_t* h, uint16_t* out) {
    const uint32_t units = h[NTFS_AH_NAME_LENGTH];
    const uint32_t offset = NtfsGet16(h + NTFS_AH_NAME_OFFSET);
    if (units == 0 || uint64_t{offset} + 2 * units > NtfsGet32(h + NTFS_AH_LENGTH)) return 0;
    std::memcpy(out, h + offset, 2 * units);
    return units;
}

} // namespace

int32_t CompareAttributes(const uint8_t* a, const uint8_t* b, const uint16_t* upcase) {
    const uint32_t ta = NtfsGet32(a + NTFS_AH_TYPE), tb = NtfsGet32(b + NTFS_AH_TYPE);
    if (ta != tb) return static_cast<int32_t>(ta - tb);
    uint16_t na[255], nb[255];
    const uint32_t la = CopyName(a, na), lb = CopyName(b, nb);
    const int32_t folded = CompareNamesUpcase(na, la, nb, lb, upcase);
    if (folded != 0) return folded;
    return CompareNamesUpcase(na, la, nb, lb, nullptr);
}

int32_t CompareResidentValues(const uint8_t* a, const uint8_t* b) {
    const uint32_t la = NtfsGet32(a + NTFS_AH_VALUE_LENGTH), lb = NtfsGet32(b + NTFS_AH_VALUE_LENGTH);
    const uint8_t* va = a + NtfsGet16(a + NTFS_AH_VALUE_OFFSET);
    const uint8_t* vb = b + NtfsGet16(b + NTFS_AH_VALUE_OFFSET);
    for (uint32_t i = 0; i < la && i < lb; ++i)
        if (va[i] != vb[i]) return static_cast<int8_t>(va[i]) - static_cast<int8_t>(vb[i]);
    return la < lb ? -1 : la > lb ? 1 : 0;
}

} // namespace VORN
