// Where a ReFS v1 stream's bytes lie on the device.
#include <cstring>
#include "fslib/refs1stream.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Describes the one run that holds position, from there to the run's end. The result is not cut to
// length: it may be longer, or shorter, in which case the caller has to map the rest separately.
api::status_t RefsGetStreamMap1(CmsTrCtx1* ctx, CmsTable1* rows, CmsAllocator* allocator, uint64_t owner,
                                CmsStreamSteps1* steps, CmsStreamSizes1* sizes, uint64_t position, uint64_t length,
                                uint32_t flags, CmsStreamMap1* out, uint32_t* outFlags) {
    if (!out || !sizes || length > ~uint64_t{0} - position) return api::ERR_INVALIDARG;
    std::memset(out, 0, sizeof(*out));
    if (outFlags) *outFlags = 0;
    if (flags & REFS1_MAP_GROW) {
        // Growth happens only when the range ends past the current size, so this path never
        // shrinks a stream.
        if (position + length > sizes->size) {
            bool changed = false;
            if (api::status_t st = RefsSetStreamSize1(ctx, rows, allocator, owner, steps, sizes, position + length,
                                                      nullptr, &changed))
                return st;
        }
        // Reported for each successful grow request, even when the stream was already large
        // enough.
        if (outFlags) *outFlags = REFS1_MAP_GROW;
    } else if (!sizes->allocated && !length) {
        // An empty request on a stream without space succeeds with the zeroed map, before a lookup
        // that would find no run.
        return api::OK;
    }
    CmsExtentTableSource1 source(ctx, rows);
    uint64_t physical = 0, blocks = 0, offset = 0;
    if (api::status_t st = RefsLookupExtent1(&source, position >> REFS1_BLOCK_SHIFT, &physical, &blocks, &offset)) return st;
    if (physical == REFS1_HOLE || !blocks) return api::ERR_INVALIDARG;
    const uint64_t in = position & ((uint64_t{1} << REFS1_BLOCK_SHIFT) - 1);
    // Both values are checked before the shifts below, which would otherwise drop high bits and
    // yield a plausible but wrong offset.
    if (physical > (~uint64_t{0} >> REFS1_BLOCK_SHIFT) || blocks > (~uint64_t{0} >> REFS1_BLOCK_SHIFT)) return REFS_DISK_CORRUPT;
    out->deviceOffset = (physical << REFS1_BLOCK_SHIFT) + in;
    out->bytes = (blocks << REFS1_BLOCK_SHIFT) - in;
    out->allocated[0] = out->allocated[1] = sizes->allocated;
    out->offsetInExtent = offset;
    return api::OK;
}

} // namespace VORN
