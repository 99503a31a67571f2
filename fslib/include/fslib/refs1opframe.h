// The frame every ReFS v1 volume, directory, file and control operation runs
// in: the step in the volume's transaction context, committed on success and
// rolled back on failure, the context ended either way. A step that ran out
// of its space reservation is run once more after a checkpoint; a second
// time, and a full disk, answer ERR_FS_NOCLUSTERS. Once a roll-back could
// not finish, no step runs (REFS1_REFUSES_WRITES) and no checkpoint follows
// the one that failed.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/status.h"
#include "fslib/refs1trctx.h"

namespace VORN {

// Checkpoint flags: directory and file operations, and Flush.
inline constexpr uint32_t REFS1_CHECKPOINT_OPERATION = 3;
inline constexpr uint32_t REFS1_CHECKPOINT_FULL = 15;

struct CmsOperation1 {
    api::status_t (*step)(CmsTrCtx1* ctx, void* arg);
    void* arg;
    // Writes a checkpoint with the given flags, giving the reservations back.
    api::status_t (*checkpoint)(void* host, uint32_t flags);
    void* host;
    uint32_t checkpointFlags;
    // Success commits durably (the group written at once); object
    // operations commit in memory and reach the disk with the next flush.
    bool durable = true;
};

api::status_t RefsRunOperation1(CmsTrCtx1* ctx, const CmsOperation1& op, api::ILog* log);

} // namespace VORN
