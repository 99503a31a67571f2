// Layouts of disks made or listed by tools we did not write: sfdisk, sgdisk,
// parted and sleuthkit's mmls, on fresh images and on real disks.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include "layout_helpers.h"
#include "rwmgm/posixrwblock.h"

namespace {

using namespace layouttest;
using testsupport::FileDisk;
using testsupport::HaveTool;
using testsupport::TempDir;

// Runs the layout reader over disk images and one loop device and compares what it returns, entry
// by entry, with the listings of independent partitioning tools. A test creates or unpacks an
// image, reads it through a Job and hands the Layout to a shared comparison: mmls for MBR, sfdisk
// for GPT, sgdisk for GPT attribute bits. Apple maps are compared inside their tests. Some tests
// also search the messages the Job collected during the read. GTEST_SKIP returns from the
// enclosing function, so REQUIRE_TOOL has to stand directly in a test body, ahead of the work that
// needs the tool.
#define REQUIRE_TOOL(tool, package) \
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " (" << package << ") not installed"

// Every used entry of an MBR layout is in mmls's listing with the same start,
// length and type, and nothing more; data partitions are numbered in order of
// appearance and their hidden sectors count from their own table sector.
void ExpectMatchesMmls(const Layout& l, const Basic& basic, const std::vector<MmlsRow>& rows) {
    // A failed ASSERT leaves only this helper; the calling test carries on with its next
    // statement.
    ASSERT_EQ(l.status, api::OK);
    ASSERT_EQ(l->PartitionStyle, fdisk::PARTITION_STYLE_MBR);
    std::vector<uint64_t> tables; // table sectors, in chain order
    size_t typed = 0;
    // mmls mixes three kinds of row: table sectors ("Table (#"), partitions with a type such as
    // "(0x83)", and unallocated space. The first kind supplies the base sectors for the
    // hidden-sector check, the second the number of used entries to expect.
    for (const MmlsRow& r : rows) {
        if (r.description.find("Table (#") != std::string::npos) tables.push_back(r.start);
        if (r.description.find("(0x") != std::string::npos) ++typed;
    }
    ASSERT_FALSE(rows.empty()) << "mmls listed nothing";
    ASSERT_EQ(basic->PartitionCount, l->PartitionCount);
    // Each table sector contributes four entries, empty ones included, so entry i belongs to
    // tables[i / 4]. This check also keeps that index in range in the loop below.
    ASSERT_EQ(l->PartitionCount, 4 * tables.size());

    size_t used = 0;
    uint32_t number = 0;
    for (uint32_t i = 0; i < l->PartitionCount; ++i) {
        const fdisk::PartitionEntry& e = l.Entry(i);
        if (e.Mbr.PartitionType == 0) continue;
        ++used;
        // "(0x83)" is six characters plus the terminator, which fits the eight bytes. The
        // parentheses and the two lower-case digits follow mmls's own spelling, so the text can be
        // searched for in the description as it is.
        char type[8];
        std::snprintf(type, sizeof(type), "(0x%02x)", e.Mbr.PartitionType);
        const bool extended = e.Mbr.PartitionType == 0x05 || e.Mbr.PartitionType == 0x0F;
        // mmls gives an extended partition the slot "Meta", as it does for table sectors.
        // Requiring the slot to agree with the entry's type stops a container from matching a data
        // row, or the other way round.
        const auto match = std::find_if(rows.begin(), rows.end(), [&](const MmlsRow& r) {
            return r.start * 512 == e.StartingOffset && r.length * 512 == e.PartitionLength &&
                   r.description.find(type) != std::string::npos && (r.slot == "Meta") == extended;
        });
        EXPECT_NE(match, rows.end()) << "entry " << i << " at sector " << e.StartingOffset / 512;
        if (extended) {
            // An extended partition is only a container: it takes no number and leaves the counter
            // alone, so the data partitions around it are still numbered without a gap.
            EXPECT_EQ(e.PartitionNumber, 0u);
            EXPECT_EQ(e.Mbr.RecognizedPartition, 0);
        } else {
            EXPECT_EQ(e.PartitionNumber, ++number);
            EXPECT_EQ(e.Mbr.RecognizedPartition, 1);
            // Hidden sectors are the distance from the table that describes the partition, not
            // from the start of the disk. A logical partition at sector 12288 whose boot record is
            // at 10240 has 2048; a primary one counts from sector 0.
            EXPECT_EQ(e.Mbr.HiddenSectors, e.StartingOffset / 512 - tables[i / 4]) << "entry " << i;
        }
        EXPECT_EQ(basic.Item(i).StartingOffset, e.StartingOffset);
        EXPECT_EQ(basic.Item(i).HiddenSectors, e.Mbr.HiddenSectors);
    }
    // The loop proves that each used entry has a row in the listing. Equal counts add the other
    // direction: mmls shows no typed partition that the layout lacks.
    EXPECT_EQ(used, typed);
}

// A GPT layout holds exactly the partitions sfdisk lists, field for field.
void ExpectMatchesSfdiskGpt(const Layout& l, const std::string& image, uint32_t sectorSize) {
    ASSERT_EQ(l.status, api::OK);
    ASSERT_EQ(l->PartitionStyle, fdisk::PARTITION_STYLE_GPT);
    std::map<std::string, std::string> header;
    const std::vector<Fields> parts = SfdiskDump(image, &header);
    ASSERT_FALSE(parts.empty()) << "sfdisk listed nothing";
    ASSERT_EQ(l->PartitionCount, parts.size());
    EXPECT_EQ(GuidText(l->Gpt.DiskId), header["label-id"]);
    // std::stoull throws on an empty string, so a dump without these two header fields ends the
    // test with an exception instead of comparing against zero.
    const uint64_t first = std::stoull(header["first-lba"]), last = std::stoull(header["last-lba"]);
    EXPECT_EQ(l->Gpt.StartingUsableOffset, first * sectorSize);
    // last-lba is the last usable sector itself, hence the + 1. With first-lba 34 and last-lba
    // 131038 the usable length is 131005 sectors.
    EXPECT_EQ(l->Gpt.UsableLength, (last + 1 - first) * sectorSize);
    for (const Fields& f : parts) {
        const uint32_t number = static_cast<uint32_t>(std::stoul(f.at("number")));
        // The entry is looked up by partition number because its position can differ: unused slots
        // are left out of the layout, so partition 5 may be the third entry.
        const fdisk::PartitionEntry* e = nullptr;
        for (uint32_t i = 0; i < l->PartitionCount; ++i)
            if (l.Entry(i).PartitionNumber == number) e = &l.Entry(i);
        ASSERT_NE(e, nullptr) << "partition " << number;
        EXPECT_EQ(e->PartitionStyle, fdisk::PARTITION_STYLE_GPT);
        EXPECT_EQ(e->StartingOffset, std::stoull(f.at("start")) * sectorSize);
        EXPECT_EQ(e->PartitionLength, std::stoull(f.at("size")) * sectorSize);
        EXPECT_EQ(GuidText(e->Gpt.PartitionType), f.at("type"));
        EXPECT_EQ(GuidText(e->Gpt.PartitionId), f.at("uuid"));
        // sfdisk leaves the name field out for an unnamed partition, so a missing key has to
        // compare equal to an empty name. 36 is the length of a GPT name in UTF-16 units.
        EXPECT_EQ(NameText(e->Gpt.Name, 36), f.count("name") ? f.at("name") : "");
    }
    // Slot order is partition-number order.
    for (uint32_t i = 1; i < l->PartitionCount; ++i)
        EXPECT_LT(l.Entry(i - 1).PartitionNumber, l.Entry(i).PartitionNumber);
}

// Attribute words as sgdisk shows them.
void ExpectAttributesMatchSgdisk(const Layout& l, const std::string& image) {
    for (uint32_t i = 0; i < l->PartitionCount; ++i) {
        std::string out;
        ASSERT_EQ(RunCommand("sgdisk -i " + std::to_string(l.Entry(i).PartitionNumber) + " " + Quote(image), &out), 0);
        char want[32];
        // Sixteen zero-padded hex digits: attribute bit 2 gives 0000000000000004 and bit 60 gives
        // 1000000000000000. The tool's text is upper-cased below, so the case it prints in does
        // not matter.
        std::snprintf(want, sizeof(want), "%016llX", static_cast<unsigned long long>(l.Entry(i).Gpt.Attributes));
        std::string got = After(out, "Attribute flags: ");
        std::transform(got.begin(), got.end(), got.begin(), ::toupper);
        EXPECT_EQ(got, want) << "partition " << l.Entry(i).PartitionNumber;
    }
}

TEST(ReadLayoutTools, SfdiskMbrWithLogicalPartitions) {
    REQUIRE_TOOL("sfdisk", "fdisk");
    REQUIRE_TOOL("mmls", "sleuthkit");
    TempDir dir;
    const std::string image = dir / "mbr.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 100 << 20));
    // The type f partition covers sectors 10240 to 130239, so the next three starts fall inside it
    // and become logical partitions. The last one, at 131072, lies behind it and takes a primary
    // slot. The 2048-sector gaps ahead of the logical partitions leave room for their boot
    // records.
    const char* script =
        "label: dos\nlabel-id: 0x1badcafe\n"
        "start=2048, size=8192, type=83, bootable\n"
        "start=10240, size=120000, type=f\n"
        "start=12288, size=4096, type=7\n"
        "start=18432, size=8192, type=c\n"
        "start=28672, size=16384, type=82\n"
        "start=131072, size=4096, type=a5\n";
    ASSERT_EQ(RunCommand("printf '%s' " + Quote(script) + " | sfdisk " + Quote(image)), 0);

    FileDisk disk(image);
    Job job;
    const Layout l = job.Read(disk);
    const Basic basic = job.ReadBasic(disk);
    ExpectMatchesMmls(l, basic, Mmls(Quote(image)));
    EXPECT_EQ(l->Mbr.Signature, 0x1badcafeu);
    EXPECT_EQ(basic->Signature, 0x1badcafeu);
    EXPECT_EQ(l->PartitionCount, 16u); // the MBR and three extended boot records

    // Against sfdisk's own listing: every data partition, boot flag included.
    for (const Fields& f : SfdiskDump(image)) {
        const uint64_t start = std::stoull(f.at("start")) * 512;
        // sfdisk prints the type in hex without a prefix, so the base has to be given: "83" must
        // become 0x83, not decimal 83.
        const uint8_t type = static_cast<uint8_t>(std::stoul(f.at("type"), nullptr, 16));
        bool found = false;
        for (uint32_t i = 0; i < l->PartitionCount; ++i) {
            const fdisk::PartitionEntry& e = l.Entry(i);
            // Start and type together pick the entry. Type matters because unused entries are also
            // in the layout, and the numbering is left to the mmls comparison above.
            if (e.StartingOffset != start || e.Mbr.PartitionType != type) continue;
            found = true;
            EXPECT_EQ(e.PartitionLength, std::stoull(f.at("size")) * 512);
            EXPECT_EQ(e.Mbr.BootIndicator, f.count("bootable") ? 1 : 0);
        }
        EXPECT_TRUE(found) << "sfdisk partition " << f.at("number");
    }
}

TEST(ReadLayoutTools, SgdiskGptAndHybridMbr) {
    REQUIRE_TOOL("sgdisk", "gdisk");
    REQUIRE_TOOL("sfdisk", "fdisk");
    TempDir dir;
    const std::string image = dir / "gpt.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 64 << 20));
    // Skipping from partition 2 to 5 leaves two empty slots in the table, which shows that the
    // reader keeps the real numbers instead of counting entries. The attribute bits are set near
    // both ends of the 64-bit word.
    ASSERT_EQ(RunCommand("sgdisk -n 1:2048:+8M -t 1:EF00 -c 1:'EFI system' -n 2:0:+16M -t 2:8300 -c 2:'linux data' "
                         "-n 5:0:+4M -t 5:AF00 -c 5:'Mac HFS' -A 2:set:2 -A 5:set:60 " + Quote(image)),
              0);

    FileDisk disk(image);
    {
        Job job;
        const Layout l = job.Read(disk);
        ExpectMatchesSfdiskGpt(l, image, 512);
        ExpectAttributesMatchSgdisk(l, image);
        EXPECT_EQ(l->Gpt.MaxPartitionCount, 128u);
        EXPECT_EQ(l.Entry(2).PartitionNumber, 5u);
        EXPECT_FALSE(job.Logged("Gpt + Mbr mixed layout:"));
        // No message may contain "Correct '" when the table was just written by sgdisk and nothing
        // has touched it since.
        for (const std::string& m : job.Messages()) EXPECT_EQ(m.find("Correct '"), std::string::npos) << m;
    }

    // A hybrid MBR mirrors two partitions; the layout stays the GPT's.
    ASSERT_EQ(RunCommand("sgdisk -h 1:2 " + Quote(image)), 0);
    Job job;
    const Layout l = job.Read(disk);
    ExpectMatchesSfdiskGpt(l, image, 512);
    EXPECT_TRUE(job.Logged("Gpt + Mbr mixed layout:"));
    // The 0xEE entry now covers only sectors 1 to 0x7FF, that is up to 2047, because partition 1
    // begins at sector 2048 and has an MBR entry of its own.
    EXPECT_TRUE(job.Logged("        0                 1               7FF         1           1  EE  00       1"));
    const Basic basic = job.ReadBasic(disk);
    // The basic read reports the four slots of the MBR itself, while the full read above still
    // gives the GPT's partitions. The hybrid check needs both views.
    ASSERT_EQ(basic->PartitionCount, 4u);
    EXPECT_TRUE(fdisk::IsHybridMbr(basic.operator->(), l.operator->()));
    api::RWBlockGeometry g{};
    g.BytesPerSector = 512;
    uint32_t foreign = 0;
    // An MBR with extra entries still counts as protective. The two partitions mirrored by sgdisk
    // are reported through the last argument, so foreign is 2.
    EXPECT_TRUE(fdisk::IsProtectiveMbr(basic.operator->(), &g, &foreign));
    EXPECT_EQ(foreign, 2u);
}

TEST(ReadLayoutTools, PartedMacLabel) {
    REQUIRE_TOOL("parted", "parted");
    REQUIRE_TOOL("mmls", "sleuthkit");
    TempDir dir;
    const std::string image = dir / "mac.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 32 << 20));
    ASSERT_EQ(RunCommand("parted -s " + Quote(image) + " mklabel mac mkpart data hfs+ 1MiB 9MiB mkpart other ext2 9MiB 20MiB"),
              0);

    FileDisk disk(image);
    Job job;
    const Layout l = job.Read(disk);
    ASSERT_EQ(l.status, api::OK);
    ASSERT_EQ(l->PartitionStyle, fdisk::PARTITION_STYLE_APT);
    EXPECT_EQ(l->Apt.DiskLength, 32u << 20);
    EXPECT_TRUE(job.Logged("====== Driver Descriptor Map ======"));
    EXPECT_TRUE(job.Logged("Signature         : 0x4552, ER"));

    // mmls lists every map entry, free ones included, by index.
    size_t listed = 0;
    for (const MmlsRow& r : Mmls("-t mac " + Quote(image))) {
        // Rows for the map's own structures have the slot "Meta" and unallocated space is shown as
        // dashes. Both must be dropped before std::stoul, which would throw on them. What remains
        // is a zero-based index into the map, so slot 0 is partition number 1.
        if (r.slot == "Meta" || r.slot.find('-') != std::string::npos) continue;
        const uint32_t k = static_cast<uint32_t>(std::stoul(r.slot));
        ASSERT_LT(k, l->PartitionCount);
        const fdisk::PartitionEntry& e = l.Entry(k);
        EXPECT_EQ(e.PartitionNumber, k + 1);
        EXPECT_EQ(e.StartingOffset, r.start * 512);
        EXPECT_EQ(e.PartitionLength, r.length * 512);
        EXPECT_EQ(Trimmed(e.Apt.Type, 32), r.description);
        ++listed;
    }
    EXPECT_EQ(listed, l->PartitionCount);

    // parted names the entries it shows by the same numbers.
    std::string out;
    ASSERT_EQ(RunCommand("parted -m -s " + Quote(image) + " unit s print", &out), 0);
    std::istringstream in(out);
    std::string line;
    int named = 0;
    while (std::getline(in, line)) {
        unsigned n;
        unsigned long long start, end, length;
        char fs[64] = "", name[64] = "";
        const char* c = line.c_str();
        // A scanset such as %63[^:] cannot match an empty field, so the first format fails where
        // parted prints no file system; the second one expects "::" in that place. Heading lines
        // match neither and are passed over. The variables are read only after one format has
        // matched completely.
        if (std::sscanf(c, "%u:%llus:%llus:%llus:%63[^:]:%63[^:]", &n, &start, &end, &length, fs, name) != 6 &&
            std::sscanf(c, "%u:%llus:%llus:%llus::%63[^:]", &n, &start, &end, &length, name) != 5)
            continue;
        // parted counts from 1 and the layout from 0. Both bounds are needed before Entry(n - 1):
        // with n = 0 the unsigned subtraction would wrap around.
        ASSERT_GE(n, 1u);
        ASSERT_LE(n, l->PartitionCount);
        EXPECT_EQ(l.Entry(n - 1).StartingOffset, start * 512);
        EXPECT_EQ(Trimmed(l.Entry(n - 1).Apt.Name, 32), name);
        ++named;
    }
    // The two partitions made by mkpart and the entry that describes the map itself.
    EXPECT_EQ(named, 3);
}

// GPTs that macOS wrote, read in place.
TEST(ReadLayoutTools, MacGptFixtures) {
    REQUIRE_TOOL("sfdisk", "fdisk");
    REQUIRE_TOOL("sgdisk", "gdisk");
    const char* fixtures[] = {"apfs/hdimac-apfs.raw", "apfs/hdimac-apfs-cs.raw", "hfsplus/hdimac-hfsp.raw",
                              "hfsplus/hdimac-hfspj.raw", "hfsplus/keramics-hfsplus-unicode.img"};
    // All fixtures are looked for before the first is read, so one missing image skips the whole
    // test instead of stopping it halfway.
    for (const char* rel : fixtures)
        if (!Exists(Fixture(rel))) GTEST_SKIP() << "the fixture " << rel << " is missing";
    for (const char* rel : fixtures) {
        const std::string path = Fixture(rel);
        SCOPED_TRACE(rel);
        FileDisk disk(path);
        ASSERT_TRUE(disk.Ok());
        // One Job per fixture, so the search for the backup table message below concerns this
        // disk's read alone.
        Job job;
        const Layout l = job.Read(disk);
        ExpectMatchesSfdiskGpt(l, path, 512);
        ExpectAttributesMatchSgdisk(l, path);
        EXPECT_EQ(l.Entry(0).StartingOffset, 40u * 512);
        EXPECT_FALSE(job.Logged(" Valid primary and !Valid backup partition table"));
    }
}

// A tool-made disk in a scratch folder from one of the packed fixtures.
std::string Unpack(const TempDir& dir, const std::string& command, const std::string& name) {
    // The command runs inside the scratch folder, and not at all if the cd fails. An empty result
    // stands for a failed command as well as for a command that succeeded without leaving the
    // named file; callers assert that the path is not empty.
    if (RunCommand("cd " + Quote(dir.Path()) + " && " + command) != 0) return "";
    const std::string path = dir / name;
    return Exists(path) ? path : "";
}

TEST(ReadLayoutTools, MbrWithTwoLevelExtendedChain) {
    REQUIRE_TOOL("mmls", "sleuthkit");
    REQUIRE_TOOL("unzip", "unzip");
    const std::string zip = Fixture("partition/dftt-1-extend-part.zip");
    if (!Exists(zip)) GTEST_SKIP() << "fixture not present";
    TempDir dir;
    const std::string image =
        Unpack(dir, "unzip -q -j " + Quote(zip) + " '*ext-part-test-2.dd'", "ext-part-test-2.dd");
    ASSERT_FALSE(image.empty());
    FileDisk disk(image);
    Job job;
    const Layout l = job.Read(disk);
    const Basic basic = job.ReadBasic(disk);
    ExpectMatchesMmls(l, basic, Mmls(Quote(image)));
    // Three primaries, then the logical partitions of the chain, the
    // hand-added third slot of the first EBR included.
    std::vector<uint64_t> numbered;
    // Number 0 marks unused slots and extended containers, so this leaves the data partitions in
    // layout order, as start sectors.
    for (uint32_t i = 0; i < l->PartitionCount; ++i)
        if (l.Entry(i).PartitionNumber) numbered.push_back(l.Entry(i).StartingOffset / 512);
    EXPECT_EQ(numbered, (std::vector<uint64_t>{63, 52416, 104832, 157311, 209727, 262143}));
}

TEST(ReadLayoutTools, ApplePartitionMapFixture) {
    REQUIRE_TOOL("mmls", "sleuthkit");
    const std::string gz = Fixture("partition/gapfs-hfs-apm.img.gz");
    if (!Exists(gz)) GTEST_SKIP() << "fixture not present";
    TempDir dir;
    // gzip -dc writes to standard output, so the packed fixture stays as it is and the image lands
    // in the scratch folder.
    const std::string image = Unpack(dir, "gzip -dc " + Quote(gz) + " > apm.img", "apm.img");
    ASSERT_FALSE(image.empty());
    FileDisk disk(image);
    Job job;
    const Layout l = job.Read(disk);
    ASSERT_EQ(l.status, api::OK);
    ASSERT_EQ(l->PartitionStyle, fdisk::PARTITION_STYLE_APT);
    size_t listed = 0;
    for (const MmlsRow& r : Mmls("-t mac " + Quote(image))) {
        if (r.slot == "Meta" || r.slot.find('-') != std::string::npos) continue;
        const uint32_t k = static_cast<uint32_t>(std::stoul(r.slot));
        ASSERT_LT(k, l->PartitionCount);
        EXPECT_EQ(l.Entry(k).StartingOffset, r.start * 512);
        EXPECT_EQ(l.Entry(k).PartitionLength, r.length * 512);
        EXPECT_EQ(Trimmed(l.Entry(k).Apt.Type, 32), r.description);
        ++listed;
    }
    EXPECT_EQ(listed, l->PartitionCount);
    // Fixes the size before Entry(1) is used below.
    ASSERT_EQ(l->PartitionCount, 2u);
    EXPECT_EQ(Trimmed(l.Entry(1).Apt.Name, 32), "disk image");
}

// Windows dynamic disks: an MBR with one type 0x42 entry, or a GPT with the
// LDM metadata and data partitions.
TEST(ReadLayoutTools, DynamicDiskFixtures) {
    REQUIRE_TOOL("mmls", "sleuthkit");
    REQUIRE_TOOL("sfdisk", "fdisk");
    const std::string xz = Fixture("partition/libldm-ldm-data.tar.xz");
    if (!Exists(xz)) GTEST_SKIP() << "fixture not present";
    TempDir dir;
    for (const char* name : {"ldm-2003r2-simple-1.img", "ldm-2008r2-striped-1.img"}) {
        SCOPED_TRACE(name);
        // The trailing name makes tar extract that one member only, and it ends up in the folder
        // shared by the three images of this test.
        const std::string image = Unpack(dir, "tar -SJxf " + Quote(xz) + " " + name, name);
        ASSERT_FALSE(image.empty());
        FileDisk disk(image);
        Job job;
        const Layout l = job.Read(disk);
        ExpectMatchesMmls(l, job.ReadBasic(disk), Mmls(Quote(image)));
        // Four entries means a single table sector: the MBR without any extended chain.
        ASSERT_EQ(l->PartitionCount, 4u);
        EXPECT_EQ(l.Entry(0).Mbr.PartitionType, fdisk::MBR_TYPE_DYNAMIC);
        EXPECT_EQ(l.Entry(0).StartingOffset, 63u * 512);
    }

    const char* gpt = "ldm-2008r2-striped-2.img";
    const std::string image = Unpack(dir, "tar -SJxf " + Quote(xz) + " " + gpt, gpt);
    ASSERT_FALSE(image.empty());
    FileDisk disk(image);
    Job job;
    const Layout l = job.Read(disk);
    ExpectMatchesSfdiskGpt(l, image, 512);
    ASSERT_EQ(l->PartitionCount, 3u);
    EXPECT_EQ(GuidText(l.Entry(0).Gpt.PartitionType), GuidText(fdisk::GUID_LDM_METADATA));
    EXPECT_EQ(GuidText(l.Entry(1).Gpt.PartitionType), GuidText(fdisk::GUID_MS_RESERVED));
    EXPECT_EQ(GuidText(l.Entry(2).Gpt.PartitionType), GuidText(fdisk::GUID_LDM_DATA));
}

// Reports the geometry the helper's raw disk does, over any device.
class HelperGeometry : public api::CRWBlockA {
public:
    using CRWBlockA::CRWBlockA;
    // Answers the geometry request from the wrapped device's sector size and total size, and
    // passes every other code to the base class. A null or too small output buffer is refused
    // before anything is written to it.
    api::status_t IoControl(uint64_t code, const void* in, uint64_t inSize, void* out, uint64_t outSize,
                            uint64_t* returned) override {
        if (code != api::RWIOCTL_GET_GEOMETRY) return CRWBlockA::IoControl(code, in, inSize, out, outSize, returned);
        if (!out || outSize < sizeof(api::RWBlockGeometry)) return api::ERR_INVALIDARG;
        auto* g = static_cast<api::RWBlockGeometry*>(out);
        *g = api::RWBlockGeometry{};
        g->Cylinders = 1;
        g->TracksPerCylinder = 1;
        g->BytesPerSector = m_inner->GetSectorSize();
        g->TotalSectors = m_inner->GetSize() / g->BytesPerSector;
        // The whole disk is described as one track. This field has 32 bits and is capped at
        // 0xFFFFFFFF, while TotalSectors keeps the full count: 64 MiB in 4096-byte sectors is
        // 16384 in both.
        g->SectorsPerTrack = static_cast<uint32_t>(std::min<uint64_t>(g->TotalSectors, 0xFFFFFFFFu));
        if (returned) *returned = sizeof(*g);
        return api::OK;
    }
};

// A loop device with 4096-byte sectors, partitioned by sgdisk and read through
// the raw disk device.
TEST(ReadLayoutTools, LoopDeviceWith4kSectors) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for losetup";
    REQUIRE_TOOL("losetup", "mount");
    REQUIRE_TOOL("sgdisk", "gdisk");
    REQUIRE_TOOL("sfdisk", "fdisk");
    TempDir dir;
    const std::string image = dir / "4k.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 64 << 20));
    testsupport::LoopDevice loop;
    if (!loop.Attach(image, 4096)) GTEST_SKIP() << "no loop device available";
    // Sector numbers are in the device's own units: 256 sectors of 4096 bytes put the first
    // partition at 1 MiB.
    ASSERT_EQ(RunCommand("sgdisk -n 1:256:+8M -t 1:EF00 -c 1:esp -n 2:0:+20M -t 2:AF00 -c 2:mac " + Quote(loop.Path())), 0);

    // The raw device is created from a registry that holds a pointer to this memory manager, so mm
    // is declared first and the registry is destroyed before mm goes out of scope.
    core::TMemMgr mm(nullptr, 0);
    api::UInterface* reg = api::CreateUInterface(&mm);
    (void)reg->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&mm));
    rwmgm::PosixRWBlock* raw = rwmgm::PosixRWBlock::Create(reg);
    ASSERT_EQ(raw->Open(loop.Path().c_str(), rwmgm::OPEN_READONLY), api::OK);
    EXPECT_EQ(raw->GetSectorSize(), 4096u);
    {
        HelperGeometry disk(raw);
        Job job;
        const Layout l = job.Read(disk);
        // sfdisk is pointed at the loop device, not at the image file, since it takes a plain file
        // to have 512-byte sectors and would look for the GPT header in the wrong place.
        ExpectMatchesSfdiskGpt(l, loop.Path(), 4096);
        EXPECT_EQ(l.Entry(0).StartingOffset, 256u * 4096);
        disk.Release(); // releases the raw device
    }
    reg->Destroy();
}

} // namespace
