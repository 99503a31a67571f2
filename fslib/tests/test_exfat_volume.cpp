// exFAT volumes: recognition (foreign volumes cost one 512-byte read),
// geometry, serial and label against fsstat on mkfs.exfat images, the
// fixture and Debian's samples, the boot-region choices (BCFAT, the Android
// repair, damaged regions, sector-size retry, TexFAT, short devices, erase
// blocks), volume information changes kept clean for fsck.exfat, and
// allocation through the bitmap.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "exfat_test_util.h"
#include "fslib/exfatentry.h"
#include "job.h"

namespace {

using namespace exfattest;

// Common ground for the tests: a temporary directory that lives as long as one test, and a skip of
// the whole test when a needed tool is missing. Each image is built at the same path, so a test
// works on one image at a time and anything still mounted from an earlier one must be gone before
// the next is made.
class ExFatVolume : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so the tests need no tool check
        // of their own for these.
        const std::string missing = ToolsMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
    }
    std::string Image(uint64_t size, const std::string& options) {
        const std::string path = dir / "v.img";
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns a string.
        EXPECT_TRUE(MakeExFat(path, size, options)) << options;
        return path;
    }
    testsupport::TempDir dir;
};

// --- recognition --------------------------------------------------------------------------------

TEST_F(ExFatVolume, ForeignVolumesAreRefusedAfterOneSectorRead) {
    for (const char* tool : {"mkfs.fat", "mkntfs", "genext2fs"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    struct Foreign {
        const char* title;
        std::string command; // makes the image at $IMG
    };
    const std::string img = dir / "f.img";
    for (const char* f : {"/hfsplus/hdimac-hfsp.raw", "/apfs/dfvfs-apfs.raw"})
        BC_SKIP_WITHOUT_FIXTURE(std::string(BC_FIXTURES_DIR) + f);
    const Foreign cases[] = {
        {"FAT12", "truncate -s 4M $IMG && mkfs.fat -F 12 $IMG"},
        {"FAT16", "truncate -s 20M $IMG && mkfs.fat -F 16 $IMG"},
        {"FAT32", "truncate -s 40M $IMG && mkfs.fat -F 32 $IMG"},
        {"NTFS", "truncate -s 8M $IMG && mkntfs -F -q -f $IMG"},
        {"ext2", "genext2fs -b 4096 $IMG"},
        {"HFS+", "cp " + Quote(std::string(BC_FIXTURES_DIR) + "/hfsplus/hdimac-hfsp.raw") + " $IMG"},
        {"APFS", "cp " + Quote(std::string(BC_FIXTURES_DIR) + "/apfs/dfvfs-apfs.raw") + " $IMG"},
    };
    for (const Foreign& c : cases) {
        SCOPED_TRACE(c.title);
        // IMG is set as a separate command before the &&, so the shell already knows it when it
        // expands $IMG in the tool's arguments. The old image is removed first because truncate
        // would otherwise keep the previous case's bytes.
        ASSERT_EQ(RunCommand("rm -f " + Quote(img) + " && IMG=" + Quote(img) + " && " + c.command + " >/dev/null 2>&1"), 0);
        FatDevice dev(img, true);
        ASSERT_TRUE(dev.Ok());
        Mounted m(&dev);
        EXPECT_EQ(m.status, api::ERR_NOTRECOGNIZED);
        // The size is asserted before reads[0] is looked at. Exactly one read proves that the
        // refusal rests on the first sector alone.
        ASSERT_EQ(dev.reads.size(), 1u);
        EXPECT_EQ(dev.reads[0], std::make_pair(uint64_t(0), uint64_t(512)));
        EXPECT_TRUE(dev.writes.empty());
        EXPECT_TRUE(m.cap.stream.lines.empty());
    }
}

TEST_F(ExFatVolume, FatClassesStillRefuseExFat) {
    const std::string img = Image(64 << 20, "-L e");
    FatDevice dev(img, false);
    for (const fattest::Width& w : fattest::kWidths) {
        fattest::Mounted m(&dev, w.factory);
        EXPECT_EQ(m.status, api::ERR_NOTRECOGNIZED) << w.name;
    }
}

// --- geometry against fsstat -------------------------------------------------------------------

void ExpectLikeFsstat(const std::string& img, Mounted& m) {
    // A fatal failure here leaves only this helper. The calling test carries on, so callers must
    // not rely on a valid mount afterwards.
    ASSERT_EQ(m.status, api::OK);
    auto st = Fsstat(img);
    uint64_t freeClusters = 0, total = 0, serialLength = 0;
    uint32_t clusterSize = 0, state = 0, sectorSize = 0;
    uint8_t serial[4] = {};
    char label[64] = {};
    ASSERT_EQ(m.fs->GetVolumeInfo(&freeClusters, &total, &clusterSize, serial, 4, &serialLength, 1, label, sizeof label,
                                  &state, &sectorSize),
              api::OK);
    EXPECT_EQ(std::to_string(clusterSize), st["Cluster Size"]);
    EXPECT_EQ(std::to_string(sectorSize), st["Sector Size"]);
    const auto range = fattest::Range(st["Cluster Range"]);
    // The range names its first and last cluster, both included: 2 to 2049 is 2049 - 2 + 1 = 2048
    // clusters.
    EXPECT_EQ(total, range.second - range.first + 1);
    // sleuthkit prints the four bytes, high first, each without leading zeros.
    char serialText[16];
    // The volume hands the serial out low byte first, so it is printed from index 3 down. Bytes 08
    // 56 04 12 give "124-568", as %x drops the zeros in the same way.
    std::snprintf(serialText, sizeof serialText, "%x%x-%x%x", serial[3], serial[2], serial[1], serial[0]);
    EXPECT_EQ(serialText, st["Volume Serial Number"]);
    const std::string fsLabel = st["Volume Label (from root directory)"];
    // fsstat prints a placeholder when the label is empty, while the volume returns an empty
    // string, so the two are brought together before comparing.
    EXPECT_EQ(std::string(label), fsLabel == "$EMPTY_VOLUME_LABEL" ? "" : fsLabel);
    // State 2 is the clean state and 1 the dirty one, the same numbers that SetVolumeInfo takes to
    // clear and set the flag.
    EXPECT_EQ(state, 2u);
    EXPECT_STREQ(m.fs->GetFsName(), "exFAT");
}

TEST_F(ExFatVolume, MkfsImagesMountAsFsstatReadsThem) {
    struct Case {
        uint64_t size;
        const char* options;
    };
    const Case cases[] = {{8 << 20, "-L small"},
                          {64 << 20, "-c 4K -L 'Four K'"},
                          {300 << 20, "-c 32K -L Label11Chr"},
                          {1ull << 30, "-c 128K -L big"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string img = Image(c.size, c.options);
        FatDevice dev(img, true);
        Mounted m(&dev);
        ExpectLikeFsstat(img, m);
        EXPECT_TRUE(dev.writes.empty());
        // Unmounted before the check, so that fsck.exfat reads an image no mount still holds.
        m.Unmount();
        EXPECT_EQ(Fsck(img), 0);
    }
}

// A device failing reads inside the allocation bitmap: the clusters not read
// would count as used. A writable mount answers the read error; a read-only
// one reads its files back and answers the read error for the free count and
// a remount to writable. Neither writes anything.
TEST_F(ExFatVolume, BitmapReadErrorKeepsOnlyAReadOnlyMount) {
    const std::string img = Image(8 << 20, "-L small");
    FatDevice dev(img, true);
    const std::string data = Pattern(70000, 3);
    uint64_t at = 0;
    {
        // This mount is healthy and ends with the block, before the read fault is armed. Only the
        // bitmap's offset is carried out of it.
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(WriteFile(m.Root(), "kept.bin", data), api::OK);
        at = m.fs->ClusterOffset(m.fs->GetBitmapFirst());
    }
    dev.readFailFrom = at;
    // The fault covers one 512-byte sector at the start of the bitmap. At one bit per cluster that
    // hides the state of 4096 clusters.
    dev.readFailTo = at + 512;
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        dev.readOnly = readOnly;
        // The device goes on recording across mounts, so the writes made for kept.bin and by the
        // previous round are dropped before the final check.
        dev.writes.clear();
        Mounted m(&dev);
        if (!readOnly) {
            EXPECT_EQ(m.status, api::ERR_READ);
        } else {
            ASSERT_EQ(m.status, api::OK);
            VORN::CFile* f = nullptr;
            ASSERT_EQ(m.Root()->OpenFile(1, "kept.bin", 8, &f), api::OK);
            // Ten bytes more than the file holds, so a read running past the end of the file would
            // show up as a wrong length in the comparison.
            std::string back(data.size() + 10, '\0');
            uint64_t zero = 0, done = 0;
            EXPECT_EQ(f->Read(&zero, &done, back.data(), back.size()), api::OK);
            back.resize(done);
            EXPECT_TRUE(back == data);
            EXPECT_EQ(m.Root()->CloseFile(f), api::OK);
            uint64_t free = 0, total = 0;
            EXPECT_EQ(m.fs->GetVolumeInfo(&free, &total, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
                      api::ERR_READ);
            // The device itself accepts writes from here on, so the refusal by ReInit can only
            // come from the bitmap that could not be read.
            dev.readOnly = false;
            EXPECT_EQ(m.fs->ReInit(0, nullptr), api::ERR_READ);
            EXPECT_TRUE(m.fs->IsReadOnly());
        }
        m.Unmount();
        EXPECT_TRUE(dev.writes.empty());
    }
}

TEST_F(ExFatVolume, FixtureAndForensicSamplesMountAsFsstatReadsThem) {
    struct Source {
        const char* title;
        std::string path;
    };
    std::vector<Source> sources = {{"goexfat", dir / "go.img"}};
    BC_SKIP_WITHOUT_FIXTURE(Fixture());
    // The fixture is mounted from a copy in the temporary directory, which leaves the shared file
    // alone.
    ASSERT_EQ(RunCommand("cp " + Quote(Fixture()) + " " + Quote(sources[0].path)), 0);
    if (!UnpackSample(kForensicsExFat, dir / "fx.img")) GTEST_SKIP() << "forensics-samples-exfat is not installed";
    if (!UnpackSample(kForensicsMultiple, dir / "fm.img")) GTEST_SKIP() << "forensics-samples-multiple is not installed";
    sources.push_back({"forensics exfat", dir / "fx.img"});
    sources.push_back({"forensics multiple", dir / "fm.img"});
    for (const Source& s : sources) {
        SCOPED_TRACE(s.title);
        FatDevice dev(s.path, false);
        Mounted m(&dev);
        ExpectLikeFsstat(s.path, m);
    }
}

// --- boot regions ------------------------------------------------------------------------------

struct BootCase {
    const char* title;
    // Applied to a fresh image before the mount. BootRegionChoices also compares this pointer to
    // pick the expected state.
    void (*patch)(const std::string& img);
    api::status_t status;
    // Text that must appear in the log at least once; null means the log is not looked at.
    const char* logged;
};

void RenameBcfat(const std::string& img) {
    // The main boot region starts at sector 0 and the backup at sector 12, each 12 sectors long.
    for (uint64_t region : {0ull, 12ull}) {
        // The name field starts at byte 3 and is eight bytes long. Five are replaced and the
        // padding spaces stay.
        WriteRange(img, region * 512 + 3, {'B', 'C', 'F', 'A', 'T'});
        // The checksum covers the renamed sector, so without this both regions would count as
        // damaged and the name would never be put to the test.
        FixRegionChecksum(img, region, 512);
    }
}
void AndroidRepair(const std::string& img) {
    // These are the signatures of a FAT32 FSInfo sector, at bytes 0 and 484. Bytes 4 to 7 already
    // read "XFAT" in "EXFAT", so in effect only the first four change, the E of the name among
    // them. The checksum is left stale and the backup region intact.
    WriteRange(img, 0, {'R', 'R', 'a', 'A', 'X', 'F', 'A', 'T'});
    WriteRange(img, 484, {'r', 'r', 'A', 'a'});
}
// Byte 200 lies in the boot code, so every field still reads well and only the stale checksum
// gives the damage away.
void DamageBackup(const std::string& img) { WriteRange(img, 12 * 512 + 200, {0x5A}); }
void DamageMain(const std::string& img) { WriteRange(img, 200, {0x5A}); }
void DifferentChecksums(const std::string& img) {
    // With its checksum recomputed the backup is valid in itself, but it no longer equals the main
    // region. This separates a mismatch from damage.
    WriteRange(img, 12 * 512 + 300, {0x11});
    FixRegionChecksum(img, 12, 512);
}
void BothDamaged(const std::string& img) {
    DamageMain(img);
    DamageBackup(img);
}
// A backup that names 4096-byte sectors: each retry reads it again with that size.
void BackupOtherSectorSize(const std::string& img) {
    // The main region has to fail first, otherwise the backup would not be the one to choose the
    // sector size.
    DamageMain(img);
    // A shift of 12 means 1 << 12 = 4096 bytes, while the image is laid out in 512-byte sectors.
    // The checksum is made to fit 512-byte sectors, so it cannot hold once the region is read at
    // the larger size.
    WriteRange(img, 12 * 512 + VORN::EXFAT_BS_SECTOR_SHIFT, {12});
    FixRegionChecksum(img, 12, 512);
}
// Flash parameters in sector 9 of both regions naming an erase block of bytes.
void FlashParameters(const std::string& img, uint32_t bytes) {
    std::vector<uint8_t> record = {0x46, 0x7E, 0x0C, 0x0A, 0x99, 0x33, 0x21, 0x40,
                                   0x90, 0xC8, 0xFA, 0x6D, 0x38, 0x9C, 0x4B, 0xA2, 0, 0, 0, 0};
    // The record is a 16-byte identifier followed by the erase block size in bytes, little-endian,
    // at offset 16.
    VORN::ExPut32(record.data() + 16, bytes);
    for (uint64_t region : {0ull, 12ull}) {
        // Sector 9 is inside the part of the region that the checksum covers, so each copy needs a
        // new checksum after the record is written.
        WriteRange(img, (region + 9) * 512, record);
        FixRegionChecksum(img, region, 512);
    }
}
// 0x600 is 1536 bytes, or three sectors. The log prints it in hex, hence the "600" in the expected
// message, and the mount then works with no erase block at all.
void Misaligned(const std::string& img) { FlashParameters(img, 0x600); }

TEST_F(ExFatVolume, BootRegionChoices) {
    const BootCase cases[] = {
        {"BCFAT", RenameBcfat, api::OK, nullptr},
        {"Android repair", AndroidRepair, api::OK, "ExFAT signature was probably broken by Android FAT32 fsck utilty..."},
        {"damaged backup", DamageBackup, api::OK, "Backup boot is not consistent. Use Primary boot"},
        {"damaged main", DamageMain, api::OK, "Primary boot is not consistent. Use Backup boot"},
        {"different checksums", DifferentChecksums, api::OK, "Primary and Backup boot does not match"},
        {"both damaged", BothDamaged, api::ERR_NOTRECOGNIZED, "Primary and Backup are not consistent"},
        {"sector-size retry", BackupOtherSectorSize, api::ERR_NOTRECOGNIZED, "Assume media has at most"},
        {"erase block misaligned", Misaligned, api::OK, "is not erase block 600 aligned!"},
    };
    for (const BootCase& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string img = Image(16 << 20, "-L boot");
        c.patch(img);
        // Taken after the patch, so the comparison at the end shows that the mount neither
        // repaired nor altered what the patch left behind.
        const std::vector<uint8_t> before = ReadAll(img);
        FatDevice dev(img, true);
        Mounted m(&dev);
        EXPECT_EQ(m.status, c.status);
        if (c.logged) {
            // At least once rather than exactly once, since the case with the sector-size retry
            // may report the same thing on each attempt.
            EXPECT_GE(m.CountLogged(c.logged), 1u);
        }
        EXPECT_TRUE(dev.writes.empty());
        if (m.status == api::OK) {
            uint32_t state = 0;
            ASSERT_EQ(m.fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 1, nullptr, 0, &state, nullptr),
                      api::OK);
            // A volume accepted through the Android signature comes up dirty although its flag on
            // disk was never set; the other mountable cases stay clean.
            EXPECT_EQ(state, c.patch == AndroidRepair ? 1u : 2u);
            EXPECT_EQ(m.fs->GetEraseClusters(), 0u);
        }
        m.Unmount();
        EXPECT_TRUE(ReadAll(img) == before) << "the mount changed the disk";
    }
}

TEST_F(ExFatVolume, TexFatNameFlagAndReadOnlySecondBitmap) {
    const std::string img = Image(32 << 20, "");
    // Room for a second FAT lies between the FAT and the heap of a mkfs.exfat image.
    std::vector<uint8_t> boot = ReadRange(img, 0, 512);
    // Bytes 80, 84 and 88 of the boot sector hold the FAT offset, the FAT length and the heap
    // offset, all in sectors.
    const uint32_t fatOff = VORN::ExGet32(boot.data() + 80), fatLen = VORN::ExGet32(boot.data() + 84);
    // Two FATs must end at or before the heap. With an offset of 2048 and a length of 256 the
    // second would end at sector 2560.
    ASSERT_LE(fatOff + 2 * fatLen, VORN::ExGet32(boot.data() + 88));
    for (uint64_t region : {0ull, 12ull}) {
        // Only the count of FATs changes. No second bitmap is added, which the second half of the
        // test depends on.
        WriteRange(img, region * 512 + VORN::EXFAT_BS_FATS, {2});
        FixRegionChecksum(img, region, 512);
    }
    FatDevice dev(img, true);
    {
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        EXPECT_STREQ(m.fs->GetFsName(), "TexFAT");
        EXPECT_EQ(m.outFlags & VORN::EXFAT_OUT_TEXFAT, VORN::EXFAT_OUT_TEXFAT);
        uint8_t info[192];
        ASSERT_EQ(m.fs->IoControl(21, nullptr, 0, info, sizeof info, nullptr), api::OK);
        // The name in this answer stays "exFAT" even though GetFsName says "TexFAT", so callers
        // must not expect the two to agree.
        EXPECT_STREQ(reinterpret_cast<char*>(info), "exFAT");
    }
    // ActiveFat names the second pair, which this volume has no bitmap for.
    for (uint64_t region : {0ull, 12ull}) {
        WriteRange(img, region * 512 + VORN::EXFAT_BS_FLAGS, {1});
        FixRegionChecksum(img, region, 512);
    }
    Mounted m(&dev);
    EXPECT_EQ(m.status, api::ERR_NOTRECOGNIZED);
    // Bitmaps are counted from zero here, so bitmap 1 is the second one.
    EXPECT_EQ(m.CountLogged("Failed to find bitmap 1"), 1u);
}

TEST_F(ExFatVolume, LargerThanTheDeviceMountsReadOnly) {
    const std::string img = Image(16 << 20, "");
    // The boot sector still claims the full 16 MiB while the device now ends at 12 MiB.
    ASSERT_EQ(RunCommand("truncate -s 12M " + Quote(img)), 0);
    FatDevice dev(img, true);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    EXPECT_EQ(m.CountLogged("Boot's size of Volume is greater then allowed in RWBlock!!"), 1u);
    EXPECT_TRUE(m.fs->IsReadOnly());
    VORN::CFile* f = nullptr;
    EXPECT_EQ(m.Root()->CreateFile(1, "x", 1, &f), api::ERR_WRITEPROTECTED);
    m.Unmount();
    EXPECT_TRUE(dev.writes.empty());
}

// --- volume information -----------------------------------------------------------------------

TEST_F(ExFatVolume, SerialLabelAndDirtyChangesReachTheDiskClean) {
    const std::string img = Image(32 << 20, "-L before");
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        uint8_t serial3[3];
        EXPECT_EQ(m.fs->GetVolumeInfo(nullptr, nullptr, nullptr, serial3, 3, nullptr, 1, nullptr, 0, nullptr, nullptr),
                  api::ERR_BUFFERTOOSMALL);
        char one[1] = {'x'};
        ASSERT_EQ(m.fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 1, one, 1, nullptr, nullptr), api::OK);
        // A one-byte label buffer has room for the terminator only, so the label is cut to nothing
        // and the call still succeeds.
        EXPECT_EQ(one[0], 0);
        // Low byte first: fsstat shows these four bytes as 1234-5678 further down.
        const uint8_t serial[4] = {0x78, 0x56, 0x34, 0x12};
        ASSERT_EQ(m.fs->SetVolumeInfo(serial, 4, 1, "TwentyCharacterLabel", 0), api::OK);
        char label[64] = {};
        ASSERT_EQ(m.fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 1, label, sizeof label, nullptr,
                                      nullptr),
                  api::OK);
        // A label keeps its first 15 characters. The 20 given lose "Label" without an error.
        EXPECT_STREQ(label, "TwentyCharacter");
    }
    EXPECT_EQ(Fsck(img), 0);
    auto st = Fsstat(img);
    EXPECT_EQ(st["Volume Serial Number"], "1234-5678");
    EXPECT_EQ(st["Volume Label (from root directory)"], "TwentyCharacter");
    // Dirty, then clean again; an empty label removes the entry.
    {
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        ASSERT_EQ(m.fs->SetVolumeInfo(nullptr, 0, 1, nullptr, 1), api::OK);
        // Read from the image while the volume is still mounted: the dirty bit, value 2 in the
        // flags byte, has to reach the disk at once and not at unmount.
        EXPECT_EQ(ReadRange(img, VORN::EXFAT_BS_FLAGS, 1)[0] & 2, 2);
        ASSERT_EQ(m.fs->SetVolumeInfo(nullptr, 0, 1, "", 2), api::OK);
    }
    EXPECT_EQ(ReadRange(img, VORN::EXFAT_BS_FLAGS, 1)[0] & 2, 0);
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
    // (sleuthkit does not finish on a volume without a label entry.)
    FatDevice dev(img, false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    // 0xFFFFFFFF stands for "no label entry in the root directory".
    EXPECT_EQ(m.fs->GetLabelOffset(), 0xFFFFFFFFu);
}

