// The resizer's new geometry: group count, descriptors and counters for the
// target size, the true bits of block-uninitialised groups, and the blocks
// that have to leave their place (past the new end, or under metadata the
// new layout needs) with new tables for groups that lose theirs.
#include <cstring>
#include "extresize_steps.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_initialize.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Says that the inode table is already zeroed, which ZeroNewTables does for added groups.
constexpr uint16_t kInodeZeroed = 0x4;
// A last group with fewer data blocks than this is dropped.
constexpr uint64_t kMinLastGroupData = 50;

uint64_t ReservedGdt(const e2fs_volume* v) { return sb_get<uint16_t>(v, EXT_SB_RESERVED_GDT); }

// Descriptor area of a group with a superblock copy.
uint64_t DescArea(const e2fs_volume* v) {
    // With meta groups only the descriptor blocks before the first meta group sit behind a
    // superblock copy; otherwise all descriptor blocks and the reserved ones do.
    return has_meta_bg(v) ? sb_get<uint32_t>(v, EXT_SB_FIRST_META_BG) : v->desc_blocks + ReservedGdt(v);
}

bool Test(const e2fs_bitmap* b, uint32_t n) { return b && e2fs_test_bit(b, n) > 0; }

uint32_t GroupSize(const e2fs_volume* v, uint32_t g) {
    return e2fs_group_last_block(v, g) - e2fs_group_first_block(v, g) + 1;
}

// Marks the group's superblock copy and descriptor blocks without touching
// its flags.
void MarkSuperAndDescs(const e2fs_volume* v, uint32_t g, e2fs_bitmap* b) {
    uint32_t superAt = 0, oldAt = 0, metaAt = 0, meta = 0;
    e2fs_group_layout(v, g, &superAt, &oldAt, &metaAt, &meta);
    // A place of 0 normally means no copy, but when the first data block is 0, group 0's
    // superblock really is at 0, so group 0 is marked in any case.
    if (superAt || g == 0) (void)e2fs_mark_bit(b, superAt ? superAt : e2fs_group_first_block(v, g));
    if (oldAt) {
        const uint64_t n = e2fs_old_desc_blocks(v) + (has_meta_bg(v) ? 0 : ReservedGdt(v));
        for (uint64_t i = 0; i < n && oldAt + i < sb_blocks_count(v); ++i) (void)e2fs_mark_bit(b, uint32_t(oldAt + i));
    }
    if (metaAt) (void)e2fs_mark_bit(b, metaAt);
}

void MarkTables(const e2fs_volume* v, uint32_t g, e2fs_bitmap* b) {
    const e2fs_group_desc* gd = group_desc(v, g);
    if (gd->bg_block_bitmap) (void)e2fs_mark_bit(b, gd->bg_block_bitmap);
    if (gd->bg_inode_bitmap) (void)e2fs_mark_bit(b, gd->bg_inode_bitmap);
    if (gd->bg_inode_table)
        for (uint32_t i = 0; i < v->inode_blocks_per_group; ++i) (void)e2fs_mark_bit(b, gd->bg_inode_table + i);
}

