// Mapping a run of logical blocks to one physical run, allocating when asked.
#include <algorithm>
#include <cstring>
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_block_iterate.h"
#include "fslib/e2fs_group_desc.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Length of the hole at block: up to the first initialised leaf extent that
// ends after it, walking the tree from the root.
e2fs_code HoleLength(e2fs_extent_handle* h, uint64_t block, uint64_t count, uint64_t* hole) {
    *hole = count;
    e2fs_extent e;
    e2fs_code rc = e2fs_extent_move(h, EXT2_EXTENT_TOP, &e);
    while (!rc) {
        // For block 10 and count 50, an extent starting at 30 gives a hole of 20. Uninitialised
        // extents do not end the hole here; for longer runs ExtentAllocate trims again at the next
        // leaf extent of either kind.
        if ((e.e_flags & E2FS_EXTENT_FLAGS_LEAF) && !(e.e_flags & E2FS_EXTENT_FLAGS_UNINIT) &&
            e.e_lblk + e.e_len > block) {
            *hole = e.e_lblk > block ? std::min<uint64_t>(e.e_lblk - block, count) : 1;
            return 0;
        }
        rc = e2fs_extent_move(h, EXT2_EXTENT_FORWARD, &e);
    }
    // Running off the end of the tree is success, with the hole left at the full count.
    return rc == E2FS_EXTENT_NO_NEXT ? 0 : rc;
}

// Takes free blocks from goal on and maps them at block. *taken counts what is both marked in use
// and mapped, and it can be nonzero on failure, so the caller has to account for it even then.
e2fs_code ExtentAllocate(e2fs_volume* v, e2fs_extent_handle* h, uint64_t block, uint64_t run, uint32_t goal,
                         uint64_t* physical, uint64_t* taken) {
    uint32_t first = 0;
    if (const e2fs_code rc = e2fs_new_block(v, goal, nullptr, &first)) {
        if (v->log)
            v->log->TraceFmt(0xA0000123, "src/ext2fs/lib/ext2fs/block_iterate", 181, "ext4 extents alloc new NOSPACE");
        return rc;
    }
    // Keeps first + run within the volume, so the bitmap is not asked about blocks past its end.
    run = std::min<uint64_t>(run, uint64_t(sb_blocks_count(v)) - first);
    *physical = first;
    *taken = 0;
    e2fs_bitmap* map = v->block_map;
    // Short runs are mapped block by block, ending at the first block in use. The first needs no
    // test because e2fs_new_block has just found it free.
    if (run <= 3) {
        for (uint64_t i = 0; i < run; ++i) {
            const uint32_t p = uint32_t(first + i);
            if (i && e2fs_test_bit(map, p) != 0) break;
            // Marked before it is mapped, so an allocation made during the insert cannot pick the
            // same block.
            ext2fs_block_alloc_stats(v, p, +1);
            if (const e2fs_code rc = e2fs_extent_map_block(h, block + i, p, 0)) {
                ext2fs_block_alloc_stats(v, p, -1); // counted in this call but not mapped
                return rc;
            }
            ++*taken;
        }
        return 0;
    }
    // Longer runs map one block, then widen the extent holding it in a single replace instead of
    // one insert per block.
    ext2fs_block_alloc_stats(v, first, +1);
    if (const e2fs_code rc = e2fs_extent_map_block(h, block, first, 0)) {
        ext2fs_block_alloc_stats(v, first, -1);
        return rc;
    }
    *taken = 1;
    e2fs_extent cur, next;
    // The insert may have joined the block to an existing extent, so the one now holding it is
    // read back.
    if (const e2fs_code rc = e2fs_extent_goto(h, block)) return rc;
    if (const e2fs_code rc = e2fs_extent_move(h, EXT2_EXTENT_THIS, &cur)) return rc;
    const e2fs_code nx = e2fs_extent_move(h, EXT2_EXTENT_LEAF_NEXT, &next);
    // The run must not reach the next extent: with block 10 and the next one at 14, it is cut to
    // 4.
    if (!nx && next.e_lblk > block && next.e_lblk < block + run) run = next.e_lblk - block;
    if (run < 2) return 0;
    uint64_t more = run - 1;
    // One range test covers the common case; otherwise the free blocks are counted up to the first
    // used one.
    if (!e2fs_bitmap_range_clear(map, first + 1, uint32_t(more))) {
        uint64_t free = 0;
        while (free < more && e2fs_test_bit(map, uint32_t(first + 1 + free)) == 0) ++free;
        more = free;
    }
    // The extent must end at the block just mapped to grow over the following ones.
    if (cur.e_lblk + cur.e_len != block + 1 || cur.e_pblk + cur.e_len != uint64_t(first) + 1) more = 0;
    const uint32_t maxLen = (cur.e_flags & E2FS_EXTENT_FLAGS_UNINIT) ? E2FS_EXTENT_UNINIT_MAX_LEN : E2FS_EXTENT_INIT_MAX_LEN;
    // An extent already at its limit, which is lower for uninitialised ones, cannot grow. The call
    // then ends with one block taken, and the caller asks again for the rest.
    more = cur.e_len >= maxLen ? 0 : std::min<uint64_t>(more, maxLen - cur.e_len);
    if (!more) return 0;
    e2fs_block_run_alloc_stats(v, first + 1, int64_t(more));
    // The look at the next leaf moved the handle, and the replace acts on the current extent, so
    // it must be brought back first.
    e2fs_code rc = e2fs_extent_goto(h, block);
    if (!rc) rc = e2fs_extent_move(h, EXT2_EXTENT_THIS, &cur);
    if (!rc) {
        cur.e_len += uint32_t(more);
        rc = e2fs_extent_replace(h, 0, &cur);
    }
    // Only the widening is undone; the first block stays mapped and *taken stays 1.
    if (rc) {
        e2fs_block_run_alloc_stats(v, first + 1, -int64_t(more));
        return rc;
    }
    *taken += more;
    return 0;
}

