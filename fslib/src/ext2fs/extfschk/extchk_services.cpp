// What the checker's steps call to print, ask, stop, allocate, and read or
// write bitmaps and inodes; and the opens from the primary or a backup
// superblock.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include "extchk.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {
namespace {

// Gives the check steps their console, memory, bitmap, inode and open services around one shared
// CheckContext. Cancel requests and fatal errors are recorded in runFlags, so callers must look
// there as well as at return values. The inode calls all funnel into InodeIo, whose errors, like
// bitmap errors, end in Fail. CheckBackupSuperBlock stores the superblock location and block size
// that CheckTryOpen later uses.
void FlushChannel(CheckContext* ctx) {
    e2fs_volume* v = ctx->volume;
    if (v && v->channel && v->channel->magic == E2FS_MAGIC_CHANNEL) (void)v->channel->manager->flush(v->channel);
}

// The result tells whether a sink exists, not whether the user cancelled; cancellation shows only
// in runFlags.
bool Break(CheckContext* ctx) {
    if (!ctx->sink) return false;
    if (ctx->sink->IsBreak(0)) ctx->runFlags |= CHK_RUN_CANCEL;
    return true;
}

// Prints a fault text, stops the steps and answers -1.
int Fail(CheckContext* ctx, const char* text) {
    CheckPrint(ctx, text);
    FlushChannel(ctx);
    ctx->runFlags |= CHK_RUN_ABORT;
    return -1;
}

// Copies the cached inode to in, or out over it. The what text is used as a format and must take a
// long and then a string.
int InodeIo(CheckContext* ctx, uint32_t ino, uint8_t* in, const uint8_t* out, uint32_t length, const char* what,
            const char* step) {
    e2fs_volume* v = ctx->volume;
    e2fs_icache_entry* e = v && v->icache ? v->icache->handler(ino) : nullptr;
    e2fs_code rc = e ? 0 : E2FS_BAD_INODE_NUM;
    if (e) {
        const uint32_t size = uint32_t(v->icache->inode_size);
        // Asking for 256 bytes of a 128-byte inode copies 128 and leaves the rest of the caller's
        // buffer as it was.
        if (length > size) length = size;
        if (in) std::memcpy(in, e->inode, length);
        if (out) {
            std::memcpy(e->inode, out, length);
            // Marked before the flush so that the cache sees the entry as changed.
            e->dirty = 1;
            rc = v->icache->flush(ino);
        }
        // Released even after a failed flush, so the handle isn't kept; the flush error takes
        // precedence over the release error.
        const e2fs_code released = v->icache->release(ino);
        if (!rc) rc = released;
    }
    if (!rc) return 0;
    char text[160];
    std::snprintf(text, sizeof text, what, long(ino), step ? step : "");
    return Fail(ctx, text);
}

} // namespace

int CheckProgress(CheckContext* ctx, int step, uint64_t current, uint64_t maximum) {
    if (step == 0 || !ctx->sink) return 0;
    if (ctx->sink->IsBreak(0)) ctx->runFlags |= CHK_RUN_CANCEL;
    // The total is set once, when a new step reports position 0; later calls only move the
    // position.
    if (current == 0 && step != ctx->lastStep) {
        ctx->lastStep = step;
        ctx->sink->SetTotal(1, &maximum, "Check step %d", step);
    }
    ctx->sink->SetPos(&current);
    return 0;
}

void CheckFatal(CheckContext* ctx, const char* text) {
    // Prints straight to the sink without polling for a break. A null text skips the message but
    // still sets the abort flag.
    if (text && ctx->sink) ctx->sink->Print(1, "FSCHK fatal error %s\n", text);
    if (ctx->volume && ctx->volume->magic == E2FS_MAGIC_VOLUME) FlushChannel(ctx);
    ctx->runFlags |= CHK_RUN_ABORT;
}

void CheckPrint(CheckContext* ctx, const char* text) {
    if (!text || !Break(ctx)) return;
    ctx->sink->Print(1, "%s", text);
}

int CheckPoll(CheckContext* ctx) {
    (void)Break(ctx);
    return 0;
}

// Ignores the prompt and the default: the answer comes from CHK_OPT_YES alone, after a poll for
// cancellation.
int CheckAskYes(CheckContext* ctx, const char*, int) {
    (void)Break(ctx);
    return (ctx->options & CHK_OPT_YES) ? 1 : 0;
}

// Returns zeroed memory. On failure the run is already flagged to abort, but the caller still gets
// null and must test for it.
void* e2fsck_allocate_memory(CheckContext* ctx, uint64_t size, const char* description) {
    void* p = nullptr;
    if (e2fs_alloc(size, &p) == 0) {
        std::memset(p, 0, size);
        return p;
    }
    if (ctx->log) ctx->log->Print(api::LOG_E, 0, "0x%x Can't allocate %s", unsigned(api::ERR_NOMEMORY), description);
    CheckFatal(ctx, "e2fsck_allocate_memory\n");
    return nullptr;
}

