// Loading and writing the volume's block and inode bitmaps group by group.
#include <cstring>
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_group_desc.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// A group's bitmap block, or 0 for a descriptor-checksum "uninit" group with a valid checksum.
uint32_t BitmapBlock(const e2fs_volume* v, uint32_t g, uint16_t uninitFlag, uint32_t block) {
    // The flag counts only with a matching checksum; otherwise the block named by the descriptor
    // is read as usual.
    if (has_gdt_csum(v) && (group_desc(v, g)->bg_flags & uninitFlag) && e2fs_group_desc_checksum_ok(v, g)) return 0;
    return block;
}

// Copies a group's bytes in or out of a bitmap, within its padded end.
e2fs_code GroupBytes(e2fs_bitmap* b, e2fs_code magic, uint64_t at, uint64_t bytes, uint8_t* data, bool in) {
    if (!b || b->magic != magic) return magic;
    const uint64_t size = (uint64_t(b->real_end) - b->start) / 8 + 1;
    // Comparing with size - at keeps the sum from overflowing. For start 1 and real_end 16384 size
    // is 2048, so 1024 bytes at offset 1024 just fit.
    if (at > size || bytes > size - at) return E2FS_INVALID_ARGUMENT;
    if (in) std::memcpy(b->bitmap + at, data, bytes);
    else std::memcpy(data, b->bitmap + at, bytes);
    return 0;
}

// A bitmap block must name a block of the volume.
bool InVolume(const e2fs_volume* v, uint32_t block) {
    return block >= sb_first_data_block(v) && block < sb_blocks_count(v);
}

} // namespace

e2fs_code e2fs_read_bitmaps(e2fs_volume* v) {
    // With both maps present this is a no-op, so callers may ask repeatedly without losing changes
    // held in memory.
    if (v && v->magic == E2FS_MAGIC_VOLUME && v->inode_map && v->block_map) return 0;
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    v->write_bitmaps = e2fs_write_bitmaps;
    const uint32_t bs = v->block_size;
    const uint32_t blockBytes = sb_blocks_per_group(v) / 8;
    const uint32_t inodeBytes = sb_inodes_per_group(v) / 8;
    // The transfers need whole bytes of at most one block per group.
    if (sb_blocks_per_group(v) % 8 || sb_inodes_per_group(v) % 8 || blockBytes > bs || inodeBytes > bs)
        return E2FS_CORRUPT_SUPERBLOCK;
    uint8_t* buffer = nullptr;
    // The first half holds the block bitmap and the second the inode bitmap, in the order that
    // lets neighbouring blocks move in one transfer.
    if (e2fs_alloc(uint64_t(bs) * 2, &buffer)) return E2FS_NO_MEMORY;
    // Noted before anything is allocated, because a map that was already loaded must be neither
    // overwritten nor freed by the cleanup below.
    const bool loadBlocks = !v->block_map, loadInodes = !v->inode_map;
    e2fs_code rc = 0;
    auto describe = [&](const char* what, char** out) -> e2fs_code {
        const uint64_t a = std::strlen(what), b = std::strlen(v->device_name);
        if (e2fs_alloc(a + b + 1, out)) return E2FS_NO_MEMORY;
        std::memcpy(*out, what, a);
        std::memcpy(*out + a, v->device_name, b + 1);
        return 0;
    };
    char* text = nullptr;
    if (loadBlocks && !(rc = describe("block bitmap for ", &text))) {
        rc = e2fs_allocate_block_bitmap(v, text, &v->block_map);
        // The bitmap keeps its own copy of the description, so the text can go whether or not
        // creation succeeded.
        e2fs_free_mem(&text);
    }
    if (!rc && loadInodes && !(rc = describe("inode bitmap for ", &text))) {
        rc = e2fs_allocate_inode_bitmap(v, text, &v->inode_map);
        e2fs_free_mem(&text);
    }
    for (uint32_t g = 0; !rc && g < v->group_count; ++g) {
        const e2fs_group_desc* gd = group_desc(v, g);
        const uint32_t bb = loadBlocks ? BitmapBlock(v, g, EXT_BG_BLOCK_UNINIT, gd->bg_block_bitmap) : 0;
        const uint32_t ib = loadInodes ? BitmapBlock(v, g, EXT_BG_INODE_UNINIT, gd->bg_inode_bitmap) : 0;
        // Checked before the channel is used, so a damaged descriptor yields a bitmap error and
        // not a read elsewhere.
        if ((bb && !InVolume(v, bb)) || (ib && !InVolume(v, ib))) {
            rc = E2FS_BITMAP_READ;
            break;
        }
        // Two adjacent blocks are read at once and land in the two halves of the buffer. The
        // reverse order does not qualify, as the halves would be swapped.
        if (bb && ib && ib == bb + 1) {
            if (io_read(v->channel, bb, 2, buffer)) rc = E2FS_BITMAP_READ;
        } else {
            if (bb && io_read(v->channel, bb, 1, buffer)) rc = E2FS_BITMAP_READ;
            if (!rc && ib && io_read(v->channel, ib, 1, buffer + bs)) rc = E2FS_BITMAP_READ;
        }
        if (rc) break;
        if (loadBlocks) {
            if (!bb) std::memset(buffer, 0xFF, blockBytes);
            // Groups sit back to back: with 8192 blocks per group, group 3 starts at byte 3 * 1024
            // = 3072 of the map.
            rc = GroupBytes(v->block_map, E2FS_MAGIC_BLOCK_BITMAP, uint64_t(g) * blockBytes, blockBytes, buffer, true);
        }
        if (!rc && loadInodes) {
            if (!ib) std::memset(buffer + bs, 0xFF, inodeBytes);
            rc = GroupBytes(v->inode_map, E2FS_MAGIC_INODE_BITMAP, uint64_t(g) * inodeBytes, inodeBytes, buffer + bs,
                            true);
        }
    }
    e2fs_free_mem(&buffer);
    if (rc) {
        // A map loaded in part must not survive, since the next call would take a non-null pointer
        // for a complete map. Only maps created by this call are dropped.
        if (loadBlocks && v->block_map) {
            e2fs_free_bitmap(v->block_map);
            v->block_map = nullptr;
        }
        if (loadInodes && v->inode_map) {
            e2fs_free_bitmap(v->inode_map);
            v->inode_map = nullptr;
        }
    }
    return rc;
}

