// The bad-block inode (1): reading its blocks into a bad-block list, and
// rebuilding it so that its data blocks are exactly a list's blocks.
#include <cstring>
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_block_iterate.h"
#include "fslib/e2fs_block_list.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_reserved_inodes.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Reads the blocks of inode 1 into a bad-block list, or rebuilds that inode from a list. Both
// directions run callbacks through e2fs_block_iterate and carry state and errors in a private
// struct. A rebuild is two walks in fixed order: ClearBad frees and zeroes the old mapping while
// saving its indirect blocks, then FillBad hands out the list's blocks and reuses the saved ones
// for mapping. Size, times and block count are set only after both walks succeed.
constexpr uint32_t kBadIno = 1;

// The walk returns its own errors but not a callback's, so err carries a failed list addition past
// the abort.
struct ReadList {
    e2fs_block_list* list;
    e2fs_code err;
};

int CollectBad(e2fs_volume* v, uint32_t* block, int64_t count, uint32_t, int, void* priv) {
    ReadList* r = static_cast<ReadList*>(priv);
    // Negative counts mark mapping blocks, which are not bad blocks themselves; numbers outside
    // the volume are skipped without an error.
    if (count < 0 || *block < sb_first_data_block(v) || *block >= sb_blocks_count(v)) return 0;
    if ((r->err = e2fs_block_list_add(r->list, *block))) return E2FS_ITER_ABORT;
    return 0;
}

// saved holds the old indirect blocks, with savedCount as the fill mark and savedNext as the read
// mark. bad counts data blocks alone, because the file size is computed from it.
struct Rebuild {
    uint32_t* saved;
    uint32_t savedCount, savedCapacity, savedNext;
    e2fs_block_list_iter* iter;
    uint8_t* zero;
    uint64_t bad;
    e2fs_code err;
};

int ClearBad(e2fs_volume* v, uint32_t* block, int64_t count, uint32_t, int, void* priv) {
    Rebuild* r = static_cast<Rebuild*>(priv);
    if (!*block) return 0;
    // A number outside the volume is still zeroed below, but it must not reach the allocation
    // counts.
    if (*block >= sb_first_data_block(v) && *block < sb_blocks_count(v)) {
        ext2fs_block_alloc_stats(v, *block, -1);
        if (count < 0) {
            if (r->savedCount == r->savedCapacity) {
                // Capacity grows ten entries at a time, so the eleventh indirect block takes the
                // array from 40 to 80 bytes.
                if (e2fs_resize_mem(uint64_t(r->savedCapacity) * 4, uint64_t(r->savedCapacity + 10) * 4, &r->saved)) {
                    r->err = E2FS_NO_MEMORY;
                    return E2FS_ITER_ABORT;
                }
                r->savedCapacity += 10;
            }
            r->saved[r->savedCount++] = *block;
        }
    }
    *block = 0;
    // Makes the walk store the zeroed slot.
    return E2FS_ITER_CHANGED;
}

int FillBad(e2fs_volume* v, uint32_t* block, int64_t count, uint32_t, int, void* priv) {
    Rebuild* r = static_cast<Rebuild*>(priv);
    uint32_t taken = 0;
    if (count >= 0) {
        // The end of the list is the normal end of the fill walk: the abort leaves err at 0.
        if (!e2fs_block_list_iterate(r->iter, &taken)) return E2FS_ITER_ABORT;
        ++r->bad;
    } else {
        // No mapping block for a list already used up.
        if (r->iter->next >= r->iter->list->count) return E2FS_ITER_ABORT;
        while (r->savedNext < r->savedCount && !taken) {
            const uint32_t b = r->saved[r->savedNext++];
            if (b < sb_first_data_block(v) || b >= sb_blocks_count(v)) {
                e2fs_report("e2fs_update_bb_inode", 0, "saved indirect block %u outside the bitmap", b);
                continue;
            }
            // A saved block may itself be on the bad list and have been taken as data since
            // ClearBad freed it, so its bit is tested again.
            if (!e2fs_test_bit(v->block_map, b)) taken = b;
        }
        if (!taken) {
            if ((r->err = e2fs_new_block(v, 0, nullptr, &taken))) return E2FS_ITER_ABORT;
        }
        // The walk reads this block straight after the callback returns. Without zeroing, stale
        // contents would be taken for block pointers.
        if ((r->err = io_write(v->channel, taken, 1, r->zero))) return E2FS_ITER_ABORT;
    }
    ext2fs_block_alloc_stats(v, taken, +1);
    *block = taken;
    return E2FS_ITER_CHANGED;
}

} // namespace

