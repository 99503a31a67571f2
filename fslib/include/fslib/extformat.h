// The ext2/3/4 on-disk format shared by the ext volume and the ext library:
// byte offsets of the superblock, group-descriptor, inode and extent-node
// fields, feature bits and magic numbers. One definition of each; records
// of either side are checked against these offsets.
#pragma once
#include <cstdint>
#include "api/byteorder.h"

namespace VORN::ExtFS2 {

// Little-endian field access of on-disk records.
template <typename T>
inline T ExtGet(const void* base, uint32_t offset) {
    // T sets how many bytes are read, so it has to match the field's width on disk. The link count
    // at 0x1A is read as uint16_t because the block count starts at 0x1C.
    return api::GetLe<T>(base, offset);
}
template <typename T>
inline void ExtPut(void* base, uint32_t offset, T value) {
    // Name T explicitly when the value is a sum or difference: those promote to int, and a deduced
    // four-byte store at 0x1A would run over the field at 0x1C.
    api::PutLe<T>(base, offset, value);
}

// Counted in bytes from the start of the volume, whatever the block size: block 1 with 1 KiB
// blocks, but the second kilobyte of block 0 with 4 KiB blocks.
inline constexpr uint32_t EXT_SB_OFFSET = 1024;
inline constexpr uint32_t EXT_SB_SIZE = 1024;
inline constexpr uint16_t EXT_SB_MAGIC = 0xEF53;

// Superblock fields (byte offsets).
inline constexpr uint32_t EXT_SB_INODES_COUNT = 0x00;
// Low 32 bits only; the upper half is at 0x150 and counts only on volumes with the 64BIT feature.
inline constexpr uint32_t EXT_SB_BLOCKS_COUNT_LO = 0x04;
inline constexpr uint32_t EXT_SB_R_BLOCKS_COUNT_LO = 0x08;
inline constexpr uint32_t EXT_SB_FREE_BLOCKS_LO = 0x0C;
inline constexpr uint32_t EXT_SB_FREE_INODES = 0x10;
inline constexpr uint32_t EXT_SB_FIRST_DATA_BLOCK = 0x14;
// Stored as a shift: the block size is 1024 << value, so 2 means 4096 bytes.
inline constexpr uint32_t EXT_SB_LOG_BLOCK_SIZE = 0x18;
inline constexpr uint32_t EXT_SB_LOG_CLUSTER_SIZE = 0x1C;
inline constexpr uint32_t EXT_SB_BLOCKS_PER_GROUP = 0x20;
inline constexpr uint32_t EXT_SB_FRAGS_PER_GROUP = 0x24;
inline constexpr uint32_t EXT_SB_INODES_PER_GROUP = 0x28;
inline constexpr uint32_t EXT_SB_WTIME = 0x30;
inline constexpr uint32_t EXT_SB_MNT_COUNT = 0x34;
inline constexpr uint32_t EXT_SB_MAGIC_OFF = 0x38;
inline constexpr uint32_t EXT_SB_STATE = 0x3A;
inline constexpr uint32_t EXT_SB_MINOR_REV = 0x3E;
inline constexpr uint32_t EXT_SB_LASTCHECK = 0x40;
inline constexpr uint32_t EXT_SB_CREATOR_OS = 0x48;
inline constexpr uint32_t EXT_SB_REV_LEVEL = 0x4C;
inline constexpr uint32_t EXT_SB_FIRST_INO = 0x54;
// Two bytes wide, as 0x5A starts the next field. Revision 0 volumes do not use it; their records
// are 128 bytes.
inline constexpr uint32_t EXT_SB_INODE_SIZE = 0x58;
inline constexpr uint32_t EXT_SB_BLOCK_GROUP_NR = 0x5A;
inline constexpr uint32_t EXT_SB_FEATURE_COMPAT = 0x5C;
inline constexpr uint32_t EXT_SB_FEATURE_INCOMPAT = 0x60;
inline constexpr uint32_t EXT_SB_FEATURE_RO_COMPAT = 0x64;
inline constexpr uint32_t EXT_SB_UUID = 0x68;
inline constexpr uint32_t EXT_SB_VOLUME_NAME = 0x78;
inline constexpr uint32_t EXT_SB_LABEL_SIZE = 16;
inline constexpr uint32_t EXT_SB_PREALLOC_BLOCKS = 0xCC;
inline constexpr uint32_t EXT_SB_PREALLOC_DIR_BLOCKS = 0xCD;
inline constexpr uint32_t EXT_SB_RESERVED_GDT = 0xCE;
inline constexpr uint32_t EXT_SB_JOURNAL_UUID = 0xD0;
inline constexpr uint32_t EXT_SB_JOURNAL_INUM = 0xE0;
inline constexpr uint32_t EXT_SB_JOURNAL_DEV = 0xE4;
inline constexpr uint32_t EXT_SB_LAST_ORPHAN = 0xE8;
inline constexpr uint32_t EXT_SB_HASH_SEED = 0xEC;
inline constexpr uint32_t EXT_SB_DEF_HASH_VERSION = 0xFC;
inline constexpr uint32_t EXT_SB_JNL_BACKUP_TYPE = 0xFD;
// Meaningful only with the 64BIT feature; without it descriptors are 32 bytes.
inline constexpr uint32_t EXT_SB_DESC_SIZE = 0xFE;
inline constexpr uint32_t EXT_SB_FIRST_META_BG = 0x104;
inline constexpr uint32_t EXT_SB_JNL_BLOCKS = 0x10C; // 17 words: the journal inode's block slots and size
inline constexpr uint32_t EXT_SB_BLOCKS_COUNT_HI = 0x150;
inline constexpr uint32_t EXT_SB_R_BLOCKS_COUNT_HI = 0x154;
inline constexpr uint32_t EXT_SB_FREE_BLOCKS_HI = 0x158;
inline constexpr uint32_t EXT_SB_FLAGS = 0x160;
inline constexpr uint32_t EXT_SB_RAID_STRIDE = 0x164;
inline constexpr uint32_t EXT_SB_LOG_GROUPS_PER_FLEX = 0x174;
inline constexpr uint32_t EXT_SB_BACKUP_BGS = 0x24C;
// The last four bytes of the 1024-byte record (0x3FC + 4 = 0x400). It covers everything before it,
// so it has to be computed after all other fields are set.
inline constexpr uint32_t EXT_SB_CHECKSUM = 0x3FC;

// Compatible features.
inline constexpr uint32_t EXT_COMPAT_DIR_PREALLOC = 0x1;
inline constexpr uint32_t EXT_COMPAT_HAS_JOURNAL = 0x4;
inline constexpr uint32_t EXT_COMPAT_RESIZE_INODE = 0x10;
inline constexpr uint32_t EXT_COMPAT_SPARSE_SUPER2 = 0x200;
// Incompatible features.
inline constexpr uint32_t EXT_INCOMPAT_FILETYPE = 0x2;
inline constexpr uint32_t EXT_INCOMPAT_RECOVER = 0x4;
inline constexpr uint32_t EXT_INCOMPAT_JOURNAL_DEV = 0x8;
inline constexpr uint32_t EXT_INCOMPAT_META_BG = 0x10;
inline constexpr uint32_t EXT_INCOMPAT_EXTENTS = 0x40;
inline constexpr uint32_t EXT_INCOMPAT_64BIT = 0x80;
inline constexpr uint32_t EXT_INCOMPAT_FLEX_BG = 0x200;
inline constexpr uint32_t EXT_INCOMPAT_CSUM_SEED = 0x2000;
inline constexpr uint32_t EXT_INCOMPAT_INLINE_DATA = 0x8000;
// Includes 0x100 and 0x10000, which have no constant here, and leaves out META_BG (0x10) and
// CSUM_SEED (0x2000).
inline constexpr uint32_t EXT_INCOMPAT_SUPPORTED = 0x183CE;
// Shares no bit with the supported mask; together they fill the low twenty bits (0x183CE | 0xE7C31
// = 0xFFFFF). A feature moved into one mask has to leave the other.
inline constexpr uint32_t EXT_INCOMPAT_REPORTED = 0xE7C31; // refused bits the information word carries
// Read-only-compatible features.
inline constexpr uint32_t EXT_RO_COMPAT_SPARSE_SUPER = 0x1;
inline constexpr uint32_t EXT_RO_COMPAT_LARGE_FILE = 0x2;
inline constexpr uint32_t EXT_RO_COMPAT_HUGE_FILE = 0x8;
inline constexpr uint32_t EXT_RO_COMPAT_GDT_CSUM = 0x10;
inline constexpr uint32_t EXT_RO_COMPAT_DIR_NLINK = 0x20;
inline constexpr uint32_t EXT_RO_COMPAT_EXTRA_ISIZE = 0x40;
inline constexpr uint32_t EXT_RO_COMPAT_BIGALLOC = 0x200;
inline constexpr uint32_t EXT_RO_COMPAT_METADATA_CSUM = 0x400;
// Exactly the OR of the eight bits named above. By the format's rule an unknown bit in this word
// rules out writing, not reading.
inline constexpr uint32_t EXT_RO_COMPAT_SUPPORTED = 0x67B;

// Group descriptor fields (byte offsets; the high halves exist only in the 64-byte form).
inline constexpr uint32_t EXT_GD_BLOCK_BITMAP = 0x00;
inline constexpr uint32_t EXT_GD_INODE_BITMAP = 0x04;
inline constexpr uint32_t EXT_GD_INODE_TABLE = 0x08;
inline constexpr uint32_t EXT_GD_FREE_BLOCKS = 0x0C;
inline constexpr uint32_t EXT_GD_FREE_INODES = 0x0E;
inline constexpr uint32_t EXT_GD_USED_DIRS = 0x10;
inline constexpr uint32_t EXT_GD_FLAGS = 0x12;
inline constexpr uint32_t EXT_GD_BLOCK_BITMAP_CSUM = 0x18;
inline constexpr uint32_t EXT_GD_INODE_BITMAP_CSUM = 0x1A;
inline constexpr uint32_t EXT_GD_ITABLE_UNUSED = 0x1C;
inline constexpr uint32_t EXT_GD_CHECKSUM = 0x1E;
// In a table of 32-byte descriptors this offset is already byte 0 of the next group's descriptor,
// so the descriptor size must be known before a high half is touched.
inline constexpr uint32_t EXT_GD_BLOCK_BITMAP_HI = 0x20;
inline constexpr uint32_t EXT_GD_INODE_BITMAP_HI = 0x24;
inline constexpr uint32_t EXT_GD_INODE_TABLE_HI = 0x28;
inline constexpr uint32_t EXT_GD_FREE_BLOCKS_HI = 0x2C;
inline constexpr uint32_t EXT_GD_FREE_INODES_HI = 0x2E;
inline constexpr uint32_t EXT_GD_USED_DIRS_HI = 0x30;
inline constexpr uint32_t EXT_GD_ITABLE_UNUSED_HI = 0x32;
inline constexpr uint32_t EXT_GD_BLOCK_BITMAP_CSUM_HI = 0x38;
inline constexpr uint32_t EXT_GD_INODE_BITMAP_CSUM_HI = 0x3A;
inline constexpr uint16_t EXT_BG_INODE_UNINIT = 0x1;
inline constexpr uint16_t EXT_BG_BLOCK_UNINIT = 0x2;

// Inode record fields (byte offsets).
inline constexpr uint32_t EXT_I_MODE = 0x00;
inline constexpr uint32_t EXT_I_UID = 0x02;
inline constexpr uint32_t EXT_I_SIZE_LO = 0x04;
inline constexpr uint32_t EXT_I_ATIME = 0x08;
inline constexpr uint32_t EXT_I_CTIME = 0x0C;
inline constexpr uint32_t EXT_I_MTIME = 0x10;
inline constexpr uint32_t EXT_I_GID = 0x18;
inline constexpr uint32_t EXT_I_LINKS_COUNT = 0x1A;
// Counts 512-byte sectors unless the inode has EXT_HUGE_FILE_FL, which switches to filesystem
// blocks: 100 blocks of 4 KiB are stored as 800 without the flag and 100 with it.
inline constexpr uint32_t EXT_I_BLOCKS_LO = 0x1C;
inline constexpr uint32_t EXT_I_FLAGS = 0x20;
inline constexpr uint32_t EXT_I_OSD1 = 0x24; // translator on Hurd volumes
inline constexpr uint32_t EXT_I_BLOCK = 0x28;
// Ends where the generation starts (0x28 + 60 = 0x64). The inode flags decide whether these bytes
// are a block map, an extent root or the start of inline data.
inline constexpr uint32_t EXT_I_BLOCK_SIZE = 60;
inline constexpr uint32_t EXT_I_GENERATION = 0x64;
inline constexpr uint32_t EXT_I_FILE_ACL_LO = 0x68;
inline constexpr uint32_t EXT_I_SIZE_HIGH = 0x6C;
inline constexpr uint32_t EXT_I_BLOCKS_HIGH = 0x74;
inline constexpr uint32_t EXT_I_UID_HIGH = 0x78;
inline constexpr uint32_t EXT_I_GID_HIGH = 0x7A;
inline constexpr uint32_t EXT_I_CHECKSUM_LO = 0x7C;
inline constexpr uint32_t EXT_I_EXTRA_ISIZE = 0x80;
// Lies past the first 128 bytes, so it exists only in larger records whose extra size is at least
// 4 (0x82 + 2 - 0x80).
inline constexpr uint32_t EXT_I_CHECKSUM_HI = 0x82;
inline constexpr uint32_t EXT_I_CRTIME = 0x90;
inline constexpr uint32_t EXT_GOOD_OLD_INODE_SIZE = 128;

// Inode flags.
inline constexpr uint32_t EXT_NODUMP_FL = 0x40;
inline constexpr uint32_t EXT_ENCRYPT_FL = 0x800;
inline constexpr uint32_t EXT_INDEX_FL = 0x1000;
inline constexpr uint32_t EXT_HUGE_FILE_FL = 0x40000;
inline constexpr uint32_t EXT_EXTENTS_FL = 0x80000;
inline constexpr uint32_t EXT_INLINE_DATA_FL = 0x10000000;

inline constexpr uint16_t EXT_EXTENT_MAGIC = 0xF30A;
inline constexpr uint32_t EXT_XATTR_MAGIC = 0xEA020000;

// On-disk node layout.
inline constexpr uint32_t EXT_EH_MAGIC = 0;
inline constexpr uint32_t EXT_EH_ENTRIES = 2;
// Room for entries, not entries in use. A 4096-byte node fits (4096 - 12) / 12 = 340, and the 4
// bytes left over take the node checksum.
inline constexpr uint32_t EXT_EH_MAX = 4;
// Zero means the entries are extents; otherwise they are index entries pointing to nodes one level
// lower.
inline constexpr uint32_t EXT_EH_DEPTH = 6;
inline constexpr uint32_t EXT_EH_GENERATION = 8;
// Leaf entry (extent) and index entry fields.
inline constexpr uint32_t EXT_EE_BLOCK = 0;
// Values above 0x8000 carry the length plus 0x8000: 0x8005 is five uninitialised blocks, while
// 0x8000 itself is an initialised extent of 32768.
inline constexpr uint32_t EXT_EE_LEN = 4;
inline constexpr uint32_t EXT_EE_START_HI = 6;
inline constexpr uint32_t EXT_EE_START_LO = 8;
inline constexpr uint32_t EXT_EI_BLOCK = 0;
// The low half comes first here, whereas a leaf entry has its 16-bit high half first. The two
// kinds are the same size, so mixing up their offsets yields a wrong block number rather than a
// visible error.
inline constexpr uint32_t EXT_EI_LEAF_LO = 4;
inline constexpr uint32_t EXT_EI_LEAF_HI = 8;
inline constexpr uint32_t EXT_EI_UNUSED = 10;
inline constexpr uint32_t EXT_EXTENT_HEADER_SIZE = 12;
inline constexpr uint32_t EXT_EXTENT_ENTRY_SIZE = 12;
// What fits in i_block after the header: (60 - 12) / 12 = 4.
inline constexpr uint32_t EXT_EXTENT_ROOT_CAPACITY = 4;
// Longest initialised extent; longer ee_len values mark uninitialised ones.
inline constexpr uint32_t EXT_EXTENT_MAX_LENGTH = 0x8000;
// Cannot clash with a real position: even a 64 KiB node holds only 5460 entries.
inline constexpr uint16_t EXT_EXTENT_NO_INDEX = 0xFFFF;

} // namespace VORN::ExtFS2
