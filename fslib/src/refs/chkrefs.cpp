// The ReFS v3 checker: the ordinary mount over a layer that keeps every
// write in memory, the volume's figures, then one pass over the tree.
#include "fslib/refscheck.h"
#include <cstring>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/refsvolume.h"
#include "fslib/treecheck.h"
#include "checkframe.h"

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
    return RefsCheckRecordTree(counts, st, record);
}

} // namespace

api::status_t CheckRefs3(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                         api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                         FsCheckResult* result) {
    return RefsCheckOverLayer(
        mm, device, sm, time, sink, log, options, result,
        [](api::IMemoryManager* m, api::IStringManager* s, api::ITime* t) {
            return CFileSystem::New<CFileSystemRefs>(m, s, t, nullptr);
        },
        [&](auto* volume, api::IDeviceRWBlock* layer, FsCheckResult* record) {
            return RunCheck(volume, mm, layer, sink, log, record);
        });
}

} // namespace VORN
