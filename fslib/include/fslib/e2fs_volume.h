// The ext library's volume handle: the primary superblock and the 32-byte
// group descriptors in memory, the channel to the disk, the loaded bitmaps
// and the inode cache. Opened from a device through rw_block, written back
// by e2fs_flush and e2fs_close. One caller drives a handle at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include "api/log.h"
#include "fslib/e2fs_codes.h"
#include "fslib/e2fs_io_channel.h"
#include "fslib/extformat.h"

namespace VORN::E2fs {

struct e2fs_bitmap;
struct e2fs_block_list;
struct InodeCache;

// The 32-byte group descriptor as kept in the descriptor table.
struct e2fs_group_desc {
    uint32_t bg_block_bitmap;
    uint32_t bg_inode_bitmap;
    uint32_t bg_inode_table;
    uint16_t bg_free_blocks_count;
    uint16_t bg_free_inodes_count;
    uint16_t bg_used_dirs_count;
    uint16_t bg_flags;
    uint32_t bg_exclude_bitmap;
    uint16_t bg_block_bitmap_csum;
    uint16_t bg_inode_bitmap_csum;
    uint16_t bg_itable_unused;
    uint16_t bg_checksum;
};
static_assert(sizeof(e2fs_group_desc) == 32);
static_assert(offsetof(e2fs_group_desc, bg_block_bitmap) == ExtFS2::EXT_GD_BLOCK_BITMAP);
static_assert(offsetof(e2fs_group_desc, bg_inode_bitmap) == ExtFS2::EXT_GD_INODE_BITMAP);
static_assert(offsetof(e2fs_group_desc, bg_inode_table) == ExtFS2::EXT_GD_INODE_TABLE);
static_assert(offsetof(e2fs_group_desc, bg_free_blocks_count) == ExtFS2::EXT_GD_FREE_BLOCKS);
static_assert(offsetof(e2fs_group_desc, bg_free_inodes_count) == ExtFS2::EXT_GD_FREE_INODES);
static_assert(offsetof(e2fs_group_desc, bg_used_dirs_count) == ExtFS2::EXT_GD_USED_DIRS);
static_assert(offsetof(e2fs_group_desc, bg_flags) == ExtFS2::EXT_GD_FLAGS);
static_assert(offsetof(e2fs_group_desc, bg_block_bitmap_csum) == ExtFS2::EXT_GD_BLOCK_BITMAP_CSUM);
static_assert(offsetof(e2fs_group_desc, bg_inode_bitmap_csum) == ExtFS2::EXT_GD_INODE_BITMAP_CSUM);
static_assert(offsetof(e2fs_group_desc, bg_itable_unused) == ExtFS2::EXT_GD_ITABLE_UNUSED);
static_assert(offsetof(e2fs_group_desc, bg_checksum) == ExtFS2::EXT_GD_CHECKSUM);

// Volume flags.
inline constexpr uint32_t E2FS_VOL_WRITABLE = 0x1;
inline constexpr uint32_t E2FS_VOL_CHANGED = 0x2;
inline constexpr uint32_t E2FS_VOL_SUPER_DIRTY = 0x4;
inline constexpr uint32_t E2FS_VOL_VALID = 0x8;
inline constexpr uint32_t E2FS_VOL_IMAP_DIRTY = 0x10;
inline constexpr uint32_t E2FS_VOL_BMAP_DIRTY = 0x20;
inline constexpr uint32_t E2FS_VOL_PRIMARY_ONLY = 0x200;
inline constexpr uint32_t E2FS_VOL_EXCLUSIVE = 0x4000;
inline constexpr uint32_t E2FS_VOL_KEEP_ON_ERROR = 0x10000;

struct e2fs_volume {
    int64_t magic; // E2FS_MAGIC_VOLUME; 0 once freed
    e2fs_io_channel* channel;
    uint32_t flags;
    char* device_name;
    uint8_t* super; // 1024 bytes
    uint32_t block_size;
    uint32_t cluster_size;
    uint32_t group_count;
    uint64_t desc_blocks;
    uint8_t* group_desc; // desc_blocks x block_size bytes
    uint32_t inode_blocks_per_group;
    e2fs_bitmap* inode_map;
    e2fs_bitmap* block_map;
    void* block_list_hook;
    void* dir_check_hook;
    e2fs_code (*write_bitmaps)(e2fs_volume* volume);
    void* read_inode_hook;
    void* write_inode_hook;
    e2fs_block_list* badblocks;
    void* dir_block_list;
    uint32_t stride;
    uint32_t umask;
    int64_t fixed_time;
    void* context;
    InodeCache* icache;
    uint32_t last_alloc_block;
    api::ILog* log;
    e2fs_code (*alloc_block_hook)(e2fs_volume* volume, uint64_t goal, uint64_t* out);
    void (*alloc_stats_hook)(e2fs_volume* volume, uint64_t block, int64_t count);
};

// Superblock fields of a handle.
template <typename T>
inline T sb_get(const e2fs_volume* v, uint32_t offset) {
    return ExtFS2::ExtGet<T>(v->super, offset);
}
template <typename T>
inline void sb_put(e2fs_volume* v, uint32_t offset, T value) {
    ExtFS2::ExtPut<T>(v->super, offset, value);
}
inline uint32_t sb_blocks_count(const e2fs_volume* v) { return sb_get<uint32_t>(v, ExtFS2::EXT_SB_BLOCKS_COUNT_LO); }
inline uint32_t sb_first_data_block(const e2fs_volume* v) { return sb_get<uint32_t>(v, ExtFS2::EXT_SB_FIRST_DATA_BLOCK); }
inline uint32_t sb_blocks_per_group(const e2fs_volume* v) { return sb_get<uint32_t>(v, ExtFS2::EXT_SB_BLOCKS_PER_GROUP); }
inline uint32_t sb_inodes_per_group(const e2fs_volume* v) { return sb_get<uint32_t>(v, ExtFS2::EXT_SB_INODES_PER_GROUP); }
inline uint32_t sb_inodes_count(const e2fs_volume* v) { return sb_get<uint32_t>(v, ExtFS2::EXT_SB_INODES_COUNT); }
inline uint32_t sb_ro_compat(const e2fs_volume* v) { return sb_get<uint32_t>(v, ExtFS2::EXT_SB_FEATURE_RO_COMPAT); }
inline uint32_t sb_incompat(const e2fs_volume* v) { return sb_get<uint32_t>(v, ExtFS2::EXT_SB_FEATURE_INCOMPAT); }
inline bool has_gdt_csum(const e2fs_volume* v) { return sb_ro_compat(v) & ExtFS2::EXT_RO_COMPAT_GDT_CSUM; }
inline bool has_meta_bg(const e2fs_volume* v) { return sb_incompat(v) & ExtFS2::EXT_INCOMPAT_META_BG; }
// Inode size: 128 on revision 0.
inline uint32_t sb_inode_size(const e2fs_volume* v) {
    return sb_get<uint32_t>(v, ExtFS2::EXT_SB_REV_LEVEL) == 0 ? 128 : sb_get<uint16_t>(v, ExtFS2::EXT_SB_INODE_SIZE);
}
// First ordinary inode: s_first_ino, 11 on revision 0.
inline uint32_t sb_first_ino(const e2fs_volume* v) {
    return sb_get<uint32_t>(v, ExtFS2::EXT_SB_REV_LEVEL) == 0 ? 11 : sb_get<uint32_t>(v, ExtFS2::EXT_SB_FIRST_INO);
}
inline e2fs_group_desc* group_desc(const e2fs_volume* v, uint32_t group) {
    return reinterpret_cast<e2fs_group_desc*>(v->group_desc + uint64_t(group) * 32);
}

// Flag helpers.
inline void e2fs_set_super_dirty(e2fs_volume* v) { v->flags |= E2FS_VOL_CHANGED | E2FS_VOL_SUPER_DIRTY; }
inline void e2fs_mark_changed(e2fs_volume* v) { v->flags |= E2FS_VOL_CHANGED; }
inline bool e2fs_test_changed(const e2fs_volume* v) { return v->flags & E2FS_VOL_CHANGED; }
inline void e2fs_mark_valid(e2fs_volume* v) { v->flags |= E2FS_VOL_VALID; }
inline void e2fs_unmark_valid(e2fs_volume* v) { v->flags &= ~E2FS_VOL_VALID; }
inline bool e2fs_test_valid(const e2fs_volume* v) { return v->flags & E2FS_VOL_VALID; }
inline void e2fs_mark_ib_dirty(e2fs_volume* v) { v->flags |= E2FS_VOL_IMAP_DIRTY | E2FS_VOL_CHANGED; }
inline void e2fs_mark_bb_dirty(e2fs_volume* v) { v->flags |= E2FS_VOL_BMAP_DIRTY | E2FS_VOL_CHANGED; }
inline bool e2fs_test_ib_dirty(const e2fs_volume* v) { return v->flags & E2FS_VOL_IMAP_DIRTY; }
inline bool e2fs_test_bb_dirty(const e2fs_volume* v) { return v->flags & E2FS_VOL_BMAP_DIRTY; }

// Opens a volume. Flag bit 0 asks for writing; other bits are volume flags.
// superblock 0 is the primary; a backup comes with the block size it is counted in.
e2fs_code e2fs_open(const char* name, const char* options, uint32_t flags, uint32_t superblock, uint32_t blockSize,
                    const e2fs_io_manager* manager, e2fs_volume** out, api::ILog* log);
// Whether the library opens a volume of these feature words with these open
// flags: 0, or the unsupported-feature error e2fs_open would answer.
e2fs_code e2fs_check_features(uint32_t incompat, uint32_t roCompat, uint32_t flags);
e2fs_code e2fs_flush(e2fs_volume* volume, bool writeBitmaps);
e2fs_code e2fs_close(e2fs_volume* volume);
void e2fs_free_volume(e2fs_volume* volume);

// Geometry.
void e2fs_group_of_block(const e2fs_volume* v, uint32_t block, uint32_t* group, uint32_t* offset);
void e2fs_group_of_inode(const e2fs_volume* v, uint32_t inode, uint32_t* group, uint32_t* offset);
uint32_t e2fs_group_first_block(const e2fs_volume* v, uint32_t group);
uint32_t e2fs_group_last_block(const e2fs_volume* v, uint32_t group);
uint64_t e2fs_inode_data_blocks(const e2fs_volume* v, const uint8_t* inode);
uint64_t e2fs_div_ceil(uint64_t a, uint64_t b);
int e2fs_group_has_super(const e2fs_volume* v, uint32_t group);
uint32_t e2fs_desc_block_location(const e2fs_volume* v, uint32_t descStart, uint32_t i);
// The group's blocks left for data, and where its superblock and descriptor
// copies lie (0: none); each out may be null.
uint32_t e2fs_group_layout(const e2fs_volume* v, uint32_t group, uint32_t* superBlock, uint32_t* oldDescBlock,
                           uint32_t* metaDescBlock, uint32_t* metaGroup);
// Old-style descriptor blocks: s_first_meta_bg with meta groups, else the table's blocks.
uint64_t e2fs_old_desc_blocks(const e2fs_volume* v);
void e2fs_make_dynamic(uint8_t* super);

} // namespace VORN::E2fs