TEST_F(ExFatVolume, AllocationFreesAndRefusesThroughTheBitmap) {
    const std::string img = Image(16 << 20, "-c 4K");
    FatDevice dev(img, true);
    dev.acceptDiscards = true;
    {
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        VORN::CFileSystemExFat* fs = m.fs;
        const uint64_t free0 = fs->GetBitmap()->GetFreeCount();
        VORN::CRunList runs(&m.mm, VORN::CRunList::NO_LIMIT);
        uint32_t first = 0;
        ASSERT_EQ(fs->AllocateClusters(0, 0, 100, &runs, &first), api::OK);
        EXPECT_EQ(fs->GetBitmap()->GetFreeCount(), free0 - 100);
        // The second argument is how many clusters to keep: of 100, the first 40 stay in the list
        // and 60 are freed, so the free count ends at free0 - 40. With true the freed clusters are
        // also discarded on the device.
        ASSERT_EQ(fs->FreeRuns(&runs, 40, true, nullptr), api::OK);
        EXPECT_EQ(fs->GetBitmap()->GetFreeCount(), free0 - 40);
        EXPECT_FALSE(dev.discards.empty());
        // More than is free: refused, nothing taken.
        VORN::CRunList big(&m.mm, VORN::CRunList::NO_LIMIT);
        // The bitmap, the upcase table, the root directory and the 40 clusters still held are in
        // use, so a request for every cluster can never be met.
        EXPECT_EQ(fs->AllocateClusters(0, 0, fs->GetClusterCount(), &big, nullptr), api::ERR_FS_NOCLUSTERS);
        EXPECT_EQ(fs->GetBitmap()->GetFreeCount(), free0 - 40);
        // A self-pointing FAT entry marks the volume dirty once.
        ASSERT_EQ(fs->SetFat(first, first + 1, nullptr), api::OK);
        uint32_t next = 0;
        ASSERT_EQ(fs->GetFat(first, &next, nullptr), api::OK);
        EXPECT_EQ(next, first + 1);
        // Keeping 0 gives back the remaining 40, and the count returns to where it started.
        ASSERT_EQ(fs->FreeRuns(&runs, 0, false, nullptr), api::OK);
        EXPECT_EQ(fs->GetBitmap()->GetFreeCount(), free0);
    }
    std::string report;
    EXPECT_EQ(Fsck(img, &report), 0) << report;
}

