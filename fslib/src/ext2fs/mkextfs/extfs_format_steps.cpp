// The formatter's steps between laying a volume out and closing it.
#include "extfs_format_steps.h"
#include <cstring>
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_reserved_inodes.h"
#include "fslib/e2fs_status.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Carries out the single steps of a format on the volume handle that the caller passes along. The
// bad ranges become a block list before a volume exists; that list is then applied to the block
// map and counters, and later stored in inode 1. The steps share the handle's channel, bitmaps,
// group descriptors and inode cache, so each relies on the state the earlier ones left. Library
// errors are logged when there is a log and returned as api::status_t.
constexpr uint16_t kInodeZeroed = 0x4;
uint64_t g_idState = 0; // process-wide, as every format shares one generator

void Trace(e2fs_volume* v, api::status_t code, const char* text, int64_t a = 0, int64_t b = 0) {
    if (v->log) v->log->TraceFmt(code, "src/ext2fs/mkextfs/mkextfs", 0, text, a, b);
}

// Arithmetic wraps modulo 2^32. The low bits of such a generator repeat quickly, which is why
// callers use the bits from 16 up.
uint32_t Lcg(uint32_t x) { return x * 1103515245u + 12345u; }

} // namespace

// Both first and count are in 512-byte sectors whatever the device's own sector size, so the
// channel is switched to 512-byte blocks and put back to the volume's block size before returning,
// also after a failed write.
api::status_t ExtfsEraseSectors(e2fs_volume* v, uint32_t first, uint32_t count) {
    uint8_t* buf = nullptr;
    if (e2fs_alloc(uint64_t(count) * 512, &buf)) {
        Trace(v, api::ERR_NOMEMORY, "Out of memory erasing sectors %d-%d", first, first + count - 1);
        return api::ERR_NOMEMORY;
    }
    e2fs_io_channel* ch = v->channel;
    api::status_t st = api::OK;
    bool keep = false;
    if (first == 0) {
        (void)ch->manager->set_blksize(ch, 512);
        // A failed read is only logged: keep stays false and the sectors are erased.
        if (const e2fs_code rc = io_read(ch, 0, 1, buf)) {
            if (v->log) v->log->Print(2, 0, "Could not read block 0: rc=%ld", long(rc));
        } else {
            const uint32_t word = ExtGet<uint32_t>(buf, 64);
            // The two values are the same four bytes in either byte order. A match keeps the whole
            // requested range, not just the sector with the label.
            keep = word == 0x82564557 || word == 0x57455682; // a BSD disk label
        }
    }
    if (!keep) {
        // The buffer may still hold sector 0 from the read above, so it is cleared just before
        // writing.
        std::memset(buf, 0, uint64_t(count) * 512);
        (void)ch->manager->set_blksize(ch, 512);
        if (const e2fs_code rc = io_write(ch, first, count, buf)) {
            Trace(v, ExtErrorToStatus(rc), "Could not erase sector");
            st = ExtErrorToStatus(rc);
        }
    }
    (void)ch->manager->set_blksize(ch, int32_t(v->block_size));
    e2fs_free_mem(&buf);
    return st;
}

// Seeds from the time and the state left by the previous call, so two calls within one clock tick
// normally still differ, as the UUID and the hash seed need. Each output byte is bits 16 to 23 of
// a new state.
void ExtfsGenerateId(api::ITime* time, uint8_t* out) {
    uint32_t x = uint32_t(time->GetTime()) + ((Lcg(uint32_t(g_idState)) >> 16) & 0x7FFF);
    for (int i = 0; i < 16; ++i) {
        x = Lcg(x);
        out[i] = uint8_t(x >> 16);
    }
    g_idState = x;
}