int CheckReadBitmaps(CheckContext* ctx) {
    // Bitmap locations already found to be bad are not read at all.
    if (ctx->invalidBitmaps) return Fail(ctx, "ERROR read bitmaps: illegal bitmap block(s)\n");
    const char* previous = set_io_operation("reading inode and block bitmaps");
    const e2fs_code rc = e2fs_read_bitmaps(ctx->volume);
    // Restored before the result is examined, so the failure path doesn't leave this label behind.
    set_io_operation(previous);
    return rc ? Fail(ctx, "ERROR read bitmaps: while retrying to read bitmaps\n") : 0;
}

int CheckWriteBitmaps(CheckContext* ctx) {
    const char* previous = set_io_operation("writing block and inode bitmaps");
    const e2fs_code rc = e2fs_write_bitmaps(ctx->volume);
    set_io_operation(previous);
    return rc ? Fail(ctx, "ERROR write bitmaps: while retrying to write bitmaps\n") : 0;
}

int CheckReadInodeFull(CheckContext* ctx, uint32_t ino, uint8_t* inode, uint32_t length, const char* step) {
    return InodeIo(ctx, ino, inode, nullptr, length, "ERROR read inode full: while reading inode %ld in %s", step);
}
int CheckReadInode(CheckContext* ctx, uint32_t ino, uint8_t* inode, const char* step) {
    return InodeIo(ctx, ino, inode, nullptr, 128, "ERROR read inode: while reading inode %ld in %s", step);
}
int CheckWriteInodeFull(CheckContext* ctx, uint32_t ino, const uint8_t* inode, uint32_t length, const char* step) {
    return InodeIo(ctx, ino, nullptr, inode, length, "ERROR write inode full: while writting inode %ld in %s", step);
}
// Replaces only the first 128 bytes; the tail of a larger inode keeps its cached content.
int CheckWriteInode(CheckContext* ctx, uint32_t ino, const uint8_t* inode, const char* step) {
    return InodeIo(ctx, ino, nullptr, inode, 128, "ERROR write inode: while writting inode %ld in %s", step);
}

void CheckRandomId(uint8_t* id) {
    std::srand(unsigned(std::time(nullptr) + std::rand()));
    for (int i = 0; i < 16; ++i) id[i] = uint8_t(std::rand());
}

bool CheckIsNullId(const uint8_t* id) {
    for (int i = 0; i < 16; ++i)
        if (id[i]) return false;
    return true;
}

uint64_t CheckStrnLen(const char* text, uint64_t maximum) {
    uint64_t n = 0;
    while (n < maximum && text[n]) ++n;
    return n;
}

e2fs_code CheckTryOpen(CheckContext* ctx, uint32_t flags, const e2fs_io_manager* manager, e2fs_volume** out) {
    *out = nullptr;
    // A superblock number without a block size is ambiguous, so sizes from 1024 to 65536 are tried
    // in turn, and the last error is returned if none opens.
    if (ctx->superblock && !ctx->backupBlockSize) {
        e2fs_code rc = 0;
        for (uint32_t size = 1024; size <= 65536; size <<= 1) {
            rc = e2fs_open("", ctx->ioName, flags, ctx->superblock, size, manager, out, ctx->log);
            if (!rc) return 0;
            // A failed open may leave a partial volume, which must be freed before the next
            // attempt reuses the pointer.
            if (*out) e2fs_free_volume(*out);
            *out = nullptr;
        }
        return rc;
    }
    return e2fs_open("", ctx->ioName, flags, ctx->superblock, ctx->backupBlockSize, manager, out, ctx->log);
}

uint32_t CheckBackupSuperBlock(CheckContext* ctx, const e2fs_volume* v) {
    if (v && v->super) {
        const uint32_t block = sb_blocks_per_group(v) + sb_first_data_block(v);
        if (ctx) {
            ctx->superblock = block;
            // Saving the size along with the block lets CheckTryOpen open directly instead of
            // trying sizes.
            ctx->backupBlockSize = v->block_size;
        }
        return block;
    }
    if (!ctx) return 8193;
    if (ctx->backupBlockSize) {
        // One bitmap block covers 8 blocks per byte, so group 1 starts at 8 times the block size:
        // 32768 for 4096. With 1024-byte blocks the first data block is 1, giving 8193.
        ctx->superblock = 8 * ctx->backupBlockSize + (ctx->backupBlockSize == 1024 ? 1 : 0);
        return ctx->superblock;
    }
    // Counted in 1 KiB blocks: the open tries the block sizes in turn.
    ctx->superblock = 8193;
    return 8193;
}

} // namespace VORN::E2fs
