// Taking a range in the global allocator for the volume.
#include "fslib/refsrangeclass.h"
#include "fslib/refsglobal.h"
#include "fslib/refsstatus.h"

namespace VORN {

api::status_t RefsEnsureAllocated(CmsGlobalAllocator* global, CmsTrCtx* tr, const RefsRange& range, bool* taken) {
    *taken = false;
    if (!global) return REFS_INVALID_PARAMETER;
    if (!range.length) return api::OK;
    bool used = false;
    // An excluded (isolated) row is never taken, though its clusters look free.
    if (api::status_t st = global->IsAllocated(tr, range, &used, false, true); st || used) return st;
    uint64_t marked = 0;
    if (api::status_t st = global->MarkRange(tr, range, true, true, &marked)) return st;
    *taken = true;
    return api::OK;
}

} // namespace VORN
