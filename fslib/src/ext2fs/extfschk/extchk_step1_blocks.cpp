// The block checks of step 1: one inode's attribute block, block map or
// extent tree and hashed-index root; every block it uses is claimed in the
// used-blocks map (a second claim lands in the multiply-claimed map), the
// blocks of directories are listed for step 2, and the inode's size and
// block count are compared with what the walk found.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include "extchk_step1.h"
#include "fslib/e2fs_attr.h"
#include "fslib/e2fs_dir_blocks.h"
#include "fslib/e2fs_extent_handle.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {
namespace {

using ExtFS2::ExtGet;
using ExtFS2::ExtPut;
using namespace ExtFS2;

// The first two name latch groups that check_blocks closes after the walk; kLatchSuppress is the
// flag step1_block_callback sets on the block group once further illegal-block messages are to be
// silenced.
constexpr uint32_t kLatchBlock = 0x10;
constexpr uint32_t kLatchTooBig = 0x80;
constexpr uint32_t kLatchSuppress = 0x8;

// The cap of 6 bounds the shifts by 21 - log and 31 - log, and also the index into maxMapFileSize,
// even when the superblock holds a wild value.
uint32_t LogBlockSize(const e2fs_volume* v) { return std::min<uint32_t>(sb_get<uint32_t>(v, EXT_SB_LOG_BLOCK_SIZE), 6); }

// May be null; AddDirBlock treats that as E2FS_NO_MEMORY.
e2fs_dir_block_list* DirBlocks(const e2fs_volume* v) { return static_cast<e2fs_dir_block_list*>(v->dir_block_list); }

// Adds directory blocks, holes as block 0, up to logical index `index`.
bool AddDirBlock(BlockWalkState* st, uint32_t block, int64_t index) {
    // Works from the cursor lastDirBlock, which starts at -1. With the cursor at 2 and index 5,
    // the loop lists 3 and 4 as holes, then block goes in at 5. An index at or below the cursor
    // adds no holes.
    e2fs_dir_block_list* list = DirBlocks(st->ctx->volume);
    e2fs_code rc = list ? 0 : E2FS_NO_MEMORY;
    while (!rc && ++st->lastDirBlock < index) rc = e2fs_add_dir_block(list, st->ino, 0, int32_t(st->lastDirBlock));
    if (!rc) rc = e2fs_add_dir_block(list, st->ino, block, int32_t(index));
    // The loop's pre-increment has already moved the cursor, so it is set outright here, on
    // failure too.
    st->lastDirBlock = index;
    if (!rc) return true;
    // Failure to list a block ends the whole run, since step 2 would work from an incomplete list;
    // callers must stop their walk on false.
    st->pctx->error = rc;
    st->pctx->blk = block;
    st->pctx->num = uint64_t(index);
    report_problem(st->ctx, 0x01002B, st->pctx);
    st->ctx->runFlags |= CHK_RUN_ABORT;
    return false;
}

// Where the first data block is 0, block 0 passes as inside the volume, so callers for whom 0
// means "no block" test for it separately.
bool OutOfVolume(const e2fs_volume* v, uint64_t block) {
    return block < sb_first_data_block(v) || block >= sb_blocks_count(v);
}

// Makes a reference-count list when missing; reports 0x010038 and aborts on failure.
bool MakeRefList(CheckContext* ctx, ProblemContext* pctx, RefCountList** list, int number) {
    // number ends up in the problem's num and tells the lists apart: 1 for attrRefs, 2 for
    // attrExtraRefs.
    if (*list) return true;
    const e2fs_code rc = refcount_create(0, list);
    if (!rc) return true;
    pctx->error = rc;
    pctx->num = uint64_t(number);
    report_problem(ctx, 0x010038, pctx);
    ctx->runFlags |= CHK_RUN_ABORT;
    return false;
}

// The attribute block of the inode: 1 when it counts as one of its blocks.
int CheckExtAttr(CheckContext* ctx, ProblemContext* pctx, uint8_t* inode, uint8_t* buf) {
    // An attribute block can be shared by several inodes. The first inode to reach it reads,
    // checks and claims it; later ones only adjust the reference lists. Returning 0 keeps the
    // block out of the inode's block count.
    e2fs_volume* v = ctx->volume;
    const uint32_t blk = ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO);
    // Nothing is repaired here: the inode is left for step 2, and its pointer stays as it is.
    if (!(sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) & COMPAT_EXT_ATTR) || OutOfVolume(v, blk)) {
        (void)mark_inode_bad(ctx, pctx->ino);
        return 0;
    }
    if (!ctx->attrBlocks) {
        if (const e2fs_code rc = e2fs_allocate_block_bitmap(v, "ext attr block map", &ctx->attrBlocks)) {
            pctx->error = rc;
            pctx->num = 2;
            report_problem(ctx, 0x010025, pctx);
            ctx->runFlags |= CHK_RUN_ABORT;
            return 0;
        }
    }
    if (!MakeRefList(ctx, pctx, &ctx->attrRefs, 1)) return 0;
    // With a stored count of 3, the first inode leaves 2 in attrRefs, the next two bring it to 0,
    // and a fourth is recorded in attrExtraRefs. What remains in attrRefs is the number of
    // references not found yet.
    if (e2fs_test_bit(ctx->attrBlocks, blk) > 0) {
        // Seen before: one reference fewer still expected, or one more than stored.
        RefCountEl* el = refcount_find(ctx->attrRefs, blk, false);
        if (el && el->count) {
            --el->count;
            return 1;
        }
        if (!MakeRefList(ctx, pctx, &ctx->attrExtraRefs, 2)) return 0;
        (void)refcount_increment(ctx->attrExtraRefs, blk, nullptr);
        return 1;
    }
    pctx->blk = blk;
    const uint32_t bs = v->block_size;
    bool clear = false;
    // If clearing is accepted, the content checks below are skipped because buf holds nothing
    // usable. If refused, the block is neither claimed nor marked, so another inode pointing at it
    // reads it again.
    if (const e2fs_code rc = e2fs_read_attr_block(v, blk, buf)) {
        pctx->error = rc;
        clear = report_problem(ctx, 0x010039, pctx);
        pctx->error = 0;
        if (!clear) return 0; // nothing read to judge
    }
    const uint32_t magic = ctx->attrVersion == 1 ? EA_MAGIC_V1 : EA_MAGIC_V2;
    // Each check runs only while clear is false, so one accepted problem settles the block's fate
    // and later ones stay unreported.
    if (!clear && ExtGet<uint32_t>(buf, 0) != magic) clear = report_problem(ctx, 0x01003A, pctx);
    if (!clear && ExtGet<uint32_t>(buf, 8) != 1) clear = report_problem(ctx, 0x01003E, pctx);
    if (!clear) {
        // The region list records which bytes of the block are taken. Header, entries, values and
        // the end marker must all occupy separate ranges, and a refused allocation reveals an
        // overlap.
        RegionList* region = region_create(0, bs);
        if (!region) {
            report_problem(ctx, 0x01003F, pctx);
            ctx->runFlags |= CHK_RUN_ABORT;
            return 0;
        }
        // True only if the range is taken and the user agrees to clear; a refused repair lets the
        // checks continue.
        const auto overlap = [&](uint32_t start, uint32_t length) {
            return region_allocate(region, start, length) != 0 && report_problem(ctx, 0x010040, pctx);
        };
        clear = overlap(0, 32);
        uint32_t at = 32;
        // Entries grow upwards from the 32-byte header until a zero word, or until a 16-byte entry
        // head no longer fits before the block's end.
        while (!clear && at + 16 <= bs && ExtGet<uint32_t>(buf, at)) {
            uint8_t* e = buf + at;
            // 16 bytes of entry head plus the name, rounded up to 4: a name of 5 bytes gives 24 &
            // ~3 = 24.
            const uint32_t entrySize = (e[0] + 19u) & ~3u;
            if (region_allocate(region, at, entrySize)) {
                clear = report_problem(ctx, 0x010040, pctx);
                break;
            }
            const bool badName = ctx->attrVersion == 1 ? (ExtGet<uint16_t>(e, 0) > 255 || e[0] == 0) : e[1] == 0;
            if (badName) {
                clear = report_problem(ctx, 0x010041, pctx);
                break;
            }
            const uint32_t offset = ExtGet<uint16_t>(e, 2), size = ExtGet<uint32_t>(e, 8);
            // The sum is taken in 64 bits so that a huge size cannot wrap round and appear to fit.
            if (uint64_t(offset) + size > bs) {
                clear = report_problem(ctx, 0x010042, pctx);
                break;
            }
            if (ExtGet<uint32_t>(e, 4) && (clear = report_problem(ctx, 0x010042, pctx))) break;
            // Values occupy whole 4-byte units, so a value of 5 bytes reserves 8. An empty value
            // reserves nothing.
            if (size && (clear = overlap(offset, (size + 3) & ~3u))) break;
            // The hash covers the entry and its value, so it is computed only after the offset and
            // size have been bounded by the block.
            const uint32_t hash = e2fs_attr_entry_hash(e, buf + offset);
            if (hash != ExtGet<uint32_t>(e, 12)) {
                pctx->num = ExtGet<uint32_t>(e, 12);
                if ((clear = report_problem(ctx, 0x010054, pctx))) break;
                ExtPut<uint32_t>(e, 12, hash);
            }
            at += entrySize;
        }
        // The four bytes after the last entry hold the zero word that ends the list; a value
        // placed there would be read as another entry.
        if (!clear) clear = overlap(at, 4);
        region_free(region);
        pctx->num = 0;
    }
    // Clearing removes only this inode's pointer and writes the inode at once. The block stays
    // unclaimed and unmarked.
    if (clear) {
        ExtPut<uint32_t>(inode, EXT_I_FILE_ACL_LO, 0);
        (void)CheckWriteInode(ctx, pctx->ino, inode, "check_ext_attr");
        return 0;
    }
    // This inode accounts for one reference, so the rest are stored as still expected. A count of
    // 1 needs no record, because a missing element and a count of 0 are handled alike above.
    const uint32_t refs = ExtGet<uint32_t>(buf, 4);
    if (refs != 1) (void)refcount_store(ctx->attrRefs, blk, refs - 1);
    // Claimed once for all its sharers: the mark in attrBlocks sends later inodes down the early
    // path, which keeps a legitimately shared block out of the multiply-claimed map.
    claim_block(ctx, blk);
    e2fs_mark_bit(ctx->attrBlocks, blk);
    return 1;
}

