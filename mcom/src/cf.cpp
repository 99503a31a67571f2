/*
 * Wraps Core Foundation calls so that results come back in a CFRef or as a C++ value. The calls
 * used here follow the Create and Copy rule and return an owned reference, which is why results
 * are adopted rather than retained. Failure shows as an empty reference, string or Optional.
 */
#include "mcom/cf.h"
#include <cstring>
#include <vector>

namespace mcom {

CFRef<CFStringRef> makeCFString(const char* utf8) {
    return CFRef<CFStringRef>::adopt(CFStringCreateWithCString(kCFAllocatorDefault, utf8, kCFStringEncodingUTF8));
}

std::string toStdString(CFStringRef str, CFStringEncoding encoding) {
    if (!str) return {};
    // The pointer belongs to str, and it may be null even for a string that converts well, so null
    // only means taking the slower path below.
    if (const char* direct = CFStringGetCStringPtr(str, encoding)) return direct;
    CFRange all = CFRangeMake(0, CFStringGetLength(str));
    CFIndex bytes = 0;
    // The first pass only counts bytes: "Grüß" has 4 characters but needs 6 bytes in UTF-8. A loss
    // byte of 0 stops at the first character the encoding lacks, so "ü" alone in ASCII converts
    // nothing and gives an empty string.
    if (CFStringGetBytes(str, all, encoding, 0, false, nullptr, 0, &bytes) == 0) return {};
    std::string out(size_t(bytes), '\0');
    CFStringGetBytes(str, all, encoding, 0, false, reinterpret_cast<uint8_t*>(out.data()), bytes, &bytes);
    out.resize(size_t(bytes));
    return out;
}

CFRef<CFURLRef> makeFileURL(const FilePath& path, bool isDirectory) {
    return CFRef<CFURLRef>::adopt(CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(path.c_str()), CFIndex(path.string().size()),
        isDirectory));
}

CFRef<CFURLRef> makeRelativeFileURL(const FilePath& path, CFURLRef base, bool isDirectory) {
    return CFRef<CFURLRef>::adopt(CFURLCreateFromFileSystemRepresentationRelativeToBase(
        kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(path.c_str()), CFIndex(path.string().size()),
        isDirectory, base));
}

Optional<FilePath> pathFromURL(CFURLRef url, bool resolveAgainstBase) {
    uint8_t buf[1024];
    // The buffer holds the terminator too, so the longest path is 1023 bytes; a longer one gives
    // an empty result instead of a cut path.
    if (!url || !CFURLGetFileSystemRepresentation(url, resolveAgainstBase, buf, sizeof buf)) return {};
    return FilePath(reinterpret_cast<const char*>(buf));
}

CFRef<CFBundleRef> makeBundle(CFURLRef url) {
    return CFRef<CFBundleRef>::adopt(url ? CFBundleCreate(kCFAllocatorDefault, url) : nullptr);
}

CFRef<CFURLRef> bundleExecutableURL(CFBundleRef bundle) {
    return CFRef<CFURLRef>::adopt(bundle ? CFBundleCopyExecutableURL(bundle) : nullptr);
}

// The data object points at the caller's bytes, which must stay valid as long as it lives.
// deallocator then frees them, and kCFAllocatorNull would leave them alone.
CFRef<CFDataRef> makeDataNoCopy(const uint8_t* bytes, CFIndex length, CFAllocatorRef deallocator) {
    return CFRef<CFDataRef>::adopt(CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, bytes, length, deallocator));
}

CFRef<CFDataRef> propertyListData(CFPropertyListRef plist, CFPropertyListFormat format) {
    return CFRef<CFDataRef>::adopt(CFPropertyListCreateData(kCFAllocatorDefault, plist, format, 0, nullptr));
}

CFRef<CFPropertyListRef> propertyListFromData(CFDataRef data) {
    return CFRef<CFPropertyListRef>::adopt(
        CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, nullptr));
}

CFRef<CFDictionaryRef> makeDictionary(const std::pair<CFTypeRef, CFTypeRef>* pairs, CFIndex count) {
    std::vector<const void*> keys, values;
    for (CFIndex k = 0; k < count; ++k) {
        keys.push_back(pairs[k].first);
        values.push_back(pairs[k].second);
    }
    // These callbacks retain keys and values, so the caller may release its own references
    // afterwards.
    return CFRef<CFDictionaryRef>::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys.data(), values.data(), count,
                                                            &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks));
}

CFRef<CFMutableDictionaryRef> makeMutableDictionary() {
    return CFRef<CFMutableDictionaryRef>::adopt(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

CFRef<CFMutableDictionaryRef> mutableCopy(CFDictionaryRef dict) {
    // Capacity 0 sets no limit. The copy is shallow: nested containers are shared with dict.
    return CFRef<CFMutableDictionaryRef>::adopt(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, dict));
}

CFRef<CFMutableArrayRef> mutableCopy(CFArrayRef array) {
    return CFRef<CFMutableArrayRef>::adopt(CFArrayCreateMutableCopy(kCFAllocatorDefault, 0, array));
}

} // namespace mcom
