// The inode scan: every inode in number order, group by group, read from
// the inode tables in runs without the inode cache. Bad table blocks come
// back zeroed and flagged; on volumes with descriptor checksums unused
// groups are skipped and each group stops at its last used inode.
#pragma once
#include <cstdint>
#include "fslib/e2fs_volume.h"

namespace VORN::E2fs {

inline constexpr e2fs_code E2FS_MAGIC_INODE_SCAN = ExtError(0x04);
inline constexpr e2fs_code E2FS_SHORT_READ = ExtError(33);
inline constexpr e2fs_code E2FS_BAD_BLOCK_IN_INODE_TABLE = ExtError(66);

inline constexpr uint32_t E2FS_SCAN_CHECK_BAD = 0x01;
inline constexpr uint32_t E2FS_SCAN_BAD_BUFFER = 0x02;
inline constexpr uint32_t E2FS_SCAN_BAD_ASSEMBLY = 0x04;
inline constexpr uint32_t E2FS_SCAN_SKIP_MISSING_TABLE = 0x08;
inline constexpr uint32_t E2FS_SCAN_LAZY = 0x10;

struct e2fs_inode_scan;
using e2fs_scan_group_fn = e2fs_code (*)(e2fs_volume* v, e2fs_inode_scan* scan, uint32_t group, void* priv);

struct e2fs_inode_scan {
    int64_t magic;
    e2fs_volume* volume;
    uint32_t current_inode;
    uint32_t current_block;
    uint32_t current_group;
    uint32_t inodes_left;
    uint32_t blocks_left;
    uint32_t groups_left;
    uint32_t buffer_blocks;
    uint8_t* buffer;
    uint32_t inode_size;
    uint32_t position;
    uint32_t bytes_left;
    uint8_t* assembly;
    e2fs_scan_group_fn group_fn;
    void* group_priv;
    uint32_t bad_index;
    uint32_t flags;
};

e2fs_code e2fs_open_inode_scan(e2fs_volume* v, uint32_t bufferBlocks, e2fs_inode_scan** out);
// *ino 0 marks the end.
e2fs_code e2fs_next_inode_full(e2fs_inode_scan* scan, uint32_t* ino, uint8_t* inode, uint32_t size);
inline e2fs_code e2fs_next_inode(e2fs_inode_scan* scan, uint32_t* ino, uint8_t* inode) {
    return e2fs_next_inode_full(scan, ino, inode, 128);
}
void e2fs_set_scan_group_callback(e2fs_inode_scan* scan, e2fs_scan_group_fn fn, void* priv);
uint32_t e2fs_change_scan_flags(e2fs_inode_scan* scan, uint32_t set, uint32_t clear);
e2fs_code e2fs_scan_goto_group(e2fs_inode_scan* scan, uint32_t group);
void e2fs_close_inode_scan(e2fs_inode_scan* scan);

} // namespace VORN::E2fs
