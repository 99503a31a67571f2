// The nodes of ReFS v3 B+ tables as the table reads and lays them out: the
// body behind the 80-byte block header opens with the offset of the index
// header (8 for a non-root node, the root area's size for a root), a root
// keeps a 40-byte root header and the table's root data before it; row
// records grow upwards from the index header, the key index of 4-byte
// entries {u16 record offset, u16 key delta} downwards from the node's end.
// Node images are untrusted: every offset is bounded by the node before use.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/refsnode.h"
#include "fslib/refsobject.h"
#include "fslib/refssearch.h"

namespace VORN {

inline constexpr uint32_t REFS_BODY = 80;                 // the body starts behind the block header
inline constexpr uint32_t REFS_ROOT_HEADER_SIZE = 40;
inline constexpr uint32_t REFS_NON_ROOT_BODY = 8;          // the body u32 of a non-root node
inline constexpr uint32_t REFS_USABLE_LIMIT = 0xFFFE;       // largest usable body (offsets are u16)
inline constexpr uint32_t REFS_CHILD_REF_HEADER = 40;       // four addresses and the checksum header
inline constexpr uint16_t REFS_NO_DELTA = 0xFFFF;
inline constexpr uint16_t REFS_MAX_DELTA = 0xFFFD;
inline constexpr api::status_t REFS_ROOT_TOO_SHORT = api::status_t(0xC0000102);

// Node flags of the index header.
inline constexpr uint8_t REFS_NODE_INNER = 0x1;
inline constexpr uint8_t REFS_NODE_ROOT = 0x2;
inline constexpr uint8_t REFS_NODE_NUMERIC = 0x4;           // keys begin with a u64 (schema flag 2)
inline constexpr uint8_t REFS_NODE_DELTAS = 0x8;            // the key deltas are valid

// Root flags of the root header.
inline constexpr uint16_t REFS_ROOT_IN_USE = 0x1;
inline constexpr uint16_t REFS_ROOT_MIRRORED = 0x2;
inline constexpr uint16_t REFS_ROOT_SCHEMA_BIT = 0x4;

struct CmsRootHeader {
    uint32_t areaSize;        // 40 + root data = offset of the index header
    uint16_t dataOffset;      // 40
    uint16_t tag;
    uint16_t flags;
    uint32_t schemaId[2];
    uint16_t childChecksum;   // 2
    uint16_t dataChecksum;
    uint64_t nodeCount;
    uint64_t rowCount;
};

// The root header of a root node; REFS_DISK_CORRUPT when the body offset
// leaves no room for it.
api::status_t RefsReadRootHeader(const CmsNodeView& node, CmsRootHeader* out);

// Row i of the node, checked as a record read from disk: inside the row
// area (below the key index), a regular record's size covering its key and
// value (both at 16 or later), a compact record at least 24 bytes (more for
// the checksummed extent variants), a keyless row only in an inner node and
// only compact rows in a leaf of a compact-row table. REFS_CHECKSUM_MISMATCH
// otherwise; REFS_INVALID_PARAMETER for an index not below the count.
struct CmsNodeRow {
    const uint8_t* record;
    uint16_t flags;
    uint16_t delta;
    CmsRow view;              // a keyless row has key length 0
};
api::status_t RefsNodeRowAt(const CmsNodeView& node, uint32_t index, bool compactTable, CmsNodeRow* out);

// The bytes of the child reference in an inner row's value: 40 + its
// checksum byte count, which must fit the value (REFS_DISK_CORRUPT).
api::status_t RefsChildReferenceLength(const CmsRow& value, uint32_t* length);

// Lower bound in a node: the first row whose key is not below the key (the
// child to descend into at an inner node); a keyless row stops the search
// there. Compares through a search context pushed for the key (ERR_NOMEMORY
// when the stack is full). Row damage answers its status.
api::status_t RefsSearchNode(CmsTransactionCore* tr, const uint8_t* schema, const void* table,
                             const CmsNodeView& node, RefsKey key, uint32_t callerFlags, bool compactTable,
                             uint32_t* index, bool* found);

// An empty non-root node of nodeBytes bytes: body u32 8, index header at
// 0x58 with free bytes N - 128 and the key index offset and end N - 88.
void RefsInitNodeBody(uint8_t* block, uint32_t nodeBytes, uint8_t level, uint8_t flags);

// The index header of a new root behind a root area of rootArea bytes in a
// usable body of `usable` bytes: {40, 40, U - R - 40, level, 2 (| 4 numeric),
// 0, U - R, 0, 0, U - R, 0}. With a first row (an inner root's one keyless
// child) the row goes at 40, its value a child reference whose checksum
// header is filled for the node by the meta method of checksumType, its
// checksum bytes appended as zeros; its entry is {40, 0xFFFF}.
// REFS_DISK_CORRUPT when the header does not fit, REFS_NOT_SUPPORTED when
// the row does not.
struct RefsChecksumVolume;
struct CmsNewRoot {
    uint32_t usable;
    uint32_t rootArea;
    uint8_t level;
    bool numeric;
    const CmsRow* firstRow;
    uint8_t checksumType;
    uint32_t nodeBytes;        // covered by the first row's checksum
    const RefsChecksumVolume* volume;
};
api::status_t RefsInitRootIndex(uint8_t* block, uint64_t size, const CmsNewRoot& root);

// The root area of a body with the wanted tag: an empty area (tag, size and
// the u32 at 12 all 0) or one already tagged so is taken; when the current
// area is in use the in-use mark moves to the next one. The areas are
// chained by their sizes; a next area exists when it starts more than 72
// bytes before the node end and fits the node. REFS_ROOT_TOO_SHORT when
// none is left. *area: the offset from the body start.
api::status_t RefsFindRootArea(uint8_t* block, uint64_t nodeEnd, uint16_t tag, uint32_t* area);

// The delta of a key number against a base: number - base while it lies in
// 0..0xFFFD, else REFS_NO_DELTA.
uint16_t RefsKeyDelta(uint64_t base, uint64_t number);
// Moves a numeric node's delta base down to number - 1 (not below 0) for a
// row placed first, while the largest keyed number stays below the new base
// + 0xFFFE; every entry's delta is adjusted. An empty node takes the base.
// False (nothing changed) when the move is not possible.
bool RefsLowerDeltaBase(uint8_t* block, uint64_t size, uint64_t number);

// The bytes of a stored row record (its size field; for a compact record
// its rounded u16 at 10), 0 when fewer than 12 or more than `room`.
uint32_t RefsRecordBytes(const uint8_t* record, uint64_t room);
// Places a whole record at key index entry `index` (0..count): the record
// behind the row area (compacted first when the gap is too small), the
// entries before the index moved down, `setFlags` ORed into the record's
// flags. REFS_NOT_SUPPORTED when the free bytes are short, REFS_DISK_CORRUPT
// when the node is malformed; nothing changes then. The deltas of a
// numeric node are worked out again.
api::status_t RefsNodePlaceRecord(uint8_t* block, uint64_t size, uint32_t index, const uint8_t* record,
                                  uint32_t length, uint16_t setFlags, bool compactLeaf);
// The key deltas of a numeric node worked out afresh: base = first keyed
// number - 1 (0 for 0), flag 8 set when the largest keyed number lies within
// base + 0xFFFD, else cleared (and cleared for a node without keyed rows).
void RefsNodeResetDeltas(uint8_t* block, uint64_t size, bool compactLeaf);
// A child reference for a node at `addresses`: the four addresses, the
// checksum header of `type` for nodeBytes and zeroed checksum values.
// Answers its length (0 for an unknown type); out holds 40 + 256 bytes.
uint32_t RefsMakeChildReference(uint8_t* out, const uint64_t addresses[4], uint8_t type,
                                const RefsChecksumVolume* volume, uint32_t nodeBytes);

} // namespace VORN
