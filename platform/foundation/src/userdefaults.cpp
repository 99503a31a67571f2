/*
 * Keeps an application's boolean settings in a property list file. Nothing is cached: a read loads
 * and parses the whole file, and a write loads it, changes one key and replaces it. Objects with
 * the same path therefore see each other's finished writes.
 */
#include "platform/UserDefaults.h"
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include "platform/CoreFoundation.h"
#include "platform/Directories.h"

namespace platform::foundation {

namespace {

std::string configHome() {
    const char* x = getenv("XDG_CONFIG_HOME");
    // Only an absolute value counts; an empty or relative one falls through to HOME.
    if (x && *x == '/') return x;
    const char* home = getenv("HOME");
    return std::string(home && *home ? home : "/") + "/.config";
}

CFStringRef cfString(const std::string& s) {
    return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}

// The stored dictionary as a mutable copy; empty when there is none.
CFMutableDictionaryRef load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CFMutableDictionaryRef out = nullptr;
    if (!bytes.empty()) {
        CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr);
        CFRelease(data);
        // A property list may have another type at its root, such as an array; that is treated
        // like no file. The mutable copy is a separate object, so the parsed one is released
        // either way.
        if (plist && CFGetTypeID(plist) == CFDictionaryGetTypeID())
            out = CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(plist));
        if (plist) CFRelease(plist);
    }
    if (!out) out = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    return out;
}

} // namespace

UserDefaults::UserDefaults(std::string bundleIdentifier) {
    path_ = configHome() + "/" + bundleIdentifier + "/" + bundleIdentifier + ".plist";
}

bool UserDefaults::boolForKey(const std::string& key) const {
    CFMutableDictionaryRef dict = load(path_);
    CFStringRef k = cfString(key);
    CFTypeRef v = CFDictionaryGetValue(dict, k);
    // The value is borrowed from dict, so it is read before dict is released and not released
    // itself. The type is checked first because a stored string or number is no CFBoolean.
    bool out = v && CFGetTypeID(v) == CFBooleanGetTypeID() && CFBooleanGetValue(static_cast<CFBooleanRef>(v));
    CFRelease(k);
    CFRelease(dict);
    return out;
}

bool UserDefaults::setBool(bool value, const std::string& key) {
    // Starts from the stored dictionary so that the other keys survive the write.
    CFMutableDictionaryRef dict = load(path_);
    CFStringRef k = cfString(key);
    CFDictionarySetValue(dict, k, value ? kCFBooleanTrue : kCFBooleanFalse);
    CFRelease(k);
    CFDataRef data = CFPropertyListCreateData(nullptr, dict, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    CFRelease(dict);
    if (!data) return false;
    bool ok = createDirectory(path_.substr(0, path_.rfind('/')));
    // In the same folder as the target, so the rename stays within one file system and readers
    // find either the old or the new content.
    std::string tmp = path_ + ".new";
    if (ok) {
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        ok = fd >= 0;
        if (ok) {
            size_t n = CFDataGetLength(data);
            // A short write counts as a failure, and the data is flushed before the rename can put
            // it in place.
            ok = write(fd, CFDataGetBytePtr(data), n) == static_cast<ssize_t>(n) && fsync(fd) == 0;
            // close comes first in the expression so that it runs even after a failed write.
            ok = close(fd) == 0 && ok;
        }
        ok = ok && rename(tmp.c_str(), path_.c_str()) == 0;
        if (!ok) unlink(tmp.c_str());
    }
    CFRelease(data);
    return ok;
}

} // namespace platform::foundation
