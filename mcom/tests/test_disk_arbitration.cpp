/*
 * Mounts a partition of a loop disk through the arbitration layer and checks the outcome from
 * outside with findmnt. The fixture builds the disk, points the platform root at its directory and
 * gives the session a queue; the tests then mount, refuse and unmount through that session. An
 * Optional<Dissenter> that is empty means nobody objected, so a true value there is a refusal. A
 * MountPoint records in its actions what closing it has to undo.
 */
#include <gtest/gtest.h>
#include <atomic>
#include "gptloop.h"
#include "mcom/cf.h"
#include "mcom/disk_arbitration.h"
#include "mcom/dispatch.h"
#include "mcom/errors.h"
#include "platform/paths.h"

namespace {

using mcom::Disk;
using mcom::Optional;
using mcom::disk_arbitration::Dissenter;

// An empty result means the device is not mounted, or that findmnt printed nothing. Only the first
// line is kept, so a device mounted in several places reports one of them.
std::string findmnt(const std::string& dev, const char* column) {
    std::string out;
    testsupport::RunCommand(std::string("findmnt -n -o ") + column + " " + dev, &out);
    return out.empty() ? out : out.substr(0, out.find('\n'));
}

// The queue is declared before the session, so the session is destroyed first and does not outlive
// the queue it was given. googletest runs TearDown even after a skip in SetUp, so the platform
// root is reset in either case.
class MountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!disk.Make()) GTEST_SKIP() << "needs root, sgdisk, genext2fs and loop devices";
        platform::paths::SetRoot(disk.Dir().Path());
        session.setDispatchQueue(queue.get());
    }
    void TearDown() override { platform::paths::SetRoot(""); }
    Disk part() {
        auto d = Disk::fromBSDName(session, disk.PartName().c_str());
        EXPECT_TRUE(d);
        return std::move(*d);
    }
    testsupport::GptLoopDisk disk;
    mcom::DispatchQueue queue{"com.velmora-labs.brindlecast.diskarbitration"};
    mcom::ArbitrationSession session;
};

TEST_F(MountTest, ReadOnlyByDefaultAndClosingUndoesTheMount) {
    Disk d = part();
    std::string temp;
    {
        auto mp = mcom::disk_arbitration::mountVolume(d, 0);
        ASSERT_TRUE(mp);
        // Passing 0 makes the layer create a temporary directory for the mount, so closing has two
        // things to undo.
        EXPECT_EQ(mp->actions(), mcom::MountPoint::Unmount | mcom::MountPoint::RemoveDirectory);
        temp = mp->directory().path().value().string();
        EXPECT_EQ(temp.rfind("/tmp/.", 0), 0u);
        EXPECT_EQ(findmnt(disk.PartPath(), "TARGET"), temp);
        // findmnt lists options separated by commas with ro or rw first, so checking the prefix is
        // enough.
        EXPECT_EQ(findmnt(disk.PartPath(), "OPTIONS").rfind("ro,", 0), 0u);
    }
    EXPECT_EQ(findmnt(disk.PartPath(), "TARGET"), "");
    EXPECT_NE(access(temp.c_str(), F_OK), 0);

    // Writable and no-browse: the argument list is "nobrowse" alone, so rw.
    auto mp = mcom::disk_arbitration::mountVolume(d, mcom::MountWritable | mcom::MountNoBrowse);
    ASSERT_TRUE(mp);
    EXPECT_EQ(findmnt(disk.PartPath(), "OPTIONS").rfind("rw,", 0), 0u);
    // Already mounted: returned as found, and left mounted on close.
    auto again = mcom::disk_arbitration::mountVolume(d, 0);
    ASSERT_TRUE(again);
    // No actions means this handle does not own the mount. Only closing mp, which made it, may
    // unmount the volume.
    EXPECT_EQ(again->actions(), 0u);
    again->close();
    EXPECT_EQ(findmnt(disk.PartPath(), "TARGET"), mp->directory().path().value().string());
    mp->close();
    EXPECT_EQ(findmnt(disk.PartPath(), "TARGET"), "");
}

// Refused with "not permitted": retried once where the layer chooses, and
// closing unmounts without touching that folder; any other refusal is final.
TEST_F(MountTest, NotPermittedIsRetriedOnceOtherRefusalsAreNot) {
    Disk d = part();
    // Atomic because the approval callback can run on the session's queue while the test thread
    // reads and sets these values.
    std::atomic<int> asked{0};
    std::atomic<DAReturn> refuseOnce{0};
    mcom::MountApproval approval(session, [&](const Disk& offered) -> Optional<Dissenter> {
        // Ignoring other disks keeps an unrelated mount from using up the one refusal. Once
        // refuseOnce is 0 the callback returns before counting, so asked counts refusals, not
        // offers.
        if (std::string(offered.bsdName()) != disk.PartName() || !refuseOnce.load()) return {};
        ++asked;
        // exchange takes the status and clears it in one step, so a second attempt is let through.
        DAReturn status = refuseOnce.exchange(0);
        if (status) return Dissenter::create(status);
        return {};
    });
    refuseOnce = kDAReturnNotPermitted;
    auto mp = mcom::disk_arbitration::mountVolume(d, 0);
    ASSERT_TRUE(mp);
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(mp->actions(), mcom::MountPoint::Unmount);
    std::string where = mp->directory().path().value().string();
    // The retry lands in the Volumes folder under the platform root that SetUp chose.
    EXPECT_EQ(where, disk.Dir().Path() + "/Volumes/TESTVOL");
    mp->close();
    EXPECT_EQ(findmnt(disk.PartPath(), "TARGET"), "");

    refuseOnce = kDAReturnBusy;
    asked = 0;
    // The approval would let a second attempt pass, so a missing mount shows that the busy refusal
    // was not retried.
    EXPECT_FALSE(mcom::disk_arbitration::mountVolume(d, 0));
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(findmnt(disk.PartPath(), "TARGET"), "");
}

TEST_F(MountTest, ReadyMadeApprovalCoversPartitionsOfTheNamedDisk) {
    auto block = mcom::disk_arbitration::approvalFor(disk.WholeName());
    Disk d = part();
    auto whole = d.wholeDisk();
    ASSERT_TRUE(whole);
    auto forPart = block(d);
    // The approval was made for the whole disk's name, yet it also refuses its partition.
    ASSERT_TRUE(forPart);
    EXPECT_EQ(forPart->status(), kDAReturnBusy);
    EXPECT_TRUE(block(*whole));
    auto other = mcom::disk_arbitration::approvalFor("nosuchdisk");
    EXPECT_FALSE(other(d));
    {
        // The veto lasts for this scope only; the same mount call after it succeeds.
        mcom::MountApproval veto(session, block);
        auto outcome = mcom::disk_arbitration::mount(d, 0, {}).get();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->status(), kDAReturnBusy);
        try {
            mcom::disk_arbitration::throwIfDissented(outcome);
            FAIL();
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(kDAReturnBusy, mcom::da_category()));
        }
    }
    auto ok = mcom::disk_arbitration::mount(d, 0, {}).get();
    EXPECT_FALSE(ok);
    // mount returns no MountPoint that would undo the mount later, so the test unmounts by way of
    // the whole disk.
    EXPECT_FALSE(mcom::disk_arbitration::unmountWhole(*whole).get());
    EXPECT_EQ(findmnt(disk.PartPath(), "TARGET"), "");
    EXPECT_FALSE(Disk::fromBSDName(session, "nosuchdisk"));
}

} // namespace
