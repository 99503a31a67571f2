// Step 1: every inode once, in number order, through the inode scan. What
// can be judged from one inode alone is checked here; the blocks of each
// inode are claimed by the block checks; at the end the attribute-block
// reference counts are settled, colliding group tables moved and the
// resize inode rebuilt when asked.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include "extchk_step1.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_attr.h"
#include "fslib/e2fs_dir_blocks.h"
#include "fslib/e2fs_extent_handle.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_initialize.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_reserved_inodes.h"

namespace VORN::E2fs {
namespace {

using ExtFS2::ExtGet;
using ExtFS2::ExtPut;
using namespace ExtFS2;

// The size of the original inode. The extra size is counted from here, so in-inode attributes
// start at 128 + extra.
constexpr uint32_t kInodeExtraOffset = 128;

// State shared by the helpers during one run of the step. The inode buffer is refilled by the scan
// for each inode, and the helpers repair it in place before they write it, so anything that must
// outlive the current inode has to be copied. The problem context is reused too, and values left
// in it show up in later reports.
struct Step1 {
    CheckContext* ctx;
    e2fs_volume* v;
    uint8_t* inode;
    uint32_t inodeSize;
    uint8_t* blockBuf;
    ProblemContext pctx;
    bool imagic;
    bool badTimes;
};

// Answers false so that a failing helper can return it directly. Setting the flag stops nothing by
// itself; the callers and loops have to test it.
bool Abort(CheckContext* ctx) {
    ctx->runFlags |= CHK_RUN_ABORT;
    return false;
}

// Allocates an inode map; reports 0x010024 with the number and aborts on failure.
bool MakeInodeMap(CheckContext* ctx, const char* name, int number, e2fs_bitmap** map) {
    // An existing map is kept with its bits, so callers can ask for it again each time they need
    // it.
    if (*map) return true;
    const e2fs_code rc = e2fs_allocate_inode_bitmap(ctx->volume, name, map);
    if (!rc) return true;
    ProblemContext p;
    clear_problem_context(&p);
    p.error = rc;
    p.num = uint64_t(number);
    report_problem(ctx, 0x010024, &p);
    return Abort(ctx);
}

// Writes the old 128-byte part; RecreateResizeInode passes CheckWriteInode a buffer of just that
// size. A change behind byte 128 needs WriteFull, which passes the real inode size.
bool Write(Step1& s, uint32_t ino) { return CheckWriteInode(s.ctx, ino, s.inode, "pass1") == 0; }
bool WriteFull(Step1& s, uint32_t ino, const char* source = "pass1") {
    return CheckWriteInodeFull(s.ctx, ino, s.inode, s.inodeSize, source) == 0;
}

// True means that the repair may be made. Callers fill the details in pctx first and change the
// inode only after a true answer.
bool Fix(Step1& s, uint32_t code) { return report_problem(s.ctx, code, &s.pctx) != 0; }

// Claims a group table block by block; a block already claimed is reported
// once per group. Answers false when a cancel ends the whole claiming.
bool ClaimTable(Step1& s, uint32_t group, uint32_t first, uint32_t count, uint32_t code, int* invalid) {
    CheckContext* ctx = s.ctx;
    // The 64-bit counter keeps the end from wrapping: a damaged first of 0xFFFFFFF0 with 32 blocks
    // ends at 0x100000010 and not at 0x10.
    for (uint64_t b = first; b < uint64_t(first) + count; ++b) {
        if (e2fs_test_bit(ctx->usedBlocks, uint32_t(b)) > 0) {
            s.pctx.blk = b;
            // The flag is tested before the question, so once a repair is agreed, further
            // collisions in the same table ask nothing. invalidBitmaps thus counts tables to move,
            // not colliding blocks.
            if (!invalid[group] && Fix(s, code)) {
                ++invalid[group];
                ++ctx->invalidBitmaps;
            }
            if (ctx->runFlags & CHK_RUN_CANCEL) return false;
        } else {
            e2fs_mark_bit(ctx->usedBlocks, uint32_t(b));
        }
    }
    return true;
}

// Fills usedBlocks before any inode is looked at. The order decides who keeps a contested block:
// the earlier claimant holds it and the later table is flagged for moving. A table whose
// descriptor field is 0 claims nothing here.
void ClaimMetadata(Step1& s) {
    e2fs_volume* v = s.v;
    CheckContext* ctx = s.ctx;
    for (uint32_t g = 0; g < v->group_count; ++g) {
        s.pctx.group = int32_t(g);
        reserve_group_metadata(v, g, ctx->usedBlocks);
        const e2fs_group_desc* gd = group_desc(v, g);
        if (gd->bg_inode_table &&
            !ClaimTable(s, g, gd->bg_inode_table, v->inode_blocks_per_group, 0x010009, ctx->invalidInodeTable))
            break;
        if (gd->bg_block_bitmap && !ClaimTable(s, g, gd->bg_block_bitmap, 1, 0x010007, ctx->invalidBlockBitmap)) break;
        if (gd->bg_inode_bitmap && !ClaimTable(s, g, gd->bg_inode_bitmap, 1, 0x010008, ctx->invalidInodeBitmap)) break;
    }
    // Otherwise the last group number would be carried into the reports that follow.
    clear_problem_context(&s.pctx);
}

// The inode is copied because the scan overwrites its buffer with the next one. Flushing as soon
// as the count reaches the limit keeps the next store inside the array.
void Defer(Step1& s, uint32_t ino) {
    CheckContext* ctx = s.ctx;
    DeferredInode& d = ctx->deferred[ctx->deferredCount++];
    d.ino = ino;
    std::memcpy(d.inode, s.inode, sizeof d.inode);
    if (ctx->deferredCount >= ctx->deferredLimit) run_deferred_inodes(ctx, s.blockBuf);
}

void CheckBlocksNow(Step1& s) {
    // Together with the number set in CheckInode this lets the hooks answer from the scan buffer
    // while the blocks are walked.
    s.ctx->currentInode = s.inode;
    check_blocks(s.ctx, &s.pctx, s.blockBuf);
}

void CheckImmutable(Step1& s, uint32_t ino) {
    const uint32_t flags = InodeFlags(s.inode);
    // One question covers both flags, and both are cleared together. Only device, FIFO, socket and
    // symlink inodes are brought here.
    if (!(flags & (IMMUTABLE_FL | APPEND_FL)) || !Fix(s, 0x010030)) return;
    ExtPut<uint32_t>(s.inode, EXT_I_FLAGS, flags & ~(IMMUTABLE_FL | APPEND_FL));
    Write(s, ino);
}

void CheckSpecialSize(Step1& s, uint32_t ino) {
    // Both halves are tested, since a size of exactly 4 GiB has a low half of 0.
    if (!ExtGet<uint32_t>(s.inode, EXT_I_SIZE_LO) && !ExtGet<uint32_t>(s.inode, EXT_I_SIZE_HIGH)) return;
    if (!Fix(s, 0x010032)) return;
    ExtPut<uint32_t>(s.inode, EXT_I_SIZE_LO, 0);
    ExtPut<uint32_t>(s.inode, EXT_I_SIZE_HIGH, 0);
    Write(s, ino);
}

// In-inode attributes of a large inode: entries after the magic word, with
// their values inside the same area. Answers the first problem, or 0.
uint32_t CheckInInodeAttrs(Step1& s, uint32_t extra) {
    // With a 256-byte inode and an extra size of 32 the area starts at 128 + 32 + 4 = 164 and is
    // 92 bytes long.
    const uint32_t areaStart = kInodeExtraOffset + extra + 4;
    const int64_t area = int64_t(s.inodeSize) - areaStart;
    const uint8_t* start = s.inode + areaStart;
    int64_t remain = area;
    uint64_t at = 0;
    // A zero word ends the list. The bound is tested first, so that the word itself is read from
    // inside the area.
    while (at + 4 <= uint64_t(area) && ExtGet<uint32_t>(start, uint32_t(at))) {
        const uint8_t* e = start + at;
        if (at + 16 > uint64_t(area)) { // no room for the entry head
            s.pctx.num = e[0];
            return 0x010050;
        }
        // remain is the space not yet spent on heads, names or values, while at moves over heads
        // and names only. In an area of 92 bytes, an entry with a 5-byte name and a 20-byte value
        // leaves 92 - 16 - 8 - 20 = 48, and the next entry starts at 24.
        remain -= 16;
        // Names are padded to a multiple of 4: a length of 5 takes 8 bytes, a length of 8 stays 8.
        const uint32_t nameSize = (e[0] + 3u) & ~3u;
        if (int64_t(nameSize) > remain) {
            s.pctx.num = e[0];
            return 0x010050;
        }
        remain -= nameSize;
        const uint32_t valueSize = ExtGet<uint32_t>(e, 8);
        if (valueSize == 0 || int64_t(valueSize) > remain) {
            s.pctx.num = valueSize;
            return 0x010053;
        }
        // A value here has to lie in the inode itself, so a block number for it is a problem.
        if (const uint32_t valueBlock = ExtGet<uint32_t>(e, 4)) {
            s.pctx.num = valueBlock;
            return 0x010052;
        }
        const uint32_t hash = ExtGet<uint32_t>(e, 12);
        if (hash) {
            // The value must lie in the area before it can be hashed.
            const uint32_t offset = ExtGet<uint16_t>(e, 2);
            // Value offsets count from the start of the area, not from the entry. The sum is made
            // in 64 bits so that it cannot wrap.
            if (uint64_t(offset) + valueSize > uint64_t(area)) {
                s.pctx.num = offset;
                return 0x010051;
            }
            if (e2fs_attr_entry_hash(e, start + offset) != hash) {
                s.pctx.num = hash;
                return 0x010054;
            }
        }
        remain -= valueSize;
        at += 16 + nameSize;
    }
    return 0;
}

void CheckLargeInode(Step1& s, uint32_t ino) {
    // Revision 0 and 128-byte inodes have no space behind the old part, so there is nothing to
    // check.
    if (sb_get<uint32_t>(s.v, EXT_SB_REV_LEVEL) == 0 || s.inodeSize == 128) return;
    const uint32_t extra = ExtGet<uint16_t>(s.inode, EXT_I_EXTRA_ISIZE);
    // For a 256-byte inode the accepted sizes are 0 and 4 to 128. A value of 200 is reported and
    // set to 4. The function returns even if the repair is refused, because the attribute area
    // cannot be located from a wrong size.
    if (extra && (extra < 4 || extra > s.inodeSize - kInodeExtraOffset)) {
        if (Fix(s, 0x01004F)) {
            ExtPut<uint16_t>(s.inode, EXT_I_EXTRA_ISIZE, 4);
            WriteFull(s, ino);
        }
        return;
    }
    // The magic word must fit before it is read: with 256 bytes and an extra size of 128 its end
    // would be at 260, outside the buffer.
    if (uint64_t(kInodeExtraOffset) + extra + 4 > s.inodeSize ||
        ExtGet<uint32_t>(s.inode, kInodeExtraOffset + extra) != EA_MAGIC_V2)
        return;
    const uint32_t problem = CheckInInodeAttrs(s, extra);
    if (problem && Fix(s, problem)) {
        // A zero first word makes the list empty, so the repair drops all in-inode attributes, not
        // just the one reported. The word lies behind byte 128, hence the full write.
        ExtPut<uint32_t>(s.inode, kInodeExtraOffset + extra + 4, 0);
        WriteFull(s, ino);
    }
    // The same context serves the later tests of this inode, which must not report this value.
    s.pctx.num = 0;
}

// A device, FIFO or socket inode whose first block is a directory block
// starting with "." and "..": it was a directory.
void CheckIsReallyDir(Step1& s, uint32_t ino) {
    e2fs_volume* v = s.v;
    const uint32_t type = InodeType(s.inode);
    // Directories, regular files and symlinks are left alone, and without a first slot there is no
    // block to look at.
    if (type == 0x4000 || type == 0x8000 || type == 0xA000 || !ExtGet<uint32_t>(s.inode, EXT_I_BLOCK)) return;
    const uint32_t first = sb_first_data_block(v), count = sb_blocks_count(v);
    bool notDevice = false;
    uint32_t blk = 0;
    if (ExtentMapped(v, s.inode)) {
        // The walk reads the inode through the cache: it must see this copy.
        e2fs_icache_entry* e = v->icache->handler(ino);
        if (!e) return;
        std::memcpy(e->inode, s.inode, 128);
        const e2fs_code rc = e2fs_bmap32(v, ino, e->inode, nullptr, 0, 0, nullptr, &blk);
        // The entry was borrowed for the lookup only; with the dirty mark gone, its release has no
        // change to write back.
        e->dirty = 0;
        (void)v->icache->release(ino);
        if (rc || blk < first || blk >= count) return;
        notDevice = true;
    } else {
        for (uint32_t i = 0; i < 15; ++i) {
            const uint32_t b = ExtGet<uint32_t>(s.inode, EXT_I_BLOCK + 4 * i);
            if (!b) continue;
            // One slot out of range, or pointing at a block already claimed, is enough to give up:
            // the slots are then no credible block list.
            if (b < first || b >= count || e2fs_test_bit(s.ctx->usedBlocks, b) > 0) return;
            // A device number sits in the first slots, so a value in slot 4 or later speaks
            // against a device.
            if (i >= 4) notDevice = true;
        }
        blk = ExtGet<uint32_t>(s.inode, EXT_I_BLOCK);
    }
    // A directory normally has at least two links, its name and its own "." entry. A device with
    // one link and only low slots filled is therefore believed.
    if ((type == 0x2000 || type == 0x6000) && ExtGet<uint16_t>(s.inode, EXT_I_LINKS_COUNT) == 1 && !notDevice) return;
    const char* previous = set_io_operation("reading directory block");
    const e2fs_code rc = e2fs_read_dir_block(v, blk, s.blockBuf);
    set_io_operation(previous);
    if (rc) return;
    const uint8_t* b = s.blockBuf;
    const uint32_t bs = v->block_size;
    uint32_t recLen = 0;
    // The first entry must be a one-character "." that names this very inode. Its length must
    // leave room for a second entry: in a 4096-byte block it has to be below 4084, which keeps the
    // reads at d inside the block.
    if (b[6] != 1 || b[8] != '.' || ExtGet<uint32_t>(b, 0) != ino ||
        e2fs_rec_len_decode(bs, ExtGet<uint16_t>(b, 4), &recLen) || recLen < 12 || recLen % 4 || recLen >= bs - 12)
        return;
    const uint8_t* d = b + recLen;
    uint32_t recLen2 = 0;
    if (d[6] != 2 || d[8] != '.' || d[9] != '.' || e2fs_rec_len_decode(bs, ExtGet<uint16_t>(d, 4), &recLen2) ||
        recLen2 < 12 || recLen2 % 4)
        return;
    if (!Fix(s, 0x010055)) return;
    // Only the type changes; the permission bits stay, so 0x21A4 becomes 0x41A4.
    ExtPut<uint16_t>(s.inode, EXT_I_MODE, uint16_t((InodeMode(s.inode) & 0x0FFF) | 0x4000));
    WriteFull(s, ino, "check_is_really_dir");
}

// The bad-block inode: its blocks are claimed, checked against the metadata.
bool CheckBadBlockInode(Step1& s) {
    CheckContext* ctx = s.ctx;
    e2fs_bitmap* metadata = nullptr;
    // Copied before the walk, so that the callback can compare against a state that blocks marked
    // during the walk do not alter.
    if (const e2fs_code rc = e2fs_copy_bitmap(ctx->usedBlocks, &metadata)) {
        s.pctx.error = rc;
        s.pctx.num = 4;
        report_problem(ctx, 0x010025, &s.pctx);
        return Abort(ctx);
    }
    BlockWalkState st{};
    st.ino = 1;
    st.lastBlock = st.lastDirBlock = -1;
    st.pctx = &s.pctx;
    st.inode = s.inode;
    st.ctx = ctx;
    st.metadata = metadata;
    const e2fs_code rc = walk_inode_blocks(ctx, 1, s.inode, 0, s.blockBuf, step1_badblock_callback, &st);
    e2fs_free_bitmap(metadata);
    // The walk was lent this context and may have filled it, so the inode details are set again
    // before anything more is reported.
    clear_problem_context(&s.pctx);
    s.pctx.ino = 1;
    s.pctx.inode = s.inode;
    if (rc) {
        s.pctx.error = rc;
        report_problem(ctx, 0x010029, &s.pctx);
        return Abort(ctx);
    }
    // Refusing this question aborts the run; agreeing only lets the step continue.
    if ((st.flags & WALK_BADBLOCK_CHECK) && !Fix(s, 0x010016)) return Abort(ctx);
    e2fs_mark_bit(ctx->usedInodes, 1);
    return true;
}

// One inode of the scan; a stop is left in the run flags.
void CheckInode(Step1& s, uint32_t ino) {
    CheckContext* ctx = s.ctx;
    e2fs_volume* v = s.v;
    uint8_t* inode = s.inode;
    clear_problem_context(&s.pctx);
    s.pctx.ino = ino;
    s.pctx.inode = inode;
    // Number and buffer are set as a pair: from here the hooks answer about this inode from the
    // buffer, including repairs that are not yet on disk.
    ctx->currentInodeNumber = ino;
    ctx->currentInode = inode;

    const uint16_t links = ExtGet<uint16_t>(inode, EXT_I_LINKS_COUNT);
    // Inodes without links get no entry in the link counts.
    if (links) {
        if (const e2fs_code rc = e2fs_icnt_store(ctx->linkCounts, ino, links)) {
            s.pctx.num = links;
            s.pctx.error = rc;
            report_problem(ctx, 0x01002A, &s.pctx);
            Abort(ctx);
            return;
        }
    }
    // The bad-block, root and journal inodes get the extent tests even when their link count is 0.
    const bool special = ino == 1 || ino == 2 || ino == EXT_JOURNAL_INO;
    uint32_t flags = InodeFlags(inode);
    if ((flags & EXT_EXTENTS_FL) && !ExtentsVolume(v) && (links || special)) {
        // An inode uses extents but the volume does not announce them. A good header suggests that
        // the volume's feature bit is missing, and the bit is set on agreement. With a bad header,
        // or after a refusal, the second question offers to clear the inode instead.
        if (e2fs_extent_check_header(inode + EXT_I_BLOCK, EXT_I_BLOCK_SIZE) == 0 && Fix(s, 0x01005B)) {
            sb_put<uint32_t>(v, EXT_SB_FEATURE_INCOMPAT, sb_incompat(v) | EXT_INCOMPAT_EXTENTS);
            e2fs_set_super_dirty(v);
        } else if (Fix(s, 0x01005A)) {
            clear_inode(ctx, ino, inode, 0, "pass1");
            // clear_inode has just removed inode 1 from the map. It is reserved, so it has to
            // count as used all the same.
            if (ino == 1) e2fs_mark_bit(ctx->usedInodes, 1);
            return;
        }
    }
    const uint32_t type = InodeType(inode);
    // The reverse case: the slots start with a good extent header but the inode lacks the flag.
    // Without the flag the header words would be read as block numbers.
    if (ExtentsVolume(v) && !(flags & EXT_EXTENTS_FL) && (links || special) && (type == 0x8000 || type == 0x4000) &&
        e2fs_extent_check_header(inode + EXT_I_BLOCK, EXT_I_BLOCK_SIZE) == 0 && Fix(s, 0x01005C)) {
        ExtPut<uint32_t>(inode, EXT_I_FLAGS, flags | EXT_EXTENTS_FL);
        Write(s, ino);
    }

    if (ino == 1) {
        (void)CheckBadBlockInode(s);
        return;
    }
    const uint32_t dtime = ExtGet<uint32_t>(inode, I_DTIME);
    // The root goes on to the common tests unless it is cleared here; a cleared root stays out of
    // usedInodes.
    if (ino == 2) {
        if (type != 0x4000 && Fix(s, 0x010001)) {
            clear_inode(ctx, ino, inode, 0, "pass1");
            return;
        }
        if (dtime && links && Fix(s, 0x010002)) {
            ExtPut<uint32_t>(inode, I_DTIME, 0);
            Write(s, ino);
        }
    } else if (ino == EXT_JOURNAL_INO) {
        e2fs_mark_bit(ctx->usedInodes, ino);
        // Only a journal inode that the superblock names is treated as a journal, and it is
        // finished here. Otherwise it should be empty and goes on to the common tests; once it is
        // zeroed, its link count of 0 ends them early.
        if (sb_get<uint32_t>(v, EXT_SB_JOURNAL_INUM) == EXT_JOURNAL_INO) {
            if (type != 0x8000 && Fix(s, 0x010035)) {
                ExtPut<uint16_t>(inode, EXT_I_MODE, 0x8000);
                Write(s, ino);
            }
            CheckBlocksNow(s);
            return;
        }
        if ((links || ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO) || ExtGet<uint32_t>(inode, EXT_I_BLOCK)) &&
            Fix(s, 0x010034)) {
            std::memset(inode, 0, s.inodeSize);
            (void)e2fs_icnt_store(ctx->linkCounts, ino, 0);
            WriteFull(s, ino);
        }
    } else if (ino < sb_first_ino(v)) {
        // Reserved inodes count as used whatever they contain, so that none is later given to a
        // file.
        e2fs_mark_bit(ctx->usedInodes, ino);
        const uint32_t mode = InodeMode(inode);
        // Inode 5 may be anything but a directory, the resize inode must be empty or a regular
        // file, and the remaining reserved inodes should have mode 0.
        const bool bad = ino == 5 ? type == 0x4000 : ino == EXT_RESIZE_INO ? (mode && type != 0x8000) : mode != 0;
        if (bad && Fix(s, 0x010003)) {
            ExtPut<uint16_t>(inode, EXT_I_MODE, 0);
            Write(s, ino);
        }
        CheckBlocksNow(s);
        return;
    }

