// Writing GPT layouts back: read-modify-write of tool-made disks, slot
// placement, refusals, 4096-byte sectors and hybrid MBRs, checked with
// sgdisk, sfdisk and parted.
#include <gtest/gtest.h>
#include <unistd.h>
#include "layout_helpers.h"

namespace {

using namespace layouttest;
using testsupport::FileDisk;
using testsupport::TempDir;

// GTEST_SKIP returns from the function it stands in, so this works in a test body or another void
// function. The final semicolon comes from the line that uses the macro.
#define REQUIRE_TOOL(tool, package) \
    if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " (" << package << ") not installed"

// Upper case matters: the text is compared as it stands with the output of sgdisk and sfdisk and
// with GuidText.
constexpr const char* kHfsPlus = "48465300-0000-11AA-AA11-00306543ECAC";

// Reads eight bytes little-endian, starting with the highest one at d[at + 7]; the bytes 22 00 and
// six zeros give 34 (0x22). There is no range check, so at + 8 must not pass the end of d.
uint64_t Get64(const std::vector<uint8_t>& d, uint64_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | d[at + i];
    return v;
}
// Goes through Get64, so eight bytes from at must exist although the lower four give the result.
// At 446 + 12 that means bytes 458 to 465.
uint32_t Get32(const std::vector<uint8_t>& d, uint64_t at) {
    return static_cast<uint32_t>(Get64(d, at) & 0xFFFFFFFF);
}
// Copies the range; at + length must not pass the end of d.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& d, uint64_t at, uint64_t length) {
    return std::vector<uint8_t>(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + length));
}

// A GPT disk made by sgdisk: EFI system, Linux data, and a third partition
// in slot 5.
std::string SgdiskDisk(const TempDir& dir, uint64_t size = 64 << 20) {
    const std::string image = dir / "gpt.img";
    EXPECT_TRUE(testsupport::MakeImage(image, size));
    // A start of 0 lets sgdisk choose, which puts the partitions back to back: 2048 + 16384 =
    // 18432 for partition 2, and 32768 more gives 51200 for partition 5. MakeHybrid repeats these
    // numbers, so change both together. Slots 3 and 4 stay empty, which makes slot number and
    // layout index differ, and the attribute bit on partition 2 has to survive a rewrite too. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(RunCommand("sgdisk -n 1:2048:+8M -t 1:EF00 -c 1:'EFI system' -n 2:0:+16M -t 2:8300 -c 2:'linux data' "
                         "-n 5:0:+4M -t 5:0700 -A 2:set:2 " + Quote(image)),
              0);
    return image;
}

api::status_t WriteBack(Job& job, FileDisk& disk, Layout& l) {
    return fdisk::SetDriveLayout(&disk, &job.Mm(), job.Log(), l.Get());
}

