// Region rows of the ReFS v3 cluster allocators: a run of clusters with its
// free count, flags, stamp and (for rows that track single clusters) a bitmap
// of used clusters, least significant bit first. Also the allocator header
// kept in the region table's root data, the generation stamp rule and the
// (first cluster, clusters) range helpers the object store shares.
//
// Rows read from disk are checked before any bit is touched: a row that
// fails answers REFS_REGION_DAMAGED and is never indexed.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/refsrangetable.h"

namespace VORN {

inline constexpr uint16_t REFS_REGION_BITMAP = 1;     // bitmap present
inline constexpr uint16_t REFS_REGION_NO_BITMAP = 2;  // wholly used or wholly free
inline constexpr uint16_t REFS_REGION_EXCLUDED = 4;   // searches skip it
inline constexpr uint16_t REFS_REGION_DIRTY = 8;      // in memory only
inline constexpr uint16_t REFS_REGION_NO_RUN = 0x10;  // in memory only
inline constexpr uint16_t REFS_REGION_MEMORY_FLAGS = REFS_REGION_DIRTY | REFS_REGION_NO_RUN;

// Create flags of a new row.
inline constexpr uint32_t REFS_REGION_CREATE_USED = 1;      // every cluster used
inline constexpr uint32_t REFS_REGION_CREATE_NO_UNDO = 2;
inline constexpr uint32_t REFS_REGION_CREATE_FREE_MARK = 4; // the marked sub-range is the free part

inline constexpr uint32_t REFS_REGION_VALUE_BYTES = 24;      // value before the bitmap
inline constexpr uint32_t REFS_REGION_KEY_BYTES = 16;
inline constexpr uint64_t REFS_REGION_MAX_CLUSTERS = 0xFFFFFFFF;
// Bitmap rows work on 16-bit offsets inside the row.
inline constexpr uint64_t REFS_REGION_MAX_BITMAP_CLUSTERS = 0xFFFF;
inline constexpr uint64_t REFS_REGION_GROUP_BYTES = 0x4000000;
inline constexpr uint32_t REFS_ALLOC_HEADER_BYTES = 184;

inline constexpr api::status_t REFS_REGION_DAMAGED = api::status_t(0xA000101C);  // a row that cannot be trusted
inline constexpr api::status_t REFS_NOTHING_MARKED = api::status_t(0xC000022D);  // a mark changed no row

// A checked view of one region row (the bitmap points into the value).
struct RefsRegionView {
    uint64_t first = 0, clusters = 0;
    uint16_t free = 0, flags = 0;
    uint16_t stamp = 0;
    uint8_t* bitmap = nullptr;  // null for rows without bitmap
    uint32_t bitmapBytes = 0;
};

// Clusters in one group of the volume (16384 at 4 KiB clusters).
uint32_t RefsGroupClusters(uint32_t clusterShift);
// Bitmap bytes a row of that many clusters carries.
uint64_t RefsRegionBitmapBytes(uint64_t clusters);
// Value bytes of a new row; REFS_INVALID_PARAMETER for 0 or too many
// clusters, or a bitmap row longer than its 16-bit offsets reach.
api::status_t RefsRegionValueBytes(uint64_t clusters, uint16_t rowFlags, uint32_t* bytes);

// Checks a row's value (and, when given, its 16-byte key) and gives a view.
// Count 0 or above the limit, a bitmap offset other than 0/24 or one that
// disagrees with the flags, a bitmap shorter than the count needs, a bitmap
// row past 65535 clusters, a free field above the count, a key unlike the
// value, or a byte 21 other than 1: REFS_REGION_DAMAGED.
api::status_t RefsParseRegionRow(uint8_t* value, uint32_t bytes, RefsRegionView* view,
                                 const uint8_t* key = nullptr, uint32_t keyBytes = 0);

// Free clusters a row counts (rows without bitmap: all or none).
uint64_t RefsRegionFreeClusters(const RefsRegionView& row);

// Fills a new row into value (bytes from RefsRegionValueBytes, zeroed
// here). marked may be null. stamp is written as given.
api::status_t RefsFillRegionRow(uint8_t* value, uint32_t bytes, const RefsRange& range, uint16_t rowFlags,
                                uint32_t createFlags, const RefsRange* marked, uint16_t stamp);
// Replaces the free count (saturated for rows without bitmap).
void RefsSetRegionFree(uint8_t* value, const RefsRegionView& row, uint64_t freeClusters);

// Marks the part of range inside a bitmap row used (allocate) or free,
// counting only clusters whose state changes in the free field; freeing
// stamps the row with newStamp. *overlap: clusters of the row in range;
// *changed: clusters whose state changed. A row without bitmap or a range
// missing the row answers REFS_NOTHING_MARKED.
api::status_t RefsMarkRegionRow(uint8_t* value, const RefsRegionView& row, const RefsRange& range, bool allocate,
                                uint16_t newStamp, uint64_t* overlap, uint64_t* changed);
// Whether any cluster of range inside the row is used.
bool RefsRegionAnyUsed(const RefsRegionView& row, const RefsRange& range);

// Generation stamp rule: whether a row stamped s changed within the last
// two generations, and the stamp for rows made from the parent's space.
bool RefsStampIsRecent(uint64_t counter, uint16_t stamp);
uint16_t RefsParentStamp(uint64_t counter);

// The allocator header: the region table's root data, bytes the allocator
// does not interpret carried unchanged.
struct RefsAllocHeader {
    uint8_t raw[REFS_ALLOC_HEADER_BYTES] = {};
    uint64_t Total() const;
    uint64_t Free() const;
    uint64_t CountOnly() const;
    uint64_t Flag4() const;
    void SetTotal(uint64_t v);
    void SetFree(uint64_t v);
    void SetCountOnly(uint64_t v);
    void SetFlag4(uint64_t v);
};
// REFS_TOO_SHORT when the root data is shorter than the header.
api::status_t RefsLoadAllocHeader(const uint8_t* root, uint32_t bytes, RefsAllocHeader* header);

// Totals of a table's rows taken in key order. Rows that overlap or come out
// of order answer REFS_REGION_DAMAGED. With volumeClusters (the global
// allocator), gaps before rows and after the last up to it count in total.
struct RefsRecount {
    uint64_t total = 0, free = 0, last = 0;
    bool global = false;
    uint64_t volumeClusters = 0;
    api::status_t Add(const RefsRegionView& row);
    uint64_t Total() const;
};

// (first cluster, clusters) helpers.
bool RefsRangesOverlap(const RefsRange& a, const RefsRange& b);
// The part of r after other's end (empty when nothing is left).
RefsRange RefsRangeTrimFront(const RefsRange& r, const RefsRange& other);
// Advances r by other's length when r reaches at least to other's end, else
// empties it; answers other's end.
uint64_t RefsRangeSkip(RefsRange* r, const RefsRange& other);

} // namespace VORN
