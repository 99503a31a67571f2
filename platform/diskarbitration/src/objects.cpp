/*
 * Creates the session, disk and dissenter objects and answers the calls that read them. The ways
 * to name a disk (BSD name, volume path, registry object) are each reduced to a BSD name and pass
 * through makeDisk(), which refuses names that the active source does not know. That source is the
 * test picture while it is on, otherwise the registry. A disk object stores only its name and a
 * retained session, so a description is gathered anew at each call and shows the state of that
 * moment.
 */
#include <sys/stat.h>
#include <climits>
#include <cstring>
#include "da.h"

__DASession::~__DASession() {
    if (queue) dispatch_release(queue);
}

std::string __DADissenter::describe() const {
    char buf[64];
    snprintf(buf, sizeof buf, "DADissenter 0x%x", unsigned(status));
    std::string s = buf;
    if (string) {
        CFStringRef d = CFCopyDescription(string);
        char text[256];
        // A text that does not fit the buffer is left out, and the status alone is shown.
        if (CFStringGetCString(d, text, sizeof text, kCFStringEncodingUTF8)) s += std::string(" ") + text;
        CFRelease(d);
    }
    return s;
}

// This key is also the one the event code names in its description-changed reports.
const CFStringRef kDADiskDescriptionVolumePathKey = CFSTR("DAVolumePath");
const CFStringRef kDADiskDescriptionVolumeNameKey = CFSTR("DAVolumeName");
const CFStringRef kDADiskDescriptionVolumeKindKey = CFSTR("DAVolumeKind");
const CFStringRef kDADiskDescriptionMediaSizeKey = CFSTR("DAMediaSize");
const CFStringRef kDADiskDescriptionMediaWritableKey = CFSTR("DAMediaWritable");
const CFStringRef kDADiskDescriptionMediaWholeKey = CFSTR("DAMediaWhole");
const CFStringRef kDADiskDescriptionMediaNameKey = CFSTR("DAMediaName");
const CFStringRef kDADiskDescriptionMediaBSDNameKey = CFSTR("DAMediaBSDName");
const CFStringRef kDADiskDescriptionMediaContentKey = CFSTR("DAMediaContent");
const CFStringRef kDADiskDescriptionMediaRemovableKey = CFSTR("DAMediaRemovable");
const CFStringRef kDADiskDescriptionMediaEjectableKey = CFSTR("DAMediaEjectable");
const CFStringRef kDADiskDescriptionDeviceProtocolKey = CFSTR("DADeviceProtocol");
const CFStringRef kDADiskDescriptionDeviceInternalKey = CFSTR("DADeviceInternal");

CFTypeID DASessionGetTypeID() { return kDASessionTypeId; }
CFTypeID DADiskGetTypeID() { return kDADiskTypeId; }
CFTypeID DADissenterGetTypeID() { return kDADissenterTypeId; }

DASessionRef DASessionCreate(CFAllocatorRef) { return new __DASession; }

void DASessionSetDispatchQueue(DASessionRef session, dispatch_queue_t queue) {
    if (!session) return;
    // The new queue is retained before the old one is released, so setting the same queue twice
    // does not drop its last reference. A null queue detaches the session: disk events are then
    // dropped, while the results of mount, unmount and eject go to a global queue.
    if (queue) dispatch_retain(queue);
    if (session->queue) dispatch_release(session->queue);
    session->queue = queue;
}

namespace {

// Null for a missing session, an empty name or an unknown disk, so callers can pass on whatever
// name they found without checking it first.
DADiskRef makeDisk(DASessionRef session, const std::string& bsd) {
    if (!session || bsd.empty()) return nullptr;
    if (da::fixtureActive()) {
        if (!da::fixtureHas(bsd)) return nullptr;
    } else {
        da::DiskInfo info;
        if (!da::lookup(bsd, info)) return nullptr;
    }
    auto* d = new __DADisk;
    d->bsd = bsd;
    // The disk keeps its session alive; the destructor gives this reference back.
    d->session = static_cast<DASessionRef>(const_cast<void*>(CFRetain(session)));
    return d;
}

void setString(CFMutableDictionaryRef d, CFStringRef key, const std::string& value) {
    CFStringRef v = CFStringCreateWithCString(nullptr, value.c_str(), kCFStringEncodingUTF8);
    if (v) CFDictionarySetValue(d, key, v);
    CFRelease(v);
}

} // namespace

DADiskRef DADiskCreateFromBSDName(CFAllocatorRef, DASessionRef session, const char* name) {
    // A null name becomes the empty one, which makeDisk() refuses.
    return makeDisk(session, name ? name : "");
}

DADiskRef DADiskCreateFromVolumePath(CFAllocatorRef, DASessionRef session, CFURLRef path) {
    uint8_t buf[PATH_MAX];
    if (!CFURLGetFileSystemRepresentation(path, true, buf, sizeof buf)) return nullptr;
    std::string at = reinterpret_cast<const char*>(buf);
    // Both look-ups compare the path with mount points as a whole, so a file or folder below a
    // mount point finds no disk.
    std::string dev = da::fixtureActive() ? da::fixtureDiskAt(at) : da::deviceMountedAt(at);
    if (dev.empty()) return nullptr;
    return makeDisk(session, dev);
}

