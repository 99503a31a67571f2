// Log tables of layouts and geometry, the LDM look-up, sorting, the ranges of
// the table structures, and the text helpers.
#include <gtest/gtest.h>
#include "layout_helpers.h"

namespace {

using namespace layouttest;
using testsupport::FileDisk;
using testsupport::TempDir;

// Copies the messages before clearing the log, so the next comparison sees just the lines printed
// after this call.
std::vector<std::string> Printed(Job& job) {
    std::vector<std::string> m = job.Messages();
    job.ClearLog();
    return m;
}

// Two slots with one in use: a partition at 1 MiB, 4 MiB long. Slot 1 stays empty, so the print
// test can check how an empty row looks and the extent test can put an extended partition there.
Basic OneItemList() {
    Basic b = Basic::Make(2, 0x1badcafe);
    fdisk::BasicPartitionEntry& e = b.At(0);
    e.StartingOffset = 2048 * 512;
    e.PartitionLength = 8192 * 512;
    e.HiddenSectors = 2048;
    e.PartitionNumber = 1;
    e.PartitionType = 0x83;
    e.BootIndicator = 1;
    e.RecognizedPartition = 1;
    return b;
}

// The last argument selects the sector unit, either as a shift or as a size in bytes. Offsets and
// lengths are divided by that unit and printed in hexadecimal without a prefix.
TEST(PrintLayout, BasicLayoutBySelector) {
    Job job;
    Basic b = OneItemList();
    const std::vector<std::string> head = {
        "============== Layout of PhysicalDrive 2 (Mbr partition style) ===========",
        "Signature       0x1badcafe",
        "PartitionCount  2",
        "PartEntry#   StartingOffSet   PartitionLength   HidSect  PartNumber  PT  BI  Recgnz",
        "----------   --------------   ---------------   -------  ----------  --  --  ------"};
    // An empty slot still gets its row, so row numbers always match slot indexes.
    const std::string empty = "        1                 0                 0         0           0  00  00       0";
    // 9 and 512 name the same unit, so the output must be identical: 2048 sectors print as 800 and
    // 8192 as 2000.
    for (uint32_t selector : {9u, 512u}) {
        fdisk::PrintBasicDriveLayout(b.Get(), job.Log(), 2, selector);
        std::vector<std::string> want = head;
        want.push_back("        0               800              2000       800           1  83  01       1");
        want.push_back(empty);
        EXPECT_EQ(Printed(job), want) << selector;
    }
    // In 4096-byte units, 1 MiB is 0x100 and 4 MiB is 0x400. The hidden sector count stays 800,
    // since it is stored as a count and not as a byte offset.
    fdisk::PrintBasicDriveLayout(b.Get(), job.Log(), 2, 4096);
    std::vector<std::string> want = head;
    want.push_back("        0               100               400       800           1  83  01       1");
    want.push_back(empty);
    EXPECT_EQ(Printed(job), want);

    // The same table for an MBR-style layout; no table without entries.
    Layout l = Layout::Make(fdisk::PARTITION_STYLE_MBR, 0);
    l.Get()->Mbr.Signature = 7;
    fdisk::PrintDriveLayout(l.Get(), job.Log(), 1, 9);
    EXPECT_EQ(Printed(job), (std::vector<std::string>{
                                "============== Layout of PhysicalDrive 1 (Mbr partition style) ===========",
                                "Signature       0x7", "PartitionCount  0"}));
    // The check is that the call returns without using the null pointer.
    fdisk::PrintBasicDriveLayout(b.Get(), nullptr, 2, 9); // silent without a log
}

TEST(PrintLayout, GptAppleAndRaw) {
    Job job;
    Layout g = Layout::Make(fdisk::PARTITION_STYLE_GPT, 1);
    g.Get()->Gpt.DiskId = ParseGuid("11223344-5566-7788-99AA-BBCCDDEEFF00");
    // Byte values in the layout come out as sectors: 34 prints as 0x22, and the 999933 sectors of
    // the next line as 0xf41fd.
    g.Get()->Gpt.StartingUsableOffset = 34 * 512;
    g.Get()->Gpt.UsableLength = 999933ull * 512;
    g.Get()->Gpt.MaxPartitionCount = 128;
    fdisk::PartitionEntry& e = g.At(0);
    e.StartingOffset = 2048 * 512;
    e.PartitionLength = 4096 * 512;
    e.PartitionNumber = 5;
    e.Gpt.PartitionType = fdisk::GUID_EFI_SYSTEM;
    e.Gpt.PartitionId = ParseGuid("A0A1A2A3-B0B1-C0C1-D0D1-E0E1E2E3E4E5");
    // The highest and lowest bits are set, so a value cut to 32 bits or printed as signed would
    // show in the table.
    e.Gpt.Attributes = 0x8000000000000001ull;
    SetName(e, "EFI system");
    // The identifiers were parsed from upper-case text and are printed in lower case. The expected
    // list ends with an empty string because this table closes with a blank line, unlike the Apple
    // one below.
    fdisk::PrintDriveLayout(g.Get(), job.Log(), 0, 512);
    EXPECT_EQ(Printed(job),
              (std::vector<std::string>{
                  "============== Layout of PhysicalDrive 0 (Gpt partition style) ===========",
                  "DiskId                : {11223344-5566-7788-99aa-bbccddeeff00}",
                  "PartitionCount        : 1",
                  "StartingUsableOffset  : 0x22 sec",
                  "UsableLength          : 0xf41fd sec",
                  "MaxPartitionCount     : 0x80",
                  " #    StartingOffSet   PartitionLength   PartNum                   Type                              "
                  "Id                       Attributes        Name",
                  "---   --------------   ---------------   ------  ------------------------------------   "
                  "------------------------------------  ----------------  -------------------",
                  "  0              800              1000        5 {c12a7328-f81f-11d2-ba4b-00a0c93ec93b} "
                  "{a0a1a2a3-b0b1-c0c1-d0d1-e0e1e2e3e4e5} 8000000000000001  EFI system",
                  ""}));

    Layout a = Layout::Make(fdisk::PARTITION_STYLE_APT, 1);
    a.Get()->Apt.DiskLength = 1000 * 512;
    fdisk::PartitionEntry& m = a.At(0);
    m.StartingOffset = 512;
    // 63 sectors print as 3F: the table rows use upper-case digits, while the heading values such
    // as 0x3e8 use lower case.
    m.PartitionLength = 63 * 512;
    m.PartitionNumber = 1;
    m.Apt.Status = 3;
    std::memcpy(m.Apt.Name, "Apple", 5);
    // 19 characters without the terminator, which has to come from the zero bytes already in the
    // field.
    std::memcpy(m.Apt.Type, "Apple_partition_map", 19);
    // With the field full to its last byte, the printer has to stop at the field size. The
    // expected row shows exactly 16 characters and nothing from beyond them.
    std::memset(m.Apt.Processor, 'x', sizeof(m.Apt.Processor)); // not terminated
    fdisk::PrintDriveLayout(a.Get(), job.Log(), 4, 9);
    EXPECT_EQ(Printed(job),
              (std::vector<std::string>{
                  "============== Layout of PhysicalDrive 4 (Apt partition style) ===========",
                  "PartitionCount        : 1",
                  "UsableLength          : 0x3e8 sec",
                  " #    StartingOffSet   PartitionLength   PartNum Status               Name                        "
                  "      Type                       Processor",
                  "---   --------------   ---------------   ------  -------  --------------------------------  "
                  "------------------------------- -------------------------------",
                  "  0                1                3F        1        3                             Apple "
                  "             Apple_partition_map xxxxxxxxxxxxxxxx"})); // the closing "\n" makes no line

    // Style 7 is none of the three known ones, so one line replaces the whole table.
    Layout raw = Layout::Make(7, 0);
    fdisk::PrintDriveLayout(raw.Get(), job.Log(), 0, 9);
    EXPECT_EQ(Printed(job), std::vector<std::string>{"Raw disk"});
}

TEST(PrintLayout, GeometryAndScoDivision) {
    Job job;
    api::RWBlockGeometry g{};
    // 62 * 255 * 63 = 996030 sectors, fewer than the 1000000 of the disk, which produces the delta
    // line: 3970 sectors.
    g.Cylinders = 62;
    g.TracksPerCylinder = 255;
    g.SectorsPerTrack = 63;
    g.BytesPerSector = 512;
    // 512000000 bytes are 0.4768 GiB and print as .47, without the leading zero. The delta of
    // 2032640 bytes is 1.938 MiB and prints as 1.93. Both values are cut off, not rounded.
    g.TotalSectors = 1000000;
    g.MediaType = api::MEDIA_FIXED;
    // Leading blanks are dropped from the printed text. The model was left zeroed, and an empty
    // text gives no line, as a blank one does.
    std::memcpy(g.FirmwareRev, "  FW12\0\0", 8);
    std::memset(g.SerialNumber, ' ', sizeof(g.SerialNumber)); // blank: no line
    fdisk::PrintDriveGeometry(job.Log(), &g, 0);
    EXPECT_EQ(Printed(job), (std::vector<std::string>{
                                "============== PhysicalDrive 0 ,     .47 Gb ==============",
                                "  FirmwareRev       : \"FW12\"",
                                "  Media type        : Fixed hard disk",
                                "  Cylinders         :         62, 0x3e",
                                "  TracksPerCylinder :        255, 0xff",
                                "  SectorsPerTrack   :         63, 0x3f",
                                "  BytesPerSector    :        512, 0x200",
                                "  Total sectors     :    1000000, 0xf4240",
                                "  C*H*S             :     996030, 0xf32be",
                                "  delta             :       3970, 0xf82, 1.93 MB",
                                "=========================================================="}));

    std::memcpy(g.Model, "QEMU HARDDISK", 14);
    // Seven characters over the blanks written earlier. The leading blank is dropped in the
    // output, but the blanks after the number stay inside the quotes.
    std::memcpy(g.SerialNumber, " QM0001", 7);
    g.TotalSectors = 5ull << 21; // 5 GiB, below C*H*S: no delta line
    // 1000 * 255 * 63 = 16065000 sectors, more than the 10485760 of the disk, so no positive
    // difference is left to print.
    g.Cylinders = 1000;
    g.MediaType = api::MEDIA_REMOVABLE;
    fdisk::PrintDriveGeometry(job.Log(), &g, 1);
    const std::vector<std::string> m = Printed(job);
    // Eleven lines as before, plus the model and the serial number, minus the delta.
    ASSERT_EQ(m.size(), 12u);
    EXPECT_EQ(m[0], "============== PhysicalDrive 1 ,    5.00 Gb ==============");
    EXPECT_EQ(m[1], "  Model             : \"QEMU HARDDISK\"");
    EXPECT_EQ(m[3], "  SerialNumber      : \"QM0001             \"");
    EXPECT_EQ(m[4], "  Media type        : Removable media other than floppy");
    EXPECT_EQ(m[11], "==========================================================");

    fdisk::ScoDivision d{};
    // This offset is in bytes and is shifted by the selector, 0x100000 >> 9 = 0x800. The division
    // offset is printed as stored.
    d.ParentOffset = 0x100000;
    d.DivisionOffset = 0x20;
    // The first name fills its four characters without a terminator, so the printer must limit it
    // by length to keep it apart from the second one.
    d.Slices[0] = {1, 2, {'R', 'O', 'O', 'T'}, {'r', 'o', 'o', 't', 0, 0}, {}};
    fdisk::PrintScoDivision(job.Log(), &d, 9);
    const std::vector<std::string> sco = Printed(job);
    // Five heading lines and eight more. The comparison below covers the headings, the filled
    // slice and the first empty one, whose names print as nothing.
    ASSERT_EQ(sco.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(sco.begin(), sco.begin() + 7),
              (std::vector<std::string>{
                  "====================== Sco partition =====================================",
                  "  Parent offset : 0x800", "  DivisionOffset: 0x20", "  Slices (1024 byte blocks)",
                  "  -------------------------------------", "  0  0x00000001  0x00000002  ROOT  root",
                  "  1  0x00000000  0x00000000    "}));
}

fdisk::PartitionEntry GptEntry(const fdisk::Guid& type, uint64_t start, uint64_t length) {
    fdisk::PartitionEntry e{};
    e.PartitionStyle = fdisk::PARTITION_STYLE_GPT;
    e.Gpt.PartitionType = type;
    e.StartingOffset = start;
    e.PartitionLength = length;
    return e;
}

// A GPT layout must hold one metadata and one data partition. Data partitions that touch count as
// one, so the search adds their lengths before it checks the number. The case with a reserved
// partition shows that other types in between are ignored.
TEST(InspectLayout, FindLdmPartitions) {
    const fdisk::Guid& meta = fdisk::GUID_LDM_METADATA;
    const fdisk::Guid& data = fdisk::GUID_LDM_DATA;
    const fdisk::Guid& msr = fdisk::GUID_MS_RESERVED;
    struct Case {
        const char* name;
        std::vector<fdisk::PartitionEntry> entries;
        api::status_t status;
        const char* message;
        // Read for successful cases alone. In the merge case the first data partition ends at 160
        // + 40 = 200, where the second starts, giving 40 + 60 = 100. With the second at 300 there
        // is a gap, and both are counted.
        uint64_t dataLength;
    };
    const Case cases[] = {
        {"one of each", {GptEntry(meta, 100, 10), GptEntry(msr, 110, 50), GptEntry(data, 160, 40)}, api::OK, nullptr, 40},
        {"adjacent data partitions merge",
         {GptEntry(meta, 100, 10), GptEntry(data, 160, 40), GptEntry(data, 200, 60)}, api::OK, nullptr, 100},
        {"a gap between data partitions",
         {GptEntry(meta, 100, 10), GptEntry(data, 160, 40), GptEntry(data, 300, 60)}, fdisk::ERR_DL_LDM_NOT_FOUND,
         "GPT: Found 2 \"LDM Data Partition\". Must be ONE", 0},
        {"no data partition", {GptEntry(meta, 100, 10)}, fdisk::ERR_DL_LDM_NOT_FOUND,
         "GPT: \"LDM Data Partition\" is not found", 0},
        {"no metadata partition", {GptEntry(data, 100, 10)}, fdisk::ERR_DL_LDM_NOT_FOUND,
         "GPT: \"LDM MetaData Partition\" is not found", 0},
        {"two metadata partitions", {GptEntry(meta, 1, 1), GptEntry(meta, 5, 1), GptEntry(data, 100, 10)},
         fdisk::ERR_DL_LDM_NOT_FOUND, "GPT: Found 2 \"LDM MetaData Partition\". Must be ONE", 0},
        {"no entries", {}, fdisk::ERR_DL_LDM_NOT_FOUND, "GPT: \"LDM Data Partition\" is not found", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        Layout l = Layout::Make(fdisk::PARTITION_STYLE_GPT, static_cast<uint32_t>(c.entries.size()));
        for (uint32_t i = 0; i < c.entries.size(); ++i) l.At(i) = c.entries[i];
        fdisk::PartitionEntry *m = nullptr, *d = nullptr;
        EXPECT_EQ(fdisk::FindLdmPartitions(l.Get(), &job.Mm(), job.Log(), &m, &d), c.status);
        if (c.message) {
            // Looks for the message in the log, so other lines may stand beside it.
            EXPECT_TRUE(job.Logged(c.message));
        }
        // A failure hands out no entries, so there is nothing to examine or free in these cases.
        if (c.status != api::OK) {
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ASSERT_NE(m, nullptr);
        ASSERT_NE(d, nullptr);
        // These two starts fit both successful cases: a merged data partition keeps the start of
        // its first part.
        EXPECT_EQ(m->StartingOffset, 100u);
        EXPECT_EQ(d->StartingOffset, 160u);
        EXPECT_EQ(d->PartitionLength, c.dataLength);
        // Each result is an allocation of its own from the job's manager, not a pointer into the
        // layout, and the caller frees both.
        job.Mm().Free(m);
        job.Mm().Free(d);
    }
    // Another style: nothing to find, and no failure.
    Job job;
    Layout mbr = Layout::Make(fdisk::PARTITION_STYLE_MBR, 0);
    // Both pointers start non-null, so the null checks below prove that the call clears its
    // outputs for a style it does not search.
    fdisk::PartitionEntry *m = &mbr.At(0), *d = &mbr.At(0);
    EXPECT_EQ(fdisk::FindLdmPartitions(mbr.Get(), &job.Mm(), job.Log(), &m, &d), api::OK);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(d, nullptr);
}

// Used entries are put in order of their start among the slots they already occupy, while empty
// slots keep their places. The return value tells whether anything moved.
TEST(InspectLayout, Sorting) {
    Layout l = Layout::Make(fdisk::PARTITION_STYLE_MBR, 3);
    const uint64_t offsets[] = {300, 0, 100};
    for (uint32_t i = 0; i < 3; ++i) {
        l.At(i).StartingOffset = offsets[i];
        l.At(i).Mbr.PartitionType = offsets[i] ? 0x83 : 0; // the middle one is empty
        // The number records where an entry came from: after sorting, slot 0 holds number 3, so
        // the whole entry moved and not just its offset.
        l.At(i).PartitionNumber = i + 1;
    }
    EXPECT_TRUE(fdisk::SortDriveLayout(l.Get()));
    EXPECT_EQ(l.Entry(0).StartingOffset, 100u);
    EXPECT_EQ(l.Entry(0).PartitionNumber, 3u);
    EXPECT_EQ(l.Entry(1).Mbr.PartitionType, 0);
    EXPECT_EQ(l.Entry(2).StartingOffset, 300u);
    // The layout is now in order, so a second pass reports no change.
    EXPECT_FALSE(fdisk::SortDriveLayout(l.Get()));
    Layout raw = Layout::Make(7, 2);
    raw.At(0).StartingOffset = 9;
    // An unknown style is not sorted, and false is the answer here too.
    EXPECT_FALSE(fdisk::SortDriveLayout(raw.Get()));

    Basic b = Basic::Make(4, 0);
    const uint64_t starts[] = {500, 0, 200, 100};
    for (uint32_t i = 0; i < 4; ++i) {
        b.At(i).StartingOffset = starts[i];
        b.At(i).PartitionType = starts[i] ? 0x07 : 0;
    }
    EXPECT_TRUE(fdisk::SortBasicDriveLayout(b.Get()));
    std::vector<uint64_t> got;
    for (uint32_t i = 0; i < 4; ++i) got.push_back(b.Item(i).StartingOffset);
    // Slots 0, 2 and 3 were in use with 500, 200 and 100 and now hold 100, 200 and 500. Slot 1 is
    // still the empty one; a plain sort by offset would have moved it to the front.
    EXPECT_EQ(got, (std::vector<uint64_t>{100, 0, 200, 500}));
}

// Extent lists of up to four pairs.
struct Extents {
    // Views the raw bytes as the library's list type; the pointer is valid as long as this object
    // lives.
    fdisk::MetadataExtentList* list() { return reinterpret_cast<fdisk::MetadataExtentList*>(raw); }
    std::vector<std::pair<uint64_t, uint64_t>> Pairs() {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        // Count tells how many extents are needed and may exceed the number stored, so the loop is
        // also limited to the four pairs that fit.
        for (uint32_t i = 0; i < list()->Count && i < 4; ++i)
            out.emplace_back(fdisk::ExtentAt(list(), i)->Offset, fdisk::ExtentAt(list(), i)->Length);
        return out;
    }
    // An 8-byte header and four pairs of 16 bytes. The alignment is needed because 64-bit fields
    // are read through the cast pointer.
    alignas(8) uint8_t raw[8 + 4 * 16] = {};
};

// The source is a basic list, a full layout or, when both are null, the disk itself. The last
// argument is the number of pairs the output has room for, and the sizes below are bytes.
TEST(InspectLayout, MetadataExtents) {
    Job job;
    using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
    // An MBR disk whose first partition starts at sector 2048.
    Basic b = OneItemList();
    Extents mbr;
    ASSERT_EQ(fdisk::GetLayoutMetadataExtents(b.Get(), nullptr, 9, nullptr, &job.Mm(), job.Log(), mbr.list(), 4),
              api::OK);
    // One extent, from the start of the disk to the first partition: 2048 * 512 = 1 MiB.
    EXPECT_EQ(mbr.Pairs(), (Pairs{{0, 1 << 20}}));
    // With an extended partition at 4 GiB its boot record comes first.
    b.At(1).StartingOffset = 4ull << 30;
    b.At(1).PartitionLength = 1ull << 30;
    // Type 0x05 marks an extended partition, whose first sector holds a boot record of its own;
    // that sector becomes a separate 512-byte extent.
    b.At(1).PartitionType = 0x05;
    Extents ebr;
    ASSERT_EQ(fdisk::GetLayoutMetadataExtents(b.Get(), nullptr, 9, nullptr, &job.Mm(), job.Log(), ebr.list(), 4),
              api::OK);
    EXPECT_EQ(ebr.Pairs(), (Pairs{{4ull << 30, 512}, {0, 1 << 20}}));
    // The same from a layout; a list too short still counts what it needs.
    Layout l = Layout::Make(fdisk::PARTITION_STYLE_MBR, 2);
    for (uint32_t i = 0; i < 2; ++i) {
        l.At(i).StartingOffset = b.Item(i).StartingOffset;
        l.At(i).PartitionLength = b.Item(i).PartitionLength;
        l.At(i).Mbr.PartitionType = b.Item(i).PartitionType;
    }
    // Room for one pair where two are needed: the call still succeeds, Count is 2 and the first
    // pair is stored. A caller has to compare Count with its capacity before reading further
    // pairs.
    Extents shortList;
    ASSERT_EQ(fdisk::GetLayoutMetadataExtents(nullptr, l.Get(), 9, nullptr, &job.Mm(), job.Log(), shortList.list(), 1),
              api::OK);
    EXPECT_EQ(shortList.list()->Count, 2u);
    EXPECT_EQ(fdisk::ExtentAt(shortList.list(), 0)->Offset, 4ull << 30);
    // Style 9 is not a known one. Here that is an error, and the log gets the same line as the
    // layout printer writes.
    Layout raw = Layout::Make(9, 0);
    Extents none;
    EXPECT_EQ(fdisk::GetLayoutMetadataExtents(nullptr, raw.Get(), 9, nullptr, &job.Mm(), job.Log(), none.list(), 4),
              api::ERR_INVALIDARG);
    EXPECT_TRUE(job.Logged("Raw disk"));

    // A GPT disk: header and array, the backup array and header, the area
    // before the first usable sector.
    if (!testsupport::HaveTool("sgdisk")) GTEST_SKIP() << "sgdisk (gdisk) not installed";
    TempDir dir;
    const std::string image = dir / "gpt.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 64 << 20));
    // The partition gives the tool a reason to write both GPT copies; its own position does not
    // appear in the expected extents.
    ASSERT_EQ(RunCommand("sgdisk -n 1:2048:+8M " + Quote(image)), 0);
    FileDisk disk(image);
    Extents gpt;
    ASSERT_EQ(fdisk::GetLayoutMetadataExtents(nullptr, nullptr, 9, &disk, &job.Mm(), job.Log(), gpt.list(), 4),
              api::OK);
    // Index of the last sector: 131072 sectors, so 131071. The backup header sits there, with its
    // array in the 32 sectors before it.
    const uint64_t last = (64 << 20) / 512 - 1;
    // The 16384 bytes are 128 array entries of 128 bytes. The primary extent starts at sector 1
    // with the header, and the backup one starts with the array, because its header comes last.
    // The third runs from 0 to the first usable sector, 34 * 512 = 17408. It overlaps the first:
    // the list is not merged.
    EXPECT_EQ(gpt.Pairs(), (Pairs{{512, 512 + 16384}, {(last - 32) * 512, 16384 + 512}, {0, 17408}}));
}

TEST(InspectLayout, ClearThreeSectors) {
    TempDir dir;
    const std::string image = dir / "disk.img";
    // Filled with 0xFF so that every zero byte found later was written by the call.
    ASSERT_TRUE(WriteFileBytes(image, std::vector<uint8_t>(8192, 0xFF)));
    FileDisk disk(image, 512, true);
    core::TMemMgr mm(nullptr, 0);
    const uint64_t misaligned = 1000, aligned = 1024;
    // 1000 is not a multiple of 512. The count below shows that the refusal comes before any byte
    // is written.
    EXPECT_EQ(fdisk::ClearThreeSectors(&disk, &mm, &misaligned), fdisk::ERR_DL_MISALIGNED);
    std::vector<uint8_t> d;
    ASSERT_TRUE(ReadFileBytes(image, &d));
    EXPECT_EQ(std::count(d.begin(), d.end(), 0xFF), 8192);
    EXPECT_EQ(fdisk::ClearThreeSectors(&disk, &mm, &aligned), api::OK);
    ASSERT_TRUE(ReadFileBytes(image, &d));
    // Three sectors of 512 bytes. The first count covers the whole file and the second just the
    // range from 1024 to 2560; together they show that nothing outside the range was cleared.
    EXPECT_EQ(std::count(d.begin(), d.end(), 0), 1536);
    EXPECT_EQ(std::count(d.begin() + 1024, d.begin() + 2560, 0), 1536);
}

TEST(TextHelpers, Decimal) {
    // The length is the size of the buffer with the terminator, so "-120" needs 5 and is refused
    // at 4. INT64_MIN needs 20 characters and the terminator. It is also the value whose negation
    // does not fit in 64 bits, so simply flipping the sign before the digits would fail.
    const struct {
        int64_t value;
        int64_t length;
        const char* text; // null: refused
    } formats[] = {{-120, 5, "-120"}, {-120, 4, nullptr}, {0, 2, "0"},       {0, 1, nullptr},
                   {0, 0, nullptr},   {42, -1, nullptr},  {INT64_MIN, 21, "-9223372036854775808"},
                   {INT64_MAX, 20, "9223372036854775807"}};
    for (const auto& f : formats) {
        char buf[32] = {};
        const bool ok = fdisk::FormatDecimal(f.value, buf, f.length);
        EXPECT_EQ(ok, f.text != nullptr) << f.value << " in " << f.length;
        if (ok) {
            EXPECT_STREQ(buf, f.text);
        }
    }

    // The length limits the reading, not a terminator: "12345" with length 3 gives 123. Leading
    // white space and one sign are consumed, so the first case stops at 'x' after 6 characters. A
    // lone "-" gives 0 but still consumes the sign, while "abc" consumes nothing.
    const struct {
        const char* text;
        int64_t length;
        int64_t value;
        int64_t consumed;
    } parses[] = {{" \t\n-42x", 7, -42, 6}, {"+17", 3, 17, 3}, {"12345", 3, 123, 3},
                  {"abc", 3, 0, 0},         {"99", 0, 0, 0},   {"-", 1, 0, 1}};
    for (const auto& p : parses) {
        const char* next = nullptr;
        EXPECT_EQ(fdisk::ParseDecimal(p.text, p.length, &next), p.value) << p.text;
        EXPECT_EQ(next - p.text, p.consumed) << p.text;
    }
}

TEST(TextHelpers, Utf16ToNarrow) {
    // The fourth unit is 0x2020, and just its low byte is kept, which makes it a blank. The zero
    // ends the text, so the 'x' is not reached although the count of 7 includes it.
    const uint16_t name[] = {'E', 'F', 'I', 0x2000 | ' ', 's', 0, 'x'};
    char buf[64];
    EXPECT_STREQ(fdisk::Utf16ToNarrow(name, 7, buf), "EFI s");
    // Here the count ends the text before any zero unit does, and the result is still terminated.
    EXPECT_STREQ(fdisk::Utf16ToNarrow(name, 2, buf), "EF");
    std::vector<uint16_t> longName(100, 'a');
    char* shared = fdisk::Utf16ToNarrow(longName.data(), 100, nullptr);
    // Without a buffer from the caller the text is cut to 63 characters, followed by the
    // terminator.
    EXPECT_EQ(std::strlen(shared), 63u);
    // The same address comes back, so a result from the shared buffer lasts until the next call
    // that passes null. The long text read through the first pointer has become "E".
    EXPECT_EQ(fdisk::Utf16ToNarrow(name, 1, nullptr), shared) << "the module's own buffer";
    EXPECT_STREQ(shared, "E");
}

} // namespace