    // Common tests.
    const uint32_t links2 = ExtGet<uint16_t>(inode, EXT_I_LINKS_COUNT);
    uint32_t dtime2 = ExtGet<uint32_t>(inode, I_DTIME);
    // The orphan list keeps the next inode number in this field, so a value below the inode count
    // is more likely a leftover link than a time. With 1000000 inodes, 4711 is reported. The test
    // is off when the superblock's own times are that small.
    if (!s.badTimes && dtime2 && dtime2 < sb_inodes_count(v) && Fix(s, 0x010036)) {
        dtime2 = links2 ? 0 : uint32_t(ctx->now);
        ExtPut<uint32_t>(inode, I_DTIME, dtime2);
        Write(s, ino);
    }
    // An inode without links is free: it returns before the mark in usedInodes, and its blocks are
    // not claimed. If it has a mode but no deletion time, it is given the current time.
    if (!links2) {
        if (!dtime2 && InodeMode(inode) && Fix(s, 0x010004)) {
            ExtPut<uint32_t>(inode, I_DTIME, uint32_t(ctx->now));
            Write(s, ino);
        }
        return;
    }
    if (dtime2 && Fix(s, 0x010005)) {
        ExtPut<uint32_t>(inode, I_DTIME, 0);
        Write(s, ino);
    }
    e2fs_mark_bit(ctx->usedInodes, ino);
    const uint32_t creator = sb_get<uint32_t>(v, EXT_SB_CREATOR_OS);
    // These fields are not repaired here. The inode is only noted in badInodes and goes through
    // the remaining tests; the return below is for a map that could not be allocated.
    bool bad = ExtGet<uint32_t>(inode, I_FADDR) != 0 || (creator == 1 && (inode[I_OSD2] || inode[I_OSD2 + 1])) ||
               (type == 0x4000 && ExtGet<uint32_t>(inode, EXT_I_SIZE_HIGH));
    if (!(sb_incompat(v) & EXT_INCOMPAT_64BIT) && ExtGet<uint16_t>(inode, I_FILE_ACL_HIGH)) bad = true;
    if (creator == 0 && !(sb_ro_compat(v) & EXT_RO_COMPAT_HUGE_FILE) && ExtGet<uint16_t>(inode, I_OSD2)) bad = true;
    if (bad && !mark_inode_bad(ctx, ino)) return;

