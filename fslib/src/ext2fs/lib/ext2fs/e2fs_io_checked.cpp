// Channel transfers checked against the channel's magic and the manager's
// table, for callers that cannot assume the rw_block manager.
#include "fslib/e2fs_io_channel.h"

namespace VORN::E2fs {

namespace {
bool IsChannel(const e2fs_io_channel* ch) { return ch && ch->magic == E2FS_MAGIC_CHANNEL && ch->manager; }
} // namespace

e2fs_code e2fs_io_write_byte(e2fs_io_channel* ch, uint64_t offset, int64_t length, const void* buffer) {
    if (!IsChannel(ch)) return E2FS_MAGIC_CHANNEL;
    if (!ch->manager->write_byte) return E2FS_UNIMPLEMENTED;
    return ch->manager->write_byte(ch, offset, length, buffer);
}

// The manager's block operations already take 64-bit block numbers, so a
// manager without them has no way to reach any block.
e2fs_code e2fs_io_read_blk64(e2fs_io_channel* ch, uint64_t block, int64_t count, void* buffer) {
    if (!IsChannel(ch)) return E2FS_MAGIC_CHANNEL;
    if (!ch->manager->read_blk) return E2FS_NO_64BIT_OPERATION;
    return ch->manager->read_blk(ch, block, count, buffer);
}

e2fs_code e2fs_io_write_blk64(e2fs_io_channel* ch, uint64_t block, int64_t count, const void* buffer) {
    if (!IsChannel(ch)) return E2FS_MAGIC_CHANNEL;
    if (!ch->manager->write_blk) return E2FS_NO_64BIT_OPERATION;
    return ch->manager->write_blk(ch, block, count, buffer);
}

} // namespace VORN::E2fs
