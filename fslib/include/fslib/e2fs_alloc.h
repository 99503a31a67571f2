// Block and inode allocation: searches that find a free number from a goal
// (wrapping round, expanding descriptor-checksum "uninit" groups on the
// way) without changing anything, and the accounting that counts a number
// in or out of use in the bitmap, the group descriptor and the superblock.
#pragma once
#include <cstdint>
#include "fslib/e2fs_volume.h"

namespace VORN::E2fs {

struct e2fs_bitmap;

e2fs_code e2fs_new_block(e2fs_volume* v, uint32_t goal, e2fs_bitmap* bitmap, uint32_t* out);
e2fs_code e2fs_new_inode(e2fs_volume* v, uint32_t parent, uint32_t mode, e2fs_bitmap* bitmap, uint32_t* out);
e2fs_code e2fs_get_free_blocks(e2fs_volume* v, uint32_t start, uint32_t finish, uint32_t count, e2fs_bitmap* bitmap,
                               uint32_t* out);
// A zeroed, accounted block near the goal; buffer (one block) may be null.
e2fs_code e2fs_alloc_block(e2fs_volume* v, uint32_t goal, uint8_t* buffer, uint32_t* out);
void ext2fs_block_alloc_stats(e2fs_volume* v, uint32_t block, int count);
void e2fs_block_run_alloc_stats(e2fs_volume* v, uint32_t first, int64_t count);
void ext2fs_inode_alloc_stats2(e2fs_volume* v, uint32_t inode, int count, bool directory);
void ext2fs_inode_alloc_stats(e2fs_volume* v, uint32_t inode, int count);
void e2fs_expand_block_uninit(e2fs_volume* v, e2fs_bitmap* bitmap, uint32_t group);

using e2fs_alloc_block_hook = e2fs_code (*)(e2fs_volume*, uint64_t, uint64_t*);
using e2fs_alloc_stats_hook = void (*)(e2fs_volume*, uint64_t, int64_t);
void e2fs_set_alloc_block_hook(e2fs_volume* v, e2fs_alloc_block_hook hook, e2fs_alloc_block_hook* old);
void e2fs_set_alloc_stats_hook(e2fs_volume* v, e2fs_alloc_stats_hook hook, e2fs_alloc_stats_hook* old);

} // namespace VORN::E2fs
