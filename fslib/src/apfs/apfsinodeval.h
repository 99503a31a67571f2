// The fields of an APFS inode record value (j_inode_val_t) and its extended
// fields that the inode load and the flat inode scan read.
#pragma once
#include <cstdint>
#include "apfsle.h"
#include "api/byteorder.h"

namespace VORN::apfs {

struct ApfsInodeValue {
    uint64_t parent = 0;
    uint64_t stream = 0; // private_id: the data stream's object id
    uint64_t times[4] = {}; // create, modify, change, access (ns since 1970)
    uint32_t links = 0;     // nchildren or nlink
    uint32_t bsdFlags = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
    uint16_t mode = 0;
    bool hasStream = false; // the data-stream field (8, 0x20) is present
    uint64_t size = 0;      // its size
    uint64_t allocated = 0; // its alloced_size
    const uint8_t* name = nullptr; // the name field (4, 0x02), zero included
    uint16_t nameSize = 0;
};

inline constexpr uint32_t APFS_INODE_VALUE_MIN = 92; // the fixed part, up to the extended fields

// False when the value is too short for the fixed part. Extended fields that
// leave the value end the walk; the fields before them count.
inline bool ApfsParseInode(const uint8_t* v, uint64_t length, ApfsInodeValue* out) {
    if (length < APFS_INODE_VALUE_MIN) return false;
    *out = ApfsInodeValue{};
    out->parent = api::GetLe64(v);
    out->stream = api::GetLe64(v + 8);
    for (int i = 0; i < 4; ++i) out->times[i] = api::GetLe64(v + 16 + 8 * i);
    out->links = api::GetLe32(v + 56);
    out->bsdFlags = api::GetLe32(v + 68);
    out->owner = api::GetLe32(v + 72);
    out->group = api::GetLe32(v + 76);
    out->mode = api::GetLe16(v + 80);
    // xf_blob_t: a count and used size, the 4-byte descriptors, then the data
    // of each, padded to 8 bytes.
    constexpr uint64_t kBlob = APFS_INODE_VALUE_MIN;
    if (length < kBlob + 4) return true;
    const uint32_t count = api::GetLe16(v + kBlob);
    uint64_t data = kBlob + 4 + uint64_t{count} * 4;
    for (uint32_t i = 0; i < count && kBlob + 4 + uint64_t{i + 1} * 4 <= length; ++i) {
        const uint8_t* x = v + kBlob + 4 + i * 4;
        const uint16_t size = api::GetLe16(x + 2);
        if (data + size > length) break;
        if (x[0] == 8 && x[1] == 0x20 && size >= 16) {
            out->hasStream = true;
            out->size = api::GetLe64(v + data);
            out->allocated = api::GetLe64(v + data + 8);
        } else if (x[0] == 4 && x[1] == 0x02) {
            out->name = v + data;
            out->nameSize = size;
        }
        data += (uint64_t{size} + 7) & ~7ull;
    }
    return true;
}

} // namespace VORN::apfs
