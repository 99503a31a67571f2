// File handles of the ext library: a position over an inode, reads and
// writes in whole runs of blocks per device request, size changes, and the
// truncation that frees an inode's blocks from a logical block on.
#pragma once
#include <cstdint>
#include "fslib/e2fs_extent_handle.h"

namespace VORN::E2fs {

inline constexpr uint32_t E2FS_FILE_WRITE = 0x1;
inline constexpr uint32_t E2FS_FILE_CREATE = 0x2;

struct e2fs_file {
    int64_t magic; // E2FS_MAGIC_FILE
    e2fs_volume* volume;
    uint32_t ino;
    uint32_t flags;
    e2fs_icache_entry* inode;
    uint64_t pos;
    uint8_t* buf; // three blocks
    e2fs_extent_handle* extents; // attached by the owner; not opened or closed here
};

e2fs_code e2fs_file_open(e2fs_volume* v, uint32_t ino, uint8_t** inode, uint32_t flags, e2fs_file** out);
e2fs_code e2fs_file_close(e2fs_file* file);
e2fs_code e2fs_file_read(e2fs_file* file, void* buffer, uint64_t count, uint64_t* got);
e2fs_code e2fs_file_write(e2fs_file* file, const void* buffer, uint64_t count, uint64_t* written);
e2fs_code e2fs_file_seek(e2fs_file* file, int64_t offset, int origin, uint64_t* position);
// The same with 32-bit positions; one past 4 GiB is refused (file too big).
e2fs_code e2fs_file_seek32(e2fs_file* file, uint32_t offset, int origin, uint32_t* position);
e2fs_code e2fs_file_get_size(e2fs_file* file, uint64_t* size);
uint32_t e2fs_file_get_size32(e2fs_file* file);
e2fs_code e2fs_file_set_size(e2fs_file* file, uint64_t size, bool zeroTail);
e2fs_code e2fs_file_flush(e2fs_file* file);
e2fs_volume* e2fs_file_volume(e2fs_file* file);
uint8_t* e2fs_file_inode(e2fs_file* file);
void e2fs_file_mark_dirty(e2fs_file* file);
e2fs_extent_handle** e2fs_file_extent_slot(e2fs_file* file);
// Frees the inode's blocks from logical block first on; the size stays.
e2fs_code ext2fs_inode_trunc(e2fs_volume* v, uint32_t ino, uint8_t* inode, uint64_t first, e2fs_extent_handle* handle);

} // namespace VORN::E2fs
