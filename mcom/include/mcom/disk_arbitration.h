// DiskArbitration wrappers: disks, operations whose results arrive as
// futures of an optional dissenter (empty on success), mount approval, and
// a mount point that undoes exactly what mounting it did. A future is
// fulfilled on the session's queue: never wait for it on that queue.
#pragma once
#include <functional>
#include <future>
#include <string>
#include "mcom/CFRef.h"
#include "mcom/Directory.h"
#include "mcom/FilePath.h"
#include "mcom/IOObject.h"
#include "mcom/Optional.h"
#include "platform/DiskArbitration.h"

namespace mcom {

// Mount options.
constexpr unsigned MountWritable = 1;
constexpr unsigned MountNoBrowse = 2;

class ArbitrationSession {
public:
    ArbitrationSession() : session_(CFRef<DASessionRef>::adopt(DASessionCreate(kCFAllocatorDefault))) {}
    DASessionRef get() const noexcept { return session_.get(); }
    // Null detaches.
    void setDispatchQueue(dispatch_queue_t queue) const { DASessionSetDispatchQueue(session_.get(), queue); }

private:
    CFRef<DASessionRef> session_;
};

class Disk {
public:
    explicit Disk(CFRef<DADiskRef> disk) : disk_(std::move(disk)) {}
    static Optional<Disk> fromBSDName(const ArbitrationSession& session, const char* name);
    static Optional<Disk> fromVolumePath(const ArbitrationSession& session, CFURLRef path);
    static Optional<Disk> fromIOMedia(const ArbitrationSession& session, io_object_t media);

    DADiskRef get() const noexcept { return disk_.get(); }
    Optional<Disk> wholeDisk() const;
    // Borrowed, possibly null.
    const char* bsdName() const { return DADiskGetBSDName(disk_.get()); }
    CFRef<CFDictionaryRef> description() const;
    Optional<IOObject> ioMedia() const;

private:
    CFRef<DADiskRef> disk_;
};

namespace disk_arbitration {

class Dissenter {
public:
    explicit Dissenter(CFRef<DADissenterRef> d) : dissenter_(std::move(d)) {}
    static Dissenter create(DAReturn status);
    DADissenterRef get() const noexcept { return dissenter_.get(); }
    DAReturn status() const { return DADissenterGetStatus(dissenter_.get()); }

private:
    CFRef<DADissenterRef> dissenter_;
};

using Outcome = std::future<Optional<Dissenter>>;

// "ro" unless MountWritable, then "nobrowse" when MountNoBrowse.
Outcome mount(const Disk& disk, unsigned options, const Optional<FilePath>& mountPoint);
Outcome mountWithArguments(const Disk& disk, CFURLRef mountPoint, const CFStringRef* arguments, size_t count);
Outcome mountWhole(const Disk& disk);
Outcome unmount(const Disk& disk);
Outcome unmountWhole(const Disk& disk);
Outcome eject(const Disk& disk);

// Throws std::system_error with the dissenter's status (mcom::disk_arbitration).
void throwIfDissented(const Optional<Dissenter>& dissenter);

// Dissents busy for the disk named name and for every disk whose whole disk
// it is; approves the rest.
std::function<Optional<Dissenter>(const Disk&)> approvalFor(std::string name);

} // namespace disk_arbitration

// A registered approval; its address is the registration's context, so it
// never moves.
class MountApproval {
public:
    using Block = std::function<Optional<disk_arbitration::Dissenter>(const Disk&)>;
    MountApproval(const ArbitrationSession& session, Block block);
    ~MountApproval();
    MountApproval(const MountApproval&) = delete;
    MountApproval& operator=(const MountApproval&) = delete;

private:
    static DADissenterRef trampoline(DADiskRef disk, void* context);
    CFRef<DASessionRef> session_;
    Block block_;
};

// A mounted volume's root, opened, and what closing it undoes.
class MountPoint {
public:
    static constexpr unsigned Unmount = 1;
    static constexpr unsigned RemoveDirectory = 2;

    MountPoint(Directory directory, unsigned actions) : directory_(std::move(directory)), actions_(actions) {}
    MountPoint(MountPoint&& other) noexcept
        : directory_(std::move(other.directory_)), actions_(std::exchange(other.actions_, 0)) {}
    MountPoint& operator=(MountPoint&& other) noexcept;
    MountPoint(const MountPoint&) = delete;
    MountPoint& operator=(const MountPoint&) = delete;
    ~MountPoint() { close(); }

    Directory& directory() noexcept { return directory_; }
    unsigned actions() const noexcept { return actions_; }
    void close();

private:
    Directory directory_;
    unsigned actions_ = 0;
};

namespace disk_arbitration {

// The volume's root as found, or mounted for the call (into a temporary
// directory, or where DiskArbitration chooses when that is not permitted).
// Empty on any failure.
Optional<MountPoint> mountVolume(const Disk& disk, unsigned options);

} // namespace disk_arbitration

} // namespace mcom
