// Runs of moved blocks or inodes for the offline resizer: {old start, new
// start, count}, contiguous pairs coalesced, looked up by interpolation.
#pragma once
#include <cstdint>
#include "fslib/e2fs_codes.h"

namespace VORN::E2fs {

struct RelocEntry {
    uint32_t oldStart;
    uint32_t newStart;
    uint32_t count;
};
static_assert(sizeof(RelocEntry) == 12);

struct RelocMap {
    RelocEntry* entries;
    uint32_t count;
    uint32_t capacity;
    uint32_t sorted;
    uint32_t cursor; // RelocMapIterate's position
};

// capacity 0: 50 entries.
e2fs_code RelocMapCreate(RelocMap** out, uint32_t capacity);
void RelocMapFree(RelocMap* map);
e2fs_code RelocMapAdd(RelocMap* map, uint32_t oldNumber, uint32_t newNumber);
// The new number of old, or 0 when it did not move.
uint32_t RelocMapLookup(RelocMap* map, uint32_t oldNumber);
// The next run; false at the end. With no outputs it rewinds.
bool RelocMapIterate(RelocMap* map, uint32_t* oldStart, uint32_t* newStart, uint32_t* count);

} // namespace VORN::E2fs
