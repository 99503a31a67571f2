// Building node bodies record by record: placing a record at a key index
// position, the key deltas of numeric nodes and new child references.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsbnode.h"
#include "fslib/refschecksum.h"
#include "fslib/refsnode.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Returns 0 when no whole record fits in room. A short row keeps a 16-bit length at offset 10,
// rounded up to 8 here, so a stored 21 gives 24; other rows use the 32-bit length at offset 0
// unrounded.
uint32_t RefsRecordBytes(const uint8_t* record, uint64_t room) {
    if (room < 12) return 0;
    const uint16_t flags = api::GetLe16(record, 8);
    const uint64_t length = flags & REFS_ROW_SHORT ? (uint64_t{api::GetLe16(record, 10)} + 7) & ~uint64_t{7}
                                                   : api::GetLe32(record, 0);
    if (length < 12 || length > room) return 0;
    return static_cast<uint32_t>(length);
}

// Appends the record after the existing data and opens a slot for it in the key index, so only the
// index holds the row order. The caller picks the index; key order is not checked here.
api::status_t RefsNodePlaceRecord(uint8_t* block, uint64_t size, uint32_t index, const uint8_t* record,
                                  uint32_t length, uint16_t setFlags, bool compactLeaf) {
    CmsNodeView n;
    if (RefsParseNode(block, size, &n) || n.dataEnd > n.keyIndex || n.firstRow > n.dataEnd) return REFS_DISK_CORRUPT;
    if (index > n.count || length < 12 || (length & 7)) return REFS_INVALID_PARAMETER;
    if (uint64_t{n.freeBytes} < uint64_t{length} + 4) return REFS_NOT_SUPPORTED;
    // freeBytes also counts holes between records. With 100 free but a gap of 20, a 40-byte record
    // needs 44, so the node is compacted first and its offsets are read again.
    if (uint64_t{n.keyIndex} - n.dataEnd < uint64_t{length} + 4) {
        if (api::status_t st = RefsIndexCompact(block, size)) return st;
        if (RefsParseNode(block, size, &n)) return REFS_DISK_CORRUPT;
        // Free bytes that the compacted gap does not hold: the count lies.
        if (uint64_t{n.keyIndex} - n.dataEnd < uint64_t{length} + 4) return REFS_DISK_CORRUPT;
    }
    uint8_t* h = block + n.header;
    std::memcpy(h + n.dataEnd, record, length);
    api::PutLe16(h + n.dataEnd + 8, static_cast<uint16_t>(api::GetLe16(h, n.dataEnd + 8) | setFlags));
    // The index grows downwards: entries before the new one move 4 bytes down, the rest stay. With
    // keyIndex 400 and index 2, entries at 400 and 404 move to 396 and 400, and 404 is free.
    std::memmove(h + n.keyIndex - 4, h + n.keyIndex, 4 * uint64_t{index});
    uint8_t* entry = h + n.keyIndex - 4 + 4 * uint64_t{index};
    api::PutLe16(entry, static_cast<uint16_t>(n.dataEnd));
    api::PutLe16(entry + 2, REFS_NO_DELTA);
    // These fields must be stored before the deltas are reset, which parses the node again from
    // the block.
    api::PutLe32(h + 4, n.dataEnd + length);
    api::PutLe32(h + 8, n.freeBytes - length - 4);
    api::PutLe32(h + 16, n.keyIndex - 4);
    api::PutLe32(h + 20, n.count + 1);
    RefsNodeResetDeltas(block, size, compactLeaf);
    return api::OK;
}

void RefsNodeResetDeltas(uint8_t* block, uint64_t size, bool compactLeaf) {
    CmsNodeView n;
    if (RefsParseNode(block, size, &n) || !(n.flags & REFS_NODE_NUMERIC)) return;
    uint8_t* h = block + n.header;
    bool keyed = false;
    uint64_t first = 0, largest = 0;
    for (uint32_t i = 0; i < n.count; ++i) {
        CmsNodeRow row;
        // An unreadable row clears the delta flag before any entry is touched.
        if (RefsNodeRowAt(n, i, compactLeaf && n.level == 0, &row)) {
            h[13] = static_cast<uint8_t>(n.flags & ~REFS_NODE_DELTAS);
            return;
        }
        if ((row.flags & REFS_ROW_END) || row.view.keyLength < 8) continue;
        const uint64_t number = api::GetLe64(row.view.key);
        if (!keyed) first = number;
        keyed = true;
        if (number > largest) largest = number;
    }
    // A first key of 100 gives base 99, a distance of 1; a first key of 0 keeps base 0. As largest
    // is at least first, the subtraction below cannot wrap.
    const uint64_t base = first ? first - 1 : 0;
    if (!keyed || largest - base > REFS_MAX_DELTA) {
        h[13] = static_cast<uint8_t>(n.flags & ~REFS_NODE_DELTAS);
        return;
    }
    for (uint32_t i = 0; i < n.count; ++i) {
        CmsNodeRow row;
        (void)RefsNodeRowAt(n, i, compactLeaf && n.level == 0, &row);
        const bool hasKey = !(row.flags & REFS_ROW_END) && row.view.keyLength >= 8;
        api::PutLe16(h + n.keyIndex + 4 * uint64_t{i} + 2,
                     hasKey ? RefsKeyDelta(base, api::GetLe64(row.view.key)) : REFS_NO_DELTA);
    }
    api::PutLe64(h + 24, base);
    h[13] = static_cast<uint8_t>(n.flags | REFS_NODE_DELTAS);
}

uint32_t RefsMakeChildReference(uint8_t* out, const uint64_t addresses[4], uint8_t type,
                                const RefsChecksumVolume* volume, uint32_t nodeBytes) {
    const RefsChecksumMethods* m = RefsMetaChecksumMethods(type);
    if (!m || !volume) return 0;
    const uint64_t sums = (m->valueBytes(volume, nodeBytes) + 7) & ~uint64_t{7};
    // Checked before out is written, so a return of 0 leaves it untouched.
    if (sums > 256) return 0;
    for (int i = 0; i < 4; ++i) api::PutLe64(out + 8 * i, addresses[i]);
    std::memset(out + 32, 0, REFS_CHECKSUM_INFO_HEADER + sums);
    m->fillInfo(volume, out + 32, nodeBytes);
    return static_cast<uint32_t>(REFS_CHILD_REF_HEADER + sums);
}

} // namespace VORN
