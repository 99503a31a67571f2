// The mount's choice of the newest valid checkpoint of the two slots.
#include <cstring>
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1page.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Reads both slots into their page buffers, parses each, and makes the valid one with the higher
// sequence current. A read error ends the choice at once, while a page that does not parse only
// drops out, so one valid slot is enough.
api::status_t RefsChooseCheckpoint1(CmsCheckpoints1* checkpoints, api::IDeviceRWBlock* device,
                                    const uint64_t slots[2], uint16_t versionLimit, CmsCheckpointView1* view) {
    if (!checkpoints || !device || !slots || !view) return REFS_INVALID_PARAMETER;
    CmsCheckpointView1 views[2]{};
    bool valid[2]{};
    for (uint32_t i = 0; i < 2; ++i) {
        CmsCheckpointSlot1& slot = checkpoints->Slot(i);
        if (!slot.page) return api::ERR_NOMEMORY;
        slot.block = slots[i];
        const uint32_t bytes = slot.pageCount * REFS1_PAGE_BYTES;
        // A block so far out that its byte offset wraps cannot be read.
        if (slot.block > ~uint64_t{0} / REFS1_PAGE_BYTES - slot.pageCount) return REFS_DISK_CORRUPT;
        const uint64_t at = slot.block * REFS1_PAGE_BYTES;
        if (api::status_t st = device->ReadBytes(&at, slot.page, bytes, 0)) return st;
        valid[i] = RefsReadCheckpoint1(slot.page, bytes, &views[i]) == api::OK;
        if (!valid[i]) std::memset(slot.page, 0xEF, bytes);
    }
    if (!valid[0] && !valid[1]) return REFS_DISK_CORRUPT;
    // Sequences 7 and 8 choose slot 1; equal ones choose slot 0.
    const uint32_t chosen = !valid[0] || (valid[1] && views[1].sequence > views[0].sequence) ? 1 : 0;
    // Only the chosen slot is tested, with no return to the older one, and before anything is
    // recorded as current.
    if (views[chosen].requiredVersion > versionLimit) return REFS1_CKPT_TOO_NEW;
    checkpoints->SetCurrent(chosen);
    checkpoints->sequence = views[chosen].sequence;
    *view = views[chosen];
    return api::OK;
}

} // namespace VORN
