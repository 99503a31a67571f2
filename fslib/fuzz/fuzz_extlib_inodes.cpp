// The ext library's block maps: the first inodes of a volume (their block
// areas extent trees or indirect trees, whatever the input holds) walked,
// mapped one block and one run at a time, read through a file handle, and
// written, grown and cut back on the writable handle; first the whole
// inode scan in small runs.
#include <vector>
#include "extlib_fuzz.h"
#include "fslib/e2fs_block_iterate.h"
#include "fslib/e2fs_file.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_inode_scan.h"

using namespace VORN::E2fs;

namespace {
int Count(e2fs_volume*, uint32_t*, int64_t, uint32_t, int, void* priv) {
    return ++*static_cast<uint64_t*>(priv) > (1u << 20) ? E2FS_ITER_ABORT : 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzfs::ExtLibHandle h(data, size);
    if (h.rc) return 0;
    e2fs_volume* v = h.v;
    const uint32_t inodes = sb_inodes_count(v) < 24 ? sb_inodes_count(v) : 24;
    // The input's last bit turns the block areas of ordinary inodes into extent roots.
    const bool extents = size && (data[size - 1] & 1);
    std::vector<uint8_t> buf(16u << 10);
    e2fs_inode_scan* scan = nullptr;
    if (e2fs_open_inode_scan(v, 3, &scan) == 0) {
        e2fs_change_scan_flags(scan, E2FS_SCAN_SKIP_MISSING_TABLE, 0);
        uint32_t ino = 1;
        for (uint32_t n = 0; n < (1u << 16) && ino; ++n) {
            const e2fs_code rc = e2fs_next_inode_full(scan, &ino, buf.data(), 512);
            if (rc && rc != E2FS_BAD_BLOCK_IN_INODE_TABLE) break;
        }
        e2fs_close_inode_scan(scan);
    }
    for (uint32_t ino = 1; ino <= inodes; ++ino) {
        e2fs_icache_entry* e = v->icache->handler(ino);
        if (!e) continue;
        if (extents && ino >= 12) {
            VORN::ExtFS2::ExtPut<uint32_t>(e->inode, VORN::ExtFS2::EXT_I_FLAGS, VORN::ExtFS2::EXT_EXTENTS_FL);
            VORN::ExtFS2::ExtPut<uint16_t>(e->inode, VORN::ExtFS2::EXT_I_BLOCK, VORN::ExtFS2::EXT_EXTENT_MAGIC);
        }
        e2fs_inode_ref ref{v, e, ino};
        uint64_t calls = 0;
        (void)e2fs_block_iterate(v, &ref, E2FS_ITER_READ_ONLY, nullptr, Count, &calls);
        calls = 0;
        (void)e2fs_block_iterate(v, &ref, E2FS_ITER_DEPTH_FIRST | E2FS_ITER_HOLES | E2FS_ITER_READ_ONLY, nullptr, Count,
                                 &calls);
        for (uint64_t at : {0ull, 11ull, 12ull, 300ull, 70000ull, 0xFFFFFFF0ull}) {
            uint64_t p = 0, run = 0;
            int flags = 0;
            (void)e2fs_bmap(v, ino, e->inode, nullptr, 0, at, &flags, &p);
            (void)e2fs_map_blocks(v, ino, e->inode, nullptr, 0, at, 1000, 0, &p, &run, nullptr);
        }
        e2fs_file* f = nullptr;
        if (e2fs_file_open(v, ino, nullptr, E2FS_FILE_WRITE, &f) == 0) {
            uint64_t got = 0;
            (void)e2fs_file_read(f, buf.data(), buf.size(), &got);
            (void)e2fs_file_seek(f, 5000, 0, nullptr);
            (void)e2fs_file_read(f, buf.data(), 3000, &got);
            if (ino > 11) {
                (void)e2fs_file_seek(f, 3 * 1024 + 7, 0, nullptr);
                (void)e2fs_file_write(f, buf.data(), 9000, &got);
                (void)e2fs_file_set_size(f, 20000, true);
                (void)e2fs_file_set_size(f, 1500, false);
            }
            (void)e2fs_file_close(f);
        }
        (void)v->icache->release(ino);
    }
    return 0;
}
