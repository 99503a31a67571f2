/*
 * Answers questions about mounted file systems from a mountinfo table that is read afresh for each
 * request, so nothing is cached between calls. ReadTable turns the text into Mount records;
 * FindMountPoint picks one by device number and FindSource by mount point, and both copy the
 * answer out through Store and return errno values. GetFsStat lists the records with statvfs
 * figures and reports failure as -1 with errno set. ReadDiskSerial stands apart: it looks in sysfs
 * and returns a bool.
 */
#include "platform/mounts.h"
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "platform/paths.h"

namespace platform::mounts {

namespace {

struct Mount {
    uint64_t dev;
    std::string mountPoint;
    std::string source;
};

// Undoes the table's octal escapes (\040 for a space and the like).
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The first digit is at most 3 so that the value fits a byte: \040 gives 0*64 + 4*8 + 0 =
        // 32, a space. A cut-off or malformed escape is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

int ReadTable(std::vector<Mount>* out, const std::string& path = paths::Resolve("/proc/self/mountinfo")) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return errno ? errno : ENOENT;
    char* line = nullptr;
    size_t cap = 0;
    while (::getline(&line, &cap, f) > 0) {
        std::vector<std::string> fields;
        const char* p = line;
        while (*p) {
            while (*p == ' ' || *p == '\n') ++p;
            if (!*p) break;
            const char* start = p;
            while (*p && *p != ' ' && *p != '\n') ++p;
            fields.emplace_back(start, p - start);
        }
        // id parent major:minor root mount-point options [optional...] - type source super-options
        size_t sep = 6;
        while (sep < fields.size() && fields[sep] != "-") ++sep;
        // The optional fields vary in number, so the source is found from the lone "-": with none
        // of them, "-" is field 6, the type 7 and the source 8. A shorter line is skipped without
        // failing the read.
        if (fields.size() < 5 || sep + 2 >= fields.size()) continue;
        unsigned maj = 0, min = 0;
        if (std::sscanf(fields[2].c_str(), "%u:%u", &maj, &min) != 2) continue;
        // Unescaped only after the split, since a decoded space would cut the field in two.
        out->push_back(Mount{static_cast<uint64_t>(makedev(maj, min)), Unescape(fields[4]),
                             Unescape(fields[sep + 2])});
    }
    std::free(line);
    std::fclose(f);
    return 0;
}

// Copies the text with its terminator or nothing at all: "/mnt" needs a size of 5, and less gives
// ERANGE.
int Store(const std::string& text, char* out, size_t size) {
    if (!out || text.size() + 1 > size) return ERANGE;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

// True when dir is path or one of its ancestors.
bool Holds(const std::string& dir, const std::string& path) {
    if (dir == "/") return !path.empty() && path[0] == '/';
    // The prefix must end at a component border, so /mnt holds /mnt/a but not /mnt2. The root
    // fails this test for /a, hence its own case above.
    return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

bool ReadFirstLine(const std::string& path, std::string* out) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    char buf[256];
    const bool ok = std::fgets(buf, sizeof(buf), f) != nullptr;
    std::fclose(f);
    if (!ok) return false;
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t lead = 0;
    while (lead < s.size() && (s[lead] == ' ' || s[lead] == '\t')) ++lead;
    *out = s.substr(lead);
    return !out->empty();
}

} // namespace

int FindMountPoint(uint64_t dev, const char* path, char* out, size_t size) {
    std::vector<Mount> table;
    if (const int err = ReadTable(&table)) return err;
    std::string real;
    if (path) {
        char buf[PATH_MAX];
        // Holds compares text only, so links and dots are resolved first. If that fails, real
        // stays empty and the first mount with this dev is the answer.
        if (::realpath(path, buf)) real = buf;
    }
    const Mount* best = nullptr;
    bool bestHolds = false;
    for (const Mount& m : table) {
        if (m.dev != dev) continue;
        const bool holds = !real.empty() && Holds(m.mountPoint, real);
        // The first match is a fallback, any mount holding the path beats it, and a deeper one
        // beats that: for /a/b/c and mounts /, /a and /a/b, best ends at /a/b.
        if (!best || (holds && (!bestHolds || m.mountPoint.size() > best->mountPoint.size()))) {
            best = &m;
            bestHolds = holds;
        }
    }
    if (!best) return ENOENT;
    return Store(best->mountPoint, out, size);
}

int FindSource(const char* mountPoint, char* out, size_t size) {
    if (!mountPoint) return EINVAL;
    std::vector<Mount> table;
    if (const int err = ReadTable(&table)) return err;
    const Mount* found = nullptr;
    // The search runs to the end because a later mount on the same point covers the earlier one.
    for (const Mount& m : table)
        if (m.mountPoint == mountPoint) found = &m;
    if (!found) return ENOENT;
    return Store(found->source, out, size);
}

bool ReadDiskSerial(const char* name, char* out, size_t size) {
    // The name becomes one component of a sysfs path, so a slash or a dot entry is refused.
    if (!name || !*name || !out || !size || std::strchr(name, '/') || !std::strcmp(name, ".") ||
        !std::strcmp(name, ".."))
        return false;
    const std::string dir = paths::Resolve("/sys/class/block") + "/" + name;
    // The disk's own entry first; a partition's serial is its disk's.
    const char* const places[] = {"/serial", "/device/serial", "/../serial", "/../device/serial"};
    std::string serial;
    // The class entries are links, so ".." leads from a partition's real directory to its disk:
    // for sda1 the third try reads sda's serial.
    for (const char* place : places) {
        if (ReadFirstLine(dir + place, &serial)) {
            // A long serial is cut to fit: with size 5, ABCDEFG comes out as ABCD.
            const size_t n = serial.size() < size - 1 ? serial.size() : size - 1;
            std::memcpy(out, serial.data(), n);
            out[n] = '\0';
            return true;
        }
    }
    return false;
}

int GetFsStat(FsStat* buf, size_t bufSize, int) {
    std::vector<Mount> table;
    // The kernel's own table: the mounted file systems are the process's, not
    // those of a test root.
    if (const int err = ReadTable(&table, "/proc/self/mountinfo")) {
        errno = err;
        return -1;
    }
    // A null buffer asks for the count alone, so that the caller can size its array. The table may
    // change before the second call.
    if (!buf) return static_cast<int>(table.size());
    const size_t room = bufSize / sizeof(FsStat);
    size_t n = 0;
    for (; n < room && n < table.size(); ++n) {
        FsStat& r = buf[n];
        r = FsStat{};
        struct statvfs st;
        if (::statvfs(table[n].mountPoint.c_str(), &st) == 0) {
            // f_bavail is counted in units of f_frsize, so that goes first. If statvfs fails, both
            // figures stay 0 and the record is still listed.
            r.f_bsize = st.f_frsize ? st.f_frsize : st.f_bsize;
            r.f_bavail = st.f_bavail;
        }
        std::snprintf(r.f_mntfromname, sizeof r.f_mntfromname, "%s", table[n].source.c_str());
        std::snprintf(r.f_mntonname, sizeof r.f_mntonname, "%s", table[n].mountPoint.c_str());
    }
    return static_cast<int>(n);
}

} // namespace platform::mounts
