// The HFS+ dump map on untrusted volumes (mutated fixture images): every
// flag combination, every answer a status, the map freed by its owner.
#include <cstdint>
#include "core/memmgr.h"
#include "fslib/hfsdump.h"
#include "fslib/hfsformat.h"
#include "fuzz_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2048 || size > (4u << 20)) return 0;
    VORN::HfsVolumeHeader vh;
    VORN::SwapVolumeHeader(&vh, data + 1024);
    // The map is sized by the header; keep it within the fuzzer's memory.
    if (vh.totalBlocks > (1u << 27)) return 0;
    fuzzfs::FuzzDisk disk(data, size);
    core::TMemMgr mm(nullptr, 0);
    uint8_t* map = nullptr;
    uint32_t count = 0, shift = 0, problems = 0;
    if (VORN::GetHfsDumpBitmap(&mm, &disk, nullptr, uint32_t(size & 3), &map, &count, &shift, &problems) == api::OK)
        mm.Free(map);
    return 0;
}