// The ranges are in bytes and end with an entry of length 0. On success the caller owns the list,
// which stays null when there are no ranges.
api::status_t ExtfsBadRangesToList(const FsBadArea* ranges, uint64_t deviceSize, e2fs_block_list** out,
                                   uint32_t sectorSize, uint32_t blockSize) {
    *out = nullptr;
    if (!ranges) return api::OK;
    // Stays 9, for 512-byte sectors, if the size is not a power of two up to 32768.
    uint32_t shift = 9;
    for (uint32_t s = 0; s <= 15; ++s)
        if (sectorSize == (1u << s)) shift = s;
    const uint32_t perBlock = blockSize >> shift;
    // Zero means a sector larger than a block, which cannot be expressed in whole sectors per
    // block.
    if (!perBlock) return api::ERR_INVALIDARG;
    uint64_t count = 0;
    for (const FsBadArea* r = ranges; r->length; ++r) {
        // Subtracting instead of adding keeps a huge length from wrapping past the check. The sums
        // further down rely on it.
        if (r->offset > deviceSize || r->length > deviceSize - r->offset) return api::ERR_INVALIDARG;
        for (const FsBadArea* q = ranges; q != r; ++q)
            if (r->offset < q->offset + q->length && q->offset < r->offset + r->length) return api::ERR_INVALIDARG;
        // With 512-byte sectors and 4096-byte blocks, offset 4096 and length 4096 count 16 / 8 - 8
        // / 8 + 1 = 2 blocks, numbers 1 and 2. Ranges that share a block each count it, so the
        // total is an upper bound.
        count += ((r->offset + r->length) >> shift) / perBlock - (r->offset >> shift) / perBlock + 1;
    }
    if (!count) return api::OK;
    if (count > 0xFFFFFFFFull) return api::ERR_INVALIDARG;
    e2fs_block_list* list = nullptr;
    if (const e2fs_code rc = e2fs_block_list_create(uint32_t(count), &list)) return ExtErrorToStatus(rc);
    for (const FsBadArea* r = ranges; r->length; ++r) {
        // A range ending on a block boundary names the next block too.
        const uint64_t last = ((r->offset + r->length) >> shift) / perBlock;
        for (uint64_t b = (r->offset >> shift) / perBlock; b <= last && b <= 0xFFFFFFFFull; ++b) {
            if (const e2fs_code rc = e2fs_block_list_add(list, uint32_t(b))) {
                e2fs_block_list_free(list);
                return ExtErrorToStatus(rc);
            }
        }
    }
    *out = list;
    return api::OK;
}

// Refuses bad blocks in the primary metadata before changing anything, only warns about those in
// backups, then corrects the counters and marks the blocks used.
api::status_t ExtfsApplyBadBlocks(e2fs_volume* v, e2fs_block_list* list) {
    if (!list) return api::OK;
    const uint32_t fdb = sb_first_data_block(v);
    const uint64_t desc = v->desc_blocks;
    for (uint32_t i = 0; i < list->count; ++i) {
        const uint32_t b = list->numbers[i];
        // Both ends are included: with first data block 0 and one descriptor block, blocks 0 to 2
        // are refused.
        if (b >= fdb && b <= fdb + desc + 1) {
            Trace(v, api::ERR_INCONSISTENT, "Block %d in primary superblock/group descriptor area bad", b);
            return api::ERR_INCONSISTENT;
        }
    }
    for (uint32_t g = 1; g < v->group_count; ++g) {
        if (!e2fs_group_has_super(v, g)) continue; // no copy there to lose
        const uint64_t start = fdb + uint64_t(g) * sb_blocks_per_group(v);
        // Limits the warning to one per group, however many of its blocks are bad.
        bool logged = false;
        for (uint32_t i = 0; i < list->count; ++i) {
            const uint32_t b = list->numbers[i];
            if (b < start || b >= start + desc + 1) continue;
            if (!logged && v->log)
                v->log->Print(2, 0, "The backup superblock/group descriptors at block %u contain bad blocks.",
                              uint32_t(start));
            logged = true;
        }
    }
    // The bad-block inode counts each of its blocks as newly used. A bad
    // block the layout already holds (backup superblock, descriptors or
    // their reserve) was counted used then: count it free once more, or the
    // group's free count ends one below its bitmap.
    for (uint32_t i = 0; i < list->count; ++i) {
        const uint32_t b = list->numbers[i];
        // This pass must run before the marking below, after which every listed block would look
        // as if the layout held it.
        if (b < fdb || b >= sb_blocks_count(v) || !e2fs_test_bit(v->block_map, b)) continue;
        uint32_t grp = 0, off = 0;
        e2fs_group_of_block(v, b, &grp, &off);
        ++group_desc(v, grp)->bg_free_blocks_count;
        // The group checksum covers the free count just changed.
        e2fs_update_group_checksum(v, grp);
        sb_put<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO, sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO) + 1);
    }
    e2fs_block_list_iter* it = nullptr;
    if (const e2fs_code rc = e2fs_block_list_iterate_begin(list, &it)) {
        Trace(v, ExtErrorToStatus(rc), "e2fs_badblocks_list_iterate_begin rc=%ld while marking bad blocks as used", rc);
        return ExtErrorToStatus(rc);
    }
    uint32_t b = 0;
    while (e2fs_block_list_iterate(it, &b)) (void)e2fs_mark_bit(v->block_map, b);
    e2fs_block_list_iterate_end(it);
    return api::OK;
}

