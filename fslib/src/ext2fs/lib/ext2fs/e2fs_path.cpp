// Path texts and inodes: resolution with symbolic links, and the path name
// of an inode built upwards through ".." entries.
#include <cstring>
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_inode_cache.h"

namespace VORN::E2fs {

using namespace ExtFS2;

namespace {

// Translates between path texts and inode numbers in both directions. Downwards, Resolve looks up
// one component at a time and passes it to Follow, which calls Resolve again on the text of a
// symbolic link, so the two recurse into each other. Upwards, PathStep finds an inode's name in
// its directory, then repeats the search in the parent that ".." names. One block buffer,
// allocated by the public entry point, serves the whole recursion, so nothing may be kept in it
// across a nested call. The constant here bounds nesting, not the total number of links: links
// side by side in a path share one depth.
constexpr int kMaxLinkDepth = 5;
// Bounds the climb when ".." entries form a loop or a very deep chain.
constexpr int kPathBudget = 32;

e2fs_code LookupIn(e2fs_volume* v, uint32_t dir, const char* name, uint32_t length, uint8_t* buf, uint32_t* out) {
    // The directory's cache entry is held only for this lookup and released before the result is
    // returned.
    e2fs_inode_ref ref{v, v->icache->handler(dir), dir};
    if (!ref.entry) return E2FS_NO_MEMORY;
    const e2fs_code rc = e2fs_lookup(v, &ref, name, length, buf, out);
    (void)v->icache->release(dir);
    return rc;
}

e2fs_code Resolve(e2fs_volume* v, uint32_t root, uint32_t cwd, const char* path, uint64_t length, bool follow,
                  int depth, uint8_t* buf, uint32_t* out);

// Gives back ino itself when it is no symbolic link; otherwise resolves the link's text. Here dir
// is the directory holding the link, the starting point for a relative target.
e2fs_code Follow(e2fs_volume* v, uint32_t root, uint32_t dir, uint32_t ino, int depth, uint8_t* buf, uint32_t* out) {
    e2fs_icache_entry* e = v->icache->handler(ino);
    if (!e) return E2FS_NAME_NOT_FOUND;
    const uint8_t* inode = e->inode;
    if ((ExtGet<uint16_t>(inode, EXT_I_MODE) & 0xF000) != 0xA000) {
        (void)v->icache->release(ino);
        *out = ino;
        return 0;
    }
    // Depth starts at 0, so links at depths 0 to 5 are read and one nested deeper ends in
    // E2FS_SYMLINK_LOOP. This also stops a link that points to itself.
    if (depth > kMaxLinkDepth) {
        (void)v->icache->release(ino);
        return E2FS_SYMLINK_LOOP;
    }
    const uint64_t size = uint64_t(ExtGet<uint32_t>(inode, EXT_I_SIZE_HIGH)) << 32 | ExtGet<uint32_t>(inode, EXT_I_SIZE_LO);
    // The inode's block count includes an attribute block, 8 sectors of 512 for 4096-byte blocks.
    // If nothing beyond that share is counted, the link has no data block and its text lies in the
    // inode.
    const uint32_t share = ExtGet<uint32_t>(inode, EXT_I_FILE_ACL_LO) ? v->block_size / 512 : 0;
    const bool fast = ExtGet<uint32_t>(inode, EXT_I_BLOCKS_LO) == share;
    e2fs_code rc = 0;
    char* text = nullptr;
    // A size past the area the text lives in is refused rather than read beyond it.
    if (size > (fast ? EXT_I_BLOCK_SIZE : v->block_size)) rc = E2FS_INVALID_ARGUMENT;
    if (!rc && e2fs_alloc(size + 1, &text)) rc = E2FS_NO_MEMORY;
    if (!rc && fast) {
        std::memcpy(text, inode + EXT_I_BLOCK, size);
    } else if (!rc) {
        uint64_t block = ExtGet<uint32_t>(inode, EXT_I_BLOCK);
        if (ExtGet<uint32_t>(inode, EXT_I_FLAGS) & EXT_EXTENTS_FL) {
            // Extent-mapped links keep a tree header in the block array, not a block number.
            rc = e2fs_bmap(v, ino, e->inode, nullptr, 0, 0, nullptr, &block);
        }
        if (!rc) rc = io_read(v->channel, block, 1, buf);
        // The text gets its own heap copy because the nested Resolve below reuses buf for its
        // lookups.
        if (!rc) std::memcpy(text, buf, size);
    }
    (void)v->icache->release(ino);
    if (!rc) {
        // The stored text has no terminator; the extra byte allocated above takes it.
        text[size] = 0;
        rc = Resolve(v, root, dir, text, size, true, depth + 1, buf, out);
    }
    e2fs_free_mem(&text);
    return rc;
}

e2fs_code Resolve(e2fs_volume* v, uint32_t root, uint32_t cwd, const char* path, uint64_t length, bool follow,
                  int depth, uint8_t* buf, uint32_t* out) {
    uint32_t dir = cwd;
    uint64_t at = 0;
    // An absolute path, including an absolute link target met midway, restarts at root rather than
    // at the current directory.
    if (length && path[0] == '/') {
        dir = root;
        at = 1;
    }
    while (at < length) {
        const char* slash = static_cast<const char*>(std::memchr(path + at, '/', length - at));
        const uint64_t end = slash ? uint64_t(slash - path) : length;
        uint32_t ino = 0;
        // The lookup takes a 32-bit length, and a longer component would be cut by the cast and
        // could match a wrong name.
        if (end - at > 0xFFFFFFFFu) return E2FS_NAME_NOT_FOUND;
        if (const e2fs_code rc = LookupIn(v, dir, path + at, uint32_t(end - at), buf, &ino)) return rc;
        if (!slash) {
            // Only a last component with no slash after it can stay unfollowed. For "a/b" the link
            // a is followed either way; for "a/b/" so is b.
            if (!follow) {
                *out = ino;
                return 0;
            }
            return Follow(v, root, dir, ino, depth, buf, out);
        }
        uint32_t next = 0;
        // The result goes to a separate variable because dir is still needed as the base for a
        // relative link.
        if (const e2fs_code rc = Follow(v, root, dir, ino, depth, buf, &next)) return rc;
        dir = next;
        at = end + 1;
    }
    *out = dir;
    return 0;
}

e2fs_code ResolveTop(e2fs_volume* v, uint32_t root, uint32_t cwd, const char* path, bool follow, uint32_t* out) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    uint8_t* buf = nullptr;
    if (e2fs_alloc(v->block_size, &buf)) return E2FS_NO_MEMORY;
    const e2fs_code rc = Resolve(v, root, cwd, path, std::strlen(path), follow, 0, buf, out);
    e2fs_free_mem(&buf);
    return rc;
}

// A heap copy of the texts a, b and c joined.
e2fs_code Join(const char* a, const char* b, const char* c, char** out) {
    const size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c);
    char* text = nullptr;
    if (e2fs_alloc(la + lb + lc + 1, &text)) return E2FS_NO_MEMORY;
    std::memcpy(text, a, la);
    std::memcpy(text + la, b, lb);
    std::memcpy(text + la + lb, c, lc + 1);
    *out = text;
    return 0;
}

