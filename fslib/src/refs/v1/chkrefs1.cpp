// The ReFS v1 checker: the ordinary mount over a layer that keeps every
// write in memory, the volume's figures, then one pass over the tree.
#include "fslib/refs1check.h"
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1volume.h"
#include "fslib/treecheck.h"
#include "../checkframe.h"

namespace VORN {

namespace {

constexpr uint64_t kBlocksPerCluster = REFS1_CLUSTER_BYTES / REFS1_PAGE_BYTES;

api::status_t RunCheck(CFileSystemRefs1* volume, api::IMemoryManager* mm, api::IDeviceRWBlock* device,
                       api::IMessage* sink, api::ILog* log, FsCheckResult* record) {
    record->status = FS_CHECK_STARTED;
    // Writable unless the device is read-only, so that the check sees the
    // volume as a writable mount would leave it (a new volume's directories
    // made, superblock copies mended) - all of it in the layer's memory.
    api::IDeviceRWBlock* devices[] = {device};
    if (api::status_t st = volume->Init(devices, 1, 0, nullptr)) return st;
    CmsMetadata1* md = volume->Metadata();
    if (!md) return API_ERR(log, api::ERR_FS_NOTMOUNTED);
    sink->Print(api::MSG_PRINT_RESULT, "Type of the filesystem is REFS %u.%u.", unsigned(volume->Boot().major),
                unsigned(volume->Boot().minor));
    record->totalClusters = volume->BlockCount() / kBlocksPerCluster;
    // Grants and charges above the free blocks leave nothing free rather
    // than wrapping; the count is kept whole, past 2^32 clusters too.
    record->freeClusters = md->Space()->Available(md->FreeBlocks()) / kBlocksPerCluster;
    record->clusterSize = REFS1_CLUSTER_BYTES;
    auto* raw = reinterpret_cast<uint8_t*>(record);
    raw[FS_RESULT_MAJOR] = volume->Boot().major;
    raw[FS_RESULT_MINOR] = volume->Boot().minor;
    if (!volume->GetRoot()) return API_ERR(log, api::ERR_NOROOTDIR);
    FsTreeCounts counts;
    const api::status_t st = FsCheckTree(volume->GetRoot(), mm, log, &counts);
    return RefsCheckRecordTree(counts, st, record);
}

} // namespace

api::status_t CheckRefs1(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                         api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                         FsCheckResult* result) {
    return RefsCheckOverLayer(
        mm, device, sm, time, sink, log, options, result,
        [](api::IMemoryManager* m, api::IStringManager* s, api::ITime* t) {
            return CreateRefs1FileSystem(m, s, t, nullptr);
        },
        [&](auto* volume, api::IDeviceRWBlock* layer, FsCheckResult* record) {
            return RunCheck(static_cast<CFileSystemRefs1*>(volume), mm, layer, sink, log, record);
        });
}

} // namespace VORN