// Reads the layout and writes it back twice, first at the image's own size and then after growing
// the file, and compares raw bytes with the copy taken before.
TEST(WriteGpt, UnchangedLayoutReproducesTheDisk) {
    REQUIRE_TOOL("sgdisk", "gdisk");
    TempDir dir;
    const std::string image = SgdiskDisk(dir);
    std::vector<uint8_t> before;
    ASSERT_TRUE(ReadFileBytes(image, &before));
    {
        FileDisk disk(image, 512, true);
        Job job;
        Layout l = job.Read(disk);
        ASSERT_EQ(l.status, api::OK);
        ASSERT_EQ(WriteBack(job, disk, l), api::OK);
        EXPECT_TRUE(job.Logged("Gpt partition table is updated successfully"));
        // This step fails here and is logged, yet the status above is OK, so it does not make the
        // whole write fail.
        EXPECT_TRUE(job.Logged("Unable to update disk 0 properties."));
        EXPECT_FALSE(job.Logged("Update/Create protective mbr for disk 0")); // the proper one stays
    }
    std::vector<uint8_t> after;
    ASSERT_TRUE(ReadFileBytes(image, &after));
    EXPECT_TRUE(before == after) << "sgdisk's protective MBR, headers and arrays are reproduced byte for byte";

    // On a grown disk the backup moves to the new last sector.
    const uint64_t oldSectors = before.size() / 512, sectors = oldSectors + 2048;
    // The extra 1 MiB turns 131072 sectors into 133120. The backup header is then expected in
    // sector 133119 and its array from sector 133087.
    ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(sectors * 512)), 0);
    {
        FileDisk disk(image, 512, true);
        Job job;
        Layout l = job.Read(disk);
        ASSERT_EQ(WriteBack(job, disk, l), api::OK);
    }
    ASSERT_TRUE(ReadFileBytes(image, &after));
    EXPECT_TRUE(Slice(after, 0, 512) == Slice(before, 0, 512));
    // The primary array starts at sector 2 and has 128 entries of 128 bytes, 16384 bytes together.
    EXPECT_TRUE(Slice(after, 1024, 16384) == Slice(before, 1024, 16384));
    // Header fields by offset: 24 is the header's own sector, 32 the sector of the other copy, 48
    // the last usable sector and 72 the start of the entry array. In the backup header the first
    // two are swapped.
    EXPECT_EQ(Get64(after, 512 + 24), 1u);
    EXPECT_EQ(Get64(after, 512 + 32), sectors - 1);
    EXPECT_EQ(Get64(after, 512 + 48), Get64(before, 512 + 48)) << "the usable area stays";
    const uint64_t backup = (sectors - 1) * 512;
    EXPECT_EQ(std::string(after.begin() + static_cast<long>(backup), after.begin() + static_cast<long>(backup) + 8),
              "EFI PART");
    EXPECT_EQ(Get64(after, backup + 24), sectors - 1);
    EXPECT_EQ(Get64(after, backup + 32), 1u);
    // The 32 sectors of entries stand directly before the header, hence 33 from the end.
    EXPECT_EQ(Get64(after, backup + 72), sectors - 33);
    EXPECT_TRUE(Slice(after, (sectors - 33) * 512, 16384) == Slice(before, 1024, 16384));
    EXPECT_TRUE(SgdiskVerifies(image));
}

// What the helper does after a conversion: one partition gets a new type.
TEST(WriteGpt, ChangedTypeTouchesOnlyThatEntry) {
    REQUIRE_TOOL("sgdisk", "gdisk");
    REQUIRE_TOOL("sfdisk", "fdisk");
    REQUIRE_TOOL("parted", "parted");
    TempDir dir;
    const std::string image = SgdiskDisk(dir);
    std::vector<uint8_t> before;
    ASSERT_TRUE(ReadFileBytes(image, &before));
    const std::vector<Fields> dumpBefore = SfdiskDump(image);
    const std::vector<PartedRow> partedBefore = PartedPrint(image);
    {
        FileDisk disk(image, 512, true);
        Job job;
        Layout l = job.Read(disk);
        ASSERT_EQ(l.status, api::OK);
        ASSERT_EQ(l->PartitionCount, 3u);
        // Index 1 is partition 2: the layout lists the used slots without the gap, so 0, 1 and 2
        // stand for partitions 1, 2 and 5.
        l.At(1).Gpt.PartitionType = ParseGuid(kHfsPlus);
        ASSERT_EQ(WriteBack(job, disk, l), api::OK);
    }
    std::vector<uint8_t> after;
    ASSERT_TRUE(ReadFileBytes(image, &after));
    const uint64_t sectors = before.size() / 512;
    // The primary copy and the backup copy, which starts at sector 131039 on this disk of 131072
    // sectors.
    for (const uint64_t array : {uint64_t{2}, sectors - 33}) {
        SCOPED_TRACE(array);
        for (uint64_t i = 0; i < 16384; ++i) {
            const uint64_t at = array * 512 + i;
            // Slots count from zero here, so slot 1 is partition 2 and starts at byte 128; the
            // type GUID is the first 16 bytes of an entry.
            if (i >= 128 && i < 128 + 16) continue; // slot 1's type
            ASSERT_EQ(after[at], before[at]) << "byte " << i << " of the array";
        }
        // The loop skipped these bytes, so it would also accept a write that changed nothing.
        EXPECT_NE(Slice(after, array * 512 + 128, 16), Slice(before, array * 512 + 128, 16));
    }
    EXPECT_TRUE(Slice(after, 0, 512) == Slice(before, 0, 512));

    EXPECT_TRUE(SgdiskVerifies(image));
    std::string out;
    ASSERT_EQ(RunCommand("sgdisk -i 2 " + Quote(image), &out), 0);
    EXPECT_NE(out.find(std::string("Partition GUID code: ") + kHfsPlus), std::string::npos) << out;
    const std::vector<Fields> dumpAfter = SfdiskDump(image);
    ASSERT_EQ(dumpAfter.size(), dumpBefore.size());
    for (size_t i = 0; i < dumpAfter.size(); ++i) {
        // A key that one dump lacks counts as empty text, so it must be missing or empty in the
        // other dump as well.
        for (const char* key : {"start", "size", "uuid", "name", "number"})
            EXPECT_EQ(dumpAfter[i].count(key) ? dumpAfter[i].at(key) : "", dumpBefore[i].count(key) ? dumpBefore[i].at(key) : "")
                << key;
        // Row 1 is partition 2, as in the layout. A row without a type makes at() throw, which
        // fails the test.
        EXPECT_EQ(dumpAfter[i].at("type"), i == 1 ? std::string(kHfsPlus) : dumpBefore[i].at("type"));
    }
    const std::vector<PartedRow> partedAfter = PartedPrint(image);
    ASSERT_EQ(partedAfter.size(), partedBefore.size());
    for (size_t i = 0; i < partedAfter.size(); ++i) {
        EXPECT_EQ(partedAfter[i].number, partedBefore[i].number);
        EXPECT_EQ(partedAfter[i].start, partedBefore[i].start);
        EXPECT_EQ(partedAfter[i].end, partedBefore[i].end);
    }
}

