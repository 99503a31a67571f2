// What the files of step 1 share: the per-inode walk state of the block
// checks, the deferred inodes, and the helpers of the run record that the
// step installs or calls.
#pragma once
#include <cstdint>
#include "extchk.h"
#include "extchk_stores.h"
#include "fslib/e2fs_block_iterate.h"
#include "fslib/e2fs_inode_scan.h"
#include "fslib/extenum.h"

namespace VORN::E2fs {

struct DeferredInode {
    uint32_t ino;
    uint8_t inode[128];
};

// One block of a hashed directory as step 2 sees it.
struct DxBlockInfo {
    uint32_t type; // 0 unknown, 1 root, 2 leaf, 3 interior node
    uint32_t block;
    uint32_t flags; // 0x1 referenced, 0x2 referenced twice, 0x4 first in its parent, 0x8 last
    uint32_t parent;
    uint32_t minHash, maxHash;
    uint32_t nodeMinHash, nodeMaxHash;
};

// Hashed directory seen by step 1; step 2 checks its index.
struct DxDirInfo {
    uint32_t ino;
    uint32_t numBlocks; // 0: no longer indexed
    uint32_t hashVersion;
    int16_t depth;
    DxBlockInfo* blocks;
};

// Walk state flags.
inline constexpr uint32_t WALK_DIR = 0x1;
inline constexpr uint32_t WALK_REG = 0x2;
inline constexpr uint32_t WALK_CLEAR = 0x4;
inline constexpr uint32_t WALK_SUPPRESS = 0x8;
inline constexpr uint32_t WALK_FRAGMENTED = 0x10;
inline constexpr uint32_t WALK_COMPRESSED = 0x20;
inline constexpr uint32_t WALK_BADBLOCK_CHECK = 0x40;

struct BlockWalkState {
    uint32_t ino;
    uint32_t flags;
    uint64_t numBlocks;
    int64_t lastBlock;
    int64_t lastDirBlock;
    int numIllegal;
    uint32_t previous;
    uint32_t maxBlocks;
    ProblemContext* pctx;
    uint8_t* inode;
    CheckContext* ctx;
    e2fs_bitmap* metadata; // the bad-block inode's walk: the used-blocks map before it
};

// Inode fields step 1 reads beyond the common ones.
inline constexpr uint32_t I_DTIME = 0x14;
inline constexpr uint32_t I_FADDR = 0x70;
inline constexpr uint32_t I_OSD2 = 0x74; // Linux: high block count (u16), high attribute block (u16)
inline constexpr uint32_t I_FILE_ACL_HIGH = 0x76;
inline constexpr uint32_t I_SLOT12 = ExtFS2::EXT_I_BLOCK + 48;
inline constexpr uint32_t EA_MAGIC_V2 = 0xEA020000;
inline constexpr uint32_t EA_MAGIC_V1 = 0xEA010000;
inline constexpr uint32_t COMPR_FL = 0x200;
inline constexpr uint32_t IMAGIC_FL = 0x2000;
inline constexpr uint32_t EOFBLOCKS_FL = 0x400000;
inline constexpr uint32_t IMMUTABLE_FL = 0x10;
inline constexpr uint32_t APPEND_FL = 0x20;
inline constexpr uint32_t COMPAT_IMAGIC = 0x2;
inline constexpr uint32_t COMPAT_EXT_ATTR = 0x8;
inline constexpr uint32_t INCOMPAT_COMPRESSION = 0x1;
inline constexpr uint32_t STOP_FLAGS = CHK_RUN_STOP;
inline constexpr uint32_t EXT_RESIZE_INO = 7;
inline constexpr uint32_t EXT_JOURNAL_INO = 8;

inline uint32_t InodeMode(const uint8_t* inode) { return ExtFS2::ExtGet<uint16_t>(inode, ExtFS2::EXT_I_MODE); }
inline uint32_t InodeType(const uint8_t* inode) { return InodeMode(inode) & 0xF000; }
inline uint32_t InodeFlags(const uint8_t* inode) { return ExtFS2::ExtGet<uint32_t>(inode, ExtFS2::EXT_I_FLAGS); }
inline bool ExtentsVolume(const e2fs_volume* v) { return sb_incompat(v) & ExtFS2::EXT_INCOMPAT_EXTENTS; }
inline bool ExtentMapped(const e2fs_volume* v, const uint8_t* inode) {
    return ExtentsVolume(v) && (InodeFlags(inode) & ExtFS2::EXT_EXTENTS_FL);
}

// Step 1's own operations.
void check_blocks(CheckContext* ctx, ProblemContext* pctx, uint8_t* blockBuf);
void claim_block(CheckContext* ctx, uint32_t block);
int step1_block_callback(e2fs_volume* v, uint32_t* block, int64_t count, uint32_t refBlock, int refOffset, void* priv);
int step1_badblock_callback(e2fs_volume* v, uint32_t* block, int64_t count, uint32_t refBlock, int refOffset,
                            void* priv);
int is_valid_symlink(e2fs_volume* v, uint32_t ino, const uint8_t* inode, uint8_t* buffer);
void run_deferred_inodes(CheckContext* ctx, uint8_t* blockBuf);
void fix_attr_refcounts(CheckContext* ctx, RefCountList* list, uint8_t* blockBuf, int sign);
void relocate_group_table(CheckContext* ctx, uint32_t first, uint32_t group, const char* name, uint32_t count,
                          uint32_t* field);
// Marks an inode for step 2 to look at again; false (and the run aborted) without memory.
bool mark_inode_bad(CheckContext* ctx, uint32_t ino);
// Walks an inode's block map with the inode held in the cache; the cache's
// copy becomes ours before the walk and ours takes the walk's changes after.
e2fs_code walk_inode_blocks(CheckContext* ctx, uint32_t ino, uint8_t* inode, uint32_t flags, uint8_t* blockBuf,
                            e2fs_iterate_fn fn, void* priv);

// Helpers of the run record used by step 1.
void clear_inode(CheckContext* ctx, uint32_t ino, uint8_t* inode, uint32_t runFlags, const char* source);
void use_scan_shortcuts(CheckContext* ctx, bool on);
struct ScanData {
    CheckContext* ctx;
    uint8_t* blockBuf;
};
e2fs_code group_end_callback(e2fs_volume* v, e2fs_inode_scan* scan, uint32_t group, void* priv);
void add_dx_dir(CheckContext* ctx, uint32_t ino, uint32_t numBlocks);
void free_dx_dirs(CheckContext* ctx);
// Steps 1B-1D over the multiply-claimed blocks.
void pass1b(CheckContext* ctx, uint8_t* blockBuf);

} // namespace VORN::E2fs
