// Disks from the registry, their mounts from the mount table, their file
// systems from libblkid.
#include <blkid/blkid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include "da.h"
#include "platform/iokit_properties.h"
#include "platform/macpaths.h"

namespace da {

namespace {

// Owns one registry reference and releases it on whichever path leaves the scope.
struct Media {
    io_object_t o = 0;
    ~Media() {
        if (o) IOObjectRelease(o);
    }
};

using platform::iokit::flagProperty;
using platform::iokit::numberProperty;
using platform::iokit::stringProperty;

// The nearest IOMedia above o that is whole; "" when none.
std::string wholeAbove(io_object_t o) {
    io_object_t cur = o;
    // The loop releases each object it steps away from, so it needs a reference of its own; the
    // caller's reference to o stays untouched.
    IOObjectRetain(cur);
    std::string found;
    // Climbs at most 16 parents, so an odd registry cannot hold the walk.
    for (int depth = 0; depth < 16 && found.empty(); ++depth) {
        io_object_t parent = 0;
        kern_return_t kr = IORegistryEntryGetParentEntry(cur, kIOServicePlane, &parent);
        IOObjectRelease(cur);
        // cur was released just above and no parent replaced it, so nothing is left to release
        // here.
        if (kr != KERN_SUCCESS) return found;
        cur = parent;
        if (IOObjectConformsTo(cur, "IOMedia") && flagProperty(cur, "Whole")) found = stringProperty(cur, kIOBSDNameKey);
    }
    IOObjectRelease(cur);
    return found;
}

// root is the directory inside the file system that was mounted: "/" for an ordinary mount, a
// deeper path for a bind mount of a subfolder.
struct MountEntry {
    dev_t dev;
    std::string root;
    std::string point;
};

// Undoes the octal escapes of mountinfo, where a space in a path is written \040: 0*64 + 4*8 + 0 =
// 32. A backslash without three characters after it is copied as it is.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '\\' && k + 3 < s.size() && isdigit(uint8_t(s[k + 1]))) {
            out += char((s[k + 1] - '0') * 64 + (s[k + 2] - '0') * 8 + (s[k + 3] - '0'));
            k += 3;
        } else {
            out += s[k];
        }
    }
    return out;
}

std::vector<MountEntry> mountTable() {
    std::vector<MountEntry> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, majmin, root, point;
        // The first five fields are enough; the rest of the line varies in length and is not read.
        if (!(f >> id >> parent >> majmin >> root >> point)) continue;
        unsigned ma = 0, mi = 0;
        if (sscanf(majmin.c_str(), "%u:%u", &ma, &mi) != 2) continue;
        out.push_back({makedev(ma, mi), unescape(root), unescape(point)});
    }
    return out;
}

// What the registry object o (named bsd) says of its disk.
DiskInfo fromMedia(io_object_t o, const std::string& bsd) {
    DiskInfo d;
    d.bsd = bsd;
    d.size = uint64_t(numberProperty(o, "Size"));
    d.whole = flagProperty(o, "Whole");
    d.writable = flagProperty(o, "Writable");
    d.removable = flagProperty(o, "Removable");
    d.content = stringProperty(o, "Content");
    d.apfs = IOObjectConformsTo(o, "AppleAPFSMedia") || IOObjectConformsTo(o, "AppleAPFSVolume");
    if (!d.whole) d.wholeBsd = wholeAbove(o);
    if (d.apfs) {
        // An APFS volume finds its store through the container above it, a container through its
        // own name. For the container "apfs-loop0p1" the store is "loop0p1", the device path
        // "/dev/loop0p1" and loop is true.
        const std::string& container = d.whole ? bsd : d.wholeBsd;
        d.storeBsd = container.rfind("apfs-", 0) == 0 ? container.substr(5) : std::string();
        // APFS objects count as read-only whatever the registry says.
        d.writable = false;
    }
    d.devicePath = "/dev/" + (d.apfs ? d.storeBsd : bsd);
    d.loop = (d.apfs ? d.storeBsd : bsd).rfind("loop", 0) == 0;
    return d;
}

} // namespace

