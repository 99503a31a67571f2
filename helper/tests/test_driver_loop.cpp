// The conversion driver end to end on loop devices: a container converted
// with 512- and 4096-byte sectors and read back by sleuthkit, libfshfs and
// our own checker against the pristine source; and the runs that must leave
// the partition as it was, or say what they left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <filesystem>
#include <map>
#include <memory>
#include "core/memmgr.h"
#include "driverloops.h"
#include "fslib/chkhfs.h"
#include "helper/Message.h"
#include "mcom/disk_arbitration.h"
#include "mcom/dispatch.h"

namespace {

using DriverRun = drivertest::Run;
using testsupport::Quote;

// The two types differ only in their first group. Reading which one partition 2 carries tells the
// tests whether the driver changed the partition table.
constexpr const char kHfsPlusType[] = "48465300-0000-11AA-AA11-00306543ECAC";
constexpr const char kApfsType[] = "7C3457EF-0000-11AA-AA11-00306543ECAC";

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Builds the text shown with a failed run: its error and the last 15 log entries at most. The size
// is compared first because the subtraction is unsigned and would wrap for a shorter log.
std::string Tail(const DriverRun& r) {
    std::string s = r.what + "\n";
    for (size_t i = r.log.size() > 15 ? r.log.size() - 15 : 0; i < r.log.size(); ++i) s += r.log[i];
    return s;
}

// Runs the driver on real loop devices with the platform's paths rooted in a temporary folder. The
// tests are skipped, not failed, on a machine without the tools or loop devices they need.
class DriverOnLoops : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = drivertest::MissingForLoops();
        if (!missing.empty()) GTEST_SKIP() << missing;
        if (!apfstest::HaveCheckers()) GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit is missing";
        if (!testsupport::HaveTool("mkfs.xfs")) GTEST_SKIP() << "mkfs.xfs is missing (the backstore volume)";
        root = dir / "root";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        platform::paths::SetRoot(root);
    }
    // The root is a process-wide setting, so it is put back for the tests that follow; this runs
    // after a skipped or failed test too.
    void TearDown() override { platform::paths::SetRoot(""); }

    // Every file of the pristine source, read by sleuthkit as APFS, is in
    // the converted partition, read by sleuthkit as HFS+, with its content.
    void ExpectSameFiles(const drivertest::LoopContainer& disk) {
        // The minimum count keeps a comparison that found next to nothing from passing as equal.
        EXPECT_GT(apfstest::ExpectConvertedTree(disk.source.Block(0), disk.source.path, disk.PartPath()), 15u);
    }

    // A lighter check than ExpectSameFiles, for tests whose subject is not the content: sleuthkit
    // must accept the partition as HFS+ and find the source's volume name.
    void ExpectHfsPlus(const drivertest::LoopContainer& disk) {
        const std::string fsstat = apfstest::Shell("fsstat -f hfsp " + Quote(disk.PartPath()));
        EXPECT_NE(fsstat.find("Volume Name: Moved"), std::string::npos) << fsstat;
    }

    // Runs our own checker and looks at two answers: the return code tells whether the check could
    // run, the status what it found. The checker's messages are collected only to explain a
    // failure.
    void ExpectCleanHfs(const drivertest::LoopContainer& disk, uint32_t sectorSize) {
        testsupport::FileDisk dev(disk.PartPath(), sectorSize, false);
        ASSERT_TRUE(dev.Ok());
        core::TMemMgr mm{nullptr, 0};
        // Stays 0, so this check is never cancelled.
        std::atomic<uint8_t> never{0};
        std::string shown;
        helper::Message sink(&never, [&](const mcom::Optional<double>*, const char* text) {
            if (text) shown += std::string(text) + "\n";
        });
        VORN::FsCheckOptions options{};
        VORN::FsCheckResult result{};
        EXPECT_EQ(VORN::CheckHfs(&mm, &dev, nullptr, nullptr, &sink, nullptr, &options, &result), api::OK) << shown;
        EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << shown;
    }

    testsupport::TempDir dir;
    std::string root;
};

