// Test pictures for the application: registries of APFS containers and
// DiskArbitration mount pictures, and a way to let the main queue catch up.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "platform/DiskArbitration.h"
#include "platform/IOKit.h"
#include "platform/da_fixture.h"
#include "platform/dispatch.h"
#include "cfprops.h"

namespace apptest {

// A scratch directory path without the trailing slash (as a volume URL
// gives it back).
inline std::string tempDir() {
    std::string t = testing::TempDir();
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    return t;
}

// A property dictionary built by chained calls; the caller owns dict.
using Props = testsupport::CfProps;

inline platform::iokit::FixtureObject obj(const std::string& cls, const std::string& name, Props props = {},
                                          std::vector<platform::iokit::FixtureObject> children = {}) {
    platform::iokit::FixtureObject o;
    o.className = cls;
    o.name = name;
    o.properties = props.dict;
    o.children = std::move(children);
    return o;
}

struct Vol {
    std::string name;
    std::string device;
    std::string role; // "" for none
};

// IOMedia store -> AppleAPFSContainerScheme -> AppleAPFSMedia -> container
// -> volumes, the shape the system makes for one container.
inline platform::iokit::FixtureObject container(const std::string& store, const std::string& device, int64_t size,
                                                const std::vector<Vol>& vols) {
    std::vector<platform::iokit::FixtureObject> volumes;
    for (const Vol& v : vols) {
        Props p;
        p.text("BSD Name", v.device);
        if (!v.role.empty()) p.text("Role", v.role);
        volumes.push_back(obj("AppleAPFSVolume", v.name, p));
    }
    Props media;
    media.text("BSD Name", device).number("Size", size);
    Props storeProps;
    storeProps.text("BSD Name", store);
    return obj("IOMedia", store, storeProps,
               {obj("AppleAPFSContainerScheme", "AppleAPFSContainerScheme", {},
                    {obj("AppleAPFSMedia", device, media, {obj("AppleAPFSContainer", "AppleAPFSContainer", {}, volumes)})})});
}

// Releases the properties of a fixture tree.
inline void release(std::vector<platform::iokit::FixtureObject>& roots) {
    for (auto& o : roots) {
        CFRelease(o.properties);
        o.properties = nullptr;
        release(o.children);
    }
}

// Installs a registry for the life of the object.
struct Registry {
    std::vector<platform::iokit::FixtureObject> roots;
    explicit Registry(std::vector<platform::iokit::FixtureObject> r = {}) : roots(std::move(r)) {
        platform::iokit::useFixture(&roots);
    }
    void set(std::vector<platform::iokit::FixtureObject> r) {
        release(roots);
        roots = std::move(r);
        platform::iokit::useFixture(&roots);
    }
    ~Registry() {
        platform::iokit::useFixture(nullptr);
        release(roots);
    }
};

// A DiskArbitration description of a mounted volume (path empty: not mounted).
inline CFDictionaryRef describe(const std::string& bsd, const std::string& path, const std::string& name, int64_t size,
                                bool writable) {
    Props p;
    p.text("DAMediaBSDName", bsd).number("DAMediaSize", size);
    if (!name.empty()) p.text("DAVolumeName", name);
    CFDictionarySetValue(p.dict, kDADiskDescriptionMediaWritableKey, writable ? kCFBooleanTrue : kCFBooleanFalse);
    if (!path.empty()) {
        CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                               CFIndex(path.size()), true);
        CFDictionarySetValue(p.dict, kDADiskDescriptionVolumePathKey, url);
        CFRelease(url);
    }
    return p.dict;
}

inline void put(const std::string& bsd, const std::string& path, const std::string& name, int64_t size,
                bool writable) {
    CFDictionaryRef d = describe(bsd, path, name, size, writable);
    platform::da::fixturePut(bsd, d);
    CFRelease(d);
}

// Runs the main queue until every block queued so far has run.
inline void drainMain() {
    bool done = false;
    dispatch_async(dispatch_get_main_queue(), [&done] { done = true; });
    ASSERT_TRUE(platform::dispatch::runMainUntil([&done] { return done; }, 10000));
}

// The mount picture for the life of the object.
struct Mounts {
    Mounts() { platform::da::useFixture(true); }
    ~Mounts() {
        drainMain();
        platform::da::useFixture(false);
    }
};

} // namespace apptest
