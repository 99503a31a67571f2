// The recovery-disk job: the device is checked, the Mac's recovery volume
// found, the device repartitioned into "Recovery" and "User Data", and the
// recovery disk built on the new Recovery partition with the client's own
// application; status, progress and one result go to the delegate, and the
// helper removes itself afterwards.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include "machrs/helper.h"
#include "mcom/FilePath.h"
#include "mcom/Optional.h"

namespace helper {

constexpr const char kRecoveryAppTitle[] = "APFS to HFS+ Converter by Velmora Labs";
constexpr const char kRecoveryAppDescription[] = "Seamless conversion to HFS+ without data loss";

// The bundle folder (ending in "/") of a main executable that lies in
// Contents/MacOS; EINVAL (system category) otherwise.
mcom::FilePath bundleOfExecutable(const mcom::FilePath& executable);
// The application bundle of the signed client behind the audit token.
mcom::FilePath findClientAppBundle(const audit_token_t& token);

// The BSD name of the new Recovery partition in the disk utility's listing:
// the next-to-last of the device's disks (whole disk, EFI, Recovery, User
// Data). EINVAL (system category) with a text for a listing it cannot use.
std::string recoveryPartitionFromListing(const uint8_t* bytes, size_t size);

// What the job reports besides its result.
struct RecoveryProgress {
    std::function<void(const char* title)> status;
    std::function<void(double fraction)> percents;
};

// Checks the device (a known whole disk, not the system's, not held by a
// conversion, a plain kernel name), then does the work for the bundle.
// Throws std::system_error.
void createRecoveryDisk(const std::string& device, const mcom::FilePath& bundle, const RecoveryProgress& progress);

// The job's thread function: one result message, then destroyHelper.
void recoveryMediaThread(std::string device, audit_token_t token, std::shared_ptr<machrs::send_right> delegate);

} // namespace helper
