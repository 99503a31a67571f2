// Laying out B+ node bodies: empty nodes, new roots, root areas and the key
// deltas of numeric-key nodes.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsbnode.h"
#include "fslib/refschecksum.h"
#include "fslib/refsnode.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Writes B+ node bodies in place. Empty nodes and new roots share one index header, whose offsets
// count from the header itself; records start right behind it and the four-byte key index entries
// sit at the far end, with the free bytes between. A separate walk finds or claims the root area
// that carries a given tag. In numeric nodes each entry also holds a 16-bit distance from a base
// kept in the header, so base and distances have to change together.
void PutIndexHeader(uint8_t* p, uint32_t freeBytes, uint8_t level, uint8_t flags, uint32_t keyIndex) {
    std::memset(p, 0, REFS_INDEX_HEADER_SIZE);
    api::PutLe32(p, REFS_INDEX_HEADER_SIZE);
    api::PutLe32(p + 4, REFS_INDEX_HEADER_SIZE);
    api::PutLe32(p + 8, freeBytes);
    p[12] = level;
    p[13] = flags;
    api::PutLe32(p + 16, keyIndex);
    api::PutLe32(p + 32, keyIndex);
}

// The number a row stands for in the key deltas (all ones without a key).
uint64_t RowNumber(const CmsNodeRow& row) {
    // A key whose number is itself all ones is therefore treated like a row without a key.
    if ((row.flags & REFS_ROW_END) || row.view.keyLength < 8) return ~uint64_t{0};
    return api::GetLe64(row.view.key);
}

} // namespace

// For 16384 node bytes the free count is 16256 and the key index starts at 16296. nodeBytes must
// be at least 128, as the subtraction is unsigned; bytes behind the two headers are not cleared.
void RefsInitNodeBody(uint8_t* block, uint32_t nodeBytes, uint8_t level, uint8_t flags) {
    std::memset(block + REFS_BODY, 0, REFS_NON_ROOT_BODY);
    api::PutLe32(block + REFS_BODY, REFS_NON_ROOT_BODY);
    PutIndexHeader(block + REFS_BODY + REFS_NON_ROOT_BODY, nodeBytes - 128, level, flags, nodeBytes - 88);
}

// Writes an empty root index, then, if a first row is given, makes it an inner node with that one
// row. Errors after the size test leave the empty index already written.
api::status_t RefsInitRootIndex(uint8_t* block, uint64_t size, const CmsNewRoot& root) {
    const uint64_t h = uint64_t{REFS_BODY} + root.rootArea;
    // Proves that the subtraction below cannot wrap and that the index header fits both the span
    // and the block.
    if (root.rootArea < REFS_ROOT_HEADER_SIZE || root.usable < uint64_t{root.rootArea} + REFS_INDEX_HEADER_SIZE ||
        uint64_t{REFS_BODY} + root.usable > size)
        return REFS_DISK_CORRUPT;
    const uint32_t span = root.usable - root.rootArea;
    uint8_t* p = block + h;
    uint8_t flags = REFS_NODE_ROOT | (root.numeric ? REFS_NODE_NUMERIC : 0);
    PutIndexHeader(p, span - REFS_INDEX_HEADER_SIZE, root.level, flags, span);
    if (!root.firstRow) return api::OK;
    const RefsChecksumMethods* m = RefsMetaChecksumMethods(root.checksumType);
    if (!m || !root.volume || root.firstRow->valueLength < REFS_CHILD_REF_HEADER) return REFS_INVALID_PARAMETER;
    const uint64_t record = RefsRowRecordSize(*root.firstRow, false);
    // Checksum bytes are padded to a multiple of 8: 13 become 16.
    const uint64_t sums = (m->valueBytes(root.volume, root.nodeBytes) + 7) & ~uint64_t{7};
    // The extra 4 bytes are the row's key index entry.
    if (!record || record + sums + 4 > span - REFS_INDEX_HEADER_SIZE) return REFS_NOT_SUPPORTED;
    uint8_t* rec = p + REFS_INDEX_HEADER_SIZE;
    // Marked as the end row, the only child takes every key, whatever its size.
    RefsBuildRowRecord(*root.firstRow, false, 0, REFS_ROW_END, rec);
    uint8_t* value = rec + api::GetLe16(rec, 10);
    m->fillInfo(root.volume, value + 32, root.nodeBytes);
    std::memset(value + REFS_CHILD_REF_HEADER, 0, sums);
    const uint32_t total = static_cast<uint32_t>(record + sums);
    api::PutLe32(rec, total);
    // Record and value length both grow by the checksum room; RefsChildReferenceLength refuses a
    // reference that runs past its value.
    api::PutLe32(rec + 12, api::GetLe32(rec, 12) + static_cast<uint32_t>(sums));
    flags |= REFS_NODE_INNER;
    p[13] = flags;
    api::PutLe32(p + 4, REFS_INDEX_HEADER_SIZE + total);
    api::PutLe32(p + 8, span - REFS_INDEX_HEADER_SIZE - total - 4);
    // With a span of 1000 the key index moves from 1000 to 996, where the single entry is written.
    api::PutLe32(p + 16, span - 4);
    api::PutLe32(p + 20, 1);
    api::PutLe16(p + span - 4, REFS_INDEX_HEADER_SIZE);
    api::PutLe16(p + span - 2, REFS_NO_DELTA);
    return api::OK;
}