// Carries one directory walk's target and findings. The name is a heap copy that PathStep frees;
// err holds a failure inside the callback, which could otherwise only stop the walk.
struct PathSearch {
    uint32_t sought;
    uint32_t parent;
    char* name;
    e2fs_code err;
};

int PathProc(e2fs_dir_entry* e, uint32_t, uint32_t, uint8_t*, void* priv) {
    PathSearch* p = static_cast<PathSearch*>(priv);
    // The parent is noted and the walk goes on. As ".." comes at the start of a directory, it is
    // normally seen before a match ends the walk.
    if (e->name_len == 2 && e->name[0] == '.' && e->name[1] == '.') {
        p->parent = e->inode;
        return 0;
    }
    if (e->inode != p->sought) return 0;
    if (e2fs_alloc(uint64_t(e->name_len) + 1, &p->name)) {
        p->err = E2FS_NO_MEMORY;
        return E2FS_WALK_ABORT;
    }
    std::memcpy(p->name, e->name, e->name_len);
    p->name[e->name_len] = 0;
    return E2FS_WALK_ABORT;
}

// Builds the path of sought inside dir, or of dir itself when sought is 0. For file f (20) in
// directory a (12) under root (2), it finds "f" and parent 2, then "a" in root, then stops with
// "/" as root is its own parent. Joining on the way back gives "/a" and then "/a/f".
e2fs_code PathStep(e2fs_volume* v, e2fs_inode_ref* dir, uint32_t sought, int budget, uint8_t* buf, char** out) {
    if (sought == dir->ino) return Join(dir->ino == 2 ? "/" : ".", "", "", out);
    // With the budget spent the path starts with "..." instead of failing, so the caller still
    // gets the lower part.
    if (budget < 0 || !dir->entry) return Join("...", "", "", out);
    PathSearch p{sought, 0, nullptr, 0};
    e2fs_code rc = e2fs_walk_dir_simple(v, dir, 0, buf, PathProc, &p);
    if (!rc) rc = p.err;
    char* dirText = nullptr;
    if (!rc && !p.parent) rc = Join("...", "", "", &dirText);
    if (!rc && p.parent) {
        e2fs_inode_ref up{v, v->icache->handler(p.parent), p.parent};
        if (!up.entry) {
            rc = E2FS_NO_MEMORY;
        } else {
            rc = PathStep(v, &up, dir->ino, budget - 1, buf, &dirText);
            (void)v->icache->release(p.parent);
        }
    }
    if (!rc) {
        if (!sought) {
            *out = dirText;
            dirText = nullptr;
        } else {
            rc = Join(std::strlen(dirText) == 1 ? "" : dirText, "/", p.name ? p.name : "???", out);
        }
    }
    e2fs_free_mem(&dirText);
    e2fs_free_mem(&p.name);
    return rc;
}

} // namespace

