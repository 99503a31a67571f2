// FAT volumes: recognition and the width chosen by the cluster count, the
// mount's geometry against fsstat and fsck.fat, refusal of other file
// systems after sector 0, damaged boot sectors, dirty state, labels and the
// FSInfo sector written at unmount.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "core/timemgr.h"
#include "fat_test_util.h"
#include "fslib/mkhfs.h"
#include "fslib/volume.h"

namespace {

using namespace fattest;

// Strips trailing spaces and newlines and leaves leading blanks alone. It serves both the
// space-padded labels printed by fsstat and the newline that ends a path printed by find.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
    return s;
}

// Base of the tests here. Googletest builds a new fixture object for each test, so each one starts
// with its own temporary directory and fixed names such as v.img or hfs.img can't collide between
// tests.
class FatVolume : public ::testing::Test {
protected:
    // A skip issued in SetUp keeps the test body from running, so the tests can call the external
    // FAT tools without checking for them again.
    void SetUp() override {
        const std::string missing = ToolsMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
    }
    testsupport::TempDir dir;
};

// --- the mount against the outside readers ------------------------------------------------------

struct ImageCase {
    const char* title;
    // A plain function pointer: the lambdas in the table must stay without captures and get the
    // test's directory as an argument.
    std::string (*make)(const testsupport::TempDir&);
    const char* fixture = nullptr;  // the shared file it comes from, if any
};

// Formats an image and returns its path, or an empty string when a step fails, which callers
// assert on. The name is v.img each time, so a second call with the same directory reuses the path
// of the first image; finish with that one, or read it into memory, before calling again.
std::string MakeWith(const testsupport::TempDir& d, uint64_t size, const std::string& options, bool fill) {
    const std::string path = d / "v.img";
    if (!MakeFat(path, size, options)) return {};
    // Two files of different size, one with a long name and one with a short one, give the volume
    // used clusters and directory entries. Without them the free-cluster comparison would see an
    // almost empty FAT.
    if (fill) {
        HostFile(d / "a.bin", 70000, 1);
        HostFile(d / "b.bin", 3000, 2);
        if (!Mcopy(path, d / "a.bin", "/Some Long Name.bin") || !Mcopy(path, d / "b.bin", "/B.BIN")) return {};
    }
    return path;
}

// Unpacks a shared archive into the test's directory and finds the image by its .dd suffix. The
// search covers the whole directory, so the archive must hold a single .dd file: two matches would
// come back as one string with a newline inside. No match gives an empty string.
std::string Unzip(const testsupport::TempDir& d, const char* zip) {
    if (RunCommand("unzip -o -q " + Quote(Fixture(zip)) + " -d " + Quote(d.Path())) != 0) return {};
    std::string out;
    RunCommand("find " + Quote(d.Path()) + " -name '*.dd'", &out);
    return Trim(out);
}

// The sizes are picked so that the cluster count fits the width asked for. 20 MiB at 4 sectors of
// 512 bytes is at most 10240 clusters, inside the FAT16 range; 40 MiB at one sector is about
// 80000, above 65524; 300 MiB at one 4096-byte sector is at most 76800, again FAT32.
const ImageCase kImages[] = {
    {"mkfs FAT12", [](const testsupport::TempDir& d) { return MakeWith(d, 4 << 20, "-F 12 -n LABEL12", true); }},
    {"mkfs FAT16", [](const testsupport::TempDir& d) { return MakeWith(d, 20 << 20, "-F 16 -s 4 -n LABEL16", true); }},
    {"mkfs FAT32", [](const testsupport::TempDir& d) { return MakeWith(d, 40 << 20, "-F 32 -s 1", true); }},
    {"mkfs FAT32 4K sectors",
     [](const testsupport::TempDir& d) { return MakeWith(d, 300 << 20, "-F 32 -S 4096 -s 1 -n BIGSECT", false); }},
    {"dftt FAT12", [](const testsupport::TempDir&) { return Fixture("fat/dftt-5-fat12-daylight.dd"); },
     "fat/dftt-5-fat12-daylight.dd"},
    {"dftt FAT16", [](const testsupport::TempDir&) { return Fixture("fat/dftt-6-fat16-undel.dd"); },
     "fat/dftt-6-fat16-undel.dd"},
    {"dftt FAT16 label", [](const testsupport::TempDir& d) { return Unzip(d, "fat/dftt-9-fat16-label.zip"); },
     "fat/dftt-9-fat16-label.zip"},
};

