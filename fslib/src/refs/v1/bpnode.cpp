// The node layout of the v1 B+ tables: bounds of nodes read from disk and the
// row and key index edits inside one node.
#include "refs/v1/bpnode.h"
#include <cstring>
#include "fslib/refs1btable.h"

namespace VORN {

// Keeps rows and their key index in one node. Rows grow upwards from the header to the row end,
// and 4-byte index entries grow downwards from the end of the room. InsertIntoNode appends a row
// and opens an index slot, RemoveEntry marks a row dead and closes its slot, and Compact closes
// the holes when the gap between the two areas is too short. Through all of this, live rows with
// their entries plus the free count equal the whole room, which is what RefsCheckNode1 demands of
// a node from disk.
void CmsIndexHeader1::Init(uint32_t room, uint8_t level, uint8_t flags) {
    std::memset(h, 0, REFS1_INDEX_HEADER);
    api::PutLe32(h, REFS1_INDEX_HEADER);
    api::PutLe32(h + 4, REFS1_INDEX_HEADER);
    api::PutLe32(h + 8, room - REFS1_INDEX_HEADER);
    h[12] = level;
    h[13] = flags;
    // Key index start and end coincide, so the index is empty; the count was zeroed by the memset.
    api::PutLe32(h + 16, room);
    api::PutLe32(h + 24, room);
}

api::status_t RefsCheckNode1(const uint8_t* h, uint32_t room) {
    // The upper bound also protects the two bitmaps below, which have one bit for each 8 bytes of
    // a page.
    if (room < REFS1_INDEX_HEADER || room > REFS1_PAGE_BYTES) return REFS1_ROOT_SHORT;
    const uint32_t first = api::GetLe32(h), rowEnd = api::GetLe32(h + 4), free = api::GetLe32(h + 8);
    const uint32_t keyIndex = api::GetLe32(h + 16), count = api::GetLe32(h + 20), end = api::GetLe32(h + 24);
    if (first != REFS1_INDEX_HEADER || end > room || keyIndex > end || rowEnd < first || rowEnd > keyIndex)
        return REFS1_ROOT_SHORT;
    // The product is taken in 64 bits so that a huge count cannot wrap to a matching size.
    if (uint64_t{count} * 4 != end - keyIndex || free > end - first) return REFS1_ROOT_SHORT;
    // Walk the row area: every row (live or dead) starts on an 8-byte
    // boundary and ends inside it; key index entries name distinct live rows.
    uint8_t starts[REFS1_PAGE_BYTES / 64]{}, used[REFS1_PAGE_BYTES / 64]{};
    for (uint32_t at = first; at < rowEnd;) {
        if (rowEnd - at < REFS1_ROW_HEADER) return REFS1_ROOT_SHORT;
        const uint32_t size = api::GetLe32(h + at);
        // A size of 0 would keep the walk on the same spot for ever; the lower bound excludes it.
        if (size < REFS1_ROW_HEADER || size % 8 || size > rowEnd - at) return REFS1_ROOT_SHORT;
        // One bit for each possible row start: offset 200 is byte 3, bit 1.
        starts[at / 64] = uint8_t(starts[at / 64] | 1u << (at / 8 % 8));
        at += size;
    }
    uint64_t live = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = api::GetLe16(h + keyIndex + 4 * i);
        // The range tests come first, since they keep the bitmap index in bounds. An offset into
        // the middle of a row has no start bit and fails.
        if (at < first || at >= rowEnd || at % 8 || !(starts[at / 64] & 1u << (at / 8 % 8))) return REFS1_ROOT_SHORT;
        if (used[at / 64] & 1u << (at / 8 % 8)) return REFS1_ROOT_SHORT;
        used[at / 64] = uint8_t(used[at / 64] | 1u << (at / 8 % 8));
        CmsRow row;
        if (!RefsParseRow1(h + at, rowEnd - at, &row) || (api::GetLe16(h + at + 8) & REFS1_ROW_DEAD))
            return REFS1_ROOT_SHORT;
        // Key and value must begin behind the row header, or writing a value would overwrite the
        // row's own lengths.
        if (api::GetLe16(h + at + 4) < REFS1_ROW_HEADER || api::GetLe16(h + at + 10) < REFS1_ROW_HEADER)
            return REFS1_ROOT_SHORT;
        live += api::GetLe32(h + at) + 4;
    }
    // The free bytes are exactly the gap and the dead rows: what compaction
    // will give back.
    if (live + free != end - first) return REFS1_ROOT_SHORT;
    return api::OK;
}

// A child reference is an 8-byte page number followed by a checksum description, and both must be
// present.
api::status_t RefsCheckChildRef1(const CmsRow& row) {
    if (row.valueLength < 8 + REFS1_CHECKSUM_HEADER) return REFS1_ROOT_SHORT;
    if (RefsCheckChecksumInfo1(row.value + 8, row.valueLength - 8, REFS1_PAGE_BYTES)) return REFS1_ROOT_SHORT;
    return api::OK;
}

