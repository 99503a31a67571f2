/*
 * Prefixes absolute paths with a process-wide root: the value from SetRoot, even an empty one, or
 * else BRINDLECAST_ROOT, read on each call.
 */
#include "platform/paths.h"
#include <cstdlib>
#include <mutex>

namespace platform::paths {

namespace {
std::mutex g_lock;
bool g_set = false;
std::string g_root;
}

std::string Root() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_set) return g_root;
    const char* env = std::getenv("BRINDLECAST_ROOT");
    return env ? std::string(env) : std::string();
}

void SetRoot(const std::string& root) {
    std::lock_guard<std::mutex> guard(g_lock);
    // Without trailing slashes "/r/" and "/etc" join as /r/etc, and "/" becomes empty.
    g_root = root;
    while (!g_root.empty() && g_root.back() == '/') g_root.pop_back();
    g_set = true;
}

std::string Resolve(const std::string& path) {
    if (path.empty() || path[0] != '/') return path;
    return Root() + path;
}

} // namespace platform::paths