// The helper's own case on a GPT that macOS wrote: the converted APFS
// partition becomes HFS+.
TEST(WriteGpt, MacDiskImageGetsTheHfsType) {
    REQUIRE_TOOL("sgdisk", "gdisk");
    const std::string fixture = Fixture("apfs/hdimac-apfs.raw");
    if (!Exists(fixture)) GTEST_SKIP() << "fixture not present";
    TempDir dir;
    const std::string image = dir / "apfs.raw";
    std::vector<uint8_t> before;
    ASSERT_TRUE(ReadFileBytes(fixture, &before));
    // The test works on a copy, so the fixture keeps its bytes for other runs.
    ASSERT_TRUE(WriteFileBytes(image, before));
    {
        FileDisk disk(image, 512, true);
        Job job;
        Layout l = job.Read(disk);
        ASSERT_EQ(l.status, api::OK);
        ASSERT_EQ(l->PartitionCount, 1u);
        EXPECT_EQ(GuidText(l.Entry(0).Gpt.PartitionType), "7C3457EF-0000-11AA-AA11-00306543ECAC");
        l.At(0).Gpt.PartitionType = ParseGuid(kHfsPlus);
        ASSERT_EQ(fdisk::SetDriveLayout(&disk, &job.Mm(), job.Log(), l.Get()), api::OK);
        const Layout back = job.Read(disk);
        // In the layout buffer 48 bytes stand before the first entry and 32 more before its GPT
        // fields. The 112 bytes are the type and id GUIDs, 8 bytes of attributes and 72 bytes of
        // name. l already holds the new type, so equality shows that reading gives back what was
        // written.
        EXPECT_TRUE(Slice(back.bytes, 48 + 32, 112) == Slice(l.bytes, 48 + 32, 112)) << "the entry as written";
    }
    std::vector<uint8_t> after;
    ASSERT_TRUE(ReadFileBytes(image, &after));
    const uint64_t sectors = before.size() / 512;
    EXPECT_TRUE(Slice(after, 0, 512) == Slice(before, 0, 512));
    for (const uint64_t array : {uint64_t{2}, sectors - 33}) {
        // Leaves out the type GUID of the first slot, which the next check compares by value.
        EXPECT_TRUE(Slice(after, array * 512 + 16, 16384 - 16) == Slice(before, array * 512 + 16, 16384 - 16));
        // The cast relies on fdisk::Guid having the same 16-byte layout as the GUID on disk.
        EXPECT_EQ(GuidText(*reinterpret_cast<const fdisk::Guid*>(after.data() + array * 512)), kHfsPlus);
    }
    // Starts at sector 34, just after the primary array; 34 + (sectors - 67) = sectors - 33 is
    // where the backup array begins.
    EXPECT_TRUE(Slice(after, 34 * 512, (sectors - 67) * 512) == Slice(before, 34 * 512, (sectors - 67) * 512))
        << "the volume is not touched";
    EXPECT_TRUE(SgdiskVerifies(image));
}

