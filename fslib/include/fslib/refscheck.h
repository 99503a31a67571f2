// The ReFS v3 checker (maintenance slot 0x1000): mounts the volume, reports
// its version and figures, counts the clusters its newest checkpoint reaches
// against those its allocators hold, and opens every directory and file
// once. It
// repairs nothing and never writes: the mount runs over an in-memory layer
// of the device.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/message.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "api/strings.h"
#include "api/time.h"
#include "fslib/maintenance.h"

namespace VORN {

// ERR_INVALIDARG without memory manager, device, string manager, time
// service or sink; a device that is not a v3 volume answers the mount's
// ERR_NOTRECOGNIZED. The record (status FS_CHECK_STARTED until the check
// succeeds, then FS_CHECK_CLEAN, or FS_CHECK_MINOR when the cluster count
// finds clusters held for nothing, FS_CHECK_ERRORS when it finds clusters
// in use but free or claimed twice, each finding printed with its figures)
// is filled as far as the check went, also
// after a failure: clusters, free clusters, cluster bytes, the file count
// at offset 40 and in `files`, directories, the allocated bytes of files
// and directories in `fileBytes`, the version at FS_RESULT_MAJOR/MINOR.
// The volume's clusters counted from what its newest checkpoint reaches -
// every node of every table (the root tables, the tables the object table
// names, the files' extent tables), every file's data run, the fixed places
// (boot region, superblocks, checkpoint slots) and the redo log's area -
// against what the allocators' rows hold in use, cluster by cluster. A
// cluster of the second or third allocator's band is that allocator's to
// hold (and must be held by the global allocator); any other the global
// allocator's.
// Table nodes whose rows are out of key order: within the node, or against
// the separators of the rows above that lead to it.
struct RefsKeyOrderFindings {
    uint64_t nodes = 0;
    uint64_t firstNode = 0;     // the first such node's cluster on the device
};
struct RefsClusterCount {
    uint64_t clusters = 0;      // N
    uint64_t used = 0;          // held in use by the allocators
    uint64_t reached = 0;       // reached from the newest checkpoint
    uint64_t leaked = 0;        // held in use and reached by nothing
    uint64_t firstLeaked = 0;
    uint64_t unheld = 0;        // reached (or a band) but free: damage
    uint64_t firstUnheld = 0;
    uint64_t shared = 0;        // a data run over a node or another run: damage
    uint64_t firstShared = 0;
    // Structure the walk does not follow (extra roots, a dropped copy,
    // shared-cluster counts) or held clusters no allocator row covers: what
    // looks unreached may be in use, so nothing may be given back.
    uint64_t incomplete = 0;
    // Damage the walk meets and steps over; each also makes it incomplete
    // (what the damaged structure holds may be missed).
    RefsKeyOrderFindings order;
    uint64_t dotNames = 0;      // name rows "." or ".." (never followed)
    uint64_t firstDotDirectory = 0;
};
// Leaked runs as the count finds them, with the allocator that holds them
// (0 global, 1 second, 2 third).
using RefsLeakedRun = void (*)(void* context, uint32_t allocator, uint64_t first, uint64_t count);
// Mounts the device read-only (nothing is written) and counts. A volume
// that cannot be mounted or walked answers that status (the count as far
// as it went is not filled, but for the damage findings `order` and
// `dotNames`); ERR_NOMEMORY without memory for the maps.
api::status_t RefsCountClusters(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                api::IDeviceRWBlock* device, api::ILog* log, RefsClusterCount* out,
                                RefsLeakedRun leaked = nullptr, void* context = nullptr);

api::status_t CheckRefs3(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                         api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                         FsCheckResult* result);

} // namespace VORN
