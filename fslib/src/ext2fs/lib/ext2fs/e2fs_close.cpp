// Writing back and releasing a volume handle: flush, close and free.
#include <cstring>
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_block_list.h"
#include "fslib/e2fs_dir_blocks.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_volume.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Writes the backup superblocks and the group descriptors, group by group. A location of 0 from
// e2fs_group_layout means the group has no such block to write.
e2fs_code WriteCopies(e2fs_volume* v) {
    const uint64_t oldBlocks = e2fs_old_desc_blocks(v);
    const bool primaryOnly = v->flags & E2FS_VOL_PRIMARY_ONLY;
    for (uint32_t g = 0; g < v->group_count; ++g) {
        uint32_t superAt = 0, oldAt = 0, metaAt = 0, meta = 0;
        e2fs_group_layout(v, g, &superAt, &oldAt, &metaAt, &meta);
        // Group 0 is left out because e2fs_flush writes the primary superblock itself, after
        // everything else.
        if (g > 0 && superAt && !primaryOnly) {
            // The field has 16 bits, so groups above 65535 are all recorded as 65535. The shared
            // superblock buffer is altered here, and e2fs_flush resets the field to 0 afterwards.
            sb_put<uint16_t>(v, EXT_SB_BLOCK_GROUP_NR, uint16_t(g > 65535 ? 65535 : g));
            if (const e2fs_code rc = io_write(v->channel, superAt, -1024, v->super)) return rc;
        }
        if (oldAt && (g == 0 || !primaryOnly)) {
            if (const e2fs_code rc = io_write(v->channel, oldAt, int64_t(oldBlocks), v->group_desc)) return rc;
        }
        // Each descriptor block of this kind holds its own slice of the table: index 3 with
        // 4096-byte blocks starts at byte 12288 of group_desc. These are written even with the
        // primary-only flag.
        if (metaAt && meta < v->desc_blocks) {
            if (const e2fs_code rc = io_write(v->channel, metaAt, 1, v->group_desc + uint64_t(meta) * v->block_size))
                return rc;
        }
    }
    return 0;
}

} // namespace

// Writes the backups, descriptors and optionally the bitmaps first, then the primary superblock.
// The dirty flag is cleared only once the primary has been written and the block size put back.
e2fs_code e2fs_flush(e2fs_volume* v, bool writeBitmaps) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    const uint16_t state = sb_get<uint16_t>(v, EXT_SB_STATE);
    const uint32_t incompat = sb_incompat(v);
    sb_put<uint32_t>(v, EXT_SB_WTIME, uint32_t(e2fs_now(v->fixed_time)));
    sb_put<uint16_t>(v, EXT_SB_BLOCK_GROUP_NR, 0);
    // The copies go out with the valid-state bit and the recovery feature cleared. The in-memory
    // superblock holds these values only until restore runs, which happens before the error check
    // so that a failed write cannot leave them behind.
    sb_put<uint16_t>(v, EXT_SB_STATE, uint16_t(state & ~1u));
    sb_put<uint32_t>(v, EXT_SB_FEATURE_INCOMPAT, incompat & ~EXT_INCOMPAT_RECOVER);
    auto restore = [&] {
        sb_put<uint16_t>(v, EXT_SB_BLOCK_GROUP_NR, 0);
        sb_put<uint16_t>(v, EXT_SB_STATE, state);
        sb_put<uint32_t>(v, EXT_SB_FEATURE_INCOMPAT, incompat);
    };
    e2fs_code rc = WriteCopies(v);
    if (!rc && writeBitmaps && v->write_bitmaps) rc = v->write_bitmaps(v);
    restore();
    if (rc) return rc;
    (void)v->channel->manager->flush(v->channel);
    e2fs_io_channel* ch = v->channel;
    // The primary superblock sits at byte 1024 whatever the block size. With the channel switched
    // to 1024-byte blocks, that is block 1.
    rc = ch->manager->set_blksize(ch, 1024);
    if (!rc) rc = io_write(ch, 1, -1024, v->super);
    // The volume's block size is put back even if the write failed, since every other transfer on
    // this channel counts in those blocks. The first error is the one reported.
    const e2fs_code back = ch->manager->set_blksize(ch, int32_t(v->block_size));
    if (!rc) rc = back;
    if (rc) return rc;
    v->flags &= ~E2FS_VOL_SUPER_DIRTY;
    return ch->manager->flush(ch);
}

// On any error the volume is not freed, so the caller still owns a usable handle and can retry or
// call e2fs_free_volume.
e2fs_code e2fs_close(e2fs_volume* v) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (v->write_bitmaps) {
        if (const e2fs_code rc = v->write_bitmaps(v)) return rc;
    }
    if (v->flags & E2FS_VOL_SUPER_DIRTY) {
        if (const e2fs_code rc = e2fs_flush(v, true)) return rc;
    }
    e2fs_free_volume(v);
    return 0;
}

// Releases everything the handle owns without writing anything back; unsaved changes need
// e2fs_flush or e2fs_close first.
void e2fs_free_volume(e2fs_volume* v) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return;
    if (v->channel) v->channel->manager->close(v->channel);
    e2fs_free_mem(&v->device_name);
    e2fs_free_mem(&v->super);
    e2fs_free_mem(&v->group_desc);
    if (v->inode_map) e2fs_free_bitmap(v->inode_map);
    if (v->block_map) e2fs_free_bitmap(v->block_map);
    if (v->badblocks) e2fs_block_list_free(v->badblocks);
    // This must come before the volume itself is freed, because the list reaches back through its
    // volume pointer to detach itself.
    if (v->dir_block_list) e2fs_free_dir_block_list(static_cast<e2fs_dir_block_list*>(v->dir_block_list));
    if (v->icache) InodeCache::free(v->icache);
    v->magic = 0;
    e2fs_free_mem(&v);
}

} // namespace VORN::E2fs
