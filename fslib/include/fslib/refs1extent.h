// The extent rows of ReFS v1 data streams and the arithmetic on them that
// the stream's look-ups, allocation and freeing share. All units are 16 KiB
// blocks. A row's value: u64 virtual start, u64 length, u64 physical start,
// the checksum descriptor {u16 flags (bit 0: checksums present), u16 kind,
// u32 data length}, then the checksum data.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace VORN {

inline constexpr uint32_t REFS1_EXTENT_VALUE = 32;
inline constexpr uint16_t REFS1_EXTENT_CHECKSUMS = 0x1;
// A look-up joins contiguous rows into a run of at most this many blocks.
inline constexpr uint64_t REFS1_EXTENT_JOIN_LIMIT = 64;
// A hole past the last row reaches this block.
inline constexpr uint64_t REFS1_EXTENT_END = 0x7FFFFFFFFFFFFFFFull;

struct CmsExtent1 {
    uint64_t virtualStart;
    uint64_t length;
    uint64_t physicalStart;
    uint16_t flags = 0;
    uint16_t kind = 0;
    uint32_t checksumBytes = 0;
    const uint8_t* checksums = nullptr; // inside the parsed value
};

// ERR_INVALIDARG unless the value holds its 32 bytes and its checksum data,
// the length is not 0 and neither start nor end leaves the block numbers.
api::status_t RefsParseExtent1(const uint8_t* value, uint32_t length, CmsExtent1* out);
// The 32 bytes of a row without checksum data.
void RefsBuildExtent1(const CmsExtent1& extent, uint8_t out[REFS1_EXTENT_VALUE]);

// The run at `block` from the row at or before it: {physical start, length}
// to the row's end, or nothing when the row ends at or before the block.
bool RefsRunInExtent1(const CmsExtent1& row, uint64_t block, uint64_t* physical, uint64_t* length);
// Whether `next` continues a run ending at {virtual, physical} end.
bool RefsExtentContinues1(uint64_t virtualEnd, uint64_t physicalEnd, const CmsExtent1& next);
// Whether a new run without checksums merges into `before` (which must end
// virtually where it starts and carry no checksums) or `after`.
bool RefsExtentMergesAfter1(const CmsExtent1& before, const CmsExtent1& run);
bool RefsExtentMergesBefore1(const CmsExtent1& run, const CmsExtent1& after);

// The range freed, in whole allocator units of `unit` blocks: the start
// rounded up, the count rounded down; false when nothing whole is left.
bool RefsRoundFreeRange1(uint64_t first, uint64_t count, uint64_t unit, uint64_t* outFirst, uint64_t* outCount);

// What freeing {first, count} does to one row: the head kept before the
// range, the tail kept after it (its physical start moved along) and the
// part handed back. `freed.length` is 0 when the row lies outside the range.
struct CmsExtentCut1 {
    CmsExtent1 head, tail, freed;
    bool keepHead, keepTail;
};
CmsExtentCut1 RefsCutExtent1(const CmsExtent1& row, uint64_t first, uint64_t count);

// The rows a look-up reads: the last row starting at or before a block, the
// first one starting after it, and the row after the one last answered.
// REFS_NOT_FOUND or REFS_END_OF_WALK when there is none.
class CmsExtentSource1 {
public:
    virtual api::status_t AtOrBefore(uint64_t block, CmsExtent1* out) = 0;
    virtual api::status_t After(uint64_t block, CmsExtent1* out) = 0;
    virtual api::status_t Next(CmsExtent1* out) = 0;

protected:
    ~CmsExtentSource1() = default;
};

inline constexpr uint64_t REFS1_HOLE = ~uint64_t{0};

// The run at `block`: {physical start, length} to the end of its row, or
// with no offset asked, joined with the rows that continue it both
// virtually and physically up to 64 blocks; a hole (physical REFS1_HOLE) up
// to the next row, or 0x7FFFFFFFFFFFFFFF - block blocks past the last one.
api::status_t RefsLookupExtent1(CmsExtentSource1* rows, uint64_t block, uint64_t* physical, uint64_t* length,
                                uint64_t* offsetInExtent);

} // namespace VORN
