// The roots of a new ReFS v1 volume for the tests and the fuzz target, as
// far as the library writes them today: the formatter's checks, its three
// superblocks, two checkpoints (sequences 1 and 2) naming six made-up root
// references, and the boot sector at both ends. No table is built, so the
// volume mounts as far as its checkpoint.
#pragma once
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refs1boot.h"
#include "fslib/refs1checksum.h"
#include "fslib/refs1format.h"
#include "fslib/refs1superblock.h"
#include "fslib/refs1trctx.h"
#include "fslib/upcase.h"

namespace refs1store {

struct VolumeRoots {
    VORN::CmsFormatGeometry1 geometry{};
    uint8_t roots[VORN::REFS1_CKPT_ROOTS][VORN::REFS1_ROOT_REF_BYTES]{};
};

// The root reference i names block 100 + i with a made-up checksum.
inline void MakeRootReferences(VolumeRoots* out) {
    for (uint32_t i = 0; i < VORN::REFS1_CKPT_ROOTS; ++i) {
        api::PutLe64(out->roots[i], 100 + i);
        out->roots[i][10] = VORN::REFS1_CHECKSUM_CRC64;
        out->roots[i][11] = 8;
        api::PutLe32(out->roots[i] + 12, 8);
        api::PutLe64(out->roots[i] + 16, 0x9E3779B97F4A7C15ull * (i + 1));
    }
}

inline api::status_t WriteVolumeRoots(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::ITime* time,
                                      uint64_t serial, VolumeRoots* out) {
    VORN::RefsFormatOptions options{};
    options.serial = serial;
    options.serialLength = 8;
    if (api::status_t st = VORN::RefsPrepareFormat1(device, 0, VORN::REFS1_CLUSTER_BYTES, &options, time, nullptr,
                                                    nullptr, &out->geometry))
        return st;
    VORN::CmsFormatGeometry1& g = out->geometry;
    if (api::status_t st = VORN::RefsWriteFormatSuperblocks1(mm, device, g.blockCount, g.guid, nullptr, g.slots))
        return st;

    std::vector<uint16_t> upcase(VORN::kUpcaseFlatSize);
    VORN::BuildUpcaseTable(upcase.data());
    VORN::CmsVolume1 volume(mm, upcase.data());
    VORN::CmsTrCtx1 ctx(&volume);
    VORN::CmsSpace1 space;
    VORN::CmsCheckpoints1 checkpoints(mm, device, &space);
    if (api::status_t st = checkpoints.Init()) return st;
    for (uint32_t i = 0; i < 2; ++i) checkpoints.Slot(i).block = g.slots[i];
    MakeRootReferences(out);
    VORN::CmsCheckpointContent1 content{};
    for (uint32_t i = 0; i < VORN::REFS1_CKPT_ROOTS; ++i) content.roots[i] = out->roots[i];
    // The second checkpoint differs from the first, or it would be skipped.
    for (uint32_t round = 0; round < 2; ++round) {
        api::PutLe64(out->roots[0] + 16, 0x1234 + round);
        if (api::status_t st = checkpoints.Write(&ctx, VORN::REFS1_CKPT_WRITE_PAGE, content)) return st;
    }

    uint8_t boot[VORN::REFS_BOOT_READ_BYTES];
    VORN::RefsBuildBoot1(boot, device->GetSize(), g.bytesPerSector, g.serial);
    const uint64_t zero = 0, last = device->GetSize() - sizeof(boot);
    if (api::status_t st = device->WriteBytes(&zero, boot, sizeof(boot), 0)) return st;
    return device->WriteBytes(&last, boot, sizeof(boot), 0);
}

} // namespace refs1store