// Walks one node of the extent tree and calls itself for each child. All levels share the one
// handle, so its position has to be restored after a descent. startBlock is the lowest logical
// block an entry may begin at. An error left in pctx->error unwinds every level and is reported by
// CheckBlocksExtents.
void WalkExtentNode(CheckContext* ctx, ProblemContext* pctx, BlockWalkState* st, uint64_t startBlock,
                    e2fs_extent_handle* h) {
    e2fs_volume* v = ctx->volume;
    e2fs_extent_info info{};
    if ((pctx->error = e2fs_extent_info_get(h, &info))) return;
    const bool dir = st->flags & WALK_DIR;
    // Number of blocks in 2 GiB: with 4096-byte blocks the log is 2 and the limit is 2^19 =
    // 524288.
    const uint64_t dirLimit = 1ull << (21 - LogBlockSize(v));
    e2fs_extent ext{};
    pctx->error = e2fs_extent_move(h, EXT2_EXTENT_SIB_FIRST, &ext);
    // The entry count is taken before any deletion, and each pass uses up one, whether the entry
    // is kept, skipped or deleted.
    while (!pctx->error && info.num_entries-- > 0) {
        const bool leaf = ext.e_flags & E2FS_EXTENT_FLAGS_LEAF;
        uint32_t problem = 0;
        // The first matching test wins, so an entry is reported for one problem at most.
        if (ext.e_pblk == 0 || OutOfVolume(v, ext.e_pblk))
            problem = 0x010058;
        else if (ext.e_lblk < startBlock)
            problem = 0x01005E;
        else if (leaf && ext.e_pblk + ext.e_len > sb_blocks_count(v))
            problem = 0x010059;
        else if (leaf && dir && ext.e_lblk + ext.e_len > dirLimit)
            problem = 0x010044; // a directory never reaches that far: its holes would be listed one by one
        if (!problem && !leaf) {
            // The move down overwrites ext, so the node's block and the index entry are saved
            // first.
            const uint64_t blk = ext.e_pblk;
            const e2fs_extent index = ext;
            pctx->error = e2fs_extent_move(h, EXT2_EXTENT_DOWN, &ext);
            if (pctx->error) {
                pctx->str = "EXT2_EXTENT_DOWN";
                // A bad child header is blamed on the index entry leading to it: ext is restored
                // so that the report, and a possible deletion, concern that entry. Other errors
                // end the walk.
                if (pctx->error != E2FS_EXTENT_HEADER_BAD) return;
                ext = index;
                problem = 0x01005F;
            } else {
                WalkExtentNode(ctx, pctx, st, ext.e_lblk, h);
                if (pctx->error) return;
                // The recursion leaves the handle among the children; without the move up, the
                // sibling step below would start from the wrong level.
                if ((pctx->error = e2fs_extent_move(h, EXT2_EXTENT_UP, &ext))) {
                    pctx->str = "EXT2_EXTENT_UP";
                    return;
                }
                // Tree nodes count towards the inode's blocks, but they hold no file data and so
                // leave lastBlock alone.
                claim_block(ctx, uint32_t(blk));
                ++st->numBlocks;
                pctx->error = e2fs_extent_move(h, EXT2_EXTENT_SIB_NEXT, &ext);
                continue;
            }
        }
        if (problem) {
            pctx->error = 0;
            pctx->blk = ext.e_pblk;
            pctx->blk2 = ext.e_lblk;
            pctx->num = ext.e_len;
            if (report_problem(ctx, problem, pctx)) {
                (void)CheckReadBitmaps(ctx);
                if ((pctx->error = e2fs_extent_delete(h, 0))) {
                    pctx->str = "e2fs_extent_delete";
                    return;
                }
                // After a deletion the handle is asked what now stands at its position, since a
                // step to the next sibling could pass over an entry. No current node means nothing
                // is left here, which is a normal end.
                pctx->error = e2fs_extent_move(h, EXT2_EXTENT_THIS, &ext);
                if (pctx->error == E2FS_NO_CURRENT_NODE) {
                    pctx->error = 0;
                    break;
                }
                continue;
            }
            // When the repair is refused the entry is passed over; its blocks are neither claimed
            // nor counted.
            pctx->error = e2fs_extent_move(h, EXT2_EXTENT_SIB_NEXT, &ext);
            continue;
        }
        // previous is 0 until the first extent. After one that ends at block 1009, a start at 1010
        // is contiguous and any other start marks the inode as fragmented.
        if (st->previous && st->previous + 1 != ext.e_pblk) st->flags |= WALK_FRAGMENTED;
        for (uint32_t i = 0; i < ext.e_len; ++i) {
            if (dir && !AddDirBlock(st, uint32_t(ext.e_pblk + i), int64_t(ext.e_lblk + i))) {
                // AddDirBlock has already reported the failure and aborted the run; clearing the
                // error prevents a second report.
                pctx->error = 0;
                return;
            }
            claim_block(ctx, uint32_t(ext.e_pblk + i));
        }
        st->numBlocks += ext.e_len;
        st->previous = uint32_t(ext.e_pblk + ext.e_len - 1);
        // An extent at logical block 0 with length 8 gives lastBlock 7, so a following entry
        // starting at 5 is reported as out of order.
        st->lastBlock = int64_t(ext.e_lblk) + ext.e_len - 1;
        startBlock = uint64_t(st->lastBlock);
        pctx->error = e2fs_extent_move(h, EXT2_EXTENT_SIB_NEXT, &ext);
    }
    // Running out of siblings is the usual end of a node.
    if (pctx->error == E2FS_EXTENT_NO_NEXT) pctx->error = 0;
}

