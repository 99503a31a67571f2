// The ext superblock and group descriptors: genext2fs images of several
// block sizes and group counts, Debian's ext4 sample (64-bit descriptors,
// flex_bg, metadata checksums) and the dftt ext3 fixture read as sleuthkit's
// fsstat reads them; foreign volumes and refused features give
// ERR_NOTRECOGNIZED without a write; bad checksums mount read-only.
#include <gtest/gtest.h>
#include "ext_test_util.h"
#include "fslib/extinode.h"

namespace {

using namespace exttest;
using namespace VORN::ExtFS2;

// The offset counts 512-byte sectors from the start of the image file to the volume. ReadFsStat
// takes it in sectors and ImageDevice takes bytes, so the helper below converts it for the device.
struct Image {
    std::string name, path;
    uint64_t sectorOffset;
};

// Feature names as fsstat prints them.
std::set<std::string> FeatureNames(CExtSuperBlock* sb) {
    // A bit outside these tables is dropped silently. The caller compares the result with fsstat's
    // set for equality, so a fixture on which fsstat prints a further feature name needs that name
    // added here. An incompat word of 0x242, for example, gives Filetype, Extents and Flexible
    // Block Groups.
    static const std::pair<uint32_t, const char*> compat[] = {
        {0x4, "Journal"}, {0x8, "Ext Attributes"}, {0x10, "Resize Inode"}, {0x20, "Dir Index"}};
    static const std::pair<uint32_t, const char*> incompat[] = {
        {0x2, "Filetype"}, {0x40, "Extents"}, {0x80, "64bit"}, {0x200, "Flexible Block Groups"}};
    static const std::pair<uint32_t, const char*> ro[] = {
        {0x1, "Sparse Super"}, {0x2, "Large File"}, {0x8, "Huge File"}, {0x40, "Extra Inode Size"}};
    std::set<std::string> names;
    for (auto& [bit, name] : compat)
        if (sb->Compat() & bit) names.insert(name);
    for (auto& [bit, name] : incompat)
        if (sb->Incompat() & bit) names.insert(name);
    for (auto& [bit, name] : ro)
        if (sb->RoCompat() & bit) names.insert(name);
    return names;
}

// Mounts the image on a read-only device and compares it with the parsed fsstat output, first the
// volume totals, then group by group. A failing ASSERT returns from this function only, so the
// caller's loop still goes on to the next image.
void ExpectLikeFsstat(const Image& image) {
    SCOPED_TRACE(image.name);
    const FsStat want = ReadFsStat(image.path, image.sectorOffset);
    ASSERT_TRUE(want.ok) << "fsstat failed";
    // The ext4 sample's sector 2048 becomes byte 1048576; a volume at the start of its file gives
    // 0.
    ImageDevice dev(image.path, false, image.sectorOffset * 512);
    ASSERT_TRUE(dev.Ok());
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    CExtSuperBlock* sb = m.Sb();
    // fsstat names the last block counted from zero, so a volume of 8192 blocks ends at block 8191
    // and the total is one more.
    EXPECT_EQ(sb->GetTotalBlocks(), want.lastBlock + 1);
    EXPECT_EQ(sb->GetBlockSize(), want.blockSize);
    EXPECT_EQ(sb->GetFreeBlocks(), want.freeBlocks);
    EXPECT_EQ(sb->GetFreeInodes(), want.freeInodes);
    EXPECT_EQ(sb->GetTotalInodes() + 1, want.lastInode); // fsstat's range ends one past
    EXPECT_EQ(sb->GroupCount(), want.groupCount);
    // This has to stop the function on a mismatch, because the loop below indexes want.groups by
    // the mounted volume's group count and would run past the end of a shorter vector.
    ASSERT_EQ(want.groups.size(), sb->GroupCount());
    for (uint64_t g = 0; g < sb->GroupCount(); ++g) {
        SCOPED_TRACE(g);
        const uint8_t* d = sb->GetDescriptor(g);
        EXPECT_EQ(sb->GetBitmapLocation(g, EXT_BITMAP_BLOCKS), want.groups[g].blockBitmap);
        EXPECT_EQ(sb->GetBitmapLocation(g, EXT_BITMAP_INODES), want.groups[g].inodeBitmap);
        EXPECT_EQ(sb->GetInodeTableLocation(g), want.groups[g].inodeTable);
        EXPECT_EQ(sb->GetGroupCounter(d, EXT_COUNTER_FREE_BLOCKS), want.groups[g].freeBlocks);
        EXPECT_EQ(sb->GetGroupCounter(d, EXT_COUNTER_FREE_INODES), want.groups[g].freeInodes);
    }
    uint64_t length = 0;
    const uint8_t* label = m.Volume()->GetLabel(&length);
    // The string is built from pointer and length, so the comparison does not depend on a
    // terminator after the label.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(label), length), want.label);
    std::string name = m.fs->GetFsName();
    // fsstat starts the type with a capital, as in Ext3, while GetFsName answers in lower case.
    name[0] = char(std::toupper(name[0]));
    EXPECT_EQ(name, want.type);
    EXPECT_EQ(FeatureNames(sb), want.features);
    EXPECT_FALSE(m.Volume()->IsReadOnly() && !dev.IsReadOnly());
    EXPECT_EQ(dev.writes, 0u);
}

// The images are gathered first and compared only in the last loop, so a missing tool or fixture
// skips the test before a single comparison has run.
TEST(ExtSuper, ReadsLikeFsstat) {
    if (!testsupport::HaveTool("fsstat")) GTEST_SKIP() << "sleuthkit is missing";
    testsupport::TempDir dir;
    std::vector<Image> images;
    // One group of 1 KiB blocks, three of 2 KiB and three of 4 KiB (the last one short).
    for (auto [blocks, bs, inodes] : {std::tuple{8192, 1024, 512}, std::tuple{40000, 2048, 3000},
                                      std::tuple{70000, 4096, 5000}}) {
        // One bitmap block covers at most 8 * bs blocks, which sets the group count: two groups of
        // 2 KiB blocks reach 32768, so 40000 blocks need a third, and two groups of 4 KiB blocks
        // reach 65536, so 70000 do too.
        const std::string name = "g" + std::to_string(bs) + ".img";
        const std::string path = MakeGenext2fs(dir, name, blocks, bs, inodes);
        if (path.empty()) GTEST_SKIP() << "genext2fs is missing";
        images.push_back({name, path, 0});
    }
    if (testsupport::HostSize(Ext3Fixture()) == ~0ull) GTEST_SKIP() << "the dftt ext3 fixture is missing";
    images.push_back({"dftt ext3", Ext3Fixture(), 0});
    if (testsupport::HostSize(kExt4Sample) == ~0ull) GTEST_SKIP() << "forensics-samples-ext4 is not installed";
    const std::string sample = dir / "ext4.img";
    // The sample is stored compressed, and both fsstat and ImageDevice need a plain file to seek
    // in.
    ASSERT_EQ(RunCommand("xz -dc " + std::string(kExt4Sample) + " > " + Quote(sample)), 0);
    images.push_back({"ext4 sample", sample, 2048});
    for (const Image& image : images) ExpectLikeFsstat(image);
}

TEST(ExtSuper, LabelAndIdentifier) {
    if (testsupport::HostSize(Ext3Fixture()) == ~0ull) GTEST_SKIP() << "the dftt ext3 fixture is missing";
    if (!testsupport::HaveTool("fsstat")) GTEST_SKIP() << "sleuthkit is missing";
    const FsStat want = ReadFsStat(Ext3Fixture());
    ImageDevice dev(Ext3Fixture(), false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    uint64_t length = 0;
    const uint8_t* id = m.Volume()->GetVolumeId(&length);
    // The loop below reads id[0] to id[15], so any other length has to end the test here.
    ASSERT_EQ(length, 16u);
    char hex[40] = {};
    // Each call writes two digits and a terminator, and the next call overwrites that terminator.
    // The 32 digits and the last terminator fit in the 40 bytes.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", id[i]);
    // fsstat prints the identifier's bytes from the last to the first.
    std::string reversed;
    // Digits are taken in pairs, so the byte order turns round but not the digits within a byte:
    // 0123 becomes 2301, not 3210.
    for (int i = 15; i >= 0; --i) reversed += std::string(hex + 2 * i, 2);
    EXPECT_TRUE(want.volumeId == hex || want.volumeId == reversed) << want.volumeId;
    std::vector<uint8_t> out(sizeof(VORN::FsVolumeInformation));
    uint64_t returned = 0;
    ASSERT_EQ(m.fs->IoControl(21, nullptr, 0, out.data(), out.size(), &returned), api::OK);
    auto* info = reinterpret_cast<VORN::FsVolumeInformation*>(out.data());
    EXPECT_STREQ(reinterpret_cast<const char*>(info->fsName), "ext3");
    EXPECT_STREQ(reinterpret_cast<const char*>(info->label), "KW_SEARCH");
    EXPECT_EQ(info->maxNameLength, 255u);
    EXPECT_EQ(info->inodesTotal, 1280u);
    EXPECT_EQ(info->inodesUsed, 1280u - want.freeInodes);
    EXPECT_EQ(info->flags & VORN::FS_VOLINFO_READONLY, VORN::FS_VOLINFO_READONLY); // a read-only device
}

// The devices are opened writable, so that a write during a refused mount would reach the device
// and show in its counter.
TEST(ExtSuper, RefusesForeignVolumesWithoutWriting) {
    if (!testsupport::HaveTool("mkfs.xfs")) GTEST_SKIP() << "mkfs.xfs (xfsprogs) is not installed";
    testsupport::TempDir dir;
    std::vector<std::string> images;
    for (const char* f : {"ntfs/dftt-7-ntfs-undel.dd", "hfsplus/hfsfor-volume.raw", "apfs/dfvfs-apfs.raw"}) {
        const std::string p = std::string(BC_FIXTURES_DIR) + "/" + f;
        if (testsupport::HostSize(p) == ~0ull) GTEST_SKIP() << "the fixture " << f << " is missing";
        images.push_back(p);
    }
    const std::string xfs = dir / "xfs.img";
    // Newer mkfs.xfs refuses volumes under 300 MB, and 320M stays above that. truncate makes the
    // file sparse, so it takes little real space.
    ASSERT_EQ(RunCommand("truncate -s 320M " + Quote(xfs) + " && mkfs.xfs -q -f " + Quote(xfs)), 0);
    images.push_back(xfs);
    const std::string tiny = dir / "tiny.img";
    // An ext superblock occupies bytes 1024 to 2047, so this image ends halfway through it.
    ASSERT_TRUE(testsupport::MakeImage(tiny, 1536)); // too short to hold a superblock
    images.push_back(tiny);
    for (const std::string& image : images) {
        SCOPED_TRACE(image);
        ImageDevice dev(image, true);
        ASSERT_TRUE(dev.Ok());
        Mounted m(&dev);
        EXPECT_EQ(m.status, api::ERR_NOTRECOGNIZED);
        // Closing comes before the count is read, so that writes made while tearing down are
        // counted as well.
        m.Close();
        EXPECT_EQ(dev.writes, 0u);
    }
}

TEST(ExtSuper, RefusesUnsupportedLayouts) {
    testsupport::TempDir dir;
    const std::string base = MakeGenext2fs(dir, "base.img", 8192, 1024, 512);
    if (base.empty()) GTEST_SKIP() << "genext2fs is missing";
    // A case sets bits in the superblock word at offset field, then expects the mount's status,
    // its info value and a line in the log.
    struct Case {
        const char* what;
        uint32_t field, bits;
        api::status_t status;
        uint64_t info;
        const char* text;
    };
    // The bits are added to what genext2fs wrote: 512 inodes per group is 0x200, and 0x1 makes it
    // 0x201, no longer a multiple of 8. In the three rows with the unsupported-features text, info
    // is 0x100000 plus the refused bits, so 0x2000 gives 0x102000.
    const Case cases[] = {
        {"inline_data", EXT_SB_FEATURE_INCOMPAT, 0x8000, api::ERR_NOTRECOGNIZED, 0x1100000,
         "Inline data feature isn't supported"},
        {"bigalloc", EXT_SB_FEATURE_RO_COMPAT, 0x200, api::ERR_NOTRECOGNIZED, 0x900000, "Bigalloc feature isn't supported"},
        {"meta_bg", EXT_SB_FEATURE_INCOMPAT, 0x10, api::ERR_NOTRECOGNIZED, 0x100010,
         "Unsupported incompatible features: 0x10"},
        {"csum_seed", EXT_SB_FEATURE_INCOMPAT, 0x2000, api::ERR_NOTRECOGNIZED, 0x102000,
         "Unsupported incompatible features: 0x2000"},
        {"compression", EXT_SB_FEATURE_INCOMPAT, 0x1, api::ERR_NOTRECOGNIZED, 0x100001,
         "Unsupported incompatible features: 0x1"},
        {"magic", EXT_SB_MAGIC_OFF, 0x4, api::ERR_NOTRECOGNIZED, 0, "Invalid Magic Number"},
        {"creator os", EXT_SB_CREATOR_OS, 0x3, api::ERR_NOTRECOGNIZED, 0, "Not linux fs, creator_os = 0x3"},
        {"inodes per group", EXT_SB_INODES_PER_GROUP, 0x1, api::ERR_INCONSISTENT, 0,
         "Bad inodes_per_group value (not a multiple of 8): 0x201"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting again from the unpatched base keeps one case's bits out of the next, where an
        // earlier refusal could hide the one being tested.
        const std::string img = dir / "patched.img";
        ASSERT_TRUE(CopyFile(base, img));
        SetSuperBits(img, c.field, c.bits);
        ImageDevice dev(img, true);
        Mounted m(&dev);
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(m.info, c.info);
        EXPECT_TRUE(m.Logged(c.text));
        m.Close();
        EXPECT_EQ(dev.writes, 0u);
    }
    // Unknown read-only-compatible features (quota) mount read-only.
    const std::string img = dir / "quota.img";
    ASSERT_TRUE(CopyFile(base, img));
    SetSuperBits(img, EXT_SB_FEATURE_RO_COMPAT, 0x100);
    // The device is writable, so the read-only state expected below can only come from the feature
    // bit.
    ImageDevice dev(img, true);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    EXPECT_EQ(m.info, 0x200000u);
    EXPECT_TRUE(m.Volume()->IsReadOnly());
    EXPECT_TRUE(m.Logged("Fs is readonly because 0x100 flag present in m_super->s_feature_ro_compat"));
    m.Close();
    EXPECT_EQ(dev.writes, 0u);
}

TEST(ExtSuper, BadChecksumsMountReadOnly) {
    testsupport::TempDir dir;
    const std::string sample = ExtractExt4Sample(dir);
    if (sample.empty()) GTEST_SKIP() << "forensics-samples-ext4 is not installed";
    {
        // This is the control for the loop below: the unpatched sample mounts writable on a
        // writable device, so a read-only mount there is due to the patched byte. The scope ends
        // this mount before the sample is copied.
        ImageDevice dev(sample, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_TRUE(m.Sb()->HasMetadataCsum());
        EXPECT_FALSE(m.Volume()->IsReadOnly()); // every checksum as read is right
    }
    // The superblock checksum, then the checksum of group 3's descriptor
    // (64-byte descriptors from block 2 of a 1 KiB-block volume).
    const uint64_t patches[] = {1024 + EXT_SB_CHECKSUM, 2048 + 3 * 64 + EXT_GD_CHECKSUM};
    for (uint64_t at : patches) {
        SCOPED_TRACE(at);
        const std::string img = dir / "bad.img";
        ASSERT_TRUE(CopyFile(sample, img));
        // XOR with a nonzero value changes the byte whatever it held, where a fixed value might
        // happen to equal the right one. Group 3's descriptor starts at byte 2048 + 192 = 2240.
        PatchLe(img, at, ReadLe(img, at, 1) ^ 0x5A, 1);
        ImageDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_TRUE(m.Volume()->IsReadOnly());
        EXPECT_TRUE(m.Logged("checksum is 0x"));
        m.Close();
        EXPECT_EQ(dev.writes, 0u);
    }
}

TEST(ExtSuper, ChecksumsOfTheSampleRecompute) {
    testsupport::TempDir dir;
    const std::string sample = ExtractExt4Sample(dir);
    if (sample.empty()) GTEST_SKIP() << "forensics-samples-ext4 is not installed";
    ImageDevice dev(sample, false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    CExtSuperBlock* sb = m.Sb();
    // What the kernel wrote equals what we compute, for the superblock and
    // every descriptor, and for the root inode's record.
    EXPECT_EQ(ExtGet<uint32_t>(sb->GetRawSuperBlock(), EXT_SB_CHECKSUM), sb->ComputeSuperChecksum());
    for (uint64_t g = 0; g < sb->GroupCount(); ++g)
        EXPECT_EQ(ExtGet<uint16_t>(sb->GetDescriptor(g), EXT_GD_CHECKSUM), sb->ComputeDescriptorChecksum(g)) << g;
    // The bitmap checksums (both halves with 64-byte descriptors) recompute to what is stored.
    for (uint64_t g = 0; g < sb->GroupCount(); ++g) {
        // UpdateBitmapChecksum is expected to refresh the checksum fields of this descriptor, so
        // the stored value has to be read before the call and the fields read again through d
        // after it.
        uint8_t* d = sb->GetDescriptor(g);
        for (auto [manager, lo, hi] : {std::tuple{sb->BlockManager(), EXT_GD_BLOCK_BITMAP_CSUM, EXT_GD_BLOCK_BITMAP_CSUM_HI},
                                       std::tuple{sb->InodeManager(), EXT_GD_INODE_BITMAP_CSUM, EXT_GD_INODE_BITMAP_CSUM_HI}}) {
            const uint16_t flags = ExtGet<uint16_t>(d, EXT_GD_FLAGS);
            // ext4 lets a bitmap with its uninit flag set stay unwritten on disk, so there is
            // nothing to recompute. Only that bitmap is passed over; the group's other one is
            // still checked.
            if (flags & (manager == sb->BlockManager() ? EXT_BG_BLOCK_UNINIT : EXT_BG_INODE_UNINIT)) continue;
            // The high half is widened before the shift, and the shift binds tighter than the OR:
            // halves 0x1234 and 0xABCD give 0xABCD1234.
            const uint32_t stored = ExtGet<uint16_t>(d, lo) | uint32_t(ExtGet<uint16_t>(d, hi)) << 16;
            ASSERT_EQ(manager->UpdateBitmapChecksum(g), api::OK);
            EXPECT_EQ(ExtGet<uint16_t>(d, lo) | uint32_t(ExtGet<uint16_t>(d, hi)) << 16, stored) << g;
        }
    }
    VORN::CUnixInode* root = nullptr;
    // Inode 2 is the root directory on ext volumes.
    ASSERT_EQ(sb->GetInode(2, false, &root), api::OK);
    auto* inode = static_cast<CExtFsInode*>(root);
    // The record keeps the checksum in two 16-bit halves, and only the low one is compared, hence
    // the cast of the computed value.
    EXPECT_EQ(ExtGet<uint16_t>(inode->Raw(), EXT_I_CHECKSUM_LO), uint16_t(inode->ComputeChecksum()));
    // The reference obtained from GetInode is given back while the volume is still mounted, since
    // m is destroyed only when the test returns.
    root->Release();
}

} // namespace
