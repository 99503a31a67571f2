// The stage of the ReFS B+ tree fuzz targets: one or two mutated 16 KiB
// nodes (the root at clusters 1-4, a possible child at 5-8) whose block
// headers are made to match, on a volume with the built-in schemas loaded.
#pragma once
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "fslib/refsbplus.h"
#include "fslib/refsnoderead.h"
#include "fslib/refsschema.h"
#include "fuzz_disk.h"

namespace refsfuzz {

using namespace VORN;

constexpr uint32_t kNode = 16384;
constexpr uint32_t kVolumeSignature = 0x936E6F4C;
// The schemas fuzz_refs_edit picks its table's from, by an input byte.
constexpr uint32_t kEditSchemas[] = {0xE030, 0x130, 0xE0C0, 0x120, 0xE0E0, 0xE010, 0x150};
constexpr uint8_t EditSchemaIndex(uint32_t schema) {
    for (uint8_t i = 0; i < sizeof(kEditSchemas) / sizeof(kEditSchemas[0]); ++i)
        if (kEditSchemas[i] == schema) return i;
    return 0xFF;
}

// A 4 KiB gap, then the input's first two nodes with matching block headers.
inline std::vector<uint8_t> TwoNodeImage(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image(4096 + 2 * kNode, 0);
    std::memcpy(image.data() + 4096, data, size < 2 * kNode ? size : 2 * kNode);
    for (uint32_t n = 0; n < 2; ++n) {
        const uint64_t addresses[4] = {1 + 4 * n, 2 + 4 * n, 3 + 4 * n, 4 + 4 * n};
        const uint64_t sequence[2] = {};
        uint8_t* block = image.data() + 4096 + n * kNode;
        std::vector<uint8_t> body(block + REFS_HEADER_SIZE, block + kNode);
        RefsWriteBlockHeader(block, REFS_NODE_SIGNATURE, 0, kVolumeSignature, sequence, addresses, nullptr);
        std::memcpy(block + REFS_HEADER_SIZE, body.data(), body.size());
    }
    return image;
}

// The volume over an image, its schemas and node cache (ready when ok).
struct Stage {
    explicit Stage(std::vector<uint8_t>& image)
        : disk(image.data(), image.size(), 4096), volume(Volume(&mm, &disk)), schemas(&mm, &volume), cache(&volume) {
        schemas.flags |= CmsSchemaTable::kUnsaved;
        {
            CmsTransactionCore core(&mm, &volume);
            (void)schemas.Load(&core);
            schemas.AddBuiltins(&core);
        }
        ok = cache.Init() == api::OK;
    }
    static CmsVolumeIo Volume(core::TMemMgr* mm, fuzzfs::FuzzDisk* disk) {
        CmsVolumeIo v;
        v.memMgr = mm;
        v.device = disk;
        v.volumeSignature = kVolumeSignature;
        v.schemaChecks = false;
        return v;
    }
    core::TMemMgr mm{nullptr, 0};
    fuzzfs::FuzzDisk disk;
    CmsVolumeIo volume;
    CmsSchemaTable schemas;
    CmsNodeCache cache;
    bool ok = false;
};

} // namespace refsfuzz
