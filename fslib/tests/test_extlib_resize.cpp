// The offline ext resizer on populated images: shrunk to its own minimum and
// to sizes between, and grown, each result mounted by the kernel and read by
// sleuthkit and fsextinfo with every file as before; and the edge cases of
// the geometry (dropped last group, too small, too few inodes), a break that
// leaves the error mark, zeroed tables of added groups and bad blocks past
// the new end.
#include <cstring>
#include <algorithm>
#include "ext_resize_test_util.h"
#include "sanitized.h"
#include "fslib/e2fs_block_list.h"
#include "fslib/e2fs_initialize.h"
#include "fslib/e2fs_reserved_inodes.h"

namespace {

using namespace extresize;
using VORN::ExtFS2::EXT_BG_BLOCK_UNINIT;
using VORN::ExtFS2::EXT_BG_INODE_UNINIT;

constexpr const char* kExt2Sample = "/usr/share/forensics-samples/fs.ext2.xz";

// Names whose inode changed between two fls listings.
size_t Renumbered(const std::map<std::string, uint64_t>& before, const std::map<std::string, uint64_t>& after) {
    size_t n = 0;
    for (const auto& [path, ino] : before)
        if (after.count(path) && after.at(path) != ino) ++n;
    return n;
}

// The mounted ext volume of the mount loop reads the tree as the kernel does.
std::string MountLoopAgrees(const std::string& image, const Tree& kernel) {
    ImageDevice dev(image, false);
    exttest::Mounted m(&dev);
    if (m.status != api::OK) return "the ext volume does not mount it";
    return LibraryAgrees(m.fs, kernel);
}

// Shrunk to our minimum and half-way there, and grown by a third: each
// result mounts cleanly in the kernel with every name, mode, link set and
// byte kept and a layout that fits its size; the smallest also reads the
// same in sleuthkit and the mount loop's ext volume, and the kernel fills it.
void ResizesKeepEveryFile(const testsupport::TempDir& dir, const std::string& name, const std::string& image,
                          bool expectRenumbered) {
    SCOPED_TRACE(name);
    const Tree before = KernelTree(image);
    ASSERT_EQ(before.error, "");
    ASSERT_FALSE(before.entries.empty());
    const auto flsBefore = extlegacy::FlsNames(image);
    const uint32_t count = BlocksOf(image), min = MinSizeOf(image);
    ASSERT_GT(min, 0u);
    ASSERT_LT(min, count);
    // The sanitizer pass samples: the smallest shrink and the grow, not the one between.
    const std::vector<uint32_t> targets = {min, count + count / 3, min + (count - min) / 2};
    for (size_t t = 0; t < testsupport::Entries(targets.size(), 2); ++t) {
        const uint32_t target = targets[t];
        SCOPED_TRACE("target " + std::to_string(target) + " of " + std::to_string(count));
        const std::string work = dir / "work.img";
        ASSERT_TRUE(exttest::CopyFile(image, work));
        uint32_t reached = 0;
        ASSERT_EQ(ResizeImage(work, target, &reached), 0);
        if (target > count) {
            EXPECT_EQ(reached, target);
        } else {
            EXPECT_LE(reached, target);
        }
        EXPECT_EQ(BlocksOf(work), reached);
        EXPECT_EQ(StateOf(work) & 2, 0) << "the error mark stayed";
        const Tree after = KernelTree(work);
        EXPECT_EQ(after.error, "");
        EXPECT_EQ(after.entries, before.entries);
        EXPECT_EQ(after.links, before.links);
        EXPECT_EQ(LayoutFits(work, reached), "");
        if (target != min) continue;
        // The smallest result gets every outside reader.
        EXPECT_EQ(SleuthkitAgrees(work, after), "");
        EXPECT_EQ(MountLoopAgrees(work, after), "");
        if (expectRenumbered) {
            EXPECT_GT(Renumbered(flsBefore, extlegacy::FlsNames(work)), 0u) << "no inode of a removed group was met";
        }
        EXPECT_EQ(KernelFillsAndReads(work), "");
    }
}

TEST(ExtResize, ShrinkAndGrowKeepEveryFile) {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!testsupport::HaveTool("genext2fs") || !testsupport::HaveTool("fls")) GTEST_SKIP() << "genext2fs or sleuthkit is missing";
    testsupport::TempDir dir;
    struct Case {
        std::string name, image;
    };
    std::vector<Case> cases;
    {
        bool skip = false;
        const std::string img = dir / "ext2-1k.img";
        const std::string why = testsupport::MakeKernelFilledExt(img, 40960, 1024, 2048, false, FillCommands(14, 9, 40), &skip);
        ASSERT_TRUE(why.empty()) << why;
        cases.push_back({"genext2fs ext2, 1 KiB, filled by the kernel", img});
    }
    {
        const std::string img = FormatImage(dir, "ext4-flex.img", 48 * kMiB, 1024, true);
        ASSERT_FALSE(img.empty());
        ASSERT_EQ(KernelFill(img, FillCommands(10, 8, 60)), "");
        cases.push_back({"our ext4, flex_bg, uninit_bg, resize_inode, 1 KiB", img});
    }
    {
        const std::string img = FormatImage(dir, "ext3-4k.img", 160 * kMiB, 4096, false);
        ASSERT_FALSE(img.empty());
        ASSERT_EQ(KernelFill(img, FillCommands(8, 6, 400)), "");
        cases.push_back({"our ext3, resize_inode, 4 KiB", img});
    }
    {
        const std::string img = dir / "dftt.img";
        BC_SKIP_WITHOUT_FIXTURE(exttest::Ext3Fixture());
        ASSERT_TRUE(exttest::CopyFile(exttest::Ext3Fixture(), img));
        cases.push_back({"dftt ext3 fixture", img});
    }
    for (const Case& c : cases) ResizesKeepEveryFile(dir, c.name, c.image, c.image.find("ext2-1k") != std::string::npos);
}

