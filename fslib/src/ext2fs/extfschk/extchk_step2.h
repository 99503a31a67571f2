// What the files of step 2 share: the walk state handed to the check of
// each directory block, and the routines the driver and the block check
// call on each other.
#pragma once
#include <cstdint>
#include "extchk_step1.h"
#include "fslib/e2fs_dir_blocks.h"

namespace VORN::E2fs {

struct DirCheckState {
    uint8_t* buf; // two blocks: the directory block, then scratch
    ProblemContext pctx;
    uint32_t count;
    uint32_t max;
    CheckContext* ctx;
};

// 0 to go on, 2 to stop the step.
int check_directory_block(e2fs_volume* v, e2fs_dir_block* db, void* priv);
// 1 when the inode was deallocated (the entry must go), 0 otherwise; ext
// error 136 when the inode could not be read (the run is aborted).
e2fs_code process_bad_inode(CheckContext* ctx, uint32_t dir, uint32_t ino, uint8_t* buf);
void clear_htree(CheckContext* ctx, uint32_t ino);
DxDirInfo* find_dx_dir(CheckContext* ctx, uint32_t ino);

inline constexpr e2fs_code E2FS_INODE_READ_FAILED = ExtError(136);

} // namespace VORN::E2fs
