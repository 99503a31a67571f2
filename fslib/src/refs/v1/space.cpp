// Space reservation of the v1 volume.
#include <algorithm>
#include "fslib/refs1space.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {
// Stops at zero instead of wrapping: taking 5 from a counter of 3 leaves 0.
void Sub(uint64_t* counter, uint64_t amount) { *counter -= std::min(*counter, amount); }
} // namespace

// Charges want blocks to charged1 after checking them against what the pending frees and the four
// counters leave of freeBlocks. A shortfall may be drawn from one grant: with 100 free, granted1
// at 30 and an exact want of 80, 70 are available, so granted1 drops to 20 and charged1 rises by
// 80. Each refusal returns before a counter or *amount changes.
api::status_t CmsSpace1::Reserve(uint32_t ctxFlags, uint64_t freeBlocks, uint64_t pending, uint64_t* amount,
                                 bool exact, CmsReservation1* record) {
    uint64_t held = pending;
    // The sum sticks at the maximum on overflow, so available becomes 0 rather than a wrapped, too
    // large figure.
    for (uint64_t c : {granted1, granted2, charged1, charged2}) held = held + c < held ? ~uint64_t{0} : held + c;
    const uint64_t available = freeBlocks - std::min(freeBlocks, held);
    uint64_t want = *amount;
    // An inexact request shrinks to what is there. With nothing there it asks for one unit, which
    // only a grant can then supply.
    if (available < want && !exact) want = available ? available : unit;
    // Whether waiting for the pending frees would cover it.
    const bool pendingCovers = available >= want || pending >= want - available;
    if (available < want) {
        const uint64_t shortBy = want - available;
        if (ctxFlags & REFS1_CTX_NO_GRANT) return REFS_DISK_FULL;
        if (ctxFlags & REFS1_CTX_USE_GRANT1) {
            if (granted1 < shortBy) return pendingCovers ? REFS_LOG_FULL : REFS_DISK_FULL;
            granted1 -= shortBy;
        } else if (!(ctxFlags & REFS1_CTX_USE_GRANT2)) {
            return !pendingCovers || (ctxFlags & REFS1_CTX_NO_WAIT) ? REFS_DISK_FULL : REFS_LOG_FULL;
        } else {
            if (granted2 < shortBy) return pendingCovers ? REFS_LOG_FULL : REFS1_SPACE_EXHAUSTED;
            granted2 -= shortBy;
        }
    }
    *amount = want;
    charged1 += want;
    if (record) {
        record->amount = want;
        // The flag makes a later Apply on this record take the same amount off charged1 again.
        record->flags |= REFS1_RES_CHARGE1_SUB;
    }
    return api::OK;
}

// One amount serves each flag that is set. Clearing the flags at the end makes a second Apply on
// the same record do nothing.
void CmsSpace1::Apply(CmsReservation1* r) {
    const uint64_t a = r->amount;
    if (r->flags & REFS1_RES_GRANT2_ADD) granted2 += a;
    if (r->flags & REFS1_RES_GRANT2_SUB) Sub(&granted2, a);
    if (r->ownerReserved && (r->flags & REFS1_RES_OWNER_ADD)) *r->ownerReserved += a;
    if (r->ownerReserved && (r->flags & REFS1_RES_OWNER_SUB)) Sub(r->ownerReserved, a);
    if (r->flags & REFS1_RES_CHARGE1_ADD) charged1 += a;
    if (r->flags & REFS1_RES_CHARGE1_SUB) Sub(&charged1, a);
    if (r->flags & REFS1_RES_CHARGE2_ADD) charged2 += a;
    if (r->flags & REFS1_RES_CHARGE2_SUB) Sub(&charged2, a);
    r->flags = 0;
}

uint64_t CmsSpace1::Available(uint64_t freeBlocks) const {
    uint64_t rest = freeBlocks;
    for (uint64_t c : {granted1, granted2, charged1, charged2}) rest -= std::min(rest, c);
    return rest;
}

// Only answers whether the blocks would fit and changes no counter, but may lower *amount to whole
// steps: with a unit of 4, 10 blocks usable now and 50 asked for, it becomes 8.
api::status_t CmsSpace1::Admit(uint64_t freeBlocks, uint64_t pending, bool intoGrants, bool mayWait,
                               uint64_t* amount) const {
    uint64_t held = 0;
    for (uint64_t c : {charged1, charged2, intoGrants ? 0 : granted1, intoGrants ? 0 : granted2})
        held = held + c < held ? ~uint64_t{0} : held + c;
    const uint64_t step = unit ? unit : 1;
    // What stays once the pending frees are released by the next checkpoints.
    const uint64_t after = freeBlocks - std::min(freeBlocks, held);
    const uint64_t now = after - std::min(after, pending);
    if (now >= *amount) return api::OK;
    if (now >= step) {
        *amount = now / step * step;
        return api::OK;
    }
    // Waiting pays only if the room after the pending frees covers the request or one step,
    // whichever is smaller.
    return mayWait && after >= std::min(*amount, step) ? REFS_LOG_FULL : REFS_DISK_FULL;
}

// Fills the first grant up to wanted1, then the second up to wanted2; what is left over goes to
// neither.
void CmsSpace1::Regrant(uint64_t blocks) {
    // The inner min yields 0 when the grant already exceeds its target, where a plain subtraction
    // would wrap.
    const uint64_t to1 = std::min(blocks, wanted1 - std::min(wanted1, granted1));
    granted1 += to1;
    blocks -= to1;
    granted2 += std::min(blocks, wanted2 - std::min(wanted2, granted2));
}

} // namespace VORN
