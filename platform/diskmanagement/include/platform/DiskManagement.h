// DiskManagement for Linux: the one question the programs ask of it, the
// recovery disk that belongs to a disk, answered from the registry (a
// partition with the Apple boot type on the same whole disk).
#pragma once
#include "platform/DiskArbitration.h"

// Error codes of copyRecoveryDiskForDisk.
enum : int {
    kDMNoDisk = -69808,          // no disk given, or one the layer does not know
    kDMNoRecoveryPartition = -69877,
};

class DMManager {
public:
    DMManager() = default;
    ~DMManager();
    DMManager(const DMManager&) = delete;
    DMManager& operator=(const DMManager&) = delete;

    // The session the disks it returns belong to (retained).
    void setDefaultDASession(DASessionRef session);
    // The recovery disk of disk (the caller releases it), or null with *error
    // set to one of the codes above.
    DADiskRef copyRecoveryDiskForDisk(DADiskRef disk, int* error);

private:
    DASessionRef session_ = nullptr;
};

// A text for an error code of the layer (the caller releases it).
CFStringRef DMLocalizedUserErrorString(int error);

namespace platform::diskmanagement {

// The partition type that marks a recovery partition.
constexpr const char* kAppleBootType = "426F6F74-0000-11AA-AA11-00306543ECAC";

} // namespace platform::diskmanagement
