// The macOS system paths the helper and the application name literally
// (/Library/PrivilegedHelperTools, /Library/LaunchDaemons, /bin/launchctl,
// /usr/sbin/diskutil, /usr/bin/hdiutil, /usr/sbin/bless, /Volumes) live
// under the platform root on Linux; every other path is used as it stands.
#pragma once
#include <string>

namespace platform::paths {

// The platform root: Root() when set, else /opt/brindlecast.
std::string macRoot();

// path under the platform root when it is one of the table's paths or lies
// below one; any other path unchanged. A mapped path with a ".." component
// gives "" (it could leave the root), which no call can open.
std::string resolve(const char* path);

} // namespace platform::paths
