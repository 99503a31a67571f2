// Per-group geometry of a volume handle: group of a block or inode, group
// bounds, which groups carry superblock copies, where descriptor blocks lie.
#include "fslib/e2fs_volume.h"

namespace VORN::E2fs {

using namespace ExtFS2;

void e2fs_group_of_block(const e2fs_volume* v, uint32_t block, uint32_t* group, uint32_t* offset) {
    const uint32_t rel = block - sb_first_data_block(v);
    const uint32_t bpg = sb_blocks_per_group(v);
    if (group) *group = rel / bpg;
    if (offset) *offset = rel % bpg;
}

void e2fs_group_of_inode(const e2fs_volume* v, uint32_t inode, uint32_t* group, uint32_t* offset) {
    const uint32_t ipg = sb_inodes_per_group(v);
    if (group) *group = (inode - 1) / ipg;
    if (offset) *offset = (inode - 1) % ipg;
}

uint32_t e2fs_group_first_block(const e2fs_volume* v, uint32_t group) {
    return sb_first_data_block(v) + group * sb_blocks_per_group(v);
}

uint32_t e2fs_group_last_block(const e2fs_volume* v, uint32_t group) {
    return group + 1 >= v->group_count ? sb_blocks_count(v) - 1 : e2fs_group_first_block(v, group + 1) - 1;
}

uint64_t e2fs_inode_data_blocks(const e2fs_volume* v, const uint8_t* inode) {
    const uint64_t blocks = ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO);
    const uint64_t acl = ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO);
    return acl ? blocks - v->block_size / 512 : blocks;
}

uint64_t e2fs_div_ceil(uint64_t a, uint64_t b) { return a == 0 ? 0 : (a - 1) / b + 1; }

static bool PowerOf(uint32_t n, uint32_t base) {
    while (n % base == 0) n /= base;
    return n == 1;
}

int e2fs_group_has_super(const e2fs_volume* v, uint32_t group) {
    if (!(sb_ro_compat(v) & EXT_RO_COMPAT_SPARSE_SUPER) || group <= 1) return 1;
    return PowerOf(group, 3) || PowerOf(group, 5) || PowerOf(group, 7);
}

uint32_t e2fs_desc_block_location(const e2fs_volume* v, uint32_t descStart, uint32_t i) {
    const uint32_t firstMeta = sb_get<uint32_t>(v, EXT_SB_FIRST_META_BG);
    if (!has_meta_bg(v) || i < firstMeta) return descStart + i + 1;
    const uint32_t g = i * (v->block_size / 32);
    uint32_t block = e2fs_group_first_block(v, g);
    if (e2fs_group_has_super(v, g)) block += 1;
    const uint32_t bpg = sb_blocks_per_group(v);
    // With a backup superblock in use, the copy in the next group is taken.
    if (descStart != sb_first_data_block(v) && uint64_t(block) + bpg < sb_blocks_count(v)) block += bpg;
    return block;
}

uint32_t e2fs_group_layout(const e2fs_volume* v, uint32_t group, uint32_t* superBlock, uint32_t* oldDescBlock,
                           uint32_t* metaDescBlock, uint32_t* metaGroup) {
    const uint32_t start = e2fs_group_first_block(v, group);
    const uint32_t bpg = sb_blocks_per_group(v);
    uint32_t length = bpg;
    if (group + 1 == v->group_count) {
        const uint32_t rest = (sb_blocks_count(v) - sb_first_data_block(v)) % bpg;
        if (rest) length = rest;
    }
    const uint32_t perBlock = v->block_size / 32;
    const uint32_t firstMeta = sb_get<uint32_t>(v, EXT_SB_FIRST_META_BG);
    const uint64_t oldBlocks = has_meta_bg(v) ? firstMeta : v->desc_blocks + sb_get<uint16_t>(v, EXT_SB_RESERVED_GDT);
    const bool hasSuper = e2fs_group_has_super(v, group);
    const uint32_t meta = group / perBlock;
    uint32_t superAt = hasSuper ? start : 0, oldAt = 0, metaAt = 0;
    int64_t left = length;
    if (!has_meta_bg(v) || meta < firstMeta) {
        if (hasSuper) {
            oldAt = start + 1;
            left -= 1 + int64_t(oldBlocks);
        }
    } else {
        const uint32_t r = group % perBlock;
        if (r == 0 || r == 1 || r == perBlock - 1) {
            metaAt = hasSuper ? start + 1 : start;
            left -= 1;
        }
        if (hasSuper) left -= 1;
    }
    if (superBlock) *superBlock = superAt;
    if (oldDescBlock) *oldDescBlock = oldAt;
    if (metaDescBlock) *metaDescBlock = metaAt;
    if (metaGroup) *metaGroup = meta;
    left -= 2 + int64_t(v->inode_blocks_per_group);
    return left > 0 ? uint32_t(left) : 0;
}

uint64_t e2fs_old_desc_blocks(const e2fs_volume* v) {
    return has_meta_bg(v) ? sb_get<uint32_t>(v, EXT_SB_FIRST_META_BG) : v->desc_blocks;
}

void e2fs_make_dynamic(uint8_t* super) {
    if (ExtGet<uint32_t>(super, EXT_SB_REV_LEVEL) > 0) return;
    ExtPut<uint32_t>(super, EXT_SB_REV_LEVEL, 1);
    ExtPut<uint32_t>(super, EXT_SB_FIRST_INO, 11);
    ExtPut<uint16_t>(super, EXT_SB_INODE_SIZE, 128);
}

} // namespace VORN::E2fs
