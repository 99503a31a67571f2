// Group tables: each group's superblock and descriptor blocks reserved,
// its bitmaps and inode table placed (packed per flexible group when the
// volume has them), and the check that an opened volume's tables lie where
// they may and overlap nothing.
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_initialize.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// The first run of count clear blocks that starts and ends inside [start, end].
e2fs_code FreeRun(const e2fs_bitmap* b, uint32_t start, uint32_t end, uint32_t count, uint32_t* out) {
    if (!count) count = 1;
    if (start < b->start) start = b->start;
    if (end > b->end) end = b->end;
    for (uint64_t at = start; at + count - 1 <= end; ++at) {
        if (e2fs_bitmap_range_clear(b, uint32_t(at), count)) {
            *out = uint32_t(at);
            return 0;
        }
    }
    return E2FS_BLOCK_ALLOC_FAIL;
}

uint32_t FlexLog(const e2fs_volume* v) {
    return (sb_incompat(v) & EXT_INCOMPAT_FLEX_BG) ? sb_get<uint8_t>(v, EXT_SB_LOG_GROUPS_PER_FLEX) : 0;
}

// A block taken for another group's table counts in the group that holds it.
void CountTaken(e2fs_volume* v, uint32_t block) {
    uint32_t g = 0, offset = 0;
    e2fs_group_of_block(v, block, &g, &offset);
    if (g >= v->group_count) return;
    e2fs_group_desc* gd = group_desc(v, g);
    --gd->bg_free_blocks_count;
    sb_put<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO, sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO) - 1);
    gd->bg_flags &= uint16_t(~EXT_BG_BLOCK_UNINIT);
    if (has_gdt_csum(v)) e2fs_update_group_checksum(v, g);
}

void Mark(e2fs_bitmap* b, uint32_t block) {
    if (block) (void)e2fs_mark_bit(b, block);
}

} // namespace

uint32_t reserve_group_metadata(e2fs_volume* v, uint32_t group, e2fs_bitmap* bitmap) {
    uint32_t superAt = 0, oldAt = 0, metaAt = 0, metaGroup = 0;
    const uint32_t free = e2fs_group_layout(v, group, &superAt, &oldAt, &metaAt, &metaGroup);
    const uint64_t oldBlocks =
        has_meta_bg(v) ? sb_get<uint32_t>(v, EXT_SB_FIRST_META_BG) : v->desc_blocks + sb_get<uint16_t>(v, EXT_SB_RESERVED_GDT);
    // Block 0 holds the superblock when the first data block is 0: marked too.
    if (group == 0 || superAt) (void)e2fs_mark_bit(bitmap, superAt ? superAt : e2fs_group_first_block(v, group));
    if (oldAt) {
        if (sb_get<uint16_t>(v, EXT_SB_RESERVED_GDT) && bitmap == v->block_map)
            group_desc(v, group)->bg_flags &= uint16_t(~EXT_BG_BLOCK_UNINIT);
        for (uint64_t i = 0; i < oldBlocks; ++i)
            if (oldAt + i < sb_blocks_count(v)) Mark(bitmap, uint32_t(oldAt + i));
    }
    Mark(bitmap, metaAt);
    return free;
}

uint32_t flex_group_start(e2fs_volume* v, uint32_t group, uint32_t previous, e2fs_bitmap* bitmap, uint32_t offset,
                          uint32_t wanted, uint32_t element) {
    const uint32_t flexSize = 1u << FlexLog(v);
    const uint32_t bpg = sb_blocks_per_group(v);
    if (wanted > bpg / 8) wanted = bpg / 8;
    if (previous && (group & (flexSize - 1))) {
        const uint32_t candidate = previous + element;
        if (!bitmap || bitmap->magic != E2FS_MAGIC_BLOCK_BITMAP) return candidate;
        if (candidate >= bitmap->start && uint64_t(candidate) + wanted - 1 <= bitmap->end) {
            if (e2fs_bitmap_range_clear(bitmap, candidate, wanted ? wanted : 1)) return candidate;
        } else {
            e2fs_report("flex_group_start", E2FS_BAD_BLOCK_TEST, "run at %u outside the bitmap", candidate);
        }
    }
    const uint32_t flexFirstGroup = group & ~(flexSize - 1);
    const uint32_t start = sb_first_data_block(v) + flexFirstGroup * bpg;
    uint32_t lastGroup = group | (flexSize - 1);
    if (lastGroup >= v->group_count) lastGroup = v->group_count - 1;
    const uint32_t end = e2fs_group_last_block(v, lastGroup);
    uint32_t first = 0;
    if (FreeRun(bitmap, start, end, 1, &first)) return 0;
    uint32_t found = 0;
    if (FreeRun(bitmap, first + (offset ? offset - 1 : 0), end, wanted, &found)) return first;
    return found;
}

