// The ReFS v3 checker: the ordinary mount over a layer that keeps every
// write in memory, the volume's figures, then one pass over the tree.
#include "fslib/refscheck.h"
#include <cstring>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/refsvolume.h"
#include "fslib/treecheck.h"

namespace VORN {

namespace {

api::status_t RunCheck(CFileSystemRefs* volume, api::IMemoryManager* mm, api::IDeviceRWBlock* device,
                       api::IMessage* sink, api::ILog* log, FsCheckResult* record) {
    record->status = FS_CHECK_STARTED;
    // The directory code's mount: writable unless the device is read-only,
    // so the check sees the volume as a writable mount would leave it
    // (mended copies, a replayed log) - all of it in the layer's memory.
    uint64_t flags = 0;
    api::status_t st = volume->Attach(device);
    if (!st) st = volume->ReInit(0, &flags);
    if (st) return st;
    sink->Print(api::MSG_PRINT_RESULT, "Type of the filesystem is REFS %u.%u.", unsigned(volume->Major()),
                unsigned(volume->Minor()));
    record->totalClusters = volume->ClusterCount();
    record->freeClusters = volume->FreeClusters();
    record->clusterSize = uint64_t{1} << volume->ClusterShift();
    auto* raw = reinterpret_cast<uint8_t*>(record);
    raw[FS_RESULT_MAJOR] = volume->Major();
    raw[FS_RESULT_MINOR] = volume->Minor();
    FsTreeCounts counts;
    // The root opened (on a volume that has none yet, made in the layer's
    // memory), then the walk, which traces its own failures.
    st = volume->OpenObjects();
    if (!st && !volume->GetRoot()) st = API_ERR(log, api::ERR_NOROOTDIR);
    if (!st) st = FsCheckTree(volume->GetRoot(), mm, log, &counts);
    record->reserved2 = counts.files;
    record->files = counts.files;
    record->directories = counts.directories;
    record->fileBytes = counts.bytes;
    if (st) return st;
    if (record->status == FS_CHECK_STARTED) record->status = FS_CHECK_CLEAN;
    return api::OK;
}

} // namespace

api::status_t CheckRefs3(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                         api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                         FsCheckResult* result) {
    if (!mm || !device || !sm || !time || !sink) return API_ERR(log, api::ERR_INVALIDARG);
    const FsCheckOptions none{};
    if (!options) options = &none;
    if (options->badBlocks) sink->Print(api::MSG_PRINT_RESULT, "Bad blocks recovery is not implemented.");
    FsCheckResult record{};
    // A writable mount mends superblock copies, rewrites a checkpoint slot,
    // marks the boot sector, may replay the log, and its teardown writes a
    // last checkpoint: over this layer all of it stays in memory and the
    // device is never changed. The layer outlives the volume.
    CRWBlockMemFsDump layer(mm, device);
    // The checker's volume has no log of its own.
    auto* volume = CFileSystem::New<CFileSystemRefs>(mm, sm, time, nullptr);
    if (!volume) return API_ERR(log, api::ERR_NOMEMORY);
    const api::status_t st = RunCheck(volume, mm, &layer, sink, log, &record);
    if (result) std::memcpy(result, &record, sizeof(record));
    volume->Destroy();
    return st;
}

} // namespace VORN
