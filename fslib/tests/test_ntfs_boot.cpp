// NTFS boot sectors: the checks and their lines, the dump, the geometry, the
// backup fall-back, the rewrite with a fresh checksum and the mount loop's
// one-read refusal of other volumes.
#include <gtest/gtest.h>
#include <dirent.h>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/volume.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::ImageDevice;
using ntfstest::TestVolume;

// Describes a boot sector by its raw on-disk values. The defaults make a valid volume with
// 4096-byte clusters (8 * 512), so a test changes just the fields it is about and everything else
// still passes the check.
struct BootShape {
    uint16_t bytesPerSector = 512;
    uint8_t sectorsPerCluster = 8;
    // One less than the sectors of the device that Volume() builds. The last device sector lies
    // outside the volume and holds the backup.
    uint64_t totalSectors = 0x3FFF;
    uint64_t mft = 4, mirr = 2;
    // Both bytes are signed. A positive value counts clusters, a negative one is a power of two in
    // bytes: 0xF6 is -10, giving 1024-byte records, and 1 gives index blocks of one cluster, 4096
    // bytes.
    uint8_t record = 0xF6, index = 1;
    uint64_t serial = 0x1122334455667788ull;
    // Has to be at least 8 characters long, because Boot() copies exactly 8 bytes from it.
    const char* oem = "NTFS    ";
};

Bytes Boot(const BootShape& s) {
    Bytes b(512, 0);
    b[0] = 0xEB;
    std::memcpy(b.data() + 3, s.oem, 8);
    NtfsPut16(b.data() + 0x0B, s.bytesPerSector);
    b[0x0D] = s.sectorsPerCluster;
    NtfsPut64(b.data() + 0x28, s.totalSectors);
    NtfsPut64(b.data() + 0x30, s.mft);
    NtfsPut64(b.data() + 0x38, s.mirr);
    b[0x40] = s.record;
    b[0x44] = s.index;
    NtfsPut64(b.data() + 0x48, s.serial);
    b[0x1FE] = 0x55;
    b[0x1FF] = 0xAA;
    // The sum goes in last because it is computed from the sector's other bytes. A test that
    // patches a field afterwards leaves it stale unless it recomputes it.
    NtfsPut32(b.data() + 0x50, NtfsBootChecksum(b.data()));
    return b;
}

// A device of (total sectors + 1) sectors with the boot sector and its backup.
Bytes Volume(const BootShape& s, uint64_t deviceBytes = 0) {
    const Bytes boot = Boot(s);
    // A nonzero deviceBytes makes the device smaller than the volume claims to be. That is how a
    // volume of 2^32 sectors is tested in a 64 KiB buffer.
    Bytes d(deviceBytes ? deviceBytes : (s.totalSectors + 1) * s.bytesPerSector, 0);
    std::memcpy(d.data(), boot.data(), 512);
    // The backup goes into the last 512 bytes of the device, wherever the volume itself ends. With
    // 4096-byte sectors that is the tail of the last sector, not its start.
    std::memcpy(d.data() + d.size() - 512, boot.data(), 512);
    return d;
}

// Each test gets a fresh memory manager and log capture. Volumes and devices are locals of the
// test bodies, so they are gone before the memory manager they use.
class NtfsBoot : public ::testing::Test {
protected:
    // Searches for a substring in everything captured since the last clear. Check() and Open()
    // clear the capture first, so a match comes from the latest call.
    bool Has(const std::string& line) {
        for (const auto& l : cap.stream.lines)
            if (l.find(line) != std::string::npos) return true;
        return false;
    }
    // Checks a boot sector; the W line of the failure or "" when accepted.
    std::string Check(const BootShape& s) {
        cap.stream.lines.clear();
        const Bytes b = Boot(s);
        const uint64_t size = 0;
        if (NtfsCheckBoot(b.data(), &size, &cap.log)) return "";
        // A refusal that logged nothing gives "?", so it cannot be mistaken for the "" of an
        // accepted sector.
        return cap.stream.lines.empty() ? "?" : cap.stream.lines.back();
    }
    // Attaches the device and runs the volume's boot check. With a null backupUsed a bad primary
    // sector is final; with a pointer the backup is tried too. Lines logged by Attach are dropped,
    // so tests see those of the check alone.
    api::status_t Open(TestVolume& v, ImageDevice& dev, uint8_t* backupUsed = nullptr, uint8_t* copy = nullptr) {
        EXPECT_EQ(v.Attach(&dev), api::OK);
        cap.stream.lines.clear();
        return v.CheckVolumeSize(backupUsed, copy);
    }

    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
};

