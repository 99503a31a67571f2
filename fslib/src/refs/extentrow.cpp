// When two stream extent rows may be joined.
#include <algorithm>
#include "fslib/refsextentrow.h"
#include "api/byteorder.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Rows join only when next continues row both in the stream and on the volume, the flags agree,
// and the joined length stays within the limits for its checksum kind. Neither row is changed.
bool RefsExtentRowsMergeable(const uint8_t* row, size_t rowLength, const RefsChecksumVolume* volume,
                             const uint8_t* next, size_t nextLength) {
    if (rowLength < REFS_EXTENT_ROW_HEADER || nextLength < REFS_EXTENT_ROW_HEADER) return false;
    const uint16_t flags = api::GetLe16(row + 8), nextFlags = api::GetLe16(next + 8);
    if ((flags ^ nextFlags) & REFS_EXTENT_MERGE_SAME) return false;
    // A tail on either row bars the join, not just a difference between the two.
    if ((flags | nextFlags) & REFS_EXTENT_TAIL) return false;
    const uint16_t kind = flags & (REFS_EXTENT_CRC32C | REFS_EXTENT_CRC64);
    if (kind != (nextFlags & (REFS_EXTENT_CRC32C | REFS_EXTENT_CRC64))) return false;
    const uint64_t count = api::GetLe32(row + 20), nextCount = api::GetLe32(next + 20);
    // Wrapping sums cannot be contiguous.
    const uint64_t streamEnd = api::GetLe64(row + 12) + count, volumeEnd = api::GetLe64(row) + count;
    if (streamEnd < count || volumeEnd < count) return false;
    // A row at volume cluster 100 and stream cluster 40 with count 8 needs next at 108 and 48.
    if (streamEnd != api::GetLe64(next + 12) || volumeEnd != api::GetLe64(next)) return false;
    const uint64_t joined = count + nextCount;
    // Both counts are 32-bit values summed in 64 bits, so the sum cannot wrap. The two tests
    // together cap a joined row at 0x3FFFFFFF clusters.
    if (joined > 0x7FFFFFFE || (joined & 0x40000000)) return false;
    if (kind == 0) return true;
    // Both kind bits set names no method: such a row never merges.
    const uint8_t type = kind == REFS_EXTENT_CRC32C ? 1 : kind == REFS_EXTENT_CRC64 ? 2 : 0;
    const RefsChecksumMethods* methods = RefsDataChecksumMethods(type);
    if (type == 0 || methods == nullptr) return false;
    // The joined row's checksums must fit the value-byte limit; the shift turns the bytes they
    // cover into clusters.
    return joined <= (methods->coveredBytes(volume, REFS_EXTENT_MERGE_VALUE_BYTES) >> volume->clusterShift);
}

// CRC64 wins if both bits are set; RefsCheckExtentRow refuses that pair before it asks for the
// kind.
uint8_t RefsExtentKind(uint16_t flags) {
    return (flags & REFS_EXTENT_CRC64) ? 2 : (flags & REFS_EXTENT_CRC32C) ? 1 : 0;
}

uint64_t RefsExtentValueBytes(const RefsChecksumVolume* volume, uint8_t kind, uint64_t clusters) {
    const RefsChecksumMethods* methods = RefsDataChecksumMethods(kind);
    return methods ? methods->valueBytesForClusters(volume, clusters) : 0;
}

uint64_t RefsExtentLeastValueBytes(uint8_t kind, uint64_t clusters) {
    static constexpr RefsChecksumVolume kSmall{12, 14, 2}, kLarge{16, 16, 0};
    return std::min(RefsExtentValueBytes(&kSmall, kind, clusters), RefsExtentValueBytes(&kLarge, kind, clusters));
}

api::status_t RefsCheckExtentRow(const uint8_t* record, uint32_t length, const RefsChecksumVolume* volume,
                                 uint64_t highestStreamCluster, uint64_t volumeClusters) {
    if (length < REFS_EXTENT_ROW_HEADER) return REFS_DISK_CORRUPT;
    const uint16_t flags = api::GetLe16(record + 8);
    if ((flags & REFS_EXTENT_CRC32C) && (flags & REFS_EXTENT_CRC64)) return REFS_DISK_CORRUPT;
    const uint64_t count = api::GetLe32(record + 20);
    if (count == 0) return REFS_DISK_CORRUPT;
    const uint64_t want = REFS_EXTENT_ROW_HEADER + RefsExtentValueBytes(volume, RefsExtentKind(flags), count) +
                          ((flags & REFS_EXTENT_TAIL) ? REFS_EXTENT_TAIL_BYTES : 0);
    // The stored size has 16 bits while want has 64, so a row needing more than 0xFFFF bytes never
    // matches.
    if (api::GetLe16(record + 10) != want || want > length) return REFS_DISK_CORRUPT;
    const uint64_t first = api::GetLe64(record + 12);
    // Subtracting avoids a wrapping sum: with a limit of 100 and first 90, count may be at most
    // 10.
    if (first > highestStreamCluster || count > highestStreamCluster - first) return api::ERR_INVALIDARG;
    // Reserved and tail rows pass without a check of their volume cluster.
    if (flags & (REFS_EXTENT_RESERVED | REFS_EXTENT_TAIL)) return api::OK;
    const uint64_t at = api::GetLe64(record);
    if (at >= volumeClusters || count > volumeClusters - at) return REFS_DISK_CORRUPT;
    return api::OK;
}

} // namespace VORN