api::status_t ExtfsWriteInodeTables(e2fs_volume* v, bool lazy, api::IMessage* sink) {
    const uint64_t total = v->group_count;
    if (sink) sink->SetTotal(1, &total, "Write inodes");
    const uint32_t inodeSize = sb_inode_size(v);
    api::status_t st = api::OK;
    for (uint32_t g = 0; g < v->group_count && !st; ++g) {
        if (sink) {
            const uint64_t pos = g;
            sink->SetPos(&pos);
            // A break is noticed only between groups, so a table already started is finished
            // first.
            if (sink->IsBreak(0)) {
                st = api::ERR_USERBREAK;
                break;
            }
        }
        e2fs_group_desc* gd = group_desc(v, g);
        uint32_t blocks = v->inode_blocks_per_group;
        if (lazy) {
            const uint64_t used = uint64_t(sb_inodes_per_group(v)) - gd->bg_itable_unused;
            // Only the part with inodes in use is written, rounded up to whole blocks. With 8192
            // inodes per group, 8000 unused, 256-byte inodes and 4096-byte blocks, that is 192 *
            // 256 / 4096 = 12 blocks.
            blocks = uint32_t((used * inodeSize + v->block_size - 1) / v->block_size);
        } else {
            // Set only when the full table is zeroed; a lazy format leaves the flag alone because
            // the rest of the table keeps its old contents. The checksum must follow the flag
            // change.
            gd->bg_flags |= kInodeZeroed;
            e2fs_update_group_checksum(v, g);
        }
        uint32_t failedAt = 0, failedCount = 0;
        if (const e2fs_code rc = e2fs_zero_blocks(v, gd->bg_inode_table, blocks, &failedAt, &failedCount)) {
            Trace(v, ExtErrorToStatus(rc), "Could not write %d blocks in inode table starting at %u", failedCount,
                  failedAt);
            st = ExtErrorToStatus(rc);
        }
    }
    (void)e2fs_zero_blocks(nullptr, 0, 0, nullptr, nullptr);
    return st;
}

api::status_t ExtfsCreateRoot(e2fs_volume* v) {
    // The root is its own parent: the reference and the new directory are both inode 2, and there
    // is no name to enter anywhere.
    e2fs_inode_ref root{v, nullptr, 2};
    if (const e2fs_code rc = e2fs_mkdir(v, &root, 2, nullptr, 0)) {
        if (v->log) v->log->Print(2, 0, "e2fs_mkdir rc=%ld while creating root dir", long(rc));
        return ExtErrorToStatus(rc);
    }
    return api::OK;
}

api::status_t ExtfsCreateLostFound(e2fs_volume* v) {
    // Replaces the root's umask and masks out all group and other permissions.
    v->umask = 077;
    uint32_t ino = 0;
    if (const e2fs_code rc = e2fs_new_inode(v, 2, 040755, nullptr, &ino)) {
        Trace(v, ExtErrorToStatus(rc), "e2fs_mkdir rc=%ld while allocating inode /lost+found", rc);
        return ExtErrorToStatus(rc);
    }
    // Each handler call is paired with a release of the same inode. Root is released before st is
    // tested, so a failed mkdir does not keep its entry.
    e2fs_inode_ref root{v, v->icache->handler(2), 2};
    if (!root.entry) return api::ERR_NOMEMORY;
    api::status_t st = api::OK;
    if (const e2fs_code rc = e2fs_mkdir(v, &root, ino, "lost+found", 10)) {
        Trace(v, ExtErrorToStatus(rc), "e2fs_mkdir rc=%ld while creating /lost+found", rc);
        st = ExtErrorToStatus(rc);
    }
    (void)v->icache->release(2);
    if (st) return st;
    e2fs_inode_ref lf{v, v->icache->handler(ino), ino};
    if (!lf.entry) return api::ERR_NOMEMORY;
    // Grows the directory to at least 16384 bytes and two blocks, so that entries can be added
    // later without allocating. If each call adds one block, 4096-byte blocks need three calls,
    // while 1024-byte blocks stop at the limit of 11 with 12 blocks, as many as an ext inode has
    // direct pointers.
    for (int i = 0; i < 11; ++i) {
        const uint32_t size = ExtGet<uint32_t>(lf.entry->inode, EXT_I_SIZE_LO);
        if (size >= 16384 && size >= 2 * v->block_size) break;
        if (const e2fs_code rc = e2fs_expand_dir(v, &lf)) {
            Trace(v, ExtErrorToStatus(rc), "e2fs_expand_dir rc=%ld while expanding /lost+found", rc);
            st = ExtErrorToStatus(rc);
            break;
        }
    }
    (void)v->icache->release(ino);
    return st;
}

api::status_t ExtfsCreateBadBlockInode(e2fs_volume* v, e2fs_block_list* list) {
    (void)e2fs_mark_bit(v->inode_map, 1);
    // Runs for a null list too, so inode 1 is counted as used on a volume without bad blocks.
    ext2fs_inode_alloc_stats2(v, 1, +1, false);
    if (v->log) v->log->Print(8, 4, "Mark BB inode %d", 1);
    if (!v->icache->create(1)) return api::ERR_NOMEMORY;
    // The entry created above must exist during the update, and it is released before rc is
    // examined so that both outcomes let it go.
    const e2fs_code rc = e2fs_update_bb_inode(v, list);
    (void)v->icache->release(1);
    if (rc) {
        Trace(v, ExtErrorToStatus(rc), "e2fs_update_bb_inode rc=%ld while setting bad block inode", rc);
        return ExtErrorToStatus(rc);
    }
    return api::OK;
}

} // namespace VORN::E2fs