    flags = InodeFlags(inode);
    if (flags & IMAGIC_FL) {
        // The flag is legitimate only when the volume has the matching feature; then the inode is
        // recorded, otherwise the flag may be removed.
        if (s.imagic) {
            if (!MakeInodeMap(ctx, "imagic inode map", 5, &ctx->imagicInodes)) return;
            e2fs_mark_bit(ctx->imagicInodes, ino);
        } else if (Fix(s, 0x01002F)) {
            ExtPut<uint32_t>(inode, EXT_I_FLAGS, flags & ~IMAGIC_FL);
            Write(s, ino);
        }
    }
    CheckLargeInode(s, ino);
    CheckIsReallyDir(s, ino);
    // The type is read afresh because CheckIsReallyDir may have turned the inode into a directory.
    // A symlink without blocks keeps its target text in the slots, so the extent flag cannot apply
    // to it.
    if (ExtentsVolume(v) && InodeType(inode) == 0xA000 && (InodeFlags(inode) & EXT_EXTENTS_FL) &&
        !e2fs_inode_uses_blocks(inode) && Fix(s, 0x01005D)) {
        ExtPut<uint32_t>(inode, EXT_I_FLAGS, InodeFlags(inode) & ~EXT_EXTENTS_FL);
        Write(s, ino);
    }

