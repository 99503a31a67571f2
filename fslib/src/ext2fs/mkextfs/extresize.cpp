// ResizeExtfs: the order of the resize steps on the old handle and its
// duplicate, and what is released on success and on failure.
#include <cstring>
#include "extresize_steps.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_initialize.h"
#include "fslib/e2fs_reloc_map.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

constexpr uint16_t kStateError = 0x2;
constexpr e2fs_code kNoSpace = 28;

void SetErrorBit(e2fs_volume* v, bool on) {
    const uint16_t state = sb_get<uint16_t>(v, EXT_SB_STATE);
    sb_put<uint16_t>(v, EXT_SB_STATE, uint16_t(on ? state | kStateError : state & ~kStateError));
}

// Releases what the context owns itself. The two volume handles are not part of that, so
// ResizeExtfs has to settle them on its own. The bitmaps are null when a step failed before making
// them.
void FreeContext(ResizeContext* ctx) {
    if (ctx->reserved) e2fs_free_bitmap(ctx->reserved);
    if (ctx->move) e2fs_free_bitmap(ctx->move);
    RelocMapFree(ctx->block_map);
    RelocMapFree(ctx->inode_map);
    e2fs_free_mem(&ctx->table_buffer);
    e2fs_free_mem(&ctx);
}

// Phase 1: the inode tables of added groups written as zeros.
e2fs_code ZeroNewTables(ResizeContext* ctx) {
    e2fs_volume* fs = ctx->new_fs;
    const uint32_t from = ctx->old_fs->group_count, to = fs->group_count;
    if (to <= from) return 0;
    // One zeroed buffer as large as an inode table serves each added group. It stays in the
    // context, where ResizeMoveBlocks and ResizeMoveTables use it again at the same size.
    const uint64_t bytes = uint64_t(fs->inode_blocks_per_group) * fs->block_size;
    if (!ctx->table_buffer && e2fs_alloc(bytes, &ctx->table_buffer)) return E2FS_NO_MEMORY;
    std::memset(ctx->table_buffer, 0, bytes);
    const uint64_t added = to - from;
    if (const e2fs_code rc = ResizeReport(ctx, kResizePhaseExtendTable, 0, added)) return rc;
    for (uint32_t g = from; g < to; ++g) {
        const uint32_t table = group_desc(fs, g)->bg_inode_table;
        if (const e2fs_code rc = io_write(fs->channel, table, fs->inode_blocks_per_group, ctx->table_buffer)) return rc;
        (void)fs->channel->manager->flush(fs->channel);
        // Counts finished tables: going from 3 to 5 groups reports 1 of 2, then 2 of 2.
        if (const e2fs_code rc = ResizeReport(ctx, kResizePhaseExtendTable, g - from + 1, added)) return rc;
    }
    return fs->channel->manager->flush(fs->channel);
}

e2fs_code Run(ResizeContext* ctx, uint32_t* blocks) {
    e2fs_volume* fs = ctx->old_fs;
    e2fs_volume* nfs = ctx->new_fs;
    if (e2fs_code rc = e2fs_allocate_block_bitmap(nfs, "reserved blocks", &ctx->reserved)) return rc;
    if (e2fs_code rc = adjust_fs_info(nfs, fs, ctx->reserved, *blocks)) return rc;
    // The new layout must have room for each inode in use. With 4096 inodes, 1000 of them free,
    // 3096 are used, and a target with 2048 inodes is refused here before any inode table is
    // written.
    const uint64_t usedInodes = uint64_t(sb_inodes_count(fs)) - sb_get<uint32_t>(fs, EXT_SB_FREE_INODES);
    if (sb_inodes_count(nfs) < usedInodes) return kNoSpace;
    if (e2fs_code rc = ZeroNewTables(ctx)) return rc;

    ResizeSyncUninitBitmaps(nfs);
    e2fs_group_desc* last = group_desc(nfs, nfs->group_count - 1);
    // A shrink can turn a flagged middle group into the last one, and the last group must have a
    // real block bitmap.
    last->bg_flags &= uint16_t(~EXT_BG_BLOCK_UNINIT);
    e2fs_update_group_checksum(nfs, nfs->group_count - 1);
    *blocks = sb_blocks_count(nfs);

    // The order matters: the blocks to move are picked first, then copied, and the tables move
    // after the inode references, while the old descriptors still give their old places.
    if (e2fs_code rc = ResizeBlocksToMove(ctx)) return rc;
    if (e2fs_code rc = ResizeMoveBlocks(ctx)) return rc;
    if (e2fs_code rc = ResizeInodeRefs(ctx)) return rc;
    if (e2fs_code rc = ResizeMoveTables(ctx)) return rc;

    ResizeRecount(nfs);
    if (sb_get<uint32_t>(nfs, EXT_SB_FEATURE_COMPAT) & EXT_COMPAT_RESIZE_INODE)
        if (e2fs_code rc = ResizeFixResizeInode(nfs)) return rc;
    ResizeBackupJournal(nfs);
    (void)e2fs_check_group_descriptors(nfs);
    // Reached only when the steps above succeeded, so a resize that fails in one of them keeps the
    // mark on disk.
    SetErrorBit(nfs, false);
    nfs->flags &= ~E2FS_VOL_PRIMARY_ONLY;
    e2fs_set_super_dirty(nfs);
    return 0;
}

} // namespace

