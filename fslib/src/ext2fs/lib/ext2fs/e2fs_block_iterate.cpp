// The callback walk over every block of an inode.
#include <cstring>
#include "fslib/e2fs_block_iterate.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Visits the blocks of an inode and hands each to a callback, which can change the number in place
// or stop the walk. e2fs_block_iterate picks the route: WalkExtents for extent inodes, otherwise
// the 12 direct slots and WalkIndirect for three levels of mapping blocks. Walk is shared by the
// levels: bcount is the logical number of the next data block, buf gives each level its own buffer
// and err keeps the error that is finally returned. Callback results travel as CHANGED, ABORT and
// ERROR bits, and callers must store the changes that CHANGED reports.
struct Walk {
    e2fs_volume* v;
    e2fs_iterate_fn fn;
    void* priv;
    int64_t bcount;
    uint32_t flags;
    e2fs_code err;
    uint8_t* buf[3]; // one block per indirect level
    uint32_t limit;
};

// A change under READ_ONLY ends the walk.
bool ReadOnlyViolation(Walk& w, int& ret) {
    if ((w.flags & E2FS_ITER_READ_ONLY) && (ret & E2FS_ITER_CHANGED)) {
        w.err = E2FS_RO_BLOCK_ITERATE;
        ret |= E2FS_ITER_ABORT | E2FS_ITER_ERROR;
        return true;
    }
    return false;
}

// Data blocks under one entry, limit to the power of level: with 256 pointers per block that is 1,
// 256 and 65536 for levels 0 to 2.
uint64_t Span(uint32_t limit, int level) {
    uint64_t s = 1;
    for (int i = 0; i < level; ++i) s *= limit;
    return s;
}

// Walks a mapping block of level 0 (single), 1 (double) or 2 (triple).
int WalkIndirect(Walk& w, uint32_t* block, uint32_t refBlock, int refOffset, int level) {
    int ret = 0;
    // Callbacks see -1, -2 or -3 for single, double and triple mapping blocks, so a negative count
    // means that the block holds no data.
    const int64_t mark = -1 - level;
    const uint64_t covered = Span(w.limit, level + 1);
    // Called before the block is read, so a callback may fill an empty slot here and have the new
    // block walked at once.
    if (!(w.flags & (E2FS_ITER_DEPTH_FIRST | E2FS_ITER_DATA_ONLY))) {
        ret = w.fn(w.v, block, mark, refBlock, refOffset, w.priv);
        if (ReadOnlyViolation(w, ret)) return ret;
    }
    // Looks at the slot after the callback, which may have set or zeroed it. The skipped range is
    // still added to bcount, or later blocks would get wrong logical numbers.
    if (!*block || (ret & E2FS_ITER_ABORT)) {
        w.bcount += int64_t(covered);
        return ret;
    }
    if (*block >= sb_blocks_count(w.v) || *block < sb_first_data_block(w.v)) {
        w.err = level == 0 ? E2FS_BAD_IND_BLOCK : level == 1 ? E2FS_BAD_DIND_BLOCK : E2FS_BAD_TIND_BLOCK;
        return ret | E2FS_ITER_ERROR;
    }
    uint8_t* buf = w.buf[level];
    if (const e2fs_code rc = io_read(w.v->channel, *block, 1, buf)) {
        w.err = rc;
        return ret | E2FS_ITER_ERROR;
    }
    // Callbacks edit these entries inside buf, so the single write below stores the changes of the
    // whole block.
    uint32_t* entries = reinterpret_cast<uint32_t*>(buf);
    int changed = 0;
    const uint64_t childSpan = Span(w.limit, level);
    for (uint32_t i = 0; i < w.limit; ++i) {
        if (entries[i] || (w.flags & E2FS_ITER_HOLES)) {
            int r;
            if (level == 0) {
                r = w.fn(w.v, &entries[i], w.bcount, *block, int(i * 4), w.priv);
                ++w.bcount;
            } else {
                r = WalkIndirect(w, &entries[i], *block, int(i * 4), level - 1);
            }
            // Collected before the break, so a change made by the visit that aborts is still
            // written. CHANGED is not passed up, because it concerns an entry of this block and
            // not the slot that points to it.
            changed |= r;
            if (r & (E2FS_ITER_ABORT | E2FS_ITER_ERROR)) {
                ret |= r & (E2FS_ITER_ABORT | E2FS_ITER_ERROR);
                break;
            }
        } else {
            w.bcount += int64_t(childSpan);
        }
    }
    // The child walk reuses the lower buffers: this level's block is still in buf.
    if (changed & E2FS_ITER_CHANGED) {
        if (w.flags & E2FS_ITER_READ_ONLY) {
            w.err = E2FS_RO_BLOCK_ITERATE;
            return ret | E2FS_ITER_ABORT | E2FS_ITER_ERROR;
        }
        // Must come before the depth-first callback, which may zero *block and so lose the address
        // to write to.
        if (const e2fs_code rc = io_write(w.v->channel, *block, 1, buf)) {
            w.err = rc;
            return ret | E2FS_ITER_ERROR;
        }
    }
    if ((w.flags & E2FS_ITER_DEPTH_FIRST) && !(w.flags & E2FS_ITER_DATA_ONLY) && !(ret & E2FS_ITER_ABORT)) {
        ret |= w.fn(w.v, block, mark, refBlock, refOffset, w.priv);
        ReadOnlyViolation(w, ret);
    }
    return ret;
}

