// Zeroing runs of blocks through one shared buffer of 128 zeroed blocks,
// sized for the block size of the caller and grown for a larger one.
#include <cstring>
#include "fslib/e2fs_reserved_inodes.h"

namespace VORN::E2fs {

namespace {
constexpr uint32_t kRun = 128;
uint8_t* g_zero = nullptr;
uint32_t g_zeroBlockSize = 0;
} // namespace

e2fs_code e2fs_zero_blocks(e2fs_volume* v, uint32_t first, uint32_t count, uint32_t* failedAt, uint32_t* failedCount) {
    if (!v) {
        e2fs_free_mem(&g_zero);
        g_zeroBlockSize = 0;
        return 0;
    }
    if (v->block_size > g_zeroBlockSize) {
        e2fs_free_mem(&g_zero);
        g_zeroBlockSize = 0;
        if (e2fs_alloc(uint64_t(v->block_size) * kRun, &g_zero)) return E2FS_POSIX_ENOMEM;
        std::memset(g_zero, 0, uint64_t(v->block_size) * kRun);
        g_zeroBlockSize = v->block_size;
    }
    for (uint32_t done = 0; done < count;) {
        const uint32_t run = count - done < kRun ? count - done : kRun;
        if (const e2fs_code rc = io_write(v->channel, uint64_t(first) + done, run, g_zero)) {
            if (failedAt) *failedAt = first + done;
            if (failedCount) *failedCount = run;
            return rc;
        }
        done += run;
    }
    return 0;
}

} // namespace VORN::E2fs
