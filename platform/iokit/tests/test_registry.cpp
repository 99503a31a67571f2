/*
 * Exercises the registry calls end to end, once on real loop devices and once on a fixture. The
 * live test builds a GPT image, attaches the whole file and its second partition, and follows the
 * resulting objects upwards from the partition and from its APFS container. The fixture test
 * checks property matching, injected errors and child iteration without devices or root rights.
 * Handles returned by the calls are released by the tests themselves.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <regex>
#include "platform/IOKit.h"
#include "platform/iokit_properties.h"
#include "rawdisk.h"

namespace {

using platform::iokit::numberProperty;
using platform::iokit::stringProperty;

std::string className(io_object_t o) {
    // Zeroed first, so a failed call, for example on handle 0, gives an empty string instead of
    // stale bytes.
    io_name_t n = {};
    IOObjectGetClass(o, n);
    return n;
}

// The result is a new handle that the caller releases; 0 stands for any failure, a missing parent
// included.
io_object_t parentOf(io_object_t o) {
    io_object_t p = 0;
    return IORegistryEntryGetParentEntry(o, kIOServicePlane, &p) == KERN_SUCCESS ? p : 0;
}

// A GPT image with an EFI and an APFS partition, the whole image and the
// APFS partition as loop devices: Base and Size agree with sgdisk.
TEST(LiveRegistry, LoopPartitionMatchesSgdisk) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
    if (!testsupport::HaveTool("sgdisk")) GTEST_SKIP() << "sgdisk missing";
    testsupport::TempDir dir;
    std::string image = dir / "disk.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 64 << 20));
    // Partition 1 starts at sector 2048 and takes 8 MiB, partition 2 the largest free space left.
    // The second type is the APFS GUID, which the test expects back as "Content".
    ASSERT_EQ(testsupport::RunCommand("sgdisk -n 1:2048:+8M -t 1:EF00 -n 2:0:0 -t 2:7C3457EF-0000-11AA-AA11-00306543ECAC " +
                                      testsupport::Quote(image)), 0);
    std::string info;
    ASSERT_EQ(testsupport::RunCommand("sgdisk -i 2 " + testsupport::Quote(image), &info), 0);
    std::smatch m1, m2;
    ASSERT_TRUE(std::regex_search(info, m1, std::regex("First sector: (\\d+)")));
    ASSERT_TRUE(std::regex_search(info, m2, std::regex("Last sector: (\\d+)")));
    // Both sectors are inclusive, so the partition holds last - first + 1 of them: 2048 to 4095 is
    // 2048 sectors, or 1048576 bytes.
    uint64_t first = std::stoull(m1[1]), last = std::stoull(m2[1]);

    testsupport::LoopDevice whole;
    if (!whole.Attach(image)) GTEST_SKIP() << "no loop device";
    std::string out;
    // The offset and the limit make scanSysfs treat this device as a partition of the loop device
    // that covers the same file in full.
    ASSERT_EQ(testsupport::RunCommand("losetup --show -f --offset " + std::to_string(first * 512) + " --sizelimit " +
                                      std::to_string((last - first + 1) * 512) + " " + testsupport::Quote(image), &out), 0);
    std::string part = out.substr(0, out.find('\n'));
    // Detaches the device even when an ASSERT leaves the test early. Being declared after whole
    // and dir, it runs before either of them is destroyed.
    struct Detach {
        std::string dev;
        ~Detach() { testsupport::RunCommand("losetup -d " + dev); }
    } detach{part};
    // Cuts the five characters "/dev/", as the registry knows devices by their bare name.
    std::string partName = part.substr(5), wholeName = whole.Path().substr(5);

    io_object_t media = IOServiceGetMatchingService(kIOMasterPortDefault, IOBSDNameMatching(0, 0, partName.c_str()));
    ASSERT_NE(media, 0u);
    EXPECT_EQ(numberProperty(media, "Base"), int64_t(first * 512));
    EXPECT_EQ(numberProperty(media, "Size"), int64_t((last - first + 1) * 512));
    // The type comes from the GPT on the whole image, looked up by the partition's start block;
    // the partition's own data does not contain it.
    EXPECT_EQ(stringProperty(media, "Content"), "7C3457EF-0000-11AA-AA11-00306543ECAC");
    io_object_t scheme = parentOf(media);
    ASSERT_NE(scheme, 0u);
    EXPECT_TRUE(IOObjectConformsTo(scheme, "IOPartitionScheme"));
    io_object_t wholeMedia = parentOf(scheme);
    ASSERT_NE(wholeMedia, 0u);
    EXPECT_EQ(stringProperty(wholeMedia, "BSD Name"), wholeName);
    EXPECT_EQ(stringProperty(wholeMedia, "Content"), "GUID_partition_scheme");

    // The synthesised container below the store.
    io_object_t container =
        IOServiceGetMatchingService(kIOMasterPortDefault, IOBSDNameMatching(0, 0, ("apfs-" + partName).c_str()));
    // No APFS file system was ever written to the image, so the partition type alone must have
    // produced the container.
    ASSERT_NE(container, 0u);
    EXPECT_EQ(className(container), "AppleAPFSMedia");
    EXPECT_TRUE(IOObjectConformsTo(container, "IOMedia"));
    io_object_t containerScheme = parentOf(container);
    EXPECT_EQ(className(containerScheme), "AppleAPFSContainerScheme");
    // Going up twice from the container leads through its scheme back to the partition it is
    // stored on.
    io_object_t store = parentOf(containerScheme);
    EXPECT_EQ(stringProperty(store, "BSD Name"), partName);
    // store and media name the same partition but come from two lookups, so they are separate
    // handles and both need a release.
    for (io_object_t o : {media, scheme, wholeMedia, container, containerScheme, store}) IOObjectRelease(o);

    EXPECT_EQ(IOServiceGetMatchingService(kIOMasterPortDefault, IOBSDNameMatching(0, 0, "nosuchdisk")), 0u);
}

TEST(FixtureRegistry, MatchingParentsAndInjectedFailures) {
    // Builds a property dictionary that the test owns; a null bsd leaves the name out altogether.
    auto props = [](const char* bsd, bool whole, const char* content) {
        CFMutableDictionaryRef d =
            CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        if (bsd) {
            CFStringRef s = CFStringCreateWithCString(nullptr, bsd, kCFStringEncodingUTF8);
            CFDictionarySetValue(d, CFSTR("BSD Name"), s);
            CFRelease(s);
        }
        CFDictionarySetValue(d, CFSTR("Whole"), whole ? kCFBooleanTrue : kCFBooleanFalse);
        CFStringRef c = CFStringCreateWithCString(nullptr, content, kCFStringEncodingUTF8);
        CFDictionarySetValue(d, CFSTR("Content"), c);
        CFRelease(c);
        return d;
    };
    const char* boot = "426F6F74-0000-11AA-AA11-00306543ECAC";
    platform::iokit::FixtureObject disk{"IOMedia", "disk0", props("disk0", true, "GUID_partition_scheme"), {}};
    platform::iokit::FixtureObject scheme{"IOGUIDPartitionScheme", "", nullptr, {}};
    scheme.children.push_back({"IOMedia", "disk0s3", props("disk0s3", false, boot), {}});
    // The last field makes the parent lookup of this object fail with the given code, while the
    // object itself can still be found.
    scheme.children.push_back({"IOMedia", "nameless", props(nullptr, false, boot), {}, kIOReturnNotFound});
    // push_back copies, so scheme must have both its children by now. The copies share the same
    // dictionaries without taking references of their own.
    disk.children.push_back(scheme);
    std::vector<platform::iokit::FixtureObject> roots{disk};
    platform::iokit::useFixture(&roots);

    CFMutableDictionaryRef match = IOServiceMatching("IOMedia");
    CFMutableDictionaryRef pm =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // This excludes disk0, whose "Whole" is true, and with the content value leaves exactly the
    // two partitions.
    CFDictionarySetValue(pm, CFSTR("Whole"), kCFBooleanFalse);
    CFStringRef content = CFStringCreateWithCString(nullptr, boot, kCFStringEncodingUTF8);
    CFDictionarySetValue(pm, CFSTR("Content"), content);
    CFDictionarySetValue(match, CFSTR(kIOPropertyMatchKey), pm);
    CFRelease(content);
    CFRelease(pm);
    io_iterator_t it = 0;
    // The call takes over match, which is why only pm and content were released above.
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, match, &it), KERN_SUCCESS);
    // Matches come in tree order, so a is disk0s3 and b the nameless partition.
    io_object_t a = IOIteratorNext(it), b = IOIteratorNext(it);
    EXPECT_EQ(IOIteratorNext(it), 0u);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(stringProperty(a, "BSD Name"), "disk0s3");
    EXPECT_EQ(stringProperty(b, "BSD Name"), ""); // no "BSD Name" at all
    io_object_t p = 0;
    // Returns the code injected by the fixture instead of the scheme that really is the parent.
    EXPECT_EQ(IORegistryEntryGetParentEntry(b, kIOServicePlane, &p), kIOReturnNotFound);
    ASSERT_EQ(IORegistryEntryGetParentEntry(a, kIOServicePlane, &p), KERN_SUCCESS);
    io_iterator_t kids = 0;
    ASSERT_EQ(IORegistryEntryGetChildIterator(p, kIOServicePlane, &kids), KERN_SUCCESS);
    int n = 0;
    while (io_object_t k = IOIteratorNext(kids)) {
        ++n;
        IOObjectRelease(k);
    }
    // The nameless partition counts as a child too: its injected error affects only the way up.
    EXPECT_EQ(n, 2);
    for (io_object_t o : {it, a, b, p, kids}) IOObjectRelease(o);
    // The fixture is only borrowed, so it is unset before roots goes out of scope and the
    // dictionaries are released.
    platform::iokit::useFixture(nullptr);
    // One release for each props() call. The scheme was made without properties and has nothing to
    // release.
    for (auto* d : {disk.properties, roots[0].children[0].children[0].properties, roots[0].children[0].children[1].properties})
        CFRelease(d);
}

} // namespace
