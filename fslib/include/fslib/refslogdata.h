// The inner form of the redo log's data records: blocks of operations, each
// with tables of path keys and fields. Every walk stays inside its container.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace VORN {

inline constexpr uint32_t REFS_LOGOP_HEADER = 56;
inline constexpr uint32_t REFS_LOGOP_BEGINS = 0x1;      // begins a redo group
inline constexpr uint32_t REFS_LOGOP_ENDS = 0x2;        // ends (commits) it
inline constexpr uint32_t REFS_LOGOP_EXTRA_FIELD = 0x10000;

struct RefsLogBlock {
    const uint8_t* body;   // the operations
    uint32_t length;       // body bytes
    uint32_t number;       // within the record, from 0
};

struct RefsLogOp {
    const uint8_t* at;
    uint32_t size, type, keyCount, keyTable, fieldCount, fieldTable, flags;
    uint64_t generation;
};

// The next block from *offset (start at 0, number from *number); false when
// fewer than 8 bytes remain or the block's sizes do not fit what remains.
// *damaged (when given) is set when the walk stopped on sizes that do not
// fit, rather than at the end of the data or on a zero body size; a body
// size of 1 to 55 (under one operation header) counts as damage.
bool RefsNextLogBlock(const uint8_t* data, uint32_t length, uint32_t* offset, uint32_t* number, RefsLogBlock* out,
                      bool* damaged = nullptr);
// The next operation of a block from *offset; false when fewer than 56 bytes
// remain or its size is 0 or larger than what remains (that last one sets
// *damaged when given). A trailing field that is not part of the operation
// (flag 0x10000) is left out of the count.
bool RefsNextLogOp(const RefsLogBlock& block, uint32_t* offset, RefsLogOp* out, bool* damaged = nullptr);
// Key or field i of an operation: REFS_DISK_CORRUPT unless it is listed and
// lies wholly inside the operation.
api::status_t RefsLogOpKey(const RefsLogOp& op, uint32_t index, const uint8_t** at, uint32_t* length);
api::status_t RefsLogOpField(const RefsLogOp& op, uint32_t index, const uint8_t** at, uint32_t* length);

} // namespace VORN
