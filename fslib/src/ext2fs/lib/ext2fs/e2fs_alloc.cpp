// Block and inode searches and their accounting.
#include <algorithm>
#include <cstring>
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_group_desc.h"

namespace VORN::E2fs {

using namespace ExtFS2;

// Fills in the real bits of a group whose block bitmap is flagged as not initialized: its metadata
// blocks become used and the rest free. The flag is then dropped, so a second call for the group
// does nothing.
void e2fs_expand_block_uninit(e2fs_volume* v, e2fs_bitmap* bitmap, uint32_t group) {
    if (!has_gdt_csum(v) || group >= v->group_count) return;
    e2fs_group_desc* gd = group_desc(v, group);
    if (!(gd->bg_flags & EXT_BG_BLOCK_UNINIT)) return;
    uint32_t superAt = 0, oldAt = 0, metaAt = 0;
    e2fs_group_layout(v, group, &superAt, &oldAt, &metaAt, nullptr);
    // Length of the descriptor area at oldAt: with meta block groups only the part before the
    // first of them, otherwise the descriptor blocks plus those reserved for growth.
    const uint64_t oldBlocks =
        has_meta_bg(v) ? sb_get<uint32_t>(v, EXT_SB_FIRST_META_BG) : v->desc_blocks + sb_get<uint16_t>(v, EXT_SB_RESERVED_GDT);
    const uint64_t first = e2fs_group_first_block(v, group);
    const uint64_t table = gd->bg_inode_table;
    for (uint64_t b = first; b < first + sb_blocks_per_group(v); ++b) {
        const bool meta = (superAt && b == superAt) || (oldAt && b >= oldAt && b < oldAt + oldBlocks) ||
                          (metaAt && b == metaAt) || b == gd->bg_block_bitmap || b == gd->bg_inode_bitmap ||
                          (table && b >= table && b < table + v->inode_blocks_per_group);
        // The last group may be shorter than the full count, so the walk stops where the bitmap
        // ends.
        if (b > bitmap->end) break;
        if (meta) e2fs_mark_bit(bitmap, uint32_t(b));
        else e2fs_unmark_bit(bitmap, uint32_t(b));
    }
    gd->bg_flags &= uint16_t(~EXT_BG_BLOCK_UNINIT);
    // The checksum covers the flags, so it follows the change.
    e2fs_update_group_checksum(v, group);
}

// Finds a free block but does not mark it: until the caller accounts for it with
// ext2fs_block_alloc_stats, a second search with the same goal can return the same block.
e2fs_code e2fs_new_block(e2fs_volume* v, uint32_t goal, e2fs_bitmap* bitmap, uint32_t* out) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (!bitmap) {
        if (!v->block_map) (void)e2fs_read_bitmaps(v);
        bitmap = v->block_map;
        if (!bitmap) return E2FS_NO_BLOCK_BITMAP;
    }
    const uint32_t blocks = sb_blocks_count(v), first = sb_first_data_block(v);
    if (goal == 0 || goal >= blocks) goal = first ? first : v->last_alloc_block;
    // Catches a remembered last_alloc_block that is itself out of range.
    if (goal < first || goal >= blocks) goal = first;
    const uint32_t bpg = sb_blocks_per_group(v);
    // The goal can lie in the middle of a group, which the test at group starts inside the loop
    // would miss.
    e2fs_expand_block_uninit(v, bitmap, (goal - first) / bpg);
    uint32_t b = goal;
    do {
        if ((b - first) % bpg == 0) e2fs_expand_block_uninit(v, bitmap, (b - first) / bpg);
        if (b >= bitmap->start && b <= bitmap->end && !e2fs_raw_test_bit(bitmap->bitmap, b - bitmap->start)) {
            v->last_alloc_block = b;
            *out = b;
            return 0;
        }
        // Wraps at the end of the volume: with 1000 blocks and first 1, block 999 is followed by
        // 1. Meeting the goal again means all were tried.
        b = b + 1 >= blocks ? first : b + 1;
    } while (b != goal);
    return E2FS_BLOCK_ALLOC_FAIL;
}

