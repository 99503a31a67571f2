// The live registry: whole disks and partitions from sysfs as IOMedia, a
// scheme object between them, partition types from the disk's GPT, and the
// APFS objects made for every store. A partition of an image is a second
// loop device over the same backing file with an offset or size limit; it
// hangs below the loop device that covers the whole file.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include "gpt.h"
#include "handles.h"

namespace platform::iokit {

namespace {

// Atomic because the probe may be replaced while another thread builds a registry; while it is
// null, containers get no volumes.
std::atomic<ApfsProbe> g_probe{nullptr};

struct BlockDev {
    std::string name;
    uint64_t size = 0;     // bytes
    uint64_t base = 0;     // bytes from the start of the whole disk
    uint32_t sector = 512; // logical block size
    bool partition = false;
    bool readOnly = false;
    bool removable = false;
    std::string parentName; // the whole disk of a partition
    std::string backing;    // loop devices: the backing file
    uint64_t loopOffset = 0, loopLimit = 0;
};

std::string readLine(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

// A missing or empty attribute reads as 0, which lets scanSysfs query attributes that only some
// devices have.
uint64_t readNumber(const std::string& path) {
    std::string s = readLine(path);
    return s.empty() ? 0 : strtoull(s.c_str(), nullptr, 10);
}

// Works in two passes: the first collects the devices, the second pairs loop devices, which needs
// the complete list because a partition may be listed before its disk.
std::vector<BlockDev> scanSysfs() {
    std::vector<BlockDev> devs;
    const std::string root = "/sys/class/block/";
    DIR* d = opendir(root.c_str());
    if (!d) return devs;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        BlockDev b;
        b.name = e->d_name;
        std::string at = root + b.name + "/";
        // sysfs counts size and start in units of 512 bytes whatever the logical block size is:
        // 2048 means 1048576 bytes, on a 4096-byte-sector disk too.
        b.size = readNumber(at + "size") * 512;
        // Devices without capacity, such as loop devices with no file attached, are left out.
        if (b.size == 0) continue;
        b.readOnly = readNumber(at + "ro") != 0;
        b.removable = readNumber(at + "removable") != 0;
        b.partition = access((at + "partition").c_str(), F_OK) == 0;
        if (b.partition) {
            b.base = readNumber(at + "start") * 512;
            char link[4096];
            ssize_t n = readlink((root + b.name).c_str(), link, sizeof link - 1);
            if (n > 0) {
                // readlink adds no terminator, so the length is passed on. The target ends in
                // "<disk>/<partition>": for ".../sda/sda1" the first cut leaves ".../sda" and the
                // second gives "sda".
                std::string target(link, size_t(n));
                target = target.substr(0, target.rfind('/'));
                b.parentName = target.substr(target.rfind('/') + 1);
            }
        }
        uint64_t logical = readNumber(at + "queue/logical_block_size");
        // A partition's own sysfs directory has no queue entry, so the block size comes from its
        // disk; if that is missing too, the default of 512 stays.
        if (!logical && b.partition) logical = readNumber(root + b.parentName + "/queue/logical_block_size");
        if (logical) b.sector = uint32_t(logical);
        b.backing = readLine(at + "loop/backing_file");
        b.loopOffset = readNumber(at + "loop/offset");
        b.loopLimit = readNumber(at + "loop/sizelimit");
        devs.push_back(b);
    }
    closedir(d);
    // Loop partitions: below the loop device of the same file at offset 0
    // without a limit.
    for (BlockDev& b : devs) {
        // Only a loop device that shows part of a file can be a partition; one with neither offset
        // nor limit stays a whole disk.
        if (b.backing.empty() || (b.loopOffset == 0 && b.loopLimit == 0)) continue;
        for (const BlockDev& w : devs) {
            // The first full-file device in directory order becomes the parent. If there is none,
            // the device stays a whole disk of its own.
            if (&w != &b && w.backing == b.backing && w.loopOffset == 0 && w.loopLimit == 0) {
                b.partition = true;
                b.parentName = w.name;
                // The loop offset takes the place of the start attribute, so the GPT lookup in
                // liveRegistry works for both kinds of partition.
                b.base = b.loopOffset;
                break;
            }
        }
    }
    return devs;
}

CFMutableDictionaryRef newDict() {
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

void setString(CFMutableDictionaryRef d, const char* key, const std::string& value) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFStringRef v = CFStringCreateWithCString(nullptr, value.c_str(), kCFStringEncodingUTF8);
    if (k && v) CFDictionarySetValue(d, k, v);
    CFRelease(k);
    CFRelease(v);
}

void setNumber(CFMutableDictionaryRef d, const char* key, uint64_t value) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    int64_t v = int64_t(value);
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
    CFDictionarySetValue(d, k, n);
    CFRelease(k);
    CFRelease(n);
}

void setBool(CFMutableDictionaryRef d, const char* key, bool value) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFDictionarySetValue(d, k, value ? kCFBooleanTrue : kCFBooleanFalse);
    CFRelease(k);
}