// Callers return a nonzero answer at once, which lets the callback stop the resize. Without a
// callback the work just goes on.
e2fs_code ResizeReport(ResizeContext* ctx, int phase, uint64_t current, uint64_t maximum) {
    return ctx->progress ? ctx->progress(ctx, phase, current, maximum) : 0;
}

// On success fs is released and must not be used again; on failure it stays with the caller.
// *blocks receives the size really reached, which can be below the request, and it may have
// changed even when a later step fails.
e2fs_code ResizeExtfs(e2fs_volume* fs, uint32_t* blocks, uint32_t flags, ResizeProgressFn progress, void* data) {
    if (!fs || fs->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (!blocks) return E2FS_INVALID_ARGUMENT;
    if (!(fs->flags & E2FS_VOL_WRITABLE)) return E2FS_READ_ONLY;
    // Tables that overlap or lie outside their groups would be copied over data.
    if (e2fs_code rc = e2fs_check_group_descriptors(fs)) return rc;
    if (e2fs_code rc = e2fs_read_bitmaps(fs)) return rc;
    // Marked first: an interrupted resize leaves a volume that asks for a check.
    SetErrorBit(fs, true);
    e2fs_set_super_dirty(fs);
    if (e2fs_code rc = e2fs_flush(fs, false)) return rc;

    ResizeContext* ctx = nullptr;
    if (e2fs_alloc(sizeof *ctx, &ctx)) return E2FS_NO_MEMORY;
    std::memset(ctx, 0, sizeof *ctx);
    ctx->old_fs = fs;
    ctx->flags = flags;
    ctx->progress = progress;
    ctx->progress_data = data;
    // Done before the duplicate is made, so that both handles start from true block bits.
    ResizeSyncUninitBitmaps(fs);
    void* const oldContext = fs->context;
    const e2fs_alloc_block_hook oldHook = fs->alloc_block_hook;
    const uint32_t oldCount = sb_blocks_count(fs);
    fs->context = ctx;
    e2fs_code rc = e2fs_duplicate_handle(fs, &ctx->new_fs);
    if (!rc) {
        ctx->new_fs->flags |= E2FS_VOL_CHANGED | E2FS_VOL_SUPER_DIRTY | E2FS_VOL_IMAP_DIRTY | E2FS_VOL_BMAP_DIRTY;
        rc = Run(ctx, blocks);
    }
    // The old handle must not keep pointing at what is freed below.
    fs->context = oldContext;
    fs->alloc_block_hook = oldHook;
    sb_put<uint32_t>(fs, EXT_SB_BLOCKS_COUNT_LO, oldCount);
    if (rc) {
        if (ctx->new_fs) e2fs_free_volume(ctx->new_fs);
        FreeContext(ctx);
        return rc;
    }
    // The context is freed soon, so the closing handle must no longer reach it or the hook.
    ctx->new_fs->context = nullptr;
    ctx->new_fs->alloc_block_hook = nullptr;
    rc = e2fs_close(ctx->new_fs);
    if (rc) {
        e2fs_free_volume(ctx->new_fs);
        FreeContext(ctx);
        return rc;
    }
    e2fs_free_volume(fs);
    FreeContext(ctx);
    return 0;
}

} // namespace VORN::E2fs
