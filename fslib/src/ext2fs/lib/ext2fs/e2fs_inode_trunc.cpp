// Freeing an inode's blocks from a logical block on.
#include <cstring>
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_block_iterate.h"
#include "fslib/e2fs_file.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Releases the blocks an inode maps at or after a logical block and lowers its block count to
// match. ext2fs_inode_trunc loads the bitmaps, then takes one of two routes: TruncExtents eats an
// extent tree from its last leaf backwards, while block-mapped inodes have their direct slots
// cleared and their three indirect trees cut by the recursive CutIndirect. The block-mapped route
// edits the pointers in the caller's inode image and leaves writing that image to the caller.
struct Trunc {
    e2fs_volume* v;
    uint8_t* inode;
    // Pointers per mapping block: block_size / 4, so 1024 for 4096-byte blocks.
    uint64_t a;
    uint8_t* bufs; // one block per level
};

// Frees one block and lowers i_blocks by it when it holds that much.
void FreeOne(Trunc& t, uint32_t block) {
    ext2fs_block_alloc_stats(t.v, block, -1);
    (void)e2fs_iblk_sub(t.v, t.inode, 1);
}

// Cuts a mapping block of level 0, 1 or 2 from entry start (counted in data blocks below it).
void CutIndirect(Trunc& t, uint32_t* pointer, uint64_t start, int level) {
    // Zero is a hole with nothing below it. A number outside the volume, or a block that cannot be
    // read, leaves the pointer set, so the parent sees a nonzero entry and keeps its own block
    // too.
    if (!*pointer || *pointer >= sb_blocks_count(t.v) || *pointer < sb_first_data_block(t.v)) return;
    uint8_t* buf = t.bufs + uint64_t(level) * t.v->block_size;
    if (io_read(t.v->channel, *pointer, 1, buf)) return;
    uint32_t* e = reinterpret_cast<uint32_t*>(buf);
    // Data blocks under one entry: 1, a or a * a by level. With a = 1024, start 2500 at level 1
    // gives firstIndex 2, and that child is cut from 2500 % 1024 = 452.
    uint64_t span = 1;
    for (int i = 0; i < level; ++i) span *= t.a;
    const uint64_t firstIndex = start / span;
    bool changed = false, keep = false;
    for (uint64_t i = 0; i < t.a; ++i) {
        // Entries before the cut survive, and a single nonzero one is enough to keep this mapping
        // block.
        if (i < firstIndex) {
            keep = keep || e[i] != 0;
            continue;
        }
        if (!e[i]) continue;
        if (level == 0) {
            FreeOne(t, e[i]);
            e[i] = 0;
            changed = true;
        } else {
            const uint32_t before = e[i];
            // Only the child holding the cut starts part way; later ones go from 0. A child left
            // empty frees itself and zeroes e[i], which is how this level learns of it.
            CutIndirect(t, &e[i], i == firstIndex ? start % span : 0, level - 1);
            // The child walk used the lower buffers only; this level's block is intact.
            if (e[i] != before) changed = true;
            if (e[i]) keep = true;
        }
    }
    if (keep) {
        if (changed) (void)io_write(t.v->channel, *pointer, 1, buf);
        return;
    }
    FreeOne(t, *pointer);
    *pointer = 0;
}