// Lends the inode to the cache, walks its extent tree and takes back whatever the walk changed.
// Results come back through st, and an unrepaired error through pctx->error, which check_blocks
// then reports.
void CheckBlocksExtents(CheckContext* ctx, ProblemContext* pctx, BlockWalkState* st, uint8_t* inode) {
    e2fs_volume* v = ctx->volume;
    const uint32_t ino = pctx->ino;
    // The handle reads the inode through the cache: it must see this copy.
    e2fs_icache_entry* e = v->icache->handler(ino);
    if (!e) {
        pctx->error = E2FS_NO_MEMORY;
        return;
    }
    std::memcpy(e->inode, inode, 128);
    e2fs_extent_handle* h = nullptr;
    if (const e2fs_code rc = e2fs_extent_open(v, ino, &h)) {
        // The tree could not be opened, so no change is to be kept: the dirty mark is dropped
        // before the entry goes back, and the only remedy offered is to clear the inode.
        std::memcpy(inode, e->inode, 128);
        e->dirty = 0;
        (void)v->icache->release(ino);
        pctx->error = rc;
        if (report_problem(ctx, 0x010056, pctx)) clear_inode(ctx, ino, inode, 0, "check_blocks_extents");
        pctx->error = 0;
        return;
    }
    e2fs_extent_info info{};
    // Depths are clamped to the buckets 0 to 4, so a depth of 7 counts in the last one.
    if (!e2fs_extent_info_get(h, &info)) ++ctx->stats.extentDepth[std::min(std::max(info.max_depth, 0), 4)];
    WalkExtentNode(ctx, pctx, st, 0, h);
    e2fs_extent_close(h);
    // Deleting extents can alter the root held in the inode. The copy must be taken before
    // release, while the entry is still held, or a later write from check_blocks would bring the
    // old root back.
    std::memcpy(inode, e->inode, 128);
    if (ctx->options & CHK_OPT_READ_ONLY) e->dirty = 0;
    (void)v->icache->release(ino);
    // Accepting clears the inode and requests a restart, since blocks claimed before the error are
    // already in the maps.
    if (pctx->error && report_problem(ctx, 0x010057, pctx)) {
        st->numBlocks = 0;
        ExtPut<uint32_t>(inode, EXT_I_BLOCKS_LO, 0);
        clear_inode(ctx, ino, inode, CHK_RUN_RESTART, "check_blocks_extents");
        pctx->error = 0;
    }
}

