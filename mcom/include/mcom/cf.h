// Helpers over CoreFoundation objects and property lists. Each returns an
// owning holder (null on failure) unless its arguments are borrowed.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include "mcom/CFRef.h"
#include "mcom/FilePath.h"
#include "mcom/Optional.h"
#include "platform/CoreFoundation.h"

namespace mcom {

CFRef<CFStringRef> makeCFString(const char* utf8);
// The string's text in encoding: its own C string when it offers one, else
// counted and converted with CFStringGetBytes; "" when nothing converts.
std::string toStdString(CFStringRef str, CFStringEncoding encoding = kCFStringEncodingUTF8);

CFRef<CFURLRef> makeFileURL(const FilePath& path, bool isDirectory);
CFRef<CFURLRef> makeRelativeFileURL(const FilePath& path, CFURLRef base, bool isDirectory);
// The URL's path (resolved against its base when asked); empty when it does
// not fit 1024 bytes with its terminator or cannot be produced.
Optional<FilePath> pathFromURL(CFURLRef url, bool resolveAgainstBase);

CFRef<CFBundleRef> makeBundle(CFURLRef url);
CFRef<CFURLRef> bundleExecutableURL(CFBundleRef bundle);

inline const uint8_t* dataBytes(CFDataRef data) { return CFDataGetBytePtr(data); }
inline CFIndex dataLength(CFDataRef data) { return CFDataGetLength(data); }
CFRef<CFDataRef> makeDataNoCopy(const uint8_t* bytes, CFIndex length, CFAllocatorRef deallocator);

CFRef<CFDataRef> propertyListData(CFPropertyListRef plist, CFPropertyListFormat format);
CFRef<CFPropertyListRef> propertyListFromData(CFDataRef data);

// An immutable dictionary of count (key, value) pairs, type call-backs.
CFRef<CFDictionaryRef> makeDictionary(const std::pair<CFTypeRef, CFTypeRef>* pairs, CFIndex count);
CFRef<CFMutableDictionaryRef> makeMutableDictionary();
CFRef<CFMutableDictionaryRef> mutableCopy(CFDictionaryRef dict);
CFRef<CFMutableArrayRef> mutableCopy(CFArrayRef array);
inline void setValue(CFMutableDictionaryRef dict, CFTypeRef key, CFTypeRef value) {
    CFDictionarySetValue(dict, key, value);
}
inline CFIndex arrayCount(CFArrayRef array) { return CFArrayGetCount(array); }
inline void insertValue(CFMutableArrayRef array, CFIndex index, CFTypeRef value) {
    CFArrayInsertValueAtIndex(array, index, value);
}

// The type identifier of the types typedValue can ask for.
template <typename T>
CFTypeID typeIdOf();
template <> inline CFTypeID typeIdOf<CFDictionaryRef>() { return CFDictionaryGetTypeID(); }
template <> inline CFTypeID typeIdOf<CFArrayRef>() { return CFArrayGetTypeID(); }
template <> inline CFTypeID typeIdOf<CFStringRef>() { return CFStringGetTypeID(); }
template <> inline CFTypeID typeIdOf<CFURLRef>() { return CFURLGetTypeID(); }

// object, retained, when its type is T's; null otherwise.
template <typename T>
CFRef<T> typedValue(CFTypeRef object) {
    if (!object || CFGetTypeID(object) != typeIdOf<T>()) return CFRef<T>();
    return CFRef<T>::retain(static_cast<T>(object));
}

// The value of key in dict when its type is T's; null for a missing key and
// for a value of another type alike.
template <typename T>
CFRef<T> typedValue(CFDictionaryRef dict, CFTypeRef key) {
    return typedValue<T>(dict ? CFDictionaryGetValue(dict, key) : nullptr);
}

} // namespace mcom
