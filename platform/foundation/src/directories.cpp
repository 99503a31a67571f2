/*
 * Finds the Library folder below HOME and makes folders with all their missing parents.
 */
#include "platform/Directories.h"
#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>

namespace platform::foundation {

std::optional<std::string> userLibraryDirectory() {
    const char* home = getenv("HOME");
    if (!home || !*home) return std::nullopt;
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return h + "/Library";
}

bool createDirectory(const std::string& path) {
    if (path.empty()) return false;
    // Starting at 1 skips the leading slash: "/a/b" tries "/a", then "/a/b". EEXIST also comes
    // back for a plain file, hence the final stat.
    for (size_t pos = 1;; ++pos) {
        pos = path.find('/', pos);
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (pos == std::string::npos) break;
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace platform::foundation
