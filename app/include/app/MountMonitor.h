// The mounted volumes as DiskArbitration reports them: one record per
// mounted volume, kept by BSD name, and the whole sorted list handed to the
// owner after every change. All callbacks run on the queue given at
// creation.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "platform/DiskArbitration.h"

namespace app {

struct MountInfo {
    std::string mountPoint;
    std::string name; // "Untitled" when the volume has none
    int64_t size = 0;
    int64_t used = 0; // from statfs of the mount point; 0 when that fails
    std::string device;
    bool writable = false;
    bool operator==(const MountInfo&) const = default;

    // The record of a mounted volume's disk; nothing for a disk that is not
    // (or no longer) a mounted volume or cannot be described.
    static std::optional<MountInfo> fromDisk(DADiskRef disk);
};

class MountMonitor {
public:
    using Callback = std::function<void(const std::vector<MountInfo>&)>;
    // Throws std::runtime_error when no session can be had: the monitor
    // cannot work without one.
    static std::shared_ptr<MountMonitor> make(dispatch_queue_t queue, Callback callback);
    MountMonitor(dispatch_queue_t queue, Callback callback);
    ~MountMonitor();
    MountMonitor(const MountMonitor&) = delete;
    MountMonitor& operator=(const MountMonitor&) = delete;

    // The present records, sorted by device in plain text order.
    std::vector<MountInfo> records() const;

private:
    static void appeared(DADiskRef disk, void* context);
    static void disappeared(DADiskRef disk, void* context);
    static void changed(DADiskRef disk, CFArrayRef keys, void* context);
    void update(DADiskRef disk);
    void remove(DADiskRef disk);

    DASessionRef session_ = nullptr;
    Callback callback_;
    std::map<std::string, MountInfo> mountInfo_;
};

// The disk mounted at "/": its BSD name and volume name.
struct SystemVolume {
    std::string device;
    std::string name;
    bool operator==(const SystemVolume&) const = default;
};
// Computed once, at first use, and never changed.
const SystemVolume& systemVolume();
// The computation behind it, for each call anew.
SystemVolume computeSystemVolume();

} // namespace app
