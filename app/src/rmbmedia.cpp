/*
 * Turns Disk Arbitration events into RMBMediaInfo values for disks that could become recovery
 * media. RMBMediaMonitor owns a session tied to a dispatch queue; its static callbacks get the
 * monitor back from the context pointer, read the disk's description and call the registered
 * function. Partitions, read-only media and synthesized APFS disks are filtered out on the way.
 */
#include "app/RMBMedia.h"
#include <stdexcept>
#include "cftext.h"

namespace app {

namespace {

// A missing key or a value of another type counts as false.
bool flag(CFDictionaryRef d, CFStringRef key) {
    CFTypeRef v = CFDictionaryGetValue(d, key);
    return v && CFGetTypeID(v) == CFBooleanGetTypeID() && CFBooleanGetValue(static_cast<CFBooleanRef>(v));
}

std::optional<std::string> text(CFDictionaryRef d, CFStringRef key) { return cfText(CFDictionaryGetValue(d, key)); }

// The caller owns the returned dictionary and must release it.
CFDictionaryRef wholeMediaMatch() {
    const void* keys[] = {kDADiskDescriptionMediaWholeKey};
    const void* values[] = {kCFBooleanTrue};
    return CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

} // namespace

// Gives nullopt for media that cannot be used: not a whole disk, not writable, an APFS media
// object or without a BSD name. The BSD name is required because it identifies the disk from here
// on.
std::optional<RMBMediaInfo> RMBMediaInfo::fromDescription(CFDictionaryRef d) {
    if (!d || !flag(d, kDADiskDescriptionMediaWholeKey) || !flag(d, kDADiskDescriptionMediaWritableKey))
        return std::nullopt;
    auto mediaName = text(d, kDADiskDescriptionMediaNameKey);
    if (mediaName == "AppleAPFSMedia") return std::nullopt;
    auto bsd = text(d, kDADiskDescriptionMediaBSDNameKey);
    if (!bsd) return std::nullopt;
    RMBMediaInfo m;
    // A missing protocol compares unequal, so such a disk counts as not virtual.
    m.isVirtual = text(d, kDADiskDescriptionDeviceProtocolKey) == "Virtual Interface";
    m.isInternal = flag(d, kDADiskDescriptionDeviceInternalKey);
    m.name = mediaName && !mediaName->empty() ? *mediaName : "Untitled";
    CFTypeRef size = CFDictionaryGetValue(d, kDADiskDescriptionMediaSizeKey);
    // Without a numeric size the field keeps its default.
    if (size && CFGetTypeID(size) == CFNumberGetTypeID())
        CFNumberGetValue(static_cast<CFNumberRef>(size), kCFNumberSInt64Type, &m.size);
    m.BSDName = *bsd;
    return m;
}

std::optional<RMBMediaInfo> RMBMediaInfo::fromDisk(DADiskRef disk) {
    CFDictionaryRef d = disk ? DADiskCopyDescription(disk) : nullptr;
    if (!d) return std::nullopt;
    auto m = fromDescription(d);
    // DADiskCopyDescription hands over ownership, so the description is released once its values
    // are copied out.
    CFRelease(d);
    return m;
}

RMBMediaMonitor::RMBMediaMonitor(dispatch_queue_t queue) {
    session_ = DASessionCreate(kCFAllocatorDefault);
    if (!session_) throw std::runtime_error("no DiskArbitration session");
    DASessionSetDispatchQueue(session_, queue);
}

// The queue is detached before the callbacks are removed and the session is released, since the
// registrations hold a raw pointer to this object.
RMBMediaMonitor::~RMBMediaMonitor() {
    DASessionSetDispatchQueue(session_, nullptr);
    registerMediaAppearedCallback(nullptr);
    registerMediaDisappearedCallback(nullptr);
    CFRelease(session_);
}

// Registers with the session just when going from no callback to one, and unregisters on the way
// back. Swapping one callback for another replaces the function and leaves the registrations
// alone, so disks already reported are not reported again.
void RMBMediaMonitor::registerMediaAppearedCallback(Appeared callback) {
    bool had = static_cast<bool>(appeared_);
    appeared_ = std::move(callback);
    if (appeared_ && !had) {
        CFDictionaryRef match = wholeMediaMatch();
        // Changes of the volume name are watched too, and changed sends them through appeared. A
        // receiver must therefore expect the same disk more than once.
        const void* watched[] = {kDADiskDescriptionVolumeNameKey};
        CFArrayRef watch = CFArrayCreate(nullptr, watched, 1, &kCFTypeArrayCallBacks);
        DARegisterDiskAppearedCallback(session_, match, appeared, this);
        DARegisterDiskDescriptionChangedCallback(session_, match, watch, changed, this);
        CFRelease(watch);
        CFRelease(match);
    } else if (!appeared_ && had) {
        DAUnregisterCallback(session_, reinterpret_cast<void*>(appeared), this);
        DAUnregisterCallback(session_, reinterpret_cast<void*>(changed), this);
    }
}

void RMBMediaMonitor::registerMediaDisappearedCallback(Disappeared callback) {
    bool had = static_cast<bool>(disappeared_);
    disappeared_ = std::move(callback);
    if (disappeared_ && !had) {
        CFDictionaryRef match = wholeMediaMatch();
        DARegisterDiskDisappearedCallback(session_, match, disappeared, this);
        CFRelease(match);
    } else if (!disappeared_ && had) {
        DAUnregisterCallback(session_, reinterpret_cast<void*>(disappeared), this);
    }
}

void RMBMediaMonitor::appeared(DADiskRef disk, void* context) {
    auto* self = static_cast<RMBMediaMonitor*>(context);
    if (!self->appeared_) return;
    if (auto m = RMBMediaInfo::fromDisk(disk)) self->appeared_(*m);
}

void RMBMediaMonitor::changed(DADiskRef disk, CFArrayRef, void* context) { appeared(disk, context); }

// Reads just the BSD name, as the rest of the description is not needed to find the disk in a
// list.
void RMBMediaMonitor::disappeared(DADiskRef disk, void* context) {
    auto* self = static_cast<RMBMediaMonitor*>(context);
    const char* bsd = DADiskGetBSDName(disk);
    if (self->disappeared_ && bsd) self->disappeared_(bsd);
}

} // namespace app
