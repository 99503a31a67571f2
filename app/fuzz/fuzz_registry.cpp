// Registry pictures and disk descriptions from the fuzzer's bytes: objects
// of the APFS shapes with properties of any type, missing names and failing
// walks, and descriptions with entries of any type. The listing and the
// mount records must answer without crashing or leaking handles.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>
#include "app/APFS.h"
#include "app/MountMonitor.h"
#include "platform/IOKit.h"
#include "platform/da_fixture.h"

namespace {

// Turns the fuzzer's input into two fixtures, one after the other. All builders draw from one
// Bytes cursor, so each draw shifts the meaning of later bytes: object() builds registry trees
// with properties from value(), and the rest shapes a disk description and its BSD name. The entry
// point installs the trees, lists the containers, traps if the live handle count changed, and
// detaches the trees before releasing their dictionaries.
struct Bytes {
    const uint8_t* p;
    size_t n;
    uint8_t next() {
        // Draws past the end give 0 and leave p alone, so the builders need no length checks.
        if (!n) return 0;
        --n;
        return *p++;
    }
};

const char* const kClasses[] = {"IOMedia", "AppleAPFSMedia", "AppleAPFSContainer", "AppleAPFSVolume",
                                "AppleAPFSContainerScheme", "IOService"};
const char* const kNames[] = {"AppleAPFSContainer", "AppleAPFSContainerScheme", "Macintosh HD", "", "disk1",
                              "\xff\xfe"};

// A non-null result carries one reference that the caller must give up, whichever case made it.
CFTypeRef value(Bytes& b) {
    switch (b.next() % 5) {
    case 0: return nullptr;
    case 1: {
        // The largest result is 255 << 55, below 2^63, so the number is never negative; bytes 3
        // and 60 give 3 << 4 = 48.
        int64_t v = int64_t(b.next()) << (b.next() % 56);
        return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
    }
    case 2: {
        char s[8] = {};
        size_t len = b.next() % 7;
        for (size_t k = 0; k < len; ++k) s[k] = char(b.next());
        return CFStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(s), CFIndex(len),
                                       kCFStringEncodingUTF8, false);
    }
    case 3: {
        const void* items[] = {CFSTR("Data")};
        return CFArrayCreate(nullptr, items, 1, &kCFTypeArrayCallBacks);
    }
    default: return CFRetain(b.next() & 1 ? kCFBooleanTrue : kCFBooleanFalse);
    }
}

void set(CFMutableDictionaryRef d, CFStringRef key, CFTypeRef v) {
    if (v) CFDictionarySetValue(d, key, v);
    CFRelease(v);
}

platform::iokit::FixtureObject object(Bytes& b, int depth) {
    platform::iokit::FixtureObject o;
    o.className = kClasses[b.next() % 6];
    o.name = kNames[b.next() % 6];
    CFMutableDictionaryRef p =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    set(p, CFSTR("BSD Name"), value(b));
    set(p, CFSTR("Size"), value(b));
    set(p, CFSTR("Role"), value(b));
    o.properties = p;
    uint8_t flags = b.next();
    if (flags & 1) o.failParent = KERN_FAILURE;
    if (flags & 2) o.failParentIterator = KERN_NO_SPACE;
    if (flags & 4) o.failChildIterator = KERN_INVALID_ARGUMENT;
    o.failName = flags & 8;
    o.failClass = flags & 16;
    // Ids and extra parents share four texts, "0" to "3", so ids can collide and an extra parent
    // can match an id or none.
    if (flags & 32) o.id = std::to_string(b.next() % 4);
    if (flags & 64) o.moreParents.push_back(std::to_string(b.next() % 4));
    // Roots have depth 0 and objects at depth 5 get no children, which bounds the recursion to six
    // levels.
    size_t children = depth < 5 ? b.next() % 4 : 0;
    for (size_t k = 0; k < children && b.n; ++k) o.children.push_back(object(b, depth + 1));
    return o;
}

void release(std::vector<platform::iokit::FixtureObject>& v) {
    for (auto& o : v) {
        CFRelease(o.properties);
        release(o.children);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes b{data, size};
    std::vector<platform::iokit::FixtureObject> roots;
    // Roots are built only while bytes remain: the single byte 7 asks for 7 % 4 + 1 = 4 and yields
    // none.
    size_t count = b.next() % 4 + 1;
    for (size_t k = 0; k < count && b.n; ++k) roots.push_back(object(b, 0));
    platform::iokit::useFixture(&roots);
    size_t before = platform::iokit::liveHandles();
    (void)app::APFS::listContainers();
    // The discarded result died with its statement, so handles it held must be back by now.
    if (platform::iokit::liveHandles() != before) __builtin_trap();
    // The fixture holds a pointer to roots, so it is detached before their dictionaries are
    // released.
    platform::iokit::useFixture(nullptr);
    release(roots);

    // A disk description with entries of any type.
    platform::da::useFixture(true);
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // value() never makes a URL, so only this branch gives the path entry its proper type.
    if (b.next() & 1)
        set(d, kDADiskDescriptionVolumePathKey,
            CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>("/nonexistent"), 12,
                                                    true));
    else
        set(d, kDADiskDescriptionVolumePathKey, value(b));
    set(d, kDADiskDescriptionMediaSizeKey, value(b));
    set(d, kDADiskDescriptionMediaWritableKey, value(b));
    set(d, kDADiskDescriptionVolumeNameKey, value(b));
    std::string bsd(reinterpret_cast<const char*>(b.p), b.n < 8 ? b.n : 8);
    // Cut at the first zero byte, where c_str() below would end too; otherwise the disk would be
    // stored and looked up under different names.
    bsd.erase(std::find(bsd.begin(), bsd.end(), '\0'), bsd.end());
    if (bsd.empty()) bsd = "disk1s1";
    platform::da::fixturePut(bsd, d);
    CFRelease(d);
    DASessionRef session = DASessionCreate(nullptr);
    if (DADiskRef disk = DADiskCreateFromBSDName(nullptr, session, bsd.c_str())) {
        (void)app::MountInfo::fromDisk(disk);
        CFRelease(disk);
    }
    CFRelease(session);
    platform::da::useFixture(false);
    return 0;
}