bool lookup(const std::string& bsd, DiskInfo& out) {
    // A name with a slash would be a path, not a BSD name.
    if (bsd.empty() || bsd.find('/') != std::string::npos) return false;
    Media m;
    // The matching call consumes the dictionary, so only the returned object needs a release,
    // which Media does.
    m.o = IOServiceGetMatchingService(kIOMasterPortDefault, IOBSDNameMatching(0, 0, bsd.c_str()));
    if (!m.o) return false;
    out = fromMedia(m.o, bsd);
    return true;
}

std::vector<DiskInfo> allDiskInfos() {
    // One registry walk for all: a look-up per name would read every device
    // once per disk.
    std::vector<DiskInfo> wholes, parts;
    // Wholes and parts are gathered apart and joined at the end, so a whole disk precedes its
    // partitions in whatever order the registry lists them.
    io_iterator_t it = 0;
    if (IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("IOMedia"), &it) != KERN_SUCCESS) return {};
    while (io_object_t o = IOIteratorNext(it)) {
        std::string name = stringProperty(o, kIOBSDNameKey);
        if (!name.empty()) {
            DiskInfo d = fromMedia(o, name);
            (d.whole ? wholes : parts).push_back(std::move(d));
        }
        IOObjectRelease(o);
    }
    IOObjectRelease(it);
    for (DiskInfo& d : parts) wholes.push_back(std::move(d));
    return wholes;
}

// Compares with the nearest whole disk above each entry. A whole disk has an empty wholeBsd and so
// is not listed under another.
std::vector<std::string> partitionsOf(const std::string& wholeBsd) {
    std::vector<std::string> out;
    for (const DiskInfo& d : allDiskInfos())
        if (d.bsd != wholeBsd && d.wholeBsd == wholeBsd) out.push_back(d.bsd);
    return out;
}

std::vector<std::string> mountPointsOf(const DiskInfo& d) {
    std::vector<std::string> out;
    if (d.apfs) return out;
    struct stat st;
    // The node must be a block device, because its st_rdev is what the mount table's device
    // numbers are compared with.
    if (stat(d.devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return out;
    std::vector<MountEntry> table = mountTable();
    // The table is in mount order, so reading it backwards gives the latest first. Entries with
    // another root are left out: a bind mount of a subfolder is not the volume's own mount point.
    for (auto it = table.rbegin(); it != table.rend(); ++it)
        if (it->dev == st.st_rdev && it->root == "/") out.push_back(it->point);
    return out;
}

std::string deviceMountedAt(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::vector<MountEntry> table = mountTable();
    // Backwards again: when mounts are stacked on one path, the last one is the one visible there.
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (it->point != p) continue;
        // The sysfs link for a device number ends in the device's name: 8:1 may lead to
        // ".../block/sda/sda1", giving "sda1". A file system without a block device, such as
        // tmpfs, has no link and gives "".
        std::string link = "/sys/dev/block/" + std::to_string(major(it->dev)) + ":" + std::to_string(minor(it->dev));
        char buf[PATH_MAX];
        // readlink does not terminate the text, so the string is built from the returned length.
        ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
        if (n <= 0) return {};
        std::string target(buf, size_t(n));
        return target.substr(target.rfind('/') + 1);
    }
    return {};
}

void probe(const std::string& devicePath, std::string& type, std::string& label) {
    type.clear();
    label.clear();
    blkid_probe pr = blkid_new_probe_from_filename(devicePath.c_str());
    if (!pr) return;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
    // Zero means one clear result. Nothing found, conflicting signatures or an error leave both
    // strings empty.
    if (blkid_do_safeprobe(pr) == 0) {
        const char* v = nullptr;
        // The value belongs to the probe, so it is copied into the string before the probe is
        // freed.
        if (blkid_probe_lookup_value(pr, "TYPE", &v, nullptr) == 0 && v) type = v;
        if (blkid_probe_lookup_value(pr, "LABEL", &v, nullptr) == 0 && v) label = v;
    }
    blkid_free_probe(pr);
}

std::string runDirectory(const std::string& sub) { return platform::paths::macRoot() + "/run/da/" + sub; }

} // namespace da