// Returns the area's offset from the body start and may change the block: an empty area is claimed
// by writing the tag and the in-use flag. A nodeEnd of 0 means no known end, and then only the
// first area is considered.
api::status_t RefsFindRootArea(uint8_t* block, uint64_t nodeEnd, uint16_t tag, uint32_t* area) {
    uint8_t* body = block + REFS_BODY;
    uint64_t a = 0;
    for (;;) {
        if (nodeEnd && a + REFS_ROOT_HEADER_SIZE > nodeEnd) return REFS_ROOT_TOO_SHORT;
        uint8_t* r = body + a;
        const uint32_t size = api::GetLe32(r, 0);
        const uint16_t have = api::GetLe16(r, 6), flags = api::GetLe16(r, 8);
        if (size == 0 && have == 0 && api::GetLe32(r, 12) == 0) {
            api::PutLe16(r + 8, flags | REFS_ROOT_IN_USE);
            api::PutLe16(r + 6, tag);
            *area = static_cast<uint32_t>(a);
            return api::OK;
        }
        if (have == tag) {
            *area = static_cast<uint32_t>(a);
            return api::OK;
        }
        // The next area exists when it starts more than 72 bytes before the
        // node end and its own size keeps it inside.
        const uint64_t next = a + size;
        // With a node end of 1000 an area may start at 927 but not at 928. A zero size is refused,
        // as the walk would never advance.
        bool exists = nodeEnd && size && next + 72 < nodeEnd;
        if (exists) exists = next + api::GetLe32(body + next, 0) <= nodeEnd;
        if (!exists) return REFS_ROOT_TOO_SHORT;
        // Behind an area in use under another tag, the next one is claimed without a look at its
        // own tag.
        if (flags & REFS_ROOT_IN_USE) {
            uint8_t* n = body + next;
            api::PutLe16(n + 8, api::GetLe16(n, 8) | REFS_ROOT_IN_USE);
            api::PutLe16(n + 6, tag);
            *area = static_cast<uint32_t>(next);
            return api::OK;
        }
        a = next;
    }
}

// With base 100, number 105 gives 5. A number below the base or too far above it gets the no-delta
// mark, which is not a distance.
uint16_t RefsKeyDelta(uint64_t base, uint64_t number) {
    if (number < base || number - base > REFS_MAX_DELTA) return REFS_NO_DELTA;
    return static_cast<uint16_t>(number - base);
}

// Moves the base to just below number, so that number itself gets delta 1. False means the node
// was left as it was.
bool RefsLowerDeltaBase(uint8_t* block, uint64_t size, uint64_t number) {
    CmsNodeView n;
    if (RefsParseNode(block, size, &n) || !(n.flags & REFS_NODE_NUMERIC)) return false;
    const uint64_t base = number ? number - 1 : 0;
    uint8_t* h = block + n.header;
    if (n.count == 0) {
        api::PutLe64(h + 24, base);
        return true;
    }
    // The base only ever moves down while the node has rows.
    if (base >= n.deltaBase) return false;
    // Every row readable, and the largest keyed one keeps a valid delta.
    uint64_t largest = 0;
    for (uint32_t i = 0; i < n.count; ++i) {
        CmsNodeRow row;
        if (RefsNodeRowAt(n, i, false, &row)) return false;
        if (RowNumber(row) != ~uint64_t{0} && RowNumber(row) > largest) largest = RowNumber(row);
    }
    // With base 100 the largest number allowed is 65633, a delta of 0xFFFD.
    if (largest >= base + 0xFFFE) return false;
    // Writing starts only after the first pass has read every row, so a bad row cannot leave the
    // deltas half changed.
    for (uint32_t i = 0; i < n.count; ++i) {
        CmsNodeRow row;
        if (RefsNodeRowAt(n, i, false, &row)) return false;
        const uint64_t at = n.header + n.keyIndex + 4 * uint64_t{i} + 2;
        api::PutLe16(block + at, RowNumber(row) == ~uint64_t{0} ? REFS_NO_DELTA : RefsKeyDelta(base, RowNumber(row)));
    }
    api::PutLe64(h + 24, base);
    return true;
}

} // namespace VORN