DADiskRef DADiskCreateFromIOMedia(CFAllocatorRef, DASessionRef session, io_service_t media) {
    CFTypeRef name = IORegistryEntryCreateCFProperty(media, CFSTR(kIOBSDNameKey), nullptr, 0);
    char buf[128] = {};
    // The property's type is checked before the cast, and a name too long for the buffer fails
    // instead of being cut short to another disk's name.
    bool ok = CFGetTypeID(name) == CFStringGetTypeID() &&
              CFStringGetCString(static_cast<CFStringRef>(name), buf, sizeof buf, kCFStringEncodingUTF8);
    CFRelease(name);
    return ok ? makeDisk(session, buf) : nullptr;
}

DADiskRef DADiskCopyWholeDisk(DADiskRef disk) {
    da::DiskInfo info;
    if (!disk || !da::lookup(disk->bsd, info)) return nullptr;
    // The same object with one more reference, so the caller releases the result in this case just
    // as for a newly made disk.
    if (info.whole) return static_cast<DADiskRef>(const_cast<void*>(CFRetain(disk)));
    return makeDisk(disk->session, info.wholeBsd);
}

// The text lives inside the disk object and is valid only as long as the disk is.
const char* DADiskGetBSDName(DADiskRef disk) { return disk ? disk->bsd.c_str() : nullptr; }

CFDictionaryRef DADiskCopyDescription(DADiskRef disk) {
    // The test picture's description is handed out as it was put; nothing from the registry is
    // mixed in.
    if (disk && da::fixtureActive()) return da::fixtureDescription(disk->bsd);
    da::DiskInfo info;
    if (!disk || !da::lookup(disk->bsd, info)) return nullptr;
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    setString(d, kDADiskDescriptionMediaBSDNameKey, info.bsd);
    setString(d, kDADiskDescriptionMediaNameKey, info.bsd);
    setString(d, kDADiskDescriptionMediaContentKey, info.content);
    int64_t size = int64_t(info.size);
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &size);
    // The dictionary retains the number, so the local reference is released right after.
    CFDictionarySetValue(d, kDADiskDescriptionMediaSizeKey, n);
    CFRelease(n);
    CFDictionarySetValue(d, kDADiskDescriptionMediaWritableKey, info.writable ? kCFBooleanTrue : kCFBooleanFalse);
    CFDictionarySetValue(d, kDADiskDescriptionMediaWholeKey, info.whole ? kCFBooleanTrue : kCFBooleanFalse);
    CFDictionarySetValue(d, kDADiskDescriptionMediaRemovableKey, info.removable ? kCFBooleanTrue : kCFBooleanFalse);
    // Loop devices count as ejectable although not removable, in line with eject(), which detaches
    // them.
    CFDictionarySetValue(d, kDADiskDescriptionMediaEjectableKey,
                         info.removable || info.loop ? kCFBooleanTrue : kCFBooleanFalse);
    setString(d, kDADiskDescriptionDeviceProtocolKey, info.loop ? "Virtual Interface" : "Unknown");
    // The exact opposite of ejectable: a fixed disk is internal, while a loop device or removable
    // disk is not.
    CFDictionarySetValue(d, kDADiskDescriptionDeviceInternalKey,
                         !info.removable && !info.loop ? kCFBooleanTrue : kCFBooleanFalse);
    // The device path of an APFS object is its store's, so probing it would describe the store and
    // not the volume.
    if (!info.apfs) {
        std::string type, label;
        da::probe(info.devicePath, type, label);
        if (!type.empty()) setString(d, kDADiskDescriptionVolumeKindKey, type);
        if (!label.empty()) setString(d, kDADiskDescriptionVolumeNameKey, label);
        std::vector<std::string> mounts = da::mountPointsOf(info);
        // With several mount points the latest is reported. An unmounted disk has no path key at
        // all, so a reader must expect it to be absent.
        if (!mounts.empty()) {
            CFURLRef url = CFURLCreateFromFileSystemRepresentation(
                nullptr, reinterpret_cast<const uint8_t*>(mounts[0].data()), CFIndex(mounts[0].size()), true);
            if (url) CFDictionarySetValue(d, kDADiskDescriptionVolumePathKey, url);
            CFRelease(url);
        }
    }
    return d;
}

io_service_t DADiskCopyIOMedia(DADiskRef disk) {
    if (!disk) return IO_OBJECT_NULL;
    return IOServiceGetMatchingService(kIOMasterPortDefault, IOBSDNameMatching(0, 0, disk->bsd.c_str()));
}

DADissenterRef DADissenterCreate(CFAllocatorRef, DAReturn status, CFStringRef string) {
    auto* d = new __DADissenter;
    d->status = status;
    d->string = static_cast<CFStringRef>(CFRetain(string));
    return d;
}

// A null dissenter reads as 0, matching the callbacks, which get a null dissenter on success.
DAReturn DADissenterGetStatus(DADissenterRef dissenter) { return dissenter ? dissenter->status : 0; }
CFStringRef DADissenterGetStatusString(DADissenterRef dissenter) { return dissenter ? dissenter->string : nullptr; }
