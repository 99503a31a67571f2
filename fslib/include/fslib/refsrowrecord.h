// The stored form of a ReFS v3 row, the same in B+ nodes and in the nodes of
// in-memory tables: a 16-byte header {u32 size, u16 key offset, u16 key
// length, u16 flags, u16 value offset, u32 value length}, then key and value
// 8-byte aligned with zeroed padding; or the compact form, a record that is
// its own value with a 12-byte key at offset 12.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/refsobject.h"

namespace VORN {

inline constexpr uint32_t REFS_ROW_HEADER = 16;
inline constexpr uint16_t REFS_ROW_COMPACT = 0x40;
inline constexpr uint16_t REFS_ROW_IN_MEMORY = 0x4000;

// How a row is laid out as a record.
enum class RefsRecordForm : uint8_t {
    Separate,     // key at 16, value behind it
    KeyInValue,   // only the value; the key lies inside it
    KeyIntoValue, // the key starts 8 bytes before the value and runs into it
    Compact,      // the record is its value (or a 12-byte key for an empty value)
};

RefsRecordForm RefsRowRecordForm(const CmsRow& row, bool compact);
// The record size of a row, a multiple of 8 (0 when it cannot be stored:
// a compact row of neither a value nor a 12-byte key, or beyond 32 bits).
uint64_t RefsRowRecordSize(const CmsRow& row, bool compact);
// Builds the record into out (at least RefsRowRecordSize bytes), storing the last
// zeroTail bytes of the value as zeros, and ORs `flags` into its flags.
void RefsBuildRowRecord(const CmsRow& row, bool compact, uint32_t zeroTail, uint16_t flags, uint8_t* out);
// Key and value views of a record of `bytes` bytes (its size field, when
// smaller, bounds it instead): REFS_DISK_CORRUPT when the header or either
// span lies outside.
api::status_t RefsRowRecordView(const uint8_t* record, uint64_t bytes, CmsRow* out);
// The views of a record this process built (no bounds asked).
CmsRow RefsRowRecordRow(const uint8_t* record);

} // namespace VORN
