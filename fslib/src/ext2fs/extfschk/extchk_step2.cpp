// Step 2: every directory block step 1 listed goes through the block check,
// hashed directories then have their index verified as a whole, and the
// superblock gets the features large files need.
#include <cstring>
#include <initializer_list>
#include "extchk_step2.h"
#include "fslib/e2fs_alloc.h"

namespace VORN::E2fs {
namespace {

using namespace ExtFS2;

constexpr uint32_t DX_ROOT = 1, DX_LEAF = 2;
constexpr uint32_t DX_REFERENCED = 0x1, DX_TWICE = 0x2, DX_FIRST = 0x4, DX_LAST = 0x8;
constexpr int kMaxDepth = 32000;
constexpr uint32_t RO_COMPAT_LARGE_FILE = 0x2;

// Block index 0 first, then block, inode and index. Three-way compares:
// differences of unsigned numbers would not give a consistent order.
int dirblock_compare(const void* a, const void* b) {
    const auto* x = static_cast<const e2fs_dir_block*>(a);
    const auto* y = static_cast<const e2fs_dir_block*>(b);
    // A block at position 0 sorts first whatever its number: position 0 in block 900 comes before
    // position 3 in block 100. The others go by block number, so they are visited in disk order.
    if ((x->position == 0) != (y->position == 0)) return x->position == 0 ? -1 : 1;
    if (x->block != y->block) return x->block < y->block ? -1 : 1;
    if (x->inode != y->inode) return x->inode < y->inode ? -1 : 1;
    if (x->position != y->position) return x->position < y->position ? -1 : 1;
    return 0;
}

// Counts the steps up the parent links to the root: 0 for the root itself, 1 for a leaf directly
// below it. Links that form a loop never reach a root, so the count stops at kMaxDepth. Each
// parent must be a valid index into blocks.
int htree_depth(const DxDirInfo* dx, const DxBlockInfo* b) {
    int depth = 0;
    while (b->type != DX_ROOT && depth < kMaxDepth) {
        b = &dx->blocks[b->parent];
        ++depth;
    }
    return depth;
}

void VerifyIndex(CheckContext* ctx, DxDirInfo* dx) {
    ProblemContext pctx;
    clear_problem_context(&pctx);
    pctx.dir = dx->ino;
    DxBlockInfo* blocks = dx->blocks;
    // The root has no parent to refer to it, so its one reference is entered here. If an index
    // entry already refers to block 0, it counts as referenced twice and is reported below.
    blocks[0].flags |= (blocks[0].flags & DX_REFERENCED) ? DX_TWICE : DX_REFERENCED;
    // A leaf flagged first or last passes its lowest or highest hash to its parent. This needs a
    // pass of its own, because the checks below may meet a parent before its leaves.
    for (uint32_t b = 0; b < dx->numBlocks; ++b) {
        const DxBlockInfo& leaf = blocks[b];
        if (leaf.type != DX_LEAF || !(leaf.flags & (DX_FIRST | DX_LAST))) continue;
        DxBlockInfo& parent = blocks[leaf.parent];
        if (leaf.flags & DX_FIRST) parent.minHash = leaf.minHash;
        if (leaf.flags & DX_LAST) parent.maxHash = leaf.maxHash;
    }
    int faults = 0;
    const auto fault = [&](uint32_t code) {
        report_problem(ctx, code, &pctx);
        ++faults;
    };
    for (uint32_t b = 0; b < dx->numBlocks; ++b) {
        const DxBlockInfo& d = blocks[b];
        pctx.blkcount = b;
        pctx.group = int32_t(d.parent);
        // A block's hashes must lie within the range its index entry gives. With nodeMinHash
        // 0x400, a minHash of 0x3F0 is a fault, unless the block is flagged DX_FIRST.
        if (!(d.flags & DX_FIRST) && d.minHash < d.nodeMinHash) {
            pctx.blk = d.minHash;
            pctx.blk2 = d.nodeMinHash;
            fault(0x020036);
        }
        if (d.type == DX_LEAF && htree_depth(dx, &d) != dx->depth) {
            pctx.num = uint64_t(int64_t(dx->depth));
            fault(0x020040);
        }
        if (b && d.maxHash > d.nodeMaxHash) {
            pctx.blk = d.maxHash;
            pctx.blk2 = d.nodeMaxHash;
            fault(0x020037);
        }
        if (!(d.flags & DX_REFERENCED))
            fault(0x020034);
        else if (d.flags & DX_TWICE)
            fault(0x020035);
    }
    if (faults && report_problem(ctx, 0x020038, &pctx)) {
        clear_htree(ctx, dx->ino);
        // A count of 0 marks the record as no longer describing an index; check_step2 passes over
        // such records.
        dx->numBlocks = 0;
    }
}

void FixLargeFileFeature(CheckContext* ctx) {
    e2fs_volume* v = ctx->volume;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    if (ctx->stats.largeFiles <= 0 || (sb_ro_compat(v) & RO_COMPAT_LARGE_FILE)) return;
    if (report_problem(ctx, 0x020033, &pctx)) {
        sb_put<uint32_t>(v, EXT_SB_FEATURE_RO_COMPAT, sb_ro_compat(v) | RO_COMPAT_LARGE_FILE);
        // With this flag set only the primary superblock would be written; clearing it lets the
        // new feature reach the backups too.
        v->flags &= ~E2FS_VOL_PRIMARY_ONLY;
        e2fs_set_super_dirty(v);
    }
    // Feature flags belong to the dynamic revision, so a revision 0 superblock has to be raised to
    // it.
    if (sb_get<uint32_t>(v, EXT_SB_REV_LEVEL) == 0 && report_problem(ctx, 0x010033, &pctx)) {
        e2fs_make_dynamic(v->super);
        e2fs_set_super_dirty(v);
    }
}

void FreeStep2(CheckContext* ctx, DirCheckState* cd) {
    e2fs_free_mem(&cd->buf);
    free_dx_dirs(ctx);
    e2fs_volume* v = ctx->volume;
    if (v->dir_block_list) e2fs_free_dir_block_list(static_cast<e2fs_dir_block_list*>(v->dir_block_list));
    v->dir_block_list = nullptr;
    for (e2fs_bitmap** map : {&ctx->badInodes, &ctx->regularInodes}) {
        if (*map) e2fs_free_bitmap(*map);
        *map = nullptr;
    }
}

} // namespace

void check_step2(CheckContext* ctx) {
    e2fs_volume* v = ctx->volume;
    if (!v) return;
    DirCheckState cd{};
    cd.ctx = ctx;
    clear_problem_context(&cd.pctx);
    if (!(ctx->options & CHK_OPT_QUIET)) report_problem(ctx, 0x020000, &cd.pctx);
    // The counts are kept in a database if one can be created, otherwise in a second store built
    // with linkCounts as a guide. If both fail the run aborts.
    if (!ctx->entryCounts && e2fs_create_icnt_db(v, ".", ICOUNT_OPT_INCREMENT, &ctx->entryCounts)) {
        ctx->entryCounts = nullptr;
        if (const e2fs_code rc = e2fs_create_icnt(v, ICOUNT_OPT_INCREMENT, 0, ctx->linkCounts, &ctx->entryCounts)) {
            cd.pctx.error = rc;
            report_problem(ctx, 0x02001E, &cd.pctx);
            ctx->runFlags |= CHK_RUN_ABORT;
            return;
        }
    }
    // Two blocks: a corrupt entry's head or name may be read past the block's end.
    cd.buf = static_cast<uint8_t*>(e2fsck_allocate_memory(ctx, uint64_t(v->block_size) * 2, "directory scan buffer"));
    if (!cd.buf) return;
    // No entry in another directory names the root, so it is set as its own parent up front.
    if (get_dir_info(ctx, 2)) (void)dir_info_set_parent(ctx, 2, 2);
    auto* list = static_cast<e2fs_dir_block_list*>(v->dir_block_list);
    cd.count = 1;
    cd.max = list ? e2fs_dir_block_count(list) : 0;
    if (ctx->progress) (void)ctx->progress(ctx, 2, 0, cd.max);
    if (list) {
        if (sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) & ExtFS2::EXT_COMPAT_DIR_INDEX)
            e2fs_sort_dir_block_list(list, dirblock_compare);
        cd.pctx.error = e2fs_iterate_dir_block_list(list, check_directory_block, &cd);
    }
    if (ctx->runFlags & (CHK_RUN_STOP | CHK_RUN_RESTART)) return FreeStep2(ctx, &cd);
    // This kind of restart waits until the block walk is over and only then becomes an ordinary
    // restart.
    if (ctx->runFlags & CHK_RUN_RESTART_AFTER_2) {
        ctx->runFlags |= CHK_RUN_RESTART;
        return FreeStep2(ctx, &cd);
    }
    if (cd.pctx.error) {
        report_problem(ctx, 0x02001F, &cd.pctx);
        ctx->runFlags |= CHK_RUN_ABORT;
        return FreeStep2(ctx, &cd);
    }
    // An index is judged as a whole, so this waits until the directory blocks have been through
    // check_directory_block. It must also come before FreeStep2, which releases the records.
    for (int i = 0; i < ctx->dxDirCount && !(ctx->runFlags & CHK_RUN_STOP); ++i) {
        DxDirInfo* dx = &ctx->dxDirs[i];
        if (dx->numBlocks && dx->blocks) VerifyIndex(ctx, dx);
    }
    FreeStep2(ctx, &cd);
    FixLargeFileFeature(ctx);
}

} // namespace VORN::E2fs
