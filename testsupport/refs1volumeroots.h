// The roots of a new ReFS v1 volume for the tests and the fuzz target, as
// far as the library writes them today: the formatter's checks, the
// metadata (superblocks, allocators, schema, object and pair tables) named
// by two checkpoints (sequences 1 and 2; an object row tells them apart),
// the volume information table with a new volume's record and the label
// "REFS1", and the boot sector at both ends. No directory is made, so the
// volume mounts as far as its volume information.
#pragma once
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refs1boot.h"
#include "fslib/refs1format.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1superblock.h"
#include "fslib/refs1trctx.h"
#include "fslib/refs1volinfo.h"
#include "fslib/upcase.h"

namespace refs1store {

inline constexpr uint16_t kVolumeRootsLabel[] = {'R', 'E', 'F', 'S', '1'};
inline constexpr uint64_t kVolumeRootsCreated = 0x01D2C3B4A5968778ull;

struct VolumeRoots {
    VORN::CmsFormatGeometry1 geometry{};
    uint8_t roots[VORN::REFS1_CKPT_ROOTS][VORN::REFS1_ROOT_REF_BYTES]{};
};

inline api::status_t WriteVolumeRoots(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::ITime* time,
                                      uint64_t serial, VolumeRoots* out) {
    VORN::RefsFormatOptions options{};
    options.serial = serial;
    options.serialLength = 8;
    if (api::status_t st = VORN::RefsPrepareFormat1(device, 0, VORN::REFS1_CLUSTER_BYTES, &options, time, nullptr,
                                                    nullptr, &out->geometry))
        return st;
    VORN::CmsFormatGeometry1& g = out->geometry;

    std::vector<uint16_t> upcase(VORN::kUpcaseFlatSize);
    VORN::BuildUpcaseTable(upcase.data());
    VORN::CmsVolume1 volume(mm, upcase.data());
    VORN::CmsTrCtx1 ctx(&volume);
    VORN::CmsMetadata1 md(mm, device, nullptr);
    api::status_t st = md.Create(&ctx, g.blockCount, g.guid);
    if (!st) st = md.Schemas()->AddFileSystemSchemas(&ctx);
    if (!st) st = ctx.Commit(false);
    VORN::CmsBPlusTable1* info = nullptr;
    if (!st) st = md.OpenSchemaTable(&ctx, VORN::REFS1_VOLINFO_OBJECT, VORN::REFS1_VOLINFO_SCHEMA, true, &info);
    if (!st) st = VORN::RefsWriteVolumeRows1(&ctx, info, kVolumeRootsCreated, kVolumeRootsLabel, 5);
    if (!st) st = ctx.Commit(false);
    if (!st) st = md.WriteBackObject(&ctx, info);
    if (info) {
        md.Cache().DropPages(info, true);
        info->Release();
    }
    if (!st) st = md.WriteCheckpoint(&ctx);
    if (!st) {
        uint8_t id[16]{}, value[24]{};
        api::PutLe64(id + 8, 0x701);
        api::PutLe32(value + 12, 8);
        st = md.Objects()->InsertObject(&ctx, id, value, sizeof(value));
    }
    if (!st) st = ctx.Commit(false);
    if (!st) st = md.WriteCheckpoint(&ctx);
    if (!st) {
        const uint8_t* page = md.Checkpoints().Slot(md.Checkpoints().Current()).page;
        for (uint32_t i = 0; i < VORN::REFS1_CKPT_ROOTS; ++i)
            std::memcpy(out->roots[i], page + api::GetLe32(page + VORN::REFS1_CKPT_REF_OFFSETS + 4 * i),
                        VORN::REFS1_ROOT_REF_BYTES);
    }
    md.Close(&ctx);
    if (st) return st;

    uint8_t boot[VORN::REFS_BOOT_READ_BYTES];
    VORN::RefsBuildBoot1(boot, device->GetSize(), g.bytesPerSector, g.serial);
    const uint64_t zero = 0, last = device->GetSize() - sizeof(boot);
    if (api::status_t st = device->WriteBytes(&zero, boot, sizeof(boot), 0)) return st;
    return device->WriteBytes(&last, boot, sizeof(boot), 0);
}

} // namespace refs1store
