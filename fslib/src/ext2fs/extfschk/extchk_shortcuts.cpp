// What step 1 lends the library while it scans: answers about the inode in
// hand without a trip through the inode cache, block allocation against the
// checker's own map of used blocks, and the helpers that free an inode's
// blocks or clear the inode.
#include <cstring>
#include <initializer_list>
#include "extchk_step1.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_block_iterate.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {
namespace {

constexpr e2fs_code kAskLibrary = ExtError(65); // the library does the work itself

using DirTestHook = e2fs_code (*)(e2fs_volume*, uint32_t);
using InodeReadHook = e2fs_code (*)(e2fs_volume*, uint32_t, uint8_t*);
using InodeWriteHook = e2fs_code (*)(e2fs_volume*, uint32_t, const uint8_t*);

// Answers the context only when the library asks about the inode now held in memory. A
// currentInodeNumber of 0 means that none is held, so a null answer sends each hook back to the
// library.
CheckContext* CurrentOf(e2fs_volume* v, uint32_t ino) {
    auto* ctx = static_cast<CheckContext*>(v->context);
    return ctx && ctx->currentInode && ctx->currentInodeNumber && ino == ctx->currentInodeNumber ? ctx : nullptr;
}

e2fs_code BlockListHook(e2fs_volume* v, uint32_t ino, uint32_t* blocks) {
    CheckContext* ctx = CurrentOf(v, ino);
    if (!ctx) return kAskLibrary;
    // Copies the raw slot area, 15 words of 4 bytes or 60 bytes; the caller's array must have room
    // for all of them.
    std::memcpy(blocks, ctx->currentInode + ExtFS2::EXT_I_BLOCK, 15 * sizeof(uint32_t));
    return 0;
}

e2fs_code AnswerDirTest(e2fs_volume* v, uint32_t ino) {
    CheckContext* ctx = CurrentOf(v, ino);
    if (!ctx) return kAskLibrary;
    // The top four mode bits are the file type: 0x41ED masks to 0x4000 and is a directory, 0x81A4
    // masks to 0x8000 and is not.
    return (ExtFS2::ExtGet<uint16_t>(ctx->currentInode, ExtFS2::EXT_I_MODE) & 0xF000) == 0x4000 ? 0 : E2FS_NOT_DIRECTORY;
}

e2fs_code AnswerInodeRead(e2fs_volume* v, uint32_t ino, uint8_t* inode) {
    CheckContext* ctx = CurrentOf(v, ino);
    if (!ctx) return kAskLibrary;
    // Only the old-size part of the inode is handed out, so a caller gets nothing of the fields
    // that a larger inode keeps behind it.
    std::memcpy(inode, ctx->currentInode, ExtFS2::EXT_GOOD_OLD_INODE_SIZE);
    return 0;
}

e2fs_code AnswerInodeWrite(e2fs_volume* v, uint32_t ino, const uint8_t* inode) {
    CheckContext* ctx = CurrentOf(v, ino);
    // Keeps the copy in hand in step with a write that comes from another buffer. When the caller
    // passes the copy itself, memcpy must not run, because its regions may not overlap.
    if (ctx && inode != ctx->currentInode) std::memcpy(ctx->currentInode, inode, ExtFS2::EXT_GOOD_OLD_INODE_SIZE);
    return kAskLibrary; // the library writes it too
}

} // namespace

// Switching off clears the four inode hooks only. The two allocation hooks stay installed and go
// on working for as long as usedBlocks exists.
void use_scan_shortcuts(CheckContext* ctx, bool on) {
    e2fs_volume* v = ctx->volume;
    if (!on) {
        v->block_list_hook = v->dir_check_hook = v->read_inode_hook = v->write_inode_hook = nullptr;
        return;
    }
    v->block_list_hook = reinterpret_cast<void*>(&BlockListHook);
    // The static_cast makes the compiler check the signature before the cast to void* erases it.
    v->dir_check_hook = reinterpret_cast<void*>(static_cast<DirTestHook>(&AnswerDirTest));
    v->read_inode_hook = reinterpret_cast<void*>(static_cast<InodeReadHook>(&AnswerInodeRead));
    v->write_inode_hook = reinterpret_cast<void*>(static_cast<InodeWriteHook>(&AnswerInodeWrite));
    // No inode is in hand until the scan sets one; a leftover number would let the hooks answer
    // from an old buffer.
    ctx->currentInodeNumber = 0;
    e2fs_set_alloc_block_hook(v, check_alloc_block, nullptr);
    e2fs_set_alloc_stats_hook(v, check_block_alloc_stats, nullptr);
}