e2fs_code e2fs_resolve_path(e2fs_volume* v, uint32_t root, uint32_t cwd, const char* path, uint32_t* out) {
    return ResolveTop(v, root, cwd, path, false, out);
}

e2fs_code e2fs_resolve_path_follow(e2fs_volume* v, uint32_t root, uint32_t cwd, const char* path, uint32_t* out) {
    return ResolveTop(v, root, cwd, path, true, out);
}

e2fs_code e2fs_follow_symlink(e2fs_volume* v, uint32_t root, uint32_t cwd, uint32_t ino, uint32_t* out) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    uint8_t* buf = nullptr;
    if (e2fs_alloc(v->block_size, &buf)) return E2FS_NO_MEMORY;
    const e2fs_code rc = Follow(v, root, cwd, ino, 0, buf, out);
    e2fs_free_mem(&buf);
    return rc;
}

e2fs_code e2fs_inode_path(e2fs_volume* v, e2fs_inode_ref* dir, uint32_t ino, char** out) {
    if (!v || v->magic != E2FS_MAGIC_VOLUME) return E2FS_MAGIC_VOLUME;
    uint8_t* buf = nullptr;
    if (e2fs_alloc(v->block_size, &buf)) return E2FS_NO_MEMORY;
    // Asking for the directory's own path becomes sought 0; passing its number would end the first
    // step at once with "/" or ".".
    const e2fs_code rc = PathStep(v, dir, ino == dir->ino ? 0 : ino, kPathBudget, buf, out);
    e2fs_free_mem(&buf);
    return rc;
}

} // namespace VORN::E2fs
