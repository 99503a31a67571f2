// Writing MBRs and extended boot records, checked with sfdisk and mmls.
#include <gtest/gtest.h>
#include "layout_helpers.h"

namespace {

using namespace layouttest;
using testsupport::FileDisk;
using testsupport::TempDir;

#define REQUIRE_TOOL(tool, package) \
    if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " (" << package << ") not installed"

// Starts and sizes are in sectors. The extended partition covers 10240 to 130239, so the three
// entries that start inside it become logical partitions, while the one at 131072 lies behind it
// and is primary.
const char* const kLogicalScript =
    "label: dos\nlabel-id: 0x1badcafe\n"
    "start=2048, size=8192, type=83, bootable\n"
    "start=10240, size=120000, type=f\n"
    "start=12288, size=4096, type=7\n"
    "start=18432, size=8192, type=c\n"
    "start=28672, size=16384, type=82\n"
    "start=131072, size=4096, type=a5\n";

std::string SfdiskDisk(const TempDir& dir) {
    const std::string image = dir / "mbr.img";
    EXPECT_TRUE(testsupport::MakeImage(image, 100 << 20));
    // The '%s' format passes the script through unchanged, line ends included.
    EXPECT_EQ(RunCommand("printf '%s' " + Quote(kLogicalScript) + " | sfdisk " + Quote(image)), 0);
    return image;
}

std::string DumpText(const std::string& image) {
    std::string out;
    EXPECT_EQ(RunCommand("sfdisk -d " + Quote(image), &out), 0);
    return out;
}

// The table sectors wiped, then everything written again from the layout.
TEST(WriteMbr, LogicalPartitionsWrittenFromTheLayout) {
    REQUIRE_TOOL("sfdisk", "fdisk");
    REQUIRE_TOOL("mmls", "sleuthkit");
    TempDir dir;
    const std::string image = SfdiskDisk(dir);
    const std::string dumpBefore = DumpText(image);
    const std::vector<MmlsRow> mmlsBefore = Mmls(Quote(image));

    FileDisk disk(image, 512, true);
    Job job;
    Layout l = job.Read(disk);
    ASSERT_EQ(l.status, api::OK);
    // The MBR and three extended boot records, one for each logical partition, give four slots
    // apiece: 4 * 4 = 16, unused slots included.
    ASSERT_EQ(l->PartitionCount, 16u);
    std::vector<uint8_t> d;
    ASSERT_TRUE(ReadFileBytes(image, &d));
    std::fill(d.begin(), d.begin() + 512, 0);
    for (uint32_t i = 0; i < l->PartitionCount; ++i) {
        fdisk::PartitionEntry& e = l.At(i);
        // An entry of type 0x05 or 0x0F starts where an extended boot record lies, so its first
        // sector is a table and is cleared. The other types hold data and keep their bytes.
        if (e.Mbr.PartitionType == 0x05 || e.Mbr.PartitionType == 0x0F)
            std::fill(d.begin() + static_cast<long>(e.StartingOffset),
                      d.begin() + static_cast<long>(e.StartingOffset) + 512, 0);
        // A slot without this flag is not rewritten and would stay empty on the wiped sectors.
        e.RewritePartition = 1;
    }
    // From here on the layout in memory is the one source for the tables.
    ASSERT_TRUE(WriteFileBytes(image, d));
    ASSERT_EQ(fdisk::SetDriveLayout(&disk, &job.Mm(), job.Log(), l.Get()), api::OK);
    EXPECT_TRUE(job.Logged("Mbr: partition table is updated successfully"));
    // The dump includes the label id, so the disk signature must have been restored along with the
    // slots.
    EXPECT_EQ(DumpText(image), dumpBefore);
    const std::vector<MmlsRow> mmlsAfter = Mmls(Quote(image));
    ASSERT_EQ(mmlsAfter.size(), mmlsBefore.size());
    for (size_t i = 0; i < mmlsAfter.size(); ++i) {
        EXPECT_EQ(mmlsAfter[i].start, mmlsBefore[i].start);
        EXPECT_EQ(mmlsAfter[i].length, mmlsBefore[i].length);
        EXPECT_EQ(mmlsAfter[i].description, mmlsBefore[i].description);
    }

    // One logical partition changes type; only its slot is rewritten.
    l = job.Read(disk);
    for (uint32_t i = 0; i < l->PartitionCount; ++i) l.At(i).RewritePartition = 0;
    fdisk::PartitionEntry* swap = nullptr;
    for (uint32_t i = 0; i < l->PartitionCount; ++i)
        if (l.At(i).Mbr.PartitionType == 0x82) swap = &l.At(i);
    ASSERT_NE(swap, nullptr);
    swap->Mbr.PartitionType = 0x83;
    swap->RewritePartition = 1;
    ASSERT_EQ(fdisk::SetDriveLayout(&disk, &job.Mm(), job.Log(), l.Get()), api::OK);
    std::string expected = dumpBefore;
    const size_t at = expected.find("type=82");
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, 7, "type=83");
    EXPECT_EQ(DumpText(image), expected);
}