// Repeats the full conversion for each logical sector size given below.
class DriverSectors : public DriverOnLoops, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DriverSectors, ConvertsTheContainerInPlace) {
    const uint32_t sectorSize = GetParam();
    drivertest::LoopContainer disk;
    ASSERT_TRUE(disk.Make(dir.Path(), sectorSize)) << disk.Error();
    drivertest::BackstoreVolume backstore;
    ASSERT_TRUE(backstore.Make(dir.Path()));

    // While the driver runs, the container's mounts are refused.
    mcom::DispatchQueue queue("driver-test");
    // A second session with its own queue, so that the mount request comes from outside the
    // driver.
    mcom::ArbitrationSession other;
    other.setDispatchQueue(queue.get());
    DAReturn refused = 0;
    bool asked = false;
    helper::DriverHooks hooks;
    hooks.afterConversion = [&] {
        // Kept apart from refused, so that a hook that never ran can be told from a mount that was
        // allowed.
        asked = true;
        mcom::Optional<mcom::Disk> c = mcom::Disk::fromBSDName(other, disk.ContainerName().c_str());
        // Leaving early hides nothing: refused stays 0 and the check for the refusal code fails.
        if (!c) return;
        // get() waits for the answer, so the request is settled before the hook returns and the
        // driver goes on.
        mcom::Optional<mcom::disk_arbitration::Dissenter> d =
            mcom::disk_arbitration::mountWithArguments(*c, nullptr, nullptr, 0).get();
        refused = d ? d->status() : 0;
    };
    const DriverRun run = drivertest::Convert(disk.ContainerName(), backstore.Name(), hooks);
    ASSERT_FALSE(run.failed) << Tail(run);
    EXPECT_NE(run.stdoutText.find("no dissenter!"), std::string::npos);
    EXPECT_TRUE(asked);
    EXPECT_EQ(static_cast<uint32_t>(refused), 0xF8DA0002u);
    // The kernel has no HFS+ driver here: the first mount attempt answers
    // "unsupported", which no later try could change, so none follows.
    EXPECT_EQ(run.mountPauses, 0);
    EXPECT_FALSE(Exists(backstore.FilePath()));
    EXPECT_EQ(disk.TypeOfPartition2(), kHfsPlusType);
    // The engine's titles reach the callback as status lines, its log as log lines.
    const std::vector<std::string> titles = {"Create file tree...", "Copy data clusters..."};
    // The titles are searched for in one joined string, so neither their order nor the lines
    // between them matter.
    std::string statuses;
    for (const std::string& s : run.status) statuses += s + "|";
    for (const std::string& t : titles) EXPECT_NE(statuses.find(t), std::string::npos) << statuses;
    EXPECT_FALSE(run.progress.empty());
    EXPECT_TRUE(run.LogHas("ConvertFS Time: format="));

    // The result is judged by separate readers in turn: sleuthkit compares the content, our
    // checker the structure, and libfshfs then has to list two known paths and the volume name.
    ExpectSameFiles(disk);
    ExpectCleanHfs(disk, sectorSize);
    const std::string info = apfstest::Shell("fshfsinfo -H " + Quote(disk.PartPath()));
    EXPECT_NE(info.find("/docs/big.bin"), std::string::npos) << info;
    EXPECT_NE(info.find("/bulk/b2"), std::string::npos) << info;
    EXPECT_NE(apfstest::Shell("fshfsinfo " + Quote(disk.PartPath())).find("Moved"), std::string::npos);
}

// The GPT header sits in the second sector, at byte 512 or 4096, so both sizes are needed to show
// that offsets are computed from the sector size.
INSTANTIATE_TEST_SUITE_P(LogicalSectors, DriverSectors, ::testing::Values(512u, 4096u));

