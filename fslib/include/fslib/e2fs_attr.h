// Extended-attribute blocks of the ext library: the entry hash, block
// transfers and the block's reference count (the word after the magic).
#pragma once
#include <cstdint>
#include "fslib/e2fs_volume.h"

namespace VORN::E2fs {

// Entry head: name length, name index, value offset (u16), value block
// (u32), value size (u32), hash (u32), then the name.
uint32_t e2fs_attr_entry_hash(const uint8_t* entry, const uint8_t* value);
e2fs_code e2fs_read_attr_block(e2fs_volume* v, uint32_t block, void* buffer);
e2fs_code e2fs_write_attr_block(e2fs_volume* v, uint32_t block, const void* buffer);
e2fs_code e2fs_adjust_ea_refcount(e2fs_volume* v, uint32_t block, uint8_t* buffer, int32_t adjust, uint32_t* count);

} // namespace VORN::E2fs
