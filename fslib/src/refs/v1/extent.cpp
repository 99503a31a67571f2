// Extent rows of v1 streams: the value's form and the arithmetic of runs.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1extent.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Decodes a little-endian extent value into a local first, so *out is written only when every
// check has passed.
api::status_t RefsParseExtent1(const uint8_t* value, uint32_t length, CmsExtent1* out) {
    if (!value || !out || length < REFS1_EXTENT_VALUE) return api::ERR_INVALIDARG;
    CmsExtent1 e{};
    e.virtualStart = api::GetLe64(value, 0);
    e.length = api::GetLe64(value, 8);
    e.physicalStart = api::GetLe64(value, 16);
    e.flags = api::GetLe16(value, 24);
    e.kind = api::GetLe16(value, 26);
    e.checksumBytes = api::GetLe32(value, 28);
    // The size test at the top keeps length - REFS1_EXTENT_VALUE from wrapping. A zero-length run
    // is refused too.
    if (e.checksumBytes > length - REFS1_EXTENT_VALUE || e.length == 0 ||
        e.virtualStart > REFS1_EXTENT_END - e.length || e.physicalStart > REFS1_EXTENT_END - e.length)
        return api::ERR_INVALIDARG;
    // Points into the caller's buffer, not to a copy, so it is valid only as long as value is.
    // CmsExtentTableSource1::Answer clears it before the node is released.
    e.checksums = e.checksumBytes ? value + REFS1_EXTENT_VALUE : nullptr;
    *out = e;
    return api::OK;
}

// Writes the fixed part only: the checksum byte count goes out as 0, whatever e.checksums holds.
void RefsBuildExtent1(const CmsExtent1& e, uint8_t out[REFS1_EXTENT_VALUE]) {
    api::PutLe64(out, e.virtualStart);
    api::PutLe64(out + 8, e.length);
    api::PutLe64(out + 16, e.physicalStart);
    api::PutLe16(out + 24, e.flags);
    api::PutLe16(out + 26, e.kind);
    api::PutLe32(out + 28, 0);
}

// Gives what is left of the row from block on. With virtual start 100, length 50 and physical
// start 1000, block 120 yields physical 1020 and length 30. The outputs are untouched on false.
bool RefsRunInExtent1(const CmsExtent1& row, uint64_t block, uint64_t* physical, uint64_t* length) {
    if (block < row.virtualStart || block - row.virtualStart >= row.length) return false;
    *physical = row.physicalStart + (block - row.virtualStart);
    *length = row.length - (block - row.virtualStart);
    return true;
}

// Compares positions only, so a joined run can span rows whose flags or kind differ.
bool RefsExtentContinues1(uint64_t virtualEnd, uint64_t physicalEnd, const CmsExtent1& next) {
    return next.virtualStart == virtualEnd && next.physicalStart == physicalEnd;
}

// Both the virtual and the physical ends must meet, because a row has a single physical start for
// its whole length.
bool RefsExtentMergesAfter1(const CmsExtent1& before, const CmsExtent1& run) {
    return !(before.flags & REFS1_EXTENT_CHECKSUMS) && before.virtualStart + before.length == run.virtualStart &&
           before.physicalStart + before.length == run.physicalStart;
}

bool RefsExtentMergesBefore1(const CmsExtent1& run, const CmsExtent1& after) {
    return !(after.flags & REFS1_EXTENT_CHECKSUMS) && run.virtualStart + run.length == after.virtualStart &&
           run.physicalStart + run.length == after.physicalStart;
}

// Shrinks a range inward to whole units: first 5, count 20, unit 8 gives start 8 and count 16.
// False means that no whole unit fits.
bool RefsRoundFreeRange1(uint64_t first, uint64_t count, uint64_t unit, uint64_t* outFirst, uint64_t* outCount) {
    if (!unit || count == 0 || first > REFS1_EXTENT_END - count) return false;
    const uint64_t start = (first + unit - 1) / unit * unit;
    const uint64_t end = first + count;
    if (start >= end) return false;
    const uint64_t whole = (end - start) / unit * unit;
    if (whole == 0) return false;
    *outFirst = start;
    *outCount = whole;
    return true;
}

