// Step 4: every in-use inode's stored link count against the directory
// entries step 2 counted naming it. Inodes no entry names are cleared when
// empty or reconnected under /lost+found; other differences fix the count.
#include "extchk_lostfound.h"
#include "extchk_step2.h"
#include "extchk_stores.h"
#include "fslib/e2fs_alloc.h"

namespace VORN::E2fs {
namespace {

using namespace ExtFS2;

constexpr uint32_t PR_4_PASS_HEADER = 0x040000;
constexpr uint32_t PR_4_ZERO_LEN_INODE = 0x040001;
constexpr uint32_t PR_4_UNATTACHED_INODE = 0x040002;
constexpr uint32_t PR_4_BAD_REF_COUNT = 0x040003;
constexpr uint32_t PR_4_INCONSISTENT_COUNT = 0x040004;
constexpr uint32_t kIndexFlag = 0x1000;
constexpr uint16_t kLinkLimit = 65000; // above it a directory counts as one reference

bool IsDirMode(uint16_t mode) { return (mode & 0xF000) == 0x4000; }

// 0: go on with the inode's counts; non-zero: next inode.
int disconnect_inode(CheckContext* ctx, uint32_t ino, uint8_t* inode) {
    e2fs_volume* v = ctx->volume;
    const uint32_t size = sb_inode_size(v);
    uint32_t extra = 0;
    if (size > EXT_GOOD_OLD_INODE_SIZE) {
        if (CheckReadInodeFull(ctx, ino, inode, size, "pass4: disconnect_inode")) return 1;
        extra = ExtGet<uint16_t>(inode, EXT_I_EXTRA_ISIZE);
    } else if (CheckReadInode(ctx, ino, inode, "pass4: disconnect_inode")) {
        return 1;
    }
    // The magic word must lie inside the inode, not merely start in it.
    const bool inInodeAttrs = sb_get<uint32_t>(v, EXT_SB_REV_LEVEL) >= 1 && uint64_t(extra) + 4 <= size - 128 &&
                              ExtGet<uint32_t>(inode, EXT_GOOD_OLD_INODE_SIZE + extra) == EXT_XATTR_MAGIC;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    pctx.ino = ino;
    pctx.inode = inode;
    const uint16_t mode = ExtGet<uint16_t>(inode, EXT_I_MODE);
    const bool fileOrDir = (mode & 0xF000) == 0x8000 || IsDirMode(mode);
    if (!inInodeAttrs && ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO) == 0 && fileOrDir) {
        if (report_problem(ctx, PR_4_ZERO_LEN_INODE, &pctx)) {
            const bool dir = ctx->dirInodes && e2fs_test_bit(ctx->dirInodes, ino) > 0;
            clear_inode(ctx, ino, inode, 0, "disconnect_inode");
            if (CheckReadBitmaps(ctx)) return 1;
            ext2fs_inode_alloc_stats2(v, ino, -1, dir);
            return 1;
        }
    }
    if (!report_problem(ctx, PR_4_UNATTACHED_INODE, &pctx)) {
        e2fs_unmark_valid(v);
        return 1;
    }
    if (reconnect_inode(ctx, ino)) e2fs_unmark_valid(v);
    return 0;
}

} // namespace

void check_step4(CheckContext* ctx) {
    e2fs_volume* v = ctx->volume;
    if (!v) return;
    if (!(ctx->options & CHK_OPT_QUIET)) {
        ProblemContext header;
        clear_problem_context(&header);
        (void)report_problem(ctx, PR_4_PASS_HEADER, &header);
    }
    const uint32_t groups = v->group_count;
    auto finish = [&](uint8_t* scratch, uint8_t* badBuffer) {
        e2fs_free_icnt(ctx->linkCounts);
        ctx->linkCounts = nullptr;
        e2fs_free_icnt(ctx->entryCounts);
        ctx->entryCounts = nullptr;
        e2fs_free_bitmap(ctx->badBlockInodes);
        ctx->badBlockInodes = nullptr;
        e2fs_free_bitmap(ctx->imagicInodes);
        ctx->imagicInodes = nullptr;
        e2fs_free_mem(&badBuffer);
        e2fs_free_mem(&scratch);
    };
    if (ctx->progress && ctx->progress(ctx, 4, 0, groups)) return;
    const uint32_t inodeSize = sb_inode_size(v);
    auto* scratch = static_cast<uint8_t*>(e2fsck_allocate_memory(ctx, inodeSize, "scratch inode"));
    if (!scratch) return;
    uint8_t* badBuffer = nullptr;
    const uint32_t count = sb_inodes_count(v), ipg = sb_inodes_per_group(v), firstIno = sb_first_ino(v);
    uint32_t group = 0;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    for (uint64_t i = 1; i <= count; ++i) {
        if (ctx->runFlags & CHK_RUN_STOP) break;
        const uint32_t ino = uint32_t(i);
        const bool isDir = ctx->dirInodes && e2fs_test_bit(ctx->dirInodes, ino) > 0;
        if (ipg && ino % ipg == 0) {
            ++group;
            if (ctx->progress && ctx->progress(ctx, 4, group, groups)) break;
        }
        if (ino == 1 || (ino > 2 && ino < firstIno) || !ctx->usedInodes || e2fs_test_bit(ctx->usedInodes, ino) <= 0 ||
            (ctx->imagicInodes && e2fs_test_bit(ctx->imagicInodes, ino) > 0) ||
            (ctx->badBlockInodes && e2fs_test_bit(ctx->badBlockInodes, ino) > 0))
            continue;
        uint16_t links = 0, counted = 0;
        (void)e2fs_icnt_fetch(ctx->linkCounts, ino, &links);
        (void)e2fs_icnt_fetch(ctx->entryCounts, ino, &counted);
        if (counted == 0) {
            if (!badBuffer) {
                badBuffer = static_cast<uint8_t*>(e2fsck_allocate_memory(ctx, v->block_size, "bad_inode buffer"));
                if (!badBuffer) break;
            }
            if (process_bad_inode(ctx, 0, ino, badBuffer) == 1) continue;
            if (ctx->runFlags & CHK_RUN_STOP) break;
            if (disconnect_inode(ctx, ino, scratch)) continue;
            (void)e2fs_icnt_fetch(ctx->linkCounts, ino, &links);
            (void)e2fs_icnt_fetch(ctx->entryCounts, ino, &counted);
        }
        if (isDir && counted > kLinkLimit) counted = 1;
        if (counted == links) continue;
        if (CheckReadInode(ctx, ino, scratch, "pass4")) continue;
        pctx.ino = ino;
        pctx.inode = scratch;
        const uint16_t stored = ExtGet<uint16_t>(scratch, EXT_I_LINKS_COUNT);
        if (!isDir && stored != links && stored <= kLinkLimit) {
            pctx.num = links;
            (void)report_problem(ctx, PR_4_INCONSISTENT_COUNT, &pctx);
        }
        pctx.num = counted;
        const bool hashed = ExtGet<uint32_t>(scratch, EXT_I_FLAGS) & kIndexFlag;
        if ((isDir && counted > 1 && hashed && links == 1 && !(ctx->options & CHK_OPT_NO)) ||
            report_problem(ctx, PR_4_BAD_REF_COUNT, &pctx)) {
            ExtPut<uint16_t>(scratch, EXT_I_LINKS_COUNT, counted);
            (void)CheckWriteInode(ctx, ino, scratch, "pass4");
        }
    }
    finish(scratch, badBuffer);
}

} // namespace VORN::E2fs
