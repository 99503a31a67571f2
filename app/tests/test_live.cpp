// The application's discovery over the live stand-ins: a loop partition
// with an ext2 volume mounted through DiskArbitration, followed by the
// mount monitor and checked against df and blockdev; a loop device holding
// a real APFS container listed from the registry, its volumes named by our
// APFS reader and checked against fsapfsinfo.
#include <gtest/gtest.h>
#include <future>
#include <regex>
#include "app/APFS.h"
#include "app/MountMonitor.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fixtureskip.h"
#include "fslib/apfs.h"
#include "fslib/apfssuper.h"
#include "gptloop.h"
#include "platform/paths.h"

namespace {

using app::MountInfo;

// Carries the status of one DiskArbitration request from its callback to the thread waiting in
// run.
struct Done {
    std::promise<DAReturn> result;
};
// The context must be the Done that run passed to start. Setting the value wakes the wait there; a
// second call for the same Done would throw, since a promise takes one value.
void completed(DADiskRef, DADissenterRef dissenter, void* context) {
    static_cast<Done*>(context)->result.set_value(DADissenterGetStatus(dissenter));
}

// Makes an asynchronous request blocking: start receives the Done to hand over as the callback's
// context, and the future is waited on for up to 30 seconds. A timeout gives -1. The callback has
// to arrive on another thread, because this one is blocked.
DAReturn run(const std::function<void(Done*)>& start) {
    Done d;
    auto f = d.result.get_future();
    start(&d);
    return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? f.get() : -1;
}

// The volume names of the container on devicePath, from our APFS reader,
// as the application registers it for the registry.
std::vector<platform::iokit::ApfsVolume> probeApfs(const std::string& devicePath) {
    testsupport::CapturedLog cap{"apfs", 0};
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    testsupport::FileDisk device(devicePath);
    std::vector<platform::iokit::ApfsVolume> out;
    VORN::CFileSystem* fs = VORN::apfs::CreateApfsFileSystem(&mm, &sm, &time, &cap.log);
    if (!fs) return out;
    api::IDeviceRWBlock* list[1] = {&device};
    // A device that did not open or a failed Init leaves the list empty, but the file system is
    // still destroyed below.
    if (device.Ok() && fs->Init(list, 1, 0, nullptr) == api::OK) {
        VORN::apfs::CApfsSuperBlock* sb = static_cast<VORN::apfs::CApfsFileSystem*>(fs)->Container();
        for (uint32_t i = 0; sb && i < sb->VolumeCount(); ++i) {
            uint64_t length = 0;
            // The length comes separately from the pointer, so the string is built from both; a
            // null name becomes an empty one and the volume still keeps its place in the list.
            const char* name = sb->Volume(i)->Name(&length);
            out.push_back({std::string(name ? name : "", name ? length : 0), ""});
        }
    }
    // Done while the memory manager, string manager, clock and device handed to the file system
    // still exist.
    fs->Destroy();
    return out;
}

// A failed command gives -1. stoll stops at the newline after the digits, and throws if the output
// holds no number.
int64_t number(const std::string& command) {
    std::string out;
    if (testsupport::RunCommand(command, &out) != 0) return -1;
    return std::stoll(out);
}

TEST(LiveDiscovery, MountedVolumeAgreesWithDfAndContainerIsListed) {
    testsupport::GptLoopDisk disk;
    if (!disk.Make()) GTEST_SKIP() << "needs root, sgdisk, genext2fs and loop devices";
    if (!testsupport::HaveTool("fsapfsinfo")) GTEST_SKIP() << "fsapfsinfo (libfsapfs-utils) is not installed";
    platform::paths::SetRoot(disk.Dir().Path());
    std::string fixture = std::string(BC_FIXTURES_DIR) + "/apfs/dfvfs-apfs.raw";
    BC_SKIP_WITHOUT_FIXTURE(fixture);
    std::string out;
    // -f picks a free loop device, --show prints its path, and -r keeps the fixture from being
    // written to.
    ASSERT_EQ(testsupport::RunCommand("losetup -r --show -f " + testsupport::Quote(fixture), &out), 0);
    std::string apfsLoop = out.substr(0, out.find('\n'));
    // Detaches the loop device on each way out, including the early return of a failed ASSERT.
    struct Detach {
        std::string dev;
        ~Detach() { testsupport::RunCommand("losetup -d " + dev); }
    } detach{apfsLoop};
    // Cuts the five characters of "/dev/": "/dev/loop7" becomes "loop7".
    std::string store = apfsLoop.substr(5);

    // Declared before the monitor, whose callback writes to it by reference, so it is destroyed
    // after it.
    std::vector<MountInfo> latest;
    auto monitor = app::MountMonitor::make(dispatch_get_main_queue(),
                                           [&latest](const std::vector<MountInfo>& l) { latest = l; });
    // The pointer leads into latest and is good until the next update replaces the list, which is
    // why the entry is copied below.
    auto find = [&](const std::string& dev) -> const MountInfo* {
        for (const MountInfo& m : latest)
            if (m.device == dev) return &m;
        return nullptr;
    };

    DASessionRef session = DASessionCreate(nullptr);
    // The session gets a queue of its own because run blocks the main thread while it waits for
    // the callback.
    dispatch_queue_t queue = dispatch_queue_create("test.live", DISPATCH_QUEUE_SERIAL);
    DASessionSetDispatchQueue(session, queue);
    DADiskRef part = DADiskCreateFromBSDName(nullptr, session, disk.PartName().c_str());
    ASSERT_TRUE(part);
    ASSERT_EQ(run([&](Done* d) { DADiskMount(part, nullptr, kDADiskMountOptionDefault, completed, d); }), 0);

    ASSERT_TRUE(platform::dispatch::runMainUntil([&] { return find(disk.PartName()) != nullptr; }, 30000));
    MountInfo m = *find(disk.PartName());
    ASSERT_EQ(testsupport::RunCommand("findmnt -n -o TARGET " + disk.PartPath(), &out), 0);
    EXPECT_EQ(m.mountPoint, out.substr(0, out.find('\n')));
    EXPECT_EQ(m.name, "TESTVOL");
    EXPECT_TRUE(m.writable);
    EXPECT_EQ(m.size, number("blockdev --getsize64 " + disk.PartPath()));
    int64_t size = number("df -B1 --output=size " + testsupport::Quote(m.mountPoint) + " | tail -n 1");
    int64_t avail = number("df -B1 --output=avail " + testsupport::Quote(m.mountPoint) + " | tail -n 1");
    // Compared with size minus available, not with df's own used column: blocks that ext2 reserves
    // count as used here.
    EXPECT_EQ(m.used, size - avail);

    // The container on the read-only loop device: its disk, store and size.
    auto list = app::APFS::listContainers();
    ASSERT_TRUE(list.ok());
    const app::APFSContainerInfo* found = nullptr;
    for (const auto& c : list.value())
        if (c.device == "apfs-" + store) found = &c;
    ASSERT_TRUE(found);
    EXPECT_EQ(found->physicalDevices, std::vector<std::string>{store});
    EXPECT_EQ(found->size, number("blockdev --getsize64 " + apfsLoop));

    // With our reader as the registry's probe, the volumes are fsapfsinfo's.
    platform::iokit::setApfsProbe(probeApfs);
    auto named = app::APFS::listContainers();
    // Removed before the first check that can return early, so the probe does not stay registered
    // after a failure.
    platform::iokit::setApfsProbe(nullptr);
    ASSERT_TRUE(named.ok());
    std::vector<std::string> ours, theirs;
    for (const auto& c : named.value())
        if (c.device == "apfs-" + store)
            for (const auto& v : c.volumes) {
                ours.push_back(v.name);
                EXPECT_EQ(v.device.rfind("apfs-" + store + "s", 0), 0u) << v.device;
            }
    ASSERT_EQ(testsupport::RunCommand("fsapfsinfo " + apfsLoop, &out), 0);
    // The lazy [\s\S]*? also crosses line ends, so each volume heading is paired with the first
    // Name line after it; group 1 is the rest of that line.
    std::regex name("Volume: \\d+ information:[\\s\\S]*?Name\\s*: ([^\\n]*)");
    for (std::sregex_iterator it(out.begin(), out.end(), name), end; it != end; ++it) theirs.push_back((*it)[1]);
    // Without this, two empty lists would pass as equal.
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(ours, theirs);

    // The monitor is still alive here, so the entry's disappearance is checked as well as its
    // arrival.
    ASSERT_EQ(run([&](Done* d) { DADiskUnmount(part, kDADiskUnmountOptionDefault, completed, d); }), 0);
    ASSERT_TRUE(platform::dispatch::runMainUntil([&] { return find(disk.PartName()) == nullptr; }, 30000));
    CFRelease(part);
    monitor.reset();
    CFRelease(session);
    dispatch_release(queue);
    platform::paths::SetRoot("");
}

} // namespace