TEST(ExtResize, TheForensicsExt2SampleShrinksAndGrows) {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!testsupport::HaveTool("fls")) GTEST_SKIP() << "sleuthkit is missing";
    testsupport::TempDir dir;
    const std::string img = dir / "ext2-sample.img";
    if (testsupport::HostSize(kExt2Sample) == ~0ull || !testsupport::HaveTool("xz"))
        GTEST_SKIP() << "the forensics ext2 sample is not installed";
    ASSERT_EQ(RunCommand("xz -dc " + std::string(kExt2Sample) + " | tail -c +" + std::to_string(2048 * 512 + 1) + " > " +
                         Quote(img)),
              0);
    ResizesKeepEveryFile(dir, "forensics ext2 sample", img, false);
}

// A genext2fs image of five 1 KiB groups with many small files.
std::string FiveGroups(const testsupport::TempDir& dir, const std::string& name, const std::string& extra = "") {
    return extlib::MakeImage(dir, name, 40960, 1024, 2048, extra);
}

TEST(ExtResize, LastGroupRuleAndRefusedSizes) {
    testsupport::TempDir dir;
    const std::string img = FiveGroups(dir, "five.img");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    uint32_t need = 0;
    {
        ImageDevice dev(img, false);
        extlib::Handle h(&dev, 0);
        ASSERT_EQ(h.rc, 0);
        ASSERT_TRUE(e2fs_group_has_super(h.v, 3));
        need = h.v->inode_blocks_per_group + 2 + uint32_t(h.v->desc_blocks) + 1 +
               sb_get<uint16_t>(h.v, VORN::ExtFS2::EXT_SB_RESERVED_GDT);
    }
    const uint32_t boundary = 1 + 3 * 8192;
    struct Case {
        uint32_t target;
        e2fs_code rc;
        uint32_t reached;
        uint64_t groups;
    } cases[] = {
        {boundary + need + 49, 0, boundary, 3},               // under 50 data blocks: the group is dropped
        {boundary + need + 50, 0, boundary + need + 50, 4},   // 50: it stays
        {10, E2FS_TOO_SMALL, 0, 0},                           // one group smaller than its metadata
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string work = dir / "work.img";
        ASSERT_TRUE(exttest::CopyFile(img, work));
        uint32_t reached = 0;
        EXPECT_EQ(ResizeImage(work, c.target, &reached), c.rc);
        if (c.rc) {
            EXPECT_EQ(BlocksOf(work), 40960u) << "a refused resize changed the size";
            continue;
        }
        EXPECT_EQ(reached, c.reached);
        EXPECT_EQ(exttest::ReadFsStat(work).groupCount, c.groups);
    }
    // More inodes in use than one group holds.
    const std::string many = FiveGroups(dir, "many.img", "for i in $(seq 1 600); do echo $i > n$i; done");
    ASSERT_FALSE(many.empty());
    uint32_t reached = 0;
    EXPECT_EQ(ResizeImage(many, 8193, &reached), 28);
}

// Answers the break at the given phase.
struct BreakAt {
    int phase;
    int seen = 0;
};
e2fs_code BreakHook(ResizeContext* ctx, int phase, uint64_t current, uint64_t) {
    BreakAt* b = static_cast<BreakAt*>(ctx->progress_data);
    b->seen |= 1 << phase;
    return phase == b->phase && current > 0 ? e2fs_code(uint32_t(api::ERR_USERBREAK)) : 0;
}