// Answers from the extent holding block, or measures the hole and fills it when allocation is
// asked for. With an extent of 20 blocks from logical 100 at physical 5000, block 105 and count 50
// give physical 5005 and run 15. A handle opened here is closed here; a given one is left open.
e2fs_code ExtentMapped(e2fs_volume* v, uint32_t ino, e2fs_extent_handle* given, int flags, uint64_t block,
                       uint64_t count, uint32_t goal, uint8_t* inode, uint64_t* physical, uint64_t* run,
                       bool* allocated) {
    e2fs_extent_handle* h = given;
    if (!h) {
        if (const e2fs_code rc = e2fs_extent_open(v, ino, &h)) return rc;
    }
    e2fs_code rc = e2fs_extent_goto(h, block);
    if (!rc) {
        e2fs_extent e;
        rc = e2fs_extent_move(h, EXT2_EXTENT_THIS, &e);
        if (!rc) {
            *physical = e.e_pblk + (block - e.e_lblk);
            *run = std::min<uint64_t>(e.e_lblk + e.e_len - block, count);
        }
    } else if (rc == E2FS_EXTENT_NOT_FOUND) {
        uint64_t hole = 0;
        rc = HoleLength(h, block, count, &hole);
        if (!rc && !(flags & E2FS_MAP_ALLOC)) {
            *physical = 0;
            *run = hole;
        } else if (!rc) {
            uint64_t taken = 0;
            rc = ExtentAllocate(v, h, block, hole, goal, physical, &taken);
            // Done even when rc is set, since blocks taken before a failure are mapped and belong
            // to the inode's count.
            if (taken) {
                (void)e2fs_iblk_add(v, inode, taken);
                *run = taken;
                *allocated = true;
            }
            // ExtentAllocate sets *physical before anything is mapped, so it is cleared again when
            // nothing was taken.
            if (!taken) *physical = 0;
        }
    }
    if (!given) e2fs_extent_close(h);
    return rc;
}

// One level of the block-mapped path: a mapping block loaded into buf.
struct Level {
    uint32_t* slot; // where its number is kept (in the inode or the level above)
    uint8_t* buf;
    bool dirty;
    // Allocated in this call, so every pointer in it is known to be zero.
    bool fresh;
};

// Brings one mapping block into its buffer, allocating it if missing and allowed. Without alloc a
// missing block also returns 0, so the caller has to test the slot to tell a hole from a loaded
// block.
e2fs_code LoadMapBlock(e2fs_volume* v, uint8_t* inode, Level& level, bool alloc, e2fs_code bad, bool* parentDirty) {
    if (!*level.slot) {
        if (!alloc) return 0;
        uint32_t b = 0;
        if (const e2fs_code rc = e2fs_new_block(v, 0, nullptr, &b)) return rc;
        // Marked at once, so the next search, for a deeper level or for data, cannot return the
        // same block.
        ext2fs_block_alloc_stats(v, b, +1);
        (void)e2fs_iblk_add(v, inode, 1);
        // Cleared instead of read, because the block on disk still holds whatever was there
        // before.
        std::memset(level.buf, 0, v->block_size);
        *level.slot = b;
        level.dirty = level.fresh = true;
        *parentDirty = true;
        return 0;
    }
    // bad names the kind of mapping block whose number is out of range, which varies with level
    // and depth.
    if (*level.slot >= sb_blocks_count(v) || *level.slot < sb_first_data_block(v)) return bad;
    return io_read(v->channel, *level.slot, 1, level.buf);
}

