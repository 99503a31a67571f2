/*
 * Keeps a table of mounted volumes, keyed by device name, from DiskArbitration callbacks. Appeared
 * and changed disks both go through update, which reads a MountInfo and stores it, or removes the
 * entry when the disk lacks the needed details. After each update or removal the callback gets the
 * full list. The table has no lock, so records must be read on the queue given to the constructor,
 * and that queue must run one block at a time. Separately, the volume at "/" is looked up once and
 * kept.
 */
#include "app/MountMonitor.h"
#include <sys/vfs.h>
#include <climits>
#include <mutex>
#include <stdexcept>
#include "cftext.h"
#include "platform/mounts.h"

namespace app {

namespace {

// UTF-8 with invalid bytes replaced by U+FFFD.
std::string validUtf8(const char* s) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        unsigned char c = *p;
        // The lead byte gives the length: 0xE2 >> 4 is 14, so 3 bytes. A stray continuation byte
        // such as 0x80 matches none and gives 0.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0;
        // Also guards the end of the text: the terminator is not a continuation byte, so the loop
        // stops there and reads no further.
        for (int k = 1; ok && k < len; ++k) ok = (p[k] >> 6) == 2;
        if (ok && len > 1) {
            // The mask keeps the payload bits of the lead byte. For E2 82 AC it leaves 0x2, and
            // the next two bytes bring it to 0x82 and then 0x20AC.
            uint32_t cp = c & (0xFF >> (len + 1));
            for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
            // Rejects overlong forms, surrogates and values above 0x10FFFF. C0 80 decodes to 0,
            // below the 0x80 minimum for two bytes.
            ok = cp >= (len == 2 ? 0x80u : len == 3 ? 0x800u : 0x10000u) && cp <= 0x10FFFF &&
                 !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            // Skips one byte, not the whole sequence, so a valid character right after a bad byte
            // is kept. C0 80 becomes two replacement characters.
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), size_t(len));
        p += len;
    }
    return out;
}

int64_t usedBytes(const std::string& mountPoint) {
    struct statfs st;
    if (statfs(mountPoint.c_str(), &st) != 0) return 0;
    // Counts blocks reserved for the superuser as used, because f_bavail leaves them out. With
    // 1000 blocks, 400 available and a block size of 4096, the result is 2457600. A failed statfs
    // gives 0.
    return int64_t((uint64_t(st.f_blocks) - uint64_t(st.f_bavail)) * uint64_t(st.f_bsize));
}

} // namespace

// Yields a value when the disk has a mount path, a size and a writable flag of the expected types.
// An unmounted disk has no path and gives nothing.
std::optional<MountInfo> MountInfo::fromDisk(DADiskRef disk) {
    const char* bsd = DADiskGetBSDName(disk);
    if (!bsd) return std::nullopt;
    CFDictionaryRef desc = DADiskCopyDescription(disk);
    if (!desc) return std::nullopt;
    std::optional<MountInfo> out;
    CFTypeRef url = CFDictionaryGetValue(desc, kDADiskDescriptionVolumePathKey);
    CFTypeRef size = CFDictionaryGetValue(desc, kDADiskDescriptionMediaSizeKey);
    CFTypeRef writable = CFDictionaryGetValue(desc, kDADiskDescriptionMediaWritableKey);
    uint8_t path[PATH_MAX];
    int64_t bytes = 0;
    if (url && CFGetTypeID(url) == CFURLGetTypeID() && size && CFGetTypeID(size) == CFNumberGetTypeID() &&
        CFNumberGetValue(static_cast<CFNumberRef>(size), kCFNumberSInt64Type, &bytes) && writable &&
        CFGetTypeID(writable) == CFBooleanGetTypeID() &&
        CFURLGetFileSystemRepresentation(static_cast<CFURLRef>(url), true, path, sizeof path)) {
        MountInfo m;
        m.mountPoint = reinterpret_cast<const char*>(path);
        m.name = cfText(CFDictionaryGetValue(desc, kDADiskDescriptionVolumeNameKey)).value_or("Untitled");
        m.size = bytes;
        m.writable = CFBooleanGetValue(static_cast<CFBooleanRef>(writable));
        // remove builds its key with the same conversion, and the two must stay alike or entries
        // would not be found again.
        m.device = validUtf8(bsd);
        m.used = usedBytes(m.mountPoint);
        out = std::move(m);
    }
    CFRelease(desc);
    return out;
}

std::shared_ptr<MountMonitor> MountMonitor::make(dispatch_queue_t queue, Callback callback) {
    return std::make_shared<MountMonitor>(queue, std::move(callback));
}

