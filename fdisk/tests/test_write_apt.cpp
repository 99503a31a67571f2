// Writing Apple partition maps, checked with mmls and parted.
#include <gtest/gtest.h>
#include "layout_helpers.h"

namespace {

using namespace layouttest;
using testsupport::FileDisk;
using testsupport::TempDir;

// Writes Apple partition maps to scratch images and checks the result from several sides: the
// project's own reader, mmls, parted and, for refused maps, the raw bytes. ApmLayout turns a short
// table of block ranges into the Layout passed to the writer, and Entries turns a layout read back
// into strings of the same form as the mmls rows, so the two can be compared directly. The tests
// cover rebuilt free space, rejected input, the limits on entry count and disk size, and a map
// made by parted.
#define REQUIRE_TOOL(tool, package) \
    if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " (" << package << ") not installed"

// One map entry as a test writes it down: first block and length in 512-byte blocks, and two C
// strings that are copied into the entry's fixed-size fields.
struct ApmPart {
    uint64_t first, count;
    const char* type;
    const char* name;
};

// Keeps the entries in the order given, unsorted and unchecked, so a test can pass an invalid or
// shuffled map to the writer.
Layout ApmLayout(const std::vector<ApmPart>& parts) {
    Layout l = Layout::Make(fdisk::PARTITION_STYLE_APT, static_cast<uint32_t>(parts.size()));
    for (uint32_t i = 0; i < parts.size(); ++i) {
        fdisk::PartitionEntry& e = l.At(i);
        e.StartingOffset = parts[i].first * 512;
        e.PartitionLength = parts[i].count * 512;
        // The terminator is not copied. Type is read back as a 32-byte field, so a string must not
        // be longer than that.
        std::memcpy(e.Apt.Type, parts[i].type, std::strlen(parts[i].type));
        std::memcpy(e.Apt.Name, parts[i].name, std::strlen(parts[i].name));
        e.Apt.DataCount = static_cast<uint32_t>(parts[i].count); // all of the partition is data
        e.PartitionNumber = i + 1;
    }
    return l;
}

// first:count:type of every entry of a layout.
std::vector<std::string> Entries(const Layout& l) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < l->PartitionCount; ++i) {
        const fdisk::PartitionEntry& e = l.Entry(i);
        out.push_back(std::to_string(e.StartingOffset / 512) + ":" + std::to_string(e.PartitionLength / 512) + ":" +
                      Trimmed(e.Apt.Type, 32));
    }
    return out;
}

TEST(WriteApt, FreeSpaceIsRecomputed) {
    REQUIRE_TOOL("mmls", "sleuthkit");
    REQUIRE_TOOL("parted", "parted");
    TempDir dir;
    const std::string image = dir / "apm.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 1000 * 512));
    // Out of order, with a free entry of its own that is dropped.
    Layout l = ApmLayout({{200, 100, "Apple_HFS", "second"},
                          {500, 10, "Apple_Free", ""},
                          {1, 63, "Apple_partition_map", "Apple"},
                          {64, 36, "Apple_UNIX_SVR2", "first"}});
    // This is the entry named "first". It is given last but starts at block 64, so after sorting
    // by position it comes back as Entry(1), where these values are checked again.
    l.At(3).Apt.Status = 0x33;
    l.At(3).Apt.BootChecksum = 0xDEADBEEF;
    std::memcpy(l.At(3).Apt.Processor, "powerpc", 7);
    FileDisk disk(image, 512, true);
    Job job;
    ASSERT_EQ(fdisk::SetDriveLayout(&disk, &job.Mm(), job.Log(), l.Get()), api::OK);
    EXPECT_TRUE(job.Logged("Apt partition table is updated successfully"));

    const Layout back = job.Read(disk);
    ASSERT_EQ(back.status, api::OK);
    ASSERT_EQ(back->PartitionStyle, fdisk::PARTITION_STYLE_APT);
    EXPECT_EQ(back->Apt.DiskLength, 1000u * 512);
    // The gaps become free entries: 64 + 36 = 100 up to block 200 gives 100 blocks, and 200 + 100
    // = 300 up to the disk's end at 1000 gives 700. The caller's own free entry at 500 disappears
    // into the second one.
    const std::vector<std::string> want = {"1:63:Apple_partition_map", "64:36:Apple_UNIX_SVR2", "100:100:Apple_Free",
                                           "200:100:Apple_HFS", "300:700:Apple_Free"};
    EXPECT_EQ(Entries(back), want);
    const fdisk::PartitionEntry& first = back.Entry(1);
    EXPECT_EQ(Trimmed(first.Apt.Name, 32), "first");
    EXPECT_EQ(first.Apt.Status, 0x33u);
    EXPECT_EQ(first.Apt.DataCount, 36u);
    EXPECT_EQ(first.Apt.BootChecksum, 0xDEADBEEFu);
    EXPECT_EQ(Trimmed(first.Apt.Processor, 16), "powerpc");

    // mmls lists every map entry, free ones included.
    std::vector<std::string> listed;
    for (const MmlsRow& r : Mmls("-t mac " + Quote(image)))
        if (r.slot != "Meta" && r.slot.find('-') == std::string::npos)
            listed.push_back(std::to_string(r.start) + ":" + std::to_string(r.length) + ":" + r.description);
    EXPECT_EQ(listed, want);
    // parted reads the map and names the partitions where they are.
    std::string label;
    const std::vector<PartedRow> rows = PartedPrint(image, &label);
    EXPECT_EQ(label, "mac");
    std::vector<unsigned long long> starts;
    for (const PartedRow& r : rows) starts.push_back(r.start);
    // Only the presence of the two start blocks is required, so further rows from parted, such as
    // one for the map itself, do no harm.
    EXPECT_NE(std::find(starts.begin(), starts.end(), 64ull), starts.end());
    EXPECT_NE(std::find(starts.begin(), starts.end(), 200ull), starts.end());
}