TEST_F(DriverOnLoops, CancelBeforeAnyWriteLeavesTheContainer) {
    drivertest::LoopContainer disk;
    ASSERT_TRUE(disk.Make(dir.Path(), 512)) << disk.Error();
    drivertest::BackstoreVolume backstore;
    ASSERT_TRUE(backstore.Make(dir.Path()));
    // A hash over the partition shows that no byte changed, which is more than a container that
    // still opens would prove.
    const std::string before = disk.PartitionSha();
    const DriverRun run = drivertest::Convert(disk.ContainerName(), backstore.Name(), {}, 1);
    ASSERT_TRUE(run.failed);
    EXPECT_EQ(run.code.category().name(), std::string("VORN"));
    EXPECT_EQ(static_cast<uint32_t>(run.code.value()), 0xA0001028u);
    // No text stands before the code here, unlike the backstore refusals, which put a sentence in
    // front of it.
    EXPECT_EQ(run.what, "Error 0xa0001028 (-1610608600)");
    EXPECT_EQ(disk.PartitionSha(), before);
    EXPECT_EQ(disk.TypeOfPartition2(), kApfsType);
    EXPECT_FALSE(Exists(backstore.FilePath()));
    EXPECT_EQ(run.mountPauses, 0);
    // Copies the description of the source but points it at the loop partition, so that apfsck
    // examines what the driver left and not the pristine image.
    apfstest::Image part = disk.source;
    part.path = disk.PartPath();
    EXPECT_EQ(apfstest::Apfsck(part, "-cw").find("(exit"), std::string::npos);
}

