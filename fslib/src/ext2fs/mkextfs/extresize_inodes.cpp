// Phases 3 and 4 of the resizer: every inode's block references follow the
// moved blocks, inodes of removed groups get new numbers, and every
// directory entry naming a renumbered inode is rewritten.
#include <cstring>
#include "extresize_steps.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_dir_blocks.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_inode_scan.h"
#include "fslib/e2fs_reloc_map.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// ResizeInodeRefs lets this inode through even when its link count is 0, so its block references
// are followed like those of a used inode.
constexpr uint32_t kResizeIno = 7;

// Carries one inode's state through the iterator's void pointer. The callback's return value holds
// only flags, so a real error code travels back in error and is read after the walk.
struct BlockWalk {
    ResizeContext* ctx;
    e2fs_dir_block_list* dirs;
    uint32_t ino;
    bool directory;
    e2fs_code error;
};

struct EntryWalk {
    ResizeContext* ctx;
    uint64_t blocks;
    uint64_t total;
    uint64_t reported;
    e2fs_code error;
};

// The top four bits of the mode hold the type: 0x41ED & 0xF000 gives 0x4000, a directory, while
// 0x81A4 gives 0x8000, a plain file.
bool IsDirectory(const uint8_t* inode) { return (ExtGet<uint16_t>(inode, EXT_I_MODE) & 0xF000) == 0x4000; }

// Rewrites one reference in place when the block was moved; the changed flag tells the iterator to
// store it. A lookup result of 0 means the block stayed where it was.
int ResizeProcessBlock(e2fs_volume*, uint32_t* block, int64_t count, uint32_t, int, void* priv) {
    BlockWalk* w = static_cast<BlockWalk*>(priv);
    int ret = 0;
    if (w->ctx->block_map) {
        if (const uint32_t moved = RelocMapLookup(w->ctx->block_map, *block)) {
            *block = moved;
            ret |= E2FS_ITER_CHANGED;
        }
    }
    // Negative counts stand for mapping blocks such as indirect ones, which hold no entries. The
    // block is listed after the remapping above, so the entry pass reads the directory at its new
    // place.
    if (w->directory && count >= 0) {
        w->error = e2fs_add_dir_block(w->dirs, w->ino, *block, int32_t(count));
        if (w->error) ret |= E2FS_ITER_ABORT;
    }
    return ret;
}

e2fs_code ResizeScanProgress(e2fs_volume* v, e2fs_inode_scan*, uint32_t group, void* priv) {
    ResizeContext* ctx = static_cast<ResizeContext*>(priv);
    (void)v->channel->manager->flush(v->channel);
    // Groups count from 0, so the call for group 3 of 16 reports 4 of 16. A nonzero answer goes
    // back to the scan as its error.
    return ResizeReport(ctx, kResizePhaseScanInodes, uint64_t(group) + 1, ctx->old_fs->group_count);
}

int ResizeFixDirEntry(uint32_t dir, int, e2fs_dir_entry* entry, uint32_t offset, uint32_t, uint8_t*, void* priv) {
    EntryWalk* w = static_cast<EntryWalk*>(priv);
    ResizeContext* ctx = w->ctx;
    e2fs_volume* fs = ctx->old_fs;
    // Offset 0 is the first entry of a block, so progress moves once per block and not once per
    // entry.
    if (offset == 0) {
        (void)fs->channel->manager->flush(fs->channel);
        ++w->blocks;
        w->reported = w->blocks;
        if ((w->error = ResizeReport(ctx, kResizePhaseFixEntries, w->blocks, w->total))) return E2FS_WALK_ABORT;
    }
    if (!entry->inode) return 0;
    const uint32_t moved = RelocMapLookup(ctx->inode_map, entry->inode);
    if (!moved) return 0;
    entry->inode = moved;
    // The directory may have been renumbered itself. Its live copy is then under the new number,
    // and the new times have to go there, not into the old inode.
    const uint32_t owner = RelocMapLookup(ctx->inode_map, dir);
    const uint32_t dirIno = owner ? owner : dir;
    e2fs_icache_entry* e = fs->icache->handler(dirIno);
    if (!e) {
        w->error = E2FS_NAME_NOT_FOUND;
        // The entry has been changed by now, so the changed flag goes along with the abort.
        return E2FS_WALK_CHANGED | E2FS_WALK_ABORT;
    }
    const uint32_t now = uint32_t(e2fs_now(fs->fixed_time));
    ExtPut<uint32_t>(e->inode, EXT_I_CTIME, now);
    ExtPut<uint32_t>(e->inode, EXT_I_MTIME, now);
    w->error = ResizeWriteInode(fs, dirIno);
    (void)fs->icache->release(dirIno);
    return w->error ? E2FS_WALK_CHANGED | E2FS_WALK_ABORT : E2FS_WALK_CHANGED;
}