// The root of a hashed directory: 1 when the index flag is to go.
int CheckIndexRoot(CheckContext* ctx, ProblemContext* pctx, BlockWalkState* st, uint8_t* inode, uint8_t* buf) {
    e2fs_volume* v = ctx->volume;
    // Every test returns 1 as soon as dropping the index is accepted; a refusal moves on to the
    // next test.
    if (!(st->flags & WALK_DIR) && report_problem(ctx, 0x010048, pctx)) return 1;
    if (!(sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) & ExtFS2::EXT_COMPAT_DIR_INDEX) && report_problem(ctx, 0x010047, pctx))
        return 1;
    uint32_t blk = 0;
    e2fs_icache_entry* e = v->icache->handler(pctx->ino);
    e2fs_code rc = e ? 0 : E2FS_NO_MEMORY;
    // The mapping of logical block 0, where the index root lives, goes through the cache so that
    // it uses this inode copy.
    if (e) {
        std::memcpy(e->inode, inode, 128);
        rc = e2fs_bmap32(v, pctx->ino, e->inode, buf, 0, 0, nullptr, &blk);
        if (ctx->options & CHK_OPT_READ_ONLY) e->dirty = 0;
        (void)v->icache->release(pctx->ino);
    }
    pctx->error = rc;
    if (rc || blk == 0 || OutOfVolume(v, blk)) return report_problem(ctx, 0x010049, pctx) ? 1 : 0;
    pctx->error = io_read(v->channel, blk, 1, buf);
    // The root's info record follows the 24 bytes of the "." and ".." entries: a reserved word
    // that must be 0, then at 28 the hash version, 29 the record's length, 30 the number of
    // indirect levels and 31 the flags.
    if (pctx->error || ExtGet<uint32_t>(buf, 24) != 0 || buf[29] < 8) {
        if (report_problem(ctx, 0x010049, pctx)) return 1;
    }
    pctx->error = 0;
    if (buf[28] > 2) {
        pctx->num = buf[28];
        if (report_problem(ctx, 0x01004A, pctx)) return 1;
    }
    if ((buf[31] & 0x1) && report_problem(ctx, 0x01004B, pctx)) return 1;
    if (buf[30] > 1) {
        pctx->num = buf[30];
        if (report_problem(ctx, 0x01004C, pctx)) return 1;
    }
    pctx->num = 0;
    return 0;
}

} // namespace

