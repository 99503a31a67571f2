// Btrfs superblock checks and dump, the chunk mapping against btrfs-progs'
// view of mkfs- and kernel-made volumes, the trees opened at mount and the
// volume bitmap.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include "btrfs_test_util.h"
#include "fslib/crc.h"
#include "unix_test_doubles.h"

namespace {

using namespace btrfstest;

// Copied because fields such as the one at 0x50 are read through a byte pointer that need not be
// aligned for 64 bits.
uint64_t Get64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A device holding one superblock (from a real volume, then changed) at 0x10000.
struct SuperDevice {
    // The size is 0x10000 plus the 4096 bytes of the superblock, the smallest device that can hold
    // it.
    unixtest::RamDevice dev{0x11000};
    // Worked out on each call, since Check resizes the data and that can move it.
    uint8_t* sb() { return dev.data.data() + 0x10000; }
    // The checksum covers the block from 0x20 on, after its own 32-byte field. Only the first 4
    // bytes of that field are written here; the other 28 keep what they held. It has to run after
    // the last change to the block.
    void Seal() {
        const uint32_t crc = ~VORN::Crc32c(0xFFFFFFFFu, sb() + 0x20, 4096 - 0x20);
        std::memcpy(sb(), &crc, 4);
    }
};

class BtrfsSuper : public ::testing::Test {
protected:
    void SetUp() override {
        if (Images::Mkfs().empty()) GTEST_SKIP() << "mkfs.btrfs (btrfs-progs) is not installed";
        testsupport::FileDisk disk(Images::Mkfs());
        // The position is passed by address, so it needs a variable.
        uint64_t at = 0x10000;
        ASSERT_EQ(disk.ReadBytes(&at, base, 4096, 0), api::OK);
    }
    // Init over a copy of the real superblock after change() ran on it.
    template <class F>
    api::status_t Check(F change, std::string* firstWarning, bool seal = true, uint64_t deviceSize = 0x11000) {
        // Each call gets its own device and a new copy of base, so changes from one case never
        // reach the next.
        SuperDevice d;
        d.dev.data.resize(deviceSize);
        // A smaller device has no room for the block, so nothing is copied and change does not
        // run.
        if (deviceSize >= 0x11000) {
            std::memcpy(d.sb(), base, 4096);
            change(d.sb());
            // Sealed after the change, so that a case fails at the check it is meant for and not
            // at the checksum.
            if (seal) d.Seal();
        }
        core::TMemMgr mm{nullptr, 0};
        testsupport::CapturedLog cap{"btrfs", api::LOG_W | api::LOG_I};
        CBtrFsSuperBlock* sb = CBtrFsSuperBlock::Create(&mm, &cap.log);
        const api::status_t st = sb->Init(&d.dev, nullptr, nullptr, 0);
        // Kept in the fixture because the log goes away on return, and Has searches these lines
        // afterwards. They are always those of the latest Check.
        lines = cap.stream.lines;
        firstWarning->clear();
        // The parameter dump is logged before the warnings. Its lines are known by the word
        // Parameters, a colon between spaces or a row of equal signs, and the first line with none
        // of these is the warning. A new warning text with " : " in it would be passed over.
        for (const std::string& l : cap.stream.lines)
            if (l.find("Parameters") == std::string::npos && l.find(" : ") == std::string::npos &&
                l.find("=====") == std::string::npos) {
                *firstWarning = l;
                break;
            }
        sb->Destroy();
        return st;
    }
    bool Has(const std::string& text) const {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    uint8_t base[4096];
    std::vector<std::string> lines;
};

// T sets how many bytes are written, so the calls name it. A plain 0 would be an int and would
// clear only 4 bytes of a 64-bit field.
template <class T>
void Put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// The cases mostly come in pairs on both sides of a limit: level 8 passes and 9 fails, an array of
// 97 bytes passes and 96 fails. The used-bytes limit is six nodes of 16384, so 98304 passes and
// 98303, which is 0x17fff, fails.
TEST_F(BtrfsSuper, ChecksRunInOrderWithTheirMessages) {
    struct Case {
        const char* name;
        std::function<void(uint8_t*)> change;
        const char* message; // null: passes
    };
    const Case cases[] = {
        {"untouched", [](uint8_t*) {}, nullptr},
        {"magic", [](uint8_t* s) { s[0x40] = 'X'; }, "Invalid Btrfs Magic"},
        {"root level 8", [](uint8_t* s) { s[0xC6] = 8; }, nullptr},
        {"root level 9", [](uint8_t* s) { s[0xC6] = 9; }, "Unsupported root level 0x9 > 0x8"},
        {"chunk level 9", [](uint8_t* s) { s[0xC7] = 9; }, "Unsupported chunk root level 0x9 > 0x8"},
        {"log level 9", [](uint8_t* s) { s[0xC8] = 9; }, "Unsupported log root level 0x9 > 0x8"},
        {"root unaligned", [](uint8_t* s) { Put<uint64_t>(s + 0x50, Get64(s + 0x50) + 512); }, "tree_root block is unaligned"},
        {"chunk unaligned", [](uint8_t* s) { Put<uint64_t>(s + 0x58, Get64(s + 0x58) + 512); }, "chunk_root block is unaligned"},
        {"log unaligned", [](uint8_t* s) { Put<uint64_t>(s + 0x60, 512); }, "log_root block is unaligned (0x200)"},
        {"node small", [](uint8_t* s) { Put<uint32_t>(s + 0x94, 2048); }, "Node size is too small (0x800)"},
        {"node unaligned", [](uint8_t* s) { Put<uint32_t>(s + 0x94, 6144); }, "Node size is unaligned (0x1800)"},
        {"sector small", [](uint8_t* s) { Put<uint32_t>(s + 0x90, 512); }, "Sector size is too small (0x200)"},
        {"sector unaligned", [](uint8_t* s) { Put<uint32_t>(s + 0x90, 6144); }, "Sector size is unaligned (0x1800)"},
        {"total 0", [](uint8_t* s) { Put<uint64_t>(s + 0x70, 0); }, "Invalid total_bytes 0"},
        {"used small", [](uint8_t* s) { Put<uint64_t>(s + 0x78, 6 * 16384 - 1); }, "Invalid bytes_used (0x17fff)"},
        {"used 6 nodes", [](uint8_t* s) { Put<uint64_t>(s + 0x78, 6 * 16384); }, nullptr},
        {"stripe 64K sector 64K",
         [](uint8_t* s) {
             // Sector and stripe size are raised together. The next case changes the stripe size
             // alone, to 8 KiB beside 4 KiB sectors, and is refused.
             Put<uint32_t>(s + 0x90, 65536);
             Put<uint32_t>(s + 0x9C, 65536);
         },
         nullptr},
        {"stripe 8K", [](uint8_t* s) { Put<uint32_t>(s + 0x9C, 8192); }, "Invalid stripe_size (0x2000)"},
        {"device fsid", [](uint8_t* s) { s[0x11B] ^= 1; }, "Device UUID doesn't match fsid"},
        {"devices 0", [](uint8_t* s) { Put<uint64_t>(s + 0x88, 0); }, "Wrong number of devices (0)"},
        {"devices 2", [](uint8_t* s) { Put<uint64_t>(s + 0x88, 2); }, nullptr},
        {"devices max", [](uint8_t* s) { Put<uint64_t>(s + 0x88, 0x80000000); }, nullptr},
        {"devices above", [](uint8_t* s) { Put<uint64_t>(s + 0x88, 0x80000001); }, "Wrong number of devices (0x80000001)"},
        {"array 96", [](uint8_t* s) { Put<uint32_t>(s + 0xA0, 96); }, "Wrong system chank array size (0x60)"},
        {"array 97", [](uint8_t* s) { Put<uint32_t>(s + 0xA0, 97); }, nullptr},
        {"array 2048", [](uint8_t* s) { Put<uint32_t>(s + 0xA0, 2048); }, nullptr},
        {"array 2049", [](uint8_t* s) { Put<uint32_t>(s + 0xA0, 2049); }, "Wrong system chank array size (0x801)"},
        {"incompat bits", [](uint8_t* s) { Put<uint64_t>(s + 0xBC, ~0ull); }, nullptr},
        {"other csum type", [](uint8_t* s) { s[0xC4] = 1; }, "Superblock checksum mismatch"},
        // The first failing check alone is reported.
        {"magic before levels",
         [](uint8_t* s) {
             // Both fields are bad, and the message must be the one for the magic, which is
             // checked before the levels.
             s[0x40] = 'X';
             s[0xC6] = 9;
         },
         "Invalid Btrfs Magic"},
    };
    for (const Case& c : cases) {
        std::string warning;
        const api::status_t st = Check(c.change, &warning);
        // A refused superblock gives the same status whatever the reason, so the message is what
        // tells the cases apart.
        if (c.message) {
            EXPECT_EQ(st, api::ERR_NOTRECOGNIZED) << c.name;
            EXPECT_NE(warning.find(c.message), std::string::npos) << c.name << ": " << warning;
        } else {
            EXPECT_EQ(st, api::OK) << c.name << ": " << warning;
        }
    }
}

TEST_F(BtrfsSuper, ChecksumAndDeviceSize) {
    std::string warning;
    // Not sealed, so the stored checksum no longer fits the changed byte.
    EXPECT_EQ(Check([](uint8_t* s) { s[0x12B] ^= 1; }, &warning, false), api::ERR_NOTRECOGNIZED);
    EXPECT_NE(warning.find("Superblock checksum mismatch"), std::string::npos);
    // Byte 8 lies in the checksum field but past the 4 bytes that Seal writes. The refusal shows
    // that the rest of the field is compared as well.
    EXPECT_EQ(Check([](uint8_t* s) { s[8] = 1; }, &warning, true), api::ERR_NOTRECOGNIZED);
    EXPECT_NE(warning.find("Superblock checksum mismatch"), std::string::npos);
    // A device of 0x10FFF bytes is refused before anything is read.
    EXPECT_EQ(Check([](uint8_t*) {}, &warning, true, 0x10FFF), api::ERR_NOTRECOGNIZED);
    // No dump was logged, so Init stopped before it had a superblock to print.
    EXPECT_FALSE(Has("Parameters of BTRFS"));
}

TEST_F(BtrfsSuper, DumpComesFirstAndNamesTheLabelOnlyForBtrfs) {
    std::string warning;
    ASSERT_EQ(Check([](uint8_t*) {}, &warning), api::OK);
    EXPECT_TRUE(Has("=== Parameters of BTRFS->le ======"));
    EXPECT_TRUE(Has("Magic           : _BHRfS_M"));
    EXPECT_TRUE(Has("Label           : mkfslabel"));
    EXPECT_TRUE(Has("Node size       : 0x4000"));
    // With another magic the dump still shows those 8 bytes but leaves out the label, and the
    // refusal follows it.
    ASSERT_EQ(Check([](uint8_t* s) { std::memcpy(s + 0x40, "NXSBNXSB", 8); }, &warning), api::ERR_NOTRECOGNIZED);
    EXPECT_TRUE(Has("Magic           : NXSBNXSB"));
    EXPECT_FALSE(Has("Label"));
    EXPECT_TRUE(Has("Invalid Btrfs Magic"));
}

// Every chunk item maps as btrfs-progs lists it: start, last byte, and the
// first byte past the chunk is not taken from it.
void ExpectChunkMapping(const std::string& image) {
    // The expected mapping comes from the btrfs tool and not from this library, so both would have
    // to be wrong in the same way to agree.
    const std::vector<DumpChunk> chunks = DumpChunks(image);
    ASSERT_FALSE(chunks.empty());
    Mounted m(image);
    ASSERT_EQ(m.init, api::OK);
    ASSERT_EQ(m.trees, api::OK);
    for (const DumpChunk& c : chunks) {
        // stripe0 is the device offset of the chunk's first stripe. Within a chunk the mapping is
        // linear, so the start, the middle and the last byte all keep the same distance to it.
        EXPECT_EQ(m.sb->MapLogical(c.logical), c.stripe0) << c.logical;
        EXPECT_EQ(m.sb->MapLogical(c.logical + c.length - 1), c.stripe0 + c.length - 1) << c.logical;
        EXPECT_EQ(m.sb->MapLogical(c.logical + c.length / 2), c.stripe0 + c.length / 2) << c.logical;
        // If another chunk begins right where this one ends, that address is mapped rightly, so
        // the 0 for an unmapped address is expected only without such a neighbour.
        bool next = false;
        for (const DumpChunk& d : chunks) next |= d.logical == c.logical + c.length;
        if (!next) {
            EXPECT_EQ(m.sb->MapLogical(c.logical + c.length), 0u) << c.logical;
        }
    }
    // Below the first chunk nothing maps.
    EXPECT_EQ(m.sb->MapLogical(chunks.front().logical - 1), 0u);
}

TEST_F(BtrfsSuper, ChunkMappingMatchesDumpTreeOnMkfsImage) { ExpectChunkMapping(Images::Mkfs()); }

TEST_F(BtrfsSuper, ChunkMappingMatchesDumpTreeAfterKernelBalance) {
    if (Images::Kernel().empty()) GTEST_SKIP() << Images::Get().kernelSkip;
    ExpectChunkMapping(Images::Kernel());
    // Balancing moves chunks to logical addresses past the device's size;
    // tree blocks there still load (their header names their own address).
    uint64_t end = 0;
    for (const DumpChunk& c : DumpChunks(Images::Kernel())) end = std::max(end, c.logical + c.length);
    // 300 MiB. Without this check the test could pass on a volume whose chunks were never moved.
    EXPECT_GT(end, uint64_t(300) << 20);
}

TEST_F(BtrfsSuper, MountOpensTreesAndBuildsBitmapFromExtentTree) {
    Mounted m(Images::Mkfs());
    ASSERT_EQ(m.trees, api::OK);
    // Tree 5 is the top-level file tree, the default until a subvolume is chosen.
    EXPECT_EQ(m.sb->DefaultTree()->Id(), 5u);
    EXPECT_EQ(m.sb->DefaultTree()->RootKey().type, BTRFS_ROOT_ITEM);
    EXPECT_FALSE(m.sb->SubvolumesPresent());
    EXPECT_EQ(m.sb->ShadowTree(), nullptr);
    EXPECT_FALSE(m.Logged("Subvolumes detected"));
    // The key is logged in hex: 84 is 132, the type of a root item.
    EXPECT_TRUE(m.Logged("ROOT_TREE_DIR DIR_ITEM -> (5 84 -1)"));
    EXPECT_EQ(m.sb->GetBlockSize(), 4096u);
    EXPECT_EQ(m.sb->GetTotalBlocks(), m.sb->TotalBytes() / 4096);
    // The expected free count comes from the superblock's two byte totals, not from counting bits
    // in the bitmap.
    EXPECT_EQ(m.sb->GetFreeBlocks(), (m.sb->TotalBytes() - m.sb->BytesUsed()) / 4096);
    // Every extent btrfs-progs lists is used in the bitmap; the superblock too.
    VORN::CSpBitmap* bm = m.sb->VolumeBitmap();
    ASSERT_NE(bm, nullptr);
    // The superblock at 0x10000 is in block 16. Block 0, in front of it, belongs to no extent and
    // must stay free.
    EXPECT_TRUE(bm->IsUsed(0x10000 / 4096, 1));
    EXPECT_TRUE(bm->IsFree(0, 1));
    uint64_t extents = 0;
    for (const DumpKey& k : DumpKeys(Images::Mkfs(), "extent")) {
        if (k.type != BTRFS_EXTENT_ITEM && k.type != BTRFS_METADATA_ITEM) continue;
        // In an extent item the key's offset is the length in bytes. In a metadata item it is the
        // tree level, so the length there is one node.
        const uint64_t length = k.type == BTRFS_EXTENT_ITEM ? k.offset : m.sb->NodeSize();
        // Extent addresses are logical while the bitmap counts device blocks, so they are mapped
        // first. 0 would mean that no chunk covers the extent.
        const uint64_t device = m.sb->MapLogical(k.objectId);
        ASSERT_NE(device, 0u);
        // The length is rounded up to whole blocks: a 16384-byte node takes 4.
        EXPECT_TRUE(bm->IsUsed(device / 4096, (length + 4095) / 4096)) << k.objectId;
        ++extents;
    }
    // Makes sure that the loop really compared something.
    EXPECT_GT(extents, 10u);
    uint8_t bits[16];
    ASSERT_EQ(m.sb->ReadVolumeBitmap(0, bits, sizeof bits), api::OK);
    // Block 16 is bit 0 of byte 2, counted from the low end of the byte.
    EXPECT_EQ(bits[2] & 1, 1); // sector 16: the superblock
}

TEST_F(BtrfsSuper, KernelVolumeWithSubvolumesOpensShadowTreeAndListsThem) {
    if (Images::Kernel().empty()) GTEST_SKIP() << Images::Get().kernelSkip;
    // Make a subvolume the default so the default tree differs from tree 5.
    const std::string& image = Images::Kernel();
    Mounted plain(image);
    ASSERT_EQ(plain.trees, api::OK);
    // The volume already holds a subvolume here, but the default is still tree 5, so none is
    // reported. It is the changed default that matters below.
    EXPECT_FALSE(plain.sb->SubvolumesPresent());
    testsupport::TempDir mnt;
    if (testsupport::RunCommand("mount -o loop " + testsupport::Quote(image) + " " + testsupport::Quote(mnt.Path())) != 0)
        GTEST_SKIP() << "no btrfs loop mount here";
    // The result is kept and checked only after the unmount, so that a failure does not leave the
    // volume mounted.
    const int rc = testsupport::RunCommand("btrfs subvolume set-default 256 " + testsupport::Quote(mnt.Path()));
    testsupport::RunCommand("umount " + testsupport::Quote(mnt.Path()));
    ASSERT_EQ(rc, 0);
    Mounted m(image);
    ASSERT_EQ(m.trees, api::OK);
    EXPECT_TRUE(m.sb->SubvolumesPresent());
    // 256 is the number of the first subvolume of a volume.
    EXPECT_EQ(m.sb->DefaultTree()->Id(), 256u);
    ASSERT_NE(m.sb->ShadowTree(), nullptr);
    EXPECT_EQ(m.sb->ShadowTree()->Id(), 256u); // the first ROOT_REF of tree 5
    EXPECT_TRUE(m.Logged("Subvolumes detected. Scan FS_TREE..."));
    EXPECT_TRUE(m.Logged("DIR_ITEM"));
    // The numbers are in hex: 100 is tree 256 and 84 the type of a root item.
    EXPECT_TRUE(m.Logged("sub1  (100  84  0)") || m.Logged("sub1  (100  84"));
    EXPECT_TRUE(m.Logged("INODE_ITEM"));
    EXPECT_FALSE(m.Logged("Unsupported item type"));
    // Back to tree 5 as default for the other tests.
    ASSERT_EQ(testsupport::RunCommand("mount -o loop " + testsupport::Quote(image) + " " + testsupport::Quote(mnt.Path())), 0);
    testsupport::RunCommand("btrfs subvolume set-default 5 " + testsupport::Quote(mnt.Path()));
    testsupport::RunCommand("umount " + testsupport::Quote(mnt.Path()));
}

TEST_F(BtrfsSuper, FixtureVolumesMount) {
    // Kernel-written volumes from outside: the btrfs-progs compression test
    // image and Debian's forensics sample.
    const std::string fixtures = std::string(BC_FIXTURES_DIR) + "/btrfs/btrfsprogs-compress.raw.xz";
    const std::string forensic = "/usr/share/forensics-samples/fs.btrfs.xz";
    if (!testsupport::HaveTool("btrfs")) GTEST_SKIP() << "btrfs (btrfs-progs) is not installed";
    if (!std::filesystem::exists(fixtures)) GTEST_SKIP() << "the fixture btrfs/btrfsprogs-compress.raw.xz is missing";
    if (!std::filesystem::exists(forensic)) GTEST_SKIP() << "forensics-samples-btrfs is not installed";
    testsupport::TempDir tmp;
    // The forensic sample is a partitioned disk: its volume starts at sector 2048.
    for (const auto& [xz, skip] : {std::pair<std::string, int>{fixtures, 0}, {forensic, 2048}}) {
        const std::string img = tmp / "v.img";
        // dd skips in units of 512 bytes, so 2048 drops the first 1 MiB of the disk. It also cuts
        // v.img to nothing when it opens it, so the second volume does not keep data from the
        // first.
        ASSERT_EQ(testsupport::RunCommand("xz -dc " + testsupport::Quote(xz) + " | dd of=" + testsupport::Quote(img) +
                                          " bs=512 skip=" + std::to_string(skip) + " conv=sparse status=none"),
                  0);
        Mounted m(img);
        EXPECT_EQ(m.init, api::OK) << xz;
        EXPECT_EQ(m.trees, api::OK) << xz;
        // The chunk list is read from the unpacked volume, so no addresses are fixed in the test.
        const std::vector<DumpChunk> chunks = DumpChunks(img);
        EXPECT_FALSE(chunks.empty()) << xz;
        for (const DumpChunk& c : chunks) EXPECT_EQ(m.sb->MapLogical(c.logical), c.stripe0) << xz;
    }
}

} // namespace
