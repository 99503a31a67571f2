// Walking and mapping an inode's blocks, block-mapped (12 direct pointers
// and three indirect trees) and extent-mapped alike: the callback walk over
// every block, one-block mapping, and run mapping that allocates in runs.
#pragma once
#include <cstdint>
#include "fslib/e2fs_extent_handle.h"

namespace VORN::E2fs {

// A walk hands block numbers to a callback by pointer, so the callback can replace one in place,
// and its result bits answer the walk. The mapping calls instead translate a file block to a
// physical one. The walk takes its inode through this record, the mapping calls as separate
// arguments. Callback results, walk flags and mapping flags reuse the same low bits, so the sets
// must not be mixed.
struct e2fs_inode_ref {
    e2fs_volume* volume;
    e2fs_icache_entry* entry;
    uint32_t ino;
};

// Callback results.
inline constexpr int E2FS_ITER_CHANGED = 0x1;
inline constexpr int E2FS_ITER_ABORT = 0x2;
inline constexpr int E2FS_ITER_ERROR = 0x4;
// Walk flags.
inline constexpr uint32_t E2FS_ITER_HOLES = 0x1;
inline constexpr uint32_t E2FS_ITER_DEPTH_FIRST = 0x2;
inline constexpr uint32_t E2FS_ITER_DATA_ONLY = 0x4;
inline constexpr uint32_t E2FS_ITER_READ_ONLY = 0x8;
inline constexpr uint32_t E2FS_ITER_REFUSE_LARGE = 0x1000;

// Mapping-block counts of the callback.
inline constexpr int64_t E2FS_BLOCK_IND = -1;
// Negative, so a callback can tell mapping blocks by sign from data blocks, whose count is an
// index from 0.
inline constexpr int64_t E2FS_BLOCK_DIND = -2;
inline constexpr int64_t E2FS_BLOCK_TIND = -3;
inline constexpr int64_t E2FS_BLOCK_TRANSLATOR = -4;

inline constexpr int E2FS_BMAP_ALLOC = 0x1;
inline constexpr int E2FS_BMAP_SET = 0x2;
// Comes back through retFlags; it equals E2FS_BMAP_ALLOC, so never test it against the flags
// passed in.
inline constexpr int E2FS_BMAP_RET_UNINIT = 0x1;
inline constexpr int E2FS_MAP_ALLOC = 0x1;

using e2fs_iterate_fn = int (*)(e2fs_volume* v, uint32_t* block, int64_t count, uint32_t refBlock, int refOffset,
                                void* priv);

e2fs_code e2fs_block_iterate(e2fs_volume* v, e2fs_inode_ref* ref, uint32_t flags, uint8_t* buffer,
                             e2fs_iterate_fn fn, void* priv);
// This callback gets no refBlock or refOffset, and its int count ends at 2147483647.
e2fs_code e2fs_block_iterate32(e2fs_volume* v, e2fs_inode_ref* ref, uint32_t flags, uint8_t* buffer,
                               int (*fn)(e2fs_volume*, uint32_t*, int, void*), void* priv);
e2fs_code e2fs_bmap(e2fs_volume* v, uint32_t ino, uint8_t* inode, uint8_t* buffer, int flags, uint64_t block,
                    int* retFlags, uint64_t* physical);
e2fs_code e2fs_bmap32(e2fs_volume* v, uint32_t ino, uint8_t* inode, uint8_t* buffer, int flags, uint32_t block,
                      int* retFlags, uint32_t* physical);
// One physical start and one run length come back, so a call can describe only one contiguous
// stretch of the count blocks asked for.
e2fs_code e2fs_map_blocks(e2fs_volume* v, uint32_t ino, uint8_t* inode, e2fs_extent_handle* handle, int flags,
                          uint64_t block, uint64_t count, uint32_t goal, uint64_t* physical, uint64_t* run,
                          int* allocated);
e2fs_code e2fs_iblk_add(const e2fs_volume* v, uint8_t* inode, uint64_t blocks);
e2fs_code e2fs_iblk_sub(const e2fs_volume* v, uint8_t* inode, uint64_t blocks);

} // namespace VORN::E2fs
