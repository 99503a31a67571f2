/*
 * Finds the recovery partition on the same whole disk as a given disk. It asks the registry for
 * partitions with the Apple boot type, turns matches into disks of the stored session and compares
 * whole-disk names. setDefaultDASession has to come first: without a session the lookup ends in
 * kDMNoDisk.
 */
#include "platform/DiskManagement.h"
#include <string>
#include "platform/IOKit.h"

namespace {

// The name is copied before whole is released; an empty result means it could not be found.
std::string wholeName(DADiskRef disk) {
    DADiskRef whole = DADiskCopyWholeDisk(disk);
    if (!whole) return {};
    const char* name = DADiskGetBSDName(whole);
    std::string out = name ? name : "";
    CFRelease(whole);
    return out;
}

} // namespace

DMManager::~DMManager() {
    if (session_) CFRelease(session_);
}

void DMManager::setDefaultDASession(DASessionRef session) {
    // Retained before the old one is released, so that setting the same session again cannot free
    // it.
    if (session) CFRetain(session);
    if (session_) CFRelease(session_);
    session_ = session;
}

DADiskRef DMManager::copyRecoveryDiskForDisk(DADiskRef disk, int* error) {
    std::string whole = disk ? wholeName(disk) : std::string();
    if (whole.empty() || !session_) {
        if (error) *error = kDMNoDisk;
        return nullptr;
    }
    CFMutableDictionaryRef matching = IOServiceMatching("IOMedia");
    CFMutableDictionaryRef props = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
    CFStringRef content = CFStringCreateWithCString(nullptr, platform::diskmanagement::kAppleBootType,
                                                    kCFStringEncodingUTF8);
    CFDictionarySetValue(props, CFSTR("Whole"), kCFBooleanFalse);
    CFDictionarySetValue(props, CFSTR("Content"), content);
    CFDictionarySetValue(matching, CFSTR(kIOPropertyMatchKey), props);
    CFRelease(content);
    CFRelease(props);
    io_iterator_t it = 0;
    DADiskRef found = nullptr;
    // Uses up the reference to matching, which is why it is not released here.
    if (IOServiceGetMatchingServices(kIOMainPortDefault, matching, &it) == KERN_SUCCESS) {
        while (io_object_t media = IOIteratorNext(it)) {
            // The first match wins; later objects are still fetched, only to be released.
            if (!found) {
                DADiskRef candidate = DADiskCreateFromIOMedia(nullptr, session_, media);
                if (candidate && wholeName(candidate) == whole) found = candidate;
                else if (candidate) CFRelease(candidate);
            }
            IOObjectRelease(media);
        }
        IOObjectRelease(it);
    }
    if (!found && error) *error = kDMNoRecoveryPartition;
    return found;
}

CFStringRef DMLocalizedUserErrorString(int error) {
    const char* text = "An unknown disk management error occurred.";
    if (error == kDMNoDisk) text = "The disk could not be found.";
    else if (error == kDMNoRecoveryPartition) text = "The disk has no recovery partition.";
    return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
}
