// The ext volume: the mount loop reaches it through type bit 0x40 and goes
// on past it on other volumes; its names; the volume bitmap of control code
// 10 against blkls's allocated blocks on every block; the other control
// codes it answers; a journal that needs recovery; directories that cannot
// be listed yet say so.
#include <gtest/gtest.h>
#include "core/memmgr.h"
#include "ext_test_util.h"
#include "fslib/emptymessage.h"
#include "fslib/volume.h"

namespace {

using namespace exttest;
using namespace VORN::ExtFS2;

struct Sample {
    std::string path;
    uint64_t sectorOffset;
};

// Volume block n is used in the bitmap of code 10 (bit n of the bytes after the header).
bool Used(const std::vector<uint8_t>& out, uint64_t n) { return out[8 + n / 8] >> (n % 8) & 1; }

TEST(ExtVolume, TheMountLoopFindsExtAndGoesOnPastIt) {
    EXPECT_EQ(VORN::GetFsFactory(VORN::FS_TYPE_EXT), &VORN::CreateExtFsFileSystem);
    testsupport::TempDir dir;
    const std::string ext = MakeGenext2fs(dir, "loop.img", 8192, 1024, 512);
    if (ext.empty()) GTEST_SKIP() << "genext2fs is missing";
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    testsupport::CapturedLog cap{"vol", 0xFF};
    VORN::CEmptyMessage message;
    api::IInterface* registry = api::CreateUInterface(&mm);
    ASSERT_NE(registry, nullptr);
    (void)registry->SetInterface(api::IID_STRING_MANAGER, static_cast<api::IStringManager*>(&sm));
    (void)registry->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&time));
    (void)registry->SetInterface(api::IID_LOG, static_cast<api::ILog*>(&cap.log));
    (void)registry->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&message));
    const std::string hfs = std::string(BC_FIXTURES_DIR) + "/hfsplus/hfsfor-volume.raw";
    if (testsupport::HostSize(hfs) == ~0ull) GTEST_SKIP() << "the fixture hfsplus/hfsfor-volume.raw is missing";
    struct Case {
        std::string image;
        uint64_t mask, type;
    };
    const std::vector<Case> cases = {{ext, VORN::FS_TYPE_EXT | VORN::FS_TYPE_HFS, VORN::FS_TYPE_EXT},
                                     {hfs, VORN::FS_TYPE_EXT | VORN::FS_TYPE_HFS, VORN::FS_TYPE_HFS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        ImageDevice dev(c.image, false);
        VORN::CVolume vol;
        vol.Init(&mm, registry);
        api::IDeviceRWBlock* devices[1] = {&dev};
        uint64_t type = 0;
        ASSERT_EQ(vol.Mount(devices, 1, c.mask, &type, 0, nullptr), api::OK);
        EXPECT_EQ(type, c.type);
        vol.Unmount();
        EXPECT_EQ(dev.writes, 0u);
    }
    registry->Destroy();
}

TEST(ExtVolume, NamesByFeatures) {
    testsupport::TempDir dir;
    const std::string ext2 = MakeGenext2fs(dir, "n.img", 8192, 1024, 512);
    if (ext2.empty()) GTEST_SKIP() << "genext2fs is missing";
    const std::string ext3 = dir / "n3.img";
    ASSERT_TRUE(CopyFile(ext2, ext3));
    SetSuperBits(ext3, EXT_SB_FEATURE_COMPAT, EXT_COMPAT_HAS_JOURNAL);
    const std::string ext4 = dir / "n4.img";
    ASSERT_TRUE(CopyFile(ext2, ext4));
    SetSuperBits(ext4, EXT_SB_FEATURE_INCOMPAT, EXT_INCOMPAT_EXTENTS);
    for (auto [image, name] : {std::pair{ext2, "ext2"}, std::pair{ext3, "ext3"}, std::pair{ext4, "ext4"}}) {
        ImageDevice dev(image, false); // read-only: the journal is never looked at
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK) << name;
        EXPECT_STREQ(m.fs->GetFsName(), name);
        uint8_t major = 0, minor = 9;
        m.Volume()->GetVersion(&major, &minor);
        EXPECT_EQ(major, 1);
        EXPECT_EQ(minor, 0);
    }
}

