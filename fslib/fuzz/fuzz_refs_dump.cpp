// The ReFS v3 dump hook over a device holding the input: the boot sector,
// the superblock copies and the checkpoint slots it reads are whatever the
// input says. The device reports the size the boot sector claims (at most
// 4 GiB, so that the cluster map stays small), zeros past the input.
#include <algorithm>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsboot.h"
#include "fslib/refsdump.h"
#include "fuzz_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzfs::FuzzDisk dev(data, size);
    if (size >= 40) {
        const uint64_t claimed = api::GetLe64(data + VORN::REFS_BOOT_SECTORS_PER_VOLUME) *
                                 std::min<uint32_t>(api::GetLe32(data + VORN::REFS_BOOT_BYTES_PER_SECTOR), 4096);
        dev.reported = std::min<uint64_t>(claimed, uint64_t{4} << 30);
    }
    core::TMemMgr mm(nullptr, 0);
    uint8_t* bitmap = nullptr;
    uint64_t clusters = 0;
    uint32_t shift = 0, outside = 0;
    if (VORN::GetRefs3DumpBitmap(&mm, &dev, nullptr, &bitmap, &clusters, &shift, &outside) == api::OK)
        mm.Free(bitmap);
    return 0;
}