    CheckStats& st = ctx->stats;
    // False means that the run must stop. An invalid device inode still answers true once it is
    // noted as bad, but it is not counted.
    const auto special_file = [&](int* counter) {
        if (!is_valid_device_inode(inode)) return mark_inode_bad(ctx, ino);
        CheckImmutable(s, ino);
        CheckSpecialSize(s, ino);
        ++*counter;
        return true;
    };
    bool ok = true;
    switch (InodeType(inode)) {
    case 0x4000:
        e2fs_mark_bit(ctx->dirInodes, ino);
        add_dir_info(ctx, ino, 0);
        ++st.directories;
        break;
    case 0x8000:
        e2fs_mark_bit(ctx->regularInodes, ino);
        ++st.regular;
        break;
    case 0x2000: ok = special_file(&st.charDevices); break;
    case 0x6000: ok = special_file(&st.blockDevices); break;
    case 0x1000: ok = special_file(&st.fifos); break;
    case 0xC000: ok = special_file(&st.sockets); break;
    case 0xA000:
        if (!is_valid_symlink(v, ino, inode, s.blockBuf)) {
            ok = mark_inode_bad(ctx, ino);
            break;
        }
        CheckImmutable(s, ino);
        ++st.symlinks;
        // The target is in the inode when the block count covers the attribute block alone: 4096 /
        // 512 = 8 sectors with one, 0 without. The early return matters, because the slots hold
        // text that must not be counted as indirect blocks below.
        if (ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO) == (ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO) ? v->block_size / 512 : 0)) {
            ++st.fastSymlinks;
            CheckBlocksNow(s);
            return;
        }
        break;
    default: ok = mark_inode_bad(ctx, ino); break;
    }
    if (!ok || (ctx->runFlags & STOP_FLAGS)) return;
    if (InodeFlags(inode) & EXT_EXTENTS_FL && ExtentsVolume(v)) {
        CheckBlocksNow(s);
        return;
    }
    const uint32_t ind = ExtGet<uint32_t>(inode, I_SLOT12), dind = ExtGet<uint32_t>(inode, I_SLOT12 + 4),
                   tind = ExtGet<uint32_t>(inode, I_SLOT12 + 8);
    st.indirect += ind != 0;
    st.doubleIndirect += dind != 0;
    st.tripleIndirect += tind != 0;
    // Inodes that need a further block read are put aside, so that run_deferred_inodes can take
    // them in disk order. The others are finished at once.
    if (ind || dind || tind || ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO))
        Defer(s, ino);
    else
        CheckBlocksNow(s);
}

