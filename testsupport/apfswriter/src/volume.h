// One volume: its inodes, file data, attribute streams and trees.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "apfswriter/description.h"
#include "apfswriter/writer.h"
#include "btree.h"
#include "image.h"

namespace apfswriter {

struct OmapEntry {
    uint64_t oid, xid, paddr;
};

struct VolumeContext {
    const Volume* volume;
    uint32_t index;
    uint64_t oid;                 // virtual id of the volume superblock
    uint64_t xid;
    uint64_t timestamp;
    ImageFile* image;
    Allocator* alloc;
    uint64_t* nextVirtualOid;     // container-wide counter
};

struct VolumeOutput {
    uint64_t superblockBlock = 0;
    Block superblock;             // sealed; the caller writes it
    VolumeLayout layout;
};

bool BuildVolume(const VolumeContext& ctx, VolumeOutput* out, std::string* error);

} // namespace apfswriter
