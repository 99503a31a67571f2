// The reserved inode that keeps room for the descriptor table to grow, and
// whether the backup superblocks still agree with the primary.
#include <cstring>
#include "extchk.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {
namespace {

using namespace ExtFS2;

// Checks the reserved resize inode against the superblock, then compares the primary superblock
// with a backup. verify_resize_inode works on a private copy of the inode, tests its block slots
// and, for larger reservations, lets ReservedBlocksValid follow the block tree. Faults go through
// report_problem, and an accepted repair zeroes the inode and sets a run flag asking for it to be
// recreated. backups_differ stands apart and only reads, answering from the first backup that
// looks plausible.
constexpr uint32_t kResizeIno = 7;
constexpr uint32_t kDindSlot = 13;

// The double-indirect block and each reserved descriptor block it names
// must point at their copies in every group that carries a backup.
bool ReservedBlocksValid(e2fs_volume* v, uint32_t dind, uint8_t* buf) {
    const uint32_t B = v->block_size, perBlock = B / 4;
    uint32_t* dindWords = reinterpret_cast<uint32_t*>(buf);
    uint32_t* indWords = reinterpret_cast<uint32_t*>(buf + B);
    if (io_read(v->channel, dind, 1, dindWords)) return false;
    const uint32_t reserved = sb_get<uint16_t>(v, EXT_SB_RESERVED_GDT);
    const uint64_t d = v->desc_blocks;
    for (uint32_t k = 0; k < reserved / 4; ++k) {
        // Reserved blocks follow the superblock and the descriptors in use. With first data block
        // 1 and 2 descriptor blocks, k = 0 gives block 4, expected in word 2 of the
        // double-indirect block.
        const uint64_t p = sb_first_data_block(v) + 1 + d + k;
        if (dindWords[(d + k) % perBlock] != p) return false;
        if (io_read(v->channel, uint32_t(p), 1, indWords)) return false;
        uint32_t at = 0;
        for (uint32_t g = 1; g < v->group_count; ++g) {
            if (!e2fs_group_has_super(v, g)) continue;
            // Backup groups fill the indirect block without gaps, so the index advances only for
            // groups that have a superblock. For p = 4 and 8192 blocks per group, group 1 must be
            // listed as 8196.
            if (at >= perBlock || indWords[at++] != p + uint64_t(g) * sb_blocks_per_group(v)) return false;
        }
    }
    return true;
}

void ClearResizeInode(CheckContext* ctx, e2fs_volume* v) {
    uint8_t zeros[1024] = {};
    // Never writes past the on-disk inode: 256-byte inodes get 256 zeros, and larger ones stop at
    // the 1024-byte buffer.
    const uint32_t size = v->icache->inode_size < sizeof zeros ? uint32_t(v->icache->inode_size) : sizeof zeros;
    (void)CheckWriteInodeFull(ctx, kResizeIno, zeros, size, "clear_resize");
}

} // namespace

