// Group-descriptor checksums and their upkeep, and the small services
// between the volume handle and the metadata code: the exported block
// bitmap, the clear-run test, inode block counts, metadata block reads and
// the directory count.
#pragma once
#include <cstdint>
#include "fslib/e2fs_volume.h"

namespace VORN::E2fs {

struct e2fs_bitmap;

// CRC-16/ARC from 0xFFFF over UUID, group (4 LE bytes) and the descriptor's
// first 30 bytes; 0 without descriptor checksums.
uint16_t e2fs_group_desc_checksum(const e2fs_volume* v, uint32_t group);
bool e2fs_group_desc_checksum_ok(const e2fs_volume* v, uint32_t group);
void e2fs_update_group_checksum(e2fs_volume* v, uint32_t group);
// Refreshes every group's inode-uninit flag, unused-inode count and checksum.
e2fs_code e2fs_update_group_checksums(e2fs_volume* v);
// The volume's block-bitmap bits (copied into destination when given, with
// valid block-uninit groups shown free), or null when they cannot be read.
const uint8_t* e2fs_export_block_bitmap(e2fs_volume* v, uint8_t* destination, uint32_t* first, uint32_t* last);
bool e2fs_bitmap_range_clear(const e2fs_bitmap* bitmap, uint32_t first, uint32_t count);
// Whether the inode's block array holds block numbers.
bool e2fs_inode_uses_blocks(const uint8_t* inode);
// i_blocks from a count of volume blocks; POSIX 84 when it does not fit.
e2fs_code e2fs_set_inode_block_count(const e2fs_volume* v, uint8_t* inode, uint64_t blocks);
e2fs_code e2fs_read_meta_block(e2fs_volume* v, uint32_t block, void* buffer);
e2fs_code e2fs_write_meta_block(e2fs_volume* v, uint32_t block, const void* buffer);
// The caller-filled block-list slot, when set, may answer block-array queries.
using e2fs_block_array_hook = e2fs_code (*)(e2fs_volume* volume, uint32_t inode, uint32_t* blocks);
// The fifteen words of an inode's block array (little-endian as on disk).
e2fs_code e2fs_inode_block_array(e2fs_volume* v, uint32_t inode, uint32_t* blocks);
e2fs_code e2fs_count_directories(const e2fs_volume* v, uint32_t* out);
// A new handle with its own superblock, descriptors, bitmaps and bad-block
// list, sharing the channel and the inode cache (each one more reference).
e2fs_code e2fs_duplicate_handle(e2fs_volume* v, e2fs_volume** out);

} // namespace VORN::E2fs