// Splits a row around the cut range. Cutting 20 blocks at 110 from virtual 100, length 50,
// physical 1000 frees 110 to 129 at physical 1010, keeps a head of 10 blocks, and a tail at
// virtual 130, physical 1030, length 20.
CmsExtentCut1 RefsCutExtent1(const CmsExtent1& row, uint64_t first, uint64_t count) {
    CmsExtentCut1 cut{};
    if (first >= REFS1_EXTENT_END || row.virtualStart > REFS1_EXTENT_END - row.length) return cut;
    const uint64_t rowEnd = row.virtualStart + row.length;
    // A count reaching past the end of the address space is clamped, so a huge count means "to the
    // end".
    const uint64_t end = count > REFS1_EXTENT_END - first ? REFS1_EXTENT_END : first + count;
    const uint64_t from = row.virtualStart > first ? row.virtualStart : first;
    const uint64_t to = rowEnd < end ? rowEnd : end;
    if (from >= to) return cut;
    cut.freed = {from, to - from, row.physicalStart + (from - row.virtualStart)};
    if (row.virtualStart < from) {
        cut.keepHead = true;
        cut.head = row;
        cut.head.length = from - row.virtualStart;
    }
    if (rowEnd > to) {
        cut.keepTail = true;
        cut.tail = row;
        cut.tail.virtualStart = to;
        cut.tail.length = rowEnd - to;
        cut.tail.physicalStart = row.physicalStart + (to - row.virtualStart);
    }
    return cut;
}

// With offsetInExtent the answer stays within one row; without it, adjoining rows are joined into
// a longer run. A block in no row gives REFS1_HOLE and the hole's length.
api::status_t RefsLookupExtent1(CmsExtentSource1* rows, uint64_t block, uint64_t* physical, uint64_t* length,
                                uint64_t* offsetInExtent) {
    if (!rows || !physical || !length || block >= REFS1_EXTENT_END) return REFS_INVALID_PARAMETER;
    CmsExtent1 row{};
    api::status_t st = rows->AtOrBefore(block, &row);
    if (st == api::OK && RefsRunInExtent1(row, block, physical, length)) {
        if (offsetInExtent) {
            *offsetInExtent = block - row.virtualStart;
            return api::OK;
        }
        uint64_t virtualEnd = block + *length;
        // The limit bounds joining only: a first row already longer is returned whole. A clipped
        // take reaches the limit and so ends the loop.
        while (*length < REFS1_EXTENT_JOIN_LIMIT) {
            CmsExtent1 next{};
            st = rows->Next(&next);
            if (st == REFS_END_OF_WALK || st == REFS_NOT_FOUND) break;
            if (st) return st;
            if (!RefsExtentContinues1(virtualEnd, *physical + *length, next)) break;
            const uint64_t take = next.length < REFS1_EXTENT_JOIN_LIMIT - *length ? next.length
                                                                                   : REFS1_EXTENT_JOIN_LIMIT - *length;
            *length += take;
            virtualEnd += take;
        }
        return api::OK;
    }
    // A row at or before the block that ends before it counts as none.
    if (st != api::OK && st != REFS_NOT_FOUND) return st;
    *physical = REFS1_HOLE;
    st = rows->After(block, &row);
    // No later row, so the hole runs to the end of the address space.
    if (st == REFS_END_OF_WALK || st == REFS_NOT_FOUND) {
        *length = REFS1_EXTENT_END - block;
    } else if (st) {
        return st;
    } else {
        // Without this test the subtraction below could give zero or wrap.
        if (row.virtualStart <= block) return REFS_DISK_CORRUPT; // the table's order is broken
        *length = row.virtualStart - block;
    }
    if (offsetInExtent) *offsetInExtent = 0;
    return api::OK;
}

} // namespace VORN
