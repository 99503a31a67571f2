// The test mount picture: a map of BSD names to descriptions, consulted by
// the disk objects before the registry, and events sent through the same
// delivery as the live monitor's.
#include <limits.h>
#include <map>
#include <mutex>
#include "da.h"
#include "platform/da_fixture.h"

namespace da {

namespace {

// The lock guards the switch and the map; clear() takes no lock itself and expects its caller to
// hold it.
struct Fixture {
    std::mutex lock;
    bool on = false;
    std::map<std::string, CFDictionaryRef> disks; // retained; may be null
};

Fixture& fixture() {
    // Not destroyed at exit, since the detached monitor thread still calls fixtureActive() while
    // the process ends.
    static auto* f = new Fixture;
    return *f;
}

void clear(Fixture& f) {
    for (auto& [bsd, d] : f.disks) CFRelease(d);
    f.disks.clear();
}

std::string volumePathOf(CFDictionaryRef d) {
    if (!d) return {};
    auto url = static_cast<CFURLRef>(CFDictionaryGetValue(d, kDADiskDescriptionVolumePathKey));
    uint8_t buf[PATH_MAX];
    if (!url || CFGetTypeID(url) != CFURLGetTypeID() || !CFURLGetFileSystemRepresentation(url, true, buf, sizeof buf))
        return {};
    // Trailing slashes go so that paths compare as text: "/Volumes/A/" becomes "/Volumes/A", while
    // "/" stays.
    std::string p = reinterpret_cast<const char*>(buf);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

} // namespace

bool fixtureActive() {
    Fixture& f = fixture();
    std::lock_guard<std::mutex> guard(f.lock);
    return f.on;
}

bool fixtureHas(const std::string& bsd) {
    Fixture& f = fixture();
    std::lock_guard<std::mutex> guard(f.lock);
    return f.disks.count(bsd) > 0;
}

CFDictionaryRef fixtureDescription(const std::string& bsd) {
    Fixture& f = fixture();
    std::lock_guard<std::mutex> guard(f.lock);
    auto it = f.disks.find(bsd);
    if (it == f.disks.end() || !it->second) return nullptr;
    // The caller gets its own copy to release, so a later fixturePut() or fixtureRemove() cannot
    // pull it away.
    return CFDictionaryCreateMutableCopy(nullptr, 0, it->second);
}

std::string fixtureDiskAt(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    Fixture& f = fixture();
    std::lock_guard<std::mutex> guard(f.lock);
    // The map is walked in name order, so of two disks with the same volume path the lower name
    // wins.
    for (auto& [bsd, d] : f.disks)
        if (volumePathOf(d) == p) return bsd;
    return {};
}

std::vector<std::string> fixtureDisks() {
    Fixture& f = fixture();
    std::lock_guard<std::mutex> guard(f.lock);
    std::vector<std::string> out;
    for (auto& [bsd, d] : f.disks) out.push_back(bsd);
    return out;
}

} // namespace da

namespace platform::da {

// Switching either way empties the picture, and no event is reported for the disks dropped.
void useFixture(bool on) {
    ::da::Fixture& f = ::da::fixture();
    std::lock_guard<std::mutex> guard(f.lock);
    ::da::clear(f);
    f.on = on;
}

void fixturePut(const std::string& bsd, CFDictionaryRef description) {
    // Kept outside the block because the report comes after the lock is released: delivery calls
    // back into fixtureActive() and fixtureHas(), which take the same non-recursive lock.
    bool existed;
    {
        ::da::Fixture& f = ::da::fixture();
        std::lock_guard<std::mutex> guard(f.lock);
        auto it = f.disks.find(bsd);
        existed = it != f.disks.end();
        // Retained before the old entry is released, so putting the same dictionary again does not
        // free it in between.
        CFRetain(description);
        if (existed) {
            CFRelease(it->second);
            it->second = description;
        } else {
            f.disks[bsd] = description;
        }
    }
    ::da::report(existed ? ::da::EventChanged : ::da::EventAppeared, bsd);
}

// The entry is erased before the report, so delivery no longer finds the name and hands watchers a
// bare disk object. The event is sent even when the name was not in the picture.
void fixtureRemove(const std::string& bsd) {
    {
        ::da::Fixture& f = ::da::fixture();
        std::lock_guard<std::mutex> guard(f.lock);
        auto it = f.disks.find(bsd);
        if (it != f.disks.end()) {
            CFRelease(it->second);
            f.disks.erase(it);
        }
    }
    ::da::report(::da::EventDisappeared, bsd);
}

} // namespace platform::da
