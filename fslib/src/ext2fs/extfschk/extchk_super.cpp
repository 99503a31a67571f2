// The superblock check before the steps: geometry the rest of the check
// relies on, every group descriptor, the free counts, the UUID, features of
// revision 0, the orphan list (interrupted truncations and deletions are
// finished), the times, the journal's place and the directory-hash hint.
#include <cstring>
#include <initializer_list>
#include <utility>
#include "extchk.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_attr.h"
#include "fslib/e2fs_block_iterate.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/extenum.h"

namespace VORN::E2fs {
namespace {

using namespace ExtFS2;

// These three are byte offsets into the superblock, read through sb_get; kIDtime below is an
// offset into an inode instead.
constexpr uint32_t kLogFragSize = 0x1C;
constexpr uint32_t kMountTime = 0x2C;
constexpr uint32_t kWriteTime = 0x30;
// On an orphan this inode field holds the number of the next orphan and not a time, so
// release_orphan_inodes must read it before writing anything there.
constexpr uint32_t kIDtime = 0x14;

bool ReadOnly(const CheckContext* ctx) { return ctx->options & CHK_OPT_READ_ONLY; }
// Lowers bit 0 of the state in memory and leaves the other bits alone. It does not mark the
// superblock dirty, so both callers do that right after.
void ClearValidState(e2fs_volume* v) {
    sb_put<uint16_t>(v, EXT_SB_STATE, uint16_t(sb_get<uint16_t>(v, EXT_SB_STATE) & ~1u));
}
// For changes to the UUID and the features: besides the dirty mark it drops the primary-only flag,
// which repairs of counts and times leave as it is.
void DirtyAll(e2fs_volume* v) {
    e2fs_set_super_dirty(v);
    v->flags &= ~E2FS_VOL_PRIMARY_ONLY;
}

// One orphan's release.
struct OrphanRelease {
    CheckContext* ctx;
    ProblemContext* pctx;
    // It is the last quarter of the four-block buffer, so reading into it does not disturb the
    // blocks handed to e2fs_block_iterate.
    uint8_t* buf; // one block for the callback
    bool truncating;
    // First logical block past the size, rounded up: a size of 5000 with 4096-byte blocks gives 2,
    // so blocks 0 and 1 stay.
    uint64_t truncateBlock;
    // Bytes in use in the last kept block, 904 for a size of 5000; 0 means the size ends on a
    // block border and nothing needs wiping.
    uint32_t truncateOffset;
    uint64_t released;
    // Set when a block number is illegal or already free, while error holds a failed read or
    // write. Either one makes release_inode_blocks fail.
    bool abort;
    e2fs_code error;
};

// Called for each block of the inode; a negative index means a mapping block. Returning 0 keeps
// the block, and returning E2FS_ITER_CHANGED with *block zeroed tells the walk that the entry has
// to be stored again.
int release_orphan_block(e2fs_volume* v, uint32_t* block, int64_t index, uint32_t, int, void* priv) {
    auto* st = static_cast<OrphanRelease*>(priv);
    const uint32_t b = *block;
    st->pctx->blk = b;
    st->pctx->blkcount = index;
    if (b == 0 || b == 0xFFFFFFFFu) return 0;
    if (b < sb_first_data_block(v) || b >= sb_blocks_count(v)) {
        (void)report_problem(st->ctx, 0x000021, st->pctx);
        st->abort = true;
        return E2FS_ITER_ABORT;
    }
    // A block the bitmap shows as free must not be released: the free counts would go up a second
    // time for it. A missing bitmap is treated the same way, which is why the bitmaps are loaded
    // before the first orphan.
    if (!v->block_map || !e2fs_test_bit(v->block_map, b)) {
        (void)report_problem(st->ctx, 0x000022, st->pctx);
        st->abort = true;
        return E2FS_ITER_ABORT;
    }
    if (st->truncating) {
        if (index < 0) {
            // A mapping block goes only when nothing it maps is left.
            if ((st->error = io_read(v->channel, b, 1, st->buf))) return E2FS_ITER_ABORT;
            // One nonzero byte means an entry is still in use. This relies on the depth-first
            // order, where the mapped blocks are handled before the block that maps them.
            for (uint32_t i = 0; i < v->block_size; ++i)
                if (st->buf[i]) return 0;
        } else if (uint64_t(index) < st->truncateBlock) {
            // With truncateBlock 2 and truncateOffset 904, index 1 is the last kept block and
            // loses bytes 904 to 4095; index 0 is kept untouched.
            if (st->truncateOffset && uint64_t(index) + 1 == st->truncateBlock) {
                // Past the new end, the last kept block holds nothing.
                if ((st->error = io_read(v->channel, b, 1, st->buf))) return E2FS_ITER_ABORT;
                std::memset(st->buf + st->truncateOffset, 0, v->block_size - st->truncateOffset);
                if ((st->error = io_write(v->channel, b, 1, st->buf))) return E2FS_ITER_ABORT;
            }
            return 0;
        }
    }
    *block = 0;
    ++st->released;
    // Clears the bit in the block bitmap and raises the free counts of the group and the
    // superblock; the inode's own block count is settled later from released.
    ext2fs_block_alloc_stats(v, b, -1);
    return E2FS_ITER_CHANGED;
}

// Frees what an orphan no longer owns; false when the walk failed.
bool release_inode_blocks(CheckContext* ctx, uint32_t ino, e2fs_icache_entry* e, OrphanRelease* st,
                          uint8_t* buffer) {
    e2fs_volume* v = ctx->volume;
    uint8_t* inode = e->inode;
    // An inode without blocks to walk counts as success, so the caller goes on to finish its link
    // count and time handling.
    if (!e2fs_inode_uses_blocks(inode)) return true;
    const uint64_t size = uint64_t(ExtGet<uint32_t>(inode, EXT_I_SIZE_HIGH)) << 32 | ExtGet<uint32_t>(inode, EXT_I_SIZE_LO);
    // For a deletion both truncation fields stay 0 and the callback does not look at them, so it
    // gives up every legal block it is shown.
    if (st->truncating) {
        st->truncateBlock = (size + v->block_size - 1) / v->block_size;
        st->truncateOffset = uint32_t(size % v->block_size);
    }
    // The reference points at the cached entry itself, so block pointers changed by the walk and
    // the fields changed below end up in the same inode copy.
    e2fs_inode_ref ref{v, e, ino};
    const e2fs_code rc = e2fs_block_iterate(v, &ref, E2FS_ITER_DEPTH_FIRST, buffer, release_orphan_block, st);
    if (rc) {
        e2fs_report("release_inode_blocks", rc, "while calling e2fs_block_iterate for inode %d", int(ino));
        return false;
    }
    // The callback can end the walk early without the iterator returning an error, so its own two
    // results are tested separately.
    if (st->abort || st->error) return false;
    if (st->released) (void)e2fs_iblk_sub(v, inode, st->released);
    // The attribute block belongs to the inode, not to its data: a truncated file keeps it.
    const uint32_t acl = ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO);
    if (acl && !st->truncating) {
        // e2fs_adjust_ea_refcount lowers the share count by one and hands back what is left. The
        // block is freed only at 0, because other inodes may still refer to it.
        uint32_t count = 1;
        const e2fs_code ea = e2fs_adjust_ea_refcount(v, acl, st->buf, -1, &count);
        // With an illegal attribute block number there is nothing to free: a count of 1 skips the
        // release below, and only the pointer in the inode is cleared.
        if (ea == E2FS_BAD_EA_BLOCK_NUM) {
            count = 1;
        } else if (ea) {
            e2fs_report("release_inode_blocks", ea, "while calling e2fs_adjust_ea_refcount for inode %d", int(ino));
            return false;
        }
        if (count == 0) ext2fs_block_alloc_stats(v, acl, -1);
        ExtPut<uint32_t>(inode, EXT_I_FILE_ACL_LO, 0);
    }
    e->dirty = 1;
    return true;
}

// Finishes the truncations and deletions the orphan list records.
void release_orphan_inodes(CheckContext* ctx) {
    e2fs_volume* v = ctx->volume;
    // A read-only run leaves the list and the inodes on it exactly as found.
    if (ReadOnly(ctx)) return;
    uint32_t ino = sb_get<uint32_t>(v, EXT_SB_LAST_ORPHAN);
    if (ino) {
        // The head is cleared before any orphan is handled; from here on the chain is followed
        // through the local number alone. If the work breaks off, bad() lowers the valid state.
        sb_put<uint32_t>(v, EXT_SB_LAST_ORPHAN, 0);
        e2fs_set_super_dirty(v);
    }
    // When state bit 0x2 is set, the list has been dropped above but its inodes are not followed
    // or changed here.
    if (!ino || (sb_get<uint16_t>(v, EXT_SB_STATE) & 0x2)) return;
    const uint32_t firstIno = sb_first_ino(v), inodes = sb_inodes_count(v);
    ProblemContext p;
    clear_problem_context(&p);
    const auto bad = [&] {
        ClearValidState(v);
        e2fs_set_super_dirty(v);
    };
    // Only the head is tested here. Later links are tested inside the loop before they are
    // followed.
    if (ino < firstIno || ino > inodes) {
        p.ino = ino;
        (void)report_problem(ctx, 0x000023, &p);
        return bad();
    }
    // Four blocks: the first three are for e2fs_block_iterate, the fourth is the callback's own.
    auto* buffer = static_cast<uint8_t*>(e2fsck_allocate_memory(ctx, 4ull * v->block_size, "block iterate buffer"));
    if (!buffer) return bad();
    e2fs_bitmap* seen = nullptr;
    // The order matters: the seen bitmap is made only after the volume's bitmaps have loaded, so
    // after an early failure it is still null and the cleanup tests for that.
    bool failed = CheckReadBitmaps(ctx) != 0 || e2fs_allocate_inode_bitmap(v, "orphan list", &seen) != 0;
    // A chain never holds more inodes than the volume: a link back into it is a bad chain.
    for (uint64_t steps = 0; !failed && ino; ++steps) {
        (void)e2fs_mark_bit(seen, ino);
        e2fs_icache_entry* e = v->icache->handler(ino);
        if (!e) {
            CheckFatal(ctx, "ERROR: while reading inode in release_orphan_inodes");
            failed = true;
            break;
        }
        uint8_t* inode = e->inode;
        // A link count above 0 means the file lives on and only its tail goes; at 0 the whole
        // inode is released.
        const bool linked = ExtGet<uint16_t>(inode, EXT_I_LINKS_COUNT) != 0;
        clear_problem_context(&p);
        p.ino = ino;
        p.inode = inode;
        p.str = linked ? "Truncating" : "Clearing";
        (void)report_problem(ctx, 0x000020, &p);
        // Must be read now, since the same field is overwritten with a time or 0 further down.
        const uint32_t next = ExtGet<uint32_t>(inode, kIDtime);
        // The current inode is already marked as seen, so a link to itself is caught too. The test
        // comes before any release, so an inode with a bad link keeps its blocks. A link of 0 is
        // the normal end.
        if (next && (next < firstIno || next > inodes || e2fs_test_bit(seen, next) || steps + 1 >= inodes)) {
            p.ino = next;
            p.inode = nullptr;
            (void)report_problem(ctx, 0x000024, &p);
            (void)v->icache->release(ino);
            failed = true;
            break;
        }
        OrphanRelease st{ctx, &p, buffer + 3ull * v->block_size, linked, 0, 0, 0, false, 0};
        if (!release_inode_blocks(ctx, ino, e, &st, buffer)) {
            (void)v->icache->release(ino);
            failed = true;
            break;
        }
        if (!linked) {
            // The directory flag makes the group's count of used directories go down together with
            // the inode.
            ext2fs_inode_alloc_stats2(v, ino, -1, (ExtGet<uint16_t>(inode, EXT_I_MODE) & 0xF000) == 0x4000);
            ExtPut<uint32_t>(inode, kIDtime, uint32_t(ctx->now));
        } else {
            // The file stays in use, so the leftover chain link must not be taken for a deletion
            // time.
            ExtPut<uint32_t>(inode, kIDtime, 0);
        }
        // Set again because the time field changed after release_inode_blocks, which may also have
        // returned early without setting it.
        e->dirty = 1;
        e2fs_code rc = v->icache->flush(ino);
        // Released even when the flush failed, so that every entry taken from the cache in this
        // loop is given back before the loop is left.
        const e2fs_code released = v->icache->release(ino);
        if (rc || released) {
            failed = true;
            break;
        }
        ino = next;
        // A stop request takes effect between two inodes, not within one, and counts as a failure
        // so that the valid state is lowered.
        if (ctx->runFlags & CHK_RUN_STOP) failed = true;
    }
    if (seen) e2fs_free_bitmap(seen);
    e2fs_free_mem(&buffer);
    if (failed) bad();
}

// Works in two passes. The first reports each field that is out of bounds by itself; the second,
// reached only when all passed, compares fields with each other and reports the first mismatch.
// Any finding sets the abort flag and *stop, and nothing is repaired.
void CheckGeometry(CheckContext* ctx, bool* stop) {
    e2fs_volume* v = ctx->volume;
    const uint32_t logBlock = sb_get<uint32_t>(v, EXT_SB_LOG_BLOCK_SIZE);
    // The shift is capped at 6 so that a wild value cannot overflow it; the raw value is still
    // judged in the table below.
    const uint64_t B = 1024ull << (logBlock > 6 ? 6 : logBlock);
    const bool rev1 = sb_get<uint32_t>(v, EXT_SB_REV_LEVEL) >= 1;
    const uint64_t isize = rev1 ? sb_get<uint16_t>(v, EXT_SB_INODE_SIZE) : 128;
    // An inode size of 0 would divide by zero here. It gives 0 inodes per block and is reported by
    // the inode_size row.
    const uint64_t ipb = isize ? B / isize : 0;
    uint64_t bpgMax = 8 * B;
    // One bitmap block holds 8 * B bits, 32768 for 4096-byte blocks. From 65536 on the limit
    // becomes 65528, because a group's free count has only 16 bits.
    if (bpgMax >= 65536) bpgMax = 65528;
    const int64_t bpg = sb_blocks_per_group(v);
    // Signed on purpose: fewer than 4 blocks per group gives a negative limit and not a huge one.
    // With 16 inodes per block and 32768 blocks per group the product is 524224, so the limit
    // becomes 65520.
    int64_t ipgMax = int64_t(ipb) * (bpg - 4);
    if (ipgMax > int64_t(65536 - ipb)) ipgMax = int64_t(65536 - ipb);
    const uint64_t blocks = sb_blocks_count(v), inodes = sb_inodes_count(v);
    const uint64_t fpg = sb_get<uint32_t>(v, EXT_SB_FRAGS_PER_GROUP);
    const uint64_t ipg = sb_inodes_per_group(v);
    const struct {
        const char* name;
        uint64_t value;
        bool bad;
    } fields[] = {
        {"inodes_count", inodes, inodes == 0},
        {"blocks_count", blocks, blocks == 0},
        {"first_data_block", sb_first_data_block(v), sb_first_data_block(v) > blocks},
        {"log_block_size", logBlock, logBlock > 6},
        {"log_frag_size", sb_get<uint32_t>(v, kLogFragSize), sb_get<uint32_t>(v, kLogFragSize) > logBlock},
        {"frags_per_group", fpg, int64_t(fpg) < bpg || fpg > bpgMax},
        {"blocks_per_group", uint64_t(bpg), bpg < 8 || uint64_t(bpg) > bpgMax},
        {"inodes_per_group", ipg, ipg < ipb || int64_t(ipg) > ipgMax},
        {"r_blocks_count", sb_get<uint32_t>(v, EXT_SB_R_BLOCKS_COUNT_LO), sb_get<uint32_t>(v, EXT_SB_R_BLOCKS_COUNT_LO) > blocks / 2},
        {"reserved_gdt_blocks", sb_get<uint16_t>(v, EXT_SB_RESERVED_GDT), sb_get<uint16_t>(v, EXT_SB_RESERVED_GDT) > B / 4},
        {"first_ino", sb_get<uint32_t>(v, EXT_SB_FIRST_INO),
         rev1 && (sb_get<uint32_t>(v, EXT_SB_FIRST_INO) < 11 || sb_get<uint32_t>(v, EXT_SB_FIRST_INO) > inodes)},
        {"inode_size", isize, isize < 128 || isize > B},
    };
    // Does not end at the first bad field, so one run names them all.
    for (const auto& f : fields) {
        if (!f.bad) continue;
        ProblemContext p;
        clear_problem_context(&p);
        p.str = f.name;
        p.num = f.value;
        (void)report_problem(ctx, 0x00000B, &p);
        ctx->runFlags |= CHK_RUN_ABORT;
        *stop = true;
    }
    if (*stop) return;
    ProblemContext p;
    clear_problem_context(&p);
    // Only a power of two has no bit in common with itself less one: 256 & 255 is 0, but 384 & 383
    // is 256.
    if (isize & (isize - 1)) {
        p.str = "inode_size";
        p.num = isize;
        (void)report_problem(ctx, 0x00000B, &p);
    } else if ((1024ull << sb_get<uint32_t>(v, kLogFragSize)) != B) {
        p.blk = B;
        p.blk2 = 1024ull << sb_get<uint32_t>(v, kLogFragSize);
        (void)report_problem(ctx, 0x000006, &p);
    } else if (int64_t(fpg) != bpg) {
        p.blk = uint64_t(bpg);
        p.blk2 = fpg;
        (void)report_problem(ctx, 0x000007, &p);
    } else if (sb_first_data_block(v) != (B == 1024 ? 1u : 0u)) {
        // Block 0 is taken by the boot area when blocks are 1024 bytes, so data starts at 1; with
        // larger blocks the superblock lies inside block 0 and data starts at 0.
        p.blk = sb_first_data_block(v);
        p.blk2 = B == 1024 ? 1 : 0;
        (void)report_problem(ctx, 0x000008, &p);
    } else {
        return;
    }
    ctx->runFlags |= CHK_RUN_ABORT;
    *stop = true;
}

// Checks each group's three metadata locations, then its flags, checksum and unused count, while
// adding up the free counts that the superblock is compared with at the end.
void CheckDescriptors(CheckContext* ctx) {
    e2fs_volume* v = ctx->volume;
    const uint32_t groups = v->group_count;
    const uint32_t bpg = sb_blocks_per_group(v), ipg = sb_inodes_per_group(v);
    const uint32_t first = sb_first_data_block(v), blocks = sb_blocks_count(v);
    const bool flex = sb_incompat(v) & EXT_INCOMPAT_FLEX_BG;
    const bool csum = has_gdt_csum(v);
    uint64_t freeBlocks = 0, freeInodes = 0;
    for (uint32_t g = 0; g < groups; ++g) {
        e2fs_group_desc* gd = group_desc(v, g);
        ProblemContext p;
        clear_problem_context(&p);
        p.group = int32_t(g);
        uint64_t lo = first + uint64_t(g) * bpg;
        // With first 1 and 8192 blocks per group, group 2 covers 16385 to 24576. The last group
        // may be shorter and ends with the volume.
        uint64_t hi = g + 1 == groups ? uint64_t(blocks) - 1 : lo + bpg - 1;
        // With flexible groups the metadata may lie in another group, so only the bounds of the
        // volume apply.
        if (flex) {
            lo = first;
            hi = uint64_t(blocks) - 1;
        }
        const auto outside = [&](uint64_t b) { return b < lo || b > hi; };
        if (outside(gd->bg_block_bitmap)) {
            p.blk = gd->bg_block_bitmap;
            if (report_problem(ctx, 0x000001, &p)) gd->bg_block_bitmap = 0;
        }
        // Tested apart from the range, since a location of 0 may have been there from the start
        // and lies within the range when the first data block is 0.
        if (!gd->bg_block_bitmap) {
            ++ctx->invalidBlockBitmap[g];
            ++ctx->invalidBitmaps;
        }
        if (outside(gd->bg_inode_bitmap)) {
            p.blk = gd->bg_inode_bitmap;
            if (report_problem(ctx, 0x000002, &p)) gd->bg_inode_bitmap = 0;
        }
        if (!gd->bg_inode_bitmap) {
            ++ctx->invalidInodeBitmap[g];
            ++ctx->invalidBitmaps;
        }
        // Both the first and the last block of the table must lie in range; a table that starts
        // inside and runs out is refused as well.
        if (outside(gd->bg_inode_table) || outside(uint64_t(gd->bg_inode_table) + v->inode_blocks_per_group - 1)) {
            p.blk = gd->bg_inode_table;
            if (report_problem(ctx, 0x000003, &p)) gd->bg_inode_table = 0;
        }
        if (!gd->bg_inode_table) {
            ++ctx->invalidInodeTable[g];
            ++ctx->invalidBitmaps;
        }
        freeBlocks += gd->bg_free_blocks_count;
        freeInodes += gd->bg_free_inodes_count;
        if (gd->bg_free_blocks_count > bpg || gd->bg_free_inodes_count > ipg || gd->bg_used_dirs_count > ipg)
            e2fs_unmark_valid(v);
        bool repaired = false;
        // The repair runs only when report_problem agrees, but the volume loses its valid mark
        // either way.
        const auto finding = [&](uint32_t code, auto repair) {
            if (report_problem(ctx, code, &p)) {
                repair();
                repaired = true;
            }
            e2fs_unmark_valid(v);
        };
        if (!e2fs_group_desc_checksum_ok(v, g)) {
            // With a wrong checksum the uninit flags and the unused count cannot be relied on, so
            // clearing them makes the group count as fully initialized.
            finding(0x000035, [&] {
                gd->bg_flags &= uint16_t(~(EXT_BG_INODE_UNINIT | EXT_BG_BLOCK_UNINIT));
                gd->bg_itable_unused = 0;
            });
        }
        if (!csum && ((gd->bg_flags & (EXT_BG_INODE_UNINIT | EXT_BG_BLOCK_UNINIT)) || gd->bg_itable_unused)) {
            finding(0x000036, [&] {
                gd->bg_flags &= uint16_t(~(EXT_BG_INODE_UNINIT | EXT_BG_BLOCK_UNINIT));
                gd->bg_itable_unused = 0;
            });
        }
        if (g + 1 == groups && (gd->bg_flags & EXT_BG_BLOCK_UNINIT))
            finding(0x000039, [&] { gd->bg_flags &= uint16_t(~EXT_BG_BLOCK_UNINIT); });
        if ((gd->bg_flags & EXT_BG_BLOCK_UNINIT) && !(gd->bg_flags & EXT_BG_INODE_UNINIT))
            finding(0x000037, [&] { gd->bg_flags &= uint16_t(~EXT_BG_BLOCK_UNINIT); });
        // Unused inodes are part of the free ones: 200 unused with 100 free cannot be right. The
        // repair to 0 claims no unused tail at all.
        if (csum && (gd->bg_itable_unused > gd->bg_free_inodes_count || gd->bg_itable_unused > ipg)) {
            p.blk = gd->bg_itable_unused;
            finding(0x000038, [&] { gd->bg_itable_unused = 0; });
        }
        if (repaired) {
            // Done once after all the repairs to this group, since the checksum covers the fields
            // they change.
            e2fs_update_group_checksum(v, g);
            e2fs_set_super_dirty(v);
        }
    }
    const bool readOnly = ReadOnly(ctx);
    if (freeBlocks != sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO) || freeInodes != sb_get<uint32_t>(v, EXT_SB_FREE_INODES)) {
        if (readOnly) {
            e2fs_unmark_valid(v);
        } else {
            // The sums of the descriptors win over the superblock's totals, without a question
            // being asked.
            sb_put<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO, uint32_t(freeBlocks));
            sb_put<uint32_t>(v, EXT_SB_FREE_INODES, uint32_t(freeInodes));
            e2fs_set_super_dirty(v);
        }
    }
    const uint64_t freeCount = readOnly ? sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO) : freeBlocks;
    if (freeCount > blocks || sb_get<uint32_t>(v, EXT_SB_FREE_INODES) > sb_inodes_count(v)) e2fs_unmark_valid(v);
    if (ctx->invalidBitmaps && !readOnly) {
        ClearValidState(v);
        e2fs_set_super_dirty(v);
    }
}

} // namespace