// For each image, fsstat and fsck.fat give the expected values and the mount has to reproduce
// them. The mkfs images come first in the table, so they are compared before a shared file is
// looked for.
TEST_F(FatVolume, GeometryAndCountsMatchFsstatAndFsck) {
    for (const ImageCase& c : kImages) {
        SCOPED_TRACE(c.title);
        if (c.fixture) BC_SKIP_WITHOUT_FIXTURE(Fixture(c.fixture));
        const std::string image = c.make(dir);
        ASSERT_FALSE(image.empty());
        auto st = Fsstat(image);
        ASSERT_FALSE(st.empty());
        FatDevice dev(image);
        ASSERT_TRUE(dev.Ok());

        int accepted = 0;
        const Width* w = MountingWidth(&dev, &accepted);
        // Exactly one width may accept the image. This has to stay an ASSERT ahead of the first
        // use of w, which has no meaning when nothing mounted.
        ASSERT_EQ(accepted, 1);
        EXPECT_EQ(w->name, st["File System Type"]);

        Mounted m(&dev, w->factory);
        ASSERT_EQ(m.status, api::OK);
        VORN::CFileSystemFat* fs = m.fs;
        EXPECT_STREQ(fs->GetFsName(), w->name);
        EXPECT_EQ(std::to_string(fs->GetBytesPerSector()), st["Sector Size"]);
        EXPECT_EQ(std::to_string(fs->GetBytesPerCluster()), st["Cluster Size"]);
        // GetClusterEnd is one past the last cluster number, while fsstat prints an inclusive
        // range. Numbering starts at 2, so 4084 clusters run from 2 to 4085 and the end is 4086.
        EXPECT_EQ(fs->GetClusterEnd() - 1, Range(st["Total Cluster Range"]).second);
        const auto fat0 = Range(st["* FAT 0"]);
        // The first FAT follows the reserved area directly, so its first sector number equals the
        // count of reserved sectors.
        EXPECT_EQ(fs->GetReservedSectors(), fat0.first);
        // fsstat ranges include both ends: a FAT shown as 1 - 9 has 9 sectors, hence the + 1.
        EXPECT_EQ(fs->GetFatSectors(), fat0.second - fat0.first + 1);
        EXPECT_EQ(fs->GetFirstDataSector(), Range(st["** Cluster Area"]).first);
        // FAT12 and FAT16 have a fixed root directory area in front of the clusters. On FAT32 the
        // root is an ordinary cluster chain, so the mount must report no root sectors.
        if (w->bit != VORN::FS_TYPE_FAT32) {
            const auto root = Range(st["** Root Directory"]);
            EXPECT_EQ(fs->GetRootFirstSector(), root.first);
            EXPECT_EQ(fs->GetRootSectors(), root.second - root.first + 1);
        } else {
            EXPECT_EQ(fs->GetRootSectors(), 0u);
        }

        uint64_t freeClusters = 0, total = 0, serialLength = 0;
        uint32_t clusterSize = 0, state = 0, sectorSize = 0;
        uint8_t serial[4] = {};
        char label[64] = {};
        ASSERT_EQ(fs->GetVolumeInfo(&freeClusters, &total, &clusterSize, serial, sizeof(serial), &serialLength,
                                    api::ENC_UTF8, label, sizeof(label), &state, &sectorSize),
                  api::OK);
        // fsck.fat reports used and total clusters, not free ones, so the free count is compared
        // with the difference.
        uint64_t fsckUsed = 0, fsckTotal = 0;
        ASSERT_TRUE(FsckClusters(image, &fsckUsed, &fsckTotal));
        EXPECT_EQ(total, fsckTotal);
        EXPECT_EQ(freeClusters, fsckTotal - fsckUsed);
        EXPECT_EQ(serialLength, 4u);
        char id[16];
        // The serial arrives as four little-endian bytes. It is turned into a number and printed
        // without zero padding, because the comparison with fsstat's text is by string.
        std::snprintf(id, sizeof(id), "0x%x", VORN::FatGet32(serial));
        EXPECT_EQ(id, st["Volume ID"]);
        // A label entry in the root directory takes precedence; the boot sector's label is the
        // fallback when there is no such entry.
        std::string expected = Trim(st["Volume Label (Root Directory)"]);
        if (expected.empty()) expected = Trim(st["Volume Label (Boot Sector)"]);
        EXPECT_EQ(std::string(label), expected);
        EXPECT_EQ(state, VORN::FAT_STATE_CLEAN);
        EXPECT_TRUE(m.Logged("=== Parameters of FAT"));
        // Unmounting explicitly, while m and dev still exist, lets the next two checks see the
        // memory given back and the list of writes after the unmount.
        m.Unmount();
        EXPECT_EQ(m.HeldBytes(), 0u);
        EXPECT_TRUE(dev.writes.empty()); // a mount and an unchanged unmount write nothing
    }
}

