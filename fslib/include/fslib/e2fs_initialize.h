// A new ext2/3/4 volume laid out in memory from a template superblock (the
// geometry, empty bitmaps, group descriptors and inode cache; nothing is
// written), the placement of each group's bitmaps and inode table (flexible
// groups and RAID stride included), and the test that an opened volume's
// group tables lie where they may and overlap nothing.
#pragma once
#include <cstdint>
#include "fslib/e2fs_volume.h"

namespace VORN::E2fs {

inline constexpr e2fs_code E2FS_GDESC_BAD_BLOCK_MAP = ExtError(24);
inline constexpr e2fs_code E2FS_GDESC_BAD_INODE_MAP = ExtError(25);
inline constexpr e2fs_code E2FS_GDESC_BAD_INODE_TABLE = ExtError(26);
inline constexpr e2fs_code E2FS_TOO_SMALL = ExtError(44);
inline constexpr e2fs_code E2FS_TOO_MANY_INODES = ExtError(91);
inline constexpr e2fs_code E2FS_RES_GDT_BLOCKS = ExtError(93);

// Incompatible and read-only-compatible features a new volume may carry.
inline constexpr uint32_t E2FS_INIT_INCOMPAT = 0x25E;
inline constexpr uint32_t E2FS_INIT_RO_COMPAT = 0x7B;

e2fs_code e2fs_initialize_volume(const char* name, uint32_t flags, const uint8_t* templateSuper,
                                 const e2fs_io_manager* manager, e2fs_volume** out, api::ILog* log);
e2fs_code e2fs_place_group_tables(e2fs_volume* v, uint32_t group, e2fs_bitmap* bitmap);
e2fs_code e2fs_place_all_group_tables(e2fs_volume* v);
// Marks the group's superblock and descriptor blocks; answers the blocks left after its metadata.
uint32_t reserve_group_metadata(e2fs_volume* v, uint32_t group, e2fs_bitmap* bitmap);
uint32_t flex_group_start(e2fs_volume* v, uint32_t group, uint32_t previous, e2fs_bitmap* bitmap, uint32_t offset,
                          uint32_t wanted, uint32_t element);
e2fs_code e2fs_check_group_descriptors(e2fs_volume* v);

} // namespace VORN::E2fs
