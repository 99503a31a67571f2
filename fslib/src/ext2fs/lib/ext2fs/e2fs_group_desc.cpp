// Descriptor checksums and the services of the metadata code.
#include <cstring>
#include "fslib/crc.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {

using namespace ExtFS2;

uint16_t e2fs_group_desc_checksum(const e2fs_volume* v, uint32_t group) {
    if (!has_gdt_csum(v)) return 0;
    uint8_t le[4] = {uint8_t(group), uint8_t(group >> 8), uint8_t(group >> 16), uint8_t(group >> 24)};
    uint16_t crc = Crc16(0xFFFF, v->super + EXT_SB_UUID, 16);
    crc = Crc16(crc, le, 4);
    return Crc16(crc, group_desc(v, group), 30);
}

bool e2fs_group_desc_checksum_ok(const e2fs_volume* v, uint32_t group) {
    return !has_gdt_csum(v) || group_desc(v, group)->bg_checksum == e2fs_group_desc_checksum(v, group);
}

void e2fs_update_group_checksum(e2fs_volume* v, uint32_t group) {
    if (has_gdt_csum(v)) group_desc(v, group)->bg_checksum = e2fs_group_desc_checksum(v, group);
}

e2fs_code e2fs_update_group_checksums(e2fs_volume* v) {
    if (!has_gdt_csum(v)) return 0;
    if (!v->inode_map) (void)e2fs_read_bitmaps(v);
    const uint32_t ipg = sb_inodes_per_group(v);
    bool changed = false;
    for (uint32_t g = 0; g < v->group_count; ++g) {
        e2fs_group_desc* gd = group_desc(v, g);
        const e2fs_group_desc before = *gd;
        if (gd->bg_free_inodes_count == ipg) {
            gd->bg_flags |= EXT_BG_INODE_UNINIT;
            gd->bg_itable_unused = gd->bg_free_inodes_count;
        } else {
            gd->bg_flags &= uint16_t(~EXT_BG_INODE_UNINIT);
            uint32_t highest = 0;
            if (v->inode_map) {
                for (uint32_t i = ipg; i >= 1; --i) {
                    if (e2fs_test_bit(v->inode_map, g * ipg + i) > 0) {
                        highest = i;
                        break;
                    }
                }
            }
            gd->bg_itable_unused = uint16_t(highest ? ipg - highest : 0);
        }
        e2fs_update_group_checksum(v, g);
        if (gd->bg_checksum != before.bg_checksum || gd->bg_flags != before.bg_flags ||
            gd->bg_itable_unused != before.bg_itable_unused)
            changed = true;
    }
    if (changed) e2fs_set_super_dirty(v);
    return 0;
}

const uint8_t* e2fs_export_block_bitmap(e2fs_volume* v, uint8_t* destination, uint32_t* first, uint32_t* last) {
    if (!v->block_map && e2fs_read_bitmaps(v)) return nullptr;
    const e2fs_bitmap* b = v->block_map;
    if (first) *first = b->start;
    if (last) *last = b->end;
    if (destination) {
        std::memcpy(destination, b->bitmap, (uint64_t(sb_blocks_count(v)) + 7) / 8);
        if (has_gdt_csum(v)) {
            const uint64_t perGroup = sb_blocks_per_group(v) / 8;
            const uint64_t total = (uint64_t(sb_blocks_count(v)) + 7) / 8;
            for (uint32_t g = 0; g < v->group_count; ++g) {
                if (!(group_desc(v, g)->bg_flags & EXT_BG_BLOCK_UNINIT) || !e2fs_group_desc_checksum_ok(v, g)) continue;
                const uint64_t at = uint64_t(g) * perGroup;
                if (at < total) std::memset(destination + at, 0, perGroup < total - at ? perGroup : total - at);
            }
        }
    }
    return b->bitmap;
}