// The width follows the cluster count: 4084 clusters is FAT12, 4085 FAT16,
// 65524 FAT16; a FAT16 layout with 65525 clusters is nobody's. fsstat, which
// counts the same way, agrees on the readable ones.
TEST_F(FatVolume, WidthChosenByClusterCountAtTheBoundaries) {
    struct Case {
        const char* format;
        uint32_t clusters;
        const char* width; // null: refused by all three (a FAT12 FAT is too small for FAT16)
    };
    // The same layout is tried on both sides of each limit. With -F 12 the FAT holds 12-bit
    // entries, so at 4085 clusters, where the count says FAT16, it is too short for 16-bit ones.
    // With -F 16 at 65525 the count is past FAT16, but the layout isn't that of FAT32.
    const Case cases[] = {
        {"-F 12", 4082, "FAT12"}, {"-F 12", 4084, "FAT12"}, {"-F 12", 4085, nullptr}, {"-F 16", 4085, "FAT16"},
        {"-F 16", 65524, "FAT16"}, {"-F 16", 65525, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.clusters));
        // One sector per cluster, a FAT large enough for every count tried.
        const std::string image = dir / "b.img";
        const bool fat12 = std::string(c.format) == "-F 12";
        ASSERT_TRUE(MakeFat(image, fat12 ? (4096u << 9) : (65700u << 9),
                            std::string(c.format) + " -s 1 -S 512 -r 16 -f 1 -R 1" + (fat12 ? "" : " -a")));
        // Growing the file leaves room for totals above the formatted size. With a 256-sector FAT,
        // 65525 clusters need 1 + 256 + 1 + 65525 = 65783 sectors, more than the 65700 that were
        // formatted.
        ASSERT_EQ(RunCommand("truncate -s " + std::to_string(fat12 ? 4200u << 9 : 66000u << 9) + " " + Quote(image)), 0);
        auto bytes = ReadImage(image);
        const uint32_t fatSectors = VORN::FatGet16(bytes.data() + 22);
        // One reserved sector (-R 1), a single FAT (-f 1) and one root sector: 16 entries of 32
        // bytes fill 512 bytes. Changing those options means changing this sum.
        const uint32_t firstData = 1 + fatSectors + 1;
        // Entries that fit in the FAT: bytes * 2 / 3 at 12 bits, bytes * 2 / 4 at 16 bits. Entries
        // 0 and 1 belong to no cluster, hence the + 2. A 12-sector FAT12 table holds 6144 * 2 / 3
        // = 4096 entries, enough for 4085 + 2. Without this the FAT size, not the cluster count,
        // could decide the result.
        ASSERT_GE(uint64_t(fatSectors) * 512 * 2 / (fat12 ? 3 : 4), c.clusters + 2u);
        const uint32_t total = firstData + c.clusters;
        ASSERT_LE(uint64_t(total) * 512, bytes.size());
        // The sector total goes in the 16-bit field at offset 19 if it fits; otherwise that field
        // is zero and the 32-bit one at offset 32 holds it. The FAT12 cases take the first branch,
        // and the counts near 65525 the second, as their total passes 65535.
        if (total < 0x10000) {
            VORN::FatPut16(bytes.data() + 19, total);
            VORN::FatPut32(bytes.data() + 32, 0);
        } else {
            VORN::FatPut16(bytes.data() + 19, 0);
            VORN::FatPut32(bytes.data() + 32, total);
        }
        WriteImage(image, bytes);
        FatDevice dev(image);
        int accepted = 0;
        const Width* w = MountingWidth(&dev, &accepted);
        if (!c.width) {
            EXPECT_EQ(accepted, 0);
            continue;
        }
        ASSERT_EQ(accepted, 1);
        EXPECT_STREQ(w->name, c.width);
        EXPECT_EQ(Fsstat(image)["File System Type"], c.width);
        // The refusing neighbour names itself.
        const Width& other = WidthOf(std::string(c.width) == "FAT12" ? "FAT16" : "FAT12");
        // The width on the other side of the 4084/4085 limit is asked to mount the same image. It
        // has to refuse it and log its own name, not the name of the width that fits.
        Mounted m(&dev, other.factory);
        EXPECT_EQ(m.status, api::ERR_NOTRECOGNIZED);
        EXPECT_TRUE(m.Logged(std::string("This volume can not be ") + other.name));
    }
}

