// Shrinking an HFS+ volume in place: control code 33 tells how small it can
// become, code 34 moves every block beyond the new end below it (file data,
// attribute forks, the special files and the journal) and rewrites the
// allocation file and both volume headers for the new size.
#pragma once
#include <cstdint>

namespace VORN {

// Option bits of the shrink request (code 34).
inline constexpr uint64_t HFS_SHRINK_FAST_ONLY = 0x1;     // no relocation
inline constexpr uint64_t HFS_SHRINK_KEEP_JOURNAL = 0x2;  // the journal must stay in place
inline constexpr uint64_t HFS_SHRINK_VERBOSE = 0x4;       // name every file that is moved
inline constexpr uint64_t HFS_SHRINK_CLOSE_JOURNAL = 0x8; // the journal is closed for the operation

// Option bits of the query (code 33).
inline constexpr uint64_t HFS_SHRINK_QUERY_MINIMAL = 0x1;      // only the free tail goes
inline constexpr uint64_t HFS_SHRINK_QUERY_KEEP_SPECIAL = 0x2; // special files and journal stay

inline constexpr uint64_t HFS_SHRINK_MIN_BYTES = 0x2000000; // 32 MiB

// Input of code 34.
struct HfsShrinkRequest {
    uint64_t sink;    // api::IMessage*, may be 0
    uint64_t options;
    uint64_t newSize; // bytes
};
static_assert(sizeof(HfsShrinkRequest) == 24);

} // namespace VORN
