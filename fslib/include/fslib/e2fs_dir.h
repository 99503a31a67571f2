// Linear directories of the ext library: the record-length coding of the
// entries (64 KiB and larger blocks included), whole-block reads and writes,
// the walk over every entry of a directory with a visitor, growing a
// directory by one block, name lookup, link and unlink, path resolution with
// symbolic links, path names of inodes and directory creation. Hashed
// indexes are not kept: adding a name clears a directory's index flag.
#pragma once
#include <cstdint>
#include "fslib/e2fs_block_iterate.h"

namespace VORN::E2fs {

inline constexpr e2fs_code E2FS_DIR_CORRUPTED = ExtError(35);
inline constexpr e2fs_code E2FS_DIR_NO_SPACE = ExtError(38);
inline constexpr e2fs_code E2FS_DIR_NOT_EXPANDED = ExtError(43);
inline constexpr e2fs_code E2FS_SYMLINK_LOOP = ExtError(64);
inline constexpr e2fs_code E2FS_NOT_DIRECTORY = ExtError(74);
inline constexpr e2fs_code E2FS_NAME_NOT_FOUND = ExtError(76);
inline constexpr e2fs_code E2FS_NAME_EXISTS = ExtError(79);
inline constexpr e2fs_code E2FS_BAD_EA_BLOCK_NUM = ExtError(90);

// Walk flags and visitor results.
inline constexpr uint32_t E2FS_WALK_EMPTY = 0x1;
inline constexpr uint32_t E2FS_WALK_REMOVED = 0x2;
inline constexpr int E2FS_WALK_CHANGED = 0x1;
inline constexpr int E2FS_WALK_ABORT = 0x2;
// Entry kinds handed to the visitor.
inline constexpr int E2FS_ENTRY_DOT = 1;
inline constexpr int E2FS_ENTRY_DOTDOT = 2;
inline constexpr int E2FS_ENTRY_OTHER = 3;
inline constexpr int E2FS_ENTRY_REMOVED = 4;

inline constexpr uint16_t E2FS_INDEX_FL = 0x1000;

// The on-disk entry head; the name follows.
struct e2fs_dir_entry {
    uint32_t inode;
    uint16_t rec_len;
    uint8_t name_len;
    uint8_t file_type;
    char name[];
};

// Space an entry with a name of n bytes needs: 8 + n rounded up to 4.
constexpr uint32_t e2fs_dir_rec_len(uint32_t nameLength) { return (nameLength + 11) & ~3u; }

e2fs_code e2fs_get_rec_len(const e2fs_volume* v, const e2fs_dir_entry* entry, uint32_t* out);
// POSIX 22 for a length not a multiple of 4, a block above 256 KiB or a
// length beyond the block.
e2fs_code e2fs_set_rec_len(const e2fs_volume* v, uint32_t length, e2fs_dir_entry* entry);
// The coding with an explicit block size (for blocks built before a handle).
e2fs_code e2fs_rec_len_decode(uint32_t blockSize, uint16_t field, uint32_t* out);
e2fs_code e2fs_rec_len_encode(uint32_t blockSize, uint32_t length, uint16_t* out);

e2fs_code e2fs_read_dir_block(e2fs_volume* v, uint32_t block, void* buffer);
e2fs_code e2fs_read_dir_block2(e2fs_volume* v, uint32_t block, void* buffer, int flags);
e2fs_code e2fs_write_dir_block(e2fs_volume* v, uint32_t block, const void* buffer);
e2fs_code e2fs_write_dir_block2(e2fs_volume* v, uint32_t block, const void* buffer, int flags);

using e2fs_walk_fn = int (*)(uint32_t dir, int kind, e2fs_dir_entry* entry, uint32_t offset, uint32_t blockSize,
                             uint8_t* block, void* priv);
using e2fs_walk_simple_fn = int (*)(e2fs_dir_entry* entry, uint32_t offset, uint32_t blockSize, uint8_t* block,
                                    void* priv);

e2fs_code e2fs_walk_dir(e2fs_volume* v, e2fs_inode_ref* dir, uint32_t flags, uint8_t* buffer, e2fs_walk_fn fn,
                        void* priv);
// One directory block (at logical position `position` of directory dir)
// through the walk's visitor; *stop is set when the visitor or an error ended it.
e2fs_code e2fs_walk_dir_block(e2fs_volume* v, uint32_t dir, uint32_t block, int32_t position, uint32_t flags,
                              uint8_t* buffer, e2fs_walk_fn fn, void* priv, bool* stop);
e2fs_code e2fs_walk_dir_simple(e2fs_volume* v, e2fs_inode_ref* dir, uint32_t flags, uint8_t* buffer,
                               e2fs_walk_simple_fn fn, void* priv);
e2fs_code e2fs_expand_dir(e2fs_volume* v, e2fs_inode_ref* dir);

// Names.
e2fs_code e2fs_lookup(e2fs_volume* v, e2fs_inode_ref* dir, const char* name, uint32_t nameLength, uint8_t* buffer,
                      uint32_t* out);
e2fs_code e2fs_link(e2fs_volume* v, e2fs_inode_ref* dir, const char* name, uint32_t nameLength, uint32_t ino,
                    uint32_t fileType);
e2fs_code e2fs_unlink(e2fs_volume* v, e2fs_inode_ref* dir, const char* name, uint32_t nameLength, uint32_t ino);

// Paths.
e2fs_code e2fs_resolve_path(e2fs_volume* v, uint32_t root, uint32_t cwd, const char* path, uint32_t* out);
e2fs_code e2fs_resolve_path_follow(e2fs_volume* v, uint32_t root, uint32_t cwd, const char* path, uint32_t* out);
e2fs_code e2fs_follow_symlink(e2fs_volume* v, uint32_t root, uint32_t cwd, uint32_t ino, uint32_t* out);
// A text the caller frees with e2fs_free_mem.
e2fs_code e2fs_inode_path(e2fs_volume* v, e2fs_inode_ref* dir, uint32_t ino, char** out);

// Directory creation. The buffer (one block) belongs to the caller.
e2fs_code e2fs_new_dir_block(e2fs_volume* v, uint32_t dirIno, uint32_t parentIno, uint8_t** out);
e2fs_code e2fs_mkdir(e2fs_volume* v, e2fs_inode_ref* parent, uint32_t ino, const char* name, uint32_t nameLength);

} // namespace VORN::E2fs
