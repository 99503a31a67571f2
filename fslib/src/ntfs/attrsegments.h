// Walking the attributes of a file that own clusters: the header of each
// attribute's first segment, and the $BadClus:$Bad stream that maps the bad
// clusters onto themselves (never moved, counted or overwritten).
#pragma once
#include <cstring>
#include "fslib/ntfsfile.h"

namespace VORN {

inline bool IsBadMap(uint32_t record, const uint8_t* h) {
    static constexpr uint16_t kBadName[4] = {'$', 'B', 'a', 'd'};
    if (record != 8 || NtfsGet32(h) != 0x80 || h[NTFS_AH_NAME_LENGTH] != 4) return false;
    uint16_t name[4];
    std::memcpy(name, h + NtfsGet16(h + NTFS_AH_NAME_OFFSET), sizeof(name));
    return std::memcmp(name, kBadName, sizeof(name)) == 0;
}

// The k-th header that starts a non-resident attribute (segment at VCN 0),
// the attribute list excepted; walked afresh each time because callers may
// move headers between calls.
inline const uint8_t* NthFirstSegment(CFileRecord* file, uint32_t k) {
    const uint8_t* cursor = nullptr;
    for (const uint8_t* h = file->NextAttribute(nullptr, &cursor); h; h = file->NextAttribute(h, &cursor)) {
        if (!h[NTFS_AH_NONRESIDENT] || NtfsGet64(h + NTFS_AH_LOWEST_VCN) != 0 || NtfsGet32(h) == 0x20) continue;
        if (k-- == 0) return h;
    }
    return nullptr;
}

} // namespace VORN