TEST_F(ExFatVolume, SelfPointingChainMarksDirtyOnce) {
    const std::string img = Image(16 << 20, "-c 4K");
    FatDevice dev(img, true);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    VORN::CFileSystemExFat* fs = m.fs;
    // Cluster numbers start at 2, so a volume with c clusters ends at c + 1.
    const uint32_t c = fs->GetClusterCount(); // the last cluster is c + 1
    // Written raw into the FAT: cluster c + 1 points at itself.
    std::vector<uint8_t> e(4);
    VORN::ExPut32(e.data(), c + 1);
    // The FAT offset is in 512-byte sectors, hence the shift by 9, and each entry takes 4 bytes:
    // entry 4001 lies 16004 bytes into the FAT. Writing to the image directly leaves the mounted
    // volume unaware of the loop.
    WriteRange(img, (uint64_t(fs->GetFatOffset()) << 9) + 4ull * (c + 1), e);
    uint32_t next = 0;
    EXPECT_EQ(fs->GetFat(c + 1, &next, nullptr), api::ERR_INCONSISTENT);
    // The second call must fail like the first, but the volume is already marked, so nothing more
    // is logged.
    EXPECT_EQ(fs->GetFat(c + 1, &next, nullptr), api::ERR_INCONSISTENT);
    EXPECT_EQ(m.CountLogged("Mark fs dirty"), 1u);
    EXPECT_EQ(ReadRange(img, VORN::EXFAT_BS_FLAGS, 1)[0] & 2, 2);
}

