// A cursor over an inode's extent tree: for each level from the root (in
// i_block) to the leaves, the node and its current entry. Moves, seeks,
// reads, replaces, inserts, deletes and splits entries, and maps single
// blocks with merging into neighbouring extents.
#pragma once
#include <cstddef>
#include <cstdint>
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_volume.h"

namespace VORN::E2fs {

// On-disk node header and entries.
struct e2fs_extent_header {
    uint16_t eh_magic;
    uint16_t eh_entries;
    uint16_t eh_max;
    uint16_t eh_depth;
    uint32_t eh_generation;
};
struct e2fs_extent_leaf {
    uint32_t ee_block;
    uint16_t ee_len;
    uint16_t ee_start_hi;
    uint32_t ee_start;
};
struct e2fs_extent_index {
    uint32_t ei_block;
    uint32_t ei_leaf;
    uint16_t ei_leaf_hi;
    uint16_t ei_unused;
};
static_assert(sizeof(e2fs_extent_header) == ExtFS2::EXT_EXTENT_HEADER_SIZE);
static_assert(sizeof(e2fs_extent_leaf) == ExtFS2::EXT_EXTENT_ENTRY_SIZE);
static_assert(sizeof(e2fs_extent_index) == ExtFS2::EXT_EXTENT_ENTRY_SIZE);
static_assert(offsetof(e2fs_extent_header, eh_magic) == ExtFS2::EXT_EH_MAGIC);
static_assert(offsetof(e2fs_extent_header, eh_entries) == ExtFS2::EXT_EH_ENTRIES);
static_assert(offsetof(e2fs_extent_header, eh_max) == ExtFS2::EXT_EH_MAX);
static_assert(offsetof(e2fs_extent_header, eh_depth) == ExtFS2::EXT_EH_DEPTH);
static_assert(offsetof(e2fs_extent_header, eh_generation) == ExtFS2::EXT_EH_GENERATION);
static_assert(offsetof(e2fs_extent_leaf, ee_block) == ExtFS2::EXT_EE_BLOCK);
static_assert(offsetof(e2fs_extent_leaf, ee_len) == ExtFS2::EXT_EE_LEN);
static_assert(offsetof(e2fs_extent_leaf, ee_start_hi) == ExtFS2::EXT_EE_START_HI);
static_assert(offsetof(e2fs_extent_leaf, ee_start) == ExtFS2::EXT_EE_START_LO);
static_assert(offsetof(e2fs_extent_index, ei_block) == ExtFS2::EXT_EI_BLOCK);
static_assert(offsetof(e2fs_extent_index, ei_leaf) == ExtFS2::EXT_EI_LEAF_LO);
static_assert(offsetof(e2fs_extent_index, ei_leaf_hi) == ExtFS2::EXT_EI_LEAF_HI);
static_assert(offsetof(e2fs_extent_index, ei_unused) == ExtFS2::EXT_EI_UNUSED);

// Flags of a reported extent.
inline constexpr uint32_t E2FS_EXTENT_FLAGS_LEAF = 0x1;
inline constexpr uint32_t E2FS_EXTENT_FLAGS_UNINIT = 0x2;
inline constexpr uint32_t E2FS_EXTENT_FLAGS_SECOND_VISIT = 0x4;

inline constexpr uint32_t E2FS_EXTENT_INIT_MAX_LEN = 32768;
inline constexpr uint32_t E2FS_EXTENT_UNINIT_MAX_LEN = 32767;
// Deepest tree a handle walks; deeper on-disk depths are damage.
inline constexpr uint32_t E2FS_EXTENT_MAX_DEPTH = 5;

struct e2fs_extent {
    uint64_t e_pblk;
    uint64_t e_lblk;
    uint32_t e_len;
    uint32_t e_flags;
};

// Move codes.
enum : int {
    EXT2_EXTENT_THIS = 0,
    EXT2_EXTENT_TOP = 1,
    EXT2_EXTENT_END_LEAF = 2,
    EXT2_EXTENT_SIB_FIRST = 3,
    EXT2_EXTENT_SIB_LAST = 4,
    EXT2_EXTENT_SIB_NEXT = 5,
    EXT2_EXTENT_SIB_PREV = 6,
    EXT2_EXTENT_LEAF_NEXT = 7,
    EXT2_EXTENT_LEAF_PREV = 8,
    EXT2_EXTENT_FORWARD = 9,
    EXT2_EXTENT_BACKWARD = 10,
    EXT2_EXTENT_UP = 11,
    EXT2_EXTENT_DOWN = 12,
    EXT2_EXTENT_DOWN_LAST = 13,
};

inline constexpr int E2FS_EXTENT_INSERT_AFTER = 0x1;
inline constexpr int E2FS_EXTENT_INSERT_NOSPLIT = 0x2;
inline constexpr int E2FS_EXTENT_DELETE_KEEP_EMPTY = 0x1;
inline constexpr int E2FS_EXTENT_SET_BMAP_UNINIT = 0x1;

struct e2fs_extent_path {
    uint8_t* buf; // the root's i_block for level 0, else one owned block
    int32_t entries;
    int32_t max_entries;
    int32_t left;
    int32_t visit_num;
    uint64_t end_blk;
    uint8_t* curr; // null before the first move into the node
};

struct e2fs_extent_handle {
    int64_t magic; // E2FS_MAGIC_EXTENT_HANDLE
    e2fs_volume* volume;
    uint32_t ino;
    e2fs_icache_entry* inode;
    uint32_t type; // 0xF30A
    int32_t level;
    int32_t max_depth;
    e2fs_extent_path* path;
    uint64_t reads; // nodes read since the last walk from the top or the last leaf
};

struct e2fs_extent_info {
    int32_t curr_entry;
    int32_t curr_level;
    int32_t num_entries;
    int32_t max_entries;
    int32_t bytes_avail;
    int32_t max_depth;
    uint32_t max_lblk;
    uint64_t max_pblk;
    uint32_t max_len;
    uint32_t max_uninit_len;
};

e2fs_code e2fs_extent_open(e2fs_volume* v, uint32_t ino, e2fs_extent_handle** out);
void e2fs_extent_close(e2fs_extent_handle* handle);
e2fs_code e2fs_extent_move(e2fs_extent_handle* handle, int op, e2fs_extent* out);
e2fs_code e2fs_extent_seek(e2fs_extent_handle* handle, int level, uint64_t block);
e2fs_code e2fs_extent_goto(e2fs_extent_handle* handle, uint64_t block);
e2fs_code e2fs_extent_replace(e2fs_extent_handle* handle, int flags, const e2fs_extent* extent);
e2fs_code e2fs_extent_insert(e2fs_extent_handle* handle, int flags, const e2fs_extent* extent);
e2fs_code e2fs_extent_delete(e2fs_extent_handle* handle, int flags);
e2fs_code e2fs_extent_split(e2fs_extent_handle* handle);
e2fs_code e2fs_extent_map_block(e2fs_extent_handle* handle, uint64_t block, uint64_t physical, int flags);
e2fs_code e2fs_extent_update_parents(e2fs_extent_handle* handle);
e2fs_code e2fs_extent_info_get(e2fs_extent_handle* handle, e2fs_extent_info* out);
e2fs_code e2fs_extent_check_header(const void* header, uint32_t size);

} // namespace VORN::E2fs