e2fs_code TruncExtents(e2fs_volume* v, uint32_t ino, uint8_t* inode, uint64_t first, e2fs_extent_handle* given) {
    e2fs_extent_handle* h = given;
    if (!h) {
        if (const e2fs_code rc = e2fs_extent_open(v, ino, &h)) return rc;
    }
    api::ILog* log = v->log;
    uint64_t counted = 0;
    e2fs_code rc = 0;
    e2fs_extent e;
    // Each pass asks for the last leaf again, because deleting or replacing an extent changes what
    // the end of the tree is.
    e2fs_code moved = e2fs_extent_move(h, EXT2_EXTENT_END_LEAF, &e);
    while (!moved && (e.e_flags & E2FS_EXTENT_FLAGS_LEAF)) {
        if (log) log->Print(32, 8, "extent l=%x f=%x s=%x", unsigned(e.e_lblk), unsigned(e.e_pblk), unsigned(e.e_len));
        // An extent that ends at or before first ends the work. Extent 100..149 with first 120
        // loses blocks 120..149 and is shortened to 20; the next pass meets it here, since 100 +
        // 20 <= 120.
        if (e.e_pblk == 0 || e.e_lblk + e.e_len <= first) break;
        const uint64_t from = e.e_lblk > first ? e.e_lblk : first;
        for (uint64_t b = from; b < e.e_lblk + e.e_len; ++b) {
            const uint64_t p = e.e_pblk + (b - e.e_lblk);
            if (p >= sb_blocks_count(v)) {
                if (log) log->Print(2, 0, "Illegal block number: l=%ld", long(b));
                rc = E2FS_EXTENT_HEADER_BAD;
                break;
            }
            ext2fs_block_alloc_stats(v, uint32_t(p), -1);
            ++counted;
        }
        if (rc) break;
        if (e.e_lblk < first) {
            if (log) log->Print(32, 8, "Correct last extent");
            e.e_len = uint32_t(first - e.e_lblk);
            rc = e2fs_extent_replace(h, 0, &e);
        } else {
            if (log) log->Print(32, 8, "Delete extent");
            rc = e2fs_extent_delete(h, 0);
        }
        if (rc) break;
        moved = e2fs_extent_move(h, EXT2_EXTENT_END_LEAF, &e);
    }
    // Codes saying there is no node to move to are the normal end of the walk, not a failure.
    if (!rc && moved && moved != E2FS_EXTENT_NO_NEXT && moved != E2FS_NO_CURRENT_NODE && moved != E2FS_EXTENT_NO_PREV)
        rc = moved;
    if (!given) {
        if (log) log->Print(32, 8, "Close extent");
        e2fs_extent_close(h);
    }
    (void)e2fs_iblk_sub(v, inode, counted);
    return rc;
}

} // namespace

// A given handle forces the extent route whatever the inode flags say, and it stays open for the
// caller.
e2fs_code ext2fs_inode_trunc(e2fs_volume* v, uint32_t ino, uint8_t* inode, uint64_t first, e2fs_extent_handle* handle) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (!v->block_map) {
        if (const e2fs_code rc = e2fs_read_bitmaps(v)) return rc;
    }
    if (handle || (ExtGet<uint32_t>(inode, EXT_I_FLAGS) & EXT_EXTENTS_FL)) return TruncExtents(v, ino, inode, first, handle);
    if (v->log) v->log->Print(16, 6, "ext2fs_inode_trunc EXT2");
    Trunc t{v, inode, v->block_size / 4, nullptr};
    if (e2fs_alloc(uint64_t(v->block_size) * 3, &t.bufs)) return E2FS_NO_MEMORY;
    uint32_t* iblock = reinterpret_cast<uint32_t*>(inode + EXT_I_BLOCK);
    for (uint64_t i = first; i < 12; ++i) {
        if (iblock[i] && iblock[i] < sb_blocks_count(v)) FreeOne(t, iblock[i]);
        iblock[i] = 0;
    }
    const uint64_t a = t.a;
    // With a = 1024 the trees begin at logical blocks 12, 1036 and 1049612. For first = 1500 the
    // single tree is skipped, the double one is cut from 1500 - 1036 = 464, and the triple one
    // from 0.
    if (first < 12 + a) CutIndirect(t, &iblock[12], first > 12 ? first - 12 : 0, 0);
    if (first < 12 + a + a * a) CutIndirect(t, &iblock[13], first > 12 + a ? first - 12 - a : 0, 1);
    CutIndirect(t, &iblock[14], first > 12 + a + a * a ? first - 12 - a - a * a : 0, 2);
    e2fs_free_mem(&t.bufs);
    return 0;
}

} // namespace VORN::E2fs
