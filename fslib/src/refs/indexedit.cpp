// Deleting, compacting and appending rows of a node's index.
#include <cstring>
#include <new>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refsbnode.h"
#include "fslib/refsnode.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Edits a node's row index in place: deleting flags a row and closes its gap in the entry array,
// compacting squeezes the flagged rows out, and appending copies the leading rows of one node
// behind those of another. Each edit parses the index header into a view, works on the block and
// writes the view back last. Rows lie between firstRow and dataEnd and the 4-byte entries start at
// keyIndex, all counted from the index header. The checks come before the first change, so a
// refused edit leaves the block as it was.
void WriteIndexHeader(uint8_t* p, const CmsNodeView& ih) {
    api::PutLe32(p, ih.firstRow);
    api::PutLe32(p + 4, ih.dataEnd);
    api::PutLe32(p + 8, ih.freeBytes);
    p[12] = ih.level;
    api::PutLe32(p + 16, ih.keyIndex);
    api::PutLe32(p + 20, ih.count);
    p[13] = ih.flags;
    api::PutLe64(p + 24, ih.deltaBase);
}

// Length of the row at offset r from the index header h, bounded by the
// block; 0 when it does not fit.
uint32_t RowLength(const uint8_t* b, uint64_t size, uint64_t h, uint64_t r) {
    const uint64_t at = h + r;
    if (at > size || size - at < 12) return 0;
    const uint16_t flags = api::GetLe16(b, at + 8);
    // A short row has a 16-bit length at offset 10, rounded up to a multiple of 8, so 21 reads as
    // 24. Other rows have a 32-bit length at offset 0.
    const uint64_t length = flags & REFS_ROW_SHORT ? (uint64_t{api::GetLe16(b, at + 10)} + 7) & ~uint64_t{7}
                                                   : api::GetLe32(b, at);
    // Refusing lengths under 12 also keeps the walk in RefsIndexCompact moving forward.
    if (length < 12 || length > size - at) return 0;
    return static_cast<uint32_t>(length);
}

// The header and a checked entry array.
api::status_t Open(const uint8_t* b, uint64_t size, CmsNodeView* ih, uint64_t* h) {
    if (api::status_t st = RefsParseNode(b, size, ih)) return st;
    *h = ih->header;
    // Rows must end before the entries begin; the edits below rely on that order.
    if (ih->dataEnd > ih->keyIndex || ih->firstRow > ih->dataEnd) return REFS_DISK_CORRUPT;
    return api::OK;
}

} // namespace

// The row's bytes stay in the block, flagged, until RefsIndexCompact removes them. endMark tells
// whether the row carried the end flag in an inner node. rowCount falls only for a level 0 node
// and is not taken from 1 to 0.
api::status_t RefsIndexDeleteEntry(uint8_t* b, uint64_t size, uint32_t index, uint64_t* rowCount, bool* endMark) {
    CmsNodeView ih;
    uint64_t h = 0;
    if (api::status_t st = Open(b, size, &ih, &h)) return st;
    if (index >= ih.count) return REFS_INVALID_PARAMETER;
    uint8_t* entries = b + h + ih.keyIndex;
    const uint16_t r = api::GetLe16(entries + 4 * uint64_t{index});
    const uint32_t length = RowLength(b, size, h, r);
    if (!length) return REFS_DISK_CORRUPT;
    uint8_t* row = b + h + r;
    const uint16_t flags = api::GetLe16(row + 8);
    if (endMark) *endMark = (flags & REFS_ROW_END) && (ih.flags & REFS_NODE_INNER);
    api::PutLe16(row + 8, flags | REFS_ROW_DELETED);
    ih.freeBytes += length + 4;
    // Only the row lying last gives its bytes back to the data end at once. A hole further down is
    // counted in freeBytes but cannot take an appended row before compaction.
    if (uint64_t{r} + length == ih.dataEnd) ih.dataEnd = r;
    // The entries before the deleted one move up a slot and the array starts 4 bytes later.
    // Deleting index 2 with keyIndex 400 moves entries 0 and 1 and leaves keyIndex at 404; the
    // array's end stays put.
    std::memmove(entries + 4, entries, 4 * uint64_t{index});
    ih.keyIndex += 4;
    ih.count -= 1;
    if (ih.level == 0 && rowCount && *rowCount > 1) --*rowCount;
    WriteIndexHeader(b + h, ih);
    return api::OK;
}

