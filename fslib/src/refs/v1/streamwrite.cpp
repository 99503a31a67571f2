// Writing a ReFS v1 stream: growth, the zeros before the write, the data.
#include <algorithm>
#include "fslib/refs1btable.h"
#include "fslib/refs1space.h"
#include "fslib/refs1stream.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Writes a stream in a fixed order and reads it back with its checksums checked. A write grows the
// stream if needed, updates the checksums in the extent rows, announces the coming sizes through
// steps, then puts zeros and data on the device; a step that fails ends it with the count still 0.
// A read fetches the data first and then verifies the part below the valid size.
api::status_t RefsWriteStream1(CmsTrCtx1* ctx, CmsBPlusTable1* rows, CmsAllocator* allocator, uint64_t owner,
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
    // The size may have grown by less than asked, so the write is cut to what fits: position 100,
    // length 50 and size 120 write 20 bytes.
    length = std::min(length, sizes->size - position);
    CmsExtentTableSource1 source(ctx, rows);
    // Valid size 1000 and position 5000 start the zeros at 1000; a position inside the valid part
    // needs none.
    const uint64_t from = std::min(sizes->valid, position);
    if (api::status_t st = RefsUpdateDataChecksums1(ctx, rows, rows->dataMethod, device, from, position, buffer, length))
        return st;
    CmsStreamSizes1 after = *sizes;
    after.valid = std::max(after.valid, position + length);
    if (steps)
        if (api::status_t st = steps->BeforeData(after)) return st;
    // The zeros up to the position and the data go down in one walk of the runs.
    if (api::status_t st = RefsStreamWriteFrom1(&source, device, sizes, from, position, buffer, length)) return st;
    *count = length;
    return api::OK;
}

api::status_t RefsReadStreamChecked1(CmsTrCtx1* ctx, CmsBPlusTable1* rows, api::IDeviceRWBlock* device,
                                     const CmsStreamSizes1& sizes, uint64_t position, void* buffer, uint64_t length,
                                     uint64_t* count) {
    if (!rows || !count) return api::ERR_INVALIDARG;
    CmsExtentTableSource1 source(ctx, rows);
    api::status_t st = RefsReadStreamData1(&source, device, sizes, position, buffer, length, count);
    // Only what was read from the device: past the valid size are zeros.
    const uint64_t stored = position < sizes.valid ? std::min(*count, sizes.valid - position) : 0;
    if (!st && stored) st = RefsVerifyDataChecksums1(ctx, rows, rows->dataMethod, device, position, stored);
    // The buffer is already filled here, so the count of 0 is what tells the caller to use none of
    // it.
    if (st) *count = 0;
    return st;
}

} // namespace VORN
