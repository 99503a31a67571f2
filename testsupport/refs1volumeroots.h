// A new ReFS v1 volume for the tests and the fuzz target, written by the
// library's formatter with a fixed creation time and the label "REFS1",
// and the six root references of its newest checkpoint as read back from
// the device.
#pragma once
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "api/time.h"
#include "fslib/refs1boot.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1format.h"
#include "fslib/refs1page.h"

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
    for (uint32_t i = 0; i < VORN::REFS1_CKPT_ROOTS; ++i) {
        const uint32_t at = api::GetLe32(page + VORN::REFS1_CKPT_REF_OFFSETS + 4 * i);
        if (at > VORN::REFS1_PAGE_BYTES - VORN::REFS1_ROOT_REF_BYTES) return api::ERR_INCONSISTENT;
        std::memcpy(out->roots[i], page + at, VORN::REFS1_ROOT_REF_BYTES);
    }
    return api::OK;
}

} // namespace refs1store
