// The ext library's open: superblock and descriptor checks, both bitmaps
// loaded, descriptor checksums refreshed, an allocation or two, and the
// flush that writes superblock copies, descriptors and bitmaps back.
#include "extlib_fuzz.h"
#include "fslib/e2fs_alloc.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_group_desc.h"

using namespace VORN::E2fs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzfs::ExtLibHandle h(data, size);
    if (h.rc) return 0;
    e2fs_volume* v = h.v;
    if (e2fs_read_bitmaps(v) == 0) {
        uint32_t block = 0, ino = 0;
        if (e2fs_new_block(v, 0, nullptr, &block) == 0) ext2fs_block_alloc_stats(v, block, +1);
        if (e2fs_new_inode(v, 2, 0, nullptr, &ino) == 0) ext2fs_inode_alloc_stats2(v, ino, +1, false);
        uint32_t run = 0;
        (void)e2fs_get_free_blocks(v, 0, 0, 9, nullptr, &run);
        (void)e2fs_export_block_bitmap(v, nullptr, nullptr, nullptr);
    }
    (void)e2fs_update_group_checksums(v);
    uint32_t dirs = 0;
    (void)e2fs_count_directories(v, &dirs);
    v->flags &= ~E2FS_VOL_PRIMARY_ONLY;
    if (e2fs_close(v) == 0) h.v = nullptr;
    return 0;
}
