// Unicode data of the APFS name hash, sorted by code point.
#pragma once
#include <cstdint>

namespace VORN::apfs {

struct ApfsDecomposition {
    uint32_t cp;
    uint32_t count;
    uint32_t to[4];
};
// A full case folding: one code point to one, two or three.
struct ApfsFold {
    uint32_t cp;
    uint32_t count;
    uint32_t to[3];
};
extern const ApfsDecomposition kApfsDecompositions[];
extern const uint32_t kApfsDecompositionCount;
extern const ApfsFold kApfsFolds[];
extern const uint32_t kApfsFoldCount;

} // namespace VORN::apfs