// --- other file systems -------------------------------------------------------------------------

TEST_F(FatVolume, OtherFileSystemsAreRefusedAfterSectorZero) {
    if (!testsupport::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
    std::vector<std::pair<std::string, std::string>> images = {
        {"exFAT", Fixture("exfat/goexfat-test.exfat")},
        {"APFS", Fixture("apfs/dfvfs-apfs.raw")},
    };
    for (const auto& named : images) BC_SKIP_WITHOUT_FIXTURE(named.second);
    const std::string ntfs = dir / "ntfs.img";
    ASSERT_EQ(RunCommand("truncate -s 16M " + Quote(ntfs) + " && mkntfs -q -F -f " + Quote(ntfs)), 0);
    images.emplace_back("NTFS", ntfs);
    {
        const std::string hfs = dir / "hfs.img";
        ASSERT_TRUE(testsupport::MakeImage(hfs, 16 << 20));
        core::TMemMgr mm(nullptr, 0);
        core::StringManager sm(&mm, nullptr);
        core::TimeManager time;
        // The block scope closes this writable disk before the image is opened again through
        // FatDevice below.
        testsupport::FileDisk disk(hfs, 512, true);
        ASSERT_EQ(VORN::FormatHfs(&mm, &disk, &sm, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF8, "H", 1, nullptr,
                                  nullptr),
                  api::OK);
        images.emplace_back("HFS+", hfs);
    }
    for (const auto& [title, image] : images) {
        SCOPED_TRACE(title);
        FatDevice dev(image);
        ASSERT_TRUE(dev.Ok());
        for (const Width& w : kWidths) {
            // Cleared for each width, since the one device is shared by the mounts and the read
            // count must belong to a single attempt.
            dev.reads.clear();
            Mounted m(&dev, w.factory);
            EXPECT_EQ(m.status, api::ERR_NOTRECOGNIZED) << w.name;
            ASSERT_EQ(dev.reads.size(), 1u) << w.name;
            EXPECT_EQ(dev.reads[0], std::make_pair(uint64_t(0), uint64_t(512)));
        }
        EXPECT_TRUE(dev.writes.empty());
    }
}

// The mount loop tries the FAT widths first and goes on past them.
TEST_F(FatVolume, MountLoopPicksTheWidthAndPassesOthersOn) {
    const std::string fat = MakeWith(dir, 20 << 20, "-F 16", false);
    ASSERT_FALSE(fat.empty());
    const std::string hfs = dir / "hfs.img";
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    core::TimeManager time;
    ASSERT_TRUE(testsupport::MakeImage(hfs, 16 << 20));
    {
        testsupport::FileDisk disk(hfs, 512, true);
        ASSERT_EQ(VORN::FormatHfs(&mm, &disk, &sm, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF8, "H", 1, nullptr,
                                  nullptr),
                  api::OK);
    }
    testsupport::CapturedLog cap;
    const VORN::FsServices services{&mm, &sm, &cap.log, nullptr, &time};
    // All four types are allowed, so the choice rests on what the volume finds on the device. The
    // FAT16 image must get past FAT12, and the HFS+ image past all three widths.
    const uint64_t all = VORN::FS_TYPE_FAT12 | VORN::FS_TYPE_FAT16 | VORN::FS_TYPE_FAT32 | VORN::FS_TYPE_HFS;
    for (const auto& [image, expected] : {std::make_pair(fat, VORN::FS_TYPE_FAT16), std::make_pair(hfs, VORN::FS_TYPE_HFS)}) {
        SCOPED_TRACE(image);
        FatDevice dev(image);
        api::IDeviceRWBlock* devices[1] = {&dev};
        VORN::CVolume vol;
        vol.InitFrom(&mm, &services);
        uint64_t type = 0;
        ASSERT_EQ(vol.Mount(devices, 1, all, &type, 0, nullptr), api::OK);
        EXPECT_EQ(type, expected);
        vol.Unmount();
    }
}

// --- damaged boot sectors ---------------------------------------------------------------------------

TEST_F(FatVolume, DamagedBootSectorsAreRefused) {
    const std::string image = MakeWith(dir, 20 << 20, "-F 16 -s 4", false);
    ASSERT_FALSE(image.empty());
    // Kept in memory as the pristine copy. Each case patches a copy of it, so damage from one case
    // doesn't carry over to the next.
    const auto good = ReadImage(image);
    struct Case {
        const char* title;
        uint32_t offset;
        uint32_t width; // bytes
        uint32_t value;
        const char* message;
    };
    const Case cases[] = {
        {"sector size 8192", 11, 2, 8192, "FAT: Invalid sector size"},
        {"sector size 0", 11, 2, 0, "FAT: Invalid sector size"},
        {"sector size 768", 11, 2, 768, "FAT: Invalid sector size"},
        {"3 sectors per cluster", 13, 1, 3, "FAT: Invalid FAT cluster size"},
        {"no reserved sectors", 14, 2, 0, "FAT: Invalid FAT parameters"},
        {"no FATs", 16, 1, 0, "FAT: Invalid FAT parameters"},
        {"no signature", 510, 2, 0x1234, "FAT: Invalid magic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto bytes = good;
        // Stores the value little-endian over c.width bytes: 8192 is 0x2000, so offset 11 gets
        // 0x00 and offset 12 gets 0x20.
        for (uint32_t i = 0; i < c.width; ++i) bytes[c.offset + i] = uint8_t(c.value >> (8 * i));
        FatDevice dev(bytes);
        // Each width must give the same message, so the result doesn't depend on which one is
        // tried first.
        for (const Width& w : kWidths) {
            Mounted m(&dev, w.factory);
            EXPECT_EQ(m.status, api::ERR_NOTRECOGNIZED);
            EXPECT_TRUE(m.Logged(c.message)) << w.name;
        }
    }
    // A FAT too small for the clusters cuts the cluster count.
    auto bytes = good;
    const uint32_t fatSectors = VORN::FatGet16(bytes.data() + 22);
    // Move the data area: fewer FAT sectors with a larger reserved area keeps
    // every other sector where it was.
    VORN::FatPut16(bytes.data() + 22, fatSectors - 8);
    // Two FAT copies shortened by 8 sectors free 16, and the reserved area takes those 16, so the
    // root directory and the clusters stay in place.
    VORN::FatPut16(bytes.data() + 14, VORN::FatGet16(bytes.data() + 14) + 16);
    FatDevice dev(bytes);
    Mounted m(&dev, &VORN::CreateFat16FileSystem);
    ASSERT_EQ(m.status, api::OK);
    EXPECT_TRUE(m.Logged("Truncate MaxLcn due to FAT size"));
    // The end equals the number of 16-bit entries in the shortened FAT, entries 0 and 1 included.
    // If the FAT had 40 sectors, 32 remain and the end is 32 * 512 / 2 = 8192, still enough
    // clusters for FAT16.
    EXPECT_EQ(m.fs->GetClusterEnd(), (fatSectors - 8) * 512 / 2);
}

TEST_F(FatVolume, Fat32BackupBootSectorMustMatch) {
    const std::string image = MakeWith(dir, 40 << 20, "-F 32 -s 1", false);
    ASSERT_FALSE(image.empty());
    const auto good = ReadImage(image);
    // Offset 50 of a FAT32 boot sector holds the sector number of its backup; sectors are 512
    // bytes in this image.
    const uint32_t backup = VORN::FatGet16(good.data() + 50) * 512;
    struct Case {
        uint32_t offset;
        api::status_t status;
    };
    // One byte of the backup is changed per case. Differences at 65, the reserved byte, and at
    // 100, in the boot code, are tolerated. The jump at 1, the sectors per cluster at 13, the
    // serial at 70 and the signature at 511 must match. The answer is ERR_INCONSISTENT and not
    // ERR_NOTRECOGNIZED, as the volume is still seen as FAT32.
    for (const Case& c : {Case{65, api::OK}, Case{13, api::ERR_INCONSISTENT}, Case{70, api::ERR_INCONSISTENT},
                          Case{1, api::ERR_INCONSISTENT}, Case{511, api::ERR_INCONSISTENT}, Case{100, api::OK}}) {
        SCOPED_TRACE(c.offset);
        auto bytes = good;
        // XOR with a nonzero value is sure to change the byte, whatever it held before.
        bytes[backup + c.offset] ^= 0x5A;
        FatDevice dev(bytes);
        Mounted m(&dev, &VORN::CreateFat32FileSystem);
        EXPECT_EQ(m.status, c.status);
    }
    // A FAT16 volume is not FAT32: its 16-bit FAT size is set.
    const std::string fat16 = MakeWith(dir, 20 << 20, "-F 16", false);
    FatDevice dev(fat16);
    Mounted m(&dev, &VORN::CreateFat32FileSystem);
    EXPECT_EQ(m.status, api::ERR_NOTRECOGNIZED);
}

// --- dirty state, labels, FSInfo ------------------------------------------------------------------

uint32_t FatEntry1(const std::vector<uint8_t>& bytes, uint32_t copy, bool fat32) {
    const uint32_t reserved = VORN::FatGet16(bytes.data() + 14);
    uint32_t fatSectors = VORN::FatGet16(bytes.data() + 22);
    if (!fatSectors) fatSectors = VORN::FatGet32(bytes.data() + 36);
    const uint8_t* fat = bytes.data() + (uint64_t(reserved) + uint64_t(copy) * fatSectors) * 512;
    return fat32 ? VORN::FatGet32(fat + 4) : VORN::FatGet16(fat + 2);
}

TEST_F(FatVolume, DirtyStateReadsAndWritesFatEntryOne) {
    struct Case {
        const char* options;
        bool fat32;
        // The bit of FAT entry 1 that is set while the volume is clean; a cleared bit means dirty.
        uint32_t bit;
    };
    for (const Case& c : {Case{"-F 32 -s 1", true, 0x08000000}, Case{"-F 16", false, 0x8000}}) {
        SCOPED_TRACE(c.options);
        const std::string image = MakeWith(dir, 40 << 20, c.options, false);
        ASSERT_FALSE(image.empty());
        auto bytes = ReadImage(image);
        const uint32_t reserved = VORN::FatGet16(bytes.data() + 14);
        // Clear the clean bit in the first FAT only: the mount reads copy 0.
        uint8_t* e1 = bytes.data() + uint64_t(reserved) * 512 + (c.fat32 ? 4 : 2);
        // The mask clears that one bit and keeps the rest of the entry, so the dirty state is the
        // sole difference the mount can see.
        if (c.fat32)
            VORN::FatPut32(e1, VORN::FatGet32(e1) & ~c.bit);
        else
            VORN::FatPut16(e1, VORN::FatGet16(e1) & ~c.bit);
        WriteImage(image, bytes);
        {
            FatDevice dev(image, true);
            Mounted m(&dev, c.fat32 ? &VORN::CreateFat32FileSystem : &VORN::CreateFat16FileSystem);
            ASSERT_EQ(m.status, api::OK);
            uint32_t state = 0;
            ASSERT_EQ(m.fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, &state, nullptr),
                      api::OK);
            EXPECT_EQ(state, VORN::FAT_STATE_DIRTY);
            EXPECT_EQ(m.fs->GetVolumeFlags() & 0x60, 0x60u);
            // Drops what was recorded so far, so that the count below covers the one state change.
            dev.writes.clear();
            ASSERT_EQ(m.fs->SetVolumeInfo(nullptr, 0, 0, nullptr, VORN::FAT_STATE_CLEAN), api::OK);
            EXPECT_EQ(m.fs->GetVolumeFlags() & 0x60, 0u);
            // Written at once, to both copies, before any flush.
            EXPECT_EQ(dev.writes.size(), 2u);
            // Read back while the volume is still mounted, which shows that the change reached the
            // image without help from the unmount.
            bytes = ReadImage(image);
            for (uint32_t copy = 0; copy < 2; ++copy) EXPECT_TRUE(FatEntry1(bytes, copy, c.fat32) & c.bit);
            ASSERT_EQ(m.fs->SetVolumeInfo(nullptr, 0, 0, nullptr, VORN::FAT_STATE_DIRTY), api::OK);
            EXPECT_EQ(m.fs->GetVolumeFlags() & 0x20, 0x20u);
        }
        // The block has ended and the volume is unmounted. The dirty state set last must have
        // survived that, in both copies.
        bytes = ReadImage(image);
        EXPECT_FALSE(FatEntry1(bytes, 1, c.fat32) & c.bit);
        EXPECT_TRUE(FatCopiesEqual(image));
    }
    // FAT12 keeps no state and answers clean.
    const std::string fat12 = MakeWith(dir, 4 << 20, "-F 12", false);
    FatDevice dev(fat12, true);
    Mounted m(&dev, &VORN::CreateFat12FileSystem);
    ASSERT_EQ(m.status, api::OK);
    EXPECT_EQ(m.fs->GetFatState(), VORN::FAT_STATE_CLEAN);
    // A false return tells the caller that nothing was stored, since there is no place for the
    // state on FAT12.
    EXPECT_FALSE(m.fs->SetFatState(VORN::FAT_STATE_DIRTY));
}

TEST_F(FatVolume, LabelsOfTheRootEntryAndTheBootSector) {
    // With a label entry: it is the one reported and both change.
    const std::string labelled = MakeWith(dir, 40 << 20, "-F 32 -s 1 -n OLDNAME", false);
    ASSERT_FALSE(labelled.empty());
    {
        FatDevice dev(labelled, true);
        Mounted m(&dev, &VORN::CreateFat32FileSystem);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_NE(m.fs->FindLabelEntry(), nullptr);
        // Changes the boot label in memory so that the two labels differ; otherwise the next check
        // couldn't tell which one was reported. The field is 11 bytes, padded with spaces and
        // without a terminator.
        std::memcpy(m.fs->BootCopy() + VORN::FAT32_BS_LABEL, "BOOTONLY   ", 11);
        char label[32] = {};
        ASSERT_EQ(m.fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF8, label,
                                      sizeof(label), nullptr, nullptr),
                  api::OK);
        EXPECT_STREQ(label, "OLDNAME");
        uint16_t wide[32] = {};
        ASSERT_EQ(m.fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF16, wide,
                                      32, nullptr, nullptr),
                  api::OK);
        EXPECT_EQ(wide[0], 'O');
        // OLDNAME has seven characters, so index 7 must hold the terminator.
        EXPECT_EQ(wide[7], 0);
        // Little-endian: these bytes read back as 0x12345678 in fsstat below.
        const uint8_t serial[4] = {0x78, 0x56, 0x34, 0x12};
        // Given in lower case and found in upper case afterwards, in the boot sector and the root
        // entry alike.
        ASSERT_EQ(m.fs->SetVolumeInfo(serial, 4, api::ENC_UTF8, "new one", 0), api::OK);
    }
    // Fsstat runs after the block, because the unmount at its end writes the changed root
    // directory to the image.
    auto st = Fsstat(labelled);
    EXPECT_EQ(Trim(st["Volume Label (Boot Sector)"]), "NEW ONE");
    EXPECT_EQ(Trim(st["Volume Label (Root Directory)"]), "NEW ONE");
    EXPECT_EQ(st["Volume ID"], "0x12345678");
    auto bytes = ReadImage(labelled);
    EXPECT_EQ(std::memcmp(bytes.data(), bytes.data() + 6 * 512, 512), 0); // the backup follows
    EXPECT_EQ(Fsck(labelled), 0);

    // Without one only the boot sector changes.
    const std::string plain = MakeWith(dir, 20 << 20, "-F 16", false);
    {
        FatDevice dev(plain, true);
        Mounted m(&dev, &VORN::CreateFat16FileSystem);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.fs->FindLabelEntry(), nullptr);
        ASSERT_EQ(m.fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, "Plain", 0), api::OK);
        EXPECT_EQ(m.fs->FindLabelEntry(), nullptr);
        // Setting a label must not create a root entry, so the root directory has nothing to
        // write.
        EXPECT_FALSE(m.fs->GetRootDir()->IsDirty());
        char label[32] = {};
        ASSERT_EQ(m.fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF8, label,
                                      sizeof(label), nullptr, nullptr),
                  api::OK);
        EXPECT_STREQ(label, "PLAIN");
        // Two bytes for a four-byte serial: the call must fail rather than return part of it.
        uint8_t tiny[2];
        EXPECT_EQ(m.fs->GetVolumeInfo(nullptr, nullptr, nullptr, tiny, sizeof(tiny), nullptr, 0, nullptr, 0, nullptr,
                                      nullptr),
                  api::ERR_BUFFERTOOSMALL);
    }
    st = Fsstat(plain);
    EXPECT_EQ(Trim(st["Volume Label (Boot Sector)"]), "PLAIN");
    EXPECT_EQ(Trim(st["Volume Label (Root Directory)"]), "");
    // fsck.fat notes the boot label without a root entry, and nothing else.
    std::string out;
    // The exit status is left unchecked here, as fsck.fat has the missing root label to report;
    // its text is examined instead.
    Fsck(plain, &out);
    EXPECT_NE(out.find("there is no volume label in root directory"), std::string::npos) << out;
    EXPECT_NE(out.find("0 files"), std::string::npos) << out;
}

