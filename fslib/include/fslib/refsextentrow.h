// Stream extent rows of ReFS v3: compact records {u64 first volume cluster,
// u16 flags, u16 record length, u64 first stream cluster, u32 count,
// checksum area, tail}, and when two of them may become one.
#pragma once
#include <cstddef>
#include <cstdint>
#include "fslib/refschecksum.h"

namespace VORN {

inline constexpr uint32_t REFS_EXTENT_ROW_HEADER = 24;
inline constexpr uint16_t REFS_EXTENT_CRC32C = 0x80;
inline constexpr uint16_t REFS_EXTENT_CRC64 = 0x100;
inline constexpr uint16_t REFS_EXTENT_TAIL = 0x200;
// Flags that may differ between rows that merge.
inline constexpr uint16_t REFS_EXTENT_MERGE_FREE = 0x0BB0;
// The most checksum value bytes one merged row may carry.
inline constexpr uint32_t REFS_EXTENT_MERGE_VALUE_BYTES = 3584;

// Whether `next` continues `row` both in the stream and on the volume and
// the two may be joined: same flags outside 0x0BB0, no tail on either, the
// same checksum kind, a joined count of at most 0x7FFFFFFE without bit 30,
// and with a checksum a joined count whose values fit the merge limit.
// A record shorter than its 24-byte header never merges.
bool RefsExtentRowsMergeable(const uint8_t* row, size_t rowLength, const RefsChecksumVolume* volume,
                             const uint8_t* next, size_t nextLength);

} // namespace VORN