TEST(ExtVolume, VolumeBitmapMatchesBlkls) {
    if (!testsupport::HaveTool("blkls")) GTEST_SKIP() << "sleuthkit is missing";
    testsupport::TempDir dir;
    std::vector<Sample> samples;
    for (auto [blocks, bs] : {std::pair{8192, 1024}, std::pair{70000, 4096}}) {
        const std::string p = MakeGenext2fs(dir, "b" + std::to_string(bs) + ".img", blocks, bs, 4000);
        if (p.empty()) GTEST_SKIP() << "genext2fs is missing";
        samples.push_back({p, 0});
    }
    if (testsupport::HostSize(Ext3Fixture()) == ~0ull) GTEST_SKIP() << "the dftt ext3 fixture is missing";
    samples.push_back({Ext3Fixture(), 0});
    if (testsupport::HostSize(kExt4Sample) == ~0ull) GTEST_SKIP() << "forensics-samples-ext4 is not installed";
    const std::string disk = dir / "ext4.img";
    ASSERT_EQ(RunCommand("xz -dc " + std::string(kExt4Sample) + " > " + Quote(disk)), 0);
    samples.push_back({disk, 2048});
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.path);
        const std::set<uint64_t> allocated = AllocatedBlocks(s.path, s.sectorOffset);
        ASSERT_FALSE(allocated.empty());
        ImageDevice dev(s.path, false, s.sectorOffset * 512);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        const uint64_t total = m.Sb()->GetTotalBlocks();
        std::vector<uint8_t> out;
        ASSERT_EQ(VolumeBitmap(m.fs, 0, &out), api::OK);
        ASSERT_EQ(out.size(), 8 + (total + 7) / 8);
        EXPECT_EQ(ExtGet<uint32_t>(out.data(), 0), 0u);
        EXPECT_EQ(ExtGet<uint32_t>(out.data(), 4), total);
        uint64_t differ = 0, used = 0;
        for (uint64_t b = 0; b < total; ++b) {
            used += Used(out, b);
            if (Used(out, b) != (allocated.count(b) != 0) && ++differ < 10) ADD_FAILURE() << "block " << b;
        }
        EXPECT_EQ(differ, 0u);
        EXPECT_EQ(total - used, m.Sb()->GetFreeBlocks());
        // From a block that is not a multiple of 8, in pieces: each piece
        // starts at the rounded-down block and carries the same bits.
        const uint32_t start = uint32_t(total / 3) | 5;
        std::vector<uint8_t> part;
        ASSERT_EQ(VolumeBitmap(m.fs, start, &part, 8 + 64), api::ERR_MOREDATA);
        ASSERT_EQ(part.size(), 8u + 64);
        EXPECT_EQ(ExtGet<uint32_t>(part.data(), 0), start & ~7u);
        EXPECT_EQ(ExtGet<uint32_t>(part.data(), 4), total - (start & ~7u));
        for (uint64_t b = 0; b < 64 * 8; ++b) ASSERT_EQ(Used(part, b), Used(out, (start & ~7u) + b)) << b;
    }
}

