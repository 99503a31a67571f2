/*
 * Reads /proc/self/mountinfo anew for each question and answers with a string, empty when nothing
 * matches. table() keeps the kernel's order, which mountSource relies on: the last record for a
 * mount point wins, being the mount on top.
 */
#include "platform/tools/mounttable.h"
#include <sys/sysmacros.h>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform::tools {

namespace {

struct Mount {
    dev_t dev;
    std::string point;
    std::string source;
};

// Undoes the octal escapes of the table (\040 for a space).
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && isdigit(s[i + 1]) && isdigit(s[i + 2]) && isdigit(s[i + 3])) {
            out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<Mount> table() {
    std::vector<Mount> out;
    std::ifstream f("/proc/self/mountinfo");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string id, parent, numbers, root, point, field;
        if (!(in >> id >> parent >> numbers >> root >> point)) continue;
        // Passes over the mount options and the varying number of optional fields, up to the "-"
        // before type and source.
        while (in >> field && field != "-") {
        }
        std::string type, source;
        if (!(in >> type >> source)) continue;
        unsigned major = 0, minor = 0;
        if (sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2) continue;
        out.push_back({makedev(major, minor), unescape(point), unescape(source)});
    }
    return out;
}

} // namespace

std::string mountSource(const std::string& mountPoint) {
    std::string found;
    for (const Mount& m : table())
        if (m.point == mountPoint) found = m.source;
    return found;
}

std::string mountPointOf(dev_t dev, const std::string& path) {
    std::string best;
    for (const Mount& m : table()) {
        if (m.dev != dev) continue;
        // The added slash keeps /mnt from holding /mnt2; the root would become "//" that way and
        // is tested by itself. Only text is compared, so path should be absolute and already
        // resolved.
        bool holds = m.point == "/" || path == m.point || path.compare(0, m.point.size() + 1, m.point + "/") == 0;
        if (holds && m.point.size() >= best.size()) best = m.point;
    }
    return best;
}

} // namespace platform::tools