// The block found is not marked in usedBlocks here; check_block_alloc_stats does that when it is
// called with a positive delta.
e2fs_code check_alloc_block(e2fs_volume* v, uint64_t goal, uint64_t* out) {
    auto* ctx = static_cast<CheckContext*>(v->context);
    uint32_t block = 0;
    e2fs_code rc = 0;
    if (ctx && ctx->usedBlocks) {
        rc = e2fs_new_block(v, uint32_t(goal), ctx->usedBlocks, &block);
        if (rc) return rc;
        if (v->block_map) {
            (void)e2fs_mark_bit(v->block_map, block);
            v->flags |= E2FS_VOL_BMAP_DIRTY | E2FS_VOL_CHANGED;
        }
    } else {
        if (!v->block_map) rc = e2fs_read_bitmaps(v);
        if (!rc) rc = e2fs_new_block(v, uint32_t(goal), v->block_map, &block);
        if (rc) return rc;
    }
    *out = block;
    return 0;
}

// A delta of 0 counts as a release. Blocks beyond 32 bits are dropped because the cast would alias
// them: 0x100000000 would become block 0.
void check_block_alloc_stats(e2fs_volume* v, uint64_t block, int64_t delta) {
    auto* ctx = static_cast<CheckContext*>(v->context);
    if (!ctx || !ctx->usedBlocks || block > 0xFFFFFFFFull) return;
    if (delta <= 0)
        (void)e2fs_unmark_bit(ctx->usedBlocks, uint32_t(block));
    else
        (void)e2fs_mark_bit(ctx->usedBlocks, uint32_t(block));
}

int release_block_callback(e2fs_volume* v, uint32_t* block, int64_t, uint32_t, int, void* priv) {
    auto* ctx = static_cast<CheckContext*>(priv);
    const uint32_t b = *block;
    // Holes and numbers outside the volume are skipped, so a damaged pointer cannot change the
    // maps.
    if (b == 0 || b == 0xFFFFFFFFu || b < sb_first_data_block(v) || b >= sb_blocks_count(v)) return 0;
    if (ctx && ctx->usedBlocks) (void)e2fs_unmark_bit(ctx->usedBlocks, b);
    ext2fs_block_alloc_stats(v, b, -1);
    return 0;
}

void clear_inode(CheckContext* ctx, uint32_t ino, uint8_t* inode, uint32_t runFlags, const char* source) {
    // Size and block slots keep their values; only flags, link count and deletion time change.
    ExtFS2::ExtPut<uint32_t>(inode, ExtFS2::EXT_I_FLAGS, 0);
    ExtFS2::ExtPut<uint16_t>(inode, ExtFS2::EXT_I_LINKS_COUNT, 0);
    if (ctx->linkCounts) (void)e2fs_icnt_store(ctx->linkCounts, ino, 0);
    ExtFS2::ExtPut<uint32_t>(inode, I_DTIME, uint32_t(ctx->now));
    for (e2fs_bitmap* map : {ctx->dirInodes, ctx->usedInodes, ctx->regularInodes, ctx->badInodes})
        if (map) (void)e2fs_unmark_bit(map, ino);
    ctx->runFlags |= runFlags;
    // The cache must not take the cleared links for a deletion of its own:
    // the blocks stay where they are and the later steps settle the maps.
    // The entry is held across the write so that its last release sees it.
    e2fs_volume* v = ctx->volume;
    e2fs_icache_entry* e = v->icache->handler(ino);
    if (e) e->had_links = 0;
    (void)CheckWriteInode(ctx, ino, inode, source);
    if (e) (void)v->icache->release(ino);
}

int entry_name_compare(const void* a, const void* b) {
    const auto* x = static_cast<const e2fs_dir_entry*>(a);
    const auto* y = static_cast<const e2fs_dir_entry*>(b);
    // Only the low byte is the length, as the high byte can hold the file type: 0x0203 means 3
    // characters. Shorter names sort first, so "b" comes before "aa".
    const int lx = x->name_len & 0xFF, ly = y->name_len & 0xFF;
    if (lx != ly) return lx - ly;
    return std::memcmp(x->name, y->name, size_t(lx));
}

} // namespace VORN::E2fs
