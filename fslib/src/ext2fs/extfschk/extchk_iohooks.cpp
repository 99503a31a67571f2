// The checker's hooks for failed block transfers: a failed run of blocks is
// done again one block at a time so that only the blocks that really fail
// report. A block that still fails keeps its failure, in a repair run too:
// nothing is rewritten with bytes that were never read, and a write that did
// not happen is never reported done.
#include "extchk.h"

namespace VORN::E2fs {
namespace {

e2fs_code ReadError(e2fs_io_channel* ch, uint64_t block, int64_t count, void* buffer, uint64_t, e2fs_code error) {
    if (count < 2) return error;
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < count; ++i, bytes += ch->block_size)
        if (const e2fs_code rc = ch->manager->read_blk(ch, block + uint64_t(i), 1, bytes)) return rc;
    return 0;
}

e2fs_code WriteError(e2fs_io_channel* ch, uint64_t block, int64_t count, const void* buffer, uint64_t,
                     e2fs_code error) {
    if (count < 2) return error;
    auto* bytes = static_cast<const uint8_t*>(buffer);
    for (int64_t i = 0; i < count; ++i, bytes += ch->block_size) {
        // Single-block writes wait in the channel's cache: write each through at once.
        e2fs_code rc = ch->manager->write_blk(ch, block + uint64_t(i), 1, bytes);
        if (!rc) rc = ch->manager->flush(ch);
        if (rc) return rc;
    }
    return 0;
}

} // namespace

void install_error_handlers(e2fs_io_channel* channel) {
    if (!channel) return;
    channel->read_error = ReadError;
    channel->write_error = WriteError;
}

} // namespace VORN::E2fs