// A hand-built layout on an empty disk: 16 MiB, 512-byte sectors.
Layout BuiltGpt(const std::vector<uint32_t>& numbers) {
    // The caller gives the partition numbers, one entry for each, valid or not; the other fields
    // are built so that the numbers and counts decide the outcome.
    Layout l = Layout::Make(fdisk::PARTITION_STYLE_GPT, static_cast<uint32_t>(numbers.size()));
    l.Get()->Gpt.DiskId = ParseGuid("11111111-2222-3333-4444-555555555555");
    l.Get()->Gpt.StartingUsableOffset = 34 * 512;
    // 34 sectors in front and 33 behind are taken, which leaves 32701. The area ends before sector
    // 34 + 32701 = 32735, the start of the backup array.
    l.Get()->Gpt.UsableLength = (32768 - 67) * 512ull;
    l.Get()->Gpt.MaxPartitionCount = 128;
    for (uint32_t i = 0; i < numbers.size(); ++i) {
        fdisk::PartitionEntry& e = l.At(i);
        // Entry i starts at sector 2048 * (i + 1) and is 2048 sectors long, so neighbours touch
        // without overlapping. Fourteen entries fit in the usable area; a longer list suits only a
        // test that expects a refusal.
        e.StartingOffset = (2048ull + 2048 * i) * 512;
        e.PartitionLength = 2048 * 512;
        e.PartitionNumber = numbers[i];
        e.Gpt.PartitionType = ParseGuid("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
        char id[40];
        // The last group holds i + 1, which keeps the ids distinct. The text has 36 characters, so
        // 40 bytes leave room for the terminator.
        std::snprintf(id, sizeof(id), "AAAAAAAA-0000-0000-0000-%012u", i + 1);
        e.Gpt.PartitionId = ParseGuid(id);
        SetName(e, "part" + std::to_string(i));
    }
    return l;
}

// Gives an empty disk a layout whose numbers clash or lie out of range, then lets sfdisk tell
// which slot each name ended up in.
TEST(WriteGpt, EntriesGoToTheirNumberedOrFreeSlots) {
    REQUIRE_TOOL("sgdisk", "gdisk");
    REQUIRE_TOOL("sfdisk", "fdisk");
    TempDir dir;
    const std::string image = dir / "built.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 16 << 20));
    FileDisk disk(image, 512, true);
    Job job;
    // The first entry gets slot 3, which is then taken for the second. 0 and 200 lie outside 1 to
    // 128, so they cannot serve as slots. None of this is an error: the call returns OK and moves
    // those entries to empty slots.
    Layout l = BuiltGpt({3, 3, 0, 200});
    ASSERT_EQ(fdisk::SetDriveLayout(&disk, &job.Mm(), job.Log(), l.Get()), api::OK);
    for (const char* m : {"PartitionEntry[3].PartitionNumber is already used",
                          "PartitionEntry[2].PartitionNumber is incorrect (0)",
                          "PartitionEntry[3].PartitionNumber is incorrect (200)",
                          "Try to insert 2 partition entry(s) in empty slots",
                          "Try to insert 1 duplicated partition entry(s) in empty slots",
                          "Update/Create protective mbr for disk 0"})
        EXPECT_TRUE(job.Logged(m)) << m;

    // Layout index -> slot: 0 -> 3 (its number), 2 -> 1 and 3 -> 2 (free
    // slots in order), 1 -> 4 (the duplicate last).
    std::map<std::string, std::string> numberOfName;
    // BuiltGpt names the entries after their layout index, so the name links a slot on disk with
    // the entry it came from.
    for (const Fields& f : SfdiskDump(image)) numberOfName[f.at("name")] = f.at("number");
    EXPECT_EQ(numberOfName, (std::map<std::string, std::string>{
                                {"part0", "3"}, {"part1", "4"}, {"part2", "1"}, {"part3", "2"}}));
    EXPECT_TRUE(SgdiskVerifies(image));

    // The protective MBR: slot 0 from sector 1 over 0xFFFFFFFF sectors.
    std::vector<uint8_t> d;
    ASSERT_TRUE(ReadFileBytes(image, &d));
    EXPECT_EQ(d[446 + 4], 0xEE);
    EXPECT_EQ(Get32(d, 446 + 8), 1u);
    // The count is the largest 32-bit value, although this disk has just 32768 sectors.
    EXPECT_EQ(Get32(d, 446 + 12), 0xFFFFFFFFu);
    EXPECT_EQ(d[510], 0x55);
    EXPECT_EQ(d[511], 0xAA);
}

TEST(WriteGpt, RefusedLayoutsWriteNothing) {
    struct Case {
        const char* name;
        uint32_t maxCount;
        uint32_t entries;
        const char* message;
    };
    // The messages show the counts in hexadecimal: 0x40 is the 64 of the first case, 0x81 the 129
    // entries of the second. Both have to be noticed before the first write.
    const Case cases[] = {
        {"slot count other than 128", 64, 2, "WritePartitionTableEx: MaxPartitionCount is not 0x80: 0x40"},
        {"more entries than slots", 128, 129,
         "WritePartitionTableEx: PartitionCount (0x81) is greater than maximum possible 0x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = dir / "refused.img";
        ASSERT_TRUE(testsupport::MakeImage(image, 16 << 20));
        FileDisk disk(image, 512, true);
        Job job;
        // The entries share number 1, but a repeated number alone is accepted, as the test above
        // shows, so the refusal must come from the counts.
        Layout l = BuiltGpt(std::vector<uint32_t>(c.entries, 1));
        l.Get()->Gpt.MaxPartitionCount = c.maxCount;
        EXPECT_EQ(fdisk::SetDriveLayout(&disk, &job.Mm(), job.Log(), l.Get()), api::ERR_INVALIDARG);
        EXPECT_TRUE(job.Logged(c.message));
        std::vector<uint8_t> d;
        ASSERT_TRUE(ReadFileBytes(image, &d));
        // The image starts out as zeros, so a single other byte anywhere would reveal a write.
        EXPECT_EQ(std::count(d.begin(), d.end(), 0), static_cast<long>(d.size())) << "the disk was written";
    }
}

// Refuses the write that starts at one offset.
class FailingWrite : public api::CRWBlockA {
public:
    FailingWrite(api::IDeviceRWBlock* inner, uint64_t at) : CRWBlockA(inner), m_at(at) {}
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        // Compares the start alone: a write that begins earlier and runs across m_at still goes
        // through. A step can therefore be made to fail here only if it is a write of its own that
        // begins at this offset.
        if (*offset == m_at) return api::ERR_WRITE;
        return CRWBlockA::WriteBytes(offset, buffer, length, flags);
    }

private:
    uint64_t m_at;
};

// The writes come in order: protective MBR, primary header, primary array,
// backup array, backup header; a failure stops everything after it.
TEST(WriteGpt, FailedWriteStopsTheSequence) {
    // Has to match the 16 MiB that BuiltGpt assumes, or the usable area and the backup offsets
    // below would disagree.
    const uint64_t sectors = 32768;
    struct Step {
        uint64_t at;
        const char* message;
    };
    // The index in this table is the place in the write order, which the j < k check relies on.
    // With 32768 sectors, 0x7fdf is sector 32735, where the backup array starts, and 0x7fff is
    // 32767, the last sector.
    const Step steps[] = {
        {0, "Unable to write protective mbr. Error 0xa000100d"},
        {512, "Unable to write primary partition table at sector 1. Error 0xa000100d"},
        {1024, "Unable to write primary partitions entries at sector 2. Error 0xa000100d"},
        {(sectors - 33) * 512, "Unable to write backup partitions entries at sector 0x7fdf. Error 0xa000100d"},
        {(sectors - 1) * 512, "Unable to write backup partition table header sector 0x7fff. Error 0xa000100d"},
    };
    // Each round takes a fresh image, so what it finds on disk comes from that round's writes.
    for (size_t k = 0; k < std::size(steps); ++k) {
        SCOPED_TRACE(steps[k].message);
        TempDir dir;
        const std::string image = dir / "fail.img";
        ASSERT_TRUE(testsupport::MakeImage(image, sectors * 512));
        FileDisk file(image, 512, true);
        FailingWrite disk(&file, steps[k].at);
        Job job;
        // Number 1 puts the entry in the first slot, so the first sector of both arrays gets bytes
        // other than zero. A sector holds four entries; from slot 5 on, that first sector would
        // stay empty and look unwritten.
        Layout l = BuiltGpt({1});
        // The device's own status comes back to the caller, not a general failure code.
        EXPECT_EQ(fdisk::SetDriveLayout(&disk, &job.Mm(), job.Log(), l.Get()), api::ERR_WRITE);
        EXPECT_TRUE(job.Logged(steps[k].message));
        std::vector<uint8_t> d;
        ASSERT_TRUE(ReadFileBytes(image, &d));
        for (size_t j = 0; j < std::size(steps); ++j) {
            const bool written = std::count(d.begin() + static_cast<long>(steps[j].at),
                                            d.begin() + static_cast<long>(steps[j].at) + 512, 0) != 512;
            // Steps before the failing one have reached the disk, while the failing one and those
            // after it have not. With k = 2 the MBR and the primary header are there and the other
            // three places are still zero.
            EXPECT_EQ(written, j < k) << "step " << j;
        }
    }
    Job job;
    TempDir dir;
    ASSERT_TRUE(testsupport::MakeImage(dir / "raw.img", 1 << 20));
    FileDisk file(dir / "raw.img", 512, true);
    // The style alone causes this refusal, so the layout needs no entries.
    Layout raw = Layout::Make(7, 0);
    EXPECT_EQ(fdisk::SetDriveLayout(&file, &job.Mm(), job.Log(), raw.Get()), api::ERR_INVALIDARG);
    EXPECT_TRUE(job.Logged("Unknown partition style 7"));
}

// A loop device of 4096-byte sectors: the entry array takes four sectors.
TEST(WriteGpt, FourKilobyteSectors) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for losetup";
    REQUIRE_TOOL("losetup", "mount");
    REQUIRE_TOOL("sgdisk", "gdisk");
    REQUIRE_TOOL("sfdisk", "fdisk");
    TempDir dir;
    const std::string image = dir / "4k.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 64 << 20));
    testsupport::LoopDevice loop;
    if (!loop.Attach(image, 4096)) GTEST_SKIP() << "no loop device available";
    const uint64_t sectors = (64 << 20) / 4096;

    FileDisk file(loop.Path(), 4096, true);
    ASSERT_TRUE(file.Ok());
    IdDisk disk(&file);
    Job job;
    api::RWBlockGeometry geo{};
    uint64_t returned = 0;
    // Asks the device for its geometry instead of filling it in by hand, so FormatGpt works with
    // the sector size the disk reports.
    ASSERT_EQ(disk.IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, &geo, sizeof(geo), &returned), api::OK);
    ASSERT_EQ(fdisk::FormatGpt(&disk, &job.Mm(), job.Log(), &geo), api::OK);
    ASSERT_EQ(file.Flush(), api::OK);
    EXPECT_TRUE(SgdiskVerifies(loop.Path()));
    std::map<std::string, std::string> header;
    ASSERT_EQ(SfdiskDump(loop.Path(), &header).size(), 1u);
    EXPECT_EQ(header["sector-size"], "4096");
    // The array takes 16384 / 4096 = 4 sectors from sector 2, so sector 6 is the first usable one.
    // At the end, four array sectors and one header leave sectors - 6 as the last, here 16378.
    EXPECT_EQ(header["first-lba"], "6");
    EXPECT_EQ(header["last-lba"], std::to_string(sectors - 6));

    // Read, change a type, write back.
    Layout l = job.Read(disk);
    ASSERT_EQ(l.status, api::OK);
    l.At(0).Gpt.PartitionType = ParseGuid(kHfsPlus);
    ASSERT_EQ(fdisk::SetDriveLayout(&disk, &job.Mm(), job.Log(), l.Get()), api::OK);
    EXPECT_TRUE(SgdiskVerifies(loop.Path()));

    std::vector<uint8_t> d(64 << 20);
    const uint64_t zero = 0;
    ASSERT_EQ(file.ReadBytes(&zero, d.data(), d.size(), 0), api::OK);
    const uint64_t primary = 4096, backup = (sectors - 1) * 4096;
    EXPECT_EQ(Get64(d, primary + 72), 2u);
    // One header and four array sectors from the end: sector 16379 of 16384.
    EXPECT_EQ(Get64(d, backup + 72), sectors - 5);
    // The array CRC covers 16384 bytes: the four sectors from LBA 2, and the
    // copy in the four before the last.
    const std::vector<uint8_t> array = Slice(d, 2 * 4096, 16384);
    // Offset 88 holds the CRC of the entry array. Empty slots count too: the disk has one
    // partition, yet the sum runs over the space of 128 entries.
    EXPECT_EQ(Get32(d, primary + 88), fdisk::GptCrc32(array.data(), array.size()));
    EXPECT_TRUE(Slice(d, (sectors - 5) * 4096, 16384) == array);
    EXPECT_EQ(GuidText(*reinterpret_cast<const fdisk::Guid*>(array.data())), kHfsPlus);
}

