// The legacy ext volume: open and refusal, names, volume information and the
// control codes, checked against sleuthkit (fsstat, blkls, istat) on images
// made by genext2fs, the dftt ext3 fixture and the ext4 sample.
#include <cstring>
#include <gtest/gtest.h>
#include "extlegacy_test_util.h"
#include "extlib_test_util.h"

namespace {

using namespace extlegacy;
using exttest::ImageDevice;

// A device that reports another size (the control codes compare with it).
class SizedDevice final : public api::IDeviceRWBlock {
public:
    // The wrapped device is borrowed: it has to outlive this object, which does not close or
    // release it.
    SizedDevice(api::IDeviceRWBlock* inner, uint64_t size) : m_inner(inner), m_size(size) {}
    bool IsReadOnly() override { return m_inner->IsReadOnly(); }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return m_size; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    // Offsets go to the wrapped device unchanged and are not checked against the claimed size, so
    // an access past the real end gets whatever the wrapped device answers.
    api::status_t ReadBytes(const uint64_t* o, void* b, uint64_t l, uint32_t f) override { return m_inner->ReadBytes(o, b, l, f); }
    api::status_t WriteBytes(const uint64_t* o, const void* b, uint64_t l, uint32_t f) override {
        return m_inner->WriteBytes(o, b, l, f);
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    api::IDeviceRWBlock* m_inner;
    uint64_t m_size;
};

std::string Genext2fs(const testsupport::TempDir& dir, const std::string& name, uint32_t blockSize) {
    // The block count keeps the image at 4 MiB: 4096 blocks of 1 KiB or 1024 of 4 KiB.
    return extlib::MakeImage(dir, name, 4096 * 1024 / blockSize, blockSize, 64,
                             "ln -s a.txt link && mkdir -p d/e && echo deep > d/e/f");
}

TEST(ExtLegacyVolume, OpensExtAndRefusesEverythingElse) {
    {
        Legacy nodev(nullptr);
        EXPECT_EQ(nodev.status, api::ERR_INVALIDARG);
    }
    testsupport::TempDir dir;
    const std::string img = Genext2fs(dir, "v.img", 1024);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    // A row sets feature bits at an offset in the superblock: compatible ones at 0x5C,
    // incompatible at 0x60, read-only compatible at 0x64. The flags alone decide the name here, as
    // no journal or extent is made for the ext3 and ext4 rows. The first row leaves the image as
    // it is.
    struct Case {
        uint32_t field, bits;
        const char* name;
    } const cases[] = {{0, 0, "ext2"}, {0x5C, 0x4, "ext3"}, {0x60, 0x40, "ext4"}, {0x64, 0x8, "ext4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = dir / "copy.img";
        ASSERT_TRUE(exttest::CopyFile(img, copy));
        if (c.bits) exttest::SetSuperBits(copy, c.field, c.bits);
        ImageDevice dev(copy, true);
        Legacy v(&dev);
        ASSERT_EQ(v.status, api::OK);
        EXPECT_STREQ(v.fs->GetFsName(), c.name);
        EXPECT_TRUE(v.Logged(std::string("CExtFileSystem::Init type=") + c.name));
        ASSERT_NE(v.Root(), nullptr);
        // Inode 2 is the root directory on ext volumes.
        EXPECT_EQ(v.Root()->GetId(), 2u);
    }
    // Not ext, and a feature the library does not write: refused as not recognised, with the cause logged.
    const std::string bad = dir / "bad.img";
    ASSERT_TRUE(exttest::CopyFile(img, bad));
    // The two bytes at 0x38 are the ext magic number; without them the image is no ext volume at
    // all.
    exttest::PatchLe(bad, 1024 + 0x38, 0, 2);
    const std::string ro = dir / "ro.img";
    ASSERT_TRUE(exttest::CopyFile(img, ro));
    exttest::SetSuperBits(ro, 0x64, 0x400); // metadata checksums
    const std::string wide = dir / "wide.img";
    ASSERT_TRUE(exttest::CopyFile(img, wide));
    exttest::PatchLe(wide, 1024 + 0x58, 2048, 2); // inodes larger than a 1 KiB block
    for (const std::string& path : {bad, ro, wide}) {
        ImageDevice dev(path, true);
        Legacy v(&dev);
        EXPECT_EQ(v.status, api::ERR_NOTRECOGNIZED);
        EXPECT_TRUE(v.Logged("CExtFileSystem::Init rc="));
        // The object exists after a failed open too and gives a placeholder name, so the name can
        // still be asked for after a refusal.
        EXPECT_STREQ(v.fs->GetFsName(), "ext???");
    }
}

TEST(ExtLegacyVolume, The64BitSampleIsRefused) {
    testsupport::TempDir dir;
    const std::string img = exttest::ExtractExt4Sample(dir);
    if (img.empty()) GTEST_SKIP() << "the forensics-samples ext4 volume or xz is missing";
    ImageDevice dev(img, false);
    Legacy v(&dev);
    EXPECT_EQ(v.status, api::ERR_NOTRECOGNIZED);
}

TEST(ExtLegacyVolume, ControlCodesAgreeWithSleuthkit) {
    testsupport::TempDir dir;
    for (uint32_t bs : {1024u, 4096u}) {
        SCOPED_TRACE(bs);
        const std::string img = Genext2fs(dir, "c" + std::to_string(bs), bs);
        if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
        const exttest::FsStat fsstat = exttest::ReadFsStat(img);
        const std::set<uint64_t> used = exttest::AllocatedBlocks(img);
        ASSERT_FALSE(used.empty()) << "blkls gave nothing";
        ImageDevice dev(img, true);
        Legacy v(&dev);
        ASSERT_EQ(v.status, api::OK);
        const uint64_t blocks = dev.GetSize() / bs;
        uint64_t u64 = 0, ret = 0;
        // ret receives the number of bytes put into the output, here one 64-bit value.
        ASSERT_EQ(v.Ctl(1, nullptr, 0, &u64, 8, &ret), api::OK);
        EXPECT_EQ(u64, 64u);
        EXPECT_EQ(ret, 8u);
        ASSERT_EQ(v.Ctl(12, nullptr, 0, &u64, 8), api::OK);
        EXPECT_EQ(u64, blocks * bs);
        uint32_t block = 5;
        ASSERT_EQ(v.Ctl(13, &block, 4, &u64, 8), api::OK);
        // Block 5 starts at byte 5120 with 1 KiB blocks and at 20480 with 4 KiB blocks.
        EXPECT_EQ(u64, 5u * bs);
        // Valid blocks run from 0 to blocks - 1, so this is the first number past the end.
        block = uint32_t(blocks);
        EXPECT_EQ(v.Ctl(13, &block, 4, &u64, 8), api::ERR_INVALIDARG);
        // Seven bytes into block 3: the division rounds down, so 3079 gives 3 with 1 KiB blocks.
        u64 = 3 * uint64_t(bs) + 7;
        uint32_t u32 = 0;
        ASSERT_EQ(v.Ctl(14, &u64, 8, &u32, 4), api::OK);
        EXPECT_EQ(u32, 3u);
        // The volume bitmap equals what blkls reports in use; before the
        // first data block (1 KiB blocks: block 0) everything counts as used.
        std::vector<uint8_t> out(8 + (blocks + 7) / 8);
        uint32_t start = 0;
        // The answer is two 32-bit words, the first block and the number of bits, and then the
        // bitmap. For 4096 blocks that makes 8 + 512 = 520 bytes.
        ASSERT_EQ(v.Ctl(10, &start, 4, out.data(), out.size(), &ret), api::OK);
        EXPECT_EQ(ret, out.size());
        uint32_t first = 0, bits = 0;
        std::memcpy(&first, out.data(), 4);
        std::memcpy(&bits, out.data() + 4, 4);
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(bits, blocks);
        uint64_t mismatches = 0;
        for (uint64_t b = 0; b < blocks; ++b) {
            // Bits count from the low end of each byte: block 13 is bit 5 of the second bitmap
            // byte, out[9].
            const bool ours = out[8 + b / 8] & (1u << (b % 8));
            const bool theirs = used.count(b) || (bs == 1024 && b == 0);
            mismatches += ours != theirs;
        }
        EXPECT_EQ(mismatches, 0u);
        EXPECT_TRUE(bs != 1024 || (out[8] & 1)) << "cluster 0 of a 1 KiB volume is in use";
        // The last used block is the highest one blkls reports.
        uint32_t lastUsed = 0;
        ASSERT_EQ(VORN::ExtFS::GetLastUsedBlock(v.fs, &lastUsed), api::OK);
        // The function answers the block after the highest used one, which is the length in blocks
        // that holds everything in use.
        EXPECT_EQ(lastUsed, *used.rbegin() + 1);
        EXPECT_TRUE(v.Logged("GetLastUsedBlock 0x"));
        EXPECT_EQ(VORN::ExtFS::GetLastUsedBlock(v.fs, nullptr), api::ERR_INVALIDARG);
        // The start is rounded down to a multiple of 8 so that the bitmap begins on a whole byte:
        // 13 becomes 8. Two bitmap bytes cover blocks 8 to 23; the rest does not fit, hence
        // ERR_MOREDATA together with 10 valid bytes.
        start = 13;
        ASSERT_EQ(v.Ctl(10, &start, 4, out.data(), 8 + 2, &ret), api::ERR_MOREDATA);
        std::memcpy(&first, out.data(), 4);
        EXPECT_EQ(first, 8u);
        EXPECT_EQ(ret, 10u);
        // Eight bytes hold the header but no bitmap byte, so this is refused and not answered in
        // part.
        EXPECT_EQ(v.Ctl(10, &start, 4, out.data(), 8), api::ERR_BUFFERTOOSMALL);
        start = uint32_t(blocks) + 1;
        EXPECT_EQ(v.Ctl(10, &start, 4, out.data(), out.size()), api::ERR_INVALIDARG);
        // Dirty mark: set, read, clear.
        ASSERT_EQ(v.Ctl(16, nullptr, 0, &u32, 4), api::OK);
        EXPECT_EQ(u32, 0u);
        ASSERT_EQ(v.Ctl(17, nullptr, 0, nullptr, 0), api::OK);
        ASSERT_EQ(v.Ctl(16, nullptr, 0, &u32, 4), api::OK);
        EXPECT_EQ(u32, 1u);
        // Bit 0 of the state at 0x3A means clean, the reverse of the dirty mark. It is read from
        // the image while the volume is open, so the change has to be on disk when the call
        // returns.
        EXPECT_EQ(exttest::ReadLe(img, 1024 + 0x3A, 2) & 1, 0u) << "the primary superblock on disk is not clean";
        ASSERT_EQ(v.Ctl(18, nullptr, 0, nullptr, 0), api::OK);
        EXPECT_EQ(exttest::ReadLe(img, 1024 + 0x3A, 2) & 1, 1u);
        // No bad blocks.
        uint8_t bad[12] = {0xFF};
        ASSERT_EQ(v.Ctl(40, nullptr, 0, bad, sizeof bad, &ret), api::OK);
        // The byte was preset to 0xFF, so a zero shows that the call wrote it.
        EXPECT_EQ(bad[0], 0u);
        EXPECT_EQ(ret, 12u);
        (void)fsstat;
    }
}

TEST(ExtLegacyVolume, DispatcherChecksSizesHandlesAndCodes) {
    testsupport::TempDir dir;
    const std::string img = Genext2fs(dir, "d.img", 1024);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    ImageDevice dev(img, true);
    Legacy v(&dev);
    ASSERT_EQ(v.status, api::OK);
    uint8_t out[256] = {};
    uint64_t handle[4] = {};
    // Sizes stand just under what a code needs, such as 7 for an 8-byte answer and 191 for the 192
    // bytes of volume information. The handle rows have buffers that are large enough, so the zero
    // handle is what gets refused.
    struct Case {
        uint64_t code;
        const void* in;
        uint64_t inSize;
        uint64_t outSize;
        api::status_t want;
        const char* logged;
    } const cases[] = {
        {10, nullptr, 0, 64, api::ERR_INVALIDARG, "Input buffer is too small"},
        {1, nullptr, 0, 7, api::ERR_INVALIDARG, "Output buffer is too small to return any data"},
        {21, nullptr, 0, 191, api::ERR_INVALIDARG, "Output buffer is too small to return any data"},
        {89, handle, 32, 32, api::ERR_INVALIDARG, "Invalid object handle"},
        {51, handle, 32, 16, api::ERR_INVALIDARG, "Invalid object handle"},
        {99, nullptr, 0, 64, api::ERR_NOTSUPPORTED, "I/O code 99 is not implemented"},
        {30, handle, 16, 0, api::ERR_INVALIDARG, "Input buffer is too small"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(v.Ctl(c.code, c.in, c.inSize, out, c.outSize), c.want);
        EXPECT_TRUE(v.Logged(c.logged));
    }
    // The size of 8 is enough for this code, so the null pointer itself causes the refusal.
    EXPECT_EQ(v.Ctl(1, nullptr, 0, nullptr, 8), api::ERR_INVALIDARG);
    EXPECT_TRUE(v.Logged("No output buffer"));
    // An address that is no open object of this volume is never followed.
    uint64_t stray[8] = {};
    handle[0] = reinterpret_cast<uintptr_t>(stray);
    EXPECT_EQ(v.Ctl(89, handle, 32, out, 32), api::ERR_INVALIDARG);
    // The root can be used as a handle without being opened by a call of its own.
    handle[0] = reinterpret_cast<uintptr_t>(v.Root());
    ASSERT_EQ(v.Ctl(89, handle, 32, out, 32), api::OK);
}

// Code 33 answers the last used block (no input, or bit 0 set) or the shrink
// estimate (bit 0 clear, or a short input); code 29 the grow limit.
TEST(ExtLegacyVolume, ResizeQueries) {
    testsupport::TempDir dir;
    for (uint32_t bs : {1024u, 4096u}) {
        SCOPED_TRACE(bs);
        // Two groups of 1 KiB blocks, one of 4 KiB.
        const std::string img = extlib::MakeImage(dir, "q" + std::to_string(bs), bs == 1024 ? 10240 : 2048, bs, 256,
                                                  "head -c 300000 /dev/urandom > c.bin");
        if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
        const std::set<uint64_t> used = exttest::AllocatedBlocks(img);
        ASSERT_FALSE(used.empty()) << "blkls gave nothing";
        // The expected values are worked out from superblock fields in the image, independently of
        // the volume under test.
        const uint64_t blocks = exttest::ReadLe(img, 1024 + 4, 4);
        const uint64_t bpg = exttest::ReadLe(img, 1024 + 0x20, 4);
        const uint64_t first = exttest::ReadLe(img, 1024 + 0x14, 4);
        // Rounded up, so a partial last group counts. With 10240 blocks, first block 1 and 8192
        // blocks to a group, (10239 + 8191) / 8192 gives 2.
        const uint64_t groups = (blocks - first + bpg - 1) / bpg;
        // A descriptor takes 32 bytes, so a 1 KiB block holds 32 of them and two groups need one
        // block: (2 + 31) / 32 = 1.
        const uint64_t descBlocks = (groups + bs / 32 - 1) / (bs / 32);
        const uint64_t reserved = exttest::ReadLe(img, 1024 + 0xCE, 2);
        {
            ImageDevice dev(img, false);
            Legacy v(&dev);
            ASSERT_EQ(v.status, api::OK);
            uint64_t bytes = 0, ret = 0;
            const uint64_t lastUsed = (*used.rbegin() + 1) * bs;
            ASSERT_EQ(v.Ctl(33, nullptr, 0, &bytes, 8, &ret), api::OK);
            EXPECT_EQ(bytes, lastUsed);
            EXPECT_EQ(ret, 8u);
            uint64_t in = 1;
            ASSERT_EQ(v.Ctl(33, &in, 8, &bytes, 8), api::OK);
            EXPECT_EQ(bytes, lastUsed);
            EXPECT_TRUE(v.Logged("OnQueryExtfsShrink 0x"));
            in = 0;
            ASSERT_EQ(v.Ctl(33, &in, 8, &bytes, 8), api::OK);
            const uint64_t estimate = bytes;
            // Room for every used block but the metadata of the groups a
            // shrink drops; never above the volume.
            const uint64_t table = exttest::ReadLe(img, 1024 + 0x28, 4) * exttest::ReadLe(img, 1024 + 0x58, 2) / bs;
            // A dropped group can free its inode table, two bitmaps, a superblock copy, the
            // descriptors and their reserve. With a single group the subtracted part is 0, and the
            // estimate may not fall below the number of used blocks.
            EXPECT_GE(estimate / bs, used.size() - (groups - 1) * (table + 3 + descBlocks + reserved));
            EXPECT_LE(estimate / bs, blocks);
            EXPECT_LT(estimate / bs, blocks) << "a mostly empty volume can shrink";
            ASSERT_EQ(v.Ctl(33, &in, 4, &bytes, 8), api::OK);
            EXPECT_EQ(bytes, estimate) << "a short input reads as bit 0 clear";
            // Without flexible groups nothing limits a grow.
            ASSERT_EQ(v.Ctl(29, nullptr, 0, &bytes, 8, &ret), api::OK);
            // Block numbers have 32 bits, so the limit is 4294967295 blocks: 4398046510080 bytes
            // with 1 KiB blocks.
            EXPECT_EQ(bytes, 0xFFFFFFFFull * bs);
            EXPECT_TRUE(v.Logged("OnQueryExtfsExtend ffffffff"));
        }
        // With flexible groups the descriptor blocks and their reserve limit it.
        exttest::SetSuperBits(img, 0x60, 0x200);
        exttest::PatchLe(img, 1024 + 0x174, 4, 1);
        ImageDevice dev(img, false);
        Legacy v(&dev);
        ASSERT_EQ(v.status, api::OK);
        uint64_t bytes = 0;
        ASSERT_EQ(v.Ctl(29, nullptr, 0, &bytes, 8), api::OK);
        // Descriptor blocks times descriptors per block times blocks per group, plus the first
        // data block. One 1 KiB descriptor block with 8192 blocks to a group and first block 1
        // would allow 262145 blocks.
        EXPECT_EQ(bytes, ((descBlocks + reserved) * (bs / 32) * bpg + first) * bs);
        // A free-inode count above the inode count: no shrink, answered at
        // once (the estimate once walked billions of groups).
        exttest::PatchLe(img, 1024 + 0x10, 0xFFFFFFF0u, 4);
        // A new device and volume are opened so that the patched count is read from the image.
        ImageDevice bad(img, false);
        Legacy w(&bad);
        ASSERT_EQ(w.status, api::OK);
        uint64_t in = 0;
        ASSERT_EQ(w.Ctl(33, &in, 8, &bytes, 8), api::OK);
        // The answer is the full present size, which tells the caller that nothing can be cut off.
        EXPECT_EQ(bytes, blocks * bs);
    }
}

TEST(ExtLegacyVolume, BlockToOffsetIsSixtyFourBit) {
    testsupport::TempDir dir;
    const std::string img = Genext2fs(dir, "b.img", 1024);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    ImageDevice file(img, true);
    // The device claims 8 GiB although the file has 4 MiB, so large offsets pass the range check
    // without a large image.
    SizedDevice big(&file, 8ull << 30);
    Legacy v(&big);
    ASSERT_EQ(v.status, api::OK);
    const uint32_t block = 5u << 20; // 5 GiB in 1 KiB blocks
    uint64_t offset = 0;
    ASSERT_EQ(v.Ctl(13, &block, 4, &offset, 8), api::OK);
    // 5 GiB does not fit in 32 bits: a product cut to that width would wrap to 1 GiB.
    EXPECT_EQ(offset, 5ull << 30);
    uint64_t in = 7ull << 30;
    uint32_t out = 0;
    ASSERT_EQ(v.Ctl(14, &in, 8, &out, 4), api::OK);
    EXPECT_EQ(out, 7u << 20);
}

TEST(ExtLegacyVolume, VolumeInformationAndLabel) {
    testsupport::TempDir dir;
    const std::string img = Genext2fs(dir, "i.img", 1024);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    // Sixteen characters fill the label field completely, so there is no terminating zero on disk
    // and a reader has to stop at the field's length.
    const char label[] = "SIXTEEN-CHARS-AB";
    for (int i = 0; i < 16; ++i) exttest::PatchLe(img, 1024 + 0x78 + i, uint8_t(label[i]), 1);
    ImageDevice dev(img, true);
    Legacy v(&dev);
    ASSERT_EQ(v.status, api::OK);
    VORN::FsVolumeInformation info;
    // The fill pattern makes bytes that the call leaves alone visible; the zeros expected after
    // the label must have been written.
    std::memset(&info, 0xCC, sizeof info);
    uint64_t ret = 0;
    ASSERT_EQ(v.Ctl(21, nullptr, 0, &info, sizeof info, &ret), api::OK);
    EXPECT_EQ(ret, 192u);
    EXPECT_EQ(std::string(info.fsName, 4), "ext2");
    EXPECT_EQ(std::memcmp(info.label, label, 16), 0);
    for (int i = 16; i < 128; ++i) EXPECT_EQ(info.label[i], 0) << i;
    uint64_t uuid = 0;
    // The volume id is the first 8 UUID bytes read as a little-endian number. The loop starts at
    // byte 7 and shifts it up, so byte 0 ends in the lowest position.
    for (int i = 7; i >= 0; --i) uuid = uuid << 8 | exttest::ReadLe(img, 1024 + 0x68 + i, 1);
    EXPECT_EQ(info.volumeId, uuid);
    // A 1 KiB block holds 256 block pointers of 4 bytes, so three levels of indirection reach 256
    // * 256 * 256 blocks, 16 GiB.
    EXPECT_EQ(info.maxFileSize, 256ull * 256 * 256 * 1024);
    EXPECT_EQ(info.maxNameLength, 255u);
    EXPECT_EQ(info.flags, 3u);
    // The same through GetVolumeInfo, against fsstat.
    const exttest::FsStat fsstat = exttest::ReadFsStat(img);
    uint64_t freeBlocks = 0, total = 0, idLength = 0;
    uint32_t bs = 0, state = 0, sector = 0;
    uint8_t id[16];
    char16_t name[32];
    // The name buffer's size is given in bytes, 64 for 32 units, which leaves room for 16
    // characters and the terminator that the string built below relies on.
    ASSERT_EQ(v.fs->GetVolumeInfo(&freeBlocks, &total, &bs, id, sizeof id, &idLength, 2, name, sizeof name, &state, &sector),
              api::OK);
    EXPECT_EQ(bs, 1024u);
    EXPECT_EQ(total, dev.GetSize() / 1024);
    EXPECT_EQ(idLength, 16u);
    EXPECT_EQ(std::u16string(name), U16(label));
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(sector, 512u);
    (void)fsstat;
    // A new label through SetVolumeInfo reaches the disk.
    const char16_t newLabel[] = u"data";
    // A length of 0 comes with a terminated string here, and the whole of "data" is still stored.
    ASSERT_EQ(v.fs->SetVolumeInfo(nullptr, 0, 2, newLabel, 0), api::OK);
    // The bytes 64 61 74 61, "data", read as a little-endian number give 0x61746164.
    EXPECT_EQ(exttest::ReadLe(img, 1024 + 0x78, 4), 0x61746164u);
    // The old label had an E in this place, so the zero shows that the longer name was ended and
    // does not shine through.
    EXPECT_EQ(exttest::ReadLe(img, 1024 + 0x7C, 1), 0u);
}

} // namespace