bool Start(Step1& s) {
    CheckContext* ctx = s.ctx;
    e2fs_volume* v = s.v;
    clear_problem_context(&s.pctx);
    if (!(ctx->options & CHK_OPT_QUIET)) report_problem(ctx, 0x010000, &s.pctx);
    const uint32_t compat = sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT);
    // The list is optional: if it cannot be created, the pointer goes back to null and the step
    // continues.
    if ((compat & ExtFS2::EXT_COMPAT_DIR_INDEX) && !(ctx->options & CHK_OPT_NO) && !ctx->rehashDirs &&
        e2fs_block_list_create(50, &ctx->rehashDirs))
        ctx->rehashDirs = nullptr;
    s.imagic = compat & COMPAT_IMAGIC;
    if (!MakeInodeMap(ctx, "in-use inode map", 1, &ctx->usedInodes) ||
        !MakeInodeMap(ctx, "directory inode map", 2, &ctx->dirInodes) ||
        !MakeInodeMap(ctx, "regular file inode map", 6, &ctx->regularInodes))
        return false;
    if (!ctx->usedBlocks) {
        if (const e2fs_code rc = e2fs_allocate_block_bitmap(v, "in-use block map", &ctx->usedBlocks)) {
            s.pctx.error = rc;
            s.pctx.num = 1;
            report_problem(ctx, 0x010025, &s.pctx);
            return Abort(ctx);
        }
    }
    // The link counts: a scratch file in the current directory, else memory.
    if (!ctx->linkCounts && e2fs_create_icnt_db(v, ".", 0, &ctx->linkCounts)) {
        // Reached only if the scratch file could not be made; a failure here as well ends the run.
        if (const e2fs_code rc = e2fs_create_icnt(v, 0, 0, nullptr, &ctx->linkCounts)) {
            s.pctx.error = rc;
            report_problem(ctx, 0x010026, &s.pctx);
            return Abort(ctx);
        }
    }
    s.inodeSize = sb_inode_size(v);
    s.inode = static_cast<uint8_t*>(e2fsck_allocate_memory(ctx, s.inodeSize, "scratch inode"));
    if (!s.inode) return false;
    if (!ctx->deferred) {
        ctx->deferred = static_cast<DeferredInode*>(e2fsck_allocate_memory(
            ctx, uint64_t(ctx->deferredLimit) * sizeof(DeferredInode), "array of inodes to process"));
        if (!ctx->deferred) return false;
    }
    ctx->deferredCount = 0;
    if (const e2fs_code rc = e2fs_init_dir_block_list(v, nullptr)) {
        s.pctx.error = rc;
        report_problem(ctx, 0x010027, &s.pctx);
        return Abort(ctx);
    }
    for (int** flags : {&ctx->invalidBlockBitmap, &ctx->invalidInodeBitmap, &ctx->invalidInodeTable}) {
        if (*flags) continue;
        *flags = static_cast<int*>(
            e2fsck_allocate_memory(ctx, uint64_t(v->group_count) * sizeof(int), "group table flags"));
        if (!*flags) return false;
    }
    // The list head is dropped because the scan visits every inode anyway; a read-only run leaves
    // the superblock as it is.
    if (!(ctx->options & CHK_OPT_READ_ONLY) && sb_get<uint32_t>(v, EXT_SB_LAST_ORPHAN)) {
        sb_put<uint32_t>(v, EXT_SB_LAST_ORPHAN, 0);
        e2fs_set_super_dirty(v);
    }
    // Must come before the scan, so that a file block lying on a group table is seen as a
    // collision.
    ClaimMetadata(s);
    return !(ctx->runFlags & STOP_FLAGS);
}