// Each row spoils one property of a valid shape and names the line expected for it. The limits are
// exact: an MFT at cluster 0x800 starts at sector 0x800 * 8 = 0x4000, past the 0x3FFF of the
// volume, while 0x2000000000000000 * 8 wraps to 0 and passes. Record size 0xF9 is 2^7 = 128 bytes
// and refused, 0xE2 is 2^30 and accepted here, although CheckVolumeSize has a lower ceiling.
TEST_F(NtfsBoot, CheckOrderAndTexts) {
    struct Case {
        void (*change)(BootShape&);
        const char* line; // "" accepted
    } cases[] = {
        {[](BootShape&) {}, ""},
        {[](BootShape& s) { s.oem = "BCFS    "; }, ""},
        {[](BootShape& s) { s.oem = "NTFS  X "; }, "NTFS: Invalid boot signature"},
        {[](BootShape& s) { s.oem = "MSDOS5.0"; }, "NTFS: Invalid boot signature"},
        {[](BootShape& s) { s.oem = "NCFS    "; }, "NTFS: Invalid boot signature"},
        {[](BootShape& s) { s.bytesPerSector = 0x0100; }, "NTFS: Invalid sector size"},
        {[](BootShape& s) { s.bytesPerSector = 0x0201; }, "NTFS: Invalid sector size"},
        {[](BootShape& s) { s.bytesPerSector = 0x0300; }, ""},
        {[](BootShape& s) { s.sectorsPerCluster = 0; }, "NTFS: Invalid cluster size"},
        {[](BootShape& s) { s.sectorsPerCluster = 3; }, "NTFS: Invalid cluster size"},
        {[](BootShape& s) { s.sectorsPerCluster = 0xF4; }, "NTFS: Invalid cluster size"},
        {[](BootShape& s) { s.sectorsPerCluster = 128; s.totalSectors = 0x100000; }, ""},
        {[](BootShape& s) { s.mft = 0x800; }, "NTFS: Invalid MFT zone: 800 * 8 >= 3fff"},
        {[](BootShape& s) { s.mft = 0x2000000000000000ull; }, ""}, // the 64-bit product wraps
        {[](BootShape& s) { s.mirr = 0x7FF; s.totalSectors = 0x3FF8; }, "NTFS: Invalid MFTCopy"},
        {[](BootShape& s) { s.record = 0xF9; }, "NTFS: Invalid MFT record size"},
        {[](BootShape& s) { s.record = 0xE1; }, "NTFS: Invalid MFT record size"},
        {[](BootShape& s) { s.record = 0; }, "NTFS: Invalid MFT record size"},
        {[](BootShape& s) { s.record = 3; }, "NTFS: Invalid MFT record size"},
        {[](BootShape& s) { s.record = 0xE2; }, ""},
        {[](BootShape& s) { s.index = 0x80; }, "NTFS: Invalid Index size"},
        {[](BootShape& s) { s.index = 6; }, "NTFS: Invalid Index size"},
    };
    for (const auto& c : cases) {
        BootShape s;
        c.change(s);
        const std::string line = Check(s);
        EXPECT_NE(line.find(c.line), std::string::npos) << "want '" << c.line << "' got '" << line << "'";
        // Searching for "" succeeds in any string, so the check above proves nothing for accepted
        // rows. They need the result itself to be empty.
        if (!*c.line) {
            EXPECT_EQ(line, "");
        }
    }
    // A magic of 0 fails after the sector size.
    Bytes b = Boot({});
    b[0x1FE] = 0;
    EXPECT_FALSE(NtfsCheckBoot(b.data(), nullptr, &cap.log));
    EXPECT_TRUE(Has("NTFS: Invalid magic"));
    // No log: the same answers.
    EXPECT_FALSE(NtfsCheckBoot(b.data(), nullptr, nullptr));
}