// The group's tables placed again in new with flexible groups off; the new
// places that held data in the old volume are marked to move.
e2fs_code PlaceTables(ResizeContext* ctx, e2fs_bitmap* meta, uint32_t g) {
    e2fs_volume* fs = ctx->new_fs;
    const e2fs_group_desc* before = group_desc(ctx->old_fs, g);
    e2fs_group_desc* gd = group_desc(fs, g);
    // Taken before the placing fills the field in, because a zero start is the sign that the table
    // needs a new place.
    const bool tableMoves = gd->bg_inode_table == 0;
    // The old places stay untouched until the tables have been copied.
    if (before->bg_block_bitmap) (void)e2fs_mark_bit(ctx->reserved, before->bg_block_bitmap);
    if (before->bg_inode_bitmap) (void)e2fs_mark_bit(ctx->reserved, before->bg_inode_bitmap);
    if (tableMoves)
        for (uint32_t i = 0; i < fs->inode_blocks_per_group; ++i)
            (void)e2fs_mark_bit(ctx->reserved, before->bg_inode_table + i);
    // The feature is switched off for the placing call alone and restored before the result is
    // checked, so a failure leaves it intact.
    const uint32_t incompat = sb_incompat(fs);
    sb_put<uint32_t>(fs, EXT_SB_FEATURE_INCOMPAT, incompat & ~EXT_INCOMPAT_FLEX_BG);
    // Blocks the allocator must not take are shown as used for the call.
    e2fs_bitmap* pick = nullptr;
    // The copy joins used and reserved blocks for one call. The volume's own map must not gain all
    // the reserved bits, since ResizeRecount counts free blocks from it.
    e2fs_code rc = e2fs_copy_bitmap(fs->block_map, &pick);
    if (!rc) {
        const uint32_t end = pick->end;
        for (uint32_t b = pick->start; b <= end && b <= ctx->reserved->end; ++b)
            if (Test(ctx->reserved, b)) (void)e2fs_mark_bit(pick, b);
        rc = e2fs_place_group_tables(fs, g, pick);
        e2fs_free_bitmap(pick);
    }
    sb_put<uint32_t>(fs, EXT_SB_FEATURE_INCOMPAT, incompat);
    if (rc) return rc;
    // Claims one block for the new tables. If it held data in the old volume and was not metadata,
    // it has to move; a mark result of 0 means the bit was clear before, so each block is counted
    // once.
    auto take = [&](uint32_t b) {
        (void)e2fs_mark_bit(fs->block_map, b);
        (void)e2fs_mark_bit(ctx->reserved, b);
        if (b < sb_blocks_count(ctx->old_fs) && Test(ctx->old_fs->block_map, b) && !Test(meta, b) &&
            e2fs_mark_bit(ctx->move, b) == 0)
            ++ctx->needed;
    };
    take(gd->bg_block_bitmap);
    take(gd->bg_inode_bitmap);
    for (uint32_t i = 0; i < fs->inode_blocks_per_group; ++i) take(gd->bg_inode_table + i);
    if (tableMoves) ctx->needed += fs->inode_blocks_per_group;
    if (has_gdt_csum(fs)) e2fs_update_group_checksum(fs, g);
    return 0;
}

} // namespace

