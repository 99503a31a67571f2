// The ext library's only path to the disk: an I/O manager (a table of
// operations) and its open channel. The rw_block manager turns block reads
// and writes into byte reads and writes of a project block device and keeps
// one block cached; single-block writes stay in that cache until another
// transfer, a block-size change, a flush or the close. Single blocks read
// are also kept clean in a small cache that every write drops them from.
#pragma once
#include <cstdint>
#include "api/rwblock.h"
#include "fslib/e2fs_codes.h"

namespace VORN::E2fs {

struct e2fs_volume;
struct e2fs_io_channel;
struct e2fs_block_cache;

struct e2fs_io_manager {
    int64_t magic; // E2FS_MAGIC_IO_MANAGER
    const char* name;
    e2fs_code (*open)(const char* name, uint32_t flags, e2fs_io_channel** out);
    e2fs_code (*close)(e2fs_io_channel* channel);
    e2fs_code (*set_blksize)(e2fs_io_channel* channel, int32_t size);
    // A positive count is whole blocks, a negative one bytes from the block's start.
    e2fs_code (*read_blk)(e2fs_io_channel* channel, uint64_t block, int64_t count, void* buffer);
    e2fs_code (*write_blk)(e2fs_io_channel* channel, uint64_t block, int64_t count, const void* buffer);
    e2fs_code (*flush)(e2fs_io_channel* channel);
    e2fs_code (*write_byte)(e2fs_io_channel* channel, uint64_t offset, int64_t length, const void* buffer);
    e2fs_code (*set_option)(e2fs_io_channel* channel, const char* key, const char* value);
    e2fs_code (*get_stats)(e2fs_io_channel* channel, void* out);
};

struct e2fs_io_channel {
    int64_t magic; // E2FS_MAGIC_CHANNEL
    const e2fs_io_manager* manager;
    int32_t block_size;
    uint32_t refcount;
    api::IDeviceRWBlock* device; // not owned
    e2fs_volume* owner;
    uint32_t sector_size;
    int64_t cached_block; // -1: none
    uint32_t cache_dirty;
    uint8_t* cache;
    uint32_t cache_size;
    e2fs_block_cache* clean; // blocks as the device holds them; null: none kept
    // A whole-block transfer the device failed goes to these when set; what
    // they answer is the transfer's result.
    e2fs_code (*read_error)(e2fs_io_channel* channel, uint64_t block, int64_t count, void* buffer, uint64_t size,
                            e2fs_code error);
    e2fs_code (*write_error)(e2fs_io_channel* channel, uint64_t block, int64_t count, const void* buffer,
                             uint64_t size, e2fs_code error);
};

// The "RWblock I/O Manager".
extern const e2fs_io_manager rw_block;

// Applies "key=value&key=value" options to a channel in order.
e2fs_code e2fs_io_set_options(e2fs_io_channel* channel, const char* options);

// Shorthands through the channel's manager.
inline e2fs_code io_read(e2fs_io_channel* ch, uint64_t block, int64_t count, void* buffer) {
    return ch->manager->read_blk(ch, block, count, buffer);
}
inline e2fs_code io_write(e2fs_io_channel* ch, uint64_t block, int64_t count, const void* buffer) {
    return ch->manager->write_blk(ch, block, count, buffer);
}

// Checked forms for callers holding a channel of unknown origin: the
// channel's magic, then the manager's operation (unimplemented when absent).
e2fs_code e2fs_io_write_byte(e2fs_io_channel* channel, uint64_t offset, int64_t length, const void* buffer);
e2fs_code e2fs_io_read_blk64(e2fs_io_channel* channel, uint64_t block, int64_t count, void* buffer);
e2fs_code e2fs_io_write_blk64(e2fs_io_channel* channel, uint64_t block, int64_t count, const void* buffer);

} // namespace VORN::E2fs
