// Region rows, the allocator header and the range helpers.
#include "fslib/refsregion.h"
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/bitfuncs.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Byte offsets in a row's value. The first cluster (at 0) and the cluster count (at 8) come before
// them and double as the row's key; a bitmap, if there is one, follows the fixed part.
constexpr uint32_t kFreeAt = 16, kFlagsAt = 18, kBitmapAt = 20, kOneAt = 21, kStampAt = 22;

// For rows without bitmap, where only zero or not zero counts. A plain cast would turn 65536 free
// clusters into 0, which reads as a used row.
uint16_t SaturatedFree(uint64_t clusters) { return static_cast<uint16_t>(std::min<uint64_t>(clusters, 0xFFFF)); }

// Exclusive end. The sum has to fit 64 bits, or it wraps to a small value.
uint64_t End(const RefsRange& r) { return r.start + r.length; }

// The overlap of range with the row, as offsets into the row.
bool Overlap(const RefsRegionView& row, const RefsRange& range, uint64_t* from, uint64_t* count) {
    // Both ranges are half-open: row [100, 200) and range [150, 300) give from 50 and count 50.
    const uint64_t s = std::max(row.first, range.start);
    const uint64_t e = std::min(row.first + row.clusters, End(range));
    if (range.length == 0 || s >= e) return false;
    *from = s - row.first;
    *count = e - s;
    return true;
}

} // namespace

uint32_t RefsGroupClusters(uint32_t clusterShift) {
    // From a shift of 26 (64 MiB clusters) on, a group is a single cluster.
    return clusterShift >= 26 ? 1 : static_cast<uint32_t>(REFS_REGION_GROUP_BYTES >> clusterShift);
}

uint64_t RefsRegionBitmapBytes(uint64_t clusters) {
    if (clusters > 0xFFFFFFF8ull) return 0x20000000;
    // Whole bytes first, then up to a multiple of 8: 100 clusters need 13 bytes and get 16.
    return ((clusters + 7) / 8 + 7) & ~uint64_t{7};
}

api::status_t RefsRegionValueBytes(uint64_t clusters, uint16_t rowFlags, uint32_t* bytes) {
    if (clusters == 0 || clusters > REFS_REGION_MAX_CLUSTERS) return REFS_INVALID_PARAMETER;
    if (!(rowFlags & REFS_REGION_BITMAP)) {
        *bytes = REFS_REGION_VALUE_BYTES;
        return api::OK;
    }
    // Rows past 16-bit offsets would be marked wrongly; never made.
    if (clusters > REFS_REGION_MAX_BITMAP_CLUSTERS) return REFS_INVALID_PARAMETER;
    *bytes = REFS_REGION_VALUE_BYTES + static_cast<uint32_t>(RefsRegionBitmapBytes(clusters));
    return api::OK;
}

// Checks a stored row before anything relies on it. The view is written only on success, and its
// bitmap points into value: it lives as long as that buffer, and marks made through it change the
// row itself.
api::status_t RefsParseRegionRow(uint8_t* value, uint32_t bytes, RefsRegionView* view, const uint8_t* key,
                                 uint32_t keyBytes) {
    if (!value || bytes < REFS_REGION_VALUE_BYTES) return REFS_REGION_DAMAGED;
    RefsRegionView v;
    v.first = api::GetLe64(value, 0);
    v.clusters = api::GetLe64(value, 8);
    v.free = api::GetLe16(value, kFreeAt);
    v.flags = api::GetLe16(value, kFlagsAt);
    v.stamp = api::GetLe16(value, kStampAt);
    const uint8_t offset = value[kBitmapAt];
    if (v.clusters == 0 || v.clusters > REFS_REGION_MAX_CLUSTERS) return REFS_REGION_DAMAGED;
    // After this test first + clusters cannot wrap, which the range arithmetic on views relies on.
    if (v.first > UINT64_MAX - v.clusters) return REFS_REGION_DAMAGED;
    if (value[kOneAt] != 1) return REFS_REGION_DAMAGED;
    if (key && (keyBytes < REFS_REGION_KEY_BYTES || std::memcmp(key, value, REFS_REGION_KEY_BYTES) != 0))
        return REFS_REGION_DAMAGED;
    const bool hasBitmap = v.flags & REFS_REGION_BITMAP;
    // Exactly one of the two flags must be set; both or neither is damage.
    if (hasBitmap == bool(v.flags & REFS_REGION_NO_BITMAP)) return REFS_REGION_DAMAGED;
    if (hasBitmap) {
        if (offset != REFS_REGION_VALUE_BYTES || v.clusters > REFS_REGION_MAX_BITMAP_CLUSTERS) return REFS_REGION_DAMAGED;
        // The bytes really needed, without the padding to 8, so a row of 100 clusters passes with
        // 13 bitmap bytes.
        const uint64_t need = (v.clusters + 7) / 8;
        if (bytes - REFS_REGION_VALUE_BYTES < need) return REFS_REGION_DAMAGED;
        if (v.free > v.clusters) return REFS_REGION_DAMAGED;
        v.bitmap = value + REFS_REGION_VALUE_BYTES;
        v.bitmapBytes = bytes - REFS_REGION_VALUE_BYTES;
    } else if (offset != 0) {
        return REFS_REGION_DAMAGED;
    }
    *view = v;
    return api::OK;
}

