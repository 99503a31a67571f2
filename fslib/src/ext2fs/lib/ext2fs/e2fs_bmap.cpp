// Mapping or assigning one logical block of an inode.
#include <cstring>
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_block_iterate.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Working state of a single e2fs_bmap call. The allocated count covers mapping blocks as well as
// data blocks, and e2fs_bmap uses it to charge the inode and to decide whether to flush it.
struct BmapState {
    e2fs_volume* v;
    int flags;
    uint8_t* buf; // two blocks: the mapping block and a zero block
    uint32_t allocated;
};

// Entry nr of mapping block ind: read, set or allocated.
e2fs_code IndBmap(BmapState& s, int flags, uint32_t ind, uint32_t nr, uint32_t* block, e2fs_code bad) {
    // A missing mapping block reads as a hole, but a set has nowhere to store its entry and fails.
    if (!ind) {
        if (flags & E2FS_BMAP_SET) return E2FS_NO_INDIRECT;
        *block = 0;
        return 0;
    }
    // The pointer comes from disk, so it is checked against the volume's block range before any
    // read. The caller supplies the error code that names the level at fault.
    if (ind >= sb_blocks_count(s.v) || ind < sb_first_data_block(s.v)) return bad;
    if (const e2fs_code rc = io_read(s.v->channel, ind, 1, s.buf)) return rc;
    uint32_t* entries = reinterpret_cast<uint32_t*>(s.buf);
    if (flags & E2FS_BMAP_SET) {
        entries[nr] = *block;
        return io_write(s.v->channel, ind, 1, s.buf);
    }
    uint32_t b = entries[nr];
    if (!b && (flags & E2FS_BMAP_ALLOC)) {
        // The preceding entry is the allocation goal, which favours contiguous blocks; entry 0 has
        // none and passes 0. The second half of the buffer is handed over because the first still
        // holds the mapping block, which is written back just below.
        if (const e2fs_code rc = e2fs_alloc_block(s.v, nr ? entries[nr - 1] : 0, s.buf + s.v->block_size, &b)) return rc;
        // The allocation may have moved the channel's cache; the block is still ours in buf.
        entries[nr] = b;
        if (const e2fs_code rc = io_write(s.v->channel, ind, 1, s.buf)) return rc;
        ++s.allocated;
    }
    *block = b;
    return 0;
}

// A top-level mapping pointer of the inode, allocated when asked.
e2fs_code TopPointer(BmapState& s, uint32_t* slot, uint32_t goal, int flags, uint32_t* out) {
    // The new block number is stored straight into the inode through slot, so the inode has to be
    // flushed later; counting the allocation makes e2fs_bmap do that. No mapping block is loaded
    // yet, so the start of the buffer is free for use here.
    if (!*slot && (flags & E2FS_BMAP_ALLOC)) {
        if (const e2fs_code rc = e2fs_alloc_block(s.v, goal, s.buf, slot)) return rc;
        ++s.allocated;
    }
    if (!*slot && (flags & E2FS_BMAP_SET)) return E2FS_NO_INDIRECT;
    *out = *slot;
    return 0;
}

// Resolves a block through the classic map of 12 direct pointers and three indirect trees. With
// 1024-byte blocks a is 256, so blocks 0 to 11 are direct, 12 to 267 single indirect, 268 to 65803
// double indirect, and later ones triple indirect.
e2fs_code BlockMapped(BmapState& s, uint8_t* inode, uint64_t block, uint32_t* physical, bool* directSet) {
    uint32_t* iblock = reinterpret_cast<uint32_t*>(inode + EXT_I_BLOCK);
    const uint64_t a = s.v->block_size / 4;
    const int flags = s.flags;
    if (block < 12) {
        // A direct set changes only the inode and allocates nothing, so directSet is what tells
        // e2fs_bmap to flush.
        if (flags & E2FS_BMAP_SET) {
            iblock[block] = *physical;
            *directSet = true;
            return 0;
        }
        if (!iblock[block] && (flags & E2FS_BMAP_ALLOC)) {
            if (const e2fs_code rc = e2fs_alloc_block(s.v, block ? iblock[block - 1] : 0, s.buf, &iblock[block])) return rc;
            ++s.allocated;
        }
        *physical = iblock[block];
        return 0;
    }
    block -= 12;
    uint32_t top = 0, mid = 0;
    if (block < a) {
        // The set flag is masked off for the upper levels because *physical belongs in the last
        // level only. If the top pointer is then missing, a set goes on to IndBmap, which rejects
        // the zero block with E2FS_NO_INDIRECT.
        if (const e2fs_code rc = TopPointer(s, &iblock[12], iblock[11], flags & ~E2FS_BMAP_SET, &top)) return rc;
        if (!top && !(flags & E2FS_BMAP_SET)) return *physical = 0, 0;
        return IndBmap(s, flags, top, uint32_t(block), physical, E2FS_BAD_IND_BLOCK);
    }
    block -= a;
    if (block < a * a) {
        if (const e2fs_code rc = TopPointer(s, &iblock[13], iblock[12], flags & ~E2FS_BMAP_SET, &top)) return rc;
        if (!top && !(flags & E2FS_BMAP_SET)) return *physical = 0, 0;
        // With 1024-byte blocks, logical block 1000 leaves 732 after the subtractions: entry 732 /
        // 256 = 2 here gives the indirect block, and entry 732 % 256 = 220 there gives the data
        // block.
        if (const e2fs_code rc = IndBmap(s, flags & ~E2FS_BMAP_SET, top, uint32_t(block / a), &mid, E2FS_BAD_DIND_BLOCK))
            return rc;
        return IndBmap(s, flags, mid, uint32_t(block % a), physical, E2FS_BAD_IND_BLOCK);
    }
    block -= a * a;
    // Beyond the reach of the triple-indirect tree there is no slot to map to.
    if (block >= a * a * a) return E2FS_INVALID_ARGUMENT;
    if (const e2fs_code rc = TopPointer(s, &iblock[14], iblock[13], flags & ~E2FS_BMAP_SET, &top)) return rc;
    if (!top && !(flags & E2FS_BMAP_SET)) return *physical = 0, 0;
    // Three indexes are peeled off in turn. With a = 256, a remainder of 200000 gives entry 3
    // here, then entry 781 % 256 = 13, then entry 64.
    if (const e2fs_code rc = IndBmap(s, flags & ~E2FS_BMAP_SET, top, uint32_t(block / (a * a)), &mid, E2FS_BAD_TIND_BLOCK))
        return rc;
    uint32_t low = 0;
    if (const e2fs_code rc = IndBmap(s, flags & ~E2FS_BMAP_SET, mid, uint32_t(block / a % a), &low, E2FS_BAD_DIND_BLOCK))
        return rc;
    return IndBmap(s, flags, low, uint32_t(block % a), physical, E2FS_BAD_IND_BLOCK);
}

