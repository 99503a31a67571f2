// The run-record helpers step 1 relies on: the end-of-group routine, the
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

constexpr e2fs_code kScanCancelled = ExtError(81);

} // namespace

// Deferred inodes are processed at the end of each group, before progress is reported. Groups are
// numbered from 0 while progress counts finished groups, so group 0 of 8 is reported as 1 of 8.
e2fs_code group_end_callback(e2fs_volume* v, e2fs_inode_scan*, uint32_t group, void* priv) {
    auto* data = static_cast<ScanData*>(priv);
    run_deferred_inodes(data->ctx, data->blockBuf);
    if (data->ctx->progress && data->ctx->progress(data->ctx, 1, uint64_t(group) + 1, v->group_count))
        return kScanCancelled;
    return 0;
}

// The array stays sorted by inode with one entry per inode. With 12, 15 and 20 stored, adding 17
// stops at index 2 and shifts 20 up, while adding 15 replaces the entry at index 1. When memory
// runs out the function returns without a record for the new directory and keeps the stored ones.
void add_dx_dir(CheckContext* ctx, uint32_t ino, uint32_t numBlocks) {
    int at = ctx->dxDirCount;
    if (ctx->dxDirCount >= ctx->dxDirCapacity) {
        const int grown = ctx->dxDirCapacity ? ctx->dxDirCapacity + 10 : 32;
        if (e2fs_resize_mem(uint64_t(ctx->dxDirCapacity) * sizeof(DxDirInfo), uint64_t(grown) * sizeof(DxDirInfo),
                            &ctx->dxDirs))
            return;
        ctx->dxDirCapacity = grown;
    }
    DxBlockInfo* blocks = nullptr;
    // Allocated before any entry is moved, so a failure here leaves the stored entries as they
    // were. A count of 0 still gets one zeroed element.
    if (e2fs_alloc_array(numBlocks ? numBlocks : 1, sizeof(DxBlockInfo), &blocks)) return;
    std::memset(blocks, 0, uint64_t(numBlocks ? numBlocks : 1) * sizeof(DxBlockInfo));
    if (ctx->dxDirCount && ctx->dxDirs[ctx->dxDirCount - 1].ino >= ino) {
        at = ctx->dxDirCount;
        while (at > 0 && ctx->dxDirs[at - 1].ino >= ino) --at;
        if (ctx->dxDirs[at].ino != ino) {
            std::memmove(ctx->dxDirs + at + 1, ctx->dxDirs + at, uint64_t(ctx->dxDirCount - at) * sizeof(DxDirInfo));
            ++ctx->dxDirCount;
        } else {
            // The inode was added before: its old block array is released first, because the
            // assignment below overwrites the pointer to it.
            e2fs_free_mem(&ctx->dxDirs[at].blocks);
        }
    } else {
        ++ctx->dxDirCount;
    }
    ctx->dxDirs[at] = {ino, numBlocks, 0, 0, blocks};
}

void free_dx_dirs(CheckContext* ctx) {
    for (int i = 0; i < ctx->dxDirCount; ++i) e2fs_free_mem(&ctx->dxDirs[i].blocks);
    e2fs_free_mem(&ctx->dxDirs);
    ctx->dxDirCount = ctx->dxDirCapacity = 0;
}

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
    free_dx_dirs(ctx);
    e2fs_volume* v = ctx->volume;
    // Fields of the volume are touched only when the pointer is set and the magic matches; the
    // stores above are released either way.
    if (v && v->magic == E2FS_MAGIC_VOLUME) {
        if (v->dir_block_list) e2fs_free_dir_block_list(static_cast<e2fs_dir_block_list*>(v->dir_block_list));
        v->dir_block_list = nullptr;
        // The allocation hooks read this record: none may outlive it.
        if (v->alloc_block_hook == check_alloc_block) v->alloc_block_hook = nullptr;
        if (v->alloc_stats_hook == check_block_alloc_stats) v->alloc_stats_hook = nullptr;
    }
}

} // namespace VORN::E2fs
