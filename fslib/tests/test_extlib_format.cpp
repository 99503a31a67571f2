// The ext formatter: the geometry of new volumes, the block sizes a volume
// allows, refused parameters, and formats that fsstat, fls, istat, the
// kernel and our ext volume read back.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "extkernel.h"
#include "extlib_test_util.h"
#include "fslib/e2fs_initialize.h"
#include "fslib/extmaint.h"
#include "fslib/maintenance.h"
#include "hfs_fresh_volume.h"
#include "maint_test_util.h"
#include "sanitized.h"

namespace {

using namespace extlib;
using namespace VORN::ExtFS2;

constexpr uint64_t kMiB = 1ull << 20;

// A template of blocks of 1024 << log bytes; extra fields patched by the caller.
std::vector<uint8_t> Template(uint32_t blocks, uint32_t log, uint32_t compat = 0) {
    std::vector<uint8_t> t(1024, 0);
    ExtPut<uint32_t>(t.data(), EXT_SB_BLOCKS_COUNT_LO, blocks);
    ExtPut<uint32_t>(t.data(), EXT_SB_LOG_BLOCK_SIZE, log);
    ExtPut<uint32_t>(t.data(), EXT_SB_LOG_CLUSTER_SIZE, log);
    ExtPut<uint32_t>(t.data(), EXT_SB_FEATURE_COMPAT, compat);
    return t;
}

TEST(ExtFormatGeometry, TemplatesGiveTheLayoutTheirRulesAsk) {
    e2fs_volume* v = nullptr;
    std::vector<uint8_t> t = Template(2048, 0);
    ASSERT_EQ(e2fs_initialize_volume("x", 0, t.data(), &rw_block, &v, nullptr), 0);
    EXPECT_EQ(v->group_count, 1u);
    EXPECT_EQ(sb_blocks_per_group(v), 8192u);
    EXPECT_EQ(sb_first_data_block(v), 1u);
    EXPECT_EQ(sb_inodes_count(v), 512u);
    EXPECT_EQ(v->inode_blocks_per_group, 64u);
    EXPECT_EQ(v->desc_blocks, 1u);
    EXPECT_EQ(sb_get<uint16_t>(v, 54), 20);
    EXPECT_EQ(sb_get<uint32_t>(v, EXT_SB_FLAGS) & 1, 1u);
    e2fs_free_volume(v);

    t = Template(1000000, 2, EXT_COMPAT_RESIZE_INODE);
    ExtPut<uint32_t>(t.data(), EXT_SB_BLOCKS_PER_GROUP, 32768);
    ASSERT_EQ(e2fs_initialize_volume("x", 0, t.data(), &rw_block, &v, nullptr), 0);
    EXPECT_EQ(sb_get<uint16_t>(v, EXT_SB_RESERVED_GDT), 244);
    e2fs_free_volume(v);

    // A last group under its overhead + 50 blocks is cut off.
    t = Template(8192 + 1 + 100, 0);
    ASSERT_EQ(e2fs_initialize_volume("x", 0, t.data(), &rw_block, &v, nullptr), 0);
    EXPECT_EQ(sb_blocks_count(v), 8193u);
    EXPECT_EQ(v->group_count, 1u);
    e2fs_free_volume(v);

    // So many inodes that a group needs two inode-bitmap blocks: the groups shrink in steps of 8.
    t = Template(16385, 0);
    ExtPut<uint32_t>(t.data(), EXT_SB_REV_LEVEL, 1);
    ExtPut<uint32_t>(t.data(), EXT_SB_INODES_COUNT, 16400);
    ASSERT_EQ(e2fs_initialize_volume("x", 0, t.data(), &rw_block, &v, nullptr), 0);
    EXPECT_LT(sb_blocks_per_group(v), 8192u);
    EXPECT_EQ(sb_blocks_per_group(v) % 8, 0u);
    EXPECT_LE(sb_inodes_per_group(v), 8192u);
    e2fs_free_volume(v);

    // Descriptor checksums: every group but the last block-uninit, group 0 less its reserved inodes.
    t = Template(32768, 0);
    ExtPut<uint32_t>(t.data(), EXT_SB_REV_LEVEL, 1);
    ExtPut<uint32_t>(t.data(), EXT_SB_FEATURE_RO_COMPAT, EXT_RO_COMPAT_GDT_CSUM | EXT_RO_COMPAT_SPARSE_SUPER);
    ASSERT_EQ(e2fs_initialize_volume("x", 0, t.data(), &rw_block, &v, nullptr), 0);
    ASSERT_GT(v->group_count, 2u);
    EXPECT_EQ(group_desc(v, 0)->bg_itable_unused, sb_inodes_per_group(v) - 11);
    for (uint32_t g = 0; g < v->group_count; ++g)
        EXPECT_EQ(group_desc(v, g)->bg_flags, g + 1 < v->group_count ? 3 : 1) << g;
    e2fs_free_volume(v);

    const struct {
        const char* what;
        uint32_t blocks, incompat;
        e2fs_code rc;
    } refused[] = {{"64bit", 65536, EXT_INCOMPAT_64BIT, E2FS_UNSUPP_FEATURE}, {"too small", 40, 0, E2FS_TOO_SMALL},
                   {"no blocks", 0, 0, E2FS_INVALID_ARGUMENT}};
    for (const auto& r : refused) {
        t = Template(r.blocks, 0);
        ExtPut<uint32_t>(t.data(), EXT_SB_FEATURE_INCOMPAT, r.incompat);
        v = nullptr;
        EXPECT_EQ(e2fs_initialize_volume("x", 0, t.data(), &rw_block, &v, nullptr), r.rc) << r.what;
        EXPECT_EQ(v, nullptr);
    }
}

TEST(ExtFormatGeometry, FlexGroupsPackTheirTablesAndTheCheckFindsOverlaps) {
    std::vector<uint8_t> t = Template(65536 * 4, 0);
    ExtPut<uint32_t>(t.data(), EXT_SB_FEATURE_INCOMPAT, EXT_INCOMPAT_FLEX_BG | EXT_INCOMPAT_FILETYPE);
    ExtPut<uint32_t>(t.data(), EXT_SB_FEATURE_RO_COMPAT, EXT_RO_COMPAT_SPARSE_SUPER);
    ExtPut<uint8_t>(t.data(), EXT_SB_LOG_GROUPS_PER_FLEX, 4);
    e2fs_volume* v = nullptr;
    ASSERT_EQ(e2fs_initialize_volume("x", 0, t.data(), &rw_block, &v, nullptr), 0);
    ASSERT_GE(v->group_count, 16u);
    ASSERT_EQ(e2fs_place_all_group_tables(v), 0);
    const uint32_t first = group_desc(v, 0)->bg_block_bitmap;
    for (uint32_t g = 0; g < 16; ++g) {
        EXPECT_EQ(group_desc(v, g)->bg_block_bitmap, first + g) << g;
        EXPECT_EQ(group_desc(v, g)->bg_inode_bitmap, first + 16 + g) << g;
        EXPECT_EQ(group_desc(v, g)->bg_inode_table, first + 32 + g * v->inode_blocks_per_group) << g;
    }
    EXPECT_EQ(e2fs_check_group_descriptors(v), 0);
    group_desc(v, 3)->bg_inode_table = group_desc(v, 3)->bg_inode_bitmap;
    EXPECT_EQ(e2fs_check_group_descriptors(v), E2FS_GDESC_BAD_INODE_TABLE);
    e2fs_free_volume(v);
}

TEST(ExtFormatLimits, ClusterSizesBySize) {
    const struct {
        uint64_t bytes;
        uint16_t sector;
        bool ok;
        uint32_t min, def;
    } cases[] = {{512 * kMiB, 512, true, 1024, 1024},       {600 * kMiB, 512, true, 1024, 4096},
                 {3ull << 40, 512, true, 2048, 4096},       {10ull << 40, 512, true, 4096, 4096},
                 {kMiB - 512, 512, false, 0, 0},            {(16ull << 40) + kMiB, 512, false, 0, 0},
                 {512 * kMiB, 2048, true, 2048, 4096}};
    for (const auto& c : cases) {
        VORN::FsFormatLimits l{};
        const uint64_t sectors = c.bytes / c.sector;
        ASSERT_EQ(VORN::GetExtfsClusterSizes(64, &sectors, c.sector, nullptr, &l), c.ok) << c.bytes;
        VORN::FsFormatLimits front{};
        EXPECT_EQ(VORN::GetFormatLimits(64, &sectors, c.sector, nullptr, nullptr, &front), c.ok) << "front end";
        if (!c.ok) continue;
        EXPECT_EQ(front.minClusterSize, l.minClusterSize) << "the front end answers the same";
        EXPECT_EQ(front.maxClusterSize, l.maxClusterSize);
        EXPECT_EQ(front.defaultClusterSize, l.defaultClusterSize);
        EXPECT_EQ(l.minClusterSize, c.min) << c.bytes;
        EXPECT_EQ(l.maxClusterSize, 4096u);
        EXPECT_EQ(l.defaultClusterSize, c.def) << c.bytes;
    }
}

class ExtFormat : public ::testing::Test {
protected:
    api::status_t Format(uint64_t size, uint32_t blockSize, const VORN::ExtFormatOptions* o,
                         const VORN::FsBadArea* bad = nullptr, const char* label = "extlabel") {
        path = dir / "vol.raw";
        ::unlink(path.c_str());
        if (!testsupport::MakeImage(path, size)) return api::ERR_WRITE;
        mainttest::FileDevice dev(path);
        const api::status_t st = VORN::FormatExtfs(64, &mm, &dev, &sm, &time, &sink, &clog.log, 512, blockSize,
                                                   api::ENC_UTF8, label, std::strlen(label), bad, o);
        written = dev.bytesWritten;
        return st;
    }
    bool Printed(const std::string& text) const {
        for (const std::string& l : sink.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    hfstest::FixedTime time;
    mainttest::RecordingSink sink;
    testsupport::CapturedLog clog{"ext", 0xFF};
    testsupport::TempDir dir;
    std::string path;
    uint64_t written = 0;
};

TEST_F(ExtFormat, RefusedParametersWriteNothing) {
    const auto opts = [](auto change) {
        VORN::ExtFormatOptions o{};
        change(o);
        return o;
    };
    const struct {
        const char* what;
        uint32_t blockSize;
        VORN::ExtFormatOptions o;
    } cases[] = {
        {"block 512", 512, {}},
        {"block 8192", 8192, {}},
        {"inode 96", 2048, opts([](auto& o) { o.inodeSize = 96; })},
        {"inode 3000", 2048, opts([](auto& o) { o.inodeSize = 3000; })},
        {"bytes per inode 512", 1024, opts([](auto& o) { o.bytesPerInode = 512; })},
        {"percent 51", 1024, opts([](auto& o) { o.reservedPercent = 51; })},
        {"flex 12", 4096, opts([](auto& o) { o.ext4 = 1; o.flexGroupSize = 12; })},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Format(16 * kMiB, c.blockSize, &c.o), api::ERR_INVALIDARG) << c.what;
        EXPECT_EQ(written, 0u) << c.what;
    }
    VORN::ExtFormatOptions none{};
    EXPECT_EQ(Format(16 * kMiB, 1024, &none, nullptr, "a label far longer than sixteen"), api::ERR_INVALIDARG);
    EXPECT_EQ(written, 0u);
    const VORN::FsBadArea past[] = {{16 * kMiB, 512}, {0, 0}};
    EXPECT_EQ(Format(16 * kMiB, 1024, &none, past), api::ERR_INVALIDARG);
    const VORN::FsBadArea overlap[] = {{8 * kMiB, 4096}, {8 * kMiB + 1024, 512}, {0, 0}};
    EXPECT_EQ(Format(16 * kMiB, 1024, &none, overlap), api::ERR_INVALIDARG);
    EXPECT_EQ(written, 0u);
    // A bad sector in block 1 (the primary superblock) refuses the format.
    const VORN::FsBadArea primary[] = {{1024, 512}, {0, 0}};
    EXPECT_EQ(Format(16 * kMiB, 1024, &none, primary), api::ERR_INCONSISTENT);
}

// A break while the inode tables are written stops the format with the
// user-break status; the progress counts the groups under "Write inodes".
TEST_F(ExtFormat, BreakWhileWritingInodeTables) {
    VORN::ExtFormatOptions o{};
    sink.breakAfter = 2;
    EXPECT_EQ(Format(64 * kMiB, 1024, &o), api::ERR_USERBREAK);
    EXPECT_EQ(sink.totals, (std::vector<std::string>{"Write inodes"}));
    EXPECT_EQ(sink.total, 8u) << "one step per group";
    EXPECT_EQ(sink.position, 2u);
    EXPECT_FALSE(Printed("Format complete"));
    ASSERT_FALSE(clog.stream.lines.empty());
    EXPECT_NE(clog.stream.lines.front().find("FormatExtfs"), std::string::npos);
    for (const std::string& l : clog.stream.lines) EXPECT_EQ(l.find("FormatExtfs OK"), std::string::npos);
}

// Formats that the outside readers and the kernel take as they are.
TEST_F(ExtFormat, FormatsReadBackInSleuthkitTheKernelAndOurVolume) {
    struct Case {
        const char* name;
        uint64_t size;
        uint32_t blockSize;
        VORN::ExtFormatOptions o;
        const char* features; // what fsstat lists among the incompatible features
        bool journal;
    };
    const auto make = [](uint32_t inodeSize, bool journal, bool ext4, uint32_t flex, bool lazy) {
        VORN::ExtFormatOptions o{};
        o.inodeSize = inodeSize;
        o.journal = journal;
        o.ext4 = ext4;
        o.flexGroupSize = flex;
        o.lazyInodeTables = lazy;
        return o;
    };
    const Case cases[] = {
        {"ext2 1k", 8 * kMiB, 1024, make(0, false, false, 0, false), "Filetype", false},
        {"ext3 2k", 64 * kMiB, 2048, make(256, true, false, 0, false), "Filetype", true},
        {"ext4 4k flex 16 lazy", 256 * kMiB, 4096, make(256, true, true, 16, true), "Extents", true},
        {"ext4 1k no flex", 32 * kMiB, 1024, make(128, true, true, 0, false), "Extents", true},
    };
    const VORN::FsBadArea bad[] = {{5 * kMiB + 3000, 100}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Format(c.size, c.blockSize, &c.o, c.blockSize == 1024 ? bad : nullptr), api::OK);
        EXPECT_TRUE(Printed("Format complete"));
        const exttest::FsStat st = exttest::ReadFsStat(path);
        ASSERT_TRUE(st.ok);
        EXPECT_EQ(st.blockSize, c.blockSize);
        EXPECT_EQ(st.label, "EXTLABEL") << "labels are stored upper-cased";
        std::string fsstat;
        ASSERT_EQ(RunCommand("fsstat " + Quote(path), &fsstat), 0);
        EXPECT_NE(fsstat.find(c.features), std::string::npos) << fsstat;
        EXPECT_EQ(fsstat.find("Journal Inode: 8") != std::string::npos, c.journal) << fsstat;
        std::string fls;
        ASSERT_EQ(RunCommand("fls " + Quote(path), &fls), 0);
        EXPECT_NE(fls.find("lost+found"), std::string::npos) << fls;
        const std::map<std::string, uint64_t> none = exttest::ListInodes(path, true);
        EXPECT_TRUE(none.empty());
        std::string lf;
        ASSERT_EQ(RunCommand("ifind -n lost+found " + Quote(path), &lf), 0);
        EXPECT_EQ(Istat(path, std::strtoull(lf.c_str(), nullptr, 10)).size, std::min(16384u, 12 * c.blockSize))
            << "lost+found grows to 16 KiB in at most 12 blocks";
        if (c.blockSize == 1024) {
            const uint64_t b = (5 * kMiB + 3000) / 1024; // the range ends in the next block
            EXPECT_EQ(Istat(path, 1).data, (std::vector<uint64_t>{b, b + 1})) << "the bad blocks are inode 1's";
        }
        {
            exttest::ImageDevice dev(path, true);
            exttest::Mounted m(&dev);
            EXPECT_EQ(m.status, api::OK) << "our ext volume mounts it";
        }
        if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
        const uint64_t from = testsupport::KernelLogLines();
        for (int round = 0; round < 2; ++round) {
            testsupport::KernelMount mount(path, dir / "mnt", "rw");
            ASSERT_TRUE(mount.Ok()) << "the kernel refuses our format";
            const std::string m = Quote(dir / "mnt");
            if (round == 0) {
                ASSERT_EQ(RunCommand("cd " + m + " && mkdir d && for i in $(seq 1 40); do head -c 20000 /dev/urandom > d/f$i; "
                                     "done && mv d/f1 d/g1 && rm d/f2 && sync -f ."),
                          0);
            }
            std::string ls;
            ASSERT_EQ(RunCommand("ls " + m + "/d | wc -l", &ls), 0);
            EXPECT_EQ(std::strtoull(ls.c_str(), nullptr, 10), 39u);
            mount.Unmount();
            EXPECT_TRUE(testsupport::KernelErrors(mount.Name(), from).empty());
        }
    }
}

// The format front end reaches the formatter through type bit 64; a BSD
// label in sector 0 survives and a volume too small for a journal gets none.
TEST_F(ExtFormat, FrontEndBsdLabelAndSmallVolumes) {
    path = dir / "front.raw";
    ASSERT_TRUE(testsupport::MakeImage(path, 1536 * 1024));
    {
        uint8_t label[512] = {};
        ExtPut<uint32_t>(label, 64, 0x82564557);
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, label, 512, 0), 512);
        ::close(fd);
    }
    VORN::ExtFormatOptions o{};
    o.journal = 1;
    mainttest::FileDevice dev(path);
    ASSERT_EQ(VORN::FormatVolume(64, &mm, &sm, &dev, &time, &sink, &clog.log, 1, 0, 0, api::ENC_UTF8, "small", 5, &o,
                                 "front"),
              api::OK);
    EXPECT_EQ(exttest::ReadLe(path, 64, 4), 0x82564557u) << "the BSD label is kept";
    EXPECT_EQ(exttest::ReadLe(path, 1024 + EXT_SB_MAGIC_OFF, 2), 0xEF53u);
    EXPECT_EQ(exttest::ReadLe(path, 1024 + EXT_SB_FEATURE_COMPAT, 4) & EXT_COMPAT_HAS_JOURNAL, 0u)
        << "1536 blocks are too few for a journal";
    EXPECT_EQ(exttest::ReadLe(path, 1024 + 224, 4), 0u);
    const exttest::FsStat st = exttest::ReadFsStat(path);
    ASSERT_TRUE(st.ok);
    EXPECT_EQ(st.blockSize, 1024u);
}

} // namespace

