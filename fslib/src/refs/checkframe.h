// What both ReFS checkers share around their own mount: the argument
// checks, the in-memory layer under the volume, the record copied out also
// after a failure, and the tree walk's figures.
#pragma once
#include <cstring>
#include "api/log.h"
#include "api/memory.h"
#include "api/message.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "api/strings.h"
#include "api/time.h"
#include "api/trace.h"
#include "fslib/maintenance.h"
#include "fslib/treecheck.h"

namespace VORN {

// The walk's figures into the record, whatever the walk answered; st is
// passed through and a clean walk marks a record still started as clean.
inline api::status_t RefsCheckRecordTree(const FsTreeCounts& counts, api::status_t st, FsCheckResult* record) {
    record->reserved2 = counts.files;
    record->files = counts.files;
    record->directories = counts.directories;
    record->fileBytes = counts.bytes;
    if (st) return st;
    if (record->status == FS_CHECK_STARTED) record->status = FS_CHECK_CLEAN;
    return api::OK;
}

// create(mm, sm, time) makes the checker's volume (it keeps no log of its
// own); run(volume, layer, record) mounts and checks it.
template <typename Create, typename Run>
api::status_t RefsCheckOverLayer(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                                 api::ITime* time, api::IMessage* sink, api::ILog* log,
                                 const FsCheckOptions* options, FsCheckResult* result, Create create, Run run) {
    if (!mm || !device || !sm || !time || !sink) return API_ERR(log, api::ERR_INVALIDARG);
    const FsCheckOptions none{};
    if (!options) options = &none;
    if (options->badBlocks) sink->Print(api::MSG_PRINT_RESULT, "Bad blocks recovery is not implemented.");
    FsCheckResult record{};
    // A writable mount mends superblock copies, may rewrite checkpoints and
    // the boot sector, replay the log, and its teardown writes back what it
    // made: over this layer all of it stays in memory and the device is
    // never changed. The layer outlives the volume.
    CRWBlockMemFsDump layer(mm, device);
    auto* volume = create(mm, sm, time);
    if (!volume) return API_ERR(log, api::ERR_NOMEMORY);
    const api::status_t st = run(volume, &layer, &record);
    if (result) std::memcpy(result, &record, sizeof(record));
    volume->Destroy();
    return st;
}

} // namespace VORN
