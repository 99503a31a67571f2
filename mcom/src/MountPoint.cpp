/*
 * Mounts volumes and undoes that later. mountVolume returns an open directory together with flags
 * for what it did itself: none for a volume that was already mounted, unmounting for one it
 * mounted, and folder removal when it also made the mount point. close acts on those flags, so a
 * volume found mounted stays mounted, and then clears them so that a second close has nothing left
 * to undo.
 */
#include <sys/stat.h>
#include "mcom/cf.h"
#include "mcom/disk_arbitration.h"
#include "mcom/dispatch.h"

namespace mcom {

MountPoint& MountPoint::operator=(MountPoint&& other) noexcept {
    if (this != &other) {
        close();
        directory_ = std::move(other.directory_);
        actions_ = std::exchange(other.actions_, 0);
    }
    return *this;
}

void MountPoint::close() {
    if (actions_ & Unmount) {
        auto path = directory_.path();
        if (path) {
            FilePath where = path.value();
            directory_.close(); // an open root keeps the volume busy
            DispatchQueue queue("");
            ArbitrationSession session;
            session.setDispatchQueue(queue.get());
            auto url = makeFileURL(where, true);
            // Waiting keeps the local queue and session alive until the callback has run, and the
            // folder below can only be removed once the volume is gone from it.
            if (Optional<Disk> disk = Disk::fromVolumePath(session, url.get())) disk_arbitration::unmount(*disk).wait();
            if (actions_ & RemoveDirectory) removeDirectory(where);
        }
    }
    actions_ = 0;
    directory_.close();
}

namespace disk_arbitration {

namespace {

Optional<FilePath> volumePath(const Disk& disk) {
    auto description = disk.description();
    auto url = typedValue<CFURLRef>(description.get(), kDADiskDescriptionVolumePathKey);
    if (!url) return {};
    return pathFromURL(url.get(), true);
}

} // namespace

Optional<MountPoint> mountVolume(const Disk& disk, unsigned options) {
    if (Optional<FilePath> path = volumePath(disk)) {
        auto dir = Directory::open(*path);
        if (dir) return MountPoint(std::move(dir).value(), 0);
    }
    auto temporary = makeTemporaryDirectory();
    if (!temporary) return {};
    Optional<Dissenter> refused = mount(disk, options, temporary.value()).get();
    if (!refused) {
        auto dir = Directory::open(temporary.value());
        if (dir) return MountPoint(std::move(dir).value(), MountPoint::Unmount | MountPoint::RemoveDirectory);
        removeDirectory(temporary.value());
        return {};
    }
    // The folder stays empty: nothing was mounted on it.
    removeDirectory(temporary.value());
    // Only a refusal for lack of permission leads to a second try. That one names no mount point,
    // so the system picks the place and there is no folder of ours to remove later.
    if (refused->status() != kDAReturnNotPermitted) return {};
    if (mount(disk, options, {}).get()) return {};
    Optional<FilePath> path = volumePath(disk);
    if (!path) return {};
    auto dir = Directory::open(*path);
    if (!dir) return {};
    return MountPoint(std::move(dir).value(), MountPoint::Unmount);
}

} // namespace disk_arbitration

} // namespace mcom