TEST_F(ExFatVolume, FirstIdAfterMountIsTwo) {
    const std::string img = Image(16 << 20, "");
    FatDevice dev(img, false);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    EXPECT_EQ(m.fs->NextId32(), 2u);
}

TEST_F(ExFatVolume, AlignedHeapAlignsLargeAllocationsToTheEraseBlock) {
    const std::string img = Image(16 << 20, "-c 4K -b 1M");
    // The -b 1M option aligned the heap to 1 MiB, so a 1 MiB erase block is accepted and comes to
    // 1 MiB / 4 KiB = 256 clusters.
    FlashParameters(img, 1 << 20);
    FatDevice dev(img, true);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    VORN::CFileSystemExFat* fs = m.fs;
    ASSERT_EQ(fs->GetEraseClusters(), 256u);
    // Below one MiB of clusters, or with a hint: the first free run.
    uint32_t small = 0, count = 0;
    ASSERT_EQ(fs->AllocateRun(0, 255, &small, &count, 1), api::OK);
    // The heap starts with the volume's own structures, so the first free run begins off a
    // boundary. Subtracting 2 turns a cluster number into a position in the heap.
    EXPECT_NE((small - 2) % 256, 0u);
    uint32_t large = 0;
    ASSERT_EQ(fs->AllocateRun(0, 256, &large, &count, 1), api::OK);
    EXPECT_EQ((large - 2) % 256, 0u);
    // If the small run starts at cluster 6 it covers 6 to 260 and so takes the boundary at 258.
    // The next one is 2 + 512 = 514.
    EXPECT_EQ(large, 2u + 512); // the first boundary past the small run
    uint32_t hinted = 0;
    // In the same example the hint is 261, the first cluster after the small run. 261 to 513
    // leaves 253 free clusters, enough for 250.
    ASSERT_EQ(fs->AllocateRun(small + 255, 250, &hinted, &count, 1), api::OK);
    EXPECT_EQ(hinted, small + 255);
}