// The first claim of a block marks usedBlocks, and each later one marks sharedBlocks. Nothing
// records who claimed it first, so the owners have to be found by a separate pass.
void claim_block(CheckContext* ctx, uint32_t block) {
    if (e2fs_test_bit(ctx->usedBlocks, block) > 0) {
        // Created at the first collision, so a null map means that no block has been claimed
        // twice.
        if (!ctx->sharedBlocks) {
            if (const e2fs_code rc =
                    e2fs_allocate_block_bitmap(ctx->volume, "multiply claimed block map", &ctx->sharedBlocks)) {
                // A context of its own keeps the caller's problem fields intact, as this can
                // happen in the middle of a walk.
                ProblemContext p;
                clear_problem_context(&p);
                p.error = rc;
                p.num = 3;
                report_problem(ctx, 0x010025, &p);
                ctx->runFlags |= CHK_RUN_ABORT;
                return;
            }
        }
        e2fs_mark_bit(ctx->sharedBlocks, block);
    } else {
        e2fs_mark_bit(ctx->usedBlocks, block);
    }
}

e2fs_code walk_inode_blocks(CheckContext* ctx, uint32_t ino, uint8_t* inode, uint32_t flags, uint8_t* blockBuf,
                            e2fs_iterate_fn fn, void* priv) {
    e2fs_volume* v = ctx->volume;
    // The entry is held from here until release, and the inode must be copied back between the
    // two. Without an entry the caller's inode is untouched.
    e2fs_icache_entry* e = v->icache->handler(ino);
    if (!e) return E2FS_NO_MEMORY;
    std::memcpy(e->inode, inode, 128);
    e2fs_inode_ref ref{v, e, ino};
    const e2fs_code rc = e2fs_block_iterate(v, &ref, flags, blockBuf, fn, priv);
    std::memcpy(inode, e->inode, 128);
    // A read-only run must not write back pointers the callback has zeroed, so the entry is
    // returned as unchanged.
    if (ctx->options & CHK_OPT_READ_ONLY) e->dirty = 0;
    const e2fs_code released = v->icache->release(ino);
    // An error from the walk takes precedence over one from the release.
    return rc ? rc : released;
}

