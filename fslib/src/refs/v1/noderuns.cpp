// Device writes of a v1 write-back batch.
#include "fslib/refs1noderuns.h"
#include "fslib/refs1page.h"

namespace VORN {

namespace {
// Runs must adjoin on the device and in memory alike, as one write takes one buffer; equal owner
// and flags let the first entry stand for the whole run.
bool Continues(const CmsWriteBatchEntry1& run, uint64_t runPages, const CmsWriteBatchEntry1& next) {
    return next.page == run.page + runPages && next.buffer == run.buffer + runPages * REFS1_PAGE_BYTES &&
           next.owner == run.owner && next.keptOut == run.keptOut && next.excluded == run.excluded;
}
} // namespace

// A failed run does not stop the later ones: the first error is returned, and wrote tells whether
// at least one run was written.
api::status_t RefsWriteNodeRuns1(const CmsWriteBatchEntry1* batch, uint32_t count, api::IDeviceRWBlock* device,
                                 bool metadataOpen, bool* wrote) {
    api::status_t first = api::OK;
    if (wrote) *wrote = false;
    for (uint32_t i = 0; i < count;) {
        const CmsWriteBatchEntry1& run = batch[i];
        uint64_t pages = run.pageCount;
        uint32_t j = i + 1;
        for (; j < count && Continues(run, pages, batch[j]); ++j) pages += batch[j].pageCount;
        // The bound keeps (page + pages) * REFS1_PAGE_BYTES within 64 bits. A run failing these
        // tests is skipped without an error.
        if (metadataOpen && !run.keptOut && !run.excluded && pages &&
            run.page <= ~uint64_t{0} / REFS1_PAGE_BYTES - pages) {
            const uint64_t at = run.page * REFS1_PAGE_BYTES;
            const api::status_t st = device->WriteBytes(&at, run.buffer, pages * REFS1_PAGE_BYTES, 0);
            if (st && !first) first = st;
            if (!st && wrote) *wrote = true;
        }
        i = j;
    }
    return first;
}

} // namespace VORN
