// Stream extent rows of ReFS v3: compact records {u64 first volume cluster,
// u16 flags, u16 record length, u64 first stream cluster, u32 count,
// checksum area, tail}, and when two of them may become one.
#pragma once
#include <cstddef>
#include <cstdint>
#include "api/status.h"
#include "fslib/refschecksum.h"

namespace VORN {

inline constexpr uint32_t REFS_EXTENT_ROW_HEADER = 24;
inline constexpr uint16_t REFS_EXTENT_HAS_DATA = 0x10;       // the clusters hold the stream's data
inline constexpr uint16_t REFS_EXTENT_RESERVED = 0x20;   // reserved, not allocated: reads as a hole
inline constexpr uint16_t REFS_EXTENT_CARRIED = 0x800;   // kept as found when rows are rebuilt
inline constexpr uint32_t REFS_EXTENT_TAIL_BYTES = 28;
inline constexpr uint16_t REFS_EXTENT_CRC32C = 0x80;
inline constexpr uint16_t REFS_EXTENT_CRC64 = 0x100;
inline constexpr uint16_t REFS_EXTENT_TAIL = 0x200;
// Flags rows must agree on to merge (data, reserved, kinds, tail, carried):
// a joined row keeps one state for all its clusters.
inline constexpr uint16_t REFS_EXTENT_MERGE_SAME = 0x0BB0;
// The most checksum value bytes one merged row may carry.
inline constexpr uint32_t REFS_EXTENT_MERGE_VALUE_BYTES = 3584;

// Whether `next` continues `row` both in the stream and on the volume and
// the two may be joined: the same flags among 0x0BB0, no tail on either, the
// same checksum kind, a joined count of at most 0x7FFFFFFE without bit 30,
// and with a checksum a joined count whose values fit the merge limit.
// A record shorter than its 24-byte header never merges.
bool RefsExtentRowsMergeable(const uint8_t* row, size_t rowLength, const RefsChecksumVolume* volume,
                             const uint8_t* next, size_t nextLength);

// Checksum kind of a row's flags: 2 for 0x100, 1 for 0x80, else 0.
uint8_t RefsExtentKind(uint16_t flags);
// Checksum bytes a row of the kind carries for `clusters`.
uint64_t RefsExtentValueBytes(const RefsChecksumVolume* volume, uint8_t kind, uint64_t clusters);
// The fewest checksum bytes a row of the kind carries on any cluster size:
// a bound for checks made without the volume at hand.
uint64_t RefsExtentLeastValueBytes(uint8_t kind, uint64_t clusters);

// One stored extent row checked before anything acts on it: at least the
// header, a count of at least 1, a record length of exactly 24 + checksum
// bytes (+ tail) that fits `length`, both kind bits never together, and a
// stream range that does not pass the highest stream cluster. Rows that
// hold clusters (neither reserved nor tail) must lie below `volumeClusters`.
// REFS_DISK_CORRUPT for a malformed row, ERR_INVALIDARG for a range that
// overflows.
api::status_t RefsCheckExtentRow(const uint8_t* record, uint32_t length, const RefsChecksumVolume* volume,
                                 uint64_t highestStreamCluster, uint64_t volumeClusters);

} // namespace VORN