// Fits the duplicate's superblock fields, bitmaps and descriptors to the target. The count really
// used can be lower than the target, so the caller has to read it back from fs. Added groups get
// their tables here; kept groups that lose theirs are left to ResizeBlocksToMove.
e2fs_code adjust_fs_info(e2fs_volume* fs, e2fs_volume* old, e2fs_bitmap* reserved, uint32_t target) {
    const uint64_t first = sb_first_data_block(fs), bpg = sb_blocks_per_group(fs);
    const uint64_t ipg = sb_inodes_per_group(fs), itb = fs->inode_blocks_per_group;
    const uint64_t perBlock = fs->block_size / 32;
    if (!bpg || !ipg || !perBlock) return E2FS_CORRUPT_SUPERBLOCK;
    uint64_t count = target, groups = 0, descBlocks = 0;
    // Drops a last group that is too small and tries again. With 32768 blocks per group and first
    // block 0, a target of 65600 gives 3 groups, the last with 64 blocks; a 512-block table alone
    // does not fit there, so the count falls to 65536 and 2 groups.
    for (;;) {
        if (count <= first) return E2FS_TOO_SMALL;
        groups = (count - first - 1) / bpg + 1;
        descBlocks = (groups + perBlock - 1) / perBlock;
        const uint64_t lastSize = count - first - (groups - 1) * bpg;
        uint64_t need = itb + 2;
        if (e2fs_group_has_super(fs, uint32_t(groups - 1)))
            need += (has_meta_bg(fs) ? 1 : descBlocks + ReservedGdt(fs)) + 1;
        if (lastSize >= need + kMinLastGroupData) break;
        // The only group cannot be dropped; it may go without the spare data blocks but not
        // without room for its metadata.
        if (groups == 1) {
            if (lastSize < need) return E2FS_TOO_SMALL;
            break;
        }
        count = first + (groups - 1) * bpg;
    }
    if (groups * ipg > 0xFFFFFFFFull) {
        e2fs_report("adjust_fs_info", E2FS_TOO_MANY_INODES, "inodes (%llu) must be less than %u",
                    static_cast<unsigned long long>(groups * ipg), 0xFFFFFFFFu);
        return E2FS_TOO_MANY_INODES;
    }
    const uint32_t oldCount = sb_blocks_count(old), oldGroups = old->group_count;
    sb_put<uint32_t>(fs, EXT_SB_BLOCKS_COUNT_LO, uint32_t(count));
    sb_put<uint32_t>(fs, EXT_SB_INODES_COUNT, uint32_t(groups * ipg));
    // Adds the whole change in size; the metadata of added groups is taken off again in the loop
    // below. Signed, because the change is negative on a shrink.
    sb_put<uint32_t>(fs, EXT_SB_FREE_BLOCKS_LO,
                     uint32_t(int64_t(sb_get<uint32_t>(fs, EXT_SB_FREE_BLOCKS_LO)) + int64_t(count) - oldCount));
    const uint64_t oldReserved = sb_get<uint32_t>(old, EXT_SB_R_BLOCKS_COUNT_LO);
    // The reserved share is kept as a whole percentage, rounded down: 5000 of 100000 is 5, so
    // 200000 blocks reserve 10000, but 4999 of 100000 counts as 4.
    const uint64_t percent = oldCount ? oldReserved * 100 / oldCount : 0;
    sb_put<uint32_t>(fs, EXT_SB_R_BLOCKS_COUNT_LO, uint32_t(count * percent / 100));
    fs->group_count = uint32_t(groups);

    if (e2fs_code rc = e2fs_resize_bitmap(E2FS_MAGIC_INODE_BITMAP, uint32_t(groups * ipg), uint32_t(groups * ipg),
                                          fs->inode_map))
        return rc;
    // The bitmaps get room for a full last group: first block 1, 8192 per group and 3 groups give
    // 24576, even if the volume has only 20000 blocks. This end must fit a 32-bit block number
    // too.
    const uint64_t realEnd = first + groups * bpg - 1;
    if (realEnd > 0xFFFFFFFFull) return E2FS_INVALID_ARGUMENT;
    if (e2fs_code rc = e2fs_resize_bitmap(E2FS_MAGIC_BLOCK_BITMAP, uint32_t(count - 1), uint32_t(realEnd), fs->block_map))
        return rc;
    // The reserved map spans both volumes.
    if (reserved && reserved->end < count - 1)
        if (e2fs_code rc = e2fs_resize_bitmap(E2FS_MAGIC_BLOCK_BITMAP, uint32_t(count - 1), uint32_t(realEnd), reserved))
            return rc;

    if (descBlocks != fs->desc_blocks) {
        const uint64_t oldBytes = fs->desc_blocks * fs->block_size, newBytes = descBlocks * fs->block_size;
        if (e2fs_resize_mem(oldBytes, newBytes, &fs->group_desc)) return E2FS_NO_MEMORY;
        // The gained memory is cleared, since the last descriptor block can have entries past the
        // final group that the loop below does not fill.
        if (newBytes > oldBytes) std::memset(fs->group_desc + oldBytes, 0, newBytes - oldBytes);
        fs->desc_blocks = descBlocks;
    }
    if (sb_get<uint32_t>(fs, EXT_SB_FEATURE_COMPAT) & EXT_COMPAT_RESIZE_INODE) {
        // Blocks gained by the descriptors are taken from the reserve: 3 used and 253 reserved
        // become 5 and 251. Unless a limit applies, the area behind each superblock copy keeps its
        // size, and ResizeBlocksToMove has nothing to shift for it. The upper limit is the number
        // of 4-byte pointers in a block.
        int64_t r = int64_t(old->desc_blocks) + int64_t(ReservedGdt(old)) - int64_t(descBlocks);
        if (r < 0) r = 0;
        if (r > int64_t(fs->block_size / 4)) r = fs->block_size / 4;
        sb_put<uint16_t>(fs, EXT_SB_RESERVED_GDT, uint16_t(r));
    }

    if (groups < oldGroups) {
        // Tables of removed groups that lie inside the new volume are freed
        // there, but kept from the allocator: their inodes are still read.
        for (uint32_t g = uint32_t(groups); g < oldGroups; ++g) {
            const e2fs_group_desc* gd = group_desc(old, g);
            auto drop = [&](uint32_t b) {
                if (b && b < count) {
                    (void)e2fs_unmark_bit(fs->block_map, b);
                    (void)e2fs_mark_bit(reserved, b);
                }
            };
            drop(gd->bg_block_bitmap);
            drop(gd->bg_inode_bitmap);
            for (uint32_t i = 0; gd->bg_inode_table && i < itb; ++i) drop(gd->bg_inode_table + i);
        }
        return 0;
    }

    // The old last group grows (to a full group when groups are added).
    const uint32_t lastOld = oldGroups - 1;
    // Signed, since the same number of groups can also come with a shorter last one: going from
    // 20000 blocks to 15000 in it gives -5000.
    const int64_t oldLastSize = int64_t(e2fs_group_last_block(old, lastOld)) - e2fs_group_first_block(old, lastOld) + 1;
    const int64_t newLastSize = GroupSize(fs, lastOld);
    e2fs_group_desc* lastGd = group_desc(fs, lastOld);
    lastGd->bg_free_blocks_count = uint16_t(lastGd->bg_free_blocks_count + (newLastSize - oldLastSize));
    e2fs_update_group_checksum(fs, lastOld);

    const bool csum = has_gdt_csum(fs);
    for (uint32_t g = oldGroups; g < groups; ++g) {
        e2fs_group_desc* gd = group_desc(fs, g);
        std::memset(gd, 0, sizeof *gd);
        if (csum) {
            gd->bg_flags = uint16_t(EXT_BG_INODE_UNINIT | kInodeZeroed | (g + 1 < groups ? EXT_BG_BLOCK_UNINIT : 0));
            gd->bg_itable_unused = uint16_t(ipg);
        }
        // Marked before the tables are placed, or they could land on the superblock copy and
        // descriptors.
        MarkSuperAndDescs(fs, g, fs->block_map);
        const uint32_t size = GroupSize(fs, g);
        const uint32_t left = e2fs_group_layout(fs, g, nullptr, nullptr, nullptr, nullptr);
        const uint32_t metaBlocks = size - left - 2 - uint32_t(itb);
        gd->bg_free_blocks_count = uint16_t(left);
        gd->bg_free_inodes_count = uint16_t(ipg);
        sb_put<uint32_t>(fs, EXT_SB_FREE_BLOCKS_LO, sb_get<uint32_t>(fs, EXT_SB_FREE_BLOCKS_LO) - metaBlocks - 2 - uint32_t(itb));
        sb_put<uint32_t>(fs, EXT_SB_FREE_INODES, uint32_t(sb_get<uint32_t>(fs, EXT_SB_FREE_INODES) + ipg));
        if (e2fs_code rc = e2fs_place_group_tables(fs, g, fs->block_map)) return rc;
        // Comes last because the checksum covers the fields set above.
        e2fs_update_group_checksum(fs, g);
    }
    return 0;
}

