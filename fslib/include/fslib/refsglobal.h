// The ReFS v3 global allocator: the volume-wide cluster allocator (no
// parent, its rows cover the whole volume, clusters without a row count as
// used). Built so far: carving rows without bitmap and the allocation
// bitmap export.
#pragma once
#include <cstdint>
#include "fslib/refsallocator.h"

namespace VORN {

class CmsGlobalAllocator final : public CmsAllocatorBase {
public:
    CmsGlobalAllocator(api::IMemoryManager* mm, RefsAllocVolume* volume, uint32_t groupClusters,
                       uint32_t granularity)
        : CmsAllocatorBase(mm, volume, nullptr, false, true, groupClusters, granularity) {}

    // Carves the rows without bitmap over range so that range is used
    // (ClaimRange) or free; the rows without bitmap left or made become
    // merge candidates. A bitmap row in the way: REFS_INVALID_PARAMETER.
    api::status_t ClaimRange(CmsTrCtx* tr, const RefsRange& range) override { return Carve(tr, range, true); }
    api::status_t Carve(CmsTrCtx* tr, const RefsRange& range, bool allocate);

    // Bit (c - (range.start rounded down to 8)) of bitmap for each cluster c
    // of range, set = used, from the region table's rows: clusters between
    // or outside rows, rows with no free cluster and excluded rows are
    // used; bitmap rows give their bits; wholly free rows leave theirs
    // clear. Bits of the first byte before range.start are left alone.
    api::status_t GetAllocationBitmap(CmsTrCtx* tr, uint8_t* bitmap, const RefsRange& range);
};

} // namespace VORN