void verify_resize_inode(CheckContext* ctx) {
    e2fs_volume* v = ctx->volume;
    const bool feature = sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) & EXT_COMPAT_RESIZE_INODE;
    ProblemContext p;
    clear_problem_context(&p);
    if (!feature && sb_get<uint16_t>(v, EXT_SB_RESERVED_GDT)) {
        p.num = sb_get<uint16_t>(v, EXT_SB_RESERVED_GDT);
        if (report_problem(ctx, 0x00002E, &p)) {
            sb_put<uint16_t>(v, EXT_SB_RESERVED_GDT, 0);
            e2fs_set_super_dirty(v);
        }
    }
    // Zero-filled because a 128-byte inode fills only the first half.
    uint8_t inode[256] = {};
    e2fs_icache_entry* e = v->icache ? v->icache->handler(kResizeIno) : nullptr;
    if (!e) {
        if (feature) ctx->runFlags |= CHK_RUN_RESIZE_RECREATE;
        return;
    }
    // Copied before the release, so later tests never touch a cache entry that is no longer held.
    std::memcpy(inode, e->inode, v->icache->inode_size < sizeof inode ? v->icache->inode_size : sizeof inode);
    (void)v->icache->release(kResizeIno);
    const auto slot = [&](uint32_t i) { return ExtGet<uint32_t>(inode, EXT_I_BLOCK + 4 * i); };
    clear_problem_context(&p);
    if (!feature) {
        for (uint32_t i = 0; i < 15; ++i) {
            if (!slot(i)) continue;
            if (report_problem(ctx, 0x00002F, &p)) ClearResizeInode(ctx, v);
            // One stray block is enough: the question is asked once and the whole inode is
            // cleared.
            break;
        }
        return;
    }
    bool valid = true;
    for (uint32_t i = 0; i < 15; ++i)
        if (i != kDindSlot && slot(i)) valid = false;
    const uint32_t dind = slot(kDindSlot);
    // The range test comes before ReservedBlocksValid, which reads this block from disk.
    if (!dind || dind < sb_first_data_block(v) || dind >= sb_blocks_count(v)) valid = false;
    if (!ExtGet<uint16_t>(inode, EXT_I_LINKS_COUNT) || !(ExtGet<uint16_t>(inode, EXT_I_MODE) & 0x8000)) valid = false;
    if (valid && sb_get<uint16_t>(v, EXT_SB_RESERVED_GDT) >= 4) {
        auto* buf = static_cast<uint8_t*>(e2fsck_allocate_memory(ctx, 2ull * v->block_size, "resize dind buffer"));
        valid = buf && ReservedBlocksValid(v, dind, buf);
        e2fs_free_mem(&buf);
    }
    if (valid) return;
    if (report_problem(ctx, 0x000030, &p)) {
        ClearResizeInode(ctx, v);
        ctx->runFlags |= CHK_RUN_RESIZE_RECREATE;
    }
    // Runs even when the repair is declined, so the volume isn't left marked valid with a bad
    // resize inode; only read-only mode skips it.
    if (!(ctx->options & CHK_OPT_READ_ONLY)) {
        sb_put<uint16_t>(v, EXT_SB_STATE, uint16_t(sb_get<uint16_t>(v, EXT_SB_STATE) & ~1u));
        e2fs_set_super_dirty(v);
    }
}

int backups_differ(CheckContext* ctx) {
    e2fs_volume* v = ctx->volume;
    if (!(v->flags & E2FS_VOL_PRIMARY_ONLY) || !(v->flags & E2FS_VOL_VALID)) return 0;
    if ((sb_get<uint16_t>(v, EXT_SB_STATE) & 0x2) || (ctx->runFlags & CHK_RUN_STOP) || (ctx->options & CHK_OPT_READ_ONLY))
        return 0;
    uint8_t backup[1024];
    for (uint32_t g = 1; g < v->group_count; ++g) {
        if (!e2fs_group_has_super(v, g)) continue;
        const uint64_t block = sb_first_data_block(v) + uint64_t(g) * sb_blocks_per_group(v);
        // A negative count means bytes in the ext2fs I/O convention, so the read exactly fills the
        // 1024-byte buffer. An unreadable backup is passed over for the next one.
        if (io_read(v->channel, block, -1024, backup)) continue;
        const uint32_t rev = ExtGet<uint32_t>(backup, EXT_SB_REV_LEVEL);
        // An implausible backup is no evidence of a difference, so the search moves on to the next
        // group.
        if (ExtGet<uint16_t>(backup, EXT_SB_MAGIC_OFF) != EXT_SB_MAGIC || rev > 1 ||
            ExtGet<uint32_t>(backup, EXT_SB_LOG_BLOCK_SIZE) > 6 ||
            (rev == 1 && ExtGet<uint16_t>(backup, EXT_SB_INODE_SIZE) < 128))
            continue;
        // XOR leaves only the differing bits. Incompat words 0x46 and 0x02 give 0x44, which the
        // mask below removes, so they count as equal.
        const auto field = [&](uint32_t at) { return ExtGet<uint32_t>(backup, at) ^ sb_get<uint32_t>(v, at); };
        return field(EXT_SB_FEATURE_COMPAT) || (field(EXT_SB_FEATURE_INCOMPAT) & ~0x44u) ||
                       (field(EXT_SB_FEATURE_RO_COMPAT) & ~0x22u) || field(EXT_SB_BLOCKS_COUNT_LO) ||
                       field(EXT_SB_INODES_COUNT) || std::memcmp(backup + EXT_SB_UUID, v->super + EXT_SB_UUID, 16)
                   ? 1
                   : 0;
    }
    return 0;
}

} // namespace VORN::E2fs