// Gives flagged groups true bits in the block map, whatever it held for them. Without group
// checksums the flag has no meaning and nothing is changed.
void ResizeSyncUninitBitmaps(e2fs_volume* v) {
    if (!has_gdt_csum(v) || !v->block_map) return;
    bool any = false;
    for (uint32_t g = 0; g < v->group_count; ++g) {
        if (!(group_desc(v, g)->bg_flags & EXT_BG_BLOCK_UNINIT)) continue;
        any = true;
        const uint32_t first = e2fs_group_first_block(v, g);
        // All flagged groups are cleared before any table is marked. In a single pass, clearing a
        // later group would wipe the marks of an earlier group's table that lies in it.
        e2fs_unmark_bit_range(v->block_map, first, GroupSize(v, g));
        MarkSuperAndDescs(v, g, v->block_map);
    }
    if (!any) return;
    // Tables (of any group, with flexible groups) inside such a group stay used.
    for (uint32_t g = 0; g < v->group_count; ++g) {
        const e2fs_group_desc* gd = group_desc(v, g);
        auto keep = [&](uint32_t b) {
            if (!b || b >= sb_blocks_count(v)) return;
            uint32_t owner = 0;
            e2fs_group_of_block(v, b, &owner, nullptr);
            if (owner < v->group_count && (group_desc(v, owner)->bg_flags & EXT_BG_BLOCK_UNINIT))
                (void)e2fs_mark_bit(v->block_map, b);
        };
        keep(gd->bg_block_bitmap);
        keep(gd->bg_inode_bitmap);
        for (uint32_t i = 0; gd->bg_inode_table && i < v->inode_blocks_per_group; ++i) keep(gd->bg_inode_table + i);
    }
}