MountMonitor::MountMonitor(dispatch_queue_t queue, Callback callback) : callback_(std::move(callback)) {
    session_ = DASessionCreate(kCFAllocatorDefault);
    if (!session_) throw std::runtime_error("cannot open a DiskArbitration session");
    DASessionSetDispatchQueue(session_, queue);
    // The callbacks get the raw this pointer, so the monitor must stay at one address until its
    // destructor has unregistered them.
    DARegisterDiskAppearedCallback(session_, nullptr, appeared, this);
    DARegisterDiskDisappearedCallback(session_, nullptr, disappeared, this);
    DARegisterDiskDescriptionChangedCallback(session_, nullptr, nullptr, changed, this);
}

MountMonitor::~MountMonitor() {
    // The session is taken off its queue first, so that no further callbacks are scheduled while
    // they are being unregistered. Each is matched by function and context, as it was registered.
    DASessionSetDispatchQueue(session_, nullptr);
    DAUnregisterCallback(session_, reinterpret_cast<void*>(appeared), this);
    DAUnregisterCallback(session_, reinterpret_cast<void*>(disappeared), this);
    DAUnregisterCallback(session_, reinterpret_cast<void*>(changed), this);
    CFRelease(session_);
}

std::vector<MountInfo> MountMonitor::records() const {
    std::vector<MountInfo> out;
    out.reserve(mountInfo_.size());
    for (const auto& [device, info] : mountInfo_) out.push_back(info); // the map keeps plain text order
    return out;
}

void MountMonitor::appeared(DADiskRef disk, void* context) { static_cast<MountMonitor*>(context)->update(disk); }
void MountMonitor::disappeared(DADiskRef disk, void* context) { static_cast<MountMonitor*>(context)->remove(disk); }
void MountMonitor::changed(DADiskRef disk, CFArrayRef, void* context) {
    static_cast<MountMonitor*>(context)->update(disk);
}

void MountMonitor::update(DADiskRef disk) {
    std::optional<MountInfo> info = MountInfo::fromDisk(disk);
    // A disk that is still present but was unmounted arrives as a change without a path, and is
    // handled as a removal.
    if (!info) {
        remove(disk);
        return;
    }
    std::string device = info->device;
    mountInfo_[device] = std::move(*info);
    if (callback_) callback_(records());
}

void MountMonitor::remove(DADiskRef disk) {
    const char* bsd = DADiskGetBSDName(disk);
    if (!bsd) return;
    // Disks that were not in the table, such as unmounted partitions, leave without a callback.
    if (mountInfo_.erase(validUtf8(bsd)) == 0) return;
    if (callback_) callback_(records());
}

// Asks DiskArbitration first and falls back to the mount source when no device name comes back.
// The volume name is then left empty.
SystemVolume computeSystemVolume() {
    SystemVolume out;
    bool found = false;
    CFURLRef root = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>("/"), 1, true);
    DASessionRef session = DASessionCreate(kCFAllocatorDefault);
    DADiskRef disk = session && root ? DADiskCreateFromVolumePath(kCFAllocatorDefault, session, root) : nullptr;
    CFDictionaryRef desc = disk ? DADiskCopyDescription(disk) : nullptr;
    if (desc) {
        if (std::optional<std::string> bsd = cfText(CFDictionaryGetValue(desc, kDADiskDescriptionMediaBSDNameKey))) {
            out.device = *bsd;
            out.name = cfText(CFDictionaryGetValue(desc, kDADiskDescriptionVolumeNameKey)).value_or("Untitled");
            found = true;
        }
    }
    CFRelease(desc);
    CFRelease(disk);
    CFRelease(session);
    CFRelease(root);
    if (!found) {
        // The source of the file system at "/": a device path gives its
        // last component.
        char source[PATH_MAX];
        struct statfs st;
        if (statfs("/", &st) == 0 && platform::mounts::FindSource("/", source, sizeof source) == 0) {
            std::string s = source;
            // "/dev/disk1s1" gives "disk1s1". Without a slash, rfind returns npos, adding 1 wraps
            // to 0, and the whole string is kept.
            out.device = s.substr(s.rfind('/') + 1);
        }
        out.name.clear();
    }
    return out;
}

const SystemVolume& systemVolume() {
    static std::once_flag once;
    static SystemVolume* value = nullptr;
    // The object is never deleted, so the returned reference stays valid even while static objects
    // are destroyed at exit.
    std::call_once(once, [] { value = new SystemVolume(computeSystemVolume()); });
    return *value;
}

} // namespace app
