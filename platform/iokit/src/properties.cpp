/*
 * Reads one registry property and turns it into a plain C++ value. The three readers fetch an
 * owned CF value through the same helper, convert it if its type fits and release it before they
 * return.
 */
#include "platform/iokit_properties.h"

namespace platform::iokit {

namespace {

// The property, owned by the caller (null when missing).
CFTypeRef property(io_object_t o, const char* key) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = k ? IORegistryEntryCreateCFProperty(o, k, nullptr, 0) : nullptr;
    CFRelease(k);
    return v;
}

} // namespace

std::string stringProperty(io_object_t o, const char* key) {
    CFTypeRef v = property(o, key);
    // Zero-filled, so a value of another type comes back as an empty string.
    char buf[1024] = {};
    if (CFGetTypeID(v) == CFStringGetTypeID())
        CFStringGetCString(static_cast<CFStringRef>(v), buf, sizeof buf, kCFStringEncodingUTF8);
    CFRelease(v);
    return buf;
}

int64_t numberProperty(io_object_t o, const char* key) {
    CFTypeRef v = property(o, key);
    int64_t n = 0;
    if (CFGetTypeID(v) == CFNumberGetTypeID()) CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n);
    CFRelease(v);
    return n;
}

bool flagProperty(io_object_t o, const char* key) {
    CFTypeRef v = property(o, key);
    // Comparing pointers is enough because CF has a single true object; a number 1 therefore reads
    // as false.
    bool yes = v == kCFBooleanTrue;
    CFRelease(v);
    return yes;
}

} // namespace platform::iokit