TEST(WriteMbr, OnlyFlaggedSlotsSignatureAndMark) {
    REQUIRE_TOOL("sfdisk", "fdisk");
    TempDir dir;
    const std::string image = SfdiskDisk(dir);
    std::vector<uint8_t> before;
    ASSERT_TRUE(ReadFileBytes(image, &before));
    Job job;
    Basic basic;
    {
        // Nothing to change: a read-only disk is not written.
        FileDisk readOnly(image);
        // This disk is opened without write access, so the status tells whether a write was tried:
        // OK means none was needed, ERR_WRITE that the new signature called for one.
        basic = job.ReadBasic(readOnly);
        ASSERT_EQ(basic.status, api::OK);
        EXPECT_EQ(fdisk::SetBasicDriveLayout(&readOnly, &job.Mm(), job.Log(), basic.Get()), api::OK);
        basic.Get()->Signature = 0x12345678;
        EXPECT_EQ(fdisk::SetBasicDriveLayout(&readOnly, &job.Mm(), job.Log(), basic.Get()), api::ERR_WRITE);
        EXPECT_TRUE(job.Logged("Write offset 0x0 error 0xa000100d"));
    }
    FileDisk disk(image, 512, true);
    // basic still holds the signature set above, so this is the same request on a disk that
    // accepts it.
    ASSERT_EQ(fdisk::SetBasicDriveLayout(&disk, &job.Mm(), job.Log(), basic.Get()), api::OK);
    std::vector<uint8_t> after;
    ASSERT_TRUE(ReadFileBytes(image, &after));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 440, before.begin()));
    // Bytes 440 to 443 hold the signature, low byte first: 78 56 34 12.
    EXPECT_TRUE(std::equal(after.begin() + 444, after.end(), before.begin() + 444)) << "only the signature changed";
    EXPECT_EQ(after[440], 0x78);
    EXPECT_EQ(after[443], 0x12);

    // The whole-disk form must be a numbered, non-bootable type 0x04 item.
    Basic whole = Basic::Make(1, 1);
    // The item is numbered and no boot flag is set, so the type is what gets it refused.
    whole.At(0).PartitionType = 0x07;
    whole.At(0).PartitionNumber = 1;
    EXPECT_EQ(fdisk::SetBasicDriveLayout(&disk, &job.Mm(), job.Log(), whole.Get()), api::ERR_INVALIDARG);
}