// Sizes from 8 MiB to 64 GiB (sparse): the geometry, features, reserved
// descriptor blocks and journal size the format rules give, as sleuthkit and
// fsextinfo read them; the kernel mounts each, also from its first backup
// superblock. The sanitizer pass runs the two smallest.
TEST_F(ExtFormat, SizeMatrixReadsBackFromPrimaryAndBackupSuperblocks) {
    const auto make = [](bool journal, bool ext4, uint32_t flex, bool lazy) {
        VORN::ExtFormatOptions o{};
        o.journal = journal;
        o.ext4 = ext4;
        o.flexGroupSize = flex;
        o.lazyInodeTables = lazy;
        return o;
    };
    const struct {
        const char* name;
        uint64_t size;
        uint32_t blockSize;
        VORN::ExtFormatOptions o;
        uint32_t groups, compat, incompat, roCompat, reservedGdt, journalBlocks;
    } cases[] = {
        {"8 MiB ext2 1k", 8 * kMiB, 1024, make(false, false, 0, false), 1, 0x38, 0x2, 0x1, 31, 0},
        {"128 MiB ext3 2k", 128 * kMiB, 2048, make(true, false, 0, false), 4, 0x3C, 0x2, 0x1, 63, 4096},
        // With 4 KiB blocks the resize inode's size passes 4 GiB: large files (0x2) on every size.
        {"1 GiB ext4 flex 16", 1024 * kMiB, 4096, make(true, true, 16, false), 8, 0x3C, 0x242, 0x7B, 63, 8192},
        {"16 GiB ext4 lazy flex 16 no journal", 16384 * kMiB, 4096, make(false, true, 16, true), 128, 0x38, 0x242,
         0x7B, 1023, 0},
        {"64 GiB ext4 lazy", 65536 * kMiB, 4096, make(true, true, 0, true), 512, 0x3C, 0x42, 0x7B, 1020, 32768},
    };
    const std::string kernelMissing = testsupport::KernelMountMissing();
    for (size_t i = 0; i < testsupport::Entries(std::size(cases), 2); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Format(c.size, c.blockSize, &c.o), api::OK);
        const uint64_t blocks = c.size / c.blockSize;
        const exttest::FsStat st = exttest::ReadFsStat(path);
        ASSERT_TRUE(st.ok);
        EXPECT_EQ(st.blockSize, c.blockSize);
        EXPECT_EQ(st.lastBlock, blocks - 1);
        EXPECT_EQ(st.groupCount, c.groups);
        uint64_t free = 0;
        for (const auto& g : st.groups) free += g.freeBlocks;
        EXPECT_EQ(free, st.freeBlocks) << "the group free counts add up to the total";
        EXPECT_EQ(exttest::ReadLe(path, 1024 + 206, 2), c.reservedGdt) << "reserved descriptor blocks for growth";
        const auto hex = [&](const char* key) { return std::strtoull(FsextInfo(path, key).c_str(), nullptr, 16); };
        EXPECT_EQ(hex("Compatible features"), c.compat);
        EXPECT_EQ(hex("Incompatible features"), c.incompat);
        EXPECT_EQ(hex("Read-only compatible features"), c.roCompat);
        EXPECT_EQ(std::strtoull(FsextInfo(path, "Number of inodes").c_str(), nullptr, 10) + 1, st.lastInode)
            << "sleuthkit counts one inode of its own";
        EXPECT_EQ(FsextInfo(path, "Label"), "EXTLABEL");
        if (c.journalBlocks) {
            EXPECT_EQ(Istat(path, 8).size, uint64_t(c.journalBlocks) * c.blockSize);
        }
        if (!kernelMissing.empty()) continue;
        // The first backup superblock (a single group has none), in the kernel's 1 KiB units.
        const uint64_t backup = (c.blockSize == 1024 ? 8193 : 8ull * c.blockSize) * (c.blockSize / 1024);
        std::vector<std::string> mounts = {"rw"};
        if (c.groups > 1) mounts.push_back("ro,sb=" + std::to_string(backup));
        const uint64_t from = testsupport::KernelLogLines();
        for (const std::string& options : mounts) {
            SCOPED_TRACE(options);
            testsupport::KernelMount mount(path, dir / "mnt", options);
            ASSERT_TRUE(mount.Ok()) << "the kernel refuses our format";
            const std::string m = Quote(dir / "mnt");
            if (options == "rw") {
                ASSERT_EQ(RunCommand("echo kept > " + m + "/note && sync -f " + m), 0);
            }
            std::string text;
            EXPECT_EQ(RunCommand("cat " + m + "/note", &text), 0);
            EXPECT_EQ(text, "kept\n");
            mount.Unmount();
            EXPECT_TRUE(testsupport::KernelErrors(mount.Name(), from).empty());
        }
    }
    if (!kernelMissing.empty()) GTEST_SKIP() << kernelMissing;
}
