// Finding the recovery volume on a GPT loop disk with an Apple boot
// partition: through the registry search and DiskManagement, folders without
// the image refused, what the look-up mounted unmounted again, and a volume
// mounted before left where it is.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <fstream>
#include <string>
#include "../../mcom/tests/log_capture.h"
#include "librmb/RecoveryVolume.h"
#include "mcom/cf.h"
#include "mcom/dispatch.h"
#include "platform/DiskManagement.h"
#include "platform/osversion.h"
#include "recoverydisk.h"

namespace {

using testsupport::RecoverySourceDisk;

// Reads the mount table afresh on each call. The blanks on both sides make the device match as a
// whole field, so a name ending in p1 does not match one ending in p10.
bool mounted(const std::string& device) {
    std::ifstream f("/proc/self/mountinfo");
    std::string line;
    while (std::getline(f, line))
        if (line.find(" " + device + " ") != std::string::npos) return true;
    return false;
}

// The reset sits in the destructor because a failing ASSERT returns from the test early; the faked
// version must not reach the tests that run after it.
struct OsVersion {
    explicit OsVersion(platform::sysinfo::OperatingSystemVersion v) { platform::sysinfo::setOperatingSystemVersion(v); }
    ~OsVersion() { platform::sysinfo::resetOperatingSystemVersion(); }
};

TEST(RecoveryLookup, FindsTheBootFolderOnOldAndNewSystems) {
    RecoverySourceDisk source;
    if (!source.Make()) GTEST_SKIP() << "needs root, sgdisk, genext2fs and loop devices";
    // The two minors lie on either side of the 13 tested below, so one pass covers each branch.
    for (long minor : {12L, 15L}) {
        SCOPED_TRACE(minor);
        OsVersion version({10, minor, 0});
        LogCapture log;
        {
            // The result lives in its own block, so it is destroyed before the check that the
            // partition is no longer mounted.
            mcom::Optional<librmb::RecoveryVolume> found = librmb::findRecoveryHD();
            ASSERT_TRUE(found.hasValue());
            EXPECT_EQ(found->bootFolder, "com.apple.recovery.boot");
            EXPECT_TRUE(found->mountPoint.directory().existsAt("com.apple.recovery.boot/BaseSystem.dmg"));
            EXPECT_TRUE(mounted(source.PartPath()));
        }
        EXPECT_FALSE(mounted(source.PartPath())) << "what the look-up mounted goes with it";
        std::string text = log.text();
        // Compares two truth values, so both directions are tested: with 12 the message must be
        // absent, with 15 it must be there.
        EXPECT_EQ(text.find("will try to find the Recovery HD with DiskManagement") != std::string::npos, minor >= 13)
            << text;
        EXPECT_NE(text.find("find Recovery HD volume"), std::string::npos) << text;
        EXPECT_NE(text.find("did find boot files on " + source.PartName()), std::string::npos) << text;
    }
}

TEST(RecoveryLookup, AFolderWithoutTheImageIsNotAccepted) {
    RecoverySourceDisk source;
    if (!source.Make(false)) GTEST_SKIP() << "needs root, sgdisk, genext2fs and loop devices";
    mcom::DispatchQueue queue("test");
    mcom::ArbitrationSession session;
    session.setDispatchQueue(queue.get());
    {
        auto disk = mcom::Disk::fromBSDName(session, source.PartName().c_str());
        ASSERT_TRUE(disk.hasValue());
        // A refusal returns no volume object that could unmount later, so the check after this
        // block shows that the refused path left no mount behind.
        EXPECT_FALSE(librmb::findBootFiles(*disk).hasValue());
    }
    EXPECT_FALSE(mounted(source.PartPath()));
    session.setDispatchQueue(nullptr);
}

TEST(RecoveryLookup, AVolumeMountedBeforeStaysMounted) {
    RecoverySourceDisk source;
    if (!source.Make()) GTEST_SKIP() << "needs root, sgdisk, genext2fs and loop devices";
    testsupport::TempDir where;
    // Mounting by hand first means the look-up finds a mount it did not make, which is the case
    // under test.
    ASSERT_EQ(mount(source.PartPath().c_str(), where.Path().c_str(), "ext2", MS_RDONLY, nullptr), 0);
    mcom::DispatchQueue queue("test");
    mcom::ArbitrationSession session;
    session.setDispatchQueue(queue.get());
    {
        auto disk = mcom::Disk::fromBSDName(session, source.PartName().c_str());
        ASSERT_TRUE(disk.hasValue());
        auto found = librmb::findBootFiles(*disk);
        ASSERT_TRUE(found.hasValue());
        // The path must be the directory mounted above; a second mount elsewhere would show here.
        EXPECT_EQ(found->mountPoint.directory().path().value().string(), where.Path());
    }
    // The found volume is already destroyed here, so this proves that its destruction spared the
    // earlier mount. The test then unmounts it itself.
    EXPECT_TRUE(mounted(source.PartPath()));
    EXPECT_EQ(umount(where.Path().c_str()), 0);
    session.setDispatchQueue(nullptr);
}

TEST(DiskManagement, TheRecoveryDiskIsTheAppleBootPartitionOfTheSameDisk) {
    RecoverySourceDisk source;
    testsupport::TargetDisk other;
    if (!source.Make() || !other.Make(16 << 20)) GTEST_SKIP() << "needs root, sgdisk, genext2fs and loop devices";
    mcom::DispatchQueue queue("test");
    mcom::ArbitrationSession session;
    session.setDispatchQueue(queue.get());
    {
        // The manager and the disks live in this block, so they are gone before the queue is taken
        // off the session below.
        DMManager manager;
        manager.setDefaultDASession(session.get());
        int error = 0;
        EXPECT_EQ(manager.copyRecoveryDiskForDisk(nullptr, &error), nullptr);
        EXPECT_EQ(error, kDMNoDisk);
        auto whole = mcom::Disk::fromBSDName(session, source.WholeName().c_str());
        ASSERT_TRUE(whole.hasValue());
        // The whole disk goes in and its boot partition must come out. The returned reference
        // belongs to the caller, hence the CFRelease after the name is compared.
        DADiskRef found = manager.copyRecoveryDiskForDisk(whole->get(), &error);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(std::string(DADiskGetBSDName(found)), source.PartName());
        CFRelease(found);
        auto plain = mcom::Disk::fromBSDName(session, other.Name().c_str());
        ASSERT_TRUE(plain.hasValue());
        // The same variable served the calls before, so the next check shows that this call stored
        // its own code. That code is then turned into the text below.
        EXPECT_EQ(manager.copyRecoveryDiskForDisk(plain->get(), &error), nullptr);
        EXPECT_EQ(error, kDMNoRecoveryPartition);
        auto text = mcom::CFRef<CFStringRef>::adopt(DMLocalizedUserErrorString(error));
        EXPECT_EQ(mcom::toStdString(text.get()), "The disk has no recovery partition.");
    }
    session.setDispatchQueue(nullptr);
}

} // namespace