TEST_F(FatVolume, Fat32WritesFsInfoAtUnmountOnlyAfterAChange) {
    const std::string image = MakeWith(dir, 40 << 20, "-F 32 -s 1 -n FSINFO", true);
    ASSERT_FALSE(image.empty());
    auto bytes = ReadImage(image);
    // A stale count, as another system might leave it.
    VORN::FatPut32(bytes.data() + 512 + VORN::FAT_FSINFO_FREE, 12345);
    // Sector 7 is the backup of the FSInfo sector, next to the backup boot sector at 6. Both get
    // the stale count, so the later checks show that both were rewritten.
    VORN::FatPut32(bytes.data() + 7 * 512 + VORN::FAT_FSINFO_FREE, 12345);
    WriteImage(image, bytes);
    uint64_t freeClusters = 0;
    {
        FatDevice dev(image, true);
        Mounted m(&dev, &VORN::CreateFat32FileSystem);
        ASSERT_EQ(m.status, api::OK);
        // Nothing is changed in this mount, although the device is writable. The count is kept to
        // compare with what the second mount writes.
        freeClusters = m.fs->GetFreeClusters();
    }
    // Still the stale value: a mount without changes must leave FSInfo alone, even when its count
    // is wrong.
    EXPECT_EQ(VORN::FatGet32(ReadImage(image).data() + 512 + VORN::FAT_FSINFO_FREE), 12345u);
    {
        FatDevice dev(image, true);
        Mounted m(&dev, &VORN::CreateFat32FileSystem);
        ASSERT_EQ(m.status, api::OK);
        // A label change dirties the root directory; its flush marks the volume changed.
        ASSERT_EQ(m.fs->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, "CHANGED", 0), api::OK);
    }
    bytes = ReadImage(image);
    for (uint32_t sector : {1u, 7u}) {
        const uint8_t* fsInfo = bytes.data() + sector * 512;
        EXPECT_EQ(std::memcmp(fsInfo, "RRaA", 4), 0);
        EXPECT_EQ(std::memcmp(fsInfo + 484, "rrAa", 4), 0);
        EXPECT_EQ(VORN::FatGet32(fsInfo + VORN::FAT_FSINFO_FREE), freeClusters);
        // All ones means that no hint is given for the next free cluster.
        EXPECT_EQ(VORN::FatGet32(fsInfo + VORN::FAT_FSINFO_NEXT), 0xFFFFFFFFu);
        EXPECT_EQ(VORN::FatGet16(fsInfo + 510), 0xAA55);
    }
    // fsstat counts sectors and the mount counts clusters; the two agree because the image has one
    // sector per cluster (-s 1).
    EXPECT_EQ(Fsstat(image)["Free Sector Count (FS Info)"], std::to_string(freeClusters));
    EXPECT_EQ(Fsck(image), 0);
}

