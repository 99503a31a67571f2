// The resizer's block mover: the allocator that hands out blocks free in the
// new layout (first those the old one does not use either), and phase 2,
// which gives every marked block a new place and copies the data in runs.
#include <cstring>
#include "extresize_steps.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_block_list.h"
#include "fslib/e2fs_reloc_map.h"
#include "fslib/e2fs_reserved_inodes.h"

namespace VORN::E2fs {

namespace {

constexpr e2fs_code kNoSpace = 28;

// A missing bitmap and a failed lookup both count as a clear bit.
bool Test(const e2fs_bitmap* b, uint32_t n) { return b && e2fs_test_bit(b, n) > 0; }

} // namespace

// Returns 0 when nothing is left. Pass 1 skips blocks the old layout uses; when it reaches the
// end, pass 2 starts over and accepts them if the new layout has them free. The block is not
// marked here: next_block stays on it, so a caller that does not mark it gets the same one again.
uint32_t ResizeNextFreeBlock(ResizeContext* ctx) {
    const e2fs_volume* fs = ctx->new_fs;
    const uint32_t end = sb_blocks_count(fs), oldEnd = sb_blocks_count(ctx->old_fs);
    const uint32_t first = sb_first_data_block(fs);
    uint32_t b = ctx->next_block < first ? first : ctx->next_block;
    for (;;) {
        if (b >= end) {
            if (ctx->alloc_state == 2) return 0;
            ctx->alloc_state = 2;
            b = first;
            continue;
        }
        if (!Test(fs->block_map, b) && !Test(ctx->reserved, b) &&
            (ctx->alloc_state == 2 || b >= oldEnd || !Test(ctx->old_fs->block_map, b))) {
            ctx->next_block = b;
            return b;
        }
        ++b;
    }
}

// Marks the block in both maps, so that neither handle hands it out again. The free counts are
// left alone because ResizeRecount computes them afterwards.
e2fs_code ResizeAllocHook(e2fs_volume* v, uint64_t, uint64_t* out) {
    ResizeContext* ctx = static_cast<ResizeContext*>(v->context);
    const uint32_t b = ResizeNextFreeBlock(ctx);
    if (!b) return kNoSpace;
    (void)e2fs_mark_bit(ctx->old_fs->block_map, b);
    (void)e2fs_mark_bit(ctx->new_fs->block_map, b);
    *out = b;
    return 0;
}

e2fs_code ResizeMoveBlocks(ResizeContext* ctx) {
    e2fs_volume* fs = ctx->old_fs;
    e2fs_volume* nfs = ctx->new_fs;
    fs->alloc_block_hook = ResizeAllocHook;
    nfs->alloc_block_hook = ResizeAllocHook;
    e2fs_block_list* bad = nullptr;
    if (e2fs_code rc = e2fs_read_bb_list(fs, &bad)) {
        // A list may have been made before the read failed.
        e2fs_block_list_free(bad);
        return rc;
    }
    const uint64_t tableBytes = uint64_t(fs->inode_blocks_per_group) * fs->block_size;
    e2fs_code rc = 0;
    if (!ctx->table_buffer && e2fs_alloc(tableBytes, &ctx->table_buffer)) rc = E2FS_NO_MEMORY;
    if (!rc) rc = RelocMapCreate(&ctx->block_map, 50);
    ctx->next_block = sb_first_data_block(fs);
    ctx->alloc_state = 1;
    uint32_t droppedBad = 0;
    uint64_t total = 0;
    const uint32_t oldCount = sb_blocks_count(fs);
    // Plans first and copies later: this loop only fills block_map. Blocks marked to move are kept
    // in reserved or lie past the new end, so ResizeNextFreeBlock never picks one as a destination
    // and no source is overwritten before it is copied.
    for (uint32_t b = sb_first_data_block(fs); !rc && b < oldCount; ++b) {
        if (!Test(fs->block_map, b) || !Test(ctx->move, b)) continue;
        if (bad && e2fs_block_list_test(bad, b)) {
            // A bad block is not copied: it leaves the list (and the volume).
            (void)e2fs_block_list_remove(bad, b);
            ++droppedBad;
            continue;
        }
        const uint32_t to = ResizeNextFreeBlock(ctx);
        if (!to) {
            rc = kNoSpace;
            break;
        }
        (void)e2fs_mark_bit(nfs->block_map, to);
        rc = RelocMapAdd(ctx->block_map, b, to);
        ++total;
    }
    if (!rc && total) rc = ResizeReport(ctx, kResizePhaseMoveBlocks, 0, total);
    if (!rc && total) {
        // The buffer holds one inode table, which limits a single copy: a run of 20 blocks with 8
        // per table goes in steps of 8, 8 and 4. The minimum of 1 keeps the loop moving.
        const uint32_t chunk = fs->inode_blocks_per_group ? fs->inode_blocks_per_group : 1;
        uint32_t from = 0, to = 0, count = 0;
        uint64_t done = 0;
        RelocMapIterate(ctx->block_map, nullptr, nullptr, nullptr);
        while (!rc && RelocMapIterate(ctx->block_map, &from, &to, &count)) {
            for (uint32_t at = 0; !rc && at < count;) {
                const uint32_t n = count - at < chunk ? count - at : chunk;
                rc = io_read(fs->channel, uint64_t(from) + at, n, ctx->table_buffer);
                if (!rc) rc = io_write(fs->channel, uint64_t(to) + at, n, ctx->table_buffer);
                if (rc) break;
                ctx->past_return = true;
                at += n;
                done += n;
                rc = ResizeReport(ctx, kResizePhaseMoveBlocks, done, total);
            }
            // Each finished run is flushed before the next one begins.
            if (!rc) rc = fs->channel->manager->flush(fs->channel);
        }
    }
    // Only the new volume's bad-block inode is rewritten, and only when a block was dropped.
    if (!rc && droppedBad) rc = e2fs_update_bb_inode(nfs, bad);
    e2fs_block_list_free(bad);
    return rc;
}

} // namespace VORN::E2fs
