/*
 * Finds the mounted volume meant for the backstore, creates the backstore file there and ties the
 * file's life to a BackstoreFile. createBackstoreFile matches the mount by device name, derives a
 * size from the free space and opens the file through the block manager. The returned object
 * deletes the file and releases the device when it ends, unless it was told to keep the file.
 */
#include <cinttypes>
#include <utility>
#include "helper/Driver.h"
#include "mcom/FileDescriptor.h"
#include "mcom/strings.h"

namespace helper {

namespace {

// Space the backstore leaves free on its volume.
constexpr uint64_t kReserve = 1000000000ull;

} // namespace

BackstoreFile::BackstoreFile(BackstoreFile&& other) noexcept
    : path_(std::move(other.path_)), device_(std::exchange(other.device_, nullptr)), keep_(other.keep_) {
    // An empty path marks an object that owns no file. A moved-from string may keep its text, so
    // without this the old object could delete the file the new one holds.
    other.path_.clear();
}

BackstoreFile::~BackstoreFile() {
    if (!path_.empty() && !keep_) (void)mcom::removeFile(path_.c_str());
    if (device_) device_->Release();
}

std::vector<platform::mounts::FsStat> mountedFileSystems() {
    const int count = platform::mounts::GetFsStat(nullptr, 0, platform::mounts::MNT_WAIT);
    if (count < 1) return {};
    std::vector<platform::mounts::FsStat> all(static_cast<size_t>(count));
    const int got = platform::mounts::GetFsStat(all.data(), all.size() * sizeof(platform::mounts::FsStat),
                                                platform::mounts::MNT_NOWAIT);
    if (got < 1) return {};
    // The mount table can shrink between the two calls, so only the entries really filled are
    // kept.
    all.resize(static_cast<size_t>(got));
    return all;
}

BackstoreFile createBackstoreFile(const char* backstore, uint64_t partitionSize, rwmgm::IRWBlockManager* manager,
                                  api::IInterface* registry, const DriverHooks& hooks) {
    const std::vector<platform::mounts::FsStat> mounts = hooks.mounts ? hooks.mounts() : mountedFileSystems();
    // The volume mounted from exactly this device: a suffix would also take
    // disk13s1 for disk3s1.
    const std::string device = std::string("/dev/") + (backstore ? backstore : "");
    const platform::mounts::FsStat* volume = nullptr;
    if (backstore && *backstore) {
        for (const auto& m : mounts) {
            if (device == m.f_mntfromname) {
                // Points into mounts, which therefore has to stay alive and unresized while volume
                // is used.
                volume = &m;
                break;
            }
        }
    }
    if (!volume) throw vornError(kDriverCheckFailed, "Did not find mount point for the backstore device.");

    const uint64_t free = volume->f_bsize * volume->f_bavail;
    // Besides refusing a full volume, this test keeps the subtraction below from wrapping.
    if (free < kReserve) {
        throw vornError(kBackstoreNoSpace,
                        mcom::formatString("not enough space (%" PRIu64 ") for a backstore on %s", free,
                                           volume->f_mntonname));
    }
    // With 20 GB free a 50 GB partition gets 19 GB; with 80 GB free it gets its full 50 GB.
    const uint64_t size = std::min(free - kReserve, partitionSize);
    std::string path = std::string(volume->f_mntonname) + "/" + kBackstoreFileName;
    const std::string connection =
        mcom::formatString("devtype=file;expand=on;size=%" PRIu64 ";path=%s", size, path.c_str());
    api::IDeviceRWBlock* file = nullptr;
    const api::status_t st = manager->Open(rwmgm::OPEN_CREATE, connection.c_str(), registry, &file);
    if (st != api::OK) throw vornError(st);
    // The object takes over path and device only after the open succeeded.
    return BackstoreFile(std::move(path), file);
}

} // namespace helper
