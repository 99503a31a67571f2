// The ext library's volume handle, I/O channel, bitmaps, descriptors and
// inode cache, against genext2fs images, real images, fsstat, blkls,
// fsextinfo and the kernel.
#include <set>
#include "capture_log.h"
#include "extlib_test_util.h"
#include "fslib/e2fs_block_cache.h"

namespace {

using namespace extlib;
using namespace VORN::ExtFS2;
using exttest::ImageDevice;

// These values go into the open flags. The flag also decides which features are accepted: the same
// metadata_csum bit opens with kRO and is answered with E2FS_RO_UNSUPP_FEATURE with kRW.
constexpr uint32_t kRO = 0, kRW = E2FS_VOL_WRITABLE;

// 20000 1 KiB blocks in three groups of 6672, 88 inodes each; no superblock
// copies are written by genext2fs.
class ExtLibImage : public ::testing::Test {
protected:
    // Runs anew for each test, and a skip here also keeps the test body from running. The 256
    // inodes asked for become 3 x 88 = 264, so the tests below use 265 as the first inode number
    // out of range.
    void SetUp() override {
        img = MakeImage(dir, "v.img", 20000, 1024, 256);
        if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    }
    // Copying to a name used before has to replace the file: the superblock cases reuse case.img
    // and would otherwise pile one patch on another. The copy is checked with EXPECT because an
    // ASSERT cannot return from a function that has a result.
    std::string Copy(const std::string& name) {
        const std::string to = dir / name;
        EXPECT_TRUE(exttest::CopyFile(img, to));
        return to;
    }
    testsupport::TempDir dir;
    std::string img;
};

TEST_F(ExtLibImage, OpenRefusesBadSuperblocksWithTheirCodes) {
    // One superblock fault and the answer it must get. The field is an offset inside the
    // superblock and width its size in bytes. With orBits the value is added to a feature word, so
    // the features the image already has stay set; otherwise it replaces the field. An expected
    // code of 0 means the volume opens.
    struct Case {
        const char* what;
        uint32_t field;
        int width;
        uint64_t value;
        bool orBits;
        uint32_t flags;
        e2fs_code expected;
    };
    // Several values sit just past a limit. Log size 7 means 1024 << 7 = 131072 bytes per block;
    // 265 inodes is one more than 3 x 88; 65529 blocks per group is one more than the 65528 that
    // OpenEdgeCases accepts. With 1 KiB blocks the first data block is 1, so a block count of 1
    // leaves no block at all.
    const Case cases[] = {
        {"group number 1 in the primary", EXT_SB_BLOCK_GROUP_NR, 2, 1, false, kRO, E2FS_BAD_MAGIC},
        {"no magic", EXT_SB_MAGIC_OFF, 2, 0x1234, false, kRO, E2FS_BAD_MAGIC},
        {"revision 2", EXT_SB_REV_LEVEL, 4, 2, false, kRO, E2FS_REV_TOO_HIGH},
        {"64-bit", EXT_SB_FEATURE_INCOMPAT, 4, EXT_INCOMPAT_64BIT, true, kRO, E2FS_UNSUPP_FEATURE},
        {"journal device", EXT_SB_FEATURE_INCOMPAT, 4, EXT_INCOMPAT_JOURNAL_DEV, true, kRO, E2FS_UNSUPP_FEATURE},
        {"extents", EXT_SB_FEATURE_INCOMPAT, 4, EXT_INCOMPAT_EXTENTS, true, kRW, 0},
        {"huge files writable", EXT_SB_FEATURE_RO_COMPAT, 4, EXT_RO_COMPAT_HUGE_FILE, true, kRW, 0},
        {"metadata_csum read-only", EXT_SB_FEATURE_RO_COMPAT, 4, EXT_RO_COMPAT_METADATA_CSUM, true, kRO, 0},
        {"metadata_csum writable", EXT_SB_FEATURE_RO_COMPAT, 4, EXT_RO_COMPAT_METADATA_CSUM, true, kRW,
         E2FS_RO_UNSUPP_FEATURE},
        {"block size 128 KiB", EXT_SB_LOG_BLOCK_SIZE, 4, 7, false, kRO, E2FS_CORRUPT_SUPERBLOCK},
        {"huge log block size", EXT_SB_LOG_BLOCK_SIZE, 4, 0xFFFFFFF8u, false, kRO, E2FS_CORRUPT_SUPERBLOCK},
        {"65529 blocks per group", EXT_SB_BLOCKS_PER_GROUP, 4, 65529, false, kRO, E2FS_CORRUPT_SUPERBLOCK},
        {"0 blocks per group", EXT_SB_BLOCKS_PER_GROUP, 4, 0, false, kRO, E2FS_CORRUPT_SUPERBLOCK},
        {"0 inodes per group", EXT_SB_INODES_PER_GROUP, 4, 0, false, kRO, E2FS_CORRUPT_SUPERBLOCK},
        {"huge inodes per group", EXT_SB_INODES_PER_GROUP, 4, 0x40000000, false, kRO, E2FS_CORRUPT_SUPERBLOCK},
        {"inode count off by one", EXT_SB_INODES_COUNT, 4, 265, false, kRO, E2FS_CORRUPT_SUPERBLOCK},
        {"blocks at the first data block", EXT_SB_BLOCKS_COUNT_LO, 4, 1, false, kRO, E2FS_CORRUPT_SUPERBLOCK},
        {"more blocks than the device", EXT_SB_BLOCKS_COUNT_LO, 4, 0xFFFFFFF0u, false, kRO, E2FS_CORRUPT_SUPERBLOCK},
        {"inode size 64", EXT_SB_INODE_SIZE, 2, 64, false, kRO, E2FS_CORRUPT_SUPERBLOCK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = Copy("case.img");
        // SetSuperBits takes the offset inside the superblock, while PatchLe takes an offset in
        // the file and needs the 1024 bytes before the superblock added. Mixing the two up would
        // patch another field.
        if (c.orBits) exttest::SetSuperBits(copy, c.field, uint32_t(c.value));
        else exttest::PatchLe(copy, 1024 + c.field, c.value, c.width);
        // The device is writable in every case, so the flags given to the open are what tells the
        // kRO rows from the kRW rows.
        ImageDevice dev(copy, true);
        Handle h(&dev, c.flags);
        EXPECT_EQ(h.rc, c.expected);
        // A refused open must leave no handle behind. The exception is E2FS_VOL_KEEP_ON_ERROR,
        // which OpenEdgeCases covers.
        EXPECT_EQ(h.v != nullptr, c.expected == 0);
    }
}

TEST_F(ExtLibImage, OpenEdgeCases) {
    // A manager record of another kind allocates nothing.
    ImageDevice dev(img, false);
    e2fs_io_manager wrong = rw_block;
    wrong.magic = 0;
    // The value 1 is a marker that is compared and never dereferenced. If the open stored anything
    // through the pointer, even null, the comparison after it would fail.
    e2fs_volume* v = reinterpret_cast<e2fs_volume*>(uintptr_t(1));
    EXPECT_EQ(e2fs_open("", DeviceOption(&dev).c_str(), 0, 0, 0, &wrong, &v, nullptr), E2FS_MAGIC_IO_MANAGER);
    EXPECT_EQ(v, reinterpret_cast<e2fs_volume*>(uintptr_t(1)));

    // The device address in either case, with or without 0x; anything else is refused.
    for (const std::string& option : {DeviceOption(&dev, true), DeviceOption(&dev, false, false)}) {
        e2fs_volume* ok = nullptr;
        EXPECT_EQ(e2fs_open("", option.c_str(), 0, 0, 0, &rw_block, &ok, nullptr), 0) << option;
        e2fs_free_volume(ok);
    }
    // In turn: characters that are not hex digits, no digits after the prefix, a null address, a
    // key other than rw_block, and a key without a value.
    for (const char* bad : {"rw_block=0xzz", "rw_block=0x", "rw_block=0", "device=0x1000", "rw_block"}) {
        e2fs_volume* no = nullptr;
        EXPECT_EQ(e2fs_open("", bad, 0, 0, 0, &rw_block, &no, nullptr), E2FS_INVALID_ARGUMENT) << bad;
        EXPECT_EQ(no, nullptr);
    }

    // A partly built handle comes back when asked for.
    const std::string broken = Copy("broken.img");
    // An inode count of 1 disagrees with 3 groups x 88, so the open fails after it has begun to
    // build the handle.
    exttest::PatchLe(broken, 1024 + EXT_SB_INODES_COUNT, 1, 4);
    ImageDevice brokenDev(broken, false);
    Handle kept(&brokenDev, E2FS_VOL_KEEP_ON_ERROR);
    EXPECT_EQ(kept.rc, E2FS_CORRUPT_SUPERBLOCK);
    ASSERT_NE(kept.v, nullptr);
    EXPECT_TRUE(kept.v->flags & E2FS_VOL_KEEP_ON_ERROR);

    // Revision 0 uses 128-byte inodes whatever s_inode_size holds.
    const std::string rev0 = Copy("rev0.img");
    // The two patches belong together: with revision 0 in place the stored 256 must be ignored,
    // and the inode cache has to work with 128.
    exttest::PatchLe(rev0, 1024 + EXT_SB_REV_LEVEL, 0, 4);
    exttest::PatchLe(rev0, 1024 + EXT_SB_INODE_SIZE, 256, 2);
    ImageDevice rev0Dev(rev0, false);
    Handle h0(&rev0Dev, kRO);
    ASSERT_EQ(h0.rc, 0);
    EXPECT_EQ(h0.v->icache->inode_size, 128u);
    // The comparison is for equality: a plain open sets E2FS_VOL_PRIMARY_ONLY by itself and
    // nothing else. Tests that want superblock copies written have to clear that flag first.
    EXPECT_EQ(h0.v->flags, E2FS_VOL_PRIMARY_ONLY);

    // 65528 blocks per group is accepted (one group holds the whole volume).
    const std::string wide = Copy("wide.img");
    exttest::PatchLe(wide, 1024 + EXT_SB_BLOCKS_PER_GROUP, 65528, 4);
    // With 65528 blocks per group the 20000 blocks make one group, so the inode count must drop
    // from 264 to 88. Left as it was, it would fail the inode count check and hide what is tested
    // here.
    exttest::PatchLe(wide, 1024 + EXT_SB_INODES_COUNT, 88, 4);
    ImageDevice wideDev(wide, false);
    Handle hw(&wideDev, kRO);
    EXPECT_EQ(hw.rc, 0);

    // Meta groups that start past the descriptor table are refused, not read past it.
    const std::string meta = Copy("meta.img");
    // The three group descriptors fit in a single 1 KiB block, so a first meta group of 5 lies
    // beyond the table that was read.
    exttest::SetSuperBits(meta, EXT_SB_FEATURE_INCOMPAT, EXT_INCOMPAT_META_BG);
    exttest::PatchLe(meta, 1024 + EXT_SB_FIRST_META_BG, 5, 4);
    ImageDevice metaDev(meta, false);
    Handle hm(&metaDev, kRO);
    EXPECT_EQ(hm.rc, E2FS_CORRUPT_SUPERBLOCK);
}

// Superblock copies of groups 1 and 2 (genext2fs writes none).
TEST_F(ExtLibImage, FlushWritesPrimaryOnlyUntilAskedForCopies) {
    const std::string copy = Copy("flush.img");
    ImageDevice image(copy, true);
    // The outer device passes operations on to the image file and records them in ops with offset
    // and length, which is how the test sees where a flush writes.
    testsupport::ImageDevice dev(&image);
    Handle h(&dev, kRW);
    ASSERT_EQ(h.rc, 0);
    e2fs_volume* v = h.v;
    // The valid state and the recover bit are set so that the copies can be seen to differ: both
    // must be cleared in a copy and kept in the primary.
    sb_put<uint16_t>(v, EXT_SB_STATE, 1);
    sb_put<uint32_t>(v, EXT_SB_FEATURE_INCOMPAT, sb_incompat(v) | EXT_INCOMPAT_RECOVER);
    // A fixed time takes the place of the clock for s_wtime, so the value written can be compared
    // exactly.
    v->fixed_time = 1234567;
    // Forgets the operations of the open, leaving those of the flush alone in the log.
    dev.ops.clear();
    ASSERT_EQ(e2fs_flush(v, false), 0);
    for (const testsupport::ImageDevice::Op& op : dev.ops) {
        if (!op.write) continue;
        // The allowed range is bytes 1024 to 3071. A write that started inside it and ran on into
        // block 3 would fail the second check.
        EXPECT_GE(op.offset, 1024u);
        EXPECT_LE(op.offset + op.length, 3072u) << "only block 1 (superblock) and 2 (descriptors)";
    }
    EXPECT_EQ(exttest::ReadLe(copy, 1024 + EXT_SB_WTIME, 4), 1234567u);
    // Block 6673 is the first of group 1 (1 + 6672), where a superblock copy would start. No magic
    // there means no copy has been written yet.
    EXPECT_EQ(exttest::ReadLe(copy, 6673 * 1024 + EXT_SB_MAGIC_OFF, 2), 0u);

    // From here on a flush also writes the copies. The later opens of block 6673 and the fsextinfo
    // call depend on this second flush.
    v->flags &= ~E2FS_VOL_PRIMARY_ONLY;
    ASSERT_EQ(e2fs_flush(v, false), 0);
    for (uint32_t g : {1u, 2u}) {
        // Groups 1 and 2 start at blocks 6673 and 13345. The 1 added is the first data block of a
        // volume with 1 KiB blocks.
        const uint64_t at = uint64_t(1 + g * 6672) * 1024;
        EXPECT_EQ(exttest::ReadLe(copy, at + EXT_SB_MAGIC_OFF, 2), 0xEF53u);
        EXPECT_EQ(exttest::ReadLe(copy, at + EXT_SB_BLOCK_GROUP_NR, 2), g);
        EXPECT_EQ(exttest::ReadLe(copy, at + EXT_SB_STATE, 2) & 1, 0u);
        EXPECT_EQ(exttest::ReadLe(copy, at + EXT_SB_FEATURE_INCOMPAT, 4) & EXT_INCOMPAT_RECOVER, 0u);
        // The descriptor table follows one block after the superblock copy, and its first word is
        // the block bitmap number of group 0, whichever group holds the copy.
        EXPECT_EQ(exttest::ReadLe(copy, at + 1024, 4), group_desc(v, 0)->bg_block_bitmap) << "descriptor copy";
    }
    // The primary and the handle keep what they had.
    EXPECT_EQ(exttest::ReadLe(copy, 1024 + EXT_SB_STATE, 2), 1u);
    EXPECT_EQ(sb_get<uint16_t>(v, EXT_SB_STATE), 1u);
    EXPECT_TRUE(sb_incompat(v) & EXT_INCOMPAT_RECOVER);
    // Each copy carries its own group number, so this catches a flush that changes the handle's
    // superblock for a copy and does not put it back.
    EXPECT_EQ(sb_get<uint16_t>(v, EXT_SB_BLOCK_GROUP_NR), 0u);
    // Clearing the bit changes the handle alone. Marking the superblock dirty is what makes the
    // close carry the change to the image that fsextinfo then reads.
    sb_put<uint32_t>(v, EXT_SB_FEATURE_INCOMPAT, sb_incompat(v) & ~EXT_INCOMPAT_RECOVER);
    e2fs_set_super_dirty(v);
    ASSERT_EQ(h.Close(), 0);

    // fsextinfo reads every group's superblock: it opens the volume only now.
    EXPECT_EQ(FsextInfo(copy, "Number of inodes"), "264");
    // The primary with group number 1 is refused; its copy opens.
    exttest::PatchLe(copy, 1024 + EXT_SB_BLOCK_GROUP_NR, 1, 2);
    Handle primary(&image, kRO);
    EXPECT_EQ(primary.rc, E2FS_BAD_MAGIC);
    // The superblock's place is given as a block number and a block size: 6673 x 1024 is the byte
    // where the copy of group 1 starts.
    Handle backup(&image, kRO, 6673, 1024);
    EXPECT_EQ(backup.rc, 0);
    // With 2048-byte blocks the same number means byte 13666304, which is 1 KiB block 13346. That
    // is the descriptor copy of group 2 and no superblock, so some error has to come back.
    Handle wrongSize(&image, kRO, 6673, 2048);
    EXPECT_NE(wrongSize.rc, 0);
}

// Shows that a failed flush or close can be repeated: the dirty flag, the changed state and the
// handle survive the failure, and the second close writes the change once the device works again.
TEST_F(ExtLibImage, AFailedFlushKeepsTheHandleDirtyAndOpen) {
    const std::string copy = Copy("fail.img");
    ImageDevice image(copy, true);
    testsupport::ImageDevice dev(&image);
    Handle h(&dev, kRW);
    ASSERT_EQ(h.rc, 0);
    sb_put<uint16_t>(h.v, EXT_SB_STATE, 1);
    e2fs_set_super_dirty(h.v);
    // From now on device writes answer this code, until failWrites is set back to OK below.
    dev.failWrites = api::ERR_WRITE;
    // The device's own code comes back instead of a general one. The cast through uint32_t means a
    // code with its top bit set is expected without sign extension when e2fs_code is wider.
    EXPECT_EQ(e2fs_flush(h.v, true), e2fs_code(uint32_t(api::ERR_WRITE)));
    // If the flag were cleared before the write had succeeded, the next close would find nothing
    // to do and the new state would be lost.
    EXPECT_TRUE(h.v->flags & E2FS_VOL_SUPER_DIRTY);
    EXPECT_EQ(sb_get<uint16_t>(h.v, EXT_SB_STATE), 1u);
    EXPECT_NE(h.Close(), 0);
    ASSERT_NE(h.v, nullptr) << "a failed close leaves the handle open";
    dev.failWrites = api::OK;
    EXPECT_EQ(h.Close(), 0);
    EXPECT_EQ(exttest::ReadLe(copy, 1024 + EXT_SB_STATE, 2), 1u);
}

// The channel's one-block cache over memory.
TEST(ExtLibChannel, OneBlockCacheOrdersWritesAndNeverServesStaleData) {
    testsupport::ImageDevice dev(testsupport::ImageDevice::Bytes(64 * 1024), 512);
    e2fs_io_channel* ch = nullptr;
    ASSERT_EQ(rw_block.open("", 0, &ch), 0);
    // The channel learns its device from the option string, so this has to come before the first
    // transfer.
    ASSERT_EQ(e2fs_io_set_options(ch, DeviceOption(&dev).c_str()), 0);
    ASSERT_EQ(rw_block.set_blksize(ch, 1024), 0);
    std::vector<uint8_t> a(1024, 0xAA), b(1024, 0xBB), three(3072);
    ASSERT_EQ(io_write(ch, 5, 1, a.data()), 0);
    EXPECT_EQ(dev.writes.size(), 0u) << "a single-block write stays cached";
    // The cache holds one block, so block 6 pushes block 5 out, and the device sees the writes in
    // the order they were made.
    ASSERT_EQ(io_write(ch, 6, 1, b.data()), 0);
    ASSERT_EQ(dev.writes.size(), 1u);
    EXPECT_EQ(dev.ops.back().offset, 5u * 1024) << "block 5 reaches the device when block 6 arrives";
    // Block 6 is still dirty in the cache at this point. It is written first, which is the second
    // device write, and then block 5 is read.
    ASSERT_EQ(io_read(ch, 5, 1, three.data()), 0);
    EXPECT_EQ(three[0], 0xAA);
    EXPECT_EQ(dev.writes.size(), 2u) << "block 6 written back before another block is read";

    // Block 11 is left dirty in the cache and lies in the middle of the range 10 to 12 read next,
    // so a read that went to the device without looking at the cache would miss it. It also pushes
    // block 5 out of the one-block cache.
    ASSERT_EQ(io_write(ch, 11, 1, b.data()), 0);
    ASSERT_EQ(io_read(ch, 10, 3, three.data()), 0);
    EXPECT_EQ(three[1024], 0xBB) << "the multi-block read sees the cached write";
    const uint64_t reads = dev.reads.size();
    ASSERT_EQ(io_read(ch, 5, 1, three.data()), 0);
    ASSERT_EQ(io_read(ch, 5, 1, three.data()), 0);
    EXPECT_EQ(dev.reads.size(), reads) << "block 5, read once before, comes from the clean blocks both times";
    EXPECT_EQ(three[0], 0xAA);
    // A multi-block write over the cached block drops the old copy.
    ASSERT_EQ(io_write(ch, 4, 3, three.data()), 0);
    std::vector<uint8_t> check(1024);
    ASSERT_EQ(io_read(ch, 5, 1, check.data()), 0);
    EXPECT_EQ(0, std::memcmp(check.data(), three.data() + 1024, 1024));
    // A byte count: 100 bytes of block 20 written, the rest of the block kept.
    std::fill(dev.Memory().begin() + 20 * 1024, dev.Memory().begin() + 21 * 1024, 0x11);
    // A negative count is a length in bytes. Such a write goes to the device at once, as the
    // checks on its memory show without a flush in between.
    ASSERT_EQ(io_write(ch, 20, -100, a.data()), 0);
    EXPECT_EQ(dev.Memory()[20 * 1024 + 99], 0xAA);
    EXPECT_EQ(dev.Memory()[20 * 1024 + 100], 0x11);
    // Leaves block 30 dirty in the cache so that the close has something to write back.
    ASSERT_EQ(io_write(ch, 30, 1, a.data()), 0);
    ASSERT_EQ(rw_block.close(ch), 0);
    EXPECT_EQ(dev.Memory()[30 * 1024], 0xAA) << "close writes the cached block back";
}

// Single blocks read are kept clean; every kind of write drops what it
// covers, so a later read answers what the device holds, as an uncached
// multi-block read of the same range does.
TEST(ExtLibChannel, CleanBlocksAreServedUntilAWriteCoversThem) {
    // The ways a clean copy of block 7 can go stale: a single-block write, a run of blocks, a byte
    // count, a run that fails halfway, and a new block size.
    enum Kind { Single, Run, Bytes, FailedRun, BlockSize };
    for (const Kind kind : {Single, Run, Bytes, FailedRun, BlockSize}) {
        SCOPED_TRACE(int(kind));
        testsupport::ImageDevice dev(testsupport::ImageDevice::Bytes(512 * 1024), 512);
        // The value changes from block to block and also inside a block, so data from a wrong
        // block or a wrong offset does not pass the comparisons.
        for (size_t i = 0; i < dev.Memory().size(); ++i) dev.Memory()[i] = uint8_t(i / 1024 + i % 7);
        e2fs_io_channel* ch = nullptr;
        ASSERT_EQ(rw_block.open("", 0, &ch), 0);
        ASSERT_EQ(e2fs_io_set_options(ch, DeviceOption(&dev).c_str()), 0);
        ASSERT_EQ(rw_block.set_blksize(ch, 1024), 0);
        std::vector<uint8_t> got(1024), general(3072), data(3072, 0xC3);
        ASSERT_EQ(io_read(ch, 7, 1, got.data()), 0);
        ASSERT_EQ(io_read(ch, 9, 1, got.data()), 0); // the one-block cache now holds 9, not 7
        const size_t reads = dev.reads.size();
        ASSERT_EQ(io_read(ch, 7, 1, got.data()), 0);
        EXPECT_EQ(dev.reads.size(), reads) << "a clean block costs no device read";
        EXPECT_EQ(0, std::memcmp(got.data(), dev.Memory().data() + 7 * 1024, 1024));
        switch (kind) {
        case Single:
            // A single-block write stays in the one-block cache. Without the write of block 40
            // after it, the device would still hold the old block 7 and the comparison after the
            // switch would fail.
            ASSERT_EQ(io_write(ch, 7, 1, data.data()), 0);
            ASSERT_EQ(io_write(ch, 40, 1, data.data()), 0); // block 7 goes to the device
            break;
        case Run: ASSERT_EQ(io_write(ch, 6, 3, data.data()), 0); break;
        // 1100 bytes from the start of block 6 are 1024 in block 6 and 76 in block 7. Block 7 is
        // covered only in part, and its clean copy must still be dropped.
        case Bytes: ASSERT_EQ(io_write(ch, 6, -1100, data.data()), 0); break;
        case FailedRun:
            // The next write fails but leaves part of its data on the device. The clean copies
            // must go although the write reported an error, since the device no longer matches
            // them. Setting failFromWrite to -1 lets writes succeed again.
            dev.tearFailingWrite = true;
            dev.failFromWrite = int(dev.writes.size());
            EXPECT_NE(io_write(ch, 6, 3, data.data()), 0);
            dev.failFromWrite = -1;
            break;
        case BlockSize: // a new block size forgets every block, even of the same size
            dev.Memory()[7 * 1024] ^= 0xFF;
            ASSERT_EQ(rw_block.set_blksize(ch, 1024), 0);
            break;
        }
        // The buffer still has the bytes read before the change. This proves that the device's
        // block 7 really differs now; otherwise the checks below would pass on a stale copy too.
        EXPECT_NE(0, std::memcmp(got.data(), dev.Memory().data() + 7 * 1024, 1024));
        ASSERT_EQ(io_read(ch, 7, 1, got.data()), 0);
        EXPECT_EQ(0, std::memcmp(got.data(), dev.Memory().data() + 7 * 1024, 1024)) << "the device's bytes";
        // Block 7 is the second of the three blocks read, hence the offset of 1024 in the
        // comparison.
        ASSERT_EQ(io_read(ch, 6, 3, general.data()), 0);
        EXPECT_EQ(0, std::memcmp(got.data(), general.data() + 1024, 1024)) << "the same as a multi-block read";
        // Blocks that share a slot replace each other and both read right.
        for (const uint64_t b : {7u, 7u + 64u, 7u + 128u, 7u}) {
            // Blocks 7, 71, 135 and then 7 again: the last read must not be answered with the
            // bytes of block 135, which took the slot before it.
            ASSERT_EQ(io_read(ch, b, 1, got.data()), 0);
            EXPECT_EQ(0, std::memcmp(got.data(), dev.Memory().data() + b * 1024, 1024)) << b;
        }
        ASSERT_EQ(rw_block.close(ch), 0);
    }
}

// The clean blocks stay within a few hundred KiB: blocks too large for four
// slots are not kept at all, and a channel of such blocks reads uncached.
TEST(ExtLibChannel, CleanBlocksKeepToTheirBudget) {
    // 256 KiB is the largest of these sizes that is accepted. For 512 KiB the create call reports
    // an error and leaves the pointer null.
    for (const uint32_t size : {1024u, 65536u, 262144u, 524288u}) {
        e2fs_block_cache* c = nullptr;
        EXPECT_EQ(e2fs_block_cache_create(size, &c) == 0, size <= 262144u) << size;
        EXPECT_EQ(c != nullptr, size <= 262144u) << size;
        // Takes the address of the pointer and sets it to null. For the refused size it is called
        // with a pointer that is null already, which must be harmless.
        e2fs_block_cache_free(&c);
        EXPECT_EQ(c, nullptr);
    }
    testsupport::ImageDevice dev(testsupport::ImageDevice::Bytes(4 << 20), 512);
    e2fs_io_channel* ch = nullptr;
    ASSERT_EQ(rw_block.open("", 0, &ch), 0);
    ASSERT_EQ(e2fs_io_set_options(ch, DeviceOption(&dev).c_str()), 0);
    // Setting the block size succeeds even though no clean store can be made. Its absence costs
    // speed and is no error, so the read of block 3 simply goes to the device.
    ASSERT_EQ(rw_block.set_blksize(ch, 524288), 0);
    EXPECT_EQ(ch->clean, nullptr);
    std::vector<uint8_t> got(524288);
    dev.Memory()[524288 * 3] = 0x42;
    ASSERT_EQ(io_read(ch, 3, 1, got.data()), 0);
    EXPECT_EQ(got[0], 0x42);
    ASSERT_EQ(rw_block.close(ch), 0);
}

TEST(ExtLibChannel, SectorsLargerThanBlocksAreReadAndWrittenWhole) {
    testsupport::ImageDevice dev(testsupport::ImageDevice::Bytes(64 * 1024), 4096);
    // Each byte holds the number of its KiB, so a value read tells directly which offset it came
    // from.
    for (size_t i = 0; i < dev.Memory().size(); ++i) dev.Memory()[i] = uint8_t(i / 1024);
    e2fs_io_channel* ch = nullptr;
    ASSERT_EQ(rw_block.open("", 0, &ch), 0);
    ASSERT_EQ(e2fs_io_set_options(ch, DeviceOption(&dev).c_str()), 0);
    EXPECT_EQ(ch->sector_size, 4096u);
    std::vector<uint8_t> sb(1024, 0x5A);
    // No block size has been set, so the channel's initial 1024 applies: block 1 is byte 1024,
    // inside the first 4096-byte sector. The device must be asked for whole sectors and the caller
    // given the part from 1024 on.
    ASSERT_EQ(io_read(ch, 1, -1024, sb.data()), 0);
    EXPECT_EQ(sb[0], 1);
    EXPECT_EQ(dev.ops.back().length % 4096, 0u);
    std::fill(sb.begin(), sb.end(), 0x77);
    // Bytes 1024 to 2047 are a quarter of the sector, so the rest has to be read and written back
    // with them. The bytes on both sides, 1023 with value 0 and 2048 with value 2, must keep their
    // values.
    ASSERT_EQ(io_write(ch, 1, -1024, sb.data()), 0);
    EXPECT_EQ(dev.Memory()[1023], 0);
    EXPECT_EQ(dev.Memory()[1024], 0x77);
    EXPECT_EQ(dev.Memory()[2048], 2);
    ASSERT_EQ(rw_block.close(ch), 0);
}

TEST(ExtLibChannel, CheckedTransfersAnswerMagicAndMissingOperationCodes) {
    testsupport::ImageDevice dev(testsupport::ImageDevice::Bytes(64 * 1024), 512);
    e2fs_io_channel* ch = nullptr;
    ASSERT_EQ(rw_block.open("", 0, &ch), 0);
    ASSERT_EQ(e2fs_io_set_options(ch, DeviceOption(&dev).c_str()), 0);
    ASSERT_EQ(rw_block.set_blksize(ch, 1024), 0);
    std::vector<uint8_t> a(1024, 0xA5), back(1024);
    ASSERT_EQ(e2fs_io_write_blk64(ch, 9, 1, a.data()), 0);
    ASSERT_EQ(e2fs_io_read_blk64(ch, 9, 1, back.data()), 0);
    EXPECT_EQ(back, a);
    // rw_block has no byte writer.
    EXPECT_EQ(e2fs_io_write_byte(ch, 100, 4, a.data()), E2FS_UNIMPLEMENTED);

    // A manager with a byte writer and without block operations.
    static std::vector<std::pair<uint64_t, int64_t>> bytes;
    // The vector is static because the lambda below has to convert to a plain function pointer and
    // so cannot capture. Static data outlives a run of the test, so it is emptied for a repeated
    // one.
    bytes.clear();
    // Works on a copy of the operation table, so rw_block itself stays intact for the other tests.
    e2fs_io_manager partial = rw_block;
    partial.read_blk = nullptr;
    partial.write_blk = nullptr;
    partial.write_byte = [](e2fs_io_channel*, uint64_t offset, int64_t length, const void*) -> e2fs_code {
        bytes.emplace_back(offset, length);
        return 0;
    };
    // The partial table is a local variable. The channel gets its real manager back before the
    // close, which needs the block operations again.
    const e2fs_io_manager* real = ch->manager;
    ch->manager = &partial;
    EXPECT_EQ(e2fs_io_write_byte(ch, 100, 4, a.data()), 0);
    EXPECT_EQ(bytes, (std::vector<std::pair<uint64_t, int64_t>>{{100, 4}}));
    // Block 2^33 does not fit in 32 bits, but the number is not what decides: the write of block 9
    // below gets the same code, because the manager has no block operation at all.
    EXPECT_EQ(e2fs_io_read_blk64(ch, 1ull << 33, 1, back.data()), E2FS_NO_64BIT_OPERATION);
    EXPECT_EQ(e2fs_io_write_blk64(ch, 9, 1, a.data()), E2FS_NO_64BIT_OPERATION);
    ch->manager = real;

    const int64_t magic = ch->magic;
    // A valid magic of the wrong kind must be refused too, as must a null channel. The right value
    // is put back before the close.
    ch->magic = E2FS_MAGIC_IO_MANAGER;
    EXPECT_EQ(e2fs_io_write_byte(ch, 0, 1, a.data()), E2FS_MAGIC_CHANNEL);
    EXPECT_EQ(e2fs_io_read_blk64(ch, 9, 1, back.data()), E2FS_MAGIC_CHANNEL);
    EXPECT_EQ(e2fs_io_write_blk64(ch, 9, 1, a.data()), E2FS_MAGIC_CHANNEL);
    EXPECT_EQ(e2fs_io_write_byte(nullptr, 0, 1, a.data()), E2FS_MAGIC_CHANNEL);
    ch->magic = magic;
    ASSERT_EQ(rw_block.close(ch), 0);
}

// Geometry helpers on a handle built in memory.
TEST(ExtLibGeometry, SuperblockCopiesAndLastGroupLengths) {
    std::vector<uint8_t> super(1024);
    // The handle is a local record with just the fields these helpers read. Its superblock belongs
    // to the vector above, so it is never given to e2fs_free_volume.
    e2fs_volume v{};
    v.super = super.data();
    v.block_size = 1024;
    sb_put<uint32_t>(&v, EXT_SB_FEATURE_RO_COMPAT, EXT_RO_COMPAT_SPARSE_SUPER);
    for (uint32_t g : {0u, 1u, 3u, 5u, 7u, 9u, 25u, 27u, 49u, 81u, 125u, 343u}) EXPECT_EQ(e2fs_group_has_super(&v, g), 1) << g;
    // With sparse_super, copies are in groups 0 and 1 and in powers of 3, 5 and 7. Products such
    // as 15 = 3 x 5, 21 = 3 x 7 and 45 = 9 x 5 are no powers of a single one of them and have no
    // copy.
    for (uint32_t g : {2u, 4u, 6u, 8u, 10u, 15u, 21u, 45u}) EXPECT_EQ(e2fs_group_has_super(&v, g), 0) << g;
    sb_put<uint32_t>(&v, EXT_SB_FEATURE_RO_COMPAT, 0);
    EXPECT_EQ(e2fs_group_has_super(&v, 4), 1);

    sb_put<uint32_t>(&v, EXT_SB_FIRST_DATA_BLOCK, 1);
    sb_put<uint32_t>(&v, EXT_SB_BLOCKS_PER_GROUP, 8192);
    v.desc_blocks = 1;
    struct Case {
        uint32_t blocks, groups, lastLength;
    } cases[] = {{8193, 1, 8192}, {8194, 2, 1}, {16385, 2, 8192}};
    // Blocks are counted from 1, so 8193 blocks fill group 0 exactly with 8192, block number 8193
    // opens a second group of one block, and 16385 blocks fill that group too.
    for (const Case& c : cases) {
        sb_put<uint32_t>(&v, EXT_SB_BLOCKS_COUNT_LO, c.blocks);
        v.group_count = c.groups;
        v.inode_blocks_per_group = 0;
        // Without a copy the length is all the group's blocks less the two bitmaps.
        sb_put<uint32_t>(&v, EXT_SB_FEATURE_RO_COMPAT, EXT_RO_COMPAT_SPARSE_SUPER);
        const uint32_t last = c.groups - 1;
        // With a copy the group gives up four blocks: superblock, one descriptor block and two
        // bitmaps. The inode table is set to no blocks. A group of 8192 then has 8188 left.
        const uint32_t overhead = e2fs_group_has_super(&v, last) ? 2 + 2 : 2;
        // The one-block group is smaller than its overhead, and the answer must be 0 rather than
        // an unsigned wrap below zero.
        const uint32_t left = c.lastLength > overhead ? c.lastLength - overhead : 0;
        EXPECT_EQ(e2fs_group_layout(&v, last, nullptr, nullptr, nullptr, nullptr), left) << c.blocks;
        EXPECT_EQ(e2fs_group_last_block(&v, last), c.blocks - 1);
    }
    EXPECT_EQ(e2fs_div_ceil(0, 7), 0u);
    EXPECT_EQ(e2fs_div_ceil(8, 7), 2u);
}

// An image and the label it is reported under. The label also decides below whether fsextinfo is
// run on it.
struct RealImage {
    std::string name, path;
    uint64_t base;
};

// Geometry, descriptors, free counts and bitmaps against fsstat, blkls and fsextinfo.
TEST(ExtLibCrossCheck, GeometryAndBitmapsMatchSleuthkitAndFsextinfo) {
    testsupport::TempDir dir;
    std::vector<RealImage> images;
    // The two block sizes differ in layout as well: with 1 KiB blocks the first data block is 1,
    // with 4 KiB blocks it is 0.
    const std::string k1 = MakeImage(dir, "g1k.img", 20000, 1024, 256);
    const std::string k4 = MakeImage(dir, "g4k.img", 70000, 4096, 1024);
    if (k1.empty() || k4.empty()) GTEST_SKIP() << "genext2fs is missing";
    images.push_back({"genext2fs 1 KiB", k1, 0});
    images.push_back({"genext2fs 4 KiB", k4, 0});
    BC_SKIP_WITHOUT_FIXTURE(exttest::Ext3Fixture());
    images.push_back({"dftt ext3", exttest::Ext3Fixture(), 0});
    const std::string sample = dir / "ext2.vol";
    // The volume starts at sector 2048 of the sample disk. tail counts bytes from 1, so skipping
    // 1048576 bytes means starting at byte 1048577.
    ASSERT_EQ(RunCommand("xz -dc /usr/share/forensics-samples/fs.ext2.xz | tail -c +" + std::to_string(2048 * 512 + 1) +
                         " > " + Quote(sample)),
              0)
        << "forensics-samples-ext2 is missing";
    images.push_back({"forensics ext2", sample, 0});
    for (const RealImage& image : images) {
        SCOPED_TRACE(image.name);
        const exttest::FsStat fs = exttest::ReadFsStat(image.path);
        ASSERT_TRUE(fs.ok);
        ImageDevice dev(image.path, false);
        Handle h(&dev, kRO);
        ASSERT_EQ(h.rc, 0);
        e2fs_volume* v = h.v;
        EXPECT_EQ(v->block_size, fs.blockSize);
        EXPECT_EQ(v->group_count, fs.groupCount);
        // This has to stop the test on a mismatch, because the loop indexes the fsstat groups with
        // the handle's group numbers.
        ASSERT_EQ(fs.groups.size(), v->group_count);
        for (uint32_t g = 0; g < v->group_count; ++g) {
            const e2fs_group_desc* gd = group_desc(v, g);
            EXPECT_EQ(gd->bg_block_bitmap, fs.groups[g].blockBitmap) << g;
            EXPECT_EQ(gd->bg_inode_bitmap, fs.groups[g].inodeBitmap) << g;
            EXPECT_EQ(gd->bg_inode_table, fs.groups[g].inodeTable) << g;
            EXPECT_EQ(gd->bg_free_blocks_count, fs.groups[g].freeBlocks) << g;
            EXPECT_EQ(gd->bg_free_inodes_count, fs.groups[g].freeInodes) << g;
        }
        EXPECT_EQ(sb_get<uint32_t>(v, EXT_SB_FREE_BLOCKS_LO), fs.freeBlocks);
        EXPECT_EQ(sb_get<uint32_t>(v, EXT_SB_FREE_INODES), fs.freeInodes);
        ASSERT_EQ(e2fs_read_bitmaps(v), 0);
        const std::set<uint64_t> used = exttest::AllocatedBlocks(image.path);
        ASSERT_FALSE(used.empty());
        uint64_t differ = 0, counted = 0;
        // Compares block by block with the set blkls reports as allocated. Equal totals alone
        // would not show one block wrongly marked and another wrongly clear.
        for (uint32_t b = sb_first_data_block(v); b < sb_blocks_count(v); ++b) {
            const bool ours = e2fs_test_bit(v->block_map, b) > 0;
            counted += !ours;
            differ += ours != (used.count(b) > 0);
        }
        EXPECT_EQ(differ, 0u);
        EXPECT_EQ(counted, fs.freeBlocks) << "the bitmap's clear bits are the free count";
        uint64_t freeInodes = 0;
        // Inode numbers run from 1 up to and including the count. The comparison with 0 keeps an
        // out-of-range answer of -1 from being counted as free.
        for (uint32_t i = 1; i <= sb_inodes_count(v); ++i) freeInodes += e2fs_test_bit(v->inode_map, i) == 0;
        EXPECT_EQ(freeInodes, fs.freeInodes);
        EXPECT_EQ(e2fs_test_bit(v->block_map, sb_blocks_count(v)), -1) << "past the last bit";
        if (image.name != "genext2fs 1 KiB" && image.name != "genext2fs 4 KiB") {
            // fsextinfo needs the superblock copies genext2fs does not write.
            EXPECT_EQ(FsextInfo(image.path, "Number of inodes"), std::to_string(sb_inodes_count(v)));
            char hex[16];
            // The number is printed with eight hex digits, as fsextinfo shows it, since the two
            // are compared as text.
            std::snprintf(hex, sizeof hex, "0x%08x", sb_ro_compat(v));
            EXPECT_EQ(FsextInfo(image.path, "Read-only compatible features"), hex);
            std::snprintf(hex, sizeof hex, "0x%08x", sb_incompat(v));
            EXPECT_EQ(FsextInfo(image.path, "Incompatible features"), hex);
        }
    }
    // The ext4 sample (64-bit, metadata checksums) is refused.
    const std::string ext4 = exttest::ExtractExt4Sample(dir);
    ASSERT_FALSE(ext4.empty()) << "forensics-samples-ext4 is missing";
    ImageDevice dev4(ext4, false);
    Handle h4(&dev4, kRO);
    // Read-only handles do accept metadata checksums, as the superblock cases show, so the 64-bit
    // feature is what refuses this sample.
    EXPECT_EQ(h4.rc, E2FS_UNSUPP_FEATURE);
}

// Descriptor checksums: genext2fs writes none; our handle computes them, the
// kernel checks every one at mount, from the primary and from each copy.
TEST_F(ExtLibImage, DescriptorChecksumsAreAcceptedByTheKernel) {
    const std::string copy = Copy("csum.img");
    // Turning the feature on in the superblock computes no checksums, so the descriptors are wrong
    // until the handle refreshes them.
    exttest::SetSuperBits(copy, EXT_SB_FEATURE_RO_COMPAT, EXT_RO_COMPAT_GDT_CSUM);
    {
        ImageDevice dev(copy, true);
        Handle h(&dev, kRW);
        ASSERT_EQ(h.rc, 0);
        EXPECT_FALSE(e2fs_group_desc_checksum_ok(h.v, 0));
        ASSERT_EQ(e2fs_update_group_checksums(h.v), 0);
        // The refresh changes descriptors in memory, and the dirty flag is what gets them written.
        EXPECT_TRUE(h.v->flags & E2FS_VOL_SUPER_DIRTY);
        for (uint32_t g = 0; g < h.v->group_count; ++g) EXPECT_TRUE(e2fs_group_desc_checksum_ok(h.v, g));
        // Current descriptors: a second refresh changes nothing.
        h.v->flags &= ~E2FS_VOL_SUPER_DIRTY;
        ASSERT_EQ(e2fs_update_group_checksums(h.v), 0);
        EXPECT_FALSE(h.v->flags & E2FS_VOL_SUPER_DIRTY);
        // The copies are needed further down, by the open at block 6673 and by the mounts with an
        // sb option.
        h.v->flags &= ~E2FS_VOL_PRIMARY_ONLY;
        ASSERT_EQ(e2fs_flush(h.v, true), 0);
        ASSERT_EQ(h.Close(), 0);
    }
    {
        // A backup opened with checksums on: every uninit flag goes, the handle is dirty.
        ImageDevice dev(copy, true);
        Handle h(&dev, kRW, 6673, 1024);
        ASSERT_EQ(h.rc, 0);
        EXPECT_TRUE(h.v->flags & E2FS_VOL_SUPER_DIRTY);
        for (uint32_t g = 0; g < h.v->group_count; ++g) {
            // The mask 3 takes in both uninit flags, the one for the inode bitmap and the one for
            // the block bitmap.
            EXPECT_EQ(group_desc(h.v, g)->bg_flags & 3, 0) << g;
            EXPECT_EQ(group_desc(h.v, g)->bg_itable_unused, 0) << g;
        }
    }
    if (const std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    // The sb option counts in 1 KiB units, so 6673 and 13345 are the copies in groups 1 and 2.
    // Each mount checks the descriptors stored next to the superblock it was given.
    for (const char* options : {"ro", "ro,sb=6673", "ro,sb=13345"}) {
        SCOPED_TRACE(options);
        // The position is taken before the mount, so older kernel messages are not blamed on this
        // one.
        const uint64_t from = exttest::KernelLogLines();
        exttest::KernelMount mount(copy, dir / "mnt", options);
        ASSERT_TRUE(mount.Ok()) << "the kernel refuses the flushed image";
        EXPECT_TRUE(exttest::KernelErrors(mount.Name(), from).empty());
        std::string text;
        EXPECT_EQ(RunCommand("cat " + Quote(dir / "mnt/a.txt"), &text), 0);
        EXPECT_EQ(text, "hello\n");
    }
}

// Builds three groups whose free counts and bitmaps agree or disagree, and checks what the refresh
// makes of the inode uninit flag and the count of unused table entries.
TEST_F(ExtLibImage, UpdateGroupChecksumsFollowsTheInodeBitmap) {
    const std::string copy = Copy("rules.img");
    exttest::SetSuperBits(copy, EXT_SB_FEATURE_RO_COMPAT, EXT_RO_COMPAT_GDT_CSUM);
    ImageDevice dev(copy, true);
    Handle h(&dev, kRW);
    ASSERT_EQ(h.rc, 0);
    e2fs_volume* v = h.v;
    ASSERT_EQ(e2fs_read_bitmaps(v), 0);
    const uint32_t ipg = sb_inodes_per_group(v);
    // Group 0: a smaller free count but no inode marked; group 1 all free;
    // group 2 only its third inode in use.
    e2fs_unmark_bit_range(v->inode_map, 1, ipg);
    // The count says one inode is in use while the bitmap marks none. The refresh must then make
    // no promise about the table: no uninit flag and 0 unused entries.
    group_desc(v, 0)->bg_free_inodes_count = uint16_t(ipg - 1);
    e2fs_unmark_bit_range(v->inode_map, ipg + 1, ipg);
    // Here the count and the bitmap agree on 88 free inodes, so the group is flagged uninit and
    // all 88 entries count as unused.
    group_desc(v, 1)->bg_free_inodes_count = uint16_t(ipg);
    e2fs_unmark_bit_range(v->inode_map, 2 * ipg + 1, ipg);
    // Unused entries are those after the last inode in use: 88 - 3 = 85. The two free inodes
    // before it do not count, although the free count is 87.
    e2fs_mark_bit(v->inode_map, 2 * ipg + 3);
    group_desc(v, 2)->bg_free_inodes_count = uint16_t(ipg - 1);
    ASSERT_EQ(e2fs_update_group_checksums(v), 0);
    EXPECT_EQ(group_desc(v, 0)->bg_flags & EXT_BG_INODE_UNINIT, 0);
    EXPECT_EQ(group_desc(v, 0)->bg_itable_unused, 0);
    EXPECT_EQ(group_desc(v, 1)->bg_flags & EXT_BG_INODE_UNINIT, EXT_BG_INODE_UNINIT);
    EXPECT_EQ(group_desc(v, 1)->bg_itable_unused, ipg);
    EXPECT_EQ(group_desc(v, 2)->bg_itable_unused, ipg - 3);
}

TEST_F(ExtLibImage, UninitGroupsLoadAsInUseAndAreNotWritten) {
    const std::string copy = Copy("uninit.img");
    exttest::SetSuperBits(copy, EXT_SB_FEATURE_RO_COMPAT, EXT_RO_COMPAT_GDT_CSUM);
    uint32_t bitmap2 = 0;
    {
        ImageDevice dev(copy, true);
        Handle h(&dev, kRW);
        ASSERT_EQ(h.rc, 0);
        group_desc(h.v, 2)->bg_flags |= EXT_BG_BLOCK_UNINIT;
        group_desc(h.v, 1)->bg_flags |= EXT_BG_BLOCK_UNINIT;
        // The checksum covers the flags, so it is computed after they are set. Otherwise the flag
        // of group 2 would be rejected as well.
        for (uint32_t g = 0; g < 3; ++g) e2fs_update_group_checksum(h.v, g);
        group_desc(h.v, 1)->bg_checksum ^= 1; // group 1's flag cannot be trusted
        bitmap2 = group_desc(h.v, 2)->bg_block_bitmap;
        e2fs_set_super_dirty(h.v);
        ASSERT_EQ(h.Close(), 0);
    }
    // Marks the bitmap block of group 2 on the device. 0x5A has clear bits, so if the block were
    // loaded, some of the first 64 blocks would test as free; if it were written, the mark would
    // be gone.
    exttest::PatchLe(copy, uint64_t(bitmap2) * 1024, 0x5A5A5A5A, 4);
    ImageDevice dev(copy, true);
    testsupport::ImageDevice logged(&dev);
    Handle h(&logged, kRW);
    ASSERT_EQ(h.rc, 0);
    e2fs_volume* v = h.v;
    ASSERT_EQ(e2fs_read_bitmaps(v), 0);
    const uint32_t start2 = e2fs_group_first_block(v, 2);
    for (uint32_t b = start2; b < start2 + 64; ++b) EXPECT_EQ(e2fs_test_bit(v->block_map, b), 1) << b;
    // Free here means the flag of group 1 was ignored because of its bad checksum and its real
    // bitmap was loaded. A trusted flag would have made the block look in use.
    EXPECT_EQ(e2fs_test_bit(v->block_map, e2fs_group_last_block(v, 1)), 0) << "group 1's block was read";
    // Only groups 0 and 1 are written; the last group's padding stays ones.
    e2fs_mark_bb_dirty(v);
    logged.ops.clear();
    ASSERT_EQ(e2fs_write_bitmaps(v), 0);
    for (const testsupport::ImageDevice::Op& op : logged.ops) EXPECT_NE(op.offset, uint64_t(bitmap2) * 1024);
    EXPECT_EQ(exttest::ReadLe(copy, uint64_t(bitmap2) * 1024, 4), 0x5A5A5A5Au);
    // A bitmap block written last may still sit in the channel's one-block cache. Flushing
    // finishes this stage before the next one changes the descriptor.
    ASSERT_EQ(rw_block.flush(v->channel), 0);

    // Without the uninit flag, the last group's bitmap block gets ones past the volume's end.
    group_desc(v, 2)->bg_flags &= uint16_t(~EXT_BG_BLOCK_UNINIT);
    e2fs_mark_bb_dirty(v);
    ASSERT_EQ(e2fs_write_bitmaps(v), 0);
    // The check below reads the image file directly, past the channel, so the cached block has to
    // be on the device first.
    ASSERT_EQ(rw_block.flush(v->channel), 0);
    // 19999 % 6672 = 6655: group 2 holds blocks 13345 to 19999, using bits 0 to 6654. Bits 6655 to
    // 8191 of its 1 KiB bitmap block lie past the volume's end, and the loop samples them every 97
    // bits.
    const uint32_t lastBits = (20000 - 1) % 6672;
    for (uint32_t bit = lastBits; bit < 8192; bit += 97)
        EXPECT_EQ(exttest::ReadLe(copy, uint64_t(bitmap2) * 1024 + bit / 8, 1) >> (bit % 8) & 1, 1u) << bit;
}

TEST_F(ExtLibImage, BitmapRecordsAndBlockLists) {
    ImageDevice dev(img, false);
    Handle h(&dev, kRO);
    ASSERT_EQ(h.rc, 0);
    e2fs_bitmap* b = nullptr;
    ASSERT_EQ(e2fs_allocate_block_bitmap(h.v, "test", &b), 0);
    // First data block 1: block 1 is bit 0 of byte 0.
    EXPECT_EQ(e2fs_mark_bit(b, 1), 0);
    EXPECT_EQ(b->bitmap[0], 1);
    EXPECT_EQ(e2fs_mark_bit(b, 1), 1);
    EXPECT_EQ(e2fs_mark_bit(b, 0), -1);
    EXPECT_EQ(e2fs_mark_bit(b, 20000), -1) << "above the last bit, below the padded end";
    // The map has storage up to 20016, the end of three whole groups, though the volume ends at
    // 19999. Bits 20000 to 20016 are the padding.
    EXPECT_EQ(b->real_end, 1u + 3 * 6672 - 1);
    e2fs_fill_bitmap_padding(b);
    // The raw test counts from bit 0, so block 20000 is bit 19999. The padding is now set, while
    // the last real block, one bit below, stays clear.
    EXPECT_EQ(e2fs_raw_test_bit(b->bitmap, 20000 - 1), 1);
    EXPECT_EQ(e2fs_raw_test_bit(b->bitmap, 19999 - 1), 0);
    e2fs_bitmap* c = nullptr;
    ASSERT_EQ(e2fs_copy_bitmap(b, &c), 0);
    EXPECT_EQ(e2fs_compare_bitmaps(E2FS_MAGIC_BLOCK_BITMAP, b, c), 0);
    e2fs_mark_bit(c, 19999); // the last, partial byte
    EXPECT_EQ(e2fs_compare_bitmaps(E2FS_MAGIC_BLOCK_BITMAP, b, c), E2FS_BLOCK_BITMAPS_DIFFER);
    // Answers 1 when the whole range is clear, 0 when a bit in it is set, and -1 when it leaves
    // the map: 19990 + 100 runs past 19999.
    EXPECT_EQ(e2fs_test_clear_range(b, 2, 100), 1);
    EXPECT_EQ(e2fs_test_clear_range(b, 1, 100), 0);
    EXPECT_EQ(e2fs_test_clear_range(b, 19990, 100), -1);
    EXPECT_EQ(e2fs_test_clear_inode_range(b, 2, 1), E2FS_MAGIC_INODE_BITMAP) << "a block bitmap is refused";
    EXPECT_EQ(e2fs_free_bitmap(c), 0);
    EXPECT_EQ(e2fs_free_bitmap(b), 0);

    // Inode numbers start at 1; 3 x 88 inodes.
    e2fs_bitmap* in = nullptr;
    ASSERT_EQ(e2fs_allocate_inode_bitmap(h.v, "inodes", &in), 0);
    e2fs_mark_bit(in, 20);
    // Inode 20 is the single bit set. The runs stop just before it, start just after it, end on
    // it, and have it in their middle. 260 + 5 ends exactly on inode 264, while one more, or a
    // start at 0, is out of range.
    struct {
        uint32_t first, count;
        int64_t want;
    } const runs[] = {
        {1, 19, 1}, {21, 244, 1}, {1, 20, 0}, {20, 1, 0}, {13, 16, 0}, {260, 5, 1}, {260, 6, -1}, {0, 2, -1},
    };
    for (const auto& r : runs)
        EXPECT_EQ(e2fs_test_clear_inode_range(in, r.first, r.count), r.want) << r.first << "+" << r.count;
    EXPECT_EQ(e2fs_test_clear_range(in, 1, 1), E2FS_MAGIC_BLOCK_BITMAP) << "and the block test refuses inodes";
    EXPECT_EQ(e2fs_free_bitmap(in), 0);

    e2fs_block_list* list = nullptr;
    ASSERT_EQ(e2fs_block_list_create(0, &list), 0);
    // Added out of order and with a repeat: the second 3 succeeds without a new entry, and the
    // list stays sorted as 3, 5, 9.
    for (uint32_t n : {5u, 3u, 9u, 3u}) ASSERT_EQ(e2fs_block_list_add(list, n), 0);
    ASSERT_EQ(list->count, 3u);
    EXPECT_EQ(list->numbers[0], 3u);
    EXPECT_EQ(list->numbers[2], 9u);
    // Fills the list to ten entries, so the 100 added next is the eleventh and makes the storage
    // grow to 110.
    for (uint32_t n = 10; list->count < 10; ++n) ASSERT_EQ(e2fs_block_list_add(list, n), 0);
    ASSERT_EQ(e2fs_block_list_add(list, 100), 0);
    EXPECT_EQ(list->capacity, 110u);
    // The answer is an index: 9 is still third, because all the numbers added later are larger.
    EXPECT_EQ(e2fs_block_list_find(list, 9), 2);
    EXPECT_EQ(e2fs_block_list_remove(list, 9), 0);
    EXPECT_EQ(e2fs_block_list_test(list, 9), 0);
    e2fs_block_list_free(list);
    e2fs_block_list* empty = nullptr;
    ASSERT_EQ(e2fs_block_list_create(0, &empty), 0);
    e2fs_block_list_iter* it = nullptr;
    ASSERT_EQ(e2fs_block_list_iterate_begin(empty, &it), 0);
    // Starts at 7 so that the 0 expected afterwards must have been stored by the call. An
    // iteration with nothing left answers 0 and clears the number.
    uint32_t n = 7;
    EXPECT_EQ(e2fs_block_list_iterate(it, &n), 0);
    EXPECT_EQ(n, 0u);
    e2fs_block_list_iterate_end(it);
    e2fs_block_list_free(empty);
}

// A duplicate has its own superblock and bitmaps but refers to the same channel and inode cache,
// which are counted and must stay usable until the last handle goes.
TEST_F(ExtLibImage, DuplicatedHandlesShareChannelAndCacheOnly) {
    ImageDevice dev(img, false);
    Handle h(&dev, kRO);
    ASSERT_EQ(h.rc, 0);
    ASSERT_EQ(e2fs_read_bitmaps(h.v), 0);
    e2fs_volume* d = nullptr;
    ASSERT_EQ(e2fs_duplicate_handle(h.v, &d), 0);
    EXPECT_EQ(d->channel, h.v->channel);
    EXPECT_EQ(d->icache, h.v->icache);
    EXPECT_EQ(h.v->channel->refcount, 2u);
    EXPECT_NE(d->super, h.v->super);
    EXPECT_NE(d->block_map, h.v->block_map);
    // Block 19000 is free in the original, so a shared bitmap would show this mark there at once.
    e2fs_mark_bit(d->block_map, 19000);
    EXPECT_EQ(e2fs_test_bit(h.v->block_map, 19000), 0);
    EXPECT_EQ(e2fs_compare_bitmaps(E2FS_MAGIC_INODE_BITMAP, d->inode_map, h.v->inode_map), 0);
    e2fs_free_volume(d);
    // Freeing the duplicate gives back its reference and must not close the channel under the
    // first handle.
    EXPECT_EQ(h.v->channel->refcount, 1u);
    EXPECT_NE(h.v->icache->handler(2), nullptr) << "the shared cache outlives the copy";
}

TEST_F(ExtLibImage, InodeBlockArraysMatchIstatOrTheCallersHook) {
    if (!testsupport::HaveTool("istat")) GTEST_SKIP() << "istat (sleuthkit) is missing";
    const IstatBlocks root = Istat(img, 2);
    ASSERT_TRUE(root.ok);
    ASSERT_FALSE(root.data.empty());
    ImageDevice dev(img, false);
    Handle h(&dev, kRO);
    ASSERT_EQ(h.rc, 0);
    // Fifteen words as an inode stores them: twelve direct blocks, then the single, double and
    // triple indirect ones.
    uint32_t words[15] = {};
    ASSERT_EQ(e2fs_inode_block_array(h.v, 2, words), 0);
    // Stops at twelve because the later words name indirect blocks, which are not data blocks of
    // the directory.
    for (size_t i = 0; i < root.data.size() && i < 12; ++i) EXPECT_EQ(words[i], root.data[i]) << i;
    EXPECT_EQ(h.v->icache->find(2), nullptr) << "the reference taken is given back";
    for (uint32_t bad : {0u, 265u}) EXPECT_EQ(e2fs_inode_block_array(h.v, bad, words), E2FS_BAD_INODE_NUM) << bad;

    // A hook answering 0 wins; any other answer falls back to the cache.
    static e2fs_code answer;
    e2fs_block_array_hook hook = [](e2fs_volume*, uint32_t, uint32_t* blocks) -> e2fs_code {
        if (!answer) std::fill(blocks, blocks + 15, 7u);
        return answer;
    };
    h.v->block_list_hook = reinterpret_cast<void*>(hook);
    answer = 0;
    // Inode 265 was refused above and succeeds here, so the hook is asked before the number is
    // checked.
    ASSERT_EQ(e2fs_inode_block_array(h.v, 265, words), 0);
    EXPECT_EQ(words[14], 7u);
    // The hook leaves the array alone this time. It still holds sevens from the call before, so a
    // right first block shows that the cache filled it.
    answer = E2FS_UNIMPLEMENTED;
    ASSERT_EQ(e2fs_inode_block_array(h.v, 2, words), 0);
    EXPECT_EQ(words[0], root.data[0]);
    h.v->block_list_hook = nullptr;
}

TEST_F(ExtLibImage, InodeCacheEntriesAndTheirLimits) {
    testsupport::CapturedLog cap("extlib", 0xFF);
    ImageDevice image(img, false);
    testsupport::ImageDevice dev(&image);
    Handle h(&dev, kRO, 0, 0, &cap.log);
    ASSERT_EQ(h.rc, 0);
    InodeCache* c = h.v->icache;
    // Searches the lines captured so far. Those of the open are included, as the log was given to
    // the handle when it was made.
    auto logged = [&](const std::string& text) {
        for (const std::string& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(logged("InodeCache::alloc isize=128"));
    const uint64_t before = dev.reads.size();
    e2fs_icache_entry* a = c->handler(2);
    ASSERT_NE(a, nullptr);
    // Asking again returns the same entry with one more reference, and each handler call needs a
    // release of its own.
    EXPECT_EQ(c->handler(2), a);
    EXPECT_EQ(a->refcount, 2u);
    // At 128 bytes each, eight inodes share a 1 KiB table block: numbers 1 to 8 are in the first,
    // so inode 3 comes with the read made for inode 2.
    ASSERT_NE(c->handler(3), nullptr);
    EXPECT_EQ(dev.reads.size(), before + 1) << "two inodes of one table block: one read";
    EXPECT_EQ(ExtGet<uint16_t>(a->inode, EXT_I_MODE) & 0xF000, 0x4000) << "the root is a directory";
    EXPECT_EQ(c->release(2), 0);
    EXPECT_EQ(a->refcount, 1u);
    // The second release gives back the last reference and the entry leaves the cache, so a third
    // finds no inode 2.
    EXPECT_EQ(c->release(2), 0);
    EXPECT_EQ(c->release(2), E2FS_BAD_INODE_NUM);
    EXPECT_TRUE(logged("assertion InodeCache::release ------ Bad Inode id=2"));
    EXPECT_EQ(c->handler(265), nullptr);
    EXPECT_TRUE(logged("assertion InodeCache::handler=265 out of limits"));
    EXPECT_EQ(c->handler(0), nullptr);
    // Inode 3 is still held, and 4 to 11 bring the count to nine. Inode 2 is gone. The ninth entry
    // leaves the capacity at 16.
    for (uint32_t i = 4; i <= 11; ++i) ASSERT_NE(c->handler(i), nullptr);
    EXPECT_EQ(c->count, 9u);
    EXPECT_EQ(c->capacity, 16u);
    // Storing needs the writable flag and reads nothing first.
    dev.ops.clear();
    // The refusal comes before any device access, so the log of operations cleared above stays
    // empty.
    EXPECT_EQ(c->store(5, c->find(5)->inode), E2FS_READ_ONLY);
    EXPECT_TRUE(dev.ops.empty());
}

} // namespace
