// An independent handle over the same channel and inode cache (the offline
// resizer works on a copy of the geometry while the original stays).
#include <cstring>
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_block_list.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {

namespace {

e2fs_code CopyBytes(const void* from, uint64_t size, void* out) {
    if (const e2fs_code rc = e2fs_alloc(size, out)) return rc;
    void* to = nullptr;
    std::memcpy(&to, out, sizeof to);
    std::memcpy(to, from, size);
    return 0;
}

e2fs_code CopyBitmap(const e2fs_bitmap* from, e2fs_bitmap** out) {
    *out = nullptr;
    if (!from) return 0;
    return e2fs_make_bitmap(from->magic, from->volume, from->start, from->end, from->real_end, from->description,
                            from->bitmap, out);
}

} // namespace

e2fs_code e2fs_duplicate_handle(e2fs_volume* v, e2fs_volume** out) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    e2fs_volume* d = nullptr;
    if (e2fs_alloc(sizeof *d, &d)) return E2FS_NO_MEMORY;
    *d = *v;
    // Shared: the channel and the inode cache, each with one more reference.
    ++d->channel->refcount;
    if (d->icache) ++d->icache->refcount;
    d->device_name = nullptr;
    d->super = d->group_desc = nullptr;
    d->inode_map = d->block_map = nullptr;
    d->badblocks = nullptr;
    d->dir_block_list = nullptr;
    e2fs_code rc = CopyBytes(v->device_name, std::strlen(v->device_name) + 1, &d->device_name);
    if (!rc) rc = CopyBytes(v->super, 1024, &d->super);
    if (!rc && v->desc_blocks > UINT64_MAX / v->block_size) rc = E2FS_NO_MEMORY;
    if (!rc) rc = CopyBytes(v->group_desc, v->desc_blocks * v->block_size, &d->group_desc);
    if (!rc) rc = CopyBitmap(v->inode_map, &d->inode_map);
    if (!rc) rc = CopyBitmap(v->block_map, &d->block_map);
    if (!rc && v->badblocks) rc = e2fs_block_list_copy(v->badblocks, &d->badblocks);
    if (rc) {
        e2fs_free_volume(d);
        return rc;
    }
    if (d->inode_map) d->inode_map->volume = d;
    if (d->block_map) d->block_map->volume = d;
    *out = d;
    return 0;
}

} // namespace VORN::E2fs