// One inode of the scan: its references, then its new number when its group goes.
e2fs_code ProcessInode(ResizeContext* ctx, e2fs_dir_block_list* dirs, uint32_t ino, uint32_t firstToMove,
                       uint8_t* blockBuffer) {
    e2fs_volume* fs = ctx->old_fs;
    e2fs_volume* nfs = ctx->new_fs;
    e2fs_icache_entry* e = fs->icache->handler(ino);
    if (!e) return E2FS_NAME_NOT_FOUND;
    uint8_t* inode = e->inode;
    const bool directory = IsDirectory(inode);
    e2fs_code rc = 0;
    // The attribute block is not part of the file's block map, so the iteration below would not
    // meet it; it is remapped here.
    const uint32_t acl = ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO);
    if (acl && ctx->block_map) {
        if (const uint32_t moved = RelocMapLookup(ctx->block_map, acl)) {
            ExtPut<uint32_t>(inode, EXT_I_FILE_ACL_LO, moved);
            rc = ResizeWriteInode(fs, ino);
        }
    }
    // Directories are walked even when no block moved, because the walk also collects their blocks
    // for the entry pass.
    if (!rc && ((e2fs_inode_uses_blocks(inode) && ctx->block_map && ctx->block_map->count) || directory)) {
        BlockWalk w{ctx, dirs, ino, directory, 0};
        e2fs_inode_ref ref{fs, e, ino};
        rc = e2fs_block_iterate(fs, &ref, 0, blockBuffer, ResizeProcessBlock, &w);
        if (!rc) rc = w.error;
        if (!rc && e->dirty) rc = ResizeWriteInode(fs, ino);
    }
    // This comes after the references were rewritten, so the copy under the new number already
    // carries the new block numbers.
    if (!rc && ino >= firstToMove) {
        uint32_t to = 0;
        rc = e2fs_new_inode(nfs, 0, ExtGet<uint16_t>(inode, EXT_I_MODE), nullptr, &to);
        if (!rc) {
            // The number is taken in the new layout at once; otherwise the next e2fs_new_inode
            // could hand out the same one again.
            ext2fs_inode_alloc_stats2(nfs, to, +1, directory);
            e2fs_icache_entry* copy = fs->icache->create(to);
            if (!copy) {
                rc = E2FS_NAME_NOT_FOUND;
            } else {
                std::memcpy(copy->inode, inode, fs->icache->inode_size);
                ExtPut<uint32_t>(copy->inode, EXT_I_CTIME, uint32_t(e2fs_now(fs->fixed_time)));
                copy->had_links = 1;
                rc = ResizeWriteInode(fs, to);
                const e2fs_code released = fs->icache->release(to);
                if (!rc) rc = released;
            }
        }
        // The map is created with the first renumbered inode. While it stays null, no entry needs
        // a change and ResizeInodeRefs skips the entry pass.
        if (!rc && !ctx->inode_map) rc = RelocMapCreate(&ctx->inode_map, 50);
        if (!rc) rc = RelocMapAdd(ctx->inode_map, ino, to);
    }
    // The entry is released on failure too, and an earlier error wins over the one from the
    // release.
    const e2fs_code released = fs->icache->release(ino);
    return rc ? rc : released;
}

} // namespace

