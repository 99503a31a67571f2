// The steps of the offline ext resizer, shared by its files: the new
// geometry, the choice of blocks to move and their new places, the inode
// renumbering, the inode-table moves and the final bookkeeping.
#pragma once
#include <cstdint>
#include "fslib/e2fs_resize.h"

namespace VORN::E2fs {

// Reports to the caller's hook; its nonzero answer stops the resize.
e2fs_code ResizeReport(ResizeContext* ctx, int phase, uint64_t current, uint64_t maximum);

// Geometry of new for target blocks (the last group dropped when too small).
e2fs_code adjust_fs_info(e2fs_volume* fs, e2fs_volume* old, e2fs_bitmap* reserved, uint32_t target);
// Block-uninitialised groups get true bits: their metadata set, the rest clear.
void ResizeSyncUninitBitmaps(e2fs_volume* v);
// Every group's superblock copy, descriptors, bitmaps and inode table.
void ResizeMarkTableBlocks(e2fs_volume* v, e2fs_bitmap* bitmap);
void ResizeMarkGroupBlock(ResizeContext* ctx, e2fs_bitmap* meta, uint32_t group, uint32_t block);
// Marks what has to move (past the new end, under new metadata) and places
// the tables of groups that lost theirs.
e2fs_code ResizeBlocksToMove(ResizeContext* ctx);

// The next block a moved block or a new metadata block may take, or 0.
uint32_t ResizeNextFreeBlock(ResizeContext* ctx);
e2fs_code ResizeAllocHook(e2fs_volume* v, uint64_t goal, uint64_t* out);
// Phase 2: new places for the marked blocks and the copy of their data.
e2fs_code ResizeMoveBlocks(ResizeContext* ctx);

// Phases 3 and 4: block references rewritten, inodes of removed groups
// renumbered and every directory entry naming one updated.
e2fs_code ResizeInodeRefs(ResizeContext* ctx);

// Phase 5: inode tables of kept groups moved to their new places.
e2fs_code ResizeMoveTables(ResizeContext* ctx);
// Free counts of every group and the superblock from the bitmaps.
void ResizeRecount(e2fs_volume* v);
e2fs_code ResizeFixResizeInode(e2fs_volume* v);
void ResizeBackupJournal(e2fs_volume* v);

// Writes the inode's cached bytes now (another holder may keep the entry).
e2fs_code ResizeWriteInode(e2fs_volume* v, uint32_t ino);

} // namespace VORN::E2fs
