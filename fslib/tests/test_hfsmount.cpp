/*
 * Tests LoadHfsVolume, which reads the volume header, decides what to do with the journal and
 * reports the outcome in a header, a geometry and a load state. SetUp builds a small journaled
 * volume in memory; a test then alters its header, info block or journal, calls Load and checks
 * the state, the header and the log. LeaveJournal prepares the case of a stopped machine, a
 * transaction stored in the journal that never reached its home. The file count tells the two
 * headers apart: 7 on the disk, 42 in the journal.
 */
#include <gtest/gtest.h>
#include <cstring>
#include "api/byteorder.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/hfsmount.h"
#include "hfs_test_util.h"

namespace {

using namespace VORN;
using hfstest::MemDisk;

constexpr uint32_t kBlock = 4096;
constexpr uint64_t kVolume = 32ull << 20;

class HfsMount : public ::testing::Test {
protected:
    void SetUp() override {
        vh.signature = HFS_SIG_PLUS;
        vh.version = 4;
        vh.attributes = HFS_ATTR_JOURNALED | HFS_ATTR_UNMOUNTED;
        vh.blockSize = kBlock;
        vh.totalBlocks = uint32_t(kVolume / kBlock);
        vh.journalInfoBlock = 1;
        vh.fileCount = 7;
        WriteHeader(vh);
        uint8_t* info = disk.bytes.data() + kBlock;
        api::PutBe32(info, HFS_JNL_INFO_IN_FS | HFS_JNL_INFO_NEEDS_INIT);
        // The offset and size are 8-byte big-endian fields at 36 and 44. Both values fit in 32
        // bits, so only the low halves, at 40 and 48, are written and the high halves stay zero.
        api::PutBe32(info + 40, 2 * kBlock);
        api::PutBe32(info + 48, 8u << 20);
    }
    void TearDown() override {
        jnl.reset();
        hfstest::ExpectNoLeak(mm);
    }
    // The header lies 1024 bytes into the volume. Swapping bytes works the same in both
    // directions, so the call that decodes a header also encodes one.
    void WriteHeader(const HfsVolumeHeader& h) { SwapVolumeHeader(disk.bytes.data() + 1024, &h); }
    // Leaves a journal whose only transaction rewrites the header block with
    // fileCount 42: its home write fails, as if the machine had stopped.
    void LeaveJournal() {
        JnlHfs j(&mm, nullptr, nullptr, &disk, kVolume, kBlock, 1);
        ASSERT_EQ(j.Open(), api::OK);
        ASSERT_EQ(j.Start(), api::OK);
        j.SetActive(true);
        j.BeginTransaction();
        // The journal takes the whole first block, 8 sectors, so the changed header is laid over a
        // copy of what the disk holds there.
        std::vector<uint8_t> block(disk.bytes.begin(), disk.bytes.begin() + kBlock);
        HfsVolumeHeader changed = vh;
        changed.fileCount = 42;
        SwapVolumeHeader(block.data() + 1024, &changed);
        const uint64_t sector = 0;
        ASSERT_EQ(j.AddBlock(&sector, block.data(), 8), api::OK);
        ASSERT_EQ(j.EndTransaction(), api::OK);
        // Only block 0 refuses writes. The journal, from block 2 on, accepts the transaction, and
        // the flush fails when it goes on to the home block.
        disk.failFrom = 0;
        disk.failTo = kBlock;
        EXPECT_NE(j.Flush(), api::OK);
        // Writes work again from here, so that a later load is free to replay.
        disk.failFrom = disk.failTo = ~0ull;
    }
    api::status_t Load(uint64_t flags) {
        // The journal is made with no volume size, block size or info block; the load has to
        // supply them from the header it reads. got, geo and state are reused when a test loads
        // twice.
        jnl = std::make_unique<JnlHfs>(&mm, &log.log, nullptr, &disk, 0, 0, 0);
        return LoadHfsVolume(&disk, &log.log, jnl.get(), flags, false, &got, &geo, &state);
    }

