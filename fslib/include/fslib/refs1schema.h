// Schema records of the ReFS v1 object store: the 80-byte record with its
// 56-byte descriptor, the fix-up a record gets when it joins a volume's
// list, the built-in records and the test a table's schema must pass before
// the table is opened.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace VORN {

inline constexpr uint32_t REFS1_SCHEMA_RECORD_BYTES = 80;
inline constexpr uint32_t REFS1_SCHEMA_DESC_OFFSET = 24;
inline constexpr uint32_t REFS1_SCHEMA_DESC_BYTES = 56;
inline constexpr uint32_t REFS1_NODE_BYTES = 16384;
inline constexpr uint32_t REFS1_NODE_DEFAULT = 2;    // stored node size meaning 16384
inline constexpr uint32_t REFS1_ROW_QUARTER = 8;     // stored maximum row meaning a quarter node
inline constexpr uint32_t REFS1_NO_LIMIT = 0xFFFFFFFF;

// Schema flags.
inline constexpr uint32_t REFS1_SCHEMA_CHUNKED = 0x1;    // values stored in chunks behind an 8-byte head
inline constexpr uint32_t REFS1_SCHEMA_SEPARATORS = 0x2; // with 4: separator keys cover the ranges
inline constexpr uint32_t REFS1_SCHEMA_RANGES = 0x4;     // range-keyed table
inline constexpr uint32_t REFS1_SCHEMA_ZERO_EXTRA = 0x8; // flag 4 allowed with no extra root area
inline constexpr uint32_t REFS1_SCHEMA_ALLOCATOR = 0x30;

// Key types with routines.
inline constexpr uint32_t REFS1_KEY_U64 = 1;
inline constexpr uint32_t REFS1_KEY_U32 = 2;
inline constexpr uint32_t REFS1_KEY_RANGE = 3;
inline constexpr uint32_t REFS1_KEY_U16_U64 = 4;
inline constexpr uint32_t REFS1_KEY_NAME = 5;
inline constexpr uint32_t REFS1_KEY_PAIR = 6;
inline constexpr uint32_t REFS1_KEY_CHUNKED = 7;
inline constexpr uint32_t REFS1_KEY_QUAD = 8;
inline constexpr uint32_t REFS1_KEY_ENTRY = 9;

// The descriptor in host order, field for field.
struct CmsSchemaDesc1 {
    uint32_t length;      // 56
    uint32_t keyType;
    uint16_t recordType;  // tag of the table's root record
    uint16_t reserved;
    uint32_t id;
    uint32_t id2;
    uint32_t field20;
    uint32_t rootArea;    // multiple of 8; 0: all the container's room
    uint32_t rootData;
    uint32_t extraRoot;   // room an embedded root takes beyond the root area
    uint32_t nodeSize;
    uint32_t maxRow;
    uint32_t flags;
    uint32_t field48;
    uint32_t field52;
};

// Reads the descriptor of a record of `length` bytes: the record length and
// descriptor offset must keep the 56 bytes inside it and the descriptor
// length must be 56, else REFS_INVALID_PARAMETER.
api::status_t RefsReadSchemaRecord1(const uint8_t* record, uint32_t length, CmsSchemaDesc1* out);
// Writes the 80-byte record of a descriptor.
void RefsWriteSchemaRecord1(const CmsSchemaDesc1& desc, uint8_t record[REFS1_SCHEMA_RECORD_BYTES]);
// Writes the 56 bytes of a descriptor at d.
void RefsWriteSchemaDesc1(const CmsSchemaDesc1& desc, uint8_t* d);
// The fix-up of a record added to a volume's list under `id`.
void RefsFixUpSchema1(CmsSchemaDesc1* desc, uint32_t id);
// Whether a table of this (fixed-up) descriptor can be searched: a key type
// with routines (a chunked table's own type not 7 itself), a 56-byte
// descriptor and 16 KiB nodes. REFS_INVALID_PARAMETER otherwise.
api::status_t RefsCheckSchema1(const CmsSchemaDesc1& desc);
// The key type the table's keys are ordered by: 7 for chunked values.
inline uint32_t RefsEffectiveKeyType1(const CmsSchemaDesc1& d) {
    return (d.flags & REFS1_SCHEMA_CHUNKED) ? REFS1_KEY_CHUNKED : d.keyType;
}

// The built-in records as stored (before the fix-up), in the order a mount
// adds them.
inline constexpr uint32_t REFS1_STORE_SCHEMAS = 8;
inline constexpr uint32_t REFS1_FILE_SCHEMAS = 5;
extern const CmsSchemaDesc1 kRefs1StoreSchemas[REFS1_STORE_SCHEMAS];
extern const CmsSchemaDesc1 kRefs1FileSchemas[REFS1_FILE_SCHEMAS];
// Never added to a list: the range maps' (key type 3) and the node caches'
// (key type 1, page numbers).
extern const CmsSchemaDesc1 kRefs1RangeMapSchema;
extern const CmsSchemaDesc1 kRefs1NodeCacheSchema;

} // namespace VORN