TEST_F(NtfsBoot, AcceptLinesAndSizeWarning) {
    const Bytes b = Boot({});
    // Less than the volume's size whether taken as bytes (8388096) or sectors (0x3FFF). The
    // mismatch costs a warning, not the acceptance.
    uint64_t small = 4096;
    ASSERT_TRUE(NtfsCheckBoot(b.data(), &small, &cap.log));
    EXPECT_TRUE(Has("NTFS: Boot's size of Volume is greater then allowed in RWBlock!!"));
    EXPECT_TRUE(Has("Boot is accepted as NTFS of size 0.01 Gb"));
}

TEST_F(NtfsBoot, DumpLines) {
    ImageDevice dev(Volume({}));
    NtfsDumpBoot(0, 0x4000, 512, dev.Memory().data(), &dev, &cap.log);
    // Compared by position, so the order of the lines matters, but as substrings, so a log prefix
    // does no harm. The record size is printed signed: 0xF6 appears as -10.
    const std::vector<std::string> expected = {
        "======NTFSBoot->le(0)======", "Signature         : NTFS    ", "RWBlocks          : 0x4000 x 0x200, , rw",
        "SectorsPerVolume  : 0x3fff x 0x200", "SectorsPerCluster : 0x8, 4K", "MFT               : 0x4",
        "MFTMirr           : 0x2", "Record size       : -10", "Index size        : 1", "Magic             : 0x55aa",
        "==========================="};
    ASSERT_EQ(cap.stream.lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NE(cap.stream.lines[i].find(expected[i]), std::string::npos) << cap.stream.lines[i];
    cap.stream.lines.clear();
    BootShape odd;
    // A signature with a percent sign and a control character is dumped as the hex of its 8 bytes
    // in disk order: 4e 54 25 53 01 20 20 20.
    odd.oem = "NT%S\x01   ";
    const Bytes ob = Boot(odd);
    dev.readOnly = true;
    NtfsDumpBoot(7, 8, 512, ob.data(), &dev, &cap.log);
    EXPECT_TRUE(Has("======NTFSBoot->le(7)======"));
    EXPECT_TRUE(Has("Signature         : 0x4e54255301202020"));
    EXPECT_TRUE(Has(", , ro"));
}

// Derives the geometry from five shapes. Clusters per record round up: 4096 / 1024 is 4, 1024 /
// 65536 is 1 and 1024 / 768 is 2. The small block is the cluster size capped at 4096.
TEST_F(NtfsBoot, GeometryFromTheSector) {
    struct Case {
        BootShape shape;
        uint32_t cluster, record, perRecord, index, small;
        uint8_t sectorShift, clusterShift;
    } cases[] = {
        {{}, 4096, 1024, 1, 4096, 4096, 9, 12},
        {{.sectorsPerCluster = 2, .record = 0xF4, .index = 0xF4}, 1024, 4096, 4, 4096, 1024, 9, 10},
        {{.bytesPerSector = 4096, .sectorsPerCluster = 1, .totalSectors = 0x800, .record = 1}, 4096, 4096, 1, 4096,
         4096, 12, 12},
        {{.sectorsPerCluster = 128, .totalSectors = 0x1000}, 65536, 1024, 1, 65536, 4096, 9, 16},
        // 768-byte sectors pass the check; sizes that are no power of two take shift 9.
        {{.bytesPerSector = 0x300, .sectorsPerCluster = 1, .totalSectors = 0x400}, 768, 1024, 2, 512, 768, 9, 9},
    };
    for (const auto& c : cases) {
        TestVolume v(&mm, &cap.log);
        ImageDevice dev(Volume(c.shape), c.shape.bytesPerSector == 4096 ? 4096 : 512);
        ASSERT_EQ(Open(v, dev), api::OK) << c.cluster;
        EXPECT_EQ(v.GetClusterSize(), c.cluster);
        EXPECT_EQ(v.GetRecordSize(), c.record);
        EXPECT_EQ(v.GetClustersPerRecord(), c.perRecord);
        EXPECT_EQ(v.GetIndexBlockSize(), c.index);
        EXPECT_EQ(v.GetSmallBlockSize(), c.small);
        EXPECT_EQ(v.GetSectorShift(), c.sectorShift);
        // Sizes come from shifts, not from the sector size itself. The 768-byte row counts 0x400
        // << 9 bytes, and its index block of one cluster is 512 bytes.
        EXPECT_EQ(v.GetVolumeSize(), c.shape.totalSectors << c.sectorShift);
        EXPECT_EQ(v.GetClusterShift(), c.clusterShift);
        // A partial cluster at the end is dropped: 0x3FFF sectors of 512 bytes are 2047.875
        // clusters of 4096, so the default shape has 2047.
        EXPECT_EQ(v.GetTotalClusters(), uint32_t((c.shape.totalSectors << c.sectorShift) >> c.clusterShift));
        EXPECT_EQ(v.GetMftLcn(), 4u);
        EXPECT_EQ(v.GetMftMirrLcn(), 2u);
        EXPECT_EQ(v.GetSerialNumber(), 0x1122334455667788ull);
        EXPECT_NE(v.GetRecordScratch(), nullptr);
        // A good primary sector settles the matter; the backup is not read.
        EXPECT_EQ(dev.reads.size(), 1u);
        EXPECT_FALSE(Has("RAW NTFS volume"));
    }
}

TEST_F(NtfsBoot, RefusalReadsOneSectorOnly) {
    Bytes fat(1 << 20, 0);
    std::memcpy(fat.data() + 3, "MSDOS5.0", 8);
    ImageDevice dev(fat);
    TestVolume v(&mm, &cap.log);
    EXPECT_EQ(Open(v, dev), api::ERR_NOTRECOGNIZED);
    // Asserted, not expected, because the next line indexes the first read.
    ASSERT_EQ(dev.reads.size(), 1u);
    EXPECT_EQ(dev.reads[0], (std::pair<uint64_t, uint64_t>{0, 512}));
    EXPECT_TRUE(Has("NTFS: Invalid boot signature"));
    EXPECT_TRUE(dev.writes.empty());
    // Shorter than a sector: the device's read status.
    ImageDevice tiny(Bytes(100, 0));
    EXPECT_EQ(Open(v, tiny), api::ERR_READ);
}

TEST_F(NtfsBoot, BackupSectorWhenAllowed) {
    Bytes d = Volume({});
    // Breaks the signature of the primary alone; the backup at the end of the device stays valid.
    d[3] = 'X';
    ImageDevice dev(d);
    TestVolume v(&mm, &cap.log);
    EXPECT_EQ(Open(v, dev), api::ERR_NOTRECOGNIZED);
    // Starts at a value that is neither 0 nor 1, so the 1 below must have been written by the
    // call.
    uint8_t used = 9;
    ASSERT_EQ(Open(v, dev, &used), api::OK);
    EXPECT_EQ(used, 1);
    EXPECT_TRUE(Has("======NTFSBoot->le(3fff)======"));
    // The device has 0x4000 sectors, so the backup is sector 0x3FFF, the number in the dump's
    // heading.
    EXPECT_EQ(dev.reads.back().first, d.size() - 512);
    // Both copies bad.
    dev.Memory()[d.size() - 512 + 3] = 'X';
    EXPECT_EQ(Open(v, dev, &used), api::ERR_NOTRECOGNIZED);
}

TEST_F(NtfsBoot, DeviceSizesAndLimits) {
    // 4096-byte device sectors under a 512-byte-sector volume.
    {
        TestVolume v(&mm, &cap.log);
        ImageDevice dev(Volume({}), 4096);
        ASSERT_EQ(Open(v, dev), api::OK);
        // The size is an upper bound, one byte short of a further device sector: 8388608 + 4095
        // bytes hold 0x4007 whole sectors of 512 bytes, the count in the log line.
        EXPECT_EQ(v.GetDeviceSize(), dev.GetSize() + 4095);
        EXPECT_TRUE(Has("Assume media has at most 0x4007 sectors x x200"));
    }
    // A device shorter than the volume: one line; with a copy the size is cut.
    {
        TestVolume v(&mm, &cap.log);
        ImageDevice dev(Volume({}, 0x2000 * 512));
        uint8_t copy[512];
        // The device has 0x2000 sectors, the volume claims 0x3FFF. Passing a copy buffer allows
        // the cut: the last 512 bytes are left out, so 0x1FFF sectors remain, and the copy carries
        // that new count at 0x28.
        ASSERT_EQ(Open(v, dev, nullptr, copy), api::OK);
        EXPECT_TRUE(Has("RAW NTFS volume: Filesystem size 0.01 Gb > volume size 0.00 Gb. Mount in read-only"));
        EXPECT_TRUE(Has("Truncate Volume Size"));
        EXPECT_EQ(v.GetVolumeSize(), 0x2000 * 512 - 512u);
        EXPECT_EQ(NtfsGet64(copy + 0x28), 0x1FFFu);
        EXPECT_EQ(v.GetTotalClusters(), (0x2000u * 512 - 512) / 4096);
    }
    // Records and index blocks up to 2 MiB; larger ones are refused before any buffer is taken.
    {
        // 0xEB is -21, or 2 MiB, the largest size taken; 0xEA is 4 MiB. A positive index size
        // meets the same ceiling: 64 clusters of 64 KiB are 4 MiB.
        struct Case {
            uint8_t record, index, sectorsPerCluster;
            const char* refusal;
        } cases[] = {{0xEB, 0xEB, 8, nullptr}, {0xEA, 0xF6, 8, "NTFS: Invalid MFT record size"},
                     {0xF6, 0xE2, 8, "NTFS: Invalid Index size"}, {0xF6, 64, 128, "NTFS: Invalid Index size"}};
        for (const Case& c : cases) {
            TestVolume v(&mm, &cap.log);
            ImageDevice dev(Volume({.sectorsPerCluster = c.sectorsPerCluster, .record = c.record, .index = c.index}));
            EXPECT_EQ(Open(v, dev), c.refusal ? api::ERR_NOTRECOGNIZED : api::OK) << int(c.record) << " " << int(c.index);
            if (c.refusal) EXPECT_TRUE(Has(c.refusal));
            else EXPECT_EQ(v.GetRecordSize(), 2u << 20);
        }
    }
    // 2^32 clusters and more are refused.
    {
        TestVolume v(&mm, &cap.log);
        // With one sector per cluster the sector count is the cluster count, and 2^32 does not fit
        // the 32-bit total. One cluster fewer is accepted below.
        BootShape s{.sectorsPerCluster = 1, .totalSectors = 0x100000000ull};
        ImageDevice dev(Volume(s, 1 << 16));
        EXPECT_EQ(Open(v, dev), api::ERR_INVALIDARG);
        s.totalSectors = 0xFFFFFFFF;
        ImageDevice ok(Volume(s, 1 << 16));
        // The device is far shorter than the volume, but without a copy buffer the size is not
        // cut, so the full count remains.
        EXPECT_EQ(Open(v, ok), api::OK);
        EXPECT_EQ(v.GetTotalClusters(), 0xFFFFFFFFu);
    }
}

TEST_F(NtfsBoot, UpdateBootSectorWritesOnlyStaleSectors) {
    TestVolume v(&mm, &cap.log);
    ImageDevice dev(Volume({}));
    ASSERT_EQ(Open(v, dev), api::OK);
    // Drops the read made by Open, so the count below belongs to the update alone.
    dev.reads.clear();
    ASSERT_EQ(v.UpdateBootSector(), api::OK);
    EXPECT_EQ(dev.reads.size(), 1u);
    EXPECT_TRUE(dev.writes.empty());

    // Spoils the sum in the primary alone, yet both copies are written, primary first, and end up
    // identical.
    NtfsPut32(dev.Memory().data() + 0x50, 0);
    ASSERT_EQ(v.UpdateBootSector(), api::OK);
    ASSERT_EQ(dev.writes.size(), 2u);
    EXPECT_EQ(dev.writes[0].first, 0u);
    EXPECT_EQ(dev.writes[1].first, dev.GetSize() - 512);
    const uint8_t* p = dev.Memory().data();
    EXPECT_EQ(NtfsGet32(p + 0x50), NtfsBootChecksum(p));
    EXPECT_EQ(std::memcmp(p, p + dev.GetSize() - 512, 512), 0);

    // A changed volume size is put into both copies.
    dev.writes.clear();
    // The size is given in bytes and stored as sectors. The sum has to be renewed along with it.
    v.SetVolumeSize(0x3000ull * 512);
    ASSERT_EQ(v.UpdateBootSector(), api::OK);
    EXPECT_EQ(dev.writes.size(), 2u);
    EXPECT_EQ(NtfsGet64(p + 0x28), 0x3000u);
    EXPECT_EQ(NtfsGet32(p + 0x50), NtfsBootChecksum(p));

    // A failed primary write is answered; the backup is still tried.
    dev.writes.clear();
    dev.failWrites = api::ERR_WRITE;
    // The sum must be stale, or the update would find nothing to write and the failing device
    // would go unnoticed. The device records attempts that fail, hence two writes.
    NtfsPut32(dev.Memory().data() + 0x50, 1);
    EXPECT_EQ(v.UpdateBootSector(), api::ERR_WRITE);
    EXPECT_EQ(dev.writes.size(), 2u);
}

// On 4096-byte sectors the backup starts the last sector, where other
// systems look; one at the last 512 bytes (older writes) is still found.
TEST_F(NtfsBoot, BackupStartsTheLastSector) {
    BootShape s;
    s.bytesPerSector = 4096;
    s.sectorsPerCluster = 1;
    s.totalSectors = 0x7FF;
    const Bytes boot = Boot(s);
    // The device has 0x800 sectors of 4096 bytes. The first place is the start of the last sector,
    // 8384512, the second its last 512 bytes, 8388096. The primary is all zeros in both rounds,
    // which forces the fall-back.
    for (uint64_t place : {uint64_t(0x7FF) * 4096, uint64_t(0x800) * 4096 - 512}) {
        Bytes d(0x800ull * 4096, 0);
        std::memcpy(d.data() + place, boot.data(), 512);
        ImageDevice dev(d, 4096);
        TestVolume v(&mm, &cap.log);
        uint8_t used = 0;
        ASSERT_EQ(Open(v, dev, &used), api::OK) << place;
        EXPECT_EQ(used, 1);
        EXPECT_EQ(dev.reads.back().first, place);
        // The place for writing does not depend on where the backup was found. A volume opened
        // from the older place gets its next backup at the start of the last sector.
        EXPECT_EQ(v.BackupBootOffset(), 0x7FFull * 4096);
        dev.writes.clear();
        NtfsPut32(dev.Memory().data() + 0x50, 0); // stale primary
        // Restores just the bytes before the sum, which stays 0, so the update has a reason to
        // write.
        std::memcpy(dev.Memory().data(), boot.data(), 0x50);
        ASSERT_EQ(v.UpdateBootSector(), api::OK);
        ASSERT_EQ(dev.writes.size(), 2u);
        EXPECT_EQ(dev.writes[1].first, 0x7FFull * 4096);
        EXPECT_EQ(std::memcmp(dev.Memory().data(), dev.Memory().data() + 0x7FFull * 4096, 512), 0);
    }
}

TEST_F(NtfsBoot, SerialNumber) {
    TestVolume v(&mm, &cap.log);
    ImageDevice dev(Volume({}));
    ASSERT_EQ(Open(v, dev), api::OK);
    const uint64_t serial = 0xA1B2C3D4E5F60718ull;
    // A serial number is 8 bytes; any other length, here 4, is not what the call takes, and the
    // volume keeps its old one.
    EXPECT_EQ(v.SetVolumeInfo(&serial, 4, 0, nullptr, 0), api::ERR_INVALIDARG);
    const uint32_t oldSum = NtfsGet32(dev.Memory().data() + 0x50);
    // Writes the number straight into both copies on the device, without waiting for
    // UpdateBootSector.
    ASSERT_EQ(v.SetVolumeInfo(&serial, 8, 0, nullptr, 0), api::OK);
    EXPECT_EQ(v.GetSerialNumber(), serial);
    const uint8_t* p = dev.Memory().data();
    EXPECT_EQ(NtfsGet64(p + 0x48), serial);
    EXPECT_EQ(NtfsGet64(p + dev.GetSize() - 512 + 0x48), serial);
    EXPECT_EQ(NtfsGet32(p + 0x50), oldSum); // the next UpdateBootSector fixes the sum
    ASSERT_EQ(v.UpdateBootSector(), api::OK);
    EXPECT_EQ(NtfsGet32(p + 0x50), NtfsBootChecksum(p));
}

// Every non-NTFS fixture image is refused by the mount loop after exactly one
// 512-byte read at offset 0.
TEST_F(NtfsBoot, MountLoopRefusesOtherVolumes) {
    core::StringManager sm{&mm, nullptr};
    core::TimeManager time;
    // Counts the images really mounted, so that a run without fixtures is reported as skipped and
    // not as passed.
    int tried = 0;
    for (const char* sub : {"fat", "exfat", "ext", "hfsplus", "apfs", "btrfs", "refs"}) {
        const std::string dir = std::string(BC_FIXTURES_DIR) + "/" + sub;
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // Skips the directory's own dot entries, packed images and notes, which are no volumes
            // to probe.
            if (name[0] == '.' || name.ends_with(".gz") || name.ends_with(".zip") || name.ends_with(".txt")) continue;
            ImageDevice dev(dir + "/" + name);
            // A device shorter than 512 bytes answers with its read error, not with
            // ERR_NOTRECOGNIZED, so such files would fail the check below.
            if (!dev.Ok() || dev.GetSize() < 512) continue;
            CVolume vol{};
            vol.InitFrom(&mm, nullptr);
            api::IDeviceRWBlock* list[1] = {&dev};
            uint64_t type = 0;
            // Offers NTFS as the one type to try, so the single read counted below is the whole
            // cost of turning a foreign volume away.
            EXPECT_EQ(vol.MountTypes(FS_TYPE_NTFS, list, 1, &time, nullptr, &type, 0, nullptr), api::ERR_NOTRECOGNIZED)
                << name;
            ASSERT_EQ(dev.reads.size(), 1u) << name;
            EXPECT_EQ(dev.reads[0], (std::pair<uint64_t, uint64_t>{0, 512})) << name;
            // Called although the mount was refused, while the device is still alive: both are
            // locals of this round.
            vol.Unmount();
            ++tried;
        }
        closedir(d);
    }
    if (tried == 0) GTEST_SKIP() << "no fixture images under " << BC_FIXTURES_DIR;
    (void)sm;
}

} // namespace
