// Reading B+ node bodies: the root header, checked rows,
// child references and the in-node lower-bound search.
#include "api/byteorder.h"
#include "fslib/refsbnode.h"
#include "fslib/refsextentrow.h"
#include "fslib/refskeyroutines.h"
#include "fslib/refsnode.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Turns the raw bytes of a B+ node into checked values and finds keys in it. RefsNodeRowAt follows
// a key index entry to its record and tests every length before handing out a view; RefsSearchNode
// calls it for each probe of a binary search. The views point into the node's block, so they last
// no longer than the block does. Malformed bytes come back as a status, and callers must not use
// the output then.
api::status_t RefsReadRootHeader(const CmsNodeView& n, CmsRootHeader* out) {
    if (n.bodyOffset < REFS_ROOT_HEADER_SIZE || n.size < uint64_t{REFS_BODY} + REFS_ROOT_HEADER_SIZE)
        return REFS_DISK_CORRUPT;
    const uint8_t* r = n.block + REFS_BODY;
    out->areaSize = api::GetLe32(r, 0);
    out->dataOffset = api::GetLe16(r, 4);
    out->tag = api::GetLe16(r, 6);
    out->flags = api::GetLe16(r, 8);
    out->schemaId[0] = api::GetLe32(r, 12);
    out->schemaId[1] = api::GetLe32(r, 16);
    out->childChecksum = api::GetLe16(r, 20);
    out->dataChecksum = api::GetLe16(r, 22);
    out->nodeCount = api::GetLe64(r, 24);
    out->rowCount = api::GetLe64(r, 32);
    return api::OK;
}

api::status_t RefsNodeRowAt(const CmsNodeView& n, uint32_t index, bool compactTable, CmsNodeRow* out) {
    if (index >= n.count) return REFS_INVALID_PARAMETER;
    // Each entry has four bytes, a 16-bit record offset and a 16-bit delta; offsets count from the
    // index header, not from the block.
    const uint8_t* entry = n.block + n.header + n.keyIndex + 4 * uint64_t{index};
    const uint32_t at = api::GetLe16(entry, 0);
    out->delta = api::GetLe16(entry, 2);
    // Records lie between the index header and the key index.
    if (at < REFS_INDEX_HEADER_SIZE || at > n.keyIndex || n.keyIndex - at < REFS_ROW_HEADER)
        return REFS_CHECKSUM_MISMATCH;
    const uint32_t room = n.keyIndex - at;
    const uint8_t* rec = n.block + n.header + at;
    const uint16_t flags = api::GetLe16(rec, 8);
    out->record = rec;
    out->flags = flags;
    // An end row has no key and belongs to inner nodes only.
    if ((flags & REFS_ROW_END) && n.level == 0) return REFS_CHECKSUM_MISMATCH;
    if (flags & REFS_ROW_COMPACT) {
        // The stored length is rounded up to 8 before it is compared with the room: 20 becomes 24.
        const uint32_t size = (uint32_t{api::GetLe16(rec, 10)} + 7) & ~7u;
        const uint64_t least = REFS_EXTENT_ROW_HEADER + RefsExtentLeastValueBytes(RefsExtentKind(flags), api::GetLe32(rec, 20));
        // The bytes at 0 are the value's own (an extent row's volume cluster).
        if (size < least || size > room) return REFS_CHECKSUM_MISMATCH;
        // The value of a compact row is the whole record, so its 12-byte key lies inside the
        // value.
        out->view = {12, rec + 12, api::GetLe16(rec, 10), rec};
        if (flags & REFS_ROW_END) out->view.keyLength = 0;
        return api::OK;
    }
    if (compactTable && n.level == 0) return REFS_CHECKSUM_MISMATCH;
    const uint32_t size = api::GetLe32(rec, 0);
    const uint32_t keyAt = api::GetLe16(rec, 4), keyLength = api::GetLe16(rec, 6);
    const uint32_t valueAt = api::GetLe16(rec, 10), valueLength = api::GetLe32(rec, 12);
    if (size < REFS_ROW_HEADER || size > room) return REFS_CHECKSUM_MISMATCH;
    // The sums are 64-bit because a 32-bit one could wrap: offset 16 plus length 0xFFFFFFF8 would
    // look like 8 and pass.
    if (keyLength && (keyAt < REFS_ROW_HEADER || uint64_t{keyAt} + keyLength > size)) return REFS_CHECKSUM_MISMATCH;
    if (valueAt < REFS_ROW_HEADER || uint64_t{valueAt} + valueLength > size) return REFS_CHECKSUM_MISMATCH;
    out->view = {keyLength, rec + keyAt, valueLength, rec + valueAt};
    if (flags & REFS_ROW_END) out->view.keyLength = 0;
    return api::OK;
}

// The word at 36 counts the bytes behind the fixed header. The result may be shorter than the
// value, never longer.
api::status_t RefsChildReferenceLength(const CmsRow& value, uint32_t* length) {
    if (value.valueLength < REFS_CHILD_REF_HEADER) return REFS_DISK_CORRUPT;
    const uint64_t bytes = uint64_t{REFS_CHILD_REF_HEADER} + api::GetLe32(value.value, 36);
    if (bytes > value.valueLength) return REFS_DISK_CORRUPT;
    *length = static_cast<uint32_t>(bytes);
    return api::OK;
}

// Gives the index of the equal row, else of the first greater one, or n.count when every key is
// smaller. On a row error the index is that of the bad row.
api::status_t RefsSearchNode(CmsTransactionCore* tr, const uint8_t* schema, const void* table,
                             const CmsNodeView& n, RefsKey key, uint32_t callerFlags, bool compactTable,
                             uint32_t* index, bool* found) {
    *index = 0;
    *found = false;
    if (n.count == 0) return api::OK;
    // Every path from here on must pop the context again.
    CmsSearchContext* c = tr->PushSearchContext(key, schema, table, callerFlags);
    if (!c) return api::ERR_NOMEMORY;
    if (!c->routines || !c->routines->Compare) {
        tr->PopSearchContext();
        return REFS_INVALID_PARAMETER;
    }
    uint32_t lo = 0, hi = n.count - 1, mid = hi / 2;
    api::status_t st = api::OK;
    for (;;) {
        CmsNodeRow row;
        if ((st = RefsNodeRowAt(n, mid, compactTable, &row))) break;
        // As the last row it is probed only once lo has reached it, when all rows before have
        // proved smaller.
        if (row.flags & REFS_ROW_END) break;   // keyless: greater than every key
        const int cmp = c->routines->Compare(tr, c, {row.view.keyLength, row.view.key});
        if (cmp == 0) {
            *found = true;
            break;
        }
        if (cmp < 0) {
            if (mid == lo) break;
            // The probed row stays in the range, as it may be the first greater one.
            hi = mid;
        } else {
            // With three rows and a key above them all, mid goes 1, 2 and then 3, the place to
            // append.
            if (mid + 1 > hi) {
                ++mid;
                break;
            }
            lo = mid + 1;
        }
        // Rounding down keeps mid below hi until the two meet, so setting hi to mid always shrinks
        // the range.
        mid = lo + (hi - lo) / 2;
    }
    tr->PopSearchContext();
    *index = mid;
    return st;
}

} // namespace VORN