e2fs_code e2fs_new_inode(e2fs_volume* v, uint32_t parent, uint32_t, e2fs_bitmap* bitmap, uint32_t* out) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (!bitmap) {
        if (!v->inode_map) (void)e2fs_read_bitmaps(v);
        bitmap = v->inode_map;
        if (!bitmap) return E2FS_NO_INODE_BITMAP;
    }
    const uint32_t ipg = sb_inodes_per_group(v), count = sb_inodes_count(v), firstIno = sb_first_ino(v);
    // Starts at the first inode of the parent's group, to keep a file near its directory: parent
    // 20 with 8 inodes per group gives 19 / 8 * 8 + 1 = 17.
    uint32_t start = parent ? (parent - 1) / ipg * ipg + 1 : 1;
    if (start < firstIno) start = firstIno;
    if (start > count || start == 0) return E2FS_INODE_ALLOC_FAIL;
    uint32_t i = start;
    do {
        if ((i - 1) % ipg == 0 && has_gdt_csum(v)) {
            const uint32_t g = (i - 1) / ipg;
            e2fs_group_desc* gd = group_desc(v, g);
            if (g < v->group_count && (gd->bg_flags & EXT_BG_INODE_UNINIT)) {
                // An uninitialized inode bitmap stands for a group with all inodes free, so its
                // bits are cleared before they are tested.
                for (uint32_t n = i; n < i + ipg && n <= bitmap->end; ++n) e2fs_unmark_bit(bitmap, n);
                gd->bg_flags &= uint16_t(~EXT_BG_INODE_UNINIT);
                // The block side is initialized along with the inode side, because the checker
                // reports a group that has only the block flag left.
                if (v->block_map) e2fs_expand_block_uninit(v, v->block_map, g);
                e2fs_update_group_checksum(v, g);
            }
        }
        if (i >= bitmap->start && i <= bitmap->end && !e2fs_raw_test_bit(bitmap->bitmap, i - bitmap->start)) {
            *out = i;
            return 0;
        }
        i = i + 1 > count ? firstIno : i + 1;
    } while (i != start);
    return E2FS_INODE_ALLOC_FAIL;
}

// Looks for count free blocks in a row and, like e2fs_new_block, marks nothing. It does not load a
// missing bitmap or expand uninitialized groups, so the caller must have the bitmap ready.
e2fs_code e2fs_get_free_blocks(e2fs_volume* v, uint32_t start, uint32_t finish, uint32_t count, e2fs_bitmap* bitmap,
                               uint32_t* out) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (!bitmap) bitmap = v->block_map;
    if (!bitmap) return E2FS_NO_BLOCK_BITMAP;
    if (bitmap->magic != E2FS_MAGIC_BLOCK_BITMAP) return E2FS_MAGIC_BLOCK_BITMAP;
    const uint32_t first = sb_first_data_block(v), blocks = sb_blocks_count(v);
    if (!count) count = 1;
    const uint64_t span = uint64_t(blocks) - first;
    if (count > span) return E2FS_BLOCK_ALLOC_FAIL;
    uint32_t b = start ? start : first;
    if (b < first || b >= blocks) b = first;
    // Without a finish the search goes once round, back to where it began.
    if (!finish) finish = b;
    // Each candidate once at most: back at the finish, or round the volume, ends it.
    for (uint64_t tried = 0; tried < span; ++tried) {
        // A run may not cross the end of the volume: with 1000 blocks and a count of 8, 992 still
        // fits, while 993 sends the search back to first.
        if (uint64_t(b) + count > blocks) b = first;
        if (b >= bitmap->start && uint64_t(b) + count - 1 <= bitmap->end && e2fs_bitmap_range_clear(bitmap, b, count)) {
            *out = b;
            return 0;
        }
        if (++b >= blocks) b = first;
        if (b == finish) break;
    }
    return E2FS_BLOCK_ALLOC_FAIL;
}

