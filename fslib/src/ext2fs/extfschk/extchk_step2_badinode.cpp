// Questionable inodes met through a directory entry: each doubtful field
// asked about on its own, and the release of an inode whose mode or device
// fields cannot be trusted.
#include <cstring>
#include <functional>
#include "extchk_step2.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_attr.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {
namespace {

using ExtFS2::ExtGet;
using ExtFS2::ExtPut;
using namespace ExtFS2;

// Settles an inode that a directory entry names and the badInodes map lists: each doubtful field
// is asked about, and those answered yes are zeroed in a local copy that is written back once. A
// mode, device or symlink that cannot stand is handled apart: on a yes the whole inode is released
// with its attribute and data blocks, and the caller is told to drop the entry. The inode leaves
// the map only when no counted question was refused, so a later entry naming it raises the
// questions again.
constexpr uint32_t I_SIZE_HIGH = 0x6C;
constexpr uint32_t SB_CREATOR_OS = 0x48;
constexpr uint32_t RO_COMPAT_HUGE_FILE = 0x8;
constexpr uint32_t INCOMPAT_64BIT = 0x80;

void deallocate_inode(CheckContext* ctx, uint32_t ino, uint8_t* blockBuf) {
    e2fs_volume* v = ctx->volume;
    uint8_t inode[128];
    if (CheckReadInode(ctx, ino, inode, "deallocate_inode")) return;
    clear_inode(ctx, ino, inode, 0, "deallocate_inode");
    // The steps below change the allocation bitmaps, so the release ends here when they cannot be
    // loaded.
    if (CheckReadBitmaps(ctx)) return;
    ext2fs_inode_alloc_stats2(v, ino, -1, InodeType(inode) == 0x4000);
    ProblemContext pctx;
    clear_problem_context(&pctx);
    pctx.ino = ino;
    const uint32_t attr = ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO);
    if (attr && (sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) & COMPAT_EXT_ATTR)) {
        uint32_t count = 1;
        // An attribute block can be shared by several inodes: this drops one reference and leaves
        // the number still held in count.
        pctx.error = e2fs_adjust_ea_refcount(v, attr, blockBuf, -1, &count);
        if (pctx.error == E2FS_BAD_EA_BLOCK_NUM) {
            pctx.error = 0;
            // A block number that is not valid has nothing to free; a count of 1 keeps the release
            // below from touching it, while the inode still loses the reference.
            count = 1;
        }
        if (pctx.error) {
            pctx.blk = attr;
            report_problem(ctx, 0x02003B, &pctx);
            ctx->runFlags |= CHK_RUN_ABORT;
            return;
        }
        if (count == 0 && attr >= sb_first_data_block(v) && attr < sb_blocks_count(v)) {
            e2fs_unmark_bit(ctx->usedBlocks, attr);
            ext2fs_block_alloc_stats(v, attr, -1);
        }
        ExtPut<uint32_t>(inode, EXT_I_FILE_ACL_LO, 0);
        (void)CheckWriteInode(ctx, ino, inode, "deallocate_inode");
    }
    // Device numbers and short symlink targets sit where block numbers would, and walking them as
    // blocks would free blocks of other files.
    if (!e2fs_inode_uses_blocks(inode)) return;
    const uint64_t size = ExtGet<uint32_t>(inode, EXT_I_SIZE_LO) | uint64_t(ExtGet<uint32_t>(inode, I_SIZE_HIGH)) << 32;
    // The statistic counts regular files from 2 GiB up: a size of 0x80000000 is taken off,
    // 0x7FFFFFFF was never in it.
    if (InodeType(inode) == 0x8000 && size >= 0x80000000ull) --ctx->stats.largeFiles;
    e2fs_icache_entry* e = v->icache->handler(ino);
    pctx.error = e ? 0 : E2FS_BAD_INODE_NUM;
    if (e) {
        e2fs_inode_ref ref{v, e, ino};
        // The walk needs three blocks of its own: blockBuf has room for one.
        pctx.error = e2fs_block_iterate(v, &ref, E2FS_ITER_READ_ONLY, nullptr, release_block_callback, ctx);
        // The cache entry is given back whether or not the walk succeeded, and an error of the
        // walk outranks one of the release.
        const e2fs_code released = v->icache->release(ino);
        if (!pctx.error) pctx.error = released;
    }
    if (pctx.error) {
        report_problem(ctx, 0x020023, &pctx);
        ctx->runFlags |= CHK_RUN_ABORT;
    }
}