// Follows the path from the inode to one pointer array and works only within it, so a run never
// crosses the array's end and the caller has to ask again from there. Pointers and counts changed
// in the inode image are not written here.
e2fs_code BlockMapped(e2fs_volume* v, uint8_t* inode, int flags, uint64_t block, uint64_t count, uint32_t goal,
                      uint64_t* physical, uint64_t* run, bool* allocated) {
    const bool alloc = flags & E2FS_MAP_ALLOC;
    const uint64_t a = v->block_size / 4;
    uint32_t* iblock = reinterpret_cast<uint32_t*>(inode + EXT_I_BLOCK);
    uint8_t* bufs = nullptr;
    if (e2fs_alloc(uint64_t(v->block_size) * 3, &bufs)) return E2FS_NO_MEMORY;
    Level levels[3] = {};
    int depth = 0;             // mapping blocks on the path
    uint64_t covers[3] = {};   // what each level's block covers from the wanted block on
    uint32_t* array = iblock;  // the pointer array holding the first block
    uint64_t index = block, length = 12;
    bool inodeDirty = false;
    e2fs_code rc = 0;
    uint64_t rel = block;
    uint64_t path[3] = {};
    // Each failed test leaves rel counted from the start of the next tree, so their order matters.
    // With a = 1024, block 3000 becomes 2988, then 1964: depth 2, path 1 and 940, covers 1046612
    // and 84.
    if (rel < 12) {
        depth = 0;
    } else if ((rel -= 12) < a) {
        depth = 1;
        levels[0].slot = &iblock[12];
        path[0] = rel;
        covers[0] = a - rel;
    } else if ((rel -= a) < a * a) {
        depth = 2;
        levels[0].slot = &iblock[13];
        path[0] = rel / a;
        path[1] = rel % a;
        covers[0] = a * a - rel;
        covers[1] = a - rel % a;
    } else if ((rel -= a * a) < a * a * a) {
        depth = 3;
        levels[0].slot = &iblock[14];
        path[0] = rel / (a * a);
        path[1] = rel / a % a;
        path[2] = rel % a;
        covers[0] = a * a * a - rel;
        covers[1] = a * a - rel % (a * a);
        covers[2] = a - rel % a;
    } else {
        e2fs_free_mem(&bufs);
        return E2FS_NO_MEMORY;
    }
    // The row is the depth less one, the column the level from the top: the last column used in
    // each row is the block that points at data.
    static constexpr e2fs_code kBad[3][3] = {{E2FS_BAD_IND_BLOCK}, {E2FS_BAD_DIND_BLOCK, E2FS_BAD_IND_BLOCK},
                                             {E2FS_BAD_TIND_BLOCK, E2FS_BAD_DIND_BLOCK, E2FS_BAD_IND_BLOCK}};
    bool hole = false;
    for (int l = 0; l < depth && !rc; ++l) {
        levels[l].buf = bufs + uint64_t(l) * v->block_size;
        // The slot points into the buffer above, so a number stored through it changes that
        // buffer; all of them must live until the final writes.
        if (l > 0) levels[l].slot = reinterpret_cast<uint32_t*>(levels[l - 1].buf) + path[l - 1];
        bool parentDirty = false;
        rc = LoadMapBlock(v, inode, levels[l], alloc, kBad[depth - 1][l], &parentDirty);
        if (parentDirty) {
            if (l == 0) inodeDirty = true;
            else levels[l - 1].dirty = true;
        }
        // Nothing below a missing mapping block is mapped, so the hole extends over all it would
        // cover from here on, limited by count.
        if (!rc && !*levels[l].slot) {
            *physical = 0;
            *run = std::min(covers[l], count);
            hole = true;
            break;
        }
        if (l + 1 == depth) {
            array = reinterpret_cast<uint32_t*>(levels[l].buf);
            index = path[l];
            length = a;
        }
    }
    if (!rc && !hole) {
        const uint64_t end = std::min(length, index + count);
        // Mapped runs grow while each pointer is exactly one above the last: 500, 501, 502, 700
        // gives a run of 3.
        if (array[index]) {
            uint64_t n = 1;
            while (index + n < end && array[index + n] == array[index] + n) ++n;
            *physical = array[index];
            *run = n;
        } else {
            uint64_t n = 1;
            const bool fresh = depth && levels[depth - 1].fresh;
            // A fresh array is all zero, so the hole reaches the end without a scan.
            if (fresh) n = end - index;
            else
                while (index + n < end && !array[index + n]) ++n;
            if (!alloc) {
                *physical = 0;
                *run = n;
            } else {
                uint32_t first = 0;
                rc = e2fs_new_block(v, goal, nullptr, &first);
                if (!rc) {
                    n = std::min<uint64_t>(n, uint64_t(sb_blocks_count(v)) - first);
                    uint64_t taken = 0;
                    // Takes the whole range when it is free, otherwise just the part before the
                    // first used block; *run tells the caller how much it got.
                    if (e2fs_bitmap_range_clear(v->block_map, first, uint32_t(n))) {
                        e2fs_block_run_alloc_stats(v, first, int64_t(n));
                        taken = n;
                    } else {
                        while (taken < n && e2fs_test_bit(v->block_map, uint32_t(first + taken)) == 0) {
                            ext2fs_block_alloc_stats(v, uint32_t(first + taken), +1);
                            ++taken;
                        }
                    }
                    for (uint64_t i = 0; i < taken; ++i) array[index + i] = uint32_t(first + i);
                    (void)e2fs_iblk_add(v, inode, taken);
                    if (depth) levels[depth - 1].dirty = true;
                    else inodeDirty = true;
                    *physical = first;
                    *run = taken;
                    *allocated = taken > 0;
                }
            }
        }
    }
    // Deepest first: a parent never names a child that is not on disk.
    for (int l = depth - 1; l >= 0; --l) {
        if (!levels[l].dirty || !levels[l].slot || !*levels[l].slot) continue;
        // Written even after an earlier failure, since mapping blocks may already be marked in use
        // and linked; the first error is the one returned.
        const e2fs_code wr = io_write(v->channel, *levels[l].slot, 1, levels[l].buf);
        if (!rc) rc = wr;
    }
    (void)inodeDirty;
    e2fs_free_mem(&bufs);
    return rc;
}

} // namespace