// Rewriting the boot area of an unchanged volume must reproduce the boot sector byte for byte, in
// sector 0 and in the backup at 6.
TEST_F(FatVolume, WriteBootRewritesTheFat32ReservedArea) {
    const std::string image = MakeWith(dir, 40 << 20, "-F 32 -s 1", false);
    ASSERT_FALSE(image.empty());
    const auto before = ReadImage(image);
    {
        FatDevice dev(image, true);
        Mounted m(&dev, &VORN::CreateFat32FileSystem);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.fs->WriteBoot(true), api::OK);
    }
    const auto after = ReadImage(image);
    EXPECT_EQ(std::memcmp(after.data(), before.data(), 512), 0);
    EXPECT_EQ(std::memcmp(after.data() + 6 * 512, before.data(), 512), 0);
    // The free count is left as unknown, and the unmount that ended the block has not replaced it.
    // fsck.fat has to accept this state below.
    EXPECT_EQ(VORN::FatGet32(after.data() + 512 + VORN::FAT_FSINFO_FREE), 0xFFFFFFFFu);
    // Sector 2 carries a boot signature of its own, in its last two bytes.
    EXPECT_EQ(VORN::FatGet16(after.data() + 2 * 512 + 510), 0xAA55);
    EXPECT_EQ(Fsck(image), 0);
}

} // namespace