uint32_t BadModeProblem(e2fs_volume* v, uint32_t ino, const uint8_t* inode, uint8_t* buf) {
    switch (InodeType(inode)) {
    case 0x2000: return is_valid_device_inode(inode) ? 0 : 0x020018;
    case 0x6000: return is_valid_device_inode(inode) ? 0 : 0x020019;
    case 0x1000: return is_valid_device_inode(inode) ? 0 : 0x020025;
    case 0xC000: return is_valid_device_inode(inode) ? 0 : 0x020026;
    case 0xA000: return is_valid_symlink(v, ino, inode, buf) ? 0 : 0x020031;
    case 0x4000:
    case 0x8000: return 0;
    default: return 0x020012;
    }
}

} // namespace

e2fs_code process_bad_inode(CheckContext* ctx, uint32_t dir, uint32_t ino, uint8_t* buf) {
    e2fs_volume* v = ctx->volume;
    uint8_t inode[128];
    if (CheckReadInode(ctx, ino, inode, "process_bad_inode")) return E2FS_INODE_READ_FAILED;
    ProblemContext pctx;
    clear_problem_context(&pctx);
    pctx.ino = ino;
    pctx.dir = dir;
    pctx.inode = inode;
    int notFixed = 0;
    bool modified = false;
    const bool attrFeature = sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) & COMPAT_EXT_ATTR;
    if (ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO) && !attrFeature) {
        if (report_problem(ctx, 0x02000E, &pctx)) {
            ExtPut<uint32_t>(inode, EXT_I_FILE_ACL_LO, 0);
            modified = true;
        } else {
            ++notFixed;
        }
    }
    if (const uint32_t problem = BadModeProblem(v, ino, inode, buf)) {
        if (report_problem(ctx, problem, &pctx)) {
            deallocate_inode(ctx, ino, buf);
            // After a failed release the run flags are set; 0 keeps the entry as it is, and the
            // caller ends the step on those flags.
            return (ctx->runFlags & STOP_FLAGS) ? 0 : 1;
        }
        ++notFixed;
    }
    // Each doubtful field on its own: yes zeroes it.
    const auto field = [&](uint32_t code, bool doubtful, uint64_t value, const std::function<void()>& zero, bool counts) {
        if (!doubtful) return;
        pctx.num = value;
        if (report_problem(ctx, code, &pctx)) {
            zero();
            modified = true;
        } else if (counts) {
            // A refusal keeps the inode in badInodes only where counts is true; 0x020044 passes
            // false.
            ++notFixed;
        }
        pctx.num = 0;
    };
    const uint32_t os = sb_get<uint32_t>(v, SB_CREATOR_OS);
    field(0x02000D, ExtGet<uint32_t>(inode, I_FADDR) != 0, 0, [&] { ExtPut<uint32_t>(inode, I_FADDR, 0); }, true);
    if (os == 1) {
        field(0x020010, inode[I_OSD2] != 0, inode[I_OSD2], [&] { inode[I_OSD2] = 0; }, true);
        field(0x020011, inode[I_OSD2 + 1] != 0, inode[I_OSD2 + 1], [&] { inode[I_OSD2 + 1] = 0; }, true);
    }
    // With the huge-file feature these 16 bits are the upper part of the block count, so a value
    // there is legitimate.
    if (os == 0 && !(sb_ro_compat(v) & RO_COMPAT_HUGE_FILE)) {
        const uint16_t high = ExtGet<uint16_t>(inode, I_OSD2);
        field(0x020044, high != 0, high, [&] { ExtPut<uint16_t>(inode, I_OSD2, 0); }, false);
    }
    if (!(sb_incompat(v) & INCOMPAT_64BIT)) {
        const uint16_t high = ExtGet<uint16_t>(inode, I_FILE_ACL_HIGH);
        field(0x020048, high != 0, high, [&] { ExtPut<uint16_t>(inode, I_FILE_ACL_HIGH, 0); }, true);
    }
    // Read again because the first question may have zeroed it. With first data block 1 and 8192
    // blocks, 1 to 8191 pass and 8192 is asked about.
    const uint32_t attr = ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO);
    field(0x020032, attr && (attr < sb_first_data_block(v) || attr >= sb_blocks_count(v)), 0,
          [&] { ExtPut<uint32_t>(inode, EXT_I_FILE_ACL_LO, 0); }, true);
    // Limited to directories, since in a regular file the same field is the upper half of the
    // size.
    field(0x02000F, InodeType(inode) == 0x4000 && ExtGet<uint32_t>(inode, I_SIZE_HIGH) != 0, 0,
          [&] { ExtPut<uint32_t>(inode, I_SIZE_HIGH, 0); }, true);
    if (modified) (void)CheckWriteInode(ctx, ino, inode, "process_bad_inode");
    if (!notFixed && ctx->badInodes) e2fs_unmark_bit(ctx->badInodes, ino);
    return 0;
}

} // namespace VORN::E2fs
