// Inode fields the legacy volume reads in several places.
#pragma once
#include <cstdint>
#include "fslib/e2fs_volume.h"

namespace VORN::ExtFS {

// Bytes of the inode's 512-byte units (file-system blocks with huge_file).
inline uint64_t InodeAllocatedBytes(const E2fs::e2fs_volume* v, const uint8_t* inode) {
    using namespace ExtFS2;
    uint64_t units = ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO);
    if (E2fs::sb_ro_compat(v) & EXT_RO_COMPAT_HUGE_FILE) {
        // The high 16 bits widen the count to 48 bits; they count only with the huge_file feature.
        units |= uint64_t(ExtGet<uint16_t>(inode, EXT_I_BLOCKS_HIGH)) << 32;
        // A flagged inode counts file-system blocks, so with 4096-byte blocks each one stands for
        // 8 units.
        if (ExtGet<uint32_t>(inode, EXT_I_FLAGS) & EXT_HUGE_FILE_FL) units *= v->block_size / 512;
    }
    return units * 512;
}

inline uint64_t InodeDataSize(const uint8_t* inode) {
    using namespace ExtFS2;
    // Joins two 32-bit halves: high 1 and low 0 give 4 GiB.
    return ExtGet<uint32_t>(inode, EXT_I_SIZE_LO) | uint64_t(ExtGet<uint32_t>(inode, EXT_I_SIZE_HIGH)) << 32;
}

inline uint16_t InodeMode(const uint8_t* inode) { return ExtFS2::ExtGet<uint16_t>(inode, ExtFS2::EXT_I_MODE); }

// Mask for the type bits, to be applied before comparing with the values below: 0xA1FF gives
// 0xA000, a link.
inline constexpr uint16_t kModeType = 0xF000;
inline constexpr uint16_t kModeDir = 0x4000;
inline constexpr uint16_t kModeFile = 0x8000;
inline constexpr uint16_t kModeLink = 0xA000;
inline constexpr uint16_t kModeChar = 0x2000;
inline constexpr uint16_t kModeBlock = 0x6000;
inline constexpr uint32_t kExtentsFlag = 0x80000;

} // namespace VORN::ExtFS