TEST_F(ExFatVolume, FailedZeroFillGivesItsRunBack) {
    const std::string img = Image(16 << 20, "-c 4K");
    FatDevice dev(img, true);
    Mounted m(&dev);
    ASSERT_EQ(m.status, api::OK);
    VORN::CFileSystemExFat* fs = m.fs;
    const uint64_t free0 = fs->GetBitmap()->GetFreeCount();
    dev.failFrom = fs->ClusterOffset(2);
    // Writes fail over the whole cluster heap, from cluster 2 on, with 4096 bytes (1 << 12) per
    // cluster. Wherever the run is placed, its zeros cannot be written.
    dev.failTo = dev.failFrom + (uint64_t(fs->GetClusterCount()) << 12);
    uint32_t first = 0, count = 0;
    EXPECT_EQ(fs->AllocateRun(0, 8, &first, &count, 3), api::ERR_WRITE);
    // A failed call leaves the output at zero, so a caller does not end up with a cluster it does
    // not own.
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(fs->GetBitmap()->GetFreeCount(), free0);
    // An empty range switches the fault off, and the same request has to succeed on the same
    // mount.
    dev.failFrom = dev.failTo = 0;
    uint32_t again = 0;
    ASSERT_EQ(fs->AllocateRun(0, 8, &again, &count, 3), api::OK);
    EXPECT_EQ(fs->GetBitmap()->GetFreeCount(), free0 - 8);
    // Read from the image itself, to show that the zeros reached the disk.
    EXPECT_EQ(ReadRange(img, fs->ClusterOffset(again), 8 * 4096), std::vector<uint8_t>(8 * 4096, 0));
}

