// File URLs: a path in file-system representation, an optional base and the
// is-directory flag.
#include <unistd.h>
#include <climits>
#include <cstring>
#include <functional>
#include "object.h"

// Keeps the path as given and works out absolute forms on demand along the chain of bases. make()
// sets base only for a relative path. The object owns one reference each to base and string.
struct __CFURL : cfimpl::Object {
    __CFURL() : Object(cfimpl::kURLId) {}
    ~__CFURL() override {
        CFRelease(base);
        CFRelease(string);
    }
    bool equals(const Object& other) const override {
        auto& o = static_cast<const __CFURL&>(other);
        // The base counts, so "b" under "/a" differs from "/a/b". The hash covers path alone,
        // which is enough because equal URLs have equal paths.
        return path == o.path && isDirectory == o.isDirectory && CFEqual(base, o.base);
    }
    CFHashCode hash() const override { return std::hash<std::string>()(path); }
    std::string describe() const override {
        std::string s = text();
        if (base) s += " -- " + base->describe();
        return s;
    }
    // The path as written, with a final "/" for a directory.
    std::string text() const {
        std::string s = path;
        if (isDirectory && (s.empty() || s.back() != '/')) s += '/';
        // Only an absolute path gets the scheme; the relative directory "tmp" gives "tmp/".
        if (!s.empty() && s[0] == '/') return "file://" + s;
        return s;
    }
    // Joins text without resolving "..": "b" under "/a" gives "/a/b". A relative path without a
    // base comes back unchanged.
    std::string absolutePath() const {
        if (!base || (!path.empty() && path[0] == '/')) return path;
        std::string b = base->absolutePath();
        if (!b.empty() && b.back() != '/') b += '/';
        return b + path;
    }

    std::string path;
    bool isDirectory = false;
    const __CFURL* base = nullptr;
    mutable CFStringRef string = nullptr; // made on the first CFURLGetString
};

namespace {

// Strips all final slashes but keeps the root: "/a//" gives "/a" and "//" gives "/".
std::string trimmed(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

CFURLRef make(const uint8_t* buffer, CFIndex len, bool isDir, CFURLRef base) {
    if (!buffer || len < 0) return nullptr;
    std::string path(reinterpret_cast<const char*>(buffer), size_t(len));
    // A zero byte inside would cut the path short for C callers; the empty test also lets path[0]
    // below be a real character.
    if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
    auto* u = new __CFURL;
    u->path = path;
    u->isDirectory = isDir;
    if (path[0] != '/') {
        if (base) {
            // Retained because the destructor releases it. An absolute path ignores the base.
            u->base = static_cast<const __CFURL*>(CFRetain(base));
        } else {
            char cwd[PATH_MAX];
            // The working directory is fixed at creation, so a later chdir does not move the URL.
            // It is absolute, so the nested call does not come back here, and its new reference
            // passes straight to u->base.
            if (getcwd(cwd, sizeof cwd))
                u->base = CFURLCreateFromFileSystemRepresentation(
                    nullptr, reinterpret_cast<const uint8_t*>(cwd), CFIndex(strlen(cwd)), true);
        }
    }
    return u;
}

} // namespace

CFTypeID CFURLGetTypeID() { return cfimpl::kURLId; }

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const uint8_t* buffer, CFIndex bufLen,
                                                 Boolean isDirectory) {
    return make(buffer, bufLen, isDirectory, nullptr);
}

CFURLRef CFURLCreateFromFileSystemRepresentationRelativeToBase(CFAllocatorRef, const uint8_t* buffer,
                                                               CFIndex bufLen, Boolean isDirectory,
                                                               CFURLRef baseURL) {
    return make(buffer, bufLen, isDirectory, baseURL);
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath, CFURLPathStyle, Boolean isDirectory) {
    // A null filePath reads as empty text, which make() turns into null.
    const std::string& p = cfimpl::stringUtf8(filePath);
    return make(reinterpret_cast<const uint8_t*>(p.data()), CFIndex(p.size()), isDirectory, nullptr);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, uint8_t* buffer,
                                         CFIndex maxBufLen) {
    if (!url || !buffer || maxBufLen <= 0) return false;
    std::string p = trimmed(resolveAgainstBase ? url->absolutePath() : url->path);
    // The extra byte is the terminator: "/tmp/" is trimmed to "/tmp" and needs 5. If it does not
    // fit, nothing is written.
    if (CFIndex(p.size()) + 1 > maxBufLen) return false;
    memcpy(buffer, p.c_str(), p.size() + 1);
    return true;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle) {
    // Gives the stored path without resolving it against the base; a path that is not valid UTF-8
    // gives null.
    return url ? cfimpl::makeString(trimmed(url->path)) : nullptr;
}

// Borrowed: a caller that needs the base for longer than url must retain it.
CFURLRef CFURLGetBaseURL(CFURLRef url) { return url ? url->base : nullptr; }

// Creates a new URL even when url is already absolute, so the caller must release the result.
CFURLRef CFURLCopyAbsoluteURL(CFURLRef url) {
    if (!url) return nullptr;
    std::string p = url->absolutePath();
    return make(reinterpret_cast<const uint8_t*>(p.data()), CFIndex(p.size()), url->isDirectory, nullptr);
}

Boolean CFURLHasDirectoryPath(CFURLRef url) { return url && url->isDirectory; }

// Borrowed: the URL keeps the text it made. A URL is used by one thread at a
// time, as every object here.
CFStringRef CFURLGetString(CFURLRef url) {
    if (!url) return nullptr;
    // The cached text stays right because path and isDirectory do not change once make() has
    // returned.
    if (!url->string) url->string = cfimpl::makeString(url->text());
    return url->string;
}