void ResizeMarkTableBlocks(e2fs_volume* v, e2fs_bitmap* bitmap) {
    for (uint32_t g = 0; g < v->group_count; ++g) {
        MarkSuperAndDescs(v, g, bitmap);
        MarkTables(v, g, bitmap);
    }
}

// Claims a block for the superblock copy or descriptors of the new layout. If one of the group's
// own tables is there, its place is set to 0 and ResizeBlocksToMove places it again; ordinary data
// is marked to move instead.
void ResizeMarkGroupBlock(ResizeContext* ctx, e2fs_bitmap* meta, uint32_t group, uint32_t block) {
    e2fs_volume* fs = ctx->new_fs;
    (void)e2fs_mark_bit(ctx->reserved, block);
    (void)e2fs_mark_bit(fs->block_map, block);
    e2fs_group_desc* gd = group_desc(fs, group);
    bool cleared = false;
    if (block == gd->bg_block_bitmap) {
        gd->bg_block_bitmap = 0;
        cleared = true;
    } else if (block == gd->bg_inode_bitmap) {
        gd->bg_inode_bitmap = 0;
        cleared = true;
    } else if (gd->bg_inode_table && block >= gd->bg_inode_table &&
               block < uint64_t(gd->bg_inode_table) + fs->inode_blocks_per_group) {
        gd->bg_inode_table = 0;
        cleared = true;
    }
    if (cleared) {
        ++ctx->needed;
        return;
    }
    if (has_gdt_csum(fs) && (gd->bg_flags & EXT_BG_BLOCK_UNINIT)) return;
    if (block < sb_blocks_count(ctx->old_fs) && Test(ctx->old_fs->block_map, block) && !Test(meta, block) &&
        e2fs_mark_bit(ctx->move, block) == 0)
        ++ctx->needed;
}

