// Volume merge and split: sisters of the in-place conversion that change
// the layout of volumes instead of their type.
#pragma once
#include <cstdint>
#include <optional>
#include "api/interface.h"
#include "api/message.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "ite/protectedrwblock.h"
#include "ite/views.h"

namespace VORN {
class CVolume;
}

namespace ite {

class UFileTree;

inline constexpr uint64_t CTL_RESET_LOG = 31;

// What a merge builds over its target and what must outlive the tree bound
// to it: the target seen at the merged size and the overlay over that view.
struct InPlaceDevices {
    std::optional<CSizedRWBlock> sized;
    CProtectedRWBlock* overlay = nullptr;
    InPlaceDevices() = default;
    InPlaceDevices(const InPlaceDevices&) = delete;
    InPlaceDevices& operator=(const InPlaceDevices&) = delete;
    ~InPlaceDevices() {
        if (overlay) overlay->Release();
    }
};

// Mounts device; a volume whose journal must be replayed gets its journal
// reset through a read-only view first.
api::status_t MountForResize(VORN::CVolume& volume, api::IDeviceRWBlock* device, api::ILog* log);
// Grows the mounted volume to bytes, or to the largest size it can take.
api::status_t GrowVolume(VORN::CVolume& volume, uint64_t bytes, api::IMessage* msg, api::ILog* log);

// Grows the volume on target (an overlay, committed at the end) to size
// sectors over the volume the tree is bound to, which begins at sector
// offset of target, and re-creates that volume's files below folder.
api::status_t MergeVolumes(UFileTree* tree, InPlaceDevices& devices, api::IDeviceRWBlock* target, uint64_t offset,
                           uint64_t size, uint64_t flags, api::IDeviceRWBlock* tmp, uint8_t encoding,
                           const void* folder, const void* excludeList);

// Shrinks the volume the tree is bound to (through its protective overlay)
// to size1 sectors and creates a second volume of its type at sector
// offset2 of the device, size2 sectors, holding the objects of pathList.
api::status_t SplitVolume(UFileTree* tree, uint64_t size1, uint64_t offset2, uint64_t size2, uint64_t flags,
                          api::IDeviceRWBlock* tmp, uint8_t encoding, const void* pathList, const void* excludeList);

// Clusters of the files of a volume by their place in a split.
struct SplitClusterSums {
    uint64_t excluded = 0, marked = 0, unmarked = 0;
};
// The smallest sizes (sectors) of the two parts from the volume's own
// minimum: each part needs the minimum less what goes to the other part or
// nowhere (never below zero); FAT needs its least cluster count in each.
void SplitMinSizes(uint64_t type, uint64_t minimum, const SplitClusterSums& sums, uint64_t sectorsPerCluster,
                   uint64_t cluster0, uint64_t* first, uint64_t* second);
// The smallest sizes (sectors) of the two parts of a split by a mark list.
api::status_t GetSplitMinSizes(UFileTree* tree, uint8_t encoding, const void* markList, uint64_t* first,
                               uint64_t* second);

} // namespace ite