int WalkExtents(Walk& w, e2fs_inode_ref* ref) {
    e2fs_extent_handle* h = nullptr;
    if (const e2fs_code rc = e2fs_extent_open(w.v, ref->ino, &h)) {
        w.err = rc;
        return E2FS_ITER_ERROR;
    }
    int ret = 0;
    uint64_t next = 0;
    int op = EXT2_EXTENT_TOP;
    const uint32_t blocks = sb_blocks_count(w.v);
    for (;;) {
        e2fs_extent extent;
        const e2fs_code rc = e2fs_extent_move(h, op, &extent);
        op = EXT2_EXTENT_FORWARD;
        if (rc) {
            // Running out of extents is the normal end of the loop and not an error.
            if (rc != E2FS_EXTENT_NO_NEXT) w.err = rc;
            break;
        }
        if (!(extent.e_flags & E2FS_EXTENT_FLAGS_LEAF)) {
            if (w.flags & E2FS_ITER_DATA_ONLY) continue;
            const bool second = extent.e_flags & E2FS_EXTENT_FLAGS_SECOND_VISIT;
            // Index nodes come up on the way down and again on the way back. One visit is
            // reported: the second for DEPTH_FIRST, otherwise the first.
            if (second != bool(w.flags & E2FS_ITER_DEPTH_FIRST)) continue;
            uint32_t block = uint32_t(extent.e_pblk);
            const int r = w.fn(w.v, &block, E2FS_BLOCK_IND, 0, 0, w.priv);
            ret |= r;
            if (ReadOnlyViolation(w, ret)) break;
            if (r & E2FS_ITER_CHANGED) {
                extent.e_pblk = block;
                if (const e2fs_code rr = e2fs_extent_replace(h, 0, &extent)) {
                    w.err = rr;
                    break;
                }
            }
            if (ret & E2FS_ITER_ABORT) break;
            continue;
        }
        // An extent reaching past the volume is damage, not blocks to visit.
        if (extent.e_pblk + extent.e_len > blocks) {
            w.err = E2FS_EXTENT_HEADER_BAD;
            break;
        }
        // Kept so that remapping a block of an uninitialized extent does not turn it into an
        // initialized one.
        const int uninit = (extent.e_flags & E2FS_EXTENT_FLAGS_UNINIT) ? E2FS_EXTENT_SET_BMAP_UNINIT : 0;
        bool stop = false;
        for (uint32_t j = 0; j < extent.e_len && !stop; ++j) {
            uint32_t block = uint32_t(extent.e_pblk + j);
            // An extent at logical 100, physical 5000 and length 4 gives counts 100 to 103 with
            // blocks 5000 to 5003.
            const int r = w.fn(w.v, &block, int64_t(extent.e_lblk + j), 0, 0, w.priv);
            ret |= r;
            if (ReadOnlyViolation(w, ret)) {
                stop = true;
                break;
            }
            if (r & E2FS_ITER_CHANGED) {
                // Remaps one logical block at a time. The loop runs on its local copy of the
                // extent, so its bounds hold even if the tree is split underneath.
                if (const e2fs_code rr = e2fs_extent_map_block(h, extent.e_lblk + j, block, uninit)) {
                    w.err = rr;
                    stop = true;
                }
            }
            if (r & E2FS_ITER_ABORT) stop = true;
        }
        next = extent.e_lblk + extent.e_len;
        if (stop) {
            ret |= E2FS_ITER_ABORT;
            break;
        }
    }
    // For extents, HOLES offers just the space after the last extent, not gaps between extents. It
    // goes on one block at a time until the callback aborts, changes nothing or leaves the number
    // at 0.
    if (!w.err && !(ret & E2FS_ITER_ABORT) && (w.flags & E2FS_ITER_HOLES)) {
        for (;;) {
            uint32_t block = 0;
            const int r = w.fn(w.v, &block, int64_t(next), 0, 0, w.priv);
            ret |= r;
            if (ReadOnlyViolation(w, ret)) break;
            if (!(r & E2FS_ITER_CHANGED) || (r & E2FS_ITER_ABORT) || !block) break;
            if (const e2fs_code rr = e2fs_extent_map_block(h, next, block, 0)) {
                w.err = rr;
                break;
            }
            ++next;
        }
    }
    e2fs_extent_close(h);
    return ret;
}

} // namespace