// The geometry comes first because the later steps divide and index by it; when it fails, nothing
// else is looked at.
void check_volume_super(CheckContext* ctx) {
    e2fs_volume* v = ctx->volume;
    bool stop = false;
    CheckGeometry(ctx, &stop);
    if (stop) return;
    const uint32_t groups = v->group_count;
    ctx->invalidInodeBitmap = static_cast<int*>(e2fsck_allocate_memory(ctx, groups * sizeof(int), "invalid_inode_bitmap"));
    ctx->invalidBlockBitmap = static_cast<int*>(e2fsck_allocate_memory(ctx, groups * sizeof(int), "invalid_block_bitmap"));
    ctx->invalidInodeTable = static_cast<int*>(e2fsck_allocate_memory(ctx, groups * sizeof(int), "invalid_inode_table"));
    if (!ctx->invalidInodeBitmap || !ctx->invalidBlockBitmap || !ctx->invalidInodeTable) return;
    ProblemContext p;
    clear_problem_context(&p);
    // Multiplied in 64 bits: 4 groups of 2048 inodes make 8192. Settled before the descriptors and
    // orphans, which use the inode count as their limit.
    const uint64_t expected = uint64_t(groups) * sb_inodes_per_group(v);
    if (sb_inodes_count(v) != expected) {
        p.ino = sb_inodes_count(v);
        p.ino2 = uint32_t(expected);
        if (report_problem(ctx, 0x00000D, &p)) {
            sb_put<uint32_t>(v, EXT_SB_INODES_COUNT, uint32_t(expected));
            e2fs_set_super_dirty(v);
        }
    }
    CheckDescriptors(ctx);
    // In a read-only run these three findings are not even reported, unlike the inode count above
    // and the times below.
    if (!ReadOnly(ctx)) {
        clear_problem_context(&p);
        if (CheckIsNullId(v->super + EXT_SB_UUID) && report_problem(ctx, 0x000009, &p)) {
            CheckRandomId(v->super + EXT_SB_UUID);
            DirtyAll(v);
        }
        if (sb_get<uint32_t>(v, EXT_SB_CREATOR_OS) == 1 && (sb_incompat(v) & EXT_INCOMPAT_FILETYPE) &&
            report_problem(ctx, 0x00000E, &p)) {
            sb_put<uint32_t>(v, EXT_SB_FEATURE_INCOMPAT, sb_incompat(v) & ~EXT_INCOMPAT_FILETYPE);
            DirtyAll(v);
        }
        if (sb_get<uint32_t>(v, EXT_SB_REV_LEVEL) == 0 &&
            (sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) || sb_incompat(v) || sb_ro_compat(v)) &&
            report_problem(ctx, 0x00001A, &p)) {
            e2fs_make_dynamic(v->super);
            DirtyAll(v);
        }
    }
    // Runs after the descriptor check, so the superblock's free totals have been matched to the
    // groups before each release moves both in step.
    release_orphan_inodes(ctx);
    for (const auto& [field, code] : {std::pair<uint32_t, uint32_t>{kMountTime, 0x000031}, {kWriteTime, 0x000032}}) {
        const uint32_t t = sb_get<uint32_t>(v, field);
        // Widened to 64 bits before comparing; a time equal to now passes, only one in the future
        // is reported.
        if (int64_t(t) <= ctx->now) continue;
        clear_problem_context(&p);
        p.num = t;
        if (report_problem(ctx, code, &p)) {
            sb_put<uint32_t>(v, field, uint32_t(ctx->now));
            e2fs_set_super_dirty(v);
        }
    }
    move_journal(ctx);
    if (!ReadOnly(ctx) && (sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) & EXT_COMPAT_DIR_INDEX) &&
        !(sb_get<uint32_t>(v, EXT_SB_FLAGS) & 0x3)) {
        clear_problem_context(&p);
        if (report_problem(ctx, 0x000034, &p)) {
            // Reached only when both low flag bits are clear, and keeps the others: 0x4 becomes
            // 0x5. A volume with either bit set is left alone.
            sb_put<uint32_t>(v, EXT_SB_FLAGS, sb_get<uint32_t>(v, EXT_SB_FLAGS) | 0x1);
            e2fs_set_super_dirty(v);
        }
    }
}

} // namespace VORN::E2fs
