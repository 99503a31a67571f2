// Property dictionaries for test registries and disk pictures.
#pragma once
#include <cstdint>
#include <string>
#include "platform/CoreFoundation.h"

namespace testsupport {

// A property dictionary built by chained calls; the caller owns dict.
struct CfProps {
    // The type callbacks make the dictionary retain its keys and values, which is why the methods
    // below can release their own references. Nothing here releases dict itself.
    CFMutableDictionaryRef dict =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // Setting a key that is already present replaces its value. Text must be valid UTF-8, because
    // creation otherwise yields null, which CFRelease does not accept.
    CfProps& text(const char* key, const std::string& value) {
        CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
        CFStringRef v = CFStringCreateWithCString(nullptr, value.c_str(), kCFStringEncodingUTF8);
        CFDictionarySetValue(dict, k, v);
        CFRelease(k);
        CFRelease(v);
        return *this;
    }
    CfProps& number(const char* key, int64_t value) {
        CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
        CFNumberRef v = CFNumberCreate(nullptr, kCFNumberSInt64Type, &value);
        CFDictionarySetValue(dict, k, v);
        CFRelease(k);
        CFRelease(v);
        return *this;
    }
    CfProps& list(const char* key, const std::string& item) {
        CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
        CFStringRef v = CFStringCreateWithCString(nullptr, item.c_str(), kCFStringEncodingUTF8);
        const void* items[] = {v};
        // The array copies the pointer out of the local items and retains the string, so both can
        // go once it is made.
        CFArrayRef a = CFArrayCreate(nullptr, items, 1, &kCFTypeArrayCallBacks);
        CFDictionarySetValue(dict, k, a);
        CFRelease(a);
        CFRelease(k);
        CFRelease(v);
        return *this;
    }
    CfProps& flag(const char* key, bool value) {
        CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
        // The boolean constants are not created here, so only the key is released.
        CFDictionarySetValue(dict, k, value ? kCFBooleanTrue : kCFBooleanFalse);
        CFRelease(k);
        return *this;
    }
};

} // namespace testsupport
