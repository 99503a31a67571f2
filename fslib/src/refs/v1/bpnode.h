// Row and key index edits inside one v1 B+ node, shared by the B+ table's
// insertion, deletion, merge and undo code.
#pragma once
#include <cstdint>
#include "fslib/refs1node.h"
#include "fslib/refs1table.h"

namespace VORN::refs1 {

inline uint16_t RowFlags(const uint8_t* row) { return api::GetLe16(row + 8); }
inline bool Keyless(const uint8_t* row) { return RowFlags(row) & REFS1_ROW_KEYLESS; }
inline uint32_t RowSize(const uint8_t* row) { return api::GetLe32(row); }
// The key and value of a row of a checked node.
CmsRow RowOf(const uint8_t* row);
// Weight of an entry in a node: its row and its key index entry.
inline uint32_t Weight(const uint8_t* row) { return RowSize(row) + 4; }
// The index header of a non-root node page.
inline CmsIndexHeader1 NodeHeader(CmsNode1* node) {
    return {node->data + REFS1_PAGE_HEADER + api::GetLe32(node->data + REFS1_PAGE_HEADER)};
}
// Makes a fresh page a non-root node: body u32 8 and an empty index header.
CmsIndexHeader1 InitNode(CmsNode1* node, uint8_t level, uint8_t flags);

// Moves the live rows down over dead ones, fixing their key index entries.
void Compact(CmsIndexHeader1 h);
// Builds row at the row end (compacting first when the gap is too small)
// and enters it at index; the caller has made sure free >= size + 4.
uint8_t* InsertIntoNode(CmsIndexHeader1 h, uint32_t index, const CmsRow& row, uint16_t rowFlags, uint32_t zeroTail);
// Marks the row at index dead and removes its key index entry.
void RemoveEntry(CmsIndexHeader1 h, uint32_t index);
// The value of a child reference row {page, descriptor} for one page with
// zero checksums: 24 bytes.
void BuildChildRef(uint8_t out[REFS1_CHILD_REF_BYTES], uint64_t page, uint16_t method);
// Row data kept in undo records: u32 key length, u32 value length, key, value.
uint32_t SavedRowBytes(const CmsRow& row);
void SaveRow(uint8_t* out, const CmsRow& row);
bool LoadSavedRow(const uint8_t* data, uint32_t length, CmsRow* row);

} // namespace VORN::refs1