uint64_t RefsRegionFreeClusters(const RefsRegionView& row) {
    // Such a row is free or used as a whole, and its field may be capped: 0xFFFF in a row of
    // 1000000 clusters means 1000000 free.
    if (row.flags & REFS_REGION_NO_BITMAP) return row.free ? row.clusters : 0;
    return row.free;
}

api::status_t RefsFillRegionRow(uint8_t* value, uint32_t bytes, const RefsRange& range, uint16_t rowFlags,
                                uint32_t createFlags, const RefsRange* marked, uint16_t stamp) {
    uint32_t need = 0;
    const api::status_t st = RefsRegionValueBytes(range.length, rowFlags, &need);
    if (st != api::OK) return st;
    if (bytes < need) return REFS_INVALID_PARAMETER;
    const bool hasBitmap = rowFlags & REFS_REGION_BITMAP;
    uint64_t sub = 0, subLength = 0;
    if (marked && marked->length) {
        // The marked part must lie inside the row.
        if (marked->start < range.start || End(*marked) > End(range) || End(*marked) < marked->start)
            return REFS_INVALID_PARAMETER;
        sub = marked->start - range.start;
        subLength = marked->length;
    }
    // Zero bits mean free clusters, so a bitmap row that is all free needs no further bit work.
    std::memset(value, 0, bytes);
    api::PutLe64(value, range.start);
    api::PutLe64(value + 8, range.length);
    api::PutLe16(value + kFlagsAt, rowFlags);
    value[kOneAt] = 1;
    api::PutLe16(value + kStampAt, stamp);
    uint64_t freeClusters = range.length;
    if (hasBitmap) {
        value[kBitmapAt] = REFS_REGION_VALUE_BYTES;
        uint8_t* bits = value + REFS_REGION_VALUE_BYTES;
        // REFS_REGION_CREATE_USED wins over a marked part, which is then left out of account.
        if (createFlags & REFS_REGION_CREATE_USED) {
            SetBits(bits, 0, range.length);
            freeClusters = 0;
        } else if (subLength && (createFlags & REFS_REGION_CREATE_FREE_MARK)) {
            // Here the marked part is the free one: a row of 100 with 10 marked gets 10 free. In
            // the branch below it is the used one, leaving 90.
            SetBits(bits, 0, range.length);
            ClearBits(bits, sub, subLength);
            freeClusters = subLength;
        } else if (subLength) {
            SetBits(bits, sub, subLength);
            freeClusters = range.length - subLength;
        }
        api::PutLe16(value + kFreeAt, static_cast<uint16_t>(freeClusters));
    } else {
        if (createFlags & REFS_REGION_CREATE_USED) freeClusters = 0;
        api::PutLe16(value + kFreeAt, SaturatedFree(freeClusters));
    }
    return api::OK;
}

// Writes the free field alone, capped at the row's size; bitmap and stamp stay as they are.
void RefsSetRegionFree(uint8_t* value, const RefsRegionView& row, uint64_t freeClusters) {
    const uint64_t f = std::min(freeClusters, row.clusters);
    api::PutLe16(value + kFreeAt, (row.flags & REFS_REGION_NO_BITMAP) ? SaturatedFree(f) : static_cast<uint16_t>(f));
}

// value and row must belong to the same buffer: bits change through row.bitmap, fields through
// value. The view's own free count is not brought up to date.
api::status_t RefsMarkRegionRow(uint8_t* value, const RefsRegionView& row, const RefsRange& range, bool allocate,
                                uint16_t newStamp, uint64_t* overlap, uint64_t* changed) {
    *overlap = 0;
    *changed = 0;
    uint64_t from = 0, count = 0;
    if (!row.bitmap || !Overlap(row, range, &from, &count)) return REFS_NOTHING_MARKED;
    // Only clusters whose state changes move the free field, so a repeated
    // mark cannot drive it past the row's count.
    const uint64_t used = CountSetBits(row.bitmap, from, count);
    const uint64_t flips = allocate ? count - used : used;
    uint16_t freeField = api::GetLe16(value, kFreeAt);
    if (allocate) {
        SetBits(row.bitmap, from, count);
        freeField = static_cast<uint16_t>(freeField >= flips ? freeField - flips : 0);
    } else {
        ClearBits(row.bitmap, from, count);
        freeField = static_cast<uint16_t>(std::min<uint64_t>(freeField + flips, row.clusters));
        // Only freeing stamps the row; an allocation leaves the old stamp.
        api::PutLe16(value + kStampAt, newStamp);
    }
    api::PutLe16(value + kFreeAt, freeField);
    *overlap = count;
    *changed = flips;
    return api::OK;
}

