// Fixed system paths (/Library/..., /usr/sbin/..., /dev/...) go through
// Resolve so that tests can run in a private root.
#pragma once
#include <string>

namespace platform::paths {

// The root under which absolute system paths are looked up: the one given to
// SetRoot, else the environment variable BRINDLECAST_ROOT, else "" (the host).
std::string Root();
void SetRoot(const std::string& root);

// Root() + path for an absolute path; any other path unchanged.
std::string Resolve(const std::string& path);

} // namespace platform::paths
