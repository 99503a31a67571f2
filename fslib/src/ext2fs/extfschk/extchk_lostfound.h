// The checker's directory-changing services the later steps share: finding
// or making /lost+found, linking an unattached inode into it, link counts
// kept in step with the checker's counts, growing a directory, and new
// names for duplicate entries.
#pragma once
#include <cstdint>
#include "extchk.h"

namespace VORN::E2fs {

// The lost+found inode, or 0; with fix 0 only a look-up (nothing is made).
uint32_t find_lost_and_found(CheckContext* ctx, int fix);
// 0 when the inode was linked into lost+found as "#<inode>", 1 otherwise.
int reconnect_inode(CheckContext* ctx, uint32_t ino);
// delta +1 or -1 on the entry count, the link count and the inode; a link
// count stays within 0..65535. Inode 0 does nothing.
e2fs_code adjust_link_count(CheckContext* ctx, uint32_t ino, int delta);
// Adds `count` directory blocks (-1: no limit) to a directory, stopping at
// `guaranteed` blocks when that is not 0.
e2fs_code expand_directory(CheckContext* ctx, uint32_t dir, int count, uint32_t guaranteed);
// The next name of a duplicate: x -> x~0 -> x~1, ab~9 -> a~10. `lengthWord`
// is the name length with the file type in its high byte. False (nothing
// changed) when the new name would not fit in 255 bytes.
bool mutate_entry_name(char* name, uint16_t* lengthWord);
// Rebuilds one directory: 0, 12 (no memory), 28 (index root full) or a failure.
e2fs_code rehash_dir(CheckContext* ctx, uint32_t dir);
// Rebuilds every directory marked during the check (every one with the
// compress option), then forgets the marks.
void rebuild_directories(CheckContext* ctx);

} // namespace VORN::E2fs
