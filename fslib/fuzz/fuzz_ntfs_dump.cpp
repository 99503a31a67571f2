// The NTFS dump map on untrusted volumes (mutated fixture images): with and
// without the data of all files, every answer a status, the map freed by its owner.
#include <cstdint>
#include "core/memmgr.h"
#include "fslib/ntfs.h"
#include "fslib/ntfsdump.h"
#include "fuzz_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4096 || size > (8u << 20)) return 0;
    // The map is sized by the boot sector; keep it within the fuzzer's memory.
    const uint64_t sectors = VORN::NtfsGet64(data + VORN::NTFS_BOOT_TOTAL_SECTORS);
    if (sectors > (1ull << 32)) return 0;
    fuzzfs::FuzzDisk disk(data, size);
    core::TMemMgr mm(nullptr, 0);
    uint8_t* map = nullptr;
    uint32_t count = 0, shift = 0, problems = 0;
    if (VORN::GetNtfsDumpBitmap(&mm, &disk, nullptr, uint32_t(size & 1), &map, &count, &shift, &problems) == api::OK)
        mm.Free(map);
    return 0;
}
