// The check run's record: creation with its defaults, the reset a restart
// needs, the step runner, and small helpers the steps share.
#include <cstring>
#include <initializer_list>
#include "extchk.h"
#include "fslib/e2fs_block_iterate.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {
namespace {

// A borrowed pointer, not a copy: the text given to set_io_operation has to outlive its use. One
// variable serves the whole process, which the single running check makes workable.
const char* g_ioOperation = nullptr;

void FreeMap(e2fs_bitmap** map) {
    if (*map) e2fs_free_bitmap(*map);
    *map = nullptr;
}

// Indexed by inode number, so the order is fixed. The eleven entries cover 0 to 10, the range
// print_inode_path tests before it indexes.
constexpr const char* kSpecialInodes[] = {"<NULL inode>",           "<bad blocks inode>",     "/",
                                          "<ACL index inode>",      "<ACL data inode>",       "<boot loader inode>",
                                          "<undelete directory inode>", "<group descriptor inode>",
                                          "<journal inode>",        "<Reserved inode 9>",     "<Reserved inode 10>"};

} // namespace

// Twelve direct blocks plus one, two and three levels of indirection, with p four-byte block
// numbers in each block. For 1024-byte blocks p is 256, giving 16,843,020 blocks and a last byte
// offset of 17,247,252,479. Even at 65536 bytes the product fits into 64 bits.
uint64_t max_map_file_size(uint32_t blockSize) {
    const uint64_t b = blockSize, p = b / 4;
    return (12 + p + p * p + p * p * p) * b - 1;
}

e2fs_code create_check_context(CheckContext** out) {
    *out = nullptr;
    CheckContext* ctx = nullptr;
    if (const e2fs_code rc = e2fs_alloc(sizeof *ctx, &ctx)) return rc;
    // Zero is the start value for everything not set below: no flags, no maps, no stores. The
    // reset and the free rely on that when a check ends before its first step.
    std::memset(ctx, 0, sizeof *ctx);
    ctx->deferredLimit = 256;
    ctx->attrVersion = 2;
    ctx->blocksPerPage = 1;
    ctx->dirFillSlack = 255;
    ctx->lastStep = -1;
    // Index i stands for a block size of 1024 << i, from 1024 up to 65536.
    for (int i = 0; i < 7; ++i) ctx->maxMapFileSize[i] = max_map_file_size(1024u << i);
    *out = ctx;
    return 0;
}

e2fs_code reset_check_context(CheckContext* ctx) {
    // Flags outside the kept set, such as a restart request, must not carry over, or run_passes
    // would leave before its first step.
    ctx->runFlags &= CHK_RUN_KEPT_BY_RESET;
    ctx->lostAndFound = 0;
    ctx->lostAndFoundBad = 0;
    for (e2fs_bitmap** m : {&ctx->usedInodes, &ctx->dirInodes, &ctx->regularInodes, &ctx->badInodes,
                            &ctx->badBlockInodes, &ctx->imagicInodes, &ctx->usedBlocks, &ctx->sharedBlocks,
                            &ctx->attrBlocks})
        FreeMap(m);
    if (ctx->rehashDirs) e2fs_block_list_free(ctx->rehashDirs);
    ctx->rehashDirs = nullptr;
    e2fs_free_mem(&ctx->invalidBlockBitmap);
    e2fs_free_mem(&ctx->invalidInodeBitmap);
    e2fs_free_mem(&ctx->invalidInodeTable);
    ctx->invalidBitmaps = 0;
    free_step1_stores(ctx);
    std::memset(&ctx->stats, 0, sizeof ctx->stats);
    // The chosen superblock location itself is kept, so the next open goes to the same copy.
    ctx->superblockUsed = ctx->superblock;
    return 0;
}

void free_check_context(CheckContext* ctx) {
    if (!ctx) return;
    (void)reset_check_context(ctx);
    e2fs_free_mem(&ctx);
}

// The flags are tested before each step, so a step that asks for a stop or restart is the last one
// run, and a request already pending runs none. The return value is zero when neither was asked
// for.
uint32_t run_passes(CheckContext* ctx) {
    using Step = void (*)(CheckContext*);
    static constexpr Step kSteps[] = {check_step1, check_step2, check_step3, check_step4, check_step5};
    for (Step step : kSteps) {
        if (ctx->runFlags & (CHK_RUN_STOP | CHK_RUN_RESTART)) break;
        step(ctx);
        if (ctx->progress) (void)ctx->progress(ctx, 0, 0, 0);
    }
    ctx->runFlags &= ~CHK_RUN_IN_STEPS;
    return ctx->runFlags & (CHK_RUN_STOP | CHK_RUN_RESTART);
}

// Returns the text it replaces, so that a caller can put it back when a nested operation ends.
const char* set_io_operation(const char* text) {
    const char* previous = g_ioOperation;
    g_ioOperation = text;
    return previous;
}

// Returns 1 for acceptable. Flag 0x1000 alone is enough to refuse. With 0x10 or 0x20 set, the
// block slots 4 to 14, at byte offsets 56 to 96, must all be zero; without these flags the slots
// are not looked at.
int is_valid_device_inode(const uint8_t* inode) {
    const uint32_t flags = ExtFS2::ExtGet<uint32_t>(inode, 32);
    if (flags & 0x1000) return 0;
    if (flags & 0x30)
        for (uint32_t slot = 4; slot < 15; ++slot)
            if (ExtFS2::ExtGet<uint32_t>(inode, 40 + 4 * slot)) return 0;
    return 1;
}

// The top four mode bits give the type code kept in a directory entry: 0x81A4, a regular file,
// masks to 0x8000 and gives 1. An unknown pattern gives 0.
uint32_t ModeToDirEntryType(uint32_t mode) {
    switch (mode & 0xF000) {
    case 0x8000: return 1;
    case 0x4000: return 2;
    case 0x2000: return 3;
    case 0x6000: return 4;
    case 0x1000: return 5;
    case 0xC000: return 6;
    case 0xA000: return 7;
    default: return 0;
    }
}

void print_inode_path(ProblemContext* pctx, e2fs_volume* v, uint32_t dir, uint32_t ino) {
    if (!dir && ino <= 10) {
        append_safe(pctx, kSpecialInodes[ino], std::strlen(kSpecialInodes[ino]));
        return;
    }
    char* path = nullptr;
    e2fs_icache_entry* entry = v && v->icache ? v->icache->handler(dir) : nullptr;
    e2fs_code rc = E2FS_INVALID_ARGUMENT;
    if (entry) {
        e2fs_inode_ref ref{v, entry, dir};
        rc = e2fs_inode_path(v, &ref, ino, &path);
        (void)v->icache->release(dir);
    }
    if (rc || !path)
        append_safe(pctx, "??", 2);
    else
        append_safe(pctx, path, std::strlen(path));
    e2fs_free_mem(&path);
}

} // namespace VORN::E2fs
