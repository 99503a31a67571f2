// The hashed-index name hash and the list of a volume's directory blocks
// (directory inode, block, position), walked in disk order by the checker
// and by the resizer when it renumbers inodes.
#pragma once
#include <cstdint>
#include "fslib/e2fs_dir.h"

namespace VORN::E2fs {

inline constexpr e2fs_code E2FS_DIR_BLOCK_NOT_FOUND = ExtError(78);
inline constexpr e2fs_code E2FS_DIRHASH_UNSUPP = ExtError(89);
inline constexpr e2fs_code E2FS_DIR_BLOCK_LIST_EMPTY = ExtError(106);

// Versions 0-2 take the name's bytes signed, 3-5 unsigned; a null or zero
// seed is the MD4 start values. minor may be null.
e2fs_code e2fs_dirhash(uint32_t version, const char* name, uint32_t length, const uint32_t* seed, uint32_t* hash,
                       uint32_t* minor);

struct e2fs_dir_block {
    uint32_t inode;
    uint32_t block;
    int32_t position;
};
static_assert(sizeof(e2fs_dir_block) == 12);

struct e2fs_dir_block_list {
    int64_t magic; // E2FS_MAGIC_DIR_BLOCK_LIST
    e2fs_volume* volume;
    uint32_t capacity;
    uint32_t count;
    uint32_t sorted;
    e2fs_dir_block* entries;
};

// With out null the list is attached to the volume (an attached one is kept).
e2fs_code make_dir_block_list(e2fs_volume* v, uint32_t capacity, uint32_t count, const e2fs_dir_block* entries,
                              e2fs_dir_block_list** out);
e2fs_code e2fs_init_dir_block_list(e2fs_volume* v, e2fs_dir_block_list** out);
e2fs_code e2fs_copy_dir_block_list(const e2fs_dir_block_list* list, e2fs_dir_block_list** out);
void e2fs_free_dir_block_list(e2fs_dir_block_list* list);
e2fs_code e2fs_add_dir_block(e2fs_dir_block_list* list, uint32_t inode, uint32_t block, int32_t position);
e2fs_code e2fs_set_dir_block(e2fs_dir_block_list* list, uint32_t inode, uint32_t block, int32_t position);
using e2fs_dir_block_cmp = int (*)(const void*, const void*);
// Default order: block, inode, position.
void e2fs_sort_dir_block_list(e2fs_dir_block_list* list, e2fs_dir_block_cmp cmp);
// The routine's bit 0x1 stops the walk.
e2fs_code e2fs_iterate_dir_block_list(e2fs_dir_block_list* list,
                                      int (*fn)(e2fs_volume* v, e2fs_dir_block* entry, void* priv), void* priv);
inline uint32_t e2fs_dir_block_count(const e2fs_dir_block_list* list) { return list->count; }
e2fs_code e2fs_last_dir_block(e2fs_dir_block_list* list, e2fs_dir_block** out);
e2fs_code e2fs_drop_last_dir_block(e2fs_dir_block_list* list);
// Every entry of the listed blocks, in disk order, to the directory walk's visitor.
e2fs_code e2fs_iterate_dir_block_list_entries(e2fs_dir_block_list* list, uint32_t flags, uint8_t* buffer,
                                              e2fs_walk_fn fn, void* priv);

} // namespace VORN::E2fs
