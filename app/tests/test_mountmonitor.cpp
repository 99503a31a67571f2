#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>
#include "app/MountMonitor.h"
#include "fixtures.h"
#include "platform/mounts.h"

namespace {

using app::MountInfo;
using app::MountMonitor;
using apptest::drainMain;
using apptest::put;

struct Calls {
    std::vector<std::vector<MountInfo>> lists;
};

std::vector<std::string> devices(const std::vector<MountInfo>& list) {
    std::vector<std::string> out;
    for (const MountInfo& m : list) out.push_back(m.device);
    return out;
}

TEST(MountMonitor, FollowsVolumesAsTheyComeChangeAndGo) {
    apptest::Mounts mounts;
    std::string tmp = apptest::tempDir();
    put("disk1s1", tmp, "Backup", 2000000000, true); // present before the monitor
    Calls calls;
    auto monitor = MountMonitor::make(dispatch_get_main_queue(),
                                      [&calls](const std::vector<MountInfo>& l) { calls.lists.push_back(l); });
    EXPECT_TRUE(calls.lists.empty()); // nothing reported at creation
    drainMain();
    ASSERT_EQ(calls.lists.size(), 1u);
    ASSERT_EQ(calls.lists[0].size(), 1u);
    // Others write to the scratch file system: its used bytes only have to
    // be there (the live test compares them with df exactly).
    MountInfo got = calls.lists[0][0];
    EXPECT_GT(got.used, 0);
    got.used = 0;
    EXPECT_EQ(got, (MountInfo{tmp, "Backup", 2000000000, 0, "disk1s1", true}));

    // Not mounted: no record, and no callback.
    put("disk2", "", "Whole", 10, true);
    drainMain();
    EXPECT_EQ(calls.lists.size(), 1u);

    // Sorted by plain text; no name -> "Untitled"; statfs failing -> used 0.
    put("disk10s1", "/nonexistent/mount/point", "", 300, false);
    drainMain();
    ASSERT_EQ(calls.lists.size(), 2u);
    EXPECT_EQ(devices(calls.lists[1]), (std::vector<std::string>{"disk10s1", "disk1s1"}));
    EXPECT_EQ(calls.lists[1][0].name, "Untitled");
    EXPECT_EQ(calls.lists[1][0].used, 0);
    EXPECT_FALSE(calls.lists[1][0].writable);

    // A rename replaces the record and reports the whole list; an unchanged
    // description is reported again all the same.
    put("disk1s1", tmp, "Renamed", 2000000000, true);
    put("disk1s1", tmp, "Renamed", 2000000000, true);
    drainMain();
    ASSERT_EQ(calls.lists.size(), 4u);
    EXPECT_EQ(calls.lists[3][1].name, "Renamed");
    EXPECT_EQ(devices(calls.lists[3]), devices(calls.lists[2]));
    EXPECT_EQ(calls.lists[3][1].name, calls.lists[2][1].name);

    // Unmounted through a description change: the record goes.
    put("disk10s1", "", "", 300, false);
    drainMain();
    ASSERT_EQ(calls.lists.size(), 5u);
    EXPECT_EQ(devices(calls.lists[4]), std::vector<std::string>{"disk1s1"});
    // A second unmount report calls back no more.
    put("disk10s1", "", "", 300, false);
    drainMain();
    EXPECT_EQ(calls.lists.size(), 5u);

    // Disappearance: once with the rest, then nothing.
    platform::da::fixtureRemove("disk1s1");
    drainMain();
    ASSERT_EQ(calls.lists.size(), 6u);
    EXPECT_TRUE(calls.lists[5].empty());
    platform::da::fixtureRemove("disk1s1");
    drainMain();
    EXPECT_EQ(calls.lists.size(), 6u);
    EXPECT_TRUE(monitor->records().empty());
}

TEST(MountMonitor, MalformedDescriptionsGiveNoRecord) {
    apptest::Mounts mounts;
    std::string tmp = apptest::tempDir();
    Calls calls;
    auto monitor = MountMonitor::make(dispatch_get_main_queue(),
                                      [&calls](const std::vector<MountInfo>& l) { calls.lists.push_back(l); });
    // No description at all; a size that is text; writability missing; a
    // volume path that is text rather than a URL.
    platform::da::fixturePut("disk3", nullptr);
    CFDictionaryRef d = apptest::describe("disk4", tmp, "A", 1, true);
    auto m = CFDictionaryCreateMutableCopy(nullptr, 0, d);
    CFDictionarySetValue(m, kDADiskDescriptionMediaSizeKey, CFSTR("1"));
    platform::da::fixturePut("disk4", m);
    CFRelease(m);
    m = CFDictionaryCreateMutableCopy(nullptr, 0, d);
    CFDictionaryRemoveValue(m, kDADiskDescriptionMediaWritableKey);
    platform::da::fixturePut("disk5", m);
    CFRelease(m);
    m = CFDictionaryCreateMutableCopy(nullptr, 0, d);
    CFDictionarySetValue(m, kDADiskDescriptionVolumePathKey, CFSTR("/tmp"));
    platform::da::fixturePut("disk6", m);
    CFRelease(m);
    CFRelease(d);
    drainMain();
    EXPECT_TRUE(calls.lists.empty());
    // The control: a well-formed description reported through the same
    // monitor is the one record; the malformed ones stay out of the list.
    put("disk7", tmp, "B", 1, true);
    drainMain();
    ASSERT_EQ(calls.lists.size(), 1u);
    EXPECT_EQ(devices(calls.lists[0]), std::vector<std::string>{"disk7"});
    EXPECT_EQ(devices(monitor->records()), std::vector<std::string>{"disk7"});
}

// A monitor kept alive beside the destroyed one is the control: it is
// called for both changes the destroyed one misses.
TEST(MountMonitor, DestroyedMonitorGetsNoMoreCallbacks) {
    apptest::Mounts mounts;
    int calls = 0, kept = 0;
    auto monitor =
        MountMonitor::make(dispatch_get_main_queue(), [&calls](const std::vector<MountInfo>&) { ++calls; });
    auto control = MountMonitor::make(dispatch_get_main_queue(), [&kept](const std::vector<MountInfo>&) { ++kept; });
    put("disk1s1", apptest::tempDir(), "A", 1, true); // queued, not yet run
    monitor.reset();
    drainMain();
    put("disk1s2", apptest::tempDir(), "B", 1, true);
    drainMain();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(kept, 2);
    EXPECT_EQ(devices(control->records()), (std::vector<std::string>{"disk1s1", "disk1s2"}));
}

TEST(SystemVolume, FromDiskArbitrationElseFromStatfs) {
    {
        apptest::Mounts mounts;
        put("disk1s5", "/", "Macintosh HD", 1000, false);
        EXPECT_EQ(app::computeSystemVolume(), (app::SystemVolume{"disk1s5", "Macintosh HD"}));
        put("disk1s5", "/", "", 1000, false);
        EXPECT_EQ(app::computeSystemVolume(), (app::SystemVolume{"disk1s5", "Untitled"}));
    }
    apptest::Mounts mounts; // "/" cannot be described
    char source[4096];
    ASSERT_EQ(platform::mounts::FindSource("/", source, sizeof source), 0);
    std::string s = source;
    EXPECT_EQ(app::computeSystemVolume(), (app::SystemVolume{s.substr(s.rfind('/') + 1), ""}));
    // Computed once.
    EXPECT_EQ(&app::systemVolume(), &app::systemVolume());
}

} // namespace