void RelocateFlaggedTables(Step1& s) {
    CheckContext* ctx = s.ctx;
    e2fs_volume* v = s.v;
    if (!ctx->invalidBitmaps) return;
    // relocate_group_table sets the abort flag when it finds no space or memory, and then no
    // further group is tried.
    for (uint32_t g = 0; g < v->group_count && !(ctx->runFlags & CHK_RUN_ABORT); ++g) {
        e2fs_group_desc* gd = group_desc(v, g);
        const uint32_t first = e2fs_group_first_block(v, g);
        if (ctx->invalidBlockBitmap[g]) relocate_group_table(ctx, first, g, "block bitmap", 1, &gd->bg_block_bitmap);
        if (ctx->invalidInodeBitmap[g]) relocate_group_table(ctx, first, g, "inode bitmap", 1, &gd->bg_inode_bitmap);
        if (ctx->invalidInodeTable[g]) {
            relocate_group_table(ctx, first, g, "inode table", v->inode_blocks_per_group, &gd->bg_inode_table);
            // Inodes are found through the table's position, so moving it calls for a new run;
            // moved bitmaps do not.
            ctx->runFlags |= CHK_RUN_RESTART;
        }
    }
    ctx->invalidBitmaps = 0;
}

void RecreateResizeInode(Step1& s) {
    CheckContext* ctx = s.ctx;
    e2fs_volume* v = s.v;
    e2fs_bitmap* own = v->block_map;
    // The checker's map stands in for the volume's own, so that blocks for the new inode are
    // chosen among those no inode has claimed. Each way out must put the old pointer back, or the
    // volume would keep a map that belongs to the checker.
    v->block_map = ctx->usedBlocks;
    const e2fs_code rc = e2fs_build_resize_inode(v);
    if (rc) {
        clear_problem_context(&s.pctx);
        s.pctx.error = rc;
        if (!report_problem(ctx, 0x01004E, &s.pctx)) {
            v->block_map = own;
            Abort(ctx);
            return;
        }
    }
    // After a failed build that the user accepted, the time stamp is skipped but the request flag
    // is still cleared, so the rebuild is not tried again.
    if (!rc) {
        uint8_t inode[128];
        if (CheckReadInode(ctx, EXT_RESIZE_INO, inode, "recreate inode")) {
            v->block_map = own;
            return;
        }
        ExtPut<uint32_t>(inode, EXT_I_MTIME, uint32_t(ctx->now));
        (void)CheckWriteInode(ctx, EXT_RESIZE_INO, inode, "recreate inode");
    }
    v->block_map = own;
    ctx->runFlags &= ~CHK_RUN_RESIZE_RECREATE;
}

// Runs even if Start failed, hence the null tests. The order matters: the deferred inodes still
// claim blocks and add attribute references, so they come before the reference counts are settled
// and before tables are moved into blocks that look free.
void Finish(Step1& s, e2fs_inode_scan* scan) {
    CheckContext* ctx = s.ctx;
    run_deferred_inodes(ctx, s.blockBuf);
    if (scan) e2fs_close_inode_scan(scan);
    // The first list holds what to subtract from the stored counts, the second what to add.
    fix_attr_refcounts(ctx, ctx->attrRefs, s.blockBuf, -1);
    refcount_free(ctx->attrRefs);
    ctx->attrRefs = nullptr;
    fix_attr_refcounts(ctx, ctx->attrExtraRefs, s.blockBuf, +1);
    refcount_free(ctx->attrExtraRefs);
    ctx->attrExtraRefs = nullptr;
    if (!(ctx->runFlags & STOP_FLAGS)) RelocateFlaggedTables(s);
    if (ctx->attrBlocks) e2fs_free_bitmap(ctx->attrBlocks);
    ctx->attrBlocks = nullptr;
    if ((ctx->runFlags & CHK_RUN_RESIZE_RECREATE) && !(ctx->runFlags & STOP_FLAGS)) RecreateResizeInode(s);
    if (ctx->runFlags & CHK_RUN_RESTART) {
        ctx->superblock = 0;
    } else if (ctx->sharedBlocks && !(ctx->runFlags & STOP_FLAGS)) {
        if (ctx->options & CHK_OPT_QUIET) {
            clear_problem_context(&s.pctx);
            report_problem(ctx, 0x010014, &s.pctx);
        }
        pass1b(ctx, s.blockBuf);
    }
    e2fs_free_mem(&ctx->deferred);
    ctx->deferredCount = 0;
}

} // namespace

// Creates the map at the first bad inode. False means that this failed and the abort flag is set;
// the inode itself is not changed.
bool mark_inode_bad(CheckContext* ctx, uint32_t ino) {
    if (!MakeInodeMap(ctx, "bad inode map", 3, &ctx->badInodes)) return false;
    e2fs_mark_bit(ctx->badInodes, ino);
    return true;
}

void run_deferred_inodes(CheckContext* ctx, uint8_t* blockBuf) {
    if (!ctx->deferredCount) return;
    // Defer can call this in the middle of the scan, so the operation text and the inode in hand
    // are saved here and put back at the end.
    const char* savedText = set_io_operation(nullptr);
    const uint32_t savedIno = ctx->currentInodeNumber;
    uint8_t* savedInode = ctx->currentInode;
    // Sorting by first indirect block, then attribute block, lets the reads move forward over the
    // disk: inodes with slots 900, 120 and 500 are handled as 120, 500, 900. The inode number
    // breaks ties, so the order is the same each time.
    std::sort(ctx->deferred, ctx->deferred + ctx->deferredCount, [](const DeferredInode& a, const DeferredInode& b) {
        const uint32_t ia = ExtGet<uint32_t>(a.inode, I_SLOT12), ib = ExtGet<uint32_t>(b.inode, I_SLOT12);
        if (ia != ib) return ia < ib;
        const uint32_t ea = ExtGet<uint32_t>(a.inode, EXT_I_FILE_ACL_LO), eb = ExtGet<uint32_t>(b.inode, EXT_I_FILE_ACL_LO);
        if (ea != eb) return ea < eb;
        return a.ino < b.ino;
    });
    ProblemContext pctx;
    clear_problem_context(&pctx);
    char text[64];
    for (int i = 0; i < ctx->deferredCount && !(ctx->runFlags & STOP_FLAGS); ++i) {
        DeferredInode& d = ctx->deferred[i];
        ctx->currentInodeNumber = d.ino;
        // The hooks must answer from the stored copy, as the scan buffer holds a different inode
        // by now.
        ctx->currentInode = d.inode;
        pctx.ino = d.ino;
        pctx.inode = d.inode;
        std::snprintf(text, sizeof text, "reading indirect blocks of inode %u", d.ino);
        set_io_operation(text);
        check_blocks(ctx, &pctx, blockBuf);
    }
    ctx->currentInodeNumber = savedIno;
    ctx->currentInode = savedInode;
    set_io_operation(savedText);
    // The list is emptied even after a stop, so entries not reached are not checked later.
    ctx->deferredCount = 0;
}

