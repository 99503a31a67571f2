// The recovery-disk job: the bundle of the client's executable, the device
// checks that run before anything is destroyed, a whole job onto a loop
// disk with the disk-tool stand-ins (checked with sgdisk and plistlib), and
// the thread's single result followed by the helper's removal.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "helper/Recovery.h"
#include "helper/Removal.h"
#include "mach_ports.h"
#include "mcom/disk_arbitration.h"
#include "mcom/dispatch.h"
#include "recoverydisk.h"
#include "signing_root.h"

namespace {

using testsupport::HaveTool;
using testsupport::Quote;
using testsupport::RunCommand;

// The match is exact and case-sensitive: the parent folders must be MacOS and then Contents. The
// path returned keeps its trailing slash, so names can be appended to it directly.
TEST(RecoveryWorker, TheBundleIsTheFolderAboveContentsMacOS) {
    EXPECT_EQ(helper::bundleOfExecutable("/Applications/X.app/Contents/MacOS/X").string(), "/Applications/X.app/");
    EXPECT_EQ(helper::bundleOfExecutable("/Contents/MacOS/X").string(), "/");
    // In turn: the wrong folder under Contents, no Contents at all, a bare name without folders,
    // and Contents in lower case. Each must throw EINVAL; a normal return reaches ADD_FAILURE with
    // the offending path.
    for (const char* bad : {"/Applications/X.app/Contents/Resources/X", "/Applications/X.app/MacOS/X", "X",
                            "/Applications/X.app/contents/MacOS/X"}) {
        try {
            helper::bundleOfExecutable(bad);
            ADD_FAILURE() << bad;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(EINVAL, std::system_category())) << bad;
        }
    }
}

TEST(RecoveryWorker, TheRecoveryPartitionIsTheNextToLastDiskOfTheListing) {
    // Two wrappers build the listings: plist takes any body, so a case can have the wrong root or
    // the wrong key, and disks fills the AllDisks array of a well-formed one.
    auto plist = [](const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
    };
    auto disks = [&](const std::string& entries) {
        return plist("<dict><key>AllDisks</key><array>" + entries + "</array></dict>");
    };
    // More than a megabyte of listing is read and parsed whole.
    std::string many;
    // The names run from disk0 to disk39999, so the next to last is disk39998. At 22 to 26 bytes
    // an entry this makes 1028890 bytes, and a listing cut short would give another name or fail
    // to parse.
    for (int i = 0; i < 40000; ++i) many += "<string>disk" + std::to_string(i) + "</string>";
    struct Case {
        std::string listing;
        const char* name; // null: refused with text
        const char* text;
    } cases[] = {
        {disks("<string>disk4</string><string>disk4s1</string><string>disk4s2</string><string>disk4s3</string>"),
         "disk4s2", nullptr},
        {disks("<string>disk4</string><string>disk4s1</string>"), "disk4", nullptr},
        {disks(many), "disk39998", nullptr},
        {"not a property list", nullptr, "failed to parse diskutil output"},
        {plist("<array><string>disk4</string></array>"), nullptr, "invalid diskutil output format"},
        {plist("<dict><key>WholeDisks</key><array/></dict>"), nullptr, "no disks in diskutil output"},
        {disks("<string>disk4</string>"), nullptr, "no disks in diskutil output"},
        {plist("<dict><key>AllDisks</key><string>disk4</string></dict>"), nullptr, "no disks in diskutil output"},
        {disks("<integer>4</integer><string>disk4s1</string>"), nullptr,
         "invalid disk name format in diskutil output"},
    };
    for (const Case& c : cases) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.listing.data());
        try {
            std::string name = helper::recoveryPartitionFromListing(bytes, c.listing.size());
            // A case that should be refused has a null name. If a name comes back all the same, it
            // is compared with "(refused)", which fails and prints the name.
            EXPECT_STREQ(name.c_str(), c.name ? c.name : "(refused)");
        } catch (const std::system_error& e) {
            // The reverse case: an exception where a name was expected fails here and shows its
            // text.
            EXPECT_EQ(c.name, nullptr) << e.what();
            EXPECT_EQ(e.code(), std::error_code(EINVAL, std::system_category()));
            // std::system_error appends a colon and the message of its code to the text it was
            // given, hence the suffix. The fallback to "" keeps a null text from reaching
            // std::string.
            EXPECT_EQ(std::string(e.what()), std::string(c.text ? c.text : "") + ": Invalid argument");
        }
    }
}