// Called for each block of a block-mapped inode. A count of 0 or more is a logical index; negative
// counts stand for indirect blocks. The return value tells the iterator whether *blockNr was
// changed and whether to stop.
int step1_block_callback(e2fs_volume* v, uint32_t* blockNr, int64_t count, uint32_t, int, void* priv) {
    auto* st = static_cast<BlockWalkState*>(priv);
    CheckContext* ctx = st->ctx;
    ProblemContext* pctx = st->pctx;
    uint32_t blk = *blockNr;
    // Holes are not listed here: AddDirBlock fills the gap when the next mapped block of a
    // directory arrives.
    if (!blk) return 0;
    // On compressed files this value is a marker and not a block number.
    if ((st->flags & WALK_COMPRESSED) && blk == 0xFFFFFFFF) return 0;
    if (st->previous && st->previous != 0xFFFFFFFF && st->previous + 1 != blk && st->ino != EXT_RESIZE_INO)
        st->flags |= WALK_FRAGMENTED;
    st->previous = blk;
    int result = 0;
    uint32_t problem = 0;
    // The index limit applies to directories and the block total to regular files; other types may
    // use logical block 0 only.
    if (OutOfVolume(v, blk))
        problem = 0x01000E;
    else if ((st->flags & WALK_DIR) && count > (int64_t(1) << (21 - LogBlockSize(v))))
        problem = 0x010044;
    else if ((st->flags & WALK_REG) && st->numBlocks + 1 >= st->maxBlocks)
        problem = 0x010045;
    else if (!(st->flags & (WALK_DIR | WALK_REG)) && count > 0)
        problem = 0x010046;
    if (problem) {
        ++st->numIllegal;
        // Every twelfth illegal block brings an offer to clear the whole inode. If that is
        // refused, an offer to silence the remaining messages follows.
        if (!(st->flags & WALK_SUPPRESS) && st->numIllegal % 12 == 0) {
            if (report_problem(ctx, 0x010011, pctx)) {
                st->flags |= WALK_CLEAR;
                // The inode is not cleared while the iterator is working on it; check_blocks does
                // so when it finds WALK_CLEAR.
                return E2FS_ITER_ABORT;
            }
            if (report_problem(ctx, 0x01002D, pctx)) {
                st->flags |= WALK_SUPPRESS;
                (void)set_latch_flags(kLatchBlock, kLatchSuppress, 0);
            }
        }
        pctx->blk = blk;
        pctx->blkcount = count;
        const int answer = report_problem(ctx, problem, pctx);
        pctx->blk = 0;
        pctx->blkcount = -1;
        // A refused repair leaves the pointer in place, and the block is neither claimed nor
        // counted.
        if (!answer) return 0;
        blk = *blockNr = 0;
        result = E2FS_ITER_CHANGED;
        // An index past a directory's limit adds no holes: there could be billions.
        if (problem == 0x010044) return result;
    } else {
        // Of the resize inode's blocks only the double-indirect one is claimed here; the others
        // are just counted.
        if (st->ino != EXT_RESIZE_INO || count == E2FS_BLOCK_DIND) claim_block(ctx, blk);
        ++st->numBlocks;
        if (count >= 0) st->lastBlock = count;
    }
    // Only data blocks are listed for step 2. A pointer zeroed above gets here with blk 0 and is
    // listed as a hole.
    if ((st->flags & WALK_DIR) && count >= 0 && !AddDirBlock(st, blk, count)) return result | E2FS_ITER_ABORT;
    return result;
}

// Walks the bad-block inode. Its indirect blocks must not overlap anything in use, while its data
// entries are the bad blocks themselves and may well lie in metadata.
int step1_badblock_callback(e2fs_volume* v, uint32_t* blockNr, int64_t count, uint32_t, int, void* priv) {
    auto* st = static_cast<BlockWalkState*>(priv);
    CheckContext* ctx = st->ctx;
    ProblemContext* p = st->pctx;
    const uint32_t blk = *blockNr;
    if (!blk) return 0;
    p->ino = 1;
    p->blk = blk;
    p->blkcount = count;
    // Offers to drop the entry from the list; the result is nonzero only if the pointer was
    // zeroed.
    const auto zero = [&](uint32_t code) {
        if (!report_problem(ctx, code, p)) return 0;
        *blockNr = 0;
        return E2FS_ITER_CHANGED;
    };
    if (OutOfVolume(v, blk)) return zero(0x010012);
    if (count < 0) {
        // The map saved before this walk separates a clash with file system metadata from a clash
        // with a block this walk itself has marked.
        if (e2fs_test_bit(st->metadata, blk) > 0) {
            st->flags |= WALK_BADBLOCK_CHECK;
            return zero(0x01004D);
        }
        if (e2fs_test_bit(ctx->usedBlocks, blk) > 0) {
            st->flags |= WALK_BADBLOCK_CHECK;
            if (const int r = zero(0x010015)) return r;
            return (ctx->runFlags & STOP_FLAGS) ? E2FS_ITER_ABORT : 0;
        }
        e2fs_mark_bit(ctx->usedBlocks, blk);
        return 0;
    }
    ++ctx->stats.badBlocks;
    // A bad block nobody uses is simply marked as used, which keeps it from being handed out.
    if (e2fs_test_bit(ctx->usedBlocks, blk) <= 0) {
        e2fs_mark_bit(ctx->usedBlocks, blk);
        return 0;
    }
    // A bad block the metadata already holds: which table is it in?
    for (uint32_t g = 0; g < v->group_count; ++g) {
        p->group = int32_t(g);
        const uint32_t first = e2fs_group_first_block(v, g);
        if (e2fs_group_has_super(v, g)) {
            if (blk == first) {
                // Only for the primary superblock and descriptors is dropping the entry offered. A
                // bad backup copy is reported and remains listed.
                if (g == 0) return zero(0x010019);
                report_problem(ctx, 0x01001B, p);
                return 0;
            }
            // The descriptors follow the superblock: with first 32768 and desc_blocks 2, they are
            // blocks 32769 and 32770.
            if (blk > first && uint64_t(blk) <= uint64_t(first) + v->desc_blocks) {
                if (g == 0) return zero(0x01001A);
                report_problem(ctx, 0x01001C, p);
                return 0;
            }
        }
        const e2fs_group_desc* gd = group_desc(v, g);
        if (blk == gd->bg_block_bitmap) {
            // The entry stays in the list; what changes is that the group's bitmap is counted as
            // invalid.
            if (report_problem(ctx, 0x01000A, p)) {
                ++ctx->invalidBlockBitmap[g];
                ++ctx->invalidBitmaps;
            }
            return 0;
        }
        if (blk == gd->bg_inode_bitmap) {
            if (report_problem(ctx, 0x01000B, p)) {
                ++ctx->invalidInodeBitmap[g];
                ++ctx->invalidBitmaps;
            }
            return 0;
        }
        if (blk >= gd->bg_inode_table && uint64_t(blk) < uint64_t(gd->bg_inode_table) + v->inode_blocks_per_group)
            return 0;
    }
    // Slots 12 to 14 hold the inode's own indirect blocks, so a match means the list names a block
    // it is itself stored in.
    for (uint32_t slot = 12; slot < 15; ++slot) {
        if (blk == ExtGet<uint32_t>(st->inode, EXT_I_BLOCK + 4 * slot)) {
            st->flags |= WALK_BADBLOCK_CHECK;
            return zero(0x010015);
        }
    }
    p->group = -1;
    report_problem(ctx, 0x01001D, p);
    return 0;
}