// Does the same job through the extent tree. A lookup that finds no extent reports physical block
// 0, and a set passes *physical straight to e2fs_extent_map_block.
e2fs_code ExtentMapped(BmapState& s, uint32_t ino, uint64_t block, uint64_t* physical, int* retFlags) {
    e2fs_extent_handle* h = nullptr;
    if (const e2fs_code rc = e2fs_extent_open(s.v, ino, &h)) return rc;
    e2fs_code rc = 0;
    if (s.flags & E2FS_BMAP_SET) {
        rc = e2fs_extent_map_block(h, block, *physical, 0);
    } else {
        rc = e2fs_extent_goto(h, block);
        if (!rc) {
            e2fs_extent extent;
            // The handle is now on the extent holding the block, and the offset within it carries
            // over: an extent from logical 100 at physical 5000 puts block 107 at 5007.
            rc = e2fs_extent_move(h, EXT2_EXTENT_THIS, &extent);
            if (!rc) {
                *physical = extent.e_pblk + (block - extent.e_lblk);
                if ((extent.e_flags & E2FS_EXTENT_FLAGS_UNINIT) && retFlags) *retFlags |= E2FS_BMAP_RET_UNINIT;
            }
        } else if (rc == E2FS_EXTENT_NOT_FOUND) {
            *physical = 0;
            rc = 0;
        }
        // Only a hole is filled; a block inside an uninitialised extent already has a physical
        // address and keeps it.
        if (!rc && (s.flags & E2FS_BMAP_ALLOC) && *physical == 0) {
            uint32_t fresh = 0;
            rc = e2fs_alloc_block(s.v, 0, s.buf, &fresh);
            if (!rc) {
                rc = e2fs_extent_map_block(h, block, fresh, 0);
                if (rc) {
                    // The new block was never mapped, so its allocation is taken back in the
                    // statistics; otherwise it would stay in use with no owner.
                    ext2fs_block_alloc_stats(s.v, fresh, -1);
                } else {
                    *physical = fresh;
                    ++s.allocated;
                }
            }
        }
    }
    e2fs_extent_close(h);
    return rc;
}

} // namespace

// Physical is both input and output: it carries the block to store for a set and receives the
// result otherwise. A caller's buffer must hold two blocks; with null, one is allocated for the
// call.
e2fs_code e2fs_bmap(e2fs_volume* v, uint32_t ino, uint8_t* inode, uint8_t* buffer, int flags, uint64_t block,
                    int* retFlags, uint64_t* physical) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (retFlags) *retFlags = 0;
    BmapState s{v, flags, buffer, 0};
    uint8_t* own = nullptr;
    if (!s.buf) {
        if (e2fs_alloc(uint64_t(v->block_size) * 2, &own)) return E2FS_NO_MEMORY;
        s.buf = own;
    }
    bool directSet = false;
    e2fs_code rc;
    if (ExtGet<uint32_t>(inode, EXT_I_FLAGS) & EXT_EXTENTS_FL) {
        rc = ExtentMapped(s, ino, block, physical, retFlags);
    } else {
        uint32_t narrow = uint32_t(*physical);
        rc = BlockMapped(s, inode, block, &narrow, &directSet);
        if (!rc) *physical = narrow;
    }
    // This runs even when rc holds an error, because a mapping block may have been attached to the
    // inode before a later step failed. The earlier error takes precedence over one from the
    // flush.
    if (s.allocated || directSet) {
        (void)e2fs_iblk_add(v, inode, s.allocated);
        const e2fs_code written = v->icache->flush(ino);
        if (!rc) rc = written;
    }
    e2fs_free_mem(&own);
    return rc;
}

// The 32-bit form widens the value, calls e2fs_bmap and refuses a result that does not fit,
// leaving *physical untouched on any error.
e2fs_code e2fs_bmap32(e2fs_volume* v, uint32_t ino, uint8_t* inode, uint8_t* buffer, int flags, uint32_t block,
                      int* retFlags, uint32_t* physical) {
    uint64_t wide = *physical;
    const e2fs_code rc = e2fs_bmap(v, ino, inode, buffer, flags, block, retFlags, &wide);
    if (rc) return rc;
    if (wide > 0xFFFFFFFFull) return E2FS_POSIX_EOVERFLOW;
    *physical = uint32_t(wide);
    return 0;
}

} // namespace VORN::E2fs
