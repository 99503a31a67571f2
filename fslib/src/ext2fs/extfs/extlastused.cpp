// The last block in use on a legacy ext volume.
#include "api/trace.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_status.h"
#include "fslib/extlegacy.h"

namespace VORN::ExtFS {

using namespace E2fs;

api::status_t GetLastUsedBlock(CExtFileSystem* fs, uint32_t* count) {
    if (!fs || !count || !fs->Volume()) return api::ERR_INVALIDARG;
    e2fs_volume* v = fs->Volume();
    if (!v->block_map)
        if (e2fs_code rc = e2fs_read_bitmaps(v)) return API_ERR(v->log, ExtErrorToStatus(rc));
    const e2fs_bitmap* map = v->block_map;
    const uint32_t first = e2fs_bitmap_first_bit(map);
    uint32_t last = sb_blocks_count(v);
    last = last ? last - 1 : 0;
    if (last > e2fs_bitmap_last_bit(map)) last = e2fs_bitmap_last_bit(map);
    while (last > 0 && last >= first && e2fs_test_bit(map, last) <= 0) --last;
    // Blocks below the first data block (the boot block) are never mapped.
    if (last < first) last = 0;
    if (v->log) v->log->Print(api::LOG_T, 6, "GetLastUsedBlock 0x%x", unsigned(last));
    *count = last + 1;
    return api::OK;
}

} // namespace VORN::ExtFS
