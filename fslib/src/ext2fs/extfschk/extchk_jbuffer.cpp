// Journal blocks for the checker's journal code: buffers tied to a channel
// and a volume block, their transfers, and the mapping of log blocks
// through the journal inode.
#include <cstring>
#include "extchk_journal.h"
#include "fslib/e2fs_block_iterate.h"

namespace VORN::E2fs {
namespace {

// A journal buffer takes whatever ctx->journalChannel holds at that moment, so the context's
// channel has to be set before the buffer is made.
e2fs_io_channel* ChannelOf(const JournalDevice* dev) {
    CheckContext* ctx = dev->ctx;
    if (dev->kind == JDEV_VOLUME) return ctx->volume ? ctx->volume->channel : nullptr;
    return ctx->journalChannel;
}

} // namespace

// Header and data share one allocation, with room for a full volume block even when size is
// smaller: a 1024-byte request on a 4096-byte volume still gets 4096 bytes of data.
JournalBuffer* journal_get_buffer(JournalDevice* dev, uint32_t block, int size) {
    CheckContext* ctx = dev->ctx;
    const uint32_t blockSize = ctx->volume ? ctx->volume->block_size : 1024;
    auto* b = static_cast<JournalBuffer*>(e2fsck_allocate_memory(ctx, sizeof(JournalBuffer) + blockSize, "block buffer"));
    if (!b) return nullptr;
    b->ctx = ctx;
    b->channel = ChannelOf(dev);
    b->size = size;
    b->block = block;
    return b;
}

e2fs_code journal_map_block(Journal* j, uint32_t block, uint32_t* out) {
    if (!j->inode) {
        *out = block;
        return 0;
    }
    // The map comes from the journal's own inode copy, so a rebuilt inode works here too.
    CheckContext* ctx = j->inode->ctx;
    return e2fs_bmap32(ctx->volume, j->inode->ino, j->inode->inode, nullptr, 0, block, nullptr, out);
}

e2fs_code journal_sync_device(JournalDevice* dev) {
    e2fs_io_channel* ch = ChannelOf(dev);
    return ch ? ch->manager->flush(ch) : E2FS_INVALID_ARGUMENT;
}

// Each buffer keeps its own error and the loop goes on past a failure. A failed write leaves dirty
// set, a failed read leaves current unset.
void journal_buffers_rw(int direction, int count, JournalBuffer** buffers) {
    for (int i = 0; i < count; ++i) {
        JournalBuffer* b = buffers[i];
        if (!b->channel) {
            b->error = E2FS_INVALID_ARGUMENT;
            continue;
        }
        if (direction == JBUF_WRITE) {
            if (!b->dirty) continue;
            b->error = io_write(b->channel, b->block, 1, b->data);
            if (!b->error) {
                b->dirty = 0;
                b->current = 1;
            }
        } else {
            if (b->current) continue;
            b->error = io_read(b->channel, b->block, 1, b->data);
            if (!b->error) b->current = 1;
        }
    }
}

void journal_buffer_wait(JournalBuffer* b) {
    if (!b->current) journal_buffers_rw(JBUF_READ, 1, &b);
}

// Writes dirty data before freeing. To discard changes, clear dirty first, as release_journal does
// for a drop. The caller's own pointer dangles afterwards.
void journal_buffer_release(JournalBuffer* b) {
    if (!b) return;
    if (b->dirty) journal_buffers_rw(JBUF_WRITE, 1, &b);
    e2fs_free_mem(&b);
}

} // namespace VORN::E2fs