// Backstore volumes that cannot serve: the exact failure, the container
// untouched (it was unmounted, and the guard mounts it again).
TEST_F(DriverOnLoops, BackstoreRefusals) {
    // One container serves all the cases, so each refused run must leave it fit for the next; the
    // hash is compared after every run.
    drivertest::LoopContainer disk;
    ASSERT_TRUE(disk.Make(dir.Path(), 512)) << disk.Error();
    drivertest::BackstoreVolume backstore;
    ASSERT_TRUE(backstore.Make(dir.Path()));
    const std::string before = disk.PartitionSha();
    const std::string device = "/dev/" + backstore.Name();
    // Makes a hook that reports a single invented mount. Both levels capture by value, because the
    // hook is called after the arguments are gone.
    auto listing = [](const std::string& from, const std::string& on, uint64_t bsize, uint64_t bavail) {
        return [=] {
            platform::mounts::FsStat s{};
            s.f_bsize = bsize;
            s.f_bavail = bavail;
            std::snprintf(s.f_mntfromname, sizeof s.f_mntfromname, "%s", from.c_str());
            std::snprintf(s.f_mntonname, sizeof s.f_mntonname, "%s", on.c_str());
            return std::vector<platform::mounts::FsStat>{s};
        };
    };
    struct Case {
        const char* what;
        std::string name;
        // Left empty, the hook is not set and the lookup is not given an invented list.
        std::function<std::vector<platform::mounts::FsStat>()> mounts;
        uint32_t code;
        std::string text; // "" : the status alone
    };
    const std::string notFound = "Did not find mount point for the backstore device.: Error 0xa0001001 (-1610608639)";
    // The names fail for different reasons: one does not exist, one lacks its first letter, and
    // one is a real disk that is not mounted. The last case has the right device and 2^52 bytes
    // free, so it passes the space check and fails only when the file is made in a folder that is
    // not there. That error depends on the system, hence code 0.
    const std::vector<Case> cases = {
        {"unknown", "nosuchdisk", nullptr, 0xA0001001, notFound},
        {"empty", "", nullptr, 0xA0001001, notFound},
        {"a suffix of the mounted device", backstore.Name().substr(1), nullptr, 0xA0001001, notFound},
        {"not mounted", disk.WholeName(), nullptr, 0xA0001001, notFound},
        {"999,999,999 bytes free", backstore.Name(), listing(device, backstore.MountPoint(), 1, 999999999),
         0xA0001023,
         "not enough space (999999999) for a backstore on " + backstore.MountPoint() +
             ": Error 0xa0001023 (-1610608605)"},
        {"file cannot be made", backstore.Name(), listing(device, dir / "gone", 4096, 1ull << 40), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        helper::DriverHooks hooks;
        hooks.mounts = c.mounts;
        const DriverRun run = drivertest::Convert(disk.ContainerName(), c.name, hooks);
        ASSERT_TRUE(run.failed);
        EXPECT_EQ(run.code.category().name(), std::string("VORN"));
        if (c.code) {
            EXPECT_EQ(static_cast<uint32_t>(run.code.value()), c.code);
            EXPECT_EQ(run.what, c.text);
        } else {
            // With no fixed code to expect, the text must at least be the code's own message with
            // nothing in front.
            EXPECT_EQ(run.what, run.code.message());
        }
        // Shows that the run had got past the unmount when it was refused.
        EXPECT_NE(run.stdoutText.find("no dissenter!"), std::string::npos);
        EXPECT_EQ(disk.PartitionSha(), before);
        EXPECT_FALSE(Exists(backstore.FilePath()));
    }
    EXPECT_EQ(disk.TypeOfPartition2(), kApfsType);
}

// A GPT entry that is not exactly the partition is left alone; the
// conversion stands.
TEST_F(DriverOnLoops, GptWithoutTheMatchingEntryKeepsItsType) {
    drivertest::LoopContainer disk;
    ASSERT_TRUE(disk.Make(dir.Path(), 512, true, 1 << 20)) << disk.Error();
    drivertest::BackstoreVolume backstore;
    ASSERT_TRUE(backstore.Make(dir.Path()));
    const DriverRun run = drivertest::Convert(disk.ContainerName(), backstore.Name());
    ASSERT_FALSE(run.failed) << Tail(run);
    // A missing match is not an error: the run succeeds, the old type stays and the content is
    // HFS+. FailedRetypeIsAnError covers the matching entry that cannot be written.
    EXPECT_EQ(disk.TypeOfPartition2(), kApfsType);
    EXPECT_EQ(run.mountPauses, 0);
    ExpectHfsPlus(disk);
}

// A dissent that passes (another session's approval vetoing the partition
// for a while) is tried again after a pause each time; once it is lifted,
// the kernel's lack of HFS+ ends the tries without another pause.
TEST_F(DriverOnLoops, APassingDissentIsTriedAgain) {
    drivertest::LoopContainer disk;
    ASSERT_TRUE(disk.Make(dir.Path(), 512)) << disk.Error();
    drivertest::BackstoreVolume backstore;
    ASSERT_TRUE(backstore.Make(dir.Path()));
    mcom::DispatchQueue queue("driver-test-veto");
    mcom::ArbitrationSession other;
    other.setDispatchQueue(queue.get());
    // Declared after the session, so that when an assertion ends the test early the approval is
    // dropped before the session it belongs to.
    std::unique_ptr<mcom::MountApproval> veto;
    int pauses = 0;
    helper::DriverHooks hooks;
    // The veto starts only once the data is converted, so it meets the final mount and none of the
    // steps before it.
    hooks.afterConversion = [&] {
        veto = std::make_unique<mcom::MountApproval>(other, mcom::disk_arbitration::approvalFor(disk.PartName()));
    };
    hooks.pauseAfterFailedMount = [&] {
        // The first mount is vetoed and followed by pause 1, the second by pause 2, which lifts
        // the veto. The third reaches the kernel, whose "unsupported" ends the tries, so the count
        // stops at 2.
        if (++pauses == 2) veto.reset();
    };
    const DriverRun run = drivertest::Convert(disk.ContainerName(), backstore.Name(), hooks);
    ASSERT_FALSE(run.failed) << Tail(run);
    EXPECT_EQ(pauses, 2);
    EXPECT_EQ(veto, nullptr);
    EXPECT_EQ(disk.TypeOfPartition2(), kHfsPlusType);
    ExpectHfsPlus(disk);
}

// A partition table that cannot be written after the conversion: the
// volume holds HFS+ under the APFS type, and the result says so.
TEST_F(DriverOnLoops, FailedRetypeIsAnError) {
    drivertest::LoopContainer disk;
    ASSERT_TRUE(disk.Make(dir.Path(), 512)) << disk.Error();
    drivertest::BackstoreVolume backstore;
    ASSERT_TRUE(backstore.Make(dir.Path()));
    helper::DriverHooks hooks;
    // Set after the conversion, so the volume's data is already written and the change of the
    // partition type is what fails.
    hooks.afterConversion = [&] { testsupport::RunCommand("blockdev --setro " + Quote(disk.WholePath())); };
    const DriverRun run = drivertest::Convert(disk.ContainerName(), backstore.Name(), hooks);
    // Made writable again before the first assertion, since a failed one would leave the test with
    // the device still read-only.
    testsupport::RunCommand("blockdev --setrw " + Quote(disk.WholePath()));
    ASSERT_TRUE(run.failed);
    EXPECT_EQ(static_cast<uint32_t>(run.code.value()), 0xA0001001u);
    EXPECT_NE(run.what.find("The volume holds HFS+ under an APFS partition type"), std::string::npos) << run.what;
    EXPECT_TRUE(run.LogHas("holds HFS+ under an APFS partition type"));
    EXPECT_EQ(disk.TypeOfPartition2(), kApfsType);
    // The file goes although the run failed, because the conversion itself was complete;
    // FailureAfterTheFirstWriteKeepsTheBackstore shows the opposite case.
    EXPECT_FALSE(Exists(backstore.FilePath()));
    EXPECT_EQ(run.mountPauses, 0);
    // Content and type now disagree: the partition reads as HFS+ while its entry still says APFS.
    ExpectHfsPlus(disk);
}

// A failure once the partition was written keeps the backstore file, which
// may hold parked source data, and says where it is.
TEST_F(DriverOnLoops, FailureAfterTheFirstWriteKeepsTheBackstore) {
    drivertest::LoopContainer disk;
    ASSERT_TRUE(disk.Make(dir.Path(), 512)) << disk.Error();
    drivertest::BackstoreVolume backstore;
    ASSERT_TRUE(backstore.Make(dir.Path()));
    helper::DriverHooks hooks;
    int writes = 0;
    // Writes 1 to 3 go through and the fourth and all later ones fail, so the partition has
    // already been changed when the error comes.
    hooks.writeFault = [&](uint64_t, uint64_t) { return ++writes > 3 ? 0xA000100Du : 0u; };
    const DriverRun run = drivertest::Convert(disk.ContainerName(), backstore.Name(), hooks);
    ASSERT_TRUE(run.failed);
    EXPECT_EQ(run.code.category().name(), std::string("VORN"));
    EXPECT_EQ(static_cast<uint32_t>(run.code.value()), 0xA000100Du);
    EXPECT_NE(run.what.find("mid-conversion"), std::string::npos) << run.what;
    // The path has to be in the error as well as in the log, since the kept file may be needed to
    // recover the data.
    EXPECT_NE(run.what.find(backstore.FilePath()), std::string::npos) << run.what;
    EXPECT_TRUE(run.LogHas("mid-conversion"));
    EXPECT_TRUE(run.LogHas(backstore.FilePath()));
    EXPECT_TRUE(Exists(backstore.FilePath()));
    EXPECT_EQ(run.mountPauses, 0);
}

// Steps that fail once the backstore exists: the exact failure, the
// partition untouched and the backstore file gone.
TEST_F(DriverOnLoops, DeviceStepFailures) {
    drivertest::LoopContainer disk;
    ASSERT_TRUE(disk.Make(dir.Path(), 512)) << disk.Error();
    drivertest::BackstoreVolume backstore;
    ASSERT_TRUE(backstore.Make(dir.Path()));
    const std::string before = disk.PartitionSha();
    struct Case {
        const char* step;
        std::string what;
    };
    // The same code is injected at each step, but the results differ: the partition table step
    // answers with its own sentence and 0xa0001001, while the other two pass 0xa000100c on
    // unchanged.
    const std::vector<Case> cases = {
        {"partition table", "Did not find the physical partition in the GPT.: Error 0xa0001001 (-1610608639)"},
        {"partition", "Error 0xa000100c (-1610608628)"},
        {"cache", "Error 0xa000100c (-1610608628)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        helper::DriverHooks hooks;
        // The driver asks with the name of each step; only the step of this case gets an error,
        // and 0 lets the others go on.
        hooks.stepFault = [&](const char* step) { return std::string(step) == c.step ? 0xA000100Cu : 0u; };
        const DriverRun run = drivertest::Convert(disk.ContainerName(), backstore.Name(), hooks);
        ASSERT_TRUE(run.failed);
        EXPECT_EQ(run.code.category().name(), std::string("VORN"));
        EXPECT_EQ(run.what, c.what);
        // Checked in each round, because the next case runs on the same partition.
        EXPECT_EQ(disk.PartitionSha(), before);
        EXPECT_FALSE(Exists(backstore.FilePath()));
    }
}

} // namespace