e2fs_code e2fs_place_group_tables(e2fs_volume* v, uint32_t group, e2fs_bitmap* bitmap) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (!bitmap) bitmap = v->block_map;
    if (!bitmap) return E2FS_NO_BLOCK_BITMAP;
    const uint32_t groupStart = e2fs_group_first_block(v, group);
    uint32_t groupEnd = e2fs_group_last_block(v, group);
    const uint32_t itb = v->inode_blocks_per_group;
    const uint32_t log = FlexLog(v);
    const bool flex = log > 0;
    const uint32_t flexSize = 1u << log;
    uint32_t lastFlex = 0, remaining = 0;
    if (flex) {
        const uint32_t top = group | (flexSize - 1);
        lastFlex = top < v->group_count ? top : v->group_count;
        remaining = top - group;
    }
    uint32_t start = groupStart;
    if (v->stride) {
        uint32_t first = 0;
        if (const e2fs_code rc = FreeRun(bitmap, groupStart, groupEnd, 1, &first)) return rc;
        const uint64_t span = uint64_t(groupEnd) - (uint64_t(first) + itb) + 1;
        start = uint32_t(uint64_t(first) + itb + (span ? (uint64_t(group) * v->stride) % span : 0));
        if (start >= groupEnd) start = groupStart;
    }
    e2fs_group_desc* gd = group_desc(v, group);
    uint32_t end = groupEnd;
    const auto flexEnd = [&]() { return e2fs_group_last_block(v, lastFlex >= v->group_count ? v->group_count - 1 : lastFlex); };
    const auto takeOne = [&](uint32_t from, uint32_t to, uint32_t* slot) -> e2fs_code {
        if (*slot) return 0;
        uint32_t b = 0;
        e2fs_code rc = FreeRun(bitmap, from, to, 1, &b);
        if (rc == E2FS_BLOCK_ALLOC_FAIL) rc = FreeRun(bitmap, groupStart, to, 1, &b);
        if (rc) return rc;
        (void)e2fs_mark_bit(bitmap, b);
        *slot = b;
        if (flex) CountTaken(v, b);
        return 0;
    };
    // Block bitmap.
    if (flex) {
        const uint32_t prev = group ? group_desc(v, group - 1)->bg_block_bitmap : 0;
        start = flex_group_start(v, group, prev, bitmap, 0, remaining, 1);
        end = flexEnd();
    }
    if (const e2fs_code rc = takeOne(start, end, &gd->bg_block_bitmap)) return rc;
    // Inode bitmap.
    if (flex) {
        const uint32_t prev = group ? group_desc(v, group - 1)->bg_inode_bitmap : 0;
        start = flex_group_start(v, group, prev, bitmap, flexSize, remaining, 1);
        end = flexEnd();
    }
    if (const e2fs_code rc = takeOne(start, end, &gd->bg_inode_bitmap)) return rc;
    // Inode table.
    if (flex) {
        const uint32_t prev = group ? group_desc(v, group - 1)->bg_inode_table : 0;
        const uint32_t groupsLeft = lastFlex == v->group_count ? v->group_count - group : remaining;
        start = flex_group_start(v, group, prev, bitmap, 2 * flexSize, groupsLeft * itb, itb);
        end = flexEnd();
    } else {
        start = groupStart;
    }
    if (!gd->bg_inode_table) {
        uint32_t b = 0;
        if (const e2fs_code rc = FreeRun(bitmap, start, end, itb, &b)) return rc;
        for (uint32_t i = 0; i < itb; ++i) {
            (void)e2fs_mark_bit(bitmap, b + i);
            if (flex) CountTaken(v, b + i);
        }
        gd->bg_inode_table = b;
    }
    if (has_gdt_csum(v)) e2fs_update_group_checksum(v, group);
    return 0;
}

e2fs_code e2fs_place_all_group_tables(e2fs_volume* v) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    for (uint32_t g = 0; g < v->group_count; ++g)
        if (const e2fs_code rc = e2fs_place_group_tables(v, g, v->block_map)) return rc;
    return 0;
}

e2fs_code e2fs_check_group_descriptors(e2fs_volume* v) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    e2fs_bitmap* map = nullptr;
    if (const e2fs_code rc = e2fs_allocate_block_bitmap(v, "check_desc map", &map)) return rc;
    for (uint32_t g = 0; g < v->group_count; ++g) (void)reserve_group_metadata(v, g, map);
    const bool flex = sb_incompat(v) & EXT_INCOMPAT_FLEX_BG;
    const uint32_t itb = v->inode_blocks_per_group;
    e2fs_code rc = 0;
    for (uint32_t g = 0; g < v->group_count && !rc; ++g) {
        const uint32_t first = flex ? sb_first_data_block(v) : e2fs_group_first_block(v, g);
        const uint32_t last = flex ? sb_blocks_count(v) - 1 : e2fs_group_last_block(v, g);
        const e2fs_group_desc* gd = group_desc(v, g);
        const auto one = [&](uint32_t b, e2fs_code bad) -> e2fs_code {
            if (b < first || b > last || e2fs_test_bit(map, b)) return bad;
            (void)e2fs_mark_bit(map, b);
            return 0;
        };
        if ((rc = one(gd->bg_block_bitmap, E2FS_GDESC_BAD_BLOCK_MAP))) break;
        if ((rc = one(gd->bg_inode_bitmap, E2FS_GDESC_BAD_INODE_MAP))) break;
        const uint64_t table = gd->bg_inode_table;
        if (table < first || table + itb - 1 > last || !itb) {
            rc = E2FS_GDESC_BAD_INODE_TABLE;
            break;
        }
        for (uint32_t i = 0; i < itb; ++i) {
            if (e2fs_test_bit(map, uint32_t(table + i))) {
                rc = E2FS_GDESC_BAD_INODE_TABLE;
                break;
            }
            (void)e2fs_mark_bit(map, uint32_t(table + i));
        }
    }
    e2fs_free_bitmap(map);
    return rc;
}

} // namespace VORN::E2fs