// Runs the job's device checks and hands back the error they throw. The bundle path does not
// exist, as these calls must fail before its files matter. If nothing is thrown, the test is
// marked failed and a code of 0 is returned, so the caller's own comparisons fail too.
std::system_error createFails(const std::string& device) {
    try {
        helper::createRecoveryDisk(device, "/nowhere/X.app/", {});
    } catch (const std::system_error& e) {
        return e;
    }
    ADD_FAILURE() << device << " was accepted";
    return std::system_error(0, std::system_category());
}

// Compares the first 2 MiB (2097152 bytes) of the disk's image with zeros, which relies on a new
// image being zero there. A partition table starts in this range, so creating one would show. The
// word "same" is printed only when cmp finds no difference.
bool untouched(const testsupport::TargetDisk& disk) {
    std::string out;
    RunCommand("cmp -n 2097152 " + Quote(disk.Image()) + " /dev/zero && echo same", &out);
    return out == "same\n";
}

TEST(RecoveryWorker, RefusesADeviceBeforeChangingIt) {
    testsupport::TargetDisk disk;
    testsupport::RecoverySourceDisk source;
    if (!disk.Make(64 << 20) || !source.Make()) GTEST_SKIP() << "needs root, sgdisk, genext2fs and loop devices";
    struct Case {
        std::string device;
        int code;
        const char* text;
    } cases[] = {
        {"-" + disk.Name(), EINVAL, "invalid device name"},
        {"../" + disk.Name(), EINVAL, "invalid device name"},
        {"", EINVAL, "invalid device name"},
        {"nosuchdisk0", EINVAL, "unknown device"},
        {source.PartName(), EINVAL, "the device is not a whole disk"},
    };
    // The whole text is compared, so a device refused for another reason with the same EINVAL
    // still fails the case.
    for (const Case& c : cases) {
        std::system_error e = createFails(c.device);
        EXPECT_EQ(e.code().value(), c.code) << c.device;
        EXPECT_EQ(std::string(e.what()), std::string(c.text) + ": " + std::strerror(c.code)) << c.device;
    }

    // A device that holds a volume being converted (a dissenting approval).
    {
        // Declared before the session, so it is destroyed after it. The approval has an inner
        // scope of its own and is gone before the session is taken off the queue.
        mcom::DispatchQueue queue("test.approval");
        mcom::ArbitrationSession session;
        session.setDispatchQueue(queue.get());
        {
            mcom::MountApproval approval(session, mcom::disk_arbitration::approvalFor(disk.Name()));
            std::system_error e = createFails(disk.Name());
            EXPECT_EQ(e.code().value(), EBUSY);
            EXPECT_STREQ(e.what(), "the device holds a volume that is being converted: Device or resource busy");
        }
        session.setDispatchQueue(nullptr);
    }
    // Checked once after all refusals, so it covers the bad names as well as the busy device.
    EXPECT_TRUE(untouched(disk));
}

TEST(RecoveryWorker, WithoutARecoveryVolumeTheDeviceStaysAsItWas) {
    testsupport::TargetDisk disk;
    if (!disk.Make(64 << 20)) GTEST_SKIP() << "needs root and a loop device";
    std::string out;
    // The job looks for its source volume on the whole machine, so a real Apple boot partition
    // would be found and the error expected below would not come.
    RunCommand("lsblk -rno PARTTYPE", &out);
    // Upper case on both sides, as find compares exactly. The cast is needed because toupper is
    // undefined for negative char values.
    for (auto& c : out) c = char(toupper(static_cast<unsigned char>(c)));
    if (out.find(testsupport::kAppleBootType) != std::string::npos)
        GTEST_SKIP() << "this machine has an Apple boot partition";
    std::system_error e = createFails(disk.Name());
    // Equality of error codes includes the category: this one is generic, unlike the system
    // category of the EINVAL refusals, and ENOENT in the system category would not match.
    EXPECT_EQ(e.code(), std::error_code(ENOENT, std::generic_category()));
    EXPECT_TRUE(untouched(disk));
}

