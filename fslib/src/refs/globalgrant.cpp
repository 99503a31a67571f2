// The free space a global allocation takes: from the volume's pool, through
// its space check, or charged afterwards to a reserved pool; given back
// when the allocation fails.
#include <algorithm>
#include "fslib/refsglobal.h"

namespace VORN {

api::status_t CmsGlobalAllocator::TakeGrant(CmsTrCtx* tr, uint64_t* count, uint32_t requestFlags, Grant* g) {
    *g = {};
    // An allocation nested in another (the region table growing during its
    // flush) rides on the outer one's grant.
    if (tr->state & REFS_TR_GLOBAL_ALLOCATING) return api::OK;
    tr->state |= REFS_TR_GLOBAL_ALLOCATING;
    g->marked = true;
    CmsSpaceAccount* space = Volume()->space;
    if (!space || (tr->state & REFS_TR_INTERNAL)) return api::OK;
    if ((tr->state & REFS_TR_SKIP_SPACE_CHECK) && !(tr->state & REFS_TR_NO_WAIT)) {
        g->skipped = true;
        return api::OK;
    }
    const bool countOnly = requestFlags & REFS_ALLOC_COUNT_ONLY, force = requestFlags & REFS_ALLOC_FORCE_CHECK;
    if (!force && !Volume()->recounts && *count <= space->surplus) {
        space->surplus -= *count;
        space->poolUsed += *count;
        g->clusters = *count;
        g->fromPool = true;
        return api::OK;
    }
    // Count-only reservations are exact; class-1 requests are metadata
    // nodes; a forced request spends a count-only reservation made before.
    const api::status_t st =
        space->CheckFreeSpace(tr, count, countOnly, &g->record, requestFlags & REFS_ALLOC_CLASS1, force);
    if (st) {
        space->Account(&g->record);
        tr->state &= ~REFS_TR_GLOBAL_ALLOCATING;
        g->marked = false;
        return st;
    }
    g->checked = true;
    if (tr->state & REFS_TR_EMPTY_POOL) space->surplus = 0;
    return api::OK;
}

void CmsGlobalAllocator::SettleGrant(CmsTrCtx* tr, bool ok, uint64_t given, Grant* g, uint32_t* accounting,
                                     GrantSpent* spent) {
    *spent = {};
    CmsSpaceAccount* space = Volume()->space;
    if (g->fromPool) {
        // What was not handed out goes back to the pool.
        const uint64_t kept = ok ? std::min(given, g->clusters) : 0;
        space->surplus += g->clusters - kept;
        space->poolUsed -= std::min(space->poolUsed, g->clusters - kept);
        spent->pool = kept;
    }
    // The grant leaves granted: the clusters are counted in the header now,
    // or were never taken.
    if (g->checked) space->Account(&g->record);
    if (g->skipped && ok) {
        const struct {
            uint32_t state;
            uint64_t* pool;
            uint32_t flag;
        } pools[] = {{REFS_TR_CHARGE_OBJECT_RESERVE, &space->objectReserve, REFS_ACCOUNT_ADD_OBJECT_RESERVE},
                     {REFS_TR_CHARGE_COMPANION_RESERVE, &space->companionReserve, REFS_ACCOUNT_ADD_COMPANION_RESERVE}};
        for (uint32_t i = 0; i < 2; ++i) {
            const auto& p = pools[i];
            if (!(tr->state & p.state)) continue;
            const uint64_t from = std::min(*p.pool, given);
            *p.pool -= from;
            spent->reserve[i] = from;
            // What the reserve lacks comes out of the pool.
            const uint64_t lack = std::min(space->surplus, given - from);
            space->surplus -= lack;
            spent->shortfall += lack;
            *accounting |= p.flag;
        }
    }
    if (g->marked) tr->state &= ~REFS_TR_GLOBAL_ALLOCATING;
    g->marked = false;
}

} // namespace VORN