// Builds the hybrid MBR this module keeps: slot 0 of type 0xEE from sector 1
// to the end of the EFI partition, mirrors of partitions 2 and 5.
void MakeHybrid(const std::string& image) {
    std::vector<uint8_t> d;
    ASSERT_TRUE(ReadFileBytes(image, &d));
    // s runs from 0 to 3. Clearing the 16 bytes first leaves the boot flag and the CHS fields
    // zero. Start and count are stored little-endian, so 18432 (0x4800) becomes 00 48 00 00.
    auto slot = [&](int s, uint8_t type, uint32_t lba, uint32_t count) {
        uint8_t* p = d.data() + 446 + 16 * s;
        std::memset(p, 0, 16);
        p[4] = type;
        for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(lba >> (8 * i));
        for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<uint8_t>(count >> (8 * i));
    };
    // Covers sectors 1 to 18431 and so ends right before the first mirror.
    slot(0, 0xEE, 1, 2048 + 16384 - 1); // up to the end of partition 1 (EFI)
    // Start and length of the mirrors must equal those of partitions 2 and 5 from SgdiskDisk
    // (18432 + 32768 and 51200 + 8192), or the MBR would not mirror the layout.
    slot(1, 0x83, 2048 + 16384, 32768); // partition 2
    slot(2, 0x07, 2048 + 16384 + 32768, 8192); // partition 5
    slot(3, 0, 0, 0);
    ASSERT_TRUE(WriteFileBytes(image, d));
}

