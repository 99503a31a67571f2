// The ext check's superblock pass: superblock fields written at their
// offsets give the findings they should, orphan lists are finished
// (truncations to the byte, deletions, broken and looping chains, and the
// kernel's own orphans against its own cleanup), the resize inode is
// verified, and stale backup superblocks are rewritten.
#include <cstring>
#include <functional>
#include <set>
#include "ext_journal_log.h"
#include "extkernel.h"
#include "extlib_check_util.h"
#include "extlib_test_util.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_status.h"

namespace {

using namespace exttest;
using extlib::PatchInode;
using extcheck::kMiB;
using testsupport::KernelErrors;
using testsupport::KernelLogLines;
using testsupport::KernelMount;
using testsupport::KernelMountMissing;
using testsupport::Quote;
using testsupport::RunCommand;

// Gives the superblock cases a shared clock and a way to make images. Each case takes a sound
// image, copies it where the original is needed again, changes a few bytes in the file, runs
// Check, and then judges the status, the printed text and the bytes now in the image. A patch must
// be made before the Check it is meant for, since the outcome is read from the run just made.
class ExtCheckSuper : public extcheck::ExtCheck {
protected:
    // The fixture's own clock in Unix seconds, not the machine's. The repaired superblock times
    // are compared with it for equality, so it has to be the same time the check works from.
    uint32_t Now() const { return VORN::E2fs::NtTimeToUnix(time.now); }
    // Returns the image path, or an empty string when either the file or the format fails, so
    // callers test for empty before going on. The size is in MiB and the journal option is set,
    // which the kernel orphan case needs for its recovery flag.
    std::string Format(const std::string& name, uint64_t mib, uint32_t blockSize) {
        const std::string image = dir / name;
        if (!testsupport::MakeImage(image, mib * kMiB)) return {};
        VORN::ExtFormatOptions o{};
        o.journal = 1;
        mainttest::FileDevice dev(image);
        if (VORN::FormatExtfs(64, &mm, &dev, &sm, &time, nullptr, nullptr, 512, blockSize, api::ENC_UTF8, "s", 1,
                              nullptr, &o) != api::OK)
            return {};
        return image;
    }
};

TEST_F(ExtCheckSuper, FieldsGiveTheirFindings) {
    // 4096 blocks of 1 KiB, which is what makes the values in the table below illegal: 4000
    // reserved blocks, for instance, would be nearly the whole volume.
    const std::string gen = MakeGenext2fs(dir, "gen.img", 4096, 1024, 64);
    if (gen.empty()) GTEST_SKIP() << "genext2fs is missing";
    // Settled first: a UUID, and times not after the check's clock.
    ASSERT_EQ(Check(gen, true), api::OK) << Printed();
    // The first run may repair things. This second one must come out clean, so that whatever a
    // case reports later can be put down to its own patch.
    ASSERT_EQ(Check(gen, true), api::OK) << Printed();
    ASSERT_EQ(result.status, VORN::FS_CHECK_CLEAN) << Printed();
    // Each row is one patch: an offset inside the superblock, a width in bytes, the value, the
    // text it must cause and what a repair run then returns. A value of 0 is not written as such
    // but replaced by a time ahead of the clock.
    const struct {
        uint32_t at, width;
        uint64_t value;
        const char* text;
        api::status_t repairStatus;
    } cases[] = {
        {0x08, 4, 4000, "Corruption found in superblock.  (r_blocks_count = 4000).\n", api::ERR_INCONSISTENT},
        {0xCE, 2, 300, "Corruption found in superblock.  (reserved_gdt_blocks = 300).\n", api::ERR_INCONSISTENT},
        // 1 KiB blocks: at most 8 x 1024 blocks (and fragments) a group.
        {0x24, 4, 8200, "Corruption found in superblock.  (frags_per_group = 8200).\n", api::ERR_INCONSISTENT},
        {0x30, 4, 0, "Superblock last write time is in the future.  ", api::OK},
        {0x2C, 4, 0, "Superblock last mount time is in the future.  ", api::OK},
        {0x5C, 4, 0x20, "Adding dirhash hint to filesystem.\n\n", api::OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string img = dir / "case.img";
        ASSERT_TRUE(CopyFile(gen, img));
        const uint64_t value = c.value ? c.value : Now() + 10; // ten seconds ahead: no slack
        // The primary superblock starts at byte 1024 of the volume whatever the block size, so the
        // field at 0x30 is patched at byte 1072.
        PatchLe(img, 1024 + c.at, value, int(c.width));
        EXPECT_EQ(Check(img, true), c.repairStatus) << Printed();
        EXPECT_TRUE(Has(c.text)) << Printed();
        // These fields make the superblock unusable, so the check gives up even in a repair run.
        // Nothing has been put right, and the readings below would not apply.
        if (c.repairStatus != api::OK) {
            EXPECT_TRUE(Has("The superblock could not be read or does not describe a correct ext2\n"));
            EXPECT_TRUE(Has("ERROR Check aborted\n"));
            continue;
        }
        EXPECT_EQ(result.status, VORN::FS_CHECK_REPAIRED);
        // This row patches a feature word, and the repair shows in another field, at 0x160. The
        // mask keeps two bits, so a result of 1 means the low one is set and the other clear. The
        // time rows are read back at the offset they patched.
        if (c.at == 0x5C)
            EXPECT_EQ(ReadLe(img, 1024 + 0x160, 4) & 0x3, 0x1u) << "the signed hash hint";
        else
            EXPECT_EQ(ReadLe(img, 1024 + c.at, 4), Now());
    }
    {
        // Free counts that disagree with the descriptors: a repair run takes the sums, a check-only run leaves them.
        const std::string img = dir / "counts.img";
        ASSERT_TRUE(CopyFile(gen, img));
        const uint64_t freeBlocks = ReadLe(img, 1024 + 0x0C, 4);
        // Seven blocks too few. The same image goes through both runs, so the repair run starts
        // from the wrong count that the check-only run must have left in place.
        PatchLe(img, 1024 + 0x0C, freeBlocks - 7, 4);
        EXPECT_EQ(Check(img, false), api::OK);
        EXPECT_EQ(ReadLe(img, 1024 + 0x0C, 4), freeBlocks - 7);
        EXPECT_EQ(Check(img, true), api::OK);
        EXPECT_EQ(ReadLe(img, 1024 + 0x0C, 4), freeBlocks);
    }
    {
        // A Hurd volume does not keep file types in its entries.
        const std::string img = dir / "hurd.img";
        ASSERT_TRUE(CopyFile(gen, img));
        // The finding needs both halves: the creator field at 0x48 naming the Hurd, and the
        // filetype bit 0x2 at 0x60. The repair resolves the conflict by dropping the bit.
        PatchLe(img, 1024 + 0x48, 1, 4);
        SetSuperBits(img, 0x60, 0x2);
        EXPECT_EQ(Check(img, true), api::OK) << Printed();
        EXPECT_TRUE(Has("The Hurd does not support the filetype feature.\n"));
        EXPECT_EQ(ReadLe(img, 1024 + 0x60, 4) & 0x2, 0u);
    }
}

// Superblocks that cannot be read, primary and backup: the open fails with a status, nothing written.
TEST_F(ExtCheckSuper, UnreadableSuperblocksFailTheOpen) {
    const std::string img = Format("bad.img", 32, 1024);
    ASSERT_FALSE(img.empty());
    mainttest::FileDevice dev(img);
    // Sectors are 512 bytes. The primary superblock at byte 1024 covers sectors 2 and 3, and the
    // backup in block 8193 of 1 KiB starts at sector 8193 x 2 = 16386, so both copies fail to
    // read.
    for (uint64_t sector : {2u, 3u, 8193u * 2, 8193u * 2 + 1}) dev.badSectors.insert(sector);
    const api::status_t st = CheckOn(&dev, true);
    EXPECT_NE(st, api::OK);
    EXPECT_TRUE(Has("ERROR open FS\n")) << Printed();
    // The status stays at its starting value: a failed open must not pass for a clean or a
    // repaired volume, even though repair was asked for.
    EXPECT_EQ(result.status, VORN::FS_CHECK_STARTED);
    EXPECT_EQ(dev.bytesWritten, 0u);
}

// The orphan list: a truncation finished to the byte, then the kernel reads what is left.
TEST_F(ExtCheckSuper, TruncatedOrphansKeepTheirHead) {
    // Both sizes keep two 4 KiB blocks. 5000 ends 904 bytes into the second one, so there is a
    // tail to zero, while 8192 ends exactly on the block boundary and leaves none.
    for (uint64_t size : {5000u, 8192u}) {
        SCOPED_TRACE(size);
        const std::string img = extlib::MakeImage(dir, "orphan.img", 4096, 4096, 64);
        if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
        const uint32_t ino = uint32_t(ListInodes(img, false).at("sub/big.bin"));
        const extlib::IstatBlocks blocks = extlib::Istat(img, ino);
        // 49 blocks are more than the 12 direct slots of an inode hold, so the remaining 37 hang
        // off an indirect block. The count of freed blocks further down relies on this.
        ASSERT_EQ(blocks.data.size(), 49u);
        std::string original;
        ASSERT_TRUE(Icat(img, ino, &original));
        const std::vector<uint8_t> second = ReadAt(img, blocks.data[1] * 4096, 4096);
        const uint64_t freeBefore = ReadFsStat(img).freeBlocks;
        // Only the size is lowered, and the block pointers stay, as after a truncation that was
        // cut short. The links to the file are kept too, so the orphan is to be truncated and not
        // deleted.
        PatchInode(img, ino, [&](uint8_t* in) { ExtPut<uint32_t>(in, EXT_I_SIZE_LO, uint32_t(size)); });
        PatchLe(img, 1024 + EXT_SB_LAST_ORPHAN, ino, 4);
        ASSERT_EQ(Check(img, true), api::OK) << Printed();
        EXPECT_TRUE(Has("Truncating orphaned inode " + std::to_string(ino) + " (uid=")) << Printed();
        EXPECT_EQ(ReadLe(img, 1024 + EXT_SB_LAST_ORPHAN, 4), 0u);
        const extlib::IstatBlocks after = extlib::Istat(img, ino);
        EXPECT_EQ(after.data, std::vector<uint64_t>(blocks.data.begin(), blocks.data.begin() + 2));
        EXPECT_TRUE(after.meta.empty()) << "the emptied indirect block goes too";
        // 49 - 2 = 47 data blocks come back, plus the indirect block that no longer maps anything:
        // 48.
        EXPECT_EQ(ReadFsStat(img).freeBlocks, freeBefore + 48);
        std::vector<uint8_t> want = second;
        // For 5000 this clears bytes 904 to 4095 of the expected block. For 8192 the remainder is
        // 0 and the block must be unchanged; without the test the fill would wipe it whole.
        if (size % 4096) std::fill(want.begin() + size % 4096, want.end(), 0);
        EXPECT_EQ(ReadAt(img, blocks.data[1] * 4096, 4096), want) << "the tail past the end is zeroed";
        std::string now;
        ASSERT_TRUE(Icat(img, ino, &now));
        EXPECT_EQ(now, original.substr(0, size));
        // Goes on to the next size instead of skipping, so that both sizes get their image checks
        // on a machine that cannot mount. The skip is reported once, after the loop.
        if (!KernelMountMissing().empty()) continue;
        // The log position is taken before the mount, so that errors from earlier mounts are not
        // counted against this one.
        const uint64_t from = KernelLogLines();
        KernelMount m(img, dir / "mnt", "ro");
        ASSERT_TRUE(m.Ok());
        std::string read;
        EXPECT_EQ(RunCommand("cat " + Quote(dir / "mnt/sub/big.bin"), &read), 0);
        EXPECT_EQ(read, original.substr(0, size));
        m.Unmount();
        EXPECT_TRUE(KernelErrors(m.Name(), from).empty());
    }
    if (std::string why = KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
}

// Chains that leave the legal range or come back on themselves stop as bad chains.
TEST_F(ExtCheckSuper, BrokenOrphanChainsStop) {
    const std::string img = extlib::MakeImage(dir, "chain.img", 4096, 1024, 64);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    const uint32_t ino = uint32_t(ListInodes(img, false).at("a.txt"));
    // Inode 3 lies in the reserved range below the ordinary inodes, and the file's own number
    // makes a chain of one that loops at its first link.
    for (uint32_t next : {3u, ino}) {
        SCOPED_TRACE(next);
        const std::string copy = dir / "copy.img";
        ASSERT_TRUE(CopyFile(img, copy));
        // Offset 0x14 is the deletion time, which ext file systems reuse as the link to the next
        // orphan while an inode is on the list.
        PatchInode(copy, ino, [&](uint8_t* in) { ExtPut<uint32_t>(in, 0x14, next); });
        PatchLe(copy, 1024 + EXT_SB_LAST_ORPHAN, ino, 4);
        ASSERT_EQ(Check(copy, true), api::OK) << Printed();
        EXPECT_TRUE(Has("Truncating orphaned inode " + std::to_string(ino)));
        EXPECT_TRUE(Has("Illegal inode " + std::to_string(next) + " in orphaned inode list.\n")) << Printed();
        std::string text;
        ASSERT_TRUE(Icat(copy, ino, &text));
        // The truncating line is printed for this inode, yet its six bytes must survive, since the
        // bad link stops the work on the chain. The list head is still cleared, so the next check
        // does not meet the same chain.
        EXPECT_EQ(text, "hello\n") << "the inode with the bad link is left alone";
        EXPECT_EQ(ReadLe(copy, 1024 + EXT_SB_LAST_ORPHAN, 4), 0u);
    }
    // A head that is no ordinary inode.
    const std::string copy = dir / "head.img";
    ASSERT_TRUE(CopyFile(img, copy));
    // Here the head itself is the illegal number, not a link inside an inode, which is reported
    // with a different message.
    PatchLe(copy, 1024 + EXT_SB_LAST_ORPHAN, 5, 4);
    ASSERT_EQ(Check(copy, true), api::OK) << Printed();
    EXPECT_TRUE(Has("Illegal orphaned inode 5 in superblock.\n")) << Printed();
}

// Files the kernel unlinked while they were held open: our repair run and
// the kernel's own orphan cleanup (each on a copy taken while mounted) leave
// the same tree and the same allocated blocks.
TEST_F(ExtCheckSuper, KernelOrphansFinishAsTheKernelDoes) {
    if (std::string why = KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    const std::string clean = Format("clean.img", 32, 1024);
    ASSERT_FALSE(clean.empty());
    const std::string dirty = dir / "dirty.img";
    {
        KernelMount m(clean, dir / "mw", "rw");
        ASSERT_TRUE(m.Ok());
        const std::string mw = Quote(dir / "mw");
        // One shell does it all because the open descriptors 3 and 4 must last until the copy is
        // made: they keep the removed files' inodes allocated and on the orphan list. The second
        // sync brings the removals to the image before cp reads it, and kept and the emptied
        // directory gone remain as ordinary entries to compare.
        ASSERT_EQ(RunCommand("cd " + mw + " && head -c 300000 /dev/urandom > held && head -c 5000 /dev/urandom > kept && "
                             "mkdir gone && head -c 70000 /dev/urandom > gone/x && sync && exec 3<held 4<gone/x && "
                             "rm held gone/x && sync && cp --sparse=always " + Quote(clean) + " " + Quote(dirty)),
                  0);
    }
    // Proves that the copy was taken from a live mount with a journal still to replay. A cleanly
    // unmounted image would have no orphans and the comparison would show nothing.
    ASSERT_NE(ReadLe(dirty, 1024 + EXT_SB_FEATURE_INCOMPAT, 4) & EXT_INCOMPAT_RECOVER, 0u);
    const std::string ours = dir / "ours.img", kernel = dir / "kernel.img";
    ASSERT_TRUE(CopyFile(dirty, ours));
    ASSERT_TRUE(CopyFile(dirty, kernel));
    ASSERT_EQ(Check(ours, true), api::OK) << Printed();
    EXPECT_TRUE(Has("Clearing orphaned inode ")) << Printed();
    {
        // Even a read-only mount writes the replay and the cleanup to the image. The block ends
        // the mount before the image is read for the comparison.
        KernelMount km(kernel, dir / "mk", "ro"); // replays, then cleans its orphans up
        ASSERT_TRUE(km.Ok());
    }
    EXPECT_EQ(ReadLe(ours, 1024 + EXT_SB_LAST_ORPHAN, 4), 0u);
    EXPECT_EQ(AllocatedBlocks(ours), AllocatedBlocks(kernel));
    EXPECT_EQ(ListInodes(ours, true), ListInodes(kernel, true));
    const FsStat a = ReadFsStat(ours), b = ReadFsStat(kernel);
    // Asserted, not just expected, because the loop indexes both lists by the first one's length.
    // Comparing group by group catches blocks credited to the wrong group, which a matching total
    // would hide.
    ASSERT_EQ(a.groups.size(), b.groups.size());
    for (size_t g = 0; g < a.groups.size(); ++g) {
        EXPECT_EQ(a.groups[g].freeBlocks, b.groups[g].freeBlocks) << "group " << g;
        EXPECT_EQ(a.groups[g].freeInodes, b.groups[g].freeInodes) << "group " << g;
    }
    const uint64_t from = KernelLogLines();
    KernelMount m(ours, dir / "mo", "ro");
    ASSERT_TRUE(m.Ok());
    m.Unmount();
    EXPECT_TRUE(KernelErrors(m.Name(), from).empty());
}

// The resize part runs only when the formatter turned the feature on; the backup part runs in
// either case. Both start from copies of a base that has been checked clean.
TEST_F(ExtCheckSuper, ResizeInodeAndStaleBackups) {
    const std::string base = Format("base.img", 32, 1024);
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(Check(base, true), api::OK) << Printed();
    ASSERT_EQ(result.status, VORN::FS_CHECK_CLEAN) << Printed();
    const bool resize = ReadLe(base, 1024 + EXT_SB_FEATURE_COMPAT, 4) & EXT_COMPAT_RESIZE_INODE;
    if (resize) {
        const std::string img = dir / "resize.img";
        ASSERT_TRUE(CopyFile(base, img));
        // Inode 7 is the one reserved for resizing. Its first direct slot should be empty, so a
        // block number there makes the inode invalid.
        PatchInode(img, 7, [](uint8_t* in) { ExtPut<uint32_t>(in, EXT_I_BLOCK, 1234); });
        ASSERT_EQ(Check(img, true), api::OK) << Printed();
        EXPECT_TRUE(Has("Resize inode not valid.  ")) << Printed();
        // Starts at 1 so that the test fails if the callback does not run. PatchInode serves as a
        // reader here, since the callback changes nothing.
        uint32_t slot0 = 1;
        PatchInode(img, 7, [&](uint8_t* in) { slot0 = ExtGet<uint32_t>(in, EXT_I_BLOCK); });
        EXPECT_EQ(slot0, 0u);
        // Without the feature, the reserved descriptor blocks and the inode go.
        ASSERT_TRUE(CopyFile(base, img));
        // Only the feature bit goes. The reserved block count and the inode's contents stay
        // behind, and each of them must bring its own finding.
        PatchLe(img, 1024 + EXT_SB_FEATURE_COMPAT, ReadLe(img, 1024 + EXT_SB_FEATURE_COMPAT, 4) & ~EXT_COMPAT_RESIZE_INODE, 4);
        ASSERT_EQ(Check(img, true), api::OK) << Printed();
        EXPECT_TRUE(Has("Filesystem does not have resize_inode enabled, but s_reserved_gdt_blocks\nis ")) << Printed();
        EXPECT_TRUE(Has("Resize_inode not enabled, but the resize inode is non-zero.  "));
        EXPECT_EQ(ReadLe(img, 1024 + EXT_SB_RESERVED_GDT, 2), 0u);
    }
    // A backup superblock that disagrees with the primary is written again.
    const std::string img = dir / "backup.img";
    ASSERT_TRUE(CopyFile(base, img));
    // Group 1 starts at block 8193, because with 1 KiB blocks the first data block is 1 and a
    // group holds 8192. A backup sits at the very start of its block, so no 1024 is added as for
    // the primary.
    const uint64_t backup = 8193ull * 1024;
    // Checks for the ext magic number first, so that the patch is known to hit a backup superblock
    // and not some other block.
    ASSERT_EQ(ReadLe(img, backup + 0x38, 2), 0xEF53u);
    // Flipping the bit, instead of setting it, makes the backup differ from the primary whichever
    // way the bit stood.
    PatchLe(img, backup + EXT_SB_FEATURE_COMPAT, ReadLe(img, backup + EXT_SB_FEATURE_COMPAT, 4) ^ EXT_COMPAT_DIR_PREALLOC, 4);
    ASSERT_EQ(Check(img, true), api::OK) << Printed();
    EXPECT_EQ(ReadLe(img, backup + EXT_SB_FEATURE_COMPAT, 4), ReadLe(img, 1024 + EXT_SB_FEATURE_COMPAT, 4));
    EXPECT_EQ(result.status, VORN::FS_CHECK_REPAIRED);
}

} // namespace
