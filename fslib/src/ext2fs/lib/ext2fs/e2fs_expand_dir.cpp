// Growing a directory by one block: the first hole gets an empty directory
// block; a hole at logical 0 and new mapping blocks are zeroed.
#include <cstring>
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_dir.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Grows a directory by walking its block map with holes reported and filling holes until one past
// logical 0 has been filled. ExpandStep allocates and writes the blocks; the Expand record lends
// it a scratch buffer and brings back the number of blocks added, the error, and whether a
// directory block was placed. e2fs_expand_dir then charges the blocks to the inode and raises the
// size by one block.
struct Expand {
    uint8_t* buf;
    uint64_t added;
    bool placed;
    e2fs_code err;
};

int ExpandStep(e2fs_volume* v, uint32_t* block, int64_t count, uint32_t, int, void* priv) {
    Expand* x = static_cast<Expand*>(priv);
    if (*block) {
        v->last_alloc_block = *block;
        return 0;
    }
    uint32_t fresh = 0;
    if (const e2fs_code rc = e2fs_new_block(v, v->last_alloc_block, nullptr, &fresh)) {
        x->err = rc;
        return E2FS_ITER_ABORT;
    }
    std::memset(x->buf, 0, v->block_size);
    const bool dirBlock = count > 0;
    if (dirBlock) {
        // The buffer is zeroed, so this makes one entry with inode 0 span the whole block, which
        // is how an empty directory block looks.
        if (const e2fs_code rc = e2fs_set_rec_len(v, v->block_size, reinterpret_cast<e2fs_dir_entry*>(x->buf))) {
            x->err = rc;
            return E2FS_ITER_ABORT;
        }
    }
    // Written before *block is set and the bitmap is marked, so a failed write leaves both as they
    // were.
    if (const e2fs_code rc = io_write(v->channel, fresh, 1, x->buf)) {
        x->err = rc;
        return E2FS_ITER_ABORT;
    }
    *block = fresh;
    v->last_alloc_block = fresh;
    ext2fs_block_alloc_stats(v, fresh, +1);
    ++x->added;
    if (dirBlock) {
        x->placed = true;
        return E2FS_ITER_CHANGED | E2FS_ITER_ABORT;
    }
    return E2FS_ITER_CHANGED;
}

} // namespace

e2fs_code e2fs_expand_dir(e2fs_volume* v, e2fs_inode_ref* dir) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (!(v->flags & E2FS_VOL_WRITABLE)) return E2FS_READ_ONLY;
    if (!v->block_map) return E2FS_NO_BLOCK_BITMAP;
    if (!dir || !dir->entry || (ExtGet<uint16_t>(dir->entry->inode, EXT_I_MODE) & 0xF000) != 0x4000)
        return E2FS_NOT_DIRECTORY;
    Expand x{nullptr, 0, false, 0};
    if (e2fs_alloc(v->block_size, &x.buf)) return E2FS_NO_MEMORY;
    e2fs_code rc = e2fs_block_iterate(v, dir, E2FS_ITER_HOLES, nullptr, ExpandStep, &x);
    e2fs_free_mem(&x.buf);
    if (!rc) rc = x.err;
    uint8_t* inode = dir->entry->inode;
    // Blocks may have been mapped before a later step failed, so they are counted before the error
    // is returned.
    if (x.added) {
        (void)e2fs_iblk_add(v, inode, x.added); // left as it is when it would not fit
        dir->entry->dirty = 1;
    }
    if (rc) return rc;
    if (!x.placed) return E2FS_DIR_NOT_EXPANDED;
    // The size is split over two 32-bit fields, so the sum is done in 64 bits: 0xFFFFF000 + 4096
    // gives low 0 and high 1.
    const uint64_t size = (uint64_t(ExtGet<uint32_t>(inode, EXT_I_SIZE_HIGH)) << 32 | ExtGet<uint32_t>(inode, EXT_I_SIZE_LO)) +
                          v->block_size;
    ExtPut<uint32_t>(inode, EXT_I_SIZE_LO, uint32_t(size));
    ExtPut<uint32_t>(inode, EXT_I_SIZE_HIGH, uint32_t(size >> 32));
    dir->entry->dirty = 1;
    return 0;
}

} // namespace VORN::E2fs