e2fs_code ResizeWriteInode(e2fs_volume* v, uint32_t ino) {
    // Callers edit the cached bytes directly, so the entry is marked dirty before the flush to
    // have those edits written.
    if (e2fs_icache_entry* e = v->icache->find(ino)) e->dirty = 1;
    return v->icache->flush(ino);
}

e2fs_code ResizeInodeRefs(ResizeContext* ctx) {
    e2fs_volume* fs = ctx->old_fs;
    e2fs_volume* nfs = ctx->new_fs;
    const bool shrinks = nfs->group_count < fs->group_count;
    // A volume that keeps or gains groups and has no moved blocks needs neither pass.
    if (!shrinks && !(ctx->block_map && ctx->block_map->count)) return 0;
    // Moved blocks may lie past the old end while the old handle walks them.
    const uint32_t oldCount = sb_blocks_count(fs);
    if (sb_blocks_count(nfs) > oldCount) sb_put<uint32_t>(fs, EXT_SB_BLOCKS_COUNT_LO, sb_blocks_count(nfs));
    e2fs_inode_scan* scan = nullptr;
    e2fs_dir_block_list* dirs = nullptr;
    uint8_t* inode = nullptr;
    uint8_t* blockBuffer = nullptr;
    e2fs_code rc = e2fs_open_inode_scan(fs, 0, &scan);
    if (!rc) rc = e2fs_init_dir_block_list(fs, &dirs);
    if (!rc && (e2fs_alloc(sb_inode_size(fs), &inode) || e2fs_alloc(uint64_t(fs->block_size) * 3, &blockBuffer)))
        rc = E2FS_NO_MEMORY;
    if (!rc) {
        e2fs_set_scan_group_callback(scan, ResizeScanProgress, ctx);
        rc = ResizeReport(ctx, kResizePhaseScanInodes, 0, fs->group_count);
    }
    // Inode numbers start at 1, hence the added 1: with 4 kept groups of 2048 inodes, 1 to 8192
    // stay and 8193 is the first to move.
    const uint32_t firstToMove = nfs->group_count * sb_inodes_per_group(fs) + 1;
    while (!rc) {
        uint32_t ino = 0;
        rc = e2fs_next_inode_full(scan, &ino, inode, sb_inode_size(fs));
        if (rc || !ino) break;
        if (ino != kResizeIno && ExtGet<uint16_t>(inode, EXT_I_LINKS_COUNT) == 0) continue;
        rc = ProcessInode(ctx, dirs, ino, firstToMove, blockBuffer);
    }
    if (scan) e2fs_close_inode_scan(scan);
    // The old handle gets its own block count back whether or not the scan succeeded.
    sb_put<uint32_t>(fs, EXT_SB_BLOCKS_COUNT_LO, oldCount);
    e2fs_free_mem(&inode);
    e2fs_free_mem(&blockBuffer);

    if (!rc && ctx->inode_map) {
        EntryWalk w{ctx, 0, e2fs_dir_block_count(dirs), 0, 0};
        rc = ResizeReport(ctx, kResizePhaseFixEntries, 0, w.total);
        // Entries now change to numbers only the new layout has.
        ctx->past_return = true;
        if (!rc) rc = e2fs_iterate_dir_block_list_entries(dirs, 0, nullptr, ResizeFixDirEntry, &w);
        if (!rc) rc = w.error;
        // Brings the progress to its end when the walk met fewer blocks than were listed.
        if (!rc && w.reported < w.total) rc = ResizeReport(ctx, kResizePhaseFixEntries, w.total, w.total);
        RelocMapFree(ctx->inode_map);
        ctx->inode_map = nullptr;
    }
    if (dirs) e2fs_free_dir_block_list(dirs);
    return rc;
}

} // namespace VORN::E2fs
