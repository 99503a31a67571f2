// The ext checker's last steps: link counts against the entries naming each
// inode, the found block and inode maps against the volume's bitmaps, the
// per-group and volume counts and the bitmap padding. Each damaged copy is
// found check-only (nothing written), repaired, checked clean again, and
// cross-checked with the kernel's loop mount and with fsstat against blkls.
#include <functional>
#include "extkernel.h"
#include "extlib_check_util.h"
#include "extlib_repair_util.h"
#include "extlib_test_util.h"
#include "fslib/e2fs_dir.h"
#include "fslib/extmaint.h"
#include "maint_test_util.h"

namespace {

using namespace extlib;
using VORN::ExtFS2::ExtPut;

// Where group 0's tables lie, and the volume's shape.
struct Layout {
    uint32_t blockSize = 0, blockBitmap = 0, inodeBitmap = 0, blocks = 0, inodes = 0, firstData = 0, blocksPerGroup = 0;
    uint16_t freeBlocks = 0, freeInodes = 0, dirs = 0;
};

Layout LayoutOf(const std::string& image) {
    ImageDevice dev(image, false);
    Handle h(&dev, 0);
    Layout l;
    if (h.rc) return l;
    const e2fs_group_desc* gd = group_desc(h.v, 0);
    l = {h.v->block_size,       gd->bg_block_bitmap,      gd->bg_inode_bitmap,
         sb_blocks_count(h.v),  sb_inodes_count(h.v),     sb_first_data_block(h.v), sb_blocks_per_group(h.v),
         gd->bg_free_blocks_count, gd->bg_free_inodes_count, gd->bg_used_dirs_count};
    return l;
}

// Flips bit n of a bitmap block on disk to `set`.
void SetDiskBit(const std::string& image, uint32_t bitmapBlock, uint32_t blockSize, uint32_t n, bool set) {
    const uint64_t at = uint64_t(bitmapBlock) * blockSize + n / 8;
    const uint64_t byte = exttest::ReadLe(image, at, 1);
    const uint64_t mask = 1u << (n % 8);
    exttest::PatchLe(image, at, set ? (byte | mask) : (byte & ~mask), 1);
}

// Group 0's descriptor starts the block after the superblock's.
uint64_t DescriptorAt(const Layout& l) { return uint64_t(l.firstData + 1) * l.blockSize; }

std::string N(uint64_t n) { return std::to_string(n); }

// Drops a name from a directory without touching the inode it names.
void DropEntry(const std::string& image, uint32_t dir, const std::string& name) {
    ImageDevice dev(image, true);
    Handle h(&dev, E2FS_VOL_WRITABLE);
    ASSERT_EQ(h.rc, 0);
    e2fs_icache_entry* e = h.v->icache->handler(dir);
    ASSERT_NE(e, nullptr);
    e2fs_inode_ref ref{h.v, e, dir};
    EXPECT_EQ(e2fs_unlink(h.v, &ref, name.data(), uint32_t(name.size()), 0), 0) << name;
    (void)h.v->icache->release(dir);
    ASSERT_EQ(h.Close(), 0);
}

class ExtCheckCounts : public ExtRepairCheck {
protected:
    // The shared find-repair-recheck, with `checkOnly`: findings the
    // check-only run prints and the repair does not reach (an earlier yes
    // settles them), and `repairOnly`: findings only the repair reaches.
    void FindRepairAndRecheck(const std::string& image, const std::vector<std::string>& findings,
                              const std::vector<std::string>& checkOnly, const std::vector<std::string>& repairOnly) {
        (void)Check(image, false);
        EXPECT_EQ(result.status, VORN::FS_CHECK_ERRORS) << Printed();
        for (const std::string& f : checkOnly) EXPECT_TRUE(Has(f)) << f << "\n" << Printed();
        ExtRepairCheck::FindRepairAndRecheck(image, findings, repairOnly);
        for (const std::string& f : checkOnly) EXPECT_FALSE(Contains(repairText, f)) << f << "\n" << repairText;
    }
    // fsstat's free blocks are the blocks blkls does not list.
    static void FreeCountsMatchBlkls(const std::string& image) {
        const exttest::FsStat st = exttest::ReadFsStat(image);
        ASSERT_TRUE(st.ok);
        const std::set<uint64_t> used = exttest::AllocatedBlocks(image);
        ASSERT_FALSE(used.empty());
        EXPECT_EQ(st.freeBlocks, st.lastBlock + 1 - used.size());
        uint64_t groupFree = 0;
        for (const auto& g : st.groups) groupFree += g.freeBlocks;
        EXPECT_EQ(groupFree, st.freeBlocks);
    }
};

using Findings = std::vector<std::string>;
struct CountCase {
    const char* name;
    // Damages the copy; fills the findings both runs print, those only the
    // check-only run prints and those only the repair reaches.
    std::function<void(const std::string&, const Layout&, Findings*, Findings*, Findings*)> damage;
};

TEST_F(ExtCheckCounts, DamagedMapsAndCountsAreFoundRepairedAndMountClean) {
    const std::string clean = MakeImage(dir, "clean.img", 4096, 1024, 64, "mkdir d1 d2");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    const Layout l = LayoutOf(clean);
    ASSERT_EQ(l.blockSize, 1024u);
    const uint32_t big = InodeOf(clean, "sub/big.bin"), a = InodeOf(clean, "a.txt");
    const IstatBlocks bigBlocks = Istat(clean, big);
    ASSERT_GE(bigBlocks.data.size(), 12u);
    for (int k = 1; k < 5; ++k) ASSERT_EQ(bigBlocks.data[k], bigBlocks.data[0] + k) << "big.bin starts contiguous";
    const uint32_t run = uint32_t(bigBlocks.data[0]), lastBlock = l.blocks - 1;
    ASSERT_FALSE(exttest::AllocatedBlocks(clean).count(lastBlock)) << "the last block is free";

    const CountCase cases[] = {
        {"block bits flipped both ways: one range line and one single line under one heading",
         [&](const std::string& img, const Layout& g, Findings* both, Findings* checkOnly, Findings*) {
             for (uint32_t b = run; b < run + 5; ++b) SetDiskBit(img, g.blockBitmap, g.blockSize, b - g.firstData, false);
             SetDiskBit(img, g.blockBitmap, g.blockSize, lastBlock - g.firstData, true);
             *both = {"Step 5: Checking group summary information\n",
                      "Block bitmap differences:  +(" + N(run) + "--" + N(run + 4) + ") -" + N(lastBlock) + "\n"};
             // Without the replacement the counts follow the damaged bitmap;
             // after it the stored counts are right again.
             *checkOnly = {"Free blocks count wrong for group #0 (" + N(g.freeBlocks) + ", counted=" +
                               N(g.freeBlocks + 4) + ").\n",
                           "Free blocks count wrong ("};
         }},
        {"group and volume counts",
         // A repair's superblock check takes the volume's counts from the
         // groups before the steps; step 5 then fixes both levels.
         [&](const std::string& img, const Layout& g, Findings* both, Findings*, Findings* repairOnly) {
             const uint64_t at = DescriptorAt(g);
             exttest::PatchLe(img, at + Ext::EXT_GD_FREE_BLOCKS, g.freeBlocks + 3, 2);
             exttest::PatchLe(img, at + Ext::EXT_GD_FREE_INODES, g.freeInodes - 2, 2);
             exttest::PatchLe(img, at + Ext::EXT_GD_USED_DIRS, g.dirs + 1, 2);
             *both = {"Free blocks count wrong for group #0 (" + N(g.freeBlocks + 3) + ", counted=" + N(g.freeBlocks) + ").\n",
                      "Free inodes count wrong for group #0 (" + N(g.freeInodes - 2) + ", counted=" + N(g.freeInodes) + ").\n",
                      "Directories count wrong for group #0 (" + N(g.dirs + 1) + ", counted=" + N(g.dirs) + ").\n"};
             *repairOnly = {"Free blocks count wrong (" + N(g.freeBlocks + 3) + ", counted=" + N(g.freeBlocks) + ").\n",
                      "Free inodes count wrong (" + N(g.freeInodes - 2) + ", counted=" + N(g.freeInodes) + ").\n"};
         }},
        {"inode bits flipped both ways",
         [&](const std::string& img, const Layout& g, Findings* both, Findings*, Findings*) {
             SetDiskBit(img, g.inodeBitmap, g.blockSize, a - 1, false);
             SetDiskBit(img, g.inodeBitmap, g.blockSize, g.inodes - 1, true);
             *both = {"Inode bitmap differences:  +" + N(a) + " -" + N(g.inodes) + "\n"};
         }},
        {"block bitmap padding",
         [&](const std::string& img, const Layout& g, Findings* both, Findings*, Findings*) {
             ASSERT_NE((g.blocks - g.firstData) % g.blocksPerGroup, 0u) << "the last group is not full";
             SetDiskBit(img, g.blockBitmap, g.blockSize, g.blocks - g.firstData, false);
             *both = {"Padding at end of block bitmap is not set. "};
         }},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = dir / "damaged.img";
        ASSERT_TRUE(exttest::CopyFile(clean, img));
        Findings both, checkOnly, repairOnly;
        c.damage(img, l, &both, &checkOnly, &repairOnly);
        FindRepairAndRecheck(img, both, checkOnly, repairOnly);
        FreeCountsMatchBlkls(img);
        if (testsupport::KernelMountMissing().empty()) (void)KernelView(img, dir / "mnt");
    }
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
}

// A group with checksummed descriptors marked as holding no blocks while a
// file's blocks lie in it: the repair asks once, clears the flag and
// replaces the bitmap from the found map; the kernel mounts the result.
TEST_F(ExtCheckCounts, BlockUninitGroupWithDataAsksOnce) {
    const std::string img = dir / "uninit.img";
    ASSERT_TRUE(testsupport::MakeImage(img, 32 * extcheck::kMiB));
    {
        VORN::ExtFormatOptions o{};
        o.journal = 1;
        o.ext4 = 1;
        mainttest::FileDevice dev(img);
        ASSERT_EQ(VORN::FormatExtfs(64, &mm, &dev, &sm, &time, nullptr, nullptr, 512, 1024, api::ENC_UTF8, "x", 1,
                                    nullptr, &o),
                  api::OK);
    }
    const IstatBlocks journal = Istat(img, 8);
    ASSERT_FALSE(journal.data.empty());
    uint32_t group = 0;
    {
        ImageDevice dev(img, true);
        Handle h(&dev, E2FS_VOL_WRITABLE);
        ASSERT_EQ(h.rc, 0);
        ASSERT_TRUE(has_gdt_csum(h.v));
        group = uint32_t((journal.data.front() - sb_first_data_block(h.v)) / sb_blocks_per_group(h.v));
        ASSERT_LT(group + 1, h.v->group_count) << "not the last group";
        group_desc(h.v, group)->bg_flags |= Ext::EXT_BG_BLOCK_UNINIT;
        e2fs_update_group_checksum(h.v, group);
        e2fs_set_super_dirty(h.v);
        ASSERT_EQ(h.Close(), 0);
    }
    const std::string question = "Group " + N(group) + " block(s) in use but group is marked BLOCK_UNINIT\n";
    FindRepairAndRecheck(img, {question, "Block bitmap differences: "}, {}, {});
    size_t asked = 0;
    for (size_t at = repairText.find(question); at != std::string::npos; at = repairText.find(question, at + 1)) ++asked;
    EXPECT_EQ(asked, 1u) << repairText;
    {
        ImageDevice dev(img, false);
        Handle h(&dev, 0);
        ASSERT_EQ(h.rc, 0);
        EXPECT_FALSE(group_desc(h.v, group)->bg_flags & Ext::EXT_BG_BLOCK_UNINIT);
    }
    FreeCountsMatchBlkls(img);
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    (void)KernelView(img, dir / "mnt");
}

// Without checksummed descriptors the blocks-uninitialised flag means
// nothing: the group's bitmap is compared and counted as it is.
TEST_F(ExtCheckCounts, UninitFlagsWithoutChecksumsAreIgnored) {
    const std::string img = MakeImage(dir, "flags.img", 4096, 1024, 64);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    const Layout l = LayoutOf(img);
    exttest::PatchLe(img, DescriptorAt(l) + Ext::EXT_GD_FLAGS, Ext::EXT_BG_BLOCK_UNINIT, 2);
    std::string before, after;
    RunCommand("md5sum < " + Quote(img), &before);
    ASSERT_EQ(Check(img, false), api::OK) << Printed();
    RunCommand("md5sum < " + Quote(img), &after);
    EXPECT_EQ(before, after);
    EXPECT_TRUE(Has("Step 5: Checking group summary information\nCheck finished\n")) << Printed();
    EXPECT_FALSE(Has("UNINIT")) << Printed();
}

// Step 4: a wrong stored link count is set to the entries that name the
// inode; a file no entry names goes to /lost+found as #inode with its bytes,
// and an empty one is cleared instead.
TEST_F(ExtCheckCounts, LinkCountsAndUnattachedInodes) {
    const std::string clean =
        MakeImage(dir, "clean.img", 4096, 1024, 64, "mkdir keep && touch keep/empty && echo loose-bytes > keep/loose");
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    const uint32_t a = InodeOf(clean, "a.txt"), keep = InodeOf(clean, "keep");
    const uint32_t empty = InodeOf(clean, "keep/empty"), loose = InodeOf(clean, "keep/loose");
    ASSERT_NE(InodeOf(clean, "lost+found"), 0u);

    const std::string links = dir / "links.img";
    ASSERT_TRUE(exttest::CopyFile(clean, links));
    PatchInode(links, a, [](uint8_t* i) { ExtPut<uint16_t>(i, Ext::EXT_I_LINKS_COUNT, 5); });
    FindRepairAndRecheck(links, {"Step 4: Checking reference counts\n", "Inode " + N(a) + " ref count is 5, should be 1.  "},
                         {}, {});
    EXPECT_EQ(exttest::ListInodes(links, true), exttest::ListInodes(clean, true)) << "the walks agree";

    const std::string lost = dir / "lost.img";
    ASSERT_TRUE(exttest::CopyFile(clean, lost));
    DropEntry(lost, keep, "empty");
    DropEntry(lost, keep, "loose");
    // Linking into /lost+found counts one more link than the inode had.
    FindRepairAndRecheck(lost, {"Unattached zero length inode " + N(empty) + ".  ", "Unattached inode " + N(loose) + "\n"},
                         {}, {"Inode " + N(loose) + " ref count is 2, should be 1.  "});
    const std::string listing = Fls(lost);
    EXPECT_NE(listing.find("lost+found/#" + N(loose) + "\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("#" + N(empty)), std::string::npos) << "the empty file is cleared\n" << listing;
    EXPECT_EQ(Icat(lost, loose), "loose-bytes\n");
    FreeCountsMatchBlkls(lost);
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    (void)KernelView(links, dir / "mnt");
    (void)KernelView(lost, dir / "mnt");
    testsupport::KernelMount mount(lost, dir / "mnt", "ro");
    ASSERT_TRUE(mount.Ok());
    std::string bytes;
    EXPECT_EQ(RunCommand("cat " + Quote(dir / "mnt" + "/lost+found/#" + N(loose)), &bytes), 0);
    EXPECT_EQ(bytes, "loose-bytes\n");
}

// A kernel-made hashed directory whose link count fell to 1: a repair sets
// the count of entries naming it without a question; check-only asks.
TEST_F(ExtCheckCounts, HashedDirectoryWithOneLinkIsSetSilently) {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!testsupport::HaveTool("genext2fs")) GTEST_SKIP() << "genext2fs is missing";
    const std::string img = dir / "htree.img";
    ASSERT_EQ(RunCommand("genext2fs -B 1024 -b 8192 -N 1000 " + Quote(img)), 0);
    exttest::PatchLe(img, 1024 + 0x5C, exttest::ReadLe(img, 1024 + 0x5C, 4) | 0x20, 4); // dir_index
    {
        testsupport::KernelMount mount(img, dir / "fill", "rw");
        ASSERT_TRUE(mount.Ok());
        ASSERT_EQ(RunCommand("cd " + Quote(dir / "fill") +
                             " && mkdir big big/s1 big/s2 && cd big && seq -f 'entry-%05g' 1 600 | xargs touch"),
                  0);
        mount.Unmount();
    }
    const uint32_t big = InodeOf(img, "big");
    ASSERT_TRUE(InodeField(img, big, Ext::EXT_I_FLAGS) & 0x1000) << "the kernel made an index";
    ASSERT_EQ(InodeField(img, big, Ext::EXT_I_LINKS_COUNT) & 0xFFFF, 4u);
    PatchInode(img, big, [](uint8_t* i) { ExtPut<uint16_t>(i, Ext::EXT_I_LINKS_COUNT, 1); });
    const std::string question = "Inode " + N(big) + " ref count is 1, should be 4.  ";
    (void)Check(img, false);
    EXPECT_TRUE(Has(question)) << "check-only asks\n" << Printed();
    ExtRepairCheck::FindRepairAndRecheck(img, {"Step 4: Checking reference counts\n"});
    EXPECT_FALSE(Contains(repairText, question)) << "no question in a repair\n" << repairText;
    EXPECT_EQ(InodeField(img, big, Ext::EXT_I_LINKS_COUNT) & 0xFFFF, 4u);
    (void)KernelView(img, dir / "mnt");
}

} // namespace