e2fs_code e2fs_alloc_block(e2fs_volume* v, uint32_t goal, uint8_t* buffer, uint32_t* out) {
    uint8_t* block = buffer;
    if (!block && e2fs_alloc(v->block_size, &block)) return E2FS_NO_MEMORY;
    // A buffer passed in is wiped too; it holds zeros afterwards, just like the new block.
    std::memset(block, 0, v->block_size);
    uint32_t found = 0;
    e2fs_code rc = 0;
    // A hook replaces the search altogether, and the bitmaps are then not loaded here.
    if (v->alloc_block_hook) {
        uint64_t wide = 0;
        rc = v->alloc_block_hook(v, goal, &wide);
        found = uint32_t(wide);
    } else {
        if (!v->block_map) rc = e2fs_read_bitmaps(v);
        if (!rc) rc = e2fs_new_block(v, goal, nullptr, &found);
    }
    // Written before it is accounted for: when the write fails, the bitmap and counts stay
    // unchanged and *out is not set.
    if (!rc) rc = io_write(v->channel, found, 1, block);
    if (!rc) {
        ext2fs_block_alloc_stats(v, found, +1);
        *out = found;
    }
    if (block != buffer) e2fs_free_mem(&block);
    return rc;
}

// Takes +1 for a block going into use and -1 for one given back. It does not look at the old bit,
// so a second call for the same change would shift the counts again; release_orphan_block tests
// the bit first for that reason.
void ext2fs_block_alloc_stats(e2fs_volume* v, uint32_t block, int count) {
    if (block >= sb_blocks_count(v) || block < sb_first_data_block(v) || !v->block_map) {
        e2fs_report("ext2fs_block_alloc_stats", 0, "Illegal block number: %lu", (unsigned long)block);
        return;
    }
    if (count > 0) e2fs_mark_bit(v->block_map, block);
    else e2fs_unmark_bit(v->block_map, block);
    uint32_t group = 0;
    e2fs_group_of_block(v, block, &group, nullptr);
    e2fs_group_desc* gd = group_desc(v, group);
    // Subtracting a negative count adds: 100 free blocks with -1 become 101.
    gd->bg_free_blocks_count = uint16_t(gd->bg_free_blocks_count - count);
    gd->bg_flags &= uint16_t(~EXT_BG_BLOCK_UNINIT);
    e2fs_update_group_checksum(v, group);
    sb_put<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO, uint32_t(sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO) - count));
    v->flags |= E2FS_VOL_CHANGED | E2FS_VOL_SUPER_DIRTY | E2FS_VOL_BMAP_DIRTY;
    if (v->alloc_stats_hook) v->alloc_stats_hook(v, block, count);
}

void e2fs_block_run_alloc_stats(e2fs_volume* v, uint32_t first, int64_t count) {
    const uint64_t n = count < 0 ? uint64_t(-count) : uint64_t(count);
    // The whole run is refused if any part lies outside the volume, before a single bit has
    // changed.
    if (n == 0 || uint64_t(first) + n > sb_blocks_count(v) || first < sb_first_data_block(v) || !v->block_map) {
        e2fs_report("ext2fs_block_alloc_stats", 0, "Illegal block number: %lu", (unsigned long)first);
        return;
    }
    uint64_t b = first, left = n;
    while (left) {
        uint32_t group = 0, offset = 0;
        e2fs_group_of_block(v, uint32_t(b), &group, &offset);
        // Cut at group borders so that each group gets its own share: 5 blocks from offset 8190 of
        // 8192 are split into 2 and 3.
        const uint64_t piece = std::min<uint64_t>(left, sb_blocks_per_group(v) - offset);
        if (count > 0) e2fs_mark_bit_range(v->block_map, uint32_t(b), uint32_t(piece));
        else e2fs_unmark_bit_range(v->block_map, uint32_t(b), uint32_t(piece));
        e2fs_group_desc* gd = group_desc(v, group);
        gd->bg_free_blocks_count = uint16_t(count > 0 ? gd->bg_free_blocks_count - piece : gd->bg_free_blocks_count + piece);
        gd->bg_flags &= uint16_t(~EXT_BG_BLOCK_UNINIT);
        e2fs_update_group_checksum(v, group);
        b += piece;
        left -= piece;
    }
    sb_put<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO, uint32_t(sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO) - count));
    v->flags |= E2FS_VOL_CHANGED | E2FS_VOL_SUPER_DIRTY | E2FS_VOL_BMAP_DIRTY;
    // Called once for the whole run, with the signed length, after all the groups are updated.
    if (v->alloc_stats_hook) v->alloc_stats_hook(v, first, count);
}

