// Runs the allocators hand out, named through the container table.
#include "fslib/refsallocator.h"
#include <algorithm>
#include "fslib/refscontainer.h"

namespace VORN {

api::status_t CmsAllocatorBase::MapRun(CmsTrCtx* tr, RefsRange* run, uint32_t requestFlags, RefsRange* mapped) {
    CmsContainerTable* containers = m_volume->containers;
    if (!containers || (m_kind & REFS_ALLOC_PHYSICAL)) {
        *mapped = *run;
        return api::OK;
    }
    RefsRange m{};
    if (api::status_t st = containers->MapRange(tr, *run, &m, true, 0)) return st;
    // Neighbouring containers need not be neighbours by address: one
    // extent never crosses a container's end.
    run->length = std::min(run->length, m.length);
    if (!(requestFlags & REFS_ALLOC_UNCOUNTED))
        if (api::status_t st = containers->AccountRange(tr, *run, true, requestFlags & REFS_ALLOC_COUNT_RUN)) return st;
    *mapped = {m.start, run->length};
    return api::OK;
}

} // namespace VORN