TEST(ExtResize, BreakLeavesTheErrorMark) {
    testsupport::TempDir dir;
    const std::string img = FiveGroups(dir, "five.img", "mkdir late && for i in $(seq 1 40); do echo $i > late/n$i; done");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    ASSERT_EQ(StateOf(img) & 2, 0);
    BreakAt b{kResizePhaseScanInodes};
    uint32_t reached = 0;
    EXPECT_EQ(ResizeImage(img, 9000, &reached, BreakHook, &b), e2fs_code(uint32_t(api::ERR_USERBREAK)));
    EXPECT_TRUE(b.seen & (1 << kResizePhaseScanInodes));
    EXPECT_EQ(StateOf(img) & 2, 2) << "an interrupted resize must leave the volume marked";
    EXPECT_EQ(BlocksOf(img), 40960u);
}

TEST(ExtResize, GrowthZeroesAndFlagsTheNewTables) {
    testsupport::TempDir dir;
    const std::string img = FormatImage(dir, "grow.img", 24 * kMiB, 1024, true);
    ASSERT_FALSE(img.empty());
    const uint32_t oldBlocks = BlocksOf(img);
    // Old bytes where the new tables will lie must not show through.
    ASSERT_EQ(RunCommand("head -c " + std::to_string(16 * kMiB) + " /dev/zero | tr '\\0' '\\377' >> " + Quote(img)), 0);
    const uint32_t target = oldBlocks + 16 * 1024;
    BreakAt seen{0};
    uint32_t reached = 0;
    ASSERT_EQ(ResizeImage(img, target, &reached, BreakHook, &seen), 0);
    EXPECT_EQ(reached, target);
    EXPECT_TRUE(seen.seen & (1 << kResizePhaseExtendTable));
    ImageDevice dev(img, false);
    extlib::Handle h(&dev, 0);
    ASSERT_EQ(h.rc, 0);
    EXPECT_EQ(e2fs_check_group_descriptors(h.v), 0);
    const uint32_t oldGroups = (oldBlocks - 1 + 8191) / 8192;
    ASSERT_GT(h.v->group_count, oldGroups);
    std::vector<uint8_t> table(uint64_t(h.v->inode_blocks_per_group) * 1024);
    for (uint32_t g = oldGroups; g < h.v->group_count; ++g) {
        SCOPED_TRACE(g);
        const e2fs_group_desc* gd = group_desc(h.v, g);
        const bool last = g + 1 == h.v->group_count;
        EXPECT_EQ(gd->bg_flags & (EXT_BG_INODE_UNINIT | 0x4), EXT_BG_INODE_UNINIT | 0x4);
        EXPECT_EQ(bool(gd->bg_flags & EXT_BG_BLOCK_UNINIT), !last);
        ASSERT_EQ(io_read(h.v->channel, gd->bg_inode_table, h.v->inode_blocks_per_group, table.data()), 0);
        EXPECT_TRUE(std::all_of(table.begin(), table.end(), [](uint8_t x) { return x == 0; }));
    }
}

TEST(ExtResize, BadBlockPastTheNewEndIsDropped) {
    testsupport::TempDir dir;
    const std::string img = FiveGroups(dir, "bad.img");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    const uint32_t bad = 30000, kept = 7000;
    {
        ImageDevice dev(img, true);
        extlib::Handle h(&dev, 1);
        ASSERT_EQ(h.rc, 0);
        ASSERT_EQ(e2fs_read_bitmaps(h.v), 0);
        e2fs_block_list* list = nullptr;
        ASSERT_EQ(e2fs_block_list_create(4, &list), 0);
        for (uint32_t b : {kept, bad}) {
            ASSERT_EQ(e2fs_test_bit(h.v->block_map, b), 0);
            ASSERT_EQ(e2fs_block_list_add(list, b), 0);
            ext2fs_block_alloc_stats(h.v, b, +1);
        }
        ASSERT_EQ(e2fs_update_bb_inode(h.v, list), 0);
        e2fs_block_list_free(list);
        ASSERT_EQ(h.Close(), 0);
    }
    uint32_t reached = 0;
    ASSERT_EQ(ResizeImage(img, 20000, &reached), 0);
    ImageDevice dev(img, false);
    extlib::Handle h(&dev, 0);
    ASSERT_EQ(h.rc, 0);
    e2fs_block_list* list = nullptr;
    ASSERT_EQ(e2fs_read_bb_list(h.v, &list), 0);
    EXPECT_EQ(e2fs_block_list_count(list), 1u);
    EXPECT_TRUE(e2fs_block_list_test(list, kept));
    e2fs_block_list_free(list);
}

} // namespace