    testsupport::CapturedLog log{"hfs", 0xFF};
    core::TMemMgr mm{nullptr, 0};
    MemDisk disk{kVolume};
    HfsVolumeHeader vh{}, got{};
    HfsHeaderGeometry geo{};
    HfsLoadState state;
    std::unique_ptr<JnlHfs> jnl;
};

TEST_F(HfsMount, NonEmptyJournalOnAReadOnlyDeviceIsLeftAlone) {
    LeaveJournal();
    disk.readOnly = true;
    ASSERT_EQ(Load(HFS_MOUNT_JOURNAL), api::OK);
    EXPECT_EQ(state.mountState, HFS_MS_JOURNAL_NOT_EMPTY);
    EXPECT_TRUE(state.stateWord & HFS_SW_JOURNAL_NOT_EMPTY);
    EXPECT_TRUE(state.readOnly);
    // Still the header from the disk: the 42 in the journal has not been replayed, and the
    // read-only mount keeps the volume as it was found.
    EXPECT_EQ(got.fileCount, 7u);
    EXPECT_TRUE(hfstest::Logged(log, "Journal is not empty => Mount in read-only mode"));
}

TEST_F(HfsMount, WritableDeviceReplaysAndReadsTheHeaderAgain) {
    LeaveJournal();
    ASSERT_EQ(Load(HFS_MOUNT_JOURNAL), api::OK);
    // Both bits are expected: the replay is recorded, and the journal then goes into use for the
    // new mount.
    EXPECT_EQ(state.mountState, HFS_MS_JOURNAL_REPLAYED | HFS_MS_JOURNAL_ACTIVE);
    // The first read of the header gave 7. Only a second read after the replay can give 42;
    // without it the mount would work from stale counts.
    EXPECT_EQ(got.fileCount, 42u);
    EXPECT_EQ(got.lastMountedVersion, HFS_LAST_MOUNTED_JOURNAL);
    EXPECT_TRUE(jnl->flags() & HFS_JNL_ACTIVE);
    EXPECT_TRUE(hfstest::Logged(log, "Reinit volume after replaying"));
    EXPECT_FALSE(state.readOnly);
}

TEST_F(HfsMount, WithoutTheJournalBitTheJournalStaysOff) {
    ASSERT_EQ(Load(0), api::OK);
    EXPECT_EQ(state.mountState, 0u);
    EXPECT_FALSE(jnl->flags() & HFS_JNL_ACTIVE);
    // The mount leaves a different version mark in the header depending on whether the journal is
    // in use.
    EXPECT_EQ(got.lastMountedVersion, HFS_LAST_MOUNTED_OURS);
    EXPECT_TRUE(hfstest::Logged(log, "Journal is deactivated"));
    // Read-only by the mount flag: the device is not even asked to write.
    ASSERT_EQ(Load(HFS_MOUNT_JOURNAL | HFS_MOUNT_READ_ONLY), api::OK);
    EXPECT_TRUE(state.readOnly);
    EXPECT_EQ(state.mountState, 0u);
}

TEST_F(HfsMount, LockDirtyAndForeignJournals) {
    // Two causes are tested in one load: the lock bit makes the mount read-only, and the missing
    // unmounted bit marks the volume as not clean.
    vh.attributes = HFS_ATTR_JOURNALED | HFS_ATTR_SOFTWARE_LOCK;
    WriteHeader(vh);
    ASSERT_EQ(Load(HFS_MOUNT_JOURNAL), api::OK);
    EXPECT_TRUE(state.readOnly);
    EXPECT_TRUE(state.stateWord & HFS_SW_NOT_CLEAN);
    EXPECT_TRUE(hfstest::Logged(log, "kHFSVolumeSoftwareLockMask is set => ReadOnly"));
    EXPECT_TRUE(hfstest::Logged(log, "Filesystem was not cleanly unmounted"));
    // A journal on another device is dropped: the headers will say so.
    vh.attributes = HFS_ATTR_JOURNALED | HFS_ATTR_UNMOUNTED;
    WriteHeader(vh);
    // This replaces the flags SetUp wrote, so the info block no longer claims a journal inside
    // this volume.
    api::PutBe32(disk.bytes.data() + kBlock, HFS_JNL_INFO_ON_OTHER_DEVICE);
    ASSERT_EQ(Load(HFS_MOUNT_JOURNAL), api::OK);
    EXPECT_EQ(state.mountState, HFS_MS_JOURNAL_DROPPED);
    EXPECT_FALSE(got.attributes & HFS_ATTR_JOURNALED);
    EXPECT_EQ(state.headerDirty, 0x6u);
    // Not HFS+ at all.
    disk.bytes[1024] = 'B';
    disk.bytes[1025] = 'D';
    EXPECT_EQ(Load(0), api::ERR_NOTRECOGNIZED);
}

// macOS-made journaled volumes load with an active journal.
TEST_F(HfsMount, RealJournaledVolumes) {
    int seen = 0;
    for (const auto& img : hfstest::kImages) {
        hfstest::ImageTreeHost ih(hfstest::Fixture(img.name), img.base);
        if (!ih.ok || !(ih.vh.attributes & HFS_ATTR_JOURNALED)) continue;
        const uint64_t bytes = uint64_t(ih.vh.totalBlocks) * ih.vh.blockSize;
        // The load works on a copy in memory that may be written, so the journal can become active
        // without changing the fixture.
        MemDisk d(bytes);
        FILE* f = std::fopen(hfstest::Fixture(img.name).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fseek(f, long(img.base), SEEK_SET), 0);
        ASSERT_EQ(std::fread(d.bytes.data(), 1, bytes, f), bytes);
        std::fclose(f);
        JnlHfs j(&mm, nullptr, nullptr, &d, 0, 0, 0);
        HfsLoadState s;
        ASSERT_EQ(LoadHfsVolume(&d, nullptr, &j, HFS_MOUNT_JOURNAL, false, &got, &geo, &s), api::OK) << img.name;
        // The mount state must equal the active bit alone; a replay would add its own bit, so this
        // also shows that the journals were clean.
        EXPECT_EQ(s.mountState, HFS_MS_JOURNAL_ACTIVE) << img.name;
        EXPECT_EQ(got.lastMountedVersion, HFS_LAST_MOUNTED_JOURNAL);
        j.Close();
        seen++;
    }
    if (!seen) GTEST_SKIP() << "no journaled HFS+ fixtures under " << BC_FIXTURES_DIR;
}

} // namespace
