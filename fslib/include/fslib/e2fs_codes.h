// Result codes of the ext library: 0, ext error N = 0x7F2BB700 + N, a device
// status passed on unchanged, or a small POSIX number where an operation
// says so. Every record starts with a magic number that is itself the code
// answered when a record of the wrong kind is passed.
#pragma once
#include <cstdint>

namespace VORN::E2fs {

using e2fs_code = int64_t;

inline constexpr e2fs_code E2FS_ERROR_BASE = 0x7F2BB700;
constexpr e2fs_code ExtError(int n) { return E2FS_ERROR_BASE + n; }

// Record magics.
inline constexpr e2fs_code E2FS_MAGIC_VOLUME = ExtError(0x01);
inline constexpr e2fs_code E2FS_MAGIC_BLOCK_LIST = ExtError(0x02);
inline constexpr e2fs_code E2FS_MAGIC_BLOCK_LIST_ITER = ExtError(0x03);
inline constexpr e2fs_code E2FS_MAGIC_CHANNEL = ExtError(0x05);
inline constexpr e2fs_code E2FS_MAGIC_IO_MANAGER = ExtError(0x07);
inline constexpr e2fs_code E2FS_MAGIC_BLOCK_BITMAP = ExtError(0x08);
inline constexpr e2fs_code E2FS_MAGIC_INODE_BITMAP = ExtError(0x09);
inline constexpr e2fs_code E2FS_MAGIC_PLAIN_BITMAP = ExtError(0x0A);
inline constexpr e2fs_code E2FS_MAGIC_DIR_BLOCK_LIST = ExtError(0x0C);
inline constexpr e2fs_code E2FS_MAGIC_FILE = ExtError(0x0F);
inline constexpr e2fs_code E2FS_MAGIC_EXTENT_HANDLE = ExtError(0x12);

// Ext errors the library answers.
inline constexpr e2fs_code E2FS_BAD_MAGIC = ExtError(19);          // no ext superblock
inline constexpr e2fs_code E2FS_REV_TOO_HIGH = ExtError(20);
inline constexpr e2fs_code E2FS_READ_ONLY = ExtError(21);          // handle not opened for writing
inline constexpr e2fs_code E2FS_BITMAP_WRITE = ExtError(27);
inline constexpr e2fs_code E2FS_BITMAP_READ = ExtError(28);
inline constexpr e2fs_code E2FS_BLOCK_SIZE_MISMATCH = ExtError(34);
inline constexpr e2fs_code E2FS_NO_INODE_BITMAP = ExtError(39);
inline constexpr e2fs_code E2FS_NO_BLOCK_BITMAP = ExtError(40);
inline constexpr e2fs_code E2FS_BAD_INODE_NUM = ExtError(41);
inline constexpr e2fs_code E2FS_BAD_BLOCK_MARK = ExtError(45);    // block-bitmap base: +0 set, +1 clear, +2 test
inline constexpr e2fs_code E2FS_BAD_BLOCK_UNMARK = ExtError(46);
inline constexpr e2fs_code E2FS_BAD_BLOCK_TEST = ExtError(47);
inline constexpr e2fs_code E2FS_BAD_INODE_MARK = ExtError(48);    // inode-bitmap base
inline constexpr e2fs_code E2FS_BAD_INODE_TEST = ExtError(50);
inline constexpr e2fs_code E2FS_BAD_BLOCK_END = ExtError(51);
inline constexpr e2fs_code E2FS_BAD_INODE_END = ExtError(52);
inline constexpr e2fs_code E2FS_BAD_IND_BLOCK = ExtError(53);
inline constexpr e2fs_code E2FS_BAD_DIND_BLOCK = ExtError(54);
inline constexpr e2fs_code E2FS_BAD_TIND_BLOCK = ExtError(55);
inline constexpr e2fs_code E2FS_BLOCK_BITMAPS_DIFFER = ExtError(56);
inline constexpr e2fs_code E2FS_INODE_BITMAPS_DIFFER = ExtError(57);
inline constexpr e2fs_code E2FS_MISSING_INODE_TABLE = ExtError(59);
inline constexpr e2fs_code E2FS_CORRUPT_SUPERBLOCK = ExtError(60);
inline constexpr e2fs_code E2FS_BAD_GENERIC_MARK = ExtError(61);  // plain-bitmap base
inline constexpr e2fs_code E2FS_UNSUPP_FEATURE = ExtError(67);
inline constexpr e2fs_code E2FS_RO_UNSUPP_FEATURE = ExtError(68);
inline constexpr e2fs_code E2FS_NO_MEMORY = ExtError(70);
inline constexpr e2fs_code E2FS_INVALID_ARGUMENT = ExtError(71);
inline constexpr e2fs_code E2FS_BLOCK_ALLOC_FAIL = ExtError(72);
inline constexpr e2fs_code E2FS_INODE_ALLOC_FAIL = ExtError(73);
inline constexpr e2fs_code E2FS_FILE_RO = ExtError(77);
inline constexpr e2fs_code E2FS_UNIMPLEMENTED = ExtError(80);
inline constexpr e2fs_code E2FS_FILE_TOO_BIG = ExtError(82);
inline constexpr e2fs_code E2FS_NO_INDIRECT = ExtError(95);       // setting a block under a missing mapping block
inline constexpr e2fs_code E2FS_RO_BLOCK_ITERATE = ExtError(107);
inline constexpr e2fs_code E2FS_EXTENT_HEADER_BAD = ExtError(119);
inline constexpr e2fs_code E2FS_INODE_NOT_EXTENT = ExtError(123);
inline constexpr e2fs_code E2FS_EXTENT_NO_NEXT = ExtError(124);
inline constexpr e2fs_code E2FS_EXTENT_NO_PREV = ExtError(125);
inline constexpr e2fs_code E2FS_EXTENT_NO_UP = ExtError(126);
inline constexpr e2fs_code E2FS_EXTENT_NO_DOWN = ExtError(127);
inline constexpr e2fs_code E2FS_NO_CURRENT_NODE = ExtError(128);
inline constexpr e2fs_code E2FS_OP_NOT_SUPPORTED = ExtError(129);
inline constexpr e2fs_code E2FS_CANT_INSERT_EXTENT = ExtError(130);
inline constexpr e2fs_code E2FS_CANT_SPLIT_EXTENT = ExtError(131);
inline constexpr e2fs_code E2FS_EXTENT_NOT_FOUND = ExtError(132);
inline constexpr e2fs_code E2FS_EXTENT_INVALID_LENGTH = ExtError(134);
inline constexpr e2fs_code E2FS_NO_64BIT_OPERATION = ExtError(135);

// POSIX numbers answered in the named places.
inline constexpr e2fs_code E2FS_POSIX_ENOMEM = 12;
inline constexpr e2fs_code E2FS_POSIX_EEXIST = 17;
inline constexpr e2fs_code E2FS_POSIX_EINVAL = 22;
inline constexpr e2fs_code E2FS_POSIX_EOVERFLOW = 84; // a value that does not fit

// Drops a warning or complaint of the library: nothing is printed or logged.
void e2fs_report(const char* who, e2fs_code code, const char* format, ...);

// The library's memory, from the process heap.
e2fs_code e2fs_alloc(uint64_t size, void* out);
e2fs_code e2fs_alloc_array(uint64_t count, uint64_t size, void* out);
e2fs_code e2fs_resize_mem(uint64_t oldSize, uint64_t newSize, void* pointerToPointer);
void e2fs_free_mem(void* pointerToPointer);

// The current Unix time, or the fixed time when it is not 0.
int64_t e2fs_now(int64_t fixedTime);

} // namespace VORN::E2fs
