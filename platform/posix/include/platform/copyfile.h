// copyfile/fcopyfile/removefile for Linux, written from the flags the
// programs pass. Data (clone first when asked), mode/owner/times, extended
// attributes and the ACL attributes; recursive copies and removals work
// relative to open directories and never follow a symbolic link they meet
// inside the tree. Both return 0, or -1 with errno set.
#pragma once
#include <cstdint>

typedef struct _copyfile_state* copyfile_state_t;
typedef uint32_t copyfile_flags_t;
typedef struct _removefile_state* removefile_state_t;
typedef uint32_t removefile_flags_t;

enum : copyfile_flags_t {
    COPYFILE_ACL = 1u << 0,
    COPYFILE_STAT = 1u << 1,
    COPYFILE_XATTR = 1u << 2,
    COPYFILE_DATA = 1u << 3,
    COPYFILE_SECURITY = COPYFILE_STAT | COPYFILE_ACL,
    COPYFILE_METADATA = COPYFILE_SECURITY | COPYFILE_XATTR,
    COPYFILE_ALL = COPYFILE_METADATA | COPYFILE_DATA,
    COPYFILE_RECURSIVE = 1u << 15,
    COPYFILE_NOFOLLOW_SRC = 1u << 18,
    COPYFILE_NOFOLLOW_DST = 1u << 19,
    COPYFILE_NOFOLLOW = COPYFILE_NOFOLLOW_SRC | COPYFILE_NOFOLLOW_DST,
    COPYFILE_CLONE = 1u << 24,
};

enum : removefile_flags_t {
    REMOVEFILE_RECURSIVE = 1u << 0,
};

// Copies from onto to (created, or truncated when it is a file). With
// COPYFILE_RECURSIVE a directory is copied with everything below it into to
// (made when missing). State objects are not supported: pass null.
int copyfile(const char* from, const char* to, copyfile_state_t state, copyfile_flags_t flags);
// Between two open files: the data from offset 0 (holes kept) and the
// metadata the flags name.
int fcopyfile(int from, int to, copyfile_state_t state, copyfile_flags_t flags);
// Removes path; with REMOVEFILE_RECURSIVE a directory and everything below
// it. A symbolic link is removed, never followed; a file system mounted
// below is not entered (its mount point stays and the call fails with EBUSY).
int removefile(const char* path, removefile_state_t state, removefile_flags_t flags);

namespace platform::posix {

// Removes everything inside the open directory dirfd (not the directory
// itself), relative to the descriptor, under the rules of removefile.
// 0, or -1 with errno set to the first failure.
int removeContentsAt(int dirfd);

} // namespace platform::posix
