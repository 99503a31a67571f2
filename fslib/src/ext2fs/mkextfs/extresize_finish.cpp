// The resizer's last steps: inode tables moved to their new places (the old
// layout written after each, a failed write put back), the free counts
// recomputed, the resize inode rebuilt and the journal backup refreshed.
#include <cstring>
#include "extresize_steps.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_reserved_inodes.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

constexpr uint32_t kResizeIno = 7;
// Index of the double-indirect pointer in an inode's block array.
constexpr uint32_t kDindWord = 13;
// Word of the journal backup that takes the low half of the journal's size; word 15 takes the high
// half.
constexpr uint32_t kSbJnlSizeWord = 16;

// Blocks of the group's own metadata that lie inside the group.
uint32_t OwnMetadata(const e2fs_volume* v, uint32_t g) {
    const uint32_t first = e2fs_group_first_block(v, g), last = e2fs_group_last_block(v, g);
    const uint32_t size = last - first + 1;
    const uint32_t left = e2fs_group_layout(v, g, nullptr, nullptr, nullptr, nullptr);
    const uint64_t itb = v->inode_blocks_per_group;
    // The layout call gives the blocks left after all metadata, so the rest, less two bitmaps and
    // the table, is superblock plus descriptors: size 8192, left 7900 and a table of 256 give 34.
    // The test keeps the unsigned result from wrapping.
    const uint64_t superAndDescs = uint64_t(size) > left + 2 + itb ? size - left - 2 - itb : 0;
    uint64_t n = superAndDescs;
    const e2fs_group_desc* gd = group_desc(v, g);
    auto inside = [&](uint64_t b) { return b >= first && b <= last; };
    // Bitmaps and table may lie in another group, so each block is counted only when it is inside
    // this one.
    if (inside(gd->bg_block_bitmap)) ++n;
    if (inside(gd->bg_inode_bitmap)) ++n;
    for (uint64_t i = 0; i < itb; ++i)
        if (inside(uint64_t(gd->bg_inode_table) + i)) ++n;
    return n > size ? size : uint32_t(n);
}

bool AllZero(const uint8_t* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Copies one inode table; a failed write is undone at the old place.
e2fs_code MoveTable(ResizeContext* ctx, uint32_t from, uint32_t to) {
    e2fs_volume* fs = ctx->old_fs;
    const uint32_t itb = fs->inode_blocks_per_group, bs = fs->block_size;
    // The caller must have allocated table_buffer for a whole table. Reading all of it first lets
    // the two places overlap.
    uint8_t* buf = ctx->table_buffer;
    if (e2fs_code rc = io_read(fs->channel, from, itb, buf)) return rc;
    // Blocks of zeros at the table's end.
    uint32_t zeros = 0;
    while (zeros < itb && AllZero(buf + uint64_t(itb - 1 - zeros) * bs, bs)) ++zeros;
    e2fs_code rc = 0;
    const uint32_t distance = to > from ? to - from : 0;
    ctx->past_return = true;
    // Short forward move: with 10 blocks at 100, the last 6 of them zero, and a target of 103, the
    // 4 used blocks go to 103-106 and three zero blocks to 110-112; 107-109 are zero already.
    if (distance && distance < zeros) {
        // The blocks between fall on the old table's zero tail, which holds zeros already.
        if (itb > zeros) rc = io_write(fs->channel, to, itb - zeros, buf);
        if (!rc) rc = io_write(fs->channel, uint64_t(from) + itb, distance, buf + uint64_t(itb - distance) * bs);
    } else {
        rc = io_write(fs->channel, to, itb, buf);
    }
    // The target may overlap the old place, so a partial write can have damaged it; the buffer
    // still holds the whole table. The first error is the one returned.
    if (rc) (void)io_write(fs->channel, from, itb, buf);
    return rc;
}

} // namespace

e2fs_code ResizeMoveTables(ResizeContext* ctx) {
    e2fs_volume* fs = ctx->old_fs;
    e2fs_volume* nfs = ctx->new_fs;
    const uint32_t common = fs->group_count < nfs->group_count ? fs->group_count : nfs->group_count;
    uint64_t count = 0;
    for (uint32_t g = 0; g < common; ++g)
        if (group_desc(fs, g)->bg_inode_table != group_desc(nfs, g)->bg_inode_table) ++count;
    if (count) {
        if (e2fs_code rc = ResizeReport(ctx, kResizePhaseMoveTables, 0, count)) return rc;
        const uint64_t tableBytes = uint64_t(fs->inode_blocks_per_group) * fs->block_size;
        if (!ctx->table_buffer && e2fs_alloc(tableBytes, &ctx->table_buffer)) return E2FS_NO_MEMORY;
        fs->flags |= E2FS_VOL_PRIMARY_ONLY;
        uint64_t moved = 0;
        for (uint32_t g = 0; g < common; ++g) {
            e2fs_group_desc* before = group_desc(fs, g);
            const uint32_t from = before->bg_inode_table, to = group_desc(nfs, g)->bg_inode_table;
            if (from == to) continue;
            if (e2fs_code rc = MoveTable(ctx, from, to)) return rc;
            // The old place becomes free in the new map. It can overlap a new table, whose bits
            // are then lost here; ResizeMarkTableBlocks sets them again after the loop.
            for (uint32_t i = 0; i < fs->inode_blocks_per_group; ++i)
                if (uint64_t(from) + i < sb_blocks_count(nfs)) (void)e2fs_unmark_bit(nfs->block_map, from + i);
            // The old descriptor follows its table and is flushed before the next one moves, so a
            // stop between two tables leaves descriptors that match the tables.
            before->bg_inode_table = to;
            e2fs_update_group_checksum(fs, g);
            e2fs_set_super_dirty(fs);
            if (e2fs_code rc = e2fs_flush(fs, false)) return rc;
            if (e2fs_code rc = ResizeReport(ctx, kResizePhaseMoveTables, ++moved, count)) return rc;
        }
        // Inode-table blocks the cache holds may now belong to another table.
        fs->icache->buffered_block = 0xFFFFFFFFu;
    }
    ResizeMarkTableBlocks(nfs, nfs->block_map);
    return e2fs_flush(nfs, false);
}