void ext2fs_inode_alloc_stats2(e2fs_volume* v, uint32_t inode, int count, bool directory) {
    if (!v->inode_map) (void)e2fs_read_bitmaps(v);
    if (inode == 0 || inode > sb_inodes_count(v) || !v->inode_map) {
        e2fs_report("ext2fs_inode_alloc_stats2", 0, "Illegal inode number: %lu", (unsigned long)inode);
        return;
    }
    if (count > 0) e2fs_mark_bit(v->inode_map, inode);
    else e2fs_unmark_bit(v->inode_map, inode);
    const uint32_t ipg = sb_inodes_per_group(v);
    // Inode numbers start at 1, so the last inode of a group still falls into that group.
    const uint32_t group = (inode - 1) / ipg;
    e2fs_group_desc* gd = group_desc(v, group);
    gd->bg_free_inodes_count = uint16_t(gd->bg_free_inodes_count - count);
    if (directory) gd->bg_used_dirs_count = uint16_t(gd->bg_used_dirs_count + count);
    gd->bg_flags &= uint16_t(~EXT_BG_INODE_UNINIT);
    if (has_gdt_csum(v)) {
        const uint64_t end = uint64_t(group + 1) * ipg;
        // The unused tail must not cover an inode that was touched. With 8192 inodes in group 0
        // and 8000 unused, the tail starts at 193; inode 200 shrinks it to 7992. Inodes before the
        // tail change nothing.
        if (inode >= end - gd->bg_itable_unused + 1) gd->bg_itable_unused = uint16_t(end - inode);
        e2fs_update_group_checksum(v, group);
    }
    sb_put<uint32_t>(v, EXT_SB_FREE_INODES, uint32_t(sb_get<uint32_t>(v, EXT_SB_FREE_INODES) - count));
    v->flags |= E2FS_VOL_CHANGED | E2FS_VOL_SUPER_DIRTY | E2FS_VOL_IMAP_DIRTY;
}

// For inodes that are not directories, since the count of used directories is left alone.
void ext2fs_inode_alloc_stats(e2fs_volume* v, uint32_t inode, int count) {
    ext2fs_inode_alloc_stats2(v, inode, count, false);
}

// The former hook is handed back so that a caller can put it back later; a null hook returns
// e2fs_alloc_block to its own search.
void e2fs_set_alloc_block_hook(e2fs_volume* v, e2fs_alloc_block_hook hook, e2fs_alloc_block_hook* old) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return;
    if (old) *old = v->alloc_block_hook;
    v->alloc_block_hook = hook;
}

// This hook hears of single blocks and of runs, but not of inode changes.
void e2fs_set_alloc_stats_hook(e2fs_volume* v, e2fs_alloc_stats_hook hook, e2fs_alloc_stats_hook* old) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return;
    if (old) *old = v->alloc_stats_hook;
    v->alloc_stats_hook = hook;
}

} // namespace VORN::E2fs
