// Unicode data of the APFS name hash, sorted by code point.
#pragma once
#include <cstdint>

namespace VORN::apfs {

struct ApfsDecomposition {
    uint32_t cp;
    uint32_t count;
    uint32_t to[4];
};
struct ApfsFold {
    uint32_t cp;
    uint32_t to;
};
extern const ApfsDecomposition kApfsDecompositions[];
extern const uint32_t kApfsDecompositionCount;
extern const ApfsFold kApfsFolds[];
extern const uint32_t kApfsFoldCount;

} // namespace VORN::apfs
