// Mount, unmount and eject: run on the layer's worker queue, completed on the
// session's queue.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <sstream>
#include "da.h"
#include "platform/macpaths.h"

namespace da {

bool makeDirectories(const std::string& path) {
    // Makes each prefix that ends before a slash, then the full path: for "/a/b", k = 2 makes "/a"
    // and k = 4 makes "/a/b". Starting at 1 passes over the leading slash.
    for (size_t k = 1; k <= path.size(); ++k) {
        if (k < path.size() && path[k] != '/') continue;
        std::string part = path.substr(0, k);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    // EEXIST above may also mean a plain file, so the last word is whether the path now is a
    // directory. An empty path fails here.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Error numbers without a case of their own become the general error.
DAReturn fromErrno(int err) {
    switch (err) {
    case EBUSY: return kDAReturnBusy;
    case EPERM:
    case EACCES: return kDAReturnNotPrivileged;
    case ENODEV: return kDAReturnUnsupported;
    case ENOENT: return kDAReturnNotFound;
    case EROFS: return kDAReturnNotWritable;
    default: return kDAReturnError;
    }
}

// The default place: <root>/Volumes/<label or name>, made unique; a label
// never steers the path out of the folder.
std::string defaultMountPoint(const DiskInfo& d, const std::string& label) {
    std::string name = label.empty() ? d.bsd : label;
    for (char& c : name)
        if (c == '/' || c == '\0') c = ':';
    // These two would name the folder itself or its parent, so the disk's own name is used.
    if (name == "." || name == "..") name = d.bsd;
    std::string base = platform::paths::resolve("/Volumes");
    std::string path = base + "/" + name;
    // If "Disk" is taken, "Disk 1" is tried, then "Disk 2", up to "Disk 999". The path returned at
    // the limit may still exist; the mkdir in mount() then fails.
    for (int k = 1; access(path.c_str(), F_OK) == 0 && k < 1000; ++k) path = base + "/" + name + " " + std::to_string(k);
    return path;
}

// True when the kernel lists the file-system type as registered.
bool kernelHasFileSystem(const std::string& type) {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string word, last;
        while (fields >> word) last = word;
        // A line holds either the type alone or "nodev" before it, so the last word is the type in
        // both forms.
        if (last == type) return true;
    }
    return false;
}

// mount(2) failed with ENODEV. The kernel already tried to load the type's
// module: a type it still does not list cannot be mounted however often the
// caller tries ("unsupported"); a listed one failed for another reason.
DAReturn missingFileSystem(const std::string& type) {
    return kernelHasFileSystem(type) ? kDAReturnError : kDAReturnUnsupported;
}

bool underVolumes(const std::string& path) {
    // The closing slash keeps a sibling such as "/VolumesOld" from matching.
    std::string base = platform::paths::resolve("/Volumes") + "/";
    return path.compare(0, base.size(), base) == 0;
}

} // namespace

DAReturn mount(const DiskInfo& d, const std::string& path, bool whole, const std::vector<std::string>& args) {
    // The whole form mounts each partition at its default place and does not use path. One success
    // is enough for 0; if all fail, the last failure is returned, and with no partitions the
    // answer is "not found".
    if (whole) {
        DAReturn last = 0;
        bool any = false;
        for (const std::string& p : partitionsOf(d.whole ? d.bsd : d.wholeBsd)) {
            DiskInfo part;
            if (!lookup(p, part)) continue;
            DAReturn s = mount(part, "", false, args);
            any = any || s == 0;
            last = s;
        }
        return any ? 0 : last ? last : kDAReturnNotFound;
    }
    unsigned long flags = d.writable ? 0 : MS_RDONLY;
    // Arguments apply in order, so the later of "ro" and "rw" wins, and "rw" also lifts the
    // default taken from the disk. "nobrowse" is accepted without effect; an unknown word refuses
    // the mount before anything is touched.
    for (const std::string& a : args) {
        if (a == "ro") flags |= MS_RDONLY;
        else if (a == "rw") flags &= ~MS_RDONLY;
        else if (a == "nosuid") flags |= MS_NOSUID;
        else if (a == "nodev") flags |= MS_NODEV;
        else if (a == "noexec") flags |= MS_NOEXEC;
        else if (a != "nobrowse") return kDAReturnBadArgument;
    }
    // Approval comes before the other checks, so a dissent is what the caller sees even for a disk
    // that could not be mounted anyway.
    if (DAReturn s = approvalStatus(d)) return s;
    if (d.apfs) return kDAReturnUnsupported;
    if (!mountPointsOf(d).empty()) return kDAReturnBusy;
    std::string type, label;
    probe(d.devicePath, type, label);
    if (type.empty()) return kDAReturnUnsupported;
    std::string target = path;
    // Remembers whether the folder was created here: only then may a failed mount remove it.
    bool made = false;
    if (target.empty()) {
        target = defaultMountPoint(d, label);
        // mkdir fails if someone took the name since it was chosen, so a mount never lands on
        // another's folder by default.
        if (!makeDirectories(platform::paths::resolve("/Volumes")) || mkdir(target.c_str(), 0755) != 0)
            return kDAReturnNoResources;
        made = true;
    }
    if (::mount(d.devicePath.c_str(), target.c_str(), type.c_str(), flags, nullptr) != 0) {
        // Saved first, because rmdir may overwrite errno.
        int err = errno;
        if (made) rmdir(target.c_str());
        return err == ENODEV ? missingFileSystem(type) : fromErrno(err);
    }
    return 0;
}

DAReturn unmount(const DiskInfo& d, bool whole) {
    std::vector<DiskInfo> disks;
    if (whole) {
        std::string w = d.whole ? d.bsd : d.wholeBsd;
        // Partitions come before the whole disk itself. Entries that vanish after the listing are
        // skipped.
        for (const std::string& p : partitionsOf(w)) {
            DiskInfo part;
            if (lookup(p, part)) disks.push_back(part);
        }
        DiskInfo self;
        if (lookup(w, self)) disks.push_back(self);
    } else {
        disks.push_back(d);
    }
    bool any = false;
    for (const DiskInfo& disk : disks) {
        for (const std::string& point : mountPointsOf(disk)) {
            any = true;
            // The first failure ends the work, and mounts already taken off stay off. Points come
            // latest first, so stacked mounts are removed from the top down.
            if (umount2(point.c_str(), 0) != 0) return fromErrno(errno);
            // Only folders under Volumes are cleaned up; rmdir leaves one that is not empty.
            if (underVolumes(point)) rmdir(point.c_str());
        }
    }
    // Reads as (any || whole): a whole unmount with nothing mounted succeeds, while a single disk
    // reports "not mounted".
    return any || whole ? 0 : kDAReturnNotMounted;
}

DAReturn eject(const DiskInfo& d) {
    // Ejecting a partition acts on the whole disk that holds it.
    std::string w = d.whole ? d.bsd : d.wholeBsd;
    DiskInfo whole;
    if (!lookup(w, whole)) return kDAReturnNotFound;
    if (!whole.loop || whole.apfs) return kDAReturnUnsupported;
    if (!mountPointsOf(whole).empty()) return kDAReturnBusy;
    // Each partition is checked before the loop device is detached, as a mount on any of them
    // still needs it.
    for (const std::string& p : partitionsOf(w)) {
        DiskInfo part;
        if (lookup(p, part) && !mountPointsOf(part).empty()) return kDAReturnBusy;
    }
    int fd = open(whole.devicePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fromErrno(errno);
    int rc = ioctl(fd, LOOP_CLR_FD, 0);
    // Saved before close can change it.
    int err = errno;
    close(fd);
    return rc == 0 ? 0 : fromErrno(err);
}

} // namespace da

namespace {

dispatch_queue_t worker() {
    // A serial queue, so operations run one at a time in the order they were submitted, across all
    // sessions.
    static dispatch_queue_t q = dispatch_queue_create("diskarbitration.worker", DISPATCH_QUEUE_SERIAL);
    return q;
}

// Runs op on the worker, then the callback on the session's queue.
void submit(DADiskRef disk, DADiskMountCallback callback, void* context, std::function<DAReturn(const da::DiskInfo&)> op) {
    // Without a disk there is no session to answer on, so the callback is not called.
    if (!disk) return;
    // Holds the disk, and through it the session, until the callback has returned; the inner block
    // releases it.
    CFRetain(disk);
    dispatch_async(worker(), [disk, callback, context, op] {
        da::DiskInfo info;
        // Looked up when the operation runs, not when it was submitted, since operations ahead in
        // the queue may have changed the disk.
        DAReturn status = da::lookup(disk->bsd, info) ? op(info) : kDAReturnNotFound;
        DADissenterRef dissenter = status ? DADissenterCreate(nullptr, status, nullptr) : nullptr;
        // The queue is read after the operation ends, so a change made meanwhile counts. A session
        // without a queue is answered on a global one.
        dispatch_queue_t q = disk->session->queue ? disk->session->queue
                                                  : dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
        dispatch_async(q, [disk, callback, context, dissenter] {
            // A null dissenter means success. Disk and dissenter are released right after, so a
            // callback that wants to keep them must retain them.
            if (callback) callback(disk, dissenter, context);
            CFRelease(dissenter);
            CFRelease(disk);
        });
    });
}

std::string urlPath(CFURLRef url) {
    uint8_t buf[PATH_MAX];
    // The empty string makes mount() choose the default mount point.
    if (!url || !CFURLGetFileSystemRepresentation(url, true, buf, sizeof buf)) return {};
    return reinterpret_cast<const char*>(buf);
}

} // namespace

void DADiskMount(DADiskRef disk, CFURLRef path, DADiskMountOptions options, DADiskMountCallback callback,
                 void* context) {
    DADiskMountWithArguments(disk, path, options, callback, context, nullptr);
}

void DADiskMountWithArguments(DADiskRef disk, CFURLRef path, DADiskMountOptions options,
                              DADiskMountCallback callback, void* context, CFStringRef arguments[]) {
    std::vector<std::string> args;
    // The array ends with a null entry. Text that cannot be converted or does not fit becomes "?",
    // which mount() refuses as a bad argument instead of dropping it silently.
    for (size_t k = 0; arguments && arguments[k]; ++k) {
        char buf[256];
        args.push_back(CFStringGetCString(arguments[k], buf, sizeof buf, kCFStringEncodingUTF8) ? buf : "?");
    }
    std::string target = urlPath(path);
    bool whole = options & kDADiskMountOptionWhole;
    // Captured by value, because the operation runs after this call has returned.
    submit(disk, callback, context, [=](const da::DiskInfo& d) { return da::mount(d, target, whole, args); });
}

void DADiskUnmount(DADiskRef disk, DADiskUnmountOptions options, DADiskUnmountCallback callback, void* context) {
    bool whole = options & kDADiskUnmountOptionWhole;
    submit(disk, callback, context, [=](const da::DiskInfo& d) { return da::unmount(d, whole); });
}

void DADiskEject(DADiskRef disk, DADiskEjectOptions, DADiskEjectCallback callback, void* context) {
    submit(disk, callback, context, [](const da::DiskInfo& d) { return da::eject(d); });
}
