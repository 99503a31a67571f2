// Recently read single blocks of a channel, each the same as the device's
// copy, so that metadata read again and again (directory blocks on every
// path look-up, inode-table blocks) costs no device transfer. Every write
// through the channel drops the blocks it covers before it reaches the
// device: an entry never outlives a change. A few hundred KiB at most.
#pragma once
#include <cstdint>
#include "fslib/e2fs_codes.h"

namespace VORN::E2fs {

struct e2fs_block_cache;

e2fs_code e2fs_block_cache_create(uint32_t blockSize, e2fs_block_cache** out);
void e2fs_block_cache_free(e2fs_block_cache** cache);
// Copies the block out and answers true when it is held.
bool e2fs_block_cache_get(const e2fs_block_cache* cache, uint64_t block, void* out);
void e2fs_block_cache_put(e2fs_block_cache* cache, uint64_t block, const void* data);
// Forgets every held block in [first, last].
void e2fs_block_cache_drop(e2fs_block_cache* cache, uint64_t first, uint64_t last);

} // namespace VORN::E2fs