void ResizeRecount(e2fs_volume* v) {
    const bool csum = has_gdt_csum(v);
    uint64_t freeBlocks = 0, freeInodes = 0;
    const uint32_t ipg = sb_inodes_per_group(v);
    for (uint32_t g = 0; g < v->group_count; ++g) {
        e2fs_group_desc* gd = group_desc(v, g);
        const uint32_t first = e2fs_group_first_block(v, g), last = e2fs_group_last_block(v, g);
        uint32_t freeHere = 0;
        if (csum && (gd->bg_flags & EXT_BG_BLOCK_UNINIT)) {
            // An uninitialised group's count comes from its layout, not from the bitmap.
            freeHere = last - first + 1 - OwnMetadata(v, g);
        } else {
            // The counter has 64 bits, since a last block of 0xFFFFFFFF would wrap a 32-bit one
            // and never end the loop.
            for (uint64_t b = first; b <= last; ++b)
                if (e2fs_test_bit(v->block_map, uint32_t(b)) <= 0) ++freeHere;
        }
        uint32_t inodesHere = 0;
        if (csum && (gd->bg_flags & EXT_BG_INODE_UNINIT)) {
            inodesHere = ipg;
        } else {
            // Inode numbers start at 1: with 2048 per group, group 2 begins at 4097.
            const uint64_t base = uint64_t(g) * ipg + 1;
            for (uint64_t i = 0; i < ipg; ++i)
                if (e2fs_test_bit(v->inode_map, uint32_t(base + i)) <= 0) ++inodesHere;
        }
        gd->bg_free_blocks_count = uint16_t(freeHere);
        gd->bg_free_inodes_count = uint16_t(inodesHere);
        e2fs_update_group_checksum(v, g);
        freeBlocks += freeHere;
        freeInodes += inodesHere;
    }
    sb_put<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO, uint32_t(freeBlocks));
    sb_put<uint32_t>(v, EXT_SB_FREE_INODES, uint32_t(freeInodes));
    v->flags |= E2FS_VOL_CHANGED | E2FS_VOL_SUPER_DIRTY | E2FS_VOL_BMAP_DIRTY | E2FS_VOL_IMAP_DIRTY;
}

// Sets the resize inode back to one block, its double-indirect one, clears that block on disk and
// then has the inode built again for the new geometry.
e2fs_code ResizeFixResizeInode(e2fs_volume* v) {
    e2fs_icache_entry* e = v->icache->handler(kResizeIno);
    if (!e) return E2FS_NAME_NOT_FOUND;
    e2fs_code rc = e2fs_set_inode_block_count(v, e->inode, 1);
    if (!rc) rc = ResizeWriteInode(v, kResizeIno);
    // Read before the release, since the entry belongs to the cache.
    const uint32_t dind = ExtGet<uint32_t>(e->inode, EXT_I_BLOCK + kDindWord * 4);
    const e2fs_code released = v->icache->release(kResizeIno);
    if (!rc) rc = released;
    if (rc) return rc;
    // Without this check the zeros below would be written to block 0.
    if (!dind) {
        e2fs_report("fix_resize_inode", E2FS_BAD_DIND_BLOCK, "BUG: resize inode corrupt!\n");
        return E2FS_BAD_DIND_BLOCK;
    }
    uint8_t* zero = nullptr;
    if (e2fs_alloc(v->block_size, &zero)) return E2FS_NO_MEMORY;
    std::memset(zero, 0, v->block_size);
    rc = io_write(v->channel, dind, 1, zero);
    e2fs_free_mem(&zero);
    if (rc) return rc;
    return e2fs_build_resize_inode(v);
}

// Copies the journal inode's block array and size into the superblock. It runs after the blocks
// have moved, since the earlier copy may name old places. Only a journal held by an inode of this
// volume is copied.
void ResizeBackupJournal(e2fs_volume* v) {
    if (!(sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) & EXT_COMPAT_HAS_JOURNAL)) return;
    const uint32_t ino = sb_get<uint32_t>(v, EXT_SB_JOURNAL_INUM);
    if (!ino || sb_get<uint32_t>(v, EXT_SB_JOURNAL_DEV)) return;
    e2fs_icache_entry* e = v->icache->handler(ino);
    if (!e) return;
    std::memcpy(v->super + EXT_SB_JNL_BLOCKS, e->inode + EXT_I_BLOCK, 15 * 4);
    sb_put<uint32_t>(v, EXT_SB_JNL_BLOCKS + 15 * 4, ExtGet<uint32_t>(e->inode, EXT_I_SIZE_HIGH));
    sb_put<uint32_t>(v, EXT_SB_JNL_BLOCKS + kSbJnlSizeWord * 4, ExtGet<uint32_t>(e->inode, EXT_I_SIZE_LO));
    sb_put<uint8_t>(v, EXT_SB_JNL_BACKUP_TYPE, 1);
    (void)v->icache->release(ino);
    e2fs_set_super_dirty(v);
}

} // namespace VORN::E2fs
