/*
 * Turns Disk Arbitration's callback operations into futures and its C references into owning
 * objects. An operation creates a promise on the heap, passes it as the callback context and
 * returns the future; the callback fulfils the promise and deletes it. An empty result means
 * success, a Dissenter means refusal. The callback arrives only if the disk's session has been
 * scheduled, for example on a dispatch queue, so that must happen before a caller waits.
 * MountApproval goes the other way and lets a block answer mount requests.
 */
#include "mcom/disk_arbitration.h"
#include <vector>
#include "mcom/errors.h"
#include "platform/oslog.h"

namespace mcom {

namespace {

Optional<Disk> wrap(DADiskRef raw) {
    if (!raw) return {};
    return Disk(CFRef<DADiskRef>::adopt(raw));
}

using Promise = std::promise<Optional<disk_arbitration::Dissenter>>;

// Runs on the session's queue, once per operation.
void completed(DADiskRef disk, DADissenterRef dissenter, void* context) {
    auto* promise = static_cast<Promise*>(context);
    if (dissenter) {
        os_log(OS_LOG_DEFAULT, "operation for %{public}s failed: %@", DADiskGetBSDName(disk), dissenter);
        // The dissenter is only lent for the length of the callback, so the result keeps a
        // reference of its own.
        promise->set_value(disk_arbitration::Dissenter(CFRef<DADissenterRef>::retain(dissenter)));
    } else {
        promise->set_value({});
    }
    // The result now lives in the state shared with the future, so the promise can go even if
    // nobody has read it yet.
    delete promise;
}

// A promise for the callback to fulfil, and its future.
std::pair<Promise*, disk_arbitration::Outcome> start() {
    auto* p = new Promise;
    return {p, p->get_future()};
}

} // namespace

Optional<Disk> Disk::fromBSDName(const ArbitrationSession& session, const char* name) {
    return wrap(DADiskCreateFromBSDName(kCFAllocatorDefault, session.get(), name));
}

Optional<Disk> Disk::fromVolumePath(const ArbitrationSession& session, CFURLRef path) {
    return wrap(DADiskCreateFromVolumePath(kCFAllocatorDefault, session.get(), path));
}

Optional<Disk> Disk::fromIOMedia(const ArbitrationSession& session, io_object_t media) {
    return wrap(DADiskCreateFromIOMedia(kCFAllocatorDefault, session.get(), media));
}

Optional<Disk> Disk::wholeDisk() const { return wrap(DADiskCopyWholeDisk(disk_.get())); }

CFRef<CFDictionaryRef> Disk::description() const {
    return CFRef<CFDictionaryRef>::adopt(DADiskCopyDescription(disk_.get()));
}

Optional<IOObject> Disk::ioMedia() const {
    io_service_t m = DADiskCopyIOMedia(disk_.get());
    if (!m) return {};
    return IOObject(m);
}

namespace disk_arbitration {

Dissenter Dissenter::create(DAReturn status) {
    return Dissenter(CFRef<DADissenterRef>::adopt(DADissenterCreate(kCFAllocatorDefault, status, nullptr)));
}

Outcome mountWithArguments(const Disk& disk, CFURLRef mountPoint, const CFStringRef* arguments, size_t count) {
    auto [promise, future] = start();
    if (count == 0) {
        DADiskMount(disk.get(), mountPoint, kDADiskMountOptionDefault, completed, promise);
    } else {
        std::vector<CFStringRef> args(arguments, arguments + count);
        // The argument list is passed without a count, so a null entry must end it.
        args.push_back(nullptr);
        DADiskMountWithArguments(disk.get(), mountPoint, kDADiskMountOptionDefault, completed, promise, args.data());
    }
    // A structured binding is not moved implicitly on return, and a future cannot be copied, so
    // the move has to be written out.
    return std::move(future);
}

Outcome mount(const Disk& disk, unsigned options, const Optional<FilePath>& mountPoint) {
    std::vector<CFStringRef> args;
    if (!(options & MountWritable)) args.push_back(CFSTR("ro"));
    else if (options & MountNoBrowse) args.push_back(CFSTR("nobrowse"));
    CFRef<CFURLRef> url;
    if (mountPoint) {
        url = CFRef<CFURLRef>::adopt(CFURLCreateFromFileSystemRepresentation(
            kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(mountPoint->c_str()),
            CFIndex(mountPoint->string().size()), true));
    }
    // With MountWritable alone args is empty, and the count of 0 selects the plain mount call. An
    // empty mountPoint leaves url null, so the system chooses the place.
    return mountWithArguments(disk, url.get(), args.data(), args.size());
}

Outcome mountWhole(const Disk& disk) {
    auto [promise, future] = start();
    DADiskMount(disk.get(), nullptr, kDADiskMountOptionWhole, completed, promise);
    return std::move(future);
}

Outcome unmount(const Disk& disk) {
    auto [promise, future] = start();
    DADiskUnmount(disk.get(), kDADiskUnmountOptionDefault, completed, promise);
    return std::move(future);
}

Outcome unmountWhole(const Disk& disk) {
    auto [promise, future] = start();
    DADiskUnmount(disk.get(), kDADiskUnmountOptionWhole, completed, promise);
    return std::move(future);
}

Outcome eject(const Disk& disk) {
    auto [promise, future] = start();
    DADiskEject(disk.get(), kDADiskEjectOptionDefault, completed, promise);
    return std::move(future);
}

void throwIfDissented(const Optional<Dissenter>& dissenter) {
    if (!dissenter) return;
    throw std::system_error(std::error_code(dissenter->status(), da_category()));
}

std::function<Optional<Dissenter>(const Disk&)> approvalFor(std::string name) {
    // A partition also matches by its whole disk: with the name "disk2", both disk2 and disk2s1
    // are refused as busy, while disk3 is let through. The name is captured by copy because the
    // function outlives this call.
    return [name](const Disk& disk) -> Optional<Dissenter> {
        const char* own = disk.bsdName();
        bool match = own && name == own;
        if (!match) {
            Optional<Disk> whole = disk.wholeDisk();
            match = whole && whole->bsdName() && name == whole->bsdName();
        }
        if (match) return Dissenter::create(kDAReturnBusy);
        return {};
    };
}

} // namespace disk_arbitration

MountApproval::MountApproval(const ArbitrationSession& session, Block block)
    : session_(CFRef<DASessionRef>::retain(session.get())), block_(std::move(block)) {
    // The context is this object, so it must stay at its address until the destructor unregisters
    // it. block_ is already set, since a callback may come as soon as it is registered.
    DARegisterDiskMountApprovalCallback(session_.get(), nullptr, &MountApproval::trampoline, this);
}

MountApproval::~MountApproval() {
    DAUnregisterApprovalCallback(session_.get(), reinterpret_cast<void*>(&MountApproval::trampoline), this);
}

DADissenterRef MountApproval::trampoline(DADiskRef disk, void* context) {
    auto* self = static_cast<MountApproval*>(context);
    Disk d(CFRef<DADiskRef>::retain(disk));
    Optional<disk_arbitration::Dissenter> dissent = self->block_(d);
    if (!dissent) return nullptr;
    // The caller of an approval callback takes over the returned reference, so it gets an extra
    // one before dissent drops its own.
    return static_cast<DADissenterRef>(const_cast<void*>(CFRetain(dissent->get())));
}

} // namespace mcom
