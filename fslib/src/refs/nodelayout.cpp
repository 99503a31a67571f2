// Block headers, page references, the index header of node bodies and the
// bounded key-index access.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsnode.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Decodes and encodes the little-endian structures at the head of metadata blocks and finds single
// rows through a node's key index. The parsers take a pointer and the bytes available, and test
// bounds before they read. The views they fill hold pointers or offsets into the caller's buffer,
// so that buffer must outlive them. RefsIndexEntryAt runs RefsParseNode itself at each call, so it
// needs no earlier parse. A failed parse can leave the output partly filled; read it only after
// success. Two helpers sort statuses and join adjacent cluster addresses.
bool RefsReadBlockHeader(const uint8_t* b, uint64_t size, RefsBlockHeader* out) {
    if (!b || size < REFS_HEADER_SIZE) return false;
    out->signature = api::GetLe32(b, 0);
    out->version = b[4];
    out->counter = b[8];
    out->volumeSignature = api::GetLe32(b, 12);
    for (int i = 0; i < 2; ++i) out->sequence[i] = api::GetLe64(b, 16 + 8 * i);
    for (int i = 0; i < 4; ++i) out->addresses[i] = api::GetLe64(b, 32 + 8 * i);
    for (int i = 0; i < 2; ++i) out->identity[i] = api::GetLe64(b, 64 + 8 * i);
    return true;
}

// A null array is written as zeros. No size is passed, so b must have room for the whole header.
void RefsWriteBlockHeader(uint8_t* b, uint32_t signature, uint32_t counter, uint32_t volumeSignature,
                          const uint64_t sequence[2], const uint64_t addresses[4], const uint64_t identity[2]) {
    // Bytes that no field below covers, such as 5 to 7 and 9 to 11, get their zeros from here.
    std::memset(b, 0, REFS_HEADER_SIZE);
    api::PutLe32(b, signature);
    b[4] = REFS_HEADER_VERSION;
    // The field is one byte, so the counter saturates: 300 is stored as 255, where a plain cast
    // would give 44.
    b[8] = static_cast<uint8_t>(counter > 255 ? 255 : counter);
    api::PutLe32(b + 12, volumeSignature);
    for (int i = 0; i < 2; ++i) api::PutLe64(b + 16 + 8 * i, sequence ? sequence[i] : 0);
    for (int i = 0; i < 4; ++i) api::PutLe64(b + 32 + 8 * i, addresses ? addresses[i] : 0);
    for (int i = 0; i < 2; ++i) api::PutLe64(b + 64 + 8 * i, identity ? identity[i] : 0);
}

// 40 fixed bytes plus the checksum bytes, rounded up to a multiple of 8: lengths 4 and 8 both give
// 48, and 128 gives 168.
uint32_t RefsPageReferenceSize(uint32_t length) {
    return static_cast<uint32_t>((uint64_t{40} + length + 7) & ~uint64_t{7});
}

// Fills out only after all checks pass. A malformed reference gives the mismatch status, which
// RefsIsHardError does not count as hard.
api::status_t RefsParsePageReference(const uint8_t* b, uint64_t size, RefsPageReference* out) {
    if (!b || size < REFS_PAGE_REFERENCE_INFO + REFS_CHECKSUM_INFO_HEADER) return REFS_CHECKSUM_MISMATCH;
    const uint8_t* info = b + REFS_PAGE_REFERENCE_INFO;
    const uint8_t type = info[2], offset = info[3];
    const uint32_t length = api::GetLe32(info, 4);
    if (type > REFS_CHECKSUM_CRC64 || offset != REFS_CHECKSUM_INFO_HEADER) return REFS_CHECKSUM_MISMATCH;
    // The size test at the top keeps this subtraction from going below zero.
    if (length > size - REFS_PAGE_REFERENCE_INFO - REFS_CHECKSUM_INFO_HEADER) return REFS_CHECKSUM_MISMATCH;
    for (int i = 0; i < 4; ++i) out->addresses[i] = api::GetLe64(b, 8 * i);
    out->type = type;
    out->length = length;
    out->values = info + REFS_CHECKSUM_INFO_HEADER;
    return api::OK;
}