namespace refs1 {

// The result points into the node: writing through its value changes the page, and moving the row
// makes it stale.
CmsRow RowOf(const uint8_t* row) {
    CmsRow r{};
    RefsParseRow1(row, RowSize(row), &r);
    return r;
}

CmsIndexHeader1 InitNode(CmsNode1* node, uint8_t level, uint8_t flags) {
    api::PutLe32(node->data + REFS1_PAGE_HEADER, REFS1_NODE_BODY_HEADER);
    api::PutLe32(node->data + REFS1_PAGE_HEADER + 4, 0);
    CmsIndexHeader1 h{node->data + REFS1_NODE_HEADER_AT};
    h.Init(REFS1_NODE_ROOM, level, flags);
    node->level = level;
    // The layout was just written here and needs no check; PageList::Add passes over nodes without
    // this mark.
    node->checked = true;
    return h;
}

// Slides live rows down over dead ones, keeping their order. The free count does not change, since
// it already included the dead rows. Pointers to rows of this node are stale afterwards.
void Compact(CmsIndexHeader1 h) {
    const uint32_t end = h.RowEnd(), count = h.Count();
    uint32_t to = REFS1_INDEX_HEADER;
    for (uint32_t at = REFS1_INDEX_HEADER; at < end;) {
        const uint32_t size = RowSize(h.h + at);
        if (!(RowFlags(h.h + at) & REFS1_ROW_DEAD)) {
            if (to != at) {
                std::memmove(h.h + to, h.h + at, size);
                for (uint32_t i = 0; i < count; ++i) {
                    uint8_t* e = h.h + h.KeyIndex() + 4 * i;
                    // Rows already moved have offsets below at, so the match can only be this
                    // row's own entry.
                    if (api::GetLe16(e) == at) {
                        api::PutLe16(e, uint16_t(to));
                        break;
                    }
                }
            }
            to += size;
        }
        at += size;
    }
    h.SetRowEnd(to);
}

// Needs Free() of at least the row size plus 4, and index at most the count. The row must lie
// outside this node, because Compact may move bytes before they are read.
uint8_t* InsertIntoNode(CmsIndexHeader1 h, uint32_t index, const CmsRow& row, uint16_t rowFlags, uint32_t zeroTail) {
    const uint32_t size = RefsRowSize1(row), need = size + 4;
    if (h.KeyIndex() - h.RowEnd() < need) Compact(h);
    const uint32_t at = h.RowEnd();
    RefsBuildRow1(h.h + at, row, rowFlags, zeroTail);
    h.SetRowEnd(at + size);
    h.SetFree(h.Free() - need);
    const uint32_t keyIndex = h.KeyIndex();
    // Just the entries before index move down, by one slot. For index 2, entries 0 and 1 move and
    // the new one lands 8 bytes behind the new start.
    std::memmove(h.h + keyIndex - 4, h.h + keyIndex, 4 * index);
    h.SetKeyIndex(keyIndex - 4);
    h.SetCount(h.Count() + 1);
    api::PutLe16(h.h + keyIndex - 4 + 4 * index, uint16_t(at));
    api::PutLe16(h.h + keyIndex - 4 + 4 * index + 2, 0);
    return h.h + at;
}

void RemoveEntry(CmsIndexHeader1 h, uint32_t index) {
    uint8_t* row = h.Row(index);
    const uint32_t size = RowSize(row), at = uint32_t(row - h.h);
    // The dead row keeps its size field, by which Compact and RefsCheckNode1 step over it.
    api::PutLe16(row + 8, uint16_t(RowFlags(row) | REFS1_ROW_DEAD));
    h.SetFree(h.Free() + size + 4);
    // The topmost row is given back to the gap at once; others wait for Compact. The bytes stay,
    // and RebalanceAfterDelete reads the key of an emptied leaf from them.
    if (at + size == h.RowEnd()) h.SetRowEnd(at);
    const uint32_t keyIndex = h.KeyIndex();
    std::memmove(h.h + keyIndex + 4, h.h + keyIndex, 4 * index);
    h.SetKeyIndex(keyIndex + 4);
    h.SetCount(h.Count() - 1);
}

void BuildChildRef(uint8_t out[REFS1_CHILD_REF_BYTES], uint64_t page, uint16_t method) {
    std::memset(out, 0, REFS1_CHILD_REF_BYTES);
    api::PutLe64(out, page);
    // Without a known method the bytes behind the page number stay zero.
    if (const CmsChecksumMethod1* m = RefsChecksumMethod1(method)) m->Describe(REFS1_PAGE_BYTES, out + 8);
}

// The 8 bytes are the two 32-bit lengths that SaveRow puts before key and value.
uint32_t SavedRowBytes(const CmsRow& row) { return 8 + row.keyLength + row.valueLength; }

void SaveRow(uint8_t* out, const CmsRow& row) {
    api::PutLe32(out, row.keyLength);
    api::PutLe32(out + 4, row.valueLength);
    if (row.keyLength) std::memcpy(out + 8, row.key, row.keyLength);
    if (row.valueLength) std::memcpy(out + 8 + row.keyLength, row.value, row.valueLength);
}

bool LoadSavedRow(const uint8_t* data, uint32_t length, CmsRow* row) {
    if (length < 8) return false;
    const uint32_t k = api::GetLe32(data), v = api::GetLe32(data + 4);
    // Summed in 64 bits, so lengths near the 32-bit limit cannot wrap past the test. The row
    // returned points into data, which must outlive it.
    if (uint64_t{k} + v + 8 > length) return false;
    *row = {k, data + 8, v, data + 8 + k};
    return true;
}

} // namespace refs1
} // namespace VORN
