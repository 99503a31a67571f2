// The global allocator's allocation bitmap export.
#include <algorithm>
#include "fslib/bitfuncs.h"
#include "fslib/refsglobal.h"

namespace VORN {

// Fills a caller's bitmap with one bit per cluster, set for used and clear for free, by walking
// the region table from row to row. Clusters no row covers are set, and so are those of rows that
// are excluded or have no free cluster. A failing read ends the walk, and the bits not yet reached
// keep what the buffer held.
api::status_t CmsGlobalAllocator::GetAllocationBitmap(CmsTrCtx* tr, uint8_t* bitmap, const RefsRange& range) {
    if (!bitmap || !RegionTable() || range.start > UINT64_MAX - range.length) return REFS_INVALID_PARAMETER;
    // Bit 0 stands for the start rounded down to a multiple of 8: a range from 13 has base 8 and
    // begins at bit 5, with bits 0 to 4 left untouched.
    const uint64_t base = range.start & ~uint64_t{7}, end = range.start + range.length;
    // The table's rows, read through an allocator-less view of the table.
    CmsRegionRows* rows = CmsRegionRows::New<CmsRegionRows>(GetMemoryManager(), RegionTable(), false, true);
    if (!rows) return api::ERR_NOMEMORY;
    api::status_t st = api::OK;
    for (uint64_t c = range.start; c < end;) {
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = UINT64_MAX;
        st = rows->Row(tr, c, &row, &bytes, &next);
        if (st == REFS_NOT_FOUND) {
            const uint64_t gapEnd = std::min(next, end);
            SetBits(bitmap, c - base, gapEnd - c);
            c = gapEnd;
            st = api::OK;
            continue;
        }
        if (st) break;
        const uint64_t pieceEnd = std::min(end, row.first + row.clusters);
        if (!RefsRegionFreeClusters(row) || (row.flags & REFS_REGION_EXCLUDED)) {
            SetBits(bitmap, c - base, pieceEnd - c);
        } else if (row.bitmap) {
            // Alternating used and free runs of the row's bitmap.
            for (uint64_t x = c; x < pieceEnd;) {
                const uint64_t left = pieceEnd - x;
                // No set run here means the bit at x is clear, so the clear run below is at least
                // one long and x moves on.
                uint64_t n = GetSetRunLength(row.bitmap, x - row.first, left);
                if (n) {
                    SetBits(bitmap, x - base, n);
                } else {
                    n = GetClearRunLength(row.bitmap, x - row.first, left);
                    ClearBits(bitmap, x - base, n);
                }
                x += n;
            }
        } else {
            ClearBits(bitmap, c - base, pieceEnd - c);
        }
        c = pieceEnd;
    }
    rows->Release();
    return st;
}

} // namespace VORN
