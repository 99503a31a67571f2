// i_blocks arithmetic: 512-byte units, or blocks for huge-file inodes.
#include "fslib/e2fs_block_iterate.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Converts a block count into the units of an inode's block counter, then adds it to or subtracts
// it from that counter. Both entry points run Measure, check the range and only then call Store,
// so a refused change leaves the inode untouched.
struct Units {
    bool hugeFeature;
    uint64_t units;
    uint64_t current;
};

Units Measure(const e2fs_volume* v, const uint8_t* inode, uint64_t blocks) {
    const bool feature = sb_ro_compat(v) & EXT_RO_COMPAT_HUGE_FILE;
    const bool huge = feature && (ExtGet<uint32_t>(inode, EXT_I_FLAGS) & EXT_HUGE_FILE_FL);
    uint64_t current = ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO);
    if (feature) current |= uint64_t(ExtGet<uint16_t>(inode, EXT_I_BLOCKS_HIGH)) << 32;
    const uint64_t per = huge ? 1 : v->block_size / 512;
    // Saturates instead of wrapping, which makes both callers' range tests fail. With 4096-byte
    // blocks, 3 blocks give 24 units, or 3 for a huge-file inode.
    return {feature, blocks > UINT64_MAX / per ? UINT64_MAX : blocks * per, current};
}

void Store(uint8_t* inode, bool feature, uint64_t value) {
    ExtPut<uint32_t>(inode, EXT_I_BLOCKS_LO, uint32_t(value));
    if (feature) ExtPut<uint16_t>(inode, EXT_I_BLOCKS_HIGH, uint16_t(value >> 32));
}

} // namespace

e2fs_code e2fs_iblk_add(const e2fs_volume* v, uint8_t* inode, uint64_t blocks) {
    const Units u = Measure(v, inode, blocks);
    const uint64_t limit = u.hugeFeature ? 0xFFFFFFFFFFFFull : 0xFFFFFFFFull;
    // Testing units alone first keeps the sum below from wrapping.
    if (u.units > limit || u.current + u.units > limit) return E2FS_POSIX_EOVERFLOW;
    Store(inode, u.hugeFeature, u.current + u.units);
    return 0;
}

e2fs_code e2fs_iblk_sub(const e2fs_volume* v, uint8_t* inode, uint64_t blocks) {
    const Units u = Measure(v, inode, blocks);
    if (u.units > u.current) return E2FS_POSIX_EOVERFLOW;
    Store(inode, u.hugeFeature, u.current - u.units);
    return 0;
}

} // namespace VORN::E2fs