// Answers 1 for one of three shapes: a single extent, a single mapped block, or text in the slots.
// For an extent only the mapping is judged; in the other two the text is measured as well. A read
// or open error answers 0.
int is_valid_symlink(e2fs_volume* v, uint32_t ino, const uint8_t* inode, uint8_t* buffer) {
    const uint32_t size = ExtGet<uint32_t>(inode, EXT_I_SIZE_LO);
    const uint32_t bs = v->block_size;
    if (ExtGet<uint32_t>(inode, EXT_I_SIZE_HIGH) || size == 0 || (InodeFlags(inode) & EXT_INDEX_FL)) return 0;
    const uint32_t first = sb_first_data_block(v), count = sb_blocks_count(v);
    if (InodeFlags(inode) & EXT_EXTENTS_FL) {
        if (size > bs) return 0;
        e2fs_extent_handle* h = nullptr;
        if (e2fs_extent_open(v, ino, &h)) return 0;
        int valid = 0;
        e2fs_extent_info info{};
        e2fs_extent ext{};
        // Exactly one leaf extent is accepted, and it must map file block 0 with length 1 to a
        // block inside the volume.
        if (!e2fs_extent_info_get(h, &info) && info.num_entries == 1 && info.max_depth == 0 &&
            !e2fs_extent_move(h, EXT2_EXTENT_TOP, &ext) && ext.e_lblk == 0 && ext.e_len == 1 && ext.e_pblk >= first &&
            ext.e_pblk < count)
            valid = 1;
        if (h->inode) h->inode->dirty = 0; // a look, never a write
        e2fs_extent_close(h);
        return valid;
    }
    const uint32_t attrShare = ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO) ? bs / 512 : 0;
    const uint32_t blocks = ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO);
    uint64_t length;
    if (blocks != attrShare) {
        // Apart from the attribute block there must be exactly one block: 16 - 8 = 8 sectors at
        // 4096 bytes. A count below the attribute share wraps to a huge unsigned number and fails
        // the same test.
        if (size >= bs || blocks - attrShare != bs / 512) return 0;
        const uint32_t slot0 = ExtGet<uint32_t>(inode, EXT_I_BLOCK);
        if (slot0 < first || slot0 >= count) return 0;
        // One block needs only slot 0, so a value in another slot disqualifies the inode.
        for (uint32_t i = 1; i < 15; ++i)
            if (ExtGet<uint32_t>(inode, EXT_I_BLOCK + 4 * i)) return 0;
        if (io_read(v->channel, slot0, 1, buffer)) return 0;
        length = CheckStrnLen(reinterpret_cast<const char*>(buffer), bs);
        // A full-length result means that no terminating zero was found.
        if (length == bs) return 0;
    } else {
        // The text needs its terminator inside the 60 bytes, so 59 characters is the longest
        // target.
        if (size >= EXT_I_BLOCK_SIZE) return 0;
        length = CheckStrnLen(reinterpret_cast<const char*>(inode + EXT_I_BLOCK), EXT_I_BLOCK_SIZE);
        if (length == EXT_I_BLOCK_SIZE) return 0;
    }
    // Text and size must agree: "../lib" is 6 long, so a size of 8 answers 0.
    return length == size ? 1 : 0;
}

void fix_attr_refcounts(CheckContext* ctx, RefCountList* list, uint8_t* blockBuf, int sign) {
    if (!list) return;
    ProblemContext p;
    clear_problem_context(&p);
    refcount_iterate_start(list);
    uint32_t count = 0;
    while (const uint32_t blk = refcount_next(list, &count)) {
        p.blk = blk;
        if (const e2fs_code rc = e2fs_read_attr_block(ctx->volume, blk, blockBuf)) {
            p.error = rc;
            report_problem(ctx, 0x01003B, &p);
            // An unreadable block ends the whole list; the entries behind it are not settled in
            // this call.
            return;
        }
        const uint32_t stored = ExtGet<uint32_t>(blockBuf, 4);
        // A stored count of 5 with 2 in the list becomes 3 for sign -1 and 7 for sign +1. The sum
        // is made in 64 bits so that the negative product stays correct.
        const uint32_t should = uint32_t(int64_t(stored) + int64_t(sign) * count);
        p.blkcount = stored;
        p.num = should;
        if (report_problem(ctx, 0x01003C, &p)) {
            ExtPut<uint32_t>(blockBuf, 4, should);
            if (const e2fs_code rc = e2fs_write_attr_block(ctx->volume, blk, blockBuf)) {
                p.error = rc;
                report_problem(ctx, 0x01003D, &p);
            }
        }
    }
}