e2fs_code e2fs_block_iterate(e2fs_volume* v, e2fs_inode_ref* ref, uint32_t flags, uint8_t* buffer,
                             e2fs_iterate_fn fn, void* priv) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    uint8_t* inode = ref->entry->inode;
    // Directories are exempt, being the type 0x4000; other inodes with a nonzero high size word
    // are refused.
    if ((flags & E2FS_ITER_REFUSE_LARGE) && (ExtGet<uint16_t>(inode, EXT_I_MODE) & 0xF000) != 0x4000 &&
        ExtGet<uint32_t>(inode, EXT_I_SIZE_HIGH) != 0)
        return E2FS_FILE_TOO_BIG;
    Walk w{v, fn, priv, 0, flags, 0, {}, v->block_size / 4};
    uint8_t* own = nullptr;
    // A buffer from the caller must hold three blocks, one for each indirect level.
    if (!buffer) {
        if (e2fs_alloc(uint64_t(v->block_size) * 3, &own)) return E2FS_NO_MEMORY;
        buffer = own;
    }
    for (int i = 0; i < 3; ++i) w.buf[i] = buffer + uint64_t(i) * v->block_size;
    int ret = 0;
    if (!(flags & E2FS_ITER_DATA_ONLY) && sb_get<uint32_t>(v, EXT_SB_CREATOR_OS) == 1) {
        uint32_t translator = ExtGet<uint32_t>(inode, EXT_I_OSD1);
        if (translator) {
            ret |= fn(v, &translator, E2FS_BLOCK_TRANSLATOR, 0, 0, priv);
            if (!ReadOnlyViolation(w, ret) && (ret & E2FS_ITER_CHANGED)) ExtPut<uint32_t>(inode, EXT_I_OSD1, translator);
        }
    }
    if (!(ret & E2FS_ITER_ABORT)) {
        if (ExtGet<uint32_t>(inode, EXT_I_FLAGS) & EXT_EXTENTS_FL) {
            ret |= WalkExtents(w, ref);
        } else {
            // Points into the cached inode itself, so a callback's change to a slot takes effect
            // there directly.
            uint32_t* blocks = reinterpret_cast<uint32_t*>(inode + EXT_I_BLOCK);
            for (int i = 0; i < 12 && !(ret & E2FS_ITER_ABORT); ++i, ++w.bcount) {
                // The reference offset is a slot index here, with reference block 0, whereas
                // inside a mapping block it is a byte offset.
                if (blocks[i] || (flags & E2FS_ITER_HOLES)) ret |= fn(v, &blocks[i], w.bcount, 0, i, priv);
            }
            if (!ReadOnlyViolation(w, ret)) {
                for (int level = 0; level < 3 && !(ret & (E2FS_ITER_ABORT | E2FS_ITER_ERROR)); ++level) {
                    if (blocks[12 + level] || (flags & E2FS_ITER_HOLES)) {
                        ret |= WalkIndirect(w, &blocks[12 + level], 0, 12 + level, level);
                    } else {
                        // An absent tree still uses up its numbers: with 256 pointers per block
                        // the single level covers 12 to 267, so the double level starts at 268.
                        w.bcount += int64_t(Span(w.limit, level + 1));
                    }
                }
            }
            // CHANGED gets this far for slots in the inode; changed mapping blocks have been
            // written during the walk.
            if (ret & E2FS_ITER_CHANGED) ref->entry->dirty = 1;
        }
    }
    e2fs_free_mem(&own);
    // A callback's abort alone is not an error and returns 0, so callbacks have to keep their own
    // error in priv.
    return w.err;
}

namespace {
struct Adapter {
    int (*fn)(e2fs_volume*, uint32_t*, int, void*);
    void* priv;
};
int Adapt(e2fs_volume* v, uint32_t* block, int64_t count, uint32_t, int, void* priv) {
    // Narrows the count to int. The wrapper below sets REFUSE_LARGE, which turns away
    // non-directories of 4 GiB or more before the walk begins.
    Adapter* a = static_cast<Adapter*>(priv);
    return a->fn(v, block, int(count), a->priv);
}
} // namespace

e2fs_code e2fs_block_iterate32(e2fs_volume* v, e2fs_inode_ref* ref, uint32_t flags, uint8_t* buffer,
                               int (*fn)(e2fs_volume*, uint32_t*, int, void*), void* priv) {
    Adapter a{fn, priv};
    return e2fs_block_iterate(v, ref, flags | E2FS_ITER_REFUSE_LARGE, buffer, Adapt, &a);
}

} // namespace VORN::E2fs