e2fs_code e2fs_read_bb_list(e2fs_volume* v, e2fs_block_list** list) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    e2fs_icache_entry* e = v->icache->handler(kBadIno);
    if (!e) return E2FS_NO_MEMORY;
    e2fs_code rc = 0;
    // A list passed in by the caller is kept and added to; a new one is created only for a null
    // pointer.
    if (!*list) {
        const uint8_t* inode = e->inode;
        uint64_t units = ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO);
        const bool hugeFeature = sb_ro_compat(v) & EXT_RO_COMPAT_HUGE_FILE;
        if (hugeFeature) units |= uint64_t(ExtGet<uint16_t>(inode, EXT_I_BLOCKS_HIGH)) << 32;
        const bool inBlocks = hugeFeature && (ExtGet<uint32_t>(inode, EXT_I_FLAGS) & EXT_HUGE_FILE_FL);
        // Without the huge-file flag the inode counts 512-byte units: 64 units at a block size of
        // 4096 give 8 blocks, plus 20 is 28, which the next line raises to 50.
        uint64_t room = (inBlocks ? units : units / (v->block_size / 512)) + 20;
        if (room < 50) room = 50;
        if (room > 50000) room = 500;
        rc = e2fs_block_list_create(uint32_t(room), list);
    }
    if (!rc) {
        e2fs_inode_ref ref{v, e, kBadIno};
        ReadList r{*list, 0};
        rc = e2fs_block_iterate(v, &ref, E2FS_ITER_READ_ONLY, nullptr, CollectBad, &r);
        // An aborted walk returns 0, so the callback's error has to be fetched separately.
        if (!rc) rc = r.err;
    }
    (void)v->icache->release(kBadIno);
    return rc;
}

e2fs_code e2fs_update_bb_inode(e2fs_volume* v, e2fs_block_list* list) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (!v->block_map) return E2FS_NO_BLOCK_BITMAP;
    if (list && list->magic != int32_t(E2FS_MAGIC_BLOCK_LIST)) return E2FS_MAGIC_BLOCK_LIST;
    // savedCapacity starts at 10 to match the array allocated next.
    Rebuild r{nullptr, 0, 10, 0, nullptr, nullptr, 0, 0};
    if (e2fs_alloc_array(10, 4, &r.saved) || e2fs_alloc(v->block_size, &r.zero)) {
        e2fs_free_mem(&r.saved);
        return E2FS_NO_MEMORY;
    }
    std::memset(r.zero, 0, v->block_size);
    e2fs_icache_entry* e = v->icache->handler(kBadIno);
    e2fs_code rc = 0;
    if (e) {
        e2fs_inode_ref ref{v, e, kBadIno};
        // Depth first, so the entries of a mapping block are visited before the block itself is
        // freed and its pointer zeroed.
        rc = e2fs_block_iterate(v, &ref, E2FS_ITER_DEPTH_FIRST, nullptr, ClearBad, &r);
        if (!rc) rc = r.err;
        if (!rc && list) {
            rc = e2fs_block_list_iterate_begin(list, &r.iter);
            // HOLES offers the empty slots to FillBad, and without DEPTH_FIRST a mapping block is
            // created before its entries are visited. A null list skips this and leaves the inode
            // empty.
            if (!rc) rc = e2fs_block_iterate(v, &ref, E2FS_ITER_HOLES, nullptr, FillBad, &r);
            if (!rc) rc = r.err;
            e2fs_block_list_iterate_end(r.iter);
        }
        if (!rc) {
            uint8_t* inode = e->inode;
            const uint32_t now = uint32_t(e2fs_now(v->fixed_time));
            ExtPut<uint32_t>(inode, EXT_I_ATIME, now);
            ExtPut<uint32_t>(inode, EXT_I_MTIME, now);
            if (!ExtGet<uint32_t>(inode, EXT_I_CTIME)) ExtPut<uint32_t>(inode, EXT_I_CTIME, now);
            // Every block counted, the indirect ones included: the walk left only ours.
            uint64_t blocks = 0;
            e2fs_inode_ref count{v, e, kBadIno};
            struct Counter {
                static int Step(e2fs_volume*, uint32_t* b, int64_t, uint32_t, int, void* p) {
                    if (*b) ++*static_cast<uint64_t*>(p);
                    return 0;
                }
            };
            (void)e2fs_block_iterate(v, &count, E2FS_ITER_READ_ONLY, nullptr, Counter::Step, &blocks);
            (void)e2fs_set_inode_block_count(v, inode, blocks);
            // Data blocks only: 3 bad blocks of 1024 bytes give 3072, however many indirect blocks
            // map them.
            const uint64_t size = r.bad * v->block_size;
            ExtPut<uint32_t>(inode, EXT_I_SIZE_LO, uint32_t(size));
            ExtPut<uint32_t>(inode, EXT_I_SIZE_HIGH, uint32_t(size >> 32));
            e->dirty = 1;
        }
        // Released on failure too; an earlier error takes precedence over one from the release.
        const e2fs_code released = v->icache->release(kBadIno);
        if (!rc) rc = released;
    }
    e2fs_free_mem(&r.saved);
    e2fs_free_mem(&r.zero);
    return rc;
}

} // namespace VORN::E2fs
