// ReFS v3 metadata blocks as the object store reads them: the 80-byte block
// header, page references with their checksum information, the index header
// and row header of a node body, and the bounded access to a node's key index.
// All fields are little-endian; every accessor bounds what it reads by the
// block it is given.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace VORN {

inline constexpr uint32_t REFS_NODE_SIGNATURE = 0x2B42534D; // "MSB+"
inline constexpr uint32_t REFS_HEADER_VERSION = 2;
inline constexpr uint32_t REFS_HEADER_SIZE = 80;

// The block header.
struct RefsBlockHeader {
    uint32_t signature;
    uint8_t version;
    uint8_t counter;        // the volume's header counter, capped at 255
    uint32_t volumeSignature;
    uint64_t sequence[2];   // the volume's two checkpoint sequence numbers
    uint64_t addresses[4];  // virtual cluster addresses, unused ones 0
    uint64_t identity[2];   // table identity
};
// Reads a header from the first 80 bytes; false when fewer are given.
bool RefsReadBlockHeader(const uint8_t* block, uint64_t size, RefsBlockHeader* out);
// Writes the 80 bytes: signature, version 2, the counter byte (capped), the
// volume fields, the addresses and the identity (zeros when null).
void RefsWriteBlockHeader(uint8_t* block, uint32_t signature, uint32_t counter, uint32_t volumeSignature,
                          const uint64_t sequence[2], const uint64_t addresses[4], const uint64_t identity[2]);

// Checksum information: u16 0, u8 type (0 none, 1 CRC-32C, 2 CRC-64), u8
// offset of the values (8), u32 length of the values, then the values.
inline constexpr uint32_t REFS_CHECKSUM_INFO_HEADER = 8;
inline constexpr uint8_t REFS_CHECKSUM_NONE = 0;
inline constexpr uint8_t REFS_CHECKSUM_CRC32C = 1;
inline constexpr uint8_t REFS_CHECKSUM_CRC64 = 2;

// A page reference: four u64 addresses, then the checksum information at 32.
inline constexpr uint32_t REFS_PAGE_REFERENCE_INFO = 32;
struct RefsPageReference {
    uint64_t addresses[4];
    uint8_t type;
    uint32_t length;        // bytes of checksum values
    const uint8_t* values;  // inside the parsed bytes
};
// Size of a reference with length bytes of values: 40 + length, rounded up to 8.
uint32_t RefsPageReferenceSize(uint32_t length);
// Parses a reference of size bytes. REFS_CHECKSUM_MISMATCH for a type above
// 2, a value offset other than 8, or values that do not fit the bytes.
api::status_t RefsParsePageReference(const uint8_t* bytes, uint64_t size, RefsPageReference* out);

// The node body starts at 80 with a u32: the offset of the index header
// from 80 (8 for a non-root node, the root area's size for a root). The
// index header (40 bytes): u32 first row, u32 end of the row area, u32 free
// bytes, u8 level, u8 node flags, u16 0, u32 key index offset, u32 row
// count, u64 base of the key deltas, u32 end of the key index, u32 0.
// Offsets in the row area count from the index header.
inline constexpr uint32_t REFS_INDEX_HEADER_SIZE = 40;
struct CmsNodeView {
    const uint8_t* block;
    uint64_t size;
    uint32_t bodyOffset;      // the body's first u32
    uint64_t header;          // the index header, from the block start
    uint32_t firstRow, dataEnd, freeBytes;
    uint8_t level, flags;
    uint32_t keyIndex, count, keyIndexEnd;
    uint64_t deltaBase;
};
// The one reader of a node's index header. REFS_DISK_CORRUPT unless the
// index header and the key index (offset + 4 x count up to its end, the end
// inside the node) lie inside the block and the key index lies above the
// index header.
api::status_t RefsParseNode(const uint8_t* block, uint64_t size, CmsNodeView* out);

// Row flags.
inline constexpr uint16_t REFS_ROW_END = 2;
inline constexpr uint16_t REFS_ROW_DELETED = 4;
inline constexpr uint16_t REFS_ROW_SHORT = 0x40;
struct RefsRowHeader {
    uint32_t length;
    uint16_t keyOffset;
    uint16_t keyLength;
    uint16_t flags;
    uint16_t valueOffset;
    uint32_t valueLength;
};
// Entry `index` of the key index of the node at the start of block and its
// row, with the row's key and value spans checked inside the row.
// REFS_INVALID_PARAMETER for an index not below the count, REFS_DISK_CORRUPT
// when the header, the entry array, the row (at least 12 bytes) or a span
// lies outside the block.
struct RefsIndexEntry {
    uint16_t rowOffset;     // from the index header
    uint16_t delta;         // key delta, 0xFFFF for none
    uint64_t rowAt;         // from the block start
    RefsRowHeader row;
    uint64_t keyAt, valueAt; // from the block start
    uint32_t keyLength, valueLength;
};
api::status_t RefsIndexEntryAt(const uint8_t* block, uint64_t size, uint32_t index, RefsIndexEntry* out);

struct CmsRow;
// The index header, the first entry of the key index with its row, and a
// row view over it (a short row: the 12-byte key at 12, the whole row as
// value). 8 when the row has a key, 4 when not, 0 for a node that is
// malformed or has no entries.
uint32_t RefsGetIndexRow(const uint8_t* block, uint64_t size, CmsNodeView* header, RefsIndexEntry* entry,
                         CmsRow* row);

// Changes to a node's index (all offsets bounded by the block; a structure
// outside it answers REFS_DISK_CORRUPT and changes nothing).
// Deletes entry `index`: its row is marked deleted, its bytes counted free
// (given back to the data when it is the last row), the entries before it
// move up one. rowCount (the table's, for a leaf) drops while above 1.
// endMark tells whether the row was the keyless last row of an inner node.
api::status_t RefsIndexDeleteEntry(uint8_t* block, uint64_t size, uint32_t index, uint64_t* rowCount, bool* endMark);
// Moves the live rows down over deleted ones, in data order, patching their entries.
api::status_t RefsIndexCompact(uint8_t* block, uint64_t size);
// Appends the first `count` rows of the source node (in key order) to the
// destination: rows at the end of its data, entries after its own. With
// keepDeltas and destination flag 8, an entry's delta is the first u64 of
// the row's key minus the 64-bit delta base (0xFFFF for a keyless row); a
// delta outside 0..0xFFFD clears flag 8, as the deltas are then not usable.
// REFS_NOT_SUPPORTED when the rows do not fit the free bytes.
api::status_t RefsIndexAppendRows(uint8_t* dest, uint64_t destSize, const uint8_t* src, uint64_t srcSize,
                                  uint32_t count, bool keepDeltas);

// False for success and for the media statuses (checksum, data and device
// errors) that make one copy unusable but not the operation.
bool RefsIsHardError(api::status_t status);

// Groups up to four cluster addresses into runs of consecutive clusters; a
// zero address ends the list. Answers the number of runs.
uint32_t RefsGroupClusterRuns(const uint64_t addresses[4], uint64_t starts[4], uint32_t counts[4]);

} // namespace VORN
