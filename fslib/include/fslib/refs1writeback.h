// Write-back of one v1 table whose root sits in a copy-on-write root
// container: every changed node gets a page no checkpoint names (the old
// one waits for the next checkpoint), its page header, and its new page
// number and checksum in the parent's child reference, children before
// parents; the root's checksum goes into the container's reference. Then
// the pages are written.
#pragma once
#include <cstdint>
#include "api/rwblock.h"
#include "fslib/refs1btable.h"
#include "fslib/refs1container.h"

namespace VORN {

class CmsCheckpoints1;
class CmsVolumePageCache1;

struct CmsWriteBack1 {
    CmsVolumePageCache1* cache;
    api::IDeviceRWBlock* device;
    // Told when a page could not be written, so that no checkpoint names
    // it, and when a later pass wrote the table whole; or none.
    CmsCheckpoints1* checkpoints;
    uint64_t sequence;
    uint8_t identity[16];
};

// Nothing when no node of the table changed. *written: pages written.
// REFS1_REFUSES_WRITES, with nothing written, once a roll-back in ctx could
// not finish.
api::status_t RefsWriteBackTable1(CmsTrCtx1* ctx, CmsBPlusTable1* table, CmsCowRootContainer* container,
                                  const CmsWriteBack1& wb, uint32_t* written);
// The same for a table whose root lies in a row of a parent table: its
// changed nodes below the root are written and the root row takes their new
// places, which the parent's own write then carries. Only the table's own
// nodes: a table whose root lies in one of its rows (a row stream) is not
// reached and must be written before it.
api::status_t RefsWriteBackEmbedded1(CmsTrCtx1* ctx, CmsBPlusTable1* table, const CmsWriteBack1& wb,
                                     uint32_t* written);

} // namespace VORN