TEST(WriteApt, RefusedMapsWriteNothing) {
    // The map occupies blocks 1 to 63 with one entry per block, so 63 entries is the limit. With
    // the map's own entry the 63 partitions make 64. They end at block 126 without touching each
    // other, so the count is the only thing wrong.
    std::vector<ApmPart> full = {{1, 63, "Apple_partition_map", ""}};
    for (uint64_t k = 0; k < 63; ++k) full.push_back({64 + k, 1, "Apple_HFS", ""});
    struct Case {
        const char* name;
        std::vector<ApmPart> parts;
        const char* message;
    };
    // The messages use different units. The overlap shows start and length in blocks: 64 + 36 =
    // 100 reaches past 80. The 2 TiB case shows a byte range: block 2^32 times 512 is
    // 0x20000000000. The last case shows blocks again: 64 + 1136 = 1200 is 0x4b0, against 1000, or
    // 0x3e8, on the disk.
    const Case cases[] = {
        {"overlap",
         {{1, 63, "Apple_partition_map", ""}, {80, 32, "Apple_HFS", ""}, {64, 36, "Apple_HFS", ""}},
         "WritePartitionTableEx: Partition [0x50,0x20) intersects with [0x40,0x24)"},
        {"too many entries", full, "WritePartitionTableEx: PartitionCount 64 is greater than maximum possible 63"},
        {"beyond 2 TiB",
         {{1, 63, "Apple_partition_map", ""}, {1ull << 32, 1, "Apple_HFS", ""}},
         "WritePartitionTableEx: Partition [0x20000000000,0x20000000200) out of 0x20000000000 boundary"},
        {"beyond the disk",
         {{1, 63, "Apple_partition_map", ""}, {64, 1136, "Apple_HFS", ""}},
         "WritePartitionTableEx: partition boundary 0x4b0 out of disk 0x3e8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new image for each case, so the byte check at the end can be traced to this case
        // alone.
        TempDir dir;
        const std::string image = dir / "apm.img";
        ASSERT_TRUE(testsupport::MakeImage(image, 1000 * 512));
        FileDisk disk(image, 512, true);
        Job job;
        Layout l = ApmLayout(c.parts);
        EXPECT_EQ(fdisk::SetDriveLayout(&disk, &job.Mm(), job.Log(), l.Get()), api::ERR_INVALIDARG);
        EXPECT_TRUE(job.Logged(c.message));
        std::vector<uint8_t> d;
        ASSERT_TRUE(ReadFileBytes(image, &d));
        // As many zero bytes as the file has bytes: the refusal must come before the first write,
        // not after part of the map is on disk.
        EXPECT_EQ(std::count(d.begin(), d.end(), 0), static_cast<long>(d.size())) << "the disk was written";
    }
}

TEST(WriteApt, FullMapAndLargeDisk) {
    TempDir dir;
    const std::string image = dir / "apm.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 1 << 20));
    FileDisk disk(image, 512, true);
    Job job;

    // 63 entries with gaps between them: no room for free entries.
    std::vector<ApmPart> parts = {{1, 63, "Apple_partition_map", ""}};
    // One-block partitions at 64, 66 and so on up to 186, each followed by an unused block. With
    // the map's entry that makes 63, so neither the gaps nor the space behind block 186 can get a
    // free entry, and the map must read back exactly as given.
    for (uint64_t k = 0; k < 62; ++k) parts.push_back({64 + 2 * k, 1, "Apple_HFS", ""});
    Layout l = ApmLayout(parts);
    ASSERT_EQ(fdisk::SetDriveLayout(&disk, &job.Mm(), job.Log(), l.Get()), api::OK);
    EXPECT_TRUE(job.Logged("WritePartitionTableEx: Skip empty partitions"));
    EXPECT_TRUE(job.Logged("WritePartitionTableEx: Skip last empty partition"));
    const Layout back = job.Read(disk);
    ASSERT_EQ(back.status, api::OK);
    EXPECT_EQ(Entries(back), Entries(l));

    // A disk above 2 TiB is described as 0xFFFFFFFF blocks.
    api::RWBlockGeometry geo{};
    // The geometry is passed to the writer directly, so the image can stay at 1 MiB. 2^30 sectors
    // of 4096 bytes are 2^33 blocks of 512, more than a 32-bit block count can hold.
    geo.BytesPerSector = 4096;
    geo.TotalSectors = 1ull << 30; // 4 TiB
    Layout small = ApmLayout({{1, 63, "Apple_partition_map", ""}});
    ASSERT_EQ(fdisk::WritePartitionTableEx(&disk, &job.Mm(), job.Log(), &geo, small.Get()), api::OK);
    EXPECT_TRUE(job.Logged("WritePartitionTableEx: APT Disk is truncated at 2Tb"));
    const Layout large = job.Read(disk);
    ASSERT_EQ(large.status, api::OK);
    EXPECT_EQ(large->Apt.DiskLength, 0xFFFFFFFFull * 512);
    // The free entry fills the truncated disk: 4294967295 - 64 = 4294967231 blocks. None of the 62
    // partitions from the earlier write may show up again.
    EXPECT_EQ(Entries(large), (std::vector<std::string>{"1:63:Apple_partition_map", "64:4294967231:Apple_Free"}));
}

// A map parted made, read and written back: the same entries.
TEST(WriteApt, PartedMapRoundTrip) {
    REQUIRE_TOOL("parted", "parted");
    REQUIRE_TOOL("mmls", "sleuthkit");
    TempDir dir;
    const std::string image = dir / "mac.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 32 << 20));
    ASSERT_EQ(RunCommand("parted -s " + Quote(image) + " mklabel mac mkpart data hfs+ 1MiB 9MiB mkpart other ext2 9MiB 20MiB"),
              0);
    // Both listings are taken before the writer runs, as the same image is overwritten in place.
    const std::vector<MmlsRow> before = Mmls("-t mac " + Quote(image));
    const std::vector<PartedRow> partedBefore = PartedPrint(image);
    FileDisk disk(image, 512, true);
    Job job;
    Layout l = job.Read(disk);
    ASSERT_EQ(l.status, api::OK);
    ASSERT_EQ(fdisk::SetDriveLayout(&disk, &job.Mm(), job.Log(), l.Get()), api::OK);
    const std::vector<MmlsRow> after = Mmls("-t mac " + Quote(image));
    // Free entries are left out because the writer rebuilds them and may divide the space
    // differently from parted.
    auto used = [](const std::vector<MmlsRow>& rows) {
        std::vector<std::string> out;
        for (const MmlsRow& r : rows)
            if (r.slot != "Meta" && r.slot.find('-') == std::string::npos && r.description != "Apple_Free")
                out.push_back(std::to_string(r.start) + ":" + std::to_string(r.length) + ":" + r.description);
        return out;
    };
    // Without this, two empty listings would pass as equal.
    EXPECT_FALSE(used(before).empty());
    EXPECT_EQ(used(after), used(before));
    std::string label;
    const std::vector<PartedRow> partedAfter = PartedPrint(image, &label);
    EXPECT_EQ(label, "mac");
    // Equal sizes are asserted first because the loop indexes both lists with the same i.
    ASSERT_EQ(partedAfter.size(), partedBefore.size());
    for (size_t i = 0; i < partedAfter.size(); ++i) { // renumbered: the map is now in disk order
        EXPECT_EQ(partedAfter[i].start, partedBefore[i].start);
        EXPECT_EQ(partedAfter[i].end, partedBefore[i].end);
    }
}

} // namespace