void relocate_group_table(CheckContext* ctx, uint32_t first, uint32_t group, const char* name, uint32_t count,
                          uint32_t* field) {
    e2fs_volume* v = ctx->volume;
    ProblemContext p;
    clear_problem_context(&p);
    p.group = int32_t(group);
    p.str = name;
    p.num = count;
    uint32_t start = first, last = e2fs_group_last_block(v, group);
    const bool flex = sb_incompat(v) & EXT_INCOMPAT_FLEX_BG;
    if (flex) {
        // Capped at 31 because shifting a 32-bit 1 any further is undefined.
        const uint32_t log = std::min<uint32_t>(v->super[EXT_SB_LOG_GROUPS_PER_FLEX], 31);
        // Clears the low bits to reach the first group of the flex group: with a log of 4, group
        // 21 gives 16, and the last is 31 or the volume's last group if that is smaller.
        const uint32_t flexFirst = group & ~((1u << log) - 1);
        const uint64_t flexLast = std::min<uint64_t>(uint64_t(flexFirst) + (1ull << log) - 1, v->group_count - 1);
        start = e2fs_group_first_block(v, flexFirst);
        last = e2fs_group_last_block(v, uint32_t(flexLast));
    }
    uint32_t fresh = 0;
    e2fs_code rc = e2fs_get_free_blocks(v, start, last, count, ctx->usedBlocks, &fresh);
    // When the flex range is full, the second search starts at the first data block of the volume.
    // Without flex groups the table has to stay in its own group, and a full group is an error.
    if (rc == E2FS_BLOCK_ALLOC_FAIL && flex)
        rc = e2fs_get_free_blocks(v, sb_first_data_block(v), 0, count, ctx->usedBlocks, &fresh);
    uint8_t* buf = nullptr;
    if (!rc && e2fs_alloc(v->block_size, &buf)) {
        report_problem(ctx, 0x01001F, &p);
        e2fs_unmark_valid(v);
        ctx->runFlags |= CHK_RUN_ABORT;
        return;
    }
    if (rc) {
        p.error = rc;
        report_problem(ctx, 0x01001E, &p);
        e2fs_unmark_valid(v);
        ctx->runFlags |= CHK_RUN_ABORT;
        return;
    }
    e2fs_set_super_dirty(v);
    v->flags &= ~E2FS_VOL_PRIMARY_ONLY;
    // The old position is kept because the field is overwritten before the contents are copied.
    const uint32_t old = *field;
    p.blk = old;
    p.blk2 = fresh;
    report_problem(ctx, old ? 0x010020 : 0x010021, &p);
    *field = fresh;
    // The checksum covers the descriptor, so it has to follow the change of the field.
    e2fs_update_group_checksum(v, group);
    for (uint32_t i = 0; i < count; ++i) {
        e2fs_mark_bit(ctx->usedBlocks, fresh + i);
        if (old) {
            // An unreadable old block is replaced by zeros and copying goes on, so one bad block
            // does not cost the rest of the table. With no old position the new table starts as
            // zeros.
            if (const e2fs_code r = io_read(v->channel, uint64_t(old) + i, 1, buf)) {
                p.blk = i;
                p.error = r;
                report_problem(ctx, 0x010022, &p);
                std::memset(buf, 0, v->block_size);
            }
        } else {
            std::memset(buf, 0, v->block_size);
        }
        if (const e2fs_code w = io_write(v->channel, uint64_t(fresh) + i, 1, buf)) {
            p.blk = uint64_t(fresh) + i;
            p.error = w;
            report_problem(ctx, 0x010023, &p);
        }
    }
    e2fs_free_mem(&buf);
}

// Control runs from Start through the scan loop to Finish, which is called on failures too, so its
// clean-up does not depend on how far the step got. A null scan skips the loop.
void check_step1(CheckContext* ctx) {
    Step1 s{};
    s.ctx = ctx;
    s.v = ctx->volume;
    if (!s.v) return;
    e2fs_inode_scan* scan = nullptr;
    ScanData data{ctx, nullptr};
    if (Start(s)) {
        s.blockBuf = static_cast<uint8_t*>(e2fsck_allocate_memory(ctx, uint64_t(s.v->block_size) * 3, "block interate buffer"));
        data.blockBuf = s.blockBuf;
        if (s.blockBuf) {
            use_scan_shortcuts(ctx, true);
            const char* previous = set_io_operation("opening inode scan");
            const e2fs_code rc = e2fs_open_inode_scan(s.v, ctx->inodeBufferBlocks, &scan);
            set_io_operation(previous);
            if (rc) {
                s.pctx.error = rc;
                report_problem(ctx, 0x010028, &s.pctx);
                ctx->runFlags |= CHK_RUN_ABORT;
                scan = nullptr;
            }
        }
    }
    if (scan) {
        e2fs_change_scan_flags(scan, E2FS_SCAN_SKIP_MISSING_TABLE, 0);
        ctx->currentInode = s.inode;
        e2fs_set_scan_group_callback(scan, group_end_callback, &data);
        // The caller can stop the step before the first inode; the loop is then not entered, but
        // Finish still runs.
        const bool stop = ctx->progress && ctx->progress(ctx, 1, 0, s.v->group_count);
        const uint32_t inodes = sb_inodes_count(s.v);
        s.badTimes = sb_get<uint32_t>(s.v, EXT_SB_WTIME) < inodes || sb_get<uint32_t>(s.v, 0x2C) < inodes;
        while (!stop) {
            uint32_t ino = 0;
            const char* previous = set_io_operation("getting next inode from scan");
            const e2fs_code rc = e2fs_next_inode_full(scan, &ino, s.inode, s.inodeSize);
            set_io_operation(previous);
            if (ctx->runFlags & STOP_FLAGS) break;
            // The inode cannot be read because its table block is bad. It is marked as used so
            // that it is not handed out again, and the scan moves on.
            if (rc == E2FS_BAD_BLOCK_IN_INODE_TABLE) {
                if (!MakeInodeMap(ctx, "inode in bad block map", 4, &ctx->badBlockInodes)) break;
                e2fs_mark_bit(ctx->badBlockInodes, ino);
                e2fs_mark_bit(ctx->usedInodes, ino);
                continue;
            }
            if (rc == ExtError(81)) break; // the progress asked to stop
            if (rc) {
                clear_problem_context(&s.pctx);
                s.pctx.error = rc;
                report_problem(ctx, 0x010028, &s.pctx);
                ctx->runFlags |= CHK_RUN_ABORT;
                break;
            }
            // Inode number 0 is the regular end of the scan.
            if (!ino) break;
            CheckInode(s, ino);
            if (ctx->runFlags & STOP_FLAGS) break;
        }
        // With number 0 the hooks stop answering from the scan buffer, whose inode is finished;
        // run_deferred_inodes sets its own pair.
        ctx->currentInodeNumber = 0;
    }
    Finish(s, scan);
    if (s.v->magic == E2FS_MAGIC_VOLUME) use_scan_shortcuts(ctx, false);
    e2fs_free_mem(&s.blockBuf);
    e2fs_free_mem(&s.inode);
    // Pointed into the buffer just freed, so it must not remain set.
    ctx->currentInode = nullptr;
}

} // namespace VORN::E2fs