// Records each message as one string in order of arrival, so a test can compare order, content and
// number of messages in a single list.
struct Delegate : machrs::HelperDelegate_server {
    using HelperDelegate_server::HelperDelegate_server;
    void setProgressStatus(const char* t) override { seen.push_back(std::string("status:") + t); }
    // std::to_string writes six decimals: 1.0 is recorded as "percent:1.000000".
    void setProgressPercents(double f) override { seen.push_back("percent:" + std::to_string(f)); }
    void setProgressResult(int code, const char* t) override {
        seen.push_back("result:" + std::to_string(code) + ":" + t);
    }
    std::vector<std::string> seen;
};

// The whole job as a session starts it, for a signed client application
// that runs from its bundle: the delegate sees exactly the two steps with
// their fractions and one result, and the helper removes itself.
TEST(RecoveryWorker, BuildsTheRecoveryDiskOnALoopDevice) {
    testsupport::SigningRoot signing;
    testsupport::RecoverySourceDisk source;
    testsupport::TargetDisk disk;
    testsupport::TempDir work;
    if (signing.root().empty() || !source.Make() || !disk.Make() || !HaveTool("python3"))
        GTEST_SKIP() << "needs root, sgdisk, genext2fs, python3 and loop devices";
    ASSERT_TRUE(testsupport::InstallDiskTools(signing.root(), BC_DISKUTIL_EXE, BC_HDIUTIL_EXE, BC_BLESS_EXE, true));
    // MakeTree takes paths relative to the root, so substr(1) drops the leading slash of the
    // installed paths. Both files must exist beforehand, or their absence at the end would prove
    // nothing.
    testsupport::MakeTree(signing.root(), {{std::string(helper::kInstalledHelper).substr(1), "helper"},
                                           {std::string(helper::kInstalledJob).substr(1), "job"}});
    // The client: a signed program in a signed bundle, running.
    std::string bundle = testsupport::MakeAppBundle(work.Path(), "Converter", "", "", "");
    std::string exe = signing.signedCopy("/bin/sleep", "app/Converter", helper::kApplicationBundleIdentifier,
                                         helper::kTeamIdentifier);
    ASSERT_FALSE(exe.empty());
    // The signed program replaces the bundle's placeholder before signBundle runs; replacing it
    // afterwards would change a file of an already signed bundle.
    std::filesystem::copy_file(exe, bundle + "/Contents/MacOS/Converter",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(platform::security::signBundle(bundle, helper::kApplicationBundleIdentifier, helper::kTeamIdentifier,
                                             "Contents/MacOS/Converter", signing.trustedKey()),
              0);
    // The argument makes the copied sleep program run for 600 seconds, so the client is still
    // alive while the job checks it. It is killed as soon as the job returns.
    pid_t client = testsupport::startAndWaitForExec(bundle + "/Contents/MacOS/Converter", {"600"});
    audit_token_t token{};
    // Element 5 of an audit token is the process id; the other elements stay zero.
    token.val[5] = uint32_t(client);

    dispatch_queue_t queue = dispatch_queue_create("test.delegate", DISPATCH_QUEUE_SERIAL);
    Delegate delegate(testsupport::newPort());
    delegate.attach(queue);
    // Called directly and not on a thread of its own, so the job has ended when this returns. Its
    // messages may still be waiting at the port.
    helper::recoveryMediaThread(disk.Name(), token, testsupport::sendTo(delegate.port()));
    testsupport::killAndReap(client);
    std::vector<std::string> seen;
    // Up to 100 tries, ending early once the last entry is a result. Both receive and the copy of
    // the list run on the delegate's queue, so they cannot overlap a handler that is appending to
    // it.
    for (int i = 0; i < 100 && (seen.empty() || seen.back().rfind("result:", 0) != 0); ++i)
        dispatch_sync(queue, [&] {
            delegate.receive();
            seen = delegate.seen;
        });
    // Detaching on the serial queue waits for a running handler; only then can the queue be
    // released.
    dispatch_sync(queue, [&] { delegate.attach(nullptr); });
    dispatch_release(queue);

    // An ASSERT, because the lines below index the second and the next to last entry.
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(seen.front(), "status:Create writable Base System image");
    EXPECT_EQ(seen[1], "percent:-0.010000");
    EXPECT_EQ(seen.back(), "result:0:");
    EXPECT_EQ(seen[seen.size() - 2], "percent:1.000000");
    std::vector<std::string> statuses;
    for (const std::string& m : seen) {
        // Comparing addresses allows only the last entry to be something other than a status or a
        // percentage, so an earlier second result fails here.
        if (m.rfind("status:", 0) == 0) statuses.push_back(m);
        else EXPECT_TRUE(m.rfind("percent:", 0) == 0 || &m == &seen.back()) << m;
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"status:Create writable Base System image",
                                                  "status:Compress Base System image"}));
    EXPECT_FALSE(std::filesystem::exists(signing.root() + helper::kInstalledHelper));
    EXPECT_FALSE(std::filesystem::exists(signing.root() + helper::kInstalledJob));

    std::string out;
    ASSERT_EQ(RunCommand("sgdisk -p " + Quote(disk.Image()), &out), 0);
    EXPECT_NE(out.find("EF00  EFI System Partition"), std::string::npos) << out;
    EXPECT_NE(out.find("800.0 MiB   AF00  Recovery"), std::string::npos) << out;
    EXPECT_NE(out.find("AF00  User Data"), std::string::npos) << out;

    // The Recovery partition: its loop device starts after the EFI partition.
    ASSERT_EQ(RunCommand("losetup -j " + Quote(disk.Image()) + " -o " + std::to_string(201ull << 20) +
                             " | cut -d: -f1",
                         &out),
              0);
    // The device name is the part before the first colon, first line only. With no match the
    // output is empty, find gives npos and the name stays empty, which the next check catches.
    std::string partition = out.substr(0, out.find('\n'));
    ASSERT_FALSE(partition.empty());
    std::filesystem::create_directories(work / "t");
    // Read-only, so the checks cannot alter the volume. From here to umount only EXPECT is used: a
    // failed ASSERT would leave the test with the volume still mounted.
    ASSERT_EQ(mount(partition.c_str(), (work / "t").c_str(), "ext2", MS_RDONLY, nullptr), 0);
    const std::string folder = work / "t/com.velmora-labs.recovery";
    for (const char* f : {"BaseSystem.dmg", "boot.efi", "prelinkedkernel", "com.apple.Boot.plist"})
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + f)) << f;
    // Iterating the loaded dictionary gives its keys, so this checks which keys are present, in
    // sorted order, but not their values.
    RunCommand("python3 -c 'import plistlib,sys; print(sorted(plistlib.load(open(sys.argv[1],\"rb\"))))' " +
                   Quote(folder + "/com.apple.Boot.plist"),
               &out);
    EXPECT_EQ(out, "['Kernel Cache', 'Kernel Flags']\n");
    // getxattr adds no terminator. The zeroed buffer with its last byte held back makes the value
    // a C string; a missing attribute gives -1 and fails the check for more than 0.
    char blessed[128] = {};
    EXPECT_GT(getxattr((work / "t").c_str(), "user.bless.folder", blessed, sizeof blessed - 1), 0);
    EXPECT_STREQ(blessed, "/com.velmora-labs.recovery");
    EXPECT_EQ(umount((work / "t").c_str()), 0);
}