// Adds one IOMedia object for b. The new dictionary passes to the snapshot object, which releases
// it, so it is not released here. The name goes in twice, as the "BSD Name" property used for
// matching and as the entry name.
RegistryObject* media(Snapshot& s, const BlockDev& b, bool whole, const std::string& content,
                      RegistryObject* parent) {
    CFMutableDictionaryRef p = newDict();
    setString(p, "BSD Name", b.name);
    setNumber(p, "Size", b.size);
    setNumber(p, "Base", whole ? 0 : b.base);
    setNumber(p, "Preferred Block Size", b.sector);
    setBool(p, "Whole", whole);
    setBool(p, "Writable", !b.readOnly);
    setBool(p, "Removable", b.removable);
    // Loop devices count as ejectable even when sysfs does not call them removable.
    setBool(p, "Ejectable", b.removable || !b.backing.empty());
    setString(p, "Content", content);
    return s.add("IOMedia", b.name, p, parent);
}

bool hasApfsMagic(const std::string& dev) {
    int fd = open(("/dev/" + dev).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char magic[4] = {};
    // An APFS container's first block begins with a 32-byte object header, followed by the magic
    // "NXSB". A device that cannot be opened or is too short counts as not APFS.
    bool yes = pread(fd, magic, 4, 32) == 4 && memcmp(magic, "NXSB", 4) == 0;
    close(fd);
    return yes;
}

// scheme -> AppleAPFSMedia apfs-<store> -> AppleAPFSContainer -> volumes.
void addApfs(Snapshot& s, const BlockDev& store, RegistryObject* storeMedia) {
    RegistryObject* scheme = s.add("AppleAPFSContainerScheme", "", nullptr, storeMedia);
    // The container is described by a copy of its store, so size, block size and flags carry over;
    // only the name and the base change.
    BlockDev c = store;
    c.name = "apfs-" + store.name;
    c.base = 0;
    // Passed as a whole disk, since the synthesised container is the root of its own volumes
    // rather than a slice of the store.
    RegistryObject* container = media(s, c, true, kApfsContainerContent, scheme);
    // media() creates plain IOMedia objects, so the class is replaced afterwards; conformsTo still
    // accepts the new class as IOMedia.
    container->className = "AppleAPFSMedia";
    RegistryObject* apfs = s.add("AppleAPFSContainer", "", nullptr, container);
    ApfsProbe probe = g_probe.load();
    if (!probe) return;
    std::vector<ApfsVolume> volumes = probe("/dev/" + store.name);
    for (size_t i = 0; i < volumes.size(); ++i) {
        CFMutableDictionaryRef p = newDict();
        // Volumes are numbered from 1 in the probe's order: the first volume on store sda2 becomes
        // "apfs-sda2s1".
        setString(p, "BSD Name", c.name + "s" + std::to_string(i + 1));
        setString(p, "FullName", volumes[i].name);
        setBool(p, "Whole", false);
        // Each volume reports the size of the whole store, not a share of it.
        setNumber(p, "Size", store.size);
        // The role is stored as an array of one string; a volume without a role gets no "Role" key
        // at all.
        if (!volumes[i].role.empty()) {
            CFStringRef r = CFStringCreateWithCString(nullptr, volumes[i].role.c_str(), kCFStringEncodingUTF8);
            const void* items[] = {r};
            CFArrayRef roles = CFArrayCreate(nullptr, items, r ? 1 : 0, &kCFTypeArrayCallBacks);
            CFDictionarySetValue(p, CFSTR("Role"), roles);
            CFRelease(roles);
            CFRelease(r);
        }
        s.add("AppleAPFSVolume", volumes[i].name, p, apfs);
    }
}

} // namespace

void setApfsProbe(ApfsProbe probe) { g_probe.store(probe); }

// Builds a new tree on each call: for every whole disk, its media object, then its partitions and
// their APFS objects. A partition whose parentName matches no scanned whole disk does not appear.
std::shared_ptr<Snapshot> liveRegistry() {
    std::vector<BlockDev> devs = scanSysfs();
    auto s = std::make_shared<Snapshot>();
    for (const BlockDev& w : devs) {
        if (w.partition) continue;
        std::map<uint64_t, std::string> types;
        // A disk that cannot be opened is still listed; it only lacks the partition types, so its
        // "Content" stays empty.
        int fd = open(("/dev/" + w.name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            types = readGptTypes(fd, w.sector);
            close(fd);
        }
        RegistryObject* whole = media(*s, w, true, types.empty() ? "" : "GUID_partition_scheme", nullptr);
        RegistryObject* scheme = nullptr;
        bool anyPartition = false;
        for (const BlockDev& p : devs) {
            if (!p.partition || p.parentName != w.name) continue;
            // Made when the first partition turns up, so a disk without partitions gets no scheme
            // object.
            if (!scheme) scheme = s->add("IOGUIDPartitionScheme", "", nullptr, whole);
            // The map is keyed by logical block while base is in bytes: base 1048576 is block 2048
            // with 512-byte sectors and block 256 with 4096-byte ones.
            auto t = types.find(p.base / w.sector);
            std::string content = t == types.end() ? "" : t->second;
            RegistryObject* part = media(*s, p, false, content, scheme);
            anyPartition = true;
            // Either sign is enough: the type GUID covers a store that is unreadable or not yet
            // formatted, the magic one whose partition type is unknown or different.
            if (content == kApfsPartitionType || hasApfsMagic(p.name)) addApfs(*s, p, part);
        }
        // Covers APFS written straight to a disk without partitions; the container then hangs
        // below the whole disk.
        if (!anyPartition && hasApfsMagic(w.name)) addApfs(*s, w, whole);
    }
    return s;
}

} // namespace platform::iokit