// Live rows slide down in the order they lie in the block, while the entries keep their own order.
// freeBytes stays unchanged, because the delete has already counted each row it flagged.
api::status_t RefsIndexCompact(uint8_t* b, uint64_t size) {
    CmsNodeView ih;
    uint64_t h = 0;
    if (api::status_t st = Open(b, size, &ih, &h)) return st;
    uint8_t* entries = b + h + ih.keyIndex;
    // Where each row lies; rows and entries are checked before anything moves.
    std::vector<uint32_t> lengths;
    try {
        for (uint64_t r = ih.firstRow; r < ih.dataEnd;) {
            const uint32_t length = RowLength(b, size, h, r);
            if (!length || r + length > ih.dataEnd) return REFS_DISK_CORRUPT;
            lengths.push_back(length);
            r += length;
        }
    } catch (const std::bad_alloc&) {
        return api::ERR_NOMEMORY;
    }
    uint64_t to = ih.firstRow, from = ih.firstRow;
    for (uint32_t length : lengths) {
        const bool deleted = api::GetLe16(b, h + from + 8) & REFS_ROW_DELETED;
        if (!deleted) {
            if (to != from) {
                std::memmove(b + h + to, b + h + from, length);
                // Entries refer to rows by offset, so the one holding the old offset is
                // redirected. An entry redirected earlier now holds an offset below from and
                // cannot match a later row.
                for (uint32_t i = 0; i < ih.count; ++i)
                    if (api::GetLe16(entries + 4 * uint64_t{i}) == from)
                        api::PutLe16(entries + 4 * uint64_t{i}, static_cast<uint16_t>(to));
            }
            to += length;
        }
        from += length;
    }
    ih.dataEnd = static_cast<uint32_t>(to);
    WriteIndexHeader(b + h, ih);
    return api::OK;
}

// Copies the first count rows of src behind dest's last entry and leaves src alone. An end flag on
// dest's last row is taken off and given to the last row appended. Rows that do not fit answer
// REFS_NOT_SUPPORTED.
api::status_t RefsIndexAppendRows(uint8_t* dest, uint64_t destSize, const uint8_t* src, uint64_t srcSize,
                                  uint32_t count, bool keepDeltas) {
    CmsNodeView dh, sh;
    uint64_t dhAt = 0, shAt = 0;
    if (api::status_t st = Open(dest, destSize, &dh, &dhAt)) return st;
    if (api::status_t st = Open(src, srcSize, &sh, &shAt)) return st;
    if (count > sh.count) return REFS_INVALID_PARAMETER;
    const uint8_t* srcEntries = src + shAt + sh.keyIndex;
    uint64_t needed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t length = RowLength(src, srcSize, shAt, api::GetLe16(srcEntries + 4 * uint64_t{i}));
        if (!length) return REFS_DISK_CORRUPT;
        needed += length + 4;
    }
    // The rows go to the data end, the entries below the key index: both must
    // fit between them, and the free count must allow it.
    const uint64_t newIndex = uint64_t{dh.keyIndex} - 4 * uint64_t{count};
    if (needed > dh.freeBytes || 4 * uint64_t{count} > dh.keyIndex || dh.dataEnd + needed - 4 * count > newIndex ||
        dhAt + dh.dataEnd + needed > destSize)
        return REFS_NOT_SUPPORTED;
    uint8_t* base = dest + dhAt;
    bool lastHadMark = false;
    if (dh.count) {
        const uint16_t last = api::GetLe16(base + dh.keyIndex + 4 * uint64_t{dh.count - 1});
        if (RowLength(dest, destSize, dhAt, last))
            lastHadMark = api::GetLe16(base + last + 8) & REFS_ROW_END;
        if (lastHadMark && count) api::PutLe16(base + last + 8, api::GetLe16(base + last + 8) & ~REFS_ROW_END);
    }
    // The old entries slide down to make room behind them for the new ones.
    std::memmove(base + newIndex, base + dh.keyIndex, 4 * uint64_t{dh.count});
    uint8_t* entry = base + newIndex + 4 * uint64_t{dh.count};
    uint64_t at = dh.dataEnd;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t r = api::GetLe16(srcEntries + 4 * uint64_t{i});
        const uint32_t length = RowLength(src, srcSize, shAt, r);
        const uint8_t* row = src + shAt + r;
        std::memcpy(base + at, row, length);
        uint16_t delta = REFS_NO_DELTA;
        const uint16_t flags = api::GetLe16(row + 8);
        // A row with the end flag gets no delta and does not spoil the others. Once a missing
        // delta clears the node's flag, the remaining rows skip this step and store REFS_NO_DELTA
        // too.
        if (keepDeltas && (dh.flags & REFS_NODE_DELTAS) && !(flags & REFS_ROW_END)) {
            const uint16_t keyOffset = flags & REFS_ROW_SHORT ? 12 : api::GetLe16(row + 4);
            const uint16_t keyLength = flags & REFS_ROW_SHORT ? 12 : api::GetLe16(row + 6);
            if (keyLength >= 8 && uint64_t{keyOffset} + 8 <= length)
                delta = RefsKeyDelta(dh.deltaBase, api::GetLe64(row + keyOffset));
            // One delta out of range makes them all unusable.
            if (delta == REFS_NO_DELTA) dh.flags &= ~REFS_NODE_DELTAS;
        }
        api::PutLe16(entry + 4 * uint64_t{i}, static_cast<uint16_t>(at));
        api::PutLe16(entry + 4 * uint64_t{i} + 2, delta);
        at += length;
    }
    if (lastHadMark && count) {
        const uint64_t lastNew = api::GetLe16(entry + 4 * uint64_t{count - 1});
        api::PutLe16(base + lastNew + 8, api::GetLe16(base + lastNew + 8) | REFS_ROW_END);
    }
    dh.dataEnd = static_cast<uint32_t>(at);
    dh.keyIndex = static_cast<uint32_t>(newIndex);
    dh.count += count;
    dh.freeBytes -= static_cast<uint32_t>(needed);
    WriteIndexHeader(base, dh);
    return api::OK;
}

} // namespace VORN