// Fills move with the data blocks that must leave and reserved with the places the allocator must
// avoid, then places lost tables. The order counts: new places can be chosen only once the claims
// of the new layout are known.
e2fs_code ResizeBlocksToMove(ResizeContext* ctx) {
    e2fs_volume* fs = ctx->old_fs;
    e2fs_volume* nfs = ctx->new_fs;
    const uint32_t oldCount = sb_blocks_count(fs), newCount = sb_blocks_count(nfs);
    // Both maps have to cover the old and the new block range, so the larger volume sets their
    // size.
    e2fs_volume* larger = oldCount >= newCount ? fs : nfs;
    e2fs_bitmap* meta = nullptr;
    if (e2fs_code rc = e2fs_allocate_block_bitmap(larger, "blocks to be moved", &ctx->move)) return rc;
    if (e2fs_code rc = e2fs_allocate_block_bitmap(larger, "meta-data blocks", &meta)) return rc;
    ResizeMarkTableBlocks(fs, meta);

    const bool csum = has_gdt_csum(nfs);
    for (uint32_t b = newCount; b < oldCount; ++b) {
        uint32_t g = 0;
        e2fs_group_of_block(fs, b, &g, nullptr);
        if (csum && g < fs->group_count && (group_desc(fs, g)->bg_flags & EXT_BG_BLOCK_UNINIT)) {
            // Nothing of such a group is data; keep it from the allocator.
            const uint32_t end = e2fs_group_last_block(fs, g);
            for (uint32_t x = b; x <= end && x < oldCount; ++x) (void)e2fs_mark_bit(ctx->reserved, x);
            b = end;
            continue;
        }
        // Metadata past the new end is not data to move: tables of kept groups are placed again
        // below, and those of removed groups are dropped with them.
        if (Test(fs->block_map, b) && !Test(meta, b)) {
            (void)e2fs_mark_bit(ctx->move, b);
            ++ctx->needed;
        }
        (void)e2fs_mark_bit(ctx->reserved, b);
    }

    const uint64_t oldArea = DescArea(fs), newArea = DescArea(nfs);
    const uint32_t common = fs->group_count < nfs->group_count ? fs->group_count : nfs->group_count;
    if (newArea < oldArea) {
        for (uint32_t g = 0; g < common; ++g) {
            if (!e2fs_group_has_super(nfs, g)) continue;
            const uint64_t start = e2fs_group_first_block(nfs, g) + 1;
            // A smaller descriptor area gives blocks back: from 260 to 256, the last four behind
            // each superblock copy become free.
            for (uint64_t b = start + newArea; b < start + oldArea && b < newCount; ++b) {
                (void)e2fs_unmark_bit(nfs->block_map, uint32_t(b));
                --ctx->needed;
            }
        }
    } else if (newArea > oldArea) {
        const uint32_t perBlock = nfs->block_size / 32;
        const uint32_t firstMeta = sb_get<uint32_t>(nfs, EXT_SB_FIRST_META_BG);
        for (uint32_t g = 0; g < common; ++g) {
            const uint32_t start = e2fs_group_first_block(nfs, g);
            const bool hasSuper = e2fs_group_has_super(nfs, g);
            if (hasSuper) ResizeMarkGroupBlock(ctx, meta, g, start);
            if (has_meta_bg(nfs) && g / perBlock >= firstMeta) {
                // A meta group keeps its descriptor block in its first, second and last group:
                // with 128 descriptors per block, these are groups 256, 257 and 383 for meta group
                // 2. The block sits behind the superblock copy if there is one.
                const uint32_t r = g % perBlock;
                if (r == 0 || r == 1 || r == perBlock - 1) ResizeMarkGroupBlock(ctx, meta, g, start + (hasSuper ? 1 : 0));
            } else if (hasSuper) {
                for (uint64_t i = 1; i <= newArea && start + i < newCount; ++i)
                    ResizeMarkGroupBlock(ctx, meta, g, uint32_t(start + i));
            }
        }
    }

    // Kept groups whose tables were claimed or lie past the new end get new ones.
    e2fs_code rc = 0;
    for (uint32_t g = 0; g < common && !rc; ++g) {
        e2fs_group_desc* gd = group_desc(nfs, g);
        if (gd->bg_block_bitmap >= newCount) gd->bg_block_bitmap = 0;
        if (gd->bg_inode_bitmap >= newCount) gd->bg_inode_bitmap = 0;
        // The table must fit as a whole: 512 blocks from 65100 run up to 65612, past a volume of
        // 65536, so it is placed again.
        if (uint64_t(gd->bg_inode_table) + nfs->inode_blocks_per_group > newCount) gd->bg_inode_table = 0;
        if (gd->bg_block_bitmap && gd->bg_inode_bitmap && gd->bg_inode_table) continue;
        rc = PlaceTables(ctx, meta, g);
    }
    e2fs_free_bitmap(meta);
    return rc;
}

} // namespace VORN::E2fs