// Four rounds on one image: keep the hybrid MBR, unretain it, drop a mirrored partition, drop the
// EFI partition. MakeHybrid runs again before the last two, because the round before has replaced
// or changed the MBR.
TEST(WriteGpt, HybridMbrIsKeptOrReplaced) {
    REQUIRE_TOOL("sgdisk", "gdisk");
    REQUIRE_TOOL("mmls", "sleuthkit");
    TempDir dir;
    const std::string image = SgdiskDisk(dir);
    MakeHybrid(image);
    FileDisk disk(image, 512, true);
    Job job;
    Layout l = job.Read(disk);
    ASSERT_EQ(l.status, api::OK);
    ASSERT_EQ(l->PartitionCount, 3u);

    // Unchanged partitions: the hybrid MBR is kept, its mirrors as type 0x06.
    ASSERT_EQ(fdisk::SetDriveLayout(&disk, &job.Mm(), job.Log(), l.Get()), api::OK);
    EXPECT_TRUE(job.Logged("Disk 0 has been retained successfully"));
    std::vector<std::string> rows;
    // mmls also lists the table sectors and unallocated gaps; a colon in the slot column marks the
    // real entries.
    for (const MmlsRow& r : Mmls("-t dos " + Quote(image)))
        if (r.slot.find(':') != std::string::npos)
            rows.push_back(std::to_string(r.start) + "+" + std::to_string(r.length) + " " + r.description);
    // MakeHybrid wrote the types 0x83 and 0x07, and both now read 0x06. Keeping the MBR thus still
    // rewrites the types of the mirrors, while their starts and lengths stay.
    EXPECT_EQ(rows, (std::vector<std::string>{"1+18431 GPT Safety Partition (0xee)", "18432+32768 DOS FAT16 (0x06)",
                                              "51200+8192 DOS FAT16 (0x06)"}))
        << "mmls sees the hybrid MBR";
    Basic basic = job.ReadBasic(disk);
    ASSERT_EQ(basic->PartitionCount, 4u);
    EXPECT_TRUE(fdisk::IsHybridMbr(basic.operator->(), l.operator->()));
    EXPECT_EQ(basic.Item(1).PartitionType, fdisk::MBR_TYPE_MIRRORED);
    // Item 2 of the MBR and entry 2 of the layout both stand for partition 5.
    EXPECT_EQ(basic.Item(2).StartingOffset, l.Entry(2).StartingOffset);

    // Unretaining gives a protective MBR; a second time there is nothing to do.
    ASSERT_EQ(fdisk::UnretainHybridMbr(&disk, &job.Mm(), job.Log(), nullptr, l.Get()), api::OK);
    EXPECT_TRUE(job.Logged("Disk 0 has been unretained successfully"));
    EXPECT_TRUE(SgdiskVerifies(image));
    EXPECT_EQ(fdisk::UnretainHybridMbr(&disk, &job.Mm(), job.Log(), nullptr, l.Get()), api::ERR_INVALIDARG);
    EXPECT_TRUE(job.Logged("Unable to unretain drive 0. Disk is not GPT or retained GPT."));

    // A mirrored partition deleted from the layout loses its slot; the rest
    // of the hybrid MBR stays.
    MakeHybrid(image);
    // A copy, because l must keep its three entries for the next round.
    Layout fewer = l;
    // Index 2 is partition 5, mirrored in slot 2; that slot has type 0 afterwards.
    fewer.Erase(2);
    ASSERT_EQ(fdisk::SetDriveLayout(&disk, &job.Mm(), job.Log(), fewer.Get()), api::OK);
    basic = job.ReadBasic(disk);
    ASSERT_EQ(basic->PartitionCount, 4u);
    EXPECT_EQ(basic.Item(0).PartitionType, fdisk::MBR_TYPE_GPT_PROTECTIVE);
    EXPECT_EQ(basic.Item(1).PartitionType, fdisk::MBR_TYPE_MIRRORED);
    EXPECT_EQ(basic.Item(2).PartitionType, 0);
    EXPECT_TRUE(SgdiskVerifies(image));

    // Without the EFI partition the MBR no longer mirrors the layout: a
    // protective MBR replaces it.
    MakeHybrid(image);
    Layout noEfi = l;
    // Index 0 is the EFI partition, whose end is also the end of the hybrid MBR's slot 0.
    noEfi.Erase(0);
    ASSERT_EQ(fdisk::SetDriveLayout(&disk, &job.Mm(), job.Log(), noEfi.Get()), api::OK);
    EXPECT_TRUE(job.Logged("Update/Create protective mbr for disk 0"));
    basic = job.ReadBasic(disk);
    ASSERT_EQ(basic->PartitionCount, 4u);
    // Starts at a value other than 0, so the 0 expected below must come from the call.
    uint32_t foreign = 9;
    api::RWBlockGeometry g{};
    g.BytesPerSector = 512;
    EXPECT_TRUE(fdisk::IsProtectiveMbr(basic.operator->(), &g, &foreign));
    EXPECT_EQ(foreign, 0u);
    EXPECT_TRUE(SgdiskVerifies(image));
    // noEfi was copied from the full layout, so partition 5, dropped in the round before, is back
    // beside partition 2.
    EXPECT_EQ(SfdiskDump(image).size(), 2u);
}

} // namespace
