/*
 * Keeps one process-wide version behind a mutex, 10.15.7 until it is set, and compares wanted
 * versions with it.
 */
#include "platform/osversion.h"
#include <mutex>

namespace platform::sysinfo {

namespace {

constexpr OperatingSystemVersion kDefault{10, 15, 7};
std::mutex g_lock;
OperatingSystemVersion g_version = kDefault;

} // namespace

OperatingSystemVersion operatingSystemVersion() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_version;
}

void setOperatingSystemVersion(OperatingSystemVersion version) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_version = version;
}

void resetOperatingSystemVersion() { setOperatingSystemVersion(kDefault); }

bool isOperatingSystemAtLeastVersion(OperatingSystemVersion want) {
    // Works on one copy, so the three parts belong together. The first part that differs decides:
    // 11.0.0 satisfies a wish for 10.15.7, while 10.15.7 fails one for 10.16.0.
    OperatingSystemVersion v = operatingSystemVersion();
    if (v.majorVersion != want.majorVersion) return v.majorVersion > want.majorVersion;
    if (v.minorVersion != want.minorVersion) return v.minorVersion > want.minorVersion;
    return v.patchVersion >= want.patchVersion;
}

} // namespace platform::sysinfo
