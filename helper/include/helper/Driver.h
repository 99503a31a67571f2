// The conversion driver: turns an APFS container, named by its BSD name, into
// an HFS+ volume on the same partition, with a file on a mounted backstore
// volume as the engine's temporary space.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>
#include "api/interface.h"
#include "api/rwblock.h"
#include "helper/Conversion.h"
#include "platform/mounts.h"
#include "rwmgm/rwmgm.h"

namespace helper {

// SDK and file-system status codes as errors: "VORN", "Error 0x%x (%d)".
class vorn_category_impl : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};
const std::error_category& vorn_category() noexcept;

// The code of the driver's own checks.
constexpr uint32_t kDriverCheckFailed = 0xA0001001;
// The code of a backstore volume without room.
constexpr uint32_t kBackstoreNoSpace = 0xA0001023;

// A status as an error in the VORN category, with an optional text.
std::system_error vornError(uint32_t status, const std::string& text = {});

// How the platform is reached; tests replace pieces, the defaults are the
// system's own.
struct DriverHooks {
    // The mounted file systems; empty: the host's list (getfsstat).
    std::function<std::vector<platform::mounts::FsStat>()> mounts;
    // The pause after a failed mount attempt; empty: one second.
    std::function<void()> pauseAfterFailedMount;
    // Runs after the engine has converted the partition, before its type is
    // changed.
    std::function<void()> afterConversion;
    // A status that replaces the outcome of the named step: making the SDK
    // services ("compression", "file I/O", "device manager", "device
    // control"), reading the partition table ("partition table"), opening
    // the partition ("partition") and putting the cache in front of it
    // ("cache"); empty or OK: the step's own.
    std::function<uint32_t(const char* step)> stepFault;
    // A status that fails a write the engine makes to the partition (given
    // its byte offset and length); empty or OK: the write goes through.
    std::function<uint32_t(uint64_t offset, uint64_t length)> writeFault;
};

// The backstore's file and the block device open on it. Going, it deletes
// the file (unless kept) and then releases the device, so the open file
// stays usable to the last.
class BackstoreFile {
public:
    BackstoreFile(std::string path, api::IDeviceRWBlock* device) : path_(std::move(path)), device_(device) {}
    BackstoreFile(BackstoreFile&& other) noexcept;
    BackstoreFile& operator=(BackstoreFile&&) = delete;
    BackstoreFile(const BackstoreFile&) = delete;
    BackstoreFile& operator=(const BackstoreFile&) = delete;
    ~BackstoreFile();

    const std::string& path() const noexcept { return path_; }
    api::IDeviceRWBlock* device() const noexcept { return device_; }
    // The file holds data the volume still needs: it outlives the object.
    void keep() noexcept { keep_ = true; }

private:
    std::string path_;
    api::IDeviceRWBlock* device_;
    bool keep_ = false;
};

// The file's name at the backstore volume's mount point.
constexpr const char kBackstoreFileName[] = "com.velmora-labs.brindlecast.tmp";

// The mounted file systems as getfsstat lists them (empty when it fails).
std::vector<platform::mounts::FsStat> mountedFileSystems();

// Creates the backstore file on the volume mounted from /dev/<backstore>:
// as large as the partition, or the volume's free space less 1,000,000,000
// bytes when that is smaller. Throws std::system_error.
BackstoreFile createBackstoreFile(const char* backstore, uint64_t partitionSize, rwmgm::IRWBlockManager* manager,
                                  api::IInterface* registry, const DriverHooks& hooks = {});

// One conversion; returns on success, throws std::system_error on failure.
// cancel is read while the engine runs (a set flag stops it before the
// partition is written).
void convertContainer(const char* container, const char* backstore, std::atomic<uint8_t>* cancel,
                      const ConversionCallback& callback, const DriverHooks& hooks = {});

// The driver as the program entry and the sessions take it.
ConvertContainer conversionDriver(DriverHooks hooks = {});

} // namespace helper
