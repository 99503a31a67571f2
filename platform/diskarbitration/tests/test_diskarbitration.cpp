/*
 * Exercises the disk arbitration layer on a partitioned loop disk, checking its answers against
 * findmnt, mount and the file system. The fixture makes the disk, points the platform root at its
 * directory and gives the session a serial queue. Mounts and unmounts asked of the layer go
 * through wait, which blocks the test thread until completed, run on that queue, hands over the
 * status.
 */
#include <gtest/gtest.h>
#include <fstream>
#include <future>
#include "gptloop.h"
#include "platform/DiskArbitration.h"
#include "platform/paths.h"

namespace {

// Good for one operation: set_value on a promise already fulfilled throws, so wait makes a new one
// for each call.
struct Done {
    std::promise<DAReturn> result;
};

void completed(DADiskRef, DADissenterRef dissenter, void* context) {
    static_cast<Done*>(context)->result.set_value(DADissenterGetStatus(dissenter));
}

// Vetoes a disk when context names it or its whole disk, so one whole-disk name also blocks the
// partitions; null lets the request pass. For a partition the first comparison fails and the
// second, against the whole disk, matches.
DADissenterRef dissentForWhole(DADiskRef disk, void* context) {
    auto* name = static_cast<std::string*>(context);
    DADiskRef whole = DADiskCopyWholeDisk(disk);
    bool match = *name == DADiskGetBSDName(disk) || (whole && *name == DADiskGetBSDName(whole));
    if (whole) CFRelease(whole);
    return match ? DADissenterCreate(nullptr, kDAReturnBusy, nullptr) : nullptr;
}

// CF booleans are single shared objects, so comparing pointers is enough; a missing key gives none
// and is thus told apart from false.
std::string boolKey(CFDictionaryRef d, CFStringRef k) {
    CFTypeRef v = CFDictionaryGetValue(d, k);
    return v == kCFBooleanTrue ? "true" : v == kCFBooleanFalse ? "false" : "none";
}

std::string stringKey(CFDictionaryRef d, CFStringRef k) {
    auto v = static_cast<CFStringRef>(CFDictionaryGetValue(d, k));
    char buf[512] = {};
    if (CFGetTypeID(v) == CFStringGetTypeID()) CFStringGetCString(v, buf, sizeof buf, kCFStringEncodingUTF8);
    return buf;
}

// Copies a new description at each call, so the result follows the current mount state; empty
// means no volume path. The URL is owned by the dictionary and has to be read before d is
// released.
std::string volumePath(DADiskRef disk) {
    CFDictionaryRef d = DADiskCopyDescription(disk);
    auto url = static_cast<CFURLRef>(CFDictionaryGetValue(d, kDADiskDescriptionVolumePathKey));
    uint8_t buf[1024] = {};
    if (url) CFURLGetFileSystemRepresentation(url, true, buf, sizeof buf);
    CFRelease(d);
    return reinterpret_cast<const char*>(buf);
}

// Splits /proc/filesystems at white space, so the nodev column is read as a word too. A driver in
// a module not yet loaded is not listed.
bool kernelLists(const std::string& type) {
    std::ifstream in("/proc/filesystems");
    std::string word;
    while (in >> word)
        if (word == type) return true;
    return false;
}

class DiskArbitration : public ::testing::Test {
protected:
    void SetUp() override {
        if (!disk.Make()) GTEST_SKIP() << "needs root, sgdisk, genext2fs and loop devices";
        platform::paths::SetRoot(disk.Dir().Path());
        session = DASessionCreate(nullptr);
        queue = dispatch_queue_create("test.da", DISPATCH_QUEUE_SERIAL);
        DASessionSetDispatchQueue(session, queue);
    }
    // Also runs after a skipped SetUp, when session and queue are still null.
    void TearDown() override {
        if (session) CFRelease(session);
        if (queue) dispatch_release(queue);
        platform::paths::SetRoot("");
    }
    // The start function must hand its Done to an operation that calls completed once; get has no
    // time limit. Done lives on this stack frame, which stays until the result is in.
    DAReturn wait(const std::function<void(Done*)>& start) {
        Done done;
        auto f = done.result.get_future();
        start(&done);
        return f.get();
    }
    testsupport::GptLoopDisk disk;
    DASessionRef session = nullptr;
    dispatch_queue_t queue = nullptr;
};

TEST_F(DiskArbitration, DescriptionsWholeDisksAndUnknownNames) {
    DADiskRef part = DADiskCreateFromBSDName(nullptr, session, disk.PartName().c_str());
    ASSERT_NE(part, nullptr);
    CFDictionaryRef d = DADiskCopyDescription(part);
    EXPECT_EQ(boolKey(d, kDADiskDescriptionMediaWholeKey), "false");
    EXPECT_EQ(stringKey(d, kDADiskDescriptionVolumeKindKey), "ext2");
    EXPECT_EQ(stringKey(d, kDADiskDescriptionVolumeNameKey), "TESTVOL");
    EXPECT_EQ(stringKey(d, kDADiskDescriptionDeviceProtocolKey), "Virtual Interface");
    EXPECT_EQ(boolKey(d, kDADiskDescriptionDeviceInternalKey), "false");
    CFRelease(d);
    DADiskRef whole = DADiskCopyWholeDisk(part);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(std::string(DADiskGetBSDName(whole)), disk.WholeName());
    io_service_t media = DADiskCopyIOMedia(part);
    // The way through the registry object and back has to give a disk equal to part, though not
    // necessarily the same reference.
    DADiskRef again = DADiskCreateFromIOMedia(nullptr, session, media);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(CFEqual(again, part));
    IOObjectRelease(media);
    for (CFTypeRef o : {static_cast<CFTypeRef>(part), static_cast<CFTypeRef>(whole), static_cast<CFTypeRef>(again)})
        CFRelease(o);
    EXPECT_EQ(DADiskCreateFromBSDName(nullptr, session, "nosuchdisk9"), nullptr);
    EXPECT_EQ(DADiskCreateFromBSDName(nullptr, session, "../sda"), nullptr);
    // 12 is the path's length in bytes without the closing null: the slash and 11 letters.
    CFURLRef nowhere = CFURLCreateFromFileSystemRepresentation(nullptr, (const uint8_t*)"/nonexistent", 12, true);
    EXPECT_EQ(DADiskCreateFromVolumePath(nullptr, session, nowhere), nullptr);
    CFRelease(nowhere);
}

// Mount state agrees with findmnt; a dissenting approval claims the disk,
// so that mount(8) fails with EBUSY and the layer's mount gets busy.
TEST_F(DiskArbitration, MountUnmountAndApprovalVeto) {
    DADiskRef part = DADiskCreateFromBSDName(nullptr, session, disk.PartName().c_str());
    ASSERT_NE(part, nullptr);
    ASSERT_EQ(wait([&](Done* d) { DADiskMount(part, nullptr, kDADiskMountOptionDefault, completed, d); }), 0);
    std::string where = volumePath(part);
    EXPECT_EQ(where, disk.Dir().Path() + "/Volumes/TESTVOL");
    std::string out;
    testsupport::RunCommand("findmnt -n -o TARGET " + disk.PartPath(), &out);
    EXPECT_EQ(out, where + "\n");
    CFURLRef whereURL =
        CFURLCreateFromFileSystemRepresentation(nullptr, (const uint8_t*)where.data(), CFIndex(where.size()), true);
    DADiskRef byPath = DADiskCreateFromVolumePath(nullptr, session, whereURL);
    CFRelease(whereURL);
    ASSERT_NE(byPath, nullptr);
    EXPECT_EQ(std::string(DADiskGetBSDName(byPath)), disk.PartName());
    CFRelease(byPath);
    // The volume is already mounted, so a second mount is refused even with no approval callback
    // registered.
    EXPECT_EQ(wait([&](Done* d) { DADiskMount(part, nullptr, 0, completed, d); }), kDAReturnBusy);
    ASSERT_EQ(wait([&](Done* d) { DADiskUnmount(part, kDADiskUnmountOptionDefault, completed, d); }), 0);
    EXPECT_EQ(volumePath(part), "");
    EXPECT_NE(access(where.c_str(), F_OK), 0); // the layer's own folder went too
    EXPECT_EQ(wait([&](Done* d) { DADiskUnmount(part, 0, completed, d); }), kDAReturnNotMounted);

    std::string wholeName = disk.WholeName();
    // The callback gets the address of wholeName, so the string must outlive the registration;
    // unregistering names the same function and context.
    DARegisterDiskMountApprovalCallback(session, nullptr, dissentForWhole, &wholeName);
    std::string mnt = disk.Dir() / "m";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    // mount(8) reports the kernel's EBUSY as exit status 32.
    EXPECT_EQ(testsupport::RunCommand("mount " + disk.PartPath() + " " + mnt + " 2>&1", &out), 32) << out;
    testsupport::RunCommand("findmnt -n -o TARGET " + disk.PartPath(), &out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(wait([&](Done* d) { DADiskMount(part, nullptr, 0, completed, d); }), kDAReturnBusy);
    // Without this the veto would refuse the mount below as well.
    DAUnregisterApprovalCallback(session, reinterpret_cast<void*>(dissentForWhole), &wholeName);
    CFStringRef args[] = {CFSTR("ro"), nullptr};
    CFURLRef at = CFURLCreateFromFileSystemRepresentation(nullptr, (const uint8_t*)mnt.data(), CFIndex(mnt.size()), true);
    ASSERT_EQ(wait([&](Done* d) { DADiskMountWithArguments(part, at, 0, completed, d, args); }), 0);
    EXPECT_EQ(volumePath(part), mnt);
    testsupport::RunCommand("findmnt -n -o OPTIONS " + disk.PartPath(), &out);
    // rfind from position 0 can match only at the start: ro,relatime gives 0, rw,relatime gives
    // npos.
    EXPECT_EQ(out.rfind("ro,", 0), 0u) << out;
    CFStringRef bad[] = {CFSTR("remount"), nullptr};
    // The volume is still mounted, yet the argument is what has to be reported, not kDAReturnBusy.
    EXPECT_EQ(wait([&](Done* d) { DADiskMountWithArguments(part, at, 0, completed, d, bad); }), kDAReturnBadArgument);
    // Unmounting the whole disk takes its partitions' volumes.
    DADiskRef whole = DADiskCopyWholeDisk(part);
    ASSERT_EQ(wait([&](Done* d) { DADiskUnmount(whole, kDADiskUnmountOptionWhole, completed, d); }), 0);
    EXPECT_EQ(volumePath(part), "");
    CFRelease(at);
    CFRelease(whole);
    CFRelease(part);
}

// A volume whose file system the kernel neither has nor can load is refused
// as unsupported, with nothing left mounted or made; its place stays free.
TEST_F(DiskArbitration, MountOfAFileSystemTheKernelLacksIsUnsupported) {
    if (kernelLists("vfat")) GTEST_SKIP() << "this kernel mounts vfat: the check needs a file system it lacks";
    ASSERT_TRUE(testsupport::HaveTool("mkfs.vfat"));
    std::string out;
    ASSERT_EQ(testsupport::RunCommand("mkfs.vfat -n FATVOL " + disk.PartPath() + " 2>&1", &out), 0) << out;
    DADiskRef part = DADiskCreateFromBSDName(nullptr, session, disk.PartName().c_str());
    ASSERT_NE(part, nullptr);
    CFDictionaryRef d = DADiskCopyDescription(part);
    EXPECT_EQ(stringKey(d, kDADiskDescriptionVolumeKindKey), "vfat");
    CFRelease(d);
    // Repeated to show that the first refusal leaves nothing behind that changes the second
    // answer.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(wait([&](Done* dn) { DADiskMount(part, nullptr, kDADiskMountOptionDefault, completed, dn); }),
                  kDAReturnUnsupported);
    // Had a driver been loaded during the attempts it would be listed now, and unsupported would
    // be the wrong answer.
    EXPECT_FALSE(kernelLists("vfat"));
    EXPECT_EQ(volumePath(part), "");
    EXPECT_NE(access((disk.Dir().Path() + "/Volumes/FATVOL").c_str(), F_OK), 0);
    CFRelease(part);
}

} // namespace