// Maps one run per call; the caller repeats from block + *run until done. *physical of 0 with a
// nonzero *run is a hole. Allocation changes the inode image in memory, so the caller must mark it
// dirty and have it written.
e2fs_code e2fs_map_blocks(e2fs_volume* v, uint32_t ino, uint8_t* inode, e2fs_extent_handle* handle, int flags,
                          uint64_t block, uint64_t count, uint32_t goal, uint64_t* physical, uint64_t* run,
                          int* allocated) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    *physical = 0;
    *run = 0;
    if (allocated) *allocated = 0;
    if (count == 0) return 0;
    if (block > 0xFFFFFFFFull) return E2FS_INVALID_ARGUMENT;
    // Keeps the last logical block within 32 bits: from 0xFFFFFFF0, a count of 100 becomes 16.
    count = std::min<uint64_t>(count, 0x100000000ull - block);
    if (flags & E2FS_MAP_ALLOC) {
        if (!(v->flags & E2FS_VOL_WRITABLE)) return E2FS_READ_ONLY;
        // Allocation tests and marks bits in the block map, so it has to be loaded before either
        // route runs.
        if (!v->block_map) {
            if (const e2fs_code rc = e2fs_read_bitmaps(v)) return rc;
        }
    }
    bool took = false;
    e2fs_code rc;
    if (handle || (ExtGet<uint32_t>(inode, EXT_I_FLAGS) & EXT_EXTENTS_FL))
        rc = ExtentMapped(v, ino, handle, flags, block, count, goal, inode, physical, run, &took);
    else
        rc = BlockMapped(v, inode, flags, block, count, goal, physical, run, &took);
    if (allocated) *allocated = took;
    if (flags & E2FS_MAP_ALLOC) ExtPut<uint32_t>(inode, EXT_I_MTIME, uint32_t(e2fs_now(v->fixed_time)));
    return rc;
}

} // namespace VORN::E2fs
