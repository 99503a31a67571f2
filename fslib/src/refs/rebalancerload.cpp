// The fill classes a mount starts from: the rows of the allocator's table.
#include "fslib/refsallocator.h"
#include "fslib/refsrebalancer.h"
#include "fslib/refsstatus.h"

namespace VORN {

api::status_t CmsContainerRebalancer::ClassifyTable(CmsTrCtx* tr, CmsAllocatorBase* allocator, uint64_t limit) {
    if (!tr || !allocator) return REFS_INVALID_PARAMETER;
    for (uint64_t c = 0; c < limit;) {
        RefsRegionView row;
        uint32_t bytes = 0;
        uint64_t next = UINT64_MAX;
        const api::status_t st = allocator->ReadTableRow(tr, c, &row, &bytes, &next);
        if (st == REFS_NOT_FOUND) {
            // A gap: on to the next row, if any lies past it.
            if (next == UINT64_MAX || next <= c) return api::OK;
            c = next;
            continue;
        }
        if (st) return st;
        // A row that does not hold c would walk the table for ever.
        if (row.first > c || row.clusters > UINT64_MAX - row.first || row.first + row.clusters <= c)
            return REFS_REGION_DAMAGED;
        Classify(row, true);
        c = row.first + row.clusters;
    }
    return api::OK;
}

} // namespace VORN