e2fs_code e2fs_write_bitmaps(e2fs_volume* v) {
    // A null volume makes both conditions false and so returns 0, as does one with nothing to
    // write.
    const bool doInodes = v && v->inode_map && e2fs_test_ib_dirty(v);
    const bool doBlocks = v && v->block_map && e2fs_test_bb_dirty(v);
    if (!doInodes && !doBlocks) return 0;
    if (v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    // Tested after the dirty check, so a read-only volume with unchanged bitmaps still succeeds.
    if (!(v->flags & E2FS_VOL_WRITABLE)) return E2FS_READ_ONLY;
    const uint32_t bs = v->block_size;
    const uint32_t blockBytes = sb_blocks_per_group(v) / 8;
    const uint32_t inodeBytes = (sb_inodes_per_group(v) + 7) / 8;
    if (blockBytes > bs || inodeBytes > bs) return E2FS_CORRUPT_SUPERBLOCK;
    uint8_t* buffer = nullptr;
    if (e2fs_alloc(uint64_t(bs) * 2, &buffer)) return E2FS_NO_MEMORY;
    // Bits past a group's bytes go out as ones.
    std::memset(buffer, 0xFF, uint64_t(bs) * 2);
    e2fs_code rc = 0;
    // Blocks used in a short last group: 10000 blocks with first block 1 and 8192 per group leave
    // 9999 % 8192 = 1807. Zero means that the last group is full.
    const uint32_t lastBits = (sb_blocks_count(v) - sb_first_data_block(v)) % sb_blocks_per_group(v);
    for (uint32_t g = 0; !rc && g < v->group_count; ++g) {
        const e2fs_group_desc* gd = group_desc(v, g);
        uint32_t bb = 0, ib = 0;
        // Groups flagged as uninitialized keep bb at 0 and are not written. Here the flag is
        // enough; the checksum is not consulted as it is on reading.
        if (doBlocks && !(has_gdt_csum(v) && (gd->bg_flags & EXT_BG_BLOCK_UNINIT))) {
            rc = GroupBytes(v->block_map, E2FS_MAGIC_BLOCK_BITMAP, uint64_t(g) * blockBytes, blockBytes, buffer, false);
            if (rc) break;
            // Bits that stand for no block of the volume go out as in use, from bit 1807 to the
            // end of the block in the example above. Just the buffer is altered, not the map.
            if (g + 1 == v->group_count && lastBits)
                for (uint64_t n = lastBits; n < uint64_t(bs) * 8; ++n) e2fs_raw_set_bit(buffer, n);
            bb = gd->bg_block_bitmap;
        }
        if (doInodes && !(has_gdt_csum(v) && (gd->bg_flags & EXT_BG_INODE_UNINIT))) {
            rc = GroupBytes(v->inode_map, E2FS_MAGIC_INODE_BITMAP, uint64_t(g) * (sb_inodes_per_group(v) / 8),
                            inodeBytes, buffer + bs, false);
            if (rc) break;
            ib = gd->bg_inode_bitmap;
        }
        // Both numbers are checked before either is written, so a bad inode bitmap number also
        // holds back this group's block bitmap. Earlier groups may already be on disk.
        if ((bb && !InVolume(v, bb)) || (ib && !InVolume(v, ib))) {
            rc = E2FS_BITMAP_WRITE;
        } else if (bb && ib && ib == bb + 1) {
            if (io_write(v->channel, bb, 2, buffer)) rc = E2FS_BITMAP_WRITE;
        } else {
            if (bb && io_write(v->channel, bb, 1, buffer)) rc = E2FS_BITMAP_WRITE;
            if (!rc && ib && io_write(v->channel, ib, 1, buffer + bs)) rc = E2FS_BITMAP_WRITE;
        }
    }
    e2fs_free_mem(&buffer);
    if (rc) return rc;
    // Reached only after the last group is written; on an error the dirty flags stay set and a
    // later call writes the groups again.
    if (doBlocks) v->flags &= ~E2FS_VOL_BMAP_DIRTY;
    if (doInodes) v->flags &= ~E2FS_VOL_IMAP_DIRTY;
    return 0;
}

} // namespace VORN::E2fs