api::status_t RefsParseNode(const uint8_t* b, uint64_t size, CmsNodeView* out) {
    if (!b || size < REFS_HEADER_SIZE + 4) return REFS_DISK_CORRUPT;
    out->block = b;
    out->size = size;
    out->bodyOffset = api::GetLe32(b, REFS_HEADER_SIZE);
    // The sum is 64-bit, so a bodyOffset near 2^32 cannot wrap to a small value and pass the next
    // test.
    const uint64_t h = uint64_t{REFS_HEADER_SIZE} + out->bodyOffset;
    if (h > size || size - h < REFS_INDEX_HEADER_SIZE) return REFS_DISK_CORRUPT;
    const uint8_t* p = b + h;
    out->header = h;
    out->firstRow = api::GetLe32(p, 0);
    out->dataEnd = api::GetLe32(p, 4);
    out->freeBytes = api::GetLe32(p, 8);
    out->level = p[12];
    out->flags = p[13];
    out->keyIndex = api::GetLe32(p, 16);
    out->count = api::GetLe32(p, 20);
    out->deltaBase = api::GetLe64(p, 24);
    out->keyIndexEnd = api::GetLe32(p, 32);
    // The key index lies above the index header and inside the node.
    if (out->keyIndexEnd > size - h || out->keyIndex < REFS_INDEX_HEADER_SIZE || out->keyIndex > out->keyIndexEnd ||
        (out->keyIndexEnd - out->keyIndex) / 4 < out->count)
        return REFS_DISK_CORRUPT;
    return api::OK;
}

api::status_t RefsIndexEntryAt(const uint8_t* b, uint64_t size, uint32_t index, RefsIndexEntry* out) {
    CmsNodeView ih;
    if (api::status_t st = RefsParseNode(b, size, &ih)) return st;
    if (index >= ih.count) return REFS_INVALID_PARAMETER;
    const uint64_t h = ih.header;
    // An entry is 4 bytes: row offset, then delta. RefsParseNode has shown that the key index
    // holds count entries, so index < count keeps e inside the node.
    const uint8_t* e = b + h + ih.keyIndex + 4 * uint64_t{index};
    out->rowOffset = api::GetLe16(e, 0);
    out->delta = api::GetLe16(e, 2);
    // Row offsets count from the index header, while the offsets handed out count from the start
    // of the block.
    const uint64_t r = h + out->rowOffset;
    if (r > size || size - r < 12) return REFS_DISK_CORRUPT;
    const uint8_t* row = b + r;
    RefsRowHeader& rh = out->row;
    rh.length = api::GetLe32(row, 0);
    rh.keyOffset = api::GetLe16(row, 4);
    rh.keyLength = api::GetLe16(row, 6);
    rh.flags = api::GetLe16(row, 8);
    rh.valueOffset = api::GetLe16(row, 10);
    rh.valueLength = 0;
    out->rowAt = r;
    if (rh.flags & REFS_ROW_SHORT) {
        // The row stands for its value; the key is the 12 bytes at 12.
        const uint64_t length = (uint64_t{rh.valueOffset} + 7) & ~uint64_t{7};
        // In a short row the valueOffset field carries the row length: 30 rounds up to 32. Less
        // than 24 could not hold the key at bytes 12 to 23.
        if (length < 24 || length > size - r) return REFS_DISK_CORRUPT;
        rh.length = static_cast<uint32_t>(length);
        out->keyAt = r + 12;
        out->keyLength = 12;
        out->valueAt = r;
        out->valueLength = static_cast<uint32_t>(length);
        return api::OK;
    }
    // A full row header is 16 bytes: the value length is its last field.
    if (size - r < 16 || rh.length < 16 || rh.length > size - r) return REFS_DISK_CORRUPT;
    rh.valueLength = api::GetLe32(row, 12);
    // Testing the offset first lets the length be compared by subtraction, with no sum that could
    // overflow.
    if (rh.keyOffset > rh.length || rh.keyLength > rh.length - rh.keyOffset) return REFS_DISK_CORRUPT;
    if (rh.valueOffset > rh.length || rh.valueLength > rh.length - rh.valueOffset) return REFS_DISK_CORRUPT;
    out->keyAt = r + rh.keyOffset;
    out->keyLength = rh.keyLength;
    out->valueAt = r + rh.valueOffset;
    out->valueLength = rh.valueLength;
    return api::OK;
}

bool RefsIsHardError(api::status_t status) {
    return status != api::OK && status != REFS_CHECKSUM_ERROR_DATA && status != REFS_DEVICE_DATA_ERROR &&
           status != REFS_CHECKSUM_MISMATCH;
}

// Joins ascending neighbours: {100, 101, 200, 0} gives starts 100 and 200 with counts 2 and 1, and
// returns 2. The first zero ends the list, and slots past the returned count stay unwritten.
uint32_t RefsGroupClusterRuns(const uint64_t addresses[4], uint64_t starts[4], uint32_t counts[4]) {
    uint32_t runs = 0;
    for (int i = 0; i < 4 && addresses[i]; ++i) {
        if (runs && starts[runs - 1] + counts[runs - 1] == addresses[i]) {
            ++counts[runs - 1];
            continue;
        }
        starts[runs] = addresses[i];
        counts[runs] = 1;
        ++runs;
    }
    return runs;
}

} // namespace VORN
