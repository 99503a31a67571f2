// Building the bootable recovery disk on a partition: the Mac's recovery
// image made writable, the application installed into it by the caller,
// compressed next to copies of the boot files, a boot list written and the
// folder blessed. Helper only.
#pragma once
#include <functional>
#include <string>
#include <system_error>
#include "librmb/RecoveryVolume.h"
#include "mcom/FilePath.h"
#include "mcom/Optional.h"

namespace librmb {

// Called with the root of the mounted writable recovery image; 0 = success.
using InstallCallback = std::function<std::error_code(const mcom::FilePath& imageRoot)>;
// A step announces itself with a title and no fraction; progress within it
// comes with a null title and a fraction.
using ProgressCallback = std::function<void(const char* title, const mcom::Optional<double>& fraction)>;

constexpr const char kTargetFolder[] = "com.velmora-labs.recovery";
constexpr const char kUtilitiesList[] =
    "System/Installation/CDIS/macOS Utilities.app/Contents/Resources/Utilities.plist";

// Builds on the partition named bsdName from the machine's recovery volume.
std::error_code buildRecoveryMedia(const char* bsdName, const InstallCallback& install,
                                   const ProgressCallback& progress);
// The same from a recovery volume found beforehand (closed when it returns).
std::error_code buildRecoveryMedia(const char* bsdName, RecoveryVolume source, const InstallCallback& install,
                                   const ProgressCallback& progress);

// Converts source to destination in format (UDRW or UDZO), reporting every
// "PERCENT:" line of the tool as a fraction. Throws std::system_error.
void runHdiutil(const mcom::FilePath& source, const mcom::FilePath& destination, const char* format,
                const ProgressCallback& progress);

// Copies the signature-checked bundle into root/Applications and lists it
// first among the recovery system's utilities. Throws std::system_error.
void installAppToRecovery(const mcom::FilePath& root, const mcom::FilePath& bundle,
                          const std::string& bundleIdentifier, const std::string& teamIdentifier,
                          const std::string& title, const std::string& description);

} // namespace librmb
