// Media for the recovery disk: the description of a suitable medium and a
// DiskArbitration monitor that reports whole media as they come, change
// and go.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include "platform/DiskArbitration.h"

namespace app {

struct RMBMediaInfo {
    std::string name; // "Untitled" when the medium has none
    int64_t size = 0;
    std::string BSDName;
    std::optional<std::string> iconURL;
    bool isInternal = false;
    bool isVirtual = false;

    // Nothing unless the medium is whole, writable and not an APFS
    // container's synthesized media.
    static std::optional<RMBMediaInfo> fromDescription(CFDictionaryRef description);
    static std::optional<RMBMediaInfo> fromDisk(DADiskRef disk);
};

class RMBMediaMonitor {
public:
    using Appeared = std::function<void(const RMBMediaInfo&)>;
    using Disappeared = std::function<void(const std::string& bsdName)>;
    // Throws std::runtime_error when no session can be had.
    explicit RMBMediaMonitor(dispatch_queue_t queue);
    ~RMBMediaMonitor();
    RMBMediaMonitor(const RMBMediaMonitor&) = delete;
    RMBMediaMonitor& operator=(const RMBMediaMonitor&) = delete;

    // A callback while none is stored registers the DiskArbitration
    // callbacks; nothing while one is stored unregisters them; otherwise the
    // stored one is replaced.
    void registerMediaAppearedCallback(Appeared callback);
    void registerMediaDisappearedCallback(Disappeared callback);

private:
    static void appeared(DADiskRef disk, void* context);
    static void changed(DADiskRef disk, CFArrayRef keys, void* context);
    static void disappeared(DADiskRef disk, void* context);

    DASessionRef session_ = nullptr;
    Appeared appeared_;
    Disappeared disappeared_;
};

} // namespace app