bool RefsRegionAnyUsed(const RefsRegionView& row, const RefsRange& range) {
    uint64_t from = 0, count = 0;
    if (!Overlap(row, range, &from, &count)) return false;
    // Without bitmap the row's single state answers for any part of it.
    if (!row.bitmap) return RefsRegionFreeClusters(row) == 0;
    return !AreBitsClear(row.bitmap, from, count);
}

// Recent means at most 2 steps behind counter + 1, in 16 bits. With counter 9, stamp 8 gives d = 2
// and is recent, stamp 7 gives 3 and is not. Across the wrap one step less is counted: counter
// 65536 and stamp 65534 also give 2.
bool RefsStampIsRecent(uint64_t counter, uint16_t stamp) {
    const uint16_t g = static_cast<uint16_t>(counter + 1);
    const uint16_t d = static_cast<uint16_t>(g - stamp - (g < stamp ? 1 : 0));
    return d <= 2;
}

uint16_t RefsParentStamp(uint64_t counter) {
    const uint16_t g = static_cast<uint16_t>(counter + 1);
    // Gives a stamp just outside the recent window, with d = 3 for the same counter. Counter 9
    // gives 7; close after the wrap one more is taken off to make up for the step
    // RefsStampIsRecent leaves out, so 65536 gives 65533.
    return static_cast<uint16_t>(counter - (g <= 2 ? 3 : 2));
}

uint64_t RefsAllocHeader::Total() const { return api::GetLe64(raw, 8); }
uint64_t RefsAllocHeader::Free() const { return api::GetLe64(raw, 16); }
uint64_t RefsAllocHeader::CountOnly() const { return api::GetLe64(raw, 24); }
uint64_t RefsAllocHeader::Flag4() const { return api::GetLe64(raw, 32); }
void RefsAllocHeader::SetTotal(uint64_t v) { api::PutLe64(raw + 8, v); }
void RefsAllocHeader::SetFree(uint64_t v) { api::PutLe64(raw + 16, v); }
void RefsAllocHeader::SetCountOnly(uint64_t v) { api::PutLe64(raw + 24, v); }
void RefsAllocHeader::SetFlag4(uint64_t v) { api::PutLe64(raw + 32, v); }

api::status_t RefsLoadAllocHeader(const uint8_t* root, uint32_t bytes, RefsAllocHeader* header) {
    if (!root || bytes < REFS_ALLOC_HEADER_BYTES) return REFS_TOO_SHORT;
    // A copy: the setters above change header->raw and leave root alone.
    std::memcpy(header->raw, root, REFS_ALLOC_HEADER_BYTES);
    return api::OK;
}

// Rows must come in ascending order without overlap. In a global count the gaps between rows add
// to the total but not to free, so they count as used: rows [0, 100) and [150, 200) give 200,
// otherwise 150.
api::status_t RefsRecount::Add(const RefsRegionView& row) {
    if (row.first < last) return REFS_REGION_DAMAGED;
    if (global) total += row.first - last;
    total += row.clusters;
    free += RefsRegionFreeClusters(row);
    last = row.first + row.clusters;
    return api::OK;
}

uint64_t RefsRecount::Total() const {
    // The gap after the last row is added here, without changing the running total.
    return global && volumeClusters > last ? total + (volumeClusters - last) : total;
}

bool RefsRangesOverlap(const RefsRange& a, const RefsRange& b) {
    if (!a.length || !b.length) return false;
    // Ranges that only touch do not overlap: [0, 10) and [10, 20) give false.
    return a.start < End(b) && b.start < End(a);
}

// The part of r past other's end: [10, 30) against [5, 15) leaves [15, 30). If nothing of r lies
// past it, the result is empty and starts at that end.
RefsRange RefsRangeTrimFront(const RefsRange& r, const RefsRange& other) {
    const uint64_t cut = End(other);
    if (End(r) <= cut) return {cut, 0};
    if (r.start >= cut) return r;
    return {cut, End(r) - cut};
}

// Moves r on by other's length, not to its end; the two agree when both start at the same cluster.
// {10, 20} and {10, 5} (start, length) leave {15, 15}. An r that is too short is emptied at its
// own end.
uint64_t RefsRangeSkip(RefsRange* r, const RefsRange& other) {
    if (End(*r) >= End(other) && r->length >= other.length) {
        r->start += other.length;
        r->length -= other.length;
    } else {
        r->start = End(*r);
        r->length = 0;
    }
    return End(other);
}

} // namespace VORN