// CHS fields for a 255-head, 63-sector geometry of 2000 cylinders.
TEST(WriteMbr, ChsValues) {
    TempDir dir;
    const std::string image = dir / "chs.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 1 << 20));
    api::RWBlockGeometry geo{};
    // The image has just 1 MiB. SetDriveLayoutIn takes the geometry from its caller, so the
    // partitions may lie far past the end of the file.
    geo.Cylinders = 2000;
    geo.TracksPerCylinder = 255;
    geo.SectorsPerTrack = 63;
    geo.BytesPerSector = 512;
    geo.TotalSectors = 2000ull * 255 * 63;
    geo.MediaType = api::MEDIA_FIXED;
    struct Case {
        uint32_t start, count;
        uint8_t chs[6]; // start head, sector byte, cylinder byte; then the end
    };
    // Cylinder 1024 does not fit the 10-bit field, so the field is filled with ones: 0xC0 in the
    // sector byte and 0xFF in the cylinder byte. Head and sector keep their computed values: 100 =
    // 1 * 63 + 37 gives head 1, sector 38.
    const uint32_t beyond = 1024u * 255 * 63 + 100; // cylinder 1024, head 1, sector 38
    // A cylinder has 255 * 63 = 16065 sectors. First case: 2048 = 32 * 63 + 32 gives head 32,
    // sector 33, as sectors count from 1. Its last sector is 2048 + 16065 - 1 = 18112, which is
    // cylinder 1 with 2047 left over, so head 32, sector 32. The third case ends with the last
    // sector of cylinder 1022 (0x3FE), whose top two bits go into the sector byte as 0xC0 and
    // whose low byte is 0xFE.
    const Case cases[] = {
        {2048, 16065, {32, 33, 0, 32, 32, 1}},
        {beyond, 63, {1, 0xC0 | 38, 0xFF, 2, 0xC0 | 37, 0xFF}},
        {63, 1023u * 255 * 63 - 63, {1, 1, 0, 254, 63 | 0xC0, 0xFE}},
    };
    Basic basic = Basic::Make(4, 0xCAFE);
    for (uint32_t s = 0; s < 3; ++s) {
        fdisk::BasicPartitionEntry& b = basic.At(s);
        b.StartingOffset = static_cast<uint64_t>(cases[s].start) * 512;
        b.PartitionLength = static_cast<uint64_t>(cases[s].count) * 512;
        b.PartitionType = 0x83;
        b.RewritePartition = 1;
    }
    FileDisk disk(image, 512, true);
    Job job;
    ASSERT_EQ(fdisk::SetDriveLayoutIn(&disk, &job.Mm(), job.Log(), &geo, basic.Get()), api::OK);
    std::vector<uint8_t> d;
    ASSERT_TRUE(ReadFileBytes(image, &d));
    for (uint32_t s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        const uint8_t* slot = d.data() + 446 + 16 * s;
        // Bytes 0 and 4 of a slot are the boot flag and the type, so they are left out.
        EXPECT_EQ(std::vector<uint8_t>({slot[1], slot[2], slot[3], slot[5], slot[6], slot[7]}),
                  std::vector<uint8_t>(cases[s].chs, cases[s].chs + 6));
    }
}

TEST(WriteMbr, OverlayKeepsTheTableInSectorOne) {
    TempDir dir;
    const std::string image = dir / "overlay.img";
    std::vector<uint8_t> d(1 << 20, 0);
    d[446 + 4] = 0x55; // slot 0: disk overlay
    d[510] = 0x55;
    d[511] = 0xAA;
    ASSERT_TRUE(WriteFileBytes(image, d));
    Basic basic = Basic::Make(4, 0x01020304);
    basic.At(1).StartingOffset = 100 * 512;
    basic.At(1).PartitionLength = 50 * 512;
    basic.At(1).PartitionType = 0x83;
    basic.At(1).BootIndicator = 1;
    basic.At(1).RewritePartition = 1;
    FileDisk disk(image, 512, true);
    Job job;
    ASSERT_EQ(fdisk::SetBasicDriveLayout(&disk, &job.Mm(), job.Log(), basic.Get()), api::OK);
    std::vector<uint8_t> after;
    ASSERT_TRUE(ReadFileBytes(image, &after));
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + 512, after.begin())) << "sector 0 stays";
    // Item 1 belongs in slot 1 of the table in sector 1: 512 for the sector, 446 for the table, 16
    // for the slot before it.
    const uint8_t* slot = after.data() + 512 + 446 + 16;
    EXPECT_EQ(slot[0], 0x80);
    EXPECT_EQ(slot[4], 0x83);
    // The start counts from the beginning of the disk, not from sector 1, and 100 fits in the
    // lowest byte.
    EXPECT_EQ(slot[8], 100);
    // The low byte of 0x01020304. Sector 1 was all zeros before, so the signature and the mark at
    // its end both come from this write.
    EXPECT_EQ(after[512 + 440], 0x04);
    EXPECT_EQ(after[512 + 510], 0x55);

    // The reader finds it there.
    const Basic back = job.ReadBasic(disk);
    ASSERT_EQ(back.status, api::OK);
    EXPECT_EQ(back->Signature, 0x01020304u);
    EXPECT_EQ(back.Item(1).StartingOffset, 100u * 512);
    // The 0x80 on disk is read back as 1, the value the layout was given.
    EXPECT_EQ(back.Item(1).BootIndicator, 1);
}

} // namespace
