// Writing a ReFS v1 stream: growth, the zeros before the write, the data.
#include <algorithm>
#include "fslib/refs1space.h"
#include "fslib/refs1stream.h"
#include "fslib/refsstatus.h"

namespace VORN {

api::status_t RefsWriteStream1(CmsTrCtx1* ctx, CmsTable1* rows, CmsAllocator* allocator, uint64_t owner,
                               CmsStreamSteps1* steps, api::IDeviceRWBlock* device, CmsStreamSizes1* sizes,
                               uint64_t position, const void* buffer, uint64_t length, uint64_t* count) {
    if (!count || !sizes || !device || (!buffer && length) || length > ~uint64_t{0} - position)
        return api::ERR_INVALIDARG;
    *count = 0;
    if (!length) return api::OK;
    if (position + length > sizes->size) {
        bool changed = false;
        if (api::status_t st =
                RefsSetStreamSize1(ctx, rows, allocator, owner, steps, sizes, position + length, nullptr, &changed))
            return st;
    }
    if (sizes->size < position) return api::ERR_INVALIDARG;
    if (sizes->size == position) return REFS1_SPACE_EXHAUSTED;
    length = std::min(length, sizes->size - position);
    CmsExtentTableSource1 source(ctx, rows);
    // The zeros up to the position and the data go down in one walk of the runs.
    if (api::status_t st =
            RefsStreamWriteFrom1(&source, device, sizes, std::min(sizes->valid, position), position, buffer, length))
        return st;
    *count = length;
    return api::OK;
}

} // namespace VORN