// Stored upcase tables that stop short: the units they do not reach map to
// themselves, whether the table ends with a lone 0xFFFF or with a value.
TEST_F(ExFatVolume, ShortUpcaseTablesMapTheRestToThemselves) {
    // 0x00-0x60 as one identity run, then a-z up.
    std::vector<uint16_t> head = {0xFFFF, 0x61};
    // The pair 0xFFFF, 0x61 maps 97 units to themselves, 0x00 to 0x60. The 26 capitals that follow
    // are then the values for 0x61 to 0x7A.
    for (uint16_t c = 'A'; c <= 'Z'; ++c) head.push_back(c);
    struct Case {
        const char* title;
        std::vector<uint16_t> tail;
    };
    // A lone 0xFFFF announces a run but has no count after it. In the other case 0x7B is simply
    // the value of unit 0x7B, the last one stored.
    const Case cases[] = {{"lone 0xFFFF", {0xFFFF}}, {"ends with a value", {0x7B}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string img = Image(16 << 20, "-c 4K");
        uint64_t entry = 0;
        uint32_t cluster = 0;
        uint64_t clusterOffset = 0;
        {
            FatDevice dev(img, false);
            Mounted m(&dev);
            ASSERT_EQ(m.status, api::OK);
            const uint64_t root = m.fs->ClusterOffset(m.fs->GetRootCluster());
            // Directory entries are 32 bytes long and type 0x82 is the upcase table. Only the
            // first 4 KiB cluster of the root is searched, and zero can serve as "not found"
            // because the root never lies at offset 0.
            for (uint64_t off = 0; off < 4096 && !entry; off += 32)
                if (ReadRange(img, root + off, 1)[0] == 0x82) entry = root + off;
            ASSERT_NE(entry, 0u);
            cluster = VORN::ExGet32(ReadRange(img, entry + 20, 4).data());
            // Kept beyond the block, as the table is rewritten only after this mount is gone.
            clusterOffset = m.fs->ClusterOffset(cluster);
        }
        std::vector<uint16_t> units = head;
        units.insert(units.end(), c.tail.begin(), c.tail.end());
        std::vector<uint8_t> bytes(units.size() * 2);
        uint32_t sum = 0;
        for (size_t i = 0; i < units.size(); ++i) VORN::ExPut16(bytes.data() + 2 * i, units[i]);
        // The table checksum rotates the 32-bit sum right by one and adds the next byte. From a
        // sum of 1 the low bit moves to the top: 0x80000000 + 0 + b.
        for (uint8_t b : bytes) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b;
        WriteRange(img, clusterOffset, bytes);
        std::vector<uint8_t> fields(12);
        VORN::ExPut32(fields.data(), sum);
        // Checksum and length in the entry must both fit the new table of 29 units, 58 bytes. The
        // length also cuts off what remains of the old table in the cluster.
        WriteRange(img, entry + 4, {fields.begin(), fields.begin() + 4});
        VORN::ExPut64(fields.data() + 4, bytes.size());
        WriteRange(img, entry + 24, {fields.begin() + 4, fields.end()});
        FatDevice dev(img, true);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
        const uint16_t* up = m.fs->GetUpcase();
        ASSERT_NE(up, nullptr);
        EXPECT_EQ(up[0x41], 0x41);
        EXPECT_EQ(up[0x7A], 0x5A);
        EXPECT_EQ(up[0x7B], 0x7B);
        // 0xE9, 0x3B1 and 0xFF41 are small letters that a full table would map to capitals, so
        // falling back to a built-in table would fail here. 0xFFFF checks the last slot.
        for (uint32_t u : {0x7Cu, 0xE9u, 0x3B1u, 0xFF41u, 0xFFFFu}) EXPECT_EQ(up[u], u) << std::hex << u;
    }
}

// A volume whose 32-bit counter wraps skips 0, 1, 0xFFFFFFFF and the ids of
// open objects, and says so once.
class WrappingVolume : public VORN::CFileSystemExFat {
public:
    using CFileSystemExFat::CFileSystemExFat;
    // Puts the counter just below the wrap, which would otherwise take about four billion calls to
    // reach.
    void SetIdCounter(uint32_t v) { m_idCounter = v; }
    // Has the shape of a volume factory, so Mounted can build this class in place of the usual
    // one. The cast in the test below is valid only because the volume was made here.
    static VORN::CFileSystem* Create(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* t, api::ILog* l) {
        return VORN::CFileSystem::New<WrappingVolume>(mm, sm, t, l);
    }
};

TEST_F(ExFatVolume, WrappedIdsSkipReservedAndOpenOnes) {
    const std::string img = Image(16 << 20, "");
    FatDevice dev(img, true);
    Mounted m(&dev, 0, nullptr, &WrappingVolume::Create);
    ASSERT_EQ(m.status, api::OK);
    VORN::CFile* a = nullptr;
    VORN::CFile* b = nullptr;
    ASSERT_EQ(m.Root()->CreateFile(1, "a", 1, &a), api::OK);
    ASSERT_EQ(m.Root()->CreateFile(1, "b", 1, &b), api::OK);
    // a and b hold the ids 2 and 3.
    static_cast<WrappingVolume*>(m.fs)->SetIdCounter(0xFFFFFFFD);
    // The counter holds the last id given out, so 0xFFFFFFFD is followed by 0xFFFFFFFE, the
    // highest id allowed.
    EXPECT_EQ(m.fs->NextId32(), 0xFFFFFFFEu);
    // The search passes 0xFFFFFFFF, 0 and 1 as reserved, then 2 and 3 because a and b are still
    // open, and stops at 4.
    EXPECT_EQ(m.fs->NextId32(), 4u);
    EXPECT_EQ(m.fs->NextId32(), 5u);
    EXPECT_EQ(m.CountLogged("Id32 overlapped!"), 1u);
    // Both files stay open until here, since closing them earlier would release the ids 2 and 3.
    ASSERT_EQ(m.Root()->CloseFile(a), api::OK);
    ASSERT_EQ(m.Root()->CloseFile(b), api::OK);
}

} // namespace
