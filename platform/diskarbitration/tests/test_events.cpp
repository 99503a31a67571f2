/*
 * Checks that a session reports disks coming, going and being mounted, using loop devices attached
 * and detached during the test. Callbacks run on the session's serial queue and record disk names
 * in a shared Seen, while the test thread waits on its condition variable for a count to be
 * reached. Counts only grow, so a wait for a repeated event has to ask for more than was there
 * before.
 */
#include <gtest/gtest.h>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include "gptloop.h"
#include "platform/DiskArbitration.h"
#include "platform/paths.h"

namespace {

// Events seen on the session's queue, waited for by the test thread.
struct Seen {
    std::mutex lock;
    std::condition_variable cv;
    std::multiset<std::string> appeared, disappeared, changed;

    // Waits until the chosen set holds name at least the given number of times, or gives false
    // after 20 seconds. Events noted before the call count too, so none is missed by waiting late.
    bool waitFor(std::multiset<std::string> Seen::*set, const std::string& name, size_t times = 1) {
        std::unique_lock<std::mutex> guard(lock);
        return cv.wait_for(guard, std::chrono::seconds(20), [&] { return (this->*set).count(name) >= times; });
    }
    void note(std::multiset<std::string> Seen::*set, DADiskRef disk) {
        std::lock_guard<std::mutex> guard(lock);
        (this->*set).insert(DADiskGetBSDName(disk));
        cv.notify_all();
    }
};

void onAppeared(DADiskRef disk, void* c) { static_cast<Seen*>(c)->note(&Seen::appeared, disk); }
void onDisappeared(DADiskRef disk, void* c) { static_cast<Seen*>(c)->note(&Seen::disappeared, disk); }
void onChanged(DADiskRef disk, CFArrayRef keys, void* c) {
    // Other changes, or a path change reported along with other keys, are not counted.
    if (CFArrayGetCount(keys) == 1 && CFEqual(CFArrayGetValueAtIndex(keys, 0), kDADiskDescriptionVolumePathKey))
        static_cast<Seen*>(c)->note(&Seen::changed, disk);
}
// Drops the dissenter, so finishing says nothing about success; the changed event has to show the
// mount.
void done(DADiskRef, DADissenterRef, void* c) { static_cast<std::promise<void>*>(c)->set_value(); }

TEST(DiskEvents, AppearDisappearAndMountChanges) {
    testsupport::GptLoopDisk disk;
    if (!disk.Make()) GTEST_SKIP() << "needs root, sgdisk, genext2fs and loop devices";
    platform::paths::SetRoot(disk.Dir().Path());
    DASessionRef session = DASessionCreate(nullptr);
    dispatch_queue_t queue = dispatch_queue_create("test.events", DISPATCH_QUEUE_SERIAL);
    DASessionSetDispatchQueue(session, queue);
    Seen seen;
    // Limits appeared events to whole disks; the other two registrations take no filter and see
    // partitions as well.
    const void* k[] = {kDADiskDescriptionMediaWholeKey};
    const void* v[] = {kCFBooleanTrue};
    CFDictionaryRef wholeOnly = CFDictionaryCreate(nullptr, k, v, 1, &kCFTypeDictionaryKeyCallBacks,
                                                   &kCFTypeDictionaryValueCallBacks);
    DARegisterDiskAppearedCallback(session, wholeOnly, onAppeared, &seen);
    DARegisterDiskDisappearedCallback(session, nullptr, onDisappeared, &seen);
    DARegisterDiskDescriptionChangedCallback(session, nullptr, nullptr, onChanged, &seen);
    EXPECT_TRUE(seen.waitFor(&Seen::appeared, disk.WholeName())); // present at registration

    {
        testsupport::TempDir dir;
        ASSERT_TRUE(testsupport::MakeImage(dir / "more.img", 1 << 20));
        // Declared after dir and so destroyed before it, while the image file still exists.
        testsupport::LoopDevice more;
        ASSERT_TRUE(more.Attach(dir / "more.img"));
        // Cuts off /dev/, five characters: /dev/loop3 becomes loop3.
        std::string name = more.Path().substr(5);
        EXPECT_TRUE(seen.waitFor(&Seen::appeared, name));
        more.Detach();
        EXPECT_TRUE(seen.waitFor(&Seen::disappeared, name));
    }
    {
        // A name reused at once (another medium attached before the monitor
        // looks again) still reads as the old disk gone and a new one come.
        testsupport::TempDir dir;
        ASSERT_TRUE(testsupport::MakeImage(dir / "a.img", 1 << 20));
        ASSERT_TRUE(testsupport::MakeImage(dir / "b.img", 1 << 20));
        std::multiset<std::string> appearedBefore, disappearedBefore; // the device above may have had the name
        {
            // Copied before attaching, because the name is known only after Attach, when its event
            // may already have been counted.
            std::lock_guard<std::mutex> guard(seen.lock);
            appearedBefore = seen.appeared;
            disappearedBefore = seen.disappeared;
        }
        testsupport::LoopDevice first;
        ASSERT_TRUE(first.Attach(dir / "a.img"));
        std::string name = first.Path().substr(5);
        // If the name was seen once in the block above, appeared starts at 1 here: the first
        // device is awaited as count 2, the second as 3.
        size_t appeared = appearedBefore.count(name), disappeared = disappearedBefore.count(name);
        ASSERT_TRUE(seen.waitFor(&Seen::appeared, name, appeared + 1));
        ++appeared;
        first.Detach();
        testsupport::LoopDevice second;
        ASSERT_TRUE(second.Attach(dir / "b.img"));
        // The kernel may hand out another loop number; then no name was reused and there is
        // nothing to check.
        if (second.Path().substr(5) == name) {
            EXPECT_TRUE(seen.waitFor(&Seen::disappeared, name, disappeared + 1));
            EXPECT_TRUE(seen.waitFor(&Seen::appeared, name, appeared + 1));
        }
    }

    DADiskRef part = DADiskCreateFromBSDName(nullptr, session, disk.PartName().c_str());
    ASSERT_NE(part, nullptr);
    std::promise<void> mounted;
    DADiskMount(part, nullptr, 0, done, &mounted);
    mounted.get_future().get();
    EXPECT_TRUE(seen.waitFor(&Seen::changed, disk.PartName()));
    {
        std::lock_guard<std::mutex> guard(seen.lock);
        EXPECT_EQ(seen.appeared.count(disk.PartName()), 0u); // not whole: filtered out
    }
    std::promise<void> unmounted;
    DADiskUnmount(part, 0, done, &unmounted);
    unmounted.get_future().get();

    DAUnregisterCallback(session, reinterpret_cast<void*>(onAppeared), &seen);
    DAUnregisterCallback(session, reinterpret_cast<void*>(onDisappeared), &seen);
    DAUnregisterCallback(session, reinterpret_cast<void*>(onChanged), &seen);
    dispatch_sync(queue, [] {}); // deliveries already queued run before seen goes
    CFRelease(part);
    CFRelease(wholeOnly);
    CFRelease(session);
    dispatch_release(queue);
    platform::paths::SetRoot("");
}

} // namespace
