// A new ReFS v1 volume for the tests and the fuzz target, written by the
// library's formatter with a fixed creation time and the label "REFS1",
// then mounted read-write once to insert one object row (id 0x701) and
// write one more checkpoint, so that the two slots name different roots
// (sequences 2 and 3); and the six root references of its newest
// checkpoint as read back from the device.
#pragma once
#include <cstring>
#include <functional>
#include <vector>
#include "api/byteorder.h"
#include "api/time.h"
#include "fslib/refs1boot.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1format.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1page.h"
#include "fslib/refs1superblock.h"
#include "fslib/refs1trctx.h"
#include "fslib/upcase.h"

namespace refs1store {

inline constexpr uint16_t kVolumeRootsLabel[] = {'R', 'E', 'F', 'S', '1'};
inline constexpr uint64_t kVolumeRootsCreated = 0x01D2C3B4A5968778ull;

struct VolumeRoots {
    VORN::CmsFormatGeometry1 geometry{};
    uint8_t roots[VORN::REFS1_CKPT_ROOTS][VORN::REFS1_ROOT_REF_BYTES]{};
    uint64_t freeBlocks = 0;
};

// A clock that always answers the same time.
class FixedTime final : public api::ITime {
public:
    explicit FixedTime(uint64_t at) : m_at(at) {}
    uint64_t GetTime() override { return m_at; }
    int32_t GetTimeZoneBias() override { return 0; }
    void Release() override {}

private:
    uint64_t m_at;
};

// Mounts the metadata of a formatted volume read-write, runs `edit` in its
// transaction context, commits and writes a checkpoint into the other slot.
inline api::status_t EditMetadata(api::IMemoryManager* mm, api::IDeviceRWBlock* device, uint64_t blockCount,
                                  const std::function<api::status_t(VORN::CmsTrCtx1*, VORN::CmsMetadata1&)>& edit) {
    std::vector<uint16_t> upcase(VORN::kUpcaseFlatSize);
    VORN::BuildUpcaseTable(upcase.data());
    VORN::CmsVolume1 volume(mm, upcase.data());
    VORN::CmsTrCtx1 ctx(&volume);
    VORN::CmsMetadata1 md(mm, device, nullptr);
    api::status_t st = md.Prepare();
    VORN::CmsSuperblock1 sb{};
    VORN::CmsCheckpointView1 view{};
    if (!st) st = VORN::RefsReadSuperblock1(mm, device, blockCount, false, 0, nullptr, &sb);
    if (!st) st = VORN::RefsChooseCheckpoint1(&md.Checkpoints(), device, sb.slots, 0, &view);
    if (!st) st = md.Open(&ctx, blockCount, false, view);
    if (!st) st = edit(&ctx, md);
    if (!st) st = ctx.Commit(false);
    if (!st) st = md.WriteCheckpoint(&ctx);
    md.Close(&ctx);
    return st;
}

// The object row 0x701, so that the next checkpoint names other roots.
inline api::status_t AddObjectRow(api::IMemoryManager* mm, api::IDeviceRWBlock* device, uint64_t blockCount) {
    return EditMetadata(mm, device, blockCount, [](VORN::CmsTrCtx1* ctx, VORN::CmsMetadata1& md) {
        uint8_t id[16]{}, value[24]{};
        api::PutLe64(id + 8, 0x701);
        api::PutLe32(value + 12, 8);
        return md.Objects()->InsertObject(ctx, id, value, sizeof(value));
    });
}

inline api::status_t WriteVolumeRoots(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::ITime* time,
                                      uint64_t serial, VolumeRoots* out) {
    VORN::RefsFormatOptions options{};
    options.serial = serial;
    options.serialLength = 8;
    if (api::status_t st = VORN::RefsPrepareFormat1(device, 0, VORN::REFS1_CLUSTER_BYTES, &options, time, nullptr,
                                                    nullptr, &out->geometry))
        return st;
    const VORN::CmsFormatGeometry1& g = out->geometry;
    FixedTime clock(kVolumeRootsCreated);
    if (api::status_t st = VORN::RefsWriteVolume1(mm, device, &clock, nullptr, g, kVolumeRootsLabel, 5,
                                                  &out->freeBlocks))
        return st;
    if (api::status_t st = AddObjectRow(mm, device, g.blockCount)) return st;
    // The slot holding the larger sequence is the newest.
    std::vector<uint8_t> pages[2];
    for (uint32_t i = 0; i < 2; ++i) {
        pages[i].resize(VORN::REFS1_PAGE_BYTES);
        const uint64_t at = g.slots[i] * VORN::REFS1_PAGE_BYTES;
        if (api::status_t st = device->ReadBytes(&at, pages[i].data(), pages[i].size(), 0)) return st;
    }
    const uint8_t* page = api::GetLe64(pages[1].data() + VORN::REFS1_CKPT_SEQUENCE) >
                                  api::GetLe64(pages[0].data() + VORN::REFS1_CKPT_SEQUENCE)
                              ? pages[1].data()
                              : pages[0].data();
    // The slots must tell the checkpoint choice apart by their roots.
    if (std::memcmp(pages[0].data() + api::GetLe32(pages[0].data() + VORN::REFS1_CKPT_REF_OFFSETS),
                    pages[1].data() + api::GetLe32(pages[1].data() + VORN::REFS1_CKPT_REF_OFFSETS),
                    VORN::REFS1_ROOT_REF_BYTES) == 0)
        return api::ERR_INCONSISTENT;
    for (uint32_t i = 0; i < VORN::REFS1_CKPT_ROOTS; ++i) {
        const uint32_t at = api::GetLe32(page + VORN::REFS1_CKPT_REF_OFFSETS + 4 * i);
        if (at > VORN::REFS1_PAGE_BYTES - VORN::REFS1_ROOT_REF_BYTES) return api::ERR_INCONSISTENT;
        std::memcpy(out->roots[i], page + at, VORN::REFS1_ROOT_REF_BYTES);
    }
    return api::OK;
}

} // namespace refs1store
