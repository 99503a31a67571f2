/*
 * Moves a fixed list of macOS paths under macRoot(), which falls back to a fixed directory when
 * Root() is empty, and returns other paths unchanged.
 */
#include "platform/macpaths.h"
#include <cstring>
#include "platform/paths.h"

namespace platform::paths {

namespace {

const char* const kMapped[] = {
    "/Library/PrivilegedHelperTools",
    "/Library/LaunchDaemons",
    "/bin/launchctl",
    "/usr/sbin/diskutil",
    "/usr/bin/hdiutil",
    "/usr/sbin/bless",
    "/Volumes",
};

bool hasDotDot(const std::string& p) {
    size_t k = 0;
    while (k <= p.size()) {
        size_t e = p.find('/', k);
        if (e == std::string::npos) e = p.size();
        if (p.compare(k, e - k, "..") == 0 && e - k == 2) return true;
        k = e + 1;
    }
    return false;
}

} // namespace

std::string macRoot() {
    std::string r = Root();
    return r.empty() ? "/opt/brindlecast" : r;
}

std::string resolve(const char* path) {
    if (!path) return {};
    std::string p = path;
    for (const char* m : kMapped) {
        size_t n = strlen(m);
        // /Volumes/X matches, /VolumesX does not. A matching path with a ".." component gives an
        // empty string, as it could climb out of the root.
        if (p.compare(0, n, m) == 0 && (p.size() == n || p[n] == '/'))
            return hasDotDot(p) ? std::string() : macRoot() + p;
    }
    return p;
}

} // namespace platform::paths
