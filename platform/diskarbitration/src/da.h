// Internal types of the DiskArbitration stand-in.
#pragma once
#include <sys/types.h>
#include <string>
#include <vector>
#include "platform/DiskArbitration.h"
#include "platform/cf_runtime.h"

enum : CFTypeID { kDASessionTypeId = 101, kDADiskTypeId = 102, kDADissenterTypeId = 103 };

struct __DASession : cfimpl::Object {
    __DASession() : Object(kDASessionTypeId) {}
    ~__DASession() override;
    std::string describe() const override { return "DASession"; }
    dispatch_queue_t queue = nullptr; // retained
};

struct __DADisk : cfimpl::Object {
    __DADisk() : Object(kDADiskTypeId) {}
    ~__DADisk() override { CFRelease(session); }
    bool equals(const Object& other) const override { return bsd == static_cast<const __DADisk&>(other).bsd; }
    CFHashCode hash() const override { return std::hash<std::string>()(bsd); }
    std::string describe() const override { return "DADisk " + bsd; }
    std::string bsd;
    DASessionRef session = nullptr; // retained
};

struct __DADissenter : cfimpl::Object {
    __DADissenter() : Object(kDADissenterTypeId) {}
    ~__DADissenter() override { CFRelease(string); }
    std::string describe() const override;
    DAReturn status = 0;
    CFStringRef string = nullptr;
};

namespace da {

// What the layer knows of one disk.
struct DiskInfo {
    std::string bsd;
    std::string wholeBsd;   // the whole disk ("" when the disk is whole)
    std::string devicePath; // the block device; for APFS objects their store's
    std::string storeBsd;   // APFS objects: the physical store
    bool whole = false;
    bool apfs = false;      // an APFS object made by the registry
    uint64_t size = 0;
    bool writable = false;
    bool removable = false;
    bool loop = false;
    std::string content;
};

// False when the registry has no media of that name.
bool lookup(const std::string& bsd, DiskInfo& out);
// What the registry knows of every disk, read in one walk, wholes first.
std::vector<DiskInfo> allDiskInfos();
// The BSD names of the partitions (and APFS objects) below a whole disk.
std::vector<std::string> partitionsOf(const std::string& wholeBsd);

// Mount points of the block device (latest first); none for APFS objects.
std::vector<std::string> mountPointsOf(const DiskInfo& d);
// The block device mounted at path ("" when none).
std::string deviceMountedAt(const std::string& path);
// libblkid's TYPE and LABEL of the device ("" when unknown).
void probe(const std::string& devicePath, std::string& type, std::string& label);

// The first dissent of an approval (in this process or claimed by another)
// for the disk; 0 when every approval agrees.
DAReturn approvalStatus(const DiskInfo& d);

// Blocking operations, run on the layer's worker queue.
DAReturn mount(const DiskInfo& d, const std::string& path, bool whole, const std::vector<std::string>& args);
DAReturn unmount(const DiskInfo& d, bool whole);
DAReturn eject(const DiskInfo& d);

// <platform root>/run/da/<sub>
std::string runDirectory(const std::string& sub);
// mkdir -p with mode 0755; false when the path does not end as a directory.
bool makeDirectories(const std::string& path);

// The test mount picture (platform/da_fixture.h).
bool fixtureActive();
bool fixtureHas(const std::string& bsd);
// A copy of the disk's description; null when none.
CFDictionaryRef fixtureDescription(const std::string& bsd);
// The disk whose volume path is path ("" when none).
std::string fixtureDiskAt(const std::string& path);
std::vector<std::string> fixtureDisks();

// Reports one event of a disk to every registration of its kind.
enum EventKind { EventAppeared, EventDisappeared, EventChanged };
void report(EventKind kind, const std::string& bsd);

} // namespace da
