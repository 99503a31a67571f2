// Extended-attribute blocks: entry hash, transfers and reference counts.
#include "fslib/e2fs_attr.h"
#include "fslib/e2fs_dir.h"
#include "fslib/extenum.h"

namespace VORN::E2fs {

using namespace ExtFS2;

// Hashes extended-attribute entries, moves single attribute blocks through the volume's channel
// and adjusts the reference count stored at byte 4 of such a block. The count change is a read, an
// edit in memory and a write, built on the two transfer helpers. A value enters the hash only when
// it has bytes, no block of its own and a non-null pointer.
uint32_t e2fs_attr_entry_hash(const uint8_t* entry, const uint8_t* value) {
    const uint32_t valueBlock = ExtGet<uint32_t>(entry, 4);
    const uint32_t valueSize = ExtGet<uint32_t>(entry, 8);
    const bool hashValue = valueBlock == 0 && valueSize != 0 && value;
    return ExtAttrHash(entry + 16, entry[0], value, hashValue ? valueSize : 0);
}

e2fs_code e2fs_read_attr_block(e2fs_volume* v, uint32_t block, void* buffer) {
    return io_read(v->channel, block, 1, buffer);
}

e2fs_code e2fs_write_attr_block(e2fs_volume* v, uint32_t block, const void* buffer) {
    const e2fs_code rc = io_write(v->channel, block, 1, buffer);
    if (!rc) e2fs_mark_changed(v);
    return rc;
}

e2fs_code e2fs_adjust_ea_refcount(e2fs_volume* v, uint32_t block, uint8_t* buffer, int32_t adjust, uint32_t* count) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    if (block >= sb_blocks_count(v) || block < sb_first_data_block(v)) return E2FS_BAD_EA_BLOCK_NUM;
    uint8_t* own = nullptr;
    if (!buffer) {
        if (e2fs_alloc(v->block_size, &own)) return E2FS_NO_MEMORY;
        buffer = own;
    }
    e2fs_code rc = e2fs_read_attr_block(v, block, buffer);
    if (!rc) {
        // Unsigned addition wraps, so an adjust of -1 turns 3 into 2. A count of 0 is stored like
        // another; the block is not released here.
        const uint32_t n = ExtGet<uint32_t>(buffer, 4) + uint32_t(adjust);
        ExtPut<uint32_t>(buffer, 4, n);
        // Set before the write, so it holds the new count even if writing fails.
        if (count) *count = n;
        rc = e2fs_write_attr_block(v, block, buffer);
    }
    e2fs_free_mem(&own);
    return rc;
}

} // namespace VORN::E2fs
