// The run-record helpers step 1 relies on: clearing an inode, the hooks it
// installs on the volume while it scans (block list of the current inode,
// allocation against the used-blocks map), the end-of-group routine, the
// hashed-directory records, and the release of what step 1 made.
#include <cstring>
#include <initializer_list>
#include "extchk_step1.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_dir_blocks.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {
namespace {

constexpr e2fs_code kNotShortcut = ExtError(65);
constexpr e2fs_code kScanCancelled = ExtError(81);

CheckContext* ContextOf(e2fs_volume* v) { return static_cast<CheckContext*>(v->context); }

e2fs_code BlockListShortcut(e2fs_volume* v, uint32_t ino, uint32_t* blocks) {
    CheckContext* ctx = ContextOf(v);
    if (!ctx || !ctx->currentInode || !ctx->currentInodeNumber || ino != ctx->currentInodeNumber) return kNotShortcut;
    std::memcpy(blocks, ctx->currentInode + ExtFS2::EXT_I_BLOCK, ExtFS2::EXT_I_BLOCK_SIZE);
    return 0;
}

e2fs_code CheckAllocBlock(e2fs_volume* v, uint64_t goal, uint64_t* out) {
    CheckContext* ctx = ContextOf(v);
    uint32_t block = 0;
    e2fs_code rc;
    if (ctx && ctx->usedBlocks) {
        rc = e2fs_new_block(v, uint32_t(goal), ctx->usedBlocks, &block);
        if (rc) return rc;
        if (v->block_map) e2fs_mark_bit(v->block_map, block);
        v->flags |= E2FS_VOL_CHANGED | E2FS_VOL_BMAP_DIRTY;
    } else {
        if (!v->block_map && (rc = e2fs_read_bitmaps(v))) return rc;
        if ((rc = e2fs_new_block(v, uint32_t(goal), nullptr, &block))) return rc;
    }
    *out = block;
    return 0;
}

void CheckBlockAllocStats(e2fs_volume* v, uint64_t block, int64_t delta) {
    CheckContext* ctx = ContextOf(v);
    if (!ctx || !ctx->usedBlocks) return;
    if (delta <= 0)
        e2fs_unmark_bit(ctx->usedBlocks, uint32_t(block));
    else
        e2fs_mark_bit(ctx->usedBlocks, uint32_t(block));
}

} // namespace

void clear_inode(CheckContext* ctx, uint32_t ino, uint8_t* inode, uint32_t runFlags, const char* source) {
    ExtFS2::ExtPut<uint32_t>(inode, ExtFS2::EXT_I_FLAGS, 0);
    ExtFS2::ExtPut<uint16_t>(inode, ExtFS2::EXT_I_LINKS_COUNT, 0);
    if (ctx->linkCounts) (void)e2fs_icnt_store(ctx->linkCounts, ino, 0);
    ExtFS2::ExtPut<uint32_t>(inode, I_DTIME, uint32_t(ctx->now));
    for (e2fs_bitmap* map : {ctx->dirInodes, ctx->usedInodes, ctx->regularInodes, ctx->badInodes})
        if (map) e2fs_unmark_bit(map, ino);
    ctx->runFlags |= runFlags;
    // The cache must not take the cleared links for a deletion of its own:
    // the blocks stay where they are and the later steps settle the maps.
    // The entry is held across the write so that its last release sees it.
    e2fs_volume* v = ctx->volume;
    e2fs_icache_entry* e = v->icache->handler(ino);
    if (e) e->had_links = 0;
    (void)CheckWriteInode(ctx, ino, inode, source);
    if (e) (void)v->icache->release(ino);
}

void use_scan_shortcuts(CheckContext* ctx, bool on) {
    e2fs_volume* v = ctx->volume;
    if (on) {
        v->block_list_hook = reinterpret_cast<void*>(&BlockListShortcut);
        ctx->currentInodeNumber = 0;
        e2fs_set_alloc_block_hook(v, CheckAllocBlock, nullptr);
        e2fs_set_alloc_stats_hook(v, CheckBlockAllocStats, nullptr);
    } else {
        v->block_list_hook = nullptr;
        v->dir_check_hook = nullptr;
        v->read_inode_hook = nullptr;
        v->write_inode_hook = nullptr;
    }
}

e2fs_code group_end_callback(e2fs_volume* v, e2fs_inode_scan*, uint32_t group, void* priv) {
    auto* data = static_cast<ScanData*>(priv);
    run_deferred_inodes(data->ctx, data->blockBuf);
    if (data->ctx->progress && data->ctx->progress(data->ctx, 1, uint64_t(group) + 1, v->group_count))
        return kScanCancelled;
    return 0;
}

void add_dx_dir(CheckContext* ctx, uint32_t ino, uint32_t numBlocks) {
    int at = ctx->dxDirCount;
    if (ctx->dxDirCount >= ctx->dxDirCapacity) {
        const int grown = ctx->dxDirCapacity ? ctx->dxDirCapacity + 10 : 32;
        if (e2fs_resize_mem(uint64_t(ctx->dxDirCapacity) * sizeof(DxDirInfo), uint64_t(grown) * sizeof(DxDirInfo),
                            &ctx->dxDirs))
            return;
        ctx->dxDirCapacity = grown;
    }
    if (ctx->dxDirCount && ctx->dxDirs[ctx->dxDirCount - 1].ino >= ino) {
        at = ctx->dxDirCount;
        while (at > 0 && ctx->dxDirs[at - 1].ino >= ino) --at;
        if (ctx->dxDirs[at].ino != ino) {
            std::memmove(ctx->dxDirs + at + 1, ctx->dxDirs + at, uint64_t(ctx->dxDirCount - at) * sizeof(DxDirInfo));
            ++ctx->dxDirCount;
        }
    } else {
        ++ctx->dxDirCount;
    }
    ctx->dxDirs[at] = {ino, numBlocks, 0};
}

// Steps 1B-1D are not built: multiply-claimed blocks stay as they are.
void pass1_dupblocks(CheckContext*, uint8_t*) {}

void free_step1_stores(CheckContext* ctx) {
    e2fs_free_icnt(ctx->linkCounts);
    e2fs_free_icnt(ctx->entryCounts);
    ctx->linkCounts = ctx->entryCounts = nullptr;
    refcount_free(ctx->attrRefs);
    refcount_free(ctx->attrExtraRefs);
    ctx->attrRefs = ctx->attrExtraRefs = nullptr;
    if (ctx->dirInfo) free_dir_info(ctx);
    e2fs_free_mem(&ctx->deferred);
    ctx->deferredCount = 0;
    e2fs_free_mem(&ctx->dxDirs);
    ctx->dxDirCount = ctx->dxDirCapacity = 0;
    e2fs_volume* v = ctx->volume;
    if (v && v->magic == E2FS_MAGIC_VOLUME) {
        if (v->dir_block_list) e2fs_free_dir_block_list(static_cast<e2fs_dir_block_list*>(v->dir_block_list));
        v->dir_block_list = nullptr;
        // The allocation hooks read this record: none may outlive it.
        if (v->alloc_block_hook == CheckAllocBlock) v->alloc_block_hook = nullptr;
        if (v->alloc_stats_hook == CheckBlockAllocStats) v->alloc_stats_hook = nullptr;
    }
}

} // namespace VORN::E2fs