bool e2fs_bitmap_range_clear(const e2fs_bitmap* b, uint32_t first, uint32_t count) {
    uint64_t bit = uint64_t(first) - b->start;
    uint64_t left = count;
    while (left && (bit & 7)) {
        if (e2fs_raw_test_bit(b->bitmap, bit)) return false;
        ++bit;
        --left;
    }
    static const uint8_t zeros[256] = {};
    while (left >= 8) {
        const uint64_t bytes = left / 8 < 256 ? left / 8 : 256;
        if (std::memcmp(b->bitmap + bit / 8, zeros, bytes) != 0) return false;
        bit += bytes * 8;
        left -= bytes * 8;
    }
    for (; left; --left, ++bit)
        if (e2fs_raw_test_bit(b->bitmap, bit)) return false;
    return true;
}

bool e2fs_inode_uses_blocks(const uint8_t* inode) {
    const uint16_t type = ExtGet<uint16_t>(inode, EXT_I_MODE) & 0xF000;
    if (type == 0x4000 || type == 0x8000) return true;
    if (type != 0xA000) return false;
    if (ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO) == 0) return ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO) != 0;
    const uint32_t size = ExtGet<uint32_t>(inode, EXT_I_SIZE_LO);
    return size > 59 || (size > 4 && ExtGet<uint32_t>(inode, EXT_I_BLOCK + 4) == 0);
}

e2fs_code e2fs_set_inode_block_count(const e2fs_volume* v, uint8_t* inode, uint64_t blocks) {
    const bool hugeFeature = sb_ro_compat(v) & EXT_RO_COMPAT_HUGE_FILE;
    if (hugeFeature && (ExtGet<uint32_t>(inode, EXT_I_FLAGS) & EXT_HUGE_FILE_FL)) {
        ExtPut<uint32_t>(inode, EXT_I_BLOCKS_LO, uint32_t(blocks));
        ExtPut<uint16_t>(inode, EXT_I_BLOCKS_HIGH, uint16_t(blocks >> 32));
        return 0;
    }
    const uint64_t units = blocks * (v->block_size / 512);
    ExtPut<uint32_t>(inode, EXT_I_BLOCKS_LO, uint32_t(units));
    if (hugeFeature) {
        ExtPut<uint16_t>(inode, EXT_I_BLOCKS_HIGH, uint16_t(units >> 32));
        return 0;
    }
    return units > 0xFFFFFFFFull ? E2FS_POSIX_EOVERFLOW : 0;
}

e2fs_code e2fs_read_meta_block(e2fs_volume* v, uint32_t block, void* buffer) {
    return io_read(v->channel, block, 1, buffer);
}

e2fs_code e2fs_write_meta_block(e2fs_volume* v, uint32_t block, const void* buffer) {
    return io_write(v->channel, block, 1, buffer);
}

e2fs_code e2fs_inode_block_array(e2fs_volume* v, uint32_t ino, uint32_t* blocks) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    // A caller's hook answers first; any non-zero answer falls back to the cache.
    if (v->block_list_hook && !reinterpret_cast<e2fs_block_array_hook>(v->block_list_hook)(v, ino, blocks)) return 0;
    if (ino == 0 || ino > sb_inodes_count(v)) return E2FS_BAD_INODE_NUM;
    e2fs_icache_entry* e = v->icache ? v->icache->handler(ino) : nullptr;
    if (!e) return E2FS_BAD_INODE_NUM;
    std::memcpy(blocks, e->inode + EXT_I_BLOCK, 15 * sizeof(uint32_t));
    return v->icache->release(ino);
}

e2fs_code e2fs_count_directories(const e2fs_volume* v, uint32_t* out) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    const uint32_t ipg = sb_inodes_per_group(v);
    uint64_t sum = 0;
    for (uint32_t g = 0; g < v->group_count; ++g) {
        const uint32_t dirs = group_desc(v, g)->bg_used_dirs_count;
        sum += dirs > ipg ? ipg / 8 : dirs;
    }
    *out = uint32_t(sum < sb_inodes_count(v) ? sum : sb_inodes_count(v));
    return 0;
}

} // namespace VORN::E2fs
