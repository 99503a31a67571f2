// The shrink estimate and the grow limit of an ext volume.
#include "fslib/e2fs_resize.h"
#include "fslib/extsuper.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

uint64_t ReservedGdt(const e2fs_volume* v) { return sb_get<uint16_t>(v, EXT_SB_RESERVED_GDT); }

} // namespace

uint32_t CalculateExtfsMinSize(const e2fs_volume* v) {
    const uint64_t current = sb_blocks_count(v);
    const uint64_t ipg = sb_inodes_per_group(v);
    const uint64_t bpg = sb_blocks_per_group(v);
    if (!ipg || !bpg || !v->group_count) return uint32_t(current);
    const uint64_t usedInodes = uint64_t(sb_inodes_count(v)) - sb_get<uint32_t>(v, EXT_SB_FREE_INODES);
    uint64_t groups = (usedInodes + ipg - 1) / ipg;
    if (!groups) groups = 1;
    // More groups of inodes than the volume has (or a free count above the
    // inode count): it cannot shrink, and the walk below would not end soon.
    if (groups > v->group_count) return uint32_t(current);
    const uint64_t table = v->inode_blocks_per_group;
    const uint64_t descArea = v->desc_blocks + ReservedGdt(v);
    // Data blocks a group offers (negative on a corrupt geometry).
    auto offers = [&](uint64_t g) {
        return int64_t(bpg) - int64_t(table + (e2fs_group_has_super(v, uint32_t(g)) ? descArea + 3 : 2));
    };

    // Data in use: used blocks less every group's metadata.
    const uint64_t freeBlocks = sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO);
    int64_t need = int64_t(current) - int64_t(freeBlocks);
    for (uint64_t g = 0; g < v->group_count; ++g) {
        if (e2fs_group_has_super(v, uint32_t(g))) need -= int64_t(descArea + 1);
        need -= int64_t(table + 2);
    }
    // Flexible groups keep the tables of a whole flex group together in its
    // first groups: allow for the rest of the last one.
    const uint32_t flexLog = sb_get<uint8_t>(v, EXT_SB_LOG_GROUPS_PER_FLEX);
    const bool flex = (sb_incompat(v) & EXT_INCOMPAT_FLEX_BG) && flexLog && flexLog < 31;
    const uint64_t flexSize = flex ? uint64_t(1) << flexLog : 1;
    if (flex) need += int64_t((table + 2) * (flexSize - groups % flexSize));

    int64_t offered = 0;
    for (uint64_t g = 0; g < groups; ++g) offered += offers(g);
    while (offered < need) {
        // More groups than the volume has: it cannot shrink.
        if (groups >= v->group_count) return uint32_t(current);
        if (flex && groups % flexSize == 0) need += int64_t((table + 2) * flexSize);
        offered += offers(groups);
        ++groups;
    }
    // What the last group still has to hold, with room to spare.
    const int64_t inLast = need - (offered - offers(groups - 1));
    uint64_t result = (groups - 1) * bpg + table + (inLast > 50 ? uint64_t(inLast) + 2 : 52);
    if (e2fs_group_has_super(v, uint32_t(groups - 1))) result += descArea + 1;
    if (result >= current) return uint32_t(current);
    if (sb_incompat(v) & EXT_INCOMPAT_EXTENTS) result += (current - result) / 500;
    return uint32_t(result);
}

uint64_t ExtfsExtendLimit(const e2fs_volume* v) {
    if (!sb_get<uint8_t>(v, EXT_SB_LOG_GROUPS_PER_FLEX)) return 0xFFFFFFFFull;
    if (has_meta_bg(v)) return sb_get<uint32_t>(v, EXT_SB_FIRST_META_BG);
    uint64_t descSize = 32;
    if (sb_incompat(v) & EXT_INCOMPAT_64BIT) descSize = sb_get<uint16_t>(v, EXT_SB_DESC_SIZE);
    if (!descSize) descSize = 32;
    return (v->desc_blocks + ReservedGdt(v)) * (v->block_size / descSize) * sb_blocks_per_group(v) +
           sb_first_data_block(v);
}

} // namespace VORN::E2fs