// Runs the checks for one inode in a fixed order: attribute block, block walk, index root, then
// size and block count, which depend on the walk's totals. Changes are made in the caller's inode
// buffer and collected under dirty for a single write by finish. The paths that clear the inode
// return without it.
void check_blocks(CheckContext* ctx, ProblemContext* pctx, uint8_t* buf) {
    e2fs_volume* v = ctx->volume;
    uint8_t* inode = const_cast<uint8_t*>(pctx->inode);
    const uint32_t ino = pctx->ino;
    const uint32_t bs = v->block_size;
    BlockWalkState st{};
    st.ino = ino;
    // -1 means no block seen, so lastBlock + 1 is the length in blocks, and 0 for an empty inode.
    st.lastBlock = st.lastDirBlock = -1;
    st.maxBlocks = 1u << (31 - LogBlockSize(v));
    st.pctx = pctx;
    st.inode = inode;
    st.ctx = ctx;
    const uint32_t type = InodeType(inode);
    if (type == 0x4000) st.flags |= WALK_DIR;
    if (type == 0x8000) st.flags |= WALK_REG;
    bool dirty = false;
    const auto finish = [&] {
        if (dirty) (void)CheckWriteInode(ctx, ino, inode, "check_blocks");
    };
    pctx->error = 0;

    if (InodeFlags(inode) & COMPR_FL) {
        if (sb_incompat(v) & INCOMPAT_COMPRESSION)
            st.flags |= WALK_COMPRESSED;
        else if (report_problem(ctx, 0x010031, pctx)) {
            ExtPut<uint32_t>(inode, EXT_I_FLAGS, InodeFlags(inode) & ~COMPR_FL);
            dirty = true;
        }
    }
    if (ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO) && CheckExtAttr(ctx, pctx, inode, buf)) ++st.numBlocks;
    // A stop still goes through finish so that a flag already corrected is not lost.
    if (ctx->runFlags & STOP_FLAGS) return finish();

    if (e2fs_inode_uses_blocks(inode)) {
        if (ExtentMapped(v, inode))
            CheckBlocksExtents(ctx, pctx, &st, inode);
        else
            pctx->error = walk_inode_blocks(ctx, ino, inode, (st.flags & WALK_DIR) ? E2FS_ITER_HOLES : 0, buf,
                                            step1_block_callback, &st);
    }
    (void)close_latch_group(ctx, kLatchBlock);
    (void)close_latch_group(ctx, kLatchTooBig);
    if (ctx->runFlags & STOP_FLAGS) return finish();
    if (pctx->error) report_problem(ctx, 0x010029, pctx);
    pctx->error = 0;

    // An inode with at least a group's worth of blocks is not counted as fragmented, as it can
    // hardly avoid gaps between groups.
    if ((st.flags & WALK_FRAGMENTED) && st.numBlocks < sb_blocks_per_group(v))
        ++((st.flags & WALK_DIR) ? ctx->stats.fragmentedDirs : ctx->stats.fragmentedFiles);
    if (st.flags & WALK_CLEAR) {
        clear_inode(ctx, ino, inode, CHK_RUN_RESTART, "check_blocks");
        return;
    }
    if (InodeFlags(inode) & EXT_INDEX_FL) {
        if (CheckIndexRoot(ctx, pctx, &st, inode, buf)) {
            ExtPut<uint32_t>(inode, EXT_I_FLAGS, InodeFlags(inode) & ~EXT_INDEX_FL);
            dirty = true;
        } else {
            // Only a directory that keeps its index flag is registered for the index check of step
            // 2.
            add_dx_dir(ctx, ino, uint32_t(st.lastBlock + 1));
        }
    }
    if (!st.numBlocks && (st.flags & WALK_DIR) && report_problem(ctx, 0x010006, pctx)) {
        clear_inode(ctx, ino, inode, 0, "check_blocks");
        // The directory has already been counted by now, so clearing it takes it out of the total
        // again.
        --ctx->stats.directories;
        return;
    }
    const bool hugeFeature = sb_ro_compat(v) & EXT_RO_COMPAT_HUGE_FILE;
    const bool hugeInode = hugeFeature && (InodeFlags(inode) & EXT_HUGE_FILE_FL);
    // The inode stores its count in 512-byte units unless it is flagged as huge: three 4096-byte
    // blocks become 24, while a huge inode keeps 3.
    if (!hugeInode) st.numBlocks *= bs / 512;

    int badSize = 0;
    uint64_t size;
    // A directory's size must match its blocks. With 4096-byte blocks and size 12288, n is 3; a
    // lastBlock of 1 gives code 1, and a lastBlock of 4 gives code 2 unless the superblock allows
    // two or more preallocated blocks.
    if (st.flags & WALK_DIR) {
        size = ExtGet<uint32_t>(inode, EXT_I_SIZE_LO);
        const int64_t n = int64_t(size / bs);
        if (size & (bs - 1))
            badSize = 5;
        else if (n > st.lastBlock + 1)
            badSize = 1;
        else if (st.lastBlock + 1 - n > int64_t(v->super[EXT_SB_PREALLOC_DIR_BLOCKS]))
            badSize = 2;
    } else {
        size = ExtGet<uint32_t>(inode, EXT_I_SIZE_LO) | uint64_t(ExtGet<uint32_t>(inode, EXT_I_SIZE_HIGH)) << 32;
        // A file may be larger than its blocks, since holes are legal, but its last block must not
        // lie wholly beyond the end: with lastBlock 5 and 4096-byte blocks, any size below 20480
        // is code 3. The flag for blocks past the end lifts this rule.
        if (st.lastBlock >= 0 && size < uint64_t(st.lastBlock) * bs && !(InodeFlags(inode) & EOFBLOCKS_FL)) {
            badSize = 3;
            std::printf("CODE3 sz %lld lb %lld blkpg %lld\n", (long long)size, (long long)st.lastBlock,
                        (long long)ctx->blocksPerPage);
        } else if (!ExtentMapped(v, inode) && size > ctx->maxMapFileSize[LogBlockSize(v)]) {
            badSize = 4;
        } else if (ExtentMapped(v, inode) && size > (1ull << (32 + LogBlockSize(v) + 10)) - 1) {
            badSize = 6;
        }
    }
    // The flag is pointless once the size covers every block found.
    if ((InodeFlags(inode) & EOFBLOCKS_FL) && size >= uint64_t(st.lastBlock + 1) * bs) {
        pctx->blkcount = st.lastBlock;
        if (report_problem(ctx, 0x010060, pctx)) {
            ExtPut<uint32_t>(inode, EXT_I_FLAGS, InodeFlags(inode) & ~EOFBLOCKS_FL);
            dirty = true;
        }
        pctx->blkcount = -1;
    }
    // Symbolic links are exempt from the size repair.
    if (badSize && type != 0xA000) {
        std::printf("Bad_size %d\n", badSize);
        // The proposed size ends at the last block found. num carries it to the message and to the
        // repair, and group carries the code; both are reset afterwards for later reports.
        pctx->num = uint64_t(st.lastBlock + 1) * bs;
        pctx->group = badSize;
        if (report_problem(ctx, 0x01000C, pctx)) {
            ExtPut<uint32_t>(inode, EXT_I_SIZE_LO, uint32_t(pctx->num));
            // A directory's size was read from the low word alone, so its high word is left
            // untouched.
            if (!(st.flags & WALK_DIR)) ExtPut<uint32_t>(inode, EXT_I_SIZE_HIGH, uint32_t(pctx->num >> 32));
            dirty = true;
        }
        pctx->num = 0;
        pctx->group = -1;
    }
    if ((st.flags & WALK_REG) && size >= 0x80000000ull) ++ctx->stats.largeFiles;
    // The high 16 bits belong to the count only when the volume has the huge-file feature.
    const uint64_t stored = ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO) |
                            (hugeFeature ? uint64_t(ExtGet<uint16_t>(inode, I_OSD2)) << 32 : 0);
    if (st.numBlocks != stored || (hugeInode && ExtGet<uint16_t>(inode, I_OSD2))) {
        pctx->num = st.numBlocks;
        if (report_problem(ctx, 0x01000D, pctx)) {
            ExtPut<uint32_t>(inode, EXT_I_BLOCKS_LO, uint32_t(st.numBlocks));
            ExtPut<uint16_t>(inode, I_OSD2, 0);
            dirty = true;
        }
        pctx->num = 0;
    }
    // Directories of three or more blocks without an index are queued for rehashing; the flag is
    // read after CheckIndexRoot, so one that has just lost its index qualifies too.
    if (ctx->rehashDirs && (st.flags & WALK_DIR) && !(InodeFlags(inode) & EXT_INDEX_FL) && size / bs >= 3)
        (void)e2fs_block_list_add(ctx->rehashDirs, ino);
    finish();
}

} // namespace VORN::E2fs