TEST(ExtVolume, ControlCodes) {
    testsupport::TempDir dir;
    const std::string image = MakeGenext2fs(dir, "c.img", 70000, 4096, 4000);
    if (image.empty()) GTEST_SKIP() << "genext2fs is missing";
    ImageDevice dev(image, false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    uint8_t out[64] = {};
    uint64_t returned = 0;
    uint32_t start = 0;
    // The bitmap needs room for at least one byte, and a start inside the volume.
    EXPECT_EQ(m.fs->IoControl(10, &start, 4, out, 8, &returned), api::ERR_BUFFERTOOSMALL);
    start = 70001;
    EXPECT_EQ(m.fs->IoControl(10, &start, 4, out, sizeof(out), &returned), api::ERR_INVALIDARG);
    // No bad blocks.
    ASSERT_EQ(m.fs->IoControl(40, nullptr, 0, out, sizeof(out), &returned), api::OK);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(ExtGet<uint32_t>(out, 0), 0u);
    EXPECT_TRUE(m.Logged("No bad blocks"));
    // Type and the largest block-mapped file of 4 KiB blocks.
    ASSERT_EQ(m.fs->IoControl(1, nullptr, 0, out, 8, &returned), api::OK);
    EXPECT_EQ(ExtGet<uint64_t>(out, 0), VORN::FS_TYPE_EXT);
    EXPECT_EQ(m.Volume()->GetMaxFileSize(), 4402345721856ull);
    // Growth limit: the groups the one descriptor block can describe.
    ASSERT_EQ(m.fs->IoControl(29, nullptr, 0, out, 8, &returned), api::OK);
    EXPECT_EQ(ExtGet<uint64_t>(out, 0), uint64_t(m.Sb()->BlocksPerGroup()) * (4096 / 32) * 4096);
    // The fast shrink estimate: up to the last used block.
    std::vector<uint8_t> bits;
    ASSERT_EQ(VolumeBitmap(m.fs, 0, &bits), api::OK);
    uint64_t last = 0;
    for (uint64_t b = 0; b < 70000; ++b)
        if (Used(bits, b)) last = b;
    ASSERT_EQ(m.fs->IoControl(33, nullptr, 0, out, 8, &returned), api::OK);
    EXPECT_EQ(ExtGet<uint64_t>(out, 0), (last + 1) * 4096);
    // The size a shrink can reach is the legacy ext volume's answer; a shrink
    // itself is refused on a read-only device before anything is built.
    const uint8_t exact[8] = {0};
    ASSERT_EQ(m.fs->IoControl(33, exact, 8, out, 8, &returned), api::OK);
    EXPECT_EQ(returned, 8u);
    EXPECT_TRUE(m.Logged("Redirecting IOCTL 33..."));
    const uint64_t smallest = ExtGet<uint64_t>(out, 0);
    EXPECT_EQ(smallest % 4096, 0u);
    EXPECT_GT(smallest, 0u);
    EXPECT_LT(smallest, 70000ull * 4096);
    EXPECT_EQ(m.fs->IoControl(34, nullptr, 0, nullptr, 0, &returned), api::ERR_WRITEPROTECTED);
    EXPECT_FALSE(m.Logged("Redirecting IOCTL 34..."));
    // Dirty state changes are refused on a read-only device.
    EXPECT_EQ(m.fs->IoControl(17, nullptr, 0, nullptr, 0, &returned), api::ERR_WRITEPROTECTED);
    EXPECT_EQ(m.fs->IoControl(31, nullptr, 0, nullptr, 0, &returned), api::ERR_NOTSUPPORTED);
}

TEST(ExtVolume, SampleRootHasExtentsAndGrowsByItsReservedBlocks) {
    testsupport::TempDir dir;
    const std::string sample = ExtractExt4Sample(dir);
    if (sample.empty()) GTEST_SKIP() << "forensics-samples-ext4 is not installed";
    ImageDevice dev(sample, false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    EXPECT_STREQ(m.fs->GetFsName(), "ext4");
    EXPECT_EQ(m.Volume()->GetMaxFileSize(), uint64_t(1024) << 32);
    uint8_t out[8];
    uint64_t returned = 0;
    ASSERT_EQ(m.fs->IoControl(29, nullptr, 0, out, 8, &returned), api::OK);
    // resize_inode: 16 descriptors per 1 KiB block, one block and 256 reserved.
    EXPECT_EQ(ExtGet<uint64_t>(out, 0), (1 + uint64_t(8192) * 16 * 257) * 1024);
}

TEST(ExtVolume, JournalNeedingRecovery) {
    if (testsupport::HostSize(Ext3Fixture()) == ~0ull) GTEST_SKIP() << "the dftt ext3 fixture is missing";
    testsupport::TempDir dir;
    const std::string img = dir / "recover.img";
    ASSERT_TRUE(CopyFile(Ext3Fixture(), img));
    SetSuperBits(img, EXT_SB_FEATURE_INCOMPAT, EXT_INCOMPAT_RECOVER);
    // The log starts at its first block (s_start 1, big-endian; the journal
    // superblock is block 178): what lies there is of an older transaction.
    PatchLe(img, 178 * 1024 + 0x1C, 0x01000000, 4);
    {
        // Replay not allowed: mounted, but nothing is written over the journal's newer metadata.
        ImageDevice dev(img, true);
        Mounted m(&dev, EXT_MOUNT_NO_REPLAY);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_EQ(m.info, 0x400000u);
        EXPECT_TRUE(m.Volume()->IsReadOnly());
        EXPECT_TRUE(m.Logged("Replaying journal required, but not enabled"));
        m.Close();
        EXPECT_EQ(dev.writes, 0u);
    }
    {
        // A read-only device never looks at the journal.
        ImageDevice dev(img, false);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_EQ(m.info, 0u);
        EXPECT_STREQ(m.fs->GetFsName(), "ext3");
    }
    {
        // Replay allowed: the log holds no transaction of the expected id,
        // so nothing is replayed and the log is marked empty.
        ImageDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_TRUE(m.Logged("Begin recovering from journal..."));
    }
    EXPECT_EQ(ReadLe(img, 1024 + EXT_SB_FEATURE_INCOMPAT, 4) & EXT_INCOMPAT_RECOVER, 0u);
    EXPECT_EQ(ReadLe(img, 178 * 1024 + 0x1C, 4), 0u);
}

TEST(ExtVolume, RootDirectoryOpensAtMount) {
    testsupport::TempDir dir;
    const std::string image = MakeGenext2fs(dir, "d.img", 8192, 1024, 512);
    if (image.empty()) GTEST_SKIP() << "genext2fs is missing";
    ImageDevice dev(image, false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    VORN::CDir* root = m.fs->GetRoot();
    ASSERT_NE(root, nullptr);
    VORN::FSObjectInfo info{};
    ASSERT_EQ(root->GetInfo(&info), api::OK);
    EXPECT_EQ(info.id, 2u);
    EXPECT_EQ(info.mode & 0xF000, 0x4000);
    EXPECT_EQ(info.attributes & VORN::FS_ATTR_DIRECTORY, VORN::FS_ATTR_DIRECTORY);
    VORN::CEntryNumerator* e = nullptr;
    ASSERT_EQ(root->OpenEnumerator(&e, 0), api::OK);
    EXPECT_EQ(root->FindNext(e, &info), api::OK);
    EXPECT_EQ(info.id, 2u); // "."
    e->Destroy();
    EXPECT_EQ(root->GetObjectInfo(api::ENC_UTF8, "a.txt", 5, &info), api::OK);
}

} // namespace
