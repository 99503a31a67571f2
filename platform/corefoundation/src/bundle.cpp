// Bundles: a folder with Contents/Info.plist; the executable named by
// CFBundleExecutable in Contents/MacOS.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <string>
#include "object.h"

// Owns one reference to url and one to info, which CFBundleCreate fills in. Equality is the base
// class's identity test, so two bundles made from the same folder are not equal.
struct __CFBundle : cfimpl::Object {
    __CFBundle() : Object(cfimpl::kBundleId) {}
    ~__CFBundle() override {
        CFRelease(url);
        CFRelease(info);
    }
    std::string describe() const override { return "CFBundle " + root; }

    std::string root;
    CFURLRef url = nullptr;
    CFDictionaryRef info = nullptr;
};

namespace {

CFDataRef readSmallFile(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links in the
    // folders above it are still followed.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    std::string bytes;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && bytes.size() < (16u << 20)) bytes.append(buf, size_t(n));
    // Closed before n is looked at, so a failed read does not leak the descriptor.
    close(fd);
    if (n < 0) return nullptr;
    return CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), CFIndex(bytes.size()));
}

CFURLRef fileURL(const std::string& path, bool dir) {
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                   CFIndex(path.size()), dir);
}

} // namespace

CFTypeID CFBundleGetTypeID() { return cfimpl::kBundleId; }

// Gives null unless the path is a folder with a readable Info.plist whose root is a dictionary.
// The caller owns the new bundle.
CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
    uint8_t path[PATH_MAX];
    if (!CFURLGetFileSystemRepresentation(bundleURL, true, path, sizeof path)) return nullptr;
    std::string root(reinterpret_cast<const char*>(path));
    struct stat st;
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    CFDataRef data = readSmallFile(root + "/Contents/Info.plist");
    if (!data) return nullptr;
    CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr);
    CFRelease(data);
    // A failed parse ends here too: CFGetTypeID(nullptr) is 0, which is no dictionary id, and
    // CFRelease ignores null.
    if (CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
        CFRelease(plist);
        return nullptr;
    }
    auto* b = new __CFBundle;
    b->root = root;
    b->url = fileURL(root, true);
    // The reference from the parser moves into the bundle, so plist is neither retained nor
    // released here.
    b->info = static_cast<CFDictionaryRef>(plist);
    return b;
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) {
    if (!bundle) return nullptr;
    auto name = static_cast<CFStringRef>(CFDictionaryGetValue(bundle->info, CFSTR("CFBundleExecutable")));
    // The name is borrowed from info. A missing entry has type 0 and fails this test like an entry
    // of another type.
    if (CFGetTypeID(name) != CFStringGetTypeID()) return nullptr;
    const std::string& n = cfimpl::stringUtf8(name);
    // The name has to be a single path component, so that the path built below stays directly
    // inside Contents/MacOS.
    if (n.empty() || n.find('/') != std::string::npos || n == "." || n == "..") return nullptr;
    std::string path = bundle->root + "/Contents/MacOS/" + n;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    return fileURL(path, false);
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
    // The caller gets its own reference and must release it, unlike the Get functions below, whose
    // results live only as long as the bundle.
    return bundle ? static_cast<CFURLRef>(CFRetain(bundle->url)) : nullptr;
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle) { return bundle ? bundle->info : nullptr; }

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
    return bundle ? CFDictionaryGetValue(bundle->info, key) : nullptr;
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
    CFTypeRef v = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleIdentifier"));
    return CFGetTypeID(v) == CFStringGetTypeID() ? static_cast<CFStringRef>(v) : nullptr;
}

// The application's own bundle: the folder three levels above the running
// executable when it lies in <bundle>/Contents/MacOS; null otherwise.
CFBundleRef CFBundleGetMainBundle() {
    // The first call works this out and later calls reuse it, a null result included. The static
    // keeps its reference for the life of the process, so callers must not release it.
    static CFBundleRef main = [] () -> CFBundleRef {
        char exe[PATH_MAX];
        // readlink writes no terminator, so the length it returns delimits the path.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return nullptr;
        std::string path(exe, size_t(n));
        size_t slash = path.rfind('/');
        const std::string tail = "/Contents/MacOS";
        // The length test keeps the subtraction from wrapping below zero. For
        // /a/App.app/Contents/MacOS/run, slash is 25 and tail is 15 long, so the root is the first
        // 10 characters, /a/App.app.
        if (slash == std::string::npos || slash < tail.size() || path.compare(slash - tail.size(), tail.size(), tail) != 0)
            return nullptr;
        std::string root = path.substr(0, slash - tail.size());
        CFStringRef s = CFStringCreateWithCString(nullptr, root.c_str(), kCFStringEncodingUTF8);
        CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, s, kCFURLPOSIXPathStyle, true);
        CFBundleRef bundle = CFBundleCreate(nullptr, url);
        CFRelease(url);
        CFRelease(s);
        return bundle;
    }();
    return main;
}
