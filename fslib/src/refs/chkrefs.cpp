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

// The clusters the newest checkpoint reaches against those the allocators
// hold, printed only when they disagree.
void ReportClusters(const RefsClusterCount& count, api::IMessage* sink, uint32_t* state) {
    using ull = unsigned long long;
    if (count.leaked) {
        sink->Print(api::MSG_PRINT_RESULT, "%llu clusters are marked in use but reached by nothing (the first %llu).",
                    ull(count.leaked), ull(count.firstLeaked));
        *state = FS_CHECK_MINOR;
    }
    if (count.unheld) {
        sink->Print(api::MSG_PRINT_RESULT, "%llu clusters are in use but marked free (the first %llu).",
                    ull(count.unheld), ull(count.firstUnheld));
        *state = FS_CHECK_ERRORS;
    }
    if (count.shared) {
        sink->Print(api::MSG_PRINT_RESULT, "%llu clusters are claimed twice (the first %llu).", ull(count.shared),
                    ull(count.firstShared));
        *state = FS_CHECK_ERRORS;
    }
}

// Damage the count met and stepped over; printed even when the count then
// failed, since the failure may be its consequence.
void ReportDamage(const RefsClusterCount& count, api::IMessage* sink, uint32_t* state) {
    using ull = unsigned long long;
    if (count.order.nodes) {
        sink->Print(api::MSG_PRINT_RESULT, "%llu table nodes hold rows out of key order (the first at cluster %llu).",
                    ull(count.order.nodes), ull(count.order.firstNode));
        *state = FS_CHECK_ERRORS;
    }
    if (count.dotNames) {
        sink->Print(api::MSG_PRINT_RESULT,
                    "%llu directory entries are named \".\" or \"..\" (the first in directory %llu).",
                    ull(count.dotNames), ull(count.firstDotDirectory));
        *state = FS_CHECK_ERRORS;
    }
}

api::status_t RunCheck(CFileSystemRefs* volume, api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                       api::IDeviceRWBlock* device, api::IMessage* sink, api::ILog* log, FsCheckResult* record) {
    record->status = FS_CHECK_STARTED;
    // Counted first, from the device as it is: the mount below may write
    // checkpoints into the layer, and the places they hold would read as
    // leaks. A volume the count cannot walk is left to the tree walk,
    // which meets the same damage and answers it.
    RefsClusterCount count;
    const api::status_t counted = RefsCountClusters(mm, sm, time, device, log, &count);
    // The directory code's mount: writable unless the device is read-only,
    // so the check sees the volume as a writable mount would leave it
    // (mended copies, a replayed log) - all of it in the layer's memory.
    uint64_t flags = 0;
    api::status_t st = volume->Attach(device);
    if (!st) st = volume->ReInit(0, &flags);
    // A log the mount kept leaves the volume read-only: checked as it is.
    if (st && st == volume->LogKept() && volume->Mounted()) st = api::OK;
    if (st) return st;
    sink->Print(api::MSG_PRINT_RESULT, "Type of the filesystem is REFS %u.%u.", unsigned(volume->Major()),
                unsigned(volume->Minor()));
    record->totalClusters = volume->ClusterCount();
    record->freeClusters = volume->FreeClusters();
    record->clusterSize = uint64_t{1} << volume->ClusterShift();
    auto* raw = reinterpret_cast<uint8_t*>(record);
    raw[FS_RESULT_MAJOR] = volume->Major();
    raw[FS_RESULT_MINOR] = volume->Minor();
    uint32_t clusters = FS_CHECK_CLEAN;
    if (!counted) ReportClusters(count, sink, &clusters);
    ReportDamage(count, sink, &clusters);
    FsTreeCounts counts;
    // The root opened (on a volume that has none yet, made in the layer's
    // memory), then the walk, which traces its own failures.
    st = volume->OpenObjects();
    if (!st && !volume->GetRoot()) st = API_ERR(log, api::ERR_NOROOTDIR);
    if (!st) st = FsCheckTree(volume->GetRoot(), mm, log, &counts);
    if (!st) st = counted;
    st = RefsCheckRecordTree(counts, st, record);
    if (!st && clusters != FS_CHECK_CLEAN) record->status = clusters;
    return st;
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
            return RunCheck(volume, mm, sm, time, layer, sink, log, record);
        });
}

} // namespace VORN
