// The reserved inodes the ext library builds: the journal (inode 8) with its
// superblock, the resize inode (7) reserving descriptor blocks for growth,
// and the bad-block inode (1); the bad-block list read back from inode 1;
// and zeroing runs of blocks.
#pragma once
#include <cstdint>
#include "fslib/e2fs_volume.h"

namespace VORN::E2fs {

inline constexpr e2fs_code E2FS_JOURNAL_TOO_SMALL = ExtError(85);
inline constexpr e2fs_code E2FS_RESIZE_INODE_CORRUPT = ExtError(94);
// Flag of the journal superblock: the version 1 block type.
inline constexpr uint32_t E2FS_JOURNAL_V1 = 0x1;

// Journal length for a volume of that many blocks, -1 for none.
int64_t e2fs_default_journal_blocks(uint64_t blocks);
e2fs_code e2fs_make_journal_superblock(e2fs_volume* v, uint32_t blocks, uint32_t flags, uint8_t** out);
e2fs_code e2fs_add_journal_inode(e2fs_volume* v, uint32_t blocks, uint32_t flags);
// Writes zeros over count blocks from first; a null volume releases the buffer.
e2fs_code e2fs_zero_blocks(e2fs_volume* v, uint32_t first, uint32_t count, uint32_t* failedAt, uint32_t* failedCount);
e2fs_code e2fs_build_resize_inode(e2fs_volume* v);
// Backup groups in order: start with 1, 5, 7 in three, 0 in the list's own.
uint32_t e2fs_list_backups(const e2fs_volume* v, uint32_t* three, uint32_t* five, uint32_t* seven);
e2fs_code e2fs_read_bb_list(e2fs_volume* v, e2fs_block_list** list);
e2fs_code e2fs_update_bb_inode(e2fs_volume* v, e2fs_block_list* list);

} // namespace VORN::E2fs