TEST(RecoveryWorker, AFailedJobSendsOneResultAndTheHelperRemovesItself) {
    testsupport::TempDir root;
    platform::paths::SetRoot(root.Path());
    testsupport::MakeTree(root.Path(), {{std::string(helper::kInstalledHelper).substr(1), "helper"},
                                        {std::string(helper::kInstalledJob).substr(1), "job"}});
    Delegate delegate(testsupport::newPort());
    audit_token_t token{};
    token.val[5] = uint32_t(getpid()); // this test program carries no signature
    helper::recoveryMediaThread("loop0", token, testsupport::sendTo(delegate.port()));
    // More tries than the one message expected, so that a second result would be picked up and
    // break the count below.
    for (int i = 0; i < 4; ++i) delegate.receive();
    ASSERT_EQ(delegate.seen.size(), 1u);
    EXPECT_EQ(delegate.seen[0].rfind("result:", 0), 0u);
    EXPECT_NE(delegate.seen[0], "result:0:");
    EXPECT_FALSE(std::filesystem::exists(root / std::string(helper::kInstalledHelper).substr(1)));
    EXPECT_FALSE(std::filesystem::exists(root / std::string(helper::kInstalledJob).substr(1)));
    // The root is shared by the whole program, so it is put back for the tests that follow.
    platform::paths::SetRoot("");
}

} // namespace
