// The ext library's directories and reserved inodes over whatever the input
// holds: every directory among the first inodes walked (removed entries
// included), its names looked up, path names built and paths resolved
// through symbolic links; then, writable, names linked and unlinked, the
// directory grown, a directory made, and the bad-block list, the resize
// inode and a journal read or rebuilt.
#include <string>
#include "extlib_fuzz.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_block_list.h"
#include "fslib/e2fs_reserved_inodes.h"

using namespace VORN::E2fs;

namespace {
struct Names {
    std::string last;
    uint64_t count;
};
int Visit(uint32_t, int, e2fs_dir_entry* e, uint32_t, uint32_t, uint8_t*, void* priv) {
    Names* n = static_cast<Names*>(priv);
    n->last.assign(e->name, e->name_len);
    return ++n->count > (1u << 20) ? E2FS_WALK_ABORT : 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzfs::ExtLibHandle h(data, size);
    if (h.rc) return 0;
    e2fs_volume* v = h.v;
    const uint32_t inodes = sb_inodes_count(v) < 16 ? sb_inodes_count(v) : 16;
    for (uint32_t ino = 1; ino <= inodes; ++ino) {
        e2fs_inode_ref ref{v, v->icache->handler(ino), ino};
        if (!ref.entry) continue;
        Names n{{}, 0};
        (void)e2fs_walk_dir(v, &ref, E2FS_WALK_REMOVED | E2FS_WALK_EMPTY, nullptr, Visit, &n);
        uint32_t found = 0;
        (void)e2fs_lookup(v, &ref, n.last.data(), uint32_t(n.last.size()), nullptr, &found);
        char* text = nullptr;
        if (e2fs_inode_path(v, &ref, found, &text) == 0) e2fs_free_mem(&text);
        (void)e2fs_follow_symlink(v, 2, ino, ino, &found);
        (void)e2fs_resolve_path_follow(v, 2, ino, ("/" + n.last + "/" + n.last).c_str(), &found);
        if (ino == 2 || ino == 11) {
            (void)e2fs_read_bitmaps(v);
            (void)e2fs_link(v, &ref, "fuzzed", 6, 12, 1);
            (void)e2fs_unlink(v, &ref, n.last.data(), uint32_t(n.last.size()), 0);
            if (v->block_map) (void)e2fs_expand_dir(v, &ref);
            uint32_t fresh = 0;
            if (e2fs_new_inode(v, ino, 0x41ED, nullptr, &fresh) == 0) (void)e2fs_mkdir(v, &ref, fresh, "made", 4);
        }
        (void)v->icache->release(ino);
    }
    e2fs_block_list* list = nullptr;
    if (e2fs_read_bb_list(v, &list) == 0 && v->block_map) (void)e2fs_update_bb_inode(v, list);
    e2fs_block_list_free(list);
    (void)e2fs_build_resize_inode(v);
    (void)e2fs_add_journal_inode(v, 1024, 0);
    return 0;
}
